// LHA headers as the reader, the lister and the header editor see them: the chain of extended
// headers (each: its size, counting the type byte, the data and the next header's size; the
// type; the data) is read by one parser, and the editor rebuilds a chain through the helpers
// here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kv {

inline constexpr std::size_t kLhaFixed = 22;        // the base header up to the name (levels 0 and 1)
inline constexpr std::size_t kLhaLevel2Base = 26;   // the level-2 base header with the first size
inline constexpr std::size_t kLhaMaxBaseName = 230; // a level-1 base name (HeadLen is one byte)
inline constexpr unsigned char kLhaExtCrc = 0x00, kLhaExtName = 0x01, kLhaExtDir = 0x02, kLhaExtAttr = 0x40,
                               kLhaExtUnixTime = 0x54;

struct TLhaExt {
    unsigned char Type = 0;
    std::string Body;
};

// Reads Len bytes at Pos into Out (resized to what was read).
using TLhaByteSource = std::function<void(std::int64_t Pos, std::int64_t Len, std::string& Out)>;

// The chain that begins at At with a first header of size First and must end by Limit, read
// through Read. Out gets every header read; false when one is shorter than its own fields, runs
// past Limit or cannot be read whole (Out then holds the headers before it). Bytes: the sum of
// the sizes of the headers read.
bool ReadLhaExtChain(const TLhaByteSource& Read, std::int64_t At, std::uint16_t First, std::int64_t Limit,
                     std::vector<TLhaExt>& Out, std::int64_t* Bytes = nullptr);
// The chain in Bytes from At (Limit: the end of Bytes).
bool ParseLhaExt(const std::string& Bytes, std::size_t At, std::uint16_t First, std::vector<TLhaExt>& Out);
// The data of the chain's last header of Type; empty when it has none.
std::string LhaExtData(const std::vector<TLhaExt>& Exts, unsigned char Type);

// The chain as stored: each header's type and body, then the size of the next (0 at the end).
std::string LhaExtBytes(const std::vector<TLhaExt>& Exts);
std::uint16_t LhaFirstExtSize(const std::vector<TLhaExt>& Exts);
// Places the new file name and folder in the chain (dropping the old ones); FileInChain false
// leaves the file name to the base header.
void SetLhaExtName(std::vector<TLhaExt>& Exts, const std::string& Dir, const std::string& File,
                   bool FileInChain);
// The date and attribute headers follow the header's new values.
void SetLhaExtValues(std::vector<TLhaExt>& Exts, std::uint32_t UnixTime, std::uint8_t Attr);
// The header CRC (extended header 0) over the whole header, its own field counted as 0.
// ChainAt: where the chain starts in Header.
void SetLhaHeaderCrc(std::string& Header, std::size_t ChainAt, const std::vector<TLhaExt>& Exts);

} // namespace kv
