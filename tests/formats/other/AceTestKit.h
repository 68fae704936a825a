// A test-side writer of ACE archives, written from the format's description (see
// platform/unacev2/AceDecoder.h) independently of the reader: its CRC, bit writer,
// Huffman codes and LZ77 matcher are its own.
//
// Archive layout it writes: a main header (version 1.0, host Win32, an empty AV field) and,
// per entry, a file block (flag bit 0 set: its PACK_SIZE is the size of the data block that
// follows; four zero bytes after the name inside the header) with its packed data. Entry data is stored
// (method 0) or ACE 1.0 LZ77 (method 1): blocks of at most 32,767 symbols, each led by its main and length
// width tables and the 15-bit symbol count. Symbols: 0-255 literals, 256-259 the four last distances again,
// 260+n a new distance of n bits (the top bit implicit, n-1 bits follow), then a length
// code. Codes are handed out as AceKitCodes says. Width tables: last index (9 bits), lower and upper limits
// (4 bits each), upper + 1 widths of the width code (3 bits each), then the widths as deltas modulo upper,
// with the symbol `upper` meaning a run of 4 + (4 bits) zero deltas.
//
// Volume sets: each volume starts with its own main header (multi-volume flag, its number);
// an entry's packed data may continue in the next volume (flag 0x2000 on the piece before,
// 0x1000 on the piece after); every piece carries the whole entry's size and CRC.
#pragma once

#include "engine/nbkBytes.h"

#include <algorithm>
#include <cstdint>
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

// ACE 1.0 LZ77 data for Data with a window of 2^dicBits.
inline std::string AceKitLz77(const std::string& data, unsigned dicBits = 16) {
    struct TSym {
        unsigned main;
        unsigned extraBits;
        std::uint32_t extra;
        int len; // -1: none
    };
    std::vector<TSym> syms;
    const std::size_t n = data.size();
    const std::size_t maxDist = (std::size_t{1} << dicBits) - 1;
    std::map<std::uint32_t, std::vector<std::size_t>> chains;
    std::uint32_t hist[4] = {0, 0, 0, 0};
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

    TAceBitWriter out;
    for (std::size_t at = 0; at < syms.size();) {
        const std::size_t count = std::min<std::size_t>(syms.size() - at, 32767);
        std::vector<std::uint64_t> mainFreq(283, 0), lenFreq(256, 0);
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
            const TSym& s = syms[k];
            out.Put(mc[s.main], mw[s.main]);
            if (s.extraBits) out.Put(s.extra, s.extraBits);
            if (s.len >= 0) out.Put(lc[static_cast<std::size_t>(s.len)], lw[static_cast<std::size_t>(s.len)]);
        }
        at += count;
    }
    return out.Finish();
}

struct TAceKitEntry {
    std::string name; // '\' separates folders, as stored
    std::string data;
    int method = 1; // 0 stored, 1 LZ77
    unsigned dicBits = 16;
    std::uint32_t attr = 0x20;
    std::uint32_t time = 0x5A215C2E; // 2025-01-01 11:33:28
    std::uint16_t extraFlags = 0;    // e.g. 0x4000 encrypted
    bool badCrc = false;
};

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

inline std::string AceKitPacked(const TAceKitEntry& e) {
    return e.method == 0 ? e.data : AceKitLz77(e.data, e.dicBits);
}

inline std::string AceKitFileBlock(const TAceKitEntry& e, const std::string& packed, std::uint16_t flags) {
    std::string body(28, '\0');
    auto* p = reinterpret_cast<unsigned char*>(body.data());
    PutLE32(p, static_cast<std::uint32_t>(packed.size()));
    PutLE32(p + 4, static_cast<std::uint32_t>(e.data.size()));
    PutLE32(p + 8, e.time);
    PutLE32(p + 12, e.attr);
    PutLE32(p + 16, AceKitCrc(e.data.data(), e.data.size()) ^ (e.badCrc ? 1u : 0u));
    p[20] = static_cast<unsigned char>(e.method);
    p[21] = static_cast<unsigned char>(e.method == 0 ? 0 : 2);
    PutLE16(p + 22, static_cast<std::uint16_t>(e.method == 0 ? 0 : e.dicBits - 10));
    PutLE16(p + 26, static_cast<std::uint16_t>(e.name.size()));
    body += e.name;
    body.append(4, '\0'); // unace 1.2b reads a file header only when four bytes follow the name
    return AceKitBlock(1, static_cast<std::uint16_t>(flags | 0x0001 | e.extraFlags), body) + packed;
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
