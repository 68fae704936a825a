// Strong-encryption entries built for tests: raw deflate, little-endian appends, RSA-wrapped
// keys for a certificate, and a decryption header built field by field for the cases our
// encrypting unit never writes (no IV, recipients, damaged fields).
#pragma once

#include "formats/zip/SBZipStrongEncryption.h"
#include "tests/formats/zip/ZipTestKit.h"
#include "tests/support/TestLibCrypto.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kv::test {

inline ByteArray RawDeflate(const ByteArray& in) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    ByteArray out(deflateBound(&z, static_cast<uLong>(in.size())) + 16);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Empty optional when the data is not a complete raw deflate stream.
inline std::optional<ByteArray> RawInflate(const ByteArray& in, std::size_t expected) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
    ByteArray out(expected + 64);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

// Entry data of Plain as our encrypting unit writes it, handed over in slices.
struct TEncryptOptions {
    std::uint16_t alg = kZipAlgAes128;
    std::int32_t bits = 0;
    bool tripleDes = true;
    std::string password = "Our password";
};

inline ByteArray Encrypt(const ByteArray& plain, const TEncryptOptions& o, std::size_t slice = 4099) {
    TElZipStrongEncryptionEncryptingUnit unit;
    unit.SetEncryptionAlgorithm(o.alg);
    unit.SetEncryptionKeySize(o.bits);
    unit.SetUseTripleDES(o.tripleDes);
    unit.SetPassword(o.password);
    ByteArray out;
    unit.SetOutputEvent([&](TObject*, const std::uint8_t* b, std::int32_t i, std::int32_t n) {
        out.insert(out.end(), b + i, b + i + n);
    });
    unit.InitializeProcessing();
    for (std::size_t pos = 0; pos < plain.size(); pos += slice)
        unit.ProcessBlock(plain.data(), static_cast<std::int32_t>(pos),
                          static_cast<std::int32_t>(std::min(slice, plain.size() - pos)));
    unit.FinalizeProcessing();
    return out;
}

// ---------------------------------------------------------------------------
// A decryption header built here field by field, for the cases our unit never writes: no IV,
// recipients, damaged fields.

struct TRecipient {
    std::string certFile{};
    bool oaep = true;
    ByteArray hashOverride{}; // instead of the certificate's identifier
    std::uint32_t blobType = 0x00000201;
};

struct THeaderPlan {
    std::uint16_t alg = kZipAlgAes256;
    std::uint16_t bitLen = 256;
    std::uint16_t flags = kStrongFlagPassword;
    bool withIv = true;
    std::string password = "pw";
    std::vector<TRecipient> recipients{};
    std::uint32_t crc = 0x12345678;
    std::uint64_t size = 1000;
    std::uint16_t vSize = 16;
    std::uint16_t format = 3;
    std::function<void(ByteArray& header)> damage{}; // applied to the finished header
};

inline ByteArray RsaEncryptFor(const std::string& certFile, const ByteArray& key, bool oaep) {
    FILE* f = std::fopen(certFile.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (!f) return {};
    X509* cert = TestLibCrypto().PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    EVP_PKEY_CTX* ctx = TestLibCrypto().EVP_PKEY_CTX_new(TestLibCrypto().X509_get0_pubkey(cert), nullptr);
    TestLibCrypto().EVP_PKEY_encrypt_init(ctx);
    TestLibCrypto().EVP_PKEY_CTX_set_rsa_padding(ctx, oaep ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING);
    std::size_t len = 0;
    TestLibCrypto().EVP_PKEY_encrypt(ctx, nullptr, &len, key.data(), key.size());
    ByteArray out(len);
    EXPECT_EQ(TestLibCrypto().EVP_PKEY_encrypt(ctx, out.data(), &len, key.data(), key.size()), 1);
    out.resize(len);
    TestLibCrypto().EVP_PKEY_CTX_free(ctx);
    TestLibCrypto().X509_free(cert);
    return out;
}

inline ByteArray CertId(const std::string& certFile) {
    TElX509Certificate c;
    EXPECT_TRUE(c.LoadFromFile(certFile));
    return c.GetZIPCertIdentifier();
}

inline void Put16(ByteArray& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void Put32(ByteArray& b, std::uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}

// Header and encrypted data of Plain.
inline ByteArray BuildEntry(const THeaderPlan& s, const ByteArray& plain) {
    const std::int32_t keyBits = s.bitLen == 168 ? 192 : s.bitLen == 112 ? 128 : s.bitLen;
    const bool tripleDes = (s.flags & kStrongFlag3Des) != 0;
    auto fileCipher = TZipStrongCipher::Create(s.alg);
    auto erdCipher = TZipStrongCipher::Create(tripleDes ? kZipAlg3Des168 : s.alg);
    const std::size_t block = fileCipher->BlockSize();
    const ByteArray iv = s.withIv ? RandomBytes(16, s.crc) : ByteArray();
    ByteArray ivForm = iv;
    if (!s.withIv) {
        Put32(ivForm, s.crc);
        Put32(ivForm, static_cast<std::uint32_t>(s.size));
        Put32(ivForm, static_cast<std::uint32_t>(s.size >> 32));
    }
    const auto fit = [](ByteArray b, std::size_t n) {
        b.resize(n, 0);
        return b;
    };
    const ByteArray random = RandomBytes(64, 7);
    const std::size_t masterBytes = tripleDes ? 24 : static_cast<std::size_t>(keyBits / 8);
    const ByteArray master = s.recipients.empty() ? DeriveKey(ByteArray(s.password.begin(), s.password.end()),
                                                              tripleDes ? 192 : keyBits)
                                                  : RandomBytes(masterBytes, 99);
    ByteArray erd;
    erdCipher->Start(true,
                     ByteArray(master.begin(), master.begin() + static_cast<std::ptrdiff_t>(masterBytes)),
                     fit(ivForm, erdCipher->BlockSize()), true);
    erdCipher->Update(random.data(), random.size(), erd);
    erdCipher->Finish(erd);
    ByteArray seed = ivForm;
    seed.insert(seed.end(), random.begin(), random.end());
    fileCipher->Start(true, DeriveKey(seed, keyBits), fit(ivForm, block), true);
    ByteArray check = RandomBytes(s.vSize >= 4 ? s.vSize - 4u : s.vSize, 3);
    if (s.vSize >= 4) Put32(check, Crc32Of(check));
    ByteArray vdata;
    fileCipher->Update(check.data(), check.size(), vdata);
    ByteArray data;
    fileCipher->Update(plain.data(), plain.size(), data);
    fileCipher->Finish(data);

    ByteArray body; // from Format on
    Put16(body, s.format);
    Put16(body, s.alg);
    Put16(body, s.bitLen);
    Put16(body, s.flags);
    Put16(body, static_cast<std::uint32_t>(erd.size()));
    body.insert(body.end(), erd.begin(), erd.end());
    Put32(body, static_cast<std::uint32_t>(s.recipients.size()));
    if (!s.recipients.empty()) {
        Put16(body, 0x8004);
        Put16(body, 20);
        for (const TRecipient& r : s.recipients) {
            ByteArray hash = r.hashOverride.empty() ? CertId(r.certFile) : r.hashOverride;
            ByteArray blob;
            Put32(blob, r.blobType);
            Put32(blob, tripleDes ? kZipAlg3Des168 : s.alg);
            Put32(blob, 0x0000A400);
            const ByteArray wrapped = RsaEncryptFor(r.certFile, master, r.oaep);
            blob.insert(blob.end(), wrapped.rbegin(), wrapped.rend());
            Put16(body, static_cast<std::uint32_t>(hash.size() + blob.size()));
            body.insert(body.end(), hash.begin(), hash.end());
            body.insert(body.end(), blob.begin(), blob.end());
        }
    }
    Put16(body, s.vSize);
    body.insert(body.end(), vdata.begin(), vdata.end());
    ByteArray header;
    Put16(header, static_cast<std::uint32_t>(iv.size()));
    header.insert(header.end(), iv.begin(), iv.end());
    Put32(header, static_cast<std::uint32_t>(body.size()));
    header.insert(header.end(), body.begin(), body.end());
    if (s.damage) s.damage(header);
    header.insert(header.end(), data.begin(), data.end());
    return header;
}

// Key pairs with self-signed certificates of two recipients, "alice" and "bob", made with
//   openssl req -x509 -newkey rsa:2048 -nodes -keyout <key> -out <cert> -subj /CN=<name> -days 2
class TRecipientKeys {
public:
    TRecipientKeys() {
        for (const char* who : {"alice", "bob"}) {
            std::string log;
            EXPECT_EQ(RunTool({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                               Key(who), "-out", Cert(who), "-subj", std::string("/CN=") + who, "-days", "2"},
                              &log),
                      0)
                << log;
        }
    }
    std::string Cert(const char* who) const { return fFolder.Str() + "/" + who + ".pem"; }
    std::string Key(const char* who) const { return fFolder.Str() + "/" + who + ".key"; }

private:
    TTempFolder fFolder;
};

// A fixture whose test suite shares the two recipients' keys.
class TRecipientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { keys = new TRecipientKeys(); }
    static void TearDownTestSuite() {
        delete keys;
        keys = nullptr;
    }
    static std::string Cert(const char* who) { return keys->Cert(who); }
    static std::string Key(const char* who) { return keys->Key(who); }

    static inline TRecipientKeys* keys = nullptr;
};

} // namespace kv::test
