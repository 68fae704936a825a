#include "platform/RecentDocs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>
#include <vector>

namespace kv {

namespace {

// The layout of the list, as the desktop writes it:
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <xbel version="1.0" xmlns:bookmark="..." xmlns:mime="...">
//     <bookmark href="file:///..." added="..." modified="..." visited="...">
//       <info><metadata owner="http://freedesktop.org">
//         <mime:mime-type type="..."/>
//         <bookmark:applications>
//           <bookmark:application name="..." exec="..." modified="..." count="..."/>
//         </bookmark:applications>
//       </metadata></info>
//     </bookmark>
//     ...
//   </xbel>
//
// Bookmarks are cut out of the text whole; only ours is written anew.
constexpr std::string_view kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<xbel version=\"1.0\"\n"
    "      xmlns:bookmark=\"http://www.freedesktop.org/standards/desktop-bookmarks\"\n"
    "      xmlns:mime=\"http://www.freedesktop.org/standards/shared-mime-info\"\n"
    ">\n";
constexpr std::string_view kTail = "</xbel>\n";

std::string XmlEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string NowText() {
    char text[32];
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

// The value of attribute Name in the start tag Tag; empty when missing.
std::string Attribute(std::string_view tag, std::string_view name) {
    const std::string key = " " + std::string(name) + "=\"";
    const std::size_t at = tag.find(key);
    if (at == std::string_view::npos) return {};
    const std::size_t from = at + key.size();
    const std::size_t to = tag.find('"', from);
    return to == std::string_view::npos ? std::string() : std::string(tag.substr(from, to - from));
}

bool ReadAll(int fd, std::string& text) {
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool MakeParents(const std::string& file) {
    std::string dir = file.substr(0, file.rfind('/'));
    for (std::size_t at = 1; at <= dir.size(); ++at) {
        if (at == dir.size() || dir[at] == '/') {
            const std::string part = dir.substr(0, at);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}

} // namespace

std::string RecentDocsFile() {
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && *data == '/') return std::string(data) + "/recently-used.xbel";
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.local/share/recently-used.xbel";
}

std::string FileUri(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        }
    }
    return uri;
}

bool AddToRecentDocs(const std::string& path, const std::string& mimeType, const std::string& appName,
                     const std::string& appExec) {
    const std::string file = RecentDocsFile();
    if (!MakeParents(file)) return false;
    // The lock lives on a file of its own, so the rename below never drops it.
    const std::string lockName = file + ".lock";
    const int lock = open(lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock < 0) return false;
    struct TUnlock {
        int fd;
        ~TUnlock() { close(fd); }
    } unlock{lock};
    if (flock(lock, LOCK_EX) != 0) return false;

    std::string old;
    const int in = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in >= 0) {
        if (!ReadAll(in, old)) old.clear();
        close(in);
    }

    // The other bookmarks, whole; of ours (the same href) the other applications are kept.
    const std::string href = XmlEscape(FileUri(path));
    std::string others, added, otherApps;
    int count = 0;
    for (std::size_t at = old.find("<bookmark "); at != std::string::npos; at = old.find("<bookmark ", at)) {
        const std::size_t end = old.find("</bookmark>", at);
        if (end == std::string::npos) break;
        const std::size_t stop = end + std::string_view("</bookmark>").size();
        const std::string_view element(old.data() + at, stop - at);
        const std::string_view tag = element.substr(0, element.find('>'));
        if (Attribute(tag, "href") != href) {
            others += "  ";
            others += element;
            others += "\n";
        } else {
            added = Attribute(tag, "added");
            for (std::size_t a = element.find("<bookmark:application "); a != std::string_view::npos;
                 a = element.find("<bookmark:application ", a + 1)) {
                const std::size_t close = element.find("/>", a);
                if (close == std::string_view::npos) break;
                const std::string_view app = element.substr(a, close + 2 - a);
                if (Attribute(app, "name") == XmlEscape(appName))
                    count = std::atoi(Attribute(app, "count").c_str());
                else
                    otherApps += "          " + std::string(app) + "\n";
            }
        }
        at = stop;
    }

    const std::string now = NowText();
    if (added.empty()) added = now;
    std::string text(kHead);
    text += others;
    text += "  <bookmark href=\"" + href + "\" added=\"" + added + "\" modified=\"" + now + "\" visited=\"" +
            now + "\">\n";
    text += "    <info>\n      <metadata owner=\"http://freedesktop.org\">\n";
    text += "        <mime:mime-type type=\"" + XmlEscape(mimeType) + "\"/>\n";
    text += "        <bookmark:applications>\n";
    text += otherApps;
    text += "          <bookmark:application name=\"" + XmlEscape(appName) + "\" exec=\"" +
            XmlEscape(appExec) + "\" modified=\"" + now + "\" count=\"" + std::to_string(count + 1) +
            "\"/>\n";
    text += "        </bookmark:applications>\n      </metadata>\n    </info>\n  </bookmark>\n";
    text += kTail;

    std::string tmp = file + ".XXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back(0);
    const int out = mkstemp(name.data());
    if (out < 0) return false;
    bool ok = fchmod(out, 0600) == 0 && WriteAll(out, text) && fsync(out) == 0;
    ok = close(out) == 0 && ok;
    if (ok) ok = rename(name.data(), file.c_str()) == 0;
    if (!ok) unlink(name.data());
    return ok;
}

} // namespace kv
