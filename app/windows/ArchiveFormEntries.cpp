// The archive window's commands on entries: opening rows (folders, the up row, file rows
// opened with the desktop's programs or as archives of their own), putting saved copies back,
// renaming an entry in place, and closing an archive opened from inside another one.
//
// A copy is made only through the safe-path routine, owner read and write only, and handed
// to the desktop as a file URL. Its record remembers the archive it came from, so a save is
// put back there whatever archive is shown meanwhile; each later save is offered again.
#include "app/windows/ArchiveFormEntries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFileSystemWatcher>
#include <QItemSelectionModel>
#include <QMenu>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QTreeView>
#include <QUrl>
#include <algorithm>

#include "app/AppSeams.h"
#include "app/ExceptionGuard.h"
#include "app/MainFormBase.h"
#include "app/QXStrings.h"
#include "app/Utils.h"
#include "app/windows/ArchiveForm.h"
#include "engine/myfiles.h"
#include "engine/nbkConsts.h"
#include "engine/nbkGbls.h"
#include "formats/nbkFormatView.h"
#include "platform/SafePath.h"

namespace kv {

namespace {

// Whether the shown archive's format takes a changed copy back (adds to an archive of its own).
bool CanTakeBack(const std::string& ext) {
    const TFormatView* row = FormatViewOfExt(ext);
    return row && row->Can(faAdd);
}

std::string LowerExt(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return down(name.substr(dot));
}

bool IsFileRow(const TFile& f) {
    return f.size != kSizeSubDir && f.size != kSizeUpDir && !f.name.empty() && f.name.back() != '/';
}

} // namespace

std::string NewTempFolder() {
    std::string pattern = _AppendDirTail(App().tempw.empty() ? _GetTempPathStr() : App().tempw);
    pattern += "_QXXXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (!mkdtemp(buf.data())) return {};
    return buf.data();
}

void RefusedName(const std::string& name) {
    SendMsg(QString::fromStdString(std::string(EngineMessage(kErrInvalidFileName)) + " (" +
                                   std::to_string(kErrInvalidFileName) + "): " + name),
            mtError, mbOK);
}

std::int64_t FileTimeNs(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

QFileSystemWatcher* TOpenedCopies::WatcherOf(const std::string& folder) {
    for (auto& [f, w] : fWatchers)
        if (f == folder && w) return w;
    auto* w = new QFileSystemWatcher(this);
    w->addPath(QString::fromStdString(folder));
    connect(w, &QFileSystemWatcher::fileChanged, this, [this] {
        Guarded([this] {
            if (OnChanged) OnChanged();
        });
    });
    connect(w, &QFileSystemWatcher::directoryChanged, this, [this] {
        Guarded([this] {
            if (OnChanged) OnChanged();
        });
    });
    fWatchers.emplace_back(folder, w);
    return w;
}

void TOpenedCopies::Arm(std::size_t k) {
    if (k >= opfile.size() || !opfile[k].DM) return;
    QFileSystemWatcher& w = *opfile[k].DM;
    const QString copy = QString::fromStdString(opfile[k].tempfilename);
    const std::string folder = copy.toStdString().substr(0, copy.toStdString().rfind('/'));
    if (!w.directories().contains(QString::fromStdString(folder))) w.addPath(QString::fromStdString(folder));
    if (!w.files().contains(copy) && FileTimeNs(opfile[k].tempfilename) >= 0) w.addPath(copy);
}

void TArchiveForm::WireEntries() {
    fOpened = new TOpenedCopies(this);
    fOpened->OnChanged = [this] {
        // Several changes of one save arrive together: the question is asked once.
        QTimer::singleShot(50, this, [this] { Guarded([this] { DMChange(); }); });
    };
    ListView->setEditTriggers(QAbstractItemView::EditKeyPressed);
    QAction* rename = Items["dxBarLargeButton7"];
    rename->disconnect(this);
    connect(rename, &QAction::triggered, this, [this] {
        Guarded([this] {
            const QModelIndex current = fSelection->currentIndex();
            if (PickedRows().empty() || !current.isValid()) return;
            ListView->edit(fModel->index(current.row(), 0));
        });
    });

    // The clipboard: Copy Files (the picked rows) with its drop-down, and Paste Files.
    QAction* copy = Items["dxBarLargeButton12"];
    copy->disconnect(this);
    connect(copy, &QAction::triggered, this, [this] { Guarded([this] { dxBarLargeButton12Click(false); }); });
    auto* menu = new QMenu(this);
    menu->setObjectName("dxBarPopupMenu6");
    QAction* selected = menu->addAction(LoadResString("Copy Selected Files"));
    selected->setObjectName("dxBarButton21");
    selected->setShortcut(QKeySequence::Copy);
    QAction* all = menu->addAction(LoadResString("Copy All Files"));
    all->setObjectName("dxBarButton22");
    Items["dxBarButton21"] = selected;
    Items["dxBarButton22"] = all;
    connect(selected, &QAction::triggered, this,
            [this] { Guarded([this] { dxBarLargeButton12Click(false); }); });
    connect(all, &QAction::triggered, this, [this] { Guarded([this] { dxBarLargeButton12Click(true); }); });
    copy->setMenu(menu);
    for (QToolBar* bar : findChildren<QToolBar*>())
        if (auto* b = qobject_cast<QToolButton*>(bar->widgetForAction(copy)))
            b->setPopupMode(QToolButton::MenuButtonPopup);
    QAction* paste = Items["dxBarLargeButton13"];
    paste->disconnect(this);
    paste->setShortcut(QKeySequence::Paste);
    connect(paste, &QAction::triggered, this, [this] { Guarded([this] { dxBarLargeButton13Click(); }); });
    for (QAction* a : {selected, paste}) {
        a->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        addAction(a);
    }
}

void TArchiveForm::OpenClick() {
    const QModelIndex current = fSelection->currentIndex();
    TAppState& app = App();
    if (!current.isValid() || current.row() >= app.table->NrFiles()) return;
    const TFile& f = app.table->files(current.row() + 1);
    const std::string name(f.name);
    if (name == "../" || (!name.empty() && name.back() == '/')) {
        if (name == "../") {
            std::string dir = app.curdir;
            dir.pop_back();
            const std::size_t slash = dir.rfind('/');
            app.curdir = slash == std::string::npos ? "/" : dir.substr(0, slash + 1);
        } else {
            app.curdir = (app.curdir == "/" ? std::string() : app.curdir) + name;
        }
        CreateFileList(false, false);
        if (fModel->rowCount() > 0)
            fSelection->setCurrentIndex(fModel->index(0, 0), QItemSelectionModel::NoUpdate);
        return;
    }
    if (app.arc_working || app.ZipFileW.empty()) return;

    // File rows: extracted together into a fresh folder of their own.
    const std::string folder = NewTempFolder();
    if (folder.empty()) return;
    PrepareSelectedForView(true, folder);
    const std::uint8_t mode = CanTakeBack(app.Ext) ? 1 : 0;
    const std::string archive = app.ZipFileW;

    std::vector<std::string> copies;
    {
        const TEntryTable& t = *app.table;
        for (const int r : PickedRows()) {
            const TFile& row = t.files(r);
            if (!IsFileRow(row)) continue;
            const std::string entry = t.PathOf(row) + std::string(row.name);
            std::string copy;
            if (!SafeEntryPath(folder, entry, copy)) {
                RefusedName(entry);
                continue;
            }
            copies.push_back(copy);
        }
    }
    for (const std::string& copy : copies) {
        struct stat st {};
        if (::lstat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Read and write for the owner only: the desktop must not run what an archive marked
        // executable.
        ::chmod(copy.c_str(), S_IRUSR | S_IWUSR);

        // An archive inside is opened in the window, except installer packages and help files,
        // which the desktop's programs open.
        const TFormatView* inner = FormatViewOfExt(LowerExt(copy));
        if (isarc(copy) && !(inner && (inner->Name == "MSI" || inner->Name == "CHM"))) {
            const std::string realArchive = app.RealArchive, zipFile = app.ZipFileW, oldExt = app.Ext,
                              oldDir = app.curdir;
            ++app.level;
            app.lastarchivew.push_back(app.ZipFileW);
            AddTempFile(folder + "/");
            app.RealArchive.clear();
            fMain.OpenFile(copy);
            const bool accepted = !app.ZipFileW.empty();
            if (accepted) CreateFileList(true, false);
            if (app.ZipFileW.empty()) {
                // Not an archive after all: the enclosing one is shown again, at its depth.
                app.lastarchivew.pop_back();
                --app.level;
                app.RealArchive = realArchive;
                app.ZipFileW = zipFile;
                app.Ext = oldExt;
                app.curdir = oldDir;
                CreateFileList(accepted, false);
            }
            return;
        }

        TOpenStruc rec;
        rec.tempfilename = copy;
        rec.tempfolderw = folder;
        rec.archive = archive;
        rec.olddate = FileTimeNs(copy);
        rec.mode = mode;
        if (mode == 1) rec.DM = fOpened->WatcherOf(copy.substr(0, copy.rfind('/')));
        fOpened->opfile.push_back(rec);
        if (mode == 1) fOpened->Arm(fOpened->opfile.size() - 1);
        AppSeams().OpenURL(QUrl::fromLocalFile(QString::fromStdString(copy)).toString(QUrl::FullyEncoded));
    }
}

void TArchiveForm::DMChange() {
    TAppState& app = App();
    if (app.arc_working || !fOpened) return;
    // Records may be added while a question is open; indexes stay valid.
    for (std::size_t k = 0; k < fOpened->opfile.size(); ++k) {
        TOpenStruc& rec = fOpened->opfile[k];
        const std::int64_t t = FileTimeNs(rec.tempfilename);
        fOpened->Arm(k);
        if (t <= rec.olddate || rec.mode != 1 || app.ZipFileW.empty() || rec.running) continue;
        struct stat st {};
        // The archive it came from is gone (a nested copy closed): nothing to put it back into.
        if (::stat(rec.archive.c_str(), &st) != 0) continue;
        rec.running = true;
        // Only a later save asks again.
        rec.olddate = t;
        const std::string shortName = rec.tempfilename.substr(rec.tempfilename.rfind('/') + 1);
        const QString question =
            LoadResString("File ") + "\"" + QString::fromStdString(shortName) + "\"" +
            LoadResString(" was modified.\nPlease make sure you exit your file editor "
                          "before updating file in the archive. Do you want to update it "
                          "in the archive? ");
        const int answer = SendMsg(question, mtConfirmation, mbYesNo);
        if (answer == mrYes && !app.arc_working) {
            const std::string archive = fOpened->opfile[k].archive;
            const std::string copy = fOpened->opfile[k].tempfilename;
            const std::string root = fOpened->opfile[k].tempfolderw;
            fMain.AddFiles(archive, {copy}, 0, 0, 0, 0, root, false, false, 1, "", true, true, -1, "");
            if (archive == app.ZipFileW) CreateFileList(true, false);
        }
        fOpened->opfile[k].running = false;
    }
}

bool TArchiveForm::ListViewItemEditBegin(int r) const {
    const TAppState& app = App();
    if (r < 0 || r >= app.table->NrFiles() || app.arc_working) return false;
    const TFormatView* row = FormatViewOfExt(app.Ext);
    return row && row->Can(faRename) && IsFileRow(app.table->files(r + 1));
}

void TArchiveForm::ListViewItemEdited(int r, const QString& NewValue) {
    TAppState& app = App();
    if (!ListViewItemEditBegin(r)) return;
    const TFile& f = app.table->files(r + 1);
    const std::string oldName(f.name), path = app.table->PathOf(f);
    const std::string n = NewValue.toStdString();
    if (n == oldName) return;
    const bool control = std::any_of(NewValue.begin(), NewValue.end(), [](QChar c) {
        return c.category() == QChar::Other_Control || c.unicode() == 0x7F;
    });
    if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos ||
        n.find('\\') != std::string::npos || control) {
        RefusedName(n);
        return;
    }
    fMain.RenameEntry(path + oldName, path + n);
    CreateFileList(true, false);
}

void TArchiveForm::ListViewItemDblClick() {
    // Queued, so the open runs after the click has been handled.
    QTimer::singleShot(0, this, [this] { Guarded([this] { OpenClick(); }); });
}

void TArchiveForm::CloseNested() {
    TAppState& app = App();
    if (app.level <= 0 || app.lastarchivew.empty()) return;
    // The copy of the nested archive lives in the private temp folder: it goes.
    std::string temp = app.tempw;
    if (!temp.empty() && temp.back() != '/') temp += '/';
    if (!temp.empty() && app.ZipFileW.starts_with(temp)) ::unlink(app.ZipFileW.c_str());
    const std::string back = app.lastarchivew.back();
    app.lastarchivew.pop_back();
    --app.level;
    app.RealArchive.clear();
    fMain.OpenFile(back);
    if (!app.ZipFileW.empty()) CreateFileList(true, false);
}

} // namespace kv
