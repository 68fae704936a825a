#include "platform/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "platform/UserFolders.h"

namespace kv {

namespace {

std::string Fold(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

struct TValue {
    std::string name;
    TRegDataType type = TRegDataType::rdUnknown;
    // sz, expand_sz: the text; multi_sz: items joined by NUL; dword, qword: decimal text;
    // binary: the bytes.
    std::string data;
};

struct TKey {
    std::string path;
    std::map<std::string, TValue> values; // by folded name
};

using THive = std::map<std::string, TKey>; // by folded path

// ---- text form -------------------------------------------------------------------------

std::string Escape(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default: out += c;
        }
    }
    return out;
}

// Undoes Escape on s[pos..end); stops at an unescaped '"' when StopAtQuote. Answers false on
// a dangling or unknown escape.
bool Unescape(const std::string& s, std::size_t& pos, std::size_t end, bool stopAtQuote, std::string& out) {
    while (pos < end) {
        const char c = s[pos];
        if (stopAtQuote && c == '"') return true;
        if (c != '\\') {
            out += c;
            ++pos;
            continue;
        }
        const char n = pos + 1 < end ? s[pos + 1] : '\0';
        switch (n) {
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '0': out += '\0'; break;
        default: return false;
        }
        pos += 2;
    }
    return !stopAtQuote;
}

// Key paths: '\\' always separates parts, so the characters a key name may hold that would
// break the line ('%', control characters) are written as %XX.
std::string EscapePath(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        if (c == '%' || c < 0x20 || c == 0x7f) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool UnescapePath(const std::string& s, std::size_t pos, std::size_t end, std::string& out) {
    while (pos < end) {
        if (s[pos] != '%') {
            out += s[pos++];
            continue;
        }
        if (pos + 2 >= end) return false;
        const int hi = HexDigit(s[pos + 1]), lo = HexDigit(s[pos + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        pos += 3;
    }
    return true;
}

const char* TypeTag(TRegDataType t) {
    switch (t) {
    case TRegDataType::rdString: return "sz";
    case TRegDataType::rdExpandString: return "expand_sz";
    case TRegDataType::rdMultiString: return "multi_sz";
    case TRegDataType::rdInteger: return "dword";
    case TRegDataType::rdQWord: return "qword";
    case TRegDataType::rdBinary: return "hex";
    default: return "";
    }
}

std::optional<TRegDataType> TypeFromTag(const std::string& tag) {
    for (TRegDataType t : {TRegDataType::rdString, TRegDataType::rdExpandString, TRegDataType::rdMultiString,
                           TRegDataType::rdInteger, TRegDataType::rdQWord, TRegDataType::rdBinary})
        if (tag == TypeTag(t)) return t;
    return std::nullopt;
}

bool IsDecimal(const std::string& s, bool allowMinus) {
    std::size_t i = allowMinus && !s.empty() && s[0] == '-' ? 1 : 0;
    if (i >= s.size() || s.size() - i > 20) return false;
    for (; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

std::string Serialize(const THive& hive) {
    std::string out = "; kvzip registry hive\n";
    static const char kHex[] = "0123456789abcdef";
    for (const auto& [folded, key] : hive) {
        out += '[' + EscapePath(key.path) + "]\n";
        for (const auto& [vf, v] : key.values) {
            out += '"' + Escape(v.name) + "\"=" + TypeTag(v.type) + ':';
            if (v.type == TRegDataType::rdBinary) {
                for (unsigned char b : v.data) {
                    out += kHex[b >> 4];
                    out += kHex[b & 15];
                }
            } else {
                out += Escape(v.data);
            }
            out += '\n';
        }
    }
    return out;
}

bool Parse(const std::string& text, THive& hive) {
    hive.clear();
    TKey* current = nullptr;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::size_t next = end + 1;
        if (end > pos && text[end - 1] == '\r') --end;
        if (end == pos || text[pos] == ';') {
            pos = next;
            continue;
        }
        if (text[pos] == '[') {
            if (text[end - 1] != ']' || end - pos < 2) return false;
            std::string path;
            if (!UnescapePath(text, pos + 1, end - 1, path)) return false;
            TKey& key = hive[Fold(path)];
            key.path = path;
            current = &key;
        } else if (text[pos] == '"' && current) {
            std::size_t p = pos + 1;
            TValue v;
            if (!Unescape(text, p, end, true, v.name)) return false;
            ++p; // the closing quote
            if (p >= end || text[p] != '=') return false;
            const std::size_t colon = text.find(':', p);
            if (colon == std::string::npos || colon >= end) return false;
            const auto type = TypeFromTag(text.substr(p + 1, colon - p - 1));
            if (!type) return false;
            v.type = *type;
            p = colon + 1;
            if (v.type == TRegDataType::rdBinary) {
                if ((end - p) % 2) return false;
                for (; p < end; p += 2) {
                    const int hi = HexDigit(text[p]), lo = HexDigit(text[p + 1]);
                    if (hi < 0 || lo < 0) return false;
                    v.data += static_cast<char>(hi * 16 + lo);
                }
            } else {
                if (!Unescape(text, p, end, false, v.data)) return false;
                if (v.type == TRegDataType::rdInteger && !IsDecimal(v.data, true)) return false;
                if (v.type == TRegDataType::rdQWord && !IsDecimal(v.data, false)) return false;
            }
            current->values[Fold(v.name)] = std::move(v);
        } else {
            return false;
        }
        pos = next;
    }
    return true;
}

// ---- hive files ------------------------------------------------------------------------

class THiveLock {
public:
    THiveLock(const std::string& dir, HKEY hive, bool exclusive) {
        const std::string name = dir + "/" + HiveFileName(hive) + ".lock";
        fFd = open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fFd < 0) return;
        while (flock(fFd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
            if (errno != EINTR) {
                close(fFd);
                fFd = -1;
                return;
            }
        }
    }
    ~THiveLock() {
        if (fFd >= 0) close(fFd); // closing releases the lock
    }
    THiveLock(const THiveLock&) = delete;
    THiveLock& operator=(const THiveLock&) = delete;
    bool Held() const { return fFd >= 0; }

private:
    int fFd = -1;
};

enum class TLoad { ok, corrupt, failed };

TLoad LoadHive(const std::string& file, THive& hive) {
    hive.clear();
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? TLoad::ok : TLoad::failed;
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            close(fd);
            return TLoad::failed;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return Parse(text, hive) ? TLoad::ok : TLoad::corrupt;
}

std::atomic<std::uint64_t> gHiveWrites{0};

bool SaveHive(const std::string& dir, const std::string& file, const THive& hive) {
    std::string tmp = dir + "/.hive-XXXXXX";
    const int fd = mkstemp(tmp.data());
    if (fd < 0) return false;
    const std::string text = Serialize(hive);
    bool ok = fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp.c_str(), file.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    if (ok) gHiveWrites.fetch_add(1);
    return ok;
}

// Reads a hive under a shared lock; a missing folder or file is an empty hive, a file that
// cannot be read or parsed gives nothing.
// The hives a TRegistryBatch of this thread holds: each loaded once under its exclusive lock,
// kept until the batch ends.
struct TBatchHive {
    std::unique_ptr<THiveLock> lock;
    std::shared_ptr<THive> hive = std::make_shared<THive>();
    bool loaded = false, dirty = false;
};
struct TBatchState {
    std::map<HKEY, TBatchHive> hives;
};

// The batch in force and the thread that runs it; other threads go to the files as always
// (and wait for the batch's locks). No thread-local storage: a library holding this code can
// be unloaded without leaving any behind.
std::atomic<TBatchState*> gBatch{nullptr};
std::atomic<std::thread::id> gBatchThread{};

TBatchState* CurrentBatch() {
    TBatchState* b = gBatch.load();
    return b && gBatchThread.load() == std::this_thread::get_id() ? b : nullptr;
}

TBatchHive& BatchHive(HKEY hive);

std::shared_ptr<const THive> Snapshot(HKEY hive) {
    if (CurrentBatch()) {
        try {
            return BatchHive(hive).hive;
        } catch (const ERegistryException&) {
            return std::make_shared<const THive>();
        }
    }
    auto shared = std::make_shared<THive>();
    THive& h = *shared;
    const std::string dir = RegistryDir();
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) return shared;
    THiveLock lock(dir, hive, false);
    if (LoadHive(dir + "/" + HiveFileName(hive), h) != TLoad::ok) h.clear();
    return shared;
}

// Changes a hive under its exclusive lock; Change answers whether it changed anything.
void Modify(HKEY hive, const std::function<bool(THive&)>& change) {
    if (CurrentBatch()) {
        TBatchHive& b = BatchHive(hive);
        if (change(*b.hive)) b.dirty = true;
        return;
    }
    const std::string dir = RegistryDir();
    if (!ForcePrivateDirectories(dir)) throw ERegistryException("Cannot create the registry folder " + dir);
    THiveLock lock(dir, hive, true);
    if (!lock.Held()) throw ERegistryException("Cannot lock the registry hive " + HiveFileName(hive));
    const std::string file = dir + "/" + HiveFileName(hive);
    THive h;
    switch (LoadHive(file, h)) {
    case TLoad::ok: break;
    case TLoad::corrupt:
        throw ERegistryException("The registry hive " + file + " is damaged; it is left unchanged");
    case TLoad::failed: throw ERegistryException("Cannot read the registry hive " + file);
    }
    if (change(h) && !SaveHive(dir, file, h))
        throw ERegistryException("Cannot write the registry hive " + file);
}

TBatchHive& BatchHive(HKEY hive) {
    TBatchHive& b = CurrentBatch()->hives[hive];
    if (b.loaded) return b;
    const std::string dir = RegistryDir();
    if (!ForcePrivateDirectories(dir)) throw ERegistryException("Cannot create the registry folder " + dir);
    auto lock = std::make_unique<THiveLock>(dir, hive, true);
    if (!lock->Held()) throw ERegistryException("Cannot lock the registry hive " + HiveFileName(hive));
    const std::string file = dir + "/" + HiveFileName(hive);
    switch (LoadHive(file, *b.hive)) {
    case TLoad::ok: break;
    case TLoad::corrupt:
        throw ERegistryException("The registry hive " + file + " is damaged; it is left unchanged");
    case TLoad::failed: throw ERegistryException("Cannot read the registry hive " + file);
    }
    b.lock = std::move(lock);
    b.loaded = true;
    return b;
}

// ---- keys ------------------------------------------------------------------------------

struct TPlace {
    HKEY hive;
    std::string path;
};

std::string Join(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + "\\" + b;
}

// Where a key of a root lies: a real hive has one place; the classes view has the user's
// place first, then the machine's (which takes the writes).
std::vector<TPlace> Places(HKEY root, const std::string& path) {
    if (root != HKEY_CLASSES_ROOT) return {{root, path}};
    const std::string classes = Join("Software\\Classes", path);
    return {{HKEY_CURRENT_USER, classes}, {HKEY_LOCAL_MACHINE, classes}};
}

TPlace WritePlace(HKEY root, const std::string& path) {
    return Places(root, path).back();
}

bool HasKey(const THive& h, const std::string& path) {
    return path.empty() || h.count(Fold(path)) != 0;
}

void AddKey(THive& h, const std::string& path) {
    std::size_t pos = 0;
    while (true) {
        pos = path.find('\\', pos);
        const std::string part = path.substr(0, pos);
        TKey& key = h[Fold(part)];
        if (key.path.empty()) key.path = part;
        if (pos == std::string::npos) return;
        ++pos;
    }
}

bool IsBelow(const std::string& foldedKey, const std::string& foldedParent) {
    return foldedParent.empty()
               ? !foldedKey.empty()
               : foldedKey.size() > foldedParent.size() + 1 && foldedKey.starts_with(foldedParent) &&
                     foldedKey[foldedParent.size()] == '\\';
}

std::string Normalize(const std::string& path) {
    std::string out;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('\\', pos);
        if (end == std::string::npos) end = path.size();
        if (end > pos) out = Join(out, path.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

} // namespace

std::uint64_t HiveWriteCount() {
    return gHiveWrites.load();
}

std::string HiveFileName(HKEY hive) {
    return hive == HKEY_LOCAL_MACHINE ? "HKEY_LOCAL_MACHINE.reg" : "HKEY_CURRENT_USER.reg";
}

struct TRegistry::TStored {
    TRegDataType type = TRegDataType::rdUnknown;
    std::string data;
};

TRegistry::TRegistry() = default;

TRegistry::TRegistry(unsigned access) : fAccess(access) {}

void TRegistry::SetRootKey(HKEY key) {
    CloseKey();
    fRootKey = key;
}

std::string TRegistry::Resolve(const std::string& key) const {
    if (!key.empty() && key[0] == '\\') return Normalize(key);
    return Normalize(Join(fCurrentPath, key));
}

bool TRegistry::OpenKey(const std::string& key, bool canCreate) {
    const std::string path = Resolve(key);
    if (!KeyExists("\\" + path)) {
        if (!canCreate || !CreateKey("\\" + path)) return false;
    }
    fCurrentPath = path;
    fKeyOpen = true;
    return true;
}

bool TRegistry::OpenKeyReadOnly(const std::string& key) {
    const std::string path = Resolve(key);
    if (!KeyExists("\\" + path)) return false;
    fCurrentPath = path;
    fKeyOpen = true;
    return true;
}

void TRegistry::CloseKey() {
    fCurrentPath.clear();
    fKeyOpen = false;
}

bool TRegistry::KeyExists(const std::string& key) {
    const std::string path = Resolve(key);
    for (const TPlace& place : Places(fRootKey, path))
        if (HasKey(*Snapshot(place.hive), place.path)) return true;
    return false;
}

bool TRegistry::CreateKey(const std::string& key) {
    const TPlace place = WritePlace(fRootKey, Resolve(key));
    if (place.path.empty()) return true;
    try {
        Modify(place.hive, [&](THive& h) {
            if (HasKey(h, place.path)) return false;
            AddKey(h, place.path);
            return true;
        });
        return true;
    } catch (const ERegistryException&) {
        return false;
    }
}

bool TRegistry::DeleteKey(const std::string& key) {
    const std::string path = Resolve(key);
    if (path.empty()) return false;
    bool found = false;
    try {
        for (const TPlace& place : Places(fRootKey, path)) {
            Modify(place.hive, [&](THive& h) {
                const std::string folded = Fold(place.path);
                bool changed = false;
                for (auto it = h.begin(); it != h.end();) {
                    if (it->first == folded || IsBelow(it->first, folded)) {
                        it = h.erase(it);
                        changed = true;
                    } else {
                        ++it;
                    }
                }
                found = found || changed;
                return changed;
            });
        }
    } catch (const ERegistryException&) {
        return false;
    }
    return found;
}

std::vector<std::string> TRegistry::GetKeyNames() {
    std::vector<std::string> names;
    std::map<std::string, bool> seen;
    for (const TPlace& place : Places(fRootKey, fCurrentPath)) {
        const auto snapshot = Snapshot(place.hive);
        const THive& h = *snapshot;
        const std::string parent = Fold(place.path);
        for (const auto& [folded, k] : h) {
            if (!IsBelow(folded, parent)) continue;
            const std::string rest = k.path.substr(place.path.empty() ? 0 : place.path.size() + 1);
            if (rest.find('\\') != std::string::npos) continue;
            if (seen.emplace(Fold(rest), true).second) names.push_back(rest);
        }
    }
    return names;
}

bool TRegistry::HasSubKeys() {
    return !GetKeyNames().empty();
}

bool TRegistry::ReadValue(const std::string& name, TStored& out) {
    for (const TPlace& place : Places(fRootKey, fCurrentPath)) {
        const auto snapshot = Snapshot(place.hive);
        const THive& h = *snapshot;
        const auto key = h.find(Fold(place.path));
        if (key == h.end()) continue;
        const auto v = key->second.values.find(Fold(name));
        if (v == key->second.values.end()) continue;
        out.type = v->second.type;
        out.data = v->second.data;
        return true;
    }
    return false;
}

bool TRegistry::ValueExists(const std::string& name) {
    TStored v;
    return ReadValue(name, v);
}

TRegDataType TRegistry::GetDataType(const std::string& name) {
    TStored v;
    return ReadValue(name, v) ? v.type : TRegDataType::rdUnknown;
}

std::vector<std::string> TRegistry::GetValueNames() {
    std::vector<std::string> names;
    std::map<std::string, bool> seen;
    for (const TPlace& place : Places(fRootKey, fCurrentPath)) {
        const auto snapshot = Snapshot(place.hive);
        const THive& h = *snapshot;
        const auto key = h.find(Fold(place.path));
        if (key == h.end()) continue;
        for (const auto& [folded, v] : key->second.values)
            if (seen.emplace(folded, true).second) names.push_back(v.name);
    }
    return names;
}

bool TRegistry::DeleteValue(const std::string& name) {
    bool found = false;
    try {
        for (const TPlace& place : Places(fRootKey, fCurrentPath)) {
            Modify(place.hive, [&](THive& h) {
                const auto key = h.find(Fold(place.path));
                const bool erased = key != h.end() && key->second.values.erase(Fold(name)) != 0;
                found = found || erased;
                return erased;
            });
        }
    } catch (const ERegistryException&) {
        return false;
    }
    return found;
}

namespace {
[[noreturn]] void WrongType(const std::string& name) {
    throw ERegistryException("Invalid data type for '" + name + "'");
}
} // namespace

std::string TRegistry::ReadString(const std::string& name) {
    TStored v;
    if (!ReadValue(name, v)) return {};
    if (v.type != TRegDataType::rdString && v.type != TRegDataType::rdExpandString) WrongType(name);
    return v.data;
}

std::vector<std::string> TRegistry::ReadMultiString(const std::string& name) {
    TStored v;
    std::vector<std::string> items;
    if (!ReadValue(name, v)) return items;
    if (v.type != TRegDataType::rdMultiString) WrongType(name);
    std::size_t pos = 0;
    while (pos < v.data.size()) {
        std::size_t end = v.data.find('\0', pos);
        if (end == std::string::npos) end = v.data.size();
        items.push_back(v.data.substr(pos, end - pos));
        pos = end + 1;
    }
    return items;
}

std::vector<std::uint8_t> TRegistry::ReadBinaryData(const std::string& name) {
    TStored v;
    if (!ReadValue(name, v)) return {};
    if (v.type != TRegDataType::rdBinary) WrongType(name);
    return {v.data.begin(), v.data.end()};
}

std::int32_t TRegistry::ReadInteger(const std::string& name) {
    TStored v;
    if (!ReadValue(name, v)) throw ERegistryException("Value '" + name + "' not found");
    if (v.type != TRegDataType::rdInteger) WrongType(name);
    try {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(std::stoll(v.data)));
    } catch (const std::exception&) {
        WrongType(name);
    }
}

std::uint64_t TRegistry::ReadQWord(const std::string& name) {
    TStored v;
    if (!ReadValue(name, v)) throw ERegistryException("Value '" + name + "' not found");
    if (v.type != TRegDataType::rdQWord) WrongType(name);
    try {
        return std::stoull(v.data);
    } catch (const std::exception&) {
        WrongType(name);
    }
}

void TRegistry::WriteValue(const std::string& name, TRegDataType type, const std::string& data) {
    const TPlace place = WritePlace(fRootKey, fCurrentPath);
    Modify(place.hive, [&](THive& h) {
        if (!place.path.empty() && !HasKey(h, place.path)) AddKey(h, place.path);
        TKey& key = h[Fold(place.path)];
        if (key.path.empty()) key.path = place.path;
        TValue& v = key.values[Fold(name)];
        // The same value again leaves the hive file as it is.
        if (!v.name.empty() && v.type == type && v.data == data) return false;
        if (v.name.empty()) v.name = name;
        v.type = type;
        v.data = data;
        return true;
    });
}

void TRegistry::WriteString(const std::string& name, const std::string& value) {
    WriteValue(name, TRegDataType::rdString, value);
}

void TRegistry::WriteExpandString(const std::string& name, const std::string& value) {
    WriteValue(name, TRegDataType::rdExpandString, value);
}

void TRegistry::WriteMultiString(const std::string& name, const std::vector<std::string>& value) {
    std::string data;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (i) data += '\0';
        data += value[i];
    }
    WriteValue(name, TRegDataType::rdMultiString, data);
}

void TRegistry::WriteInteger(const std::string& name, std::int32_t value) {
    WriteValue(name, TRegDataType::rdInteger, std::to_string(value));
}

void TRegistry::WriteQWord(const std::string& name, std::uint64_t value) {
    WriteValue(name, TRegDataType::rdQWord, std::to_string(value));
}

void TRegistry::WriteBinaryData(const std::string& name, const std::vector<std::uint8_t>& value) {
    WriteValue(name, TRegDataType::rdBinary, std::string(value.begin(), value.end()));
}

TRegistryBatch::TRegistryBatch() {
    if (CurrentBatch()) return; // joins the outer batch
    fState = TStateOwner(new TBatchState, [](void* p) { delete static_cast<TBatchState*>(p); });
    TBatchState* expected = nullptr;
    // Another thread's batch in force: this one works on the files directly.
    if (!gBatch.compare_exchange_strong(expected, static_cast<TBatchState*>(fState.get()))) {
        fState.reset();
        return;
    }
    gBatchThread.store(std::this_thread::get_id());
}

bool TRegistryBatch::Commit() {
    if (!fState) return true;
    bool ok = true;
    const std::string dir = RegistryDir();
    for (auto& [hive, b] : static_cast<TBatchState*>(fState.get())->hives) {
        if (b.dirty && !SaveHive(dir, dir + "/" + HiveFileName(hive), *b.hive)) ok = false;
        b.dirty = false;
    }
    return ok;
}

TRegistryBatch::~TRegistryBatch() {
    if (!fState) return;
    Commit();
    gBatchThread.store(std::thread::id());
    gBatch.store(nullptr);
    fState.reset(); // releases the locks
}

} // namespace kv
