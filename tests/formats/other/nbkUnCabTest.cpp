// The CAB reader: cabinets of gcab and of our writer, sets, stubs, masks, cancelling, damaged
// cabinets and hostile names.
#include "formats/other/cab/nbkUnCab.h"
#include "engine/nbkBytes.h"
#include "tests/formats/other/CabKit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace kv {
namespace {

using namespace kv::test;

// Runs one extraction and records what the reader reports. The constructor wires the handlers and
// a mask for everything; a test may replace any of it before it calls Extract. The handlers
// capture `this`, so a run must stay where it was built and not be copied or moved.
struct TReaderRun {
    TUnCab r;
    std::vector<std::int32_t> codes;
    std::vector<std::string> ended;

    TReaderRun(const fs::path& cab, const fs::path& out) {
        r.OnError = [this](TObject*, const std::string&, const std::string&, const std::string&,
                           std::int32_t code) { codes.push_back(code); };
        // An entry that failed is kept with a mark: "a.txt" when ok, "a.txt !" when not.
        r.OnEnd = [this](TObject*, const std::string& name, bool ok) {
            ended.push_back(name + (ok ? "" : " !"));
        };
        r.SetArchiveFile(cab.string());
        r.SetFileSpec({"*"});
        fs::create_directories(out);
        r.SetExtractDir(out.string());
    }
};

// Sizes are chosen around the 32768 bytes a CAB data block can hold: one tiny entry, one empty,
// and two that span several blocks (70000 bytes need at least three).
const std::vector<TCabSource> kFiles = {{"a.txt", "alpha\n"},
                                        {"empty.dat", ""},
                                        {"sub/b.bin", CabRandomBytes(70000, 51)},
                                        {"sub/deep/c.txt", CabTextBytes(120000, 52)}};

// Checks that the listed files exist with the right contents; extra files go unnoticed, so tests
// that care count them with FilesIn. The ASSERT leaves only this helper, and the calling test goes
// on. Comparing inside EXPECT_TRUE keeps a mismatch from printing the whole contents.
void ExpectTree(const fs::path& out, const std::vector<TCabSource>& files) {
    for (const TCabSource& s : files) {
        ASSERT_TRUE(fs::exists(out / s.Name)) << s.Name;
        EXPECT_TRUE(ReadWholeFile(out / s.Name) == s.Data) << s.Name;
    }
}

TEST(nbkUnCabTest, ExtractsWhatGcabMakes) {
    // gcab stores the data unless -z asks for MSZIP, so both decoding paths are covered.
    for (const bool zip : {false, true}) {
        SCOPED_TRACE(zip ? "gcab -c -z" : "gcab -c");
        TTempFolder dir;
        for (const TCabSource& s : kFiles)
            WriteSource(dir.Path() / "src", s);
        std::vector<std::string> argv = {"gcab", "-c"};
        if (zip) argv.push_back("-z");
        argv.push_back((dir.Path() / "g.cab").string());
        for (const TCabSource& s : kFiles)
            argv.push_back(s.Name);
        // The names in argv are relative to src, so the entries are stored as "sub/b.bin" and not
        // under the path of the temporary folder.
        ASSERT_EQ(RunTool(argv, nullptr, dir.Path() / "src"), 0);
        TReaderRun run(dir.Path() / "g.cab", dir.Path() / "out");
        EXPECT_EQ(run.r.Extract(), static_cast<std::int32_t>(kFiles.size()));
        EXPECT_TRUE(run.codes.empty());
        ExpectTree(dir.Path() / "out", kFiles);
        // A cabinet keeps DOS times in steps of two seconds, so this equality holds only for a
        // source time on a whole, even second.
        EXPECT_EQ(fs::last_write_time(dir.Path() / "out/a.txt"),
                  fs::last_write_time(dir.Path() / "src/a.txt"));
    }
}

TEST(nbkUnCabTest, ReadsOurNamesDatesAndAttributesBack) {
    TCabWriterFixture f;
    // The first name fits a Western single-byte code page. The second does not and needs the UTF-8
    // form, which the format marks with an attribute bit on the entry.
    const std::vector<TCabSource> files = {
        {"Grüße.txt", "ansi"}, {"日本語/名前.txt", "utf-8"}, {"ro.txt", "r"}};
    for (const TCabSource& s : files)
        WriteSource(f.src, s, 1600000000);
    ::chmod((f.src / "ro.txt").c_str(), 0444);
    const fs::path cab = f.dir.Path() / "names.cab";
    ASSERT_EQ(f.Add(cab, cmLzx, 16), 3);
    TReaderRun run(cab, f.dir.Path() / "out");
    EXPECT_EQ(run.r.Extract(), 3);
    ExpectTree(f.dir.Path() / "out", files);
    // The time given above, 1600000000, is even and so survives the two-second steps of DOS time;
    // 1600000001 would not.
    EXPECT_EQ(fs::last_write_time(f.dir.Path() / "out/Grüße.txt"), fs::last_write_time(f.src / "Grüße.txt"));
    // A cabinet entry has a single read-only flag, not a Unix mode, so only the owner's write bit
    // is compared and not the full 0444.
    EXPECT_EQ(fs::status(f.dir.Path() / "out/ro.txt").permissions() & fs::perms::owner_write,
              fs::perms::none);
}

// A three-cabinet set of our writer.
fs::path MakeSet(TCabWriterFixture& f, const std::vector<TCabSource>& files, std::uint32_t size) {
    // Must be set before files are added, because the writer asks for a name whenever a cabinet is
    // full. With iCab at 1 the answer is set2.cab, which follows the set1.cab opened below.
    f.w.OnGetNextCabinet = [&f](TObject*, platform::CCAB& cab, std::string& name, std::int32_t, bool& abort) {
        name = (f.dir.Path() / ("set" + std::to_string(cab.iCab + 1) + ".cab")).string();
        abort = false;
    };
    f.w.SetRootDir(f.src.string());
    EXPECT_TRUE(
        f.w.Open((f.dir.Path() / "set1.cab").string(), "", 3, 0x7FFFFFFF, static_cast<std::int32_t>(size)));
    for (const TCabSource& s : files) {
        const fs::path p = WriteSource(f.src, s);
        f.w.SetFilename(p.string());
        EXPECT_TRUE(f.w.AddFile(p.string(), s.Name, 0));
    }
    EXPECT_TRUE(f.w.FlushCabinet(false));
    f.w.Close();
    return f.dir.Path() / "set1.cab";
}

TEST(nbkUnCabTest, ASetIsExtractedInOneRun) {
    TCabWriterFixture f;
    // The 70000 random bytes of sub/b.bin cannot fit into one cabinet of 40000, so at least one
    // entry has to continue from one cabinet into the next.
    const fs::path first = MakeSet(f, kFiles, 40000);
    ASSERT_TRUE(fs::exists(f.dir.Path() / "set3.cab"));
    TReaderRun run(first, f.dir.Path() / "out");
    // An entry that spans cabinets counts once, so the total is the number of files and not of
    // their pieces.
    EXPECT_EQ(run.r.Extract(), static_cast<std::int32_t>(kFiles.size()));
    // The message is evaluated only when the check fails, and then there is at least one code for
    // front() to return.
    EXPECT_TRUE(run.codes.empty()) << run.codes.front();
    ExpectTree(f.dir.Path() / "out", kFiles);
    // A missing next cabinet ends the run after what the first one holds whole.
    fs::remove(f.dir.Path() / "set3.cab");
    TReaderRun cut(first, f.dir.Path() / "out2");
    // The count is not checked here; the test only looks at which files are left behind.
    cut.r.Extract();
    EXPECT_TRUE(fs::exists(f.dir.Path() / "out2/a.txt"));
    // The last entry added needs data from the removed cabinet, so not even a partial file may
    // remain.
    EXPECT_FALSE(fs::exists(f.dir.Path() / "out2/sub/deep/c.txt"));
}

TEST(nbkUnCabTest, ACabinetBehindAStubIsFound) {
    TCabWriterFixture f;
    for (const TCabSource& s : kFiles)
        WriteSource(f.src, s);
    ASSERT_EQ(f.Add(f.dir.Path() / "in.cab", cmMsZip), 4);
    // The cabinet starts at byte 3002, which is not a multiple of four, so a search in aligned
    // steps would miss it. Offsets inside the cabinet count from its own start and have to be
    // shifted by the same 3002.
    f.dir.WriteFile("setup.exe", "MZ" + std::string(3000, '\x90') + ReadWholeFile(f.dir.Path() / "in.cab"));
    TReaderRun run(f.dir.Path() / "setup.exe", f.dir.Path() / "out");
    EXPECT_EQ(run.r.Extract(), 4);
    ExpectTree(f.dir.Path() / "out", kFiles);
}

TEST(nbkUnCabTest, MasksAndExclusionsPickTheEntries) {
    TCabWriterFixture f;
    for (const TCabSource& s : kFiles)
        WriteSource(f.src, s);
    const fs::path cab = f.dir.Path() / "m.cab";
    ASSERT_EQ(f.Add(cab, cmMsZip), 4);
    // The cases show that a mask without a folder matches at any depth ("*.txt" also takes
    // sub/deep/c.txt), that an exclusion wins over a matching mask, and that a mask may name a
    // folder.
    struct TCase {
        const char* What;
        TStringList Spec, Exclude;
        std::vector<std::string> Expect;
    } cases[] = {
        {"txt everywhere", {"*.txt"}, {}, {"a.txt", "sub/deep/c.txt"}},
        {"all but bin", {"*"}, {"*.bin"}, {"a.txt", "empty.dat", "sub/deep/c.txt"}},
        {"one folder", {"sub/deep/*"}, {}, {"sub/deep/c.txt"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        TTempFolder out;
        TReaderRun run(cab, out.Path());
        run.r.SetFileSpec(c.Spec);
        run.r.SetExcludeSpec(c.Exclude);
        EXPECT_EQ(run.r.Extract(), static_cast<std::int32_t>(c.Expect.size()));
        // Together with the loop below this proves the exact set: the count rules out extra files,
        // the loop missing ones.
        EXPECT_EQ(FilesIn(out.Path()), c.Expect.size());
        for (const std::string& name : c.Expect)
            EXPECT_TRUE(fs::exists(out.Path() / name)) << name;
    }
}

TEST(nbkUnCabTest, CancellingInsideAFileLeavesNoOutput) {
    TCabWriterFixture f;
    WriteSource(f.src, {"big.txt", CabTextBytes(400000, 61)});
    const fs::path cab = f.dir.Path() / "c.cab";
    ASSERT_EQ(f.Add(cab, cmLzx, 21), 1);
    TReaderRun run(cab, f.dir.Path() / "out");
    // Cancels from within Extract, once the only entry is under way. Part of the output may have
    // been written by then, so the checks below require that the reader removes it and does not
    // count the entry.
    run.r.OnProgress = [&](TObject*, std::uint8_t byFile, std::uint8_t) {
        if (byFile > 20) run.r.SetCancel(true);
    };
    EXPECT_EQ(run.r.Extract(), 0);
    EXPECT_EQ(FilesIn(f.dir.Path() / "out"), 0u);
}

TEST(nbkUnCabTest, DamagedCabinetsReportCorruptInputAndWriteNothing) {
    TCabWriterFixture f;
    WriteSource(f.src, {"t.txt", CabTextBytes(90000, 71)});
    const fs::path cab = f.dir.Path() / "ok.cab";
    ASSERT_EQ(f.Add(cab, cmMsZip), 1);
    const std::string good = ReadWholeFile(cab);
    // The first CFDATA block: its checksum field, and a byte of its data.
    const std::size_t block = GetLE32(reinterpret_cast<const std::uint8_t*>(good.data()) + 36);
    struct TCase {
        const char* What;
        // A block begins with its four-byte checksum and has eight bytes of header, so block + 200
        // falls into the compressed data. The third case damages the end: 90000 bytes make three
        // blocks, and the first two decode well before the error shows.
        std::size_t At;
    } cases[] = {{"checksum", block}, {"data", block + 200}, {"last block", good.size() - 3}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        std::string bad = good;
        // XOR with a non-zero value changes the byte whatever it was, so no case can leave the
        // cabinet intact by chance.
        bad[c.At] = static_cast<char>(bad[c.At] ^ 0x21);
        f.dir.WriteFile("bad.cab", bad);
        TTempFolder out;
        TReaderRun run(f.dir.Path() / "bad.cab", out.Path());
        EXPECT_EQ(run.r.Extract(), 0);
        EXPECT_NE(std::find(run.codes.begin(), run.codes.end(), kErrCorruptInput), run.codes.end());
        EXPECT_EQ(FilesIn(out.Path()), 0u);
    }
}

// A file handler whose reads or seeks fail once armed (the run owns the handler; the test
// keeps the switch).
struct TFailSwitch {
    bool Armed = false;
    // Selects the failing call: true makes Read fail, false makes Seek fail. The other one keeps
    // working.
    bool FailRead = true;
    // Counts the refused calls, so a test can tell that the failure was really reached.
    int Calls = 0;
};
struct TFailingHandler : TStreamCabinetFileHandler {
    TFailSwitch* Switch;
    explicit TFailingHandler(TFailSwitch* s) : Switch(s) {}
    std::uint32_t Read(TCabHandle h, void* b, std::uint32_t n, int& err) override {
        if (Switch->Armed && Switch->FailRead) {
            ++Switch->Calls;
            // Zero bytes alone could pass for the end of the file; the error code is what marks a
            // failure.
            err = EIO;
            return 0;
        }
        return TStreamCabinetFileHandler::Read(h, b, n, err);
    }
    long Seek(TCabHandle h, long d, int t, int& err) override {
        if (Switch->Armed && !Switch->FailRead) {
            ++Switch->Calls;
            err = EIO;
            return -1;
        }
        return TStreamCabinetFileHandler::Seek(h, d, t, err);
    }
};

TEST(nbkUnCabTest, AFailingReadOrSeekIsReportedAfterTheInterfaceReturns) {
    TCabWriterFixture f;
    WriteSource(f.src, {"a.txt", CabTextBytes(50000, 81)});
    WriteSource(f.src, {"b.txt", CabTextBytes(50000, 82)});
    const fs::path cab = f.dir.Path() / "io.cab";
    ASSERT_EQ(f.Add(cab, cmMsZip), 2);
    struct TCase {
        const char* What;
        bool FailRead;
        bool FromStart; // else from the first entry's start on
        const char* Text;
    } cases[] = {
        {"read, recognising the cabinet", true, true, "StdFdiRead error"},
        {"read, inside the first entry", true, false, "StdFdiRead error"},
        {"seek, recognising the cabinet", false, true, "StdFdiSeek error"},
        {"seek, inside the first entry", false, false, "StdFdiSeek error"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        TTempFolder out;
        TReaderRun run(cab, out.Path());
        std::vector<std::string> texts;
        // Replaces the recorder set by TReaderRun, so it has to go on filling run.codes itself.
        // Both lists grow together, and equal indexes belong to the same report.
        run.r.OnError = [&](TObject*, const std::string&, const std::string& text, const std::string&,
                            std::int32_t code) {
            run.codes.push_back(code);
            texts.push_back(text);
        };
        TFailSwitch sw;
        sw.FailRead = c.FailRead;
        sw.Armed = c.FromStart;
        run.r.FileHandler = std::make_unique<TFailingHandler>(&sw);
        // For the cases that start unarmed, recognising the cabinet succeeds and the failure sets
        // in with the first entry. Where the switch is already armed this changes nothing.
        run.r.OnBegin = [&sw](TObject*, const std::string&, std::int32_t, bool&) { sw.Armed = true; };
        EXPECT_EQ(run.r.Extract(), 0);
        EXPECT_GT(sw.Calls, 0);
        // One report with the failing call's text (then the run's end as cancelled), no
        // corruption report, no file.
        ASSERT_FALSE(run.codes.empty());
        EXPECT_EQ(run.codes.front(), kErrRead);
        EXPECT_EQ(texts.front(), c.Text);
        EXPECT_EQ(std::count(run.codes.begin(), run.codes.end(), kErrRead), 1);
        EXPECT_EQ(std::count(run.codes.begin(), run.codes.end(), kErrCorruptInput), 0);
        EXPECT_EQ(FilesIn(out.Path()), 0u);
        // The second entry must not be reached: nothing ends when recognition fails, and at most
        // the first entry does otherwise.
        EXPECT_TRUE(run.ended.size() <= 1u);
    }
}

// A cabinet made by hand through the cabinet layer, with the names given.
struct THandMade {
    TTempFolder dir;
    // Built from dir, so it must stay declared after it: members are initialised in the order of
    // declaration.
    std::string spool = (dir.Path() / "spool").string();

    // This and the functions below adapt the cabinet layer's plain C callbacks to one shared
    // stream handler, turning the error pointer into the handler's reference.
    static TCabHandle Open(const char* n, int flag, int, int* err, void*) {
        TStreamCabinetFileHandler* h = Handler();
        return h->Open(n, flag, 0, *err);
    }
    static unsigned Read(TCabHandle f, void* b, unsigned n, int* err, void*) {
        return Handler()->Read(f, b, n, *err);
    }
    static unsigned Write(TCabHandle f, const void* b, unsigned n, int* err, void*) {
        return Handler()->Write(f, b, n, *err);
    }
    static int Close(TCabHandle f, int* err, void*) { return Handler()->Close(f, *err); }
    static long Seek(TCabHandle f, long d, int t, int* err, void*) { return Handler()->Seek(f, d, t, *err); }
    static int Delete(const char* n, int* err, void*) { return Handler()->Delete(n, *err); }
    // pv is the `this` that Make hands to FCICreate, which is how a static function gets at spool.
    static int Temp(char* name, int, void* pv) {
        std::strcpy(name, static_cast<THandMade*>(pv)->spool.c_str());
        return 1;
    }
    // Every entry gets the same fixed date, time and attributes instead of those of the source
    // file, since only the names matter here.
    static TCabHandle OpenInfo(const char* n, std::uint16_t* d, std::uint16_t* t, std::uint16_t* a, int* err,
                               void* pv) {
        *d = 0x5A21;
        *t = 0;
        *a = 0x20;
        return Open(n, 0, 0, err, pv);
    }
    static int Next(platform::CCAB* cab, unsigned long, void*) {
        // The set names itself, or the cabinet before it.
        std::strcpy(cab->szCab, NextName().c_str());
        return 1;
    }
    static TStreamCabinetFileHandler* Handler() {
        static TStreamCabinetFileHandler h;
        return &h;
    }
    // Shared by all objects and kept between calls, so it has to be assigned before each Make that
    // passes next as true.
    static std::string& NextName() {
        static std::string n;
        return n;
    }

    // Stored cabinets, one per group of names; with Next, each names the next of Next.
    void Make(const std::string& cab, const std::vector<std::string>& names, bool next) {
        const fs::path src = dir.WriteFile("src.txt", "payload");
        platform::CCAB ccab;
        // The largest limit, so size never splits a cabinet; a successor is asked for only by the
        // flush at the end.
        ccab.cb = 0x7FFFFFFF;
        std::snprintf(ccab.szCab, sizeof ccab.szCab, "%s", cab.c_str());
        // The path needs its trailing slash because the layer joins it and the cabinet name as
        // they are.
        std::snprintf(ccab.szCabPath, sizeof ccab.szCabPath, "%s/", dir.Str().c_str());
        platform::ERF erf;
        platform::HFCI h =
            platform::FCICreate(&erf, nullptr, Open, Read, Write, Close, Seek, Delete, Temp, &ccab, this);
        // All entries read the same small source file; only the stored name differs, and it is
        // passed on unchanged, backslashes and parent steps included.
        for (const std::string& n : names)
            ASSERT_TRUE(platform::FCIAddFile(h, src.c_str(), n.c_str(), false, Next, nullptr, OpenInfo, 0));
        // When next is true the flush calls Next, and the name it gives is recorded in this
        // cabinet as its successor.
        ASSERT_TRUE(platform::FCIFlushCabinet(h, next, Next, nullptr));
        platform::FCIDestroy(h);
    }
};

TEST(nbkUnCabTest, HostileNamesAreRefusedAndSetsThatLoopEnd) {
    THandMade m;
    // Two names climb out with parent steps, the last one only in sum: into a, then up twice,
    // ending one level above the output folder. One is absolute. The good name stands between
    // them, so a refusal must skip its entry without ending the run.
    m.Make("names.cab", {"..\\up.txt", "\\abs.txt", "ok.txt", "a\\..\\..\\up2.txt"}, false);
    TReaderRun run(m.dir.Path() / "names.cab", m.dir.Path() / "out");
    EXPECT_EQ(run.r.Extract(), 1);
    EXPECT_EQ(std::count(run.codes.begin(), run.codes.end(), kErrInvalidFileName), 3);
    EXPECT_EQ(FilesIn(m.dir.Path() / "out"), 1u);
    // The output folder is dir/out, so one step up would have put these files directly into dir.
    EXPECT_FALSE(fs::exists(m.dir.Path() / "up.txt"));
    EXPECT_FALSE(fs::exists(m.dir.Path() / "up2.txt"));

    // A cabinet that names itself as the next one, and two that name each other.
    THandMade::NextName() = "self.cab";
    m.Make("self.cab", {"s.txt"}, true);
    TReaderRun self(m.dir.Path() / "self.cab", m.dir.Path() / "o1");
    // The entry comes out once although the cabinet names itself as successor; a reader that just
    // followed the names would never finish.
    EXPECT_EQ(self.r.Extract(), 1);
    // pong.cab is made beside ping.cab, not one folder up. Both entries are expected below, so the
    // reader has to drop the folder part of a successor's name.
    THandMade::NextName() = "../pong.cab";
    m.Make("ping.cab", {"p1.txt"}, true);
    THandMade::NextName() = "ping.cab";
    m.Make("pong.cab", {"p2.txt"}, true);
    TReaderRun loop(m.dir.Path() / "ping.cab", m.dir.Path() / "o2");
    EXPECT_EQ(loop.r.Extract(), 2);
    // Each of the two entries ends exactly once, so returning to ping.cab does not extract it
    // again.
    EXPECT_EQ(loop.ended.size(), 2u);
}

} // namespace
} // namespace kv
