/*
 * Covers a host window's client area with a frame and lets the caller wait for its answer as for a
 * modal dialog. ShowPage resets Result, WaitResult runs a nested event loop, and Confirm or Back
 * go through Finish, whose signal ends that loop. ShowPage must precede each wait, since a Result
 * left from the last use would be returned at once.
 */
#include "app/windows/OperationPage.h"

#include <QAbstractButton>
#include <QEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>

#include "app/ExceptionGuard.h"
#include "app/SkinUnit.h"
#include "app/Utils.h"
#include "engine/nbkLoadLib.h"

namespace kv {

namespace {

// The client area of a host: a main window's central widget, else the host itself.
QWidget* ClientOf(QWidget* host) {
    if (auto* main = qobject_cast<QMainWindow*>(host); main && main->centralWidget())
        return main->centralWidget();
    return host;
}

} // namespace

TOperationPage::TOperationPage(QWidget* host) : QFrame(ClientOf(host)), fHost(ClientOf(host)) {
    setAutoFillBackground(true);
    hide();
    if (fHost) fHost->installEventFilter(this);
    FitHost();
}

TOperationPage::~TOperationPage() = default;

void TOperationPage::FitHost() {
    if (fHost) setGeometry(fHost->rect());
}

bool TOperationPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == fHost && event->type() == QEvent::Resize) FitHost();
    return QFrame::eventFilter(watched, event);
}

void TOperationPage::ShowPage() {
    Result = -1;
    FitHost();
    show();
    raise();
}

int TOperationPage::WaitResult() {
    // If the page finished before the wait began, its signal has already passed and the loop would
    // never be ended by it.
    if (Result != -1) return Result;
    // The page can be deleted while the loop runs. The guarded pointer then turns null, and Result
    // is not read from a destroyed object.
    QPointer<TOperationPage> self(this);
    QEventLoop loop;
    connect(this, &TOperationPage::finished, &loop, &QEventLoop::quit);
    connect(this, &QObject::destroyed, &loop, &QEventLoop::quit);
    loop.exec();
    return self ? self->Result : 0;
}

void TOperationPage::Finish(int result) {
    // Set before the signal goes out, because the waiting caller reads Result once its loop has
    // quit.
    Result = result;
    hide();
    App().myhelpfile = "main.html";
    emit finished(result);
}

void TOperationPage::Confirm() {
    Finish(1);
}

void TOperationPage::Back() {
    Finish(0);
}

void TOperationPage::HelpClick() {
    show_help(App().myhelpfile);
}

void TOperationPage::StyleHeading(QLabel* label) {
    QFont f = label->font();
    f.setPointSize(15);
    label->setFont(f);
}

void TOperationPage::StyleMainButton(QPushButton* button) {
    QFont f = button->font();
    f.setPointSize(11);
    f.setBold(true);
    button->setFont(f);
    // The skin's start-button colours, framed by the button painter.
    UseMyPainter(button);
}

bool TOperationPage::LoadGlyph(QAbstractButton* button, const char* iconName, bool clearText) {
    const std::string file = SkinImageFile(iconName);
    if (!QFileInfo(QString::fromStdString(file)).isFile()) return false;
    const QPixmap pm(QString::fromStdString(file));
    // An existing file may still not be a readable image; the button then keeps its icon and text.
    if (pm.isNull()) return false;
    button->setIcon(QIcon(pm));
    button->setIconSize(pm.size());
    if (clearText) button->setText({});
    return true;
}

} // namespace kv
