// The password page: the user types a password to read encrypted entries (mustcheck false)
// or chooses a new one before encrypting (mustcheck true: typed twice and compared). The
// page hands its outcome over in the shared lastpass: the accepted password, or empty after
// Cancel. Any non-empty password is accepted.
//
// Callers use ShowPasswordPage, which follows the page convention (made once, hosted in the
// main window, waited for) and answers the page's result.
#pragma once

#include <QPointer>

#include "app/AskPassword.h"
#include <string>

#include "app/windows/OperationPage.h"

class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kv {

class TPasswordForm : public TOperationPage {
    Q_OBJECT
public:
    // Host: the main window. Runs FormCreate.
    explicit TPasswordForm(QWidget* host);

    // Set by the caller before every show: true for a new password.
    bool mustcheck = false;
    // The page's result under the name it has here: -1, 1 after OK, 0 after Cancel.
    int& result = Result;

    void FormCreate();
    void FormShow();
    void PasswordChange();
    void OKButtClick();
    void CancelButtClick();

    QLabel* cxLabel2 = nullptr; // heading
    QLabel* FPassword = nullptr;
    QLineEdit* Password = nullptr;
    QLabel* cxLabel1 = nullptr;
    QLineEdit* RPassword = nullptr;
    QPushButton* OKButt = nullptr;
    QPushButton* CancelButt = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void PasswordKeyDown(QKeyEvent* key);
    void RPasswordKeyDown(QKeyEvent* key);
};

// The page, empty until first use; it lives until its host (the main window) goes.
inline QPointer<TPasswordForm> PasswordForm;

// The caller's side: makes the page on first use (hosted in Host), sets mustcheck, prepares
// and shows it with the focus in the password field, and waits. Answers the page's result
// (0 when the page went away); the password is in App().lastpass. Without a display the
// console asks, and answers 2 when a new password's two typings differ.
int ShowPasswordPage(QWidget* host, bool mustcheck);

} // namespace kv
