// The LZH encoder: LZ77 over a tree of every string in the window, with static Huffman codes
// per block, writing the stream that TLzhDecoder (nbkLzh3.h) reads. The LHA writer uses it for
// "-lh5-" (DICBIT 13, PBIT 4) and "-lh6-" (DICBIT 14, PBIT 5), the BH writer for its LZH
// method (DICBIT 14, PBIT 5).
//
// One TLzhEncoder is one coder: the caller sets DICBIT, PBIT, BufferSize and CrcBitSize, then
// runs Encode (the encoder alone, over a TLzhEncIO) or nbkEncode (the same for a writer
// component). All working storage is allocated per call and freed at its end.
//
// The encoder gives up as soon as its output cannot be smaller than its input: Unpackable()
// then tells the caller to store the data instead. Output already handed to Write is then
// the caller's to discard.
#pragma once

#include <cstdint>
#include <functional>

namespace kv {

class TCompressClass;
class TMStream32;

struct TLzhEncIO {
    // Up to Count input bytes into Buf; 0 ends the input.
    std::function<std::int64_t(std::uint8_t* Buf, std::int64_t Count)> Read;
    // Count bytes of output; fewer than Count is a failed write (the call then fails).
    std::function<std::int64_t(std::uint8_t* Buf, std::int64_t Count)> Write;
    // Bytes of input to take at most.
    std::int64_t InputSize = 0;
    // A set flag stops the encoding (optional).
    const bool* Cancel = nullptr;
};

class TLzhEncoder {
public:
    // Settings of the next call. DICBIT 10 to 14; PBIT wide enough for DICBIT + 1.
    int DICBIT = 13;
    int PBIT = 4;
    std::int32_t BufferSize = 32768;
    int CrcBitSize = 16;

    // Compresses io.InputSize bytes. Answers false when cancelled, when a write failed or
    // when the settings are out of range; Unpackable() is then meaningless.
    bool Encode(const TLzhEncIO& io);

    // Compresses Sender->Bytes_To_Go bytes from Infile to Outfile for a writer: input through
    // its read procedure (folded into its running CRC of width CrcBitSize, Bytes_To_Go and the
    // progress counters lowered), output through its compress write procedure (enciphered when
    // Encrypted). Answers not Sender->GetCancel(); false also when anything failed inside.
    bool nbkEncode(TCompressClass* Sender, TMStream32* Infile, TMStream32* Outfile, bool Encrypted);

    // Set by the last call when the compressed form was abandoned.
    bool Unpackable() const { return fUnpackable; }
    // Output bytes of the last call.
    std::int64_t CompSize() const { return fCompSize; }

private:
    bool fUnpackable = false;
    std::int64_t fCompSize = 0;
};

} // namespace kv
