// The main window as every program benchmark starts it: offscreen, a fixed size, shown, and
// with the start-up question about file associations not asked (a fresh user has none, and
// nobody would answer the dialog).
#pragma once

#include <QCoreApplication>

#include "app/MainUnit.h"
#include "app/Utils.h"

namespace kv::bench {

inline void ShowBenchWindow(TMainForm& form) {
    App().askassociate = 0;
    App().assoc = 0;
    form.setWindowState(Qt::WindowNoState);
    form.resize(1200, 800);
    form.show();
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
}

} // namespace kv::bench
