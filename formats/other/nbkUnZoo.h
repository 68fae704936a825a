// TUnZoo: the ZOO reader. It extracts stored entries (method 0), entries of ZOO's LZW variant
// (method 1, decoded by lzd) and "-lh5-" entries (method 2, the LZH decoder). Entries flagged
// as deleted are extracted like the others.
#pragma once

#include "engine/nbkFormatHooks.h"
#include "engine/nbkUnBase.h"
#include "formats/other/nbkLzh3.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kv {

class INorbeckWalker;

// ZOO's LZW decoder: codes of 9 to 13 bits, least significant bit first; 256 clears the table,
// 257 ends the data. A code past the next free entry, a table that would overflow and packed
// data that ends before the end code end the entry as corrupt; nothing past io.UnpackedSize is
// written.
TLzhStatus lzd(const TLzhIO& io);

// One directory entry: the first 58 bytes, then, for a type-2 entry, its long name and folder.
struct TZooDirEntry {
    static constexpr std::int32_t kSize = 58;
    static constexpr std::uint16_t kLoTag = 0xA7DC;
    static constexpr std::uint16_t kHiTag = 0xFDC4;

    std::uint16_t lo_tag = 0;
    std::uint16_t hi_tag = 0;
    std::uint8_t SignAtr = 0;
    std::uint8_t CompressType = 0;
    std::uint32_t Next = 0;
    std::uint32_t Offset = 0;
    std::uint32_t FileDate = 0; // the engine's DOS date-time (the halves swapped)
    std::uint16_t CRC16 = 0;
    std::uint32_t UnpackedSize = 0;
    std::uint32_t PackedSize = 0;
    std::uint8_t VerNum = 0;
    std::uint8_t MinVerNum = 0;
    std::uint8_t deleted = 0;
    std::uint8_t structr = 0;
    std::uint32_t CommentPos = 0;
    std::uint16_t CommentLen = 0;
    std::string ZooFilename;
    // From the variable part of a type-2 entry: the long name and the folder ('/' between
    // parts), empty when the entry has none.
    std::string LongName;
    std::string DirName;

    void Read(const unsigned char* p);
    // Reads the variable part of the entry at Pos (type 2 only), bounded by its length field
    // and the file's size.
    void ReadVarPart(TMStream32& In, std::int64_t Pos);
    // The name to extract: folder, then the long name or else the short one.
    std::string StoredName() const;
    bool TagsOk() const { return lo_tag == kLoTag && hi_tag == kHiTag; }
};

class TUnZoo : public TUnBase {
public:
    TUnZoo();

    void _Extract(TMStream32*& InStream, TMStream32* OutStream) override;
    std::int32_t BuildHeadArray(TMStream32* Infile);
    void ProcessHeaders(TMStream32* Infile, TMStream32* Outfile);
    bool OpenAndExtractFile(TMStream32* Infile, TMStream32* Outfile, std::uint32_t FileAttr);

    TZooDirEntry ZooDirHeader;
    TInflateRec InflateRec;

private:
    std::string EntryName() const;
    std::vector<std::int64_t> fEntries;
};

// The lister's walker of ZOO archives: the archive header, then the chain of directory entries.
std::unique_ptr<INorbeckWalker> MakeZooNorbeckWalker();

// What the engine asks of ZOO: the names of its methods.
const TEngineFormat& ZooEngineFormat();

} // namespace kv
