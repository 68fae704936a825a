#include "app/OperationMessage.h"

#include "app/QXStrings.h"

namespace kv {

namespace {
QWidget* gMessageParent = nullptr;
} // namespace

void SetMessageParent(QWidget* parent) {
    gMessageParent = parent;
}

int SendMsg(const QString& msg, TMsgDlgType dlgtype, TMsgDlgButtons buttons) {
    QString text = msg;
    text.replace("\r\n", "\n");
    text.replace('\r', '\n');
    try {
        return AppSeams().MessageBox(gMessageParent, text, QString::fromUtf8(BrandNameLong), dlgtype,
                                     buttons);
    } catch (...) {
        return 0;
    }
}

} // namespace kv
