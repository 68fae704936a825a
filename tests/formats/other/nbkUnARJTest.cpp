// The ARJ reader, on archives arj 3.10 writes (its Linux build: host 2, Unix times and
// modes): every method, garbled entries, volume sets, folders and a self-extractor; damaged
// headers are the tool's archives with bytes changed, as each case says.
#include "formats/other/nbkUnARJ.h"
#include "engine/nbkBaseUtils.h"
#include "engine/nbkBytes.h"
#include "engine/nbkregister.h"
#include "tests/formats/other/LzhTestKit.h"
#include "tests/formats/other/NorbeckTestKit.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <zlib.h>

namespace kv::test {
namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> FilesBelow(const fs::path& dir) {
    std::map<std::string, std::string> files;
    if (!fs::exists(dir)) return files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = ReadWholeFile(e.path());
    return files;
}

// Sources in a folder and an arj run over them.
struct TArjSources {
    TTempFolder src;
    std::map<std::string, std::string> files;

    explicit TArjSources(std::map<std::string, std::string> f) : files(std::move(f)) {
        for (const auto& [name, data] : files)
            src.WriteFile(name, data);
    }
    // arj with Args, then the archive, then the sources' names (all unless Names is given).
    fs::path Make(const std::string& archive, std::vector<std::string> args,
                  std::vector<std::string> names = {}) {
        const fs::path path = src.Path() / archive;
        std::vector<std::string> argv = {"arj", "a", "-y"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(path.string());
        if (names.empty())
            for (const auto& f : files)
                names.push_back(f.first);
        argv.insert(argv.end(), names.begin(), names.end());
        std::string log;
        EXPECT_EQ(RunTool(argv, &log, src.Path()), 0) << log;
        return path;
    }
};

struct TArjRun {
    TTempFolder root;
    fs::path out = root.Path() / "out";
    std::vector<int> codes;
    std::vector<std::string> asked;
    std::vector<std::string> answers; // OnGetPassword's answers in turn
    int passwordFailed = 0;
    std::function<void(TUnARJ&)> setup;

    std::int32_t Extract(const fs::path& archive) {
        fs::remove_all(out);
        TUnARJ r;
        r.OnError = [this](TObject*, const std::string&, const std::string&, const std::string&,
                           std::int32_t c) { codes.push_back(c); };
        r.OnGetPassword = [this](TObject*, const std::string& name, std::string& pw, TSeedKeyRecord&,
                                 TSeedKeyRecord&, bool& tryAgain) {
            asked.push_back(name);
            if (asked.size() > answers.size()) {
                tryAgain = false;
                return;
            }
            pw = answers[asked.size() - 1];
        };
        r.OnPasswordFailed = [this](TObject*, const std::string&, bool&) { ++passwordFailed; };
        r.SetArchiveFile(archive.string());
        r.SetExtractDir(out.string());
        r.SetFileSpec({"*"});
        if (setup) setup(r);
        return r.Extract();
    }
    bool Has(int code) const { return std::find(codes.begin(), codes.end(), code) != codes.end(); }
};

std::string ReadAll(const fs::path& p) {
    return ReadWholeFile(p);
}
void WriteAll(const fs::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary) << s;
}

// The position of the basic header of the n-th header (0: the main header).
std::size_t HeaderAt(const std::string& a, int n) {
    const auto* b = reinterpret_cast<const unsigned char*>(a.data());
    std::size_t p = 0;
    for (int i = 0; i < n; ++i) {
        const std::size_t size = GetLE16(b + p + 2);
        const std::size_t basic = p + 4;
        std::size_t q = basic + size + 4;
        for (std::uint16_t ext; (ext = GetLE16(b + q)) != 0;)
            q += 2 + ext + 4;
        q += 2;
        p = q + (i == 0 ? 0 : GetLE32(b + basic + 12));
    }
    return p + 4;
}

TEST(ArjReader, ExtractsEveryMethodWithTheSourcesDates) {
    TArjSources s({{"text.txt", TextBytes(150000, 41)},
                   {"random.bin", RandomBytes(70000, 42)},
                   {"runs.bin", RepeatedBlock(3000, 90000, 43)},
                   {"small.txt", "hello\n"},
                   {"empty.txt", ""}});
    for (int m = 0; m <= 4; ++m) {
        SCOPED_TRACE(m);
        const fs::path a = s.Make("m" + std::to_string(m) + ".arj", {"-m" + std::to_string(m)});
        TArjRun r;
        EXPECT_EQ(r.Extract(a), 5);
        EXPECT_TRUE(r.codes.empty());
        EXPECT_EQ(FilesBelow(r.out), s.files);
        // The archive holds Unix times: the file gets the source's, to two seconds.
        struct stat src {
        }, got{};
        ASSERT_EQ(stat((s.src.Path() / "text.txt").c_str(), &src), 0);
        ASSERT_EQ(stat((r.out / "text.txt").c_str(), &got), 0);
        EXPECT_LE(std::abs(static_cast<long>(src.st_mtime - got.st_mtime)), 2);
    }
}

TEST(ArjReader, GarbledEntriesOpenWithTheirPassword) {
    const std::string text = TextBytes(40000, 51);
    TArjSources s(
        {{"a.txt", text}, {"b.txt", "plain after garbled\n" + text}, {"c.bin", RandomBytes(5000, 52)}});
    // A garbled method-1 entry, then a plain method-4 one, then garbled stored data.
    const fs::path a = s.Make("g.arj", {"-m1", "-gsecret"}, {"a.txt"});
    s.Make("g.arj", {"-m4"}, {"b.txt"});
    s.Make("g.arj", {"-m0", "-gsecret"}, {"c.bin"});
    // The password typed as UTF-8 bytes, as arj on Linux garbles it.
    const fs::path u = s.Make("u.arj", {"-m4", "-gp\xc3\xa4ss"}, {"a.txt"});

    struct TCase {
        const char* label;
        fs::path archive;
        std::string password;             // set before the run
        std::vector<std::string> answers; // then asked for
        std::size_t files;
        std::size_t asked;
        int failed;
    };
    const TCase cases[] = {
        {"password set", a, "secret", {}, 3, 0, 0},
        {"password asked", a, "", {"secret"}, 3, 1, 0},
        {"wrong, then right", a, "wrong", {"secret"}, 3, 1, 0},
        {"wrong every time", a, "wrong", {"nope", "still"}, 1, 2, 1},
        {"typed in UTF-8", u, "p\xc3\xa4ss", {}, 1, 0, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.label);
        TArjRun r;
        r.answers = c.answers;
        r.setup = [&](TUnARJ& u) { u.SetPassword(c.password); };
        r.Extract(c.archive);
        const auto files = FilesBelow(r.out);
        EXPECT_EQ(files.size(), c.files);
        if (files.count("a.txt")) {
            EXPECT_EQ(files.at("a.txt"), text);
        }
        EXPECT_TRUE(files.count("b.txt") || c.archive == u);
        EXPECT_EQ(r.asked.size(), c.asked);
        EXPECT_EQ(r.passwordFailed, c.failed);
        if (c.failed) {
            EXPECT_TRUE(r.Has(kErrCrc));
        } else {
            EXPECT_TRUE(r.codes.empty() || c.answers.size() > 0);
        }
    }
}

// A set whose first volume ends inside an entry: the continuation is appended. The next
// volume is named after the file read, not after the name the main header holds.
TEST(ArjReader, VolumeSetsAppendTheContinuedEntry) {
    TArjSources s({{"big.bin", RandomBytes(250000, 61)}, {"tail.txt", "after the split\n"}});
    const fs::path first = s.Make("vol.arj", {"-m0", "-v100k"});
    ASSERT_TRUE(fs::exists(s.src.Path() / "vol.a02"));
    // Another name for the set, and the main header's name no longer fits.
    TTempFolder moved;
    for (const char* ext : {".arj", ".a01", ".a02"})
        fs::copy_file(s.src.Path() / (std::string("vol") + ext), moved.Path() / (std::string("set") + ext));
    std::vector<std::string> volumes;
    TArjRun r;
    r.setup = [&](TUnARJ& u) {
        u.OnNextVolume = [&](TObject*, std::string& name, std::int32_t, bool, bool&) {
            volumes.push_back(name);
        };
    };
    EXPECT_EQ(r.Extract(moved.Path() / "set.arj"), 2);
    EXPECT_TRUE(r.codes.empty()) << ::testing::PrintToString(r.codes);
    EXPECT_EQ(FilesBelow(r.out), s.files);
    EXPECT_EQ(volumes, (std::vector<std::string>{(moved.Path() / "set.a01").string(),
                                                 (moved.Path() / "set.a02").string()}));

    // Without the event the walk stops after the first volume, saying why.
    TArjRun none;
    none.Extract(first);
    EXPECT_TRUE(none.Has(kErrEventNotAssigned));
    EXPECT_FALSE(fs::exists(none.out / "tail.txt"));
    EXPECT_TRUE(none.Has(kErrBrokenChain));
    EXPECT_TRUE(FilesBelow(none.out).empty()); // the cut entry is not left under its name
}

// A volume that never comes (cancelled at the second or the third volume): the entry that
// spans them fails and leaves nothing, under its name or another.
TEST(ArjReader, AnEntryCutByAMissingVolumeLeavesNothing) {
    TArjSources s({{"big.bin", RandomBytes(250000, 62)}, {"tail.txt", "after the split\n"}});
    s.Make("vol.arj", {"-m0", "-v100k"});
    ASSERT_TRUE(fs::exists(s.src.Path() / "vol.a02"));
    for (const int cancelAt : {1, 2}) {
        SCOPED_TRACE(cancelAt);
        int asked = 0;
        TArjRun r;
        r.setup = [&](TUnARJ& u) {
            u.OnNextVolume = [&](TObject*, std::string&, std::int32_t, bool, bool& cancel) {
                cancel = ++asked == cancelAt;
            };
        };
        EXPECT_EQ(r.Extract(s.src.Path() / "vol.arj"), 0);
        EXPECT_FALSE(r.codes.empty());
        EXPECT_TRUE(FilesBelow(r.out).empty()); // hidden temporary names included
    }
}

TEST(ArjReader, FoldersAreMadeOnlyWhenAsked) {
    TTempFolder src;
    src.WriteFile("d/sub/f.txt", "inner\n");
    fs::create_directories(src.Path() / "d" / "empty");
    const fs::path a = src.Path() / "f.arj";
    ASSERT_EQ(RunTool({"arj", "a", "-y", "-a1", "-r", a.string(), "d"}, nullptr, src.Path()), 0);
    for (bool create : {false, true}) {
        SCOPED_TRACE(create);
        TArjRun r;
        r.setup = [create](TUnARJ& u) { u.CreateStoredDirs = create; };
        EXPECT_EQ(r.Extract(a), 1);
        EXPECT_EQ(FilesBelow(r.out), (std::map<std::string, std::string>{{"d/sub/f.txt", "inner\n"}}));
        EXPECT_EQ(fs::is_directory(r.out / "d" / "empty"), create);
    }
}

TEST(ArjReader, SelfExtractorsReadFromTheirArchive) {
    TArjSources s({{"a.txt", TextBytes(20000, 71)}, {"b.txt", "bee\n"}});
    s.Make("sfx", {"-je", "-m1"});
    TArjRun r;
    EXPECT_EQ(r.Extract(s.src.Path() / "sfx"), 2);
    EXPECT_EQ(FilesBelow(r.out), s.files);
}

TEST(ArjReader, DamagedHeadersAndNamesEndWithNumberedErrors) {
    TArjSources s({{"a.txt", TextBytes(8000, 81)}, {"b.txt", "bravo\n"}});
    const std::string good = ReadAll(s.Make("good.arj", {"-m4"}));
    const std::size_t a = HeaderAt(good, 1);
    const std::size_t b = HeaderAt(good, 2);
    auto patched = [&](std::size_t at, const std::string& bytes) {
        std::string x = good;
        x.replace(at, bytes.size(), bytes);
        return x;
    };
    // An extended header (16-bit size, data, CRC-32) put in after a's header CRC.
    std::string ext = good;
    {
        const std::size_t size = GetLE16(reinterpret_cast<const unsigned char*>(good.data()) + a - 2);
        const std::string data = "extended data";
        std::string block(2, '\0');
        PutLE16(reinterpret_cast<unsigned char*>(block.data()), static_cast<std::uint16_t>(data.size()));
        std::string crc(4, '\0');
        PutLE32(
            reinterpret_cast<unsigned char*>(crc.data()),
            static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size())));
        ext.insert(a + size + 4, block + data + crc);
    }
    std::string version1 = good;
    version1[a + 1] = 1; // VerNum 1 with method 4
    std::string method9 = good;
    method9[a + 5] = 9;
    std::string badCrc = good;
    badCrc[a + 20] ^= 1;
    std::string pastEnd = good;
    PutLE32(reinterpret_cast<unsigned char*>(pastEnd.data()) + b + 12, 1000000);
    std::string badId = good;
    badId[b - 4] = 0x61;
    const std::size_t nameA = a + static_cast<unsigned char>(good[a]);
    struct TCase {
        const char* label;
        std::string bytes;
        int code; // 0: none
        std::size_t files;
    };
    const TCase cases[] = {
        {"extended header", ext, 0, 2},
        {"method 4 of version 1", version1, kErrUnsupportedMethod, 1},
        {"method 9", method9, kErrUnsupportedMethod, 1},
        {"CRC mismatch leaves no file", badCrc, kErrCrc, 1},
        {"data past the end", pastEnd, kErrBadFileHeader, 1},
        {"bad header id", badId, kErrBadFileHeader, 1},
        {"name climbing out", patched(nameA, std::string("../x\0", 5)), kErrInvalidFileName, 1},
        {"absolute name", patched(nameA, "/tmpx"), kErrInvalidFileName, 1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.label);
        TArjRun r;
        WriteAll(r.root.Path() / "t.arj", c.bytes);
        r.Extract(r.root.Path() / "t.arj");
        if (c.code) {
            EXPECT_TRUE(r.Has(c.code));
        } else {
            EXPECT_TRUE(r.codes.empty());
        }
        EXPECT_EQ(FilesBelow(r.out).size(), c.files);
        EXPECT_FALSE(fs::exists(r.root.Path() / "x"));
        EXPECT_FALSE(fs::exists("/tmpx"));
    }
}

// Method 4 alone: damaged data ends the entry; nothing is written past its size.
TEST(ArjFastDecoder, StopsAtTheEntrysSizeAndAtTheDataEnd) {
    TArjSources s({{"t.txt", TextBytes(30000, 91)}});
    const TArjEntry e = FirstArjEntry(ReadAll(s.Make("f.arj", {"-m4"})));
    ASSERT_EQ(e.method, 4);
    auto run = [](const std::string& packed, std::int64_t unpacked, std::string& out) {
        std::size_t pos = 0;
        TLzhIO io;
        io.Read = [&](std::uint8_t* buf, std::int64_t n) -> std::int64_t {
            const std::size_t m =
                std::min<std::size_t>({static_cast<std::size_t>(n), packed.size() - pos, 7});
            std::memcpy(buf, packed.data() + pos, m);
            pos += m;
            return static_cast<std::int64_t>(m);
        };
        io.Write = [&](const std::uint8_t* buf, std::int64_t n) -> std::int64_t {
            out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
            return n;
        };
        io.PackedSize = static_cast<std::int64_t>(packed.size());
        io.UnpackedSize = unpacked;
        return DecodeFast(io);
    };
    std::string out;
    EXPECT_EQ(run(e.data, e.unpacked, out), lzOK); // read in slices of 7 bytes
    EXPECT_EQ(out, s.files.at("t.txt"));
    out.clear();
    EXPECT_EQ(run(e.data, 1000, out), lzOK);
    EXPECT_EQ(out, s.files.at("t.txt").substr(0, 1000));
    out.clear();
    EXPECT_EQ(run(e.data.substr(0, e.data.size() / 2), e.unpacked, out), lzCorrupt);
    EXPECT_LT(out.size(), e.unpacked);
}

// The lister's walk: names and sizes as `arj v` shows them, the sources' dates and modes (a
// Unix host stores both in Unix form), garbled entries flagged, folders with ShowEmptyDirs.
TEST(ArjLister, ListsWhatArjLists) {
    TTempFolder src;
    src.WriteFile("d/text.txt", TextBytes(20000, 111));
    src.WriteFile("d/sub/run.bin", RepeatedBlock(100, 9000, 112));
    src.WriteFile("secret.txt", "hidden\n");
    fs::permissions(src.Path() / "d/text.txt", fs::perms(0640));
    const fs::path a = src.Path() / "l.arj";
    ASSERT_EQ(RunTool({"arj", "a", "-y", "-a1", "-r", "-m1", a.string(), "d"}, nullptr, src.Path()), 0);
    ASSERT_EQ(RunTool({"arj", "a", "-y", "-gpw", a.string(), "secret.txt"}, nullptr, src.Path()), 0);
    // "001) name", then: version, host, original, compressed, ratio, date, time, mode ...
    std::vector<std::pair<std::string, std::vector<std::string>>> listed;
    const auto lines = Fields(ToolOutput({"arj", "v", a.string()}));
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        if (lines[i].size() == 2 && lines[i][0].size() == 4 && lines[i][0].back() == ')')
            listed.push_back({lines[i][1], lines[i + 1]});
    ASSERT_EQ(listed.size(), 4u); // d/sub, three files

    const TListRun run = ListArchive(a.string(), [](TNorbeck& L) { L.ShowEmptyDirs = true; });
    EXPECT_TRUE(run.Result);
    EXPECT_TRUE(run.Errors.empty());
    EXPECT_EQ(run.NumFiles, 3);
    ASSERT_EQ(run.Entries.size(), listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        const auto& [name, f] = listed[i];
        const TSeenEntry& e = run.Entries[i];
        SCOPED_TRACE(name);
        const bool folder = f[7][0] == 'd';
        EXPECT_EQ(e.Name, folder ? name + "/" : name);
        EXPECT_EQ(std::to_string(e.Unpacked), f[2]);
        EXPECT_EQ(std::to_string(e.Packed), f[3]);
        EXPECT_EQ((e.Attr & 0x10) != 0, folder);
        EXPECT_EQ(e.Encrypted, name == "secret.txt");
        if (folder) continue;
        struct stat st {};
        ASSERT_EQ(stat((src.Path() / name).c_str(), &st), 0);
        EXPECT_EQ(e.Attr >> 16, st.st_mode & 0177777);
        EXPECT_NEAR(e.Date, UnixDateToDos(st.st_mtime), 2.0 / 86400);
        const std::string data = ReadWholeFile(src.Path() / name);
        EXPECT_EQ(e.Crc, static_cast<std::uint32_t>(
                             crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size())));
    }
}

// A set of three volumes: the entry spanning them is listed once with its whole sizes, and the
// next volumes are named after the files read.
TEST(ArjLister, VolumeSetsListEachEntryOnce) {
    TArjSources s({{"big.bin", RandomBytes(230000, 121)}, {"tail.txt", "after the split\n"}});
    const fs::path first = s.Make("vol.arj", {"-m0", "-v100k"});
    ASSERT_TRUE(fs::exists(s.src.Path() / "vol.a02"));
    std::vector<std::string> asked;
    const TListRun run = ListArchive(first.string(), [&](TNorbeck& L) {
        L.OnNextVolume = [&](TObject*, std::string& name, std::int32_t, bool, bool&) {
            asked.push_back(name);
        };
    });
    EXPECT_TRUE(run.Errors.empty());
    EXPECT_EQ(run.Names(), (std::vector<std::string>{"big.bin", "tail.txt"}));
    ASSERT_NE(run.Find("big.bin"), nullptr);
    EXPECT_EQ(run.Find("big.bin")->Unpacked, 230000);
    EXPECT_EQ(run.Find("big.bin")->Packed, 230000);
    EXPECT_EQ(run.TotalUnpacked, 230000 + 16);
    EXPECT_EQ(asked, (std::vector<std::string>{(s.src.Path() / "vol.a01").string(),
                                               (s.src.Path() / "vol.a02").string()}));

    // Without the event nothing of the spanning entry is reported.
    const TListRun alone = ListArchive(first.string());
    EXPECT_TRUE(alone.Entries.empty());
}

TEST(ArjLister, DamagedHeadersEndTheListing) {
    TArjSources s({{"a.txt", "alpha\n"}, {"b.txt", "bravo\n"}, {"c.txt", "charlie\n"}});
    const std::string good = ReadAll(s.Make("d.arj", {"-m0"}));
    std::string pastEnd = good;
    PutLE32(reinterpret_cast<unsigned char*>(pastEnd.data()) + HeaderAt(good, 2) + 12, 1000000);
    std::string badHead = good;
    badHead[HeaderAt(good, 2)] = 2; // HeadSize below the fixed fields
    for (const std::string& bytes : {pastEnd, badHead}) {
        TTempFolder tmp;
        WriteAll(tmp.Path() / "x.arj", bytes);
        const TListRun run = ListArchive((tmp.Path() / "x.arj").string());
        EXPECT_EQ(run.Names(), std::vector<std::string>{"a.txt"});
        EXPECT_EQ(run.Count(kErrBadFileHeader), 1);
    }
}

} // namespace
} // namespace kv::test
