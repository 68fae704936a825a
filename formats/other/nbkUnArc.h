// TUnArc: the ARC reader (PAK archives use the same records). It extracts stored entries
// (methods 1 and 2), run-length packed (3), squeezed (4), the 12-bit static LZW "crunch"
// variants (5 to 7) and the dynamic LZW of methods 8 (crunched) and 9 (squashed). Folder
// records (30) open a folder that the end-of-folder record (31) closes again.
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

// One entry record (29 bytes; a method-1 record stops after its CRC at 25 bytes).
struct TPak {
    static constexpr std::int32_t kSize = 29;
    static constexpr std::int32_t kOldSize = 25;
    static constexpr std::uint8_t kMarker = 26;

    std::uint8_t marker = 0;
    std::uint8_t CompressType = 0;
    std::string aFilename; // up to the first NUL of the 13-byte field
    std::uint32_t PackedSize = 0;
    std::uint32_t FileDate = 0; // the engine's DOS date-time (date in the high half)
    std::uint16_t CRC16 = 0;
    std::uint32_t UnpackedSize = 0;

    // Reads the record at p, of which Size bytes are there (kOldSize or kSize). A method-1
    // record has no unpacked size: it is the packed size.
    void Read(const unsigned char* p, std::int32_t Size);
    // The bytes the record takes in the archive.
    std::int32_t RecordSize() const { return CompressType == 1 ? kOldSize : kSize; }
};

// How one ARC entry's decoding ended.
enum TArcStatus : std::int32_t {
    arOK = 0,
    arCorrupt = -1,       // data the method cannot hold, or more output than the entry's size
    arWriteFailed = -2,   // the output took fewer bytes than given
    arCancelled = -3,     // the cancel flag was set
    arBadTree = -4,       // squeeze tree of more than 256 nodes or with a child out of range
    arBadBits = -5,       // method 8 whose first byte is not 12
    arStackOverflow = -6, // a crunched string longer than the decode stack
    arBadMethod = -7      // not a method of 1 to 9
};

// The decoders of methods 1 to 9 with their tables. One object serves one run; every entry
// starts from empty buffers and fresh tables. Bad data never reads or writes outside the
// tables, and no more than io.UnpackedSize bytes are written.
class TArcDecoder {
public:
    TArcDecoder();
    ~TArcDecoder();
    TArcDecoder(const TArcDecoder&) = delete;
    TArcDecoder& operator=(const TArcDecoder&) = delete;

    TArcStatus Decode(int Method, const TLzhIO& io);

private:
    struct TState;
    std::unique_ptr<TState> fState;
};

class TUnArc : public TUnBase {
public:
    TUnArc();

    void _Extract(TMStream32*& InStream, TMStream32* OutStream) override;
    std::int32_t BuildHeadArray(TMStream32* Infile);
    void ProcessHeaders(TMStream32* Infile, TMStream32* Outfile);
    bool OpenAndExtractFile(TMStream32* Infile, TMStream32* Outfile, std::uint32_t FileAttr);

    TPak PakHeader;
    // The folders the walk is in, each with a trailing '/'.
    std::string ArcDir;

private:
    struct TItem {
        std::int64_t Position = 0;
        TPak Header;
        std::string Name;
    };
    std::string TranslateFilename(const TPak& Header) const;

    std::vector<TItem> fItems;
    TArcDecoder fDecoder;
};

// The lister's walker of ARC and PAK archives.
std::unique_ptr<INorbeckWalker> MakeArcNorbeckWalker();

// What the engine asks of ARC: the names of its methods (ARC's and PAK's).
const TEngineFormat& ArcEngineFormat();

} // namespace kv
