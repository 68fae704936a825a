// Starting an outside program that the caller does not wait for.
#pragma once

#include <string>
#include <vector>

namespace kv {

// Starts Program (an absolute path) with the argument vector Args (Args[0] included) in the
// folder WorkDir (empty: the caller's), with the caller's environment and only descriptors
// 0 to 2. The program runs detached: it is not the caller's child, so the caller never has
// to reap it. Answers 0 once the program runs, else the error number of the failed start
// (ENOENT for a missing program, EINVAL for a relative path or empty Args ...).
int SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                  const std::string& workDir);

} // namespace kv
