// bzip2 files as the lister sees them: one entry named after the file.
#pragma once

#include "engine/nbkFormatHooks.h"

#include <memory>

namespace kv {

class INorbeckWalker;

std::unique_ptr<INorbeckWalker> MakeBZip2NorbeckWalker();

// What the engine asks of the format (formats/nbkFormatRegistry.cpp registers it).
const TEngineFormat& BZip2EngineFormat();

} // namespace kv
