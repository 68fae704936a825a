#include "shellext/FJunction.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace kv::shellext {

namespace {

// The file system's own answer, where the kernel gives one; else the device or inode test
// against the parent folder.
bool IsMountRootByDevice(const std::string& path) {
    struct stat self {
    }, parent{};
    if (lstat(path.c_str(), &self) != 0) return errno != ENOENT && errno != ENOTDIR;
    if (S_ISLNK(self.st_mode) || !S_ISDIR(self.st_mode)) return false;
    if (lstat((path + "/..").c_str(), &parent) != 0) return true;
    return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}

} // namespace

bool IsMountPoint(const std::string& path) {
    if (path.empty()) return false;
    struct statx sx {};
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &sx) != 0)
        return errno != ENOENT && errno != ENOTDIR;
    if (S_ISLNK(sx.stx_mode)) return false;
#ifdef STATX_ATTR_MOUNT_ROOT
    if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
        return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
    return IsMountRootByDevice(path);
}

bool ResolveReparsePoint(const std::string& path, std::string& target) {
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) {
        std::fputs("ResolveReparsePoint: realpath failed\n", stderr);
        return false;
    }
    target = resolved.get();
    return true;
}

} // namespace kv::shellext
