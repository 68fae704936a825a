// HA archives as the lister sees them.
#pragma once

#include "engine/nbkFormatHooks.h"
#include <memory>

namespace kv {

class INorbeckWalker;

std::unique_ptr<INorbeckWalker> MakeHANorbeckWalker();

// What the engine asks of HA: the names of its methods.
const TEngineFormat& HAEngineFormat();

} // namespace kv
