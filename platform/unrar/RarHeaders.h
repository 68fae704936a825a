// Our own walk over the headers of one RAR volume (format 4 and format 5). The data of the
// entries is decoded elsewhere (libarchive); this walk gives what that library does not
// tell: the method, the unpacker version, the host system, the attributes, the CRC, the
// packed size of each part of a split entry and the part flags. It reads headers only and
// never looks at entry data.
//
// Every count and size in a header is checked against the bytes of the volume before it is
// used; a header that does not hold together (bad CRC, a size running past the volume, an
// unknown required block) ends the walk with Damaged set, keeping the parts read before it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::unrar {

// Where the walk reads its bytes: a file, or memory (tests, fuzzing).
class TRarByteSource {
public:
    virtual ~TRarByteSource() = default;
    virtual std::int64_t Size() const = 0;
    // Reads exactly n bytes at pos; false when they are not all there.
    virtual bool ReadAt(std::int64_t pos, void* buf, std::size_t n) const = 0;
};

class TRarMemorySource : public TRarByteSource {
public:
    TRarMemorySource(const void* data, std::size_t size)
        : fData(static_cast<const unsigned char*>(data)), fSize(size) {}
    std::int64_t Size() const override { return static_cast<std::int64_t>(fSize); }
    bool ReadAt(std::int64_t pos, void* buf, std::size_t n) const override;

private:
    const unsigned char* fData;
    std::size_t fSize;
};

// A file opened read-only (O_NOFOLLOW is not used: an archive may be reached through a link).
class TRarFileSource : public TRarByteSource {
public:
    explicit TRarFileSource(const std::string& path);
    ~TRarFileSource() override;
    TRarFileSource(const TRarFileSource&) = delete;
    TRarFileSource& operator=(const TRarFileSource&) = delete;
    bool IsOpen() const { return fFd >= 0; }
    std::int64_t Size() const override { return fSize; }
    bool ReadAt(std::int64_t pos, void* buf, std::size_t n) const override;

private:
    int fFd = -1;
    std::int64_t fSize = 0;
};

// Part flags, in the format-4 numbering for both formats.
inline constexpr std::uint32_t kRarSplitBefore = 0x01;
inline constexpr std::uint32_t kRarSplitAfter = 0x02;
inline constexpr std::uint32_t kRarEncrypted = 0x04;
inline constexpr std::uint32_t kRarSolid = 0x10;
inline constexpr std::uint32_t kRarDirectory = 0xE0;
inline constexpr std::uint32_t kRarUnicode = 0x200;

// Host systems, in the format-4 numbering (format 5 Windows -> 2, Unix -> 3).
inline constexpr std::uint8_t kRarHostWin32 = 2;
inline constexpr std::uint8_t kRarHostUnix = 3;

// One file header: an entry, or one part of an entry split over volumes.
struct TRarPart {
    std::string Name; // UTF-8, '/' as separator
    std::uint32_t Flags = 0;
    bool IsDir = false;
    std::uint64_t PackSize = 0;
    std::uint64_t UnpSize = 0;
    std::uint8_t HostOS = 0;
    std::uint32_t FileCRC = 0;
    bool HasCRC = true;         // format 5 folders and some files carry none
    std::uint32_t FileTime = 0; // DOS date (high word) and time (low word)
    std::uint8_t UnpVer = 0;
    std::uint8_t Method = 0x30; // 0x30 stored .. 0x35 best
    std::uint32_t FileAttr = 0;
    std::uint32_t DictSize = 0; // KB
    std::int64_t DataOffset = 0;
};

struct TRarVolume {
    int Format = 0;                   // 4 or 5; 0: no RAR signature found
    std::int64_t SignatureOffset = 0; // beyond 0 for a self-extracting file
    bool IsVolume = false;            // part of a volume set
    bool FirstVolume = false;         // format 4 only: the first-volume flag
    bool NewNaming = false;           // name.partN.rar rather than name.rNN
    bool Solid = false;
    bool HeadersEncrypted = false;
    bool Damaged = false;
    bool EndSeen = false;
    bool MoreVolumes = false; // the end block says another volume follows
    std::vector<TRarPart> Parts;
};

// Walks the volume in src. The signature is looked for at 0 and, for a self-extracting
// file, within the first MaxSfxSearch bytes.
TRarVolume WalkRarVolume(const TRarByteSource& src, std::int64_t maxSfxSearch = 1 << 20);

// The ANSI name of a format-4 header followed by its packed UTF-16 form ("name\0packed"):
// the UTF-8 text of the packed form, or empty when it does not decode.
std::string DecodeRar4UnicodeName(const unsigned char* field, std::size_t size);

// The seconds since 1970 of a local DOS date-time and back.
std::uint32_t RarUnixToDos(std::int64_t unixTime);

} // namespace kv::unrar
