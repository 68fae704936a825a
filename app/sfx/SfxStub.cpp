// The self-extractor stub (installed as SFXS/QXSZIPSFX.DAT): extracts the archive behind its
// own program image. On a terminal, or with --console, it talks on the console; with a display
// it shows a small window; with neither it takes the answer that writes nothing (cancel before
// extracting, skip an existing file).
//
// Exit codes: 0 done, 1 cancelled, 2 an error (told as "SFX error <n>: ...").
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "app/sfx/SfxDialog.h"
#include "app/sfx/SfxExtractor.h"

namespace {

using namespace kv;

constexpr int kExitDone = 0;
constexpr int kExitCancelled = 1;
constexpr int kExitError = 2;

// The TSfxError number goes into the text on standard error alone; the value handed back is
// kExitError for any code, so callers can return it directly as the exit code.
int Fail(int code, const std::string& detail) {
    std::cerr << SfxErrorText(code, detail) << "\n";
    return kExitError;
}

// A yes/no question on the console; without a console, or at the end of input, the answer is no.
bool AskYes(bool interactive, const std::string& question) {
    if (!interactive) return false;
    std::cout << question << " [y/N] " << std::flush;
    std::string line;
    if (!std::getline(std::cin, line)) return false;
    // The line must match one of these four answers exactly, so "YES" or a "y" followed by a blank
    // counts as no, and so does an empty line.
    return line == "y" || line == "Y" || line == "yes" || line == "Yes";
}

std::string ReadSecret(bool interactive) {
    if (!interactive) return {};
    std::cout << "Password: " << std::flush;
    std::string line;
    // A failed read leaves the string empty, which the run takes as no password, so the result
    // needs no check.
    std::getline(std::cin, line);
    return line;
}

// Runs the command line after a successful extraction; false when it cannot be started.
bool RunAfter(const TSfxOptions& o, const std::string& destination, std::string& detail) {
    // Double quotes keep blanks together: "my tool" -x becomes two words, my tool and -x. The
    // program runs with the destination as its working folder and is waited for.
    return RunSfxCommand(SplitSfxCommandLine(o.CommandLine), destination, detail);
}

int RunConsole(const std::string& self, const TSfxPayload& payload, bool interactive) {
    const TSfxOptions& o = payload.Options;
    if (!o.Caption.empty()) std::cout << o.Caption << "\n";
    std::string destination, detail;
    // The folder is made before the question because the question names it; a refusal further down
    // therefore has to take a fresh temporary folder away again.
    if (!SfxDestination(o, destination, detail)) return Fail(sfxErrDestination, detail);
    if (!o.NoPrompt) {
        if (!o.HideFileList) {
            std::vector<std::string> names;
            if (!ListSfxArchive(self, payload, names, detail)) return Fail(sfxErrLibrary, detail);
            for (const std::string& n : names)
                std::cout << "  " << n << "\n";
        }
        if (!AskYes(interactive, "Extract the files to " + destination + "?")) {
            // A fresh temporary folder made for this run goes again.
            if (o.UnzipTo == sfxTempDir) ::rmdir(destination.c_str());
            return kExitCancelled;
        }
    }
    TSfxRun run;
    run.Destination = destination;
    run.FileConflict = o.FileConflict;
    run.AskOverwrite = [&](const std::string& path) { return AskYes(interactive, "Replace " + path + "?"); };
    run.AskPassword = [&] { return ReadSecret(interactive); };
    const int r = ExtractSfxArchive(self, payload, run);
    // Here 1 means cancelled although sfxErrOwnFile has the same number, so this test must stand
    // before the one that reports other non-zero values as errors.
    if (r == 1) return kExitCancelled;
    if (r != 0) return Fail(r, run.Detail);
    if (!RunAfter(o, destination, detail)) return Fail(sfxErrCommand, detail);
    if (o.ShowSuccess)
        std::cout << run.Written << " file(s) extracted to " << destination
                  << (run.Skipped ? ", " + std::to_string(run.Skipped) + " existing file(s) kept"
                                  : std::string())
                  << "\n";
    return kExitDone;
}

int RunWindow(int argc, char** argv, const std::string& self, const TSfxPayload& payload) {
    QApplication app(argc, argv);
    const TSfxOptions& o = payload.Options;
    const QString title = QString::fromStdString(o.Caption.empty() ? std::string("Kavelin ZIP") : o.Caption);
    std::string destination, detail;
    if (!SfxDestination(o, destination, detail)) {
        QMessageBox::critical(nullptr, title,
                              QString::fromStdString(SfxErrorText(sfxErrDestination, detail)));
        return kExitError;
    }
    std::vector<std::string> names;
    // Listing has to open the archive, so one that cannot be opened is reported before extraction
    // begins, with or without NoPrompt. The names themselves are used by the dialog.
    if (!ListSfxArchive(self, payload, names, detail)) {
        QMessageBox::critical(nullptr, title, QString::fromStdString(SfxErrorText(sfxErrLibrary, detail)));
        return kExitError;
    }
    int r = 0;
    std::string used = destination;
    if (o.NoPrompt) {
        TSfxRun run;
        run.Destination = destination;
        run.FileConflict = o.FileConflict;
        run.AskOverwrite = [&](const std::string& path) {
            return QMessageBox::question(nullptr, title,
                                         QString::fromStdString("Replace the existing file " + path + "?")) ==
                   QMessageBox::Yes;
        };
        r = ExtractSfxArchive(self, payload, run);
        // 0 and 1 stand for done and cancelled and get no error box; from 2 on the value is a
        // TSfxError that SfxErrorText can word.
        if (r > 1) QMessageBox::critical(nullptr, title, QString::fromStdString(SfxErrorText(r, run.Detail)));
    } else {
        TSfxDialog dialog(self, payload, destination, names);
        dialog.exec();
        r = dialog.Result();
        used = dialog.Destination();
        // The dialog may end with another folder than the temporary one made above. rmdir removes
        // a folder only when it is empty, so files in it would survive.
        if (o.UnzipTo == sfxTempDir && used != destination) ::rmdir(destination.c_str());
    }
    if (r == 1) return kExitCancelled;
    if (r != 0) return kExitError;
    if (!RunAfter(o, used, detail)) {
        QMessageBox::critical(nullptr, title, QString::fromStdString(SfxErrorText(sfxErrCommand, detail)));
        return kExitError;
    }
    if (o.ShowSuccess)
        QMessageBox::information(nullptr, title,
                                 QString::fromStdString("The files were extracted to " + used + "."));
    return kExitDone;
}

} // namespace

int main(int argc, char** argv) {
    try {
        bool console = ::isatty(STDIN_FILENO) != 0;
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], "--console") == 0) console = true;
        const char* display = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        const bool hasDisplay = (display && *display) || (wayland && *wayland);

        // The kernel's link to the running binary leads to the archive whatever name or working
        // folder the program was started with.
        const std::string self = "/proc/self/exe";
        TSfxPayload payload;
        int error = 0;
        std::string detail;
        if (!ReadSfxPayload(self, payload, error, detail)) return Fail(error, detail);
        // With neither terminal nor display the console path runs with interactive false. AskYes
        // then answers no, so a prompted run ends as cancelled and a NoPrompt run keeps the
        // existing files it asks about.
        if (console || !hasDisplay) return RunConsole(self, payload, console);
        return RunWindow(argc, argv, self, payload);
    } catch (const std::exception& e) {
        // An exception that left main would end the process through std::terminate instead of
        // giving the caller exit code 2.
        return Fail(sfxErrExtract, e.what());
    } catch (...) {
        return Fail(sfxErrExtract, "");
    }
}
