#include "formats/zip/nbkAES.h"

#include "platform/Crypto.h"

#include <algorithm>

namespace kv {

using platform::LibCrypto;
using platform::SecureZero;

// The cipher core of the ZIP AES units, driven directly.
class TnbkAES::TCore : public TElZipWinZipAesBaseUnit {
public:
    explicit TCore(int strength) { FSaltSize = static_cast<std::uint32_t>(SALT_LENGTH(strength)); }
    std::uint16_t Keys(const ByteArray& password, const std::uint8_t* salt) {
        const std::uint16_t verifier = Derive(password, salt);
        SetupCiphers();
        return verifier;
    }
    void Encrypt(std::uint8_t* buf, std::size_t n) {
        TransformCTR(buf, buf, n);
        HmacUpdate(buf, n);
    }
    void Decrypt(std::uint8_t* buf, std::size_t n) {
        HmacUpdate(buf, n);
        TransformCTR(buf, buf, n);
    }
    void Code(std::uint8_t code[10]) { HmacFinal(code); }
};

TnbkAES::TnbkAES(TElStream* inStrm, TElStream* outStrm) : Aes_inf(inStrm), Aes_outf(outStrm) {
    outf_pos = Aes_outf ? Aes_outf->Position() : 0;
}

TnbkAES::~TnbkAES() {
    if (!PassWrd.empty()) SecureZero(PassWrd.data(), PassWrd.size());
}

bool TnbkAES::nbkEncryptInit(const std::uint8_t* Password, int pwdlen, int Strength) {
    if (pwdlen <= 0 || pwdlen > MAX_PWD_LENGTH || (Strength & 3) == 0) return false;
    if (Password != PassWrd.data()) PassWrd.assign(Password, Password + pwdlen);
    KeyLen = Strength & 3;
    aesmode = 0;
    zcx = std::make_unique<TCore>(KeyLen);
    std::uint8_t header[18];
    const int salt = SALT_LENGTH(KeyLen);
    if (LibCrypto().RAND_bytes(header, salt) != 1) throw EElZipError(SInternalError);
    const std::uint16_t verifier = zcx->Keys(PassWrd, header);
    header[salt] = static_cast<std::uint8_t>(verifier);
    header[salt + 1] = static_cast<std::uint8_t>(verifier >> 8);
    if (Aes_outf) Aes_outf->Write(header, salt + PWD_VER_LENGTH);
    return true;
}

bool TnbkAES::nbkEncryptReinitialize() {
    if (PassWrd.empty()) return false;
    if (Aes_outf) Aes_outf->SetPosition(outf_pos);
    const ByteArray password = PassWrd;
    return nbkEncryptInit(password.data(), static_cast<int>(password.size()), KeyLen);
}

bool TnbkAES::nbkEncryptReinitialize1() {
    if (PassWrd.empty()) return false;
    if (Aes_outf) Aes_outf->Seek(-(SALT_LENGTH(KeyLen) + PWD_VER_LENGTH), 1);
    const ByteArray password = PassWrd;
    return nbkEncryptInit(password.data(), static_cast<int>(password.size()), KeyLen);
}

void TnbkAES::Pump(std::int64_t len, bool encrypt) {
    if (!zcx || !Aes_inf) return;
    ByteArray chunk(static_cast<std::size_t>(std::min(len, kAesStreamChunk)));
    while (len > 0) {
        const std::int64_t want = std::min(len, kAesStreamChunk);
        const std::int64_t n = Aes_inf->Read(chunk.data(), want);
        if (n <= 0) break;
        if (encrypt)
            zcx->Encrypt(chunk.data(), static_cast<std::size_t>(n));
        else
            zcx->Decrypt(chunk.data(), static_cast<std::size_t>(n));
        if (Aes_outf && Aes_outf->Write(chunk.data(), n) != n) throw EElZipError(SInternalError);
        len -= n;
    }
}

void TnbkAES::nbkEncryptStream(std::int64_t len) {
    Pump(len, true);
}

void TnbkAES::nbkEncryptBuf(std::uint8_t* buf, std::int64_t len) {
    if (zcx && len > 0) zcx->Encrypt(buf, static_cast<std::size_t>(len));
}

void TnbkAES::nbkEncryptEnd() {
    if (!zcx) return;
    std::uint8_t code[10];
    zcx->Code(code);
    if (Aes_outf) Aes_outf->Write(code, MAC_LENGTH(KeyLen));
    zcx.reset();
}

bool TnbkAES::nbkDecryptInit(const std::uint8_t* Password, int pwdlen, int Strength, std::uint8_t& ExtraBytes,
                             std::int64_t /*PassWrdPos*/, int Mode, std::uint32_t /*CRC32*/,
                             std::int64_t /*UnpackedSize*/) {
    ExtraBytes = 0;
    aesmode = Mode;
    if (Mode == 1 || !Password || pwdlen <= 0 || pwdlen > MAX_PWD_LENGTH || (Strength & 3) == 0 || !Aes_inf)
        return false;
    PassWrd.assign(Password, Password + pwdlen);
    KeyLen = Strength & 3;
    const std::int64_t start = Aes_inf->Position();
    const int salt = SALT_LENGTH(KeyLen);
    std::uint8_t header[18] = {};
    const std::int64_t got = Aes_inf->Read(header, salt + PWD_VER_LENGTH);
    ExtraBytes = static_cast<std::uint8_t>(std::max<std::int64_t>(got, 0));
    zcx = std::make_unique<TCore>(KeyLen);
    const std::uint16_t verifier = zcx->Keys(PassWrd, header);
    if (got == salt + PWD_VER_LENGTH && header[salt] == static_cast<std::uint8_t>(verifier) &&
        header[salt + 1] == static_cast<std::uint8_t>(verifier >> 8)) {
        ExtraBytes = static_cast<std::uint8_t>(ExtraBytes + MAC_LENGTH(KeyLen));
        return true;
    }
    zcx.reset();
    Aes_inf->SetPosition(start);
    return false;
}

void TnbkAES::nbkDecryptStream(std::int64_t len) {
    Pump(len, false);
}

void TnbkAES::nbkDecryptBuf(std::uint8_t* buf, std::int64_t len) {
    if (zcx && len > 0) zcx->Decrypt(buf, static_cast<std::size_t>(len));
}

bool TnbkAES::nbkDecryptEnd() {
    if (aesmode == 1) return true;
    if (!zcx || !Aes_inf) return false;
    std::uint8_t code[10];
    zcx->Code(code);
    zcx.reset();
    std::uint8_t stored[10];
    if (Aes_inf->Read(stored, MAC_LENGTH(KeyLen)) != MAC_LENGTH(KeyLen)) return false;
    return LibCrypto().CRYPTO_memcmp(code, stored, sizeof code) == 0;
}

std::int32_t nbkAesDecryptBuf(TZipEncryptionSlot& Live, std::uint8_t* buf, std::int32_t len) {
    return Live.DecryptBuf(buf, len);
}

} // namespace kv
