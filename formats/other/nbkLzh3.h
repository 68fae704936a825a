// The LZH decoder: LZ77 with static Huffman codes per block, as LHA stores "-lh5-" to
// "-lh7-", ARJ methods 1 to 3, ZOO method 2 and BH methods 1 and 3.
//
// One TLzhDecoder is one coder: lzh_initialize picks the variant (dictionary bits, width of
// the position-code count, CRC width, how the packed bytes are deciphered), then Decode (the
// decoder alone, over a TLzhIO) or lzh_decode (the same for a reader component) runs one
// entry. All tables, the window and the bit reader live in the object, so a bad entry leaves
// nothing behind for the next one and two decoders never share state.
//
// Bad input never reads or writes outside the object's buffers: a code-length count above its
// table, a run of zero lengths past the end of the lengths, a code that is not complete and a
// tree that would overflow its node arrays end the entry as corrupt; packed data that runs out
// reads as zero bits only for a few bytes, then the entry ends. Nothing past the entry's
// unpacked size is ever written. What was decoded up to the end is always written, so the
// reader's CRC check reports the damage.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace kv {

class TZipCommon;
class TMStream32;
struct TInflateRec;

// Where one entry's packed bytes come from and its output goes.
struct TLzhIO {
    // Up to Count packed bytes into Buf (already deciphered); 0 ends the input.
    std::function<std::int64_t(std::uint8_t* Buf, std::int64_t Count)> Read;
    // Count bytes of output; fewer than Count is a failed write.
    std::function<std::int64_t(const std::uint8_t* Buf, std::int64_t Count)> Write;
    // Packed bytes of the entry: no more are asked of Read.
    std::int64_t PackedSize = 0;
    // Bytes to produce.
    std::int64_t UnpackedSize = 0;
    // A set flag stops the decoding (optional).
    const bool* Cancel = nullptr;
};

enum TLzhStatus : std::int32_t {
    lzOK = 0,           // the unpacked size was produced
    lzCorrupt = -1,     // a block, table or code the format does not allow, or the input ran out
    lzWriteFailed = -2, // Write took fewer bytes than given
    lzCancelled = -3    // the cancel flag was set
};

// The io of one entry of a reader component: Sender's Bytes_To_Go packed bytes from Infile
// through its read procedure (Decipher: with the entry's cipher), EntrySize bytes to Outfile
// through its extract write procedure (a CRC of CrcBits), with the entry's and the archive's
// progress reported and Sender's cancel flag.
TLzhIO ReaderEntryIO(TZipCommon* Sender, TMStream32* Infile, TMStream32*& Outfile, bool Decipher, int CrcBits,
                     std::int64_t EntrySize);

class TLzhDecoder {
public:
    // Fixed constants of the stream format.
    static constexpr int UCHAR_MAX_ = 255;
    static constexpr int MAXMATCH = 256;
    static constexpr int THRESHOLD = 3;
    static constexpr int NC = UCHAR_MAX_ + MAXMATCH + 2 - THRESHOLD; // 510
    static constexpr int CBIT = 9;
    static constexpr int CODE_BIT = 16;
    static constexpr int NT = CODE_BIT + 3; // 19
    static constexpr int TBIT = 5;
    static constexpr int NPT = 19; // room for the code-length code and every position code
    // The window never shrinks below this (the size older readers use).
    static constexpr std::int32_t MinBufSize = 26624;

    TLzhDecoder();
    ~TLzhDecoder();
    TLzhDecoder(const TLzhDecoder&) = delete;
    TLzhDecoder& operator=(const TLzhDecoder&) = delete;

    // Sets the variant: crc_bit_size (16 or 32) for the component form's output check,
    // aDICBIT (10 to 16), aPBIT (4 or 5), CM (0 plain, 1 BH's traditional cipher, 2 ARJ's
    // garbling: the component's read procedure deciphers). Answers false, leaving the
    // decoder unusable, for a dictionary or bit width outside those ranges.
    bool lzh_initialize(int crc_bit_size, int aDICBIT, int aPBIT, int CM);

    // Decodes one entry through io.
    TLzhStatus Decode(const TLzhIO& io);

    // Decodes one entry of a reader: Sender is positioned at the packed data with
    // Bytes_To_Go packed bytes; IR.UnpackedSize bytes are written to Outfile through the
    // reader's extract write procedure (CRC of width crc_bit_size), progress is reported and
    // the cancel flag honoured. A failed write raises 25136 "Error writing to file" with the
    // entry's name; corrupt data only ends the entry (its CRC check reports it).
    TLzhStatus lzh_decode(TZipCommon* Sender, TMStream32* Infile, TMStream32*& Outfile,
                          const TInflateRec& IR);

    std::int32_t WindowSize() const { return fWindowSize; }

private:
    struct TState;
    int crc_size = 32;
    int DICBIT = 13;
    int PBIT = 4;
    int NP = 14;
    int LocalCryptMethod = 0;
    bool fValid = false;
    std::int32_t fWindowSize = MinBufSize;
    std::unique_ptr<TState> fState;
};

} // namespace kv
