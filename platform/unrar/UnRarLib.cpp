// The unrar library layer over libarchive and our header walk (see UnRarLib.h).
//
// A handle walks its first volume when it opens; the first header read walks the rest of
// the set (the callback is registered by then, so a missing volume can be asked for).
// Listing modes answer the walk's headers and never decode; the extract mode opens
// libarchive over every volume found the first time an entry's data is needed, and follows
// it entry by entry in step with the walk.
#include "platform/unrar/UnRarLib.h"

#include "platform/LibArchive.h"
#include "platform/SafePath.h"
#include "platform/Utf8Text.h"
#include "platform/unrar/RarHeaders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace kv::unrar {

using platform::LibArchive;

namespace {

struct TArchiveFree {
    // A reader exists only once the library was opened.
    void operator()(archive* a) const { LibArchive().archive_read_free(a); }
};
using TArchivePtr = std::unique_ptr<archive, TArchiveFree>;

// One entry as the extract and plain list modes give it: its parts in order.
struct TRarEntry {
    std::vector<TRarPart> Parts;
    bool Complete = true; // every part found
};

bool FileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

class TRarArchive {
public:
    std::vector<std::string> Volumes;
    std::vector<TRarVolume> Walked;
    unsigned Mode = RAR_OM_LIST;
    UNRARCALLBACK Callback = nullptr;
    std::intptr_t UserData = 0;

    bool WalkedAll = false;
    bool Damaged = false;
    bool HeadersEncrypted = false;
    std::vector<TRarPart> Flat;     // every part, for RAR_OM_LIST_INCSPLIT
    std::vector<TRarEntry> Entries; // whole entries, for the other modes
    std::size_t Next = 0;           // the next header to answer
    bool HaveCurrent = false;

    TArchivePtr Reader;
    bool ReaderDead = false;
    std::size_t ReaderIndex = 0; // libarchive entries read so far

    void WalkRest();
    int ReadHeader(RARHeaderDataEx& h);
    int Process(int op, const wchar_t* destPath, const wchar_t* destName);

private:
    bool AskVolume(std::string& name);
    int AskPassword();
    bool OpenReader();
    int SeekReader(std::size_t index, archive_entry** Entry);
    archive_entry* Current = nullptr; // libarchive's header of entry ReaderIndex - 1
    int Decode(const TRarEntry& e, int op, int fd);
    // Writes Data as the entry's data: to the callback (message 1) and to fd when >= 0.
    int Feed(const unsigned char* data, std::size_t size, int fd);
    // Entries written by this handle, by their name in the archive: where a hard link finds
    // its file's data.
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> Written;
};

bool MoreVolumes(const TRarVolume& v) {
    if (v.Damaged || v.HeadersEncrypted) return false;
    if (v.EndSeen) return v.MoreVolumes;
    return !v.Parts.empty() && (v.Parts.back().Flags & kRarSplitAfter);
}

bool TRarArchive::AskVolume(std::string& name) {
    if (!Callback) return false;
    char buf[kRarVolNameSize] = {};
    std::strncpy(buf, name.c_str(), sizeof buf - 1);
    const int answer =
        Callback(UCM_CHANGEVOLUME, UserData, reinterpret_cast<std::intptr_t>(buf), RAR_VOL_ASK);
    buf[sizeof buf - 1] = '\0';
    if (answer == -1 || buf[0] == '\0') return false;
    name = buf;
    return FileExists(name);
}

void TRarArchive::WalkRest() {
    if (WalkedAll) return;
    WalkedAll = true;
    // Names follow the set's own numbering even when a volume was found elsewhere; a volume
    // already in the set ends it (a handler answering the same file twice).
    std::string expected = Volumes.empty() ? std::string() : Volumes.front();
    std::vector<std::pair<dev_t, ino_t>> seen;
    auto known = [&seen](const std::string& path) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) return true;
        const auto id = std::make_pair(st.st_dev, st.st_ino);
        if (std::find(seen.begin(), seen.end(), id) != seen.end()) return true;
        seen.push_back(id);
        return false;
    };
    if (!Volumes.empty()) known(Volumes.front());
    while (!Walked.empty() && MoreVolumes(Walked.back()) && Volumes.size() < 1000) {
        expected = NextRarVolumeName(expected, Walked.back().NewNaming || Walked.back().Format == 5);
        std::string next = expected;
        if (!FileExists(next) && !AskVolume(next)) break;
        if (known(next)) break;
        TRarFileSource src(next);
        if (!src.IsOpen()) break;
        TRarVolume vol = WalkRarVolume(src, 0);
        if (vol.Format == 0) break;
        Volumes.push_back(next);
        Walked.push_back(std::move(vol));
    }
    for (const TRarVolume& v : Walked) {
        Damaged = Damaged || v.Damaged;
        HeadersEncrypted = HeadersEncrypted || v.HeadersEncrypted;
        for (const TRarPart& p : v.Parts) {
            Flat.push_back(p);
            // A part continuing an entry joins it; anything else starts an entry.
            if ((p.Flags & kRarSplitBefore) && !Entries.empty() &&
                (Entries.back().Parts.back().Flags & kRarSplitAfter) &&
                Entries.back().Parts.back().Name == p.Name) {
                Entries.back().Parts.push_back(p);
            } else {
                Entries.push_back(TRarEntry{{p}, !(p.Flags & kRarSplitBefore)});
            }
        }
    }
    for (TRarEntry& e : Entries)
        if (e.Parts.back().Flags & kRarSplitAfter) e.Complete = false;
}

int TRarArchive::AskPassword() {
    if (Callback) {
        wchar_t buf[kRarPasswordSize] = {};
        Callback(UCM_NEEDPASSWORDW, UserData, reinterpret_cast<std::intptr_t>(buf),
                 static_cast<std::intptr_t>(kRarPasswordSize));
        buf[kRarPasswordSize - 1] = L'\0';
        // No decryption here: whatever was typed, the data stays closed.
        std::memset(buf, 0, sizeof buf);
    }
    return ERAR_MISSING_PASSWORD;
}

void CopyWide(wchar_t* out, std::size_t cap, const std::wstring& text) {
    const std::size_t n = std::min(text.size(), cap - 1);
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), out);
    out[n] = L'\0';
}

void CopyNarrow(char* out, std::size_t cap, const std::string& text) {
    const std::size_t n = std::min(text.size(), cap - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

int TRarArchive::ReadHeader(RARHeaderDataEx& h) {
    WalkRest();
    HaveCurrent = false;
    if (HeadersEncrypted && Flat.empty()) return AskPassword();
    const std::size_t count = Mode == RAR_OM_LIST_INCSPLIT ? Flat.size() : Entries.size();
    if (Next >= count) return Damaged ? ERAR_BAD_DATA : ERAR_END_ARCHIVE;
    TRarPart p;
    std::uint64_t packed = 0;
    if (Mode == RAR_OM_LIST_INCSPLIT) {
        p = Flat[Next];
        packed = p.PackSize;
    } else {
        const TRarEntry& e = Entries[Next];
        p = e.Parts.back();
        p.Flags = (e.Parts.front().Flags & ~kRarSplitAfter) | (p.Flags & kRarSplitAfter);
        if (!e.Complete) p.Flags |= e.Parts.back().Flags & kRarSplitAfter;
        for (const TRarPart& part : e.Parts)
            packed += part.PackSize;
    }
    CopyNarrow(h.ArcName, sizeof h.ArcName, Volumes.front());
    CopyWide(h.ArcNameW, std::size(h.ArcNameW), Utf8ToWide(Volumes.front()));
    CopyNarrow(h.FileName, sizeof h.FileName, p.Name);
    CopyWide(h.FileNameW, std::size(h.FileNameW), Utf8ToWide(p.Name));
    h.HeadFlags = p.Flags;
    h.PackedSize = static_cast<unsigned>(packed);
    h.PackedSizeHigh = static_cast<unsigned>(packed >> 32);
    h.UnpackedSize = static_cast<unsigned>(p.UnpSize);
    h.UnpackedSizeHigh = static_cast<unsigned>(p.UnpSize >> 32);
    h.HostOS = p.HostOS;
    h.CRC32 = p.FileCRC;
    h.FileDate = p.FileTime;
    h.UnpVer = p.UnpVer;
    h.CompressType = p.Method;
    h.FileAttr = p.FileAttr;
    h.CmtSize = 0;
    h.CmtState = 0;
    h.DictSize = p.DictSize;
    ++Next;
    HaveCurrent = true;
    return ERAR_SUCCESS;
}

bool TRarArchive::OpenReader() {
    if (Reader || ReaderDead) return !ReaderDead;
    if (!platform::LibArchiveAvailable()) {
        ReaderDead = true;
        return false;
    }
    Reader.reset(LibArchive().archive_read_new());
    if (!Reader) return false;
    LibArchive().archive_read_support_format_rar(Reader.get());
    LibArchive().archive_read_support_format_rar5(Reader.get());
    std::vector<const char*> names;
    for (const std::string& v : Volumes)
        names.push_back(v.c_str());
    names.push_back(nullptr);
    if (LibArchive().archive_read_open_filenames(Reader.get(), names.data(), 64 * 1024) != ARCHIVE_OK) {
        Reader.reset();
        ReaderDead = true;
        return false;
    }
    return true;
}

// Moves libarchive to its entry index (the entries before are passed over); Entry is
// libarchive's header of that entry.
int TRarArchive::SeekReader(std::size_t index, archive_entry** Entry) {
    if (!OpenReader()) return ERAR_BAD_ARCHIVE;
    if (index + 1 < ReaderIndex) return ERAR_BAD_DATA; // entries come in order only
    while (ReaderIndex <= index) {
        archive_entry* entry = nullptr;
        const int r = LibArchive().archive_read_next_header(Reader.get(), &entry);
        if (r < ARCHIVE_WARN || r == ARCHIVE_EOF) {
            ReaderDead = true;
            Reader.reset();
            Current = nullptr;
            return ERAR_BAD_DATA;
        }
        Current = entry;
        ++ReaderIndex;
    }
    *Entry = Current;
    return ERAR_SUCCESS;
}

int TRarArchive::Feed(const unsigned char* data, std::size_t size, int fd) {
    if (size == 0) return ERAR_SUCCESS;
    if (Callback && Callback(UCM_PROCESSDATA, UserData, reinterpret_cast<std::intptr_t>(data),
                             static_cast<std::intptr_t>(size)) == -1)
        return ERAR_UNKNOWN;
    while (fd >= 0 && size > 0) {
        const ssize_t w = write(fd, data, size);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return ERAR_EWRITE;
        data += w;
        size -= static_cast<std::size_t>(w);
    }
    return ERAR_SUCCESS;
}

// Feeds the current entry's data to the callback (message 1) and to fd (when >= 0),
// checking its size and CRC. Links are written as the engine writes them for every format: a
// symbolic link becomes a file holding its target's text, a hard link a copy of its file when
// that file was written by this handle.
int TRarArchive::Decode(const TRarEntry& e, int op, int fd) {
    const std::size_t index = Next - 1;
    archive_entry* entry = nullptr;
    if (ReaderIndex != index + 1) {
        const int r = SeekReader(index, &entry);
        if (r != ERAR_SUCCESS) return r;
    } else {
        entry = Current;
    }
    const TRarPart& last = e.Parts.back();
    if (entry && LibArchive().archive_entry_hardlink(entry)) {
        const std::string target = LibArchive().archive_entry_hardlink(entry);
        const auto it = std::find_if(Written.begin(), Written.end(),
                                     [&target](const auto& w) { return w.first == target; });
        if (it == Written.end()) return op == RAR_TEST ? ERAR_SUCCESS : ERAR_BAD_DATA;
        if (fd < 0) return ERAR_SUCCESS;
        const int in = OpenSafeExistingFile(it->second.first, it->second.second, O_RDONLY);
        if (in < 0) return ERAR_EREAD;
        std::vector<unsigned char> buf(64 * 1024);
        int result = ERAR_SUCCESS;
        for (;;) {
            const ssize_t got = read(in, buf.data(), buf.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) result = ERAR_EREAD;
            if (got <= 0) break;
            result = Feed(buf.data(), static_cast<std::size_t>(got), fd);
            if (result != ERAR_SUCCESS) break;
        }
        close(in);
        return result;
    }
    if (entry && LibArchive().archive_entry_symlink(entry)) {
        // Format 4 stores the target as the entry's data, format 5 in a record of its own;
        // libarchive hands it over either way.
        const std::string text = LibArchive().archive_entry_symlink(entry);
        return Feed(reinterpret_cast<const unsigned char*>(text.data()), text.size(), fd);
    }
    std::vector<unsigned char> buf(64 * 1024);
    std::uint64_t total = 0;
    std::uint32_t crc = 0;
    for (;;) {
        const la_ssize_t got = LibArchive().archive_read_data(Reader.get(), buf.data(), buf.size());
        if (got < 0) {
            // The reader cannot go on past data it failed on.
            ReaderDead = true;
            Reader.reset();
            Current = nullptr;
            return ERAR_BAD_DATA;
        }
        if (got == 0) break;
        total += static_cast<std::uint64_t>(got);
        if (total > last.UnpSize && last.UnpSize != 0) return ERAR_BAD_DATA;
        crc = static_cast<std::uint32_t>(crc32(crc, buf.data(), static_cast<uInt>(got)));
        const int fed = Feed(buf.data(), static_cast<std::size_t>(got), fd);
        if (fed != ERAR_SUCCESS) return fed;
    }
    if (total != last.UnpSize || (last.HasCRC && crc != last.FileCRC)) return ERAR_BAD_DATA;
    return ERAR_SUCCESS;
}

int TRarArchive::Process(int op, const wchar_t* destPath, const wchar_t* destName) {
    if (!HaveCurrent) return ERAR_BAD_DATA;
    HaveCurrent = false;
    // The listing modes pass over every entry without decoding it.
    if (Mode != RAR_OM_EXTRACT || op == RAR_SKIP) return ERAR_SUCCESS;
    if (op != RAR_TEST && op != RAR_EXTRACT) return ERAR_UNKNOWN;
    const TRarEntry& e = Entries[Next - 1];
    const TRarPart& first = e.Parts.front();
    std::string base;
    std::string name;
    if (op == RAR_EXTRACT) {
        if (!destName || !*destName) return ERAR_ECREATE;
        name = WideToUtf8(destName);
        if (destPath && *destPath) {
            base = WideToUtf8(destPath);
        } else {
            const auto slash = name.find_last_of('/');
            base = slash == std::string::npos ? std::string(".") : name.substr(0, slash + 1);
            name = slash == std::string::npos ? name : name.substr(slash + 1);
        }
    }
    if (first.IsDir) {
        if (op == RAR_EXTRACT && !ForceSafeDirectories(base, name)) return ERAR_ECREATE;
        return ERAR_SUCCESS;
    }
    if (first.Flags & kRarEncrypted) return AskPassword();
    if (!e.Complete || (first.Flags & kRarSplitBefore)) return ERAR_UNKNOWN;
    if (op == RAR_TEST) return Decode(e, op, -1);

    TSafeOutputFile out;
    const int fd = out.Open(base, name);
    if (fd < 0) return ERAR_ECREATE;
    int result = Decode(e, op, fd);
    if (result == ERAR_SUCCESS) {
        const TRarPart& last = e.Parts.back();
        const unsigned dos = last.FileTime;
        struct tm tm {};
        tm.tm_year = static_cast<int>((dos >> 25) & 0x7F) + 80;
        tm.tm_mon = static_cast<int>((dos >> 21) & 0x0F) - 1;
        tm.tm_mday = static_cast<int>((dos >> 16) & 0x1F);
        tm.tm_hour = static_cast<int>((dos >> 11) & 0x1F);
        tm.tm_min = static_cast<int>((dos >> 5) & 0x3F);
        tm.tm_sec = static_cast<int>((dos & 0x1F) * 2);
        tm.tm_isdst = -1;
        const time_t t = mktime(&tm);
        if (t != static_cast<time_t>(-1)) {
            const struct timespec times[2] = {{t, 0}, {t, 0}};
            futimens(fd, times);
        }
        const unsigned mode =
            last.HostOS == kRarHostUnix ? (last.FileAttr & 0777) : ((last.FileAttr & 0x01) ? 0444 : 0666);
        fchmod(fd, SafeMode(mode));
    }
    if (close(fd) != 0 && result == ERAR_SUCCESS) result = ERAR_ECLOSE;
    if (result == ERAR_SUCCESS && !out.Commit()) result = ERAR_ECREATE;
    if (result != ERAR_SUCCESS) out.Discard();
    if (result == ERAR_SUCCESS) Written.push_back({first.Name, {base, name}});
    return result;
}

} // namespace

// ---------------------------------------------------------------------------
// Text

std::wstring Utf8ToWide(const std::string& text) {
    std::wstring out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::uint32_t c = 0xFFFD;
        std::size_t len = 1;
        if (b < 0x80) {
            c = b;
        } else if ((b & 0xE0) == 0xC0 && i + 1 < text.size()) {
            c = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
            len = 2;
        } else if ((b & 0xF0) == 0xE0 && i + 2 < text.size()) {
            c = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
            len = 3;
        } else if ((b & 0xF8) == 0xF0 && i + 3 < text.size()) {
            c = ((b & 0x07u) << 18) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 12) |
                ((static_cast<unsigned char>(text[i + 2]) & 0x3Fu) << 6) |
                (static_cast<unsigned char>(text[i + 3]) & 0x3Fu);
            len = 4;
        }
        out += static_cast<wchar_t>(c);
        i += len;
    }
    return out;
}

std::string WideToUtf8(const wchar_t* text) {
    std::string out;
    for (; text && *text; ++text) {
        auto c = static_cast<std::uint32_t>(*text);
        if (c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) c = 0xFFFD;
        AppendUtf8(out, c);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Volume names

std::string NextRarVolumeName(const std::string& Name, bool NewNaming) {
    const auto slash = Name.find_last_of('/');
    const std::size_t leaf = slash == std::string::npos ? 0 : slash + 1;
    const auto dot = Name.find_last_of('.');
    const bool hasExt = dot != std::string::npos && dot >= leaf;
    if (NewNaming) {
        // The last run of digits before the extension is the volume number.
        const std::size_t end = hasExt ? dot : Name.size();
        std::size_t digitsEnd = end;
        while (digitsEnd > leaf && !std::isdigit(static_cast<unsigned char>(Name[digitsEnd - 1])))
            --digitsEnd;
        std::size_t digitsBegin = digitsEnd;
        while (digitsBegin > leaf && std::isdigit(static_cast<unsigned char>(Name[digitsBegin - 1])))
            --digitsBegin;
        if (digitsBegin == digitsEnd) return Name.substr(0, end) + ".part2.rar";
        std::string digits = Name.substr(digitsBegin, digitsEnd - digitsBegin);
        int i = static_cast<int>(digits.size()) - 1;
        for (; i >= 0; --i) {
            if (digits[static_cast<std::size_t>(i)] != '9') {
                ++digits[static_cast<std::size_t>(i)];
                break;
            }
            digits[static_cast<std::size_t>(i)] = '0';
        }
        if (i < 0) digits.insert(digits.begin(), '1');
        return Name.substr(0, digitsBegin) + digits + Name.substr(digitsEnd, end - digitsEnd) + ".rar";
    }
    if (!hasExt) return Name + ".r00";
    std::string ext = Name.substr(dot + 1);
    if (ext.size() != 3 || !std::isdigit(static_cast<unsigned char>(ext[1])) ||
        !std::isdigit(static_cast<unsigned char>(ext[2])))
        return Name.substr(0, dot) +
               (!ext.empty() && std::isupper(static_cast<unsigned char>(ext[0])) ? ".R00" : ".r00");
    int n = (ext[1] - '0') * 10 + (ext[2] - '0') + 1;
    if (n == 100) {
        n = 0;
        ++ext[0];
    }
    ext[1] = static_cast<char>('0' + n / 10);
    ext[2] = static_cast<char>('0' + n % 10);
    return Name.substr(0, dot + 1) + ext;
}

// ---------------------------------------------------------------------------
// The published functions

RARHANDLE RAROpenArchiveEx(RAROpenArchiveDataEx* ArchiveData) {
    if (!ArchiveData) return nullptr;
    ArchiveData->CmtSize = 0;
    ArchiveData->CmtState = 0;
    std::string name;
    if (ArchiveData->ArcNameW && *ArchiveData->ArcNameW)
        name = WideToUtf8(ArchiveData->ArcNameW);
    else if (ArchiveData->ArcName)
        name = ArchiveData->ArcName;
    if (ArchiveData->OpenMode > RAR_OM_LIST_INCSPLIT) {
        ArchiveData->OpenResult = ERAR_UNKNOWN;
        return nullptr;
    }
    TRarFileSource src(name);
    if (name.empty() || !src.IsOpen()) {
        ArchiveData->OpenResult = ERAR_EOPEN;
        return nullptr;
    }
    TRarVolume vol = WalkRarVolume(src);
    if (vol.Format == 0) {
        ArchiveData->OpenResult = ERAR_BAD_ARCHIVE;
        return nullptr;
    }
    auto arc = std::make_unique<TRarArchive>();
    arc->Mode = ArchiveData->OpenMode;
    arc->Callback = ArchiveData->Callback;
    arc->UserData = ArchiveData->UserData;
    ArchiveData->Flags = (vol.IsVolume ? 0x0001u : 0u) | (vol.Solid ? 0x0008u : 0u) |
                         (vol.NewNaming ? 0x0010u : 0u) | (vol.HeadersEncrypted ? 0x0080u : 0u) |
                         (vol.FirstVolume ? 0x0100u : 0u);
    arc->Volumes.push_back(name);
    arc->Walked.push_back(std::move(vol));
    ArchiveData->OpenResult = ERAR_SUCCESS;
    return arc.release();
}

int RARCloseArchive(RARHANDLE hArcData) {
    if (!hArcData) return ERAR_ECLOSE;
    delete static_cast<TRarArchive*>(hArcData);
    return ERAR_SUCCESS;
}

int RARReadHeaderEx(RARHANDLE hArcData, RARHeaderDataEx* HeaderData) {
    if (!hArcData || !HeaderData) return ERAR_BAD_DATA;
    return static_cast<TRarArchive*>(hArcData)->ReadHeader(*HeaderData);
}

int RARProcessFileW(RARHANDLE hArcData, int Operation, const wchar_t* DestPath, const wchar_t* DestName) {
    if (!hArcData) return ERAR_BAD_DATA;
    try {
        return static_cast<TRarArchive*>(hArcData)->Process(Operation, DestPath, DestName);
    } catch (const std::bad_alloc&) {
        return ERAR_NO_MEMORY;
    }
}

void RARSetCallback(RARHANDLE hArcData, UNRARCALLBACK Callback, std::intptr_t UserData) {
    if (!hArcData) return;
    auto* arc = static_cast<TRarArchive*>(hArcData);
    arc->Callback = Callback;
    arc->UserData = UserData;
}

bool RARDataLibraryAvailable(std::string* Why) {
    return platform::LibArchiveAvailable(Why);
}

int RARGetDllVersion() {
    return kRarDllVersion;
}

} // namespace kv::unrar
