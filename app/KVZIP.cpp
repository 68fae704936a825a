#include "app/KVZIP.h"

#include <dlfcn.h>

#include <QCoreApplication>
#include <QThread>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "app/AppSeams.h"
#include "app/AssociateUnit.h"
#include "app/ConsoleSeams.h"
#include "app/ExceptionGuard.h"
#include "app/MainUnitCommandLine.h"
#include "app/MegaEmail.h"
#include "app/QXStrings.h"
#include "app/ShellHooks.h"
#include "app/SiblingPrograms.h"
#include "app/Utils.h"
#include "engine/nbkBase.h"
#include "engine/nbkGbls.h"
#include "engine/nbkLoadLib.h"

namespace kv {

TInstallerSwitch InstallerSwitchOf(const QStringList& args) {
    if (args.isEmpty()) return TInstallerSwitch::isNone;
    const QString& first = args.first();
    if (first == "-register") return TInstallerSwitch::isRegister;
    if (first == "-unregister") return TInstallerSwitch::isUnregister;
    if (first == "-associate") return TInstallerSwitch::isAssociate;
    if (first == "-uninstall") return TInstallerSwitch::isUninstall;
    return TInstallerSwitch::isNone;
}

std::string AssociateSwitchFlags(const QStringList& args, const std::string& current) {
    // Without a text the user's choice as the options keep it; a text that stops early leaves
    // the groups after it as they are.
    return MergeAssociateFlags(args.size() > 1 ? args[1].toStdString() : StoredAssociateFlags(), current);
}

namespace {

// Each problem with the file-manager hooks goes to standard error and fails the run.
void ReportHookProblems(const std::vector<std::string>& problems, int* exitCode) {
    for (const std::string& problem : problems)
        std::fprintf(stderr, "kvzip: error: %s\n", problem.c_str());
    if (!problems.empty() && exitCode) *exitCode = 1;
}

} // namespace

bool RunInstallerSwitch(const QStringList& args, int* exitCode) {
    if (exitCode) *exitCode = 0;
    try {
        switch (InstallerSwitchOf(args)) {
        case TInstallerSwitch::isNone: return false;
        // The file-manager hooks go with the library's class keys: written only when the
        // library is there, removed in any case.
        case TInstallerSwitch::isRegister:
            RegisterShellExtension(false);
            if (std::error_code ec; std::filesystem::is_regular_file(ShellExtensionPath(), ec))
                ReportHookProblems(InstallShellHooks(), exitCode);
            break;
        case TInstallerSwitch::isUnregister:
            RegisterShellExtension(true);
            ReportHookProblems(RemoveShellHooks(), exitCode);
            break;
        case TInstallerSwitch::isAssociate:
            AssociateArchives(AssociateSwitchFlags(args, CurrentAssociateFlags()));
            SendShellChangeNotifications();
            break;
        case TInstallerSwitch::isUninstall:
            UnassociateArchives();
            SendShellChangeNotifications();
            break;
        }
    } catch (const std::exception& e) {
        // A registry store that cannot be written (or a damaged hive) ends the switch.
        std::fprintf(stderr, "kvzip: error: %s\n", e.what());
        if (exitCode) *exitCode = 1;
    }
    return true;
}

QString SavedGeometryName(const QStringList& args) {
    return !args.isEmpty() && args.first().startsWith('-') ? "KVZipShell" : "KVZipMain";
}

namespace {

// The window part, opened from the program's folder; its entry runs the rest of the program.
int RunWindowPart(int argc, char** argv, const QStringList& args) {
    const std::string path = ProgramDir() + "/" + kWindowModuleName;
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    using TEntry = int (*)(int, char**, const QStringList*);
    TEntry entry = module ? reinterpret_cast<TEntry>(dlsym(module, "kvzip_window_main")) : nullptr;
    if (!entry) {
        const char* why = dlerror();
        std::fprintf(stderr,
                     "kvzip: error: The window part of the program cannot be loaded (exit code %d): %s: %s\n",
                     ecUnusable, path.c_str(), why ? why : "no entry");
        if (module) dlclose(module);
        return ecUnusable;
    }
    // The module stays loaded until the process ends: its objects may outlive the call.
    return entry(argc, argv, &args);
}

} // namespace

int KVZIP_Main(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    InitTranslationLayer();
    App().QXLAnguage2 = GetQXLanguage();
    if (int code = 0; RunInstallerSwitch(args, &code)) return code;
    if (!NoDisplay()) return RunWindowPart(argc, argv, args);
    // Without a display the program talks on the console and loads no window library.
    static TConsoleSeams console;
    SetAppSeams(&console);
    QCoreApplication app(argc, argv);
    app.setApplicationName("kvzip");
    CleanMailOutbox(AppSeams().Now());
    SetProcessMessagesHook([] {
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            QCoreApplication::processEvents();
    });
    const int code = RunCommandLineOnConsole(args);
    SetProcessMessagesHook(nullptr);
    SetAppSeams(nullptr);
    return code;
}

} // namespace kv
