// The main window as the road's host (MainRoad.h): the progress window, the pages of the
// command line, the close steps that end a command-line run, and the window's own
// operations handed to the road.
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QInputDevice>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QTreeView>
#include <algorithm>

#include "app/AskPassword.h"
#include "app/AssociateForm.h"
#include "app/ExceptionGuard.h"
#include "app/MainUnit.h"
#include "app/MainUnitAdd.h"
#include "app/MainUnitCommandLine.h"
#include "app/OperationRunner.h"
#include "app/ProgressUnit.h"
#include "app/QXStrings.h"
#include "app/SkinPackage.h"
#include "app/Utils.h"
#include "app/windows/AddUnit.h"
#include "app/windows/ArchiveForm.h"
#include "app/windows/ExtractUnit.h"
#include "engine/myfiles.h"
#include "engine/nbkConsts.h"

namespace kv {

namespace {

// Lets the road drive the main window. Progress and status calls go to whichever form exists and
// are dropped when there is none, while file operations pass unchanged to fRoad. The two page
// methods show a form, wait for its answer and copy the choices into the command's structure and
// the shared App() state. App().ZipFileW ties opening together: after OpenFile it is empty when no
// archive is open, and that decides between the archive view and the start screen.
bool PathExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

// Follows symbolic links, so a link to a regular file counts and a directory does not. PathExists
// uses lstat instead, so there even a dangling link counts as an occupied name.
bool IsFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

// ---- the progress window (ProgressUnit.cpp) ----------------------------------------------

void TMainForm::ShowProgress() {
    ShowProgressOver(*this);
}

void TMainForm::HideProgress() {
    HideProgressForm();
}

bool TMainForm::ProgressShown() {
    return ProgressForm != nullptr;
}

int TMainForm::Percent() {
    // -1 stands for "no progress window", which keeps it distinct from a real 0 percent.
    return ProgressForm ? ProgressForm->Percent() : -1;
}

void TMainForm::SetPercent(int percent) {
    if (ProgressForm) ProgressForm->SetPercent(percent);
}

void TMainForm::SetProcessed(std::int64_t bytes) {
    if (ProgressForm) ProgressForm->totalprocsize = bytes;
}

void TMainForm::SetStatus(const QString& first, const QString& second) {
    if (!ProgressForm) return;
    ProgressForm->cxLabel1->setText(first);
    ProgressForm->cxLabel2->setText(second);
}

void TMainForm::SetArchivePercent(int percent) {
    if (ArchiveForm && ArchiveForm->cxProgressBar1) ArchiveForm->cxProgressBar1->setValue(percent);
}

void TMainForm::CancelComponents() {
    fRoad->CancelComponents();
}

// Closes the window only once no operation is running, by asking TOperationRunner::Busy() every 50
// ms. The flag turns repeated calls into no-ops, so at most one timer is started.
void TMainForm::CloseAfterOperation() {
    if (fCloseAfterOperation) return;
    fCloseAfterOperation = true;
    auto* poll = new QTimer(this);
    poll->setInterval(50);
    connect(poll, &QTimer::timeout, this, [this, poll] {
        if (TOperationRunner::Busy()) return;
        // Stopped before close(), so that no further tick can call close() again if closing runs
        // an event loop. The timer is released with deleteLater() because this code runs inside
        // its own signal.
        poll->stop();
        poll->deleteLater();
        Guarded([this] { close(); });
    });
    poll->start();
}

void TMainForm::WipeLastPass() {
    WipeRememberedPassword();
}

// ---- the window's operations, by the road ------------------------------------------------

void TMainForm::ExtractFiles(const std::string& filename, const std::string& destination,
                             const std::vector<std::string>& filespec, bool overwrite, bool usefolders,
                             bool openfolder, const std::string& curdir) {
    fRoad->ExtractFiles(filename, destination, filespec, overwrite, usefolders, openfolder, curdir);
}

bool TMainForm::AddFiles(std::string filename, std::vector<std::string> filespec, int method, int compression,
                         int folderinfo, int encryption, std::string rootfolder, bool recurse, bool usevss,
                         std::uint8_t vssmode, std::string vssext, bool multicore, bool solid,
                         int spanningmode, std::string spanningsize) {
    return fRoad->AddFiles(std::move(filename), std::move(filespec), method, compression, folderinfo,
                           encryption, std::move(rootfolder), recurse, usevss, vssmode, std::move(vssext),
                           multicore, solid, spanningmode, std::move(spanningsize));
}

bool TMainForm::DeleteFiles(const std::string& filename, const std::vector<std::string>& filespec) {
    return fRoad->DeleteFiles(filename, filespec);
}

bool TMainForm::RenameEntry(const std::string& oldPath, const std::string& newPath) {
    return fRoad->RenameEntry(oldPath, newPath);
}

bool TMainForm::PackOuterAgain() {
    return fRoad->PackOuterAgain();
}

std::string TMainForm::UnpackCompressedTar(const std::string& item) {
    return fRoad->UnpackCompressedTar(item);
}

// ---- the command line's window side ------------------------------------------------------

bool TMainForm::Headless() const {
    return AppSeams().Console();
}

void TMainForm::EndRun(int exitCode) {
    // Stored before close(), so code that runs during closing already sees the exit code.
    fExitCode = exitCode;
    cxProgressBar1->hide();
    close();
    // Inside the program's message loop the loop ends too (a window left open elsewhere
    // does not hold the run); outside it (a caller driving the window) nothing more happens.
    if (QThread::currentThread()->loopLevel() > 0) QCoreApplication::exit(exitCode);
}

void TMainForm::StartScreen() {
    ShowStartScreen(true);
    CheckAssociations(this);
}

bool TMainForm::InstallSkin(const std::string& path) {
    // fArgs must hold at least one entry, as first() requires. If that entry's name is not a skin
    // package name, the installer is not called and the result is false.
    return IsSkinPackageName(fArgs.first().toStdString()) && InstallSkinPackage(*this, path);
}

void TMainForm::OpenArgument(const std::string& path) {
    OpenFile(path);
    cxProgressBar1->hide();
    // The outcome of OpenFile is read from ZipFileW; when it is empty the archive view is not
    // shown.
    if (!App().ZipFileW.empty()) ShowArchive();
}

void TMainForm::AfterDispatch() {
    if (App().ZipFileW.empty() && !fClosed) ShowStartScreen(true);
    if (!fClosed) CheckAssociations(this);
}

// Returns true only when the page was answered with 1 and both a target name and at least one item
// remain. The form is created once and reused, so its state has to be set again for each run.
bool TMainForm::RunAddPage(std::vector<std::string>& items, TCommandAdd& add) {
    TAppState& app = App();
    if (!AddForm) AddForm = new TAddForm(this);
    TAddForm* page = AddForm;
    page->hide();
    // Clears the answer an earlier run may have left in the reused form.
    page->Result = -1;
    page->Mode = 1;
    page->FileName = add.Archive;
    page->FileSpec = items;
    page->cxButton2->hide();
    app.Ext = ".zip";
    page->FormCreate();
    page->cxLabel1->setText(LoadResString("Select files to add"));
    page->ShowPage();
    // AddForm is tested again after the wait because page is a plain pointer and must not be read
    // once the form is gone.
    if (page->WaitResult() != 1 || !AddForm) return false;

    // The page's choices: its target, format, boxes and the items it lists now.
    add.Archive = page->FileName;
    // An empty selection gives index -1, which becomes 0; with five entries in cmethod the highest
    // index is 4. cmethod must not be empty, since clamp needs an upper bound no lower than 0, and
    // ccompression must reach the same index.
    add.Format = std::clamp(page->FormatBox->currentIndex(), 0, static_cast<int>(app.cmethod.size()) - 1);
    const std::size_t f = static_cast<std::size_t>(add.Format);
    app.cmethod[f] = page->MethodBox->currentIndex();
    app.ccompression[f] = page->CompressionBox->currentIndex();
    add.FolderInfo = page->FInfoBox->currentIndex();
    add.Encryption = page->EncryptionBox->currentIndex();
    add.RootFolder = page->bestdir;
    add.MultiCore = page->cxCheckBox1->isChecked();
    add.Solid = page->cxCheckBox2->isChecked();
    // isHidden() is true only if the box itself was hidden, whereas isVisible() would also be
    // false once the page around it has closed. -1 reports that no spanning choice was offered.
    add.SpanningMode = page->SpanningBox->isHidden() ? -1 : page->SpanningBox->currentIndex();
    add.SpanningSize = page->cxTextEdit2->text().toStdString();
    items = page->FileSpec;
    return !add.Archive.empty() && !items.empty();
}

bool TMainForm::RunExtractPage(TCommandExtract& ex) {
    TAppState& app = App();
    if (!ExtractForm) ExtractForm = new TExtractForm(this);
    TExtractForm& page = *ExtractForm;
    page.ArchiveFile = ex.Archive;
    page.FOrmCreate();
    page.Result = -1;
    page.cxLabel1->setText(LoadResString("Select folder"));
    // A remembered folder overrides the page's own only when there is one.
    if (!app.EDir[0].empty()) page.SetFolder(app.EDir[0]);
    page.SetOptions(app.OOverwrite, app.OUseFolders, app.OOpenFolders);
    page.ShowPage();
    page.cxShellTreeView1->setFocus();
    if (page.WaitResult() != 1 || !ExtractForm) return false;
    const bool overwrite = page.cxCheckBox1->isChecked();
    ex.Folder = page.Directory;
    // This box has the opposite sense: ticked means UseFolders is false, and OUseFolders is then
    // stored as 0.
    ex.UseFolders = !page.cxCheckBox3->isChecked();
    ex.OpenFolder = page.cxCheckBox2->isChecked();
    // The options are remembered only past the check above, so a cancelled page leaves the earlier
    // choices untouched.
    app.extractall = overwrite ? 1 : 0;
    app.OOverwrite = overwrite ? 1 : 0;
    app.OUseFolders = ex.UseFolders ? 1 : 0;
    app.OOpenFolders = ex.OpenFolder ? 1 : 0;
    // An empty folder is refused by the extraction with its own message.
    return true;
}

// ---- New Archive ------------------------------------------------------------------------------

void TMainForm::NewArchiveOpen(const std::string& name, bool replaces) {
    TAppState& app = App();
    // An existing file the new archive replaces stays until the new archive is complete: the
    // archive is made under a hidden name beside it and then put in its place.
    std::string target = name;
    if (replaces) {
        const std::string ext = _ExtractFileExt(_ExtractFileName(name));
        const std::string base = _ExtractFileName(name).substr(0, _ExtractFileName(name).size() - ext.size());
        // For /d/data.zip the names tried are /d/.data.kvznew.zip, then /d/.data.kvznew1.zip, and
        // so on up to 999. The extension stays at the end, so the temporary name keeps the
        // archive's type.
        for (int i = 0; i < 1000; ++i) {
            const std::string candidate = _ExtractFilePath(name) + "." + base + ".kvznew" +
                                          (i ? std::to_string(i) : std::string()) + ext;
            if (!PathExists(candidate)) {
                target = candidate;
                break;
            }
        }
        // A candidate is always longer than name, so equality here means that all 1000 names were
        // taken.
        if (target == name) {
            ShowError(kErrOpen, name);
            return;
        }
    }
    app.ZipFileW = target;
    cxImage1->hide();
    app.RealArchive.clear();
    OpenFile(app.ZipFileW);
    if (app.ZipFileW.empty()) return;
    ShowArchive();
    if (PathExists(app.ZipFileW) || !ArchiveForm) return;
    // The click's outcome is judged by what is on disk afterwards, not by a return value.
    ArchiveForm->cxButton2Click();
    // The order matters: the existing file is replaced only after a regular file is found under
    // the hidden name. ZipFileW still holds that hidden name, so it is switched to the real one
    // and the archive is opened again before the list is rebuilt.
    if (replaces && IsFile(target) && MyReplaceFile(target, name)) {
        app.ZipFileW = name;
        OpenFile(name);
        if (!app.ZipFileW.empty()) ArchiveForm->CreateFileList(true, false);
        return;
    }
    // Without a replacement the archive was made directly under its final name, so its existence
    // is enough.
    if (!replaces && PathExists(app.ZipFileW)) return;
    // Nothing was made: an existing file stays as it was, and the start screen shows again.
    if (replaces) ::unlink(target.c_str());
    // ZipFileW still names an archive that is not there; clearing it marks that none is open
    // before the start screen returns.
    app.ZipFileW.clear();
    ShowStartScreenAgain();
}

// True as soon as one input device reports itself as a touch screen; touch pads have a different
// type and do not count.
bool gettouchmode() {
    for (const QInputDevice* d : QInputDevice::devices())
        if (d && d->type() == QInputDevice::DeviceType::TouchScreen) return true;
    return false;
}

} // namespace kv
