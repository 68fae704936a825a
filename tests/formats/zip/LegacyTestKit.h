// Test-only encoders for the legacy ZIP methods (shrink, reduce, implode), which no tool
// here writes, and a memory binding of the decoders' input and output.
//
// The encoders aim at valid streams, not at good compression: each keeps the decoder's own
// tables step by step so that whatever it emits decodes as intended.
#pragma once

#include "engine/nbkBase.h"
#include "engine/nbkUnBase.h"
#include "formats/nbkUnBZip.h"
#include "formats/zip/nbkInflate64.h"
#include "formats/zip/nbkUnZIP.h"
#include "tests/formats/zip/ZipTestKit.h"

#include "engine/nbkBaseUtils.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <numeric>
#include <set>
#include <vector>

namespace kv::test {

// Bits packed from the least significant end of each byte.
class TBitWriter {
public:
    void Put(std::uint32_t value, int bits) {
        for (int i = 0; i < bits; ++i) {
            fAcc |= ((value >> i) & 1u) << fCount;
            if (++fCount == 8) Flush();
        }
    }
    void PutByte(std::uint8_t b) { Put(b, 8); }
    ByteArray Finish() {
        if (fCount) Flush();
        return fOut;
    }

private:
    void Flush() {
        fOut.push_back(static_cast<std::uint8_t>(fAcc));
        fAcc = 0;
        fCount = 0;
    }
    ByteArray fOut;
    std::uint32_t fAcc = 0;
    int fCount = 0;
};

// Codes given one by one at explicit widths, for hand-made shrink streams.
inline ByteArray PackCodes(const std::vector<std::pair<int, int>>& codesAndWidths) {
    TBitWriter w;
    for (auto [code, width] : codesAndWidths)
        w.Put(static_cast<std::uint32_t>(code), width);
    return w.Finish();
}

// ---------------------------------------------------------------------------
// Shrink: LZW whose table is the decoder's (entries added one step late, freed codes reused
// from the lowest). A partial clear is sent as soon as the table is full, or after the
// emitted codes listed in clearAfter, but only right after a literal code, so that no entry
// is ever built on a freed code.
inline ByteArray ShrinkEncode(const ByteArray& data, std::set<std::size_t> clearAfter = {}) {
    constexpr int kSize = 8192;
    std::vector<int> prefix(kSize, -1), childCount(kSize, 0);
    std::vector<int> freeList(kSize - 257);
    std::iota(freeList.begin(), freeList.end(), 257);
    int nextFree = 257;
    std::map<std::uint32_t, int> trie; // (prefix << 8 | byte) -> code
    std::vector<std::uint8_t> suffix(kSize, 0);
    TBitWriter w;
    int codeSize = 9;
    auto emit = [&](int code) {
        while (code >= (1 << codeSize)) {
            w.Put(256, codeSize);
            w.Put(1, codeSize);
            ++codeSize;
        }
        w.Put(static_cast<std::uint32_t>(code), codeSize);
    };
    auto partialClear = [&] {
        w.Put(256, codeSize);
        w.Put(2, codeSize);
        std::vector<int> leaves;
        for (int c = 257; c < kSize; ++c)
            if (childCount[c] == 0) leaves.push_back(c);
        nextFree = kSize;
        for (auto it = leaves.rbegin(); it != leaves.rend(); ++it) {
            if (prefix[*it] >= 0) --childCount[prefix[*it]];
            prefix[*it] = -1;
            childCount[*it] = 0;
            freeList[static_cast<std::size_t>(--nextFree - 257)] = *it;
        }
        trie.clear();
        for (int c = 257; c < kSize; ++c)
            if (prefix[c] >= 0) trie.emplace(static_cast<std::uint32_t>(prefix[c]) << 8 | suffix[c], c);
    };
    std::size_t pos = 0, emitted = 0;
    int prev = -1;
    bool clearPending = false;
    while (pos < data.size()) {
        int cur = data[pos];
        std::size_t len = 1;
        // The step that takes the last free code sends a literal, so that the clear can
        // follow at once (decoders differ on the previous code while the table is full).
        const bool lastFree = prev >= 0 && nextFree == kSize - 1;
        while (!lastFree && pos + len < data.size()) {
            auto it = trie.find(static_cast<std::uint32_t>(cur) << 8 | data[pos + len]);
            if (it == trie.end()) break;
            cur = it->second;
            ++len;
        }
        emit(cur);
        if (prev >= 0 && nextFree < kSize) {
            const int nc = freeList[static_cast<std::size_t>(nextFree++ - 257)];
            prefix[nc] = prev;
            suffix[nc] = data[pos];
            ++childCount[prev];
            trie.emplace(static_cast<std::uint32_t>(prev) << 8 | data[pos], nc);
        }
        prev = cur;
        pos += len;
        if (clearAfter.count(emitted++) || nextFree >= kSize) clearPending = true;
        if (clearPending && cur < 256 && pos < data.size()) {
            partialClear();
            clearPending = false;
        }
    }
    return w.Finish();
}

// ---------------------------------------------------------------------------
// Reduce with factor f (1 to 4): the run-length step with greedy matches, then follower
// sets of up to maxFollowers bytes chosen by how often each byte follows another.
inline ByteArray ReduceEncode(const ByteArray& data, int f, int maxFollowers = 32) {
    const int lenMask = 0x7F >> (f - 1);
    const std::size_t maxDist = std::size_t{256} << f;
    const std::size_t maxLen = static_cast<std::size_t>(lenMask) + 255 + 3;
    std::vector<std::uint8_t> mid;                          // the bytes the follower step carries
    std::map<std::uint32_t, std::vector<std::size_t>> seen; // 3-byte prefix -> positions
    auto key = [&](std::size_t p) {
        return static_cast<std::uint32_t>(data[p]) << 16 | static_cast<std::uint32_t>(data[p + 1]) << 8 |
               data[p + 2];
    };
    for (std::size_t pos = 0; pos < data.size();) {
        std::size_t bestLen = 0, bestDist = 0;
        if (pos + 3 <= data.size()) {
            const auto& cands = seen[key(pos)];
            int tries = 0;
            for (auto it = cands.rbegin(); it != cands.rend() && tries < 64; ++it, ++tries) {
                const std::size_t d = pos - *it;
                if (d > maxDist) break;
                std::size_t l = 0;
                while (l < maxLen && pos + l < data.size() && data[pos + l] == data[pos + l - d])
                    ++l;
                // Length 3 with a distance below 257 would read as a literal 144.
                if (l == 3 && d <= 256) continue;
                if (l > bestLen) {
                    bestLen = l;
                    bestDist = d;
                }
            }
        }
        const std::size_t step = bestLen >= 3 ? bestLen : 1;
        for (std::size_t p = pos; p < pos + step && p + 3 <= data.size(); ++p)
            seen[key(p)].push_back(p);
        if (bestLen >= 3) {
            const std::size_t len = bestLen - 3, dist = bestDist - 1;
            const std::size_t low = std::min<std::size_t>(len, static_cast<std::size_t>(lenMask));
            mid.push_back(0x90);
            mid.push_back(static_cast<std::uint8_t>((dist >> 8) << (8 - f) | low));
            if (low == static_cast<std::size_t>(lenMask)) mid.push_back(static_cast<std::uint8_t>(len - low));
            mid.push_back(static_cast<std::uint8_t>(dist));
            pos += bestLen;
        } else {
            mid.push_back(data[pos]);
            if (data[pos] == 0x90) mid.push_back(0);
            ++pos;
        }
    }
    std::array<std::array<int, 256>, 256> counts{};
    int last = 0;
    for (std::uint8_t c : mid) {
        ++counts[static_cast<std::size_t>(last)][c];
        last = c;
    }
    std::array<std::vector<std::uint8_t>, 256> sets;
    for (int c = 0; c < 256; ++c) {
        std::vector<int> order(256);
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            return counts[static_cast<std::size_t>(c)][static_cast<std::size_t>(a)] >
                   counts[static_cast<std::size_t>(c)][static_cast<std::size_t>(b)];
        });
        for (int i = 0;
             i < maxFollowers && counts[static_cast<std::size_t>(c)][static_cast<std::size_t>(order[i])] > 0;
             ++i)
            sets[static_cast<std::size_t>(c)].push_back(static_cast<std::uint8_t>(order[i]));
    }
    TBitWriter w;
    for (int c = 255; c >= 0; --c) {
        w.Put(static_cast<std::uint32_t>(sets[static_cast<std::size_t>(c)].size()), 6);
        for (std::uint8_t b : sets[static_cast<std::size_t>(c)])
            w.PutByte(b);
    }
    last = 0;
    for (std::uint8_t c : mid) {
        const auto& set = sets[static_cast<std::size_t>(last)];
        if (!set.empty()) {
            const auto it = std::find(set.begin(), set.end(), c);
            if (it != set.end()) {
                int bits = 1;
                while ((1u << bits) < set.size())
                    ++bits;
                w.Put(0, 1);
                w.Put(static_cast<std::uint32_t>(it - set.begin()), bits);
                last = c;
                continue;
            }
            w.Put(1, 1);
        }
        w.PutByte(c);
        last = c;
    }
    return w.Finish();
}

// ---------------------------------------------------------------------------
// Implode: greedy LZ77 items, then Shannon-Fano trees from Huffman bit lengths (every code
// gets a length, limited to 16 bits), sent as the complement of the canonical code.
struct TImplodeItem {
    bool literal;
    std::uint8_t byte = 0;
    std::uint32_t distance = 0, length = 0;
};

inline std::vector<TImplodeItem> ImplodeItems(const ByteArray& data, std::uint16_t flags) {
    const bool litTree = (flags & 4) != 0;
    const std::size_t minLen = litTree ? 3 : 2, maxLen = minLen + 63 + 255;
    const std::size_t maxDist = (flags & 2) ? 8192 : 4096;
    std::vector<TImplodeItem> items;
    std::map<std::uint32_t, std::vector<std::size_t>> seen; // 2-byte prefix -> positions
    auto key = [&](std::size_t p) { return static_cast<std::uint32_t>(data[p]) << 8 | data[p + 1]; };
    for (std::size_t pos = 0; pos < data.size();) {
        std::size_t bestLen = 0, bestDist = 0;
        if (pos + 2 <= data.size()) {
            const auto& cands = seen[key(pos)];
            int tries = 0;
            for (auto it = cands.rbegin(); it != cands.rend() && tries < 32; ++it, ++tries) {
                const std::size_t d = pos - *it;
                if (d > maxDist) break;
                std::size_t l = 0;
                while (l < maxLen && pos + l < data.size() && data[pos + l] == data[pos + l - d])
                    ++l;
                if (l > bestLen) {
                    bestLen = l;
                    bestDist = d;
                }
            }
        }
        const std::size_t step = bestLen >= minLen ? bestLen : 1;
        if (step > 1)
            items.push_back(
                {false, 0, static_cast<std::uint32_t>(bestDist), static_cast<std::uint32_t>(step)});
        else
            items.push_back({true, data[pos]});
        for (std::size_t p = pos; p < pos + step && p + 2 <= data.size(); ++p)
            seen[key(p)].push_back(p);
        pos += step;
    }
    return items;
}

// Huffman bit lengths for every symbol (counts + 1), at most 16 bits.
inline std::vector<int> CodeLengths(std::vector<std::uint64_t> freq) {
    for (;;) {
        const std::size_t n = freq.size();
        std::vector<std::uint64_t> weight(freq);
        std::vector<int> parent(2 * n, -1);
        std::multimap<std::uint64_t, int> q;
        for (std::size_t i = 0; i < n; ++i)
            q.emplace(freq[i] + 1, static_cast<int>(i));
        int next = static_cast<int>(n);
        while (q.size() > 1) {
            auto a = q.begin();
            const auto wa = a->first;
            const int ia = a->second;
            q.erase(a);
            auto b = q.begin();
            const auto wb = b->first;
            const int ib = b->second;
            q.erase(b);
            parent[static_cast<std::size_t>(ia)] = parent[static_cast<std::size_t>(ib)] = next;
            q.emplace(wa + wb, next++);
        }
        std::vector<int> lengths(n);
        int longest = 0;
        for (std::size_t i = 0; i < n; ++i) {
            int d = 0;
            for (int p = parent[i]; p >= 0; p = parent[static_cast<std::size_t>(p)])
                ++d;
            lengths[i] = d;
            longest = std::max(longest, d);
        }
        if (longest <= 16) return lengths;
        for (auto& f : freq)
            f /= 2;
    }
}

// A tree's canonical codes (first bit = most significant) from its lengths.
inline std::vector<std::uint32_t> CanonicalCodes(const std::vector<int>& lengths) {
    std::array<std::uint32_t, 18> count{}, next{};
    for (int l : lengths)
        ++count[static_cast<std::size_t>(l)];
    std::uint32_t code = 0;
    for (int l = 1; l <= 16; ++l) {
        code = (code + count[static_cast<std::size_t>(l - 1)]) << 1;
        next[static_cast<std::size_t>(l)] = code;
    }
    count[0] = 0;
    std::vector<std::uint32_t> codes(lengths.size());
    for (std::size_t s = 0; s < lengths.size(); ++s)
        codes[s] = next[static_cast<std::size_t>(lengths[s])]++;
    return codes;
}

// The stored form of a tree: a byte n, then n + 1 run bytes.
inline ByteArray TreeBytes(const std::vector<int>& lengths) {
    ByteArray runs;
    for (std::size_t i = 0; i < lengths.size();) {
        std::size_t j = i;
        while (j < lengths.size() && j - i < 16 && lengths[j] == lengths[i])
            ++j;
        runs.push_back(
            static_cast<std::uint8_t>((j - i - 1) << 4 | static_cast<std::size_t>(lengths[i] - 1)));
        i = j;
    }
    runs.insert(runs.begin(), static_cast<std::uint8_t>(runs.size() - 1));
    return runs;
}

inline ByteArray ImplodeEncodeItems(const std::vector<TImplodeItem>& items, std::uint16_t flags) {
    const bool litTree = (flags & 4) != 0;
    const int lowBits = (flags & 2) ? 7 : 6;
    const std::uint32_t minLen = litTree ? 3 : 2;
    std::vector<std::uint64_t> lit(256), len(64), dist(64);
    for (const TImplodeItem& it : items) {
        if (it.literal) {
            ++lit[it.byte];
        } else {
            ++len[std::min<std::uint32_t>(it.length - minLen, 63)];
            ++dist[(it.distance - 1) >> lowBits];
        }
    }
    const auto litLen = CodeLengths(lit), lenLen = CodeLengths(len), distLen = CodeLengths(dist);
    const auto litCode = CanonicalCodes(litLen), lenCode = CanonicalCodes(lenLen),
               distCode = CanonicalCodes(distLen);
    TBitWriter w;
    for (const auto* tree : {&litLen, &lenLen, &distLen}) {
        if (tree == &litLen && !litTree) continue;
        for (std::uint8_t b : TreeBytes(*tree))
            w.PutByte(b);
    }
    auto put = [&](std::uint32_t code, int bits) {
        for (int i = bits - 1; i >= 0; --i)
            w.Put(((code >> i) & 1u) ^ 1u, 1);
    };
    for (const TImplodeItem& it : items) {
        if (it.literal) {
            w.Put(1, 1);
            if (litTree)
                put(litCode[it.byte], litLen[it.byte]);
            else
                w.PutByte(it.byte);
            continue;
        }
        w.Put(0, 1);
        const std::uint32_t d = it.distance - 1, l = it.length - minLen;
        const std::uint32_t lc = std::min<std::uint32_t>(l, 63);
        w.Put(d & ((1u << lowBits) - 1), lowBits);
        put(distCode[d >> lowBits], distLen[d >> lowBits]);
        put(lenCode[lc], lenLen[lc]);
        if (lc == 63) w.PutByte(static_cast<std::uint8_t>(l - 63));
    }
    return w.Finish();
}

inline ByteArray ImplodeEncode(const ByteArray& data, std::uint16_t flags) {
    return ImplodeEncodeItems(ImplodeItems(data, flags), flags);
}

// ---------------------------------------------------------------------------
// Memory binding of a decoder: packed bytes served in slices of readChunk bytes.
struct TMemoryIO {
    explicit TMemoryIO(const ByteArray& packed, std::int64_t unpackedSize = -1, std::size_t readChunk = 32768)
        : in(packed), chunk(readChunk) {
        io.Read = [this](std::uint8_t* buf, std::int64_t count) -> std::int64_t {
            const std::size_t n = std::min({static_cast<std::size_t>(count), chunk, in.size() - pos});
            std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(pos), n, buf);
            pos += n;
            return static_cast<std::int64_t>(n);
        };
        io.Write = [this](const std::uint8_t* buf, std::int64_t count) -> std::int64_t {
            if (failWrites) return 0;
            out.insert(out.end(), buf, buf + count);
            ++blocks;
            return count;
        };
        io.PackedSize = static_cast<std::int64_t>(packed.size());
        io.UnpackedSize = unpackedSize;
    }
    TMemoryIO(const TMemoryIO&) = delete;
    TMemoryIO& operator=(const TMemoryIO&) = delete;

    ByteArray in;
    std::size_t chunk;
    std::size_t pos = 0;
    ByteArray out;
    int blocks = 0;
    bool failWrites = false;
    TUnZipIO io;
};

// What the ZIP reader does for one entry of a legacy or bzip2 method: the entry's data path
// bound with EntryIO, the decoder run (an engine error raised inside it ends the entry),
// then the reader pipeline's CRC check, which reports 25151 "File fails CRC check".
// Answers whether the check passed.
inline bool ExtractEntry(TDecompressClass& c, const TZipItem& it, ByteArray& out) {
    TMemoryStream32 in;
    in.Write(it.data.data(), static_cast<std::int64_t>(it.data.size()));
    in.SetPosition(0);
    TMemoryStream32 output;
    TMStream32* outStream = &output;
    c.Crc32Val = CRC_MASK;
    const TUnZipIO io = EntryIO(c, &in, outStream, false, static_cast<std::int64_t>(it.data.size()),
                                static_cast<std::int64_t>(it.usize));
    try {
        switch (it.method) {
        case 1: UnShrink(c, io); break;
        case 2:
        case 3:
        case 4:
        case 5: UnReduce(c, io, it.method); break;
        case 6: Explode(c, io, it.flags); break;
        case 12: c.Crc32Val = BzDecompressFile(c, io); break;
        default: ADD_FAILURE() << "method " << it.method; return false;
        }
    } catch (const E_RAISE&) {
    }
    out.assign(output.Memory(), output.Memory() + output.GetSize());
    return c.doOnEnd(32, it.crc);
}

inline ByteArray Bytes(const std::string& s) {
    return ByteArray(s.begin(), s.end());
}

} // namespace kv::test
