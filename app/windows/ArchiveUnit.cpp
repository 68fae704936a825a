#include "app/windows/ArchiveUnit.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include <QDateTime>
#include <QEventLoop>
#include <QTimer>
#include <thread>

#include "app/AppSeams.h"
#include "app/QXStrings.h"
#include "engine/nbkConsts.h"
#include "engine/nbkGbls.h"
#include "engine/nbkregister.h"
#include "formats/nbkFormatUnits.h"

namespace kv {

namespace {

// The 7-Zip binding's format numbers that change how an item is named.
bool IsSingleStream(std::int32_t t) {
    return t == szLzma || t == szGZip || t == szBZip2 || t == szZ;
}

// Runs of '/' collapsed to one.
std::string Collapse(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (c != '/' || out.empty() || out.back() != '/') out += c;
    return out;
}

// The folder part (up to and including the last '/') and the file part of a name.
std::string FolderPart(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

std::string FilePart(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

std::uint8_t AttrBits(std::uint32_t attr) {
    return static_cast<std::uint8_t>(attr & (kAttrHidden | kAttrSystem | kAttrArchive | kAttrReadOnly));
}

bool IsFileThere(const std::string& name, struct stat* st = nullptr) {
    struct stat s {};
    if (stat(name.c_str(), &s) != 0 || !S_ISREG(s.st_mode)) return false;
    if (st) *st = s;
    return true;
}

// A DOS date and time, or Now when it names no valid moment.
TDateTime DosDateOr(std::uint32_t dos, TDateTime now) {
    const unsigned sec = (dos & 0x1F) * 2, min = (dos >> 5) & 0x3F, hour = (dos >> 11) & 0x1F;
    const unsigned day = (dos >> 16) & 0x1F, month = (dos >> 21) & 0x0F;
    if (day < 1 || month < 1 || month > 12 || hour > 23 || min > 59 || sec > 59) return now;
    return nbkConvertDate(dos);
}

} // namespace

TDateTime UnixToLocalDateTime(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return 0;
    return EncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) +
           EncodeTime(tm.tm_hour, tm.tm_min, tm.tm_sec);
}

TArchiveLister::TArchiveLister(TSevenZip& sz) : fSz(sz) {}

void TArchiveLister::Fail(const char* text, bool information) {
    messages.push_back({text, information, {}});
}

// ---------------------------------------------------------------------------
// Reading every entry.

bool ReadsByEngineLister(const std::string& Ext) {
    if (Ext == kSelfExtractingKey) return true;
    static const std::string_view kListed[] = {"ZIP", "JAR", "ACE", "ARJ", "CAB",
                                               "ZOO", "ARC", "UUE", "BH",  "GZip"};
    const TFormatView* row = FormatViewOfExt(Ext);
    return row && std::find(std::begin(kListed), std::end(kListed), row->Name) != std::end(kListed);
}

void TArchiveLister::ReadEntries() {
    afold.clear();
    table = std::make_shared<TEntryTable>();
    if (!IsFileThere(ZipFileW)) return;
    if (IsEncryptedFileExt(Ext)) {
        AddPseudoRow();
    } else if (ReadsByEngineLister(Ext)) {
        running = true;
        if (RunNorbeck) RunNorbeck(*this);
        running = false;
        // A name the 7-Zip library also opens, whose content the lister did not take (Base64
        // text without a begin line): the library lists it, as it extracts it.
        if (table->NrFFiles() == 0 && issevenzipext(Ext)) sevenziplistarchive(true);
    } else if (issevenzipext(Ext)) {
        sevenziplistarchive(true);
    } else if (ExtIsFormat(Ext, "RAR")) {
        running = true;
        rarlistarchive(ZipFileW);
        running = false;
    }
}

void TArchiveLister::AddPseudoRow() {
    struct stat st {};
    IsFileThere(ZipFileW, &st);
    const bool qxe = IsEncryptionToolExt(Ext);
    std::string name;
    if (qxe) {
        name = GetEncryptedFileName(ZipFileW);
    } else {
        name = _ExtractFileName(ZipFileW);
        const std::size_t dot = name.rfind('.');
        if (dot != std::string::npos) name.resize(dot);
    }
    TFile& f = table->AddOwnRow();
    f.name = table->StoreName(name);
    f.path = 0;
    // The encryption tool's format keeps its size in 32 bits.
    f.p_size = qxe ? static_cast<std::int64_t>(static_cast<std::uint32_t>(st.st_size)) : st.st_size;
    f.size = kSizeUnknown;
    f.ratio = kRatioUnknown;
    f.Date = UnixToLocalDateTime(st.st_mtime);
    f.enc = qxe;
}

void TArchiveLister::Norbeck1Read(const TListerEntry& e, std::int64_t /*Offset*/, int /*Filenum*/) {
    Norbeck1Read(TListedEntry{e.fFileName, e.fExternalAttr, e.fCRC, e.fsCompressType, e.fEncrypted,
                              e.fPackedSize, e.fUnpackedSize, e.GlobalDate, e.Count});
}

TTextId TArchiveLister::InternNear(TLastText& last, std::string_view text) {
    TEntryTable& t = *table;
    if (text.empty()) return 0;
    if (last.table != &t || t.Text(last.id) != text) last = {&t, t.Intern(text)};
    return last.id;
}

const TArchiveLister::TListedFormat& TArchiveLister::ListedFormat() {
    if (!fFormat.known || fFormat.ext != Ext) {
        fFormat.ext = Ext;
        fFormat.known = true;
        fFormat.encoded = ExtIsFormat(Ext, "UUE");
        fFormat.noPacked = ExtIsFormat(Ext, "CAB") || fFormat.encoded;
        fFormat.gzip = ExtIsFormat(Ext, "GZip");
    }
    return fFormat;
}

void TArchiveLister::Norbeck1Read(const TListedEntry& e) {
    std::string_view fn = e.fFileName;
    if (fn.empty() || fn == "/" || fn == "\\") return;
    // The name with the separator of this system; a folder entry ends with '/'. Most names
    // need neither, and are read where the lister keeps them.
    std::string mended;
    const bool folderEntry = e.fExternalAttr & kAttrDirectory;
    if (fn.find('\\') != std::string_view::npos || (folderEntry && fn.back() != '/')) {
        mended.assign(fn);
        std::replace(mended.begin(), mended.end(), '\\', '/');
        if (folderEntry && mended.back() != '/') mended += '/';
        fn = mended;
    }

    TEntryTable& t = *table;
    TFile& f = NewEntry();
    if (e.Count > 0 && t.NrFFiles() % 500 == 0)
        progress = static_cast<int>(static_cast<std::int64_t>(t.NrFFiles()) * 100 / e.Count);
    std::string_view name = fn, path = fn;
    std::string rooted;
    if (fn.back() != '/') {
        const std::size_t slash = fn.rfind('/');
        name = slash == std::string_view::npos ? fn : fn.substr(slash + 1);
        path = slash == std::string_view::npos ? std::string_view() : fn.substr(0, slash + 1);
        if (path == "/") {
            rooted.assign(1, '/').append(name);
            name = rooted;
        }
    }
    if (path == "/") path = {};
    f.name = t.StoreName(name);
    f.path = InternNear(fLastPath, path);
    f.CRC = e.fCRC;
    f.hasCRC = true;
    f.Method = InternNear(fLastMethod, e.fsCompressType);
    f.Attr = AttrBits(e.fExternalAttr);
    f.enc = e.fEncrypted;
    // An encoded file says no sizes; a cabinet and a TAR taken out of a compressed file no
    // packed ones.
    const TListedFormat& format = ListedFormat();
    f.size = format.encoded ? kSizeUnknown : e.fUnpackedSize;
    if (format.noPacked || !RealArchive.empty()) {
        f.ratio = kRatioUnknown;
        f.p_size = kSizeUnknown;
    } else {
        f.p_size = e.fPackedSize;
        f.ratio = RatioOf(e.fPackedSize, e.fUnpackedSize);
    }
    f.Date = e.GlobalDate;
    if (format.gzip) {
        struct stat st {};
        if (IsFileThere(ZipFileW, &st)) f.Date = UnixToLocalDateTime(st.st_mtime);
    }
}

bool TArchiveLister::sevenziplistarchive(bool /*full*/) {
    fSz.SetFileName(ZipFileW);
    fSz.Password = lastpass;
    // Names encrypted in the archive are opened with the remembered password, if any.
    const TOnPasswordEvent keep = fSz.OnPassword;
    const std::string pw = lastpass;
    fSz.OnPassword = [pw](TSevenZip*, const std::string&, std::string& password) { password = pw; };
    arc_working = true;
    const bool opened = fSz.OpenArchive(false);
    fSz.OnPassword = keep;
    if (!opened) {
        if (!ExtIsFormat(Ext, "ISO")) {
            if (!lastpass.empty())
                Fail(kMsgPassword);
            else if (arc_working)
                Fail(kMsgCannotOpen);
        }
        lastpass.clear();
        ZipFileW.clear();
        arc_working = false;
        fSz.Close();
        return false;
    }
    const std::int32_t type = fSz.ArcType();
    const std::uint32_t n = fSz.ItemCount();
    TEntryTable& t = *table;
    const std::string own = _ExtractFileName(ZipFileW);
    const std::string ownStem =
        own.substr(0, own.rfind('.') == std::string::npos ? own.size() : own.rfind('.'));
    TSevenZipItem item;
    for (std::uint32_t j = 0; j < n && arc_working; ++j) {
        if (j % 500 == 0) progress = static_cast<int>((static_cast<std::uint64_t>(j) + 1) * 100 / n);
        if (!fSz.GetItem(j, item)) item = TSevenZipItem{};
        std::string name;
        bool folder = false;
        if (!item.Path.empty() && !IsSingleStream(type)) {
            name = item.Path;
            folder = item.IsFolder; // is-dir alone makes a folder, whatever the attributes say
        } else {
            name = ownStem;
        }
        if (type == szVhd) {
            name = "0.mbr";
            folder = false;
        } else if (type == szRpm) {
            // The package's name and the extension the library gives its payload.
            std::string payload;
            sz::TPropVariant v;
            if (fSz.archive && fSz.archive->GetProperty(j, sz::kpidExtension, &v) == sz::S_OK)
                payload = v.GetString();
            name = ownStem + "." + payload;
            folder = false;
        }
        if (name == ".") continue;
        if (folder && name.back() != '/') name += '/';

        TFile& f = NewEntry();
        std::string path = FolderPart(name);
        if (path == "/") path.clear();
        if (!path.empty() && path[0] == '/') path.erase(0, 1);
        f.name = t.StoreName(FilePart(name));
        f.path = t.Intern(path);
        if (type == szTar)
            f.Method = 0;
        else if (type != szIso && !folder)
            f.Method = t.Intern(item.Method);
        else
            f.Method = t.Intern("Unknown");
        f.size = static_cast<std::int64_t>(item.Size);
        f.CRC = item.CRC;
        f.hasCRC = true;
        f.p_size = static_cast<std::int64_t>(item.PackedSize);
        if (type == szBZip2) {
            f.size = kSizeUnknown;
            f.ratio = kRatioUnknown;
        } else {
            f.ratio = RatioOf(f.p_size, f.size);
        }
        f.enc = item.Encrypted && !folder;
        f.Date = item.ModTime != 0 ? UnixToLocalDateTime(item.ModTime) : Now;
        f.Attr = AttrBits(item.Attributes);
    }
    fSz.Close();
    arc_working = false;
    return true;
}

namespace {

int RarCallback(unsigned, std::intptr_t, std::intptr_t, std::intptr_t) {
    return 0; // no message needs an answer while listing
}

} // namespace

bool TArchiveLister::rarlistarchive(const std::string& ARCNAME) {
    if (!IsFileThere(ARCNAME)) return true;
    const std::wstring wide = unrar::Utf8ToWide(ARCNAME);
    unrar::RAROpenArchiveDataEx data;
    data.ArcNameW = wide.c_str();
    data.OpenMode = unrar::RAR_OM_LIST;
    data.Callback = RarCallback;
    arc_working = true;
    unrar::RARHANDLE h = RAROpenArchiveEx(&data);
    if (!h) {
        Fail(!lastpass.empty() || !arc_working ? kMsgPassword : kMsgCannotOpen);
        ZipFileW.clear();
        arc_working = false;
        return false;
    }
    RarSetCallback(h, RarCallback, 0);
    TEntryTable& t = *table;
    auto header = std::make_unique<unrar::RARHeaderDataEx>();
    for (;;) {
        std::memset(header.get(), 0, sizeof *header);
        const int r = RARReadHeaderEx(h, header.get());
        if (r == 0 && (header->HeadFlags & 0x01)) {
            Fail(kMsgFirstVolume, true);
            ZipFileW.clear();
            break;
        }
        if (r == unrar::ERAR_BAD_DATA) {
            Fail(!lastpass.empty() || !arc_working ? kMsgPassword : kMsgCannotOpen);
            ZipFileW.clear();
            lastpass.clear();
            break;
        }
        if (r != 0 || !arc_working) break;

        std::string name = unrar::WideToUtf8(header->FileNameW);
        std::uint32_t attr = header->FileAttr;
        // A folder of either kind of host ends with '/', so it becomes a folder row.
        if (header->HostOS == 3) attr = (attr & 0x4000) ? kAttrDirectory : kAttrNormal;
        if ((attr & kAttrDirectory) && !name.empty() && name.back() != '/') name += '/';
        TFile& f = NewEntry();
        if (t.NrFFiles() % 500 == 0) progress = 50;
        std::string path = FolderPart(name);
        if (path == "/") path.clear();
        if (!path.empty() && path[0] == '/') path.erase(0, 1);
        f.name = t.StoreName(FilePart(name));
        f.path = t.Intern(path);
        f.Method = t.Intern("Unknown");
        f.enc = header->HeadFlags & 0x04;
        f.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(header->UnpackedSizeHigh) << 32) |
                                           header->UnpackedSize);
        f.p_size = static_cast<std::int64_t>((static_cast<std::uint64_t>(header->PackedSizeHigh) << 32) |
                                             header->PackedSize);
        f.CRC = header->CRC32;
        f.hasCRC = true;
        f.ratio = RatioOf(f.p_size, f.size);
        f.Date = DosDateOr(header->FileDate, Now);
        f.Attr = AttrBits(attr & 0xFF);
        if (RARProcessFileW(h, unrar::RAR_SKIP, nullptr, nullptr) != 0) break;
    }
    arc_working = false;
    RARCloseArchive(h);
    return true;
}

// ---------------------------------------------------------------------------
// The rows of the folder shown.

void TArchiveLister::QXAddDirectory(const std::string& filename, std::string& S2, TDateTime Date) {
    std::string name = filename;
    bool rooted = false;
    if (!name.empty() && (name[0] == '/' || name[0] == '\\')) {
        name.erase(0, 1);
        rooted = true;
    }
    // Folder names compare with case: Docs/ and docs/ are two folders.
    if (!afold.insert(name).second) return;
    TEntryTable& t = *table;
    S2 = curdir == "/" ? std::string() : curdir;
    if (rooted) S2 = "/" + S2;
    TFile& f = t.AddOwnRow();
    f.name = t.StoreName(name);
    f.path = t.Intern(S2);
    f.size = kSizeSubDir;
    f.p_size = kSizeSubDir;
    f.ratio = kRatioNone;
    f.Attr = kAttrDirectory;
    f.Date = Date;
}

void TArchiveLister::AddUpFolderRow() {
    TEntryTable& t = *table;
    TFile& f = t.AddOwnRow();
    f.name = "../";
    f.path = t.Intern(curdir);
    f.size = kSizeUpDir;
    f.p_size = kSizeUpDir;
    f.ratio = kRatioNone;
    f.Attr = kAttrDirectory;
    f.FType = t.Intern("Directory");
    f.Method = sortorder == 8 ? 0 : t.Intern("Unknown");
    if (sortorder == 8) {
        auto& rows = t.FileRows();
        std::rotate(rows.begin(), rows.end() - 1, rows.end());
    }
}

void TArchiveLister::FoldersFirst() {
    // Folder rows (and the up row) ahead of the file rows, each group in the order it had.
    // Only the table's own rows can be folders, so the entries' rows are not read.
    auto& rows = table->FileRows();
    const auto isFolder = [&](std::uint32_t ref) {
        if (!(ref & TEntryTable::kOwn)) return false;
        const std::string_view n = table->Row(ref).name;
        return !n.empty() && n.back() == '/';
    };
    std::size_t d = 0;
    while (d < rows.size() && (table->Row(rows[d]).name.empty() || table->Row(rows[d]).name.back() == '/'))
        ++d;
    std::vector<std::uint32_t> folders;
    std::size_t files = d;
    for (std::size_t k = d; k < rows.size(); ++k) {
        if (isFolder(rows[k]))
            folders.push_back(rows[k]);
        else
            rows[files++] = rows[k];
    }
    std::move_backward(rows.begin() + static_cast<std::ptrdiff_t>(d),
                       rows.begin() + static_cast<std::ptrdiff_t>(files), rows.end());
    std::copy(folders.begin(), folders.end(), rows.begin() + static_cast<std::ptrdiff_t>(d));
}

void TArchiveLister::BuildRows() {
    // Every listing makes folders of its paths; the pseudo row of an encrypted single file
    // stays as it is.
    const bool tree = (issevenzipext(Ext) || ReadsByEngineLister(Ext) || ExtIsFormat(Ext, "RAR")) &&
                      !IsEncryptedFileExt(Ext);
    afold.clear();
    TEntryTable& t = *table;
    if (tree) {
        t.ClearFiles();
        const int n = t.NrFFiles();
        t.FileRows().reserve(static_cast<std::size_t>(n) + 1);
        // What an entry gives the rows of curdir depends on its folder alone (a folder row for
        // a folder below curdir, a file row for a file in curdir), so each stored folder is
        // looked at once: 0 not yet, 1 its files are not shown here, 2 they are.
        std::vector<std::uint8_t> shownHere(t.TextCount(), 0);
        std::string S2;
        for (int i = 1; i <= n; ++i) {
            if (i % 500 == 0) progress = static_cast<int>(static_cast<std::int64_t>(i) * 100 / n);
            const TFile& e = t.ffiles(i);
            std::uint8_t& here = shownHere[e.path];
            if (here == 0) here = LookAtFolder(t.Text(e.path), S2) ? 2 : 1;
            // Folder entries (and nameless ones) are never file rows.
            if (here == 2 && !e.name.empty() && e.name.back() != '/') t.AddFileRow(i);
        }
    }
    if (curdir != "/") AddUpFolderRow();
    FoldersFirst();
}

bool TArchiveLister::LookAtFolder(std::string_view path, std::string& S2) {
    std::string s = Collapse(std::string(path));
    bool rooted = false;
    if (!s.empty() && s[0] == '/') {
        s.erase(0, 1);
        rooted = true;
    }
    std::string rest;
    bool below = false;
    if (curdir != "/" && s.size() > curdir.size() && s.compare(0, curdir.size(), curdir) == 0) {
        rest = s.substr(curdir.size());
        below = true;
    } else if (curdir == "/" && s.size() > 1) {
        rest = s;
        below = true;
    }
    if (below) {
        std::string folder = rest.substr(0, rest.find('/') + 1);
        if (rooted) folder = "/" + folder;
        QXAddDirectory(folder, S2, Now);
    }
    // The folder its files are in: the path without a leading '/', runs of '/' collapsed.
    const std::string in(path.substr(!path.empty() && path[0] == '/' ? 1 : 0));
    return (curdir != "/" && Collapse(in) == curdir) || (curdir == "/" && (path.empty() || path == "/"));
}

void TArchiveLister::sortfiles() {
    kv::sortfiles(*table, sortorder, sortchanges);
}

// ---------------------------------------------------------------------------
// The engine's lister.

std::function<void(TArchiveLister&)> NorbeckListing() {
    return [](TArchiveLister& l) {
        // A lister of its own per listing: it runs on the listing's thread.
        TNorbeck lister;
        lister.TranslateOemChar = false;
        // Folder entries come too: a folder that holds nothing has no other trace, and the
        // rows of its parent show it (folder entries never become file rows).
        lister.ShowEmptyDirs = true;
        lister.SetFileSpec({"*.*"});
        std::int32_t code = 0;
        lister.OnError = [&code](TObject*, const std::string&, const std::string&, const std::string&,
                                 std::int32_t ECode) {
            if (code == 0) code = ECode;
        };
        lister.OnRead = [&lister, &l](TObject*, std::int64_t, std::int32_t) {
            l.Norbeck1Read(TListedEntry{lister.FileName(), static_cast<std::uint16_t>(lister.ExternalAttr),
                                        lister.CRC, lister.sCompressionMethod, lister.Encrypted,
                                        lister.PackedSize, lister.UnpackedSize, lister.Date, lister.Count});
            if (!l.arc_working) lister.SetCancel(true);
        };
        lister.SetArchiveFile(l.ZipFileW);
        l.arc_working = true;
        const bool done = lister.Activate();
        const bool cancelled = !l.arc_working;
        l.arc_working = false;
        // An archive the lister cannot read is said so, with the engine's error and its number,
        // and the window shows nothing.
        // A damaged entry the walk passed over is named with its error; the rest is shown.
        if (cancelled) return;
        const std::string detail =
            code != 0 ? std::string(EngineMessage(code)) + " (" + std::to_string(code) + ")" : std::string();
        if (!done) {
            l.messages.push_back({kMsgCannotOpen, false, detail});
            l.ZipFileW.clear();
            l.table = std::make_shared<TEntryTable>();
        } else if (code != 0) {
            l.messages.push_back({detail, false, {}});
        }
    };
}

// ---------------------------------------------------------------------------
// Off the window's thread.

void RunOffUiThread(const std::function<void()>& Work, const std::function<void()>& OnTick) {
    std::atomic<bool> done{false};
    std::exception_ptr failure;
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(30);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (OnTick) OnTick();
        if (done) loop.quit();
    });
    std::thread worker([&] {
        try {
            Work();
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    });
    tick.start();
    if (!done) loop.exec();
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

namespace {

TDateTime DateTimeOf(const QDateTime& at) {
    const QDateTime base(QDate(1899, 12, 30), QTime(0, 0));
    return static_cast<double>(base.msecsTo(at)) / 86400000.0;
}

} // namespace

bool ListArchiveTable(TSevenZip& sz, const std::function<void(TArchiveLister&)>& RunNorbeck, bool Full,
                      bool GoJustSort, QWidget* Parent,
                      const std::function<bool(const TListProgress&)>& OnProgress) {
    TAppState& app = App();
    if (app.arc_working) return false;
    TArchiveLister lister(sz);
    lister.ZipFileW = app.ZipFileW;
    lister.Ext = app.Ext;
    lister.RealArchive = app.RealArchive;
    lister.lastpass = app.lastpass;
    lister.curdir = app.curdir;
    lister.sortorder = app.sortorder;
    lister.Now = DateTimeOf(AppSeams().Now());
    lister.RunNorbeck = RunNorbeck;
    // The shown table is not touched meanwhile: a full listing makes a new one, and a
    // rebuild or sort works on the table the window has let go of (it shows no rows).
    if (!Full) lister.table = app.table;
    app.arc_working = true;
    std::exception_ptr failure;
    try {
        RunOffUiThread(
            [&] {
                if (!GoJustSort) {
                    if (Full) lister.ReadEntries();
                    if (lister.cancelled) return;
                    lister.BuildRows();
                }
                lister.sortfiles();
            },
            [&] {
                const bool goOn =
                    !OnProgress || OnProgress({lister.progress, lister.running, lister.entries});
                if (!goOn && Full && !GoJustSort) lister.cancelled = true;
                if (!app.arc_working || lister.cancelled) lister.arc_working = false; // cancel
            });
    } catch (...) {
        failure = std::current_exception();
        lister.table = std::make_shared<TEntryTable>();
    }
    app.arc_working = false;
    if (lister.cancelled) {
        lister.table = std::make_shared<TEntryTable>();
        lister.ZipFileW.clear();
        lister.messages.clear();
    }
    app.table = lister.table;
    app.ZipFileW = lister.ZipFileW;
    app.lastpass = lister.lastpass;
    for (const TListMessage& m : lister.messages) {
        QString text = LoadResString(m.text.c_str());
        text.replace('\r', '\n');
        if (!m.detail.empty()) text += "\n\n" + QString::fromStdString(m.detail);
        AppSeams().MessageBox(Parent, text, ProductCaption(), m.information ? mtInformation : mtError, mbOK);
    }
    if (failure) std::rethrow_exception(failure);
    return true;
}

} // namespace kv
