/*
 * Answers the program's questions and messages over two C streams instead of windows. Text is
 * flattened to one line by ConsoleText, written as UTF-8 and flushed at once, so a prompt is
 * visible before ReadLine blocks for the reply. MessageBox keeps a reply meant for later questions
 * in fToAll and from then on answers without reading; ConsoleLine ignores that state and reads
 * each time. The file dialogs report an error and return an empty name.
 */
#include "app/ConsoleSeams.h"

#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kv {

bool NoDisplay() {
    // A variable that is set but empty counts as not set.
    const auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v && *v;
    };
    return !set("DISPLAY") && !set("WAYLAND_DISPLAY");
}

QString ConsoleText(const QString& text) {
    QString out;
    QString flat = text;
    // CR LF turns into two line breaks here; the empty piece between them is skipped below.
    flat.replace('\r', '\n');
    for (QString line : flat.split('\n')) {
        line = line.trimmed();
        if (line.isEmpty()) continue;
        if (!out.isEmpty()) {
            const QChar last = out.back();
            // "Cannot open\nDisk full." becomes "Cannot open: Disk full.", while "Failed.\nRetry?"
            // becomes "Failed. Retry?".
            out += last == '.' || last == '?' || last == '!' || last == ':' ? " " : ": ";
        }
        out += line;
    }
    return out;
}

TConsoleSeams::TConsoleSeams(std::FILE* in, std::FILE* err) : fIn(in), fErr(err) {}

void TConsoleSeams::Write(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), fErr);
    std::fflush(fErr);
}

void TConsoleSeams::Error(const QString& text) {
    Write("kvzip: error: " + ConsoleText(text) + "\n");
}

bool TConsoleSeams::ReadLine(std::string& line, bool secret) {
    line.clear();
    // A password is not echoed on a terminal.
    const int fd = fileno(fIn);
    termios saved{};
    // tcgetattr comes last, so hide is true only when saved holds the settings to restore; piped
    // input is read unchanged.
    const bool hide = secret && fd >= 0 && isatty(fd) && tcgetattr(fd, &saved) == 0;
    if (hide) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    bool got = false;
    int c;
    // One byte is enough to set got, so an empty line and a last line without a line end both
    // count as read.
    while ((c = std::fgetc(fIn)) != EOF) {
        got = true;
        if (c == '\n') break;
        line += static_cast<char>(c);
    }
    if (hide) {
        tcsetattr(fd, TCSAFLUSH, &saved);
        // The user's Enter was not echoed, so the line is ended here.
        Write("\n");
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return got;
}

int TConsoleSeams::MessageBox(QWidget*, const QString& text, const QString&, TMsgDlgType type,
                              TMsgDlgButtons buttons) {
    if (buttons == mbOK) {
        switch (type) {
        case mtError: Error(text); break;
        case mtWarning: Write("kvzip: warning: " + ConsoleText(text) + "\n"); break;
        default: Write("kvzip: " + ConsoleText(text) + "\n"); break;
        }
        return mrOk;
    }
    const bool toAll = buttons == mbYesNoCancelAll; // the question itself offers "to all"
    const bool yesNo = buttons == mbYesNo || buttons == mbYesNoCancel || toAll;
    const bool cancel = buttons == mbYesNoCancel || buttons == mbOKCancel || toAll;
    const int yes = yesNo ? mrYes : mrOk;
    // At the end of the input: No, for every later question too.
    const int safe = toAll ? mrNoToAll : yesNo ? mrNo : mrCancel;
    const QString choices = yesNo ? (cancel ? "[y/n/a/s/c]" : "[y/n/a/s]") : "[y/c]";
    const QString question = "kvzip: " + ConsoleText(text) + " " + choices + " ";
    if (fToAll != mrNone) {
        // The question is still printed with the remembered answer, which keeps the output
        // complete.
        Write(question + (fToAll == mrYes ? "a" : "s") + "\n");
        if (toAll) return fToAll == mrYes ? mrYesToAll : mrNoToAll;
        // After "s", a Yes/No question gets mrNo, but an OK/Cancel question has no No and gets
        // mrCancel.
        return fToAll == mrYes ? yes : yesNo ? mrNo : mrCancel;
    }
    while (true) {
        Write(question);
        std::string line;
        if (!ReadLine(line, false)) {
            Write("\n");
            fToAll = mrNo;
            return safe;
        }
        const QString a = QString::fromUtf8(line).trimmed().toLower();
        if (a == "y" || a == "yes") return yes;
        if (a == "c" && cancel) return mrCancel;
        // With OK/Cancel, "n", "a" and "s" fall through and the question is asked again.
        if (yesNo) {
            if (a == "n" || a == "no") return mrNo;
            if (a == "a") {
                fToAll = mrYes;
                return toAll ? mrYesToAll : mrYes;
            }
            if (a == "s") {
                fToAll = mrNo;
                return toAll ? mrNoToAll : mrNo;
            }
        }
    }
}

QString TConsoleSeams::OpenFileName(QWidget*, const QString& title, const QString&, const QString&, int&) {
    Error(ConsoleText(title) + ": this needs a display.");
    return {};
}

QString TConsoleSeams::SaveFileName(QWidget*, const QString& title, const QString&, const QString&, int&) {
    Error(ConsoleText(title) + ": this needs a display.");
    return {};
}

bool TConsoleSeams::ConsoleLine(const QString& prompt, QString& line, bool secret) {
    Write("kvzip: " + ConsoleText(prompt) + " ");
    std::string bytes;
    if (!ReadLine(bytes, secret)) {
        Write("\n");
        return false;
    }
    line = QString::fromUtf8(bytes);
    return true;
}

} // namespace kv
