// The per-user desktop files: where they live (the XDG base folders), how an argument goes
// into a desktop entry's Exec line, and how a file there is replaced.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace kv {

// $XDG_DATA_HOME, else $HOME/.local/share; $XDG_CONFIG_HOME, else $HOME/.config. A relative
// setting counts as unset. "" when neither the setting nor HOME gives an absolute folder.
std::string XdgDataHome();
std::string XdgConfigHome();

// One argument of an Exec line: always in double quotes, with '"', '`', '$' and '\' escaped by
// '\', '%' doubled, and then the key file's own escaping of '\' applied, so that a reader of the
// file gets the argument back byte for byte. An argument holding a control character (a line
// break cannot be carried by an Exec line) or nothing at all gives no value.
std::optional<std::string> DesktopExecArg(const std::string& arg);
// The program of an Exec line: as it is when it holds none of the characters that need quotes
// (blanks, quotes, '\\', '%' and the shell's special characters), else quoted as above. A
// desktop reads both alike; the simple form is also what xdg-open's generic mode can run,
// which takes the Exec line's first word as it stands, quotes and all.
std::optional<std::string> DesktopExecProgram(const std::string& path);
// The Exec value of Argv (each quoted as above) followed by FieldCode ("%f", "%F", or "" for
// none). No value when an argument cannot be quoted.
std::optional<std::string> DesktopExecLine(const std::vector<std::string>& argv,
                                           const std::string& fieldCode);

// Reads the whole of a regular file (not through a link). Answers false when it is missing or
// cannot be read.
bool ReadTextFile(const std::string& path, std::string& content);
// Replaces Path by a new file holding Content with Mode: its folders are made when missing, the
// new file is written beside it, flushed and renamed over the old one, so a reader sees either
// the old or the new file whole, and a link at Path is replaced, never written through.
// Answers false (nothing changed) when any step fails.
bool ReplaceFileAtomically(const std::string& path, const std::string& content, mode_t mode);
// Writes as above only when the file's content differs. Answers false when a write failed.
bool WriteFileIfChanged(const std::string& path, const std::string& content, mode_t mode);
// Removes Folder and then each of its parents below Top while they are empty folders (not
// links), so that the folders made for a file go with it. Top itself stays, and so does a
// folder that is not under Top.
void RemoveEmptyFolders(const std::string& folder, const std::string& top);
// The same below the data folder (Folder under it) and below the configuration folder: up to
// the folder XDG_DATA_HOME (XDG_CONFIG_HOME) names, which stays, or, when the setting is not
// used, up to HOME, so that an empty ~/.local/share goes too.
void RemoveEmptyDataFolders(const std::string& folder);
void RemoveEmptyConfigFolders(const std::string& folder);

} // namespace kv
