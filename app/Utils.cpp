/*
 * Holds the application's one shared state object and the helpers that work on it or on plain
 * values. The entry table stores texts as views into its append-only store and refers to rows by
 * number, and the text functions turn a row's numeric fields and their sentinel values into what
 * the window shows. Other helpers format dates and digits, classify files by extension or by stat,
 * clear folders and find help pages. Opening documents and starting programs goes through
 * AppSeams(), which reports back success and exit code.
 */
#include "app/Utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QLocale>
#include <QStandardPaths>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <system_error>

#include "app/AppSeams.h"
#include "engine/mytools.h"
#include "engine/nbkConsts.h"
#include "engine/nbkGbls.h"
#include "engine/nbkLoadLib.h"
#include "formats/nbkFormatView.h"
#include "platform/SafePath.h"

namespace kv {

namespace {
TAppState gState;
} // namespace

TAppState& App() {
    return gState;
}

// Assigns in place, so references from App() stay valid, but the entry table is replaced by a new
// one. The old table lives on just as long as someone else holds its shared_ptr; row references
// and name views into it end with it.
void ResetAppState() {
    gState = TAppState();
}

// ---------------------------------------------------------------------------
// The entry table.

std::string SizeText(std::int64_t size) {
    switch (size) {
    case kSizeUnknown: return "?";
    case kSizeSubDir: return "SUB-DIR";
    case kSizeUpDir: return "UP---DIR";
    default: return std::to_string(size);
    }
}

std::string RatioText(std::int8_t ratio) {
    // Both sentinels are negative and must be tested before the clamp, which would turn them into
    // "0%".
    if (ratio == kRatioNone) return {};
    if (ratio == kRatioUnknown) return "?";
    return std::to_string(std::clamp<int>(ratio, 0, 100)) + "%";
}

std::string CRCText(const TFile& f) {
    // The flag decides, not the value: a CRC of 0 with hasCRC set shows as "00000000".
    if (!f.hasCRC) return {};
    // Eight hex digits and the terminating NUL.
    char text[9];
    std::snprintf(text, sizeof text, "%08X", f.CRC);
    return text;
}

std::string AttrText(std::uint8_t attr) {
    // The folder bit hides the others. For the rest the letter order is fixed by the code below,
    // so hidden plus read-only gives "HR".
    if (attr & kAttrDirectory) return "D";
    std::string s;
    if (attr & kAttrHidden) s += 'H';
    if (attr & kAttrSystem) s += 'S';
    if (attr & kAttrArchive) s += 'A';
    if (attr & kAttrReadOnly) s += 'R';
    return s;
}

std::int8_t RatioOf(std::int64_t packed, std::int64_t unpacked) {
    if (unpacked <= 0) return 0;
    // (1 - packed / unpacked) * 100, rounded half to even; exact in integers, since a
    // double loses the half of a ratio of two large sizes.
    const __int128 num = static_cast<__int128>(unpacked - packed) * 100;
    // Example: 985 of 1000 gives num 1500, q 1 and rem2 1000, an exact half; q is odd, so the
    // result is 2. With 995 of 1000, q is 0 and even, so the half is dropped and the result is 0.
    const __int128 den = unpacked;
    if (num <= 0) return 0;
    __int128 q = num / den;
    const __int128 rem2 = (num % den) * 2;
    if (rem2 > den || (rem2 == den && (q & 1))) ++q;
    // With a packed size of 0 or more the quotient cannot pass 100; the cap keeps the result in
    // range when packed is negative.
    return static_cast<std::int8_t>(q > 100 ? 100 : q);
}

std::string_view TTextStore::Store(std::string_view text) {
    if (text.empty()) return {};
    // Both counters start at 0, so the first non-empty text makes the first block. Later a text
    // that does not fit opens a new block of 1 MiB, or of its own size if larger, and the rest of
    // the old block stays unused. Blocks are not resized or moved, which keeps earlier views valid
    // when fBlocks itself grows.
    if (fUsed + text.size() > fSize) {
        const std::size_t size = std::max<std::size_t>(text.size(), 1 << 20);
        fBlocks.push_back(std::make_unique<char[]>(size));
        fUsed = 0;
        fSize = size;
    }
    char* at = fBlocks.back().get() + fUsed;
    std::memcpy(at, text.data(), text.size());
    fUsed += text.size();
    // No NUL is stored after the text, so the view's data must not be used as a C string.
    return {at, text.size()};
}

// Seeds id 0 with the empty text in both containers. A fresh TFile has 0 in path, Method and
// FType, so Text() works on it at once, and Intern("") finds 0 instead of adding a second empty
// text.
TEntryTable::TEntryTable() {
    fTexts.push_back({});
    fTextIds.emplace(std::string_view{}, 0);
}

// The reference stays good while more entries are added, because the row store grows by whole
// blocks. The row's name is a view, so it should come from StoreName().
TFile& TEntryTable::AddEntry() {
    return fEntries.emplace_back();
}

// Both lists go together, since references in fRows with the high bit set index fOwn. The
// archive's entries and the stored texts are kept.
void TEntryTable::ClearFiles() {
    fRows.clear();
    fOwn.clear();
}

TFile& TEntryTable::AddOwnRow() {
    // The size is read before the row is added, so it is the new row's index: the third own row
    // gets the reference 0x80000002.
    fRows.push_back(static_cast<std::uint32_t>(fOwn.size()) | kOwn);
    return fOwn.emplace_back();
}

TTextId TEntryTable::Intern(std::string_view text) {
    const auto found = fTextIds.find(text);
    if (found != fTextIds.end()) return found->second;
    const std::string_view stored = fStore.Store(text);
    const auto id = static_cast<TTextId>(fTexts.size());
    fTexts.push_back(stored);
    // The key must be the stored view: the caller's text may be gone after this call, and the map
    // would then compare against dead memory. The id equals the position in fTexts, so the two
    // containers must grow in step.
    fTextIds.emplace(stored, id);
    return id;
}

// ---------------------------------------------------------------------------

bool AddTempFile(const std::string& name) {
    // The 10,000th name is still accepted; the next one is refused. Duplicates are not looked for
    // and count towards the limit.
    if (static_cast<int>(gState.tempfilew.size()) >= kMaxTempFiles) return false;
    gState.tempfilew.push_back(name);
    return true;
}

std::string removeand(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != '&') out += c;
    return out;
}

std::string down(const std::string& s) {
    return _LowerCase(s);
}

std::string upper(const std::string& s) {
    return _UpperCase(s);
}

std::string fdatetime(TDateTime d) {
    // The range of dates the day count can name: 0001-01-01 up to 9999-12-31.
    if (!std::isfinite(d) || d < -693593.0 || d >= 2958466.0) return {};
    // Day 0 of the day count. For example, 45000.75 is 45000 days later, 2023-03-15, plus
    // 64,800,000 ms.
    const QDateTime base(QDate(1899, 12, 30), QTime(0, 0));
    const double days = std::floor(d);
    // Rounding can reach a full 86,400,000 ms just before midnight; addMSecs then carries into the
    // next day.
    const qint64 ms = std::llround(std::fabs(d - days) * 86400000.0);
    const QDateTime at = base.addDays(static_cast<qint64>(days)).addMSecs(ms);
    if (!at.isValid()) return {};
    const QLocale locale;
    const QString date = locale.toString(at.date(), QLocale::ShortFormat).left(15);
    QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
    const QString time = locale.toString(at.time(), timeFormat).left(15);
    return (date + " " + time).left(255).toStdString();
}

std::string frmt(const std::string& digits, const std::string& separator) {
    std::string out;
    const std::size_t n = digits.size();
    for (std::size_t i = 0; i < n; ++i) {
        // n - i is the number of digits still to write. "1234567" gets a separator at i = 1 (6
        // left) and i = 4 (3 left); i > 0 keeps "123" from starting with one. The input must be
        // bare digits, as a sign would be counted as a digit.
        if (i > 0 && (n - i) % 3 == 0) out += separator;
        out += digits[i];
    }
    return out;
}

std::string frmt(const std::string& digits) {
    return frmt(digits, QLocale().groupSeparator().toStdString());
}

bool isnumericext(const std::string& ext) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (ext.size() == 3) return ext[0] == '.' && digit(ext[1]) && digit(ext[2]);
    if (ext.size() == 4) return ext[0] == '.' && ext[1] == '0' && digit(ext[2]) && digit(ext[3]);
    return false;
}

std::string getsubdir(const std::string& filename) {
    return ExtractSubfolderName(filename);
}

bool SubfolderLiesInside(const std::string& folder) {
    std::string parent = folder;
    // Without this the last slash would be the folder's own. "/d/x/" becomes "/d/x", whose parent
    // is "/d/"; a name with no slash left has no parent, and the answer is false.
    while (parent.size() > 1 && parent.back() == '/')
        parent.pop_back();
    const std::size_t slash = parent.find_last_of('/');
    return slash != std::string::npos && FolderLiesInside(parent.substr(0, slash + 1), folder);
}

std::string SubfolderOutsideMessage(const std::string& folder) {
    return std::string(EngineMessage(kErrInvalidDir)) + " (" + std::to_string(kErrInvalidDir) +
           "): " + folder;
}

bool IsSpecialFile(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a FIFO counts as special. A path that cannot be examined
    // answers false here.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

std::string SpecialFileMessage(const std::string& path) {
    // The item is named by what it is, in the words the file-manager menus use for it.
    struct stat st {};
    // Looks at the path again, as the item may have gone since IsSpecialFile() saw it; the plain
    // wording is used then.
    const bool known = ::stat(path.c_str(), &st) == 0;
    const char* kind = !known                                       ? "Not a file"
                       : S_ISFIFO(st.st_mode)                       ? "Not a file but a named pipe (FIFO)"
                       : S_ISSOCK(st.st_mode)                       ? "Not a file but a socket"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "Not a file but a device"
                                                                    : "Not a file";
    return std::string(EngineMessage(kErrOpen)) + " (" + std::to_string(kErrOpen) + "): " + path + " (" +
           kind + ")";
}

std::string GetEncryptedFileName(const std::string& FileName) {
    std::ifstream in(FileName, std::ios::binary);
    // The second form of the encryption tool's files.
    if (EncryptedFileOf(_ExtractFileExt(FileName)) == TEncryptedFile::ToolBinary) {
        // A 40-byte header; bytes 32-33 hold the size of the UTF-8 name that follows it.
        unsigned char header[40];
        if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return {};
        // Low byte first: bytes 0x05 0x01 mean 261. Two bytes limit the name to 65,535 bytes, and
        // a file that ends before the header or name is complete yields an empty name.
        const std::size_t size = header[32] | (header[33] << 8);
        std::string name(size, '\0');
        if (!in.read(name.data(), static_cast<std::streamsize>(size))) return {};
        return SanitizeUtf8(name).text;
    }
    std::string line;
    std::getline(in, line);
    // The name is looked for on the second line, after "File:" and one more character. This is
    // tried for every extension but the binary form's; an unreadable file or another second line
    // falls through to the file's own name.
    if (in && std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, 5, "File:") == 0) return AnsiToUnicode(line.size() > 6 ? line.substr(6) : "");
    }
    const std::string own = _ExtractFileName(FileName);
    // "a.txt.pgp" gives "a.txt"; a name shorter than four characters gives an empty one.
    return own.substr(0, own.size() >= 4 ? own.size() - 4 : 0);
}

TEncryptedFile EncryptedFileOf(const std::string& ext) {
    static const std::pair<std::string_view, TEncryptedFile> kEncrypted[] = {
        {".qxe", TEncryptedFile::ToolText},
        {".qxe2", TEncryptedFile::ToolBinary},
        {".pgp", TEncryptedFile::OpenPgp},
        {".gpg", TEncryptedFile::OpenPgp}};
    const std::string e = down(ext);
    for (const auto& [name, kind] : kEncrypted)
        if (e == name) return kind;
    return TEncryptedFile::None;
}

bool IsEncryptedFileExt(const std::string& ext) {
    return EncryptedFileOf(ext) != TEncryptedFile::None;
}

bool IsEncryptionToolExt(const std::string& ext) {
    const TEncryptedFile kind = EncryptedFileOf(ext);
    return kind == TEncryptedFile::ToolText || kind == TEncryptedFile::ToolBinary;
}

bool isarc(const std::string& name) {
    // Every format the program extracts, the other names archives go by (programs' packages,
    // comic books, skins, game data, mail and news packets, disc images) and encrypted files
    // (not the second form of the encryption tool's).
    static const char* const kOtherNames[] = {".war", ".ear", ".wsz", ".wal", ".qwk", ".pk3", ".pk4", ".rep",
                                              ".mim", ".ntx", ".ppz", ".xpi", ".cbr", ".cbz", ".imf", ".001",
                                              ".nrg", ".ipa", ".apk", ".qxe", ".pgp", ".gpg"};
    const std::string ext = down(_ExtractFileExt(_ExtractFileName(name)));
    // A format row that exists but cannot extract does not end the search; the lists and patterns
    // below may still accept the extension.
    if (const TFormatView* row = FormatViewOfExt(ext); row && row->Can(faExtract)) return true;
    for (const char* e : kOtherNames)
        if (ext == e) return true;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // Numbered volumes such as ".z01", ".r00", ".a00" and ".002" have a digit at index 2; ".zx01"
    // has it one place later and is tested last. The length checks come first to keep the indexes
    // inside the text.
    if (ext.size() > 3 && (ext[1] == 'z' || ext[1] == 'r' || ext[1] == 'a' || ext[1] == '0') && digit(ext[2]))
        return true;
    return ext.size() > 4 && ext[1] == 'z' && ext[2] == 'x' && digit(ext[3]);
}

namespace {

// Removes everything inside the open folder Fd (which it closes).
void ClearFolder(int fd) {
    // On success the stream owns fd and closedir() closes it; on failure it is closed here.
    // Callers therefore must not close it themselves.
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return;
    }
    // All names are collected before anything is deleted, because what readdir returns for a
    // folder that changes during the scan is not specified.
    std::vector<std::string> names;
    while (const dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    for (const std::string& n : names) {
        struct stat st {};
        if (fstatat(dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW makes the open fail if the entry has become a link since fstatat. Each
            // level of nesting keeps one folder open while its subfolders are cleared.
            const int sub = openat(dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) ClearFolder(sub);
            // Also tried when the folder could not be opened, since an empty one can still be
            // removed. A folder that still has something in it stays.
            unlinkat(dirfd(d), n.c_str(), AT_REMOVEDIR);
        } else {
            unlinkat(dirfd(d), n.c_str(), 0); // a link is removed, its target stays
        }
    }
    closedir(d);
}

} // namespace

void DeleteDir(const std::string& dir) {
    std::string path = dir;
    // Trailing slashes must go first: lstat on "link/" would follow the link, and the comparisons
    // with "/" and the home folder need the bare form.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path.empty() || path == "/") return;
    const char* home = std::getenv("HOME");
    if (home && *home) {
        std::string h = home;
        while (h.size() > 1 && h.back() == '/')
            h.pop_back();
        if (path == h) return;
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    ClearFolder(fd);
    rmdir(path.c_str());
}

bool IsWindowsVista() {
    return true;
}

std::string getprogramfilesdirw() {
    QString docs = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // Used when Qt names no documents folder. The path is returned whether or not mkpath succeeds.
    if (docs.isEmpty()) docs = QDir::homePath() + "/Documents";
    QDir().mkpath(docs);
    return docs.toStdString();
}

std::string HelpFileFor(const std::string& page) {
    static const std::map<std::string, std::string> kLangCodes = {
        {"da-dk", "DK"}, {"de-de", "G"},  {"fr-fr", "FR"}, {"fi-fi", "FI"}, {"hr-hr", "HR"}, {"uk-ua", "UK"},
        {"pl-pl", "PL"}, {"nl-nl", "DU"}, {"it-it", "IT"}, {"cs-cz", "CZ"}, {"ru-ru", "RU"}, {"sk-sk", "SK"},
        {"zh-tw", "TC"}, {"zh-hk", "SC"}, {"pt-br", "BR"}, {"ko-kr", "KO"}, {"pt-pt", "PT"}, {"bg-bg", "BG"},
        {"es-es", "ES"}, {"he-il", "HE"}, {"be-by", "BY"}};
    static const std::map<std::string, std::string> kTopics = {
        {"introduction.html", "welcome"},
        {"main.html", "main"},
        {"configuration.html", "main:configuration:configuration_dialog_box"},
        {"details-assoc.html", "details:windows_associations"},
        {"menu-addfiles.html", "main:basics:adding_files_to_an_archive"},
        {"menu-extractfiles.html", "tutorial:extracting_files_from_an_archive"},
        {"menu-multiextract.html", "main:tools:extracting_multiple_zip_archives"},
        {"menu-batchzip.html", "main:tools:batch_archive_creation"},
        {"menu-convert.html", "main:tools:converting_archives"},
        {"menu-repair.html", "main:tools:repairing_an_archive"},
        {"menu-writemulti.html", "main:tools:write_multi-volume_zip_tool"},
        {"menu-sfxwizard.html", "main:tools:sfx_wizard"}};
    // The language comes from QXLAnguage2, or from usedlanguage when that is "-" or "--"; a kvlang
    // found in the table overrides both. Just "G" and "de" lead to the German pages, and every
    // other value to the English ones.
    const TAppState& s = App();
    std::string lang = s.QXLAnguage2;
    if (lang == "-" || lang == "--") lang = s.usedlanguage;
    const auto code = kLangCodes.find(down(s.kvlang));
    if (code != kLangCodes.end()) lang = code->second;
    std::string link = (lang == "G" || down(lang) == "de") ? "de:" : "en:";
    link += "help:";
    const auto topic = kTopics.find(page);
    if (topic != kTopics.end()) link += topic->second;
    // The topics use ':' between levels, the files '_'. With kvlang "de-de", "menu-addfiles.html"
    // becomes "de_help_main_basics_adding_files_to_an_archive.html".
    for (char& c : link)
        if (c == ':') c = '_';
    return ProgramDir() + "/help/" + link + ".html";
}

void show_help(const std::string& page) {
    AppSeams().OpenDocument(HelpFileFor(page));
}

int RunProcess(const std::string& appPath, const std::vector<std::string>& appParams,
               const std::string& curdir, const std::string& /*operation*/, bool mustWait) {
    int exitCode = 0;
    if (!AppSeams().StartProgram(appPath, appParams, curdir, mustWait, &exitCode)) return -1;
    // Without waiting there is no exit code, so 0 means just that the program was started.
    return mustWait ? exitCode : 0;
}

void RunAsAdmin(QWidget* /*hWnd*/, const std::string& aFile, const std::vector<std::string>& aParameters) {
    // Takes the errno left by the failed start. ENOENT replaces a 0, which would make the
    // exception carry a code that means success.
    if (!AppSeams().StartProgram(aFile, aParameters, {}, false, nullptr))
        throw std::system_error(errno ? errno : ENOENT, std::generic_category(), aFile);
}

} // namespace kv
