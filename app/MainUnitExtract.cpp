// The program's extraction: ExtractFiles and the reader it makes, the readers' and the 7-Zip
// component's event handlers, and the summary of the operation.
//
// The engine runs on the operation runner's worker thread. Its events arrive there: progress
// and begin events post what the window shows (coalesced, never waiting); every event that
// reads or changes the shared state, or asks the user, runs its body on the window's thread
// while the worker waits. Cancel reaches a component at its next event through the runner.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "app/AppSeams.h"
#include "app/AskPassword.h"
#include "app/ExceptionGuard.h"
#include "app/MainRoad.h"
#include "app/MainUnitSets.h"
#include "app/OperationMessage.h"
#include "app/OperationRunner.h"
#include "app/QXStrings.h"
#include "app/Utils.h"
#include "app/windows/ArchiveUnit.h"
#include "engine/nbkBaseUtils.h"
#include "engine/nbkGbls.h"
#include "engine/nbkUnBase.h"
#include "engine/nbkregister.h"
#include "formats/nbkFormatTable.h"
#include "formats/nbkFormatUnits.h"

namespace kv {

namespace {

// The entry being processed, shown in the progress window (window's thread only).
std::string currentfilename;
int oldprogressbyfile = -1;
// The 7-Zip component asked for a password during the running extraction, and the user
// refused to give one.
bool sevenZipAsked = false;
bool sevenZipRefused = false;
// How often a password that opens nothing is asked again (the engine readers' count).
constexpr int kPasswordAttempts = 3;

// Message texts. The keys are the texts the translations are filed under; where a key gives
// advice that does not hold here, the English text shown is this system's own.
constexpr const char* kMsgCreateKey =
    ".\r\rPossible reasons: File in use, disk full or no write permissions.\rPlease check if you have "
    "permissions to write to this folder.\r\rVista users:\rIn Microsoft Vista, writing to certain folders is "
    "not allowed (i.e. C:\\Program Files).\rYou will need to start %APPNAME% as Administrator. If you are "
    "extracting files you\rcan use drag and drop from %APPNAME% main interface to extract files to that "
    "folder.";
constexpr const char* kMsgCreateText =
    ".\r\rPossible reasons: File in use, disk full or no write permissions.\rPlease check if you have "
    "permissions to write to this folder.\r\rSome folders (such as system folders) cannot be written with "
    "your user's rights.\rExtract into a folder of your own, for example your home or documents folder.";
constexpr const char* kMsgBadPassword = "Error: The password is incorrect.";
constexpr const char* kMsgNoFolder = "Folder not specified.";

// The translation of Key, or Text where the language has none of its own (the text shown
// then is the key, with its advice to start the program elevated).
QString Worded(const char* key, const char* text) {
    const QString t = LoadResString(key);
    if (!t.contains("Vista") && !t.contains("Administrator")) return t;
    QString own = QString::fromUtf8(text);
    own.replace("%APPNAME%", QString::fromUtf8(BrandNameLong));
    return own;
}

QString Tr(const char* english) {
    return LoadResString(english);
}

// The question after a file could not be created or written (25235, 25136).
QString CreateFailedText(const std::string& fn) {
    return Tr("Error creating destination file ") + "\"" + QString::fromStdString(fn) + "\"" +
           Worded(kMsgCreateKey, kMsgCreateText) + "\r\n" + Tr("Continue?");
}

// A file's line of the overwrite question: size and modification time, empty when the file
// cannot be opened.
std::string DiskFileLine(const std::string& name) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!ok) return {};
    return frmt(std::to_string(st.st_size)) + " " + Tr("bytes").toStdString() + ", " +
           fdatetime(UnixToLocalDateTime(st.st_mtime));
}

// The entry's line: the reader's current entry, its size and date.
std::string EntryLine(TObject* sender) {
    auto* c = dynamic_cast<TZipCommon*>(sender);
    std::int64_t size = 0;
    TDateTime date = nbkConvertDate(0);
    if (c) {
        size = c->UnpackedSize;
        if (auto* r = dynamic_cast<TDecompressClass*>(c); r && r->EntryDosDate != 0)
            date = nbkConvertDate(r->EntryDosDate);
        else if (c->Date != 0)
            date = c->Date;
    }
    return frmt(std::to_string(size)) + " " + Tr("bytes").toStdString() + ", " + fdatetime(date);
}

// Runs Fn on the window's thread later when called from an operation's worker (coalesced
// under Key), at once otherwise.
void Later(int key, std::function<void()> fn) {
    TOperationRunner* r = TOperationRunner::Current();
    if (r && !TOperationRunner::OnWindowThread())
        r->Post(key, std::move(fn));
    else
        fn();
}

// The worker's view of Cancel: true once the user cancelled the running operation.
bool RunnerCancelled() {
    const TOperationRunner* r = TOperationRunner::Current();
    return r && r->Cancelled();
}

// A handler's decision that the operation ends: the window's flag, and the runner's so the
// worker learns it at its next event.
void StopOperation() {
    App().arc_working = false;
    if (TOperationRunner* r = TOperationRunner::Current()) r->Cancel();
}

bool FileExists(const std::string& name) {
    struct stat st {};
    return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether two names reach one file.
bool SameFileOnDisk(const std::string& a, const std::string& b) {
    struct stat x {
    }, y{};
    return !a.empty() && !b.empty() && ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 &&
           x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

} // namespace

// ---------------------------------------------------------------------------
// Cancel, the remembered password

void TMainRoad::CancelComponents() {
    // A component on a worker thread reads the runner's flag at its next event instead.
    if (TOperationRunner::Busy()) return;
    if (ExtractComponent) ExtractComponent->SetCancel(true);
    if (SevenZip1) SevenZip1->FCancel = true;
}

void TMainRoad::WipeLastPass() {
    WipeRememberedPassword();
}

// ---------------------------------------------------------------------------
// The summary

void TMainRoad::RecordFailure(const std::string& name, std::int32_t code, const std::string& reason) {
    std::string shown = name.empty() ? _ExtractFileName(fExtractFile) : name;
    const std::string base = _AppendDirTail(fExtractTarget);
    if (!fExtractTarget.empty() && shown.size() > base.size() && shown.compare(0, base.size(), base) == 0)
        shown.erase(0, base.size());
    const std::lock_guard<std::mutex> lock(fSummaryLock);
    if (code == kErrUserCanceled) LastSummary.Cancelled = true;
    LastSummary.Fail(shown, code, reason);
}

void TMainRoad::ForgetFailure(const std::string& name) {
    {
        // Every entry that passes comes here: with nothing failed there is nothing to take back.
        const std::lock_guard<std::mutex> lock(fSummaryLock);
        if (LastSummary.Failed.empty()) return;
    }
    std::string shown = name;
    const std::string base = _AppendDirTail(fExtractTarget);
    if (!fExtractTarget.empty() && shown.size() > base.size() && shown.compare(0, base.size(), base) == 0)
        shown.erase(0, base.size());
    const std::lock_guard<std::mutex> lock(fSummaryLock);
    auto& f = LastSummary.Failed;
    f.erase(std::remove_if(f.begin(), f.end(), [&](const TFailedEntry& e) { return e.Name == shown; }),
            f.end());
}

void TMainRoad::TellSummary() {
    const TOperationSummary& s = LastSummary;
    if (fHost.ProgressShown()) fHost.SetStatus(s.ResultLine(), s.FailureLines().join("\n"));
    if (s.Ok()) return;
    App().error = 1;
    // The window's user who cancelled needs no box to be told so: the result line says it.
    const bool onlyCancelled = std::all_of(s.Failed.begin(), s.Failed.end(),
                                           [](const TFailedEntry& f) { return f.Code == kErrUserCanceled; });
    if (s.Cancelled && onlyCancelled && !AppSeams().Console()) return;
    if (s.Failed.empty()) {
        SendMsg(s.ResultLine(), mtError, mbOK);
        return;
    }
    if (AppSeams().Console()) {
        for (const QString& line : s.FailureLines())
            SendMsg(line, mtError, mbOK);
        return;
    }
    SendMsg(s.ResultLine() + "\r\r" + s.FailureLines().join("\r"), mtError, mbOK);
}

// ---------------------------------------------------------------------------
// ExtractFiles

bool TMainRoad::prepareextcomp(const std::string& filename) {
    // The previous reader goes before the next is made.
    ExtractComponent.reset();
    const TFormatRow* row = FormatForArchive(filename);
    if (!row || !row->MakeReader) return false;
    ExtractComponent = row->MakeReader();
    if (!ExtractComponent) return false;
    TDecompressClass& c = *ExtractComponent;
    c.OnError = [this](TObject* s, const std::string& fn, const std::string& ex, const std::string& vol,
                       std::int32_t code) { UnARcError(s, fn, ex, vol, code); };
    c.OnGetPassword = [this](TObject* s, const std::string& fn, std::string& pw, TSeedKeyRecord& hk,
                             TSeedKeyRecord& dk, bool& again) { UnARCGetPassword(s, fn, pw, hk, dk, again); };
    c.OnProgress = [this](TObject* s, std::uint8_t byFile, std::uint8_t byArchive) {
        ArcProgress(s, byFile, byArchive);
    };
    c.OnBegin = [this](TObject* s, const std::string& fn, std::int32_t n, bool& extract) {
        UnArcBegin(s, fn, n, extract);
    };
    c.OnFileExists = [this](TObject* s, const std::string& fn, std::string& nfn, TOverwriteMode& mode) {
        UnArcFileExists(s, fn, nfn, mode);
    };
    c.OnNextVolume = [this](TObject* s, std::string& vol, std::int32_t id, bool exists, bool& cancel) {
        ArcNextVolume(s, vol, id, exists, cancel);
    };
    // Every entry's end: a failed one is recorded even where its reader told no number; one
    // opened after a wrong password is no failure.
    c.OnEnd = [this](TObject*, const std::string& fn, bool passed) {
        if (passed)
            ForgetFailure(fn);
        else
            RecordFailure(fn, kErrCrc, WordedEngineError(kErrCrc));
    };
    fExtractRow = row;
    return true;
}

void TMainRoad::BindSevenZipHandlers() {
    TSevenZip& sz = *SevenZip1;
    sz.OnBegin = [this](TSevenZip* s, std::uint8_t mode, const std::string& fn, const std::string& dest,
                        bool& proceed) { SevenZip1Begin(s, mode, fn, dest, proceed); };
    sz.OnPassword = [this](TSevenZip* s, const std::string& fn, std::string& pw) {
        SevenZip1Password(s, fn, pw);
    };
    sz.OnProgress = [this](TSevenZip* s, std::uint8_t file, std::uint8_t total, bool& cancel) {
        SevenZip1Progress(s, file, total, cancel);
    };
    // Each item the library or the component did not write, with the library's reason.
    sz.OnEnd = [this](TSevenZip* s, const std::string& fn, std::uint8_t result) {
        if (result == 0) return;
        const std::string reason = result == kResultNotWritten && !s->ItemFailure.empty()
                                       ? s->ItemFailure
                                       : SevenZipResultText(result);
        RecordFailure(fn, 0, reason);
    };
}

void TMainRoad::ExtractFiles(const std::string& filename, const std::string& destination,
                             const std::vector<std::string>& filespec, bool overwrite, bool usefolders,
                             bool openfolder, const std::string& curdir) {
    TAppState& app = App();
    // One archive operation at a time.
    if (app.arc_working || TOperationRunner::Busy()) {
        app.error = 1;
        return;
    }
    // A FIFO, a device or a socket is not opened: reading one may wait forever.
    if (IsSpecialFile(filename)) {
        SendMsg(QString::fromStdString(SpecialFileMessage(filename)), mtError, mbOK);
        app.error = 1;
        return;
    }
    // An empty target would be the working folder: refused.
    if (destination.empty()) {
        SendMsg(Tr(kMsgNoFolder), mtError, mbOK);
        app.error = 1;
        return;
    }
    // An item that is not there (gone since it was listed) is said so by name.
    struct stat there {};
    if (::stat(filename.c_str(), &there) != 0) {
        LastSummary.Clear();
        LastSummary.Fail(filename, kErrFileNotFound, WordedEngineError(kErrFileNotFound));
        SendMsg(LoadResString("File not found") + "\r\r" + QString::fromStdString(filename), mtError, mbOK);
        app.error = 1;
        return;
    }
    app.arc_working = true;
    struct TWorking {
        ~TWorking() { App().arc_working = false; }
    } working;
    app.extractall = overwrite ? 1 : 0;
    LastSummary.Clear();
    fExtractTarget = destination;
    fPasswordAsked = false;
    fPasswordWrong = false;

    // Recent extraction folders.
    std::string d = destination;
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    const std::string temp = _AppendDirTail(app.tempw);
    if (app.tempw.empty() || _AppendDirTail(d).compare(0, temp.size(), temp) != 0) {
        auto& e = app.EDir;
        std::size_t found = e.size();
        for (std::size_t j = 0; j < e.size(); ++j)
            if (e[j] == d) {
                found = j;
                break;
            }
        const std::size_t last = found < e.size() ? found : e.size() - 1;
        for (std::size_t j = last; j > 0; --j)
            e[j] = e[j - 1];
        e[0] = d;
    }

    StartTime = AppSeams().MonotonicMs();
    oldprogressbyfile = -1;
    std::error_code ec;
    std::filesystem::create_directories(destination, ec);
    const std::string startDir = curdir == "/" ? std::string() : curdir;
    fExtractFile = filename;

    const std::string ext = down(_ExtractFileExt(filename));
    // The first part of a set the 7-Zip library numbers behind the whole name ("x.7z.001").
    int partNumber = 0;
    const TFormatView* numbered = NumberedSetOf(filename, &partNumber);
    const bool sevenZipNumbered = numbered && numbered->Name == "7z" && partNumber == 1;
    bool reader = !sevenZipNumbered && prepareextcomp(filename);
    const TFormatRow* row = reader ? fExtractRow : FormatForArchive(filename);
    bool sevenZip =
        !reader && (sevenZipNumbered || issevenzipext(ext) || (row && row->Binding == fbSevenZip));
    if (!reader && !sevenZip && FileExists(filename)) {
        // A self-extracting file of a 7-Zip format.
        TSevenZip probe;
        probe.DLLDir = SevenZip1->DLLDir;
        sevenZip = probe.IsSFXArchive(filename);
    }
    if (!reader && !sevenZip) {
        fExtractRow = nullptr;
        LastSummary.Fail(filename, 0, LoadResString(kMsgCannotOpen).toStdString());
        QString text = LoadResString(kMsgCannotOpen);
        SendMsg(text + "\r\r" + QString::fromStdString(filename), mtError, mbOK);
        app.error = 1;
        return;
    }

    TOperationRunner runner;
    if (sevenZip) {
        fExtractRow = row;
        ExtractSevenZip(runner, filename, destination, filespec, usefolders, startDir);
    } else {
        TDecompressClass& c = *ExtractComponent;
        c.SetArchiveFile(filename);
        c.SetExtractDir(destination);
        c.UseStoredDirs = usefolders;
        c.CreateStoredDirs = usefolders;
        c.ConfirmOverwrites = !overwrite;
        c.OverwriteMode = omOverwrite;
        c.SetFileSpec(filespec.empty() ? std::vector<std::string>{"*.*"} : filespec);
        c.RecurseDirs = true;
        c.StartDir = startDir;
        c.SetPasswords({});
        c.SetPassword({});
        c.CanUac = app.uacenabled;
        std::int32_t written = 0;
        runner.Run([&c, &written] { written = c.Extract(); });
        LastSummary.Written = written;
        if (RunnerCancelled() || c.Cancel()) LastSummary.Cancelled = true;
    }
    TellSummary();

    app.arc_working = false;
    if (app.error == 0 && openfolder) AppSeams().OpenDocument(destination);
}

// The 7-Zip road. A compressed TAR is taken apart in two steps: its outer layer into a private
// folder, then the TAR into the target.
void TMainRoad::ExtractSevenZip(TOperationRunner& runner, const std::string& filename,
                                const std::string& destination, const std::vector<std::string>& filespec,
                                bool usefolders, const std::string& startDir) {
    TAppState& app = App();
    TSevenZip& sz = *SevenZip1;
    BindSevenZipHandlers();
    std::string archive = filename;
    std::string outerFolder;
    struct TFolder {
        std::string& dir;
        ~TFolder() {
            if (!dir.empty()) DeleteDir(dir);
        }
    } outer{outerFolder};
    // Whether the library could open the last archive it was given.
    bool opened = true;
    const auto run = [&](const std::string& name, const std::string& base,
                         const std::vector<std::string>& spec, bool folders, const std::string& start) {
        sz.SetFileName(name);
        sz.FileSpec = spec;
        sz.ExtractBaseDir = base;
        sz.UseFolderNames = folders;
        sz.FStartDir = start;
        sz.LastFileName.clear();
        sz.SetCanUac(app.uacenabled);
        // Opening reads the whole catalogue of a large archive: on the worker too.
        runner.Run([&sz, &opened] {
            opened = sz.OpenArchive(false);
            sz.Extract();
        });
        sz.Close();
    };
    // A compressed file whose content begins with a TAR header, whatever its name.
    if (RouteArchive(filename).TarInside) {
        std::string pattern = _AppendDirTail(app.tempw) + "_QXtarXXXXXX";
        if (mkdtemp(pattern.data())) {
            outerFolder = pattern + "/";
            const int extractall = app.extractall;
            app.extractall = 1;
            run(filename, outerFolder, {}, false, {});
            app.extractall = extractall;
            // The outer layer's one item is no name the user gave: its failure is the archive's.
            const std::lock_guard<std::mutex> lock(fSummaryLock);
            for (TFailedEntry& f : LastSummary.Failed)
                f.Name = _ExtractFileName(filename);
            if (!sz.LastFileName.empty() && HasTarHeader(sz.LastFileName) && app.arc_working)
                archive = sz.LastFileName;
        }
        if (!app.arc_working) return;
        if (archive == filename) {
            // The outer layer failed: said by the archive's name (read again as it is, it
            // would fail the same way under its inner name).
            if (!LastSummary.Failed.empty()) {
                app.error = 1;
                return;
            }
            outerFolder.clear(); // nothing unpacked: the plain road
        }
    }
    if (!outerFolder.empty() && archive != filename) {
        // The outer layer's unpacked TAR is read as a TAR, whatever its name.
        if (!NameIsFormat(archive, "TAR")) {
            const std::string renamed = archive + std::string(FormatViewNamed("TAR")->UsualExtension());
            if (std::rename(archive.c_str(), renamed.c_str()) == 0) archive = renamed;
        }
    }
    sevenZipAsked = false;
    sevenZipRefused = false;
    // An archive whose password did not open a single item is asked for again, as the
    // engine's readers ask per entry, up to their count of attempts.
    std::vector<std::string> spec = filespec;
    for (int attempt = 0;; ++attempt) {
        sz.error = 0;
        sz.ErrorCode = 0;
        sz.Written = 0;
        run(archive, destination, spec, usefolders, startDir);
        LastSummary.Written += sz.Written;
        const bool cancelled = RunnerCancelled() || !app.arc_working;
        if (sevenZipRefused || cancelled) {
            LastSummary.Cancelled = true;
            if (LastSummary.Failed.empty())
                RecordFailure(filename, kErrUserCanceled, WordedEngineError(kErrUserCanceled));
            return;
        }
        const bool failed = sz.error > 0 || sz.ErrorCode != 0 || !opened;
        if (!failed || !sevenZipAsked || attempt + 1 >= kPasswordAttempts) break;
        // Only items a wrong password explains are tried again: by their names where those
        // are the archive's own (the whole archive, with folders), else when nothing came out.
        std::vector<std::string> again;
        bool byPassword = true;
        {
            const std::lock_guard<std::mutex> lock(fSummaryLock);
            for (const TFailedEntry& f : LastSummary.Failed) {
                byPassword =
                    byPassword && (f.Reason == SevenZipResultText(2) || f.Reason == SevenZipResultText(3) ||
                                   f.Reason == SevenZipResultText(9));
                again.push_back(f.Name);
            }
        }
        const bool byName = filespec.empty() && startDir.empty() && usefolders && opened && !again.empty();
        if (!byPassword || (!byName && sz.Written > 0)) break;
        if (byName) spec = again;
        {
            const std::lock_guard<std::mutex> lock(fSummaryLock);
            LastSummary.Failed.clear();
        }
        fPasswordWrong = true;
    }
    // A file the library could not open at all, with no password given or asked for it.
    if (!opened && !sevenZipAsked && app.lastpass.empty() && FileExists(archive)) {
        app.error = 1;
        RecordFailure(filename, 0, LoadResString(kMsgCannotOpen).toStdString());
        return;
    }
    // A failure of the whole archive that named no item: the archive is named.
    if (sz.error > 0 || sz.ErrorCode != 0 || !opened) {
        app.error = 1;
        const std::string why = !opened && sevenZipAsked   ? std::string(EngineMessage(kErrInvalidPassword))
                                : !sz.ErrorMessage.empty() ? sz.ErrorMessage
                                                           : std::string("Corrupt input");
        const std::lock_guard<std::mutex> lock(fSummaryLock);
        if (LastSummary.Failed.empty()) LastSummary.Fail(_ExtractFileName(filename), 0, why);
    }
    // After the last attempt the password that failed is not offered to the next archive.
    if (sevenZipAsked && sz.Written == 0 && (sz.error > 0 || !opened)) WipeLastPass();
}

// ---------------------------------------------------------------------------
// The readers' handlers

void TMainRoad::ArcProgress(TObject* Sender, std::uint8_t ProgressByFile, std::uint8_t ProgressByArchive) {
    auto* c = dynamic_cast<TZipCommon*>(Sender);
    if (c && RunnerCancelled()) c->SetCancel(true);
    const std::int64_t done = c ? c->TotalUnpackedSize - c->ProgressPosUnpacked : 0;
    Later(TOperationRunner::kPostProgress, [this, ProgressByFile, ProgressByArchive, done] {
        IMainRoadHost& f = fHost;
        if (!f.ProgressShown()) return;
        f.SetProcessed(done);
        f.SetArchivePercent(ProgressByArchive);
        if (f.Percent() == ProgressByArchive && ProgressByFile == oldprogressbyfile) return;
        f.SetPercent(ProgressByArchive);
        if (ProgressByFile != oldprogressbyfile) {
            f.SetStatus(Tr("Current File: ") + " (" + QString::number(ProgressByFile) + "%)",
                        QString::fromStdString(currentfilename));
            oldprogressbyfile = ProgressByFile;
        }
    });
}

void TMainRoad::UnArcBegin(TObject* Sender, const std::string& FN, std::int32_t, bool&) {
    auto* c = dynamic_cast<TZipCommon*>(Sender);
    if (c && RunnerCancelled()) c->SetCancel(true);
    const std::int64_t size = c ? c->UnpackedSize : 0;
    const bool isReader = Sender != nullptr && Sender == ExtractComponent.get();
    Later(TOperationRunner::kPostBegin, [this, FN, size, isReader] {
        if (!fHost.ProgressShown()) return;
        currentfilename = FN;
        if (!App().comp_working && isReader && size <= 1'000'000) return;
        fHost.SetStatus(Tr("Current File: ") + " (0%)", QString::fromStdString(currentfilename));
    });
}

void TMainRoad::UnArcFileExists(TObject* Sender, const std::string& Filename, std::string& NewFilename,
                                TOverwriteMode& OverwriteMode) {
    OnUiThread([&] {
        TAppState& app = App();
        NewFilename = Filename;
        if (ExtractComponent && ExtractComponent->Cancel()) {
            OverwriteMode = omSkip;
            return;
        }
        if (app.extractall == 1) {
            OverwriteMode = omOverwrite;
            return;
        }
        // A folder that is there already takes the entry's contents: nothing is replaced, so
        // nothing is asked (a link is not followed to find out).
        if (struct stat st{}; ::lstat(Filename.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            OverwriteMode = omOverwrite;
            return;
        }
        if (!app.confirmoe && app.extractall == 0) {
            OverwriteMode = omSkip;
            return;
        }
        const QString pad(22, ' ');
        const QString msg =
            Tr("Confirm file Overwrite?") + "\r\r" + Tr("Replace file: ") + QString::fromStdString(Filename) +
            "\r" + pad + QString::fromStdString(DiskFileLine(Filename)) + "\r\r" + Tr("With file: ") +
            QString::fromStdString(Filename) + "\r" + pad + QString::fromStdString(EntryLine(Sender));
        auto* c = dynamic_cast<TZipCommon*>(Sender);
        switch (SendMsg(msg, mtConfirmation, mbYesNoCancelAll)) {
        case mrYes: OverwriteMode = omOverwrite; break;
        case mrNo: OverwriteMode = omSkip; break;
        case mrCancel:
            if (c) c->SetCancel(true);
            app.canceled = true;
            OverwriteMode = omSkip;
            break;
        case mrNoToAll:
            app.extractall = 0;
            app.confirmoe = false;
            OverwriteMode = omSkip;
            if (c) c->ConfirmOverwrites = false;
            break;
        case mrYesToAll:
            app.extractall = 1;
            app.confirmoe = false;
            OverwriteMode = omOverwrite;
            if (c) c->ConfirmOverwrites = false;
            break;
        default: break;
        }
    });
}

void TMainRoad::UnARcError(TObject*, const std::string& FN, const std::string& MsgEx, const std::string&,
                           std::int32_t ECode) {
    // A wrong password is asked again (the entry's end takes the failure back when a later
    // password opens it); a refused password question is a cancel.
    const bool wrongPassword = ECode == kErrInvalidPassword && MsgEx.empty();
    const bool refused = ECode == kErrInvalidPassword && !MsgEx.empty();
    if (refused)
        RecordFailure(FN, kErrUserCanceled, WordedEngineError(kErrUserCanceled));
    else
        RecordFailure(FN, ECode,
                      WordedEngineError(ECode, ECode == kErrEventNotAssigned ? std::string() : MsgEx));
    OnUiThread([&] {
        TAppState& app = App();
        if (!app.arc_working && !app.comp_working) return;
        // The entry fails only if no later password opens it (the summary then says so).
        if (wrongPassword) {
            fPasswordWrong = true;
            return;
        }
        app.error = 1;
        // A file that cannot be made: the rest may still go elsewhere, the user decides.
        if (ECode == 25235 || ECode == 25136) {
            if (SendMsg(CreateFailedText(FN), mtError, mbYesNo) == mrNo) {
                app.arc_working = false;
                app.comp_working = false;
            }
        }
        // A CRC failure after a password was tried is that password's fault (traditional
        // encryption checks the password on one byte only); damage otherwise, and the
        // remembered password stays.
        if (ECode == kErrCrc && fPasswordAsked && !app.lastpass.empty()) {
            WipeLastPass();
            SendMsg(Tr(kMsgBadPassword), mtError, mbOK);
        }
    });
}

void TMainRoad::UnARCGetPassword(TObject*, const std::string&, std::string& Password, TSeedKeyRecord&,
                                 TSeedKeyRecord&, bool& TryAgain) {
    OnUiThread([&] {
        fPasswordAsked = true;
        const TPasswordTry attempt = fPasswordWrong ? TPasswordTry::AfterWrong : TPasswordTry::First;
        fPasswordWrong = false;
        TryAgain = AskPassword(fHost.Window(), attempt, Password);
        if (!TryAgain) App().error = 1;
    });
}

void TMainRoad::ArcNextVolume(TObject*, std::string& VolumeName, std::int32_t VolumeID, bool FExists,
                              bool& Cancel) {
    OnUiThread([&] {
        if (!App().arc_working) return;
        Cancel = false;
        std::string v = VolumeName;
        // The archive being extracted decides (the open archive's type need not describe it).
        const std::string archive = fExtractFile.empty() ? App().ZipFileW : fExtractFile;
        const bool arj = fExtractRow && fExtractRow->ArcTypes.Contains(atArj);
        const bool zip = fExtractRow && fExtractRow->ArcTypes.Contains(atZip);
        if (arj) {
            v = _ExtractFilePath(archive) + _ExtractFileName(v);
            FExists = FileExists(VolumeName);
        }
        if (zip) {
            v = archive;
            const std::string folder = _ExtractFilePath(v);
            const std::string name = _ExtractFileName(archive);
            const auto digits = [](std::int32_t n, int width) {
                std::string s = std::to_string(n);
                while (static_cast<int>(s.size()) < width)
                    s.insert(s.begin(), '0');
                return s;
            };
            std::vector<std::string> candidates;
            if (isnumericext(_ExtractFileExt(archive)) && name.size() >= 3)
                candidates.push_back(folder + name.substr(0, name.size() - 3) + digits(VolumeID, 3));
            // The ZIP extension the name holds (the longest: ".zipx" before ".zip"), and the
            // stem of the parts that go with it (".zx01", ".z01").
            const TFormatView& zipRow = *FormatViewNamed("ZIP");
            std::size_t held = 0;
            for (std::size_t e = 0; e < zipRow.ExtensionCount(); ++e)
                if (down(name).find(zipRow.Extensions[e]) != std::string::npos) held = e;
            const std::string zext(zipRow.Extensions[held]);
            const std::string s = std::string(zipRow.PartStemFor(held)) + digits(VolumeID, 2);
            const std::size_t cut = zext.size();
            const std::string b = name.size() >= cut ? name.substr(0, name.size() - cut) : std::string();
            candidates.push_back(folder + b + zext + s);
            candidates.push_back(folder + b + s);
            const std::string c = _ChangeFileExt(name, "");
            if (c.size() > 3 && VolumeID != 0)
                candidates.push_back(folder + c.substr(0, c.size() - 3) + digits(VolumeID, 3) + zext);
            for (const std::string& candidate : candidates)
                if (FileExists(candidate)) {
                    VolumeName = candidate;
                    Cancel = false;
                    return;
                }
        }
        if (!FExists) {
            VolumeName = v;
            const QString msg =
                Tr("Insert volume(") + QString::number(VolumeID) + "): " + QString::fromStdString(v);
            if (SendMsg(msg, mtConfirmation, mbOKCancel) == mrCancel) {
                Cancel = true;
                if (ExtractComponent) ExtractComponent->SetCancel(true);
                App().arc_working = false;
                // The entry that goes on in that volume is not extracted: the run did not finish.
                App().canceled = true;
                // The entries of the missing volume were not extracted: the run failed.
                App().error = 1;
            }
        }
    });
}

void TMainRoad::ArcReplaceFile(TObject*, const std::string&, const std::string&, TDateTime, TDateTime,
                               std::int64_t, std::int64_t, std::uint32_t, std::uint32_t, bool& Replace) {
    Replace = true;
}

// ---------------------------------------------------------------------------
// The 7-Zip component's handlers

void TMainRoad::SevenZip1Begin(TSevenZip* Sender, std::uint8_t, const std::string& FileName,
                               const std::string& DestinationFileName, bool&) {
    if (RunnerCancelled()) Sender->FCancel = true;
    const bool small = Sender->FTotalFileSize < 1'000'000;
    Later(TOperationRunner::kPostBegin, [this, DestinationFileName, small] {
        TAppState& app = App();
        currentfilename = DestinationFileName;
        if (!app.arc_working || !fHost.ProgressShown()) return;
        if (small && !ExtIsFormat(app.Ext, "RAR")) return;
        if (app.comp_working) return;
        fHost.SetStatus(Tr("Current File: ") + " (0%)", QString::fromStdString(currentfilename));
    });
    // Only an existing target needs the window's thread; an existing folder takes the item's
    // contents and replaces nothing.
    struct stat st {};
    if (::lstat(DestinationFileName.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
    if (SameFileOnDisk(DestinationFileName, fExtractFile) ||
        SameFileOnDisk(DestinationFileName, Sender->Filename())) {
        // An entry never takes the place of the archive it comes from: it is not written.
        ++Sender->error;
        OnUiThread([&] {
            SendMsg(QString::fromStdString(std::string(EngineMessage(kErrSameNames)) + " (" +
                                           std::to_string(kErrSameNames) + "): " + DestinationFileName),
                    mtError, mbOK);
        });
        return;
    }
    OnUiThread([&] {
        TAppState& app = App();
        if (!app.arc_working || app.comp_working || app.extractall == 2) return;
        // Not to be asked: the file stays, as on the engine's road.
        if (app.extractall == 0 && !app.confirmoe) return;
        // Removes the file on disk so the entry can take its place; asks when that fails.
        const auto remove = [&] {
            if (::unlink(DestinationFileName.c_str()) == 0 || app.confirmoe) return;
            const QString text = Tr("Error creating destination file ") + "\"" +
                                 QString::fromStdString(DestinationFileName) + "\"" +
                                 Worded(kMsgCreateKey, kMsgCreateText) + "\r\n" + Tr("Continue?");
            switch (SendMsg(text, mtError, mbYesNoCancelAll)) {
            case mrNo: StopOperation(); break;
            case mrYesToAll: app.confirmoe = true; break;
            default: break;
            }
        };
        if (app.extractall == 1) {
            remove();
            return;
        }
        const QString pad(22, ' ');
        const QString msg = Tr("Confirm File Overwrite?") + "\r\r" + Tr("Replace file:  ") +
                            QString::fromStdString(DestinationFileName) + "\r" + pad +
                            QString::fromStdString(DiskFileLine(DestinationFileName)) + "\r\r" +
                            Tr("With file:        ") + QString::fromStdString(DestinationFileName) + "\r" +
                            pad + QString::fromStdString(FileName);
        switch (SendMsg(msg, mtConfirmation, mbYesNoCancelAll)) {
        case mrCancel:
            // The operation ends; the program only when it was started for this one operation.
            app.canceled = true;
            StopOperation();
            Sender->FCancel = true;
            if (!fArgs.isEmpty() && fArgs.first().startsWith('-')) fHost.CloseAfterOperation();
            break;
        case mrYes: remove(); break;
        case mrYesToAll:
            app.extractall = 1;
            remove();
            break;
        case mrNoToAll:
            app.extractall = 2;
            app.confirmoe = false;
            break;
        default: break;
        }
    });
}

void TMainRoad::SevenZip1Password(TSevenZip*, const std::string&, std::string& Password) {
    OnUiThread([&] {
        sevenZipAsked = true;
        const TPasswordTry attempt = fPasswordWrong ? TPasswordTry::AfterWrong : TPasswordTry::First;
        fPasswordWrong = false;
        if (!AskPassword(fHost.Window(), attempt, Password)) {
            sevenZipRefused = true;
            StopOperation();
            App().error = 1;
        }
    });
}

void TMainRoad::SevenZip1Progress(TSevenZip* Sender, std::uint8_t FileProgress, std::uint8_t TotalProgress,
                                  bool& Cancel) {
    const std::int64_t done = Sender->FLastCompleted;
    Later(TOperationRunner::kPostProgress, [this, FileProgress, TotalProgress, done] {
        IMainRoadHost& f = fHost;
        f.SetArchivePercent(TotalProgress);
        if (!App().arc_working) StopOperation();
        if (!f.ProgressShown() || f.Percent() == TotalProgress) return;
        f.SetPercent(TotalProgress);
        f.SetProcessed(done);
        if (FileProgress != oldprogressbyfile) {
            f.SetStatus(Tr("Current File: ") + " (" + QString::number(FileProgress) + "%)",
                        QString::fromStdString(currentfilename));
            oldprogressbyfile = FileProgress;
        }
    });
    if (TOperationRunner::Current() && !TOperationRunner::OnWindowThread())
        Cancel = RunnerCancelled();
    else
        Cancel = !App().arc_working;
}

} // namespace kv
