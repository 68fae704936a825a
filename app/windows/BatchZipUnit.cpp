/*
 * Turns the files and folders listed on a page into archives, one for each item of an expanded
 * list. cxButton1Click checks the choices and the listed paths, expands the folders according to
 * the two check boxes, then hands the items one by one to MakeArchive, which derives name, root
 * and output path and writes through the main form. A trailing '/' marks a folder from Expand
 * through to MakeArchive, so it must survive on the way. App().canceled is the shared stop signal:
 * the loop clears it before the first item and tests it before the next.
 */
#include "app/windows/BatchZipUnit.h"

#include <dirent.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <filesystem>

#include "app/ExceptionGuard.h"
#include "app/MainUnitAdd.h"
#include "app/QXStrings.h"
#include "app/TileControl.h"
#include "app/Utils.h"
#include "app/windows/FormatBoxes.h"
#include "app/windows/PageHost.h"
#include "engine/nbkGbls.h"

namespace kv {

namespace {

// The subfolders (links to folders left out) and the files of Folder, in the order the
// system lists them.
void ListFolder(const std::string& folder, std::vector<std::string>& subfolders,
                std::vector<std::string>& files) {
    // Folder must end in '/', since names are joined straight onto it. One that cannot be opened
    // adds nothing to either list.
    DIR* d = ::opendir(folder.c_str());
    if (!d) return;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // lstat looks at the link itself, so a link to a folder is not taken for a subfolder and
        // Expand cannot circle through one.
        if (::lstat((folder + name).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            subfolders.push_back(folder + name + "/");
        else
            files.push_back(folder + name);
    }
    ::closedir(d);
}

// With "/a/" holding x.txt and b/y.txt, neither flag gives "/a/b/y.txt" then "/a/x.txt"; group
// alone gives just "/a/"; both give "/a/" and "/a/b/".
void Expand(const std::string& folder, bool group, bool separate, std::vector<std::string>& out) {
    if (group || separate) out.push_back(folder);
    std::vector<std::string> subfolders, files;
    ListFolder(folder, subfolders, files);
    // Subfolders are walked when both boxes agree: every file, or every folder.
    for (const std::string& s : subfolders)
        if (group == separate) Expand(s, group, separate, out);
    if (!group)
        for (const std::string& f : files)
            out.push_back(f);
}

// A lone "/" is kept, so the root does not become an empty path.
std::string WithoutTail(const std::string& s) {
    return s.size() > 1 && s.back() == '/' ? s.substr(0, s.size() - 1) : s;
}

} // namespace

// Keeps the old extension as part of the name: "a.txt" and "a.doc" become "a_txt" and "a_doc", so
// their archives do not share a name. Only the last dot changes. Pass a bare file name, as a dot
// in a folder's name would count too.
std::string changeoldext(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return name;
    std::string r = name;
    r[dot] = '_';
    return r;
}

std::vector<std::string> ExpandBatchFolder(const std::string& folder, bool group, bool separate) {
    std::vector<std::string> out;
    // Separate counts only together with group; alone it would make Expand list the folder and its
    // direct files side by side.
    Expand(_AppendDirTail(folder), group, group && separate, out);
    return out;
}

// Creates and connects the controls; the texts of the boxes and the start button are set later by
// FormCreate.
TBatchZipForm::TBatchZipForm(TMainFormBase& main, QWidget* parent)
    : TFormatListPage(main, parent, "BatchZipForm", "") {
    CheckBox1 = new QCheckBox(this);
    CheckBox1->setObjectName("CheckBox1");
    fLayout->addWidget(CheckBox1);
    CheckBox2 = new QCheckBox(this);
    CheckBox2->setObjectName("CheckBox2");
    fLayout->addWidget(CheckBox2);
    const TPageButtons buttons = AddPageButtons(this, fLayout, "cxButton7", "cxButton6", "cxButton1");
    buttons.Help->hide();
    buttons.Close->hide();
    cxButton1 = buttons.Main;

    connect(CheckBox1, &QCheckBox::toggled, this,
            [this] { Guarded([this] { CheckBox1PropertiesChange(); }); });
    connect(cxButton1, &QPushButton::clicked, this, [this] { Guarded([this] { cxButton1Click(); }); });
}

TBatchZipForm::~TBatchZipForm() = default;

void TBatchZipForm::FormCreate() {
    App().myhelpfile = "menu-batchzip.html";
    ClearList();
    cxComboBox1->clear();
    cxComboBox1->addItem(LoadResString("Current directory"));
    cxComboBox1->setCurrentIndex(0);
    PrepareFormatBoxes();
    CheckBox1->setText(LoadResString("&Group files from same folder into same archive"));
    CheckBox2->setText(LoadResString("Add subfolders to &separate archives"));
    CheckBox1->setToolTip(LoadResString(
        "All files from selected folder will be archived into\na single archive and named the same as the "
        "folder.\nIf multiple folders are selected, multiple archives will be created."));
    CheckBox2->setToolTip(LoadResString("All files from subfolders of selected folders will be grouped into "
                                        "separate archives."));
    // Called directly because toggled fires only on a change, and CheckBox2 must match CheckBox1
    // from the start.
    CheckBox1PropertiesChange();
    cxButton1->setText(LoadResString("&Start").toUpper());
    StyleMainButton(cxButton1);
    fMain.EnableDropTarget(ListView1);
}

void TBatchZipForm::CheckBox1PropertiesChange() {
    // Keeps the rule that CheckBox2 is checked only while CheckBox1 is. Checking CheckBox1 again
    // leaves CheckBox2 off.
    if (!CheckBox1->isChecked()) CheckBox2->setChecked(false);
    CheckBox2->setEnabled(CheckBox1->isChecked());
}

void TBatchZipForm::cxButton1Click() {
    TAppState& app = App();
    if (List.nref == 0) {
        SendMsg(LoadResString("No file(s) selected."), mtError, mbOK);
        return;
    }
    std::string typed;
    const int where = OutputFolder(typed);
    const auto [format, method, level] = RememberFormatChoice();
    // A typed folder must name one: an empty text would write into the working folder.
    if (where < 0 && !FolderSpecified(typed)) return;
    // The whole list is checked before anything is written, so one missing item stops the batch
    // with no archive made.
    for (const std::string& item : List.Items())
        if (!IsExistingFile(item) && !IsExistingFolder(item)) {
            SendMsg(LoadResString("File or directory ") + QString::fromStdString(item) +
                        LoadResString(" doesn't exist."),
                    mtError, mbOK);
            return;
        }
    // Folders are expanded in full before the first archive is written, so archives made by this
    // run do not turn up as items of their own.
    std::vector<std::string> items;
    for (const std::string& item : List.Items()) {
        if (IsExistingFile(item)) {
            items.push_back(item);
            continue;
        }
        for (std::string& e : ExpandBatchFolder(item, CheckBox1->isChecked(), CheckBox2->isChecked()))
            items.push_back(std::move(e));
    }
    if (where < 0) {
        // MakeArchive joins the folder and the archive name directly, so the tail is needed.
        typed = _AppendDirTail(typed);
        std::error_code ec;
        std::filesystem::create_directories(typed, ec);
    }

    // An earlier run may have left this set, which would end the loop at once.
    app.canceled = false;
    fMain.ShowProgress();
    for (const std::string& item : items) {
        if (app.canceled) break;
        // Beside the item: a file's folder, or inside a folder item.
        const std::string outdir = where < 0 ? typed : _ExtractFilePath(item);
        MakeArchive(item, outdir, format, method, level);
    }
    if (!app.canceled) SendMsg(LoadResString("Operation done."), mtInformation, mbOK);
    fMain.HideProgress();
    if (fMain.dxTile) fMain.dxTile->DeactivateDetail();
}

// For the folder "/d/pics/" the base is "pics" and the root "/d/pics/"; for the file "/d/a.txt"
// they are "a_txt" and "/d/".
bool TBatchZipForm::MakeArchive(const std::string& item, const std::string& outdir, int format, int method,
                                int level) {
    const bool folder = !item.empty() && item.back() == '/';
    const std::string plain = WithoutTail(item);
    const std::string base = folder ? _ExtractFileName(plain) : changeoldext(_ExtractFileName(plain));
    // Names in the archive are relative to the item's own folder (the folder item itself).
    const std::string root = folder ? item : _ExtractFilePath(item);
    // With CheckBox2 on, the subfolders are items themselves; walking into them here would pack
    // their files a second time.
    const bool recurse = !CheckBox2->isChecked();
    const auto add = [&](const std::string& archive, const std::string& what, int m,
                         const std::string& rootDir, bool walk) {
        return fMain.AddFiles(archive, {what}, AddFilesMethod(format, m), level, 0, 0, rootDir, walk, false,
                              1, {}, true, true, -1, {});
    };
    const std::string compressor = format == tfTar ? TarCompressorExt(method) : std::string();
    const std::string ext = std::string(TargetFormatRow(format).UsualExtension()) + compressor;
    // An archive of the output's name is written over only when the user says so.
    bool replace = false;
    const std::string output = ChooseArchiveOutput(outdir + base + ext, replace);
    if (output.empty()) {
        // Declining one output ends the whole batch, not just this item, because the caller's loop
        // tests the flag.
        App().canceled = true;
        return false;
    }
    // The archive being replaced is never packed into its successor.
    const TAddLeaveOut leave({output});
    if (compressor.empty())
        return WriteArchiveOutput(
            output, replace, [&](const std::string& out) { return add(out, plain, method, root, recurse); });
    // A compressed TAR: a fresh TAR of this item alone, then the compressed file around it.
    const std::string work = MakeWorkFolder("_QXbatch");
    if (work.empty()) return false;
    const std::string tar = work + base + ".tar";
    // The outer file is begun only if the inner TAR succeeded. Its root is the work folder and it
    // walks nothing, since it packs that single TAR.
    const bool ok = add(tar, plain, method, root, recurse) &&
                    WriteArchiveOutput(output, replace, [&](const std::string& out) {
                        return add(out, tar, method, work, false);
                    });
    // The result is held in ok so that the work folder is removed after a failed step as well.
    DeleteDir(work);
    return ok;
}

} // namespace kv
