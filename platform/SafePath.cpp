#include "platform/SafePath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <random>

namespace kv {

namespace {
// The longest name of one path part the file systems take.
constexpr std::size_t kMaxNamePart = 255;
} // namespace

bool SplitEntryName(const std::string& entryName, std::vector<std::string>& parts) {
    parts.clear();
    if (entryName.empty() || entryName.find('\0') != std::string::npos) return false;
    if (entryName.front() == '/' || entryName.front() == '\\') return false;
    std::string part;
    auto flush = [&]() -> bool {
        if (part == ".." || part.size() > kMaxNamePart) return false;
        if (!part.empty() && part != ".") parts.push_back(part);
        part.clear();
        return true;
    };
    for (char c : entryName) {
        if (c == '/' || c == '\\') {
            if (!flush()) return false;
        } else {
            part += c;
        }
    }
    if (!flush()) return false;
    return !parts.empty();
}

bool SafeEntryPath(const std::string& targetDir, const std::string& entryName, std::string& outPath) {
    std::vector<std::string> parts;
    if (!SplitEntryName(entryName, parts)) return false;
    outPath = targetDir;
    if (outPath.empty()) outPath = ".";
    for (const std::string& p : parts) {
        if (outPath.back() != '/') outPath += '/';
        outPath += p;
    }
    return true;
}

namespace {

class TDirFd {
public:
    explicit TDirFd(int fd = -1) : fFd(fd) {}
    ~TDirFd() {
        if (fFd >= 0) close(fFd);
    }
    TDirFd(const TDirFd&) = delete;
    TDirFd& operator=(const TDirFd&) = delete;
    void Reset(int fd) {
        if (fFd >= 0) close(fFd);
        fFd = fd;
    }
    int Get() const { return fFd; }
    int Release() {
        const int fd = fFd;
        fFd = -1;
        return fd;
    }

private:
    int fFd;
};

// Walks (and, with create, creates) parts[0 .. count) below the target; answers the last
// folder's descriptor or -1 (ENOENT for a missing folder when not creating).
int WalkFolders(const std::string& targetDir, const std::vector<std::string>& parts, std::size_t count,
                bool create = true) {
    TDirFd dir(open(targetDir.empty() ? "." : targetDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0) return -1;
    for (std::size_t i = 0; i < count; ++i) {
        const char* name = parts[i].c_str();
        int next = openat(dir.Get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            if (mkdirat(dir.Get(), name, 0777) != 0 && errno != EEXIST) return -1;
            next = openat(dir.Get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            // A link (or a file) where a folder must be: never followed.
            if (errno == ENOTDIR) errno = ELOOP;
            return -1;
        }
        dir.Reset(next);
    }
    return dir.Release();
}

// The folder that holds an entry's leaf, walked to under the target without following links;
// -1 with errno when the name is refused or a folder cannot be walked.
int OpenLeafFolder(const std::string& targetDir, const std::string& entryName, std::string& leaf) {
    std::vector<std::string> parts;
    if (!SplitEntryName(entryName, parts)) {
        errno = EINVAL;
        return -1;
    }
    const int dirFd = WalkFolders(targetDir, parts, parts.size() - 1);
    if (dirFd >= 0) leaf = parts.back();
    return dirFd;
}
} // namespace

int TSafeFolderChain::Walk(const std::string& targetDir, const std::vector<std::string>& parts,
                           std::size_t count) {
    if (fFds.empty() || fTarget != targetDir) {
        Clear();
        const int fd = open(targetDir.empty() ? "." : targetDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return -1;
        fTarget = targetDir;
        fFds.push_back(fd);
    }
    // The folders this path shares with the last one stay open.
    std::size_t same = 0;
    while (same < count && same < fParts.size() && fParts[same] == parts[same])
        ++same;
    while (fParts.size() > same) {
        close(fFds.back());
        fFds.pop_back();
        fParts.pop_back();
    }
    for (std::size_t i = same; i < count; ++i) {
        const char* name = parts[i].c_str();
        const int dir = fFds.back();
        int next = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT) {
            if (mkdirat(dir, name, 0777) != 0 && errno != EEXIST) return -1;
            next = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            // A link (or a file) where a folder must be: never followed.
            if (errno == ENOTDIR) errno = ELOOP;
            return -1;
        }
        fFds.push_back(next);
        fParts.push_back(parts[i]);
    }
    return fFds.back();
}

void TSafeFolderChain::Clear() {
    for (const int fd : fFds)
        close(fd);
    fFds.clear();
    fParts.clear();
    fTarget.clear();
}

int OpenSafeOutputFile(const std::string& targetDir, const std::string& entryName, bool exclusive,
                       mode_t mode) {
    std::string leafName;
    const int dirFd = OpenLeafFolder(targetDir, entryName, leafName);
    if (dirFd < 0) return -1;
    TDirFd dir(dirFd);
    const char* leaf = leafName.c_str();
    struct stat st {};
    if (fstatat(dir.Get(), leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        if (exclusive) {
            errno = EEXIST;
            return -1;
        }
        if (unlinkat(dir.Get(), leaf, 0) != 0) return -1;
    }
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    flags |= exclusive ? O_EXCL : O_TRUNC;
    return openat(dir.Get(), leaf, flags, mode & 0777);
}

int OpenSafeExistingFile(const std::string& targetDir, const std::string& entryName, int flags) {
    std::string leaf;
    const int dirFd = OpenLeafFolder(targetDir, entryName, leaf);
    if (dirFd < 0) return -1;
    TDirFd dir(dirFd);
    return openat(dir.Get(), leaf.c_str(), (flags & ~O_CREAT) | O_NOFOLLOW | O_CLOEXEC);
}

namespace {
std::atomic<bool> gNamelessFiles{true};
// AT_EMPTY_PATH links a descriptor by itself only with CAP_DAC_READ_SEARCH (before Linux 6.10);
// without it the descriptor is linked through /proc/self/fd. Learnt once per process.
std::atomic<bool> gLinkThroughProc{false};

// Whether a nameless file can be given a name at all: through /proc/self/fd always, else only
// where AT_EMPTY_PATH is allowed, which is not known before the first file. Without /proc the
// files take the named road.
bool NamelessFilesLinkable() {
    static const bool linkable = faccessat(AT_FDCWD, "/proc/self/fd", X_OK, 0) == 0;
    return linkable;
}

// Links the nameless file open as fd under leaf in dirFd; never replaces anything there
// (EEXIST). A link at leaf is not followed.
bool LinkDescriptor(int fd, int dirFd, const char* leaf) {
    if (!gLinkThroughProc.load(std::memory_order_relaxed)) {
        if (linkat(fd, "", dirFd, leaf, AT_EMPTY_PATH) == 0) return true;
        if (errno != ENOENT) return false;
    }
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, path, dirFd, leaf, AT_SYMLINK_FOLLOW) != 0) return false;
    gLinkThroughProc.store(true, std::memory_order_relaxed);
    return true;
}

// A fresh temporary name for a file of an entry's folder (".kvz" and 12 hex digits). Seeded
// once per thread: opening the system's random device for every file cost more than writing
// a small file. The names are taken exclusively, so they need only be unlikely.
void MakeTempName(char (&name)[24]) {
    static std::atomic<std::uint32_t> serial{0};
    thread_local std::mt19937 random{std::random_device{}()};
    std::snprintf(name, sizeof name, ".kvz%08x%04x", static_cast<unsigned>(random()),
                  static_cast<unsigned>(serial++ & 0xFFFF));
}
} // namespace

void TSafeOutputFile::SetNamelessFiles(bool allowed) {
    gNamelessFiles.store(allowed);
}

TSafeOutputFile::~TSafeOutputFile() {
    Discard();
}

int TSafeOutputFile::Open(const std::string& targetDir, const std::string& entryName, bool heldOpen) {
    Discard();
    std::vector<std::string> parts;
    if (!SplitEntryName(entryName, parts)) {
        errno = EINVAL;
        return -1;
    }
    const int dirFd = fChain.Walk(targetDir, parts, parts.size() - 1);
    if (dirFd < 0) return -1;
    fLeaf = parts.back();
    if (heldOpen && !fNoNameless && gNamelessFiles.load(std::memory_order_relaxed) &&
        NamelessFilesLinkable()) {
        const int fd = openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            fDirFd = dirFd;
            fNamelessFd = fd;
            return fd;
        }
        // A file system (or a kernel) without nameless files: named ones for the rest of the run.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
        fNoNameless = true;
    }
    const int fd = OpenNamed(dirFd);
    if (fd >= 0) fDirFd = dirFd;
    return fd;
}

// Creates the pending file under a fresh temporary name in dirFd (fTempLeaf).
int TSafeOutputFile::OpenNamed(int dirFd) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[24];
        MakeTempName(name);
        const int fd = openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            fTempLeaf = name;
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// The nameless file takes the entry's name when nothing has it; else it takes a temporary name
// (linked the same way) and the rename of Commit puts it over what is there.
bool TSafeOutputFile::LinkNameless() {
    const int fd = fNamelessFd;
    fNamelessFd = -1;
    if (LinkDescriptor(fd, fDirFd, fLeaf.c_str())) return true;
    if (errno != EEXIST) return false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[24];
        MakeTempName(name);
        if (LinkDescriptor(fd, fDirFd, name)) {
            fTempLeaf = name;
            return false;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

bool TSafeOutputFile::Commit() {
    if (fDirFd < 0) return false;
    if (fNamelessFd >= 0) {
        if (LinkNameless()) {
            fDirFd = -1;
            return true;
        }
        if (fTempLeaf.empty()) {
            // Not even a temporary name: nothing to remove, the file goes with its descriptor.
            fDirFd = -1;
            return false;
        }
    }
    const bool ok = renameat(fDirFd, fTempLeaf.c_str(), fDirFd, fLeaf.c_str()) == 0;
    const int err = errno;
    if (ok) {
        fDirFd = -1;
        fTempLeaf.clear();
    } else {
        Discard();
        errno = err;
    }
    return ok;
}

void TSafeOutputFile::Discard() {
    if (fDirFd < 0) return;
    // A nameless file goes when its descriptor closes.
    if (!fTempLeaf.empty()) unlinkat(fDirFd, fTempLeaf.c_str(), 0);
    fTempLeaf.clear();
    fNamelessFd = -1;
    fDirFd = -1;
}

bool TSafeOutputFile::MakeFolder(const std::string& targetDir, const std::string& entryName) {
    if (Pending()) return ForceSafeDirectories(targetDir, entryName);
    std::vector<std::string> parts;
    if (!SplitEntryName(entryName, parts)) {
        errno = EINVAL;
        return false;
    }
    return fChain.Walk(targetDir, parts, parts.size()) >= 0;
}

bool ForceSafeDirectories(const std::string& targetDir, const std::string& entryName) {
    std::vector<std::string> parts;
    if (!SplitEntryName(entryName, parts)) {
        errno = EINVAL;
        return false;
    }
    const int fd = WalkFolders(targetDir, parts, parts.size());
    if (fd < 0) return false;
    close(fd);
    return true;
}

int SafeEntryState(const std::string& targetDir, const std::string& entryName) {
    std::vector<std::string> parts;
    if (!SplitEntryName(entryName, parts)) {
        errno = EINVAL;
        return -1;
    }
    const int dirFd = WalkFolders(targetDir, parts, parts.size() - 1, false);
    if (dirFd < 0) return errno == ENOENT ? 0 : -1;
    TDirFd dir(dirFd);
    struct stat st {};
    return fstatat(dir.Get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 1 : 0;
}

bool SetSafeFolderTime(const std::string& targetDir, const std::string& entryName, std::int64_t unixNs) {
    std::vector<std::string> parts;
    if (!SplitEntryName(entryName, parts)) {
        errno = EINVAL;
        return false;
    }
    const int fd = WalkFolders(targetDir, parts, parts.size(), false);
    if (fd < 0) return false;
    TDirFd dir(fd);
    timespec ts[2];
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1].tv_sec = static_cast<time_t>(unixNs / 1000000000);
    ts[1].tv_nsec = static_cast<long>(unixNs % 1000000000);
    if (ts[1].tv_nsec < 0) {
        ts[1].tv_nsec += 1000000000;
        --ts[1].tv_sec;
    }
    return futimens(dir.Get(), ts) == 0;
}

mode_t SafeMode(unsigned archiveMode) {
    static std::once_flag once;
    static mode_t mask = 022;
    std::call_once(once, [] {
        mask = umask(022);
        umask(mask);
    });
    return static_cast<mode_t>(archiveMode & 0777) & ~mask;
}

namespace {

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool Digit(char c) {
    return c >= '0' && c <= '9';
}

// ".NN" or ".0NN": the number of a volume.
bool NumberedExtension(const std::string& ext) {
    if (ext.size() == 3) return ext[0] == '.' && Digit(ext[1]) && Digit(ext[2]);
    if (ext.size() == 4) return ext[0] == '.' && ext[1] == '0' && Digit(ext[2]) && Digit(ext[3]);
    return false;
}

// The name cut as the subfolder's name is cut, which may still be unusable.
std::string CutSubfolderName(const std::string& fileName) {
    const std::size_t dot = fileName.find_last_of('.');
    const std::string ext = dot == std::string::npos ? std::string() : Lower(fileName.substr(dot));
    std::string name = fileName.substr(0, fileName.size() - ext.size());
    const std::string lower = Lower(name);
    if (ext == ".rar") {
        const std::size_t part = lower.find(".part");
        if (part != std::string::npos) name.resize(part);
    } else if (NumberedExtension(ext)) {
        std::size_t drop = 0;
        if (lower.find(".7z") != std::string::npos)
            drop = 3;
        else if (lower.find(".zipx") != std::string::npos)
            drop = 5;
        else if (lower.find(".zip") != std::string::npos)
            drop = 4;
        name.resize(name.size() >= drop ? name.size() - drop : 0);
    } else if (lower.ends_with(".tar") &&
               (ext == ".bz2" || ext == ".bz" || ext == ".gz" || ext == ".xz" || ext == ".z")) {
        name.resize(name.size() - 4);
    }
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    return name;
}

// Parts of a path with "." dropped and ".." taken back; false when ".." climbs above the start.
bool ResolvedParts(const std::string& path, std::vector<std::string>& parts) {
    parts.clear();
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(start, slash - start);
        if (part == "..") {
            if (parts.empty()) return false;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    return true;
}

} // namespace

std::string ExtractSubfolderName(const std::string& archiveFileName) {
    std::string name = CutSubfolderName(archiveFileName);
    if (name.find_first_not_of(". ") != std::string::npos) return name;
    name = archiveFileName;
    for (char& c : name)
        if (c == '.' || c == '/' || c == '\0') c = '_';
    return name.find_first_not_of(' ') == std::string::npos ? std::string("_") : name;
}

bool FolderLiesInside(const std::string& parent, const std::string& folder) {
    if (parent.empty() || folder.empty() || parent.front() != folder.front()) return false;
    std::vector<std::string> outer;
    std::vector<std::string> inner;
    if (!ResolvedParts(parent, outer) || !ResolvedParts(folder, inner)) return false;
    return inner.size() > outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

} // namespace kv
