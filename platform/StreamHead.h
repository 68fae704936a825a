// The first bytes of what a compressed single file holds (gzip, bzip2, xz, lzma, zstd,
// compress), decompressed through libarchive's filters. Used to tell a compressed TAR from
// any other compressed file by its content rather than by its name.
#pragma once

#include <cstddef>
#include <string>

namespace kv {

// Fills buf with up to size bytes of the decompressed content of Path and answers how many
// there are; 0 when the file is no compressed stream of a kind known here, cannot be read,
// or its first bytes do not decode.
std::size_t ReadStreamHead(const std::string& Path, void* buf, std::size_t size);

} // namespace kv
