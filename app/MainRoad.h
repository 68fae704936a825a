// The program's road without a window: the command line's operation switches with their
// selection list, and every extraction and add the program makes (ExtractFiles, AddFiles and
// the engine's event handlers behind them: progress, questions, the password loop, the
// operation summary). Its units are MainUnitCommandLine.cpp, MainUnitExtract.cpp and
// MainUnitAddFiles.cpp. The window (TMainForm) serves it with its progress overlay, pages
// and dialogs; without a display the console does (IMainRoadHost's defaults), and the
// program loads no window library at all.
#pragma once

#include <QStringList>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/OperationSummary.h"
#include "engine/nbkBase.h"

class QWidget;

namespace kv {

class TSevenZip;
class TDecompressClass;
class TOperationRunner;
struct TFormatRow;
struct TSelectionList;
enum class TCommandSwitch;

// What an add switch makes (the add page may change it).
struct TCommandAdd {
    std::string Archive;
    int Format = 0; // index into cmethod and ccompression: 0 ZIP, 1 7z, 4 TAR
    int FolderInfo = 0, Encryption = 0;
    std::string RootFolder; // with a trailing '/'
    bool MultiCore = true, Solid = true;
    int SpanningMode = -1;
    std::string SpanningSize;
};

// How an extract switch extracts (the extract page may change it; overwrite is extractall).
struct TCommandExtract {
    std::string Folder;  // the page's folder
    std::string Archive; // the one archive extracted, for the page's quick targets
    bool UseFolders = true, OpenFolder = false;
};

// What the road asks of the one it runs for. The defaults are the console's: no progress
// shown, no page, no window.
class IMainRoadHost {
public:
    virtual ~IMainRoadHost() = default;
    // The window questions and pages are shown over (null on the console).
    virtual QWidget* Window() { return nullptr; }

    // The progress display of the running operation (window's thread).
    virtual void ShowProgress() {}
    virtual void HideProgress() {}
    virtual bool ProgressShown() { return false; }
    virtual int Percent() { return -1; }
    virtual void SetPercent(int percent) { (void)percent; }
    virtual void SetProcessed(std::int64_t bytes) { (void)bytes; }
    // The two lines over the bar: the current file's percentage, the current file.
    virtual void SetStatus(const QString& first, const QString& second) { (void)first, (void)second; }
    // The bar of the archive window, where one is shown.
    virtual void SetArchivePercent(int percent) { (void)percent; }
    // Closes the window once no operation runs any more.
    virtual void CloseAfterOperation() {}

    // A command-line run ends with ExitCode (TExitCode).
    virtual void EndRun(int exitCode) { (void)exitCode; }
    // The window's side of the command line, asked only with a display.
    virtual void StartScreen() {}
    virtual bool InstallSkin(const std::string& path) { return (void)path, false; }
    virtual void ShowConvertPage(const std::vector<std::string>& items) { (void)items; }
    virtual void ShowBatchZipPage(const std::vector<std::string>& items) { (void)items; }
    virtual void NewArchive() {}
    virtual void OpenArchive() {}
    // Opens and shows the archive the argument names (an absolute path).
    virtual void OpenArgument(const std::string& path) { (void)path; }
    // After the dispatch, when the window stays: the start screen unless an archive shows,
    // and the association check.
    virtual void AfterDispatch() {}
    // Whether the window has been closed.
    virtual bool Closed() { return false; }
    // The add and extract pages: false when left.
    virtual bool RunAddPage(std::vector<std::string>& items, TCommandAdd& add) {
        return (void)items, (void)add, false;
    }
    virtual bool RunExtractPage(TCommandExtract& ex) { return (void)ex, false; }
};

// The console's host: a command line's exit code kept.
class TConsoleRoadHost : public IMainRoadHost {
public:
    void EndRun(int exitCode) override { ExitCode = exitCode; }
    int ExitCode = 0;
};

class TMainRoad {
public:
    // Args: the command-line arguments after the program's name.
    TMainRoad(IMainRoadHost& host, const QStringList& args);
    ~TMainRoad();
    TMainRoad(const TMainRoad&) = delete;
    TMainRoad& operator=(const TMainRoad&) = delete;

    const QStringList& Args() const { return fArgs; }
    IMainRoadHost& Host() { return fHost; }

    // --- The command line (MainUnitCommandLine.cpp) ---------------------------------------
    // The first activation's work: the switches, the selection list, the add and extract
    // runs; with a display the rest goes to the window.
    void DispatchCommandLine();
    // Whether the program runs without a display (the console's seams).
    bool Headless() const;
    void Tell(const QString& text, bool error);
    // Ends a command-line run with ExitCode through the host.
    void EndRun(int exitCode);
    void NeedsDisplay();
    bool TakeSelectionList(TSelectionList& list);
    void RunAddSwitch(TCommandSwitch s);
    bool CommandLineAdd(const std::vector<std::string>& items, const TCommandAdd& add);
    void RunExtractSwitch(TCommandSwitch s);
    bool CommandLineExtract(const std::string& archive, const std::string& target, const TCommandExtract& ex);
    // The TAR inside a compressed TAR (x.tar.gz, x.tgz, ...), unpacked into a new private
    // folder recorded for deletion at close; empty when it cannot be unpacked.
    std::string UnpackCompressedTar(const std::string& item);

    // --- Extracting (MainUnitExtract.cpp) -------------------------------------------------
    // Every extraction of the program: Filename into Destination; Filespec names or masks
    // the entries (empty: all) below the archive folder Curdir ("/" the root). Shows no
    // progress itself (callers do). App().error is non-zero afterwards when a handler
    // recorded a failure. Runs the engine on a worker thread while this thread waits;
    // refuses (error 1) while another operation runs.
    void ExtractFiles(const std::string& filename, const std::string& destination,
                      const std::vector<std::string>& filespec, bool overwrite, bool usefolders,
                      bool openfolder, const std::string& curdir);
    // Makes the reader for the archive's recognised type (freeing the previous one) and binds
    // the handlers; false when the engine has no reader for it.
    bool prepareextcomp(const std::string& filename);
    // Cancel: a component working on this thread is told at once (one on a worker learns it
    // from the operation runner at its next event).
    void CancelComponents();
    // The remembered password is overwritten and emptied.
    void WipeLastPass();
    // The engine components' event handlers. They may be called on the operation's worker
    // thread; each runs its body on the window's thread.
    void ArcProgress(TObject* Sender, std::uint8_t ProgressByFile, std::uint8_t ProgressByArchive);
    void UnArcBegin(TObject* Sender, const std::string& FN, std::int32_t RecNum, bool& Extract);
    void UnArcFileExists(TObject* Sender, const std::string& Filename, std::string& NewFilename,
                         TOverwriteMode& OverwriteMode);
    void UnARcError(TObject* Sender, const std::string& FN, const std::string& MsgEx,
                    const std::string& VolumeID, std::int32_t ECode);
    void UnARCGetPassword(TObject* Sender, const std::string& FN, std::string& Password,
                          TSeedKeyRecord& headerkeys, TSeedKeyRecord& datakeys, bool& TryAgain);
    void ArcNextVolume(TObject* Sender, std::string& VolumeName, std::int32_t VolumeID, bool FExists,
                       bool& Cancel);
    void ArcReplaceFile(TObject* Sender, const std::string& FileName, const std::string& NewFilename,
                        TDateTime Date, TDateTime NewDate, std::int64_t FileSize, std::int64_t NewFileSize,
                        std::uint32_t Attr, std::uint32_t NewAttr, bool& Replace);
    // The 7-Zip component's handlers (extracting and adding).
    void SevenZip1Begin(TSevenZip* Sender, std::uint8_t Mode, const std::string& FileName,
                        const std::string& DestinationFileName, bool& Proceed);
    void SevenZip1Password(TSevenZip* Sender, const std::string& FileName, std::string& Password);
    void SevenZip1Progress(TSevenZip* Sender, std::uint8_t FileProgress, std::uint8_t TotalProgress,
                           bool& Cancel);

    // --- Adding and deleting (MainUnitAddFiles.cpp) ---------------------------------------
    // AddFiles creates Filename or adds Filespec to it in the format its extension names;
    // DeleteFiles removes the entries Filespec names (all when empty) from the open archive
    // ZipFileW. Both answer whether the archive was written; failures have been shown.
    bool AddFiles(std::string filename, std::vector<std::string> filespec, int method, int compression,
                  int folderinfo, int encryption, std::string rootfolder, bool recurse, bool usevss,
                  std::uint8_t vssmode, std::string vssext, bool multicore, bool solid, int spanningmode,
                  std::string spanningsize);
    bool DeleteFiles(const std::string& filename, const std::vector<std::string>& filespec);
    // Renames one entry of the shown archive in place (its whole path in the archive), by the
    // road its format row gives; false where the format renames nothing or the rename failed.
    bool RenameEntry(const std::string& oldPath, const std::string& newPath);
    // After an edit of a TAR taken out of a compressed file (RealArchive): packs it back into
    // that file. True when there was nothing to pack or the packing succeeded.
    bool PackOuterAgain();

    // The 7-Zip binding, and the reader of the current or last extraction.
    std::unique_ptr<TSevenZip> SevenZip1;
    std::unique_ptr<TDecompressClass> ExtractComponent;
    // What the last extraction wrote and each entry it did not, with why; complete once
    // ExtractFiles has returned.
    TOperationSummary LastSummary;
    // Start of the current operation, in milliseconds of the seams' monotonic clock.
    std::int64_t StartTime = 0;

private:
    void BindSevenZipHandlers();
    void ExtractSevenZip(TOperationRunner& runner, const std::string& filename,
                         const std::string& destination, const std::vector<std::string>& filespec,
                         bool usefolders, const std::string& startDir);
    // Records a failed entry of the running extraction (any thread); its name is told
    // relative to the target folder.
    void RecordFailure(const std::string& name, std::int32_t code, const std::string& reason);
    // An entry that did fail a password attempt and was then opened is no failure.
    void ForgetFailure(const std::string& name);
    // The end of an extraction: the summary on the progress display, and each failed entry
    // said (one line each without a display, one message in the window).
    void TellSummary();
    // The two roads of AddFiles.
    bool AddToSevenZip(const std::string& filename, const std::vector<std::string>& filespec, int method,
                       int compression, int folderinfo, int encryption, const std::string& rootfolder,
                       bool recurse, bool usevss, std::uint8_t vssmode, const std::string& vssext, bool solid,
                       int spanningmode, const std::string& spanningsize);
    bool AddToWriter(const std::string& filename, const std::vector<std::string>& filespec, int method,
                     int compression, int folderinfo, int encryption, const std::string& rootfolder,
                     bool recurse, bool usevss, std::uint8_t vssmode, const std::string& vssext,
                     int spanningmode, const std::string& spanningsize);

    IMainRoadHost& fHost;
    QStringList fArgs;
    // The archive of the running extraction, its target and the format table's row for it.
    std::string fExtractFile;
    std::string fExtractTarget;
    const TFormatRow* fExtractRow = nullptr;
    std::mutex fSummaryLock;
    // A reader asked for a password during the running extraction; the last one it was given
    // did not open the entry.
    bool fPasswordAsked = false;
    bool fPasswordWrong = false;
};

} // namespace kv
