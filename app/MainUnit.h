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
#include "app/MainRoad.h"
#include "app/MainUnitSets.h"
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

// The preview pane's extension lists (text, rich text, images, audio and video, web and
// office), set when the main window is created.
inline std::string avf1, avf2, avf3, avf4, avf5;

// The registry key of the tile layout, in the user's hive.
inline constexpr const char* kTileLayoutKey = "\\Software\\Kavelin\\Kavelin ZIP Pro\\SInterface1";

class TMainForm : public TMainFormBase, public IMainRoadHost {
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
    // The first activation: the command line, dispatched by the road (MainUnitCommandLine.cpp).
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

    // The command line, the extractions and the adds: the road this window serves.
    TMainRoad& Road() override { return *fRoad; }
    // Adding and deleting, by the road (MainRoad.h).
    bool AddFiles(std::string filename, std::vector<std::string> filespec, int method, int compression,
                  int folderinfo, int encryption, std::string rootfolder, bool recurse, bool usevss,
                  std::uint8_t vssmode, std::string vssext, bool multicore, bool solid, int spanningmode,
                  std::string spanningsize) override;
    bool DeleteFiles(const std::string& filename, const std::vector<std::string>& filespec) override;
    bool RenameEntry(const std::string& oldPath, const std::string& newPath) override;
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
    void ShowConvertPage(const std::vector<std::string>& items) override;
    void ShowBatchZipPage(const std::vector<std::string>& items) override;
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
    // The lister that recognises archive types; the 7-Zip binding is the road's.
    std::unique_ptr<TNorbeck> Norbeck1;
    TSevenZip& SevenZip() override { return *fRoad->SevenZip1; }
    // The program's tasks and recent archives on the desktop.
    std::unique_ptr<TJumpList> JUMPLIST;
    // Rebuilds the tasks and the recent-archive tiles.
    void OrganizeActive();

    // --- Operations: the road's host (MainUnitHost.cpp) ----------------------------------
    // The progress window over the client area before an operation, hidden after it.
    void ShowProgress() override;
    void HideProgress() override;
    bool ProgressShown() override;
    int Percent() override;
    void SetPercent(int percent) override;
    void SetProcessed(std::int64_t bytes) override;
    void SetStatus(const QString& first, const QString& second) override;
    void SetArchivePercent(int percent) override;
    // Cancel: a component working on this thread is told at once (one on a worker learns it
    // from the operation runner at its next event).
    void CancelComponents() override;
    // Closes the window through its close steps once no operation runs any more.
    void CloseAfterOperation() override;
    QWidget* Window() override { return this; }
    // Ends a command-line run through the close steps with ExitCode.
    void EndRun(int exitCode) override;
    void StartScreen() override;
    bool InstallSkin(const std::string& path) override;
    void NewArchive() override { NewArchiveActivateDetail(); }
    void OpenArchive() override { OpenArchiveActivateDetail(); }
    void OpenArgument(const std::string& path) override;
    void AfterDispatch() override;
    bool Closed() override { return fClosed; }
    bool RunAddPage(std::vector<std::string>& items, TCommandAdd& add) override;
    bool RunExtractPage(TCommandExtract& ex) override;

    // The TAR inside a compressed TAR, by the road.
    std::string UnpackCompressedTar(const std::string& item) override;
    // Every extraction of the program, by the road (MainRoad.h).
    void ExtractFiles(const std::string& filename, const std::string& destination,
                      const std::vector<std::string>& filespec, bool overwrite, bool usefolders,
                      bool openfolder, const std::string& curdir) override;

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
    // The remembered password is overwritten and emptied when the window closes.
    void WipeLastPass();
    // Says that an operation of a later part of the program is not there yet.
    void NotAvailable(const QString& operation);
    bool Headless() const;

    QStringList fArgs;
    std::unique_ptr<TMainRoad> fRoad;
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
