#include "platform/IniFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kv {

namespace {

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string Trim(const std::string& s) {
    const std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    const std::size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::string OneLine(const std::string& s) {
    const std::size_t cut = s.find_first_of("\r\n");
    return cut == std::string::npos ? s : s.substr(0, cut);
}

} // namespace

TIniFile::TIniFile(std::string fileName) : fFileName(std::move(fileName)) {
    std::ifstream in(fFileName, std::ios::binary);
    std::string line;
    TSection* current = nullptr;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string t = Trim(line);
        if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
            fSections.push_back({Trim(t.substr(1, t.size() - 2)), {}});
            current = &fSections.back();
            continue;
        }
        TLine l;
        const std::size_t eq = line.find('=');
        if (current && !t.empty() && t.front() != ';' && eq != std::string::npos &&
            !Trim(line.substr(0, eq)).empty()) {
            l.key = Trim(line.substr(0, eq));
            l.value = line.substr(eq + 1);
        } else {
            l.text = line;
        }
        (current ? current->lines : fPreamble).push_back(std::move(l));
    }
}

const TIniFile::TSection* TIniFile::Find(const std::string& section) const {
    for (const TSection& s : fSections)
        if (SameName(s.name, section)) return &s;
    return nullptr;
}

TIniFile::TSection* TIniFile::Find(const std::string& section) {
    return const_cast<TSection*>(static_cast<const TIniFile*>(this)->Find(section));
}

bool TIniFile::SectionExists(const std::string& section) const {
    return Find(section) != nullptr;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& def) const {
    if (const TSection* s = Find(section))
        for (const TLine& l : s->lines)
            if (!l.key.empty() && SameName(l.key, key)) return l.value;
    return def;
}

int TIniFile::ReadInteger(const std::string& section, const std::string& key, int def) const {
    const std::string v = Trim(ReadString(section, key, {}));
    if (v.empty()) return def;
    errno = 0;
    char* end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    if (end == v.c_str() || errno == ERANGE || n < INT_MIN || n > INT_MAX) return def;
    return static_cast<int>(n);
}

void TIniFile::WriteString(const std::string& section, const std::string& key, const std::string& value) {
    TSection* s = Find(section);
    if (!s) {
        fSections.push_back({OneLine(section), {}});
        s = &fSections.back();
    }
    for (TLine& l : s->lines)
        if (!l.key.empty() && SameName(l.key, key)) {
            l.value = OneLine(value);
            return;
        }
    s->lines.push_back({{}, OneLine(key), OneLine(value)});
}

void TIniFile::WriteInteger(const std::string& section, const std::string& key, int value) {
    WriteString(section, key, std::to_string(value));
}

bool TIniFile::UpdateFile(bool exclusive) const {
    std::ostringstream out;
    const auto put = [&out](const TLine& l) {
        if (l.key.empty())
            out << l.text << "\n";
        else
            out << l.key << '=' << l.value << "\n";
    };
    for (const TLine& l : fPreamble)
        put(l);
    for (const TSection& s : fSections) {
        out << '[' << s.name << "]\n";
        for (const TLine& l : s.lines)
            put(l);
    }
    const std::string data = out.str();
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
    const int fd = open(fFileName.c_str(), flags, 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t w = write(fd, data.data() + done, data.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            const int e = w < 0 ? errno : ENOSPC;
            close(fd);
            errno = e;
            return false;
        }
        done += static_cast<std::size_t>(w);
    }
    return close(fd) == 0;
}

} // namespace kv
