// The window part of the program: the main window with its message loop. The program opens
// it as a module from its own folder when a window is needed (KVZIP.cpp).
#include <QApplication>
#include <QThread>
#include <memory>

#include "app/AppSeams.h"
#include "app/AssociateForm.h"
#include "app/KVZIP.h"
#include "app/KvApplication.h"
#include "app/MainUnit.h"
#include "app/MegaEmail.h"
#include "app/kavinet2_dynamic.h"
#include "engine/nbkGbls.h"

namespace kv {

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

int KVZIP_WindowMain(int argc, char** argv, const QStringList& args) {
    TKvApplication app(argc, argv);
    CleanMailOutbox(AppSeams().Now());
    return KVZIP_Run(app, args);
}

} // namespace kv

// The module's one entry, looked up by the program.
extern "C" __attribute__((visibility("default"))) int kvzip_window_main(int argc, char** argv,
                                                                        const QStringList* args) {
    return kv::KVZIP_WindowMain(argc, argv, *args);
}
