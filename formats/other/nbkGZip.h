// GZip files (and the compress family, whose headers start the same way) as the lister sees
// them: one entry, named by the stored name or by the file's own name.
#pragma once

#include "engine/nbkFormatHooks.h"

#include <memory>

namespace kv {

class INorbeckWalker;

std::unique_ptr<INorbeckWalker> MakeGZipNorbeckWalker();

// What the engine asks of the format (formats/nbkFormatRegistry.cpp registers it).
const TEngineFormat& GZipEngineFormat();

} // namespace kv
