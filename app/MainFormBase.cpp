#include "app/MainFormBase.h"

#include "app/QXStrings.h"

namespace kv {

// Shows a message box through the current seams; a throwing box answers 0.
int SendMsg(const QString& msg, TMsgDlgType dlgtype, TMsgDlgButtons buttons) {
    QString text = msg;
    // Pairs go first, else each would become two breaks.
    text.replace("\r\n", "\n");
    text.replace('\r', '\n');
    try {
        return AppSeams().MessageBox(MainForm, text, QString::fromUtf8(BrandNameLong), dlgtype, buttons);
    } catch (...) {
        return 0;
    }
}

} // namespace kv
