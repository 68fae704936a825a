/*
 * Decides which IAppSeams object answers for the process and starts child programs through
 * posix_spawn. AppSeams() looks up its answer again at each call, from the globals set by
 * SetAppSeams and SetWindowHooks, so a newly installed object takes effect at the next call.
 * StartProgram and OpenDocument both end in SpawnProgram, which either leaves the child to a
 * reaping thread or polls it while the interface runs.
 */
#include "app/AppSeams.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "engine/nbkBase.h"

extern char** environ;

namespace kv {

namespace {
IAppSeams* gSeams = nullptr;
TWindowHooks gHooks;
} // namespace

// The seams of a process that has installed none: messages on standard error, every question
// answered the way that writes nothing, no dialog.
class TNoWindowSeams : public TProcessSeams {
public:
    int MessageBox(QWidget*, const QString& text, const QString&, TMsgDlgType,
                   TMsgDlgButtons buttons) override {
        std::fprintf(stderr, "kvzip: %s\n", text.toUtf8().constData());
        // A box with Yes and No answers mrNo even when it also has Cancel: mbYesNoCancel gives 7,
        // not 2.
        return buttons == mbOK ? mrOk : buttons == mbOKCancel ? mrCancel : mrNo;
    }
    QString OpenFileName(QWidget*, const QString&, const QString&, const QString&, int&) override {
        return {};
    }
    QString SaveFileName(QWidget*, const QString&, const QString&, const QString&, int&) override {
        return {};
    }
};

IAppSeams& AppSeams() {
    static TNoWindowSeams none;
    return gSeams ? *gSeams : gHooks.Seams ? *gHooks.Seams : none;
}

void SetAppSeams(IAppSeams* seams) {
    gSeams = seams;
}

void SetWindowHooks(const TWindowHooks& hooks) {
    gHooks = hooks;
}

const TWindowHooks& WindowHooks() {
    return gHooks;
}

bool SpawnProgram(const std::string& program, const std::vector<std::string>& args,
                  const std::string& workDir, bool wait, int* exitCode) {
    std::vector<char*> argv;
    // posix_spawn wants char* entries; these point into program and args, so both must stay
    // unchanged until the spawn call returns.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The directory changes in the child alone; the parent keeps its own.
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
        // A child that has ended stays a zombie until it is waited for, so a detached thread does
        // that. It takes pid by value because this frame may be gone by then.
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
    // A child that calls exit(3) gives 3; one ended by a signal has no exit code and gives -1.
    if (exitCode) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

bool TProcessSeams::StartProgram(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& workDir, bool wait, int* exitCode) {
    return SpawnProgram(program, args, workDir, wait, exitCode);
}

bool TProcessSeams::OpenDocument(const std::string& path) {
    // True means that xdg-open was started; whether it could open path is not known here.
    return SpawnProgram("xdg-open", {path}, {}, false, nullptr);
}

int IAppSeams::ExecDialog(QDialog& dialog) {
    // 0 equals QDialog::Rejected, so without the hook a dialog counts as dismissed.
    return gHooks.ExecDialog ? gHooks.ExecDialog(dialog) : 0;
}

std::int64_t IAppSeams::MonotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QDateTime TProcessSeams::Now() {
    return QDateTime::currentDateTime();
}

} // namespace kv
