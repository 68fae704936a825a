// The message box of the program's operations, on the seams in force.
#pragma once

#include <QString>

#include "app/AppSeams.h"

class QWidget;

namespace kv {

// The window the program's message boxes centre on (null: none).
void SetMessageParent(QWidget* parent);
// The message box of the program's operations: modal, centred on the main window, captioned
// "Kavelin ZIP"; answers the button pressed (TModalResult), 0 when it could not be shown.
int SendMsg(const QString& msg, TMsgDlgType dlgtype, TMsgDlgButtons buttons);

} // namespace kv
