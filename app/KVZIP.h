// The program's start: the language choice, the installer switches, and the normal start
// with the main window and the message loop.
#pragma once

#include <QStringList>
#include <string>

class QApplication;

namespace kv {

// The window part of the program, a module in the program's folder.
inline constexpr const char* kWindowModuleName = "libkvwindow.so";

enum class TInstallerSwitch { isNone, isRegister, isUnregister, isAssociate, isUninstall };

// The installer switch named by the whole first argument (exact, case-sensitive).
TInstallerSwitch InstallerSwitchOf(const QStringList& args);
// The flags "-associate" works with (Args as the program got them): its text's groups as the
// text says, the groups past its end as Current has them; no text at all means the user's
// choice as the options keep it.
std::string AssociateSwitchFlags(const QStringList& args, const std::string& current);
// Runs the installer switch of Args, if any; answers whether one ran (the process then ends).
bool RunInstallerSwitch(const QStringList& args, int* exitCode = nullptr);
// "KVZipShell" when the first argument begins with '-', else "KVZipMain".
QString SavedGeometryName(const QStringList& args);

// The normal start on an existing application object: main window, association window,
// geometry, message loop. Answers the exit code (the window part, KVZIPWindow.cpp).
int KVZIP_Run(QApplication& app, const QStringList& args);
// The window part's start: its application object, then KVZIP_Run.
int KVZIP_WindowMain(int argc, char** argv, const QStringList& args);
// The whole program: the installer switches; without a display the command line on the
// console; else the window part, opened from the program's folder.
int KVZIP_Main(int argc, char** argv);

} // namespace kv
