// TUnARJ: the ARJ reader. It extracts stored entries, methods 1 to 3 through the LZH decoder
// and method 4 through DecodeFast, garbled (password) entries, volume sets (an entry that
// continues in the next volume is appended to what the first part wrote) and archives that
// start inside a self-extracting program.
#pragma once

#include "engine/nbkFormatHooks.h"
#include "engine/nbkUnBase.h"
#include "formats/other/nbkLzh3.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kv {

class INorbeckWalker;

// ARJ's method 4: lengths and distances as unary prefixes with a few plain bits, a window of
// 32,768 bytes. Writes exactly io.UnpackedSize bytes unless the data runs out (lzCorrupt).
TLzhStatus DecodeFast(const TLzhIO& io);

// The first 34 bytes of a header: the id, the basic-header size and the fixed fields.
struct TARJHEADER {
    static constexpr std::int32_t kSize = 34;
    static constexpr std::uint16_t kHeadId = 0xEA60;
    // Flag bits.
    static constexpr std::uint8_t kGarbled = 0x01;
    static constexpr std::uint8_t kVolume = 0x04;  // continues in the next volume
    static constexpr std::uint8_t kExtFile = 0x08; // continues an entry of the previous volume
    // Host systems.
    static constexpr std::uint8_t kHostUnix = 2;

    std::uint16_t HeadId = 0;
    std::uint16_t HdrSize = 0;
    std::uint8_t HeadSize = 0;
    std::uint8_t VerNum = 0;
    std::uint8_t MinVerNum = 0;
    std::uint8_t HostOS = 0;
    std::uint8_t ArjFlag = 0;
    std::uint8_t CompressType = 0;
    std::uint8_t FileType = 0;
    std::uint8_t xor_value = 0;
    std::uint32_t FileDate = 0;
    std::uint32_t PackedSize = 0;
    std::uint32_t UnpackedSize = 0;
    std::uint32_t CRC32 = 0;
    std::uint16_t FilePosF = 0;
    std::uint16_t ExternalAttr = 0;
    std::uint16_t HostData = 0;

    void Read(const unsigned char* p);
    // The attribute word a written file takes: a Unix host's mode in the high word, else the
    // DOS attribute byte.
    std::uint32_t FileAttr() const;
    // The entry's date as a DOS date-time: a Unix host stores a Unix time.
    std::uint32_t DosDate() const;
};

// One ARJ header as it lies in the archive.
struct TArjHeaderBlock {
    TARJHEADER Header;
    std::string Name;         // the stored name, '\' turned into '/'
    std::int64_t DataPos = 0; // after the header CRC and every extended header
};

enum TArjHeaderRead { ahOK, ahEnd, ahBad };

// Whether a basic header of HdrSize bytes whose fixed part is HeadSize bytes can hold the
// fixed fields and a name: HdrSize at most 2,600, HeadSize from 30 up to below HdrSize.
bool isValidArjHdr(std::uint16_t HdrSize, std::uint8_t HeadSize);

// Reads the header at Pos of In: the basic header must lie within the file and hold its fixed
// fields and name; extended headers (16-bit size, data, CRC, until a size of 0) are skipped.
TArjHeaderRead ReadArjHeader(TMStream32& In, std::int64_t Pos, TArjHeaderBlock& Block);

class TUnARJ : public TUnBase {
public:
    TUnARJ();

    void _Extract(TMStream32*& InStream, TMStream32* OutStream) override;
    std::int32_t BuildHeadArray(TMStream32* Infile);
    void ProcessHeaders(TMStream32* Infile, TMStream32* Outfile);
    bool OpenAndExtractFile(TMStream32* Infile, TMStream32* Outfile, std::uint32_t FileAttr);
    // Removes the pending file of an entry whose next part never came, and says so.
    void DropCutEntry();
    // The password of a garbled entry: the one set, else OnGetPassword's.
    bool RequestPassword();

    TARJHEADER ArjHeader;
    TInflateRec InflateRec;
    bool MultipleCrcs = false;
    std::int64_t CurrentPos = 0;
    std::string SavePassword;
    bool IsFirstHeader = true;

private:
    struct TItem {
        std::int64_t Position = 0;
        std::string Name;
    };
    std::string DecodeName(const std::string& stored) const;
    // Decodes the current entry from its data once, with the garbling key given (empty: not
    // garbled); answers whether its CRC matched.
    bool DecodeEntry(TMStream32* Infile, TMStream32*& out, const std::vector<std::uint8_t>& key);

    std::vector<TItem> fItems;
    std::int64_t fDataPos = 0;
    // The last file header of the volume continues in the next one.
    bool fContinues = false;
};

// The lister's walker of ARJ archives (volume sets summed into one entry).
std::unique_ptr<INorbeckWalker> MakeArjNorbeckWalker();

// What the engine asks of ARJ: its bids in recognition (the header id 0xEA60; in the byte
// search two headers in a row), the names of its methods, the garbling of protected entries
// and its volume names (".a01", a first volume counting from 1).
const TEngineFormat& ArjEngineFormat();

} // namespace kv
