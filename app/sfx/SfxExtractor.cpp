#include "app/sfx/SfxExtractor.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "formats/nbkFormatUnits.h"
#include "platform/SafePath.h"

extern char** environ;

namespace kv {

namespace {

// A descriptor closed when it goes out of scope.
class TFd {
public:
    explicit TFd(int fd) : fFd(fd) {}
    ~TFd() {
        if (fFd >= 0) ::close(fFd);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return fFd; }

private:
    int fFd;
};

bool ReadAt(int fd, std::int64_t at, void* buf, std::size_t n) {
    auto* out = static_cast<char*>(buf);
    while (n > 0) {
        const ssize_t got = ::pread(fd, out, n, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        at += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

std::uint64_t Le(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// Start + Count * Size, or false when it overflows or passes Limit.
bool SpanEnd(std::uint64_t start, std::uint64_t count, std::uint64_t size, std::uint64_t limit,
             std::uint64_t& end) {
    if (size != 0 && count > (limit / size)) return false;
    const std::uint64_t bytes = count * size;
    if (start > limit || bytes > limit - start) return false;
    end = start + bytes;
    return true;
}

const unsigned char k7zSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};

std::string TempFolderBase() {
    const char* env = std::getenv("TMPDIR");
    if (env && env[0] == '/') return env;
    return "/tmp";
}

// The archive name without folder and extension, when it is one plain file name.
bool PlainStem(const std::string& name, std::string& stem) {
    std::vector<std::string> parts;
    if (!SplitEntryName(name, parts) || parts.size() != 1) return false;
    stem = parts[0];
    const std::size_t dot = stem.rfind('.');
    if (dot != std::string::npos && dot > 0) stem.resize(dot);
    return !stem.empty();
}

} // namespace

std::string SfxErrorText(int code, const std::string& detail) {
    const char* text = "Unknown error";
    switch (code) {
    case sfxErrOwnFile: text = "The self-extractor cannot read its own program file"; break;
    case sfxErrRecord: text = "The self-extractor's options are missing or damaged"; break;
    case sfxErrArchive: text = "The self-extractor holds no archive it can read"; break;
    case sfxErrDestination: text = "The destination folder cannot be used"; break;
    case sfxErrLibrary: text = "The archive cannot be opened"; break;
    case sfxErrExtract: text = "Some files could not be extracted"; break;
    case sfxErrCommand: text = "The command line cannot be started"; break;
    default: break;
    }
    std::string s = "SFX error " + std::to_string(code) + ": " + text;
    if (!detail.empty()) s += ": " + detail;
    return s;
}

std::int64_t ElfImageEnd(const std::function<bool(std::int64_t at, void* buf, std::size_t n)>& readAt,
                         std::int64_t fileSize) {
    if (fileSize < 64) return -1;
    const auto limit = static_cast<std::uint64_t>(fileSize);
    std::uint8_t h[64];
    if (!readAt(0, h, sizeof h)) return -1;
    // 64-bit, little-endian, version 1.
    if (std::memcmp(h,
                    "\x7f"
                    "ELF",
                    4) != 0 ||
        h[4] != 2 || h[5] != 1 || h[6] != 1)
        return -1;
    const std::uint64_t phoff = Le(h + 32, 8), shoff = Le(h + 40, 8);
    const std::uint64_t phentsize = Le(h + 54, 2), phnum = Le(h + 56, 2);
    const std::uint64_t shentsize = Le(h + 58, 2);
    std::uint64_t shnum = Le(h + 60, 2);
    std::uint64_t end = 64, e = 0;

    if (phnum > 0) {
        if (phentsize < 56 || !SpanEnd(phoff, phnum, phentsize, limit, e)) return -1;
        end = std::max(end, e);
        for (std::uint64_t i = 0; i < phnum; ++i) {
            std::uint8_t p[56];
            if (!readAt(static_cast<std::int64_t>(phoff + i * phentsize), p, sizeof p)) return -1;
            if (!SpanEnd(Le(p + 8, 8), Le(p + 32, 8), 1, limit, e)) return -1; // p_offset, p_filesz
            end = std::max(end, e);
        }
    }
    if (shoff != 0) {
        if (shentsize < 64) return -1;
        std::uint8_t s[64];
        // More sections than the header can count: section 0 holds the number.
        if (shnum == 0) {
            if (!SpanEnd(shoff, 1, shentsize, limit, e) ||
                !readAt(static_cast<std::int64_t>(shoff), s, sizeof s))
                return -1;
            shnum = Le(s + 32, 8);
        }
        if (!SpanEnd(shoff, shnum, shentsize, limit, e)) return -1;
        end = std::max(end, e);
        for (std::uint64_t i = 0; i < shnum; ++i) {
            if (!readAt(static_cast<std::int64_t>(shoff + i * shentsize), s, sizeof s)) return -1;
            const std::uint64_t type = Le(s + 4, 4);
            if (type == 8 /* SHT_NOBITS */ || type == 0 /* SHT_NULL */) continue;
            if (!SpanEnd(Le(s + 24, 8), Le(s + 32, 8), 1, limit, e)) return -1; // sh_offset, sh_size
            end = std::max(end, e);
        }
    }
    return static_cast<std::int64_t>(end);
}

bool ReadSfxPayload(const std::string& file, TSfxPayload& payload, int& error, std::string& detail) {
    payload = TSfxPayload{};
    TFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0) {
        error = sfxErrOwnFile;
        detail = file + ": " + std::strerror(errno);
        return false;
    }
    const std::int64_t size = st.st_size;
    const std::int64_t end = ElfImageEnd(
        [&](std::int64_t at, void* buf, std::size_t n) { return ReadAt(fd.Get(), at, buf, n); }, size);
    if (end < 0) {
        error = sfxErrOwnFile;
        detail = file + ": no readable program image";
        return false;
    }
    std::uint8_t record[kSfxRecordSize];
    if (size - end < static_cast<std::int64_t>(kSfxRecordSize) ||
        !ReadAt(fd.Get(), end, record, sizeof record)) {
        error = sfxErrRecord;
        detail = "nothing follows the program";
        return false;
    }
    if (!DecodeSfxOptions(record, sizeof record, payload.Options)) {
        error = sfxErrRecord;
        detail = "the record at byte " + std::to_string(end) + " is not valid";
        return false;
    }
    payload.RecordAt = end;
    payload.ArchiveAt = end + static_cast<std::int64_t>(kSfxRecordSize);
    payload.ArchiveSize = size - payload.ArchiveAt;
    unsigned char head[6] = {};
    if (payload.ArchiveSize < static_cast<std::int64_t>(sizeof head) ||
        !ReadAt(fd.Get(), payload.ArchiveAt, head, sizeof head)) {
        error = sfxErrArchive;
        detail = "no archive behind the options";
        return false;
    }
    if (std::memcmp(head, k7zSignature, sizeof k7zSignature) == 0) {
        payload.IsZip = false;
    } else if (head[0] == 'P' && head[1] == 'K' &&
               ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6))) {
        payload.IsZip = true;
    } else {
        error = sfxErrArchive;
        detail = "the data behind the options is neither a 7z nor a ZIP archive";
        return false;
    }
    error = sfxErrNone;
    return true;
}

bool MakeSfxFolder(const std::string& folder) {
    if (folder.empty()) return false;
    std::string path;
    std::size_t from = 0;
    while (from <= folder.size()) {
        std::size_t slash = folder.find('/', from);
        if (slash == std::string::npos) slash = folder.size();
        path = folder.substr(0, slash);
        if (!path.empty() && ::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
        from = slash + 1;
    }
    struct stat st {};
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool SfxDestination(const TSfxOptions& options, std::string& folder, std::string& detail) {
    switch (options.UnzipTo) {
    case sfxCurrentDir: {
        char buf[4096];
        if (!::getcwd(buf, sizeof buf)) {
            detail = std::string("the working folder: ") + std::strerror(errno);
            return false;
        }
        folder = buf;
        return true;
    }
    case sfxTempDir: {
        std::string pattern = TempFolderBase() + "/kvsfx-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            detail = TempFolderBase() + ": " + std::strerror(errno);
            return false;
        }
        folder = pattern; // mkdtemp makes it 0700
        return true;
    }
    case sfxProgramDir: {
        const char* home = std::getenv("HOME");
        std::string stem;
        if (!home || home[0] != '/') {
            detail = "HOME is not set";
            return false;
        }
        if (!PlainStem(options.ArchiveName, stem)) {
            detail = "the archive name \"" + options.ArchiveName + "\" is no plain file name";
            return false;
        }
        folder = std::string(home) + "/.local/opt/" + stem;
        break;
    }
    default:
        folder = options.UnzipToText;
        if (folder.empty()) {
            detail = "no folder is named";
            return false;
        }
        break;
    }
    if (!MakeSfxFolder(folder)) {
        detail = folder + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::vector<std::string> SplitSfxCommandLine(const std::string& line) {
    std::vector<std::string> args;
    std::string cur;
    bool quoted = false, have = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            have = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (have) args.push_back(cur);
            cur.clear();
            have = false;
        } else {
            cur += c;
            have = true;
        }
    }
    if (have) args.push_back(cur);
    return args;
}

bool RunSfxCommand(const std::vector<std::string>& argv, const std::string& folder, std::string& detail) {
    if (argv.empty()) return true;
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        detail = argv[0] + ": " + std::strerror(rc);
        return false;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A program that exits 127 at once never ran (its folder or a library was missing).
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
        detail = argv[0] + ": could not be run";
        return false;
    }
    return true;
}

namespace {

// The 7-Zip component set up for the payload's archive.
void SetUpComponent(TSevenZip& z, const std::string& file, const TSfxPayload& payload) {
    z.SetFileName(file);
    z.SetArchiveWindow(payload.IsZip ? szZip : sz7z, payload.ArchiveAt, payload.ArchiveSize);
    z.UseFolderNames = true;
    // The library from a configured folder first, then the program's own and the package's.
    if (const char* dir = std::getenv("KVZIP_7Z_DIR"); dir && dir[0] == '/') z.DLLDir = dir;
}

} // namespace

bool ListSfxArchive(const std::string& file, const TSfxPayload& payload, std::vector<std::string>& names,
                    std::string& detail) {
    names.clear();
    TSevenZip z;
    SetUpComponent(z, file, payload);
    if (!z.OpenArchive(false) || !z.IsOpen()) {
        detail = z.LibraryError().empty() ? file : z.LibraryError();
        return false;
    }
    const std::uint32_t n = z.ItemCount();
    for (std::uint32_t i = 0; i < n; ++i) {
        TSevenZipItem item;
        if (z.GetItem(i, item)) names.push_back(item.Path + (item.IsFolder ? "/" : ""));
    }
    z.Close();
    return true;
}

int ExtractSfxArchive(const std::string& file, const TSfxPayload& payload, TSfxRun& run) {
    run.Written = run.Skipped = 0;
    run.Detail.clear();
    TSevenZip z;
    SetUpComponent(z, file, payload);
    z.ExtractBaseDir = run.Destination;
    bool asked = false;
    std::string typed;
    z.OnPassword = [&](TSevenZip*, const std::string&, std::string& password) {
        if (!asked && run.AskPassword) typed = run.AskPassword();
        asked = true;
        password = typed;
    };
    z.OnBegin = [&](TSevenZip* sender, std::uint8_t mode, const std::string&, const std::string& target,
                    bool& proceed) {
        if (mode != 0) return;
        if (run.Cancelled && run.Cancelled()) {
            sender->FCancel = true;
            proceed = false;
            return;
        }
        struct stat st {};
        if (::lstat(target.c_str(), &st) == 0) {
            bool replace = run.FileConflict == sfxOverwrite;
            if (run.FileConflict == sfxAsk) replace = run.AskOverwrite && run.AskOverwrite(target);
            // The binding writes only where nothing is: a replaced file (or link) is removed
            // here, never written through.
            if (!replace || S_ISDIR(st.st_mode) || ::unlink(target.c_str()) != 0) {
                ++run.Skipped;
                proceed = false;
                return;
            }
        }
        ++run.Written;
        if (run.OnFile) run.OnFile(target);
    };
    z.OnProgress = [&](TSevenZip*, std::uint8_t, std::uint8_t, bool& cancel) {
        if (run.Cancelled && run.Cancelled()) cancel = true;
    };
    const std::int32_t r = z.Extract();
    if (z.FCancel) return 1;
    if (!z.LibraryError().empty()) {
        run.Detail = z.LibraryError();
        return sfxErrLibrary;
    }
    if (!z.ErrorMessage.empty() && z.ErrorMessage.rfind("Cannot open archive", 0) == 0) {
        run.Detail = z.ErrorMessage;
        return sfxErrLibrary;
    }
    if (r != 0 || z.error > 0) {
        run.Detail = z.ErrorMessage.empty() ? file : z.ErrorMessage;
        return sfxErrExtract;
    }
    return 0;
}

} // namespace kv
