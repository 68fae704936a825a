/*
 * Holds what the format pages share: the contents of the format, method and level boxes, the
 * translation of a chosen method into AddFiles' numbers and file extensions, and the writing of an
 * archive to its final place. Methods travel as box positions, so the item lists, AddFilesMethod
 * and TarCompressorExt depend on one order. For output, ChooseArchiveOutput settles the name and
 * whether an old file is replaced, and WriteArchiveOutput then acts on that answer.
 */
#include "app/windows/FormatBoxes.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <QBoxLayout>
#include <QComboBox>
#include <QLabel>
#include <QStringList>
#include <vector>

#include "app/MainFormBase.h"
#include "app/MainUnitAdd.h"
#include "app/QXStrings.h"
#include "app/Utils.h"
#include "engine/myfiles.h"
#include "engine/nbkGbls.h"

namespace kv {

namespace {

// One row per target format; the texts are untranslated keys for LoadResString.
struct TFormatItems {
    std::vector<const char*> methods;
    bool zipx; // methods 1-4 carry " (.zipx)"
    std::vector<const char*> levels;
    int level; // chosen on a format change
};

const TFormatItems& ItemsOf(int format) {
    static const std::vector<const char*> kFive = {"Ultra (memory req.)", "Maximum", "Normal", "Fast",
                                                   "Super fast"};
    // The rows are picked by format number, so their order must follow tfZip to tfTar, as must
    // kRows in TargetFormatRow. A number outside that range gets the ZIP row.
    static const TFormatItems kItems[] = {
        {{"Deflate (.zip, compatible)", "LZMA", "BZ2", "PPMd", "Wavpack", "Store"}, true, kFive, 1},
        {{"Optimized", "LZMA", "LZMA2", "PPMd", "Store"}, false, kFive, 1},
        {{"LZX", "MsZIP type", "Store"}, false, {"Maximum", "Normal", "Fast", "Super fast"}, 0},
        {{"Maximum - Frozen6", "Normal - Frozen5", "Store"}, false, {"Default"}, 0},
        {{"GZIPTar", "BZIPTar", "XZTar", "Store"}, false, {"Default"}, 0}};
    return kItems[format >= tfZip && format <= tfTar ? format : tfZip];
}

} // namespace

TFormatBoxRow AddFormatBoxRow(QWidget* page, QBoxLayout* layout) {
    auto* boxes = new QHBoxLayout;
    const auto box = [&](const char* label, const char* name, QLabel*& l) {
        l = new QLabel(page);
        l->setObjectName(label);
        auto* b = new QComboBox(page);
        b->setObjectName(name);
        l->setBuddy(b);
        boxes->addWidget(l);
        boxes->addWidget(b, 1);
        return b;
    };
    TFormatBoxRow row;
    row.Format = box("cxLabel2", "FormatBox", row.FormatLabel);
    row.Method = box("cxLabel3", "MethodBox", row.MethodLabel);
    row.Level = box("cxLabel4", "CompressionBox", row.LevelLabel);
    layout->addLayout(boxes);
    return row;
}

// Both boxes are emptied and set to their defaults, so a remembered method or level has to be
// selected after this call.
void FillFormatBoxes(int format, QComboBox* method, QComboBox* level) {
    const TFormatItems& items = ItemsOf(format);
    method->clear();
    for (std::size_t i = 0; i < items.methods.size(); ++i) {
        QString text = LoadResString(items.methods[i]);
        if (items.zipx && i >= 1 && i <= 4) text += " (.zipx)";
        method->addItem(text);
    }
    level->clear();
    for (const char* l : items.levels)
        level->addItem(LoadResString(l));
    method->setCurrentIndex(0);
    level->setCurrentIndex(items.level);
}

// LHA and TAR have just "Default" to offer. Elsewhere only "Store" disables the box, found by its
// untranslated text so the language does not matter; a method of -1, nothing chosen, leaves it
// enabled.
bool LevelBoxEnabled(int format, int method) {
    if (format == tfLha || format == tfTar) return false;
    const TFormatItems& items = ItemsOf(format);
    return method < 0 || static_cast<std::size_t>(method) >= items.methods.size() ||
           std::string(items.methods[static_cast<std::size_t>(method)]) != "Store";
}

const TFormatView& TargetFormatRow(int format) {
    static const TFormatView* const kRows[] = {FormatViewNamed("ZIP"), FormatViewNamed("7z"),
                                               FormatViewNamed("CAB"), FormatViewNamed("LHA"),
                                               FormatViewNamed("TAR")};
    return *kRows[format >= tfZip && format <= tfTar ? format : tfZip];
}

int AddFilesMethod(int format, int method) {
    if (format != tfZip) return method;
    // ZIP box positions differ from the method numbers: position 5, "Store", becomes 1, while
    // position 0, Deflate, stays 0. Other formats pass their position through unchanged.
    static const int kZip[] = {0, kAddZipLZMA, kAddZipBz2, kAddZipPPMd, kAddZipWavPack, 1};
    return method >= 0 && method <= 5 ? kZip[method] : 0;
}

std::string TarCompressorExt(int method) {
    // The compressed single files that hold a TAR, by the method box's order.
    static const std::string_view kCompressors[] = {"GZip", "bzip2", "XZ"};
    // Position 3, "Store", gives an empty text, which ConvertOne takes as a plain TAR without a
    // compressor.
    if (method < 0 || method > 2) return {};
    return std::string(FormatViewNamed(kCompressors[method])->UsualExtension());
}

std::string MakeWorkFolder(const std::string& prefix) {
    const std::string& temp = App().tempw.empty() ? _GetTempPathStr() : App().tempw;
    if (temp.empty()) return {};
    std::string pattern = _AppendDirTail(temp) + prefix + "XXXXXX";
    // mkdtemp replaces the six X in place and makes the folder for this user alone, so pattern
    // then holds the real name. Callers get it with a trailing '/', or an empty text on failure,
    // and delete it themselves.
    if (!::mkdtemp(pattern.data())) return {};
    return pattern + "/";
}

namespace {

// lstat looks at the link itself, so a link whose target is gone still counts as taken.
bool Taken(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// "x(n).zip" for "x.zip"; a compressed TAR keeps ".tar.gz" together.
std::string NumberedName(const std::string& path, int n) {
    // For "/d/a.tar.gz" the last dot is at 8 and the name starts at 3; "/d/a.tar" is a TAR name,
    // so the cut moves back to 4 and gives "/d/a(1).tar.gz". A name with no dot past its first
    // character gets the number at its end.
    const std::size_t slash = path.rfind('/');
    const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot <= start) dot = path.size();
    const std::size_t tar = dot > start + 4 ? dot - 4 : std::string::npos;
    if (tar != std::string::npos && NameIsFormat(path.substr(0, dot), "TAR")) dot = tar;
    return path.substr(0, dot) + "(" + std::to_string(n) + ")" + path.substr(dot);
}

} // namespace

std::string ChooseArchiveOutput(const std::string& wanted, bool& replace) {
    replace = false;
    if (!Taken(wanted)) return wanted;
    const QString question = QString::fromStdString(wanted) + LoadResString(" already exists.") + "\n" +
                             LoadResString("Yes: replace it. No: keep both, the new archive under another "
                                           "name. Cancel: write nothing.");
    switch (SendMsg(question, mtConfirmation, mbYesNoCancel)) {
    case mrYes:
        // Only a plain file is replaced; a folder or a link keeps its place.
        {
            struct stat st {};
            // When this is false, Yes goes on as No does and a numbered name is used.
            replace = ::lstat(wanted.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        }
        if (replace) return wanted;
        [[fallthrough]];
    case mrNo:
        for (int n = 1;; ++n)
            if (const std::string free = NumberedName(wanted, n); !Taken(free)) return free;
    default: return {};
    }
}

bool WriteArchiveOutput(const std::string& output, bool replace,
                        const std::function<bool(const std::string&)>& make) {
    if (!replace) return make(output);
    const std::string work = MakeWorkFolder("_QXnew");
    if (work.empty()) return false;
    const std::string fresh = work + _ExtractFileName(output);
    struct stat st {};
    // The new archive is finished and checked in the work folder before the old one is touched, so
    // a failed or cancelled run leaves the old archive as it was.
    bool ok = make(fresh) && ::lstat(fresh.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (ok) ok = MyReplaceFile(fresh, output);
    DeleteDir(work);
    return ok;
}

} // namespace kv
