/*
 * Turns each listed archive into the chosen format by extracting it to a temporary folder and
 * packing what came out. FormCreate has to run before each show, since it empties the list, fills
 * the boxes and lists Setfilename. Start settles format and target once, expands listed folders
 * into archives and hands these one by one to ConvertOne. Two flags of the shared TAppState steer
 * the run: error concerns the archive in hand and is reset for each, while canceled ends the whole
 * loop.
 */
#include "app/windows/ConvertUnit.h"

#include <dirent.h>
#include <sys/stat.h>

#include <QComboBox>
#include <QHBoxLayout>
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
#include "formats/nbkFormatView.h"

namespace kv {

namespace {

// What lies directly in Folder (ending in '/'), as full paths without a trailing '/'.
std::vector<std::string> FolderEntries(const std::string& folder) {
    // A folder that cannot be opened gives the same empty list as an empty one, and ConvertOne
    // then packs nothing.
    std::vector<std::string> out;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return out;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") out.push_back(folder + name);
    }
    ::closedir(d);
    return out;
}

// Device and inode are compared after the text, so another spelling of the path, or a link to the
// file, still counts as the same file. A path that does not exist matches only its own text.
bool SameFile(const std::string& a, const std::string& b) {
    if (a == b) return true;
    struct stat x {
    }, y{};
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
           x.st_ino == y.st_ino;
}

// Only the last extension goes: "a.tar.gz" gives "a.tar". A name whose only dot comes first, such
// as ".profile", stays whole, as its stem would be empty.
std::string Stem(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

} // namespace

bool IsConvertArchive(const std::string& name) {
    // Every format the program extracts, as its row says: a conversion extracts and packs again.
    const TFormatView* row = FormatViewOfExt(_ExtractFileExt(name));
    return row && row->Can(faExtract);
}

std::string ConvertedName(const std::string& folder, const std::string& name, const std::string& ext,
                          const std::string& source) {
    const std::string stem = Stem(name);
    std::string out = folder + stem + ext;
    // Converting /d/a.zip to ".zip" first names the source itself, so n = 1 gives a(1).zip; from n
    // = 2 on existence counts too, and a taken a(1).zip leads to a(2).zip. A first name that
    // exists but is not the source is returned as it is: ConvertOne lets ChooseArchiveOutput ask
    // about it.
    for (int n = 1; SameFile(out, source) || (n > 1 && IsExistingFile(out)); ++n)
        out = folder + stem + "(" + std::to_string(n) + ")" + ext;
    return out;
}

TConvertForm::TConvertForm(TMainFormBase& main, QWidget* parent)
    : TFormatListPage(main, parent, "ConvertForm", kArchiveOpenMasks) {
    const TPageButtons buttons = AddPageButtons(this, fLayout, "cxButton7", "cxButton6", "cxButton1");
    cxButton7 = buttons.Help;
    cxButton6 = buttons.Close;
    cxButton1 = buttons.Main;

    connect(cxButton1, &QPushButton::clicked, this, [this] { Guarded([this] { cxButton1Click(); }); });
    connect(cxButton6, &QPushButton::clicked, this, [this] { Guarded([this] { cxButton6Click(); }); });
    connect(cxButton7, &QPushButton::clicked, this, [this] { Guarded([this] { cxButton7Click(); }); });
}

TConvertForm::~TConvertForm() = default;

void TConvertForm::FormCreate() {
    ClearList();
    PrepareFormatBoxes();
    if (!Setfilename.empty()) {
        List.Append(Setfilename);
        CreateEF();
    }
    // Close and Help show only with Setfilename, the same condition by which ClosePage later picks
    // its way out.
    cxButton6->setVisible(!Setfilename.empty());
    cxButton7->setVisible(!Setfilename.empty());
    cxButton1->setText(LoadResString("&Start").toUpper());
    cxButton6->setText(LoadResString("&Close").toUpper());
    cxButton7->setText(LoadResString("&Help").toUpper());
    cxComboBox1->clear();
    cxComboBox1->addItem(LoadResString("Current directory"));
    cxComboBox1->setCurrentIndex(0);
    App().myhelpfile = "menu-convert.html";
    StyleMainButton(cxButton1);
    fMain.EnableDropTarget(ListView1);
}

void TConvertForm::cxButton1Click() {
    TAppState& app = App();
    if (List.nref == 0) return;
    const auto [format, method, level] = RememberFormatChoice();
    std::string typed;
    const int where = OutputFolder(typed);
    // A negative result stands for the typed folder, which is made here if needed; otherwise each
    // archive is written to the folder it lies in.
    if (where < 0) {
        if (!FolderSpecified(typed)) return;
        typed = _AppendDirTail(typed);
        std::error_code ec;
        std::filesystem::create_directories(typed, ec);
    }

    // The root is not searched.
    ListArchives([](const std::string& item) { return item == "/" ? std::string() : _AppendDirTail(item); },
                 IsConvertArchive);

    fMain.ShowProgress();
    // Cleared before the loop, because a cancel left from an earlier operation would end the run
    // before its first archive.
    app.canceled = false;
    for (const std::string& archive : List.Items()) {
        if (app.canceled) break;
        ConvertOne(archive, where < 0 ? typed : _ExtractFilePath(archive), format, method, level);
    }
    if (!app.canceled) SendMsg(LoadResString("All archives converted."), mtInformation, mbOK);
    fMain.HideProgress();
    ClosePage();
}

void TConvertForm::ConvertOne(const std::string& archive, const std::string& outdir, int format, int method,
                              int level) {
    TAppState& app = App();
    // A failure of the previous archive must not keep this one from being packed: the test after
    // extraction reads this flag.
    app.error = 0;
    const bool compressedTar = !CompressedTarOf(archive).Outer.empty();
    const std::string compressor = format == tfTar ? TarCompressorExt(method) : std::string();
    // The name the inner TAR of a compressed TAR will have once unpacked.
    std::string name = _ExtractFileName(archive);
    if (compressedTar) {
        // ConvertedName will strip one more extension, so the name has to end in a TAR one here.
        // "v1.2.tgz" becomes "v1.2" and then gets the TAR extension back; without it the later
        // strip would leave "v1".
        name = Stem(name);
        if (!NameIsFormat(name, "TAR")) name += TargetFormatRow(tfTar).UsualExtension();
    }
    std::string ext(TargetFormatRow(format).UsualExtension());
    // Methods 1 to 4 are the ones the method box marks "(.zipx)"; the two ranges have to agree.
    if (format == tfZip && method >= 1 && method <= 4) ext = ".zipx";
    if (!compressor.empty()) ext = ".tar" + compressor;
    // An archive of the output's name is written over only when the user says so.
    bool replace = false;
    const std::string output = ChooseArchiveOutput(ConvertedName(outdir, name, ext, archive), replace);
    if (output.empty()) {
        // Cancel in the question stops the remaining archives too, not just this one.
        app.canceled = true;
        return;
    }
    // A fresh private folder for this archive alone; DeleteDir follows no link in it.
    const std::string work = MakeWorkFolder("_QX");
    if (work.empty()) return;
    std::string source = archive;
    std::string unpacked;
    if (compressedTar) {
        const std::string tar = fMain.UnpackCompressedTar(archive);
        if (tar.empty()) {
            DeleteDir(work);
            return;
        }
        // The TAR's own folder is remembered, since it is separate from work and has to be deleted
        // at the end as well.
        unpacked = _ExtractFilePath(tar);
        source = tar;
    }
    fMain.ExtractFiles(source, work, {}, true, true, false, "/");
    const std::vector<std::string> content = FolderEntries(work);
    // Nothing is written after a failed, cancelled or empty extraction, so a partial content never
    // becomes an archive.
    if (app.error == 0 && !app.canceled && !content.empty()) {
        const int m = AddFilesMethod(format, method);
        const auto add = [&](const std::string& out, const std::vector<std::string>& what,
                             const std::string& root, bool recurse) {
            return fMain.AddFiles(out, what, m, level, 0, 0, root, recurse, false, 1, {}, true, true, -1, {});
        };
        if (!compressor.empty()) {
            // The TAR is written fresh in a folder of its own, then compressed beside the source.
            const std::string tarFolder = MakeWorkFolder("_QXctar");
            if (!tarFolder.empty()) {
                const std::string tar = tarFolder + Stem(_ExtractFileName(source)) + ".tar";
                // The second pass runs only when the TAR was written; it packs that single file,
                // with tarFolder as root and without recursion.
                if (add(tar, content, work, true))
                    WriteArchiveOutput(output, replace, [&](const std::string& out) {
                        return add(out, {tar}, tarFolder, false);
                    });
                DeleteDir(tarFolder);
            }
        } else {
            WriteArchiveOutput(output, replace,
                               [&](const std::string& out) { return add(out, content, work, true); });
        }
    }
    DeleteDir(work);
    if (!unpacked.empty()) DeleteDir(unpacked);
}

// With Setfilename the page lies over the main window, so the drop target is given up and the help
// page set back. Otherwise an active tile detail is deactivated, and a page shown without one is
// just hidden.
void TConvertForm::ClosePage() {
    if (!Setfilename.empty()) {
        fMain.DisableDropTarget();
        hide();
        App().myhelpfile = "main.html";
    } else if (fMain.dxTile && fMain.dxTile->ActiveDetail()) {
        fMain.dxTile->DeactivateDetail();
    } else {
        hide();
    }
}

void TConvertForm::cxButton6Click() {
    ClosePage();
}

void TConvertForm::cxButton7Click() {
    show_help(App().myhelpfile);
}

} // namespace kv
