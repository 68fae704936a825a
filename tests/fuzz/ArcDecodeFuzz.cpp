// The ARC decoders (methods 1 to 9): every input ends with a status, never writing past the
// entry's size; one decoder object used twice on the same input gives the same bytes, so no
// table or buffer state leaks from one entry into the next.
//
// Input: byte 0 the method (% 9 + 1), bytes 1-4 the unpacked size (little-endian, modulo
// 4 MB), byte 5 the read slice (0: whole blocks), then the packed data.
#include "formats/other/nbkUnArc.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) return 0;
    const int method = data[0] % 9 + 1;
    const std::int64_t unpacked =
        (static_cast<std::int64_t>(data[1]) | static_cast<std::int64_t>(data[2]) << 8 |
         static_cast<std::int64_t>(data[3]) << 16 | static_cast<std::int64_t>(data[4]) << 24) %
        (4 << 20);
    const std::size_t slice = data[5] ? data[5] : 32768;
    const std::uint8_t* packed = data + 6;
    const std::size_t packedSize = size - 6;

    kv::TArcDecoder decoder;
    auto run = [&](std::uint64_t& hash, std::int64_t& written) {
        std::size_t pos = 0;
        hash = 1469598103934665603ull;
        written = 0;
        kv::TLzhIO io;
        io.Read = [&](std::uint8_t* buf, std::int64_t count) -> std::int64_t {
            const std::size_t n = std::min({static_cast<std::size_t>(count), slice, packedSize - pos});
            std::memcpy(buf, packed + pos, n);
            pos += n;
            return static_cast<std::int64_t>(n);
        };
        io.Write = [&](const std::uint8_t* buf, std::int64_t count) -> std::int64_t {
            for (std::int64_t i = 0; i < count; ++i)
                hash = (hash ^ buf[i]) * 1099511628211ull;
            written += count;
            return count;
        };
        io.PackedSize = static_cast<std::int64_t>(packedSize);
        io.UnpackedSize = unpacked;
        return decoder.Decode(method, io);
    };
    std::uint64_t h1 = 0, h2 = 0;
    std::int64_t w1 = 0, w2 = 0;
    const kv::TArcStatus s1 = run(h1, w1);
    if (w1 > unpacked) std::abort();
    const kv::TArcStatus s2 = run(h2, w2);
    if (s1 != s2 || h1 != h2 || w1 != w2) std::abort();
    return 0;
}
