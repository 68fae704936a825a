// Registry reads of the shell extension: the product's keys, texts stored as UTF-8 bytes and
// the switch that turns the shell menu off.
#pragma once

#include <string>

#include "platform/Registry.h"

namespace kv::shellext {

// The product key below "Software".
inline constexpr const char* kProductKey = "Kavelin\\Kavelin ZIP Pro";
// "\Software\" + the product key, then "\" + Sub when Sub is not empty.
std::string ProductKeyPath(const std::string& sub = {});

// The value Name of Reg's open key as UTF-8 bytes: the raw bytes of the value Name + "W" up
// to its first zero byte when that value holds raw bytes; otherwise the text of Name (the
// store's texts are UTF-8 already); otherwise, also when Name holds no text, empty.
std::string ReadRegStringUTF8(TRegistry& reg, const std::string& name);

// Whether the shell menu is on: General\UseShellExt of the user's hive missing or 1, unless
// the machine's hive has the value, which then decides (1 on). A value that is not an
// integer counts as missing.
bool IsShellExtEnabled();

} // namespace kv::shellext
