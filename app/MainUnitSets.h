// Names of multi-part sets: the part the readers must be given (MainUnitSets.cpp).
#pragma once

#include <string>

namespace kv {

// The last volume of a split ZIP or ZIPX set (data.z03 -> data.zip), or the name unchanged.
std::string getlastzip(const std::string& name);
// The first part of a RAR set (movie.part3.rar -> movie.part1.rar, a.r00 -> a.rar), or the
// name unchanged.
std::string getfirstrar(const std::string& name);
// The first part of a numbered set: x.7z.005 -> x.7z.001, x.05 -> x.01.
std::string getfirstnumeric(const std::string& name);
// Whether the first 512 bytes of File are a valid TAR header (checksum included).
bool HasTarHeader(const std::string& file);

} // namespace kv
