// TMainRoad::AddFiles, TMainRoad::DeleteFiles and the main window's other writing commands
// (rename, packing a compressed TAR again, New Archive); their helpers are in MainUnitAdd.cpp.
//
// AddFiles in short:
//   compressed TAR?  -> first pass: a new TAR in a fresh private folder (never an old file of
//                       that name, never the TAR added to itself), second pass: the outer
//                       GZip/bzip2/XZ file around it, through the 7-Zip component
//   7z, RAR          -> TSevenZip: methods, level, volumes, password, solid rebuild
//   ZIP, ".exe"      -> TZip, or TZipSplitter for a new archive cut into volumes; JAR -> TJar
//   LHA, CAB, BH, TAR -> TLha, TMakeCab, TBlakHole, TTar
// The engine's writers are made by the format table's row for the extension (WriterRowOf).
// Every writer puts its new archive in place only once it is complete; a cancel or a failure
// leaves the old archive as it was. Failures are shown once, with their number.
#include "app/MainUnitAdd.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFileInfo>
#include <QString>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

#include "app/AppSeams.h"
#include "app/AskPassword.h"
#include "app/MainRoad.h"
#include "app/MainUnitSets.h"
#include "app/OperationRunner.h"
#include "app/QXStrings.h"
#include "app/Utils.h"
#include "engine/myfiles.h"
#include "engine/nbkBaseUtils.h"
#include "engine/nbkConsts.h"
#include "engine/nbkGbls.h"
#include "formats/nbkFormatTable.h"
#include "formats/nbkFormatUnits.h"

namespace kv {

namespace {

bool IsDir(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool PathExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

std::string LowerExt(const std::string& name) {
    return _LowerCase(_ExtractFileExt(_ExtractFileName(name)));
}

// Whether Path lies inside Folder, by text.
bool InsideFolder(const std::string& path, const std::string& folder) {
    if (folder.empty()) return false;
    const std::string f = _AppendDirTail(folder);
    return path.size() > f.size() && path.compare(0, f.size(), f) == 0;
}

// What Path is when it is there but neither a file nor a folder (a link is not followed); ""
// for a file, a folder or nothing.
const char* NonFileKind(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) return "";
    if (S_ISLNK(st.st_mode)) return "Not a file but a symbolic link";
    if (S_ISFIFO(st.st_mode)) return "Not a file but a named pipe (FIFO)";
    if (S_ISSOCK(st.st_mode)) return "Not a file but a socket";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "Not a file but a device";
    return "";
}

void ShowText(const char* english, const std::string& detail = {}) {
    QString body = LoadResString(english);
    if (!detail.empty()) body += "\n" + QString::fromStdString(detail);
    AppSeams().MessageBox(nullptr, body, ProductCaption(), mtError, mbOK);
}

// Clears the operation flags however the operation ends.
struct TWorkingFlags {
    explicit TWorkingFlags(bool comp) {
        App().arc_working = true;
        App().comp_working = comp;
        App().canceled = false;
    }
    ~TWorkingFlags() {
        App().arc_working = false;
        App().comp_working = false;
    }
    TWorkingFlags(const TWorkingFlags&) = delete;
    TWorkingFlags& operator=(const TWorkingFlags&) = delete;
};

// The first error a writer reported, shown once when the run ends.
struct TErrorRecord {
    int code = 0;
    std::string detail;
};

// Drops from List the archives Skip names: by name, and by identity when the archive exists
// (each archive looked at once, not once per item).
template <typename TList>
void DropLeftOut(TList& list, const std::vector<std::string>& skip) {
    for (const std::string& archive : skip) {
        struct stat target {};
        const bool exists = ::stat(archive.c_str(), &target) == 0 && S_ISREG(target.st_mode);
        list.erase(std::remove_if(list.begin(), list.end(),
                                  [&](const std::string& item) {
                                      if (item == archive) return true;
                                      struct stat st {};
                                      return exists && ::stat(item.c_str(), &st) == 0 &&
                                             S_ISREG(st.st_mode) && st.st_dev == target.st_dev &&
                                             st.st_ino == target.st_ino;
                                  }),
                   list.end());
    }
}

// Engine events may come from the operation's worker. Progress goes to the window's thread
// (the progress window, and a test's hook, which is waited for); a cancel made there reaches
// the worker through the runner.
void ReportProgress(IMainRoadHost& host, int byFile, int byArchive) {
    const auto show = [&host, byFile, byArchive] {
        if (host.ProgressShown()) host.SetPercent(byArchive);
        if (AddHooks().OnProgress) AddHooks().OnProgress(byFile, byArchive);
        if (!App().arc_working) {
            App().canceled = true;
            if (TOperationRunner* r = TOperationRunner::Current()) r->Cancel();
        }
    };
    TOperationRunner* r = TOperationRunner::Current();
    if (!r)
        show();
    else if (AddHooks().OnProgress)
        r->OnUiThread(show);
    else
        r->Post(TOperationRunner::kPostProgress, show);
}

bool CancelRequested() {
    if (TOperationRunner* r = TOperationRunner::Current()) return r->Cancelled();
    return !App().arc_working;
}

void BindWriterEvents(IMainRoadHost& host, TCompBase& w, TErrorRecord& err) {
    w.OnProgress = [&host, &w](TObject*, std::uint8_t byFile, std::uint8_t byArchive) {
        ReportProgress(host, byFile, byArchive);
        if (CancelRequested() && !w.Cancel()) w.SetCancel(true);
    };
    w.OnBegin = [&w](TObject*, const std::string&, std::int32_t, bool& proceed) {
        if (CancelRequested()) {
            if (!w.Cancel()) w.SetCancel(true);
            proceed = false;
        }
    };
    // An update replaces entries of the same name without asking.
    w.OnReplaceFile = [](TObject*, const std::string&, const std::string&, TDateTime, TDateTime, std::int64_t,
                         std::int64_t, std::uint32_t, std::uint32_t, bool& replace) { replace = true; };
    // The first error ends the run: an update either takes everything it was given or leaves the
    // archive as it was.
    w.OnError = [&err, &w](TObject*, const std::string& fileName, const std::string& extended,
                           const std::string&, std::int32_t code) {
        if (code == kErrUserCanceled) return;
        *w.pCancel = true;
        if (err.code != 0) return;
        err.code = code;
        err.detail = extended.empty() ? fileName : fileName.empty() ? extended : fileName + "\n" + extended;
    };
}

void BindSevenZipEvents(IMainRoadHost& host, TSevenZip& sz) {
    sz.OnProgress = [&host](TSevenZip*, std::uint8_t byFile, std::uint8_t total, bool& cancel) {
        ReportProgress(host, byFile, total);
        cancel = CancelRequested();
    };
    sz.OnBegin = [](TSevenZip*, std::uint8_t, const std::string&, const std::string&, bool&) {};
    sz.OnPassword = [](TSevenZip*, const std::string&, std::string& password) {
        OnUiThread([&] {
            if (!App().lastpass.empty()) {
                password = App().lastpass;
                return;
            }
            App().arc_working = false;
            App().error = 1;
            if (TOperationRunner* r = TOperationRunner::Current()) r->Cancel();
        });
    };
}

// Reports a failure of the 7-Zip component (nothing for a cancel).
void ReportSevenZip(TSevenZip& sz) {
    if (App().canceled || !App().arc_working) return;
    if (sz.error == 0 && sz.ErrorCode == 0 && sz.ErrorMessage.empty()) return;
    std::string detail = sz.ErrorMessage;
    for (const std::string& n : sz.Notes)
        detail += (detail.empty() ? "" : "\n") + n;
    ShowText("Error writing to file", detail.empty() ? sz.Filename() : detail);
}

// The first item of List that is not there (a source removed since it was listed); empty when
// all are there.
// The first item that is not there, or that no road can read (a pipe, a socket, a device:
// reading one would wait for a writer or never end). Links go on; the road decides.
std::string MissingSource(const std::vector<std::string>& list) {
    for (const std::string& item : list) {
        const std::string path = _RemoveDirTail(item);
        struct stat st {};
        if (path.empty() || ::lstat(path.c_str(), &st) != 0 ||
            (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)))
            return item;
    }
    return {};
}

} // namespace

void ShowError(int code, const std::string& detail) {
    std::string text = "Error " + std::to_string(code);
    std::string_view msg = EngineMessage(code);
    // An item that is there but is no file is named by what it is, not as missing.
    if (code == kErrFileNotFound && *NonFileKind(detail)) msg = NonFileKind(detail);
    QString body = QString::fromStdString(text);
    if (!msg.empty())
        body += ": " + LoadResString(QString::fromUtf8(msg.data(), static_cast<int>(msg.size())));
    if (!detail.empty()) body += "\n" + QString::fromStdString(detail);
    AppSeams().MessageBox(nullptr, body, ProductCaption(), mtError, mbOK);
}

// The items of an add, folders walked, the archives being written left out. Runs on the
// operation's worker: a large tree takes longer than the window may wait. Answers the first
// item that is not there (empty when all are).
template <typename TList>
std::string ListSources(TList& list, const std::vector<std::string>& filespec, bool recurse,
                        const std::vector<std::string>& skip) {
    for (const std::string& item : filespec) {
        if (IsDir(item)) {
            std::vector<std::string> walked;
            SelectDir(walked, item + "/", true, recurse);
            for (std::string& s : walked)
                list.push_back(std::move(s));
        } else {
            list.push_back(item);
        }
    }
    DropLeftOut(list, skip);
    return MissingSource(list);
}

// ---- AddFiles ---------------------------------------------------------------------------------

bool TMainRoad::AddFiles(std::string filename, std::vector<std::string> filespec, int method, int compression,
                         int folderinfo, int encryption, std::string rootfolder, bool recurse, bool usevss,
                         std::uint8_t vssmode, std::string vssext, bool multicore, bool solid,
                         int spanningmode, std::string spanningsize) {
    TAppState& app = App();
    if (filespec.empty()) return false;
    if (rootfolder.empty()) rootfolder = _ExtractFilePath(_RemoveDirTail(filespec.front()));
    multicoreenabled = multicore ? 1 : 0;

    // A name no road writes says so before anything is touched.
    const TCompressedTarName ctar = CompressedTarOf(filename);
    const std::string outerExt = LowerExt(filename);
    // A compressed TAR needs a writer of its outer format (compress's has none).
    const TFormatView* outer = FormatViewOfExt(ctar.Outer);
    if (ctar.Outer.empty() ? AddRoadOf(outerExt) == TAddRoad::None : !(outer && outer->Can(faCreate))) {
        ShowError(kErrArcTypeForOperation, filename);
        return false;
    }
    // Encryption needs a password: one remembered, or a new one asked for now.
    if (encryption > 0 && app.lastpass.empty() && !AskForNewPassword(fHost.Window())) return false;

    const TAddLeaveOut leave({filename});
    if (!ctar.Outer.empty()) {
        // The TAR: an edited or prepared TAR of our own temporary folder is used as it is;
        // otherwise a new TAR is written in a fresh private folder.
        std::string tar;
        std::string folder;
        if (filespec.size() == 1 && IsFile(filespec.front()) && InsideFolder(filespec.front(), app.tempw) &&
            NameIsFormat(filespec.front(), "TAR") && HasTarHeader(filespec.front())) {
            tar = filespec.front();
        } else {
            folder = MakePrivateFolder("_QXtar");
            if (folder.empty()) {
                ShowError(kErrOpen, app.tempw);
                return false;
            }
            tar = folder + ctar.InnerTar;
            const bool ok = AddToSevenZip(tar, filespec, method, compression, folderinfo, 0, rootfolder,
                                          recurse, usevss, vssmode, vssext, solid, -1, {});
            if (!ok) {
                DeleteDir(folder);
                return false;
            }
        }
        // The outer file: written under its own name; a single-suffix name goes through a
        // file of the compressor's own extension beside the TAR.
        const bool single = outerExt != ctar.Outer;
        std::string outer = filename;
        std::string packFolder;
        if (single) {
            packFolder = MakePrivateFolder("_QXpk");
            outer = packFolder + ctar.InnerTar + ctar.Outer;
        }
        const std::string savedCurdir = app.curdir;
        app.curdir.clear();
        bool ok = AddToSevenZip(outer, {tar}, 0, compression, 2, 0, _ExtractFilePath(tar), false, usevss,
                                vssmode, vssext, true, -1, {});
        app.curdir = savedCurdir;
        if (ok && single && !MyReplaceFile(outer, filename)) {
            ShowError(kErrWrite, filename);
            ok = false;
        }
        if (!packFolder.empty()) DeleteDir(packFolder);
        if (!folder.empty()) DeleteDir(folder);
        // The caller's list now names the TAR that was packed.
        filespec = {tar};
        return ok;
    }

    if (AddRoadOf(outerExt) == TAddRoad::SevenZip)
        return AddToSevenZip(filename, filespec, method, compression, folderinfo, encryption, rootfolder,
                             recurse, usevss, vssmode, vssext, solid, spanningmode, spanningsize);
    return AddToWriter(filename, filespec, method, compression, folderinfo, encryption, rootfolder, recurse,
                       usevss, vssmode, vssext, spanningmode, spanningsize);
}

bool TMainRoad::AddToSevenZip(const std::string& filename, const std::vector<std::string>& filespec,
                              int method, int compression, int folderinfo, int encryption,
                              const std::string& rootfolder, bool recurse, bool usevss, std::uint8_t vssmode,
                              const std::string& vssext, bool solid, int spanningmode,
                              const std::string& spanningsize) {
    TAppState& app = App();
    TWorkingFlags flags(true);
    TSevenZip& sz = *SevenZip1;
    const std::string ext = LowerExt(filename);
    sz.Close();
    sz.SetFileName(filename);
    sz.RarPath = app.rarpath;
    for (int i = 0; i < 6; ++i)
        if (!app.crarparam[static_cast<std::size_t>(i)].empty())
            sz.CRarParam[i] = app.crarparam[static_cast<std::size_t>(i)];
    sz.FileSpec.clear();
    std::string gone;
    if (!RunEngine([&, skip = AddLeftOut()] { gone = ListSources(sz.FileSpec, filespec, recurse, skip); }))
        return false;
    if (!gone.empty()) {
        ShowError(kErrFileNotFound, gone);
        return false;
    }
    sz.RelativeBaseDir = folderinfo == 0 ? _AppendDirTail(rootfolder) : folderinfo == 1 ? std::string() : "%";
    sz.FStartDir = app.curdir == "/" ? std::string() : app.curdir;
    while (!sz.FStartDir.empty() && sz.FStartDir.front() == '/')
        sz.FStartDir.erase(0, 1);
    sz.SetSolid(solid);
    static const std::uint8_t kLevels[] = {9, 7, 5, 3, 1};
    const std::uint8_t level = kLevels[std::clamp(compression, 0, 4)];
    switch (method) {
    case 0:
        sz.Optimized = true;
        sz.LZMA2 = sz.PPMD = false;
        sz.CompressionLevel = level;
        break;
    case 1:
        sz.Optimized = sz.LZMA2 = sz.PPMD = false;
        sz.CompressionLevel = level;
        break;
    case 2:
        sz.Optimized = sz.PPMD = false;
        sz.LZMA2 = true;
        sz.CompressionLevel = level;
        break;
    case 3:
        sz.Optimized = sz.LZMA2 = false;
        sz.PPMD = true;
        sz.CompressionLevel = level;
        break;
    case 4:
        sz.Optimized = sz.LZMA2 = sz.PPMD = false;
        sz.CompressionLevel = 0;
        break;
    default: break;
    }
    const TFormatView* row = FormatViewOfExt(ext);
    sz.Rar5 = ExtIsFormat(ext, "RAR") && method == 1;
    if (usevss)
        sz.VssMode = vsmAlways;
    else if (vssmode == 0)
        sz.VssMode = vsmAuto;
    else if (vssmode == 1)
        sz.VssMode = vsmNone;
    sz.VssExt = vssext;
    sz.SpanSize = 0;
    // A new archive of a format written in volumes is cut as the page says.
    if (row && row->Can(faVolumes) && spanningmode != -1 && !PathExists(filename)) {
        const std::int64_t size = SevenZipSpanSize(spanningmode, spanningsize);
        sz.SpanSize = size > 0 ? size : 0;
    }
    sz.SetCanUac(app.uacenabled);
    sz.Password = encryption > 0 ? app.lastpass : std::string();
    sz.TempDir = app.tempw;
    sz.error = 0;
    sz.ErrorCode = 0;
    sz.ErrorMessage.clear();
    BindSevenZipEvents(fHost, sz);

    const std::string r = preparesolid(sz, true);
    bool ok = false;
    if (r != "-1") {
        bool compressed = false;
        ok = RunEngine([&] { compressed = sz.Compress(); }) && compressed && sz.error == 0 && app.arc_working;
        if (!ok) ReportSevenZip(sz);
        if (!r.empty()) {
            // The rebuilt archive takes the old one's place only when it is complete; the old
            // archive is never written into.
            const std::string rebuilt = sz.Filename();
            DeleteDir(rebuilt.substr(0, rebuilt.size() - 3) + "/");
            if (ok && !MyReplaceFile(rebuilt, app.oldsolidname)) {
                ShowError(kErrWrite, app.oldsolidname);
                ok = false;
            }
            ::unlink(rebuilt.c_str());
        }
    } else if (!app.canceled && app.arc_working) {
        ShowText("Error writing to file", sz.ErrorMessage.empty() ? filename : sz.ErrorMessage);
    }
    sz.Password.clear();
    return ok;
}

bool TMainRoad::AddToWriter(const std::string& filename, const std::vector<std::string>& filespec, int method,
                            int compression, int folderinfo, int encryption, const std::string& rootfolder,
                            bool recurse, bool usevss, std::uint8_t vssmode, const std::string& vssext,
                            int spanningmode, const std::string& spanningsize) {
    TAppState& app = App();
    const TFormatRow* row = WriterRowOf(LowerExt(filename));
    if (!row || !row->MakeWriter) {
        ShowError(kErrArcTypeForOperation, filename);
        return false;
    }
    std::unique_ptr<TCompBase> writer;
    if (row->ArcTypes.Contains(atZip) || row->ArcTypes.Contains(atJar)) {
        // The ZIP family. JAR takes store and deflate only, no cipher, and no volumes.
        const bool split =
            row->MakeSplitWriter && !PathExists(filename) && spanningmode >= 1 && spanningmode <= 8;
        if (split) {
            const std::int64_t size = ZipPartSize(spanningmode, spanningsize);
            if (size < 0) {
                ShowText("Error in custom sizes for ZIP volumes.", spanningsize);
                return false;
            }
            writer = row->MakeSplitWriter();
            auto& s = dynamic_cast<TZipSplitter&>(*writer);
            s.SetPartType(ptOtherSize);
            s.SetPartSize(size);
            s.SpanMode = 0;
        } else {
            writer = row->MakeWriter();
        }
        static const TDeflateType kDeflate[] = {dtDeflateU, dtDeflateX, dtDeflateN, dtDeflateF, dtDeflateS};
        writer->SetCompressMethod(cmDeflate);
        writer->DeflateType = dtDeflateN;
        if (method == 0) writer->DeflateType = kDeflate[std::clamp(compression, 0, 4)];
        if (method == 1) writer->SetCompressMethod(cmStore);
        // The ZIPX methods of the batch and convert pages.
        static const TCompressMethod kZipx[] = {cmLZMA, cmBz2, cmPPMd, cmWavPack};
        if (method >= kAddZipLZMA && method <= kAddZipWavPack)
            writer->SetCompressMethod(kZipx[method - kAddZipLZMA]);
        if (encryption > 0 && row->Can(fcEncrypt)) {
            writer->SetPassword(app.lastpass);
            writer->SetEncryptionMethod(emAes2_256);
        }
    } else if (row->ArcTypes.Contains(atLha)) {
        writer = row->MakeWriter();
        writer->SetCompressMethod(method == 1 ? cmFrozen5 : method == 2 ? cmStore : cmFrozen6);
        writer->SetEncryptionMethod(emNone);
    } else if (row->ArcTypes.Contains(atCab)) {
        writer = row->MakeWriter();
        auto& cab = dynamic_cast<TMakeCab&>(*writer);
        if (method == 0) {
            cab.SetCompressMethod(cmLzx);
            static const int kWindows[] = {21, 19, 17, 15};
            if (compression >= 0 && compression <= 3) cab.SetLzxLevel(kWindows[compression]);
        } else {
            cab.SetCompressMethod(method == 1 ? cmMsZip : cmStore);
        }
        cab.SetEncryptionMethod(emNone);
    } else if (row->ArcTypes.Contains(atTar)) {
        // Stored as they are: no method, level or cipher to choose.
        writer = row->MakeWriter();
        writer->SetEncryptionMethod(emNone);
    } else {
        // BH.
        writer = row->MakeWriter();
        static const TDeflateType kBh[] = {dtDeflateX, dtDeflateN, dtDeflateF, dtDeflateS};
        if (compression >= 0 && compression <= 3) {
            writer->SetCompressMethod(cmDeflate);
            writer->DeflateType = kBh[compression];
        }
        if (method == 1) writer->SetCompressMethod(cmStore);
        writer->SetEncryptionMethod(emNone);
        if (encryption > 0) writer->SetPassword(app.lastpass);
    }

    TWorkingFlags flags(true);
    TErrorRecord err;
    TCompBase& w = *writer;
    BindWriterEvents(fHost, w, err);
    w.SetArchiveFile(filename);
    w.Switch = swAdd;
    w.ForceUnicode = true;
    w.SetTempDir(app.tempw);
    for (TnbkFileAttribute a :
         {fsZeroAttr, fsReadOnly, fsHidden, fsSysFile, fsArchive, fsCompressed, fsEncrypted})
        w.SetAttribute(a, true);
    w.WriteDirectly = true;
    w.IncludeHiddenDirs = false;
    w.ScanDiskForFiles = false;
    w.RecurseDirs = false;
    w.StoreEmptySubDirs = true;
    w.CanUac = app.uacenabled;
    switch (folderinfo) {
    case 0:
        w.StoredDirNames = sdExplorer_UserDefineDefaultDir;
        w.DefaultDir = rootfolder;
        break;
    case 1: w.StoredDirNames = sdAbsoluteNoRoot; break;
    default: w.StoredDirNames = sdNone; break;
    }
    w.StartDir = app.curdir == "/" ? std::string() : app.curdir;
    while (!w.StartDir.empty() && w.StartDir.front() == '/')
        w.StartDir.erase(0, 1);
    if (usevss)
        w.VssMode = vsmAlways;
    else if (vssmode == 0)
        w.VssMode = vsmAuto;
    else if (vssmode == 1)
        w.VssMode = vsmNone;
    w.VssExt = vssext;
    std::int32_t written = 0;
    std::string gone;
    // The walk and the writer in one run on the worker.
    RunEngine([&, skip = AddLeftOut()] {
        TStringList list;
        gone = ListSources(list, filespec, recurse, skip);
        if (!gone.empty()) return;
        w.SetFileSpec(list);
        written = w.Compress();
    });
    if (!gone.empty()) {
        ShowError(kErrFileNotFound, gone);
        return false;
    }
    if (err.code != 0 && !app.canceled && app.arc_working) ShowError(err.code, err.detail);
    return written > 0 && err.code == 0 && !app.canceled;
}

// ---- DeleteFiles --------------------------------------------------------------------------------

bool TMainRoad::DeleteFiles(const std::string& /*filename*/, const std::vector<std::string>& filespec) {
    TAppState& app = App();
    const TFormatRow* row = WriterRowOf(app.Ext);
    // RAR, ARJ, ACE ... are left as they are.
    if (!row || !row->Can(fcDelete)) return false;
    bool ok = true;
    {
        TWorkingFlags flags(false);
        if (AddRoadOf(app.Ext) == TAddRoad::SevenZip) {
            TSevenZip& sz = *SevenZip1;
            sz.Close();
            sz.SetFileName(app.ZipFileW);
            sz.FileSpec = filespec.empty() ? std::vector<std::string>{"*"} : filespec;
            sz.SetCanUac(app.uacenabled);
            sz.TempDir = app.tempw;
            sz.error = 0;
            BindSevenZipEvents(fHost, sz);
            bool deleted = false;
            ok = RunEngine([&] { deleted = sz.DeleteFiles(); }) && deleted && sz.error == 0;
            if (!ok) ReportSevenZip(sz);
        } else if (const TFormatRow* writerRow = WriterRowOf(app.Ext); writerRow && writerRow->MakeWriter) {
            std::unique_ptr<TCompBase> writer = writerRow->MakeWriter();
            TErrorRecord err;
            TCompBase& w = *writer;
            BindWriterEvents(fHost, w, err);
            w.RecurseDirs = true;
            w.SetArchiveFile(app.ZipFileW);
            w.Switch = swDelete;
            w.ForceUnicode = true;
            w.SetTempDir(app.tempw);
            TStringList list;
            if (filespec.empty())
                list.push_back("*.*");
            else
                for (const std::string& s : filespec)
                    list.push_back(s);
            w.SetFileSpec(list);
            w.CanUac = app.uacenabled;
            w.VssMode = vsmNone;
            std::int32_t n = 0;
            RunEngine([&] { n = w.Compress(); });
            if (err.code != 0 && !app.canceled && app.arc_working) ShowError(err.code, err.detail);
            ok = n > 0 && err.code == 0;
        } else {
            return false;
        }
    }
    return ok && PackOuterAgain();
}

bool TMainRoad::RenameEntry(const std::string& oldPath, const std::string& newPath) {
    TAppState& app = App();
    const TFormatRow* row = FormatForExt(app.Ext);
    if (!row || !row->Can(fcRename) || app.arc_working) return false;
    bool ok = false;
    {
        TWorkingFlags flags(false);
        if (row->HeaderEdit == heNone) {
            // The 7-Zip library renames in the archives it writes itself.
            TSevenZip& sz = *SevenZip1;
            sz.Close();
            sz.SetFileName(app.ZipFileW);
            sz.SetCanUac(app.uacenabled);
            sz.TempDir = app.tempw;
            sz.error = 0;
            BindSevenZipEvents(fHost, sz);
            bool renamed = false;
            ok = RunEngine([&] { renamed = sz.RenameFile(oldPath, newPath); }) && renamed && sz.error == 0;
            if (!ok) ReportSevenZip(sz);
        } else {
            // The header editor renames in the engine's own formats. Exactly this entry: its
            // name is matched as it is, never as a pattern.
            TArchiveEditor editor;
            editor.SetArchiveFile(app.ZipFileW);
            editor.RecurseDirs = false;
            editor.StartEdit();
            bool found = false;
            for (std::int32_t i = 0; i < editor.GetFileCount() && !found; ++i)
                if (editor.FileName(i) == oldPath) {
                    editor.SetFileNames(i, newPath);
                    found = true;
                }
            ok = found && editor.CommitUpdates();
            if (!ok) editor.RollBack();
        }
    }
    return ok && PackOuterAgain();
}

bool TMainRoad::PackOuterAgain() {
    // A compressed TAR: the edited TAR is packed back into its outer file.
    TAppState& app = App();
    const TFormatView* outer = FormatViewOfName(app.RealArchive);
    if (app.RealArchive.empty() || !outer || !outer->Stream || !outer->Can(faCreate)) return true;
    return AddFiles(app.RealArchive, {app.ZipFileW}, 0, 0, 2, 0, _ExtractFilePath(app.RealArchive), false,
                    false, 1, {}, true, true, -1, {});
}

} // namespace kv
