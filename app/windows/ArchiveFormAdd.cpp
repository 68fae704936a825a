// The archive window's Add and Delete commands.
#include <sys/stat.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

#include "app/AppSeams.h"
#include "app/MainUnit.h"
#include "app/QXStrings.h"
#include "app/Utils.h"
#include "app/windows/AddUnit.h"
#include "app/windows/ArchiveForm.h"
#include "formats/nbkFormatView.h"

namespace kv {

namespace {

// True for whatever stat can reach, a folder included. An empty path or a failed stat, such as on
// a dangling link, counts as absent.
bool Exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

} // namespace

// Blocks in WaitResult until the page is answered, then brings the hidden parts back and hands the
// result on unchanged.
int TArchiveForm::ShowAddPage(TAddForm* page) {
    dxRibbon1->hide();
    QWidget* status = StatusBar[0] ? StatusBar[0]->parentWidget() : nullptr;
    if (status) status->hide();
    page->cxLabel1->setText(
        QString::fromStdString(removeand(LoadResString("Select Files/Fol&ders").toStdString())));
    for (int i = 0; i < 3; ++i)
        QApplication::processEvents();
    page->ShowPage();
    // The preview may already be off, so its state is kept and restored instead of always being
    // shown again.
    const bool viewerShown = ViewerGroup->isVisible();
    ViewerGroup->hide();
    const int result = page->WaitResult();
    dxRibbon1->show();
    if (status) status->show();
    ViewerGroup->setVisible(viewerShown);
    return result;
}

// One page object serves every Add, so the mode, result and file list of the last use are reset
// first. FileName has to be set before FormCreate runs.
void TArchiveForm::cxButton2Click() {
    TAppState& app = App();
    if (!AddForm) AddForm = new TAddForm(this);
    TAddForm* page = AddForm;
    page->hide();
    page->Mode = 0;
    page->cxButton2->setVisible(true);
    page->Result = -1;
    page->FileSpec.clear();
    // The page decides on volumes by the archive it adds to.
    page->FileName = app.ZipFileW;
    page->FormCreate();

    const int result = ShowAddPage(page);
    // Only 1 goes on to add. AddForm is tested again because the page may have gone while its
    // answer was awaited, and the code below still reads its boxes through page.
    if (result != 1 || !AddForm) return;

    const std::string rootfolder =
        app.touchmode == 1 || !page->cxShellListView1 ? page->bestdir : page->cxShellListView1->Path();
    fMain.ShowProgress();
    // With mvssmode 0 the cast wraps to 255, while mode 1 gives 0 and mode 2 gives 1. A hidden
    // SpanningBox passes -1 in place of an index.
    fMain.AddFiles(app.ZipFileW, page->FileSpec, page->MethodBox->currentIndex(),
                   page->CompressionBox->currentIndex(), page->FInfoBox->currentIndex(),
                   page->EncryptionBox->currentIndex(), rootfolder, true, app.mvssmode == 0 && app.uacenabled,
                   static_cast<std::uint8_t>(app.mvssmode - 1), app.mvssext, page->cxCheckBox1->isChecked(),
                   page->cxCheckBox2->isChecked(),
                   page->SpanningBox->isHidden() ? -1 : page->SpanningBox->currentIndex(),
                   page->cxTextEdit2->text().toStdString());
    fMain.HideProgress();
    // A new 7z or RAR archive written as numbered volumes is opened at its first volume.
    if (!page->SpanningBox->isHidden() && !ExtIsFormat(app.Ext, "ZIP") &&
        page->SpanningBox->currentIndex() != 8 && Exists(app.ZipFileW + ".001")) {
        // For example, "a.7z" becomes "a.7z.001" when that file exists.
        app.ZipFileW += ".001";
        app.RealArchive.clear();
        fMain.OpenFile(app.ZipFileW);
    }
    if (!app.ZipFileW.empty()) CreateFileList(true, false);
}

std::vector<std::string> TArchiveForm::SelectedEntries() const {
    std::vector<std::string> names;
    const TEntryTable& table = *App().table;
    for (int r : PickedRows()) {
        const TFile& f = table.files(r);
        if (f.name == "../") continue;
        const std::string name = table.PathOf(f) + std::string(f.name);
        names.push_back(name);
        // A folder row stands for everything in it.
        if (!name.empty() && name.back() == '/') names.push_back(name + "*");
    }
    return names;
}

// An empty list stands for the whole archive, so the question then names the archive file. Any
// answer but Yes leaves before DeleteFiles is called.
void TArchiveForm::cxButton3Click() {
    TAppState& app = App();
    const std::vector<std::string> entries = SelectedEntries();
    const QString question = entries.empty()
                                 ? LoadResString("Are you sure you want to delete the entire archive ") +
                                       QString::fromStdString(app.ZipFileW) + "?"
                                 : LoadResString("Do you want to delete selected items?");
    if (AppSeams().MessageBox(this, question, ProductCaption(), mtConfirmation, mbYesNo) != mrYes) return;
    fMain.ShowProgress();
    fMain.DeleteFiles(app.ZipFileW, entries);
    fMain.HideProgress();
    // A full listing, since the entry table still holds the rows from before the deletion.
    CreateFileList(true, false);
}

} // namespace kv
