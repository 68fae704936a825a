// What the ZIP family tells the engine about itself: its bids in recognition, where its
// directory stands (by the directory reader's rules) and how JAR volumes are named
// (formats/nbkFormatRegistry.cpp registers it with the rows).
#pragma once

#include "engine/nbkFormatHooks.h"

namespace kv {

const TEngineFormat& ZipEngineFormat();
const TEngineFormat& JarEngineFormat();

} // namespace kv
