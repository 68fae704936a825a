#include "app/AskPassword.h"

#include "app/AppSeams.h"
#include "app/OperationMessage.h"
#include "app/QXStrings.h"
#include "app/Utils.h"

namespace kv {

namespace {

constexpr int kMismatch = 2;

// The page of the window part, or the console's question.
int PasswordPage(QWidget* host, bool mustcheck) {
    if (AppSeams().Console() || !WindowHooks().PasswordPage) return ConsolePassword(mustcheck);
    return WindowHooks().PasswordPage(host, mustcheck);
}

} // namespace

bool PasswordsAlike(const QString& typed, const QString& again) {
    if (again == typed) return true;
    SendMsg(LoadResString("The passwords you typed do not match."), mtError, mbOK);
    return false;
}

int ConsolePassword(bool mustcheck) {
    QString typed, again;
    App().lastpass.clear();
    if (!AppSeams().ConsoleLine(LoadResString("&Password:").remove('&'), typed, true) || typed.isEmpty())
        return 0;
    if (mustcheck) {
        if (!AppSeams().ConsoleLine(LoadResString("Re-enter Password") + ":", again, true)) return 0;
        if (!PasswordsAlike(typed, again)) return kMismatch;
    }
    App().lastpass = typed.toStdString();
    return 1;
}

void WipeRememberedPassword() {
    std::string& p = App().lastpass;
    // Overwritten in place before it is let go, so no copy of it stays in the freed block.
    volatile char* bytes = p.data();
    for (std::size_t i = 0; i < p.size(); ++i)
        bytes[i] = 0;
    p.clear();
    p.shrink_to_fit();
}

bool AskPassword(QWidget* host, TPasswordTry attempt, std::string& password) {
    TAppState& app = App();
    if (attempt == TPasswordTry::AfterWrong) {
        WipeRememberedPassword();
        SendMsg(LoadResString("Error: The password is incorrect."), mtWarning, mbOK);
    }
    const bool fresh = attempt == TPasswordTry::New;
    if (fresh) app.lastpass.clear();
    // The page asks again itself after a mismatch; the console answers it, and is asked again.
    while (app.lastpass.empty() && PasswordPage(host, fresh) == kMismatch) {
    }
    password = app.lastpass;
    return !password.empty();
}

} // namespace kv
