#include "formats/zip/SBZipUtils.h"

#include "engine/nbkBytes.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace kv {

std::string_view ZipErrorMessage(int code) {
    switch (code) {
    case SInvalidRecipientKey: return "Invalid recipient key";
    case SDecryptionFailedNoPassword: return "Decryption failed : no password specified";
    case SDecryptionFailedNoCertificate: return "Decryption failed : no certificate";
    case SInvalidKeySize: return "Invalid key size";
    case SInvalidEncryptedData: return "Invalid encrypted data";
    case SDecryptionFailed: return "Decryption failed";
    case SAuthenticationCodeCheckFailed: return "Authentication code check failed";
    case SInvalidPropertyValue: return "Invalid property value";
    case SInvalidCertificateAlgorithm: return "Invalid certificate algorithm";
    case SInvalidEncryptionAlgorithm: return "Invalid encryption algorithm";
    case SInvalidTypeCast: return "Invalid type cast";
    case SUnexpectedEndOfData: return "Unexpected end of data";
    case SExtensionsParsingError: return "Extensions parsing error";
    case SInternalError: return "Internal error";
    case SInvalidPassword: return "Invalid password";
    default: return "";
    }
}

EElZipError::EElZipError(int code) : std::runtime_error(std::string(ZipErrorMessage(code))), fCode(code) {}

namespace {
void NeedRead(const ByteArray& Buffer, std::size_t Index, std::size_t n) {
    if (Index > Buffer.size() || Buffer.size() - Index < n) throw EElZipError(SUnexpectedEndOfData);
}
void NeedWrite(const ByteArray& Buffer, std::size_t Index, std::size_t n) {
    if (Index > Buffer.size() || Buffer.size() - Index < n) throw EElZipFatalError(SInternalError);
}
} // namespace

std::uint16_t BufferToUINT16(const ByteArray& Buffer, std::size_t Index) {
    NeedRead(Buffer, Index, 2);
    return GetLE16(Buffer.data() + Index);
}
std::uint32_t BufferToUINT32(const ByteArray& Buffer, std::size_t Index) {
    NeedRead(Buffer, Index, 4);
    return GetLE32(Buffer.data() + Index);
}
std::uint64_t BufferToUINT64(const ByteArray& Buffer, std::size_t Index) {
    NeedRead(Buffer, Index, 8);
    return GetLE64(Buffer.data() + Index);
}
void UINT16ToBuffer(ByteArray& Buffer, std::size_t Index, std::uint16_t Value) {
    NeedWrite(Buffer, Index, 2);
    PutLE16(Buffer.data() + Index, Value);
}
void UINT32ToBuffer(ByteArray& Buffer, std::size_t Index, std::uint32_t Value) {
    NeedWrite(Buffer, Index, 4);
    PutLE32(Buffer.data() + Index, Value);
}
void UINT64ToBuffer(ByteArray& Buffer, std::size_t Index, std::uint64_t Value) {
    NeedWrite(Buffer, Index, 8);
    PutLE64(Buffer.data() + Index, Value);
}

std::int32_t ZipCipherIVSize(std::uint32_t AlgId) {
    switch (AlgId) {
    case kZipAlgDes:      // DES
    case kZipAlgRc2Old:   // RC2 (old)
    case kZipAlg3Des168:  // 3DES-168
    case kZipAlg3Des112:  // 3DES-112
    case kZipAlgRc2:      // RC2
    case kZipAlgBlowfish: // Blowfish
        return 8;
    case kZipAlgAes128:  // AES-128
    case kZipAlgAes192:  // AES-192
    case kZipAlgAes256:  // AES-256
    case kZipAlgTwofish: // Twofish
        return 16;
    default: return 0;
    }
}

} // namespace kv

namespace kv {

std::int64_t TElMemoryStream::Read(void* Buffer, std::int64_t Count) {
    const std::int64_t size = static_cast<std::int64_t>(fData.size());
    if (Count <= 0 || fPos >= size) return 0;
    const std::int64_t n = std::min(Count, size - fPos);
    std::memcpy(Buffer, fData.data() + fPos, static_cast<std::size_t>(n));
    fPos += n;
    return n;
}

std::int64_t TElMemoryStream::Write(const void* Buffer, std::int64_t Count) {
    if (Count <= 0) return 0;
    const std::size_t end = static_cast<std::size_t>(fPos + Count);
    if (end > fData.size()) fData.resize(end);
    std::memcpy(fData.data() + fPos, Buffer, static_cast<std::size_t>(Count));
    fPos += Count;
    return Count;
}

std::int64_t TElMemoryStream::Seek(std::int64_t Offset, int Origin) {
    std::int64_t base = Origin == 0 ? 0 : Origin == 1 ? fPos : static_cast<std::int64_t>(fData.size());
    if (base + Offset >= 0) fPos = base + Offset;
    return fPos;
}

} // namespace kv
