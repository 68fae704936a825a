#include "engine/myfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

namespace kv {

std::atomic<std::uint8_t> uacenabled{1};
std::atomic<std::uint8_t> multicoreenabled{1};
std::atomic<bool> vssopened{false};

namespace {

std::mutex gHelperLock;
std::unique_ptr<IMyPrivilegedObject> gHelper;

// Closes a descriptor when it goes out of scope.
class TFd {
public:
    explicit TFd(int fd = -1) : fFd(fd) {}
    ~TFd() { Reset(); }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return fFd; }
    int Release() {
        const int fd = fFd;
        fFd = -1;
        return fd;
    }
    void Reset(int fd = -1) {
        if (fFd >= 0) close(fFd);
        fFd = fd;
    }

private:
    int fFd;
};

std::string FolderOf(const std::string& name) {
    const std::size_t p = name.find_last_of('/');
    if (p == std::string::npos) return ".";
    if (p == 0) return "/";
    return name.substr(0, p);
}

std::string BaseNameOf(const std::string& name) {
    const std::size_t p = name.find_last_of('/');
    return p == std::string::npos ? name : name.substr(p + 1);
}

bool FolderWritable(const std::string& name) {
    return euidaccess(FolderOf(name).c_str(), W_OK | X_OK) == 0;
}

// The helper, when the folder of Name needs one and one can be made.
IMyPrivilegedObject* HelperFor(const std::string& name) {
    if (uacenabled.load() != 1 || FolderWritable(name)) return nullptr;
    return MyPrivilegedObject();
}

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Copies everything from In (at its current position) to Out. False with errno set.
bool CopyDescriptor(int in, int out) {
    std::unique_ptr<char[]> buffer(new char[1 << 17]);
    for (;;) {
        const ssize_t n = read(in, buffer.get(), 1 << 17);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        if (!WriteAll(out, buffer.get(), static_cast<std::size_t>(n))) return false;
    }
}

mode_t CurrentUmask() {
    // umask() cannot be read without being set; the status file reports it.
    FILE* f = std::fopen("/proc/self/status", "r");
    mode_t mask = 022;
    if (!f) return mask;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        unsigned value = 0;
        if (std::sscanf(line, "Umask: %o", &value) == 1) {
            mask = static_cast<mode_t>(value & 0777);
            break;
        }
    }
    std::fclose(f);
    return mask;
}

void SyncFolder(const std::string& dir) {
    TFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() >= 0) fsync(fd.Get());
}

// ---------------------------------------------------------------------------
// Private temporary folder

std::once_flag gTempOnce;
std::string gTempDir;
pid_t gTempOwner = 0;

int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*) {
    if (type == FTW_DP)
        rmdir(path);
    else
        unlink(path);
    return 0;
}

void RemovePrivateTempDir() {
    if (gTempDir.empty() || getpid() != gTempOwner) return;
    nftw(gTempDir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// Holds the lock of the folder while the process lives (never closed: the kernel releases the
// lock when the process ends, however it ends).
int gTempLockFd = -1;

// Creates the folder's lock (an empty folder, locked through its descriptor) already locked:
// under a temporary name first, renamed to kTempLockName only once locked, so that nobody
// finds it unlocked while its owner lives.
void LockPrivateTempDir(const std::string& dir) {
    std::string pattern = dir + "/.lockXXXXXX";
    if (!mkdtemp(pattern.data())) return;
    const int fd = open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        rename(pattern.c_str(), (dir + "/" + kTempLockName).c_str()) != 0) {
        if (fd >= 0) close(fd);
        rmdir(pattern.c_str());
        return;
    }
    gTempLockFd = fd;
}

bool IsPrivateTempName(const char* name) {
    const std::size_t prefix = std::strlen(kTempDirPrefix);
    if (std::strncmp(name, kTempDirPrefix, prefix) != 0 || std::strlen(name) != prefix + 6) return false;
    for (const char* p = name + prefix; *p; ++p)
        if (!std::isalnum(static_cast<unsigned char>(*p))) return false;
    return true;
}

void MakePrivateTempDir() {
    std::string base;
    if (const char* env = std::getenv("TMPDIR"); env && *env) {
        struct stat st {};
        if (stat(env, &st) == 0 && S_ISDIR(st.st_mode)) base = env;
    }
    if (base.empty()) base = "/tmp";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    std::string pattern = (base == "/" ? std::string() : base) + "/kvzip-XXXXXX";
    if (!mkdtemp(pattern.data())) return;
    gTempDir = pattern;
    gTempOwner = getpid();
    std::atexit(RemovePrivateTempDir);
    LockPrivateTempDir(pattern);
    RemoveStaleTempDirs(base == "/" ? std::string() : base);
}

// ---------------------------------------------------------------------------
// Trash

// Percent-encoding of a path for the Path key of a .trashinfo file.
std::string EncodeTrashPath(const std::string& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::strchr("/-_.~!$&'()*+,;=:@", c) != nullptr;
        if (keep && c != 0) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string AbsolutePath(const std::string& name) {
    if (!name.empty() && name[0] == '/') return name;
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) return {};
    std::string cwd = buf;
    if (cwd.back() != '/') cwd += '/';
    return cwd + name;
}

bool MakeFolderChain(const std::string& dir, mode_t mode) {
    struct stat st {};
    if (lstat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const std::string parent = FolderOf(dir);
    if (parent != dir && !MakeFolderChain(parent, mode)) return false;
    return mkdir(dir.c_str(), mode) == 0 || errno == EEXIST;
}

// The top folder of the mount that holds Path (the highest ancestor on the same device).
std::string MountTop(const std::string& path, dev_t dev) {
    std::string top = path;
    for (;;) {
        const std::string parent = FolderOf(top);
        if (parent == top) return top;
        struct stat st {};
        if (stat(parent.c_str(), &st) != 0 || st.st_dev != dev) return top;
        top = parent;
    }
}

bool TrashInto(const std::string& trashDir, const std::string& absName, const std::string& infoPath) {
    const std::string files = trashDir + "/files";
    const std::string info = trashDir + "/info";
    if (!MakeFolderChain(files, 0700) || !MakeFolderChain(info, 0700)) return false;

    char date[32];
    const std::time_t now = std::time(nullptr);
    struct tm tmNow {};
    localtime_r(&now, &tmNow);
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tmNow);
    const std::string record =
        "[Trash Info]\nPath=" + EncodeTrashPath(infoPath) + "\nDeletionDate=" + date + "\n";

    const std::string base = BaseNameOf(absName);
    for (int n = 1; n < 10000; ++n) {
        const std::string entry = n == 1 ? base : base + "." + std::to_string(n);
        const std::string infoFile = info + "/" + entry + ".trashinfo";
        TFd fd(open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.Get() < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        const bool written = WriteAll(fd.Get(), record.data(), record.size()) && fsync(fd.Get()) == 0;
        fd.Reset();
        if (!written) {
            unlink(infoFile.c_str());
            return false;
        }
        const std::string target = files + "/" + entry;
        struct stat st {};
        if (lstat(target.c_str(), &st) == 0) {
            // A stray entry without its record: try the next name.
            unlink(infoFile.c_str());
            continue;
        }
        if (rename(absName.c_str(), target.c_str()) == 0) return true;
        unlink(infoFile.c_str());
        return false;
    }
    return false;
}

} // namespace

// ---------------------------------------------------------------------------

IMyPrivilegedObject* MyPrivilegedObject() {
    std::lock_guard<std::mutex> lock(gHelperLock);
    if (!gHelper) CoCreateInstanceAsAdmin(nullptr, gHelper);
    return gHelper.get();
}

void ReleasePrivilegedObject() {
    std::lock_guard<std::mutex> lock(gHelperLock);
    gHelper.reset();
}

bool MyDeleteFile(const std::string& fileName) {
    if (fileName.empty()) return false;
    if (IMyPrivilegedObject* helper = HelperFor(fileName)) return helper->DeleteFile(fileName);
    return unlink(fileName.c_str()) == 0;
}

bool MyRenameFile(const std::string& oldName, const std::string& newName) {
    if (oldName.empty() || newName.empty()) return false;
    if (IMyPrivilegedObject* helper = HelperFor(newName)) return helper->RenameFile(oldName, newName);
    return rename(oldName.c_str(), newName.c_str()) == 0;
}

bool MyCopyFile(const std::string& source, const std::string& target, bool failIfExists) {
    if (source.empty() || target.empty()) return false;
    if (failIfExists) {
        struct stat st {};
        if (lstat(target.c_str(), &st) == 0) return false;
    }
    if (IMyPrivilegedObject* helper = HelperFor(target)) return helper->CopyFile(source, target);

    // Without blocking, so that a named pipe in the source's place cannot stall the copy.
    TFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (in.Get() < 0) return false;
    struct stat st {};
    if (fstat(in.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    fcntl(in.Get(), F_SETFL, fcntl(in.Get(), F_GETFL) & ~O_NONBLOCK);
    // A target that is the source itself would be truncated before it is read.
    struct stat tst {};
    if (stat(target.c_str(), &tst) == 0 && tst.st_dev == st.st_dev && tst.st_ino == st.st_ino) return false;

    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : O_TRUNC);
    const bool existed = !failIfExists && access(target.c_str(), F_OK) == 0;
    TFd out(open(target.c_str(), flags | O_NONBLOCK, st.st_mode & 0777));
    if (out.Get() < 0) return false;
    fcntl(out.Get(), F_SETFL, fcntl(out.Get(), F_GETFL) & ~O_NONBLOCK);
    bool ok = CopyDescriptor(in.Get(), out.Get());
    if (ok) {
        fchmod(out.Get(), st.st_mode & 0777);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        futimens(out.Get(), times);
    }
    if (close(out.Release()) != 0) ok = false;
    if (!ok && !existed) unlink(target.c_str());
    return ok;
}

bool MyCreateDir(const std::string& dirName) {
    if (dirName.empty()) return false;
    struct stat st {};
    if (stat(dirName.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    if (mkdir(dirName.c_str(), 0777) != 0 && errno != EEXIST) {
        if (uacenabled.load() == 1) {
            if (IMyPrivilegedObject* helper = MyPrivilegedObject()) return helper->CreateDir(dirName);
        }
        return mkdir(dirName.c_str(), 0777) == 0;
    }
    return stat(dirName.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MyForceDirectories(const std::string& dir) {
    if (dir.empty()) return true;
    const std::string d = _RemoveDirTail(dir);
    struct stat st {};
    if (stat(d.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const std::size_t p = d.find_last_of('/');
    if (p == std::string::npos) return MyCreateDir(d);
    const std::string parent = p == 0 ? std::string("/") : d.substr(0, p);
    if (parent == d) return true;
    if (!MyForceDirectories(parent)) return false;
    return MyCreateDir(d);
}

bool IsUncPath(const std::string&) {
    return false;
}

std::string _RemoveDirTail(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

void RemoveStaleTempDirs(const std::string& base) {
    const std::string folder = base.empty() ? std::string("/") : base;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    const int dirFd = dirfd(dir);
    while (const dirent* e = readdir(dir)) {
        if (!IsPrivateTempName(e->d_name)) continue;
        const std::string path = (base.empty() ? std::string() : base) + "/" + e->d_name;
        if (path == gTempDir) continue;
        struct stat st {};
        if (fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != geteuid())
            continue;
        TFd sub(openat(dirFd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.Get() < 0) continue;
        // A folder without a lock is not known to be ours to remove.
        TFd lock(openat(sub.Get(), kTempLockName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (lock.Get() < 0 || flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) continue;
        // Its owner is gone: nothing holds the lock.
        nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    closedir(dir);
}

std::string PrivateTempDir() {
    std::call_once(gTempOnce, MakePrivateTempDir);
    return gTempDir;
}

std::string _GetTempPathStr() {
    const std::string dir = PrivateTempDir();
    return dir.empty() ? dir : dir + '/';
}

std::string MakeTempFile(const std::string& dir, const std::string& prefix, int* fd) {
    if (dir.empty()) return {};
    std::string pattern = _RemoveDirTail(dir);
    if (pattern != "/") pattern += '/';
    pattern += prefix + "XXXXXX";
    const int handle = mkostemp(pattern.data(), O_CLOEXEC);
    if (handle < 0) return {};
    if (fd)
        *fd = handle;
    else
        close(handle);
    return pattern;
}

bool MoveToTrash(const std::string& name) {
    if (name.empty()) return false;
    const std::string absName = _RemoveDirTail(AbsolutePath(name));
    struct stat st {};
    if (absName.empty() || lstat(absName.c_str(), &st) != 0) return false;

    // The home trash serves files on its own file system.
    std::string dataHome;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && xdg[0] == '/')
        dataHome = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        dataHome = std::string(home) + "/.local/share";
    if (!dataHome.empty()) {
        const std::string homeTrash = _RemoveDirTail(dataHome) + "/Trash";
        // The trash may not exist yet: compare with its nearest existing ancestor.
        std::string probe = homeTrash;
        struct stat hst {};
        while (stat(probe.c_str(), &hst) != 0 && FolderOf(probe) != probe)
            probe = FolderOf(probe);
        if (hst.st_dev == st.st_dev) return TrashInto(homeTrash, absName, absName);
    }

    // Otherwise the trash at the top of the file's own mount.
    const std::string top = MountTop(FolderOf(absName), st.st_dev);
    const std::string topSlash = top == "/" ? "/" : top + "/";
    const std::string relative = absName.substr(topSlash.size());
    const std::string uid = std::to_string(geteuid());
    struct stat tst {};
    const std::string shared = topSlash + ".Trash";
    if (lstat(shared.c_str(), &tst) == 0 && S_ISDIR(tst.st_mode) && (tst.st_mode & S_ISVTX)) {
        const std::string mine = shared + "/" + uid;
        struct stat mst {};
        if ((lstat(mine.c_str(), &mst) != 0 && mkdir(mine.c_str(), 0700) == 0) ||
            (lstat(mine.c_str(), &mst) == 0 && S_ISDIR(mst.st_mode) && mst.st_uid == geteuid())) {
            if (TrashInto(mine, absName, relative)) return true;
        }
    }
    const std::string own = topSlash + ".Trash-" + uid;
    if (lstat(own.c_str(), &tst) != 0) {
        if (mkdir(own.c_str(), 0700) != 0) return false;
    } else if (!S_ISDIR(tst.st_mode) || tst.st_uid != geteuid()) {
        return false;
    }
    return TrashInto(own, absName, relative);
}

namespace {

// "." + the target's name (cut to leave room in a file name) + ".kvz".
std::string BesideCopyStem(const std::string& target) {
    std::string name = BaseNameOf(target);
    if (name.size() > 200) name.resize(200);
    return "." + name + ".kvz";
}

} // namespace

std::string MakeBesideCopy(const std::string& target, int* fd) {
    if (!fd) return {};
    const std::string name =
        MakeTempFile(FolderOf(target), BesideCopyStem(target) + std::to_string(getpid()) + "-", fd);
    if (!name.empty()) flock(*fd, LOCK_EX | LOCK_NB);
    return name;
}

void RemoveStaleCopies(const std::string& target) {
    const std::string stem = BesideCopyStem(target);
    const std::string folder = FolderOf(target);
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    const int dirFd = dirfd(dir);
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name.compare(0, stem.size(), stem) != 0) continue;
        // The rest: the owner's process id, "-", six characters.
        const std::string rest = name.substr(stem.size());
        const std::size_t dash = rest.find('-');
        if (dash == 0 || dash == std::string::npos || rest.size() != dash + 7 ||
            rest.find_first_not_of("0123456789") != dash || dash > 9)
            continue;
        const auto pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
        if (pid <= 0 || kill(pid, 0) == 0 || errno != ESRCH) continue;
        struct stat st {};
        if (fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid())
            continue;
        TFd copy(openat(dirFd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (copy.Get() < 0 || flock(copy.Get(), LOCK_EX | LOCK_NB) != 0) continue;
        unlinkat(dirFd, e->d_name, 0);
    }
    closedir(dir);
}

bool MyReplaceFile(const std::string& source, const std::string& target, int* error) {
    int dummy = 0;
    int& err = error ? *error : dummy;
    err = 0;
    if (source.empty() || target.empty()) {
        err = EINVAL;
        return false;
    }
    const std::string folder = FolderOf(target);

    struct stat tst {};
    const bool targetExists = stat(target.c_str(), &tst) == 0;
    if (targetExists && S_ISDIR(tst.st_mode)) {
        err = EISDIR;
        return false;
    }
    const mode_t mode = targetExists ? (tst.st_mode & 0777) : (0666 & ~CurrentUmask());

    TFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat sst {};
    if (in.Get() < 0 || fstat(in.Get(), &sst) != 0) {
        err = errno;
        return false;
    }
    if (!S_ISREG(sst.st_mode)) {
        err = EINVAL;
        return false;
    }
    struct stat fst {};
    if (stat(folder.c_str(), &fst) != 0) {
        err = errno;
        return false;
    }

    if (fst.st_dev == sst.st_dev) {
        // One file system: flush, then one rename replaces the old file.
        if (fsync(in.Get()) != 0 || fchmod(in.Get(), mode) != 0) {
            err = errno;
            return false;
        }
        if (rename(source.c_str(), target.c_str()) == 0) {
            SyncFolder(folder);
            return true;
        }
        if (errno != EXDEV) {
            err = errno;
            return false;
        }
    }

    // Across file systems: a complete, flushed copy beside the target, then the rename.
    int outFd = -1;
    const std::string beside = MakeBesideCopy(target, &outFd);
    if (beside.empty()) {
        err = errno;
        return false;
    }
    TFd out(outFd);
    bool ok = lseek(in.Get(), 0, SEEK_SET) == 0 && CopyDescriptor(in.Get(), out.Get()) &&
              fchmod(out.Get(), mode) == 0 && fsync(out.Get()) == 0;
    if (!ok) err = errno;
    if (close(out.Release()) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(beside.c_str(), target.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(beside.c_str());
        return false;
    }
    SyncFolder(folder);
    in.Reset();
    unlink(source.c_str());
    return true;
}

} // namespace kv
