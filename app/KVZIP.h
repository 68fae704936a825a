// The program's start: the language choice, the installer switches, and the normal start
// with the main window and the message loop.
#pragma once

#include <QApplication>
#include <QStringList>
#include <string>

namespace kv {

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
// geometry, message loop. Answers the exit code.
int KVZIP_Run(QApplication& app, const QStringList& args);
// The whole program.
int KVZIP_Main(int argc, char** argv);

} // namespace kv
