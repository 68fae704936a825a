#include "platform/unacev2/AceCipher.h"

#include "platform/Crypto.h"

#include <cstring>
#include <vector>

namespace kv::ace {

using platform::LibCrypto;
using platform::SecureZero;

namespace {

std::uint32_t Rol(std::uint32_t v, unsigned n) {
    return (v << n) | (v >> (32 - n));
}

// Blowfish lives in the legacy provider: a library context of our own holds it, so that
// the rest of the process keeps its own providers.
class TLegacyContext {
public:
    TLegacyContext() {
        fCtx = LibCrypto().OSSL_LIB_CTX_new();
        if (!fCtx) return;
        fDefault = LibCrypto().OSSL_PROVIDER_load(fCtx, "default");
        fLegacy = LibCrypto().OSSL_PROVIDER_load(fCtx, "legacy");
    }
    ~TLegacyContext() {
        if (fLegacy) LibCrypto().OSSL_PROVIDER_unload(fLegacy);
        if (fDefault) LibCrypto().OSSL_PROVIDER_unload(fDefault);
        if (fCtx) LibCrypto().OSSL_LIB_CTX_free(fCtx);
    }
    TLegacyContext(const TLegacyContext&) = delete;
    TLegacyContext& operator=(const TLegacyContext&) = delete;
    OSSL_LIB_CTX* Get() const { return fLegacy ? fCtx : nullptr; }

private:
    OSSL_LIB_CTX* fCtx = nullptr;
    OSSL_PROVIDER* fDefault = nullptr;
    OSSL_PROVIDER* fLegacy = nullptr;
};

OSSL_LIB_CTX* LegacyContext() {
    static TLegacyContext context;
    return context.Get();
}

// The format's words are little-endian; Blowfish's are big-endian.
void SwapWords(std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i + 4 <= n; i += 4) {
        std::swap(p[i], p[i + 3]);
        std::swap(p[i + 1], p[i + 2]);
    }
}

} // namespace

std::array<std::uint32_t, 5> AceKeyFromPassword(const std::string& Password) {
    constexpr std::size_t kMaxPassword = 59;
    const std::size_t n = std::min(Password.size(), kMaxPassword);
    std::uint8_t block[60] = {};
    std::memcpy(block, Password.data(), n);
    block[n] = 0x80;
    std::uint32_t w[80];
    for (int i = 0; i < 15; ++i)
        w[i] = static_cast<std::uint32_t>(block[4 * i]) | static_cast<std::uint32_t>(block[4 * i + 1]) << 8 |
               static_cast<std::uint32_t>(block[4 * i + 2]) << 16 |
               static_cast<std::uint32_t>(block[4 * i + 3]) << 24;
    w[15] = static_cast<std::uint32_t>(n << 3);
    for (int i = 16; i < 80; ++i)
        w[i] = w[i - 16] ^ w[i - 14] ^ w[i - 8] ^ w[i - 3];
    static constexpr std::uint32_t kStart[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u,
                                                0xC3D2E1F0u};
    std::uint32_t a = kStart[0], b = kStart[1], c = kStart[2], d = kStart[3], e = kStart[4];
    for (int i = 0; i < 80; ++i) {
        std::uint32_t f;
        std::uint32_t k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        const std::uint32_t t = Rol(a, 5) + f + e + w[i] + k;
        e = d;
        d = c;
        c = Rol(b, 30);
        b = a;
        a = t;
    }
    return {a + kStart[0], b + kStart[1], c + kStart[2], d + kStart[3], e + kStart[4]};
}

struct TAceCipher::TState {
    EVP_CIPHER* Cipher = nullptr;
    EVP_CIPHER_CTX* Ctx = nullptr;
    ~TState() {
        if (Ctx) LibCrypto().EVP_CIPHER_CTX_free(Ctx);
        if (Cipher) LibCrypto().EVP_CIPHER_free(Cipher);
    }
};

TAceCipher::TAceCipher() : fState(std::make_unique<TState>()) {}
TAceCipher::~TAceCipher() = default;

bool TAceCipher::Start(const std::string& Password) {
    fState = std::make_unique<TState>();
    if (!platform::LibCryptoAvailable()) return false;
    OSSL_LIB_CTX* lib = LegacyContext();
    if (!lib) return false;
    fState->Cipher = LibCrypto().EVP_CIPHER_fetch(lib, "BF-CBC", nullptr);
    fState->Ctx = LibCrypto().EVP_CIPHER_CTX_new();
    if (!fState->Cipher || !fState->Ctx) return false;
    // Word i of the key feeds P-array entries i, i + 5, ...: twenty bytes, each word
    // big-endian, cycle through the P-array the same way.
    const auto key = AceKeyFromPassword(Password);
    std::uint8_t bytes[20];
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 4; ++k)
            bytes[4 * i + k] = static_cast<std::uint8_t>(key[static_cast<std::size_t>(i)] >> (24 - 8 * k));
    const std::uint8_t iv[8] = {};
    const bool ok =
        LibCrypto().EVP_DecryptInit_ex2(fState->Ctx, fState->Cipher, nullptr, nullptr, nullptr) == 1 &&
        LibCrypto().EVP_CIPHER_CTX_set_key_length(fState->Ctx, sizeof bytes) == 1 &&
        LibCrypto().EVP_DecryptInit_ex2(fState->Ctx, nullptr, bytes, iv, nullptr) == 1 &&
        LibCrypto().EVP_CIPHER_CTX_set_padding(fState->Ctx, 0) == 1;
    SecureZero(bytes, sizeof bytes);
    return ok;
}

bool TAceCipher::Decrypt(std::uint8_t* Data, std::size_t Size) {
    if (!fState->Ctx || Size % 8 != 0) return false;
    SwapWords(Data, Size);
    std::vector<std::uint8_t> out(Size + 8);
    std::size_t done = 0;
    constexpr std::size_t kStep = 1u << 20;
    for (std::size_t at = 0; at < Size; at += kStep) {
        const int n = static_cast<int>(std::min(kStep, Size - at));
        int got = 0;
        if (LibCrypto().EVP_DecryptUpdate(fState->Ctx, out.data() + done, &got, Data + at, n) != 1)
            return false;
        done += static_cast<std::size_t>(got);
    }
    if (done != Size) return false;
    std::memcpy(Data, out.data(), Size);
    SwapWords(Data, Size);
    return true;
}

} // namespace kv::ace
