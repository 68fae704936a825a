// The ACE archive format, read side: block headers with their CRC-16, the packed data of
// an entry (stored, the LZ77 coder with Huffman width tables of ACE 1.0, or the blocked coder
// of ACE 2.0 with its DELTA, EXE, SOUND and PIC modes), and the CRC-32 of the data. It knows nothing of files
// or callbacks: blocks come from a TAceSource and packed bytes through a pull function, so one decoder serves
// files, volume sets and the fuzzing target alike.
//
// Block layout (little-endian):
//   HEAD_CRC   2  low 16 bits of the CRC-32 register over the HEAD_SIZE bytes from HEAD_TYPE
//   HEAD_SIZE  2  bytes from HEAD_TYPE to the end of the header
//   HEAD_TYPE  1  0 archive (main) header, 1 file, others skipped
//   HEAD_FLAGS 2  bit 0: an added data block follows the header (for files: PACK_SIZE bytes)
// Main header, after those: "**ACE**", version to extract, version made by, host, volume
// number, DOS time, 8 reserved bytes, [AV size + AV text], [comment size + comment].
// File header (HEAD_TYPE 1): PACK_SIZE 4, ORIG_SIZE 4, DOS time 4, attributes 4, CRC-32 4,
// method 1, quality 1, parameter 2 (low 4 bits: dictionary bits - 10), reserved 2, name
// size 2, name, [comment size + comment]; then the packed data. HEAD_TYPE 3 is the same with
// flag 0x0004 set and PACK_SIZE and ORIG_SIZE of 8 bytes each; other blocks with flags 0x0001
// and 0x0004 carry an 8-byte added size.
//
// The blocked coder (method 2) is the LZ77 coder with one more main symbol, 283, that switches
// the mode for what follows: 8 bits mode, then for DELTA 8 bits distance and 17 bits length,
// for EXE 8 bits variant. Modes:
//   0 LZ77   the LZ77 coder's bytes as they are
//   1 DELTA  blocks of `length` LZ77 bytes: a running byte sum undoes the differences, then
//            the block, stored as `distance` planes one after the other, is interleaved back
//            (the length a multiple of the distance)
//   2 EXE    LZ77 bytes in which the operand after an 0xE8 (call: 16 bits for variant 0,
//            else 32) or 0xE9 (jump: 16 bits) opcode at file position p was stored plus p;
//            an opcode is only translated with four bytes after it in the file
//   3-6 SOUND 8-bit samples in 1, 2 or 3 channels (8, 16, 32-bit interleavings), each from an
//            adaptive linear predictor plus a coded difference, with runs of zero
//            differences; three Huffman codes of 289 symbols per channel, read together
//            with a 15-bit symbol count, 288 switching the mode
//   7 PIC    rows of `width` bytes in `planes` interleaved colour planes: a 1 bit before each
//            row (0: a mode switch follows instead), a 2-bit plane predictor for planes after
//            the first, and each byte as a Golomb-Rice coded error of one of four pixel
//            predictors chosen per context (365 contexts of the row above and the pixel before)
// The LZ77 coder reads a whole symbol block (its tables, count and symbols with their
// extra bits) at once; the other modes read as they go. SOUND and PIC bytes join the LZ77
// window.
// CRCs are the CRC-32 register (reflected polynomial 0xEDB88320, start 0xFFFFFFFF) without
// the final inversion; the header CRC keeps its low 16 bits.
//
// Every count read from a header is checked against the header and the source before use;
// the decoder never reads or writes outside its buffers and ends on bad data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kv::ace {

inline constexpr std::uint8_t kAceBlockMain = 0;
inline constexpr std::uint8_t kAceBlockFile = 1;   // both forms of file header read as this
inline constexpr std::uint8_t kAceBlockFile64 = 3; // as stored

inline constexpr std::uint16_t kAceFlag64Bit = 0x0004;

inline constexpr std::uint16_t kAceFlagAddSize = 0x0001;
inline constexpr std::uint16_t kAceFlagComment = 0x0002;
inline constexpr std::uint16_t kAceFlagAv = 0x1000;          // main header
inline constexpr std::uint16_t kAceFlagMultiVolume = 0x0800; // main header
inline constexpr std::uint16_t kAceFlagSolidArchive = 0x8000;
inline constexpr std::uint16_t kAceFlagSplitBefore = 0x1000; // file: continued from the previous volume
inline constexpr std::uint16_t kAceFlagSplitAfter = 0x2000;  // file: continued on the next volume
inline constexpr std::uint16_t kAceFlagPassword = 0x4000;
inline constexpr std::uint16_t kAceFlagSolid = 0x8000;

inline constexpr std::uint8_t kAceMethodStored = 0;
inline constexpr std::uint8_t kAceMethodLz77 = 1;
inline constexpr std::uint8_t kAceMethodBlocked = 2;

inline constexpr std::uint32_t kAceAttrFolder = 0x10;

// The CRC-32 register after Data, from Crc.
std::uint32_t AceCrc32(const void* Data, std::size_t Size, std::uint32_t Crc = 0xFFFFFFFFu);
inline std::uint16_t AceCrc16(const void* Data, std::size_t Size) {
    return static_cast<std::uint16_t>(AceCrc32(Data, Size) & 0xFFFF);
}

// Random access to the bytes of one archive file.
class TAceSource {
public:
    virtual ~TAceSource() = default;
    virtual std::uint64_t Size() const = 0;
    // Up to Count bytes at Pos; answers the bytes read (fewer only at the end).
    virtual std::size_t ReadAt(std::uint64_t Pos, void* Buffer, std::size_t Count) = 0;
};

class TAceMemorySource : public TAceSource {
public:
    TAceMemorySource(const std::uint8_t* Data, std::size_t Size) : fData(Data), fSize(Size) {}
    std::uint64_t Size() const override { return fSize; }
    std::size_t ReadAt(std::uint64_t Pos, void* Buffer, std::size_t Count) override;

private:
    const std::uint8_t* fData;
    std::size_t fSize;
};

// A file opened read-only (no links followed); Ok() tells whether it opened.
class TAceFileSource : public TAceSource {
public:
    explicit TAceFileSource(const std::string& Path);
    ~TAceFileSource() override;
    TAceFileSource(const TAceFileSource&) = delete;
    TAceFileSource& operator=(const TAceFileSource&) = delete;
    bool Ok() const { return fFd >= 0; }
    std::uint64_t Size() const override { return fSize; }
    std::size_t ReadAt(std::uint64_t Pos, void* Buffer, std::size_t Count) override;

private:
    int fFd = -1;
    std::uint64_t fSize = 0;
};

struct TAceMainHeader {
    std::uint64_t Pos = 0; // where the block starts
    std::uint16_t Flags = 0;
    std::uint8_t VerExtract = 0;
    std::uint8_t VerCreated = 0;
    std::uint8_t Host = 0;
    std::uint8_t VolumeNum = 0;
    std::uint32_t Time = 0;
    std::string Comment;    // packed bytes as stored
    std::uint64_t Next = 0; // the first block after it
};

struct TAceBlock {
    std::uint64_t Pos = 0;
    std::uint8_t Type = 0;
    std::uint16_t Flags = 0;
    std::uint16_t HeadSize = 0;
    // File blocks:
    std::uint64_t PackedSize = 0;
    std::uint64_t Size = 0;
    std::uint32_t Time = 0;
    std::uint32_t Attr = 0;
    std::uint32_t Crc32 = 0;
    std::uint8_t Method = 0;
    std::uint8_t Quality = 0;
    std::uint16_t Parm = 0;
    std::string Name;          // bytes as stored
    std::uint64_t DataPos = 0; // the packed data
    std::uint64_t Next = 0;    // the next block
    bool Wide = false;         // 64-bit sizes
    unsigned DicBits() const { return (Parm & 0x0F) + 10u; }
};

enum class TAceHeaderResult { Ok, End, Bad };

// Finds the main header from Start on (within the first MaxScan bytes: self-extracting
// archives put it behind their program) and checks its CRC. False when there is none.
bool FindAceMainHeader(TAceSource& Source, std::uint64_t Start, std::uint64_t MaxScan,
                       TAceMainHeader& Header);
// Reads the block at Pos. End: no whole block header is left; Bad: a header that does not
// hold together (size, CRC, name).
TAceHeaderResult ReadAceBlock(TAceSource& Source, std::uint64_t Pos, TAceBlock& Block);

// Pulls up to Count packed bytes into Buffer; 0 when there are no more.
using TAcePull = std::function<std::size_t(std::uint8_t* Buffer, std::size_t Count)>;
// Receives decoded bytes; false stops the entry.
using TAceEmit = std::function<bool(const std::uint8_t* Data, std::size_t Size)>;

// Bits in 32-bit little-endian words, each read from its highest bit down.
class TAceBitReader {
public:
    explicit TAceBitReader(TAcePull Pull) : fPull(std::move(Pull)) {}
    // N (0..32) next bits, not consumed.
    std::uint32_t Peek(unsigned N);
    void Skip(unsigned N);
    std::uint32_t Bits(unsigned N) {
        const std::uint32_t v = Peek(N);
        Skip(N);
        return v;
    }
    // More than a few words were asked for after the packed bytes ended.
    bool Overrun() const { return fOverrun > 2; }
    // A Golomb-Rice code: RBits low bits, then a unary count of 1 bits (each adds 2^RBits)
    // ended by a 0 bit. Signed: the lowest bit is the sign. False when the count runs away.
    bool GolombRice(unsigned RBits, std::uint32_t& Value);
    bool GolombRiceSigned(unsigned RBits, std::int32_t& Value);

private:
    void Fill();
    TAcePull fPull;
    std::vector<std::uint8_t> fBuf = std::vector<std::uint8_t>(65536);
    std::size_t fPos = 0;
    std::size_t fLen = 0;
    bool fEnded = false;
    std::uint64_t fAcc = 0; // valid bits at the top
    unsigned fCount = 0;
    unsigned fOverrun = 0;
};

// A Huffman code given by its widths: shorter codes first; equal widths in the order the
// format's sort of the width table leaves them (see Build).
class TAceHuffman {
public:
    // False when the widths overfill the code space or exceed MaxWidth.
    bool Build(const std::vector<std::uint8_t>& Widths, unsigned MaxWidth);
    // The next symbol, or -1 for a code no symbol has.
    int Read(TAceBitReader& Bits) const;
    // Reads a width table (the widths coded by a small code of widths) and builds from it.
    bool ReadFrom(TAceBitReader& Bits, unsigned MaxWidth, unsigned NumCodes);

private:
    unsigned fMaxWidth = 0;
    std::vector<std::uint8_t> fWidths;
    std::vector<std::uint16_t> fTable; // 0xFFFF: no symbol
};

// A mode switch of the blocked coder.
inline constexpr std::uint8_t kAceModeLz77 = 0;
inline constexpr std::uint8_t kAceModeDelta = 1;
inline constexpr std::uint8_t kAceModeExe = 2;
inline constexpr std::uint8_t kAceModeSound8 = 3;
inline constexpr std::uint8_t kAceModeSound16 = 4;
inline constexpr std::uint8_t kAceModeSound32A = 5;
inline constexpr std::uint8_t kAceModeSound32B = 6;
inline constexpr std::uint8_t kAceModePic = 7;

struct TAceMode {
    std::uint8_t Mode = kAceModeLz77;
    std::uint8_t DeltaDist = 0;
    std::uint32_t DeltaLen = 0;
    std::uint8_t ExeMode = 0;
};
TAceMode ReadAceMode(TAceBitReader& Bits);

// The LZ77 coder of ACE 1.0, also the base of the blocked coder. One object per operation;
// a solid archive keeps the window and the position across its entries.
class TAceLz77 {
public:
    static constexpr unsigned kMaxDicBits = 22;
    // Literals, four repeated distances, the distance widths 0..22 and the mode switch.
    static constexpr unsigned kTypeCode = 260 + kMaxDicBits + 1;
    static constexpr unsigned kMainCodes = 260 + kMaxDicBits + 3;
    static constexpr unsigned kLenCodes = 256;
    static constexpr unsigned kMaxCodeWidth = 11;

    // Starts an entry. Solid keeps the window that earlier entries left; the symbol state
    // and the distance history are the entry's own.
    void Begin(unsigned DicBits, bool Solid);
    // Decodes Size bytes from Bits (ACE 1.0: a mode switch is bad data); false on bad data
    // or when Emit stops.
    bool Decode(TAceBitReader& Bits, std::uint64_t Size, const TAceEmit& Emit);

    enum class TStop { Filled, Mode, Bad };
    // Appends up to Want bytes to Out. Mode: stopped at a mode switch (Blocked only).
    TStop Produce(TAceBitReader& Bits, std::size_t Want, std::vector<std::uint8_t>& Out, bool Blocked,
                  TAceMode& Mode);
    // Whether a match is still being copied (an entry must not end inside one).
    bool Pending() const { return fPendingLen != 0; }
    // Bytes the other modes of the blocked coder made join the window.
    void AddToWindow(const std::uint8_t* Data, std::size_t Size);

private:
    struct TToken {
        std::uint16_t Sym;
        std::uint16_t Len;  // length symbol
        std::uint32_t Dist; // distance read (symbols 260 and up)
        TAceMode Mode;      // symbol kTypeCode
    };
    bool ReadBlock(TAceBitReader& Bits, bool Blocked);
    void Put(std::uint8_t b) {
        fWindow[fTotal & fMask] = b;
        ++fTotal;
    }
    std::vector<std::uint8_t> fWindow;
    std::uint32_t fMask = 0;
    std::uint64_t fTotal = 0;              // bytes ever put in the window
    std::uint32_t fHist[4] = {0, 0, 0, 0}; // most recent first
    TAceHuffman fMain;
    TAceHuffman fLen;
    std::vector<TToken> fTokens; // the symbol block being used
    std::size_t fNext = 0;
    std::uint32_t fPendingLen = 0;
    std::uint32_t fPendingDist = 0;
};

// The blocked coder of ACE 2.0 over Lz77 (the operation's coder: its window is shared with
// solid entries); Size bytes into Emit. False on bad data or when Emit stops.
bool AceDecodeBlocked(TAceBitReader& Bits, TAceLz77& Lz77, std::uint64_t Size, const TAceEmit& Emit);

enum class TAceDataResult { Ok, BadData, Unsupported, Stopped };

// One entry's data: Method stored, LZ77 or blocked (with its dictionary bits) into Emit,
// computing the CRC-32 register in Crc. Lz77 is the operation's coder (solid state).
TAceDataResult AceDecodeEntry(const TAceBlock& Block, const TAcePull& Pull, TAceLz77& Lz77, bool Solid,
                              const TAceEmit& Emit, std::uint32_t& Crc);

} // namespace kv::ace
