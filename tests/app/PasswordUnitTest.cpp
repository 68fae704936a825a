// The password page on the main window: its keys, the confirmation check, Cancel, and the
// page convention's wait.
#include "app/windows/PasswordUnit.h"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <deque>

#include "tests/app/MainWindowFixture.h"

namespace kv {
namespace {

// Keys as the user presses them.
void KeyClick(QWidget* w, Qt::Key key, const QString& text = {}) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(w, &release);
}
void KeyClicks(QWidget* w, const QString& text) {
    for (const QChar c : text)
        KeyClick(w, static_cast<Qt::Key>(c.toUpper().unicode()), QString(c));
}

class PasswordUnitTest : public test::MainWindowTest {
protected:
    // Shows the page and runs Script once the caller waits; answers the page's result.
    int Ask(bool mustcheck, const std::function<void(TPasswordForm&)>& script) {
        QTimer::singleShot(0, [script] {
            ASSERT_TRUE(PasswordForm);
            script(*PasswordForm);
        });
        return ShowPasswordPage(fMain.get(), mustcheck);
    }
};

TEST_F(PasswordUnitTest, ReadingAPasswordOkStaysOffUntilTypedAndEnterConfirms) {
    App().lastpass = "old";
    const int result = Ask(false, [this](TPasswordForm& p) {
        EXPECT_TRUE(p.isVisible());
        EXPECT_FALSE(p.RPassword->isVisible());
        EXPECT_FALSE(p.OKButt->isEnabled());
        EXPECT_TRUE(p.Password->hasFocus() || !p.window()->isActiveWindow());
        EXPECT_EQ(p.Password->echoMode(), QLineEdit::Password);
        KeyClick(p.Password, Qt::Key_Return); // empty: nothing happens
        EXPECT_EQ(p.result, -1);
        KeyClicks(p.Password, "s");
        EXPECT_TRUE(p.OKButt->isEnabled());
        Screenshot(*fMain, "password");
        KeyClick(p.Password, Qt::Key_Return);
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(App().lastpass, "s"); // a single character is a password
    EXPECT_FALSE(PasswordForm->isVisible());
    EXPECT_EQ(PasswordForm->Password->text(), "");
    EXPECT_EQ(App().myhelpfile, "main.html");
}

TEST_F(PasswordUnitTest, ANewPasswordIsTypedTwiceAndACaseOnlyDifferenceIsAMismatch) {
    const int result = Ask(true, [this](TPasswordForm& p) {
        EXPECT_TRUE(p.RPassword->isVisible());
        KeyClicks(p.Password, "Secret");
        KeyClick(p.Password, Qt::Key_Return);
        EXPECT_TRUE(p.RPassword->hasFocus() || !p.window()->isActiveWindow());
        EXPECT_EQ(p.result, -1);
        KeyClicks(p.RPassword, "secret");
        KeyClick(p.RPassword, Qt::Key_Return);
        ASSERT_EQ(fBox.seams.messages.size(), 1u);
        EXPECT_EQ(fBox.seams.messages[0].text, "The passwords you typed do not match.");
        EXPECT_EQ(fBox.seams.messages[0].type, mtError);
        EXPECT_EQ(fBox.seams.messages[0].caption, "Kavelin ZIP");
        EXPECT_EQ(p.result, -1);
        EXPECT_TRUE(p.isVisible());
        EXPECT_EQ(p.Password->text(), "Secret"); // both keep their text
        EXPECT_EQ(p.RPassword->text(), "secret");
        p.RPassword->setText("Secret");
        KeyClick(p.RPassword, Qt::Key_Return);
    });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(App().lastpass, "Secret");

    // Shown again after a mismatch: both fields start empty.
    Ask(true, [](TPasswordForm& p) {
        p.Password->setText("a");
        p.RPassword->setText("b");
        p.OKButt->click();
        EXPECT_EQ(p.result, -1);
        p.FormShow();
        EXPECT_EQ(p.Password->text(), "");
        EXPECT_EQ(p.RPassword->text(), "");
        p.CancelButt->click();
    });
}

TEST_F(PasswordUnitTest, CancelEmptiesTheRememberedPasswordAndAGonePageEndsTheWait) {
    App().lastpass = "kept from before";
    EXPECT_EQ(Ask(false, [](TPasswordForm& p) { p.CancelButt->click(); }), 0);
    EXPECT_EQ(App().lastpass, "");
    EXPECT_FALSE(PasswordForm->isVisible());

    // The page going away (its host closing) ends the caller's wait.
    EXPECT_EQ(Ask(false, [](TPasswordForm& p) { p.deleteLater(); }), 0);
    EXPECT_FALSE(PasswordForm);
}

// The one loop without a display: a new password whose two typings differ is said to differ
// (never "incorrect") and asked again; an empty line cancels; a reader's password after a wrong
// one is said wrong and asked again.
TEST_F(PasswordUnitTest, TheLoopOnTheConsoleAsksAgainAfterAMismatchOrAWrongPasswordAndCancels) {
    struct TConsole : test::TFakeSeams {
        std::deque<QString> lines;
        std::vector<QString> prompts;
        bool Console() override { return true; }
        bool ConsoleLine(const QString& prompt, QString& line, bool) override {
            prompts.push_back(prompt);
            if (lines.empty()) return false;
            line = lines.front();
            lines.pop_front();
            return true;
        }
    } console;
    SetAppSeams(&console);
    struct TBack {
        test::TFakeSeams& seams;
        ~TBack() { SetAppSeams(&seams); }
    } back{fBox.seams};
    const auto said = [&] {
        QStringList out;
        for (const auto& m : console.messages)
            out << m.text;
        return out.join("|");
    };

    std::string password;
    App().lastpass = "remembered";
    console.lines = {"Secret", "secret", "Secret", "Secret"};
    EXPECT_TRUE(AskPassword(fMain.get(), TPasswordTry::New, password));
    EXPECT_EQ(password, "Secret");
    EXPECT_EQ(App().lastpass, "Secret");
    EXPECT_EQ(console.prompts.size(), 4u);
    EXPECT_EQ(said(), "The passwords you typed do not match.");

    console.messages.clear();
    console.lines = {"a", "b", ""};
    EXPECT_FALSE(AskPassword(fMain.get(), TPasswordTry::New, password));
    EXPECT_EQ(App().lastpass, "");
    EXPECT_EQ(said(), "The passwords you typed do not match.");

    console.messages.clear();
    console.prompts.clear();
    App().lastpass = "wrong";
    EXPECT_TRUE(AskPassword(fMain.get(), TPasswordTry::First, password));
    EXPECT_EQ(password, "wrong"); // the remembered one is tried first, unasked
    EXPECT_TRUE(console.prompts.empty());
    console.lines = {"right"};
    EXPECT_TRUE(AskPassword(fMain.get(), TPasswordTry::AfterWrong, password));
    EXPECT_EQ(password, "right");
    EXPECT_EQ(said(), "Error: The password is incorrect.");
    EXPECT_FALSE(AskPassword(fMain.get(), TPasswordTry::AfterWrong, password));
    EXPECT_EQ(App().lastpass, "");
}

} // namespace
} // namespace kv
