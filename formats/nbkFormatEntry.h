// One entry as a format's listing gives it (the format table's List column): flat storage, no
// object per entry beyond this record.
#pragma once

#include <cstdint>
#include <string>

namespace kv {

struct TFormatEntry {
    std::string Name; // '/' separated; a folder ends without '/'
    bool Folder = false;
    bool Encrypted = false;
    std::int64_t Size = 0;
    std::int64_t PackedSize = 0;
    std::uint32_t CRC = 0;
    std::uint32_t Attr = 0;
    std::uint32_t DosDate = 0; // 0 when the format gives none
};

} // namespace kv
