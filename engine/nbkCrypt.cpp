#include "engine/nbkCrypt.h"

#include "engine/mytools.h"

#include "engine/nbkBaseUtils.h"
#include "engine/nbkZipRecord.h"
#include "platform/Crypto.h"

#include <sys/random.h>

#include <cerrno>
#include <charconv>
#include <stdexcept>

namespace kv {

using platform::LibCrypto;

namespace {

TSeedKeyRecord gHeaderKeysSetting = DEFAULT_HEAD_KEYS;
TSeedKeyRecord gStartingData = DEFAULT_DATA_KEYS;
TSeedKeyRecord gStartingHead = DEFAULT_HEAD_KEYS;
TSeedKeyRecord gWorkingData = DEFAULT_DATA_KEYS;
TSeedKeyRecord gWorkingHead = DEFAULT_HEAD_KEYS;

inline std::uint32_t crc32_byte(std::uint32_t k, std::uint8_t b) {
    return Crc32Table[(k ^ b) & 0xFF] ^ (k >> 8);
}

inline void UpdateKeys(TSeedKeyRecord& k, std::uint8_t c) {
    k.Key[0] = crc32_byte(k.Key[0], c);
    k.Key[1] = (k.Key[1] + (k.Key[0] & 0xFF)) * 134775813u + 1u;
    k.Key[2] = crc32_byte(k.Key[2], static_cast<std::uint8_t>(k.Key[1] >> 24));
}

inline std::uint8_t StreamByte(const TSeedKeyRecord& k) {
    const std::uint32_t t = (k.Key[2] & 0xFFFF) | 2;
    return static_cast<std::uint8_t>((t * (t ^ 1)) >> 8);
}

inline TSeedKeyRecord& Set(bool isHeader) {
    return isHeader ? gWorkingHead : gWorkingData;
}

// Parses one 32-bit decimal number that must fill Text exactly.
bool ParseKey(std::string_view text, std::uint32_t& value) {
    const char* end = text.data() + text.size();
    auto [stop, ec] = std::from_chars(text.data(), end, value);
    return !text.empty() && ec == std::errc() && stop == end;
}

// Fills Buf from the system's random generator; OpenSSL's generator (itself seeded by the
// system) stands in only when the kernel call is unavailable.
void SystemRandom(unsigned char* buf, std::size_t len) {
    std::size_t done = 0;
    while (done < len) {
        const ssize_t got = getrandom(buf + done, len - done, 0);
        if (got > 0) {
            done += static_cast<std::size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            if (LibCrypto().RAND_bytes(buf + done, static_cast<int>(len - done)) == 1) return;
            throw std::runtime_error("no random bytes from the system");
        }
    }
}

} // namespace

TSeedKeyRecord HeaderKeysSetting() {
    return gHeaderKeysSetting;
}

void SetHeaderKeysSetting(const TSeedKeyRecord& keys) {
    gHeaderKeysSetting = keys;
}

bool SetHeaderKeysSetting(const std::string& text) {
    TSeedKeyRecord keys;
    std::string_view rest = text;
    for (int i = 0; i < 3; ++i) {
        const std::size_t comma = rest.find(',');
        if ((i < 2) != (comma != std::string_view::npos)) return false;
        if (!ParseKey(rest.substr(0, comma), keys.Key[i])) return false;
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    gHeaderKeysSetting = keys;
    return true;
}

TSeedKeyRecord& StartingDataKeys() {
    return gStartingData;
}

TSeedKeyRecord& StartingHeadKeys() {
    return gStartingHead;
}

TSeedKeyRecord& WorkingDataKeys() {
    return gWorkingData;
}

TSeedKeyRecord& WorkingHeadKeys() {
    return gWorkingHead;
}

void update_keys(bool IsHeader, std::uint8_t C) {
    UpdateKeys(Set(IsHeader), C);
}

int seed_keys(const std::string& Password) {
    gWorkingData = gStartingData;
    for (unsigned char b : Password)
        UpdateKeys(gWorkingData, b);
    return 0;
}

std::uint8_t nbkDecryptHeaderByte() {
    return StreamByte(gWorkingHead);
}

std::uint8_t nbkDecryptByte() {
    return StreamByte(gWorkingData);
}

void nbkDecodeBuf(bool IsHeader, void* Buf, std::size_t Len) {
    if (!Buf) return;
    TSeedKeyRecord& k = Set(IsHeader);
    auto* p = static_cast<unsigned char*>(Buf);
    for (std::size_t i = 0; i < Len; ++i) {
        p[i] = static_cast<unsigned char>(p[i] ^ StreamByte(k));
        UpdateKeys(k, p[i]);
    }
}

void nbkEncodeBuf(bool IsHeader, void* Buf, std::size_t Len) {
    if (!Buf) return;
    TSeedKeyRecord& k = Set(IsHeader);
    auto* p = static_cast<unsigned char*>(Buf);
    for (std::size_t i = 0; i < Len; ++i) {
        const std::uint8_t s = StreamByte(k);
        UpdateKeys(k, p[i]);
        p[i] = static_cast<unsigned char>(p[i] ^ s);
    }
}

std::uint8_t nbkEncodeByte(std::uint8_t C) {
    nbkEncodeBuf(false, &C, 1);
    return C;
}

void nbkEncryptHead(const std::string& Password, std::uint32_t /*Seed*/, std::uint32_t CRC,
                    std::string& Header) {
    unsigned char head[kEncryptHeadLen];
    SystemRandom(head, 10);
    head[10] = static_cast<unsigned char>(CRC >> 16);
    head[11] = static_cast<unsigned char>(CRC >> 24);
    seed_keys(Password);
    nbkEncodeBuf(false, head, sizeof head);
    Header.assign(reinterpret_cast<const char*>(head), sizeof head);
}

std::string TraditionalPasswordBytes(const std::string& Password) {
    bool lossless = false;
    std::string ansi = UnicodeToAnsi(Password, &lossless);
    return lossless ? ansi : Password;
}

namespace {
bool CheckHeader(unsigned char* EncryptHead, std::uint8_t expected, const std::string& key) {
    seed_keys(key);
    for (std::size_t i = 0; i < kEncryptHeadLen; ++i)
        EncryptHead[i] = EncryptHead[kEncryptHeadLen + i];
    nbkDecodeBuf(false, EncryptHead, kEncryptHeadLen);
    return EncryptHead[kEncryptHeadLen - 1] == expected;
}
} // namespace

bool decrypt_pw(unsigned char* EncryptHead, std::uint16_t BitFlag, std::uint32_t CRC,
                const std::string& Password, std::uint32_t FileDate) {
    if (!EncryptHead || Password.empty()) return false;
    const std::uint8_t expected = (BitFlag & kZipFlagDescriptor) ? static_cast<std::uint8_t>(FileDate >> 8)
                                                                 : static_cast<std::uint8_t>(CRC >> 24);
    const std::string ansi = UnicodeToAnsi(Password);
    if (!ansi.empty() && CheckHeader(EncryptHead, expected, ansi)) return true;
    return ansi != Password && CheckHeader(EncryptHead, expected, Password);
}

bool decrypt_pw_bytes(unsigned char* EncryptHead, std::uint16_t BitFlag, std::uint32_t CRC,
                      const std::string& KeyBytes, std::uint32_t FileDate) {
    if (!EncryptHead || KeyBytes.empty()) return false;
    const std::uint8_t expected = (BitFlag & kZipFlagDescriptor) ? static_cast<std::uint8_t>(FileDate >> 8)
                                                                 : static_cast<std::uint8_t>(CRC >> 24);
    return CheckHeader(EncryptHead, expected, KeyBytes);
}

bool IsEncrypted(TEncryptionMethod method) {
    return method != emNone && method != emUnsupported;
}

// ---------------------------------------------------------------------------
// TSeedKeys

TSeedKeys::TSeedKeys(TSeedKeyType type) : SeedKeyType(type) {
    SetDefaultKeys();
}

TSeedKeyRecord TSeedKeys::DefaultKeys() const {
    return SeedKeyType == skDataKeys ? DEFAULT_DATA_KEYS : HeaderKeysSetting();
}

TSeedKeyRecord& TSeedKeys::Working() const {
    return SeedKeyType == skDataKeys ? gWorkingData : gWorkingHead;
}

TSeedKeyRecord& TSeedKeys::Starting() const {
    return SeedKeyType == skDataKeys ? gStartingData : gStartingHead;
}

void TSeedKeys::SetDefaultKeys() {
    Working() = DefaultKeys();
    Starting() = DefaultKeys();
}

void TSeedKeys::SetKeys(std::uint32_t k0, std::uint32_t k1, std::uint32_t k2) {
    Starting() = TSeedKeyRecord{{k0, k1, k2}};
    Working() = Starting();
}

bool TSeedKeys::SetKeys(const std::string& k0, const std::string& k1, const std::string& k2) {
    std::uint32_t v[3];
    if (!ParseKey(k0, v[0]) || !ParseKey(k1, v[1]) || !ParseKey(k2, v[2])) return false;
    SetKeys(v[0], v[1], v[2]);
    return true;
}

std::uint32_t TSeedKeys::GetDefaultKeyValue(int index) const {
    return index >= 0 && index < 3 ? DefaultKeys().Key[index] : 0;
}

std::uint32_t TSeedKeys::GetKeyValue(int index) const {
    return index >= 0 && index < 3 ? Working().Key[index] : 0;
}

void TSeedKeys::SetKeyValue(int index, std::uint32_t value) {
    if (index >= 0 && index < 3) Working().Key[index] = value;
}

} // namespace kv
