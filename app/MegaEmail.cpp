#include "app/MegaEmail.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QtGlobal>
#include <cstdlib>
#include <memory>

#include "app/AppSeams.h"
#include "app/Utils.h"
#include "platform/UserFolders.h"

namespace kv {

namespace {

std::string FileNameOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::vector<std::string> TMegaMail::MailArguments() const {
    std::vector<std::string> args;
    if (fAttachedFiles.empty()) return args;
    args = {"--subject", FileNameOf(fAttachedFiles.front())};
    if (!fpreNote.empty()) {
        args.push_back("--body");
        args.push_back(fpreNote + fpostNote);
    }
    for (const std::string& file : fAttachedFiles) {
        args.push_back("--attach");
        args.push_back(file);
    }
    return args;
}

void TMegaMail::Execute() {
    const std::vector<std::string> args = MailArguments();
    if (args.empty()) return;
    int exitCode = 0;
    if (!AppSeams().StartProgram("xdg-email", args, {}, true, &exitCode))
        qWarning("kvzip: the mail program could not be started (xdg-email is missing)");
    else if (exitCode != 0)
        qWarning("kvzip: xdg-email failed with exit code %d", exitCode);
}

std::string MailOutbox() {
    std::string base;
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') {
        base = cache;
    } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
        base = std::string(home) + "/.cache";
    } else {
        return {};
    }
    const std::string dir = base + "/kvzip/outbox";
    if (!ForcePrivateDirectories(dir)) return {};
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 0777) != 0700)
        return {};
    return dir;
}

void CleanMailOutbox(const QDateTime& now) {
    const std::string dir = MailOutbox();
    if (dir.empty()) return;
    const std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) return;
    const qint64 limit = now.toSecsSinceEpoch() - 24 * 60 * 60;
    std::vector<std::string> old;
    while (const dirent* e = readdir(d.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || st.st_mtime > limit) continue;
        old.push_back(path);
    }
    for (const std::string& path : old) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            DeleteDir(path);
        else
            unlink(path.c_str());
    }
}

} // namespace kv
