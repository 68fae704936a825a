// The CAB writer: its cabinets against the peer tools (cabextract, 7z), sets, refusals and the
// rule that a failed run leaves the old cabinet.
#include "formats/other/nbkMakeCab.h"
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
    // A run that succeeds replaces the cabinet with the newly scanned files only.
    f.w.OnBegin = nullptr;
    fs::remove(f.src / "a.txt");
    ASSERT_EQ(f.Add(cab, cmStore), 1);
    std::string log;
    ASSERT_EQ(RunTool({"cabextract", "-l", cab.string()}, &log), 0);
    EXPECT_EQ(log.find("a.txt"), std::string::npos);
    EXPECT_NE(log.find("b.txt"), std::string::npos);
}

TEST(nbkMakeCabTest, ReadingListsTheEntriesAndDeletingIsRefused) {
    TCabWriterFixture f;
    WriteSource(f.src, {"a.txt", "12345"});
    WriteSource(f.src, {"sub/Grüße.txt", "x"});
    const fs::path cab = f.dir.Path() / "l.cab";
    ASSERT_EQ(f.Add(cab, cmMsZip), 2);
    std::vector<std::string> listed;
    f.w.OnRead = [&](TObject*, std::int64_t, std::int32_t) {
        listed.push_back(f.w.FileName() + " " + std::to_string(f.w.UnpackedSize));
    };
    f.w.Switch = swRead;
    f.w.SetArchiveFile(cab.string());
    f.w.Compress();
    EXPECT_EQ(listed, (std::vector<std::string>{"a.txt 5", "sub/Grüße.txt 1"}));
    f.w.OnRead = nullptr;
    f.w.Switch = swDelete;
    f.codes.clear();
    f.w.Compress();
    EXPECT_EQ(f.codes, std::vector<std::int32_t>{kErrArcTypeForOperation});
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
