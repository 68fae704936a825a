// The file-manager hooks that "kvzip -register" installs beside the shell-extension library's
// class keys: a Nautilus extension, a Thunar extension and a Dolphin service menu, all for the
// current user only under $XDG_DATA_HOME. Each one runs kvzshellhost from the program folder,
// which loads the library the way a file manager does (shellext/host/).
//
// The two python extensions are kept as templates in the program folder's hooks/ folder; the
// host's path goes into them as a python bytes literal. Every file begins with the hook marker
// line, so "-unregister" removes only files that are ours; a link or another program's file at
// one of the paths is left as it is.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kv {

inline constexpr const char* kShellHost = "kvzshellhost";
inline constexpr const char* kShellHookMarker =
    "# Kavelin ZIP file-manager hook: kvzip -register writes this file, kvzip -unregister removes it.";
// The token of the templates that the host's path replaces.
inline constexpr const char* kShellHookHostToken = "@KVZSHELLHOST@";

struct TShellHook {
    std::string path;     // absolute, under $XDG_DATA_HOME
    std::string contents; // the whole file
    mode_t mode;
};

// The three paths, in the order Nautilus, Thunar, Dolphin; empty when there is no data folder.
std::vector<std::string> ShellHookPaths();

// Python source text of a bytes literal holding Bytes exactly: printable ASCII stays, '\\' and
// '"' are escaped, every other byte is written as \xNN.
std::string PythonBytesLiteral(const std::string& bytes);

// The files as "-register" writes them, for the host at Host. No value (and the reason in
// Error) when a template is missing or broken or Host cannot go into an Exec line.
std::optional<std::vector<TShellHook>> ShellHookFiles(const std::string& host, std::string& error);

// True when Path is a regular file of the current user whose first line is the hook marker.
bool IsOwnShellHook(const std::string& path);

// Writes the hooks (each atomically, and only when its contents changed). A path taken by a
// file that is not ours is left alone. Answers the problems met, one text each; empty: done.
std::vector<std::string> InstallShellHooks();
// Removes those of the three files that are ours. Answers the problems met; empty: done.
std::vector<std::string> RemoveShellHooks();

} // namespace kv
