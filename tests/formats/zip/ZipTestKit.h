// A small ZIP reader and writer for tests: enough to take entries out of archives made by
// real tools and to wrap our own entry data in an archive those tools can check.
#pragma once

#include "engine/nbkBytes.h"
#include "formats/zip/SBZipUtils.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kv::test {

// Turns ZIP bytes into a list of items and such a list back into ZIP bytes, and supplies the
// checksum, file access and sample data that go with it. An item carries its data exactly as
// packed, so neither direction compresses, decrypts or verifies: whoever builds an archive must
// set method, crc and usize to match data. The offsets and sizes at the end of the item are filled
// by parsing and ignored by building; tests use them to patch chosen bytes in place.
struct TZipItem {
    std::string name;
    std::uint16_t version = 20;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    // Date in the high half, time in the low: 0x0021 is 1 January 1980, at midnight. Parsing
    // leaves this default untouched.
    std::uint32_t dosTime = 0x00210000;
    std::uint32_t crc = 0;
    std::uint64_t usize = 0;
    // After parsing, these are the local header's fields, not the directory's.
    ByteArray extra;
    ByteArray localExtra; // BuildZip: the local header's fields when they differ from extra
    ByteArray data;
    std::uint64_t localOffset = 0;
    std::uint64_t centralOffset = 0;
    std::size_t localSize = 0;   // header + name + extra
    std::size_t centralSize = 0; // header + name + extra + comment
};

inline ByteArray ReadBytes(const std::filesystem::path& p) {
    std::string s = ReadWholeFile(p);
    return ByteArray(s.begin(), s.end());
}

inline void WriteBytes(const std::filesystem::path& p, const ByteArray& b) {
    std::string s(b.begin(), b.end());
    FILE* f = std::fopen(p.c_str(), "wb");
    // ASSERT_NE needs a void function and leaves only this one, so the calling test runs on after
    // a failure.
    ASSERT_NE(f, nullptr);
    std::fwrite(s.data(), 1, s.size(), f);
    std::fclose(f);
}

// Bitwise reflected CRC-32, eight shifts per byte without a table. Empty input gives 0.
inline std::uint32_t Crc32Of(const ByteArray& d) {
    std::uint32_t c = 0xFFFFFFFF;
    for (std::uint8_t b : d) {
        c ^= b;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

// Entries through the central directory (no archive comment, no Zip64 end record).
inline std::vector<TZipItem> ParseZip(const ByteArray& z) {
    std::vector<TZipItem> out;
    // An end record takes at least 22 bytes; the check also keeps the subtraction below from
    // wrapping.
    if (z.size() < 22) return out;
    std::size_t eocd = z.size() - 22;
    while (eocd > 0 && GetLE32(&z[eocd]) != 0x06054B50)
        --eocd;
    const std::size_t count = GetLE16(&z[eocd + 10]);
    std::size_t pos = GetLE32(&z[eocd + 16]);
    for (std::size_t i = 0; i < count; ++i) {
        TZipItem it;
        const unsigned char* c = &z[pos];
        it.centralOffset = pos;
        it.flags = GetLE16(c + 8);
        it.method = GetLE16(c + 10);
        it.crc = GetLE32(c + 16);
        // Sizes come from the directory, because a local header may hold zeros when a data
        // descriptor follows the data.
        std::uint64_t csize = GetLE32(c + 20);
        it.usize = GetLE32(c + 24);
        const std::size_t nl = GetLE16(c + 28), el = GetLE16(c + 30), cl = GetLE16(c + 32);
        it.localOffset = GetLE32(c + 42);
        it.name.assign(reinterpret_cast<const char*>(c + 46), nl);
        it.centralSize = 46 + nl + el + cl;
        const unsigned char* l = &z[it.localOffset];
        // The local lengths can differ from the central ones and decide where data starts: a
        // 6-byte name with 1,000 bytes of local fields gives 30 + 6 + 1000 = 1036.
        const std::size_t lnl = GetLE16(l + 26), lel = GetLE16(l + 28);
        it.version = GetLE16(l + 4);
        it.extra.assign(l + 30 + lnl, l + 30 + lnl + lel);
        it.localSize = 30 + lnl + lel;
        const std::size_t data = it.localOffset + it.localSize;
        it.data.assign(z.begin() + static_cast<std::ptrdiff_t>(data),
                       z.begin() + static_cast<std::ptrdiff_t>(data + csize));
        out.push_back(std::move(it));
        pos += it.centralSize;
    }
    return out;
}

// A plain archive of the items as given (sizes from data and usize).
inline ByteArray BuildZip(const std::vector<TZipItem>& items) {
    ByteArray z, cd;
    auto put16 = [](ByteArray& b, std::uint16_t v) {
        b.push_back(static_cast<std::uint8_t>(v));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    auto put32 = [&](ByteArray& b, std::uint32_t v) {
        put16(b, static_cast<std::uint16_t>(v));
        put16(b, static_cast<std::uint16_t>(v >> 16));
    };
    for (const TZipItem& it : items) {
        // Taken before the local header is appended, since the directory entry must point at that
        // header's first byte.
        const std::uint32_t offset = static_cast<std::uint32_t>(z.size());
        for (ByteArray* b : {&z, &cd}) {
            const bool central = b == &cd;
            // An empty localExtra means "same as extra", so it cannot ask for a local header
            // without fields when extra has some.
            const ByteArray& extra = central || it.localExtra.empty() ? it.extra : it.localExtra;
            put32(*b, central ? 0x02014B50 : 0x04034B50);
            if (central) put16(*b, 63);
            put16(*b, it.version);
            put16(*b, it.flags);
            put16(*b, it.method);
            put32(*b, it.dosTime);
            put32(*b, it.crc);
            // Both sizes are cut to 32 bits and no Zip64 field is added, so items must stay below
            // 4 GB.
            put32(*b, static_cast<std::uint32_t>(it.data.size()));
            put32(*b, static_cast<std::uint32_t>(it.usize));
            put16(*b, static_cast<std::uint16_t>(it.name.size()));
            put16(*b, static_cast<std::uint16_t>(extra.size()));
            if (central) {
                put16(*b, 0);
                put16(*b, 0);
                put16(*b, 0);
                put32(*b, 0x20);
                put32(*b, offset);
            }
            b->insert(b->end(), it.name.begin(), it.name.end());
            b->insert(b->end(), extra.begin(), extra.end());
            if (!central) b->insert(b->end(), it.data.begin(), it.data.end());
        }
    }
    // Must be read before the directory is appended, while the size of z still equals the
    // directory's start.
    const std::uint32_t cdOffset = static_cast<std::uint32_t>(z.size());
    z.insert(z.end(), cd.begin(), cd.end());
    put32(z, 0x06054B50);
    put16(z, 0);
    put16(z, 0);
    put16(z, static_cast<std::uint16_t>(items.size()));
    put16(z, static_cast<std::uint16_t>(items.size()));
    put32(z, static_cast<std::uint32_t>(cd.size()));
    put32(z, cdOffset);
    put16(z, 0);
    return z;
}

// The 11-byte ZIP AES extra field.
inline ByteArray AesExtra(std::uint16_t version, std::uint8_t strength, std::uint16_t method) {
    // The 7 counts the bytes after the length field. The method here is the real compression,
    // while the entry's own method is 99.
    return ByteArray{0x01,
                     0x99,
                     7,
                     0,
                     static_cast<std::uint8_t>(version),
                     static_cast<std::uint8_t>(version >> 8),
                     'A',
                     'E',
                     strength,
                     static_cast<std::uint8_t>(method),
                     static_cast<std::uint8_t>(method >> 8)};
}

inline ByteArray RandomBytes(std::size_t n, std::uint32_t seed) {
    ByteArray b(n);
    // The + 1 gives seed 0 a nonzero start; xorshift would stay at zero forever. Equal seeds
    // repeat the same bytes.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<std::uint8_t>(x);
    }
    return b;
}

// Each line has at least 33 bytes, so a caller wanting 100 bytes can ask for 100 / 30 + 1 = 4
// lines and cut the 132 down.
inline ByteArray TextBytes(std::size_t lines) {
    std::string s;
    for (std::size_t i = 0; i < lines; ++i)
        s += "line " + std::to_string(i) + " of a text that packs well\n";
    return ByteArray(s.begin(), s.end());
}

} // namespace kv::test
