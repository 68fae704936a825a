// libFuzzer target of the lister's walk: the first byte picks the format, the rest is the
// archive, held in memory. The archive's type is recognised as usual; when recognition names
// another format, the picked one is forced (its walk then starts at offset 0), so that every
// walker sees arbitrary bytes. Every entry's values are touched, and the walk must end.
#include "formats/nbkNorbeck.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr kv::TArcType kFormats[] = {kv::atZip, kv::atTar,  kv::atGZip, kv::atBz2, kv::atLha,
                                     kv::atCab, kv::atAce,  kv::atBh,   kv::atZoo, kv::atUUE,
                                     kv::atHA,  kv::atMsGZ, kv::atArc,  kv::atArj};

class TFuzzLister : public kv::TNorbeck {
public:
    bool Walk(const std::uint8_t* data, std::size_t size, kv::TArcType picked) {
        auto stream = std::make_unique<kv::TMemoryStream32>();
        stream->Write(data, static_cast<std::int64_t>(size));
        stream->SetPosition(0);
        const kv::TArcType found = GetArcType(stream.get());
        if (found != picked && !(picked == kv::atZip && kv::Zip_ArcType.Contains(found))) {
            fArcType = picked;
            fOffsetStart = 0;
        }
        stream->SetPosition(0);
        inStream = std::move(stream);
        return RunWalk();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    TFuzzLister lister;
    std::uint64_t sum = 0;
    lister.ShowEmptyDirs = (data[0] & 0x80) != 0;
    lister.OnRead = [&](kv::TObject*, std::int64_t offset, std::int32_t filenum) {
        sum += lister.FileName().size() + static_cast<std::uint64_t>(lister.PackedSize) +
               static_cast<std::uint64_t>(lister.UnpackedSize) + lister.CRC +
               static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(filenum) +
               lister.FileComment.size();
    };
    lister.Walk(data + 1, size - 1, kFormats[(data[0] & 0x7F) % (sizeof kFormats / sizeof *kFormats)]);
    return static_cast<int>(sum & 0);
}
