// Header records shared by the engine's components: the per-entry bookkeeping of writers
// and readers, and the small single-file formats whose headers recognition leaves in the
// component. The ZIP records and extra fields have their own unit (nbkZipRecord), included
// here so that every component that embeds them finds them under this name too.
//
// A record with an on-disk layout has kSize (its exact byte count) and Read/Write that go
// through the little-endian helpers; the layout is drawn above each one.
#pragma once

#include "engine/nbkConsts.h"
#include "engine/nbkZipRecord.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kv {

// ---------------------------------------------------------------------------
// Small single-file formats

// GZip header as recognition keeps it (14 bytes).
struct TGZipHeader {
    static constexpr std::size_t kSize = 14;
    std::uint16_t SignAtr = 0;
    std::uint8_t CompressType = 0;
    std::uint8_t BitFlag = 0;
    std::uint32_t FileDate = 0;
    std::uint8_t ExtraFlags = 0;
    std::uint8_t OS = 0;
    std::uint32_t FileNameLen = 0;
    void Read(const unsigned char* p);
    void Write(unsigned char* p) const;
};

// bzip2 stream head (19 bytes): "BZh", level, then the block signature bytes.
struct TBZ2 {
    static constexpr std::size_t kSize = 19;
    unsigned char Signature[6] = {};
    std::uint8_t BlockSize100k = 0;
    unsigned char BlockSignature[12] = {};
    void Read(const unsigned char* p);
    void Write(unsigned char* p) const;
};

// HA entry header as the engine holds it; Path and CompressedFileName are text
// references and are kept as strings beside the fixed fields.
struct THA {
    std::uint8_t VType = 0;
    std::uint8_t VerNum = 0;
    std::uint32_t PackedSize = 0;
    std::uint32_t UnpackedSize = 0;
    std::uint32_t CRC32 = 0;
    std::uint32_t FileDate = 0;
    std::string Path;
    std::string CompressedFileName;
    std::uint16_t mdiLen = 0;
    std::uint16_t mylen = 0;
    std::uint8_t CompressType = 0;
};

// MsGZ archive head (54 bytes).
struct TMSGZMain {
    static constexpr std::size_t kSize = 54;
    std::uint32_t SignAtr = 0;
    std::uint8_t NumberOfFiles = 0;
    std::uint8_t HeaderLen = 0;
    std::uint32_t OffsetToDirectory = 0;
    unsigned char Raw[kSize] = {}; // the unnamed bytes are kept as read
    void Read(const unsigned char* p);
    void Write(unsigned char* p) const;
};

// MsGZ entry (29 bytes).
struct TMSGZ {
    static constexpr std::size_t kSize = 29;
    std::uint16_t DirectoryIndex = 0;
    std::uint32_t UnpackedSize = 0;
    std::uint32_t PackedSize = 0;
    std::uint32_t DataOffset = 0;
    std::uint32_t FileDate = 0;
    std::uint32_t ExternalAttr = 0;
    std::uint16_t HeaderLen = 0;
    unsigned char Reserved[4] = {};
    std::uint8_t FileNameLen = 0;
    void Read(const unsigned char* p);
    void Write(unsigned char* p) const;
};

// MsGZ folder entry (6 bytes).
struct TMsGZ_DIR {
    static constexpr std::size_t kSize = 6;
    std::uint16_t FilesInDir = 0;
    std::uint16_t HeaderLen = 0;
    std::uint16_t DirnameLen = 0;
    void Read(const unsigned char* p);
    void Write(unsigned char* p) const;
};

// ---------------------------------------------------------------------------
// In-memory records of the engine

// One entry of an archive being written or rewritten.
struct TCompressFileInfo {
    std::string FileName;
    THeaderStatus Status = hsAdd;
    std::int64_t Offset = 0;       // of the local header
    std::int64_t OffsetToData = 0; // of the entry data
    std::uint16_t HighUnpackedSize = 0;
    std::uint16_t HighPackedSize = 0;
    bool EncryptedHeader = false;
    std::int64_t UnpackedSize = 0;
    std::int64_t packedSize = 0;
    TEncryptionMethod EncryptionMethodRec = emNone;
    std::string FileComment; // owned 8-bit comment; FileCommentLen is its size
    std::int32_t FileCommentLen() const { return static_cast<std::int32_t>(FileComment.size()); }
    std::int64_t ExtraFieldHeadPos = 0;
    TAesHeader Aes_ExtraField;
    TCentral64Hdr C64H_ExtraField;
};

// A reader's per-entry positions.
struct TUnBaseFileInfo {
    std::uint32_t FileAttr = 0;
    std::uint32_t DiskWithThisFile = 0;
    std::int64_t OffsetOfLocalHeader = 0;
    std::int64_t OffsetToData = 0;
    std::int64_t OffsettoExtraHeader = 0;
};

// The strong-encryption decryption header as held in memory.
struct TPkAesHeader2 {
    std::vector<unsigned char> IVData;
    std::uint16_t IVSize() const { return static_cast<std::uint16_t>(IVData.size()); }
    std::uint32_t Size = 0;
    std::uint16_t Format = 0;
    std::uint16_t AlgID = 0;
    std::uint16_t BitLen = 0;
    std::uint16_t Flags = 0;
    std::vector<unsigned char> ErdData;
    std::uint16_t ErdSize() const { return static_cast<std::uint16_t>(ErdData.size()); }
    std::uint32_t Reserved1 = 0;
    std::vector<unsigned char> Reserver2;
    std::vector<unsigned char> VData;
    std::uint16_t VSize() const { return static_cast<std::uint16_t>(VData.size()); }
    std::uint32_t VCRC32 = 0;
};

// What a decoder is told about one entry.
struct TInflateRec {
    std::uint16_t BitFlag = 0;
    std::uint32_t CompressType = 0;
    std::int64_t PackedSize = 0;
    std::int64_t UnpackedSize = 0;
    std::int64_t TotalArchiveSize = 0;
};

struct THeaderInfo {
    std::int64_t uSize = 0;
    std::int64_t PSize = 0;
    std::uint32_t Date = 0;
    std::uint32_t Attr = 0;
};

struct TStreamHeader {
    std::uint32_t Date = 0;
    std::uint32_t Attr = 0;
    std::int64_t Size = 0;
    std::int64_t Offset = 0;
    std::string FileName; // at most 255 bytes
};

// Base of the header lists: the writers' entry list and the readers' entry list derive
// from it. FileList holds the entry names, Header the raw header copies.
class THeaderObj {
public:
    virtual ~THeaderObj() = default;

    std::uint8_t MemSize = 0;
    std::int32_t FileCount = 0;
    std::vector<std::string> FileList;
    std::vector<std::string> Header;

    // Whether a name is already one of the list's entry names.
    bool HasName(const std::string& name) const;
};

} // namespace kv
