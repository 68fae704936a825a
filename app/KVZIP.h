// The program's start: the language choice, the installer switches, and the normal start
// with the main window and the message loop.
#pragma once

#include <QApplication>
#include <QStringList>
#include <string>

namespace kv {

// Prefix of every ProgID the program writes.
inline constexpr const char* kvprefix = "KVP";

enum class TInstallerSwitch { isNone, isRegister, isUnregister, isAssociate, isUninstall };

// The installer switch named by the whole first argument (exact, case-sensitive).
TInstallerSwitch InstallerSwitchOf(const QStringList& args);
// The flags of "-associate": padded with '1' to one character per association group; a
// longer text keeps its first 61 characters.
std::string PadAssociateFlags(const std::string& flags);
// Runs the installer switch of Args, if any; answers whether one ran (the process then ends).
bool RunInstallerSwitch(const QStringList& args, int* exitCode = nullptr);
// "KVZipShell" when the first argument begins with '-', else "KVZipMain".
QString SavedGeometryName(const QStringList& args);

// The normal start on an existing application object: main window, association window,
// geometry, message loop. Answers the exit code.
int KVZIP_Run(QApplication& app, const QStringList& args);
// The whole program.
int KVZIP_Main(int argc, char** argv);

} // namespace kv
