// The application object of a run with windows: no exception leaves Qt's dispatch, and the
// desktop's seams (message boxes, dialogs, the password page) are lent to the program's core.
#pragma once

#include <QApplication>

namespace kv {

// Lends the desktop's seams, modal dialogs and the password page to the core (SetWindowHooks).
void InstallWindowHooks();

class TKvApplication : public QApplication {
public:
    TKvApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

} // namespace kv
