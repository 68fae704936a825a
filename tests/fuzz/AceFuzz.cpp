// The ACE decoder on arbitrary bytes. Byte 0 chooses the form: even, the input is an
// archive whose headers are walked and whose entries are decoded; odd, the rest is one
// stream (byte 1: dictionary bits, bytes 2-4: unpacked size modulo 1 MB), of the ACE 1.0
// LZ77 coder when bit 1 of byte 0 is clear, else of the ACE 2.0 blocked coder.
#include "platform/unacev2/AceDecoder.h"

#include <cstdlib>
#include <cstring>

using namespace kv::ace;

namespace {

void DecodeArchive(const std::uint8_t* data, std::size_t size) {
    TAceMemorySource source(data, size);
    TAceMainHeader main;
    if (!FindAceMainHeader(source, 0, 4096, main)) return;
    TAceLz77 lz;
    bool started = false;
    std::uint64_t pos = main.Next;
    for (int blocks = 0; blocks < 64; ++blocks) {
        TAceBlock b;
        if (ReadAceBlock(source, pos, b) != TAceHeaderResult::Ok || b.Next <= pos) return;
        pos = b.Next;
        if (b.Type != kAceBlockFile || b.Size > (1u << 20)) continue;
        std::uint64_t at = b.DataPos;
        std::uint64_t left = b.Next > size ? size - std::min<std::uint64_t>(size, b.DataPos) : b.PackedSize;
        const TAcePull pull = [&](std::uint8_t* buf, std::size_t n) {
            const std::size_t got =
                source.ReadAt(at, buf, static_cast<std::size_t>(std::min<std::uint64_t>(n, left)));
            at += got;
            left -= got;
            return got;
        };
        std::uint64_t out = 0;
        const TAceEmit emit = [&](const std::uint8_t*, std::size_t n) {
            out += n;
            if (out > b.Size) std::abort();
            return true;
        };
        std::uint32_t crc = 0;
        AceDecodeEntry(b, pull, lz, (main.Flags & kAceFlagSolidArchive) && started, emit, crc);
        started = true;
    }
}

void DecodeStream(const std::uint8_t* data, std::size_t size, bool blocked) {
    if (size < 5) return;
    const unsigned dicBits = 10 + data[1] % 13;
    const std::uint64_t want = (data[2] | (data[3] << 8) | (data[4] << 16)) % (1u << 20);
    std::size_t at = 5;
    const TAcePull pull = [&](std::uint8_t* buf, std::size_t n) {
        const std::size_t got = std::min(n, size - at);
        std::memcpy(buf, data + at, got);
        at += got;
        return got;
    };
    TAceLz77 lz;
    lz.Begin(dicBits, false);
    TAceBitReader bits(pull);
    std::uint64_t out = 0;
    const TAceEmit emit = [&](const std::uint8_t*, std::size_t n) {
        out += n;
        if (out > want) std::abort();
        return true;
    };
    if (blocked)
        AceDecodeBlocked(bits, lz, want, emit);
    else
        lz.Decode(bits, want, emit);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    if (data[0] & 1)
        DecodeStream(data, size, (data[0] & 2) != 0);
    else
        DecodeArchive(data + 1, size - 1);
    return 0;
}
