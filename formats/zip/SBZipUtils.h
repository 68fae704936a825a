// ZIP utility unit of the encryption side: little-endian access into byte arrays, the
// record signatures and flag bits, the IV size of each strong-encryption cipher, and the
// error class of the ZIP encryption units with its own message numbers.
//
// Errors of the encryption units are not engine numbers: they carry numbers 64880..64889
// and 64907..64911 with their own texts. EElZipFatalError marks the ones that leave an
// object unusable (a property refused, an extra-field list that cannot be written).
#pragma once

#include "engine/nbkZipRecord.h"

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace kv {

using ByteArray = std::vector<std::uint8_t>;

inline constexpr std::uint32_t ZIP_SIGNATURE_LOCAL_FILE_HEADER = kLocalSig;
inline constexpr std::uint32_t ZIP_SIGNATURE_CENTRAL_FILE_HEADER = kCentralSig;
inline constexpr std::uint32_t ZIP_SIGNATURE_DATA_DESCRIPTOR = kDataDescriptorSig;

inline constexpr std::uint16_t ZIP_GENERAL_FLAG_ENCRYPTED = kZipFlagEncrypted;
inline constexpr std::uint16_t ZIP_GENERAL_FLAG_DEFLATE_MASK = 0x0006;
inline constexpr std::uint16_t ZIP_GENERAL_FLAG_DEFLATE_NORMAL = 0x0000;
inline constexpr std::uint16_t ZIP_GENERAL_FLAG_DEFLATE_MAXIMUM = 0x0002;
inline constexpr std::uint16_t ZIP_GENERAL_FLAG_DEFLATE_FAST = 0x0004;
inline constexpr std::uint16_t ZIP_GENERAL_FLAG_DEFLATE_SUPER_FAST = 0x0006;
inline constexpr std::uint16_t ZIP_GENERAL_FLAG_DATA_DESCRIPTOR = kZipFlagDescriptor;
inline constexpr std::uint16_t ZIP_GENERAL_FLAG_STRONG_ENCRYPTION = kZipFlagStrong;
inline constexpr std::uint16_t ZIP_GENERAL_FLAG_UTF8_FILENAMES = kZipFlagUtf8;
inline constexpr std::uint16_t ZIP_GENERAL_FLAG_MASK_LOCAL_HEADER = 0x2000;

// Message numbers of the encryption units.
inline constexpr int SInvalidRecipientKey = 64880;
inline constexpr int SDecryptionFailedNoPassword = 64881;
inline constexpr int SDecryptionFailedNoCertificate = 64882;
inline constexpr int SInvalidKeySize = 64883;
inline constexpr int SInvalidEncryptedData = 64884;
inline constexpr int SDecryptionFailed = 64885;
inline constexpr int SAuthenticationCodeCheckFailed = 64886;
inline constexpr int SInvalidPropertyValue = 64887;
inline constexpr int SInvalidCertificateAlgorithm = 64888;
inline constexpr int SInvalidEncryptionAlgorithm = 64889;
inline constexpr int SInvalidTypeCast = 64907;
inline constexpr int SUnexpectedEndOfData = 64908;
inline constexpr int SExtensionsParsingError = 64909;
inline constexpr int SInternalError = 64910;
inline constexpr int SInvalidPassword = 64911;

// The text of a message number of the encryption units ("" for any other number).
std::string_view ZipErrorMessage(int code);

class EElZipError : public std::runtime_error {
public:
    explicit EElZipError(int code);
    int ErrorCode() const { return fCode; }

private:
    int fCode;
};

class EElZipFatalError : public EElZipError {
public:
    using EElZipError::EElZipError;
};

// Little-endian reads and writes at a byte index. An index whose bytes lie outside the
// array raises "Unexpected end of data" (reads) or "Internal error" (writes).
std::uint16_t BufferToUINT16(const ByteArray& Buffer, std::size_t Index);
std::uint32_t BufferToUINT32(const ByteArray& Buffer, std::size_t Index);
std::uint64_t BufferToUINT64(const ByteArray& Buffer, std::size_t Index);
void UINT16ToBuffer(ByteArray& Buffer, std::size_t Index, std::uint16_t Value);
void UINT32ToBuffer(ByteArray& Buffer, std::size_t Index, std::uint32_t Value);
void UINT64ToBuffer(ByteArray& Buffer, std::size_t Index, std::uint64_t Value);

// Bytes of IV a strong-encryption cipher takes: 8 for the 64-bit block ciphers, 16 for AES
// and Twofish, 0 for any other algorithm id.
std::int32_t ZipCipherIVSize(std::uint32_t AlgId);

} // namespace kv

namespace kv {

// The byte stream a header object or a processing unit reads from or writes to. The engine
// wraps its own streams in it; TElMemoryStream keeps the bytes in memory.
class TElStream {
public:
    virtual ~TElStream() = default;
    // Each answers the bytes moved (0 at the end or on failure).
    virtual std::int64_t Read(void* Buffer, std::int64_t Count) = 0;
    virtual std::int64_t Write(const void* Buffer, std::int64_t Count) = 0;
    // Origin 0 from the start, 1 from the current position, 2 from the end; answers the new
    // position.
    virtual std::int64_t Seek(std::int64_t Offset, int Origin) = 0;
    std::int64_t Position() { return Seek(0, 1); }
    void SetPosition(std::int64_t Pos) { Seek(Pos, 0); }
};

class TElMemoryStream : public TElStream {
public:
    TElMemoryStream() = default;
    explicit TElMemoryStream(ByteArray data) : fData(std::move(data)) {}
    std::int64_t Read(void* Buffer, std::int64_t Count) override;
    std::int64_t Write(const void* Buffer, std::int64_t Count) override;
    std::int64_t Seek(std::int64_t Offset, int Origin) override;
    const ByteArray& Data() const { return fData; }

private:
    ByteArray fData;
    std::int64_t fPos = 0;
};

} // namespace kv
