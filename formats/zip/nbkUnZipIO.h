// The bit and byte input and the sliding output window of the ZIP family's legacy decoders
// (shrink, reduce, explode), and the binding of a decoder's I/O to a component's cancel flag
// and progress.
#pragma once

#include "formats/nbkDecodeIO.h"

#include <cstdint>
#include <vector>

namespace kv {

class TZipCommon;

// Sizes the formats fix.
inline constexpr std::int32_t kUnZipBlockSize = 32768; // input and output blocks
inline constexpr std::int32_t kShrinkTableSize = 8192; // codes 0..8191
inline constexpr std::int32_t kShrinkMaxCodeSize = 13;
inline constexpr std::int32_t kReduceDictSize = 4096;
inline constexpr std::int32_t kReduceMaxFollowers = 32;

// The packed input of one entry: bytes, or bits taken from the least significant end of
// each byte (the first byte supplies a code's lowest bits). Blocks of up to 32 KB are read
// through io.Read; never more than io.PackedSize bytes in all.
class TUnZipInput {
public:
    explicit TUnZipInput(const TUnZipIO& io);
    // The next byte; -1 at the end of the input or once cancelled.
    int Get_Compressed();
    // The next n bits (1 to 16); -1 when the input ends before n bits were collected.
    int GetCode(int n);
    // Makes up to n bits (1 to 24) ready to look at; answers how many are (fewer only at
    // the end of the input).
    int NeedBits(int n);
    // The next n ready bits without taking them; bits that are not ready read as 0.
    std::uint32_t PeekBits(int n) const { return fBitBuf & ((1u << n) - 1); }
    // Takes n ready bits.
    void DumpBits(int n) {
        fBitBuf >>= n;
        fBitCount -= n;
    }
    bool Cancelled() const { return fCancelled; }

private:
    const TUnZipIO& fIO;
    std::vector<std::uint8_t> fInbuf;
    std::int32_t fInptr = 0;
    std::int32_t fZipCount = 0;
    std::int64_t fBytes_To_Go;
    std::uint32_t fBitBuf = 0;
    int fBitCount = 0;
    bool fCancelled = false;
};

// The output of one entry: a 32 KB window written through io.Write each time it fills,
// kept as a ring so that matches can look back up to 32 KB. Positions before the first
// byte read as 0. Nothing beyond io.UnpackedSize is ever written.
class TUnZipOutput {
public:
    explicit TUnZipOutput(const TUnZipIO& io);
    // Stores one byte; false when the entry is complete or a write failed.
    bool put_ext(std::uint8_t b);
    // Copies Length bytes from Distance (1 to 32768) back; false as put_ext.
    bool CopyMatch(std::uint32_t Distance, std::uint32_t Length);
    // Writes the bytes stored since the last write; false when the write failed.
    bool Write_Out_Block();
    bool Full() const { return fIO.UnpackedSize >= 0 && fExtCount >= fIO.UnpackedSize; }
    bool Failed() const { return fFailed; }
    std::int64_t ExtCount() const { return fExtCount; }

private:
    const TUnZipIO& fIO;
    std::vector<std::uint8_t> fSlide;
    std::int32_t fWP = 0;
    std::int64_t fExtCount = 0;
    bool fFailed = false;
};

// io with UnBase's cancel flag (unless io has one) and progress bound; shared by the
// component forms of the legacy and bzip2 decoders.
TUnZipIO BindComponent(TZipCommon& UnBase, const TUnZipIO& io);

} // namespace kv
