// The per-file compressor: stored names, method choice with its fallbacks, encryption
// headers, XZ entries and their private temporary file.
#include "engine/myfiles.h"
#include "engine/mytools.h"
#include "engine/nbkCompBase.h"
#include "engine/nbkCrypt.h"
#include "engine/nbkXzWriter.h"
#include "formats/zip/MySBArcZip.h"
#include "formats/zip/SBZipStrongEncryption.h"
#include "platform/Crypto.h"
#include "tests/engine/TestFormatReader.h"
#include "tests/engine/TestFormatWriter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

namespace kv::test {
namespace {

namespace fs = std::filesystem;

// One file written into a new test archive with the writer's settings.
struct TOneEntry {
    TTempFolder root;
    fs::path arc = root.Path() / "a.kvw";
    TTestFormatWriter w;
    std::vector<int> codes;

    TOneEntry() {
        w.SetCipherSlotMaker(MakeZipEncryptionSlot);
        w.OnError = [this](TObject*, const std::string&, const std::string&, const std::string&,
                           std::int32_t c) { codes.push_back(c); };
        w.StoredDirNames = sdNone;
        w.SetTempDir(root.Str());
    }
    std::int32_t Write(const std::string& name, const std::string& content) {
        const fs::path p = root.WriteFile("src/" + name, content);
        w.ScanDiskForFiles = false;
        w.SetArchiveFile(arc.string());
        w.SetFileSpec({p.string()});
        return w.Compress();
    }
    TTwEntry Entry() const {
        const auto entries = ReadTwArchive(ReadWholeFile(arc));
        return entries.at(0);
    }
};

std::string Pattern(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s += static_cast<char>("kavelin writer "[i % 15] + (i / 997) % 3);
    return s;
}

std::string RawInflate(const std::string& packed) {
    z_stream z{};
    inflateInit2(&z, -15);
    std::string out(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    return rc == Z_STREAM_END ? out : std::string("<inflate failed>");
}

// A codec that fails for the listed methods and otherwise copies its input.
// What the fake codec makes of a source: the source without its last byte (smaller, so the
// writer keeps it rather than storing the source).
std::string Shrunk(const std::string& s) {
    return s.substr(0, s.size() - 1);
}

class TFakeCodec : public IEntryCodec {
public:
    std::vector<TCompressMethod> failing;
    std::vector<std::pair<TCompressMethod, std::uint8_t>> calls;
    bool CompressEntry(TCompressMethod m, std::uint8_t level, TMStream32& in, std::int64_t,
                       const std::function<bool(const std::uint8_t*, std::int32_t)>& sink,
                       const std::function<void(std::int64_t)>&, const bool*) override {
        calls.emplace_back(m, level);
        std::string all;
        std::uint8_t buf[4096];
        for (std::int64_t n; (n = in.Read(buf, sizeof buf)) > 0;)
            all.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
        const std::string out = Shrunk(all);
        const bool any = !all.empty();
        if (!sink(reinterpret_cast<const std::uint8_t*>(out.data()), static_cast<std::int32_t>(out.size())))
            return false;
        // A failing method has already written part of its output: the writer cuts it back.
        return any && std::find(failing.begin(), failing.end(), m) == failing.end();
    }
};

TEST(WriterStoredNames, EveryMode) {
    struct TCase {
        TStoredDirNames mode;
        std::string path, dir, startDir, want;
    };
    const TCase cases[] = {
        {sdNone, "/home/u/proj/a/b.txt", "/home/u/proj/", "", "b.txt"},
        {sdNone, "/home/u/proj/a/", "/home/u/proj/", "", "a/"},
        {sdAbsolute, "/home/u/proj/a/b.txt", "", "", "/home/u/proj/a/b.txt"},
        {sdAbsoluteNoDrv, "/home/u/proj/a/b.txt", "", "", "/home/u/proj/a/b.txt"},
        {sdAbsoluteNoRoot, "/home/u/proj/a/b.txt", "", "", "home/u/proj/a/b.txt"},
        {sdAbsoluteNoRoot, "/home/u/proj/a/b.txt", "", "x", "x/home/u/proj/a/b.txt"},
        {sdRelative, "/home/u/proj/a/b.txt", "/home/u/proj/", "", "a/b.txt"},
        {sdRelative, "/home/u/proj/a/b.txt", "/home/u/PROJ/", "", "/home/u/proj/a/b.txt"},
        {sdRelative, "/home/u/proj/a/b.txt", "/home/u/proj/", "in/side/", "in/side/a/b.txt"},
        {sdRelativeStoreStart, "/home/u/proj/a/b.txt", "/home/u/proj/", "", "proj/a/b.txt"},
        {sdExplorer_Auto, "/home/u/proj/a/b.txt", "/home/u/proj/", "", "a/b.txt"},
        {sdExplorer_Auto, "/home/u/proj/a/b.txt", "/home/u/other/", "", "a/b.txt"},
        {sdExplorer_Auto, "/srv/x/y.txt", "/srv/", "", "x/y.txt"},
    };
    for (const TCase& c : cases) {
        TTestFormatWriter w;
        w.StoredDirNames = c.mode;
        w.StartDir = c.startDir;
        w.DefaultDir = "/home/u/proj/";
        w.CommonRootDir = "/srv";
        EXPECT_EQ(w.FormatFileName(c.path, c.dir), c.want) << int(c.mode) << " " << c.path << " " << c.dir;
    }
}

TEST(WriterStoredNames, DefaultDirIsTheCommonFolderOfTheLines) {
    TTestFormatWriter w;
    w.SetFileSpec({"/data/Proj/a/x.txt", "/data/Proj/a/b/y.txt", "/data/Proj/ab/z.txt"});
    EXPECT_EQ(w.GetDefaultDir(), "/data/Proj/");
    w.SetFileSpec({"/data/Proj/x", "/data/proj/y"});
    EXPECT_EQ(w.GetDefaultDir(), "/data/");
}

TEST(WriterMethods, OptimizedModePicksByExtension) {
    struct TCase {
        std::string name;
        TDeflateType level;
        TCompressMethod method;
        std::uint8_t methodLevel;
    };
    const TCase cases[] = {
        {"readme.txt", dtDeflateF, cmPPMd, 1},   {"readme.TXT", dtDeflateU, cmPPMd, 4},
        {"song.wav", dtDeflateN, cmWavPack, 2},  {"song.wav", dtDeflateX, cmWavPack, 3},
        {"photo.jpg", dtDeflateF, cmDeflate, 2}, {"photo.jpg", dtDeflateN, cmDeflate, 2},
        {"photo.jpg", dtDeflateX, cmLZMA, 3},    {"photo.jpg", dtDeflateU, cmLZMA, 4},
        {"data.bin", dtDeflateF, cmDeflate, 3},  {"data.bin", dtDeflateN, cmDeflate, 3},
        {"data.bin", dtDeflateX, cmLZMA, 2},     {"data.bin", dtDeflateU, cmLZMA, 4},
        {"noext", dtDeflateN, cmDeflate, 3},     {"noext", dtDeflateS, cmStore, 0},
    };
    for (const TCase& c : cases) {
        TTestFormatWriter w;
        w.SetCompressMethod(cmOptimized);
        w.DeflateType = c.level;
        TCompressMethod m;
        std::uint8_t level;
        w.ChooseMethod("/x/" + c.name, m, level);
        EXPECT_EQ(m, c.method) << c.name << " " << int(c.level);
        EXPECT_EQ(level, c.methodLevel) << c.name << " " << int(c.level);
    }
    TTestFormatWriter w;
    w.SetCompressMethod(cmDeflate);
    w.DeflateType = dtDeflateS;
    TCompressMethod m;
    std::uint8_t level;
    w.ChooseMethod("/x/a.txt", m, level);
    EXPECT_EQ(m, cmStore);
}

TEST(WriterMethods, FallbackChainRecordsTheMethodFinallyUsed) {
    struct TCase {
        std::string name;
        TDeflateType level;
        std::vector<TCompressMethod> failing;
        std::uint16_t id;
        TCompressMethod used;
    };
    const TCase cases[] = {
        {"song.wav", dtDeflateN, {cmWavPack}, 8, cmDeflate},
        {"song.wav", dtDeflateU, {cmWavPack}, 14, cmLZMA},
        {"song.wav", dtDeflateU, {cmWavPack, cmLZMA}, 8, cmDeflate},
        {"song.wav", dtDeflateU, {cmWavPack, cmLZMA, cmDeflate}, 0, cmStore},
        {"readme.txt", dtDeflateN, {cmPPMd}, 0, cmStore},
        {"data.bin", dtDeflateN, {}, 8, cmDeflate},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(int(c.level)));
        TOneEntry e;
        auto codec = std::make_unique<TFakeCodec>();
        codec->failing = c.failing;
        e.w.EntryCodec = std::move(codec);
        e.w.SetCompressMethod(cmOptimized);
        e.w.DeflateType = c.level;
        const std::string content = Pattern(5000);
        ASSERT_EQ(e.Write(c.name, content), 1);
        const TTwEntry entry = e.Entry();
        EXPECT_EQ(entry.method, c.id);
        EXPECT_EQ(e.w.LastEntryMethod, c.used);
        // A failed attempt left nothing behind.
        EXPECT_EQ(entry.data, c.id == 0 ? content : Shrunk(content));
        EXPECT_EQ(entry.crc, TestCrc32(content));
    }
}

TEST(WriterMethods, DeflateThroughTheCodecLibraryAndStoreForSuperFast) {
    const char* programDir = std::getenv("KVZIP_PROGRAM_DIR");
    if (!programDir || !fs::exists(fs::path(programDir) / "libkvcodec.so"))
        GTEST_SKIP() << "the codec library is not in the program folder";
    const std::string content = Pattern(200000);
    TOneEntry e;
    e.w.SetCompressMethod(cmDeflate);
    e.w.DeflateType = dtDeflateN;
    ASSERT_EQ(e.Write("big.bin", content), 1);
    TTwEntry entry = e.Entry();
    EXPECT_EQ(entry.method, 8);
    EXPECT_LT(entry.packed, content.size() / 4);
    EXPECT_EQ(RawInflate(entry.data), content);
    EXPECT_EQ(entry.crc, TestCrc32(content));

    TOneEntry s;
    s.w.SetCompressMethod(cmDeflate);
    s.w.DeflateType = dtDeflateS;
    ASSERT_EQ(s.Write("big.bin", content), 1);
    EXPECT_EQ(s.Entry().method, 0);
    EXPECT_EQ(s.Entry().data, content);
}

TEST(WriterEncryption, TraditionalEntryAndEmptyFileStaysPlain) {
    const std::string content = "secret data for the traditional cipher";
    TOneEntry e;
    e.w.SetPassword("pass word");
    ASSERT_EQ(e.Write("s.txt", content), 1);
    TTwEntry entry = e.Entry();
    ASSERT_EQ(entry.packed, content.size() + 12);
    EXPECT_EQ(entry.crc, TestCrc32(content));
    std::vector<unsigned char> head(24);
    std::copy(entry.data.begin(), entry.data.begin() + 12, head.begin() + 12);
    ASSERT_TRUE(decrypt_pw(head.data(), 0, entry.crc, "pass word", 0));
    std::string plain = entry.data.substr(12);
    nbkDecodeBuf(false, plain.data(), plain.size());
    EXPECT_EQ(plain, content);

    TOneEntry empty;
    empty.w.SetPassword("pass word");
    ASSERT_EQ(empty.Write("empty.txt", ""), 1);
    EXPECT_EQ(empty.Entry().packed, 0u);
    EXPECT_EQ(empty.Entry().method, 0);
}

TEST(WriterEncryption, PasswordsWithoutAnAnsiFormKeepTheirCharacters) {
    SetCodePages(437, 1252);
    // Representable in the ANSI code page: its single-byte form, as before.
    EXPECT_EQ(TraditionalPasswordBytes("p\xC3\xA4ss"), "p\xE4ss");
    // Not representable: the UTF-8 bytes, so different passwords never share a key.
    const std::string cyrillic = "\xD0\xBF\xD0\xB0\xD1\x80"; // "пар"
    const std::string greek = "\xCE\xB1\xCE\xB2\xCE\xB3";    // "αβγ"
    EXPECT_EQ(TraditionalPasswordBytes(cyrillic), cyrillic);
    EXPECT_NE(TraditionalPasswordBytes(cyrillic), TraditionalPasswordBytes(greek));

    // The check accepts headers made with either form.
    for (const std::string& keyBytes :
         {std::string("p\xE4ss"), std::string("p\xC3\xA4ss"), UnicodeToAnsi(cyrillic), cyrillic}) {
        std::string header;
        nbkEncryptHead(keyBytes, 0, 0xAB000000u, header);
        std::vector<unsigned char> block(24);
        std::copy(header.begin(), header.end(), block.begin() + 12);
        const std::string typed =
            keyBytes == "p\xE4ss" || keyBytes == "p\xC3\xA4ss" ? "p\xC3\xA4ss" : cyrillic;
        EXPECT_TRUE(decrypt_pw(block.data(), 0, 0xAB000000u, typed, 0));
    }
    SetCodePages(0, 0);
}

TEST(WriterEncryption, Ae2EntryCountsSaltVerifierAndCodeAndCarriesTheExtraField) {
    const std::string content = Pattern(3000);
    TOneEntry e;
    e.w.SetPassword("aes password");
    e.w.SetEncryptionMethod(emAes2_256);
    ASSERT_EQ(e.Write("a.bin", content), 1);
    const TTwEntry entry = e.Entry();
    EXPECT_EQ(entry.packed, 16 + 2 + content.size() + 10);
    ASSERT_EQ(entry.extra.size(), 11u);
    const auto* x = reinterpret_cast<const unsigned char*>(entry.extra.data());
    EXPECT_EQ(GetLE16(x), 0x9901);
    EXPECT_EQ(GetLE16(x + 2), 7);
    EXPECT_EQ(GetLE16(x + 4), 2);
    EXPECT_EQ(GetLE16(x + 6), 0x4541);
    EXPECT_EQ(x[8], 3);
    EXPECT_EQ(GetLE16(x + 9), 0); // stored
    EXPECT_EQ(entry.data.find(content.substr(0, 64)), std::string::npos);
}

// The crypto library is opened the first time an entry is enciphered with it: where it cannot
// be, an AES entry is refused with its number rather than written unreadable, and the classic
// cipher, which needs no library, still works.
TEST(WriterEncryption, WithoutTheCryptoLibraryAnAesEntryIsRefused) {
    platform::ReopenLibCryptoForTests("libkv-not-there.so.3");
    struct TRestore {
        ~TRestore() { platform::ReopenLibCryptoForTests(platform::kLibCryptoSoname); }
    } restore;
    const std::string content = Pattern(3000);
    TOneEntry aes;
    aes.w.SetPassword("aes password");
    aes.w.SetEncryptionMethod(emAes2_256);
    EXPECT_EQ(aes.Write("a.bin", content), 0);
    ASSERT_FALSE(aes.codes.empty());
    EXPECT_EQ(aes.codes.front(), kErrUnsupportedEncryption); // the run's own failed-entry note follows
    TOneEntry classic;
    classic.w.SetPassword("zip password");
    classic.w.SetEncryptionMethod(emZip_V2);
    EXPECT_EQ(classic.Write("a.bin", content), 1);
    EXPECT_TRUE(classic.codes.empty());
}

TEST(WriterEncryption, StrongEncryptionUsesTheChosenCipherAndSurvivesAFallback) {
    const std::string content = Pattern(4000);
    struct TCase {
        TEncryptionMethod method;
        std::vector<TCompressMethod> failing;
    };
    for (const TCase& c : {TCase{emPkAes2_256, {}}, TCase{empk3des168, {cmDeflate}}}) {
        SCOPED_TRACE(int(c.method));
        TOneEntry e;
        auto codec = std::make_unique<TFakeCodec>();
        codec->failing = c.failing;
        e.w.EntryCodec = std::move(codec);
        e.w.SetCompressMethod(cmDeflate);
        e.w.SetPassword("strong one");
        e.w.SetEncryptionMethod(c.method);
        ASSERT_EQ(e.Write("s.bin", content), 1);
        const TTwEntry entry = e.Entry();
        EXPECT_EQ(entry.method, c.failing.empty() ? 8 : 0);

        TZipEncryptionSlot reader;
        ASSERT_TRUE(StartStrongDecryption(reader, "", static_cast<std::int64_t>(content.size()), entry.crc,
                                          nullptr, nullptr));
        const ByteArray data(entry.data.begin(), entry.data.end());
        TElMemoryStream stream(data);
        ASSERT_TRUE(
            CheckStrongPassword(reader, stream, "strong one", static_cast<std::int64_t>(data.size()), false));
        ByteArray rest(data.begin() + reader.totalaessize, data.end());
        ASSERT_TRUE(reader.Process(rest.data(), static_cast<std::int32_t>(rest.size())));
        ASSERT_TRUE(reader.Finish());
        EXPECT_EQ(std::string(reader.TmpBuffer.begin(), reader.TmpBuffer.end()),
                  c.failing.empty() ? Shrunk(content) : content);
    }
}

// An XZ writer that fails after writing part of its file.
class TFailingXz : public IXzFileWriter {
public:
    bool WriteXzFile(const std::string&, const std::string& dest, std::uint32_t,
                     const std::function<bool(std::uint64_t)>&) override {
        std::ofstream(dest, std::ios::binary) << "partial";
        seen = dest;
        return false;
    }
    std::string seen;
};

TEST(WriterXz, EntryCarriesTheRawCrcAndNoTemporaryFileRemains) {
    const std::string content = Pattern(100000);
    {
        TOneEntry e;
        e.w.SetCompressMethod(cmXZ);
        ASSERT_EQ(e.Write("x.bin", content), 1);
        const TTwEntry entry = e.Entry();
        EXPECT_EQ(entry.method, 95);
        EXPECT_EQ(entry.crc, TestCrc32(content));
        EXPECT_EQ(entry.unpacked, content.size());
        std::string out(content.size(), '\0');
        std::uint64_t memlimit = UINT64_MAX;
        std::size_t inPos = 0, outPos = 0;
        ASSERT_EQ(lzma_stream_buffer_decode(
                      &memlimit, 0, nullptr, reinterpret_cast<const std::uint8_t*>(entry.data.data()), &inPos,
                      entry.data.size(), reinterpret_cast<std::uint8_t*>(out.data()), &outPos, out.size()),
                  LZMA_OK);
        EXPECT_EQ(out, content);
        EXPECT_EQ(FilesIn(PrivateTempDir()), 0u);
    }
    {
        TOneEntry e;
        e.w.SetCompressMethod(cmXZ);
        auto failing = std::make_unique<TFailingXz>();
        TFailingXz* xz = failing.get();
        e.w.XzWriter = std::move(failing);
        EXPECT_EQ(e.Write("x.bin", content), 0);
        EXPECT_FALSE(xz->seen.empty());
        EXPECT_FALSE(fs::exists(xz->seen));
        EXPECT_EQ(FilesIn(PrivateTempDir()), 0u);
    }
    {
        TOneEntry e;
        e.w.SetCompressMethod(cmXZ);
        e.w.OnProgress = [&](TObject*, std::uint8_t, std::uint8_t) { e.w.SetCancel(true); };
        EXPECT_EQ(e.Write("x.bin", content), 0);
        EXPECT_FALSE(fs::exists(e.arc));
        EXPECT_EQ(FilesIn(PrivateTempDir()), 0u);
    }
}

} // namespace
} // namespace kv::test
