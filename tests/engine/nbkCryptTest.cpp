// The traditional cipher against archives of real tools and against the unzip checker,
// the password check in both of its forms, the header signatures and header encryption.
#include "engine/nbkCrypt.h"
#include "engine/nbkBase.h"
#include "engine/nbkBaseUtils.h"
#include "engine/nbkBytes.h"
#include "engine/nbkregister.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <random>

namespace kv {
namespace {

using test::ReadWholeFile;
using test::RunTool;
using test::TTempFolder;

std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

std::uint32_t Crc(const std::string& data) {
    std::uint32_t crc = 0xFFFFFFFF;
    Crc32_buf(data.data(), data.size(), crc);
    return ~crc;
}

// The one entry of a single-entry ZIP file as read through its central header.
struct TStoredEntry {
    std::uint16_t flag = 0;
    std::uint32_t dosDate = 0, crc = 0;
    std::string data; // the 12-byte header and the enciphered bytes
};

TStoredEntry ReadOnlyEntry(const std::string& zip) {
    TStoredEntry e;
    const auto* p = reinterpret_cast<const unsigned char*>(zip.data());
    const std::size_t end = zip.size() - 22;
    EXPECT_EQ(GetLE32(p + end), kEndSig);
    const unsigned char* c = p + GetLE32(p + end + 16);
    EXPECT_EQ(GetLE32(c), kCentralSig);
    e.flag = GetLE16(c + 8);
    e.dosDate = GetLE32(c + 12);
    e.crc = GetLE32(c + 16);
    const std::uint32_t packed = GetLE32(c + 20);
    const unsigned char* l = p + GetLE32(c + 42);
    const std::size_t dataAt = static_cast<std::size_t>(l - p) + 30 + GetLE16(l + 26) + GetLE16(l + 28);
    e.data = zip.substr(dataAt, packed);
    return e;
}

// A one-entry stored ZIP file around data enciphered by the engine: the check byte is the
// CRC's high byte, or with a data descriptor the DOS time's high byte.
std::string OneEntryZip(const std::string& name, const std::string& plain, const std::string& password,
                        bool descriptor) {
    const std::uint32_t crc = Crc(plain);
    const std::uint32_t dosDate = 0x5A2B6C3D; // 2025-01-11 13:33:58
    const std::uint16_t flag = descriptor ? 0x0009 : 0x0001;
    std::string head;
    nbkEncryptHead(password, 0, descriptor ? (dosDate & 0xFFFF) << 16 : crc, head);
    std::string body = plain;
    nbkEncodeBuf(false, body.data(), body.size());
    const std::uint32_t packed = static_cast<std::uint32_t>(head.size() + body.size());

    auto fields = [&](unsigned char* q) { // flag .. extra length, shared by both headers
        PutLE16(q, flag);
        PutLE16(q + 2, 0);
        PutLE32(q + 4, dosDate);
        PutLE32(q + 8, crc);
        PutLE32(q + 12, packed);
        PutLE32(q + 16, static_cast<std::uint32_t>(plain.size()));
        PutLE16(q + 20, static_cast<std::uint16_t>(name.size()));
        PutLE16(q + 22, 0);
    };
    unsigned char local[30] = {};
    PutLE32(local, kLocalSig);
    PutLE16(local + 4, 20);
    fields(local + 6);
    std::string zip(reinterpret_cast<char*>(local), 30);
    zip += name + head + body;
    if (descriptor) {
        unsigned char dd[16];
        PutLE32(dd, kDataDescriptorSig);
        PutLE32(dd + 4, crc);
        PutLE32(dd + 8, packed);
        PutLE32(dd + 12, static_cast<std::uint32_t>(plain.size()));
        zip.append(reinterpret_cast<char*>(dd), 16);
    }
    const std::uint32_t centralAt = static_cast<std::uint32_t>(zip.size());
    unsigned char central[46] = {};
    PutLE32(central, kCentralSig);
    PutLE16(central + 4, 20);
    PutLE16(central + 6, 20);
    fields(central + 8);
    zip.append(reinterpret_cast<char*>(central), 46);
    zip += name;
    unsigned char end[22] = {};
    PutLE32(end, kEndSig);
    PutLE16(end + 8, 1);
    PutLE16(end + 10, 1);
    PutLE32(end + 12, static_cast<std::uint32_t>(zip.size() - centralAt));
    PutLE32(end + 16, centralAt);
    zip.append(reinterpret_cast<char*>(end), 22);
    return zip;
}

TEST(TraditionalCipher, RoundTripAndCheckBytesWithThePublishedKeys) {
    TSeedKeys data(skDataKeys); // the published starting triple
    const std::string plain = RandomBytes(5000, 1);
    std::string head;
    // Encrypted as the writers do: with the password's code-page bytes, the form a reader tries
    // first (the UTF-8 form, tried second, would pass the 8-bit check of the first try by chance
    // once in 256 headers).
    nbkEncryptHead(TraditionalPasswordBytes("pässword"), 0, 0x12345678, head);
    ASSERT_EQ(head.size(), kEncryptHeadLen);
    std::string buf = plain;
    nbkEncodeBuf(false, buf.data(), buf.size());
    EXPECT_NE(buf, plain);

    unsigned char check[24];
    std::copy(head.begin(), head.end(), check + 12);
    ASSERT_TRUE(decrypt_pw(check, 0, 0x12345678, "pässword", 0));
    EXPECT_EQ(check[10], 0x34);
    EXPECT_EQ(check[11], 0x12);
    nbkDecodeBuf(false, buf.data(), buf.size());
    EXPECT_EQ(buf, plain);
}

TEST(TraditionalCipher, KeyStreamMatchesABitwiseReference) {
    // The published algorithm written out with a bitwise CRC step: a fault in the key
    // update, the multiplier or the stream-byte formula shows here.
    TSeedKeys data(skDataKeys);
    std::uint32_t k0 = 0x12345678, k1 = 0x23456789, k2 = 0x34567890;
    auto byteCrc = [](std::uint32_t k, std::uint8_t b) {
        std::uint32_t c = (k ^ b) & 0xFF;
        for (int i = 0; i < 8; ++i)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        return c ^ (k >> 8);
    };
    auto step = [&](std::uint8_t c) {
        k0 = byteCrc(k0, c);
        k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
        k2 = byteCrc(k2, static_cast<std::uint8_t>(k1 >> 24));
    };
    for (const char c : std::string("zip\xFFpw"))
        step(static_cast<std::uint8_t>(c));
    seed_keys("zip\xFFpw");
    const std::string plain = RandomBytes(64, 4);
    std::string enc = plain;
    nbkEncodeBuf(false, enc.data(), enc.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        const std::uint32_t t = (k2 & 0xFFFF) | 2;
        const auto s = static_cast<std::uint8_t>((t * (t ^ 1)) >> 8);
        ASSERT_EQ(static_cast<std::uint8_t>(enc[i]), static_cast<std::uint8_t>(plain[i] ^ s)) << i;
        step(static_cast<std::uint8_t>(plain[i]));
    }
}

TEST(TraditionalCipher, StoredEntriesOfRealToolsDecryptByteExact) {
    TTempFolder dir;
    const std::string plain = RandomBytes(3000, 2);
    dir.WriteFile("f.bin", plain);
    struct Tool {
        const char* what;
        std::vector<std::string> argv;
        bool descriptor;
    } tools[] = {
        {"zip -0 -P", {"zip", "-q", "-0", "-P", "secret", "t.zip", "f.bin"}, true},
        {"7z ZipCrypto", {"7z", "a", "-tzip", "-mx0", "-psecret", "t.zip", "f.bin"}, false},
    };
    TSeedKeys data(skDataKeys);
    for (const auto& tool : tools) {
        std::filesystem::remove(dir.Path() / "t.zip");
        std::string out;
        ASSERT_EQ(RunTool(tool.argv, &out, dir.Path()), 0) << tool.what << out;
        const TStoredEntry e = ReadOnlyEntry(ReadWholeFile(dir.Path() / "t.zip"));
        ASSERT_EQ((e.flag & 8) != 0, tool.descriptor) << tool.what;
        ASSERT_EQ(e.data.size(), plain.size() + 12) << tool.what;
        unsigned char check[24];
        std::copy(e.data.begin(), e.data.begin() + 12, check + 12);
        ASSERT_TRUE(decrypt_pw(check, e.flag, e.crc, "secret", e.dosDate)) << tool.what;
        std::string body = e.data.substr(12);
        nbkDecodeBuf(false, body.data(), body.size());
        EXPECT_EQ(body, plain) << tool.what;
    }
}

TEST(TraditionalCipher, PasswordCheckUsesCrcOrTimeByte) {
    // A stored header made by hand (fixed random bytes), so the rejections do not depend on
    // chance: each wrong password below gives a different last byte.
    TSeedKeys data(skDataKeys);
    const std::uint32_t crc = 0xA1B2C3D4, dosDate = 0x5A2B7E3D; // time high byte 0x7E
    for (const bool descriptor : {false, true}) {
        unsigned char head[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0};
        head[10] = descriptor ? 0x3D : 0xB2;
        head[11] = descriptor ? 0x7E : 0xA1;
        seed_keys("secret");
        nbkEncodeBuf(false, head, 12);
        const std::uint16_t flag = descriptor ? 0x0009 : 0x0001;

        unsigned char check[24];
        std::copy(head, head + 12, check + 12);
        EXPECT_TRUE(decrypt_pw(check, flag, crc, "secret", dosDate)) << descriptor;
        // The other form's byte does not count.
        EXPECT_FALSE(decrypt_pw(check, flag ^ 0x0008, crc, "secret", dosDate)) << descriptor;
        for (const char* wrong : {"Secret", "secret ", "secre", "password", "x"}) {
            std::copy(head, head + 12, check + 12);
            EXPECT_FALSE(decrypt_pw(check, flag, crc, wrong, dosDate)) << wrong << descriptor;
        }
        EXPECT_FALSE(decrypt_pw(check, flag, crc, "", dosDate));
        EXPECT_FALSE(decrypt_pw(nullptr, flag, crc, "secret", dosDate));
    }
}

TEST(TraditionalCipher, EngineEntriesPassUnzipTest) {
    TTempFolder dir;
    TSeedKeys data(skDataKeys);
    const std::string plain = RandomBytes(4000, 3) + std::string(3000, 'a');
    for (const bool descriptor : {false, true}) {
        const auto zip = dir.WriteFile(descriptor ? "dd.zip" : "crc.zip",
                                       OneEntryZip("f.bin", plain, "secret", descriptor));
        std::string out;
        EXPECT_EQ(RunTool({"unzip", "-P", "secret", "-t", zip.string()}, &out), 0) << descriptor << out;
        EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
        EXPECT_NE(RunTool({"unzip", "-P", "wrong", "-t", zip.string()}, &out), 0) << descriptor << out;
    }
}

TEST(TraditionalCipher, HeadersMadeBackToBackDiffer) {
    TSeedKeys data(skDataKeys);
    std::string a, b;
    nbkEncryptHead("secret", 0, 0x12345678, a);
    nbkEncryptHead("secret", 0, 0x12345678, b);
    EXPECT_NE(a.substr(0, 10), b.substr(0, 10));
    // The same holds for the plain random bytes, so the key streams of the entries differ.
    unsigned char ca[24], cb[24];
    std::copy(a.begin(), a.end(), ca + 12);
    std::copy(b.begin(), b.end(), cb + 12);
    ASSERT_TRUE(decrypt_pw(ca, 0, 0x12345678, "secret", 0));
    ASSERT_TRUE(decrypt_pw(cb, 0, 0x12345678, "secret", 0));
    EXPECT_NE(std::string(ca, ca + 10), std::string(cb, cb + 10));
}

TEST(SeedKeys, StartingTriplesAndTheHeaderKeySetting) {
    const TSeedKeyRecord saved = HeaderKeysSetting();
    EXPECT_EQ(saved, DEFAULT_HEAD_KEYS);
    {
        TSeedKeys head(skHeaderKeys);
        EXPECT_EQ(head.Key0(), DEFAULT_HEAD_KEYS.Key[0]);
        EXPECT_EQ(StartingHeadKeys(), DEFAULT_HEAD_KEYS);
        EXPECT_TRUE(SetHeaderKeysSetting(std::string("1,2,4294967295")));
        for (const char* bad : {"1,2", "1,2,3,4", "1,,3", "1,2,x", "1,2,4294967296", ""})
            EXPECT_FALSE(SetHeaderKeysSetting(std::string(bad))) << bad;
        head.SetDefaultKeys();
        EXPECT_EQ(StartingHeadKeys(), (TSeedKeyRecord{{1, 2, 4294967295u}}));
        EXPECT_EQ(head.GetDefaultKeyValue(2), 4294967295u);
    }
    SetHeaderKeysSetting(saved);

    TSeedKeys data(skDataKeys);
    EXPECT_TRUE(data.SetKeys("1", "2", "3"));
    EXPECT_EQ(StartingDataKeys(), (TSeedKeyRecord{{1, 2, 3}}));
    EXPECT_FALSE(data.SetKeys("1", "-2", "3"));
    seed_keys("");
    EXPECT_EQ(WorkingDataKeys(), (TSeedKeyRecord{{1, 2, 3}}));
    data.SetDefaultKeys();
    EXPECT_EQ(StartingDataKeys(), DEFAULT_DATA_KEYS);
    EXPECT_TRUE(IsEncrypted(emZip_V2));
    EXPECT_TRUE(IsEncrypted(emAes2_256));
    EXPECT_FALSE(IsEncrypted(emNone));
    EXPECT_FALSE(IsEncrypted(emUnsupported));
}

TEST(HeaderSignatures, VerSigAndDefSig) {
    struct Row {
        std::uint32_t sig;
        THeaderType asked, answer;
        bool encrypted;
    } rows[] = {
        {0x04034B50, htLocal, htLocal, false},     {0x04034C50, htLocal, htLocal, true},
        {0x04034D50, htLocal, htLocal, false},     {0x04034E50, htLocal, htLocal, true},
        {0x02014B50, htCentral, htCentral, false}, {0x02014C50, htCentral, htCentral, true},
        {0x02014D50, htCentral, htCentral, false}, {0x02014E50, htCentral, htCentral, true},
        {0x06054B50, htEnding, htEnding, false},   {0x06055B50, htEnding, htEnding, false},
        {0x06054C50, htEnding, htEnding, true},    {0x06055C50, htEnding, htEnding, true},
        {0x06054D50, htEnding, htNone, false},     {0x02014B50, htLocal, htNone, false},
        {0x04034B50, htCentral, htNone, false},    {0x04034B50, htSfx, htNone, false},
        {0x08074B50, htLocal, htNone, false},      {0x06064B50, htEnding, htNone, false},
    };
    for (const auto& r : rows) {
        bool enc = !r.encrypted;
        EXPECT_EQ(TRegisterNorbeck::VerSig(r.sig, r.asked, enc), r.answer) << std::hex << r.sig;
        EXPECT_EQ(enc, r.encrypted) << std::hex << r.sig;
    }
    TRegisterNorbeck root;
    EXPECT_EQ(root.DefSig(htLocal, false), 0x04034B50u);
    EXPECT_EQ(root.DefSig(htLocal, true), 0x04034C50u);
    EXPECT_EQ(root.DefSig(htCentral, true), 0x02014C50u);
    EXPECT_EQ(root.DefSig(htEnding, true), 0x06054B50u);
    EXPECT_EQ(root.DefSig(htSfx, false), 0x08074B50u);
    for (std::uint32_t s : {0x04034C50u, 0x02014C50u, 0x06054C50u, 0x06055C50u, 0x04034E50u, 0x02014E50u})
        EXPECT_TRUE(TRegisterNorbeck::IsHeaderEncrypted(s)) << std::hex << s;
    for (std::uint32_t s : {0x04034B50u, 0x06055B50u, 0x02014D50u})
        EXPECT_FALSE(TRegisterNorbeck::IsHeaderEncrypted(s)) << std::hex << s;
    EXPECT_TRUE(TRegisterNorbeck::IsZipCompatible(0x02014C50));
    EXPECT_FALSE(TRegisterNorbeck::IsZipCompatible(0x02014D50));
}

TEST(HeaderSignatures, HeaderEncryptionCoversTheRecordAfterItsSignature) {
    TRegisterNorbeck root;
    TSeedKeys head(skHeaderKeys);
    struct Row {
        std::uint32_t sig;
        THeaderType type;
        std::size_t len;
    } rows[] = {{0x04034C50, htLocal, 26},
                {0x02014C50, htCentral, 42},
                {0x06054C50, htEnding, 18},
                {0x06055C50, htEnding, 42}};
    for (const auto& r : rows) {
        std::string rec = RandomBytes(4 + 42 + 10, r.sig);
        PutLE32(reinterpret_cast<unsigned char*>(rec.data()), r.sig);
        const std::string orig = rec;
        auto* p = reinterpret_cast<unsigned char*>(rec.data());
        ASSERT_TRUE(root.EncodeHeader(p, rec.size(), r.type));
        EXPECT_EQ(rec.substr(0, 4), orig.substr(0, 4));
        EXPECT_EQ(rec.substr(4 + r.len), orig.substr(4 + r.len)) << std::hex << r.sig;
        EXPECT_NE(rec.substr(4, r.len), orig.substr(4, r.len));
        // A name that follows continues the header set's state.
        std::string name = "dir/name.txt";
        root.EncodeFilename(name.data(), name.size());
        ASSERT_TRUE(root.DecodeHeader(p, rec.size(), r.type));
        root.DecodeFilename(name.data(), name.size());
        EXPECT_EQ(rec, orig);
        EXPECT_EQ(name, "dir/name.txt");
        // A record cut short is left alone.
        EXPECT_FALSE(root.DecodeHeader(p, 4 + r.len - 1, r.type));
        EXPECT_EQ(rec, orig);
    }
    EXPECT_EQ(GetCryptHeadLen(nullptr, htSfx), 0u);
}

} // namespace
} // namespace kv
