// The seams of a run without a display: messages go to standard error as "kvzip: error: ...",
// questions read a line from standard input, and where the input has ended the answer that
// writes nothing over existing data is taken. File dialogs cannot be shown: they say so and
// answer as if cancelled.
#pragma once

#include <cstdio>

#include "app/AppSeams.h"

namespace kv {

// True when there is neither DISPLAY nor WAYLAND_DISPLAY: the program then runs on the
// offscreen platform with the console seams.
bool NoDisplay();

class TConsoleSeams : public TProcessSeams {
public:
    // In and Err are not owned; they stay open while the seams are in use.
    explicit TConsoleSeams(std::FILE* in = stdin, std::FILE* err = stderr);

    // mbOK: the text as a message. The other buttons ask: "y" yes (or OK), "n" no, "c" cancel
    // (where offered), "a" yes and "s" no to this and every later question (Yes to all and
    // No to all where the question offers them). An answer the buttons do not offer is asked
    // again. At the end of the input: No (No to all where offered), else Cancel, and the same
    // for every later question.
    int MessageBox(QWidget* parent, const QString& text, const QString& caption, TMsgDlgType type,
                   TMsgDlgButtons buttons) override;
    QString OpenFileName(QWidget* parent, const QString& title, const QString& dir, const QString& filter,
                         int& filterIndex) override;
    QString SaveFileName(QWidget* parent, const QString& title, const QString& dir, const QString& filter,
                         int& filterIndex) override;
    bool Console() override { return true; }
    bool ConsoleLine(const QString& prompt, QString& line, bool secret) override;

    // Writes "kvzip: error: Text" (lines of Text joined into one).
    void Error(const QString& text);

private:
    // Reads one line without its line end; false at the end of the input.
    bool ReadLine(std::string& line, bool secret);
    void Write(const QString& text);

    std::FILE* fIn;
    std::FILE* fErr;
    int fToAll = mrNone; // mrYes or mrNo after "a" or "s"
};

// Text as one console line: its lines (ended by LF or CR) joined, ": " after a line that
// ends without a stop.
QString ConsoleText(const QString& text);

} // namespace kv
