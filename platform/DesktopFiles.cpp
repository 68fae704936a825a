#include "platform/DesktopFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace kv {

namespace {

// The folder a base folder's empty folders are removed up to: the setting's, else HOME.
std::string TopOf(const char* setting) {
    const char* value = std::getenv(setting);
    if (value && value[0] == '/') return value;
    const char* home = std::getenv("HOME");
    return home && home[0] == '/' ? home : std::string();
}

std::string BaseFolder(const char* setting, const char* underHome) {
    const char* value = std::getenv(setting);
    if (value && value[0] == '/') return value;
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + underHome;
    return {};
}

struct TFd {
    int fd = -1;
    ~TFd() {
        if (fd >= 0) close(fd);
    }
};

bool WriteAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

std::string XdgDataHome() {
    return BaseFolder("XDG_DATA_HOME", "/.local/share");
}

std::string XdgConfigHome() {
    return BaseFolder("XDG_CONFIG_HOME", "/.config");
}

std::optional<std::string> DesktopExecArg(const std::string& arg) {
    if (arg.empty()) return std::nullopt;
    std::string quoted = "\"";
    for (const char c : arg) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) return std::nullopt;
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The key file unescapes "\\" before the Exec line is split into arguments.
    std::string value;
    for (const char c : quoted) {
        if (c == '\\') value += '\\';
        value += c;
    }
    return value;
}

std::optional<std::string> DesktopExecProgram(const std::string& path) {
    if (path.empty()) return std::nullopt;
    for (const char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f ||
            std::string_view("\"'\\><~|&;$*?#()`%=").find(c) != std::string_view::npos)
            return DesktopExecArg(path);
    }
    return path;
}

std::optional<std::string> DesktopExecLine(const std::vector<std::string>& argv,
                                           const std::string& fieldCode) {
    std::string line;
    for (const std::string& a : argv) {
        const std::optional<std::string> q = DesktopExecArg(a);
        if (!q) return std::nullopt;
        if (!line.empty()) line += ' ';
        line += *q;
    }
    if (!fieldCode.empty()) line += (line.empty() ? "" : " ") + fieldCode;
    return line;
}

bool ReadTextFile(const std::string& path, std::string& content) {
    content.clear();
    TFd f;
    f.fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (f.fd < 0) return false;
    struct stat st {};
    if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    char buf[16384];
    while (true) {
        const ssize_t n = read(f.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

bool ReplaceFileAtomically(const std::string& path, const std::string& content, mode_t mode) {
    const std::filesystem::path target(path);
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return false;
    std::string tmp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    TFd f;
    f.fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (f.fd < 0) return false;
    const bool ok = WriteAll(f.fd, content) && fchmod(f.fd, mode) == 0 && fsync(f.fd) == 0;
    if (!ok || close(f.fd) != 0) {
        f.fd = -1;
        unlink(tmp.c_str());
        return false;
    }
    f.fd = -1;
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

bool WriteFileIfChanged(const std::string& path, const std::string& content, mode_t mode) {
    std::string old;
    struct stat st {};
    if (ReadTextFile(path, old) && old == content && lstat(path.c_str(), &st) == 0 &&
        (st.st_mode & 07777) == mode)
        return true;
    return ReplaceFileAtomically(path, content, mode);
}

void RemoveEmptyFolders(const std::string& folder, const std::string& top) {
    if (top.empty() || top[0] != '/') return;
    const std::string under = top.back() == '/' ? top : top + "/";
    std::string current = folder;
    while (current.size() > under.size() && current.rfind(under, 0) == 0) {
        // rmdir removes only an empty folder, and never follows a link.
        if (rmdir(current.c_str()) != 0) return;
        current.resize(current.find_last_of('/'));
    }
}

void RemoveEmptyDataFolders(const std::string& folder) {
    RemoveEmptyFolders(folder, TopOf("XDG_DATA_HOME"));
}

void RemoveEmptyConfigFolders(const std::string& folder) {
    RemoveEmptyFolders(folder, TopOf("XDG_CONFIG_HOME"));
}

} // namespace kv
