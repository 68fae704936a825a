// A test-side writer of ACE archives, written from the format's description (see
// platform/unacev2/AceDecoder.h) independently of the reader: its CRC, bit writer,
// Huffman codes and LZ77 matcher are its own.
//
// Archive layout it writes: a main header (version 1.0, host Win32, an empty AV field) and,
// per entry, a file block (type 1, or type 3 with flag 0x0004 and 8-byte sizes) (flag bit 0 set: its
// PACK_SIZE is the size of the data block that follows; four zero bytes after the name inside the header)
// with its packed data. Entry data is stored (method 0) or ACE 1.0 LZ77 (method 1): blocks of at most 32,767
// symbols, each led by its main and length width tables and the 15-bit symbol count. Symbols: 0-255 literals,
// 256-259 the four last distances again, 260+n a new distance of n bits (the top bit implicit, n-1 bits
// follow), then a length code. Codes are handed out as AceKitCodes says. Width tables: last index (9 bits),
// lower and upper limits (4 bits each), upper + 1 widths of the width code (3 bits each), then the widths as
// deltas modulo upper, with the symbol `upper` meaning a run of 4 + (4 bits) zero deltas.
//
// Encrypted entries: see AceKitEncrypt.
//
// Volume sets: each volume starts with its own main header (multi-volume flag, its number);
// an entry's packed data may continue in the next volume (flag 0x2000 on the piece before,
// 0x1000 on the piece after); every piece carries the whole entry's size and CRC.
#pragma once

#include "engine/nbkBytes.h"
#include "tests/support/TestLibCrypto.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <queue>
#include <string>
#include <vector>

namespace kv::test {

inline std::uint32_t AceKitCrc(const void* data, std::size_t n, std::uint32_t crc = 0xFFFFFFFFu) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return crc;
}

class TAceBitWriter {
public:
    void Put(std::uint32_t value, unsigned n) {
        for (unsigned i = n; i-- > 0;) {
            fWord = (fWord << 1) | ((value >> i) & 1u);
            if (++fBits == 32) Flush();
        }
    }
    std::string Finish() {
        if (fBits) {
            fWord <<= (32 - fBits);
            fBits = 32;
            Flush();
        }
        Put(0, 32); // one spare word
        return fOut;
    }

private:
    void Flush() {
        unsigned char w[4];
        PutLE32(w, fWord);
        fOut.append(reinterpret_cast<char*>(w), 4);
        fWord = 0;
        fBits = 0;
    }
    std::string fOut;
    std::uint32_t fWord = 0;
    unsigned fBits = 0;
};

// Code widths for the frequencies, none above maxWidth.
inline std::vector<std::uint8_t> AceKitWidths(std::vector<std::uint64_t> freq, unsigned maxWidth) {
    const std::size_t n = freq.size();
    for (;;) {
        std::vector<std::uint8_t> widths(n, 0);
        std::vector<std::size_t> used;
        for (std::size_t i = 0; i < n; ++i)
            if (freq[i]) used.push_back(i);
        if (used.empty()) return widths;
        if (used.size() == 1) {
            widths[used[0]] = 1;
            return widths;
        }
        // Huffman tree over the used symbols: parent links, then depths.
        using TNode = std::pair<std::uint64_t, std::size_t>;
        std::priority_queue<TNode, std::vector<TNode>, std::greater<>> heap;
        std::vector<std::size_t> parent(2 * n, 0);
        for (std::size_t s : used)
            heap.push({freq[s], s});
        std::size_t next = n;
        while (heap.size() > 1) {
            const TNode a = heap.top();
            heap.pop();
            const TNode b = heap.top();
            heap.pop();
            parent[a.second] = next;
            parent[b.second] = next;
            heap.push({a.first + b.first, next++});
        }
        const std::size_t root = next - 1;
        bool fits = true;
        for (std::size_t s : used) {
            unsigned depth = 0;
            for (std::size_t at = s; at != root; at = parent[at])
                ++depth;
            widths[s] = static_cast<std::uint8_t>(depth);
            fits = fits && depth <= maxWidth;
        }
        if (fits) return widths;
        for (auto& f : freq)
            if (f) f = (f + 1) / 2;
    }
}

// Codes as the format hands them out: the widths given (up to the last one written) are
// sorted longest first by the format's quicksort, whose order of equal widths is part of the
// format; codes go from the shortest width up. Answers each symbol's code of its width.
inline void AceKitSort(std::vector<unsigned>& w, std::vector<std::size_t>& s, int lo, int hi) {
    const auto at = [](int i) { return static_cast<std::size_t>(i); };
    const auto swap = [&](int a, int b) {
        std::swap(w[at(a)], w[at(b)]);
        std::swap(s[at(a)], s[at(b)]);
    };
    int i = lo, j = hi;
    const unsigned pivot = w[at(hi)];
    do {
        while (w[at(i)] > pivot)
            ++i;
        while (w[at(j)] < pivot)
            --j;
        if (i <= j) swap(i++, j--);
    } while (i < j);
    if (lo < j) {
        if (lo < j - 1)
            AceKitSort(w, s, lo, j);
        else if (w[at(lo)] < w[at(j)])
            swap(lo, j);
    }
    if (hi > i) {
        if (i < hi - 1)
            AceKitSort(w, s, i, hi);
        else if (w[at(i)] < w[at(hi)])
            swap(i, hi);
    }
}

inline std::vector<std::uint32_t> AceKitCodes(const std::vector<std::uint8_t>& widths, unsigned maxWidth) {
    std::vector<unsigned> w(widths.begin(), widths.end());
    std::vector<std::size_t> s(widths.size());
    for (std::size_t k = 0; k < s.size(); ++k)
        s[k] = k;
    if (w.size() > 1) AceKitSort(w, s, 0, static_cast<int>(w.size()) - 1);
    std::size_t used = 0;
    while (used < w.size() && w[used])
        ++used;
    std::vector<std::uint32_t> codes(widths.size(), 0);
    std::uint32_t pos = 0;
    for (std::size_t k = used; k-- > 0;) {
        codes[s[k]] = pos >> (maxWidth - w[k]);
        pos += 1u << (maxWidth - w[k]);
    }
    return codes;
}

// The widths up to the last non-zero one (at least one): what a width table carries.
inline std::vector<std::uint8_t> AceKitWritten(std::vector<std::uint8_t> widths) {
    while (widths.size() > 1 && widths.back() == 0)
        widths.pop_back();
    return widths;
}

inline void AceKitWriteWidths(TAceBitWriter& out, const std::vector<std::uint8_t>& widths) {
    int last = static_cast<int>(widths.size()) - 1;
    while (last > 0 && widths[static_cast<std::size_t>(last)] == 0)
        --last;
    bool any = false;
    for (auto w : widths)
        any = any || w;
    out.Put(static_cast<std::uint32_t>(any ? last : 0), 9);
    if (!any) {
        // No symbol: one zero width by a run.
        out.Put(0, 4);
        out.Put(0, 4);
        out.Put(1, 3);
        out.Put(0, 1);
        out.Put(0, 4);
        return;
    }
    constexpr unsigned kUpper = 12;
    std::vector<unsigned> delta(static_cast<std::size_t>(last) + 1);
    for (int i = 0; i <= last; ++i)
        delta[static_cast<std::size_t>(i)] =
            i == 0
                ? widths[0]
                : (widths[static_cast<std::size_t>(i)] + kUpper - widths[static_cast<std::size_t>(i - 1)]) %
                      kUpper;
    std::vector<std::pair<unsigned, unsigned>> tokens; // symbol, run extra
    for (std::size_t i = 0; i < delta.size();) {
        std::size_t run = 0;
        while (i + run < delta.size() && delta[i + run] == 0 && run < 19)
            ++run;
        if (run >= 4) {
            tokens.push_back({kUpper, static_cast<unsigned>(run - 4)});
            i += run;
        } else {
            tokens.push_back({delta[i], 0});
            ++i;
        }
    }
    std::vector<std::uint64_t> freq(kUpper + 1, 0);
    for (auto& t : tokens)
        ++freq[t.first];
    const auto ww = AceKitWidths(freq, 7);
    const auto wc = AceKitCodes(ww, 7);
    out.Put(0, 4);
    out.Put(kUpper, 4);
    for (unsigned s = 0; s <= kUpper; ++s)
        out.Put(ww[s], 3);
    for (auto& t : tokens) {
        out.Put(wc[t.first], ww[t.first]);
        if (t.first == kUpper) out.Put(t.second, 4);
    }
}

// LZ77 symbols: main symbol, its extra bits (a new distance's low bits, or a mode switch's
// fields), and the length symbol (-1: none).
struct TAceKitSym {
    unsigned main;
    unsigned extraBits;
    std::uint32_t extra;
    int len;
};

// The symbols for data with a window of 2^dicBits; matches stay inside data. hist: the four
// last distances (most recent first), carried from one call to the next as the coder does.
inline std::vector<TAceKitSym> AceKitTokens(const std::string& data, unsigned dicBits,
                                            std::uint32_t (&hist)[4]) {
    std::vector<TAceKitSym> syms;
    const std::size_t n = data.size();
    const std::size_t maxDist = (std::size_t{1} << dicBits) - 1;
    std::map<std::uint32_t, std::vector<std::size_t>> chains;
    auto key = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) |
               (static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1])) << 8) |
               (static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 2])) << 16);
    };
    std::size_t i = 0;
    while (i < n) {
        std::size_t bestLen = 0, bestDist = 0;
        if (i + 3 <= n) {
            auto& chain = chains[key(i)];
            int tries = 0;
            for (auto it = chain.rbegin(); it != chain.rend() && tries < 64; ++it, ++tries) {
                const std::size_t dist = i - *it;
                if (dist > maxDist) break;
                std::size_t len = 0;
                while (i + len < n && len < 256 && data[*it + len] == data[i + len])
                    ++len;
                if (len > bestLen) {
                    bestLen = len;
                    bestDist = dist;
                }
            }
        }
        std::size_t step = 1;
        bool matched = false;
        if (bestLen >= 3) {
            const auto d = static_cast<std::uint32_t>(bestDist - 1);
            int slot = -1;
            for (int c = 0; c < 4; ++c)
                if (hist[c] == d) {
                    slot = c;
                    break;
                }
            if (slot >= 0) {
                const unsigned base = slot > 1 ? 3 : 2;
                syms.push_back({256u + static_cast<unsigned>(slot), 0, 0, static_cast<int>(bestLen - base)});
                for (int c = slot; c > 0; --c)
                    hist[c] = hist[c - 1];
                hist[0] = d;
                matched = true;
            } else {
                const unsigned base = 2 + (d > 255 ? 1 : 0) + (d > 8191 ? 1 : 0);
                if (bestLen >= base) {
                    unsigned bits = 0;
                    while ((std::uint64_t{1} << bits) <= d)
                        ++bits;
                    const unsigned extraBits = bits >= 2 ? bits - 1 : 0;
                    const std::uint32_t extra = bits >= 2 ? d - (1u << (bits - 1)) : 0;
                    syms.push_back({260u + bits, extraBits, extra, static_cast<int>(bestLen - base)});
                    hist[3] = hist[2];
                    hist[2] = hist[1];
                    hist[1] = hist[0];
                    hist[0] = d;
                    matched = true;
                }
            }
            if (matched) step = bestLen;
        }
        if (!matched) syms.push_back({static_cast<unsigned char>(data[i]), 0, 0, -1});
        for (std::size_t k = 0; k < step; ++k)
            if (i + k + 3 <= n) chains[key(i + k)].push_back(i + k);
        i += step;
    }
    return syms;
}

// The symbols in blocks of at most 32,767, each led by its two width tables and its count.
// mainCodes: 283 for ACE 1.0 data, 284 with the mode switch.
inline void AceKitWriteLzBlocks(TAceBitWriter& out, const std::vector<TAceKitSym>& syms, unsigned mainCodes) {
    for (std::size_t at = 0; at < syms.size();) {
        const std::size_t count = std::min<std::size_t>(syms.size() - at, 32767);
        std::vector<std::uint64_t> mainFreq(mainCodes, 0), lenFreq(256, 0);
        for (std::size_t k = at; k < at + count; ++k) {
            ++mainFreq[syms[k].main];
            if (syms[k].len >= 0) ++lenFreq[static_cast<std::size_t>(syms[k].len)];
        }
        const auto mw = AceKitWritten(AceKitWidths(mainFreq, 11));
        const auto lw = AceKitWritten(AceKitWidths(lenFreq, 11));
        const auto mc = AceKitCodes(mw, 11);
        const auto lc = AceKitCodes(lw, 11);
        AceKitWriteWidths(out, mw);
        AceKitWriteWidths(out, lw);
        out.Put(static_cast<std::uint32_t>(count), 15);
        for (std::size_t k = at; k < at + count; ++k) {
            const TAceKitSym& s = syms[k];
            out.Put(mc[s.main], mw[s.main]);
            if (s.extraBits) out.Put(s.extra, s.extraBits);
            if (s.len >= 0) out.Put(lc[static_cast<std::size_t>(s.len)], lw[static_cast<std::size_t>(s.len)]);
        }
        at += count;
    }
}

// ACE 1.0 LZ77 data for Data with a window of 2^dicBits.
inline std::string AceKitLz77(const std::string& data, unsigned dicBits = 16) {
    std::uint32_t hist[4] = {0, 0, 0, 0};
    TAceBitWriter out;
    AceKitWriteLzBlocks(out, AceKitTokens(data, dicBits, hist), 283);
    return out.Finish();
}

// ---------------------------------------------------------------------------
// ACE 2.0 blocked data. The file is cut into segments, each in one mode; the coder starts in
// LZ77 and a switch (main symbol 283 in LZ77, symbol 288 in SOUND, a 0 bit before a PIC row)
// with the mode's fields leads every segment that needs one:
//   mode 8 bits; DELTA: distance 8 bits, length 17 bits; EXE: variant 8 bits.
// LZ77 symbols go out in whole blocks (tables, count, symbols), so the LZ77 symbols up to a
// switch into SOUND or PIC end their block there, and the SOUND or PIC bits follow the block.
// A PIC segment starts with its width (Golomb-Rice, 12 low bits) and planes (2 low bits).
// This kit keeps its own copy of the SOUND and PIC models, written from the description.

struct TAceKitSegment {
    std::uint8_t mode = 0;       // 0 LZ77, 1 DELTA, 2 EXE, 3-6 SOUND, 7 PIC
    std::string data;            // the file's bytes of this stretch
    unsigned deltaDist = 4;      // DELTA: planes (data.size() a multiple of it, one block)
    std::uint8_t exeVariant = 1; // EXE: 0 16-bit calls, else 32-bit
    unsigned picWidth = 16;      // PIC: row width and planes, the predictor of planes after
    unsigned picPlanes = 1;      // the first (1 or 2); rows are whole but for the last segment
    unsigned picPredictor = 1;
};

struct TAceKitSoundChannel {
    int predDifCnt[2] = {0, 0}, lastPredDifCnt[2] = {0, 0}, difCnt[4] = {0, 0, 0, 0}, coeff[4] = {0, 0, 0, 0};
    int dif[9] = {};
    unsigned byteCount = 0;
    int lastByte = 0;
    int adaptCnt = 0;
    unsigned adaptUse = 0;

    static int Bits(int v) {
        v &= 0xFF;
        const int a = v <= 128 ? v : 256 - v;
        int b = 0;
        while ((1 << b) <= a)
            ++b;
        return b;
    }
    int PredictedChar() const {
        int sum = 8 * lastByte;
        for (int k = 0; k < 4; ++k)
            sum += coeff[k] * difCnt[k];
        return (sum >> 3) & 0xFF;
    }
    int Predict() const { return predDifCnt[0] > predDifCnt[1] ? lastByte : PredictedChar(); }
    void Adjust(int c) {
        ++byteCount;
        const int pd = (PredictedChar() - c) * 8;
        for (int k = 0; k < 4; ++k) {
            dif[2 * k] += std::abs(pd - difCnt[k]);
            dif[2 * k + 1] += std::abs(pd + difCnt[k]);
        }
        dif[8] += std::abs(pd);
        predDifCnt[0] += Bits(pd / 8);
        predDifCnt[1] += Bits(lastByte - c);
        const int delta = c - lastByte;
        lastByte = c;
        if (byteCount % 32 == 0) {
            int best = 8, bestDif = 0xFFFF;
            for (int i = 8; i >= 0; --i) {
                if (dif[i] <= bestDif) {
                    bestDif = dif[i];
                    best = i;
                }
                dif[i] = 0;
            }
            if (best != 8) {
                if (best % 2 == 0 && coeff[best / 2] >= -16) --coeff[best / 2];
                if (best % 2 == 1 && coeff[best / 2] <= 16) ++coeff[best / 2];
            }
            if (byteCount % 256 == 0)
                for (int k = 0; k < 2; ++k) {
                    predDifCnt[k] -= lastPredDifCnt[k];
                    lastPredDifCnt[k] = predDifCnt[k];
                }
        }
        difCnt[3] = difCnt[2];
        difCnt[2] = difCnt[1];
        difCnt[1] = delta - difCnt[0];
        difCnt[0] = delta;
    }
};

struct TAceKitPicContext {
    unsigned used = 0, predictor = 0;
    std::uint32_t average = 4;
    unsigned errors[4] = {0, 0, 0, 0};
};

class TAceKitBlocked {
public:
    explicit TAceKitBlocked(unsigned dicBits) : fDicBits(dicBits) {}

    std::string Write(const std::vector<TAceKitSegment>& segments) {
        std::uint8_t lastDelta = 0;
        std::uint64_t pos = 0;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            const TAceKitSegment& s = segments[i];
            const bool last = i + 1 == segments.size();
            if (i > 0 || s.mode != 0) Switch(s);
            fMode = s.mode;
            if (s.mode == 0) {
                Lz(s.data);
            } else if (s.mode == 1) {
                // Planes one after the other, then byte differences (running across blocks).
                const std::size_t n = s.data.size(), planeSize = n / s.deltaDist;
                std::string raw(n, '\0');
                for (std::size_t pos2 = 0; pos2 < planeSize; ++pos2)
                    for (std::size_t k = 0; k < s.deltaDist; ++k)
                        raw[k * planeSize + pos2] = s.data[pos2 * s.deltaDist + k];
                for (auto& c : raw) {
                    const auto v = static_cast<std::uint8_t>(c);
                    c = static_cast<char>(static_cast<std::uint8_t>(v - lastDelta));
                    lastDelta = v;
                }
                Lz(raw);
            } else if (s.mode == 2) {
                Lz(ExeForward(s.data, pos, s.exeVariant));
            } else if (s.mode <= 6) {
                Sound(s);
            } else {
                Pic(s, last);
            }
            pos += s.data.size();
        }
        FlushLz();
        FlushSound();
        return fOut.Finish();
    }

private:
    static std::string ExeForward(std::string d, std::uint64_t base, std::uint8_t variant) {
        const std::size_t n = d.size();
        for (std::size_t i = 0; i + 4 < n; ++i) {
            const auto op = static_cast<std::uint8_t>(d[i]);
            if (op != 0xE8 && op != 0xE9) continue;
            const auto at = static_cast<std::uint32_t>(base + i);
            auto* p = reinterpret_cast<unsigned char*>(d.data() + i + 1);
            if (op == 0xE8 && variant != 0) {
                PutLE32(p, GetLE32(p) + at);
                i += 4;
            } else {
                PutLE16(p, static_cast<std::uint16_t>(GetLE16(p) + at));
                i += 2;
            }
        }
        return d;
    }

    // The switch to s's mode, by the coder of the mode before.
    void Switch(const TAceKitSegment& s) {
        std::uint32_t fields = s.mode;
        unsigned width = 8;
        if (s.mode == 1) {
            fields = (fields << 25) | (s.deltaDist << 17) | static_cast<std::uint32_t>(s.data.size());
            width = 33;
        } else if (s.mode == 2) {
            fields = (fields << 8) | s.exeVariant;
            width = 16;
        }
        if (fMode <= 2) {
            fLz.push_back({283, 0, 0, -1});
            fLzFields.push_back({fLz.size() - 1, {fields, width}});
            if (s.mode > 2) FlushLz();
        } else if (fMode <= 6) {
            const TAceKitSoundChannel& ch = fCh[Use(fSoundIndex)];
            fSound.push_back({ModelOf(fSoundIndex, ch, 0), 288, fields, width});
            FlushSound();
        } else {
            fOut.Put(0, 1);
            PutFields(fields, width);
        }
        if (s.mode == 7) {
            // Width and planes: below 4,096 and 4 they are their low bits and a 0 bit.
            fOut.Put(s.picWidth, 12);
            fOut.Put(0, 1);
            fOut.Put(s.picPlanes, 2);
            fOut.Put(0, 1);
        }
    }
    void PutFields(std::uint32_t fields, unsigned width) {
        if (width > 32) {
            fOut.Put(fields >> 1, width - 1);
            fOut.Put(fields & 1, 1);
        } else {
            fOut.Put(fields, width);
        }
    }

    void Lz(const std::string& raw) {
        const auto syms = AceKitTokens(raw, fDicBits, fHist);
        fLz.insert(fLz.end(), syms.begin(), syms.end());
    }
    void FlushLz() {
        if (fLz.empty()) return;
        // A switch's mode fields follow its main symbol.
        std::vector<TAceKitSym> syms = fLz;
        std::map<std::size_t, std::pair<std::uint32_t, unsigned>> fields(fLzFields.begin(), fLzFields.end());
        for (std::size_t at = 0; at < syms.size();) {
            const std::size_t count = std::min<std::size_t>(syms.size() - at, 32767);
            std::vector<std::uint64_t> mainFreq(284, 0), lenFreq(256, 0);
            for (std::size_t k = at; k < at + count; ++k) {
                ++mainFreq[syms[k].main];
                if (syms[k].len >= 0) ++lenFreq[static_cast<std::size_t>(syms[k].len)];
            }
            const auto mw = AceKitWritten(AceKitWidths(mainFreq, 11));
            const auto lw = AceKitWritten(AceKitWidths(lenFreq, 11));
            const auto mc = AceKitCodes(mw, 11);
            const auto lc = AceKitCodes(lw, 11);
            AceKitWriteWidths(fOut, mw);
            AceKitWriteWidths(fOut, lw);
            fOut.Put(static_cast<std::uint32_t>(count), 15);
            for (std::size_t k = at; k < at + count; ++k) {
                const TAceKitSym& s = syms[k];
                fOut.Put(mc[s.main], mw[s.main]);
                const auto f = fields.find(k);
                if (f != fields.end()) PutFields(f->second.first, f->second.second);
                if (s.extraBits) fOut.Put(s.extra, s.extraBits);
                if (s.len >= 0)
                    fOut.Put(lc[static_cast<std::size_t>(s.len)], lw[static_cast<std::size_t>(s.len)]);
            }
            at += count;
        }
        fLz.clear();
        fLzFields.clear();
    }

    // SOUND: channel of sample i of a segment, and the model a symbol of it uses.
    unsigned Use(std::size_t i) const {
        static constexpr unsigned kUse[4][4] = {{0, 0, 0, 0}, {0, 1, 0, 1}, {0, 1, 0, 2}, {1, 0, 2, 0}};
        return kUse[fSoundMode - 3][i % 4];
    }
    unsigned ModelOf(std::size_t i, const TAceKitSoundChannel& ch, unsigned state) const {
        return (state == 0 ? ch.adaptUse : 2) + 3 * Use(i);
    }
    void Sound(const TAceKitSegment& s) {
        if (s.mode != fSoundMode) {
            fSoundMode = s.mode;
            for (unsigned c = 0; c < 3; ++c) {
                fCh[c] = TAceKitSoundChannel{};
                fAdapt[c] = 0;
                fAdaptUse[c] = 0;
            }
        }
        const std::size_t n = s.data.size();
        // The folded differences, channel by channel in sample order.
        std::vector<int> value(n);
        for (std::size_t i = 0; i < n; ++i) {
            TAceKitSoundChannel& ch = fCh[Use(i)];
            const int sample = static_cast<std::uint8_t>(s.data[i]);
            const int d = (sample - ch.Predict()) & 0xFF;
            value[i] = d < 128 ? 2 * d : 2 * (255 - d) + 1;
            ch.Adjust(sample);
        }
        // Codes: a value v as v + 32; a run of r (1..32) zeros of one channel as r - 1, with
        // the channel's next value after it as itself (only when it is in this segment).
        std::vector<int> skip(n, 0); // 1: inside a run, 2: the value after a run
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned c = Use(i);
            if (skip[i] == 1) continue;
            if (skip[i] == 2) {
                fSound.push_back({2 + 3 * c, static_cast<unsigned>(value[i]), 0, 0});
                continue;
            }
            // This channel's next samples.
            std::vector<std::size_t> mine;
            for (std::size_t j = i; j < n && mine.size() < 34; ++j)
                if (Use(j) == c) mine.push_back(j);
            std::size_t run = 0;
            while (run < mine.size() && run < 32 && value[mine[run]] == 0)
                ++run;
            if (run >= 1 && run < mine.size()) {
                fSound.push_back({fAdaptUse[c] + 3 * c, static_cast<unsigned>(run - 1), 0, 0});
                for (std::size_t k = 1; k < run; ++k)
                    skip[mine[k]] = 1;
                skip[mine[run]] = 2;
                continue;
            }
            fSound.push_back({fAdaptUse[c] + 3 * c, static_cast<unsigned>(value[i]) + 32, 0, 0});
            fAdapt[c] = (fAdapt[c] * 7 >> 3) + value[i];
            fAdaptUse[c] = fAdapt[c] > 40 ? 1 : 0;
        }
        for (unsigned c = 0; c < 3; ++c) {
            fCh[c].adaptCnt = fAdapt[c];
            fCh[c].adaptUse = fAdaptUse[c];
        }
        fSoundIndex = n;
    }
    void FlushSound() {
        if (fSound.empty()) return;
        static constexpr unsigned kChannels[4] = {1, 2, 3, 3};
        const unsigned models = kChannels[fSoundMode - 3] * 3;
        for (std::size_t at = 0; at < fSound.size();) {
            const std::size_t count = std::min<std::size_t>(fSound.size() - at, 32767);
            std::vector<std::vector<std::uint64_t>> freq(models, std::vector<std::uint64_t>(289, 0));
            for (std::size_t k = at; k < at + count; ++k)
                ++freq[fSound[k].model][fSound[k].sym];
            std::vector<std::vector<std::uint8_t>> widths(models);
            std::vector<std::vector<std::uint32_t>> codes(models);
            for (unsigned m = 0; m < models; ++m) {
                widths[m] = AceKitWritten(AceKitWidths(freq[m], 10));
                codes[m] = AceKitCodes(widths[m], 10);
                AceKitWriteWidths(fOut, widths[m]);
            }
            fOut.Put(static_cast<std::uint32_t>(count), 15);
            for (std::size_t k = at; k < at + count; ++k) {
                const auto& s = fSound[k];
                fOut.Put(codes[s.model][s.sym], widths[s.model][s.sym]);
                if (s.sym == 288) PutFields(s.fields, s.width);
            }
            at += count;
        }
        fSound.clear();
    }

    // PIC, rows of the segment (the last segment's last row padded).
    static int Quant(int d) {
        const int a = std::abs(d);
        const int q = a == 0 ? 0 : a < 3 ? 1 : a < 7 ? 2 : a < 21 ? 3 : 4;
        return d < 0 ? -q : q;
    }
    static std::uint8_t Res(unsigned pred, int v, int prev) {
        if (pred == 1) return static_cast<std::uint8_t>(v - prev + 128);
        if (pred == 2) return static_cast<std::uint8_t>(v - (prev * 11 >> 4) + 128);
        return static_cast<std::uint8_t>(v);
    }
    void Pic(const TAceKitSegment& s, bool last) {
        const unsigned W = s.picWidth, P = s.picPlanes;
        std::vector<TAceKitPicContext> models[2] = {std::vector<TAceKitPicContext>(365),
                                                    std::vector<TAceKitPicContext>(365)};
        std::vector<std::uint8_t> above(W + P, 0);
        int a = 0, b = 0, c = 0, d = 0, x = 0;
        auto predict = [&](unsigned p) {
            return p == 0 ? a : p == 1 ? b : p == 2 ? (a + b) >> 1 : (a + b - c) & 0xFF;
        };
        // Rows are whole except in the file's last segment, whose last row is padded.
        if (!last && s.data.size() % W != 0) return;
        const std::size_t rows = (s.data.size() + W - 1) / W;
        for (std::size_t r = 0; r < rows; ++r) {
            std::vector<std::uint8_t> row(W + P, 0);
            for (unsigned k = 0; k < W && r * W + k < s.data.size(); ++k)
                row[k] = static_cast<std::uint8_t>(s.data[r * W + k]);
            fOut.Put(1, 1);
            for (unsigned plane = 0; plane < P; ++plane) {
                const unsigned pred = plane == 0 ? 0 : s.picPredictor;
                if (plane > 0) fOut.Put(pred, 2);
                d = above[plane];
                if (pred == 0) {
                    a = b = c = x = 0;
                } else {
                    a = b = c = x = 128;
                    d = Res(pred, d, above[plane == 0 ? W + P - 1 : plane - 1]);
                }
                for (unsigned col = plane; col < W; col += P) {
                    c = a;
                    a = d;
                    b = x;
                    d = Res(pred, above[P + col], above[P + col - 1]);
                    const int ctx = std::abs(81 * Quant(d - a) + 9 * Quant(a - c) + Quant(c - b));
                    TAceKitPicContext& k = models[plane == 0 ? 0 : 1][static_cast<std::size_t>(ctx)];
                    ++k.used;
                    const std::uint32_t rq = k.average / k.used;
                    unsigned rb = 0;
                    while ((std::uint64_t{1} << rb) <= rq)
                        ++rb;
                    const int prev = row[col == 0 ? W + P - 1 : col - 1];
                    const int want = Res(pred, row[col], prev);
                    int eps = (want - predict(k.predictor)) & 0xFF;
                    if (eps >= 128) eps -= 256;
                    const std::uint32_t u = eps >= 0 ? 2u * static_cast<std::uint32_t>(eps)
                                                     : 2u * static_cast<std::uint32_t>(-eps) - 1u;
                    fOut.Put(u & ((1u << rb) - 1u), rb);
                    for (std::uint32_t q = u >> rb; q > 0; --q)
                        fOut.Put(1, 1);
                    fOut.Put(0, 1);
                    x = want;
                    unsigned best = 0;
                    for (unsigned e = 0; e < 4; ++e) {
                        const int diff = (x - predict(e)) & 0xFF;
                        const unsigned v = diff < 128 ? 2u * static_cast<unsigned>(diff)
                                                      : 2u * (256u - static_cast<unsigned>(diff)) - 1u;
                        unsigned bits = 0;
                        while ((1u << bits) <= v)
                            ++bits;
                        k.errors[e] += bits;
                        if (e == 0 || k.errors[e] < k.errors[best]) best = e;
                    }
                    if ((k.errors[0] | k.errors[1] | k.errors[2] | k.errors[3]) & 0x80)
                        for (auto& e : k.errors)
                            e >>= 1;
                    k.predictor = best;
                    k.average += static_cast<std::uint32_t>(std::abs(eps));
                    if (k.used == 128) {
                        k.used >>= 1;
                        k.average >>= 1;
                    }
                }
            }
            above = row;
        }
    }

    struct TSoundSym {
        unsigned model, sym;
        std::uint32_t fields;
        unsigned width;
    };
    unsigned fDicBits;
    TAceBitWriter fOut;
    std::uint8_t fMode = 0;
    std::uint32_t fHist[4] = {0, 0, 0, 0};
    std::vector<TAceKitSym> fLz;
    std::vector<std::pair<std::size_t, std::pair<std::uint32_t, unsigned>>> fLzFields;
    std::uint8_t fSoundMode = 0;
    TAceKitSoundChannel fCh[3];
    int fAdapt[3] = {0, 0, 0};
    unsigned fAdaptUse[3] = {0, 0, 0};
    std::vector<TSoundSym> fSound;
    std::size_t fSoundIndex = 0;
};

inline std::string AceKitBlocked(const std::vector<TAceKitSegment>& segments, unsigned dicBits = 16) {
    return TAceKitBlocked(dicBits).Write(segments);
}

struct TAceKitEntry {
    std::string name; // '\' separates folders, as stored
    std::string data;
    int method = 1; // 0 stored, 1 LZ77, 2 blocked (from segments; data is their bytes)
    unsigned dicBits = 16;
    std::uint32_t attr = 0x20;
    std::uint32_t time = 0x5A215C2E; // 2025-01-01 11:33:28
    std::uint16_t extraFlags = 0;    // e.g. 0x4000 encrypted
    bool badCrc = false;
    std::vector<TAceKitSegment> segments{}; // method 2
    bool wide = false;                      // the 64-bit header (type 3, flag 0x0004)
    std::string password{};                 // encrypts the packed data (flag 0x4000)
};

// A blocked entry from its segments.
inline TAceKitEntry AceKitBlockedEntry(std::string name, std::vector<TAceKitSegment> segments,
                                       unsigned dicBits = 16) {
    TAceKitEntry e;
    e.name = std::move(name);
    e.method = 2;
    e.dicBits = dicBits;
    for (const auto& s : segments)
        e.data += s.data;
    e.segments = std::move(segments);
    return e;
}

inline std::string AceKitBlock(std::uint8_t type, std::uint16_t flags, const std::string& body) {
    std::string head;
    head += static_cast<char>(type);
    head += static_cast<char>(flags & 0xFF);
    head += static_cast<char>(flags >> 8);
    head += body;
    unsigned char lead[4];
    PutLE16(lead, static_cast<std::uint16_t>(AceKitCrc(head.data(), head.size()) & 0xFFFF));
    PutLE16(lead + 2, static_cast<std::uint16_t>(head.size()));
    return std::string(reinterpret_cast<char*>(lead), 4) + head;
}

inline std::string AceKitMain(std::uint16_t flags = 0, std::uint8_t volume = 0) {
    std::string body = "**ACE**";
    body += static_cast<char>(10); // version to extract
    body += static_cast<char>(10); // version made by
    body += static_cast<char>(2);  // host: Win32
    body += static_cast<char>(volume);
    unsigned char t[4];
    PutLE32(t, 0x5A215C2E);
    body.append(reinterpret_cast<char*>(t), 4);
    body.append(8, '\0');
    body += '\0'; // no AV text
    return AceKitBlock(0, flags, body);
}

// Encryption: the packed data padded with zeros to whole 8-byte blocks, Blowfish-CBC with a
// zero start vector on 32-bit little-endian word pairs. Key: the password bytes (at most 59),
// 0x80 and zeros to 60 bytes as 15 little-endian words, the bit length as word 16, through
// one SHA-1 compression whose schedule does not rotate; its five words, each big-endian,
// make the 20-byte Blowfish key.
inline std::string AceKitEncrypt(std::string packed, const std::string& password) {
    const std::size_t n = std::min<std::size_t>(password.size(), 59);
    unsigned char m[64] = {};
    std::memcpy(m, password.data(), n);
    m[n] = 0x80;
    std::uint32_t w[80];
    for (int i = 0; i < 15; ++i)
        w[i] = GetLE32(m + 4 * i);
    w[15] = static_cast<std::uint32_t>(8 * n);
    for (int i = 16; i < 80; ++i)
        w[i] = w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16];
    const auto rol = [](std::uint32_t v, int k) { return (v << k) | (v >> (32 - k)); };
    const std::uint32_t h0[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    std::uint32_t h[5] = {h0[0], h0[1], h0[2], h0[3], h0[4]};
    for (int i = 0; i < 80; ++i) {
        const std::uint32_t b = h[1], c = h[2], d = h[3];
        const std::uint32_t f = i < 20   ? ((b & c) | (~b & d)) + 0x5A827999
                                : i < 40 ? (b ^ c ^ d) + 0x6ED9EBA1
                                : i < 60 ? ((b & c) | (b & d) | (c & d)) + 0x8F1BBCDC
                                         : (b ^ c ^ d) + 0xCA62C1D6;
        const std::uint32_t t = rol(h[0], 5) + f + h[4] + w[i];
        h[4] = d;
        h[3] = c;
        h[2] = rol(b, 30);
        h[1] = h[0];
        h[0] = t;
    }
    unsigned char key[20];
    for (int i = 0; i < 5; ++i) {
        const std::uint32_t v = h[i] + h0[i];
        key[4 * i] = static_cast<unsigned char>(v >> 24);
        key[4 * i + 1] = static_cast<unsigned char>(v >> 16);
        key[4 * i + 2] = static_cast<unsigned char>(v >> 8);
        key[4 * i + 3] = static_cast<unsigned char>(v);
    }
    packed.resize((packed.size() + 7) / 8 * 8, '\0');
    // Word pairs as Blowfish's big-endian blocks and back.
    auto swap = [](std::string& s) {
        for (std::size_t i = 0; i + 4 <= s.size(); i += 4) {
            std::swap(s[i], s[i + 3]);
            std::swap(s[i + 1], s[i + 2]);
        }
    };
    swap(packed);
    OSSL_LIB_CTX* lib = TestLibCrypto().OSSL_LIB_CTX_new();
    OSSL_PROVIDER* legacy = TestLibCrypto().OSSL_PROVIDER_load(lib, "legacy");
    OSSL_PROVIDER* deflt = TestLibCrypto().OSSL_PROVIDER_load(lib, "default");
    EVP_CIPHER* bf = TestLibCrypto().EVP_CIPHER_fetch(lib, "BF-CBC", nullptr);
    EVP_CIPHER_CTX* ctx = TestLibCrypto().EVP_CIPHER_CTX_new();
    const unsigned char iv[8] = {};
    std::string out(packed.size() + 8, '\0');
    int len = 0;
    TestLibCrypto().EVP_EncryptInit_ex2(ctx, bf, nullptr, nullptr, nullptr);
    TestLibCrypto().EVP_CIPHER_CTX_set_key_length(ctx, 20);
    TestLibCrypto().EVP_EncryptInit_ex2(ctx, nullptr, key, iv, nullptr);
    TestLibCrypto().EVP_CIPHER_CTX_set_padding(ctx, 0);
    TestLibCrypto().EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                                      reinterpret_cast<const unsigned char*>(packed.data()),
                                      static_cast<int>(packed.size()));
    out.resize(static_cast<std::size_t>(len));
    TestLibCrypto().EVP_CIPHER_CTX_free(ctx);
    TestLibCrypto().EVP_CIPHER_free(bf);
    TestLibCrypto().OSSL_PROVIDER_unload(deflt);
    TestLibCrypto().OSSL_PROVIDER_unload(legacy);
    TestLibCrypto().OSSL_LIB_CTX_free(lib);
    swap(out);
    return out;
}

inline std::string AceKitPacked(const TAceKitEntry& e) {
    std::string packed = e.method == 2   ? AceKitBlocked(e.segments, e.dicBits)
                         : e.method == 0 ? e.data
                                         : AceKitLz77(e.data, e.dicBits);
    return e.password.empty() ? packed : AceKitEncrypt(std::move(packed), e.password);
}

inline std::string AceKitFileBlock(const TAceKitEntry& e, const std::string& packed, std::uint16_t flags) {
    const std::size_t sizes = e.wide ? 16 : 8;
    std::string body(sizes + 20, '\0');
    auto* p = reinterpret_cast<unsigned char*>(body.data());
    if (e.wide) {
        PutLE32(p, static_cast<std::uint32_t>(packed.size()));
        PutLE32(p + 4, static_cast<std::uint32_t>(std::uint64_t{packed.size()} >> 32));
        PutLE32(p + 8, static_cast<std::uint32_t>(e.data.size()));
        PutLE32(p + 12, static_cast<std::uint32_t>(std::uint64_t{e.data.size()} >> 32));
    } else {
        PutLE32(p, static_cast<std::uint32_t>(packed.size()));
        PutLE32(p + 4, static_cast<std::uint32_t>(e.data.size()));
    }
    p += sizes;
    PutLE32(p, e.time);
    PutLE32(p + 4, e.attr);
    PutLE32(p + 8, AceKitCrc(e.data.data(), e.data.size()) ^ (e.badCrc ? 1u : 0u));
    p[12] = static_cast<unsigned char>(e.method);
    p[13] = static_cast<unsigned char>(e.method == 0 ? 0 : 2);
    PutLE16(p + 14, static_cast<std::uint16_t>(e.method == 0 ? 0 : e.dicBits - 10));
    PutLE16(p + 18, static_cast<std::uint16_t>(e.name.size()));
    body += e.name;
    body.append(4, '\0'); // unace 1.2b reads a file header only when four bytes follow the name
    const unsigned encrypted = e.password.empty() ? 0 : 0x4000;
    return AceKitBlock(
               e.wide ? 3 : 1,
               static_cast<std::uint16_t>(flags | 0x0001 | e.extraFlags | (e.wide ? 4 : 0) | encrypted),
               body) +
           packed;
}

inline std::string AceKitArchive(const std::vector<TAceKitEntry>& entries, std::uint16_t mainFlags = 0) {
    std::string out = AceKitMain(mainFlags);
    for (const auto& e : entries)
        out += AceKitFileBlock(e, AceKitPacked(e), mainFlags & 0x8000);
    return out;
}

// A volume set: every piece of packed data holds at most pieceSize bytes, and a volume ends
// after each piece that continues in the next one.
inline std::vector<std::string> AceKitVolumes(const std::vector<TAceKitEntry>& entries,
                                              std::size_t pieceSize) {
    std::vector<std::string> volumes{AceKitMain(0x0800, 0)};
    for (const auto& e : entries) {
        const std::string packed = AceKitPacked(e);
        std::size_t at = 0;
        do {
            const std::string piece = packed.substr(at, pieceSize);
            const bool before = at > 0;
            at += piece.size();
            const bool after = at < packed.size();
            volumes.back() += AceKitFileBlock(
                e, piece, static_cast<std::uint16_t>((before ? 0x1000 : 0) | (after ? 0x2000 : 0)));
            if (after) volumes.push_back(AceKitMain(0x0800, static_cast<std::uint8_t>(volumes.size())));
        } while (at < packed.size());
    }
    return volumes;
}

} // namespace kv::test
