/*
 * Tests the seams that stand in for windows on a terminal: messages and questions go to an error
 * stream, while answers and prompted lines come from an input stream. TConsole keeps both streams
 * in memory, so a test supplies its whole input up front and compares the collected text
 * afterwards. Questions and prompts draw on the same input in turn, which lets a later prompt show
 * how much an earlier question consumed. The last test changes two environment variables of the
 * process and puts them back.
 */
#include "app/ConsoleSeams.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace kv {
namespace {

// Console seams over a fixed input, with what they write collected.
class TConsole {
public:
    explicit TConsole(const std::string& input) : fInput(input) {
        // fmemopen reads fInput in place, so the member copy must live as long as fIn. It may
        // refuse a size of zero, hence /dev/null for an empty input.
        fIn = fInput.empty() ? std::fopen("/dev/null", "r") : fmemopen(fInput.data(), fInput.size(), "r");
        fErr = open_memstream(&fBuffer, &fSize);
        fSeams = std::make_unique<TConsoleSeams>(fIn, fErr);
    }
    ~TConsole() {
        // The seams hold both streams and go first. fBuffer is freed last, because closing fErr
        // still flushes into it.
        fSeams.reset();
        std::fclose(fIn);
        std::fclose(fErr);
        std::free(fBuffer);
    }
    TConsoleSeams& operator*() { return *fSeams; }
    TConsoleSeams* operator->() { return fSeams.get(); }
    std::string Written() {
        // fBuffer and fSize are only up to date after a flush. Nothing is reset, so the result
        // covers everything since construction.
        std::fflush(fErr);
        return std::string(fBuffer, fSize);
    }

private:
    std::string fInput;
    std::FILE* fIn = nullptr;
    std::FILE* fErr = nullptr;
    char* fBuffer = nullptr;
    std::size_t fSize = 0;
    std::unique_ptr<TConsoleSeams> fSeams;
};

TEST(ConsoleSeamsTest, MessagesGoToStandardErrorOnOneLine) {
    TConsole c("");
    // The input is empty, yet mbOK still gives mrOk. The break after "found" becomes a colon and a
    // space, the two after "Done." a single space.
    EXPECT_EQ(c->MessageBox(nullptr, "File not found\n/no/such.zip", "x", mtError, mbOK), mrOk);
    EXPECT_EQ(c->MessageBox(nullptr, "Done.\r\rAll went well", "x", mtInformation, mbOK), mrOk);
    c->Error("No file(s) selected.");
    EXPECT_EQ(c.Written(), "kvzip: error: File not found: /no/such.zip\n"
                           "kvzip: Done. All went well\n"
                           "kvzip: error: No file(s) selected.\n");
}

TEST(ConsoleSeamsTest, QuestionsTakeALineAndTheSafeAnswerAtTheEndOfInput) {
    struct TCase {
        TMsgDlgButtons buttons;
        const char* input;
        int answer;
    };
    // In "maybe\nc\ny\n" the first two lines are turned down and the third gives mrYes. With
    // mbOKCancel, "y" means OK.
    const TCase cases[] = {
        {mbYesNo, "y\n", mrYes},
        {mbYesNo, "YES\r\n", mrYes},
        {mbYesNo, "n\n", mrNo},
        {mbYesNo, "", mrNo},               // end of input: nothing is written over
        {mbYesNo, "maybe\nc\ny\n", mrYes}, // asked again; Cancel is not offered
        {mbYesNoCancel, "c\n", mrCancel},
        {mbYesNoCancel, "", mrNo},
        {mbOKCancel, "y\n", mrOk},
        {mbOKCancel, "n\n", mrCancel}, // asked again, then the end of input
        {mbOKCancel, "", mrCancel},
        {mbYesNo, "  y  \n", mrYes},
        {mbYesNoCancelAll, "a\n", mrYesToAll},
        {mbYesNoCancelAll, "s\n", mrNoToAll},
        {mbYesNoCancelAll, "n\n", mrNo},
        {mbYesNoCancelAll, "", mrNoToAll},
    };
    for (const TCase& t : cases) {
        TConsole c(t.input);
        EXPECT_EQ(c->MessageBox(nullptr, "Overwrite \"a.zip\"?", "x", mtWarning, t.buttons), t.answer)
            << t.input;
        EXPECT_TRUE(c.Written().starts_with("kvzip: Overwrite \"a.zip\"? [")) << c.Written();
    }
}

TEST(ConsoleSeamsTest, YesOrNoToAllAnswersEveryLaterQuestion) {
    // One "a" or "s" settles all three questions, even though these buttons offer no such choice,
    // and comes back as plain mrYes or mrNo.
    for (const auto& [input, answer] : {std::pair{"a\nn\n", mrYes}, std::pair{"s\ny\n", mrNo}}) {
        TConsole c(input);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(c->MessageBox(nullptr, "Update?", "x", mtWarning, mbYesNoCancel), answer) << input;
        EXPECT_EQ(c->MessageBox(nullptr, "Replace?", "x", mtWarning, mbYesNoCancelAll),
                  answer == mrYes ? mrYesToAll : mrNoToAll);
        // The line after the first answer was never read.
        QString line;
        EXPECT_TRUE(c->ConsoleLine("Password:", line, true));
        EXPECT_EQ(line.toStdString(), answer == mrYes ? "n" : "y");
    }
}

TEST(ConsoleSeamsTest, ALineIsReadForAPromptAndTheEndOfInputSaysSo) {
    TConsole c("sécret\r\n");
    QString line;
    ASSERT_TRUE(c->ConsoleLine("Password:", line, true));
    EXPECT_EQ(line, QString::fromUtf8("sécret"));
    EXPECT_FALSE(c->ConsoleLine("Password:", line, true));
    EXPECT_TRUE(c->Console());
    // File dialogs cannot be shown.
    int filter = 1;
    EXPECT_TRUE(c->SaveFileName(nullptr, "&New Archive...", "/", "ZIP|*.zip", filter).isEmpty());
    EXPECT_NE(c.Written().find("kvzip: error: &New Archive...: this needs a display."), std::string::npos);
}

TEST(ConsoleSeamsTest, NoDisplayMeansNeitherVariableIsSet) {
    // The value is copied because setenv may invalidate getenv's pointer; the flag tells an unset
    // variable from an empty one.
    const auto keep = [](const char* name) {
        const char* v = std::getenv(name);
        return std::pair<std::string, bool>(v ? v : "", v != nullptr);
    };
    const auto display = keep("DISPLAY"), wayland = keep("WAYLAND_DISPLAY");
    // A null pointer unsets the variable. Empty counts as unset, and either variable alone is
    // enough for a display.
    const std::tuple<const char*, const char*, bool> cases[] = {
        {nullptr, nullptr, true}, {"", "", true}, {":0", nullptr, false}, {nullptr, "wayland-0", false}};
    for (const auto& [x, w, none] : cases) {
        x ? setenv("DISPLAY", x, 1) : unsetenv("DISPLAY");
        w ? setenv("WAYLAND_DISPLAY", w, 1) : unsetenv("WAYLAND_DISPLAY");
        EXPECT_EQ(NoDisplay(), none);
    }
    display.second ? setenv("DISPLAY", display.first.c_str(), 1) : unsetenv("DISPLAY");
    wayland.second ? setenv("WAYLAND_DISPLAY", wayland.first.c_str(), 1) : unsetenv("WAYLAND_DISPLAY");
}

} // namespace
} // namespace kv
