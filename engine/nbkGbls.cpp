/*
 * Provides the engine's shared helpers: case mapping and comparison of UTF-8 text, path handling,
 * file and folder queries, small buffer tools and progress figures. Text work goes through
 * Utf8ToCodePoints, which carries undecodable bytes along as special code points, so a case-mapped
 * name still holds them. Most path helpers look at the text alone; expanding a relative name also
 * needs the current folder. File helpers ask the system anew at each call and report failure
 * through their results. The state a caller can change here is the message hook.
 */
#include "engine/nbkGbls.h"
#include "engine/mytools.h"
#include "platform/CodePages.h"
#include "platform/Utf8Text.h"

#include <dirent.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "engine/nbkregister.h"

namespace kv {

namespace {

// The locale whose case tables are used for Unicode case mapping.
locale_t CaseLocale() {
    // Created once and kept for the whole run. It is null when the system lacks this locale, and
    // MapCase then maps ASCII letters alone.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

// An invalid byte kept by Utf8ToCodePoints goes back as it was.
void AppendUtf8OrByte(std::string& out, char32_t cp) {
    // Well-formed UTF-8 never encodes U+DC80 to U+DCFF, so the range is free to carry raw bytes:
    // 0xDCE9 goes back as the byte 0xE9.
    if (cp >= 0xDC80 && cp <= 0xDCFF)
        out += static_cast<char>(cp - 0xDC00);
    else
        AppendUtf8(out, cp);
}

std::string MapCase(const std::string& text, bool upper) {
    const locale_t loc = CaseLocale();
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : Utf8ToCodePoints(text)) {
        char32_t mapped = cp;
        if (cp >= 0xDC80 && cp <= 0xDCFF) {
            mapped = cp;
        } else if (loc) {
            // One code point maps to one, so a letter whose upper form needs two, such as 'ß',
            // does not expand. The byte length of the text can still change.
            mapped = static_cast<char32_t>(upper ? towupper_l(static_cast<wint_t>(cp), loc)
                                                 : towlower_l(static_cast<wint_t>(cp), loc));
        } else if (upper && cp >= 'a' && cp <= 'z') {
            mapped = cp - 32;
        } else if (!upper && cp >= 'A' && cp <= 'Z') {
            mapped = cp + 32;
        }
        AppendUtf8OrByte(out, mapped);
    }
    return out;
}

// Works byte by byte, which is sound in UTF-8 for an ASCII from and to: no byte of a multi-byte
// character is below 0x80.
std::string ReplaceChar(std::string text, char from, char to) {
    for (char& c : text)
        if (c == from) c = to;
    return text;
}

} // namespace

// ---------------------------------------------------------------------------
// The message hook

namespace {
// A function-local static exists from its first use on, so the hook can be set during static
// initialisation too.
std::function<void()>& ProcessMessagesHook() {
    static std::function<void()> hook;
    return hook;
}
} // namespace

void SetProcessMessagesHook(std::function<void()> hook) {
    ProcessMessagesHook() = std::move(hook);
}

void Application_ProcessMessages() {
    // An empty std::function would throw when called, so without a hook this does nothing.
    if (ProcessMessagesHook()) ProcessMessagesHook()();
}

std::u32string Utf8ToCodePoints(const std::string& text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t len = DecodeUtf8(text, i, cp);
        if (len == 0) {
            // The bad byte is kept as 0xDC00 plus its value, and the scan moves on by that single
            // byte, so decoding resumes at the very next one.
            out += static_cast<char32_t>(0xDC00 + static_cast<unsigned char>(text[i]));
            ++i;
        } else {
            out += cp;
            i += len;
        }
    }
    return out;
}

std::vector<std::uint8_t> Utf16LowBytes(const std::string& text) {
    std::vector<std::uint8_t> out;
    for (char32_t cp : Utf8ToCodePoints(text)) {
        // Above U+FFFF each half of the surrogate pair gives one byte: U+1F600 has v = 0xF600, the
        // halves 0xD83D and 0xDE00, and so the bytes 0x3D and 0x00.
        if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            out.push_back(static_cast<std::uint8_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<std::uint8_t>(0xDC00 + (v & 0x3FF)));
        } else {
            // The cast keeps the low 8 bits, so a byte kept by Utf8ToCodePoints comes out with its
            // original value.
            out.push_back(static_cast<std::uint8_t>(cp));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Paths and names

std::string _AppendDirTail(const std::string& dir) {
    // An empty folder stays empty; a slash added to it would turn a relative path into one from
    // the root.
    if (dir.empty() || dir.back() == '/') return dir;
    return dir + '/';
}

std::string _SlashSep(const std::string& dir, const std::string& name) {
    // An empty dir yields an empty result, whatever name holds. Otherwise exactly one slash joins
    // the two: "a//" and "/b" give "a/b", and "/" with "b" gives "/b".
    if (dir.empty()) return {};
    std::string head = dir;
    while (!head.empty() && head.back() == '/')
        head.pop_back();
    std::size_t start = 0;
    while (start < name.size() && name[start] == '/')
        ++start;
    return head + '/' + name.substr(start);
}

std::string _ChangeFileExt(const std::string& name, const std::string& ext) {
    const std::size_t slash = name.find_last_of('/');
    const std::size_t dot = name.find_last_of('.');
    // A dot in front of the last slash belongs to a folder: "a.d/b" with ".x" becomes "a.d/b.x".
    // Since ext replaces the old dot as well, it has to bring its own.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name + ext;
    return name.substr(0, dot) + ext;
}

std::string _ExtractFileDir(const std::string& name) {
    const std::size_t p = name.find_last_of('/');
    if (p == std::string::npos) return {};
    // For an item directly under the root the slash is the folder itself, so it is kept.
    if (p == 0) return "/";
    return name.substr(0, p);
}

std::string _ExtractFileDrive(const std::string&) {
    return {};
}

std::string _ExtractFileExt(const std::string& name) {
    const std::size_t slash = name.find_last_of('/');
    const std::size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
    return name.substr(dot);
}

std::string _ExtractFileName(const std::string& name) {
    const std::size_t p = name.find_last_of('/');
    return p == std::string::npos ? name : name.substr(p + 1);
}

std::string _ExtractFilePath(const std::string& name) {
    const std::size_t p = name.find_last_of('/');
    return p == std::string::npos ? std::string() : name.substr(0, p + 1);
}

// Resolves "." and ".." in the text without asking the file system, so links are not followed and
// the path need not exist. "/a/./b/../c/" becomes "/a/c/".
std::string _ExpandFileName(const std::string& name) {
    if (name.empty()) return {};
    std::string full = name;
    if (full[0] != '/') full = _AppendDirTail(_GetCurrentDir()) + full;
    std::vector<std::string> parts;
    std::size_t i = 0;
    // The bound includes full.size(), the start of the empty part behind a trailing slash; the
    // search then finds no further slash and the loop breaks.
    while (i <= full.size()) {
        const std::size_t j = full.find('/', i);
        const std::string part = full.substr(i, j == std::string::npos ? std::string::npos : j - i);
        if (part == "..") {
            // At the root ".." has nothing to remove and is ignored, so "/../a" gives "/a".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (j == std::string::npos) break;
        i = j + 1;
    }
    std::string out;
    for (const std::string& p : parts)
        out += '/' + p;
    if (out.empty()) out = "/";
    if (full.back() == '/' && out != "/") out += '/';
    return out;
}

std::string _GetFullPathName(const std::string& name) {
    return _ExpandFileName(name);
}

// Answers with the last whole character, where LastChar gives the last byte: for "é" U+00E9 here
// and 0xA9 there.
char32_t _LastChar(const std::string& text) {
    const std::u32string cps = Utf8ToCodePoints(text);
    return cps.empty() ? 0 : cps.back();
}

char LastChar(const std::string& text) {
    return text.empty() ? '\0' : text.back();
}

std::string _LowerCase(const std::string& text) {
    return MapCase(text, false);
}

std::string _UpperCase(const std::string& text) {
    return MapCase(text, true);
}

// Maps ASCII letters only, unlike _UpperCase, which uses the locale's tables.
char32_t _UpCase(char32_t ch) {
    return ch >= 'a' && ch <= 'z' ? ch - 32 : ch;
}

int _CompareStr(const std::string& a, const std::string& b) {
    return a.compare(b);
}

int _CompareText(const std::string& a, const std::string& b) {
    // Compares the lower-cased forms by bytes, which for UTF-8 is code point order and not a
    // language's sorting order.
    return _LowerCase(a).compare(_LowerCase(b));
}

std::string UnixToDosFilename(const std::string& name) {
    return ReplaceChar(name, '/', '\\');
}

std::string DOSToUnixFilename(const std::string& name) {
    return ReplaceChar(name, '\\', '/');
}

std::string DOSToUnixPath(const std::string& path) {
    return ReplaceChar(path, '\\', '/');
}

std::string LhaDecodeHeader(const std::string& dir) {
    std::string out = dir;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(out[i]);
        // A byte from 0x80 to 0x9F or 0xE0 to 0xFD leads a two-byte character whose second byte
        // may equal '\\' (0x5C). Skipping the pair keeps that byte from becoming a slash: 0x83
        // 0x5C stays as it is.
        if (c == 0xFF || c == '\\') {
            out[i] = '/';
        } else if ((c >= 0x80 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFD)) {
            ++i; // the second byte of the pair stays as it is
        }
    }
    return Trim(out);
}

std::string _ShortToLongFileName(const std::string& name) {
    return _ExpandFileName(name);
}

std::string _LongToShortFileName(const std::string& name) {
    return name;
}

std::string _GetRootDir(const std::vector<std::string>& list) {
    if (list.empty()) return {};
    std::size_t best = 0;
    // The largest value makes the first entry win whatever its count.
    std::size_t bestCount = std::string::npos;
    for (std::size_t i = 0; i < list.size(); ++i) {
        std::size_t count = 0;
        for (char c : list[i])
            if (c == '/' || c == '\\') ++count;
        // The entry with the fewest separators wins, and the later one on a tie: "a/b/x", "c/y"
        // and "d/z" count 2, 1 and 1, so the result is "d/".
        if (count <= bestCount) {
            bestCount = count;
            best = i;
        }
    }
    return _ExtractFilePath(DOSToUnixFilename(list[best]));
}

// ---------------------------------------------------------------------------
// Files and folders

bool _FileExists(const std::string& name) {
    // Since stat follows links, a link counts as its target and a dangling one as missing. Devices
    // and pipes pass too, as only folders are excluded.
    struct stat st {};
    return !name.empty() && stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool _FileExists(const std::string& name, std::uint32_t& attr) {
    // A missing file leaves attr at 0 here, while _GetFileAttributes answers 0xFFFFFFFF for it.
    attr = 0;
    if (!_FileExists(name)) return false;
    attr = _GetFileAttributes(name);
    return true;
}

bool _DirectoryExists(const std::string& name) {
    struct stat st {};
    return !name.empty() && stat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool _CreateDirectory(const std::string& dir) {
    if (dir.empty()) return false;
    if (_DirectoryExists(dir)) return true;
    // The second look accepts a folder that something else created between the first check and
    // this call.
    return MyCreateDir(_RemoveDirTail(dir)) || _DirectoryExists(dir);
}

bool _CreateDirectoryEx(const std::string& dir) {
    if (_DirectoryExists(dir)) return true;
    if (dir.empty()) return false;
    MyForceDirectories(_ExpandFileName(dir));
    // Whether the folder stands at the end decides, not what MyForceDirectories reports.
    return _DirectoryExists(dir);
}

bool _ForceDirectories(const std::string& dir) {
    return MyForceDirectories(dir);
}

bool _DeleteFile(const std::string& name) {
    return MyDeleteFile(name);
}

bool _DeleteFileEx(const std::string& name, TDeleteOptions options) {
    if (options == doAllowUndo) return MoveToTrash(name);
    return MyDeleteFile(name);
}

bool _EraseFile(const std::string& name) {
    if (!_FileExists(name)) return false;
    return MyDeleteFile(name);
}

bool _CopyFile(const std::string& from, const std::string& to, bool failIfExists) {
    return MyCopyFile(from, to, failIfExists);
}

bool _RemoveDirectory(const std::string& dir) {
    return !dir.empty() && rmdir(dir.c_str()) == 0;
}

std::uint32_t _GetFileAttributes(const std::string& name) {
    struct stat st {};
    // All bits set marks failure. Test for this value before any single bit, as each of them would
    // seem present.
    if (name.empty() || stat(name.c_str(), &st) != 0) return 0xFFFFFFFFu;
    std::uint32_t attr = 0;
    if (S_ISDIR(st.st_mode))
        attr |= kAttrDirectory;
    else
        attr |= kAttrArchive;
    // For root access() grants writing even on mode 0444, so the mode bits are tested as well.
    if (access(name.c_str(), W_OK) != 0 || (st.st_mode & 0222) == 0) attr |= kAttrReadOnly;
    const std::string base = _ExtractFileName(_RemoveDirTail(name));
    if (!base.empty() && base[0] == '.' && base != "." && base != "..") attr |= kAttrHidden;
    return attr == 0 ? kAttrNormal : attr;
}

// Takes the folder bit, owner and mode from the caller's st, which saves a second stat; st must
// therefore belong to name.
std::uint32_t FileAttributesOf(const std::string& name, const struct stat& st) {
    std::uint32_t attr = S_ISDIR(st.st_mode) ? kAttrDirectory : kAttrArchive;
    // Read-only for whoever runs the program, as access() says: root writes everything, the
    // owner by the owner's bit; anyone else is asked of the system.
    const uid_t me = geteuid();
    const bool writable = me == 0           ? true
                          : st.st_uid == me ? (st.st_mode & S_IWUSR) != 0
                                            : access(name.c_str(), W_OK) == 0;
    if (!writable || (st.st_mode & 0222) == 0) attr |= kAttrReadOnly;
    const std::string base = _ExtractFileName(_RemoveDirTail(name));
    if (!base.empty() && base[0] == '.' && base != "." && base != "..") attr |= kAttrHidden;
    return attr == 0 ? kAttrNormal : attr;
}

bool _SetFileAttributes(const std::string& name, std::uint32_t attr) {
    struct stat st {};
    if (name.empty() || stat(name.c_str(), &st) != 0) return false;
    mode_t mode = st.st_mode & 07777;
    // Only the read-only bit has an effect. Setting it clears every write bit, and clearing it
    // gives back the owner's alone: 0664 becomes 0444 and then 0644. A mode that already has a
    // write bit stays unchanged.
    if (attr & kAttrReadOnly)
        mode &= ~static_cast<mode_t>(0222);
    else if ((mode & 0222) == 0)
        mode |= S_IWUSR;
    return chmod(name.c_str(), mode) == 0;
}

std::int64_t _FileAge(const std::string& name) {
    struct stat st {};
    if (name.empty() || stat(name.c_str(), &st) != 0) return -1;
    return FileTimeToInt(st.st_mtime);
}

std::string _GetCurrentDir() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

bool IsWriteable(const std::string& name) {
    struct stat st {};
    if (name.empty() || stat(name.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return false;
    return access(name.c_str(), W_OK) == 0 && (st.st_mode & 0222) != 0;
}

bool _IsDirWritable(const std::string& dir) {
    if (dir.empty()) return false;
    if (_DirectoryExists(dir)) {
        std::string pattern = _AppendDirTail(dir) + "nbkXXXXXX";
        // Creating a file is the real test, as it also fails on a read-only mount. mkstemp writes
        // the chosen name into pattern, which unlink then needs.
        const int fd = mkstemp(pattern.data());
        if (fd < 0) return false;
        close(fd);
        unlink(pattern.c_str());
        return true;
    }
    std::string path = dir;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    // A missing folder is tested by making it and removing it again. mkdir creates one level, so
    // the answer is false when the parent is missing.
    if (mkdir(path.c_str(), 0700) != 0) return false;
    rmdir(path.c_str());
    return true;
}

// Looks for content at any depth: a folder holding nothing but empty folders counts as empty. The
// search stops at the first other item.
bool isDirEmpty(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return true;
    bool empty = true;
    const std::string base = _AppendDirTail(dir);
    while (empty) {
        const dirent* e = readdir(d);
        if (!e) break;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        const std::string path = base + e->d_name;
        struct stat st {};
        // lstat does not follow links, so a link to a folder counts as content and cannot lead the
        // recursion in a circle.
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            empty = isDirEmpty(path);
        else
            empty = false;
    }
    closedir(d);
    return empty;
}

std::string _GetTempFileNameStr(const std::string& dir) {
    // A dir that is empty or no existing folder is replaced by the private temporary folder.
    const std::string folder = _DirectoryExists(dir) ? dir : PrivateTempDir();
    if (folder.empty()) return {};
    return MakeTempFile(folder, "QX");
}

// ---------------------------------------------------------------------------
// Buffers and texts

void CopyMem(const void* source, void* dest, std::size_t count) {
    // memmove allows the two ranges to overlap. Note the order of the arguments, source first, the
    // reverse of memmove's own.
    if (count > 0) std::memmove(dest, source, count);
}

bool CompareMem(const void* p1, const void* p2, std::size_t len) {
    return len == 0 || std::memcmp(p1, p2, len) == 0;
}

std::uint32_t SwapWords(std::uint32_t v) {
    // Exchanges the 16-bit halves: 0x12345678 becomes 0x56781234.
    return (v << 16) | (v >> 16);
}

// Cuts the first token and its separator off text: "a;b" returns "a" and leaves "b". Without a
// separator the whole text is the token and text ends empty, so a loop can run until then.
std::string GetToken(std::string& text, std::string_view separator) {
    const std::size_t p = separator.empty() ? std::string::npos : text.find(separator);
    if (p == std::string::npos) {
        std::string all = std::move(text);
        // A moved-from string has an unspecified value; callers rely on it being empty.
        text.clear();
        return all;
    }
    std::string token = text.substr(0, p);
    text.erase(0, p + separator.size());
    return token;
}

std::string GetFilenameFromBuffer(const char* buffer, std::int64_t bufSize, std::int64_t& charIdx) {
    std::string name;
    if (!buffer || charIdx < 0) {
        charIdx = bufSize;
        return name;
    }
    std::int64_t i = charIdx;
    for (; i < bufSize; ++i) {
        const char c = buffer[i];
        if (c == '\r' || c == '\n' || c == '\0' || c == '"') break;
        name += c;
        if (name.size() >= 255) {
            // A name cut at 255 bytes leaves charIdx just behind its last byte, so another call
            // can go on from there. In the other cases charIdx becomes bufSize.
            charIdx = i + 1;
            return name;
        }
    }
    charIdx = bufSize;
    return name;
}

void LoadExts(std::vector<std::string>& list) {
    static const std::string filter =
        "ALL Archives |*.ace;*.arc;*.arj;*.bh;*.bz;*.bz2;*.cab;*.enc;*.gz;*.ha;*.jar;*.lha;*.lzh;*.mbf;*.mim;"
        "*.pak;*.pk3;*.pk_;*.rar;*.tar;*.tbz;*.tgz;*.uue;*.uu;*.war;*.xxe;*.z;*.zap;*.zip;*.zoo;*.nbk";
    // The list starts behind the '|'. Each "*.ace" loses what precedes its dot and is appended as
    // ".ace"; entries already in list stay.
    std::string items = filter.substr(filter.find('|') + 1);
    for (int n = 0; n < 101 && !items.empty(); ++n) {
        const std::string item = GetToken(items, ";");
        const std::size_t dot = item.find('.');
        if (dot != std::string::npos) list.push_back(_LowerCase(item.substr(dot)));
    }
}

std::uint32_t AttributesToInt(TnbkFileAttributes set) {
    struct TBit {
        TnbkFileAttribute member;
        std::uint32_t bit;
    };
    static const TBit bits[] = {
        {fsReadOnly, kAttrReadOnly},          {fsHidden, kAttrHidden},         {fsSysFile, kAttrSystem},
        {fsVolumeID, kAttrVolumeID},          {fsDirectory, kAttrDirectory},   {fsArchive, kAttrArchive},
        {fsReparsePoints, kAttrReparsePoint}, {fsCompressed, kAttrCompressed}, {fsEncrypted, kAttrEncrypted},
    };
    std::uint32_t value = 0;
    // A member without a row in the table, such as fsZeroAttr, adds no bit.
    for (const TBit& b : bits)
        if (set.Contains(b.member)) value |= b.bit;
    return value;
}

std::uint32_t VerifyAttr(std::uint32_t attr) {
    // Reparse point and compressed, which AttributesToInt can set, are dropped here.
    return attr & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrVolumeID | kAttrDirectory | kAttrArchive |
                   kAttrNormal | kAttrEncrypted);
}

// ---------------------------------------------------------------------------
// Progress and ratios

std::int64_t CalcProgress64(std::int64_t total, std::int64_t current) {
    if (current < 0) return 0;
    // This also catches a total of 0 or less, so the divisions below have a positive divisor.
    if (current >= total) return 100;
    if (current < 1000000) return current * 100 / total;
    // Dividing total first avoids overflow in current * 100, and the + 1 keeps the result below
    // 100: 5000000 of 10000000 is 5000000 / 100001 = 49.
    return current / (total / 100 + 1);
}

std::uint8_t CalcProgress32(std::uint32_t current, std::uint32_t total) {
    if (current >= total) return 100;
    // Below 1000000 the product is at most 99999900 and fits 32 bits.
    if (current < 1000000) return static_cast<std::uint8_t>(current * 100u / total);
    return static_cast<std::uint8_t>(current / (total / 100 + 1));
}

std::int32_t CalcRatio(std::uint64_t unpackedSize, std::uint64_t packedSize) {
    // Nothing saved gives 0, also when packing made the data larger; the unsigned subtraction
    // below would wrap there.
    if (unpackedSize == 0 || packedSize >= unpackedSize) return 0;
    const double saved =
        static_cast<double>(unpackedSize - packedSize) * 100.0 / static_cast<double>(unpackedSize);
    // In the default rounding mode a half goes to the even number: 1000 bytes packed to 875 save
    // 12.5 percent, reported as 12.
    return static_cast<std::int32_t>(std::nearbyint(saved));
}

} // namespace kv
