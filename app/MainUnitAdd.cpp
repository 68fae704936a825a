// The helpers of the add road (MainUnitAdd.h): which road and writer a name takes, the names
// of compressed TARs, volume sizes, the folder walk, the rebuild of solid 7z archives and the
// small name routines. The road's AddFiles and DeleteFiles are in MainUnitAddFiles.cpp.
#include "app/MainUnitAdd.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "app/AskPassword.h"
#include "app/OperationRunner.h"
#include "app/QXStrings.h"
#include "app/Utils.h"
#include "engine/myfiles.h"
#include "engine/nbkBaseUtils.h"
#include "engine/nbkConsts.h"
#include "formats/nbkFormatTable.h"
#include "formats/nbkFormatUnits.h"
#include "formats/nbkFormatView.h"

namespace kv {

namespace {

std::string LowerExt(const std::string& name) {
    return _LowerCase(_ExtractFileExt(_ExtractFileName(name)));
}

// The archives of the running AddFiles, and those a caller's TAddLeaveOut names: never added
// to themselves, also when they lie in a folder being added (a batch archive made inside the
// folder it packs, run a second time).
std::vector<std::string> leftOut;

} // namespace

std::string MakePrivateFolder(const std::string& prefix) {
    std::string pattern =
        _AppendDirTail(App().tempw.empty() ? _GetTempPathStr() : App().tempw) + prefix + "XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (!::mkdtemp(buf.data())) return {};
    return _AppendDirTail(buf.data());
}

bool RunEngine(const std::function<void()>& work) {
    TOperationRunner runner;
    if (runner.Run(work)) return true;
    App().error = 1;
    return false;
}

TAddHooks& AddHooks() {
    static TAddHooks hooks;
    return hooks;
}

bool AskForNewPassword(QWidget* host) {
    TAppState& app = App();
    if (AddHooks().AskNewPassword) {
        std::string password;
        if (!AddHooks().AskNewPassword(password) || password.empty()) return false;
        app.lastpass = password;
        return true;
    }
    std::string password;
    return AskPassword(host, TPasswordTry::New, password);
}

// ---- names ------------------------------------------------------------------------------

TAddRoad AddRoadOf(const std::string& ext) {
    // The row's writer decides: the engine's own (ZIP and its self-extracting programs, JAR,
    // LHA, CAB, BH, plain TAR) or the 7-Zip library's (7z, the compressed single files; RAR
    // through the rar program it drives).
    const TFormatRow* row = WriterRowOf(ext);
    if (!row || !row->Can(fcWrite)) return TAddRoad::None;
    if (row->WrittenBy == fbSevenZip) return TAddRoad::SevenZip;
    return row->MakeWriter ? TAddRoad::Writer : TAddRoad::None;
}

const TFormatRow* WriterRowOf(const std::string& ext) {
    if (ext == kSelfExtractingKey) return FormatForType(atZipExe);
    return FormatForExt(ext);
}

TCompressedTarName CompressedTarOf(const std::string& filename) {
    TCompressedTarName r;
    const TTarInName named = TarInName(filename);
    if (!named.Outer) return r;
    const std::string name = _ExtractFileName(filename);
    const std::string base = name.substr(0, name.size() - LowerExt(name).size());
    const std::string tarExt(FormatViewNamed("TAR")->UsualExtension());
    // The outer file is written under its format's usual extension (".bz" as ".bz2").
    r.Outer = named.Outer->UsualExtension();
    // The inner name: the outer extension taken off, the TAR's added where it has none.
    r.InnerTar = base;
    if (named.SingleSuffix || !NameIsFormat(base, "TAR")) r.InnerTar += tarExt;
    return r;
}

namespace {

// Whether Text is a non-empty run of the digits 0-9 (a whole number of kB).
bool WholeNumber(const std::string& text, std::int64_t& value) {
    if (text.empty() || text.size() > 12) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

} // namespace

std::int64_t SevenZipSpanSize(int spanningmode, const std::string& spanningsize) {
    static const std::int64_t kSizes[] = {1228800,   1457664,   100000000, 250000000,
                                          681574400, 734003200, 4698000000};
    if (spanningmode >= 0 && spanningmode <= 6) return kSizes[spanningmode];
    if (spanningmode != 7) return 0;
    std::int64_t kb = 0;
    return WholeNumber(spanningsize, kb) ? kb * 1024 : -1;
}

std::int64_t ZipPartSize(int spanningmode, const std::string& spanningsize) {
    static const std::int64_t kSizes[] = {1228800,   1457664,   104857600, 209715200,
                                          681574400, 734003200, 4698000000};
    if (spanningmode >= 1 && spanningmode <= 7) return kSizes[spanningmode - 1];
    if (spanningmode != 8) return 0;
    std::int64_t kb = 0;
    return WholeNumber(spanningsize, kb) ? kb * 1024 : -1;
}

// ---- the folder walk --------------------------------------------------------------------

void SelectDir(std::vector<std::string>& list, const std::string& dir, bool inchidden, bool recurse) {
    const std::string d = _AppendDirTail(dir);
    if (d.empty() || d == "/") return;
    list.push_back(d);
    DIR* h = ::opendir(d.c_str());
    if (!h) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(h)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        if (!inchidden && n[0] == '.') continue;
        names.push_back(n);
    }
    ::closedir(h);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        struct stat st {};
        const std::string path = d + n;
        // A link is added as the name it is and never walked; a subfolder not walked is added
        // as the folder entry itself.
        const bool folder = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (folder && recurse)
            SelectDir(list, path + "/", inchidden, recurse);
        else
            list.push_back(folder ? path + "/" : path);
    }
}

void SevenZipSelectDirectory2(TSevenZip& sz, const std::string& dir) {
    SelectDir(sz.FileSpec, dir, true, true);
}

// ---- the solid rebuild ------------------------------------------------------------------

std::string preparesolid(TSevenZip& sz, bool checksize) {
    TAppState& app = App();
    const std::string archive = sz.Filename();
    std::error_code ec;
    if (!app.addsolid || sz.ArcType() != sz7z || !std::filesystem::is_regular_file(archive, ec)) return {};
    if (checksize) {
        struct stat st {};
        if (::stat(archive.c_str(), &st) != 0) return {};
        if (st.st_size == 0) {
            // An empty file: the update makes a new archive in its place.
            ::unlink(archive.c_str());
            return {};
        }
        if (st.st_size / 1024 / 1024 > app.maxsolidsize) return {};
    }
    if (!sz.OpenArchive(false)) return {};
    const std::uint32_t items = sz.ItemCount();
    const bool solid = sz.OldSolid();
    sz.Close();
    if (!solid || items < 2) return {};

    // The rebuilt contents and archive lie in a private folder of their own.
    const std::string folder = MakePrivateFolder("_QXS");
    if (folder.empty()) return "-1";
    const std::string startDir = sz.FStartDir;
    const std::string t = folder + startDir;
    const std::vector<std::string> saved = sz.FileSpec;
    sz.FileSpec.clear();
    sz.ExtractBaseDir = folder;
    sz.UseFolderNames = true;
    sz.FStartDir.clear();
    sz.error = 0;
    app.comp_working = false;
    RunEngine([&] { sz.Extract(); });
    app.comp_working = true;
    if (sz.error != 0 || sz.FCancel || !app.arc_working) {
        DeleteDir(folder);
        return "-1";
    }
    MyForceDirectories(t);
    const std::string base = sz.RelativeBaseDir;
    for (const std::string& x : saved) {
        const bool isFolder = !x.empty() && x.back() == '/';
        std::string rel;
        if (base == "%") {
            rel = _ExtractFileName(isFolder ? x.substr(0, x.size() - 1) : x);
        } else if (!base.empty()) {
            const std::string b = _AppendDirTail(base);
            rel = x.size() <= b.size() ? std::string(".") : x.substr(b.size());
        } else {
            rel = x;
            while (!rel.empty() && rel[0] == '/')
                rel.erase(0, 1);
        }
        const std::string target = _AppendDirTail(t) + rel;
        if (isFolder) {
            MyForceDirectories(target);
        } else {
            MyForceDirectories(_ExtractFilePath(target));
            std::error_code ec;
            std::filesystem::copy_file(x, target, std::filesystem::copy_options::overwrite_existing, ec);
        }
    }
    sz.FStartDir.clear();
    sz.FileSpec.clear();
    SevenZipSelectDirectory2(sz, folder);
    if (!sz.FileSpec.empty()) sz.FileSpec.erase(sz.FileSpec.begin());
    sz.RelativeBaseDir = folder;
    app.oldsolidname = archive;
    sz.SetSolid(true);
    // The rebuilt archive is written beside the contents, in the same private area.
    sz.SetFileName(_RemoveDirTail(folder) + ".7z");
    ::unlink(sz.Filename().c_str());
    sz.Close();
    sz.error = 0;
    return t;
}

// ---- small name routines -------------------------------------------------------------------

std::string getrarpath() {
    auto executable = [](const std::string& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
    };
    std::vector<std::string> folders;
    if (const char* path = std::getenv("PATH")) {
        std::string list = path;
        std::size_t pos = 0;
        while (pos <= list.size()) {
            std::size_t end = list.find(':', pos);
            if (end == std::string::npos) end = list.size();
            if (end > pos) folders.push_back(list.substr(pos, end - pos));
            pos = end + 1;
        }
    }
    for (const char* f : {"/usr/local/bin", "/usr/bin", "/opt/rar", "/usr/local/rar", "/opt/rar/bin"})
        folders.emplace_back(f);
    for (const std::string& f : folders)
        if (executable(f + "/rar")) return f + "/rar";
    return {};
}

void getfilename(const std::vector<std::string>& items, std::string& result) {
    if (items.empty()) return;
    std::string first = items.front();
    std::error_code ec;
    const bool folder = std::filesystem::is_directory(first, ec) || (!first.empty() && first.back() == '/');
    first = _RemoveDirTail(first);
    const std::string path = _ExtractFilePath(first);
    std::string n = _ExtractFileName(first);
    if (!folder) {
        const std::size_t dot = n.rfind('.');
        if (dot != std::string::npos && dot > 0) n.resize(dot);
    }
    if (items.size() > 1 && path.size() > 1) n = _ExtractFileName(_RemoveDirTail(path));
    result = path + n;
}

std::string mygetfilesize(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "0 " + LoadResString("bytes").toStdString();
    const double size = static_cast<double>(st.st_size);
    auto whole = [](double v) { return std::to_string(static_cast<long long>(std::nearbyint(v))); };
    if (st.st_size > 1073741824LL) return frmt(whole(size / 1073741824.0)) + " GB";
    if (st.st_size > 1048576LL) return frmt(whole(size / 1048576.0)) + " MB";
    if (st.st_size > 1024) return frmt(whole(size / 1024.0)) + " KB";
    return frmt(std::to_string(st.st_size)) + " " + LoadResString("bytes").toStdString();
}

// ---- the archives left out ------------------------------------------------------------------

TAddLeaveOut::TAddLeaveOut(std::vector<std::string> names) : fCount(names.size()) {
    for (std::string& n : names)
        leftOut.push_back(std::move(n));
}

TAddLeaveOut::~TAddLeaveOut() {
    leftOut.resize(leftOut.size() >= fCount ? leftOut.size() - fCount : 0);
}

const std::vector<std::string>& AddLeftOut() {
    return leftOut;
}

} // namespace kv
