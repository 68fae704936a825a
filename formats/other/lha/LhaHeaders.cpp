/*
 * Turns a linked run of size-prefixed headers into a list of type and body pairs and back. Sizes
 * are not kept in the list: they are derived from the bodies as body length plus 3, so a body may
 * change length freely before serialising. An edit parses, changes names and values, writes the
 * first size and the chain into the header, and computes the CRC last, since it covers all those
 * bytes.
 */
#include "formats/other/lha/LhaHeaders.h"

#include "engine/nbkBaseUtils.h"
#include "engine/nbkBytes.h"

#include <algorithm>

namespace kv {

bool ReadLhaExtChain(const TLhaByteSource& Read, std::int64_t At, std::uint16_t First, std::int64_t Limit,
                     std::vector<TLhaExt>& Out, std::int64_t* Bytes) {
    std::int64_t next = First, taken = 0;
    std::string ext;
    bool whole = true;
    while (next != 0) {
        // The type byte and the next size take 3 bytes, so a smaller size would make the body
        // length below wrap. It also means each pass advances, so the loop ends by Limit.
        if (next < 3 || At + next > Limit) {
            whole = false;
            break;
        }
        Read(At, next, ext);
        if (static_cast<std::int64_t>(ext.size()) != next) {
            whole = false;
            break;
        }
        TLhaExt e;
        e.Type = static_cast<unsigned char>(ext[0]);
        e.Body = ext.substr(1, ext.size() - 3);
        Out.push_back(std::move(e));
        At += next;
        taken += next;
        // The last two bytes hold the next size: a header of size 8 is 1 type byte, 5 body bytes
        // and these 2.
        next = GetLE16(reinterpret_cast<const unsigned char*>(ext.data()) + ext.size() - 2);
    }
    if (Bytes) *Bytes = taken;
    return whole;
}

bool ParseLhaExt(const std::string& Bytes, std::size_t At, std::uint16_t First, std::vector<TLhaExt>& Out) {
    const auto read = [&Bytes](std::int64_t Pos, std::int64_t Len, std::string& Got) {
        // The chain reader has already checked Pos + Len against the end of Bytes, so substr
        // neither throws nor comes back short.
        Got = Bytes.substr(static_cast<std::size_t>(Pos), static_cast<std::size_t>(Len));
    };
    return ReadLhaExtChain(read, static_cast<std::int64_t>(At), First,
                           static_cast<std::int64_t>(Bytes.size()), Out);
}

std::string LhaExtData(const std::vector<TLhaExt>& Exts, unsigned char Type) {
    std::string data;
    for (const TLhaExt& e : Exts)
        if (e.Type == Type) data = e.Body;
    return data;
}

std::string LhaExtBytes(const std::vector<TLhaExt>& Exts) {
    std::string out;
    for (std::size_t k = 0; k < Exts.size(); ++k) {
        out += static_cast<char>(Exts[k].Type);
        out += Exts[k].Body;
        // Bodies of 5 and 2 bytes give 8 + 5 bytes; the first header ends with 5, the second with
        // 0. The first size, 8, is stored ahead of the chain by the caller.
        AppendLE16(out, k + 1 < Exts.size() ? static_cast<std::uint16_t>(Exts[k + 1].Body.size() + 3) : 0);
    }
    return out;
}

std::uint16_t LhaFirstExtSize(const std::vector<TLhaExt>& Exts) {
    return Exts.empty() ? 0 : static_cast<std::uint16_t>(Exts.front().Body.size() + 3);
}

void SetLhaExtName(std::vector<TLhaExt>& Exts, const std::string& Dir, const std::string& File,
                   bool FileInChain) {
    std::erase_if(Exts, [](const TLhaExt& e) { return e.Type == kLhaExtName || e.Type == kLhaExtDir; });
    if (FileInChain) Exts.push_back({kLhaExtName, File});
    if (!Dir.empty()) {
        std::string dir = Dir;
        std::replace(dir.begin(), dir.end(), '/', '\xFF');
        // The stored folder ends with a separator: "a/b" becomes a, 0xFF, b, 0xFF.
        if (dir.back() != '\xFF') dir += '\xFF';
        Exts.push_back({kLhaExtDir, dir});
    }
}

void SetLhaExtValues(std::vector<TLhaExt>& Exts, std::uint32_t UnixTime, std::uint8_t Attr) {
    // Values are overwritten in place, so no size changes; a body too short for its value is left
    // alone.
    for (TLhaExt& e : Exts) {
        if (e.Type == kLhaExtUnixTime && e.Body.size() >= 4)
            PutLE32(reinterpret_cast<unsigned char*>(e.Body.data()), UnixTime);
        if (e.Type == kLhaExtAttr && e.Body.size() >= 2)
            PutLE16(reinterpret_cast<unsigned char*>(e.Body.data()), Attr);
    }
}

void SetLhaHeaderCrc(std::string& Header, std::size_t ChainAt, const std::vector<TLhaExt>& Exts) {
    std::size_t at = ChainAt;
    for (const TLhaExt& e : Exts) {
        if (e.Type == kLhaExtCrc && e.Body.size() >= 2) {
            // Here at is the header's type byte, so the field starts one further. This holds only
            // if Exts is the list serialised at ChainAt.
            auto* field = reinterpret_cast<unsigned char*>(Header.data()) + at + 1;
            PutLE16(field, 0);
            std::uint16_t crc = 0;
            Crc16_buf(Header.data(), Header.size(), crc);
            PutLE16(field, crc);
            return;
        }
        at += e.Body.size() + 3;
    }
}

} // namespace kv
