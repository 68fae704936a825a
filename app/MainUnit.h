// The main window: the start screen of tile groups, the buttons Internet, Options and Help,
// the detail pages of tiles, drops of files onto the pages' lists, and the close steps
// (tile layout, geometry, options, recorded temporary files).
#pragma once

#include <QAction>
#include <QMainWindow>
#include <QPointer>
#include <QStringList>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/AppSeams.h"
#include "app/MainFormBase.h"
#include "app/OperationSummary.h"
#include "app/TSavedFormUnit.h"
#include "app/TileControl.h"
#include "app/windows/ListPages.h"
#include "engine/nbkBase.h"

class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;

namespace kv {

class TSevenZip;
class TNorbeck;
class TArchiveForm;
class TDecompressClass;
class TJumpList;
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
class TOperationRunner;
struct TFormatRow;

// Names of multi-part sets: the part the readers must be given.
// The last volume of a split ZIP or ZIPX set (data.z03 -> data.zip), or the name unchanged.
std::string getlastzip(const std::string& name);
// The first part of a RAR set (movie.part3.rar -> movie.part1.rar, a.r00 -> a.rar), or the
// name unchanged.
std::string getfirstrar(const std::string& name);
// The first part of a numbered set: x.7z.005 -> x.7z.001, x.05 -> x.01.
std::string getfirstnumeric(const std::string& name);
// Whether the first 512 bytes of File are a valid TAR header (checksum included).
bool HasTarHeader(const std::string& file);

// The preview pane's extension lists (text, rich text, images, audio and video, web and
// office), set when the main window is created.
inline std::string avf1, avf2, avf3, avf4, avf5;

// The registry key of the tile layout, in the user's hive.
inline constexpr const char* kTileLayoutKey = "\\Software\\Kavelin\\Kavelin ZIP Pro\\SInterface1";

class TMainForm : public TMainFormBase {
    Q_OBJECT
public:
    // Args: the command-line arguments after the program's name.
    explicit TMainForm(const QStringList& args, QWidget* parent = nullptr);
    ~TMainForm() override;

    const QStringList& Args() const override { return fArgs; }
    void SetCaption(const QString& x);
    // Turns a file name the user picked into the archive the archive window lists: the
    // recent list, volume-set names, the outer layer of a compressed TAR, recognition.
    // Results in ZipFileW, RealArchive and Ext; ZipFileW empty when the file is refused.
    void OpenFile(const std::string& filename) override;
    // Shows the archive window for the archive OpenFile accepted and lists it.
    void ShowArchive();
    // Back from the archive window: the start screen again.
    void ShowStartScreenAgain() override;
    // The Internet menu from the update library (the first activation), and its entries' handler.
    void FillInternetMenu();
    void Activate1Click(QAction* item);
    // The archive window, made on first use and kept.
    TArchiveForm* ArchiveForm = nullptr;
    // The application's exception handler: shows nothing and logs the message.
    void DoExceptionHandler(const std::string& message);
    // The first activation: dispatches the command line (MainUnitCommandLine.cpp).
    void FormActivate();
    // The exit code of the run (TExitCode).
    int ExitCode() const { return fExitCode; }
    // What the close steps save: the tile layout, the geometry, the list's layout and the
    // options. A restart saves them before it starts the new instance.
    void SaveState() override;
    // Closes through the close steps without saving again (after SaveState).
    void CloseWithoutSaving() override;
    // The options page, made on first use and kept.
    class TOptionsForm* OptionsForm = nullptr;
    // Shows the options page in place of what is shown (the archive window's Configuration).
    void ShowOptionsPage() override;

    // Adding and deleting (MainUnitAddFiles.cpp). AddFiles creates Filename or adds Filespec to it
    // in the format its extension names; DeleteFiles removes the entries Filespec names (all
    // when empty) from the open archive ZipFileW. Both answer whether the archive was written;
    // failures have been shown.
    bool AddFiles(std::string filename, std::vector<std::string> filespec, int method, int compression,
                  int folderinfo, int encryption, std::string rootfolder, bool recurse, bool usevss,
                  std::uint8_t vssmode, std::string vssext, bool multicore, bool solid, int spanningmode,
                  std::string spanningsize) override;
    bool DeleteFiles(const std::string& filename, const std::vector<std::string>& filespec) override;
    // Renames one entry of the shown archive in place (its whole path in the archive), by the
    // road its format row gives; false where the format renames nothing or the rename failed.
    bool RenameEntry(const std::string& oldPath, const std::string& newPath) override;
    // After an edit of a TAR taken out of a compressed file (RealArchive): packs it back into
    // that file. True when there was nothing to pack or the packing succeeded.
    bool PackOuterAgain() override;
    // The end of New Archive: Name shown in the archive window and, when it does not exist yet
    // (or Replaces an existing file), the Add command run for it.
    void NewArchiveOpen(const std::string& name, bool replaces);

    // Tile handlers.
    // New Archive: the save dialog, the format's extension, the RAR packer question, the
    // question for an existing file; then the archive is opened for adding.
    void NewArchiveActivateDetail() override;
    void OpenArchiveActivateDetail() override;
    void OpenLused(int index, const QString& myZipFile = {}) override;
    void BatchZipActivateDetail(TTileItem* tile);
    void MultiExtractActivateDetail(TTileItem* tile);
    void ConvertActivateDetail(TTileItem* tile);
    void RepairArchiveActivateDetail(TTileItem* tile);
    void SFXArchiveActivateDetail(TTileItem* tile);
    void SplitArchiveActivateDetail(TTileItem* tile);
    void OptionsActivateDetail(TTileItem* tile);
    void TileDeactivateDetail(TTileItem* tile);
    // "-convert" and "-batchzip": the page over the main window with Items listed.
    void ShowConvertPage(const std::vector<std::string>& items);
    void ShowBatchZipPage(const std::vector<std::string>& items);
    // What every tile's page does when it shows: Page (made by the caller on first use)
    // becomes Tile's detail control, the start-screen picture gives way to the small one, and
    // the tile control shows Title.
    void ShowTileDetail(TTileItem* tile, QWidget* page, const QString& title);
    void EncryptButtClick();
    void DecryptButtClick();
    void VirtualIsoButtClick();
    void dxTileItem4Click();
    void dxTileItem5Click();
    void dxTileItem6Click();
    void HelpClick();
    void cxButton2Click();
    void cxButton3Click();

    // Drops: a page enables the drop target with its list; a drop appends the dropped names
    // to each registered page whose list is the current target.
    void RegisterDropPage(IDropListPage* page) override;
    void EnableDropTarget(QWidget* list) override;
    void DisableDropTarget() override;
    void DropFileTarget1Drop(const QStringList& names);

    // Controls of the window.
    TTileGroup *ArchivesGroup = nullptr, *ToolsGroup = nullptr, *dxTileGroup1 = nullptr,
               *HiddenGroup = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QProgressBar* cxProgressBar1 = nullptr;
    TSavedForm* SavedForm1 = nullptr;
    // The engine components of the window: the 7-Zip binding and the lister that recognises
    // archive types.
    std::unique_ptr<TSevenZip> SevenZip1;
    std::unique_ptr<TNorbeck> Norbeck1;
    TSevenZip& SevenZip() override { return *SevenZip1; }
    // The program's tasks and recent archives on the desktop.
    std::unique_ptr<TJumpList> JUMPLIST;
    // Rebuilds the tasks and the recent-archive tiles.
    void OrganizeActive();

    // --- Operations: progress window (ProgressUnit.cpp) ------------------------------
    // The progress window over the client area before an operation, hidden after it.
    void ShowProgress() override;
    void HideProgress() override;
    // Cancel: a component working on this thread is told at once (one on a worker learns it
    // from the operation runner at its next event).
    void CancelComponents() override;
    // Closes the window through its close steps once no operation runs any more.
    void CloseAfterOperation() override;

    // The TAR inside a compressed TAR (x.tar.gz, x.tgz, ...), unpacked into a new private
    // folder recorded for deletion at close; empty when it cannot be unpacked.
    std::string UnpackCompressedTar(const std::string& item) override;

    // --- Extracting (MainUnitExtract.cpp) ---------------------------------------------
    // Every extraction of the program: Filename into Destination; Filespec names or masks
    // the entries (empty: all) below the archive folder Curdir ("/" the root). Shows no
    // progress window itself (callers do). App().error is non-zero afterwards when a
    // handler recorded a failure. Runs the engine on a worker thread while this thread
    // waits; refuses (error 1) while another operation runs.
    void ExtractFiles(const std::string& filename, const std::string& destination,
                      const std::vector<std::string>& filespec, bool overwrite, bool usefolders,
                      bool openfolder, const std::string& curdir) override;
    // Makes the reader for the archive's recognised type (freeing the previous one) and binds
    // the handlers; false when the engine has no reader for it.
    bool prepareextcomp(const std::string& filename);
    // The reader of the current or last extraction.
    std::unique_ptr<TDecompressClass> ExtractComponent;
    // The engine components' event handlers. They may be called on the operation's worker
    // thread; each runs its body on this window's thread.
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

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void FormCreate();
    void BuildTiles();
    void SetTexts();
    void SetTileFonts();
    void ShowStartScreen(bool show);
    void FillRecentTiles();
    void FormCloseQuery();
    void FormClose();
    void DeleteTempFiles();
    void BindSevenZipHandlers();
    void ExtractSevenZip(TOperationRunner& runner, const std::string& filename,
                         const std::string& destination, const std::vector<std::string>& filespec,
                         bool usefolders, const std::string& startDir);
    // The archive of the running extraction and the format table's row for it.
    std::string fExtractFile;
    std::string fExtractTarget;
    // Records a failed entry of the running extraction (any thread); its name is told
    // relative to the target folder.
    void RecordFailure(const std::string& name, std::int32_t code, const std::string& reason);
    // An entry that did fail a password attempt and was then opened is no failure.
    void ForgetFailure(const std::string& name);
    // The end of an extraction: the summary on the progress page, and each failed entry said
    // (one line each without a display, one message in the window).
    void TellSummary();
    std::mutex fSummaryLock;
    // A reader asked for a password during the running extraction; the last one it was given
    // did not open the entry.
    bool fPasswordAsked = false;
    bool fPasswordWrong = false;
    const TFormatRow* fExtractRow = nullptr;
    // The remembered password is overwritten and emptied when the window closes.
    void WipeLastPass();
    // Says that an operation of a later part of the program is not there yet.
    void NotAvailable(const QString& operation);
    // The two roads of AddFiles (MainUnitAddFiles.cpp).
    bool AddToSevenZip(const std::string& filename, const std::vector<std::string>& filespec, int method,
                       int compression, int folderinfo, int encryption, const std::string& rootfolder,
                       bool recurse, bool usevss, std::uint8_t vssmode, const std::string& vssext, bool solid,
                       int spanningmode, const std::string& spanningsize);
    bool AddToWriter(const std::string& filename, const std::vector<std::string>& filespec, int method,
                     int compression, int folderinfo, int encryption, const std::string& rootfolder,
                     bool recurse, bool usevss, std::uint8_t vssmode, const std::string& vssext,
                     int spanningmode, const std::string& spanningsize);

    // The command line (MainUnitCommandLine.cpp).
    bool Headless() const;
    void Tell(const QString& text, bool error);
    // Ends a command-line run through the close steps with ExitCode.
    void EndRun(int exitCode);
    void NeedsDisplay();
    bool TakeSelectionList(TSelectionList& list);
    void DispatchCommandLine();
    void RunAddSwitch(TCommandSwitch s);
    bool RunAddPage(std::vector<std::string>& items, TCommandAdd& add);
    bool CommandLineAdd(const std::vector<std::string>& items, const TCommandAdd& add);
    void RunExtractSwitch(TCommandSwitch s);
    bool RunExtractPage(TCommandExtract& ex);
    bool CommandLineExtract(const std::string& archive, const std::string& target, const TCommandExtract& ex);

    QStringList fArgs;
    int fExitCode = 0;
    bool fClosed = false;
    bool fStateSaved = false;
    // The update library ended the program: the close steps run without its own calls.
    bool fInetEnded = false;
    // New Archive was told to put a new archive in the place of an existing file: the file
    // stays until the new archive replaces it.
    bool fNewArchiveReplaces = false;
    std::vector<IDropListPage*> fDropPages;
    QWidget* fDropTarget = nullptr;
    bool fCloseAfterOperation = false;
};

} // namespace kv
