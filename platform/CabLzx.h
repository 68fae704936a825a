// The LZX encoder of the cabinet writer: one folder's data, frame by frame.
//
// A frame is 32,768 bytes of input (the folder's last frame may be shorter) and becomes one
// CFDATA payload. Each frame is one block: verbatim (Huffman-coded literals and matches,
// trees sent as deltas through the pre-tree), aligned offset (as verbatim, with the low three
// bits of long offset footers coded by a tree of their own) when that comes out smaller, or,
// when neither shrinks the frame, uncompressed. Matches come from hash chains over the window with one step
// of lazy evaluation, and the three repeated offsets are tried first at every position. Matches never cross a
// frame's end, and every frame ends on a 16-bit boundary, as the decoder expects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv::platform {

class TLzxEncoder {
public:
    static constexpr std::size_t kFrameSize = 32768;

    // WindowBits 15..21; other values are clamped into that range.
    explicit TLzxEncoder(int WindowBits);

    int WindowBits() const { return fWindowBits; }
    // Compresses the next frame of the folder (at most kFrameSize bytes; only the folder's
    // last frame may be shorter) into Out, which is replaced.
    void EncodeFrame(const std::uint8_t* Data, std::size_t Size, std::vector<std::uint8_t>& Out);

private:
    struct TToken {
        std::uint16_t Main;   // main-tree symbol
        std::int16_t Length;  // length-tree symbol, -1 when none
        std::uint8_t Extra;   // footer bits
        std::uint32_t Footer; // footer value
    };

    std::uint32_t MatchLength(std::uint32_t Pos, std::uint32_t Dist, std::uint32_t Limit) const;
    void FindMatch(std::uint32_t Pos, std::uint32_t Limit, std::uint32_t& Len, std::uint32_t& Dist) const;
    void InsertHash(std::uint32_t Pos);
    void AddMatch(std::uint32_t Len, std::uint32_t Dist);
    // The frame as one verbatim or aligned-offset block; its trees go to MainLen and LengthLen.
    void EncodeBlock(bool Aligned, std::size_t Size, std::vector<std::uint8_t>& Out,
                     std::vector<std::uint8_t>& MainLen, std::vector<std::uint8_t>& LengthLen);
    void EncodeUncompressed(const std::uint8_t* Data, std::size_t Size, std::vector<std::uint8_t>& Out);
    const std::uint8_t* At(std::uint32_t Pos) const { return fBuf.data() + (Pos - fBufBase); }

    int fWindowBits;
    std::uint32_t fWindow;
    std::uint32_t fMainSize;
    std::uint32_t fSlots;
    std::vector<std::uint8_t> fBuf; // history and the current frame
    std::uint32_t fBufBase = 0;     // folder position of fBuf[0]
    std::uint32_t fEnd = 0;         // folder position after the current frame
    std::uint32_t fHashed = 0;      // positions below this are in the chains
    std::vector<std::uint32_t> fHead;
    std::vector<std::uint32_t> fPrev;
    std::uint32_t fR[3] = {1, 1, 1};
    bool fFirstFrame = true;
    std::vector<TToken> fTokens;
    std::vector<std::uint8_t> fMainLen;   // the trees of the last compressed block
    std::vector<std::uint8_t> fLengthLen; // (the decoder keeps them as delta bases)
};

} // namespace kv::platform
