// Strong-encrypted ZIP entries: the encrypting and decrypting units, the decryption header,
// password and certificate keys, and the check by 7-Zip of the entries we make.
//
// Recipient certificates are made by the fixture with
//   openssl req -x509 -newkey rsa:2048 -nodes -keyout <key> -out <cert> -subj /CN=<name> -days 2
#include "formats/zip/SBZipStrongEncryption.h"

#include "tests/formats/zip/StrongTestKit.h"
#include "tests/formats/zip/ZipTestKit.h"
#include "tests/support/TestLibCrypto.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace kv {
namespace {

using test::BuildEntry;
using test::CertId;
using test::Encrypt;
using test::Put16;
using test::Put32;
using test::RawDeflate;
using test::RawInflate;
using test::TEncryptOptions;
using test::THeaderPlan;
using test::TRecipient;
using test::TZipItem;

// ---------------------------------------------------------------------------
// Helpers

struct TDecryptResult {
    int error = 0;
    bool fatal = false;
    ByteArray plain;
};

struct TDecryptOptions {
    std::string password{};    // handed to CheckPassword, or to the unit
    bool checkFirst = true;    // CheckPassword before the data
    bool cert = false;         // CheckPassword's Cert
    std::int64_t fileSize = 0; // for headers without IV
    std::uint32_t fileCrc = 0;
    std::size_t slice = 1000;
    TSBZipPrivateKeyNeededEvent keyNeeded{};
    TElZipArchiveDirectoryEntry* entry = nullptr;
};

// Runs the whole contract; a CheckPassword that answers false is error -1.
TDecryptResult Decrypt(const ByteArray& data, const TDecryptOptions& o) {
    TDecryptResult r;
    TElZipStrongEncryptionDecryptingUnit unit;
    unit.SetFileSize(o.fileSize);
    unit.SetFileCRC32(o.fileCrc);
    unit.OnPrivateKeyNeeded = o.keyNeeded;
    unit.SetProcessingEntry(o.entry);
    unit.SetOutputEvent([&](TObject*, const std::uint8_t* b, std::int32_t i, std::int32_t n) {
        r.plain.insert(r.plain.end(), b + i, b + i + n);
    });
    try {
        unit.InitializeProcessing();
        std::size_t pos = 0;
        if (o.checkFirst) {
            TElMemoryStream stream(data);
            if (!unit.CheckPassword(stream, o.password, static_cast<std::int64_t>(data.size()), o.cert)) {
                EXPECT_EQ(stream.Position(), 0);
                r.error = -1;
                return r;
            }
            pos = static_cast<std::size_t>(stream.Position());
            EXPECT_EQ(unit.TotalAesSize(), static_cast<std::int64_t>(pos));
        } else {
            unit.SetPassword(o.password);
        }
        for (; pos < data.size(); pos += o.slice)
            unit.ProcessBlock(data.data(), static_cast<std::int32_t>(pos),
                              static_cast<std::int32_t>(std::min(o.slice, data.size() - pos)));
        unit.FinalizeProcessing();
    } catch (const EElZipFatalError& e) {
        r.error = e.ErrorCode();
        r.fatal = true;
    } catch (const EElZipError& e) {
        r.error = e.ErrorCode();
    }
    return r;
}

// The 0x0017 extra field of a password-only entry.
ByteArray StrongExtra(std::uint16_t alg, std::uint16_t bits, std::uint16_t flags) {
    ByteArray e;
    for (std::uint16_t v : {std::uint16_t{0x0017}, std::uint16_t{12}, std::uint16_t{2}, alg, bits, flags}) {
        e.push_back(static_cast<std::uint8_t>(v));
        e.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    e.insert(e.end(), 4, 0);
    return e;
}

// A one-entry archive holding the entry as our unit encrypts it (method 0 or 8).
TZipItem StrongItem(const std::string& name, const ByteArray& plain, std::uint16_t method,
                    const TEncryptOptions& o) {
    TZipItem it;
    it.name = name;
    it.version = 51;
    it.flags = ZIP_GENERAL_FLAG_ENCRYPTED | ZIP_GENERAL_FLAG_STRONG_ENCRYPTION;
    it.method = method;
    it.crc = test::Crc32Of(plain);
    it.usize = plain.size();
    const std::int32_t bits = o.bits ? o.bits : StrongDefaultKeyBits(o.alg);
    it.extra = StrongExtra(o.alg, static_cast<std::uint16_t>(bits),
                           o.tripleDes ? (kStrongFlag3Des | kStrongFlagPassword) : kStrongFlagPassword);
    it.data = Encrypt(method == 8 ? RawDeflate(plain) : plain, o);
    return it;
}

// Decrypts, unpacks and answers whether the CRC-32 matched, as a reader does.
bool ExtractsWithCrc(const TZipItem& it, const std::string& password, int* error = nullptr) {
    const TDecryptResult r = Decrypt(
        it.data, {.password = password, .fileSize = static_cast<std::int64_t>(it.usize), .fileCrc = it.crc});
    if (error) *error = r.error;
    if (r.error != 0) return false;
    std::optional<ByteArray> plain = it.method == 8 ? RawInflate(r.plain, it.usize) : r.plain;
    return plain && plain->size() == it.usize && test::Crc32Of(*plain) == it.crc;
}

class StrongEncryption : public test::TRecipientTest {
protected:
    // A handler that loads Who's certificate, with its key unless told otherwise.
    static TSBZipPrivateKeyNeededEvent LoadKeyOf(const char* who, bool withKey = true, int* calls = nullptr) {
        return [who, withKey, calls](TObject*, void*, TElX509Certificate& c) {
            if (calls) ++*calls;
            ASSERT_TRUE(c.LoadFromFile(Cert(who)));
            if (withKey) {
                ASSERT_TRUE(c.LoadKeyFromFile(Key(who)));
            }
        };
    }

    test::TTempFolder tmp;
};

// ---------------------------------------------------------------------------
// Our entries against 7-Zip and against our reader

TEST_F(StrongEncryption, OurAesEntriesPass7ZipTestAndOurReader) {
    const std::map<std::string, ByteArray> files = {
        {"text.txt", test::TextBytes(3000)},
        {"random.bin", test::RandomBytes(70001, 5)},
        {"empty", {}},
        {"block.bin", test::RandomBytes(32, 9)}, // a whole number of blocks: a full padding block follows
    };
    for (std::uint16_t alg : {kZipAlgAes128, kZipAlgAes192, kZipAlgAes256}) {
        for (bool tripleDes : {false, true}) {
            for (std::uint16_t method : {std::uint16_t{0}, std::uint16_t{8}}) {
                const TEncryptOptions o{.alg = alg, .tripleDes = tripleDes};
                std::vector<TZipItem> items;
                for (const auto& [name, data] : files)
                    items.push_back(StrongItem(name, data, method, o));
                const std::string label =
                    std::to_string(alg) + (tripleDes ? "-3des-" : "-") + std::to_string(method);
                const auto zip = tmp.Path() / (label + ".zip");
                test::WriteBytes(zip, test::BuildZip(items));
                // 7-Zip takes random data wrapped with the file's own AES only, not with 3DES.
                if (!tripleDes) {
                    std::string log;
                    EXPECT_EQ(test::RunTool({"7z", "t", "-pOur password", zip.string()}, &log), 0)
                        << label << log;
                    EXPECT_NE(test::RunTool({"7z", "t", "-pnot it", zip.string()}, &log), 0) << label;
                }
                for (const TZipItem& it : items)
                    EXPECT_TRUE(ExtractsWithCrc(it, "Our password")) << label << " " << it.name;
            }
        }
    }
}

TEST_F(StrongEncryption, EveryCipherRoundTripsAndAFlippedBlockFailsTheCrc) {
    struct Row {
        std::uint16_t alg;
        std::int32_t bits;
    };
    const Row rows[] = {
        {kZipAlgDes, 0},     {kZipAlgRc2Old, 0},    {kZipAlgRc2, 0},      {kZipAlgRc2, 128},
        {kZipAlg3Des168, 0}, {kZipAlg3Des112, 0},   {kZipAlgBlowfish, 0}, {kZipAlgBlowfish, 256},
        {kZipAlgTwofish, 0}, {kZipAlgTwofish, 256}, {kZipAlgRc4, 0},      {kZipAlgRc4, 40},
        {kZipAlgAes128, 0},  {kZipAlgAes256, 0},
    };
    const ByteArray plain = test::TextBytes(500);
    for (const Row& row : rows) {
        for (bool tripleDes : {false, true}) {
            for (std::uint16_t method : {std::uint16_t{0}, std::uint16_t{8}}) {
                const std::string label = std::to_string(row.alg) + "/" + std::to_string(row.bits) +
                                          (tripleDes ? " 3des " : " ") + std::to_string(method);
                TZipItem it = StrongItem("x", plain, method,
                                         {.alg = row.alg, .bits = row.bits, .tripleDes = tripleDes});
                EXPECT_TRUE(ExtractsWithCrc(it, "Our password")) << label;
                int error = 0;
                EXPECT_FALSE(ExtractsWithCrc(it, "Our passwort", &error)) << label;
                EXPECT_EQ(error, -1) << label;
                // The cipher alone cannot tell a changed block: only the CRC (or the
                // unpacker) notices, and nothing crashes.
                TZipItem flipped = it;
                flipped.data[flipped.data.size() / 2] ^= 0x10;
                EXPECT_FALSE(ExtractsWithCrc(flipped, "Our password")) << label;
            }
        }
    }
}

TEST_F(StrongEncryption, EncryptingUnitRefusesWhatItCannotWrite) {
    struct Row {
        TEncryptOptions o;
        int error;
    };
    const Row rows[] = {
        {{.alg = 0x1234}, SInvalidEncryptionAlgorithm},
        {{.alg = kZipAlgAes128, .bits = 192}, SInvalidKeySize},
        {{.alg = kZipAlgTwofish, .bits = 192}, SInvalidKeySize},
        {{.alg = kZipAlgRc4, .bits = 328}, SInvalidKeySize},
        {{.alg = kZipAlgAes128, .password = ""}, SInvalidPassword},
    };
    for (const Row& row : rows) {
        int error = 0;
        try {
            Encrypt(test::TextBytes(2), row.o);
        } catch (const EElZipError& e) {
            error = e.ErrorCode();
        }
        EXPECT_EQ(error, row.error) << row.o.alg << "/" << row.o.bits;
    }
    EXPECT_THROW(DeriveKey({1, 2}, 321), EElZipError);
    EXPECT_EQ(DeriveKey({1, 2}, 320).size(), 40u);
}

TEST_F(StrongEncryption, PasswordsThroughCheckAndThroughTheHandler) {
    const ByteArray plain = test::TextBytes(50);
    const ByteArray data = Encrypt(plain, {.alg = kZipAlgAes192, .password = "Пароль"});
    // CheckPassword: a wrong one leaves the stream where it was.
    EXPECT_EQ(Decrypt(data, {.password = "Пароль"}).plain, plain);
    EXPECT_EQ(Decrypt(data, {.password = "Парол"}).error, -1);
    EXPECT_EQ(Decrypt(data, {.password = ""}).error, -1); // neither password nor certificate: nothing read
    // ProcessBlock alone: the unit's password, or the message by what was given.
    EXPECT_EQ(Decrypt(data, {.password = "Пароль", .checkFirst = false, .slice = 7}).plain, plain);
    EXPECT_EQ(Decrypt(data, {.password = "wrong", .checkFirst = false}).error, SInvalidPassword);
    EXPECT_EQ(Decrypt(data, {.checkFirst = false}).error, SDecryptionFailedNoPassword);

    // The handler is asked once when the unit has no password.
    TElZipStrongEncryptionDecryptingUnit unit;
    int asked = 0;
    unit.OnPasswordNeeded = [&](TObject*, void*, std::string& pw, bool&) {
        ++asked;
        pw = "Пароль";
    };
    ByteArray out;
    unit.SetOutputEvent([&](TObject*, const std::uint8_t* b, std::int32_t i, std::int32_t n) {
        out.insert(out.end(), b + i, b + i + n);
    });
    unit.InitializeProcessing();
    unit.ProcessBlock(data.data(), 0, static_cast<std::int32_t>(data.size()));
    unit.FinalizeProcessing();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(out, plain);

    // A unit used again keeps the master key of the last entry and opens the next without
    // asking; the CRC of a concrete unit reads 0 after a run.
    const ByteArray second = Encrypt(test::TextBytes(3), {.alg = kZipAlgAes192, .password = "Пароль"});
    out.clear();
    unit.InitializeProcessing();
    unit.ProcessBlock(second.data(), 0, static_cast<std::int32_t>(second.size()));
    unit.FinalizeProcessing();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(out, test::TextBytes(3));
    EXPECT_EQ(unit.CRC32(), 0u);
}

TEST_F(StrongEncryption, HeadersWithoutIvUseCrcAndSize) {
    const ByteArray plain = test::TextBytes(20);
    for (std::uint16_t alg : {kZipAlgAes128, kZipAlg3Des168, kZipAlgRc4}) {
        THeaderPlan s{.alg = alg,
                      .bitLen = static_cast<std::uint16_t>(alg == kZipAlg3Des168 ? 168 : 128),
                      .withIv = false,
                      .crc = 0xCAFEF00D,
                      .size = 0x123456789ull};
        const ByteArray data = BuildEntry(s, plain);
        TDecryptResult r =
            Decrypt(data, {.password = "pw", .fileSize = 0x123456789ll, .fileCrc = 0xCAFEF00D});
        EXPECT_EQ(r.error, 0) << alg;
        EXPECT_EQ(r.plain, plain) << alg;
        EXPECT_EQ(Decrypt(data, {.password = "pw", .fileSize = 0x123456789ll, .fileCrc = 0xCAFEF00E}).error,
                  -1)
            << alg;
        EXPECT_EQ(Decrypt(data, {.password = "pw", .fileSize = 0x23456789ll, .fileCrc = 0xCAFEF00D}).error,
                  -1)
            << alg;
    }
}

// ---------------------------------------------------------------------------
// Certificates

TEST_F(StrongEncryption, RecipientCertificatesOpenWithTheirPrivateKey) {
    const ByteArray plain = test::TextBytes(40);
    for (bool oaep : {true, false}) {
        for (std::uint16_t flags : {std::uint16_t{0x0002}, std::uint16_t{0x4002}}) {
            THeaderPlan s{.flags = static_cast<std::uint16_t>(flags | (oaep ? 0 : kStrongFlagPkcs1)),
                          .recipients = {{.certFile = Cert("bob"), .oaep = oaep},
                                         {.certFile = Cert("alice"), .oaep = oaep}}};
            const ByteArray data = BuildEntry(s, plain);
            const std::string label = std::string(oaep ? "OAEP " : "PKCS#1 ") + std::to_string(flags);
            int calls = 0;
            TDecryptResult r =
                Decrypt(data, {.checkFirst = false, .keyNeeded = LoadKeyOf("alice", true, &calls)});
            EXPECT_EQ(r.error, 0) << label;
            EXPECT_EQ(r.plain, plain) << label;
            EXPECT_EQ(calls, 1) << label;
            // Through CheckPassword with the certificate switch and no password.
            r = Decrypt(data, {.cert = true, .keyNeeded = LoadKeyOf("bob")});
            EXPECT_EQ(r.plain, plain) << label;

            struct Case {
                const char* what;
                TSBZipPrivateKeyNeededEvent handler;
                int error;
            };
            const Case cases[] = {
                {"no handler", nullptr, SDecryptionFailedNoCertificate},
                {"listed certificate without its key", LoadKeyOf("alice", false), SInvalidRecipientKey},
            };
            for (const Case& c : cases) {
                EXPECT_EQ(Decrypt(data, {.checkFirst = false, .keyNeeded = c.handler}).error, c.error)
                    << label << " " << c.what;
                EXPECT_EQ(Decrypt(data, {.cert = true, .keyNeeded = c.handler}).error, -1)
                    << label << " " << c.what;
            }
        }
    }
}

TEST_F(StrongEncryption, AnotherKeyIsNotARecipient) {
    // The entry is for Alice only; Bob's certificate with its key opens nothing.
    THeaderPlan s{.flags = kStrongFlagCertificates, .recipients = {{.certFile = Cert("alice")}}};
    const ByteArray data = BuildEntry(s, test::TextBytes(5));
    EXPECT_EQ(Decrypt(data, {.checkFirst = false, .keyNeeded = LoadKeyOf("bob")}).error,
              SDecryptionFailedNoCertificate);
    EXPECT_EQ(Decrypt(data, {.cert = true, .keyNeeded = LoadKeyOf("bob")}).error, -1);
    // A key that does not belong to the certificate is not taken.
    TElX509Certificate c;
    ASSERT_TRUE(c.LoadFromFile(Cert("alice")));
    EXPECT_FALSE(c.LoadKeyFromFile(Key("bob")));
    EXPECT_FALSE(c.PrivateKeyExists());
    EXPECT_FALSE(c.LoadFromFile(Key("bob")));
}

TEST_F(StrongEncryption, PasswordOrCertificateEntries) {
    // Flags 0x0003: either opens it; a wrong password then also tries the certificate.
    THeaderPlan s{.flags = kStrongFlagPassword | kStrongFlagCertificates,
                  .recipients = {{.certFile = Cert("alice")}}};
    const ByteArray plain = test::TextBytes(9);
    s.password = "unused"; // the master key is random, so no password opens it here
    const ByteArray data = BuildEntry(s, plain);
    int calls = 0;
    EXPECT_EQ(Decrypt(data, {.password = "wrong", .keyNeeded = LoadKeyOf("alice", true, &calls)}).plain,
              plain);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(Decrypt(data, {.password = "wrong"}).error, -1);
    EXPECT_EQ(Decrypt(data, {.checkFirst = false}).error, SDecryptionFailedNoCertificate);
    EXPECT_EQ(Decrypt(data, {.password = "wrong", .checkFirst = false}).error,
              SDecryptionFailedNoCertificate);
}

TEST_F(StrongEncryption, CertificateIdentifierIsTheHashOfTheKeyInfo) {
    const std::string pub = tmp.Str() + "/pub.pem";
    const std::string der = tmp.Str() + "/pub.der";
    ASSERT_EQ(test::RunTool({"openssl", "x509", "-in", Cert("alice"), "-pubkey", "-noout", "-out", pub}), 0);
    ASSERT_EQ(test::RunTool({"openssl", "pkey", "-pubin", "-in", pub, "-outform", "DER", "-out", der}), 0);
    const ByteArray info = test::ReadBytes(der);
    ByteArray digest(20);
    unsigned int len = 0;
    ASSERT_EQ(test::TestLibCrypto().EVP_Digest(info.data(), info.size(), digest.data(), &len,
                                               test::TestLibCrypto().EVP_sha1(), nullptr),
              1);
    EXPECT_EQ(CertId(Cert("alice")), digest);
    EXPECT_NE(CertId(Cert("bob")), digest);
    TElX509Certificate empty;
    EXPECT_TRUE(empty.GetZIPCertIdentifier().empty());
}

// ---------------------------------------------------------------------------
// Damaged headers

TEST_F(StrongEncryption, DamagedHeadersGiveTheirErrors) {
    const ByteArray plain = test::TextBytes(4);
    const auto set16 = [](std::size_t at, std::uint16_t v) {
        return [at, v](ByteArray& h) {
            h[at] = static_cast<std::uint8_t>(v);
            h[at + 1] = static_cast<std::uint8_t>(v >> 8);
        };
    };
    // Header offsets with a 16-byte IV: Size 18, Format 22, AlgID 24, BitLen 26, Flags 28,
    // ErdSize 30, Erd 32.. (80 bytes for AES), RCount 112, VSize 116.
    struct Case {
        const char* what;
        THeaderPlan plan;
        int error;
        bool fatal = false;
    };
    const Case cases[] = {
        {"format 4", {.format = 4}, SInvalidEncryptedData},
        {"header above 64 KiB", {.damage = [](ByteArray& h) { h[20] = 1; }}, SInvalidEncryptedData},
        {"random data beyond the header", {.damage = set16(30, 0x4000)}, SInvalidEncryptedData},
        {"validation data beyond the header", {.damage = set16(116, 300)}, SInvalidEncryptedData},
        {"validation data too short to hold a CRC",
         {.alg = kZipAlgRc4, .bitLen = 128, .vSize = 3},
         SInvalidEncryptedData},
        {"bytes after the validation data",
         {.damage =
              [](ByteArray& h) {
                  h.push_back(0);
                  h[18]++;
              }},
         SInvalidEncryptedData},
        {"recipients beyond the header",
         {.damage = [](ByteArray& h) { h[112] = 200; }},
         SInvalidEncryptedData},
        // The header's Size (at 18) ending it 22 + Size bytes in: inside a 2- or a 4-byte value.
        {"header ending inside the validation size", {.damage = set16(18, 117 - 22)}, SInvalidEncryptedData},
        {"header ending inside the recipient count", {.damage = set16(18, 114 - 22)}, SInvalidEncryptedData},
        {"key size above 320", {.damage = set16(26, 336)}, SInvalidKeySize},
        {"key size not for the cipher", {.damage = set16(26, 64)}, SInvalidEncryptedData},
        {"unknown algorithm", {.damage = set16(24, 0x6611)}, SDecryptionFailed},
        {"3DES-112 with 112 bits", {.alg = kZipAlg3Des112, .bitLen = 112}, 0},
        {"3DES with 168 bits", {.alg = kZipAlg3Des168, .bitLen = 168}, 0},
        {"bad key blob",
         {.flags = kStrongFlagCertificates, .recipients = {{.certFile = Cert("alice"), .blobType = 0x202}}},
         SInvalidEncryptedData,
         true},
    };
    for (const Case& c : cases) {
        const ByteArray data = BuildEntry(c.plan, plain);
        for (bool checkFirst : {true, false}) {
            const TDecryptResult r =
                Decrypt(data, {.password = "pw", .checkFirst = checkFirst, .cert = true, .slice = 5});
            EXPECT_EQ(r.error, c.error) << c.what << (checkFirst ? " (check)" : " (blocks)");
            EXPECT_EQ(r.fatal, c.fatal) << c.what;
            if (c.error == 0) {
                EXPECT_EQ(r.plain, plain) << c.what;
            }
        }
    }
}

TEST_F(StrongEncryption, HeaderMustAgreeWithTheEntry) {
    const ByteArray data = Encrypt(test::TextBytes(3), {.alg = kZipAlgAes256});
    TElZipArchiveDirectoryEntry entry;
    entry.StrongEncryptionInfo().SetEncryptionAlgorithm(kZipAlgAes256);
    EXPECT_EQ(Decrypt(data, {.password = "Our password", .entry = &entry}).error, 0);
    entry.StrongEncryptionInfo().SetKeyLength(128);
    EXPECT_EQ(Decrypt(data, {.password = "Our password", .entry = &entry}).error, SInvalidEncryptedData);
    entry.StrongEncryptionInfo().SetEncryptionAlgorithm(kZipAlgAes128);
    EXPECT_EQ(Decrypt(data, {.password = "Our password", .checkFirst = false, .entry = &entry}).error,
              SInvalidEncryptedData);
}

TEST_F(StrongEncryption, TruncatedAndRandomEntriesFailCleanly) {
    const ByteArray data = Encrypt(test::TextBytes(30), {.alg = kZipAlgBlowfish});
    // Cut inside the header, inside the data, and off a block boundary.
    for (std::size_t keep :
         {std::size_t{1}, std::size_t{20}, std::size_t{150}, data.size() - 8, data.size() - 3}) {
        const ByteArray cut(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(keep));
        const TDecryptResult viaCheck = Decrypt(cut, {.password = "Our password"});
        const TDecryptResult viaBlocks = Decrypt(cut, {.password = "Our password", .checkFirst = false});
        EXPECT_NE(viaCheck.error, 0) << keep;
        EXPECT_NE(viaBlocks.error, 0) << keep;
    }
    for (std::uint32_t seed = 1; seed <= 60; ++seed) {
        ByteArray junk = test::RandomBytes(40 + seed * 37, seed);
        if (seed % 3 == 0) {
            junk[0] = 16; // a plausible IV size and a small header
            junk[1] = 0;
            junk[18] = static_cast<std::uint8_t>(seed);
            junk[19] = junk[20] = junk[21] = 0;
            junk[22] = 3;
            junk[23] = 0;
        }
        for (bool checkFirst : {true, false}) {
            const TDecryptResult r = Decrypt(junk, {.password = "x", .checkFirst = checkFirst, .cert = true});
            EXPECT_NE(r.error, 0) << seed;
        }
    }
}

// ---------------------------------------------------------------------------
// The engine's slot

TEST_F(StrongEncryption, EngineSlotWritesAndReads) {
    const ByteArray plain = test::TextBytes(100);
    TZipEncryptionSlot writer;
    ASSERT_TRUE(StartStrongEncryption(writer, kZipAlgTwofish, 256, "slot", nullptr));
    ASSERT_TRUE(writer.Process(plain.data(), static_cast<std::int32_t>(plain.size())));
    ASSERT_TRUE(writer.Finish());
    const ByteArray data = writer.TmpBuffer;

    TZipEncryptionSlot reader;
    ASSERT_TRUE(StartStrongDecryption(reader, "", static_cast<std::int64_t>(plain.size()),
                                      test::Crc32Of(plain), nullptr, nullptr));
    TElMemoryStream stream(data);
    EXPECT_FALSE(CheckStrongPassword(reader, stream, "wrong", static_cast<std::int64_t>(data.size()), false));
    EXPECT_FALSE(reader.aeserror);
    ASSERT_TRUE(CheckStrongPassword(reader, stream, "slot", static_cast<std::int64_t>(data.size()), false));
    EXPECT_EQ(stream.Position(), reader.totalaessize);
    ByteArray rest(data.begin() + reader.totalaessize, data.end());
    ASSERT_TRUE(reader.Process(rest.data(), static_cast<std::int32_t>(rest.size())));
    ASSERT_TRUE(reader.Finish());
    EXPECT_EQ(reader.TmpBuffer, plain);

    // A damaged header is reported through the error flag, never thrown.
    ByteArray bad = data;
    bad[22] = 9;
    TElMemoryStream badStream(bad);
    ASSERT_TRUE(StartStrongDecryption(reader, "", 0, 0, nullptr, nullptr));
    EXPECT_FALSE(
        CheckStrongPassword(reader, badStream, "slot", static_cast<std::int64_t>(bad.size()), false));
    EXPECT_TRUE(reader.aeserror);
}

} // namespace
} // namespace kv
