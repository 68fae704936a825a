// What the windows need from the desktop and the person in front of it: message boxes, file
// dialogs, starting programs, opening files, the clock and the screen. The program uses the
// desktop's own; tests install a scripted replacement (SetAppSeams), so every window runs
// without a display or a person.
#pragma once

#include <QDateTime>
#include <QSize>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <string>
#include <vector>

class QDialog;
class QWidget;

namespace kv {

enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation };
// mbYesNoCancelAll: Yes, No, Cancel, No to all, Yes to all (the overwrite question).
enum TMsgDlgButtons { mbOK, mbOKCancel, mbYesNo, mbYesNoCancel, mbYesNoCancelAll };
// Answers of a message box.
enum TModalResult { mrNone = 0, mrOk = 1, mrCancel = 2, mrYes = 6, mrNo = 7, mrNoToAll = 9, mrYesToAll = 10 };

class IAppSeams {
public:
    virtual ~IAppSeams() = default;
    // A modal message box; answers the button pressed.
    virtual int MessageBox(QWidget* parent, const QString& text, const QString& caption, TMsgDlgType type,
                           TMsgDlgButtons buttons) = 0;
    // File dialogs: empty when cancelled. FilterIndex is 1-based, in and out.
    virtual QString OpenFileName(QWidget* parent, const QString& title, const QString& dir,
                                 const QString& filter, int& filterIndex) = 0;
    virtual QString SaveFileName(QWidget* parent, const QString& title, const QString& dir,
                                 const QString& filter, int& filterIndex) = 0;
    // Starts Program with an argument vector (never through a shell). With Wait the call
    // returns when it ends and *ExitCode receives its exit code. False when it cannot start.
    virtual bool StartProgram(const std::string& program, const std::vector<std::string>& args,
                              const std::string& workDir, bool wait, int* exitCode) = 0;
    // Opens a file or folder with the desktop's default program.
    virtual bool OpenDocument(const std::string& path) = 0;
    // Opens a URL (a file:// URL of a copy) with the desktop's default program.
    virtual bool OpenURL(const QString& url) { return OpenDocument(url.toStdString()); }
    virtual QDateTime Now() = 0;
    // Milliseconds of a monotonic clock (elapsed times and speeds); not the time of day.
    virtual std::int64_t MonotonicMs();
    // The size of the screen the main window is on.
    virtual QSize ScreenSize() = 0;
    // Runs without a display: questions and pages are answered on the console.
    virtual bool Console() { return false; }
    // Shows Dialog modally; answers its result.
    virtual int ExecDialog(QDialog& dialog);
    // A line typed for Prompt on the console (Secret: not echoed). False at the end of the
    // input, and always for seams that show windows.
    virtual bool ConsoleLine(const QString& prompt, QString& line, bool secret) {
        (void)prompt, (void)line, (void)secret;
        return false;
    }
};

// The seams in force: those installed, else the window part's (WindowHooks), else the console's.
IAppSeams& AppSeams();
// Installs Seams (not owned); null goes back to the desktop's.
void SetAppSeams(IAppSeams* seams);

// What every process has without a window: starting programs, opening files with the
// desktop's default program, the system clock. Messages, questions and dialogs are left to
// the seams built on it (the console's, or the desktop's of the window part).
class TProcessSeams : public IAppSeams {
public:
    bool StartProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::string& workDir, bool wait, int* exitCode) override;
    bool OpenDocument(const std::string& path) override;
    QDateTime Now() override;
    QSize ScreenSize() override { return {1920, 1080}; }
};

// What the window part lends the program's core once it is loaded: the desktop's seams (the
// default while no others are installed), modal dialogs and the password page. Without them
// the core runs on the console's seams.
struct TWindowHooks {
    IAppSeams* Seams = nullptr;
    int (*ExecDialog)(QDialog& dialog) = nullptr;
    // The password page over Host: 1 typed (in App().lastpass), 0 cancelled, 2 a new
    // password's two typings differ.
    int (*PasswordPage)(QWidget* host, bool mustcheck) = nullptr;
};
void SetWindowHooks(const TWindowHooks& hooks);
const TWindowHooks& WindowHooks();

// Starts Program with Args through posix_spawn; without Wait the child is reaped in the
// background. Answers false when it cannot start.
bool SpawnProgram(const std::string& program, const std::vector<std::string>& args,
                  const std::string& workDir, bool wait, int* exitCode);

} // namespace kv
