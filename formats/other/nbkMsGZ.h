// MsGZ archives as the lister sees them.
#pragma once

#include <memory>

namespace kv {

class INorbeckWalker;

std::unique_ptr<INorbeckWalker> MakeMsGZNorbeckWalker();

} // namespace kv
