// The CAB writer: its cabinets against the peer tools (cabextract, 7z), sets, refusals and the
// rule that a failed run leaves the old cabinet.
#include "formats/other/cab/nbkMakeCab.h"
#include "engine/myfiles.h"
#include "engine/nbkregister.h"
#include "formats/other/cab/nbkUnCab.h"
#include "platform/Cabinet.h"
#include "tests/formats/other/CabKit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace kv {
namespace {

using namespace kv::test;

TEST(nbkMakeCabTest, TypeWordsFollowTheSettings) {
    struct TCase {
        const char* What;
        TCompressMethod Method;
        std::int32_t Lzx, QLevel, QMemory;
        TCompressionType QType;
        std::uint16_t Word;
        std::uint16_t Number;
        const char* Name;
    } cases[] = {
        {"stored", cmStore, 21, 7, 21, ctMsZip, 0x0000, 0, "Stored"},
        {"mszip", cmMsZip, 21, 7, 21, ctMsZip, 0x0001, 1, "MsZIP"},
        {"lzx 21", cmLzx, 21, 7, 21, ctMsZip, 0x1503, 2, "Lzx"},
        {"lzx 14 is 15", cmLzx, 14, 7, 21, ctMsZip, 0x0F03, 2, "Lzx"},
        {"lzx 22 is 21", cmLzx, 22, 7, 21, ctMsZip, 0x1503, 2, "Lzx"},
        {"quantum defaults", cmQuantum, 21, 7, 21, ctMsZip, 0x1571, 1, "Quantum"},
        {"quantum level 0 is 1, memory 9 is 10", cmQuantum, 21, 0, 9, ctLzx, 0x0A13, 2, "Quantum"},
        {"quantum level 9 is 7", cmQuantum, 21, 9, 15, ctStore, 0x0F70, 0, "Quantum"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.What);
        TMakeCab w;
        w.SetLzxLevel(c.Lzx);
        w.SetQuantumLevel(c.QLevel);
        w.SetQuantumMemory(c.QMemory);
        w.SetQuantumType(c.QType);
        EXPECT_EQ(w.CompressionTypeWord(c.Method), c.Word);
        EXPECT_EQ(w.wCompressionMethod, c.Number);
        EXPECT_EQ(w.sCompressionMethod, c.Name);
    }
    TMakeCab w;
    EXPECT_EQ(w.CompressMethod(), cmMsZip);
    EXPECT_TRUE(w.FailOnIncompressible);
    EXPECT_EQ(w.CompressionTypeWord(cmDeflate), 0); // not a cabinet method
}

std::vector<TCabSource> PeerCorpus(std::size_t big) {
    std::vector<TCabSource> files = {{"empty.txt", ""},
                                     {"one.bin", "1"},
                                     {"below.txt", CabTextBytes(32767, 1)},
                                     {"exact.txt", CabTextBytes(32768, 2)},
                                     {"above.txt", CabTextBytes(32769, 3)},
                                     {"noise.bin", CabRandomBytes(200000, 4)},
                                     {"sub/Grüße.txt", "German"},
                                     {"sub/日本語.txt", "Japanese"}};
    files.push_back({"big.txt", CabTextBytes(big, 5)});
    return files;
}

struct TPeerCase {
    const char* What;
    TCompressMethod Method;
    std::int32_t Lzx;
    std::size_t Big; // the large file: 5 MB; 1 MB wraps the small windows often enough, 3 MB the largest
};

class nbkMakeCabPeerTest : public ::testing::TestWithParam<TPeerCase> {};

// Each method in a test of its own, so that they run side by side.
INSTANTIATE_TEST_SUITE_P(
    Methods, nbkMakeCabPeerTest,
    ::testing::Values(TPeerCase{"stored", cmStore, 21, 5 << 20}, TPeerCase{"mszip", cmMsZip, 21, 5 << 20},
                      TPeerCase{"lzx15", cmLzx, 15, 1 << 20}, TPeerCase{"lzx16", cmLzx, 16, 1 << 20},
                      TPeerCase{"lzx18", cmLzx, 18, 1 << 20}, TPeerCase{"lzx21", cmLzx, 21, 3 << 20}),
    [](const auto& info) { return std::string(info.param.What); });

TEST_P(nbkMakeCabPeerTest, CabinetsPassThePeersByteForByte) {
    const TPeerCase c = GetParam();
    {
        TCabWriterFixture f;
        const auto files = PeerCorpus(c.Big);
        for (const TCabSource& s : files)
            WriteSource(f.src, s);
        ::chmod((f.src / "one.bin").c_str(), 0444);
        const fs::path cab = f.dir.Path() / "out.cab";
        ASSERT_EQ(f.Add(cab, c.Method, c.Lzx), static_cast<std::int32_t>(files.size()));
        EXPECT_TRUE(f.codes.empty());
        std::string log;
        EXPECT_EQ(RunTool({"cabextract", "-t", cab.string()}, &log), 0) << log;
        EXPECT_EQ(RunTool({"7z", "t", cab.string()}, &log), 0) << log;
        const fs::path out = f.dir.Path() / "x";
        ASSERT_EQ(RunTool({"cabextract", "-q", "-d", out.string(), cab.string()}, &log), 0) << log;
        // The peers keep a name without the UTF flag as its bytes (here the ANSI code page's).
        auto onDisk = [](const std::string& name) {
            return name == "sub/Grüße.txt" ? std::string("sub/Gr\xFC\xDF"
                                                         "e.txt")
                                           : name;
        };
        for (const TCabSource& s : files)
            EXPECT_TRUE(ReadWholeFile(out / onDisk(s.Name)) == s.Data) << s.Name;
        // Dates to the two seconds of DOS time; the read-only attribute.
        EXPECT_EQ(fs::last_write_time(out / "below.txt"), fs::last_write_time(f.src / "below.txt"));
        ASSERT_EQ(RunTool({"cabextract", "-l", cab.string()}, &log), 0);
        EXPECT_NE(log.find("14.11.2023"), std::string::npos) << log;
        const fs::path out7 = f.dir.Path() / "y";
        ASSERT_EQ(RunTool({"7z", "x", "-o" + out7.string(), cab.string()}, &log), 0) << log;
        for (const TCabSource& s : files)
            EXPECT_TRUE(ReadWholeFile(out7 / onDisk(s.Name)) == s.Data) << s.Name;
        EXPECT_EQ(fs::status(out7 / "one.bin").permissions() & fs::perms::owner_write, fs::perms::none);
    }
}

TEST(nbkMakeCabTest, LzxWithTheLargestWindowPacksTextSmallerThanMszip) {
    TCabWriterFixture f;
    // Text that repeats beyond MSZIP's 32 KB reach, as a set of related files does.
    const std::string part = CabTextBytes(200000, 22);
    WriteSource(f.src, {"a.txt", part + CabTextBytes(100000, 23) + part});
    WriteSource(f.src, {"b.txt", part});
    ASSERT_EQ(f.Add(f.dir.Path() / "zip.cab", cmMsZip), 2);
    ASSERT_EQ(f.Add(f.dir.Path() / "lzx.cab", cmLzx, 21), 2);
    EXPECT_LT(fs::file_size(f.dir.Path() / "lzx.cab"), fs::file_size(f.dir.Path() / "zip.cab"));
}

// A set made step by step with a small cabinet size.
struct TSetRun {
    TCabWriterFixture f;
    std::vector<TCabSource> files = {{"a.bin", CabRandomBytes(70000, 31)},
                                     {"b.txt", CabTextBytes(40000, 32)},
                                     {"c.bin", CabRandomBytes(60000, 33)}};
    std::vector<std::string> asked;

    bool Make(bool handler) {
        if (handler)
            f.w.OnGetNextCabinet = [this](TObject*, platform::CCAB& cab, std::string& name, std::int32_t,
                                          bool& abort) {
                name = (f.dir.Path() / ("set" + std::to_string(cab.iCab + 1) + ".cab")).string();
                asked.push_back(name);
                abort = false;
            };
        f.w.SetRootDir(f.src.string());
        if (!f.w.Open((f.dir.Path() / "set1.cab").string(), "", 7, 0x7FFFFFFF, 60000)) return false;
        bool ok = true;
        for (const TCabSource& s : files) {
            const fs::path p = WriteSource(f.src, s);
            f.w.SetFilename(p.string());
            ok = f.w.AddFile(p.string(), s.Name, 0) && ok;
        }
        ok = ok && f.w.FlushCabinet(false);
        f.w.Close();
        return ok;
    }
};

TEST(nbkMakeCabTest, ASmallCabinetSizeGivesASetThePeersExtract) {
    TSetRun run;
    ASSERT_TRUE(run.Make(true));
    ASSERT_GE(run.asked.size(), 2u);
    for (const std::string& name : run.asked)
        EXPECT_LE(fs::file_size(name), 60000u) << name;
    std::string log;
    const fs::path out = run.f.dir.Path() / "x";
    ASSERT_EQ(
        RunTool({"cabextract", "-q", "-d", out.string(), (run.f.dir.Path() / "set1.cab").string()}, &log), 0);
    for (const TCabSource& s : run.files)
        EXPECT_TRUE(ReadWholeFile(out / s.Name) == s.Data) << s.Name;
}

TEST(nbkMakeCabTest, WithoutANextCabinetHandlerNoCabinetIsLeft) {
    TSetRun run;
    EXPECT_FALSE(run.Make(false));
    EXPECT_EQ(run.f.codes, std::vector<std::int32_t>{kErrEventNotAssigned});
    for (const auto& e : fs::directory_iterator(run.f.dir.Path()))
        EXPECT_TRUE(e.is_directory()) << e.path();
}

TEST(nbkMakeCabTest, AFailedOrCancelledRunLeavesTheOldCabinet) {
    TCabWriterFixture f;
    WriteSource(f.src, {"a.txt", "first"});
    const fs::path cab = f.dir.Path() / "old.cab";
    ASSERT_EQ(f.Add(cab, cmMsZip), 1);
    const std::string old = ReadWholeFile(cab);
    WriteSource(f.src, {"b.txt", CabTextBytes(100000, 41)});
    f.w.OnBegin = [&](TObject*, const std::string& name, std::int32_t, bool&) {
        if (name.find("b.txt") != std::string::npos) f.w.SetCancel(true);
    };
    EXPECT_EQ(f.Add(cab, cmMsZip), 0);
    EXPECT_EQ(ReadWholeFile(cab), old);
    std::size_t entries = 0;
    for (const auto& e : fs::directory_iterator(f.dir.Path()))
        entries += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(entries, 1u) << "a temporary cabinet was left";
    // A run that succeeds keeps the old entry beside the new one.
    f.w.OnBegin = nullptr;
    fs::remove(f.src / "a.txt");
    ASSERT_EQ(f.Add(cab, cmStore), 1);
    std::string log;
    ASSERT_EQ(RunTool({"cabextract", "-l", cab.string()}, &log), 0);
    EXPECT_NE(log.find("a.txt"), std::string::npos);
    EXPECT_NE(log.find("b.txt"), std::string::npos);
}

// The cabinet's entries as our lister gives them: "name size" with " ro" for read-only ones.
std::vector<std::string> ListCab(const fs::path& cab) {
    TMakeCab w;
    std::vector<std::string> listed;
    w.OnRead = [&](TObject*, std::int64_t, std::int32_t) {
        listed.push_back(w.FileName() + " " + std::to_string(w.UnpackedSize) +
                         (w.ExternalAttr & kAttrReadOnly ? " ro" : ""));
    };
    w.Switch = swRead;
    w.SetArchiveFile(cab.string());
    w.Compress();
    return listed;
}

std::vector<std::string> PrivateTempEntries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(PrivateTempDir()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(nbkMakeCabTest, AddingToACabinetKeepsItsEntriesAndReplacesSameNamedOnes) {
    TCabWriterFixture f;
    WriteSource(f.src, {"a.txt", "old a"}, 1500000000);
    WriteSource(f.src, {"ro.txt", "read only"}, 1500000000);
    WriteSource(f.src, {"sub/Grüße.bin", CabRandomBytes(90000, 61)}, 1500000000);
    WriteSource(f.src, {"c.txt", "old c"}, 1500000000);
    ::chmod((f.src / "ro.txt").c_str(), 0444);
    const fs::path cab = f.dir.Path() / "a.cab";
    ASSERT_EQ(f.Add(cab, cmLzx, 16), 4);
    const fs::path keep = f.dir.Path() / "keep";
    fs::rename(f.src, keep);
    fs::create_directories(f.src);
    // The second run has a new file and a new c.txt, packed with another method.
    WriteSource(f.src, {"c.txt", CabTextBytes(50000, 62)}, 1700000000);
    WriteSource(f.src, {"d.txt", "new d"}, 1700000000);
    std::vector<std::string> replaced;
    f.w.OnReplaceFile = [&](TObject*, const std::string& name, const std::string&, TDateTime, TDateTime,
                            std::int64_t, std::int64_t, std::uint32_t, std::uint32_t, bool& replace) {
        replaced.push_back(name);
        replace = true;
    };
    const auto tempBefore = PrivateTempEntries();
    EXPECT_EQ(f.Add(cab, cmMsZip), 2);
    EXPECT_TRUE(f.codes.empty());
    EXPECT_EQ(replaced, std::vector<std::string>{"c.txt"});
    EXPECT_EQ(PrivateTempEntries(), tempBefore);
    EXPECT_EQ(ListCab(cab), (std::vector<std::string>{"a.txt 5", "ro.txt 9 ro", "sub/Grüße.bin 90000",
                                                      "c.txt 50000", "d.txt 5"}));
    std::string log;
    EXPECT_EQ(RunTool({"cabextract", "-t", cab.string()}, &log), 0) << log;

    // Contents and dates come back: old entries as they were, c.txt as the new file.
    TUnCab r;
    r.SetArchiveFile(cab.string());
    r.SetFileSpec({"*"});
    const fs::path out = f.dir.Path() / "out";
    fs::create_directories(out);
    r.SetExtractDir(out.string());
    EXPECT_EQ(r.Extract(), 5);
    for (const char* name : {"a.txt", "ro.txt", "sub/Grüße.bin"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(ReadWholeFile(out / name) == ReadWholeFile(keep / name));
        EXPECT_EQ(fs::last_write_time(out / name), fs::last_write_time(keep / name));
    }
    EXPECT_TRUE(ReadWholeFile(out / "c.txt") == ReadWholeFile(f.src / "c.txt"));
    EXPECT_EQ(fs::last_write_time(out / "c.txt"), fs::last_write_time(f.src / "c.txt"));

    // Freshening takes only the newer file of a name the cabinet has.
    fs::remove_all(f.src);
    fs::create_directories(f.src);
    WriteSource(f.src, {"a.txt", "newer a"}, 1700000000);
    WriteSource(f.src, {"e.txt", "not in the cabinet"}, 1700000000);
    f.w.Switch = swRefresh;
    EXPECT_EQ(f.Add(cab, cmMsZip), 1);
    EXPECT_EQ(ListCab(cab), (std::vector<std::string>{"a.txt 7", "ro.txt 9 ro", "sub/Grüße.bin 90000",
                                                      "c.txt 50000", "d.txt 5"}));
}

TEST(nbkMakeCabTest, DeletingByMaskKeepsTheRest) {
    struct TCase {
        const char* Mask;
        std::int32_t Deleted;
        std::vector<std::string> Left; // empty: the cabinet is gone
    } cases[] = {
        {"*.txt", 2, {"b.bin 3", "sub/c.bin 70000"}},
        {"sub/c.bin", 1, {"a.txt 1", "b.bin 3", "sub/d.txt 2"}},
        {"*", 4, {}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Mask);
        TCabWriterFixture f;
        for (const TCabSource& s : std::vector<TCabSource>{{"a.txt", "a"},
                                                           {"b.bin", "bbb"},
                                                           {"sub/c.bin", CabRandomBytes(70000, 63)},
                                                           {"sub/d.txt", "dd"}})
            WriteSource(f.src, s);
        const fs::path cab = f.dir.Path() / "d.cab";
        ASSERT_EQ(f.Add(cab, cmMsZip), 4);
        f.w.Switch = swDelete;
        f.w.SetFileSpec({c.Mask});
        f.codes.clear();
        EXPECT_EQ(f.w.Compress(), c.Deleted);
        EXPECT_TRUE(f.codes.empty());
        if (c.Left.empty()) {
            EXPECT_FALSE(fs::exists(cab));
            continue;
        }
        EXPECT_EQ(ListCab(cab), c.Left);
        std::string log;
        EXPECT_EQ(RunTool({"cabextract", "-t", cab.string()}, &log), 0) << log;
    }
}

// Adds b.txt to the old cabinet Cab (made afresh in the source folder), or deletes Deleted
// from it; answers the writer's result, with its error numbers in f.codes.
int AddOrDeleteOnOld(TCabWriterFixture& f, TSwitch sw, const fs::path& cab, const std::string& deleted) {
    WriteSource(f.src, {"b.txt", "b"});
    f.w.Switch = sw;
    f.codes.clear();
    if (sw == swAdd) return f.Add(cab, cmMsZip);
    f.w.SetFileSpec({deleted});
    return f.w.Compress();
}

TEST(nbkMakeCabTest, ADamagedOldCabinetOrAPartOfASetIsLeftAsItWas) {
    {
        TCabWriterFixture f;
        WriteSource(f.src, {"a.bin", CabRandomBytes(100000, 64)});
        const fs::path cab = f.dir.Path() / "cut.cab";
        ASSERT_EQ(f.Add(cab, cmStore), 1);
        fs::resize_file(cab, fs::file_size(cab) - 5000);
        const std::string old = ReadWholeFile(cab);
        const auto tempBefore = PrivateTempEntries();
        for (const TSwitch sw : {swAdd, swDelete}) {
            SCOPED_TRACE(sw == swAdd ? "add" : "delete");
            EXPECT_EQ(AddOrDeleteOnOld(f, sw, cab, "b.txt"), 0);
            EXPECT_FALSE(f.codes.empty());
            EXPECT_EQ(ReadWholeFile(cab), old);
            EXPECT_EQ(PrivateTempEntries(), tempBefore);
        }
        // A header cut short is a numbered error as well.
        fs::resize_file(cab, 20);
        f.w.Switch = swAdd;
        EXPECT_EQ(f.Add(cab, cmMsZip), 0);
        EXPECT_EQ(f.codes, std::vector<std::int32_t>{kErrBadFileHeader});
        EXPECT_EQ(fs::file_size(cab), 20u);
    }
    {
        // An old entry whose name climbs out: the reader refuses it, so the cabinet stays.
        TCabWriterFixture f;
        WriteSource(f.src, {"zz/up.txt", "up"});
        const fs::path cab = f.dir.Path() / "up.cab";
        ASSERT_EQ(f.Add(cab, cmMsZip), 1);
        std::string bytes = ReadWholeFile(cab);
        const std::size_t at = bytes.find("zz\\up.txt");
        ASSERT_NE(at, std::string::npos);
        bytes.replace(at, 2, "..");
        std::ofstream(cab, std::ios::binary | std::ios::trunc) << bytes;
        fs::remove_all(f.src);
        WriteSource(f.src, {"b.txt", "b"});
        EXPECT_EQ(f.Add(cab, cmMsZip), 0);
        EXPECT_FALSE(f.codes.empty());
        EXPECT_TRUE(ReadWholeFile(cab) == bytes);
        EXPECT_FALSE(fs::exists(fs::path(PrivateTempDir()) / "up.txt"));
    }
    {
        TSetRun run;
        ASSERT_TRUE(run.Make(true));
        const fs::path first = run.f.dir.Path() / "set1.cab";
        const std::string old = ReadWholeFile(first);
        WriteSource(run.f.src, {"new.txt", "n"});
        EXPECT_EQ(run.f.Add(first, cmMsZip), 0);
        EXPECT_EQ(run.f.codes, std::vector<std::int32_t>{kErrArcTypeForOperation});
        EXPECT_EQ(ReadWholeFile(first), old);
    }
}

// The cabinet library is opened the first time an old cabinet is read: where it cannot be,
// adding to or deleting from a cabinet fails with its number and the cabinet stays as it was.
TEST(nbkMakeCabTest, WithoutTheCabinetLibraryAnOldCabinetIsLeftAsItWas) {
    TCabWriterFixture f;
    WriteSource(f.src, {"a.txt", "a"});
    WriteSource(f.src, {"c.txt", "c"});
    const fs::path cab = f.dir.Path() / "a.cab";
    ASSERT_EQ(f.Add(cab, cmMsZip), 2);
    const std::string old = ReadWholeFile(cab);
    platform::ReopenCabinetLibraryForTests("libkv-not-there.so.0");
    struct TRestore {
        ~TRestore() { platform::ReopenCabinetLibraryForTests("libmspack.so.0"); }
    } restore;
    for (const TSwitch sw : {swAdd, swDelete}) {
        SCOPED_TRACE(sw == swAdd ? "add" : "delete");
        EXPECT_EQ(AddOrDeleteOnOld(f, sw, cab, "a.txt"), 0);
        EXPECT_EQ(f.codes, std::vector<std::int32_t>{kErrCabinetLoad});
        EXPECT_EQ(ReadWholeFile(cab), old);
    }
}

TEST(nbkMakeCabTest, ReadingListsTheEntries) {
    TCabWriterFixture f;
    WriteSource(f.src, {"a.txt", "12345"});
    WriteSource(f.src, {"sub/Grüße.txt", "x"});
    const fs::path cab = f.dir.Path() / "l.cab";
    ASSERT_EQ(f.Add(cab, cmMsZip), 2);
    EXPECT_EQ(ListCab(cab), (std::vector<std::string>{"a.txt 5", "sub/Grüße.txt 1"}));
}

TEST(nbkMakeCabTest, TargetsThatCannotBeWrittenAndFilesTooLargeAreRefused) {
    {
        // The target is a folder.
        TCabWriterFixture f;
        WriteSource(f.src, {"a.txt", "x"});
        fs::create_directories(f.dir.Path() / "dir.cab");
        EXPECT_EQ(f.Add(f.dir.Path() / "dir.cab", cmMsZip), 0);
        EXPECT_EQ(f.codes, std::vector<std::int32_t>{kErrWrite});
    }
    {
        // A sparse file of 2 GiB is refused; the other file still makes the cabinet.
        TCabWriterFixture f;
        WriteSource(f.src, {"small.txt", "x"});
        const fs::path huge = f.src / "huge.bin";
        const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, std::int64_t{1} << 31), 0);
        ::close(fd);
        const fs::path cab = f.dir.Path() / "out.cab";
        EXPECT_EQ(f.Add(cab, cmStore), 1);
        EXPECT_NE(std::find(f.codes.begin(), f.codes.end(), kErrWrite), f.codes.end());
        std::string log;
        ASSERT_EQ(RunTool({"cabextract", "-l", cab.string()}, &log), 0);
        EXPECT_EQ(log.find("huge.bin"), std::string::npos);
        EXPECT_NE(log.find("small.txt"), std::string::npos);
    }
}

} // namespace
} // namespace kv
