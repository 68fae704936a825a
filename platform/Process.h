// Starting outside programs: detached ones the caller does not wait for, and short helper
// programs it waits for a bounded time.
#pragma once

#include <string>
#include <vector>

namespace kv {

// Starts Program (an absolute path) with the argument vector Args (Args[0] included) in the
// folder WorkDir (empty: the caller's), with the caller's environment and only descriptors
// 0 to 2, all three on /dev/null. The program runs detached, in a session of its own: it is
// not the caller's child, so the caller never has to reap it, and it holds none of the
// caller's streams, so nobody waits on it. Answers 0 once the program runs, else the error number of the
// failed start (ENOENT for a missing program, EINVAL for a relative path or empty Args ...).
int SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                  const std::string& workDir);

// Runs Program (an absolute path, or a bare name looked up on PATH) with the argument vector
// Args (Args[0] included) and waits at most TimeoutMs for it to end; a program still running
// then is killed and reaped. Standard input reads from /dev/null. Answers 0 with ExitCode set
// (-1 when a signal ended it), ETIMEDOUT when it was killed, or the error number of the
// failed start (ENOENT when the program is not found).
int RunAndWait(const std::string& program, const std::vector<std::string>& args, int timeoutMs,
               int& exitCode);

} // namespace kv
