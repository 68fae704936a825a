// Recognition of archives made by real tools (and of small hand-built headers for formats no
// tool here writes), the stub forms, the ZIP directory search, and truncated or damaged
// input (the sanitizer build catches any read outside a buffer).
#include "engine/nbkGetArcType.h"

#include "engine/nbkBase.h"
#include "engine/nbkBytes.h"
#include "engine/nbkStreams.h"
#include "platform/Drives.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace kv {
namespace {

using test::Noise;
using test::ReadWholeFile;
using test::RunTool;
using test::TTempFolder;

// A read-only stream over bytes the test owns.
class TBytesStream : public TCustomMemoryStream32 {
public:
    std::int64_t Write(const void*, std::int64_t) override { return 0; }
};

struct TEndRecord {
    std::uint32_t dirOffset = 0;
    std::uint16_t disk = 0;
};

// The end record in the last 22 bytes of a ZIP file without comment.
TEndRecord EndOf(const std::string& zip) {
    const auto* p = reinterpret_cast<const unsigned char*>(zip.data() + zip.size() - 22);
    EXPECT_EQ(GetLE32(p), 0x06054B50u);
    return {GetLE32(p + 16), GetLE16(p + 4)};
}

// An executable stub: "MZ", the image-size fields (bytes in the last page, pages) and
// padding up to Size.
std::string MzStub(std::size_t size, std::uint16_t lastPage = 0, std::uint16_t pages = 0) {
    std::string s(size, '\0');
    s[0] = 'M';
    s[1] = 'Z';
    PutLE16(reinterpret_cast<unsigned char*>(s.data()) + 2, lastPage);
    PutLE16(reinterpret_cast<unsigned char*>(s.data()) + 4, pages);
    return s;
}

// A minimal PE image whose string resource 1 holds Text (resources 2 .. 7 empty), padded to
// Size bytes.
std::string PeWithString(const std::string& text, std::size_t size) {
    std::string f(std::max<std::size_t>(size, 0x400), '\0');
    auto* p = reinterpret_cast<unsigned char*>(f.data());
    p[0] = 'M';
    p[1] = 'Z';
    PutLE32(p + 0x3C, 0x40);
    unsigned char* pe = p + 0x40;
    std::memcpy(pe, "PE\0\0", 4);
    PutLE16(pe + 4, 0x14C);
    PutLE16(pe + 6, 1);     // one section
    PutLE16(pe + 20, 0xE0); // optional header size
    unsigned char* opt = pe + 24;
    PutLE16(opt, 0x10B);
    PutLE32(opt + 96 + 16, 0x1000); // resource directory RVA
    PutLE32(opt + 96 + 20, 0x100);
    unsigned char* sec = opt + 0xE0;
    std::memcpy(sec, ".rsrc", 5);
    PutLE32(sec + 8, 0x100);
    PutLE32(sec + 12, 0x1000);
    PutLE32(sec + 16, 0x100);
    PutLE32(sec + 20, 0x200);
    unsigned char* r = p + 0x200;
    auto dir = [&](std::size_t at, std::uint32_t id, std::uint32_t target) {
        PutLE16(r + at + 14, 1);
        PutLE32(r + at + 16, id);
        PutLE32(r + at + 20, target);
    };
    dir(0x00, 6, 0x80000018); // strings
    dir(0x18, 1, 0x80000030); // block 1: ids 0 .. 15
    dir(0x30, 0x409, 0x48);   // first language -> data entry
    PutLE32(r + 0x48, 0x1000 + 0x58);
    PutLE32(r + 0x4C, 0x60);
    unsigned char* strings = r + 0x58; // id 0 empty, id 1 Text, the rest empty
    PutLE16(strings + 2, static_cast<std::uint16_t>(text.size()));
    for (std::size_t i = 0; i < text.size(); ++i)
        PutLE16(strings + 4 + 2 * i, static_cast<unsigned char>(text[i]));
    return f;
}

struct TResult {
    TArcType type = atNA;
    std::int64_t offsetStart = -1;
    std::uint32_t adjustment = 0;
    THeaderTypeState seen;
    std::uint32_t archiveDate = 0;
};

TResult Recognise(const std::filesystem::path& file) {
    TZipCommon c;
    c.SetArchiveFile(file.string());
    return {c.ArcType(), c.fOffsetStart, c.ZipSFX_OffsetAdjustment, c.HeaderTypeState, c.ArchiveDate()};
}

// Recognition of bytes held in memory (no file name, so no name tie-breakers).
TArcType RecogniseBytes(const std::string& bytes) {
    std::vector<unsigned char> exact(bytes.begin(), bytes.end()); // no slack for over-reads
    TBytesStream s;
    s.SetPointer(exact.data(), static_cast<std::int64_t>(exact.size()));
    TZipCommon c;
    return c.GetArcType(&s);
}

class RealArchives : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fDir = new TTempFolder;
        const auto& d = fDir->Path();
        fDir->WriteFile("a.txt", std::string(3000, 'a') + "text\n");
        fDir->WriteFile("data.bin", Noise(150000, 11));
        fDir->WriteFile(std::string(120, 'n') + ".txt", "long name\n");
        struct Step {
            std::vector<std::string> argv;
        } steps[] = {
            {{"zip", "-q", "plain.zip", "a.txt", "data.bin"}},
            {{"zip", "-q", "-s", "64k", "split.zip", "data.bin"}},
            {{"zip", "-q", "copy.jar", "a.txt"}},
            {{"jar", "cf", "tool.jar", "a.txt"}},
            {{"7z", "a", "-bd", "seven.7z", "a.txt"}},
            {{"7z", "a", "-bd", "-sfx", "seven.sfx", "a.txt"}},
            {{"7z", "a", "-bd", "-v64k", "vols.7z", "data.bin"}},
            {{"tar", "-cf", "long.tar", std::string(120, 'n') + ".txt", "a.txt"}},
            {{"tar", "-V", "label", "-cf", "label.tar", "a.txt"}},
            {{"gzip", "-k", "a.txt"}},
            {{"bzip2", "-k", "data.bin"}},
            {{"xz", "-k", "a.txt"}},
            {{"arj", "a", "-y", "x.arj", "a.txt"}},
            {{"arc", "a", "x.arc", "a.txt"}},
            {{"jlha", "a", "x.lzh", "a.txt"}},
            {{"gcab", "-c", "x.cab", "a.txt"}},
        };
        for (const auto& step : steps) {
            std::string out;
            ASSERT_EQ(RunTool(step.argv, &out, d), 0) << step.argv[0] << " " << step.argv[1] << out;
        }
        std::string uue;
        ASSERT_EQ(RunTool({"uuencode", (d / "data.bin").string(), "data.bin"}, &uue), 0);
        fDir->WriteFile("x.uue", uue);
        std::string uueBase64;
        ASSERT_EQ(RunTool({"uuencode", "-m", (d / "data.bin").string(), "data.bin"}, &uueBase64), 0);
        fDir->WriteFile("b64.uue", uueBase64);
        std::string mime;
        ASSERT_EQ(RunTool({"python3", "-c",
                           "import email.message,sys\n"
                           "m=email.message.EmailMessage()\n"
                           "m['Subject']='files'\n"
                           "m.set_content('see attachment')\n"
                           "m.add_attachment(open(sys.argv[1],'rb').read(),maintype='application',"
                           "subtype='octet-stream',filename='data.bin')\n"
                           "sys.stdout.write(m.as_string())",
                           (d / "data.bin").string()},
                          &mime),
                  0);
        fDir->WriteFile("x.eml", mime);
        // A ZIP behind a stub: once as it is, once with its offsets adjusted by zip -A.
        const std::string zip = ReadWholeFile(d / "plain.zip");
        fDir->WriteFile("stub.exe", MzStub(4096) + zip);
        fDir->WriteFile("adjusted.exe", MzStub(4096) + zip);
        ASSERT_EQ(RunTool({"zip", "-q", "-A", "adjusted.exe"}, nullptr, d), 0);
    }
    static void TearDownTestSuite() {
        delete fDir;
        fDir = nullptr;
    }
    static std::filesystem::path P(const std::string& name) { return fDir->Path() / name; }

    static TTempFolder* fDir;
};
TTempFolder* RealArchives::fDir = nullptr;

TEST_F(RealArchives, TypeAndDataStart) {
    const struct {
        const char* file;
        TArcType type;
        std::int64_t start;
    } rows[] = {
        {"long.tar", atTar, 0},     {"label.tar", atTar, 512}, {"a.txt.gz", atGZip, 0},
        {"data.bin.bz2", atBz2, 0}, {"x.arj", atArj, 0},       {"x.arc", atArc, 0},
        {"x.lzh", atLha, 0},        {"x.cab", atCab, 0},       {"x.uue", atUUE, 0},
        {"x.eml", atB64, 0},        {"b64.uue", atUUE, 0},
    };
    for (const auto& r : rows) {
        const TResult got = Recognise(P(r.file));
        EXPECT_EQ(got.type, r.type) << r.file;
        EXPECT_EQ(got.offsetStart, r.start) << r.file;
        EXPECT_GE(got.archiveDate >> 25, 2020u - 1980u) << r.file; // the file's own date
    }
    // Formats the engine leaves to the 7-Zip library: no type of its own.
    for (const char* file : {"seven.7z", "seven.sfx", "vols.7z.001", "vols.7z.002", "a.txt.xz"})
        EXPECT_FALSE(IsArcValid(Recognise(P(file)).type)) << file;
}

TEST_F(RealArchives, ZipFamilyWithDirectoryOffsets) {
    const std::string zip = ReadWholeFile(P("plain.zip"));
    const TEndRecord end = EndOf(zip);
    const TResult plain = Recognise(P("plain.zip"));
    EXPECT_EQ(plain.type, atZip);
    EXPECT_EQ(plain.offsetStart, end.dirOffset);
    EXPECT_EQ(plain.adjustment, 0u);
    EXPECT_EQ(plain.seen, (THeaderTypeState{htEnding, htCentral, htLocal}));

    EXPECT_EQ(Recognise(P("copy.jar")).type, atJar);
    EXPECT_EQ(Recognise(P("tool.jar")).type, atJar);

    const TResult stub = Recognise(P("stub.exe")); // offsets still count from the ZIP's start
    EXPECT_EQ(stub.type, atZipExe);
    EXPECT_EQ(stub.offsetStart, end.dirOffset);
    EXPECT_EQ(stub.adjustment, 4096u);
    EXPECT_TRUE(stub.seen.Contains(htLocal));

    const TResult adjusted = Recognise(P("adjusted.exe"));
    EXPECT_EQ(adjusted.type, atZipExe);
    EXPECT_EQ(adjusted.offsetStart, end.dirOffset + 4096);
    EXPECT_EQ(adjusted.adjustment, 0u);
    EXPECT_TRUE(adjusted.seen.Contains(htCentral));
}

TEST_F(RealArchives, SplitSetVolumesOnFixedAndSpannedDisks) {
    const std::string last = ReadWholeFile(P("split.zip"));
    const TEndRecord end = EndOf(last);
    ASSERT_GE(end.disk, 2);

    const TResult first = Recognise(P("split.z01"));
    EXPECT_EQ(first.type, atZipMV);
    EXPECT_EQ(first.offsetStart, 0);
    EXPECT_EQ(first.seen, THeaderTypeState{htLocal});
    const TResult lastVol = Recognise(P("split.zip"));
    EXPECT_EQ(lastVol.type, atZipMV);
    EXPECT_EQ(lastVol.offsetStart, end.dirOffset);

    platform::TFakeDrives fake;
    platform::TDriveInfo disk;
    disk.Kind = platform::TDriveKind::Removable;
    disk.Removable = true;
    disk.Label = "PKBACK# 001";
    fake.Add("/", disk);
    platform::TDrivesOverride use(fake);
    EXPECT_EQ(Recognise(P("split.z01")).type, atZipDS);
    EXPECT_EQ(Recognise(P("split.zip")).type, atZipDS);
    disk.Label = "BACKUP";
    fake.Add("/", disk);
    EXPECT_EQ(Recognise(P("split.z01")).type, atZipMV);
}

TEST(HandBuiltHeaders, FormatsNoToolHereWrites) {
    TTempFolder dir;
    const std::string tail = Noise(200, 5);
    const struct {
        const char* name;
        std::string bytes;
        TArcType type;
        std::int64_t start;
    } rows[] = {
        {"x.rar", std::string("Rar!\x1A\x07\x00", 7) + tail, atRar, 0},
        {"x.ace", std::string("\x31\x00\x00\x00\x00\x00\x00**ACE**", 14) + tail, atAce, 0},
        {"x.zoo", std::string("ZOO 2.10 Archive.\x1A\0\0\xDC\xA7\xC4\xFD", 24) + tail, atZoo, 0},
        {"x.ha", std::string("HA\x01\x00", 4) + tail, atHA, 0},
        {"x.bh", std::string("BH\x05\x07", 4) + tail, atBh, 0},
        // ARC and PAK have no signature: a first header followed by noise, or noise named
        // .arc, is no archive (a header chain must hold together).
        {"x.pak", std::string("\x1A\x0A", 2) + tail, atNA, 0},
        {"x.ps", "%!PS-Adobe-3.0 a text file\n", atGZip, 0},
        {"x.mac", std::string(128, '\0') + std::string("\x27\x00-lh5-", 7) + tail, atLha, 128},
        {"x.pkg", std::string("PKG5", 4) + tail, atUnknown, -1},
        {"x.dat", std::string(100, '\0') + std::string("PK\x03\x04", 4) + tail, atZip, 100},
        {"rar.exe", MzStub(1280, 0x100, 3) + std::string("Rar!\x1A\x07\x00", 7) + tail, atRarExe, 1280},
        {"arj.exe", PeWithString("2048", 2048) + std::string("\x60\xEA\x29\x00", 4) + std::string(40, 'j'),
         atArjExe, 2048},
        {"ace.exe",
         PeWithString("1100", 1100) + std::string("\x31\x00\x00\x00\x00\x00\x00**ACE**", 14) + tail, atAceExe,
         1100},
        {"x.arc", Noise(300, 6), atNA, 0},
        {"short.gz", std::string("\x1F\x8B", 2) + std::string(17, 'x'), atNA, -1},
        {"twenty.gz", std::string("\x1F\x8B", 2) + std::string(18, 'x'), atGZip, 0},
    };
    for (const auto& r : rows) {
        const TResult got = Recognise(dir.WriteFile(r.name, r.bytes));
        EXPECT_EQ(got.type, r.type) << r.name;
        EXPECT_EQ(got.offsetStart, r.start) << r.name;
    }
}

TEST(ZipDirectory, CommentsStubsAndDamage) {
    TTempFolder dir;
    dir.WriteFile("a.txt", "hello hello hello\n");
    ASSERT_EQ(RunTool({"zip", "-q", "small.zip", "a.txt"}, nullptr, dir.Path()), 0);
    const std::string zip = ReadWholeFile(dir.Path() / "small.zip");

    // An archive comment longer than 32 KB hides the end record from the directory search.
    std::string longComment = zip;
    const std::string comment(40000, 'c');
    PutLE16(reinterpret_cast<unsigned char*>(longComment.data()) + longComment.size() - 2, 40000 & 0xFFFF);
    longComment += comment;
    const TResult hidden = Recognise(dir.WriteFile("comment.zip", longComment));
    EXPECT_EQ(hidden.type, atZip);
    EXPECT_EQ(hidden.offsetStart, 0);
    EXPECT_FALSE(hidden.seen.Contains(htEnding));

    // A directory offset that points outside the file: found again from the directory size.
    std::string moved = zip;
    PutLE32(reinterpret_cast<unsigned char*>(moved.data()) + moved.size() - 6, 0x7FFFFFF0);
    const TResult far = Recognise(dir.WriteFile("far.zip", moved));
    EXPECT_EQ(far.type, atZip);
    EXPECT_TRUE(far.seen.Contains(htCentral));
    EXPECT_EQ(far.offsetStart, EndOf(zip).dirOffset);
    EXPECT_EQ(far.adjustment, 0u);

    // A central header whose local-header offset lies beyond the file: unusable.
    std::string badLocal = zip;
    const std::uint32_t dirAt = EndOf(zip).dirOffset;
    PutLE32(reinterpret_cast<unsigned char*>(badLocal.data()) + dirAt + 42, 0x00FFFFF0);
    EXPECT_EQ(Recognise(dir.WriteFile("badlocal.zip", badLocal)).type, atUnsupported);

    // An end record in the last bytes that cannot hold a whole record is not read.
    std::string cut = zip.substr(0, zip.size() - 10);
    EXPECT_EQ(Recognise(dir.WriteFile("cut.zip", cut)).type, atZip);
}

TEST(ZipDirectory, EncryptedAndOwn64BitEndRecords) {
    TTempFolder dir;
    dir.WriteFile("a.txt", "hello hello hello\n");
    ASSERT_EQ(RunTool({"zip", "-q", "small.zip", "a.txt"}, nullptr, dir.Path()), 0);
    const std::string zip = ReadWholeFile(dir.Path() / "small.zip");
    const std::string body = zip.substr(0, zip.size() - 22);
    const TEndRecord end = EndOf(zip);

    // The end record with encrypted fields: decoded with the header keys, signature readable.
    std::string sealed = zip;
    auto* rec = reinterpret_cast<unsigned char*>(sealed.data()) + sealed.size() - 22;
    PutLE32(rec, 0x06054C50);
    TRegisterNorbeck root;
    ASSERT_TRUE(root.EncodeHeader(rec, 22, htEnding));
    EXPECT_NE(GetLE32(rec + 16), end.dirOffset);
    const TResult enc = Recognise(dir.WriteFile("sealed.zip", sealed));
    EXPECT_EQ(enc.type, atZip);
    EXPECT_EQ(enc.offsetStart, end.dirOffset);
    EXPECT_TRUE(enc.seen.Contains(htCentral));

    // The engine's own 64-bit end record (46 bytes) in place of the plain one.
    unsigned char own[46] = {};
    PutLE32(own, 0x06055B50);
    PutLE64(own + 12, 1);
    PutLE64(own + 20, 1);
    PutLE64(own + 28, zip.size() - 22 - end.dirOffset);
    PutLE64(own + 36, end.dirOffset);
    const TResult wide =
        Recognise(dir.WriteFile("own64.zip", body + std::string(reinterpret_cast<char*>(own), 46)));
    EXPECT_EQ(wide.type, atZip);
    EXPECT_EQ(wide.offsetStart, end.dirOffset);
    EXPECT_TRUE(wide.seen.Contains(htCentral));
    // Cut so that the 46-byte record no longer fits: it is not read.
    const TResult cut =
        Recognise(dir.WriteFile("own64cut.zip", body + std::string(reinterpret_cast<char*>(own), 30)));
    EXPECT_FALSE(cut.seen.Contains(htEnding));
}

TEST(StringResources, BoundedReader) {
    const std::string pe = PeWithString("12345678", 0x400);
    std::vector<unsigned char> bytes(pe.begin(), pe.end());
    TBytesStream s;
    s.SetPointer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    std::string text;
    ASSERT_TRUE(ReadExeStringResource(s, 1, 5, text));
    EXPECT_EQ(text, "12345");
    ASSERT_TRUE(ReadExeStringResource(s, 2, 5, text));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(ReadExeStringResource(s, 17, 5, text)); // block 2 does not exist
    // Every cut of the image fails cleanly.
    for (std::size_t len = 0; len < 0x2B0; ++len) {
        TBytesStream cutStream;
        std::vector<unsigned char> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(len));
        cutStream.SetPointer(cut.data(), static_cast<std::int64_t>(cut.size()));
        EXPECT_FALSE(ReadExeStringResource(cutStream, 1, 5, text)) << len;
    }
}

TEST_F(RealArchives, TruncatedAndDamagedFilesStayInBounds) {
    std::vector<std::string> samples;
    for (const char* f : {"plain.zip", "split.zip", "split.z01", "stub.exe", "long.tar", "a.txt.gz", "x.arj",
                          "x.arc", "x.lzh", "x.cab", "x.uue", "x.eml", "seven.sfx"})
        samples.push_back(ReadWholeFile(P(f)));
    samples.push_back(PeWithString("2048", 2048) + std::string("\x60\xEA\x29\x00", 4) + std::string(40, 'j'));
    std::mt19937 gen(99);
    int runs = 0;
    for (const std::string& full : samples) {
        std::vector<std::size_t> cuts;
        for (std::size_t len = 0; len < std::min<std::size_t>(full.size(), 600); ++len)
            cuts.push_back(len);
        for (std::size_t len = 600; len < full.size(); len += 1 + full.size() / 40)
            cuts.push_back(len);
        for (std::size_t tailCut = 1; tailCut < 80 && tailCut < full.size(); ++tailCut)
            cuts.push_back(full.size() - tailCut);
        for (const std::size_t len : cuts) {
            RecogniseBytes(full.substr(0, len));
            ++runs;
        }
        for (int round = 0; round < 60; ++round) {
            std::string damaged = full;
            for (int k = 0; k < 8; ++k)
                damaged[gen() % damaged.size()] = static_cast<char>(gen());
            // Hostile offsets and sizes in the end record and the first central header.
            if (damaged.size() > 22 && round % 2 == 0) {
                auto* end = reinterpret_cast<unsigned char*>(damaged.data()) + damaged.size() - 22;
                PutLE32(end + 12, static_cast<std::uint32_t>(gen()));
                PutLE32(end + 16, static_cast<std::uint32_t>(gen()));
            }
            RecogniseBytes(damaged);
            ++runs;
        }
    }
    EXPECT_GT(runs, 1000);
    for (int round = 0; round < 200; ++round)
        RecogniseBytes(Noise(20 + gen() % 3000, static_cast<unsigned>(round)));
}

TEST(Signatures, SharedTests) {
    EXPECT_TRUE(IsBz2Signature(reinterpret_cast<const unsigned char*>("BZh91AY&SY"), 10));
    EXPECT_TRUE(IsBz2Signature(reinterpret_cast<const unsigned char*>("BZhX1AY&SY"), 10));
    EXPECT_FALSE(IsBz2Signature(reinterpret_cast<const unsigned char*>("BZh91AY&SY"), 9));
    EXPECT_FALSE(IsBz2Signature(reinterpret_cast<const unsigned char*>("BZh91AY&SX"), 10));
    for (std::uint16_t w : {0x1E1F, 0x8B1F, 0x9D1F, 0x9E1F, 0xA01F})
        EXPECT_TRUE(IsGZipSignAttr(w));
    EXPECT_FALSE(IsGZipSignAttr(0x8B1E));
    EXPECT_TRUE(Is64BitEndingHdr(0x06055B50));
    EXPECT_TRUE(Is64BitEndingHdr(0x06055C50));
    EXPECT_FALSE(Is64BitEndingHdr(0x06054B50));
    TZipCommon c;
    EXPECT_EQ(c.GetArcType(static_cast<TMStream32*>(nullptr)), atNA);
}

} // namespace
} // namespace kv
