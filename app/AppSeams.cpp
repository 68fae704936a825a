#include "app/AppSeams.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QScreen>
#include <chrono>
#include <thread>

#include "engine/nbkBase.h"

extern char** environ;

namespace kv {

namespace {
IAppSeams* gSeams = nullptr;

// Qt's file dialog filter uses ";;" between entries and blanks between patterns, where the
// program's filters use "|" and ";".
QString QtFilter(const QString& filter, QStringList* entries) {
    const QStringList parts = filter.split('|');
    QStringList out;
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QString patterns = parts[i + 1];
        patterns.replace(';', ' ');
        out << parts[i] + " (" + patterns.trimmed() + ")";
    }
    *entries = out;
    return out.join(";;");
}

QString RunFileDialog(bool save, QWidget* parent, const QString& title, const QString& dir,
                      const QString& filter, int& filterIndex) {
    QStringList entries;
    const QString qtFilter = QtFilter(filter, &entries);
    QString selected =
        filterIndex >= 1 && filterIndex <= entries.size() ? entries[filterIndex - 1] : QString();
    const QString name = save ? QFileDialog::getSaveFileName(parent, title, dir, qtFilter, &selected)
                              : QFileDialog::getOpenFileName(parent, title, dir, qtFilter, &selected);
    const int index = static_cast<int>(entries.indexOf(selected));
    if (index >= 0) filterIndex = index + 1;
    return name;
}
} // namespace

IAppSeams& AppSeams() {
    static TDesktopSeams desktop;
    return gSeams ? *gSeams : desktop;
}

void SetAppSeams(IAppSeams* seams) {
    gSeams = seams;
}

int TDesktopSeams::MessageBox(QWidget* parent, const QString& text, const QString& caption, TMsgDlgType type,
                              TMsgDlgButtons buttons) {
    QMessageBox box(parent);
    box.setWindowTitle(caption);
    box.setText(text);
    switch (type) {
    case mtWarning: box.setIcon(QMessageBox::Warning); break;
    case mtError: box.setIcon(QMessageBox::Critical); break;
    case mtInformation: box.setIcon(QMessageBox::Information); break;
    case mtConfirmation: box.setIcon(QMessageBox::Question); break;
    }
    switch (buttons) {
    case mbOK: box.setStandardButtons(QMessageBox::Ok); break;
    case mbOKCancel: box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel); break;
    case mbYesNo: box.setStandardButtons(QMessageBox::Yes | QMessageBox::No); break;
    case mbYesNoCancel:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        break;
    case mbYesNoCancelAll:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel |
                               QMessageBox::NoToAll | QMessageBox::YesToAll);
        break;
    }
    switch (box.exec()) {
    case QMessageBox::Ok: return mrOk;
    case QMessageBox::Yes: return mrYes;
    case QMessageBox::No: return mrNo;
    case QMessageBox::NoToAll: return mrNoToAll;
    case QMessageBox::YesToAll: return mrYesToAll;
    default: return mrCancel;
    }
}

QString TDesktopSeams::OpenFileName(QWidget* parent, const QString& title, const QString& dir,
                                    const QString& filter, int& filterIndex) {
    return RunFileDialog(false, parent, title, dir, filter, filterIndex);
}

QString TDesktopSeams::SaveFileName(QWidget* parent, const QString& title, const QString& dir,
                                    const QString& filter, int& filterIndex) {
    return RunFileDialog(true, parent, title, dir, filter, filterIndex);
}

bool SpawnProgram(const std::string& program, const std::vector<std::string>& args,
                  const std::string& workDir, bool wait, int* exitCode) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    pid_t pid = 0;
    // A name without '/' is looked up on PATH (the desktop's own tools such as xdg-open);
    // the program's siblings are always given with their full path.
    const int rc = program.find('/') == std::string::npos
                       ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ)
                       : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    if (!wait) {
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        return true;
    }
    // The interface keeps answering while the program runs.
    int status = 0;
    while (true) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return false;
        Application_ProcessMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

bool TDesktopSeams::StartProgram(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& workDir, bool wait, int* exitCode) {
    return SpawnProgram(program, args, workDir, wait, exitCode);
}

bool TDesktopSeams::OpenDocument(const std::string& path) {
    return SpawnProgram("xdg-open", {path}, {}, false, nullptr);
}

int IAppSeams::ExecDialog(QDialog& dialog) {
    return dialog.exec();
}

std::int64_t IAppSeams::MonotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QDateTime TDesktopSeams::Now() {
    return QDateTime::currentDateTime();
}

QSize TDesktopSeams::ScreenSize() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->size() : QSize(1920, 1080);
}

} // namespace kv
