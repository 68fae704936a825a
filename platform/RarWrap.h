// The RAR packer driver: starts the outside RAR packer program, follows its console output
// and reports it line by line with the percentages it shows.
//
// The program starts with an argument vector (posix_spawn, no shell), its standard output
// and error through one pipe, its standard input from /dev/null. Extra environment entries
// (the packer's RAR variable) are added to the caller's environment; nothing secret goes on
// the command line. Output is split into lines at CR, LF and runs of backspaces (the
// packer redraws its percentage with backspaces).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kv {

struct TRarWrap;

// A run handle; null on failure.
TRarWrap* RW_Alloc();
// Starts Argv[0] (an absolute path) with Argv and the caller's environment plus Env
// ("NAME=value" entries replacing those of the same name). Non-zero: started.
std::int32_t RW_Start(TRarWrap* Handle, const std::vector<std::string>& Argv,
                      const std::vector<std::string>& Env);
// Waits for the next report (at most about 200 ms): 0 the program has finished and its
// output is read; 2 Line holds a percentage, now in *Percentage; 1 still running. *Line
// addresses the latest output line (it stays valid until the next call).
std::int32_t RW_Loop(TRarWrap* Handle, std::uint32_t* Percentage, const char** Line);
// Ends the run: a program still running gets SIGTERM (SIGKILL after two seconds) and is reaped.
void RW_Quit(TRarWrap* Handle);
void RW_Free(TRarWrap* Handle);
// The process of the run (0 when none was started).
pid_t RW_Pid(const TRarWrap* Handle);

// The absolute path of an executable named Name on PATH; empty when none.
std::string FindOnPath(const std::string& Name);

} // namespace kv
