// The ZIP vocabulary's numbers: record signatures, extra-field ids, flags, method and
// algorithm ids. Constants only, so that a part of the program that does not link the engine
// (the shell extension) can name them too; the records themselves are in nbkZipRecord.h.
#pragma once

#include <array>
#include <cstdint>

namespace kv {

// ---------------------------------------------------------------------------
// Signatures

inline constexpr std::uint32_t kLocalSig = 0x04034B50;
inline constexpr std::uint32_t kCentralSig = 0x02014B50;
inline constexpr std::uint32_t kEndSig = 0x06054B50;
inline constexpr std::uint32_t kEnd64Sig = 0x06064B50;
inline constexpr std::uint32_t kLocator64Sig = 0x07064B50;
inline constexpr std::uint32_t kDataDescriptorSig = 0x08074B50;

// A signature as its four bytes stand in a file (for a byte search).
inline constexpr std::array<std::uint8_t, 4> ZipSigBytes(std::uint32_t Sig) {
    return {static_cast<std::uint8_t>(Sig), static_cast<std::uint8_t>(Sig >> 8),
            static_cast<std::uint8_t>(Sig >> 16), static_cast<std::uint8_t>(Sig >> 24)};
}

// ---------------------------------------------------------------------------
// Extra-field ids

inline constexpr std::uint16_t kZipExtraZip64 = 0x0001;
inline constexpr std::uint16_t kZipExtraCertificateStore = 0x0014;
inline constexpr std::uint16_t kZipExtraSignature = 0x0015;
inline constexpr std::uint16_t kZipExtraCentralSignature = 0x0016;
inline constexpr std::uint16_t kZipExtraStrong = 0x0017;
inline constexpr std::uint16_t kZipExtraHighWords = 0x0064; // the engine's own high words
inline constexpr std::uint16_t kZipExtraTimestamp = 0x5455;
inline constexpr std::uint16_t kZipExtraUnix1 = 0x5855;
inline constexpr std::uint16_t kZipExtraUnicodePath = 0x7075;
inline constexpr std::uint16_t kZipExtraUnix2 = 0x7855;
inline constexpr std::uint16_t kZipExtraUidGid = 0x7875;
inline constexpr std::uint16_t kZipExtraAes = 0x9901;

// ---------------------------------------------------------------------------
// General-purpose flags, markers, methods and algorithms

inline constexpr std::uint16_t kZipFlagEncrypted = 0x0001;
inline constexpr std::uint16_t kZipFlagDescriptor = 0x0008;
inline constexpr std::uint16_t kZipFlagStrong = 0x0040;
inline constexpr std::uint16_t kZipFlagUtf8 = 0x0800;

// The high byte of "version made by": the system whose attributes the record carries.
inline constexpr std::uint8_t kZipHostUnix = 3;

// A 32-bit (16-bit) header value that says "look in the Zip64 field".
inline constexpr std::uint32_t kZipMarker32 = 0xFFFFFFFFu;
inline constexpr std::uint16_t kZipMarker16 = 0xFFFF;

inline constexpr std::uint16_t kZipMethodStored = 0;
inline constexpr std::uint16_t kZipMethodDeflate = 8;
inline constexpr std::uint16_t kZipMethodDeflate64 = 9;
inline constexpr std::uint16_t kZipMethodBzip2 = 12;
inline constexpr std::uint16_t kZipMethodLzma = 14;
inline constexpr std::uint16_t kZipMethodXz = 95;
inline constexpr std::uint16_t kZipMethodJpeg = 96;
inline constexpr std::uint16_t kZipMethodWavPack = 97;
inline constexpr std::uint16_t kZipMethodPpmd = 98;
inline constexpr std::uint16_t kZipMethodAes = 99; // the real method is in the AES field

// "AE" of the WinZip AES field.
inline constexpr std::uint16_t kZipAesVendor = 0x4541;

// Algorithm ids of the strong-encryption field and its decryption header.
inline constexpr std::uint16_t kZipAlgDes = 0x6601;
inline constexpr std::uint16_t kZipAlgRc2Old = 0x6602;
inline constexpr std::uint16_t kZipAlg3Des168 = 0x6603;
inline constexpr std::uint16_t kZipAlg3Des112 = 0x6609;
inline constexpr std::uint16_t kZipAlgAes128 = 0x660E;
inline constexpr std::uint16_t kZipAlgAes192 = 0x660F;
inline constexpr std::uint16_t kZipAlgAes256 = 0x6610;
inline constexpr std::uint16_t kZipAlgRc2 = 0x6702;
inline constexpr std::uint16_t kZipAlgBlowfish = 0x6720;
inline constexpr std::uint16_t kZipAlgTwofish = 0x6721;
inline constexpr std::uint16_t kZipAlgRc4 = 0x6801;

// Flags of the strong-encryption field and its decryption header.
inline constexpr std::uint16_t kStrongFlagPassword = 0x0001;
inline constexpr std::uint16_t kStrongFlagCertificates = 0x0002;
inline constexpr std::uint16_t kStrongFlagPkcs1 = 0x0100; // clear: OAEP
inline constexpr std::uint16_t kStrongFlag3Des = 0x4000;

} // namespace kv
