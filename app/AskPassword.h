// The one loop by which every password is asked, the readers' and the writers': ask, retry,
// cancel; the page in the window, or the console without a display.
#pragma once

#include <QString>
#include <string>

class QWidget;

namespace kv {

// First: the remembered password when there is one, else the page. AfterWrong: the
// password just tried did not open the entry: the remembered one is let go, the user is told
// so and asked again. New: a new password to encrypt with, typed twice; a mismatch is said
// ("The passwords you typed do not match.") and asked again. Answers false when the user
// cancelled (nothing is remembered then); else Password (and the remembered password) holds
// the password to use. Host: the window the page is shown over.
enum class TPasswordTry { First, AfterWrong, New };
bool AskPassword(QWidget* host, TPasswordTry attempt, std::string& password);

// Overwrites the remembered password in place and empties it.
void WipeRememberedPassword();

// A new password's two typings: alike, or the difference (of case too) is said.
bool PasswordsAlike(const QString& typed, const QString& again);

// Without a display the password is typed on the console: an empty line or the end of the
// input cancels (0); a new password is typed twice, and a mismatch answers 2. 1: typed, in
// App().lastpass.
int ConsolePassword(bool mustcheck);

} // namespace kv
