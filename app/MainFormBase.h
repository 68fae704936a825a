// What the pages and windows below the main window see of it: the controls they dress or
// place themselves over, and the operations they start (progress, extract, add, delete, open,
// drops). TMainForm (app/MainUnit.h) is the one implementation; the pages hold a
// TMainFormBase& and so include nothing of the main window's unit, which makes them.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <string>
#include <vector>

#include "app/AppSeams.h"
#include "app/OperationMessage.h"
#include "app/OperationSummary.h"

class QLabel;
class QPushButton;

namespace kv {

class TSevenZip;
class TMainRoad;
class TTileControl;
struct TEFList;

// A page whose list takes files dropped onto the main window (multi-extract, convert, batch).
class IDropListPage {
public:
    virtual ~IDropListPage() = default;
    // The list control the drop target serves while the page shows.
    virtual QWidget* DropList() = 0;
    // The page's items; folders end in '/'.
    virtual TEFList& DropItems() = 0;
    // Rebuilds the page's list from its items.
    virtual void CreateEF() = 0;
};

class TMainFormBase : public QMainWindow {
public:
    using QMainWindow::QMainWindow;

    // The command-line arguments after the program's name.
    virtual const QStringList& Args() const = 0;

    // The operations (see TMainForm for what each does).
    virtual void OpenFile(const std::string& filename) = 0;
    virtual void OpenLused(int index, const QString& myZipFile = {}) = 0;
    virtual void ShowStartScreenAgain() = 0;
    virtual void ShowOptionsPage() = 0;
    virtual void NewArchiveActivateDetail() = 0;
    virtual void OpenArchiveActivateDetail() = 0;
    virtual void SaveState() = 0;
    virtual void CloseWithoutSaving() = 0;
    virtual bool AddFiles(std::string filename, std::vector<std::string> filespec, int method,
                          int compression, int folderinfo, int encryption, std::string rootfolder,
                          bool recurse, bool usevss, std::uint8_t vssmode, std::string vssext, bool multicore,
                          bool solid, int spanningmode, std::string spanningsize) = 0;
    virtual bool DeleteFiles(const std::string& filename, const std::vector<std::string>& filespec) = 0;
    virtual void ExtractFiles(const std::string& filename, const std::string& destination,
                              const std::vector<std::string>& filespec, bool overwrite, bool usefolders,
                              bool openfolder, const std::string& curdir) = 0;
    // Renames one entry of the shown archive in place (its whole path in the archive), by the
    // road its format row gives; false where the format renames nothing or the rename failed.
    virtual bool RenameEntry(const std::string& oldPath, const std::string& newPath) = 0;
    // After an edit of a TAR taken out of a compressed file: packs it back into that file.
    virtual bool PackOuterAgain() = 0;
    virtual std::string UnpackCompressedTar(const std::string& item) = 0;
    // The 7-Zip binding of the window.
    virtual TSevenZip& SevenZip() = 0;
    // The road of the window's operations: its summary (LastSummary) and clock (StartTime).
    virtual TMainRoad& Road() = 0;

    // The progress window (app/ProgressUnit.h) over the client area, and its Cancel.
    virtual void ShowProgress() = 0;
    virtual void HideProgress() = 0;
    virtual void CancelComponents() = 0;
    virtual void CloseAfterOperation() = 0;

    // Drops onto the pages' lists.
    virtual void RegisterDropPage(IDropListPage* page) = 0;
    virtual void EnableDropTarget(QWidget* list) = 0;
    virtual void DisableDropTarget() = 0;

    // Controls of the window that the skin and the pages dress.
    TTileControl* dxTile = nullptr;
    QLabel* cxImage1 = nullptr;
    QLabel* cxImage2 = nullptr;
    QPushButton *cxButton2 = nullptr, *cxButton3 = nullptr, *cxButton4 = nullptr;
};

// The main window while it exists (message boxes centre on it).
inline QPointer<TMainFormBase> MainForm;

} // namespace kv
