// The main window's extraction: ExtractFiles, the reader it makes, the readers' and the 7-Zip
// component's event handlers, and the message box of the operations.
#include <QTimer>

#include "app/AppSeams.h"
#include "app/ExceptionGuard.h"
#include "app/MainUnit.h"
#include "app/OperationRunner.h"
#include "app/QXStrings.h"
#include "app/Utils.h"
#include "engine/nbkUnBase.h"
#include "formats/other/SevenZip.h"

namespace kv {

int SendMsg(const QString& msg, TMsgDlgType dlgtype, TMsgDlgButtons buttons) {
    QString text = msg;
    text.replace("\r\n", "\n");
    text.replace('\r', '\n');
    try {
        return AppSeams().MessageBox(MainForm, text, QString::fromUtf8(BrandNameLong), dlgtype, buttons);
    } catch (...) {
        return 0;
    }
}

void TMainForm::CancelComponents() {
    // A component on a worker thread reads the runner's flag at its next event instead.
    if (TOperationRunner::Busy()) return;
    if (ExtractComponent) ExtractComponent->SetCancel(true);
    if (SevenZip1) SevenZip1->FCancel = true;
}

void TMainForm::CloseAfterOperation() {
    if (fCloseAfterOperation) return;
    fCloseAfterOperation = true;
    auto* poll = new QTimer(this);
    poll->setInterval(50);
    connect(poll, &QTimer::timeout, this, [this, poll] {
        if (TOperationRunner::Busy()) return;
        poll->stop();
        poll->deleteLater();
        Guarded([this] { close(); });
    });
    poll->start();
}

void TMainForm::WipeLastPass() {
    std::string& p = App().lastpass;
    // Overwritten in place before it is let go, so no copy of it stays in the freed block.
    volatile char* bytes = p.data();
    for (std::size_t i = 0; i < p.size(); ++i)
        bytes[i] = 0;
    p.clear();
    p.shrink_to_fit();
}

} // namespace kv
