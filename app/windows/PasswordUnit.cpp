/*
 * Collects a password on a page that is made once and reused. ShowPasswordPage sets mustcheck,
 * then FormShow empties the fields and shows the second one if it is needed, and the call waits
 * for the result. OK stores the text in the shared lastpass and confirms; Cancel empties lastpass
 * and goes back. Enter in either field is caught by an event filter and can lead to the same OK
 * path.
 */
#include "app/windows/PasswordUnit.h"

#include "app/AskPassword.h"

#include "app/AppSeams.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ExceptionGuard.h"
#include "app/MainFormBase.h"
#include "app/QXStrings.h"
#include "app/Utils.h"

namespace kv {

TPasswordForm::TPasswordForm(QWidget* host) : TOperationPage(host) {
    setObjectName("PasswordForm");
    cxLabel2 = new QLabel(this);
    FPassword = new QLabel(this);
    Password = new QLineEdit(this);
    Password->setObjectName("Password");
    Password->setEchoMode(QLineEdit::Password);
    cxLabel1 = new QLabel(this);
    RPassword = new QLineEdit(this);
    RPassword->setObjectName("RPassword");
    RPassword->setEchoMode(QLineEdit::Password);
    FPassword->setBuddy(Password);
    cxLabel1->setBuddy(RPassword);
    OKButt = new QPushButton(this);
    OKButt->setObjectName("OKButt");
    CancelButt = new QPushButton(this);
    CancelButt->setObjectName("CancelButt");

    auto* fields = new QGridLayout;
    fields->addWidget(FPassword, 0, 0);
    fields->addWidget(Password, 0, 1);
    fields->addWidget(cxLabel1, 1, 0);
    fields->addWidget(RPassword, 1, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(CancelButt);
    buttons->addStretch();
    buttons->addWidget(OKButt);
    auto* box = new QWidget(this);
    box->setMaximumWidth(520);
    auto* inner = new QVBoxLayout(box);
    inner->addWidget(cxLabel2);
    inner->addSpacing(12);
    inner->addLayout(fields);
    inner->addSpacing(12);
    inner->addLayout(buttons);
    auto* outer = new QVBoxLayout(this);
    outer->addStretch();
    outer->addWidget(box, 0, Qt::AlignHCenter);
    outer->addStretch(2);

    connect(Password, &QLineEdit::textChanged, this, [this] { Guarded([this] { PasswordChange(); }); });
    connect(OKButt, &QPushButton::clicked, this, [this] { Guarded([this] { OKButtClick(); }); });
    connect(CancelButt, &QPushButton::clicked, this, [this] { Guarded([this] { CancelButtClick(); }); });
    Password->installEventFilter(this);
    RPassword->installEventFilter(this);
    // Runs last because it sets texts on the widgets made above.
    FormCreate();
}

void TPasswordForm::FormCreate() {
    mustcheck = false;
    QFont f = font();
    // A font sized in pixels reports -1 here and passes unchanged.
    if (f.pointSize() > 10) f.setPointSize(10);
    setFont(f);
    OKButt->setText(LoadResString("OK"));
    CancelButt->setText(LoadResString("&Cancel"));
    FPassword->setText(LoadResString("&Password:"));
    cxLabel1->setText(LoadResString("Re-enter Password") + ":");
}

void TPasswordForm::FormShow() {
    // Hidden first and shown again only for a new password, since the page may still carry the
    // state of its last use. PasswordKeyDown reads this visibility to decide where Enter goes.
    cxLabel1->hide();
    RPassword->hide();
    if (mustcheck) {
        cxLabel1->show();
        RPassword->show();
    }
    Password->clear();
    RPassword->clear();
    cxLabel2->setText(LoadResString("Enter Password..."));
    QFont f = cxLabel2->font();
    f.setBold(true);
    f.setPointSize(12);
    cxLabel2->setFont(f);
    // Clearing a field that is already empty emits no textChanged, so the button is disabled
    // explicitly.
    OKButt->setEnabled(false);
}

void TPasswordForm::PasswordChange() {
    // Only the first field counts here; whether the second one matches is tested on OK.
    OKButt->setEnabled(!Password->text().isEmpty());
}

bool TPasswordForm::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && (watched == Password || watched == RPassword)) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            Guarded([&] { watched == Password ? PasswordKeyDown(key) : RPasswordKeyDown(key); });
            // Consumed, so Enter does not travel on to the field or its parents.
            return true;
        }
    }
    return TOperationPage::eventFilter(watched, event);
}

void TPasswordForm::PasswordKeyDown(QKeyEvent*) {
    // With the second field showing, Enter moves on to it instead of accepting a password typed
    // only once.
    if (RPassword->isVisible()) {
        RPassword->setFocus();
        return;
    }
    if (OKButt->isEnabled()) OKButtClick();
}

void TPasswordForm::RPasswordKeyDown(QKeyEvent*) {
    if (OKButt->isEnabled()) OKButtClick();
}

void TPasswordForm::OKButtClick() {
    const QString typed = Password->text();
    // A mismatch keeps the page and both fields' text: the user mends one of them.
    if (mustcheck && !PasswordsAlike(typed, RPassword->text())) return;
    // Stored before Confirm, so the password is in place when the caller's wait ends.
    App().lastpass = typed.toStdString();
    // The page keeps no copy of what was typed.
    Password->clear();
    RPassword->clear();
    Confirm();
}

void TPasswordForm::CancelButtClick() {
    // An earlier password must not pass for the answer to this question.
    App().lastpass.clear();
    Password->clear();
    RPassword->clear();
    Back();
}

int ShowPasswordPage(QWidget* host, bool mustcheck) {
    if (AppSeams().Console()) return ConsolePassword(mustcheck);
    // PasswordForm turns null when the page is destroyed, and a new one is then made; otherwise
    // the existing page is reused and host plays no part.
    if (!PasswordForm) PasswordForm = new TPasswordForm(host);
    TPasswordForm* page = PasswordForm;
    page->mustcheck = mustcheck;
    page->FormShow();
    page->ShowPage();
    page->Password->setFocus();
    return page->WaitResult();
}

} // namespace kv
