// MsGZ archives as the lister sees them.
#pragma once

#include "engine/nbkFormatHooks.h"

#include <memory>

namespace kv {

class INorbeckWalker;

std::unique_ptr<INorbeckWalker> MakeMsGZNorbeckWalker();

// What the engine asks of the format (formats/nbkFormatRegistry.cpp registers it).
const TEngineFormat& MsGZEngineFormat();

} // namespace kv
