// bzip2 entries through BzDecompressFile: the variant byte cuts the packed data into two
// volumes at a point of its choosing (0: one volume).
#include "formats/nbkUnBZip.h"
#include "tests/fuzz/FuzzInput.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kv::fuzz::TFuzzEntry e(data, size);
    if (!e.valid) return 0;
    const std::size_t cut = e.variant ? e.packedSize * e.variant / 256 : e.packedSize;
    std::size_t end = cut;
    auto read = e.io.Read;
    e.io.Read = [&](std::uint8_t* buf, std::int64_t count) -> std::int64_t {
        const auto n = std::min<std::int64_t>(count, static_cast<std::int64_t>(end - e.pos));
        return n > 0 ? read(buf, n) : 0;
    };
    kv::TZipCommon sender;
    kv::BzDecompressFile(sender, e.io, {}, [&] {
        if (end == e.packedSize) return false;
        end = e.packedSize;
        return true;
    });
    if (e.written > e.unpacked) std::abort();
    return 0;
}
