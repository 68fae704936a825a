// ZIP runs with the pool working ahead: whatever the number of threads, an archive written
// is the same bytes as one written with the codec on the calling thread alone, and testing
// or extracting an archive gives the same files, the same events in the same order and the
// same error numbers.
#include "engine/nbkAhead.h"
#include "engine/nbkCores.h"
#include "formats/zip/nbkUnZIP.h"
#include "formats/zip/nbkZip.h"

#include "engine/nbkBytes.h"
#include "tests/formats/zip/StrongTestKit.h"
#include "tests/formats/zip/ZipTestKit.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace kv::test {
namespace {

namespace fs = std::filesystem;

const unsigned kWorkerCounts[] = {1, 2, 8};

struct TWorkers {
    explicit TWorkers(unsigned n) { SetAheadWorkers(n); }
    ~TWorkers() { SetAheadWorkers(0); }
};

// ---------------------------------------------------------------------------
// The runner alone

TEST(AheadRunner, ResultsInOrderPassedOverDroppedAndBoundedHold) {
    // Entries 0..99: the even ones are done by the pool; each result costs 10 bytes and only
    // 30 may be held, so the pool never runs far ahead of a slow taker.
    std::atomic<int> taker{0}, furthest{0};
    TAheadRunner<int> runner(
        100, [](std::size_t i) { return i % 2 == 0; }, [](std::size_t) { return std::int64_t{10}; },
        [&](std::size_t i, int& r) {
            const int ahead = static_cast<int>(i) - taker.load();
            int seen = furthest.load();
            while (ahead > seen && !furthest.compare_exchange_weak(seen, ahead)) {
            }
            r = static_cast<int>(i) * 3;
        },
        4, 30);
    for (std::size_t i = 0; i < 100; ++i) {
        if (i % 10 == 4) continue; // passed over: its result is dropped unread
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        taker = static_cast<int>(i);
        const std::optional<int> r = runner.Take(i);
        if (i % 2 == 1) {
            EXPECT_FALSE(r) << i;
            continue;
        }
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(*r, static_cast<int>(i) * 3);
    }
    // Three results held (six entries, half of them not the pool's), one more past a
    // passed-over entry.
    EXPECT_LE(furthest.load(), 10);
}

TEST(AheadRunner, WholeBatchesServeTheTakerAcrossJumpsAndGaps) {
    // Cheap entries go out in batches of many; the taker walks on, jumps into the middle of
    // batches and over whole ones, and meets entries the pool does not do between them.
    constexpr std::size_t kCount = 2000;
    auto eligible = [](std::size_t i) { return i % 3 != 0; };
    for (const unsigned workers : kWorkerCounts) {
        TAheadRunner<std::size_t> runner(
            kCount, eligible, [](std::size_t) { return std::int64_t{1}; },
            [](std::size_t i, std::size_t& r) { r = i * 7; }, workers, std::int64_t{1} << 20);
        const std::size_t steps[] = {1, 1, 2, 1, 37, 1, 130, 5, 1, 64, 1, 1, 200, 3};
        std::size_t i = 0;
        for (std::size_t k = 0; i < kCount; k = (k + 1) % std::size(steps), i += steps[k]) {
            const std::optional<std::size_t> r = runner.Take(i);
            if (!eligible(i)) {
                EXPECT_FALSE(r) << workers << " " << i;
                continue;
            }
            ASSERT_TRUE(r) << workers << " " << i;
            EXPECT_EQ(*r, i * 7) << workers << " " << i;
        }
        // Past the last entry: nothing, without waiting.
        EXPECT_FALSE(runner.Take(kCount));
    }
}

TEST(AheadRunner, EachBatchIsAnnouncedOnItsThreadBeforeItsEntries) {
    // The reader fills a thread's read window from the announced range: every entry done must
    // lie in the range its thread announced last, and every taken entry must have been done.
    constexpr std::size_t kCount = 3000;
    auto eligible = [](std::size_t i) { return i % 7 != 3; };
    for (const unsigned workers : kWorkerCounts) {
        thread_local std::pair<std::size_t, std::size_t> range{1, 0};
        std::atomic<int> outside{0};
        TAheadRunner<std::size_t> runner(
            kCount, eligible, [](std::size_t i) { return static_cast<std::int64_t>(i % 50); },
            [&](std::size_t i, std::size_t& r) {
                if (i < range.first || i > range.second) ++outside;
                r = i + 1;
            },
            workers, std::int64_t{1} << 16,
            [](std::size_t first, std::size_t last) {
                range = {first, last};
            });
        for (std::size_t i = 0; i < kCount; ++i) {
            const std::optional<std::size_t> r = runner.Take(i);
            EXPECT_EQ(r.has_value(), eligible(i)) << workers << " " << i;
            if (r) EXPECT_EQ(*r, i + 1) << workers << " " << i;
        }
        runner.Stop();
        EXPECT_EQ(outside.load(), 0) << workers;
    }
}

TEST(AheadRunner, ThePoolTakesTheCoresOtherWorkLeavesFree) {
    struct TCase {
        unsigned Cores, Runnable, Workers;
    };
    const TCase cases[] = {
        {8, 1, 8},  // a quiet machine: only the asking thread runs
        {8, 0, 8},  // the count unknown: every core
        {8, 4, 5},  // three other threads busy
        {8, 8, 1},  // seven busy: one core left
        {8, 9, 1},  // every core busy: still one thread
        {8, 40, 1}, // far more work than cores
        {1, 1, 1},  {0, 0, 1},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(FreeCoreWorkers(c.Cores, c.Runnable), c.Workers) << c.Cores << " " << c.Runnable;
    SetAheadWorkers(3);
    EXPECT_EQ(AheadWorkers(), 3u);
    SetAheadWorkers(0);
    EXPECT_GE(AheadWorkers(), 1u);
}

TEST(AheadRunner, AnEntryLargerThanTheCapStillRunsAndStopEndsPromptly) {
    TAheadRunner<int> big(
        3, [](std::size_t) { return true; }, [](std::size_t) { return std::int64_t{1} << 40; },
        [](std::size_t i, int& r) { r = static_cast<int>(i) + 1; }, 2, 1);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(big.Take(i).value_or(0), static_cast<int>(i) + 1);
    // Many entries never taken: the destructor stops the pool without doing them all.
    std::atomic<int> done{0};
    {
        TAheadRunner<int> r(
            1000000, [](std::size_t) { return true; }, [](std::size_t) { return std::int64_t{1}; },
            [&](std::size_t, int&) { ++done; }, 4, 64);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_LT(done.load(), 1000);
}

// ---------------------------------------------------------------------------
// Sources and archives

// A tree of text of many sizes (deflated ahead), files of 128 KB and more (the multi-core
// threshold), one above the pool's entry bound, incompressible data (stored), an empty file
// and a folder. Dates are fixed so that archives can be compared byte for byte.
ByteArray Text(std::size_t bytes) {
    ByteArray b = TextBytes(bytes / 30 + 1);
    b.resize(bytes);
    return b;
}

void MakeTree(const fs::path& root, bool large) {
    auto put = [&](const std::string& rel, const ByteArray& data) {
        const fs::path p = root / rel;
        fs::create_directories(p.parent_path());
        WriteBytes(p, data);
        utimbuf t{1700000000, 1700000000};
        utime(p.c_str(), &t);
    };
    for (int i = 0; i < 48; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "d%d/text-%02d.txt", i % 4, i);
        put(name, Text(static_cast<std::size_t>(100 + i * i * 11)));
    }
    put("big/letters-1.txt", Text(300000));
    put("big/letters-2.txt", Text(131072));
    put("noise.bin", RandomBytes(20000, 7));
    put("empty.txt", {});
    fs::create_directories(root / "folder");
    if (large) put("big/large.txt", Text((4 << 20) + 4096));
}

std::string Hex(const ByteArray& b) {
    return std::to_string(b.size()) + "/" + std::to_string(Crc32Of(b));
}

// What a caller sees of a run, in order.
struct TSeen {
    std::int32_t result = 0;
    std::vector<std::string> events;
    std::map<std::string, std::string> files;
    bool operator==(const TSeen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const TSeen& s) {
    os << "result " << s.result << "\n";
    for (const auto& e : s.events)
        os << "  " << e << "\n";
    for (const auto& [n, f] : s.files)
        os << "  file " << n << " " << f << "\n";
    return os;
}

template <typename T>
void Watch(T& c, TSeen& seen) {
    c.OnBegin = [&](TObject*, const std::string& name, std::int32_t count, bool&) {
        seen.events.push_back("begin " + fs::path(name).filename().string() + " " + std::to_string(count));
    };
    c.OnEnd = [&](TObject*, const std::string& name, bool pass) {
        seen.events.push_back("end " + fs::path(name).filename().string() + " " + std::to_string(pass));
    };
    c.OnError = [&](TObject*, const std::string& name, const std::string&, const std::string&,
                    std::int32_t code) {
        seen.events.push_back("error " + fs::path(name).filename().string() + " " + std::to_string(code));
    };
    c.OnProgress = [&](TObject*, std::uint8_t byFile, std::uint8_t byArchive) {
        seen.events.push_back("progress " + std::to_string(byFile) + " " + std::to_string(byArchive));
    };
}

std::map<std::string, std::string> Files(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out[fs::relative(e.path(), root).string()] =
            e.is_regular_file() ? Hex(ReadBytes(e.path())) : "folder";
    return out;
}

// The codec on the calling thread only: the writer then does what it did before the pool.
class TCallingThreadCodec : public IEntryCodec {
public:
    bool CompressEntry(TCompressMethod Method, std::uint8_t Level, TMStream32& In, std::int64_t InSize,
                       const std::function<bool(const std::uint8_t*, std::int32_t)>& Sink,
                       const std::function<void(std::int64_t)>& Progress, const bool* Cancel) override {
        return fReal->CompressEntry(Method, Level, In, InSize, Sink, Progress, Cancel);
    }

private:
    std::unique_ptr<IEntryCodec> fReal = CreateCodecLibraryEntryCodec();
};

struct TWriteCase {
    const char* name;
    TEncryptionMethod enc;
    int cancelAt;         // OnBegin of this entry cancels (0: none)
    bool changed = false; // once listed, one source is removed and another grows
};

// The two sources a "changed" run alters right after the scan listed them, as they were.
void RestoreChangedSources(const fs::path& src) {
    for (int i : {13, 17}) {
        char name[64];
        std::snprintf(name, sizeof name, "d%d/text-%02d.txt", i % 4, i);
        WriteBytes(src / name, Text(static_cast<std::size_t>(100 + i * i * 11)));
        utimbuf t{1700000000, 1700000000};
        utime((src / name).c_str(), &t);
    }
    // Their folder's date is stored too.
    utimbuf t{1700000000, 1700000000};
    utime((src / "d1").c_str(), &t);
}

// Writes the tree; 0 workers: the codec on the calling thread.
TSeen WriteTree(const fs::path& src, const fs::path& arc, const TWriteCase& c, unsigned workers) {
    TWorkers w(workers);
    fs::remove(arc);
    TSeen seen;
    TZip z;
    Watch(z, seen);
    if (c.cancelAt > 0) {
        auto begin = z.OnBegin;
        z.OnBegin = [&, begin](TObject* s, const std::string& name, std::int32_t count, bool& go) {
            begin(s, name, count, go);
            if (count == c.cancelAt) z.SetCancel(true);
        };
    }
    if (c.changed) {
        RestoreChangedSources(src);
        // Between the scan and the writing: the pool finds one file gone and the other of
        // another size, so the calling thread opens both as it always did.
        z.OnFileScanStatus = [&](TObject*, const std::string& name, std::int32_t, std::int64_t) {
            if (name == "text-13.txt") fs::remove(src / "d1" / name);
            if (name == "text-17.txt") std::ofstream(src / "d1" / name, std::ios::app) << "grown";
        };
    }
    if (workers == 0) z.EntryCodec = std::make_unique<TCallingThreadCodec>();
    z.StoredDirNames = sdRelative;
    z.StoreEmptySubDirs = true;
    if (c.enc != emNone) {
        z.SetPassword("secret");
        z.SetEncryptionMethod(c.enc);
    }
    z.Switch = swAdd;
    z.SetArchiveFile(arc.string());
    z.SetFileSpec({(src / "*").string()});
    seen.result = z.Compress();
    return seen;
}

TEST(ZipAhead, WrittenArchivesAreTheSameWhateverTheThreads) {
    TTempFolder tmp;
    MakeTree(tmp.Path() / "src", true);
    const TWriteCase cases[] = {{"plain", emNone, 0},
                                {"aes", emAes2_256, 0},
                                {"traditional", emZip_V2, 0},
                                {"cancel", emNone, 25},
                                {"sources changed after the scan", emNone, 0, true}};
    for (const TWriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path arc = tmp.Path() / (std::string(c.name) + ".zip");
        const TSeen alone = WriteTree(tmp.Path() / "src", arc, c, 0);
        const ByteArray aloneBytes = fs::exists(arc) ? ReadBytes(arc) : ByteArray{};
        if (c.cancelAt == 0) {
            ASSERT_GT(alone.result, 48);
            // The codec library is there: the text was deflated.
            const std::vector<TZipItem> items = ParseZip(aloneBytes);
            EXPECT_TRUE(std::any_of(items.begin(), items.end(), [](const TZipItem& i) {
                return i.method == 8 || (i.method == 99 && i.extra.size() >= 11 && i.extra[9] == 8);
            }));
        }
        for (unsigned n : kWorkerCounts) {
            SCOPED_TRACE(n);
            const TSeen seen = WriteTree(tmp.Path() / "src", arc, c, n);
            EXPECT_EQ(seen, alone);
            if (c.cancelAt > 0) {
                EXPECT_FALSE(fs::exists(arc));
                continue;
            }
            if (c.changed) {
                // The file gone is reported (25235) and left out; the grown one is taken whole.
                EXPECT_NE(std::find(seen.events.begin(), seen.events.end(), "error text-13.txt 25235"),
                          seen.events.end());
                bool grown = false;
                for (const TZipItem& it : ParseZip(ReadBytes(arc))) {
                    EXPECT_NE(it.name, "d1/text-13.txt");
                    if (it.name == "d1/text-17.txt") grown = it.usize == 100 + 17 * 17 * 11 + 5;
                }
                EXPECT_TRUE(grown);
            }
            // The ciphers salt every run; the plain archive is the same bytes.
            if (c.enc == emNone) {
                EXPECT_TRUE(ReadBytes(arc) == aloneBytes);
            }
            std::string log;
            EXPECT_EQ(RunTool({"7z", "t", "-psecret", arc.string()}, &log), 0) << log;
        }
    }
}

// ---------------------------------------------------------------------------
// Testing and extracting

struct TReadCase {
    const char* name;
    const char* archive;
    const char* password;
    int cancelAt;
};

TSeen ReadArchive(const fs::path& arc, const fs::path& dir, const TReadCase& c, bool verify,
                  unsigned workers) {
    TWorkers w(workers);
    fs::remove_all(dir);
    fs::create_directories(dir);
    TSeen seen;
    TUnZip z;
    Watch(z, seen);
    if (c.cancelAt > 0) {
        auto begin = z.OnBegin;
        z.OnBegin = [&, begin](TObject* s, const std::string& name, std::int32_t count, bool& go) {
            begin(s, name, count, go);
            if (count == c.cancelAt) z.SetCancel(true);
        };
    }
    z.SetArchiveFile(arc.string());
    z.SetExtractDir(dir.string());
    z.SetFileSpec({"*"});
    if (*c.password) z.SetPassword(c.password);
    seen.result = verify ? z.ExtractToVerify() : z.Extract();
    seen.files = Files(dir);
    return seen;
}

// Flips bits in the middle of entry Name's packed data.
void DamageEntry(const fs::path& arc, const std::string& name) {
    ByteArray z = ReadBytes(arc);
    for (const TZipItem& it : ParseZip(z)) {
        if (it.name != name) continue;
        const std::size_t at = it.localOffset + it.localSize + it.data.size() / 2;
        z[at] ^= 0x55;
        z[at + 1] ^= 0xAA;
    }
    WriteBytes(arc, z);
}

// The stored CRC of entry Name made wrong in the directory.
void WrongCrc(const fs::path& arc, const std::string& name) {
    ByteArray z = ReadBytes(arc);
    for (const TZipItem& it : ParseZip(z))
        if (it.name == name) z[it.centralOffset + 16] ^= 1;
    WriteBytes(arc, z);
}

// The end record made to announce only Count entries (as a directory of more than 65,535
// entries without Zip64 records does): the walk lists more entries than it made room for.
void AnnounceFewer(const fs::path& arc, std::uint16_t count) {
    ByteArray z = ReadBytes(arc);
    for (std::size_t at = z.size() - 22;; --at) {
        if (z[at] == 'P' && z[at + 1] == 'K' && z[at + 2] == 5 && z[at + 3] == 6) {
            for (std::size_t field : {at + 8, at + 10}) {
                z[field] = static_cast<std::uint8_t>(count & 0xFF);
                z[field + 1] = static_cast<std::uint8_t>(count >> 8);
            }
            break;
        }
        if (at == 0) break;
    }
    WriteBytes(arc, z);
}

TEST(ZipAhead, TestAndExtractSeeTheSameWhateverTheThreads) {
    TTempFolder tmp;
    const fs::path src = tmp.Path() / "src";
    MakeTree(src, false);
    const fs::path t = tmp.Path();
    auto zip = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{"zip", "-q", "-r"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string log;
        ASSERT_EQ(RunTool(argv, &log, src), 0) << log;
    };
    zip({(t / "plain.zip").string(), "."});
    zip({"-P", "secret", (t / "traditional.zip").string(), "."});
    zip({"-s", "64k", (t / "split.zip").string(), "."});
    fs::copy_file(t / "plain.zip", t / "damaged.zip");
    DamageEntry(t / "damaged.zip", "d1/text-21.txt");
    WrongCrc(t / "damaged.zip", "d2/text-42.txt");
    // The same faults in small entries (decoded by the calling thread when the pool has one
    // thread, by the pool otherwise).
    DamageEntry(t / "damaged.zip", "d1/text-05.txt");
    WrongCrc(t / "damaged.zip", "d2/text-06.txt");
    fs::copy_file(t / "plain.zip", t / "fewer.zip");
    AnnounceFewer(t / "fewer.zip", 3);
    ASSERT_GT(WriteTree(src, t / "aes.zip", {"aes", emAes2_256, 0}, 2).result, 48);
    // A hostile name among deflated entries, one more behind it.
    fs::copy_file(t / "plain.zip", t / "hostile.zip");
    std::string log;
    ASSERT_EQ(RunTool({"python3", "-c",
                       "import sys, zipfile\n"
                       "z = zipfile.ZipFile(sys.argv[1], 'a', zipfile.ZIP_DEFLATED)\n"
                       "z.writestr('../evil.txt', 'x' * 5000)\n"
                       "z.writestr('after.txt', 'y' * 7000)\n"
                       "z.close()\n",
                       (t / "hostile.zip").string()},
                      &log),
              0)
        << log;

    // Local fields far longer than the central ones (an unknown field of 1,000 bytes) on
    // deflated entries, and stored entries large enough that the entries lie across the
    // reader's windows.
    std::map<std::string, std::string> fieldFiles;
    {
        std::vector<TZipItem> items;
        ByteArray pad{0x77, 0x77, 0xE4, 0x03};
        pad.resize(4 + 996, 0x5A);
        for (int i = 0; i < 12; ++i) {
            TZipItem it;
            const ByteArray content = i % 4 == 3 ? RandomBytes(150000 + i, i) : Text(5000 + 37 * i);
            it.name = "f" + std::to_string(i) + ".bin";
            it.method = i % 4 == 3 ? 0 : 8;
            it.data = it.method == 8 ? RawDeflate(content) : content;
            it.crc = Crc32Of(content);
            it.usize = content.size();
            it.localExtra = pad;
            items.push_back(it);
            fieldFiles[it.name] = Hex(content);
        }
        WriteBytes(t / "fields.zip", BuildZip(items));
    }

    const TReadCase cases[] = {
        {"plain", "plain.zip", "", 0},
        {"long local fields", "fields.zip", "", 0},
        {"aes", "aes.zip", "secret", 0},
        {"traditional", "traditional.zip", "secret", 0},
        {"wrong password", "traditional.zip", "nope", 0},
        {"damaged in the middle", "damaged.zip", "", 0},
        {"fewer entries announced", "fewer.zip", "", 0},
        {"cancel in the middle", "plain.zip", "", 30},
        {"hostile name", "hostile.zip", "", 0},
        {"split set", "split.zip", "", 0},
    };
    for (const TReadCase& c : cases) {
        for (bool verify : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (verify ? " (test)" : " (extract)"));
            TSeen first = ReadArchive(t / c.archive, t / "out", c, verify, 1);
            for (unsigned n : {2u, 8u}) {
                SCOPED_TRACE(n);
                EXPECT_EQ(ReadArchive(t / c.archive, t / "out", c, verify, n), first);
            }
            if (std::string(c.name) == "fewer entries announced" && !verify) {
                // Every entry of the directory, not only the announced ones.
                const TSeen plain = ReadArchive(t / "plain.zip", t / "out", c, verify, 8);
                EXPECT_EQ(first.files, plain.files);
            }
            if (std::string(c.name) == "plain" && !verify) {
                // Every file (folders are made only when asked for).
                std::map<std::string, std::string> files = Files(src);
                std::erase_if(files, [](const auto& f) { return f.second == "folder"; });
                std::erase_if(first.files, [](const auto& f) { return f.second == "folder"; });
                EXPECT_EQ(first.files, files);
            }
            if (std::string(c.name) == "long local fields") {
                for (const std::string& e : first.events) {
                    EXPECT_EQ(e.rfind("error", 0), std::string::npos) << e;
                }
                if (!verify) {
                    EXPECT_EQ(first.files, fieldFiles);
                }
            }
            if (std::string(c.name) == "damaged in the middle") {
                std::string events;
                for (const std::string& e : first.events)
                    events += e + "\n";
                for (const char* failed : {"text-21.txt", "text-42.txt", "text-05.txt", "text-06.txt"})
                    EXPECT_NE(events.find(std::string("end ") + failed + " 0"), std::string::npos) << failed;
                EXPECT_NE(events.find("end text-43.txt 1"), std::string::npos);
                EXPECT_NE(events.find("end text-04.txt 1"), std::string::npos);
            }
        }
    }
    EXPECT_FALSE(fs::exists(t / "evil.txt"));
}

} // namespace
} // namespace kv::test
