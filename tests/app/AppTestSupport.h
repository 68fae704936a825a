// Helpers of the program's tests: one application object on the offscreen platform, scripted
// seams, and a private registry and program folder per test.
#pragma once

#include <QApplication>
#include <QDialog>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/AppSeams.h"
#include "app/ExceptionGuard.h"
#include "app/KvApplication.h"
#include "app/Utils.h"
#include "tests/support/TestSupport.h"

namespace kv::test {

inline QApplication& EnsureQApp() {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "kvapp_tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app) app = new TKvApplication(argc, argv);
    return *app;
}

// Scripted answers and a record of what the windows asked for.
class TFakeSeams : public IAppSeams {
public:
    struct TMessage {
        QString text, caption;
        TMsgDlgType type;
        TMsgDlgButtons buttons;
    };
    struct TStart {
        std::string program;
        std::vector<std::string> args;
        bool wait;
    };

    std::deque<int> answers;   // message-box answers in order; mrOk when none is left
    std::deque<QString> files; // file-dialog answers in order; cancelled when none is left
    std::vector<TMessage> messages;
    std::vector<TStart> started;
    std::vector<std::string> opened;
    // Answers a modal window shown through ExecDialog; without one the window is dismissed
    // as by Esc.
    std::function<void(QDialog&)> dialogScript;
    std::vector<QString> dialogs; // object names of the windows shown
    bool startSucceeds = true;
    QSize screen{1920, 1080};
    QDateTime now = QDateTime(QDate(2015, 6, 1), QTime(12, 0));

    int ExecDialog(QDialog& dialog) override {
        dialogs.push_back(dialog.objectName());
        if (dialogScript)
            dialogScript(dialog);
        else
            dialog.reject();
        return dialog.result();
    }
    int MessageBox(QWidget*, const QString& text, const QString& caption, TMsgDlgType type,
                   TMsgDlgButtons buttons) override {
        messages.push_back({text, caption, type, buttons});
        if (answers.empty()) return mrOk;
        const int a = answers.front();
        answers.pop_front();
        return a;
    }
    QString OpenFileName(QWidget*, const QString&, const QString&, const QString&, int&) override {
        return Next();
    }
    QString SaveFileName(QWidget*, const QString&, const QString&, const QString&, int&) override {
        return Next();
    }
    bool StartProgram(const std::string& program, const std::vector<std::string>& args, const std::string&,
                      bool wait, int* exitCode) override {
        started.push_back({program, args, wait});
        if (exitCode) *exitCode = 0;
        return startSucceeds;
    }
    bool OpenDocument(const std::string& path) override {
        opened.push_back(path);
        return true;
    }
    QDateTime Now() override { return now; }
    // The monotonic clock: the real one while negative.
    std::int64_t monotonic = -1;
    std::int64_t MonotonicMs() override { return monotonic >= 0 ? monotonic : IAppSeams::MonotonicMs(); }
    QSize ScreenSize() override { return screen; }

private:
    QString Next() {
        if (files.empty()) return {};
        const QString f = files.front();
        files.pop_front();
        return f;
    }
};

// A private registry folder, program folder and fresh shared state for one test; the fake
// seams are installed while it lives.
class TAppSandbox {
public:
    TAppSandbox() {
        EnsureQApp();
        ResetAppState();
        Keep("KVZIP_REGISTRY_DIR", fTemp.Str() + "/registry");
        Keep("KVZIP_PROGRAM_DIR", fTemp.Str() + "/program");
        Keep("HOME", fTemp.Str() + "/home");
        Keep("XDG_DOCUMENTS_DIR", fTemp.Str() + "/home/Documents");
        // The per-user folder of the selection list and the mail outbox are private too.
        Keep("XDG_RUNTIME_DIR", fTemp.Str() + "/run");
        Keep("XDG_CACHE_HOME", fTemp.Str() + "/cache");
        Keep("XDG_DATA_HOME", fTemp.Str() + "/data");
        Keep("XDG_CONFIG_HOME", fTemp.Str() + "/config");
        std::filesystem::create_directories(fTemp.Path() / "run");
        std::filesystem::permissions(fTemp.Path() / "run", std::filesystem::perms::owner_all);
        std::filesystem::create_directories(fTemp.Path() / "program");
        SetAppSeams(&seams);
    }
    ~TAppSandbox() {
        SetAppSeams(nullptr);
        for (const auto& [name, value] : fSaved) {
            if (value.second)
                setenv(name.c_str(), value.first.c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        ResetAppState();
    }
    TAppSandbox(const TAppSandbox&) = delete;
    TAppSandbox& operator=(const TAppSandbox&) = delete;

    std::string ProgramDir() const { return fTemp.Str() + "/program"; }
    const TTempFolder& Temp() const { return fTemp; }
    // Sets an environment variable for the sandbox's lifetime.
    void Keep(const std::string& name, const std::string& value) {
        if (!fSaved.count(name)) {
            const char* old = std::getenv(name.c_str());
            fSaved[name] = {old ? old : "", old != nullptr};
        }
        setenv(name.c_str(), value.c_str(), 1);
    }

    TFakeSeams seams;

private:
    TTempFolder fTemp;
    std::map<std::string, std::pair<std::string, bool>> fSaved;
};

} // namespace kv::test
