// libFuzzer target of the RAR header walk (both formats): the input is one volume, held in
// memory. Every part it answers must lie inside the input; the packed-name decoder also
// gets the raw input as a name field.
#include "platform/unrar/RarHeaders.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const kv::unrar::TRarMemorySource src(data, size);
    const kv::unrar::TRarVolume vol = kv::unrar::WalkRarVolume(src);
    for (const kv::unrar::TRarPart& part : vol.Parts)
        if (part.DataOffset < 0 || part.PackSize > size ||
            static_cast<std::uint64_t>(part.DataOffset) > size - part.PackSize)
            std::abort();
    kv::unrar::DecodeRar4UnicodeName(data, size);
    return 0;
}
