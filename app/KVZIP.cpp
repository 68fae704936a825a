#include "app/KVZIP.h"

#include <QThread>

#include <QCoreApplication>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "app/AppSeams.h"
#include "app/AssociateUnit.h"
#include "app/ConsoleSeams.h"
#include "app/ExceptionGuard.h"
#include "app/MainUnit.h"
#include "app/MegaEmail.h"
#include "app/QXStrings.h"
#include "app/ShellHooks.h"
#include "app/SiblingPrograms.h"
#include "app/Utils.h"
#include "app/kavinet2_dynamic.h"
#include "engine/nbkBase.h"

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

int KVZIP_Run(QApplication& app, const QStringList& args) {
    app.setApplicationName("kvzip");
    // Window messages are processed on the window's own thread only; an engine working on a
    // worker thread finds the hook doing nothing.
    SetProcessMessagesHook([] {
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            QCoreApplication::processEvents();
    });
    auto mainForm = std::make_unique<TMainForm>(args);
    // The association window is made only where it can be seen.
    std::unique_ptr<TAssociateForm> associateForm;
    if (!AppSeams().Console()) associateForm = std::make_unique<TAssociateForm>(mainForm.get());
    const QString savedName = SavedGeometryName(args);
    if (savedName == "KVZipShell") mainForm->setWindowState(Qt::WindowNoState);
    // Without a display the window is never painted (its command line still runs when shown):
    // no paint event reaches it or the pages and progress shown over it.
    if (AppSeams().Console()) {
        mainForm->setAttribute(Qt::WA_DontShowOnScreen);
        mainForm->setUpdatesEnabled(false);
    }
    mainForm->SavedForm1->SetSavedName(savedName);
    mainForm->SavedForm1->LoadWithRequest();
    // The update library fills the window's Internet menu: a run without a display needs none.
    if (!AppSeams().Console() && Load_kavinet2()) Configure_kavinet2();
    mainForm->show();
    // A platform that activates a window as it is shown (the minimal one of headless runs) has
    // run the command line and closed the window already: no loop is left to wait for.
    const int rc = mainForm->isVisible() ? app.exec() : 0;
    const int code = mainForm->ExitCode();
    associateForm.reset();
    mainForm.reset();
    SetProcessMessagesHook(nullptr);
    return code != 0 ? code : rc;
}

int KVZIP_Main(int argc, char** argv) {
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    InitTranslationLayer();
    App().QXLAnguage2 = GetQXLanguage();
    if (int code = 0; RunInstallerSwitch(args, &code)) return code;
    // Without a display the program runs on the minimal platform and talks on the console:
    // its windows are never seen, so it loads no fonts and no font configuration.
    static TConsoleSeams console;
    const bool headless = NoDisplay();
    if (headless) {
        qputenv("QT_QPA_PLATFORM", "minimal");
        SetAppSeams(&console);
    }
    TKvApplication app(argc, argv);
    CleanMailOutbox(AppSeams().Now());
    const int code = KVZIP_Run(app, args);
    if (headless) SetAppSeams(nullptr);
    return code;
}

} // namespace kv
