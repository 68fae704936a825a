// Mount points in a selection: recognising them and finding the folder they stand for.
#pragma once

#include <string>

namespace kv::shellext {

// Whether Path is the root of a mounted file system. A symbolic link never is (it is not
// followed); a missing item is not; an item that cannot be examined for another reason
// counts as one.
bool IsMountPoint(const std::string& path);

// The path Path stands for, with every link resolved. On failure one line goes to standard
// error (standard output belongs to the host's protocol) and the answer is false.
bool ResolveReparsePoint(const std::string& path, std::string& target);

} // namespace kv::shellext
