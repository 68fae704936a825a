/*
 * Lends the desktop's hooks to the core as the application object is built, then catches whatever
 * an event handler throws.
 */
#include "app/KvApplication.h"

#include <QDialog>

#include "app/DesktopSeams.h"
#include "app/ExceptionGuard.h"
#include "app/windows/PasswordUnit.h"

namespace kv {

void InstallWindowHooks() {
    // Static because the hooks keep its address after this function returns.
    static TDesktopSeams desktop;
    TWindowHooks hooks;
    hooks.Seams = &desktop;
    hooks.ExecDialog = [](QDialog& dialog) { return dialog.exec(); };
    hooks.PasswordPage = &ShowPasswordPage;
    SetWindowHooks(hooks);
}

TKvApplication::TKvApplication(int& argc, char** argv) : QApplication(argc, argv) {
    InstallWindowHooks();
}

bool TKvApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        HandleCurrentException();
        // The event counts as unhandled, and the message loop goes on.
        return false;
    }
}

} // namespace kv
