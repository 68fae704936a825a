// The archive window's Extract command and its drop-down of recent extraction folders.
#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QTabWidget>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>

#include <QBoxLayout>
#include <algorithm>

#include "app/AppSeams.h"
#include "app/ExceptionGuard.h"
#include "app/MainUnit.h"
#include "app/QXStrings.h"
#include "app/Utils.h"
#include "app/windows/ArchiveForm.h"
#include "app/windows/ExtractResult.h"
#include "app/windows/ExtractUnit.h"

namespace kv {

// Replaces the button's earlier click handler and hangs a five-slot folder menu on it. The slots
// start without captions; dxBarPopupMenu1Popup fills them each time the menu is about to show.
void TArchiveForm::WireExtract() {
    QAction* extract = Items["cxButton1"];
    // A null slot drops every triggered connection from this action to the form, so one click runs
    // the command once.
    QObject::disconnect(extract, &QAction::triggered, this, nullptr);
    connect(extract, &QAction::triggered, this, [this] { Guarded([this] { cxButton1Click(); }); });
    dxBarPopupMenu1 = new QMenu(this);
    dxBarPopupMenu1->setObjectName("dxBarPopupMenu1");
    for (int i = 1; i <= 5; ++i) {
        QAction* item = dxBarPopupMenu1->addAction(QString());
        item->setObjectName(i == 1 ? "REdir1" : "REDir" + QString::number(i));
        connect(item, &QAction::triggered, this, [this, i] { Guarded([this, i] { REdirClick(i); }); });
    }
    connect(dxBarPopupMenu1, &QMenu::aboutToShow, this,
            [this] { Guarded([this] { dxBarPopupMenu1Popup(); }); });
    extract->setMenu(dxBarPopupMenu1);
    for (QToolBar* bar : findChildren<QToolBar*>())
        if (auto* b = qobject_cast<QToolButton*>(bar->widgetForAction(extract)))
            b->setPopupMode(QToolButton::MenuButtonPopup);
}

std::vector<std::string> TArchiveForm::PickedEntryList() const {
    std::vector<std::string> list;
    const TEntryTable& t = *App().table;
    for (const int r : PickedRows()) {
        const TFile& f = t.files(r);
        if (f.size == kSizeUpDir || f.name == "../") continue;
        std::string entry = t.PathOf(f) + std::string(f.name);
        if (f.size == kSizeSubDir || (!entry.empty() && entry.back() == '/')) {
            // A folder can be known by its size mark alone, so the slash may still be missing
            // before the star.
            if (entry.back() != '/') entry += '/';
            entry += '*';
        }
        list.push_back(entry);
    }
    return list;
}

// Shows the extract page in place of the ribbon, status bar and preview, waits for its answer,
// restores the window and then extracts.
void TArchiveForm::cxButton1Click() {
    TAppState& app = App();
    if (app.arc_working) return;
    // Taken before the page appears, because events run while it waits and the selection could
    // change.
    const std::vector<std::string> entries = PickedEntryList();
    if (!ExtractForm) ExtractForm = new TExtractForm(&fMain);
    TExtractForm& page = *ExtractForm;
    page.ArchiveFile = app.ZipFileW;
    page.FOrmCreate();
    // The page is kept between uses, so the previous answer is wiped before waiting again.
    page.Result = -1;
    QWidget* status = StatusBar[0] ? StatusBar[0]->parentWidget() : nullptr;
    // The preview may already be switched off, so its state is remembered and restored rather than
    // simply shown again.
    const bool viewerShown = ViewerGroup->isVisible();
    ViewerGroup->hide();
    dxRibbon1->hide();
    if (status) status->hide();
    page.cxLabel1->setText(LoadResString("Select Folder"));
    if (!app.EDir[0].empty()) page.SetFolder(app.EDir[0]);
    page.SetOptions(app.OOverwrite, app.OUseFolders, app.OOpenFolders);
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents();
    page.ShowPage();
    page.cxShellTreeView1->setFocus();
    const int result = page.WaitResult();
    dxRibbon1->show();
    if (status) status->show();
    ViewerGroup->setVisible(viewerShown);
    // Without a confirmation nothing below runs, and the remembered options stay as they were.
    if (result != 1 || !ExtractForm) return;
    const bool overwrite = page.cxCheckBox1->isChecked();
    // This box has the opposite sense: ticked means the stored folders are not used.
    const bool usefolders = !page.cxCheckBox3->isChecked();
    const bool openfolder = page.cxCheckBox2->isChecked();
    fMain.ShowProgress();
    app.confirmoe = true;
    app.error = 0;
    // The destructor hides the progress on every way out, an exception included. On the normal
    // path that is after the result has been shown.
    struct THide {
        TMainFormBase& m;
        ~THide() { m.HideProgress(); }
    } hide{fMain};
    // Emptied first, so that the result line describes this run and not the one before.
    fMain.Road().LastSummary.Clear();
    app.canceled = false;
    fMain.ExtractFiles(app.ZipFileW, page.Directory, entries, overwrite, usefolders, openfolder, "/");
    // The options are kept only when the page was confirmed.
    app.OOverwrite = overwrite ? 1 : 0;
    app.OUseFolders = usefolders ? 1 : 0;
    app.OOpenFolders = openfolder ? 1 : 0;
    if (!page.Directory.empty()) ShowExtractResult(page.Directory);
}

// Puts the outcome in a status bar label made on first use, and adds a message box when entries
// failed.
void TArchiveForm::ShowExtractResult(const std::string& folder) {
    const TAppState& app = App();
    const TOperationSummary& summary = fMain.Road().LastSummary;
    const QString line = ExtractResultLine(summary, folder, app.error != 0);
    if (!fExtractResult && StatusBar[0] && StatusBar[0]->parentWidget()) {
        fExtractResult = new QLabel(StatusBar[0]->parentWidget());
        fExtractResult->setObjectName("ExtractResult");
        // With three items in the row the label goes in at index 2, just before the last one, and
        // takes the spare width.
        if (auto* row = qobject_cast<QBoxLayout*>(StatusBar[0]->parentWidget()->layout()))
            row->insertWidget(row->count() - 1, fExtractResult, 1);
    }
    if (fExtractResult) {
        // The whole line stays in reach: elided in the bar, whole in the tip.
        fExtractResult->setToolTip(line);
        // A window 1000 pixels wide allows 500 for the text; below 400 the limit stays at 200.
        fExtractResult->setText(
            fExtractResult->fontMetrics().elidedText(line, Qt::ElideMiddle, std::max(200, width() / 2)));
        fExtractResult->show();
    }
    if (!summary.Failed.empty())
        AppSeams().MessageBox(this, line + "\n\n" + ExtractFailureList(summary), ProductCaption(), mtWarning,
                              mbOK);
}

void TArchiveForm::dxBarPopupMenu1Popup() {
    const auto& e = App().EDir;
    const QList<QAction*> items = dxBarPopupMenu1->actions();
    bool any = false;
    for (int i = 0; i < 5 && i < items.size(); ++i) {
        const std::string& d = e[static_cast<std::size_t>(i)];
        items[i]->setText(QString::fromStdString(d));
        items[i]->setVisible(!d.empty());
        // Undoes the disabling that the placeholder text below may have left on the first item.
        items[i]->setEnabled(true);
        any = any || !d.empty();
    }
    if (!any && !items.isEmpty()) {
        items[0]->setText(LoadResString("No recent directories."));
        items[0]->setVisible(true);
        items[0]->setEnabled(false);
    }
}

// Extracts straight to a recent folder without showing the page. The entry list is empty whatever
// is selected, stored folders are used regardless of the kept option, and the other two options
// come from the last confirmed page.
void TArchiveForm::REdirClick(int i) {
    TAppState& app = App();
    if (i < 1 || i > 5 || app.arc_working) return;
    // Item 1 reads EDir[0] and item 5 reads EDir[4]. The copy keeps the folder steady if the list
    // changes during the extraction.
    const std::string dir = app.EDir[static_cast<std::size_t>(i - 1)];
    if (dir.empty()) return;
    if (i <= 4) app.confirmoe = true;
    fMain.ShowProgress();
    app.error = 0;
    struct THide {
        TMainFormBase& m;
        ~THide() { m.HideProgress(); }
    } hide{fMain};
    fMain.Road().LastSummary.Clear();
    app.canceled = false;
    fMain.ExtractFiles(app.ZipFileW, dir, {}, app.OOverwrite == 1, true, app.OOpenFolders == 1, "/");
    ShowExtractResult(dir);
}

} // namespace kv
