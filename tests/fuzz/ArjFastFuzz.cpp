// ARJ's method 4 (DecodeFast): every input ends with a status, never writing past the entry's
// size, and a clean end has written exactly that size.
//
// Input: byte 0 unused, bytes 1-4 the unpacked size (little-endian, modulo 4 MB), byte 5 the
// read slice (0: whole blocks), then the packed data.
#include "formats/other/nbkUnARJ.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) return 0;
    const std::int64_t unpacked =
        (static_cast<std::int64_t>(data[1]) | static_cast<std::int64_t>(data[2]) << 8 |
         static_cast<std::int64_t>(data[3]) << 16 | static_cast<std::int64_t>(data[4]) << 24) %
        (4 << 20);
    const std::size_t slice = data[5] ? data[5] : 32768;
    const std::uint8_t* packed = data + 6;
    const std::size_t packedSize = size - 6;
    std::size_t pos = 0;
    std::int64_t written = 0;
    kv::TLzhIO io;
    io.Read = [&](std::uint8_t* buf, std::int64_t count) -> std::int64_t {
        const std::size_t n = std::min({static_cast<std::size_t>(count), slice, packedSize - pos});
        std::memcpy(buf, packed + pos, n);
        pos += n;
        return static_cast<std::int64_t>(n);
    };
    io.Write = [&](const std::uint8_t*, std::int64_t count) -> std::int64_t {
        written += count;
        return count;
    };
    io.PackedSize = static_cast<std::int64_t>(packedSize);
    io.UnpackedSize = unpacked;
    const kv::TLzhStatus status = kv::DecodeFast(io);
    if (written > unpacked) std::abort();
    if (status == kv::lzOK && written != unpacked) std::abort();
    return 0;
}
