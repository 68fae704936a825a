// Recognition across every format the formats register, with the whole table of registered
// bids in place: archives made by the tools, and bytes that two formats could claim (a stub in
// front, TAR inside a compressed file, ARC headers against random bytes, a ZIP behind other
// data, empty and tiny files). The order in which the formats are asked decides several of
// these; the table records what recognition answers: the type, where the data begins, the
// shift of a ZIP's offsets and the ZIP records seen.
#include "engine/nbkBase.h"
#include "engine/nbkBytes.h"
#include "formats/nbkFormatTable.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

namespace kv {
namespace {

using test::Noise;
using test::ReadWholeFile;
using test::RunTool;
using test::TTempFolder;

std::string Fill(std::size_t n) {
    return std::string(n, 'x');
}

std::string Bytes(const char* p, std::size_t n) {
    return std::string(p, n);
}

// Places Text at Offset in Base (growing it with filler).
std::string Put(std::string base, std::size_t offset, const std::string& text) {
    if (base.size() < offset + text.size()) base.resize(offset + text.size(), 'x');
    base.replace(offset, text.size(), text);
    return base;
}

// "MZ" and the image-size fields (bytes in the last page, pages), filler up to Size.
std::string MzStub(std::size_t size, std::uint16_t lastPage = 0, std::uint16_t pages = 0) {
    std::string s = Fill(size);
    s[0] = 'M';
    s[1] = 'Z';
    PutLE16(reinterpret_cast<unsigned char*>(s.data()) + 2, lastPage);
    PutLE16(reinterpret_cast<unsigned char*>(s.data()) + 4, pages);
    return s;
}

// An ARC header (method 2, whose packed size is Packed) named Name, then the packed bytes and
// the end mark.
std::string ArcEntry(const std::string& name, std::uint32_t packed) {
    std::string h(29, '\0');
    h[0] = 0x1A;
    h[1] = 0x02;
    h.replace(2, std::min<std::size_t>(name.size(), 12), name.substr(0, 12));
    PutLE32(reinterpret_cast<unsigned char*>(h.data()) + 15, packed);
    PutLE32(reinterpret_cast<unsigned char*>(h.data()) + 25, packed);
    return h + Fill(packed) + Bytes("\x1A\x00", 2);
}

// An ARJ main header (id, size, a header of that size, its CRC and an empty extension size),
// then the first file header's id where the search looks for it.
std::string ArjHeads() {
    std::string h = Bytes("\x60\xEA\x1E\x00", 4) + Fill(0x1E + 6);
    return h + Bytes("\x60\xEA\x1E\x00", 4) + Fill(60);
}

// What the seen ZIP records are, as letters: Local, Central, End, lOcator, 6 (Zip64 end), Stub.
std::string Seen(THeaderTypeState s) {
    std::string r;
    const char* letters = "LCEO6S";
    for (unsigned i = 0; i < 6; ++i)
        if (s.Contains(i)) r += letters[i];
    return r;
}

// The enumeration's own names, for the table a failure prints.
const char* const kTypeNames[] = {
    "atNA",   "atUnsupported", "atFileOpenErr", "atUnknown", "atAce",    "atAceExe", "atArc",   "atArcExe",
    "atArj",  "atArjExe",      "atB64",         "atBh",      "atBhExe",  "atBz2",    "atCab",   "atCabExe",
    "atGZip", "atHA",          "atJar",         "atJarExe",  "atLha",    "atLhaExe", "atLzh",   "atLzhExe",
    "atMsGZ", "atPak",         "atPakExe",      "atRar",     "atRarExe", "atTar",    "atTarGz", "atTarBz",
    "atUUE",  "atZip",         "atZipExe",      "atZipDS",   "atZipMV",  "atZoo"};

// Start: where the data begins; for a ZIP (DirOf named) where its directory begins, counted
// from the directory offset that DirOf's end record holds.
struct TCase {
    const char* file;
    TArcType type;
    std::int64_t start;
    const char* dirOf;
    std::uint32_t shift;
    const char* seen;
};

// The directory offset a ZIP file's end record (its last 22 bytes, no comment) holds.
std::int64_t DirectoryOffset(const std::filesystem::path& zip) {
    const std::string bytes = ReadWholeFile(zip);
    return GetLE32(reinterpret_cast<const unsigned char*>(bytes.data()) + bytes.size() - 6);
}

class RecognitionOrder : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        FormatTable(); // every format's bids registered
        fDir = new TTempFolder;
        const auto& d = fDir->Path();
        fDir->WriteFile("a.txt", std::string(3000, 'a') + "text\n");
        fDir->WriteFile("data.bin", Noise(70000, 11));
        const std::vector<std::vector<std::string>> steps = {
            {"zip", "-q", "plain.zip", "a.txt", "data.bin"},
            {"zip", "-q", "-s", "64k", "split.zip", "data.bin"},
            {"zip", "-q", "copy.jar", "a.txt"},
            {"7z", "a", "-bd", "seven.7z", "a.txt"},
            {"7z", "a", "-bd", "-sfx", "seven.exe", "a.txt"},
            {"tar", "-cf", "plain.tar", "a.txt"},
            {"tar", "-V", "label", "-cf", "label.tar", "a.txt"},
            {"tar", "-czf", "plain.tar.gz", "a.txt"},
            {"tar", "-cjf", "plain.tar.bz2", "a.txt"},
            {"tar", "-cJf", "plain.tar.xz", "a.txt"},
            {"tar", "--zstd", "-cf", "plain.tar.zst", "a.txt"},
            {"gzip", "-k", "a.txt"},
            {"bzip2", "-k", "data.bin"},
            {"arj", "a", "-y", "x.arj", "a.txt"},
            {"arc", "a", "x.arc", "a.txt"},
            {"jlha", "a", "x.lzh", "a.txt"},
            {"gcab", "-c", "x.cab", "a.txt"},
        };
        for (const auto& step : steps) {
            std::string out;
            ASSERT_EQ(RunTool(step, &out, d), 0) << step[0] << " " << step[1] << out;
        }
        std::string uue;
        ASSERT_EQ(RunTool({"uuencode", (d / "a.txt").string(), "a.txt"}, &uue), 0);
        fDir->WriteFile("x.uue", uue);
        std::string b64;
        ASSERT_EQ(RunTool({"uuencode", "-m", (d / "a.txt").string(), "a.txt"}, &b64), 0);
        fDir->WriteFile("b64.uue", b64);
        fDir->WriteFile("x.eml", "Subject: files\nContent-Transfer-Encoding: base64\n\naGVsbG8K\n");
        const std::string rar = (d / "x.rar").string();
        ASSERT_EQ(RunTool({"uudecode", "-o", rar,
                           test::FixturePath("rar/test_read_format_rar5_stored.rar.uu").string()}),
                  0);

        const std::string zip = ReadWholeFile(d / "plain.zip");
        const std::string arc = ReadWholeFile(d / "x.arc");
        const std::string lzh = ReadWholeFile(d / "x.lzh");
        const std::string cab = ReadWholeFile(d / "x.cab");
        const std::string arj = ReadWholeFile(d / "x.arj");
        // Stubs in front: bytes the offsets do not count, and an executable.
        fDir->WriteFile("junk-zip.dat", Fill(5000) + zip);
        fDir->WriteFile("stub.exe", MzStub(4096) + zip);
        fDir->WriteFile("adjusted.exe", MzStub(4096) + zip);
        ASSERT_EQ(RunTool({"zip", "-q", "-A", "adjusted.exe"}, nullptr, d), 0);
        fDir->WriteFile("zip7612.exe", MzStub(7612) + zip);
        fDir->WriteFile("zip12000.exe", MzStub(12000) + zip);
        fDir->WriteFile("arc6674.exe", MzStub(6674) + arc);
        fDir->WriteFile("arc8601.exe", MzStub(8601) + arc);
        fDir->WriteFile("lzh1945.exe", MzStub(1945) + lzh);
        fDir->WriteFile("lzh3000.exe", MzStub(3000) + lzh);
        fDir->WriteFile("zip25661.exe", MzStub(25661) + zip);
        fDir->WriteFile("arc13138.exe", MzStub(13138) + arc);
        fDir->WriteFile("pak7716.exe", MzStub(7716) + "\x1A\x0A" + ArcEntry("A.TXT", 40).substr(2));
        // Two known stub ends in one file: an ARC end before LHA's, LHA's before ZIP's.
        fDir->WriteFile("lzh-arc.exe", Put(MzStub(1945) + lzh, 6867, arc));
        fDir->WriteFile("lzh-zip.exe", Put(MzStub(1945) + lzh, 7612, zip));
        fDir->WriteFile("cab3000.exe", MzStub(3000) + cab);
        fDir->WriteFile("arj3000.exe", MzStub(3000) + arj);
        // The image end (3 pages less the unused 256 bytes of the last: 1280) names the data.
        fDir->WriteFile("rar-image.exe", MzStub(1280, 0x100, 3) + Bytes("Rar!\x1A\x07\x00", 7) + Fill(300));
        fDir->WriteFile("lzh-image.exe", MzStub(1280, 0x100, 3) + lzh);
        fDir->WriteFile("cab-image.exe", MzStub(1280, 0x100, 3) + cab);
        fDir->WriteFile("zoo-image.exe", MzStub(1280, 0x100, 3) + "ZOO 2.10" + Fill(300));
        fDir->WriteFile("arc-image.exe", MzStub(1280, 0x100, 3) + Bytes("\xB7\xDFTW", 4) + Fill(300));
        // What the byte search looks for, per format.
        const std::vector<std::pair<std::string, std::string>> searched{
            {"rar", Bytes("Rar!\x1A\x07\x00", 7)},
            {"zoo", "ZOO 2.10 Archive."},
            {"bh", Bytes("BH\x05\x07", 4)},
            {"cab", Bytes("MSCF\0\0\0\0", 8)},
            {"ace", "**ACE**"},
            {"lha", "-lh5-"},
            {"zip", Bytes("PK\x03\x04\x14\x00", 6)},
            {"arj", ArjHeads()},
        };
        // The byte search behind an executable.
        for (const auto& [name, what] : searched)
            fDir->WriteFile("search-" + name + ".exe", Put(MzStub(2500), 3000, what) + Fill(300));
        // The byte search in a file that is no executable.
        for (const auto& [name, what] : searched)
            fDir->WriteFile("search-" + name + ".dat", Put(Fill(500), 500, what) + Fill(300));
        // A CAB that the plain search passes over, then a RAR in the next block.
        fDir->WriteFile("search-cab-rar.dat", Put(Put(Fill(500), 500, Bytes("MSCF\0\0\0\0", 8)), 40000,
                                                  Bytes("Rar!\x1A\x07\x00", 7)) +
                                                  Fill(300));
        // Signature words.
        const std::string tail = Fill(200);
        const std::vector<std::pair<std::string, std::string>> words = {
            // First words: who claims them, and in which order (an LHA method tag at offset 2 wins over
            // the formats known by the first two bytes); ARC without a whole header is no archive.
            {"x.bh", Bytes("BH\x05\x07", 4) + tail},
            {"zoo-word.zoo", "ZOO 2.10 Archive." + tail},
            {"zo-word.zoo", "ZOx" + tail},
            {"rar-word.rar", Bytes("Rar!\x1A\x07\x00", 7) + tail},
            {"x.pkg", "PKG5" + tail},
            {"pkg4.zip", "PKG4" + tail},
            {"pkci.zip", "PKCI" + tail},
            {"pl.zip", Bytes("PL\x03\x04", 4) + tail},
            {"pk78.zip", Bytes("PK\x07\x08", 4) + tail},
            {"pk12.zip", Bytes("PK\x01\x02", 4) + tail},
            {"mscf.cab", Bytes("MSCF\0\0\0\0", 8) + tail},
            {"arc-tw.arc", Bytes("\xB7\xDFTW", 4) + tail},
            {"arc-b792.dat", Bytes("\xB7\x92", 2) + tail},
            {"arc-b7df.dat", Bytes("\xB7\xDFxx", 4) + tail},
            {"x.msgz", Bytes("\x13\x5D\x65\x8C", 4) + tail},
            {"lh-word.lzh", Bytes("\x27\x00-lh5-", 7) + tail},
            {"arc-lh.dat", Bytes("\x1A\x02-lh", 5) + tail},
            {"gz-lh.dat", Bytes("\x1F\x8B-l", 4) + tail},
            {"pk-lh.dat", Bytes("PK-l", 4) + tail},
            {"arj-lh.dat", Bytes("\x60\xEA-l", 4) + tail},
            {"arc1e.dat", Bytes("\x1A\x1E", 2) + tail},
            {"pak.dat", Bytes("\x1A\x0A", 2) + tail},
            {"arc-entry.dat", ArcEntry("A.TXT", 40)},
            {"arc-lname.dat", ArcEntry("-lh.txt", 40)},
            {"pak-entry.dat", "\x1A\x0A" + ArcEntry("A.TXT", 40).substr(2)},
            {"x.ps", "%!PS-Adobe-3.0 a text file\n"},
            {"gz1e.dat", Bytes("\x1F\x1E", 2) + tail},
            {"gz9d.dat", Bytes("\x1F\x9D", 2) + tail},
            {"x.ha", Bytes("HA\x01\x00", 4) + tail},
            {"arj-word.arj", Bytes("\x60\xEA\x1E\x00", 4) + tail},
            {"x.ace", Bytes("\x31\x00\x00\x00\x00\x00\x00**ACE**", 14) + tail},
            {"zeros-ace.dat", std::string(7, '\0') + "**ACE**" + tail},
            {"mac.lzh", std::string(128, '\0') + Bytes("\x27\x00-lh5-", 7) + tail},
            {"zeros-zip.dat", std::string(100, '\0') + Bytes("PK\x03\x04", 4) + tail},
            {"x.bz2", "BZh91AY&SY" + tail},
            {"begin.txt", "some words\nbegin 644 a.txt\n" + tail},
            {"mime.txt", "From: a\ncontent-transfer-encoding: BASE64\n" + tail},
            // Tiny and empty files; names that make an ARC only where its header holds; empty ZIPs.
            {"empty", ""},
            {"nineteen.gz", Bytes("\x1F\x8B", 2) + Fill(17)},
            {"twenty.gz", Bytes("\x1F\x8B", 2) + Fill(18)},
            {"noise.dat", Noise(300, 6)},
            {"noise.arc", Noise(300, 6)},
            {"arc-entry.arc", ArcEntry("A.TXT", 40)},
            {"text.arc", "plain words, nothing more\n" + tail},
            {"empty.zip", Bytes("PK\x05\x06", 4) + std::string(18, '\0')},
            {"empty-comment.zip",
             Bytes("PK\x05\x06", 4) + std::string(16, '\0') + Bytes("\x1E\x00", 2) + std::string(30, 'c')},
            {"zip-in-noise.dat", Fill(700) + zip},
        };
        for (const auto& [name, bytes] : words)
            fDir->WriteFile(name, bytes);
    }
    static void TearDownTestSuite() {
        delete fDir;
        fDir = nullptr;
    }

    static TTempFolder* fDir;
};
TTempFolder* RecognitionOrder::fDir = nullptr;

TEST_F(RecognitionOrder, EveryFormatAndTheAmbiguousCases) {
    const TCase cases[] = {
        // Made by the tools (no type of the engine's own: text, noise, 7z, xz, zstd; TAR inside
        // gzip or bzip2 is the outer format).
        {"a.txt", atNA, 0, nullptr, 0, ""},
        {"data.bin", atNA, 0, nullptr, 0, ""},
        {"plain.zip", atZip, 0, "plain.zip", 0, "LCE"},
        {"split.z01", atZipMV, 0, nullptr, 0, "L"},
        {"split.zip", atZipMV, 0, "split.zip", 0, "CE"},
        {"copy.jar", atJar, 0, "copy.jar", 0, "LCE"},
        {"seven.7z", atNA, 0, nullptr, 0, ""},
        {"seven.exe", atNA, 0, nullptr, 0, ""},
        {"plain.tar", atTar, 0, nullptr, 0, ""},
        {"label.tar", atTar, 512, nullptr, 0, ""},
        {"plain.tar.gz", atGZip, 0, nullptr, 0, ""},
        {"plain.tar.bz2", atBz2, 0, nullptr, 0, ""},
        {"plain.tar.xz", atNA, 0, nullptr, 0, ""},
        {"plain.tar.zst", atNA, 0, nullptr, 0, ""},
        {"a.txt.gz", atGZip, 0, nullptr, 0, ""},
        {"data.bin.bz2", atBz2, 0, nullptr, 0, ""},
        {"x.arj", atArj, 0, nullptr, 0, ""},
        {"x.arc", atArc, 0, nullptr, 0, ""},
        {"x.lzh", atLha, 0, nullptr, 0, ""},
        {"x.cab", atCab, 0, nullptr, 0, ""},
        {"x.uue", atUUE, 0, nullptr, 0, ""},
        {"b64.uue", atUUE, 0, nullptr, 0, ""},
        {"x.eml", atB64, 0, nullptr, 0, ""},
        {"x.rar", atRar, 0, nullptr, 0, ""},
        // Bytes in front: a ZIP's offsets shifted or adjusted; known stub ends; the end of the
        // executable's image; the byte search behind a stub and in other files.
        {"junk-zip.dat", atZip, 0, "plain.zip", 5000, "LCE"},
        {"stub.exe", atZipExe, 0, "plain.zip", 4096, "LCE"},
        {"adjusted.exe", atZipExe, 4096, "plain.zip", 0, "LCE"},
        {"zip7612.exe", atZipExe, 0, "plain.zip", 7612, "LCE"},
        {"zip12000.exe", atZipExe, 0, "plain.zip", 12000, "LCE"},
        {"arc6674.exe", atArcExe, 6674, nullptr, 0, "S"},
        {"arc8601.exe", atArcExe, 8601, nullptr, 0, "S"},
        {"lzh1945.exe", atLhaExe, 1945, nullptr, 0, "S"},
        {"lzh3000.exe", atLhaExe, 3000, nullptr, 0, ""},
        {"zip25661.exe", atZipExe, 0, "plain.zip", 25661, "LCE"},
        {"arc13138.exe", atArcExe, 13138, nullptr, 0, "S"},
        {"pak7716.exe", atPakExe, 7716, nullptr, 0, "S"},
        {"lzh-arc.exe", atArcExe, 6867, nullptr, 0, "S"},
        {"lzh-zip.exe", atLhaExe, 1945, nullptr, 0, "S"},
        {"cab3000.exe", atCabExe, 3000, nullptr, 0, ""},
        {"arj3000.exe", atArjExe, 3000, nullptr, 0, ""},
        {"rar-image.exe", atRarExe, 1280, nullptr, 0, "S"},
        {"lzh-image.exe", atLhaExe, 1280, nullptr, 0, "S"},
        {"cab-image.exe", atCabExe, 1280, nullptr, 0, "S"},
        {"zoo-image.exe", atNA, 0, nullptr, 0, ""},
        {"arc-image.exe", atArcExe, 7716, nullptr, 0, "S"},
        {"search-rar.exe", atRarExe, 3000, nullptr, 0, ""},
        {"search-zoo.exe", atZoo, 3000, nullptr, 0, ""},
        {"search-bh.exe", atBhExe, 3000, nullptr, 0, ""},
        {"search-cab.exe", atCabExe, 3000, nullptr, 0, ""},
        {"search-ace.exe", atAceExe, 2993, nullptr, 0, ""},
        {"search-lha.exe", atLhaExe, 2998, nullptr, 0, ""},
        {"search-zip.exe", atUnsupported, 3000, nullptr, 0, ""},
        {"search-arj.exe", atArjExe, 3000, nullptr, 0, ""},
        {"search-rar.dat", atRarExe, 500, nullptr, 0, ""},
        {"search-zoo.dat", atZoo, 500, nullptr, 0, ""},
        {"search-bh.dat", atBhExe, 500, nullptr, 0, ""},
        {"search-cab.dat", atNA, 0, nullptr, 0, ""},
        {"search-ace.dat", atAceExe, 493, nullptr, 0, ""},
        {"search-lha.dat", atLhaExe, 498, nullptr, 0, ""},
        {"search-zip.dat", atZip, 0, nullptr, 0, "L"},
        {"search-arj.dat", atArjExe, 500, nullptr, 0, ""},
        {"search-cab-rar.dat", atRarExe, 40000, nullptr, 0, ""},
        {"x.bh", atBh, 0, nullptr, 0, ""},
        {"zoo-word.zoo", atZoo, 0, nullptr, 0, ""},
        {"zo-word.zoo", atZoo, 0, nullptr, 0, ""},
        {"rar-word.rar", atRar, 0, nullptr, 0, ""},
        {"x.pkg", atUnknown, -1, nullptr, 0, ""},
        {"pkg4.zip", atNA, 0, nullptr, 0, ""},
        {"pkci.zip", atNA, 0, nullptr, 0, ""},
        {"pl.zip", atZip, 0, nullptr, 0, "L"},
        {"pk78.zip", atZipMV, 0, nullptr, 0, "L"},
        {"pk12.zip", atZipMV, 0, nullptr, 0, "L"},
        {"mscf.cab", atCab, 0, nullptr, 0, ""},
        {"arc-tw.arc", atNA, 0, nullptr, 0, ""},
        {"arc-b792.dat", atArcExe, 7716, nullptr, 0, ""},
        {"arc-b7df.dat", atArcExe, 7716, nullptr, 0, ""},
        {"x.msgz", atMsGZ, 0, nullptr, 0, ""},
        {"lh-word.lzh", atLha, 0, nullptr, 0, ""},
        {"arc-lh.dat", atLha, 0, nullptr, 0, ""},
        {"gz-lh.dat", atLha, 0, nullptr, 0, ""},
        {"pk-lh.dat", atLha, 0, nullptr, 0, ""},
        {"arj-lh.dat", atLha, 0, nullptr, 0, ""},
        {"arc1e.dat", atArc, 0, nullptr, 0, ""},
        {"pak.dat", atNA, 0, nullptr, 0, ""},
        {"arc-entry.dat", atArc, 0, nullptr, 0, ""},
        {"arc-lname.dat", atLha, 0, nullptr, 0, ""},
        {"pak-entry.dat", atPak, 0, nullptr, 0, ""},
        {"x.ps", atGZip, 0, nullptr, 0, ""},
        {"gz1e.dat", atGZip, 0, nullptr, 0, ""},
        {"gz9d.dat", atGZip, 0, nullptr, 0, ""},
        {"x.ha", atHA, 0, nullptr, 0, ""},
        {"arj-word.arj", atArj, 0, nullptr, 0, ""},
        {"x.ace", atAce, 0, nullptr, 0, ""},
        {"zeros-ace.dat", atAce, 0, nullptr, 0, ""},
        {"mac.lzh", atLha, 128, nullptr, 0, ""},
        {"zeros-zip.dat", atZip, 100, nullptr, 0, "L"},
        {"x.bz2", atBz2, 0, nullptr, 0, ""},
        {"begin.txt", atUUE, 0, nullptr, 0, ""},
        {"mime.txt", atB64, 0, nullptr, 0, ""},
        {"empty", atNA, -1, nullptr, 0, ""},
        {"nineteen.gz", atNA, -1, nullptr, 0, ""},
        {"twenty.gz", atGZip, 0, nullptr, 0, ""},
        {"noise.dat", atNA, 0, nullptr, 0, ""},
        {"noise.arc", atNA, 0, nullptr, 0, ""},
        {"arc-entry.arc", atArc, 0, nullptr, 0, ""},
        {"text.arc", atNA, 0, nullptr, 0, ""},
        // An archive without entries has a directory of none, with or without a comment.
        {"empty.zip", atZip, 0, nullptr, 0, "LCE"},
        {"empty-comment.zip", atZip, 0, nullptr, 0, "LCE"},
        {"zip-in-noise.dat", atZip, 0, "plain.zip", 700, "LCE"},
    };
    std::string table;
    for (const TCase& c : cases) {
        TZipCommon z;
        z.SetArchiveFile((fDir->Path() / c.file).string());
        const TArcType type = z.ArcType();
        const std::string seen = Seen(z.HeaderTypeState);
        const std::int64_t start = c.start + (c.dirOf ? DirectoryOffset(fDir->Path() / c.dirOf) : 0);
        const bool same = type == c.type && z.fOffsetStart == start && z.ZipSFX_OffsetAdjustment == c.shift &&
                          seen == c.seen;
        EXPECT_TRUE(same) << c.file << ": " << kTypeNames[type] << " " << z.fOffsetStart << " "
                          << z.ZipSFX_OffsetAdjustment << " " << seen;
        table += "{\"" + std::string(c.file) + "\", " + kTypeNames[type] + ", " +
                 std::to_string(z.fOffsetStart - (start - c.start)) + ", " +
                 (c.dirOf ? "\"" + std::string(c.dirOf) + "\"" : std::string("nullptr")) + ", " +
                 std::to_string(z.ZipSFX_OffsetAdjustment) + ", \"" + seen + "\"},\n";
    }
    if (HasFailure()) std::cout << table;
}

} // namespace
} // namespace kv
