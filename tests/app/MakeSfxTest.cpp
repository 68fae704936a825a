/*
 * Checks how a self-extracting program is put together: a stub, an 832-byte options record, then
 * the archive. The record's layout and decoder are tested alone first; after that the builder runs
 * on real files. TBuild holds the stub folder, the temp folder and the error list that the runs of
 * one test share; Stub and Options lay down the input, and Run makes a new builder over it. A
 * successful run removes the options file, so Options is called again before a later build that
 * has to succeed. The ZIP tests need zip, unzip and python3 on the machine.
 */
#include "app/windows/MakeSfx.h"
#include "app/windows/SfxOptionsRecord.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/nbkConsts.h"
#include "tests/app/AppTestSupport.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::ReadWholeFile;
using test::RunTool;
using test::TTempFolder;

// Reads four bytes little-endian, starting with the highest so that each shift makes room for the
// next: 10 03 00 00 gives 0x0310, or 784. The range is not checked; at + 3 must lie inside s.
std::uint32_t Get32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

TEST(SfxOptionsRecordTest, EveryFieldAtItsOffset) {
    TSfxOptions o;
    o.ArchiveName = "setup.7z";
    o.UnzipTo = sfxTypedDir;
    o.UnzipToText = "/opt/tool";
    o.FileConflict = sfxSkip;
    o.Caption = "Kavelin ZIP";
    o.CommandLine = "touch done";
    o.HideOverwrite = true;
    o.NoPrompt = true;
    o.ShowSuccess = false;
    o.HideFileList = false;
    const TSfxRecord r = EncodeSfxOptions(o);
    ASSERT_EQ(r.size(), 832u);

    // The expected image is written by hand over zeros, so a byte the encoder sets anywhere else
    // fails the comparison too.
    std::vector<std::uint8_t> want(832, 0);
    // A text is stored as a length byte followed by its bytes: "setup.7z" at 4 puts 8 into byte 4
    // and the letters into bytes 5 to 12.
    auto text = [&](std::size_t at, const std::string& s) {
        want[at] = static_cast<std::uint8_t>(s.size());
        std::copy(s.begin(), s.end(), want.begin() + static_cast<std::ptrdiff_t>(at + 1));
    };
    text(0, "QSZ");
    text(4, "setup.7z");
    // The typed destination is stored as 255; the damage test below expects a 3 in this byte to be
    // refused.
    want[260] = 255;
    text(261, "/opt/tool");
    want[517] = 1;
    text(518, "Kavelin ZIP");
    text(619, "touch done");
    want[720] = 1;
    want[823] = 1; // 824..831: success message and file list off, four zero bytes each
    EXPECT_EQ(std::vector<std::uint8_t>(r.begin(), r.end()), want);

    TSfxOptions back;
    ASSERT_TRUE(DecodeSfxOptions(r.data(), r.size(), back));
    EXPECT_EQ(back.UnzipToText, "/opt/tool");
    EXPECT_EQ(back.CommandLine, "touch done");
    EXPECT_TRUE(back.NoPrompt);
    EXPECT_FALSE(back.ShowSuccess);
}

TEST(SfxOptionsRecordTest, LongTextsAreCutAtACharacterAndDamageIsRefused) {
    TSfxOptions o;
    o.Caption = std::string(99, 'c') + "\xC3\xA9"; // 101 bytes: the two-byte letter does not fit
    TSfxRecord r = EncodeSfxOptions(o);
    // The caption has room for 100 bytes, 519 to 618, before the command's length byte at 619. A
    // plain cut at 100 would keep 0xC3 without its second byte, so the whole letter goes and the
    // length is 99.
    EXPECT_EQ(r[518], 99);
    TSfxOptions back;
    ASSERT_TRUE(DecodeSfxOptions(r.data(), r.size(), back));
    EXPECT_EQ(back.Caption, std::string(99, 'c'));

    struct TCase {
        const char* what;
        std::size_t at;
        std::uint8_t value;
    } cases[] = {{"tag", 1, 'X'},
                 {"name length", 4, 255},
                 {"caption length", 518, 101},
                 {"command length", 619, 200},
                 {"choice", 260, 3},
                 {"conflict", 517, 3},
                 {"flag", 720, 2},
                 {"success word", 825, 1},
                 {"invalid text", 519, 0xFF}};
    // Every round spoils one byte of a fresh record, so the refusal can be put down to that byte.
    // A 1 at 825, for example, lands inside the four-byte success word and makes it neither 0 nor
    // 1.
    for (const TCase& c : cases) {
        TSfxRecord bad = EncodeSfxOptions(o);
        bad[c.at] = c.value;
        EXPECT_FALSE(DecodeSfxOptions(bad.data(), bad.size(), back)) << c.what;
    }
    // The length counts as well: the good record is refused when its last byte is missing.
    EXPECT_FALSE(DecodeSfxOptions(r.data(), 831, back));
}

// A stub folder, an options file and an archive, and a builder over them.
struct TBuild {
    test::TAppSandbox sandbox;
    TTempFolder t;
    // Built from t, which therefore has to be declared above them.
    fs::path stubs = t.Path() / "SFXS", temp = t.Path() / "tmp";
    // Code and file name of every reported error, in order. The list is not cleared between runs,
    // so back() is the latest error and front() the very first.
    std::vector<std::pair<int, std::string>> errors;

    TBuild() {
        fs::create_directories(stubs);
        fs::create_directories(temp);
    }
    // The temporary stream closes at the end of the statement, so the bytes are on disk before a
    // run reads them.
    void Stub(const std::string& name, const std::string& bytes) { std::ofstream(stubs / name) << bytes; }
    // Writes a record of default options under the name the builder looks for in TempDir. The
    // length is given explicitly because the record is full of zero bytes.
    void Options() {
        const TSfxRecord r = EncodeSfxOptions({});
        std::ofstream(temp / "QXSFXTMP.DAT", std::ios::binary)
            .write(reinterpret_cast<const char*>(r.data()), 832);
    }
    // Sets up a new builder per call, so nothing but the files and the error list carries over. An
    // empty lang is handed on as "-", and an empty exists leaves the event without a handler.
    bool Run(const fs::path& archive, const fs::path& target, const std::string& lang = "",
             TOnFileExists exists = {}) {
        TMakeSFX b;
        b.OnError = [&](TObject*, const std::string& file, const std::string&, const std::string&,
                        std::int32_t code) { errors.emplace_back(code, file); };
        b.OnFileExists = exists;
        b.SetArchiveFile(archive.string());
        b.SetTargetFile(target.string());
        b.SetSfxStubDir(stubs.string());
        b.TempDir = temp.string();
        b.LanguageCode = lang.empty() ? "-" : lang;
        return b.CreateSfx();
    }
};

TEST(MakeSfxTest, StubByLanguageWithFallbackAndRefusals) {
    TBuild b;
    const fs::path archive = b.t.WriteFile("setup.7z", "7z-archive"), exe = b.t.Path() / "setup";
    b.Stub("QXSZIPSFX_G.DAT", "german-stub|");
    b.Stub("QXSZIPSFX.DAT", "stub|");
    b.Options();
    ASSERT_TRUE(b.Run(archive, exe, "G"));
    EXPECT_EQ(ReadWholeFile(exe).substr(0, 12), "german-stub|");
    // 12 bytes of "german-stub|", the record, and 10 bytes of "7z-archive": the three parts lie
    // end to end with nothing between them.
    EXPECT_EQ(ReadWholeFile(exe).size(), 12u + 832u + 10u);
    EXPECT_FALSE(fs::exists(b.temp / "QXSFXTMP.DAT")) << "the options file is removed after copying";
    struct stat st {};
    ASSERT_EQ(stat(exe.c_str(), &st), 0);
    // The result has to be executable by its owner, or it could not be started as a program.
    EXPECT_NE(st.st_mode & S_IXUSR, 0u);

    // A language without its own stub falls back to the plain one.
    fs::remove(exe);
    // The run before used up the options file, and the old target had to go because no handler is
    // there to allow overwriting it.
    b.Options();
    ASSERT_TRUE(b.Run(archive, exe, "F"));
    EXPECT_EQ(ReadWholeFile(exe).substr(0, 5), "stub|");

    // No stub at all: 25192 naming the fallback, and no target.
    fs::remove(exe);
    fs::remove(b.stubs / "QXSZIPSFX_G.DAT");
    fs::remove(b.stubs / "QXSZIPSFX.DAT");
    EXPECT_FALSE(b.Run(archive, exe));
    ASSERT_FALSE(b.errors.empty());
    EXPECT_EQ(b.errors.back().first, kErrFileNotFound);
    EXPECT_NE(b.errors.back().second.find("QXSZIPSFX.DAT"), std::string::npos);
    EXPECT_FALSE(fs::exists(exe));

    // A stub folder that does not exist: the program folder's SFXS.
    fs::create_directories(fs::path(b.sandbox.ProgramDir()) / "SFXS");
    std::ofstream(fs::path(b.sandbox.ProgramDir()) / "SFXS" / "QXSZIPSFX.DAT") << "program-stub|";
    b.stubs = b.t.Path() / "no-such-folder";
    b.Options();
    ASSERT_TRUE(b.Run(archive, exe));
    EXPECT_EQ(ReadWholeFile(exe).substr(0, 13), "program-stub|");
    fs::remove(exe);

    // Same input and output, and a missing archive.
    EXPECT_FALSE(b.Run(archive, archive));
    // The same path for both is refused by its own error, not by the one for an existing target,
    // though that file does exist.
    EXPECT_EQ(b.errors.back().first, kErrSameNames);
    EXPECT_FALSE(b.Run(b.t.Path() / "missing.7z", exe));
    EXPECT_EQ(b.errors.back().first, kErrFileNotFound);
}

// Options is called once for three runs: the third still has to succeed after two refusals.
TEST(MakeSfxTest, AnExistingTargetIsKeptUnlessTheHandlerAllows) {
    TBuild b;
    const fs::path archive = b.t.WriteFile("a.7z", "7z"), exe = b.t.WriteFile("a.bin", "old program");
    b.Stub("QXSZIPSFX.DAT", "stub|");
    b.Options();
    EXPECT_FALSE(b.Run(archive, exe));
    ASSERT_FALSE(b.errors.empty());
    EXPECT_EQ(b.errors.front().first, kErrEventNotAssigned);
    EXPECT_FALSE(b.Run(archive, exe, "",
                       [](TObject*, const std::string&, TDateTime, TOverwriteMode& m) { m = omSkip; }));
    EXPECT_EQ(ReadWholeFile(exe), "old program");
    // This handler leaves the mode as it was passed in, which lets the build replace the file.
    // Refusing takes an explicit omSkip.
    EXPECT_TRUE(b.Run(archive, exe, "", [](TObject*, const std::string&, TDateTime, TOverwriteMode&) {}));
    EXPECT_EQ(ReadWholeFile(exe).substr(0, 5), "stub|");
}

TEST(MakeSfxTest, ZipOffsetsMoveByThePrefix) {
    TBuild b;
    b.t.WriteFile("src/a.txt", std::string(5000, 'a'));
    b.t.WriteFile("src/b/c.txt", "c");
    // Recursion also stores the folders, so the archive has four entries: src/, src/a.txt, src/b/
    // and src/b/c.txt. The count at the end relies on this.
    ASSERT_EQ(RunTool({"zip", "-qr", "in.zip", "src"}, nullptr, b.t.Path()), 0);
    // -fz forces Zip64 records even for this small file.
    ASSERT_EQ(RunTool({"zip", "-q", "-fz", "big.zip", "src/a.txt"}, nullptr, b.t.Path()), 0);
    // ZIP input takes QXZIPSFX.DAT, where the 7z tests above use QXSZIPSFX.DAT. With the 832-byte
    // record the prefix is 200832 bytes, too much for 16 bits, so a carry lost in the upper half
    // of an offset would show.
    b.Stub("QXZIPSFX.DAT", std::string(200000, 's'));
    b.Options();
    const fs::path exe = b.t.Path() / "in.exe";
    ASSERT_TRUE(b.Run(b.t.Path() / "in.zip", exe));

    const std::string before = ReadWholeFile(b.t.Path() / "in.zip"), after = ReadWholeFile(exe);
    ASSERT_EQ(after.size(), before.size() + 200832);
    // The end record closes the file, so the search runs from the back; its field at 16 holds the
    // offset of the central directory.
    const std::size_t endBefore = before.rfind("PK\x05\x06"), endAfter = after.rfind("PK\x05\x06");
    EXPECT_EQ(Get32(after, endAfter + 16), Get32(before, endBefore + 16) + 200832);
    int records = 0;
    // Walks the central directory of the input and compares each entry with its copy 200832 bytes
    // further on. The walk ends at the first signature that is not an entry's, here the end
    // record. Field 42 is the offset of the entry's local header.
    for (std::size_t at = Get32(before, endBefore + 16); before.compare(at, 4, "PK\x01\x02") == 0;
         ++records) {
        EXPECT_EQ(Get32(after, at + 200832 + 42), Get32(before, at + 42) + 200832);
        // An entry is 46 fixed bytes plus name, extra field and comment, whose 16-bit lengths
        // stand at 28, 30 and 32. Get32 reads two of them at once, and the remainder keeps the
        // lower: a name of 9 and an extra field of 24 read as 24 * 65536 + 9, giving 9.
        at += 46 + Get32(before, at + 28) % 65536 + Get32(before, at + 30) % 65536 +
              Get32(before, at + 32) % 65536;
    }
    EXPECT_EQ(records, 4);
    std::string report;
    EXPECT_EQ(RunTool({"unzip", "-t", exe.string()}, &report), 0) << report;
    // unzip can still read an archive whose offsets ignore the prefix, but then it warns of extra
    // bytes; the exit code alone would not be enough.
    EXPECT_EQ(report.find("extra bytes"), std::string::npos) << report;

    // A Zip64 archive cannot be moved: no result.
    b.Options();
    EXPECT_FALSE(b.Run(b.t.Path() / "big.zip", b.t.Path() / "big.exe"));
    EXPECT_FALSE(fs::exists(b.t.Path() / "big.exe"));
    ASSERT_EQ(b.sandbox.seams.messages.size(), 1u);
    EXPECT_EQ(b.sandbox.seams.messages[0].text, "SlideZipOffset error...");
}

// End records that lead nowhere sound (a directory offset far behind the file, more entries
// than the directory holds, a Zip64 locator pointing outside the file): no result either.
TEST(MakeSfxTest, HostileEndRecordsGiveNoResult) {
    TBuild b;
    b.t.WriteFile("src/a.txt", "alpha");
    b.t.WriteFile("src/b.txt", "bravo");
    // Without an archive comment the end record is exactly 22 bytes, which the script counts on
    // when it splits the file.
    ASSERT_EQ(RunTool({"zip", "-q", "-X", "plain.zip", "src/a.txt", "src/b.txt"}, nullptr, b.t.Path()), 0);
    // Three files come from one good archive. "past" gets a directory offset of 0x7FFFFFF0,
    // "count" claims 1000 entries where there are two. "zip64" has a Zip64 record with the true
    // values, but its locator points far outside the file, and the end record's fields are filled
    // with ones so that a reader has to turn to it.
    const char* script = R"(import struct, sys
z = open(sys.argv[1] + '/plain.zip', 'rb').read()
end = len(z) - 22
head, tail = z[:end], bytearray(z[end:])
past = bytearray(tail); struct.pack_into('<II', past, 12, 1, 0x7FFFFFF0)
count = bytearray(tail); struct.pack_into('<HH', count, 8, 1000, 1000)
n, size, offset = struct.unpack_from('<HII', tail, 10)
zip64 = struct.pack('<IQHHIIQQQQ', 0x06064B50, 44, 45, 45, 0, 0, n, n, size, offset)
locator = struct.pack('<IIQI', 0x07064B50, 0, 0x7FFFFFFF00, 1)
marked = bytearray(tail); struct.pack_into('<HHII', marked, 8, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF)
for name, data in (('past', head + past), ('count', head + count), ('zip64', head + zip64 + locator + marked)):
    open(sys.argv[1] + '/' + name + '.zip', 'wb').write(data)
)";
    ASSERT_EQ(RunTool({"python3", "-c", script, b.t.Path().string()}), 0);
    b.Stub("QXZIPSFX.DAT", std::string(5000, 's'));
    for (const char* name : {"past", "count", "zip64"}) {
        SCOPED_TRACE(name);
        // Cleared per round, since exactly one message is expected for each file.
        b.sandbox.seams.messages.clear();
        b.Options();
        const fs::path exe = b.t.Path() / (std::string(name) + ".exe");
        EXPECT_FALSE(b.Run(b.t.Path() / (std::string(name) + ".zip"), exe));
        EXPECT_FALSE(fs::exists(exe));
        ASSERT_EQ(b.sandbox.seams.messages.size(), 1u);
        EXPECT_EQ(b.sandbox.seams.messages[0].text, "SlideZipOffset error...");
    }
}

} // namespace
} // namespace kv
