// The archive window's drag and drop and clipboard.
//
// Dragging rows out offers a text/uri-list of placeholders in a fresh folder of the private
// temp folder; the entries are extracted over them when the target first asks for the list,
// which on X11 and Wayland happens at the drop. Files dropped onto the list, or pasted, are
// added through the add page. Copy extracts at once and puts the URLs on the clipboard, also
// in the form GNOME file managers read. Every path is made by the safe-path routine; the
// folders are deleted with the program's other temporary files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <functional>

#include "app/ExceptionGuard.h"
#include "app/MainUnit.h"
#include "app/QXStrings.h"
#include "app/Utils.h"
#include "app/windows/AddUnit.h"
#include "app/windows/ArchiveForm.h"
#include "app/windows/ArchiveFormEntries.h"
#include "formats/nbkFormatView.h"
#include "platform/SafePath.h"

namespace kv {

namespace {

const QString kUriList = QStringLiteral("text/uri-list");

// The drag's data: the placeholders' URLs; the first request for them extracts the entries
// over the placeholders (once).
class TDragMimeData : public QMimeData {
public:
    QList<QUrl> fUrls;
    mutable std::function<void()> Extract;
    std::function<void()> OnEnd;
    ~TDragMimeData() override {
        if (OnEnd) OnEnd();
    }
    QStringList formats() const override { return {kUriList}; }
    bool hasFormat(const QString& mimeType) const override { return mimeType == kUriList; }

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override {
        if (mimeType != kUriList) return {};
        if (Extract) {
            const std::function<void()> extract = std::move(Extract);
            Extract = nullptr;
            Guarded([&] { extract(); });
        }
        if (type.id() == QMetaType::QVariantList) {
            QVariantList list;
            for (const QUrl& u : fUrls)
                list.push_back(u);
            return list;
        }
        QByteArray bytes;
        for (const QUrl& u : fUrls)
            bytes += u.toEncoded() + "\r\n";
        return bytes;
    }
};

// The entry specifications of a folder row (Entry ends in '/') for an extraction into a drag
// or copy folder: everything below it; a ZIP archive's folder entry by its own name too.
void AddFolderSpecs(const std::string& entry, std::vector<std::string>& specs) {
    if (ExtIsFormat(App().Ext, "ZIP")) {
        specs.push_back(entry);
        specs.push_back(entry + "*");
    } else {
        specs.push_back(entry + "*.*");
    }
}

// The local files of Data's URLs, whole.
std::vector<std::string> LocalPaths(const QMimeData* data) {
    std::vector<std::string> paths;
    if (!data || !data->hasUrls()) return paths;
    for (const QUrl& u : data->urls())
        if (u.isLocalFile() && !u.toLocalFile().isEmpty()) paths.push_back(u.toLocalFile().toStdString());
    return paths;
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Row R of the table as an entry bound for Folder: its name, whether it is a folder and the
// place the safe-path routine gives it there. False for the up row and for a refused name
// (which is said).
struct TRowEntry {
    std::string Name;
    bool IsFolder = false;
    std::string Place;
};
bool RowEntryIn(const TEntryTable& t, int r, const std::string& folder, TRowEntry& e) {
    const TFile& f = t.files(r);
    // The up row would put the folder above on the list.
    if (f.size == kSizeUpDir || f.name == "../") return false;
    e.Name = t.PathOf(f) + std::string(f.name);
    e.IsFolder = f.size == kSizeSubDir || e.Name.back() == '/';
    if (!SafeEntryPath(folder, e.Name, e.Place)) {
        RefusedName(e.Name);
        return false;
    }
    return true;
}

// Extracts Specs of Archive into Folder with the progress window shown.
void ExtractWithProgress(TMainFormBase& main, const std::string& archive, const std::string& folder,
                         const std::vector<std::string>& specs) {
    main.ShowProgress();
    struct THide {
        TMainFormBase& m;
        ~THide() { m.HideProgress(); }
    } hide{main};
    main.ExtractFiles(archive, folder, specs, true, true, false, "/");
}

} // namespace

QMimeData* TArchiveForm::ListViewOLEDragStart() {
    TAppState& app = App();
    const std::vector<int> rows = PickedRows();
    if (rows.empty() || app.ZipFileW.empty()) return nullptr;
    // A fresh folder and list per drag, so a drop extracts only what this drag carries.
    const std::string folder = NewTempFolder();
    if (folder.empty()) return nullptr;
    AddTempFile(folder + "/");
    auto* data = new TDragMimeData;
    std::vector<std::string> specs;
    const TEntryTable& t = *app.table;
    for (const int r : rows) {
        TRowEntry e;
        if (!RowEntryIn(t, r, folder, e)) continue;
        if (e.IsFolder) {
            if (!ForceSafeDirectories(folder, e.Name)) continue;
            AddFolderSpecs(e.Name.back() == '/' ? e.Name : e.Name + "/", specs);
        } else {
            const int fd = OpenSafeOutputFile(folder, e.Name, false, 0600);
            if (fd < 0) continue;
            ::close(fd);
            specs.push_back(e.Name);
        }
        data->fUrls.push_back(QUrl::fromLocalFile(QString::fromStdString(e.Place)));
    }
    if (data->fUrls.isEmpty()) {
        delete data;
        return nullptr;
    }
    alreadydragging = true;
    QPointer<TArchiveForm> self(this);
    const std::string archive = app.ZipFileW;
    data->Extract = [self, archive, folder, specs] {
        if (!self) return;
        ExtractWithProgress(self->fMain, archive, folder, specs);
        self->alreadydragging = false;
    };
    data->OnEnd = [self] {
        if (self) self->alreadydragging = false;
    };
    return data;
}

bool TArchiveForm::ListViewOLEDragOver(const QMimeData* data) const {
    const TAppState& app = App();
    if (!data || dynamic_cast<const TDragMimeData*>(data) || alreadydragging) return false;
    if (!app.ZipFileW.empty() && !Items.at("cxbutton2")->isEnabled()) return false;
    return !LocalPaths(data).empty();
}

bool TArchiveForm::ListViewOLEDragDrop(const QMimeData* data) {
    if (!ListViewOLEDragOver(data)) return false;
    const std::vector<std::string> paths = LocalPaths(data);
    // The add page waits for its answer: after the drop has been handled.
    QTimer::singleShot(0, this, [this, paths] { Guarded([&] { AddDroppedFiles(paths); }); });
    return true;
}

void TArchiveForm::AddDroppedFiles(const std::vector<std::string>& paths) {
    TAppState& app = App();
    if (app.arc_working) return;
    if (!AddForm) AddForm = new TAddForm(this);
    TAddForm* page = AddForm;
    page->hide();
    page->Mode = 2;
    page->cxButton2->setVisible(true);
    page->Result = -1;
    page->FileName = app.ZipFileW;
    page->FileSpec.clear();
    std::string rootfolder;
    for (std::string p : paths) {
        while (p.size() > 1 && p.back() == '/')
            p.pop_back();
        const bool folder = IsFolder(p);
        if (rootfolder.empty() && page->FileSpec.empty()) {
            const std::size_t slash = p.rfind('/');
            rootfolder = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
        }
        page->FileSpec.push_back(folder ? p + "/" : p);
    }
    page->FormCreate();
    const int result = ShowAddPage(page);
    if (result != 1 || !AddForm) return;
    fMain.ShowProgress();
    {
        struct THide {
            TMainFormBase& m;
            ~THide() { m.HideProgress(); }
        } hide{fMain};
        fMain.AddFiles(app.ZipFileW, page->FileSpec, page->MethodBox->currentIndex(),
                       page->CompressionBox->currentIndex(), page->FInfoBox->currentIndex(),
                       page->EncryptionBox->currentIndex(), rootfolder, true,
                       app.mvssmode == 0 && app.uacenabled, static_cast<std::uint8_t>(app.mvssmode - 1),
                       app.mvssext, page->cxCheckBox1->isChecked(), page->cxCheckBox2->isChecked(),
                       page->SpanningBox->isHidden() ? -1 : page->SpanningBox->currentIndex(),
                       page->cxTextEdit2->text().toStdString());
    }
    if (!app.ZipFileW.empty()) CreateFileList(true, false);
}

void TArchiveForm::dxBarLargeButton12Click(bool copyallfiles) {
    TAppState& app = App();
    if (app.arc_working || app.ZipFileW.empty()) return;
    const std::string folder = NewTempFolder();
    if (folder.empty()) return;
    AddTempFile(folder + "/");
    std::vector<std::string> specs;
    QList<QUrl> urls;
    const TEntryTable& t = *app.table;
    std::vector<int> rows;
    if (copyallfiles) {
        for (int r = 1; r <= t.NrFiles(); ++r)
            rows.push_back(r);
    } else {
        rows = PickedRows();
    }
    for (const int r : rows) {
        TRowEntry e;
        if (!RowEntryIn(t, r, folder, e)) continue;
        urls.push_back(QUrl::fromLocalFile(QString::fromStdString(e.Place)));
        if (copyallfiles) continue;
        if (e.IsFolder)
            AddFolderSpecs(e.Name.back() == '/' ? e.Name : e.Name + "/", specs);
        else
            specs.push_back(e.Name);
    }
    if (urls.isEmpty()) return;
    ExtractWithProgress(fMain, app.ZipFileW, folder, specs);
    auto* data = new QMimeData;
    data->setUrls(urls);
    QByteArray gnome = "copy";
    for (const QUrl& u : urls)
        gnome += "\n" + u.toEncoded();
    data->setData("x-special/gnome-copied-files", gnome);
    QApplication::clipboard()->setMimeData(data);
}

void TArchiveForm::dxBarLargeButton13Click() {
    std::vector<std::string> paths;
    Guarded([&] { paths = LocalPaths(QApplication::clipboard()->mimeData()); });
    AddDroppedFiles(paths);
}

// The list's model hands drags and drops to the window.

QStringList TFileListModel::mimeTypes() const {
    return {kUriList};
}

QMimeData* TFileListModel::mimeData(const QModelIndexList& indexes) const {
    (void)indexes; // the picked rows are the window's
    QMimeData* data = nullptr;
    Guarded([&] { data = fForm.ListViewOLEDragStart(); });
    return data;
}

Qt::DropActions TFileListModel::supportedDragActions() const {
    return Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
}

Qt::DropActions TFileListModel::supportedDropActions() const {
    return Qt::CopyAction;
}

bool TFileListModel::canDropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                                     const QModelIndex& parent) const {
    (void)action, (void)row, (void)column, (void)parent;
    bool ok = false;
    Guarded([&] { ok = fForm.ListViewOLEDragOver(data); });
    return ok;
}

bool TFileListModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int column,
                                  const QModelIndex& parent) {
    (void)action, (void)row, (void)column, (void)parent;
    bool ok = false;
    Guarded([&] { ok = fForm.ListViewOLEDragDrop(data); });
    return ok;
}

} // namespace kv
