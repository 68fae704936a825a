// Helpers of the LZH tests: sample data, the level-0 LHA and ARJ layouts the outside tools
// write, a bit writer for hand-made streams and an in-memory decoding.
#pragma once

#include "engine/nbkBytes.h"
#include "formats/other/nbkLzh3.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>

namespace kv::test {

inline std::string RandomBytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rng() & 0xFF);
    return s;
}

// Text-like data: words from a small vocabulary, so matches are many and short.
inline std::string TextBytes(std::size_t n, std::uint32_t seed) {
    static const char* kWords[] = {"archive ", "entry ", "header ", "window ", "match ",  "literal ",
                                   "block\n",  "code ",  "length ", "table ",  "stream ", "the ",
                                   "of ",      "a ",     "and ",    "tree ",   "bits ",   "Kavelin\n"};
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(n + 16);
    while (s.size() < n) {
        s += kWords[rng() % (sizeof kWords / sizeof *kWords)];
        if (rng() % 7 == 0) s += std::to_string(rng() % 1000);
    }
    s.resize(n);
    return s;
}

// A random block repeated: every match lies Block bytes back.
inline std::string RepeatedBlock(std::size_t block, std::size_t total, std::uint32_t seed) {
    const std::string b = RandomBytes(block, seed);
    std::string s;
    while (s.size() < total)
        s += b;
    s.resize(total);
    return s;
}

struct TLhaEntry0 {
    std::string method; // "-lh5-"
    std::uint32_t packed = 0;
    std::uint32_t unpacked = 0;
    std::uint16_t crc16 = 0;
    std::string name;
    std::string data;
};

// The first entry of an archive whose first header is level 0 or 1 (the tool's layout:
// HeadLen counts the bytes after the first two).
inline TLhaEntry0 FirstLhaEntry(const std::string& a) {
    const auto* b = reinterpret_cast<const unsigned char*>(a.data());
    if (a.size() < 24) throw std::runtime_error("short archive");
    TLhaEntry0 e;
    const std::size_t headLen = b[0];
    e.method = a.substr(2, 5);
    e.packed = GetLE32(b + 7);
    e.unpacked = GetLE32(b + 11);
    const std::size_t n = b[21];
    e.name = a.substr(22, n);
    e.crc16 = GetLE16(b + 22 + n);
    std::size_t dataAt = headLen + 2;
    if (b[20] == 1) { // extended headers follow, counted in the packed size
        std::size_t p = headLen;
        std::uint16_t next = GetLE16(b + p);
        p += 2;
        while (next != 0) {
            e.packed -= next;
            p += next;
            next = GetLE16(b + p - 2);
        }
        dataAt = p;
    }
    if (dataAt + e.packed > a.size()) throw std::runtime_error("truncated entry");
    e.data = a.substr(dataAt, e.packed);
    return e;
}

// The first file entry of an ARJ archive: its method, sizes and packed data.
struct TArjEntry {
    int method = 0;
    std::uint32_t packed = 0;
    std::uint32_t unpacked = 0;
    std::string data;
};

inline TArjEntry FirstArjEntry(const std::string& a) {
    const auto* b = reinterpret_cast<const unsigned char*>(a.data());
    std::size_t p = 0;
    auto skipHeader = [&]() -> std::size_t {
        if (p + 4 > a.size() || b[p] != 0x60 || b[p + 1] != 0xEA) throw std::runtime_error("no ARJ header");
        const std::size_t size = GetLE16(b + p + 2);
        const std::size_t basic = p + 4;
        p = basic + size + 4;
        for (std::uint16_t ext; (ext = GetLE16(b + p)) != 0;)
            p += 2 + ext + 4;
        p += 2;
        return basic;
    };
    skipHeader(); // main header
    const std::size_t h = skipHeader();
    TArjEntry e;
    e.method = b[h + 5];
    e.packed = GetLE32(b + h + 12);
    e.unpacked = GetLE32(b + h + 16);
    e.data = a.substr(p, e.packed);
    return e;
}

// Writes bits most significant first.
class TLzhBitWriter {
public:
    void Put(int n, std::uint32_t v) {
        for (int i = n - 1; i >= 0; --i) {
            fAcc = static_cast<std::uint8_t>((fAcc << 1) | ((v >> i) & 1));
            if (++fCount == 8) {
                fOut.push_back(static_cast<char>(fAcc));
                fAcc = 0;
                fCount = 0;
            }
        }
    }
    std::string Bytes() const {
        std::string s = fOut;
        if (fCount) s.push_back(static_cast<char>(fAcc << (8 - fCount)));
        return s;
    }

private:
    std::string fOut;
    std::uint8_t fAcc = 0;
    int fCount = 0;
};

struct TLzhRun {
    TLzhStatus status = lzOK;
    std::string out;
};

// Decodes packed data from memory, handing it over Slice bytes per read (0: whole blocks).
inline TLzhRun DecodeLzh(const std::string& packed, std::int64_t unpacked, int dicbit, int pbit,
                         std::size_t slice = 0) {
    TLzhDecoder dec;
    TLzhRun run;
    if (!dec.lzh_initialize(16, dicbit, pbit, 0)) {
        run.status = lzCorrupt;
        return run;
    }
    std::size_t pos = 0;
    TLzhIO io;
    io.Read = [&](std::uint8_t* buf, std::int64_t count) -> std::int64_t {
        std::size_t n = std::min(static_cast<std::size_t>(count), packed.size() - pos);
        if (slice) n = std::min(n, slice);
        std::memcpy(buf, packed.data() + pos, n);
        pos += n;
        return static_cast<std::int64_t>(n);
    };
    io.Write = [&](const std::uint8_t* buf, std::int64_t count) -> std::int64_t {
        run.out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(count));
        return count;
    };
    io.PackedSize = static_cast<std::int64_t>(packed.size());
    io.UnpackedSize = unpacked;
    run.status = dec.Decode(io);
    return run;
}

} // namespace kv::test
