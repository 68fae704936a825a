// bzip2 files as the lister sees them: one entry named after the file.
#pragma once

#include <memory>

namespace kv {

class INorbeckWalker;

std::unique_ptr<INorbeckWalker> MakeBZip2NorbeckWalker();

} // namespace kv
