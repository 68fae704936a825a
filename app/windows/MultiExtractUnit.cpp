/*
 * Extracts a whole list of archives in one run from a page of the main window. FormCreate empties
 * the list and loads the remembered options; cxButton1Click stores them back, settles the
 * destination, replaces listed folders by the archives in them and passes each archive to the main
 * window's ExtractFiles. Options and the canceled flag live in the shared App() state, and the
 * flag is read between archives.
 */
#include "app/windows/MultiExtractUnit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <filesystem>

#include "app/ExceptionGuard.h"
#include "app/QXStrings.h"
#include "app/TileControl.h"
#include "app/Utils.h"
#include "app/windows/PageHost.h"
#include "engine/nbkGbls.h"
#include "formats/nbkFormatView.h"

namespace kv {

bool IsMultiExtractArchive(const std::string& name) {
    // Every format the program extracts, as its row says.
    const TFormatView* row = FormatViewOfExt(_ExtractFileExt(name));
    // An extension without a row in the format table gives null and counts as no archive.
    return row && row->Can(faExtract);
}

TMultiExtractForm::TMultiExtractForm(TMainFormBase& main, QWidget* parent)
    : TListPage(main, parent, "MultiExtractForm", kArchiveOpenMasks) {
    const auto check = [&](const char* name) {
        auto* c = new QCheckBox(this);
        c->setObjectName(name);
        fLayout->addWidget(c);
        return c;
    };
    cxCheckBox1 = check("cxCheckBox1");
    cxCheckBox2 = check("cxCheckBox2");
    cxCheckBox3 = check("cxCheckBox3");
    const TPageButtons buttons = AddPageButtons(this, fLayout, "cxButton7", "cxButton6", "cxButton1");
    buttons.Help->hide();
    buttons.Close->hide();
    cxButton1 = buttons.Main;
    connect(cxButton1, &QPushButton::clicked, this, [this] { Guarded([this] { cxButton1Click(); }); });
}

TMultiExtractForm::~TMultiExtractForm() = default;

void TMultiExtractForm::FormCreate() {
    TAppState& app = App();
    app.myhelpfile = "menu-multiextract.html";
    ClearList();
    cxCheckBox1->setText(LoadResString("&Overwrite existing files"));
    cxCheckBox2->setText(LoadResString("&Do not extract pathnames"));
    cxCheckBox3->setText(LoadResString("O&pen folder after extracting"));
    cxCheckBox1->setChecked(app.OOverwrite == 1);
    // The caption is a negation, so the box is ticked when OUseFolders is 0; cxButton1Click turns
    // it round again.
    cxCheckBox2->setChecked(app.OUseFolders == 0);
    cxCheckBox3->setChecked(app.OOpenFolders == 1);
    cxComboBox1->clear();
    // A combo box shows '&' literally instead of as a shortcut mark, so it is removed from the
    // caption.
    cxComboBox1->addItem(LoadResString("Extract to a &subfolder named after the archive").remove('&'));
    cxComboBox1->addItem(LoadResString("Current directory"));
    cxComboBox1->setCurrentIndex(0);
    cxButton1->setText(LoadResString("&Start").toUpper());
    StyleMainButton(cxButton1);
    fMain.EnableDropTarget(ListView1);
}

bool TMultiExtractForm::Refuse(const char* message) {
    SendMsg(LoadResString(message), mtError, mbOK);
    return false;
}

void TMultiExtractForm::cxButton1Click() {
    TAppState& app = App();
    if (List.nref == 0) {
        Refuse("No files selected for extracting.");
        return;
    }
    const bool overwrite = cxCheckBox1->isChecked();
    const bool usefolders = !cxCheckBox2->isChecked();
    // Stored before the destination is checked, so the choices stay remembered even when the run
    // is refused below.
    app.OOverwrite = overwrite ? 1 : 0;
    app.OUseFolders = usefolders ? 1 : 0;
    app.OOpenFolders = cxCheckBox3->isChecked() ? 1 : 0;
    std::string typed;
    // The answer is the row chosen: 0 for a subfolder, 1 for the archive's own folder, negative
    // for a folder returned in typed.
    const int where = OutputFolder(typed);
    if (where < 0) {
        if (!FolderSpecified(typed)) return;
        typed = _AppendDirTail(typed);
    }

    // Folders (items ending in '/') give the archives below them; then only existing files stay.
    ListArchives(
        [](const std::string& item) { return !item.empty() && item.back() == '/' ? item : std::string(); },
        IsMultiExtractArchive);
    // The list can run empty here although it had items before, for instance when a listed folder
    // holds no archive.
    if (List.nref == 0) {
        Refuse("Cannot extract ");
        return;
    }

    fMain.ShowProgress();
    // Cleared so that a Cancel from an earlier run does not end this one at its first archive.
    app.canceled = false;
    app.confirmoe = true;
    bool openfolder = cxCheckBox3->isChecked();
    bool stopped = false;
    for (const std::string& archive : List.Items()) {
        if (app.canceled) break;
        // An archive may vanish while earlier ones are being extracted; it is passed over and the
        // run goes on.
        if (!IsExistingFile(archive)) continue;
        std::string destination;
        if (where < 0) {
            destination = typed;
        } else if (where == 0) {
            // For /data/photos.zip, with getsubdir answering "photos", this gives /data/photos/.
            destination = _ExtractFilePath(archive) + getsubdir(_ExtractFileName(archive)) + "/";
            // A subfolder name that leads out of the archive's folder ends the whole run; stopped
            // then holds back the closing message.
            if (!SubfolderLiesInside(destination)) {
                SendMsg(QString::fromStdString(SubfolderOutsideMessage(destination)), mtError, mbOK);
                stopped = true;
                break;
            }
        } else {
            destination = _ExtractFilePath(archive);
        }
        std::error_code ec;
        // The error_code form does not throw, so a folder that cannot be created does not break
        // off the loop here.
        std::filesystem::create_directories(destination, ec);
        fMain.ExtractFiles(archive, destination, {}, overwrite, usefolders, openfolder, "/");
        // One typed folder for all: it opens once.
        if (where < 0) openfolder = false;
    }
    if (!app.canceled && !stopped) SendMsg(LoadResString("Extracting done."), mtInformation, mbOK);
    fMain.HideProgress();
    if (fMain.dxTile) fMain.dxTile->DeactivateDetail();
}

} // namespace kv
