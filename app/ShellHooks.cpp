#include "app/ShellHooks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/nbkLoadLib.h"
#include "platform/DesktopFiles.h"

namespace kv {

namespace {

// Where each hook goes under the data folder, and the template it is made from ("" for the
// service menu, which is written here).
struct THookPlace {
    const char* relative;
    const char* templateName;
    mode_t mode;
};

// KIO runs a service menu from a user's folder only when the file is executable.
constexpr THookPlace kPlaces[] = {
    {"/nautilus-python/extensions/kvzip_shellext.py", "kvzip_shellext_nautilus.py.in", 0644},
    {"/thunarx-python/extensions/kvzip_shellext.py", "kvzip_shellext_thunar.py.in", 0644},
    {"/kio/servicemenus/kvzip-shellext.desktop", "", 0755},
};

std::string HookTemplateFolder() {
    return ProgramDir() + "/hooks/";
}

// The Dolphin service menu: one action for files and folders on the local file system, which
// shows the context menu as a popup at the pointer.
std::optional<std::string> ServiceMenu(const std::string& host) {
    const std::optional<std::string> exec = DesktopExecLine({host, "pick", "--"}, "%F");
    if (!exec) return std::nullopt;
    return std::string(kShellHookMarker) +
           "\n"
           "[Desktop Entry]\n"
           "Type=Service\n"
           "Name=Kavelin ZIP\n"
           "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
           "MimeType=application/octet-stream;inode/directory;\n"
           "Actions=kvzipShellext;\n"
           "X-KDE-Protocols=file\n"
           "X-KDE-Priority=TopLevel\n"
           "\n"
           "[Desktop Action kvzipShellext]\n"
           "Name=Kavelin ZIP\u2026\n"
           "Exec=" +
           *exec + "\n";
}

struct TFd {
    int fd = -1;
    ~TFd() {
        if (fd >= 0) close(fd);
    }
};

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

} // namespace

std::vector<std::string> ShellHookPaths() {
    const std::string data = XdgDataHome();
    if (data.empty()) return {};
    std::vector<std::string> paths;
    for (const THookPlace& place : kPlaces)
        paths.push_back(data + place.relative);
    return paths;
}

std::string PythonBytesLiteral(const std::string& bytes) {
    std::string out = "b\"";
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (u >= 0x20 && u < 0x7f) {
            out += c;
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        }
    }
    return out + "\"";
}

std::optional<std::vector<TShellHook>> ShellHookFiles(const std::string& host, std::string& error) {
    const std::vector<std::string> paths = ShellHookPaths();
    if (paths.empty()) {
        error = "no data folder for the file-manager hooks (neither XDG_DATA_HOME nor HOME is set)";
        return std::nullopt;
    }
    if (host.empty() || host[0] != '/') {
        error = "the path of " + host + " is not absolute";
        return std::nullopt;
    }
    std::vector<TShellHook> files;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const THookPlace& place = kPlaces[i];
        std::string contents;
        if (place.templateName[0] == '\0') {
            const std::optional<std::string> menu = ServiceMenu(host);
            if (!menu) {
                error = "the path " + host + " cannot go into a desktop entry";
                return std::nullopt;
            }
            contents = *menu;
        } else {
            const std::string source = HookTemplateFolder() + place.templateName;
            if (!ReadTextFile(source, contents)) {
                error = "cannot read " + source;
                return std::nullopt;
            }
            // The template holds the token once, where the host's path goes as a literal.
            const std::size_t at = contents.find(kShellHookHostToken);
            const std::size_t length = std::strlen(kShellHookHostToken);
            if (contents.rfind(kShellHookMarker, 0) != 0 || at == std::string::npos ||
                contents.find(kShellHookHostToken, at + length) != std::string::npos) {
                error = source + " is no hook template";
                return std::nullopt;
            }
            contents.replace(at, length, PythonBytesLiteral(host));
        }
        files.push_back({paths[i], std::move(contents), place.mode});
    }
    return files;
}

bool IsOwnShellHook(const std::string& path) {
    // Not through a link; a pipe planted there does not block the open.
    TFd f{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    struct stat st {};
    if (f.fd < 0 || fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) return false;
    const std::string marker = std::string(kShellHookMarker) + "\n";
    std::string head(marker.size(), '\0');
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = read(f.fd, head.data() + got, head.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return head == marker;
}

std::vector<std::string> InstallShellHooks() {
    std::string error;
    const std::optional<std::vector<TShellHook>> files =
        ShellHookFiles(ProgramDir() + "/" + kShellHost, error);
    if (!files) return {error};
    std::vector<std::string> problems;
    for (const TShellHook& hook : *files) {
        if (Exists(hook.path) && !IsOwnShellHook(hook.path)) {
            problems.push_back(hook.path + " is not a Kavelin ZIP hook: it was left as it is");
            continue;
        }
        if (!WriteFileIfChanged(hook.path, hook.contents, hook.mode))
            problems.push_back("cannot write " + hook.path);
    }
    return problems;
}

std::vector<std::string> RemoveShellHooks() {
    std::vector<std::string> problems;
    for (const std::string& path : ShellHookPaths()) {
        if (!IsOwnShellHook(path)) continue;
        if (unlink(path.c_str()) != 0 && errno != ENOENT) {
            problems.push_back("cannot remove " + path);
            continue;
        }
        // The folders "-register" made for it go too when nothing else is left in them.
        RemoveEmptyDataFolders(path.substr(0, path.find_last_of('/')));
    }
    return problems;
}

} // namespace kv
