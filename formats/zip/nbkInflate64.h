// Decoder of imploded ZIP entries (method 6): LZ77 over a 4 KB or 8 KB dictionary with
// Shannon-Fano coded lengths and distances, and literals either coded by a third tree or
// stored as plain bytes. The format is that of the ZIP application note.
//
// Stream layout (bits taken from the least significant end of each byte):
//
//   [literal tree]   only with flag bit 2; 256 codes
//   length tree      64 codes
//   distance tree    64 codes
//   items until the entry's size is produced:
//     1, literal            (literal tree code, or 8 plain bits)
//     0, low distance bits  (7 with flag bit 1, else 6)
//        distance code      (high bits of distance - 1)
//        length code        (+ 3 with the literal tree, else + 2; code 63 adds 8 more bits)
//
// Each tree is stored as a byte n, then n + 1 bytes; each byte's high 4 bits + 1 codes
// in a row have the bit length of its low 4 bits + 1. The codes follow from the lengths as
// the complement of the canonical prefix code.
#pragma once

#include "formats/zip/nbkUnZipIO.h"

#include <cstdint>

namespace kv {

// The entry's flag bits that choose the variant.
inline constexpr std::uint16_t kImplode8KDict = 0x0002;
inline constexpr std::uint16_t kImplodeLitTree = 0x0004;

// Imploded data with the entry's general-purpose Flags. Answers usOK (the entry's size was
// produced), usWriteFailed, usTruncated (the packed data ended first), usBadData (a tree
// that is not a complete prefix code, or codes longer than TableBits) or usCancelled. With
// an unknown unpacked size (negative) it decodes until the packed data ends.
TUnZipStatus ExplodeData(const TUnZipIO& io, std::uint16_t Flags, int TableBits = 16);

// The component's side: cancel flag and progress from UnBase (see BindComponent). Answers
// whether the entry was decoded completely; nothing is raised, failures show in the CRC
// check.
bool Explode(TZipCommon& UnBase, const TUnZipIO& io, std::uint16_t Flags, int TableBits = 16);

} // namespace kv
