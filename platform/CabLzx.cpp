// LZX encoder (see CabLzx.h).
//
// Stream layout, as the decoder reads it. Bits are written most significant first into
// 16-bit little-endian words.
//
//   folder start:  1 bit  translation flag (0: no call translation, no file size follows)
//   block header:  3 bits type (1 verbatim, 2 aligned offset, 3 uncompressed), 24 bits
//                  block size
//   verbatim:      main tree 0..255, main tree 256..end, length tree (each as below), then
//                  the symbols; a match is main symbol 256 + slot * 8 + min(len - 2, 7),
//                  the length symbol len - 9 when that field was 7, then the slot's
//                  footer bits (slots 0..2 are the repeated offsets R0, R1, R2)
//   aligned:       8 x 3 bits aligned-tree lengths, then as verbatim, except that a footer
//                  of 3 or more bits is sent as its high bits (footer bits - 3) followed by
//                  its low 3 bits as an aligned-tree symbol
//   tree lengths:  20 x 4 bits pre-tree lengths, then pre-tree symbols: 0..16 set
//                  (previous - symbol) mod 17, 17 + 4 bits: 4..19 zeros, 18 + 5 bits: 20..51
//                  zeros
//   uncompressed:  1..16 bits to the next 16-bit boundary, R0 R1 R2 (32 bits LE each), the
//                  bytes, one pad byte when the size is odd
//   frame end:     zero bits to the next 16-bit boundary
#include "platform/CabLzx.h"

#include <algorithm>
#include <cstring>
#include <queue>

namespace kv::platform {

namespace {

constexpr std::uint32_t kMinMatch = 2;
constexpr std::uint32_t kMaxMatch = 257;
constexpr std::uint32_t kLengthSymbols = 249;
constexpr std::uint32_t kHashBits = 16;
constexpr std::uint32_t kNone = 0xFFFFFFFFu;
constexpr std::uint32_t kMaxChain = 48;
constexpr std::uint32_t kNiceLength = 64;
constexpr int kMaxCodeLen = 16;
constexpr int kMaxPreLen = 15;
constexpr int kMaxAlignedLen = 7;
constexpr int kBlockVerbatim = 1;
constexpr int kBlockAligned = 2;
constexpr int kBlockUncompressed = 3;

struct TSlots {
    std::uint32_t Base[51];
    std::uint8_t Extra[51];
    constexpr TSlots() : Base(), Extra() {
        std::uint32_t j = 0;
        for (int i = 0; i < 51; i += 2) {
            Extra[i] = static_cast<std::uint8_t>(j);
            if (i + 1 < 51) Extra[i + 1] = static_cast<std::uint8_t>(j);
            if (i != 0 && j < 17) ++j;
        }
        std::uint32_t b = 0;
        for (int i = 0; i < 51; ++i) {
            Base[i] = b;
            b += 1u << Extra[i];
        }
    }
};
constexpr TSlots kSlots;

std::uint32_t SlotCount(int bits) {
    static constexpr std::uint32_t kCount[] = {30, 32, 34, 36, 38, 42, 50};
    return kCount[bits - 15];
}

// Writes bits most significant first into 16-bit little-endian words.
class TBitWriter {
public:
    explicit TBitWriter(std::vector<std::uint8_t>& Out) : fOut(Out) {}
    void Put(std::uint32_t Value, int Bits) {
        if (Bits == 0) return;
        fAcc = (fAcc << Bits) | (Value & ((1u << Bits) - 1u));
        fCount += Bits;
        while (fCount >= 16) {
            const auto w = static_cast<std::uint16_t>(fAcc >> (fCount - 16));
            fOut.push_back(static_cast<std::uint8_t>(w & 0xFF));
            fOut.push_back(static_cast<std::uint8_t>(w >> 8));
            fCount -= 16;
        }
        fAcc &= (std::uint64_t{1} << fCount) - 1;
    }
    // To the next 16-bit boundary (nothing when already there).
    void Align() {
        if (fCount) Put(0, 16 - fCount);
    }
    // At a boundary: 16 bits; else to the next boundary (the uncompressed block's rule).
    void AlignOneToSixteen() { Put(0, fCount ? 16 - fCount : 16); }

private:
    std::vector<std::uint8_t>& fOut;
    std::uint64_t fAcc = 0;
    int fCount = 0;
};

// Huffman code lengths for Freq, none longer than MaxLen. The code is complete whenever a
// symbol is used (a lone symbol gets a partner), as the decoder's tables require.
void BuildLengths(const std::vector<std::uint32_t>& Freq, int MaxLen, std::vector<std::uint8_t>& Len) {
    const std::size_t n = Freq.size();
    Len.assign(n, 0);
    std::vector<std::uint32_t> f(Freq);
    std::vector<std::uint32_t> used;
    for (std::size_t i = 0; i < n; ++i)
        if (f[i]) used.push_back(static_cast<std::uint32_t>(i));
    if (used.empty()) return;
    if (used.size() == 1) {
        Len[used[0]] = 1;
        Len[used[0] == 0 ? 1 : 0] = 1;
        return;
    }
    for (;;) {
        // Nodes: leaves 0..n-1, inner nodes after them.
        std::vector<std::uint32_t> parent(2 * n, 0);
        using TItem = std::pair<std::uint64_t, std::uint32_t>;
        std::priority_queue<TItem, std::vector<TItem>, std::greater<TItem>> heap;
        for (std::uint32_t s : used)
            heap.push({f[s], s});
        std::uint32_t next = static_cast<std::uint32_t>(n);
        while (heap.size() > 1) {
            const TItem a = heap.top();
            heap.pop();
            const TItem b = heap.top();
            heap.pop();
            parent[a.second] = next;
            parent[b.second] = next;
            heap.push({a.first + b.first, next});
            ++next;
        }
        const std::uint32_t root = next - 1;
        std::vector<std::uint8_t> depth(2 * n, 0);
        for (std::uint32_t i = root; i-- > n;)
            depth[i] = static_cast<std::uint8_t>(depth[parent[i]] + 1);
        int longest = 0;
        for (std::uint32_t s : used) {
            depth[s] = static_cast<std::uint8_t>(depth[parent[s]] + 1);
            longest = std::max<int>(longest, depth[s]);
        }
        if (longest <= MaxLen) {
            for (std::uint32_t s : used)
                Len[s] = depth[s];
            return;
        }
        for (std::uint32_t s : used)
            f[s] = 1 + f[s] / 2;
    }
}

// Canonical codes: shorter codes first, within a length in symbol order.
void BuildCodes(const std::vector<std::uint8_t>& Len, std::vector<std::uint32_t>& Code) {
    std::uint32_t count[kMaxCodeLen + 2] = {};
    for (std::uint8_t l : Len)
        ++count[l];
    count[0] = 0;
    std::uint32_t next[kMaxCodeLen + 2] = {};
    std::uint32_t code = 0;
    for (int bits = 1; bits <= kMaxCodeLen + 1; ++bits) {
        code = (code + count[bits - 1]) << 1;
        next[bits] = code;
    }
    Code.assign(Len.size(), 0);
    for (std::size_t i = 0; i < Len.size(); ++i)
        if (Len[i]) Code[i] = next[Len[i]]++;
}

struct TPreSym {
    std::uint8_t Sym;
    std::uint8_t ExtraBits;
    std::uint8_t Extra;
};

// One range of a tree's lengths through the pre-tree, as deltas from Prev.
void WriteLengths(TBitWriter& W, const std::uint8_t* Len, const std::uint8_t* Prev, std::size_t Count) {
    std::vector<TPreSym> syms;
    for (std::size_t i = 0; i < Count;) {
        if (Len[i] == 0) {
            std::size_t run = 1;
            while (i + run < Count && Len[i + run] == 0 && run < 51)
                ++run;
            if (run >= 20) {
                syms.push_back({18, 5, static_cast<std::uint8_t>(run - 20)});
                i += run;
                continue;
            }
            if (run >= 4) {
                syms.push_back({17, 4, static_cast<std::uint8_t>(run - 4)});
                i += run;
                continue;
            }
        }
        syms.push_back({static_cast<std::uint8_t>((Prev[i] + 17 - Len[i]) % 17), 0, 0});
        ++i;
    }
    std::vector<std::uint32_t> freq(20, 0);
    for (const TPreSym& s : syms)
        ++freq[s.Sym];
    std::vector<std::uint8_t> len;
    BuildLengths(freq, kMaxPreLen, len);
    std::vector<std::uint32_t> code;
    BuildCodes(len, code);
    for (int i = 0; i < 20; ++i)
        W.Put(len[static_cast<std::size_t>(i)], 4);
    for (const TPreSym& s : syms) {
        W.Put(code[s.Sym], len[s.Sym]);
        W.Put(s.Extra, s.ExtraBits);
    }
}

} // namespace

TLzxEncoder::TLzxEncoder(int WindowBits)
    : fWindowBits(std::clamp(WindowBits, 15, 21)), fWindow(1u << fWindowBits),
      fSlots(SlotCount(fWindowBits)) {
    fMainSize = 256 + 8 * fSlots;
    fBuf.reserve(fWindow + kFrameSize);
    fHead.assign(1u << kHashBits, kNone);
    fPrev.assign(fWindow, kNone);
    fMainLen.assign(fMainSize, 0);
    fLengthLen.assign(kLengthSymbols, 0);
}

std::uint32_t TLzxEncoder::MatchLength(std::uint32_t Pos, std::uint32_t Dist, std::uint32_t Limit) const {
    const std::uint8_t* a = At(Pos);
    const std::uint8_t* b = a - Dist;
    std::uint32_t n = 0;
    while (n < Limit && a[n] == b[n])
        ++n;
    return n;
}

void TLzxEncoder::InsertHash(std::uint32_t Pos) {
    const std::uint8_t* p = At(Pos);
    const std::uint32_t h =
        ((std::uint32_t{p[0]} << 8) ^ (std::uint32_t{p[1]} << 4) ^ p[2]) * 2654435761u >> (32 - kHashBits);
    fPrev[Pos & (fWindow - 1)] = fHead[h];
    fHead[h] = Pos;
}

// The longest match at Pos within Limit bytes: repeated offsets first, then the chain.
void TLzxEncoder::FindMatch(std::uint32_t Pos, std::uint32_t Limit, std::uint32_t& Len,
                            std::uint32_t& Dist) const {
    Len = 0;
    Dist = 0;
    if (Limit < kMinMatch) return;
    for (std::uint32_t r : fR) {
        if (r > Pos - fBufBase || r > Pos) continue;
        const std::uint32_t n = MatchLength(Pos, r, Limit);
        if (n > Len) {
            Len = n;
            Dist = r;
        }
    }
    // A repeated offset is cheap: the chain has to beat it by more than one byte.
    const std::uint32_t repLen = Len;
    if (Len >= kNiceLength || Limit < 3) return;
    const std::uint8_t* p = At(Pos);
    const std::uint32_t h =
        ((std::uint32_t{p[0]} << 8) ^ (std::uint32_t{p[1]} << 4) ^ p[2]) * 2654435761u >> (32 - kHashBits);
    std::uint32_t cand = fHead[h];
    // The format allows offsets up to the window less 3; staying a match's length further
    // inside keeps a match's source and its output apart in a decoder's circular window,
    // which not every decoder copies correctly.
    const std::uint32_t maxDist = fWindow - 3 - kMaxMatch;
    std::uint32_t best = repLen + 1;
    for (std::uint32_t chain = 0; chain < kMaxChain && cand != kNone && cand < Pos; ++chain) {
        const std::uint32_t d = Pos - cand;
        if (d > maxDist || cand < fBufBase) break;
        if (best >= Limit) break;
        const std::uint8_t* q = At(cand);
        if (q[best] == p[best]) {
            const std::uint32_t n = MatchLength(Pos, d, Limit);
            // A far match of three bytes costs more than three literals.
            if (n > best && !(n == 3 && d > 16384)) {
                best = n;
                Len = n;
                Dist = d;
                if (n >= kNiceLength || n >= Limit) break;
            }
        }
        const std::uint32_t nextCand = fPrev[cand & (fWindow - 1)];
        if (nextCand == kNone || nextCand >= cand) break;
        cand = nextCand;
    }
    if (Len == 2 && Dist != fR[0] && Dist != fR[1] && Dist != fR[2]) Len = 0;
}

void TLzxEncoder::AddMatch(std::uint32_t Len, std::uint32_t Dist) {
    std::uint32_t slot;
    std::uint8_t extra = 0;
    std::uint32_t footer = 0;
    if (Dist == fR[0]) {
        slot = 0;
    } else if (Dist == fR[1]) {
        slot = 1;
        std::swap(fR[0], fR[1]);
    } else if (Dist == fR[2]) {
        slot = 2;
        std::swap(fR[0], fR[2]);
    } else {
        const std::uint32_t formatted = Dist + 2;
        slot = static_cast<std::uint32_t>(std::upper_bound(kSlots.Base, kSlots.Base + fSlots, formatted) -
                                          kSlots.Base) -
               1;
        extra = kSlots.Extra[slot];
        footer = formatted - kSlots.Base[slot];
        fR[2] = fR[1];
        fR[1] = fR[0];
        fR[0] = Dist;
    }
    const std::uint32_t lenHeader = std::min<std::uint32_t>(Len - kMinMatch, 7);
    TToken t;
    t.Main = static_cast<std::uint16_t>(256 + slot * 8 + lenHeader);
    t.Length = lenHeader == 7 ? static_cast<std::int16_t>(Len - kMinMatch - 7) : std::int16_t{-1};
    t.Extra = extra;
    t.Footer = footer;
    fTokens.push_back(t);
}

void TLzxEncoder::EncodeFrame(const std::uint8_t* Data, std::size_t Size, std::vector<std::uint8_t>& Out) {
    Out.clear();
    Size = std::min(Size, kFrameSize);
    // Keep at least a window of history before the new frame.
    const std::size_t used = fEnd - fBufBase;
    if (used + Size > fWindow + kFrameSize) {
        const std::size_t drop = used + Size - (fWindow + kFrameSize);
        fBuf.erase(fBuf.begin(), fBuf.begin() + static_cast<std::ptrdiff_t>(drop));
        fBufBase += static_cast<std::uint32_t>(drop);
    }
    fBuf.insert(fBuf.end(), Data, Data + Size);
    const std::uint32_t start = fEnd;
    fEnd = start + static_cast<std::uint32_t>(Size);
    // Positions of the last frame that lacked the bytes for their hash.
    for (; fHashed + 2 < fEnd && fHashed < start; ++fHashed)
        InsertHash(fHashed);

    const std::uint32_t savedR[3] = {fR[0], fR[1], fR[2]};
    fTokens.clear();
    std::uint32_t pos = start;
    auto advanceHash = [&](std::uint32_t to) {
        for (; fHashed < to && fHashed + 2 < fEnd; ++fHashed)
            InsertHash(fHashed);
    };
    while (pos < fEnd) {
        const std::uint32_t limit = std::min(kMaxMatch, fEnd - pos);
        std::uint32_t len = 0;
        std::uint32_t dist = 0;
        FindMatch(pos, limit, len, dist);
        if (len >= kMinMatch && len < kNiceLength && pos + 1 < fEnd) {
            // One step of lazy evaluation: a longer match at the next byte wins.
            advanceHash(pos + 1);
            std::uint32_t len2 = 0;
            std::uint32_t dist2 = 0;
            FindMatch(pos + 1, std::min(kMaxMatch, fEnd - pos - 1), len2, dist2);
            if (len2 > len + 1 || (len2 > len && (dist2 == fR[0] || dist2 == fR[1] || dist2 == fR[2])))
                len = 0;
        }
        if (len >= kMinMatch) {
            AddMatch(len, dist);
            advanceHash(pos + len);
            pos += len;
        } else {
            fTokens.push_back({At(pos)[0], -1, 0, 0});
            advanceHash(pos + 1);
            ++pos;
        }
    }

    // The uncompressed form: header, 1..16 alignment bits, 12 bytes of offsets, data, pad.
    const std::size_t header = (fFirstFrame ? 1 : 0) + 27;
    const std::size_t rawSize = (header / 16 + 1) * 2 + 12 + Size + (Size & 1);
    std::vector<std::uint8_t> mainLen;
    std::vector<std::uint8_t> lengthLen;
    EncodeBlock(false, Size, Out, mainLen, lengthLen);
    // Matches whose offsets share their low bits (records, tables) code those bits better
    // through the aligned tree: the smaller of the two blocks is kept.
    if (std::any_of(fTokens.begin(), fTokens.end(), [](const TToken& t) { return t.Extra >= 3; })) {
        std::vector<std::uint8_t> aligned;
        EncodeBlock(true, Size, aligned, mainLen, lengthLen);
        if (aligned.size() < Out.size()) Out.swap(aligned);
    }
    if (Out.size() < rawSize) {
        // The decoder keeps these trees as the bases of the next block's deltas.
        fMainLen.swap(mainLen);
        fLengthLen.swap(lengthLen);
    } else {
        std::memcpy(fR, savedR, sizeof fR);
        EncodeUncompressed(Data, Size, Out);
    }
    fFirstFrame = false;
}

void TLzxEncoder::EncodeBlock(bool Aligned, std::size_t Size, std::vector<std::uint8_t>& Out,
                              std::vector<std::uint8_t>& mainLen, std::vector<std::uint8_t>& lengthLen) {
    Out.clear();
    std::vector<std::uint32_t> mainFreq(fMainSize, 0);
    std::vector<std::uint32_t> lenFreq(kLengthSymbols, 0);
    std::vector<std::uint32_t> alignedFreq(8, 0);
    for (const TToken& t : fTokens) {
        ++mainFreq[t.Main];
        if (t.Length >= 0) ++lenFreq[static_cast<std::size_t>(t.Length)];
        if (t.Extra >= 3) ++alignedFreq[t.Footer & 7];
    }
    BuildLengths(mainFreq, kMaxCodeLen, mainLen);
    BuildLengths(lenFreq, kMaxCodeLen, lengthLen);
    std::vector<std::uint32_t> mainCode;
    std::vector<std::uint32_t> lengthCode;
    BuildCodes(mainLen, mainCode);
    BuildCodes(lengthLen, lengthCode);
    std::vector<std::uint8_t> alignedLen;
    std::vector<std::uint32_t> alignedCode;
    if (Aligned) {
        BuildLengths(alignedFreq, kMaxAlignedLen, alignedLen);
        BuildCodes(alignedLen, alignedCode);
    }

    TBitWriter w(Out);
    if (fFirstFrame) w.Put(0, 1);
    w.Put(Aligned ? kBlockAligned : kBlockVerbatim, 3);
    w.Put(static_cast<std::uint32_t>(Size >> 8), 16);
    w.Put(static_cast<std::uint32_t>(Size & 0xFF), 8);
    if (Aligned)
        for (std::uint8_t l : alignedLen)
            w.Put(l, 3);
    WriteLengths(w, mainLen.data(), fMainLen.data(), 256);
    WriteLengths(w, mainLen.data() + 256, fMainLen.data() + 256, fMainSize - 256);
    WriteLengths(w, lengthLen.data(), fLengthLen.data(), kLengthSymbols);
    for (const TToken& t : fTokens) {
        w.Put(mainCode[t.Main], mainLen[t.Main]);
        if (t.Length >= 0)
            w.Put(lengthCode[static_cast<std::size_t>(t.Length)],
                  lengthLen[static_cast<std::size_t>(t.Length)]);
        if (Aligned && t.Extra >= 3) {
            w.Put(t.Footer >> 3, t.Extra - 3);
            w.Put(alignedCode[t.Footer & 7], alignedLen[t.Footer & 7]);
        } else {
            w.Put(t.Footer, t.Extra);
        }
    }
    w.Align();
}

void TLzxEncoder::EncodeUncompressed(const std::uint8_t* Data, std::size_t Size,
                                     std::vector<std::uint8_t>& Out) {
    Out.clear();
    TBitWriter w(Out);
    if (fFirstFrame) w.Put(0, 1);
    w.Put(kBlockUncompressed, 3);
    w.Put(static_cast<std::uint32_t>(Size >> 8), 16);
    w.Put(static_cast<std::uint32_t>(Size & 0xFF), 8);
    w.AlignOneToSixteen();
    for (std::uint32_t r : fR)
        for (int i = 0; i < 4; ++i)
            Out.push_back(static_cast<std::uint8_t>(r >> (8 * i)));
    Out.insert(Out.end(), Data, Data + Size);
    if (Size & 1) Out.push_back(0);
}

} // namespace kv::platform
