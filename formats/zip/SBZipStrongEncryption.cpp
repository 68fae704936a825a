/*
 * Encrypts and decrypts ZIP entries in PKWARE's strong-encryption layout, where a decryption
 * header precedes the entry data. A master key, derived from the password or unwrapped with a
 * recipient's RSA key, opens random data in that header, and this with the IV gives the file key.
 * Decryption gathers the header across input blocks, parses it, proves the key on the validation
 * data and then streams the rest through the same cipher object. Encryption writes a password-only
 * header first. The cipher base class does buffering and padding for the library wrappers, and
 * slot functions start the units and collect output in TmpBuffer.
 */
#include "formats/zip/SBZipStrongEncryption.h"

#include "engine/nbkBaseUtils.h"
#include "engine/nbkZipRecord.h"
#include "platform/Crypto.h"

#include <openssl/core_names.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

namespace kv {

using platform::LibCrypto;
using platform::LibGcrypt;
using platform::SecureZero;
using platform::TLibCrypto;

namespace {

// Wipes key material when it goes out of scope.
struct TKeyWiper {
    // Held by reference, so the array must be declared before its wiper and outlive it. What gets
    // cleared is the content the array has at scope exit, also when an exception ends the scope.
    ByteArray& key;
    ~TKeyWiper() {
        if (!key.empty()) SecureZero(key.data(), key.size());
    }
};

// The data pointer of an empty vector may be null, so a zero-length input is hashed through a
// dummy byte instead. The result is 20 bytes or an exception.
ByteArray Sha1(const std::uint8_t* data, std::size_t size) {
    ByteArray digest(20);
    unsigned int len = 0;
    static const std::uint8_t empty = 0;
    if (LibCrypto().EVP_Digest(size ? data : &empty, size, digest.data(), &len, LibCrypto().EVP_sha1(),
                               nullptr) != 1 ||
        len != 20)
        throw EElZipError(SInternalError);
    return digest;
}

// A size of 0 gives an empty array without a call to the generator. The size must fit an int,
// because that is what RAND_bytes takes.
ByteArray RandomData(std::size_t size) {
    ByteArray b(size);
    if (size > 0 && LibCrypto().RAND_bytes(b.data(), static_cast<int>(size)) != 1)
        throw EElZipError(SInternalError);
    return b;
}

// The register starts at all ones and is inverted at the end, as the ZIP CRC-32 demands.
// InitializeFileDecryption and SendHeaders must agree on this value.
std::uint32_t Crc32Of(const std::uint8_t* data, std::size_t size) {
    std::uint32_t c = 0xFFFFFFFF;
    Crc32_buf(data, size, c);
    return ~c;
}

// Cuts or zero-pads to the wanted length: 12 bytes fitted to 16 gain four zeros, 16 fitted to 8
// lose the last eight. It works on its own copy, so the caller's array keeps its length.
ByteArray Fitted(ByteArray bytes, std::size_t size) {
    bytes.resize(size, 0);
    return bytes;
}

// ---------------------------------------------------------------------------
// Cipher libraries

// A library context of our own with the default and the legacy provider, so that the legacy
// ciphers are available here without changing what the rest of the process gets.
class TCipherContext {
public:
    // A failed step leaves its pointer null and raises nothing here. If a provider did not load,
    // its ciphers cannot be fetched from this context, and Make reports that by returning null.
    TCipherContext() {
        fCtx = LibCrypto().OSSL_LIB_CTX_new();
        if (!fCtx) return;
        fDefault = LibCrypto().OSSL_PROVIDER_load(fCtx, "default");
        fLegacy = LibCrypto().OSSL_PROVIDER_load(fCtx, "legacy");
    }
    // The providers belong to the context, so they are unloaded before it is freed.
    ~TCipherContext() {
        if (fLegacy) LibCrypto().OSSL_PROVIDER_unload(fLegacy);
        if (fDefault) LibCrypto().OSSL_PROVIDER_unload(fDefault);
        if (fCtx) LibCrypto().OSSL_LIB_CTX_free(fCtx);
    }
    TCipherContext(const TCipherContext&) = delete;
    TCipherContext& operator=(const TCipherContext&) = delete;
    OSSL_LIB_CTX* Get() const { return fCtx; }

private:
    OSSL_LIB_CTX* fCtx = nullptr;
    OSSL_PROVIDER* fDefault = nullptr;
    OSSL_PROVIDER* fLegacy = nullptr;
};

// Built on the first call, thread-safe as a function-local static, and shared by the OpenSSL
// ciphers until the process ends.
OSSL_LIB_CTX* CipherContext() {
    static TCipherContext context;
    return context.Get();
}

// Runs one OpenSSL cipher for the base class. It owns both the fetched cipher and its context, and
// one object can be started again because Init resets the context.
class TOpenSslCipher : public TZipStrongCipher {
public:
    // Returns null instead of throwing when the cipher cannot be had, so that each caller can
    // choose its own error code. Until the object is built, the cipher has to be freed by hand on
    // failure.
    static std::unique_ptr<TZipStrongCipher> Make(const char* name, bool rc2) {
        EVP_CIPHER* cipher = LibCrypto().EVP_CIPHER_fetch(CipherContext(), name, nullptr);
        if (!cipher) return nullptr;
        EVP_CIPHER_CTX* ctx = LibCrypto().EVP_CIPHER_CTX_new();
        if (!ctx) {
            LibCrypto().EVP_CIPHER_free(cipher);
            return nullptr;
        }
        // A stream cipher such as RC4 reports a block size of 1, which sends the base class down
        // its path without buffering or padding.
        const int block = LibCrypto().EVP_CIPHER_get_block_size(cipher);
        return std::unique_ptr<TZipStrongCipher>(
            new TOpenSslCipher(cipher, ctx, static_cast<std::size_t>(block > 0 ? block : 1), rc2));
    }
    ~TOpenSslCipher() override {
        LibCrypto().EVP_CIPHER_CTX_free(fCtx);
        LibCrypto().EVP_CIPHER_free(fCipher);
    }

protected:
    // The order matters: first the cipher without a key, then key length, RC2 bits and padding,
    // and the key and IV last, since the key schedule depends on the settings before it. A 40-bit
    // RC4 key, for instance, has 5 bytes where the cipher expects 16, so its length must be set
    // before the key is read.
    void Init(bool encrypt, const ByteArray& key, const ByteArray& iv) override {
        const int enc = encrypt ? 1 : 0;
        if (LibCrypto().EVP_CIPHER_CTX_reset(fCtx) != 1 ||
            LibCrypto().EVP_CipherInit_ex2(fCtx, fCipher, nullptr, nullptr, enc, nullptr) != 1)
            Fail();
        if (static_cast<std::size_t>(LibCrypto().EVP_CIPHER_CTX_get_key_length(fCtx)) != key.size() &&
            LibCrypto().EVP_CIPHER_CTX_set_key_length(fCtx, static_cast<int>(key.size())) != 1)
            Fail();
        if (fRc2) {
            // The effective key bits follow the key's length.
            unsigned int bits = static_cast<unsigned int>(key.size() * 8);
            OSSL_PARAM params[] = {
                LibCrypto().OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_RC2_KEYBITS, &bits), OSSL_PARAM_END};
            if (LibCrypto().EVP_CIPHER_CTX_set_params(fCtx, params) != 1) Fail();
        }
        // TZipStrongCipher pads and unpads itself. With OpenSSL's padding on, decryption would
        // hold back a block and the length check in Run would fail.
        LibCrypto().EVP_CIPHER_CTX_set_padding(fCtx, 0);
        if (LibCrypto().EVP_CipherInit_ex2(fCtx, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc,
                                           nullptr) != 1)
            Fail();
    }
    // EVP_CipherUpdate takes an int length, so large input goes in steps of 1 MiB. That step is a
    // multiple of 8 and 16, so splitting leaves whole blocks, and every step must yield as many
    // bytes as it took. The caller passes whole blocks for a block cipher.
    void Run(const std::uint8_t* in, std::uint8_t* out, std::size_t size) override {
        std::size_t done = 0;
        while (done < size) {
            const int step = static_cast<int>(std::min<std::size_t>(size - done, 1 << 20));
            int outl = 0;
            if (LibCrypto().EVP_CipherUpdate(fCtx, out + done, &outl, in + done, step) != 1 || outl != step)
                Fail();
            done += static_cast<std::size_t>(step);
        }
    }

private:
    TOpenSslCipher(EVP_CIPHER* cipher, EVP_CIPHER_CTX* ctx, std::size_t block, bool rc2)
        : TZipStrongCipher(block), fCipher(cipher), fCtx(ctx), fRc2(rc2) {}
    EVP_CIPHER* fCipher;
    EVP_CIPHER_CTX* fCtx;
    bool fRc2;
};

// Sets libgcrypt up once and remembers the outcome, a failure included. The version check has to
// come before other libgcrypt calls, and if something else in the process has already finished the
// initialization, its settings are left alone.
bool GcryptReady() {
    static const bool ready = [] {
        if (!platform::LibGcryptAvailable() || !LibGcrypt().gcry_check_version(GCRYPT_VERSION)) return false;
        if (!LibGcrypt().gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
            LibGcrypt().gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
            LibGcrypt().gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        }
        return true;
    }();
    return ready;
}

// Twofish in CBC mode; libgcrypt offers 128 and 256-bit keys.
class TTwofishCipher : public TZipStrongCipher {
public:
    TTwofishCipher() : TZipStrongCipher(16) {}
    ~TTwofishCipher() override { Close(); }

protected:
    // The direction is not needed here: a libgcrypt handle serves both, and Run picks one from
    // fEncrypt, which Start sets before it calls Init. Closing first lets the same object be
    // started again.
    void Init(bool /*encrypt*/, const ByteArray& key, const ByteArray& iv) override {
        Close();
        const int algo = key.size() == 16   ? GCRY_CIPHER_TWOFISH128
                         : key.size() == 32 ? GCRY_CIPHER_TWOFISH
                                            : 0;
        // A key of any length but 16 or 32 bytes, such as 24, ends here with algo 0. The handle is
        // set back to null so that Close does not touch one that was not opened.
        if (algo == 0 || LibGcrypt().gcry_cipher_open(&fHandle, algo, GCRY_CIPHER_MODE_CBC, 0) != 0) {
            fHandle = nullptr;
            Fail();
        }
        if (LibGcrypt().gcry_cipher_setkey(fHandle, key.data(), key.size()) != 0 ||
            LibGcrypt().gcry_cipher_setiv(fHandle, iv.data(), iv.size()) != 0)
            Fail();
    }
    void Run(const std::uint8_t* in, std::uint8_t* out, std::size_t size) override {
        const gcry_error_t e = fEncrypt ? LibGcrypt().gcry_cipher_encrypt(fHandle, out, size, in, size)
                                        : LibGcrypt().gcry_cipher_decrypt(fHandle, out, size, in, size);
        if (e != 0) Fail();
    }

private:
    // Nulling the handle makes a second call harmless; Init and the destructor both come through
    // here.
    void Close() {
        if (fHandle) LibGcrypt().gcry_cipher_close(fHandle);
        fHandle = nullptr;
    }
    gcry_cipher_hd_t fHandle = nullptr;
};

// Low byte first, as ZIP fields are stored: 0x1234 becomes 34 12. PutU32 builds on this by writing
// the low half before the high half.
void PutU16(ByteArray& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void PutU32(ByteArray& b, std::uint32_t v) {
    PutU16(b, static_cast<std::uint16_t>(v));
    PutU16(b, static_cast<std::uint16_t>(v >> 16));
}

// The password forms reading tries, the one we write first.
std::vector<ByteArray> PasswordForms(const std::string& password) {
    std::vector<ByteArray> forms{WinZipAesPasswordBytes(password)};
    // The second form is added only when its bytes differ, so that OpenEntry does not derive and
    // test the same key twice.
    ByteArray low = WinZipAesLowBytePassword(password);
    if (low != forms.front()) forms.push_back(std::move(low));
    return forms;
}

} // namespace

// ---------------------------------------------------------------------------
// Keys

ByteArray DeriveKey(const ByteArray& DerivationData, std::int32_t KeySize) {
    // Two SHA-1 digests give 40 bytes, hence the limit of 320 bits. A size of 0 passes and yields
    // an empty key; a negative size or one that is not whole bytes is refused.
    if (KeySize < 0 || KeySize > 320 || KeySize % 8 != 0) throw EElZipError(SInvalidKeySize);
    ByteArray digest = Sha1(DerivationData.data(), DerivationData.size());
    TKeyWiper wipeDigest{digest};
    // The digest of the input is XORed into the first 20 bytes of two 64-byte blocks, one filled
    // with 0x36 and one with 0x5C. Hashing both and joining the results gives the key stream: a
    // 192-bit key takes the 20 bytes of the first hash and 4 of the second, a 128-bit key just 16
    // of the first.
    ByteArray first(64, 0x36);
    ByteArray second(64, 0x5C);
    TKeyWiper wipeFirst{first};
    TKeyWiper wipeSecond{second};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        first[i] ^= digest[i];
        second[i] ^= digest[i];
    }
    ByteArray key = Sha1(first.data(), first.size());
    ByteArray tail = Sha1(second.data(), second.size());
    key.insert(key.end(), tail.begin(), tail.end());
    SecureZero(tail.data(), tail.size());
    key.resize(static_cast<std::size_t>(KeySize / 8));
    return key;
}

// Sizes count stored key bytes, so DES has 64 and three-key triple DES 192, parity bits included.
// The 0 for an unknown algorithm is also a test: ParseHeader rejects the header on it.
std::int32_t StrongDefaultKeyBits(std::uint16_t AlgId) {
    switch (AlgId) {
    case kZipAlgDes:
    case kZipAlgRc2Old:
    case kZipAlgRc2: return 64;
    case kZipAlg3Des168:
    case kZipAlgAes192: return 192;
    case kZipAlgAes256: return 256;
    case kZipAlg3Des112:
    case kZipAlgAes128:
    case kZipAlgBlowfish:
    case kZipAlgTwofish:
    case kZipAlgRc4: return 128;
    default: return 0;
    }
}

// Checks algorithm and size together, after ParseHeader has turned 168 into 192 and 112 into 128.
// The general bounds match DeriveKey, so RC2 and RC4 accept 40 to 320 bits in steps of 8, while
// the AES and DES variants accept a single size.
bool StrongKeyBitsValid(std::uint16_t AlgId, std::int32_t Bits) {
    if (Bits <= 0 || Bits > 320 || Bits % 8 != 0) return false;
    switch (AlgId) {
    case kZipAlgDes: return Bits == 64;
    case kZipAlg3Des168: return Bits == 192;
    case kZipAlg3Des112: return Bits == 128;
    case kZipAlgAes128: return Bits == 128;
    case kZipAlgAes192: return Bits == 192;
    case kZipAlgAes256: return Bits == 256;
    case kZipAlgTwofish: return Bits == 128 || Bits == 256;
    case kZipAlgRc2Old:
    case kZipAlgRc2:
    case kZipAlgRc4: return Bits >= 40;
    case kZipAlgBlowfish: return Bits >= 32;
    default: return false;
    }
}

// ---------------------------------------------------------------------------
// TZipStrongCipher

std::unique_ptr<TZipStrongCipher> TZipStrongCipher::Create(std::uint16_t AlgId) {
    // Null means either an unknown algorithm or a library that does not offer it here. The key
    // length is not checked at this point; a wrong one fails later, in Start.
    switch (AlgId) {
    case kZipAlgDes: return TOpenSslCipher::Make("DES-CBC", false);
    case kZipAlgRc2Old:
    case kZipAlgRc2: return TOpenSslCipher::Make("RC2-CBC", true);
    case kZipAlg3Des168: return TOpenSslCipher::Make("DES-EDE3-CBC", false);
    case kZipAlg3Des112: return TOpenSslCipher::Make("DES-EDE-CBC", false);
    case kZipAlgAes128: return TOpenSslCipher::Make("AES-128-CBC", false);
    case kZipAlgAes192: return TOpenSslCipher::Make("AES-192-CBC", false);
    case kZipAlgAes256: return TOpenSslCipher::Make("AES-256-CBC", false);
    case kZipAlgBlowfish: return TOpenSslCipher::Make("BF-CBC", false);
    case kZipAlgRc4: return TOpenSslCipher::Make("RC4", false);
    case kZipAlgTwofish: return GcryptReady() ? std::make_unique<TTwofishCipher>() : nullptr;
    default: return nullptr;
    }
}

// While encrypting, this buffer holds the plaintext tail that did not fill a block, so an
// abandoned object must not leave it in memory.
TZipStrongCipher::~TZipStrongCipher() {
    if (!fPending.empty()) SecureZero(fPending.data(), fPending.size());
}

// Empties OpenSSL's error queue so that old entries do not confuse a later caller in this thread,
// then picks the error code by direction. That is why Start has to set fEncrypt before Init can
// fail.
void TZipStrongCipher::Fail() const {
    LibCrypto().ERR_clear_error();
    throw EElZipError(fEncrypt ? SInternalError : SDecryptionFailed);
}

// fStarted becomes true only after Init has succeeded, so an object whose start failed refuses
// Update and Finish. The IV is fitted to the block size, and a stream cipher gets an empty one.
// Bytes pending from an earlier run are dropped.
void TZipStrongCipher::Start(bool Encrypt, const ByteArray& Key, const ByteArray& IV, bool Padding) {
    fEncrypt = Encrypt;
    fStarted = false;
    fPending.clear();
    Init(Encrypt, Key, fBlockSize > 1 ? Fitted(IV, fBlockSize) : ByteArray());
    SetPadding(Padding);
    fStarted = true;
}

// Appends to out and keeps what is already there. The input must not lie inside out, because the
// resize may move its buffer.
void TZipStrongCipher::RunInto(const std::uint8_t* in, std::size_t size, ByteArray& out) {
    if (size == 0) return;
    const std::size_t at = out.size();
    out.resize(at + size);
    Run(in, out.data() + at, size);
}

// Takes input of any length and appends whatever can be processed now; the rest waits in fPending
// for the next Update or for Finish. Callers therefore cannot expect as many bytes out as they put
// in.
void TZipStrongCipher::Update(const std::uint8_t* In, std::size_t Size, ByteArray& Out) {
    if (!fStarted) Fail();
    if (fBlockSize == 1) {
        RunInto(In, Size, Out);
        return;
    }
    fPending.insert(fPending.end(), In, In + Size);
    // Rounds down to whole blocks. With 16-byte blocks and padded decryption, 40 pending bytes
    // release 32 and keep 8, while exactly 32 release only 16, since the second block may be the
    // last one and Finish must see it to strip the padding. With nothing pending, ready stays 0.
    std::size_t ready = fPending.size() - fPending.size() % fBlockSize;
    // Decrypting with padding: the last whole block may be the padded one.
    if (!fEncrypt && fPadding && ready == fPending.size())
        ready = ready >= fBlockSize ? ready - fBlockSize : 0;
    RunInto(fPending.data(), ready, Out);
    fPending.erase(fPending.begin(), fPending.begin() + static_cast<std::ptrdiff_t>(ready));
}

// Ends the run that Start began. fStarted is cleared first, so even a failed Finish needs a new
// Start before the object is used again.
void TZipStrongCipher::Finish(ByteArray& Out) {
    if (!fStarted) Fail();
    fStarted = false;
    if (fBlockSize == 1) return;
    if (fEncrypt) {
        if (fPadding) {
            // Padding is 1 to fBlockSize bytes, each holding the count: 5 pending bytes in a
            // 16-byte block get 11 bytes of value 11, and an empty buffer gets a full block of
            // sixteen 16s. The full block is needed, as otherwise the reader would take real data
            // for padding.
            const std::size_t pad = fBlockSize - fPending.size() % fBlockSize;
            fPending.insert(fPending.end(), pad, static_cast<std::uint8_t>(pad));
        } else if (!fPending.empty()) {
            Fail();
        }
        RunInto(fPending.data(), fPending.size(), Out);
        fPending.clear();
        return;
    }
    // Without padding the data must have ended on a block boundary, and Update has already
    // delivered it.
    if (!fPadding) {
        if (!fPending.empty()) throw EElZipError(SInvalidEncryptedData);
        return;
    }
    // Update holds back one whole block when decrypting with padding. Any other amount means that
    // the data was empty or not a multiple of the block size.
    if (fPending.size() != fBlockSize) throw EElZipError(SInvalidEncryptedData);
    ByteArray last;
    RunInto(fPending.data(), fPending.size(), last);
    SecureZero(fPending.data(), fPending.size());
    fPending.clear();
    // The last byte tells how many bytes to drop, and each of them must hold that same count. A
    // 16-byte block ending in 03 03 03 gives 13 bytes of data; a count of 0 or above the block
    // size is refused before the loop can index with it.
    const std::size_t pad = last.back();
    bool good = pad >= 1 && pad <= fBlockSize;
    for (std::size_t i = 0; good && i < pad; ++i)
        good = last[fBlockSize - 1 - i] == pad;
    if (!good) throw EElZipError(SInvalidEncryptedData);
    Out.insert(Out.end(), last.begin(), last.end() - static_cast<std::ptrdiff_t>(pad));
}

// ---------------------------------------------------------------------------
// TElX509Certificate

namespace {
int NoPassphrase(char*, int, int, void*) {
    return 0; // an encrypted key file is refused, never prompted for
}

// Reads straight from the array without copying, so the array must outlive this object. Parsing
// moves the read position, which is why each format tried gets a TBio of its own. Callers check
// bio for null.
struct TBio {
    BIO* bio;
    explicit TBio(const ByteArray& data)
        : bio(LibCrypto().BIO_new_mem_buf(data.data(), static_cast<int>(data.size()))) {}
    ~TBio() {
        if (bio) LibCrypto().BIO_free(bio);
    }
    TBio(const TBio&) = delete;
    TBio& operator=(const TBio&) = delete;
};

// An empty file counts as read and leaves data empty; both users of this function reject empty
// data themselves.
bool ReadFileBytes(const std::string& name, ByteArray& data) {
    std::ifstream in(name, std::ios::binary);
    if (!in) return false;
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return in.good() || in.eof();
}
} // namespace

// Holds one reference to each non-null object. Reset drops them and nulls the pointers, so it can
// be called repeatedly and the destructor can rely on it.
struct TElX509Certificate::TImpl {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    ~TImpl() { Reset(); }
    void Reset() {
        if (cert) LibCrypto().X509_free(cert);
        if (key) LibCrypto().EVP_PKEY_free(key);
        cert = nullptr;
        key = nullptr;
    }
};

TElX509Certificate::TElX509Certificate() : fImpl(std::make_unique<TImpl>()) {}
// Defined here because unique_ptr can only delete TImpl where that type is complete.
TElX509Certificate::~TElX509Certificate() = default;

// Accepts PEM or DER, trying PEM first. The old certificate and its key are dropped before
// anything else, so a failed load leaves the object empty. The size limit is there because the
// memory BIO takes an int length.
bool TElX509Certificate::LoadFromBuffer(const ByteArray& Data) {
    Clear();
    if (Data.empty() || Data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
    {
        TBio b(Data);
        if (b.bio) fImpl->cert = LibCrypto().PEM_read_bio_X509(b.bio, nullptr, NoPassphrase, nullptr);
    }
    if (!fImpl->cert) {
        TBio b(Data);
        if (b.bio) fImpl->cert = LibCrypto().d2i_X509_bio(b.bio, nullptr);
    }
    // A failed try leaves its reasons queued; they are not this caller's business.
    LibCrypto().ERR_clear_error();
    return fImpl->cert != nullptr;
}

// An unreadable file also clears the object, so that it ends up in the same state as after a
// failed parse.
bool TElX509Certificate::LoadFromFile(const std::string& FileName) {
    ByteArray data;
    if (!ReadFileBytes(FileName, data)) {
        Clear();
        return false;
    }
    return LoadFromBuffer(data);
}

// The certificate must be loaded first, since the key is accepted only if it fits that
// certificate's public key. On any failure the key already held stays in place, unlike the
// certificate loaders, which clear first.
bool TElX509Certificate::LoadKeyFromFile(const std::string& FileName) {
    ByteArray data;
    if (!fImpl->cert || !ReadFileBytes(FileName, data) || data.empty()) return false;
    EVP_PKEY* key = nullptr;
    {
        TBio b(data);
        if (b.bio) key = LibCrypto().PEM_read_bio_PrivateKey(b.bio, nullptr, NoPassphrase, nullptr);
    }
    if (!key) {
        TBio b(data);
        if (b.bio) key = LibCrypto().d2i_PrivateKey_bio(b.bio, nullptr);
    }
    const bool belongs = key != nullptr && LibCrypto().X509_check_private_key(fImpl->cert, key) == 1;
    LibCrypto().ERR_clear_error();
    if (!belongs) {
        // Freeing a null key is a no-op in OpenSSL, so this also covers the case where neither
        // format parsed.
        LibCrypto().EVP_PKEY_free(key);
        return false;
    }
    LibCrypto().EVP_PKEY_free(fImpl->key);
    fImpl->key = key;
    return true;
}

// Shares the OpenSSL objects by raising their reference counts, so either side can be cleared
// without harming the other. The self-check is essential: Clear would otherwise release the very
// objects about to be shared. If a count cannot be raised, that part stays empty.
void TElX509Certificate::Assign(const TElX509Certificate& Source) {
    if (&Source == this) return;
    Clear();
    if (Source.fImpl->cert && LibCrypto().X509_up_ref(Source.fImpl->cert) == 1)
        fImpl->cert = Source.fImpl->cert;
    if (Source.fImpl->key && LibCrypto().EVP_PKEY_up_ref(Source.fImpl->key) == 1)
        fImpl->key = Source.fImpl->key;
}

void TElX509Certificate::Clear() {
    fImpl->Reset();
}

bool TElX509Certificate::Loaded() const {
    return fImpl->cert != nullptr;
}

bool TElX509Certificate::PrivateKeyExists() const {
    return fImpl->cert != nullptr && fImpl->key != nullptr;
}

// The public key is borrowed from the certificate and must not be freed here. Without a
// certificate the answer is false.
bool TElX509Certificate::PublicKeyIsRSA() const {
    const EVP_PKEY* pub = fImpl->cert ? LibCrypto().X509_get0_pubkey(fImpl->cert) : nullptr;
    return pub != nullptr && LibCrypto().EVP_PKEY_get_base_id(pub) == EVP_PKEY_RSA;
}

// Identifies a recipient by the SHA-1 of the DER-encoded public key info, not of the whole
// certificate. The result has 20 bytes, or none without a certificate or when encoding fails;
// RecipientIndex treats an empty one as not listed.
ByteArray TElX509Certificate::GetZIPCertIdentifier() const {
    if (!fImpl->cert) return {};
    const X509_PUBKEY* info = LibCrypto().X509_get_X509_PUBKEY(fImpl->cert);
    unsigned char* der = nullptr;
    const int len = info ? LibCrypto().i2d_X509_PUBKEY(info, &der) : -1;
    if (len <= 0) return {};
    ByteArray id = Sha1(der, static_cast<std::size_t>(len));
    // OpenSSL allocated this buffer, so OpenSSL has to free it. CRYPTO_free is called directly
    // because OPENSSL_free is a macro around it.
    LibCrypto().CRYPTO_free(der, __FILE__, __LINE__);
    return id;
}

ByteArray TElX509Certificate::DecryptWithPrivateKey(const ByteArray& Data, bool OAEP) const {
    // Returns the exception instead of throwing it, so that every failure below first empties the
    // error queue and then reports the same code.
    const auto fail = [] {
        LibCrypto().ERR_clear_error();
        return EElZipError(SDecryptionFailed);
    };
    if (!fImpl->key || Data.empty()) throw fail();
    std::unique_ptr<EVP_PKEY_CTX, decltype(TLibCrypto::EVP_PKEY_CTX_free)> ctx(
        LibCrypto().EVP_PKEY_CTX_new(fImpl->key, nullptr), LibCrypto().EVP_PKEY_CTX_free);
    if (!ctx || LibCrypto().EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        LibCrypto().EVP_PKEY_CTX_set_rsa_padding(ctx.get(),
                                                 OAEP ? RSA_PKCS1_OAEP_PADDING : RSA_PKCS1_PADDING) != 1)
        throw fail();
    // OAEP uses SHA-1 both for its label hash and for its mask; a different digest on either side
    // would make decryption fail.
    if (OAEP && (LibCrypto().EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), LibCrypto().EVP_sha1()) != 1 ||
                 LibCrypto().EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), LibCrypto().EVP_sha1()) != 1))
        throw fail();
    std::size_t size = 0;
    // The first call only asks for an upper bound, the second stores the real length in size. With
    // a 2048-bit key the bound can be 256 bytes while the unwrapped key has 32, so the array is
    // cut afterwards.
    if (LibCrypto().EVP_PKEY_decrypt(ctx.get(), nullptr, &size, Data.data(), Data.size()) != 1) throw fail();
    ByteArray out(size);
    if (LibCrypto().EVP_PKEY_decrypt(ctx.get(), out.data(), &size, Data.data(), Data.size()) != 1)
        throw fail();
    out.resize(size);
    return out;
}

// ---------------------------------------------------------------------------
// TElZipStrongEncryptionBaseUnit

void TElZipStrongEncryptionBaseUnit::DoPasswordNeeded(void* Param, std::string& Passphrase, bool& Cancel) {
    // The stored password wins, and the event is asked only if there is none. Cancel comes back
    // true both when the stored password is used and when no handler is set, so it does not tell
    // whether a passphrase was found; look at the string for that.
    Cancel = true;
    Passphrase = FPassword;
    if (Passphrase.empty() && OnPasswordNeeded) {
        Cancel = false;
        OnPasswordNeeded(this, Param, Passphrase, Cancel);
    }
}

// ---------------------------------------------------------------------------
// TElZipStrongEncryptionDecryptingUnit

TElZipStrongEncryptionDecryptingUnit::TElZipStrongEncryptionDecryptingUnit()
    : FRecipient(std::make_unique<TElX509Certificate>()) {}

// An entry still in progress is closed without delivering output or raising a decryption error,
// because an exception must not leave a destructor.
TElZipStrongEncryptionDecryptingUnit::~TElZipStrongEncryptionDecryptingUnit() {
    if (FProcessingInProgress) Finish(false);
    FreeCipher();
    if (!FMasterSessionKey.empty()) SecureZero(FMasterSessionKey.data(), FMasterSessionKey.size());
}

// Makes the unit ready for a new entry. FMasterSessionKey is not touched, and OpenEntry tries it
// before anything else.
void TElZipStrongEncryptionDecryptingUnit::InitializeProcessing() {
    TElZipStrongEncryptionBaseUnit::InitializeProcessing();
    FHeaderLoaded = false;
    FHeaderData.clear();
    FRecipientCount = 0;
    FRecipientHashes.clear();
    FRecipientKeyBlobs.clear();
    FreeCipher();
    fOpened = false;
    ftotalaessize = 0;
}

// The random data is as good as key material, since the file key can be derived from it and the
// IV. It must be zeroed before clear, which would leave the bytes in the buffer.
void TElZipStrongEncryptionDecryptingUnit::FreeCipher() {
    FFileCrypto.reset();
    if (!FRandomData.empty()) SecureZero(FRandomData.data(), FRandomData.size());
    FRandomData.clear();
}

// Collects the header over as many calls as it takes, since a block may end at any byte of it.
// Index and Size move past the bytes taken, so on a true result they describe the entry data that
// follows in the same block. False means that more input is needed.
bool TElZipStrongEncryptionDecryptingUnit::LoadHeaderBlock(const std::uint8_t* Buffer, std::int32_t& Index,
                                                           std::int32_t& Size) {
    // Fills FHeaderData up to a total of want bytes, not by want more, so repeating the same steps
    // on the next call continues where the last one stopped.
    const auto take = [&](std::size_t want) {
        if (FHeaderData.size() >= want || Size <= 0) return;
        const std::size_t n =
            std::min<std::size_t>(want - FHeaderData.size(), static_cast<std::size_t>(Size));
        FHeaderData.insert(FHeaderData.end(), Buffer + Index, Buffer + Index + n);
        Index += static_cast<std::int32_t>(n);
        Size -= static_cast<std::int32_t>(n);
    };
    take(2);
    if (FHeaderData.size() < 2) return false;
    // The header begins with a 2-byte IV size, the IV and a 4-byte count of what follows. With a
    // 16-byte IV that count sits at offset 18, so 22 bytes must be present before it can be read;
    // a count of 100 makes 122 bytes in total.
    const std::size_t ivSize = BufferToUINT16(FHeaderData, 0);
    take(ivSize + 6);
    if (FHeaderData.size() < ivSize + 6) return false;
    const std::uint64_t total = ivSize + 6 + std::uint64_t{BufferToUINT32(FHeaderData, ivSize + 2)};
    // The count comes from the file, so it is held against the limit before memory is filled to
    // match it. The sum is made in 64 bits and cannot wrap.
    if (total > kMaxDecryptionHeader) throw EElZipError(SInvalidEncryptedData);
    take(static_cast<std::size_t>(total));
    FHeaderLoaded = FHeaderData.size() == total;
    return FHeaderLoaded;
}

// Needs the complete header from LoadHeaderBlock. It fills the fields that OpenEntry works from
// but tests no key. The order of the checks decides which error a malformed header gives.
void TElZipStrongEncryptionDecryptingUnit::ParseHeader() {
    TZipFieldCursor c(FHeaderData.data(), FHeaderData.size());
    // A field that is not all there makes the header "Invalid encrypted data", before any
    // later check sees the field's value.
    const auto whole = [&c](auto Value) {
        if (c.Cut()) throw EElZipError(SInvalidEncryptedData);
        return Value;
    };
    FIVSize = whole(c.U16());
    FIV = whole(c.Bytes(FIVSize));
    whole(c.U32()); // Size: LoadHeaderBlock took the header by it
    FFormat = whole(c.U16());
    if (FFormat != 3) throw EElZipError(SInvalidEncryptedData);
    FAlgorithmID = whole(c.U16());
    const std::uint32_t bitLen = whole(c.U16());
    // The same values also stand in the entry's own strong-encryption info, and both copies must
    // agree. The comparison uses the length as stored, before 168 and 112 are converted below.
    if (FProcessingEntry) {
        const TElZipStrongEncryptionInfo& info = FProcessingEntry->StrongEncryptionInfo();
        if (FAlgorithmID != info.EncryptionAlgorithm() || bitLen != info.KeyLength())
            throw EElZipError(SInvalidEncryptedData);
    }
    // Triple DES lengths may be given without parity bits, but the key is handled as stored bytes:
    // 168 becomes 192 (24 bytes) and 112 becomes 128 (16 bytes).
    FKeyLength = bitLen == 168 ? 192 : bitLen == 112 ? 128 : bitLen;
    FFlags = whole(c.U16());
    FErdSize = whole(c.U16());
    FErd = whole(c.Bytes(FErdSize));
    FRecipientCount = whole(c.U32());
    FRecipientHashes.clear();
    FRecipientKeyBlobs.clear();
    // The hash fields exist only when there are recipients; reading them for a password-only
    // header would shift everything after them.
    if (FRecipientCount > 0) {
        FHashAlgorithm = whole(c.U16());
        FHashSize = whole(c.U16());
        // Every record takes at least its 2-byte size, so the header bounds the count.
        for (std::uint32_t i = 0; i < FRecipientCount; ++i) {
            const std::uint16_t recordSize = whole(c.U16());
            ByteArray record = whole(c.Bytes(recordSize));
            // A record is the public key hash followed by the key blob. With a 20-byte hash, 288
            // bytes split into 20 and a 268-byte blob, which is a 12-byte blob header and 256
            // bytes of RSA data. The two lists are filled in step, so an index from one is valid
            // in the other.
            if (recordSize < FHashSize) throw EElZipError(SInvalidEncryptedData);
            ByteArray blob(record.begin() + FHashSize, record.end());
            record.resize(FHashSize);
            // A Windows simple key blob: type 1, version 2, then RSA key exchange.
            if (blob.size() < 12 || BufferToUINT32(blob, 0) != 0x00000201 ||
                BufferToUINT32(blob, 8) != 0x0000A400)
                throw EElZipFatalError(SInvalidEncryptedData);
            FRecipientHashes.push_back(std::move(record));
            FRecipientKeyBlobs.push_back(std::move(blob));
        }
    }
    FValidationDataSize = whole(c.U16());
    FValidationData = whole(c.Bytes(FValidationDataSize));
    // The check needs random bytes and their CRC; nothing may follow them.
    if (FValidationDataSize < 4 || c.Left() != 0) throw EElZipError(SInvalidEncryptedData);
    // An unknown algorithm gets its own error before the key length is judged, since no length
    // could be valid for it.
    if (StrongDefaultKeyBits(static_cast<std::uint16_t>(FAlgorithmID)) == 0)
        throw EElZipError(SDecryptionFailed);
    // Keeps the length within what DeriveKey accepts, so a bad one is reported as a key size error
    // before the per-algorithm check.
    if (FKeyLength > 320 || FKeyLength % 8 != 0) throw EElZipError(SInvalidKeySize);
    if (!StrongKeyBitsValid(static_cast<std::uint16_t>(FAlgorithmID), static_cast<std::int32_t>(FKeyLength)))
        throw EElZipError(SInvalidEncryptedData);
}

// Without a stored IV, one is built from the entry's CRC and its 64-bit size, 12 bytes in all, cut
// or zero-padded to Len. An 8-byte block gets the CRC and the low half of the size, a 16-byte
// block all 12 bytes and four zeros. File size and CRC must therefore be set before the header is
// opened.
ByteArray TElZipStrongEncryptionDecryptingUnit::GetIV(std::size_t Len) const {
    if (FIVSize > 0) return Fitted(FIV, Len);
    ByteArray iv;
    PutU32(iv, FFileCRC32);
    PutU32(iv, static_cast<std::uint32_t>(static_cast<std::uint64_t>(FFileSize)));
    PutU32(iv, static_cast<std::uint32_t>(static_cast<std::uint64_t>(FFileSize) >> 32));
    iv.resize(Len, 0);
    return iv;
}

// Decrypts FErd with the master key, using triple DES if the header's flag asks for it and the
// entry's own algorithm otherwise. This is the first test of a key.
ByteArray TElZipStrongEncryptionDecryptingUnit::DecryptRandomData() {
    auto cipher =
        TZipStrongCipher::Create(TripleDESUsed() ? kZipAlg3Des168 : static_cast<std::uint16_t>(FAlgorithmID));
    if (!cipher) throw EElZipError(SDecryptionFailed);
    // The master key may be longer than the cipher needs, for example one unwrapped with a
    // certificate; its leading bytes are used. A shorter one cannot be right.
    const std::size_t keyBytes = TripleDESUsed() ? 24 : FKeyLength / 8;
    if (FMasterSessionKey.size() < keyBytes) throw EElZipError(SInvalidPassword);
    ByteArray key(FMasterSessionKey.begin(),
                  FMasterSessionKey.begin() + static_cast<std::ptrdiff_t>(keyBytes));
    TKeyWiper wipe{key};
    ByteArray plain;
    // A wrong key normally shows up as broken padding, so cipher errors are reported as a wrong
    // password. About one wrong key in 256 still passes the padding test by chance, and the CRC
    // check in InitializeFileDecryption is there for those.
    try {
        cipher->Start(false, key, cipher->BlockSize() > 1 ? GetIV(cipher->BlockSize()) : ByteArray(), true);
        cipher->Update(FErd.data(), FErd.size(), plain);
        cipher->Finish(plain);
    } catch (const EElZipError&) {
        throw EElZipError(SInvalidPassword);
    }
    return plain;
}

// Goes from the master key to a file cipher that has proved itself: decrypt the random data,
// derive the file key, decrypt the validation data and compare its CRC. On success FFileCrypto
// stands exactly at the first byte of entry data.
void TElZipStrongEncryptionDecryptingUnit::InitializeFileDecryption() {
    try {
        FRandomData = DecryptRandomData();
        FFileCrypto = TZipStrongCipher::Create(static_cast<std::uint16_t>(FAlgorithmID));
        if (!FFileCrypto) throw EElZipError(SDecryptionFailed);
        const std::size_t block = FFileCrypto->BlockSize();
        // The stored IV enters the hash at its full length, not fitted to the block as it is for
        // the cipher. Order matters too: IV first, then random data, just as SendHeaders builds
        // it.
        ByteArray seed = FIVSize > 0 ? FIV : GetIV(12);
        seed.insert(seed.end(), FRandomData.begin(), FRandomData.end());
        TKeyWiper wipeSeed{seed};
        ByteArray fileKey = DeriveKey(seed, static_cast<std::int32_t>(FKeyLength));
        TKeyWiper wipeKey{fileKey};
        // Padding is off for now so that Update returns the validation data at once. With it on,
        // the last block would be held back and the CRC could not be checked.
        FFileCrypto->Start(false, fileKey, block > 1 ? GetIV(block) : ByteArray(), false);
        ByteArray check;
        FFileCrypto->Update(FValidationData.data(), FValidationData.size(), check);
        // Fewer bytes come back if the validation data does not fill whole blocks, and then the
        // entry data would not start on a block boundary.
        if (check.size() != FValidationDataSize) throw EElZipError(SDecryptionFailed);
        // The last four bytes are the CRC of those before them: 16 bytes hold 12 random ones and
        // the CRC.
        const std::size_t n = check.size() - 4;
        if (Crc32Of(check.data(), n) != BufferToUINT32(check, n)) throw EElZipError(SInvalidPassword);
        // The entry data continues the same cipher stream and does end in padding, so from here on
        // the last block must be held back for Finish.
        FFileCrypto->SetPadding(true);
    } catch (...) {
        // A half-prepared cipher must not remain, because ProcessBlock and Finish decide by
        // FFileCrypto whether data can be decrypted.
        FreeCipher();
        throw;
    }
}

std::int32_t
TElZipStrongEncryptionDecryptingUnit::RecipientIndex(const TElX509Certificate& Certificate) const {
    const ByteArray id = Certificate.GetZIPCertIdentifier();
    // Without this check an empty identifier would match a record whose header gives a hash size
    // of 0.
    if (id.empty()) return -1;
    for (std::size_t i = 0; i < FRecipientHashes.size(); ++i)
        if (FRecipientHashes[i] == id) return static_cast<std::int32_t>(i);
    return -1;
}

// Drops the 12-byte blob header and reverses the rest, since RSA decryption expects the most
// significant byte first: of a 268-byte blob, the last 256 bytes are used. ParseHeader guarantees
// at least 12 bytes. An empty result means there is no private key, while a key that is not RSA
// raises an error.
ByteArray
TElZipStrongEncryptionDecryptingUnit::DecryptMasterKey(const ByteArray& KeyBlob,
                                                       const TElX509Certificate& Certificate) const {
    if (!Certificate.PrivateKeyExists()) return {};
    if (!Certificate.PublicKeyIsRSA()) throw EElZipError(SInvalidCertificateAlgorithm);
    // The wrapped key is stored least significant byte first.
    const ByteArray wrapped(KeyBlob.rbegin(), KeyBlob.rend() - 12);
    return Certificate.DecryptWithPrivateKey(wrapped, OAEPUsed());
}

// Asks only if the certificate at hand has no private key or is not among the recipients. The
// handler fills FRecipient in place, so OpenEntry looks the index up again afterwards.
void TElZipStrongEncryptionDecryptingUnit::DoPrivateKeyNeeded() {
    if ((!FRecipient->PrivateKeyExists() || RecipientIndex(*FRecipient) < 0) && OnPrivateKeyNeeded)
        OnPrivateKeyNeeded(this, FProcessingEntry, *FRecipient);
}

// Installs the key and tests it on the current header. A key that fails is wiped and forgotten, so
// that the next attempt, or a later password request, does not find it. Errors of the EElZipError
// kind become a false result.
bool TElZipStrongEncryptionDecryptingUnit::TryMasterKey(const ByteArray& Key) {
    FMasterSessionKey = Key;
    try {
        InitializeFileDecryption();
        fOpened = true;
    } catch (const EElZipError&) {
        SecureZero(FMasterSessionKey.data(), FMasterSessionKey.size());
        FMasterSessionKey.clear();
    }
    return fOpened;
}

// Tries a master key already held, then the password, then the recipient's certificate, and stops
// at the first that opens the header. ParseHeader must have run before. The two flags record how
// far it got, so that ProcessBlock can choose a fitting error.
bool TElZipStrongEncryptionDecryptingUnit::OpenEntry(const std::string& Passwd) {
    fOpened = false;
    fPasswordCounts = false;
    fRecipientListed = false;
    if (!FMasterSessionKey.empty()) TryMasterKey(ByteArray(FMasterSessionKey));
    if (!fOpened && PasswordUsed() && !Passwd.empty()) {
        fPasswordCounts = true;
        FPassword = Passwd;
        for (ByteArray& form : PasswordForms(Passwd)) {
            TKeyWiper wipe{form};
            // The key is made as long as the cipher that decrypts FErd needs: 192 bits with the
            // triple DES flag, otherwise the entry's own length.
            ByteArray master = DeriveKey(form, TripleDESUsed() ? 192 : static_cast<std::int32_t>(FKeyLength));
            TKeyWiper wipeMaster{master};
            if (TryMasterKey(master)) break;
        }
    }
    if (!fOpened && PublicKeyUsed()) {
        // Once the certificate is tried as well, a failure is no longer put down to the password.
        fPasswordCounts = false;
        DoPrivateKeyNeeded();
        const std::int32_t index = RecipientIndex(*FRecipient);
        fRecipientListed = index >= 0;
        if (FRecipient->PrivateKeyExists() && index >= 0) {
            ByteArray master =
                DecryptMasterKey(FRecipientKeyBlobs[static_cast<std::size_t>(index)], *FRecipient);
            TKeyWiper wipe{master};
            if (!master.empty()) TryMasterKey(master);
        }
    }
    return fOpened;
}

// Tests a password or certificate ahead of the real reading. On success the stream stands just
// behind the header and the unit is ready for entry data. On failure position and header state are
// put back, so another try can start from the same place.
bool TElZipStrongEncryptionDecryptingUnit::CheckPassword(TElStream& MyStream, const std::string& passwd,
                                                         std::int64_t CompSize, bool Cert) {
    if (FHeaderLoaded || (passwd.empty() && !Cert)) return false;
    const std::int64_t start = MyStream.Position();
    // FHeaderData must be emptied as well, or LoadHeaderBlock would take the next try's bytes for
    // a continuation of this header.
    const auto giveUp = [&] {
        MyStream.SetPosition(start);
        FHeaderLoaded = false;
        FHeaderData.clear();
    };
    try {
        FHeaderData.clear();
        // A size of 0 or less counts as unknown, and reading then goes on until the header is
        // complete or the stream ends.
        std::int64_t left = CompSize > 0 ? CompSize : std::numeric_limits<std::int64_t>::max();
        ByteArray chunk;
        while (!FHeaderLoaded && left > 0) {
            // The header's length is not known yet, so reading goes in chunks and may run past its
            // end. The surplus is dropped and read again later.
            chunk.resize(static_cast<std::size_t>(std::min<std::int64_t>(left, 32768)));
            const std::int64_t got = MyStream.Read(chunk.data(), static_cast<std::int64_t>(chunk.size()));
            if (got <= 0) break;
            left -= got;
            std::int32_t index = 0;
            std::int32_t size = static_cast<std::int32_t>(got);
            LoadHeaderBlock(chunk.data(), index, size);
        }
        if (!FHeaderLoaded) {
            giveUp();
            return false;
        }
        ParseHeader();
        if (!OpenEntry(passwd)) {
            giveUp();
            return false;
        }
    } catch (...) {
        giveUp();
        throw;
    }
    ftotalaessize = static_cast<std::int64_t>(FHeaderData.size());
    // Goes back to the first byte after the header. If the entry starts at 1000 and its header has
    // 300 bytes, the position becomes 1300 even though the read may have gone as far as 33768.
    MyStream.SetPosition(start + ftotalaessize);
    return true;
}

// The first calls may feed nothing but the header. Once it is complete, the key is settled, and
// what remains of that block is already entry data. After CheckPassword has succeeded, the header
// part is skipped.
void TElZipStrongEncryptionDecryptingUnit::ProcessBlock(const std::uint8_t* Buffer, std::int32_t Index,
                                                        std::int32_t Size) {
    if (!FHeaderLoaded) {
        if (!LoadHeaderBlock(Buffer, Index, Size)) return;
        ParseHeader();
        std::string passwd;
        // With a master key at hand the user is not asked; OpenEntry will try that key first.
        if (PasswordUsed() && FMasterSessionKey.empty()) {
            bool cancel = false;
            DoPasswordNeeded(FProcessingEntry, passwd, cancel);
        }
        if (!OpenEntry(passwd)) {
            // The most specific reason wins: a password that was tried last, then a listed
            // recipient whose key did not open the entry, then a missing certificate, and finally
            // a missing password.
            if (fPasswordCounts) throw EElZipError(SInvalidPassword);
            if (fRecipientListed) throw EElZipError(SInvalidRecipientKey);
            if (PublicKeyUsed()) throw EElZipError(SDecryptionFailedNoCertificate);
            throw EElZipError(SDecryptionFailedNoPassword);
        }
    }
    // Also stops later blocks after the header was loaded but could not be opened.
    if (!fOpened || !FFileCrypto) throw EElZipError(SDecryptionFailed);
    // The header may have used up the whole block. FProcessedData below counts entry data alone,
    // still encrypted, without header bytes.
    if (Size <= 0) return;
    FProcessedData += static_cast<std::uint64_t>(Size);
    ByteArray out;
    FFileCrypto->Update(Buffer + Index, static_cast<std::size_t>(Size), out);
    if (!out.empty()) DoOutputData(out.data(), 0, static_cast<std::int32_t>(out.size()));
}

// Shared by FinalizeProcessing and the destructor. The error is kept until the cipher is freed and
// the base class has ended its processing, so the unit is in a finished state when the exception
// leaves. Decrypted bytes are handed on only if nothing failed, and the local copy is wiped in
// either case.
void TElZipStrongEncryptionDecryptingUnit::Finish(bool raise) {
    int error = 0;
    ByteArray out;
    if (fOpened && FFileCrypto) {
        try {
            FFileCrypto->Finish(out);
        } catch (const EElZipError& e) {
            error = e.ErrorCode();
        }
    } else if (!FHeaderLoaded) {
        error = SInvalidEncryptedData; // the entry ended inside its header
    }
    if (raise && error == 0 && !out.empty())
        DoOutputData(out.data(), 0, static_cast<std::int32_t>(out.size()));
    if (!out.empty()) SecureZero(out.data(), out.size());
    FreeCipher();
    fOpened = false;
    TElZipStrongEncryptionBaseUnit::FinalizeProcessing();
    if (raise && error != 0) throw EElZipError(error);
}

void TElZipStrongEncryptionDecryptingUnit::FinalizeProcessing() {
    Finish(true);
}

// ---------------------------------------------------------------------------
// TElZipStrongEncryptionEncryptingUnit

TElZipStrongEncryptionEncryptingUnit::~TElZipStrongEncryptionEncryptingUnit() {
    FFileCrypto.reset();
    if (FProcessingInProgress) TElZipStrongEncryptionBaseUnit::FinalizeProcessing();
}

void TElZipStrongEncryptionEncryptingUnit::InitializeProcessing() {
    TElZipStrongEncryptionBaseUnit::InitializeProcessing();
    FHeadersSent = false;
    FFileCrypto.reset();
}

void TElZipStrongEncryptionEncryptingUnit::Output(const ByteArray& data) {
    if (!data.empty()) DoOutputData(data.data(), 0, static_cast<std::int32_t>(data.size()));
}

// Creates the keys, writes the decryption header and leaves the file cipher ready for entry data.
// Ciphers, key size and password are checked before the first byte goes out, so those failures
// leave no partial header.
void TElZipStrongEncryptionEncryptingUnit::SendHeaders() {
    const std::uint16_t alg = FEncryptionAlgorithm;
    // A key size of 0 stands for the algorithm's default, for example 256 for AES-256 and 128 for
    // Blowfish.
    const std::int32_t bits = FEncryptionKeySize != 0 ? FEncryptionKeySize : StrongDefaultKeyBits(alg);
    auto fileCipher = TZipStrongCipher::Create(alg);
    auto masterCipher = TZipStrongCipher::Create(FUseTripleDES ? kZipAlg3Des168 : alg);
    if (!fileCipher || !masterCipher) throw EElZipError(SInvalidEncryptionAlgorithm);
    if (!StrongKeyBitsValid(alg, bits)) throw EElZipError(SInvalidKeySize);
    std::string password;
    bool cancel = false;
    DoPasswordNeeded(FProcessingEntry, password, cancel);
    if (password.empty()) throw EElZipError(SInvalidPassword);

    // RC4 takes no IV, but the file key is still drawn from a random one written in the
    // header, so that reading finds the same key without the entry's CRC and size.
    std::size_t ivSize = static_cast<std::size_t>(ZipCipherIVSize(alg));
    if (ivSize == 0) ivSize = 16;
    const ByteArray iv = RandomData(ivSize);
    ByteArray random = RandomData(kStrongRandomDataSize);
    TKeyWiper wipeRandom{random};
    // IV before random data, the order InitializeFileDecryption uses; any other order would give
    // the reader a different key.
    ByteArray seed = iv;
    seed.insert(seed.end(), random.begin(), random.end());
    TKeyWiper wipeSeed{seed};
    ByteArray fileKey = DeriveKey(seed, bits);
    TKeyWiper wipeFileKey{fileKey};
    ByteArray passwordBytes = WinZipAesPasswordBytes(password);
    TKeyWiper wipePassword{passwordBytes};
    ByteArray masterKey = DeriveKey(passwordBytes, FUseTripleDES ? 192 : bits);
    TKeyWiper wipeMasterKey{masterKey};

    ByteArray erd;
    // The random data is encrypted under the password's key, with padding, and becomes the
    // header's encrypted block. The same IV starts both ciphers, because the header has room for
    // one.
    masterCipher->Start(true, masterKey, iv, true);
    masterCipher->Update(random.data(), random.size(), erd);
    masterCipher->Finish(erd);
    fileCipher->Start(true, fileKey, iv, true);

    // Twelve random bytes and their CRC. Sixteen is a whole number of blocks for both 8-byte and
    // 16-byte ciphers, so Update below gives all of it out at once and the entry data starts on a
    // block boundary.
    const std::uint16_t vSize = 16;
    ByteArray header;
    PutU16(header, static_cast<std::uint16_t>(ivSize));
    header.insert(header.end(), iv.begin(), iv.end());
    // Counts what follows this field. The fixed 16 are format, algorithm, key bits, flags and
    // block size at 2 bytes each, the recipient count at 4 and the validation size at 2. With 48
    // encrypted bytes the value is 48 + 16 + 16 = 80.
    PutU32(header, static_cast<std::uint32_t>(erd.size() + 16 + vSize));
    PutU16(header, 3);
    PutU16(header, alg);
    PutU16(header, static_cast<std::uint16_t>(bits));
    PutU16(header, FUseTripleDES ? (kStrongFlag3Des | kStrongFlagPassword) : kStrongFlagPassword);
    PutU16(header, static_cast<std::uint16_t>(erd.size()));
    header.insert(header.end(), erd.begin(), erd.end());
    // No recipients, since encryption here works with a password alone. The hash fields are
    // therefore left out, and the validation size comes next.
    PutU32(header, 0);
    PutU16(header, vSize);
    Output(header);

    ByteArray check = RandomData(vSize - 4);
    PutU32(check, Crc32Of(check.data(), check.size()));
    ByteArray encrypted;
    fileCipher->Update(check.data(), check.size(), encrypted);
    Output(encrypted);
    // The cipher that encrypted the validation data goes on to the entry data, because the reader
    // decrypts both as one stream. FHeadersSent is set last, so it is not true without a cipher to
    // use.
    FFileCrypto = std::move(fileCipher);
    FHeadersSent = true;
}

// The header goes out with the first block and not at initialization, so that is when the password
// may be asked for. Even a block of size 0 triggers it.
void TElZipStrongEncryptionEncryptingUnit::ProcessBlock(const std::uint8_t* Buffer, std::int32_t Index,
                                                        std::int32_t Size) {
    if (!FHeadersSent) SendHeaders();
    if (Size <= 0) return;
    FProcessedData += static_cast<std::uint64_t>(Size);
    ByteArray out;
    FFileCrypto->Update(Buffer + Index, static_cast<std::size_t>(Size), out);
    Output(out);
}

// An entry without data still gets its header and, for a block cipher, one block of padding, which
// the reader needs in Finish. If anything fails, the base class's processing is ended before the
// exception goes on.
void TElZipStrongEncryptionEncryptingUnit::FinalizeProcessing() {
    try {
        if (!FHeadersSent) SendHeaders();
        ByteArray out;
        FFileCrypto->Finish(out);
        Output(out);
    } catch (...) {
        FFileCrypto.reset();
        TElZipStrongEncryptionBaseUnit::FinalizeProcessing();
        throw;
    }
    FFileCrypto.reset();
    TElZipStrongEncryptionBaseUnit::FinalizeProcessing();
}

// ---------------------------------------------------------------------------
// The engine's side

namespace {
// Puts a new unit into the slot after clearing what the previous one left. The output event keeps
// a reference to the slot, so the slot must stay at its address while the unit lives. A failed
// start is reported through aeserror and false, not by an exception.
bool StartUnit(TZipEncryptionSlot& Slot, std::unique_ptr<TElZipStrongEncryptionBaseUnit> unit) {
    Slot.MyEncUnit.reset();
    Slot.MyEncEntry.reset();
    Slot.TmpBuffer.clear();
    Slot.aeserror = false;
    Slot.totalaessize = 0;
    unit->SetOutputEvent([&Slot](TObject* s, const std::uint8_t* b, std::int32_t i, std::int32_t n) {
        Slot.PrepareOutput(s, b, i, n);
    });
    Slot.MyEncUnit = std::move(unit);
    try {
        Slot.MyEncUnit->InitializeProcessing();
    } catch (const std::exception&) {
        Slot.aeserror = true;
        return false;
    }
    return true;
}
} // namespace

// Size and CRC are handed over before any data arrives, because GetIV builds the IV from them when
// the header has none. The header itself is read later, by CheckStrongPassword or with the first
// block.
bool StartStrongDecryption(TZipEncryptionSlot& Slot, const std::string& Password, std::int64_t FileSize,
                           std::uint32_t FileCRC32, TSBZipPasswordNeededEvent PasswordNeeded,
                           TSBZipPrivateKeyNeededEvent PrivateKeyNeeded) {
    auto unit = std::make_unique<TElZipStrongEncryptionDecryptingUnit>();
    unit->SetPassword(Password);
    unit->OnPasswordNeeded = std::move(PasswordNeeded);
    unit->SetFileSize(FileSize);
    unit->SetFileCRC32(FileCRC32);
    unit->OnPrivateKeyNeeded = std::move(PrivateKeyNeeded);
    return StartUnit(Slot, std::move(unit));
}

// KeyBits may be 0 for the algorithm's default. An unusable algorithm or size does not show here
// but when SendHeaders runs.
bool StartStrongEncryption(TZipEncryptionSlot& Slot, std::uint16_t AlgId, std::int32_t KeyBits,
                           const std::string& Password, TSBZipPasswordNeededEvent PasswordNeeded) {
    auto unit = std::make_unique<TElZipStrongEncryptionEncryptingUnit>();
    unit->SetEncryptionAlgorithm(AlgId);
    unit->SetEncryptionKeySize(KeyBits);
    unit->SetPassword(Password);
    unit->OnPasswordNeeded = std::move(PasswordNeeded);
    return StartUnit(Slot, std::move(unit));
}

// Two kinds of failure are kept apart: a key that does not open the entry, or an incomplete
// header, gives plain false, while an exception, such as for a malformed header, also sets
// aeserror. False also comes back if the slot holds no strong decryption unit. The header length
// is stored only on success.
bool CheckStrongPassword(TZipEncryptionSlot& Slot, TElStream& Stream, const std::string& Password,
                         std::int64_t CompSize, bool Cert) {
    auto* unit = dynamic_cast<TElZipStrongEncryptionDecryptingUnit*>(Slot.MyEncUnit.get());
    if (!unit) return false;
    try {
        if (!unit->CheckPassword(Stream, Password, CompSize, Cert)) return false;
    } catch (const std::exception&) {
        Slot.aeserror = true;
        return false;
    }
    Slot.totalaessize = unit->TotalAesSize();
    return true;
}

// ---------------------------------------------------------------------------
// The pipelines' view: the ZIP cipher slot's entry points (its other members are in
// MySBArcZip.cpp), kept beside the strong-encryption units they start

namespace {

// The archive stream as the encryption units read it.
class TElStreamOver : public TElStream {
public:
    // Borrows the archive stream and forwards to it, so position changes made by CheckPassword act
    // on the real stream.
    explicit TElStreamOver(TMStream32& s) : fStream(s) {}
    std::int64_t Read(void* Buffer, std::int64_t Count) override { return fStream.Read(Buffer, Count); }
    std::int64_t Write(const void* Buffer, std::int64_t Count) override {
        return fStream.Write(Buffer, Count);
    }
    std::int64_t Seek(std::int64_t Offset, int Origin) override { return fStream.Seek(Offset, Origin); }

private:
    TMStream32& fStream;
};

// The strong-encryption algorithm of a PKWARE strong method.
std::uint16_t StrongAlgorithmOf(TEncryptionMethod method) {
    switch (method) {
    case emPkAes1_192:
    case emPkAes2_192: return kZipAlgAes192;
    case emPkAes1_256:
    case emPkAes2_256: return kZipAlgAes256;
    case emPkDes: return kZipAlgDes;
    case empkrc2old: return kZipAlgRc2Old;
    case empk3des168: return kZipAlg3Des168;
    case empkrc2: return kZipAlgRc2;
    case empkblowfish: return kZipAlgBlowfish;
    case empktwofish: return kZipAlgTwofish;
    case empkrc4: return kZipAlgRc4;
    // Takes in every method not listed above, not just the 128-bit AES ones, so a new strong
    // method needs its own case.
    default: return kZipAlgAes128;
    }
}

} // namespace

bool TZipEncryptionSlot::StartAesDecryption(TEncryptionMethod Method, std::int64_t PackedSize,
                                            TZipCommon& Owner) {
    return StartAesDecryption(Method, "", PackedSize, ProcessingUnitPasswordNeeded(Owner));
}

// The callback holds the certificate through its shared pointer, which keeps it alive as long as
// the unit may ask for it, and passes it on by sharing references in Assign. It also captures this
// slot, so the slot must outlive the unit.
bool TZipEncryptionSlot::StartStrongDecryption(std::int64_t FileSize, std::uint32_t FileCrc32,
                                               TZipCommon& Owner,
                                               std::shared_ptr<const TElX509Certificate> Certificate) {
    // The private-key callback: clears the error and copies the certificate.
    auto keyNeeded = [this, Certificate](TObject*, void*, TElX509Certificate& Wanted) {
        aeserror = false;
        if (Certificate) Wanted.Assign(*Certificate);
    };
    // The namespace is spelled out because inside this class the name alone finds the member
    // function.
    return kv::StartStrongDecryption(*this, "", FileSize, FileCrc32, ProcessingUnitPasswordNeeded(Owner),
                                     keyNeeded);
}

bool TZipEncryptionSlot::CheckAesPassword(TMStream32& In, const std::string& Password) {
    TElStreamOver stream(In);
    return CheckPassword(stream, Password);
}

bool TZipEncryptionSlot::CheckStrongPassword(TMStream32& In, const std::string& Password,
                                             std::int64_t PackedSize, bool ByCertificate) {
    TElStreamOver stream(In);
    return kv::CheckStrongPassword(*this, stream, Password, PackedSize, ByCertificate);
}

bool TZipEncryptionSlot::StartEncryption(TEncryptionMethod Method, const std::string& Password,
                                         std::int64_t PackedSize, TZipCommon& Owner, bool Again) {
    // Relies on the order of the enumeration: the AES methods must stay together between these two
    // values. Anything outside is treated as a strong method.
    const bool aes = Method >= emAes1_128 && Method <= emAes2_256;
    // For a further entry, AES units are restarted, while a strong unit is finished and replaced
    // by a new one, which draws a fresh IV and random data. TmpBuffer is cleared after that
    // Finish, so nothing it left there gets into the new entry.
    if (Again && aes) return RestartEncryption();
    if (Again) Finish();
    TmpBuffer.clear();
    aeserror = false;
    if (aes) return StartAesEncryption(Method, Password, PackedSize, ProcessingUnitPasswordNeeded(Owner));
    return StartStrongEncryption(*this, StrongAlgorithmOf(Method), 0, Password,
                                 ProcessingUnitPasswordNeeded(Owner));
}

// Moves what has gathered in TmpBuffer to the caller and empties it, as the same bytes would
// otherwise be appended again with the next block. On failure Output is left as it was.
bool TZipEncryptionSlot::EncryptBlock(const std::uint8_t* Buf, std::int32_t Count,
                                      std::vector<std::uint8_t>& Output) {
    if (!Process(Buf, Count)) return false;
    Output.insert(Output.end(), TmpBuffer.begin(), TmpBuffer.end());
    TmpBuffer.clear();
    return true;
}

// Unlike EncryptBlock, this appends what TmpBuffer holds even if finishing failed, so the caller
// must check the result before using Output.
bool TZipEncryptionSlot::FinishInto(std::vector<std::uint8_t>& Output) {
    const bool ok = Finish();
    Output.insert(Output.end(), TmpBuffer.begin(), TmpBuffer.end());
    TmpBuffer.clear();
    return ok;
}

std::unique_ptr<IEntryCipherSlot> MakeZipEncryptionSlot() {
    return std::make_unique<TZipEncryptionSlot>();
}

} // namespace kv
