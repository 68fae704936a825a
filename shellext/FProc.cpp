#include "shellext/FProc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/UserFolders.h"
#include "shellext/Bitmaps.h"
#include "shellext/RegistryA.h"
#include "shellext/ServerBase.h"

namespace kv::shellext {

namespace {

// Splits Text into code points (an invalid byte counts as one).
std::vector<std::string> CodePoints(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80             ? 1
                          : (c & 0xE0) == 0xC0 ? 2
                          : (c & 0xF0) == 0xE0 ? 3
                          : (c & 0xF8) == 0xF0 ? 4
                                               : 1;
        if (i + len > text.size()) len = 1;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) len = 1;
        out.push_back(text.substr(i, len));
        i += len;
    }
    return out;
}

std::mutex gHookLock;
TShellStartHook gHook;

} // namespace

std::string ShortenMenuPath(const std::string& path) {
    constexpr std::size_t kMaxParts = 100;
    std::string withSlash = path;
    if (withSlash.empty() || withSlash.back() != '/') withSlash += '/';
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (parts.size() < kMaxParts) {
        const std::size_t slash = withSlash.find('/', start);
        if (slash == std::string::npos) break;
        parts.push_back(withSlash.substr(start, slash - start));
        start = slash + 1;
    }
    std::string out = withSlash;
    if (parts.size() > 4) {
        out.clear();
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            const std::vector<std::string> chars = CodePoints(parts[i]);
            if (chars.size() > 3) {
                out += chars[0] + chars[1] + chars[2] + "...";
            } else {
                out += parts[i];
            }
            out += '/';
        }
        out += parts.back();
    }
    if (CodePoints(out).size() > 3 && out.back() == '/') out.pop_back();
    return out;
}

std::string DoubleAmpersands(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '&') out += '&';
    }
    return out;
}

std::string SubmenuCaption(const std::string& text) {
    if (text.find("...") == std::string::npos) return text;
    std::vector<std::string> chars = CodePoints(text);
    chars.resize(chars.size() - 3);
    std::string out;
    for (const auto& c : chars)
        out += c;
    return out;
}

namespace {

// The position of the next entry and the menu it goes into.
bool Place(TMenuPlacement& p, HMENU submenu, UINT& subCounter, bool topLevel, UINT flags,
           std::uintptr_t newItem, const std::string& caption) {
    HMENU menu = topLevel ? p.Menu : submenu;
    const UINT position = topLevel ? p.IndexMenu + p.TopCounter : subCounter;
    const std::u16string text = Utf8ToUtf16(caption);
    if (!InsertMenuW(menu, position, flags | MF_BYPOSITION, newItem, text.c_str())) return false;
    SetItemBitmap(menu, position);
    if (topLevel) {
        ++p.TopCounter;
    } else {
        ++subCounter;
    }
    return true;
}

} // namespace

bool InsertMenuOption(TMenuPlacement& p, HMENU submenu, UINT& subCounter, bool topLevel,
                      const std::string& caption, int code) {
    if (p.IdCounter >= TMenuPlacement::kMaxCommands) return false;
    if (p.IdCmdFirst + p.IdCounter < p.IdCmdFirst || p.IdCmdFirst + p.IdCounter > p.IdCmdLast) return false;
    if (!Place(p, submenu, subCounter, topLevel, MF_STRING, p.IdCmdFirst + p.IdCounter, caption))
        return false;
    p.Commands[p.IdCounter] = code;
    ++p.IdCounter;
    return true;
}

bool InsertSubmenuOption(TMenuPlacement& p, HMENU submenu, UINT& subCounter, bool topLevel,
                         const std::string& caption, HMENU popup) {
    return Place(p, submenu, subCounter, topLevel, MF_POPUP, reinterpret_cast<std::uintptr_t>(popup),
                 caption);
}

std::vector<std::string> SplitParameters(const std::string& parameters) {
    std::vector<std::string> args;
    std::string current;
    bool inArg = false, quoted = false;
    for (char c : parameters) {
        if (c == '"') {
            quoted = !quoted;
            inArg = true;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inArg) args.push_back(current);
            current.clear();
            inArg = false;
        } else {
            current += c;
            inArg = true;
        }
    }
    if (inArg) args.push_back(current);
    return args;
}

void SetShellStartHook(TShellStartHook hook) {
    std::lock_guard<std::mutex> guard(gHookLock);
    gHook = std::move(hook);
}

int ShellExecuteAW(HWND /*owner*/, const std::string& /*verb*/, const std::string& file, int /*show*/,
                   const std::string& workDir, const std::string& parameters) {
    TShellStart start;
    start.Program = file;
    start.Args.push_back(file);
    for (std::string& a : SplitParameters(parameters))
        start.Args.push_back(std::move(a));
    start.WorkDir = workDir;
    {
        std::lock_guard<std::mutex> guard(gHookLock);
        if (gHook) return gHook(start);
    }
    if (file.empty() || file[0] != '/') return EINVAL;
    return SpawnDetached(start.Program, start.Args, start.WorkDir);
}

std::string WriteListFile(const std::string& name, const std::vector<std::string>& items,
                          const std::string* target) {
    const std::string dir = SharedUserDir();
    if (dir.empty()) return {};
    std::string content = std::to_string(items.size()) + "\r\n";
    for (const std::string& item : items)
        content += item + "\r\n";
    if (target) content += *target + "\r\n";

    std::string temp = dir + "/." + name + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return {};
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    ok = close(fd) == 0 && ok;
    const std::string path = dir + "/" + name;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return {};
    }
    return path;
}

HRESULT ReadDroppedNames(IDataObject* data, std::size_t limit, std::vector<std::u16string>& names) {
    names.clear();
    if (!data) return E_FAIL;
    FORMATETC format{CF_HDROP, nullptr, DVASPECT_CONTENT, -1, TYMED_HGLOBAL};
    STGMEDIUM medium{};
    const HRESULT hr = data->GetData(&format, &medium);
    if (FAILED(hr)) return hr;
    const bool read = DragQueryFiles(medium.hGlobal, names);
    ReleaseStgMedium(&medium);
    if (!read || names.size() > limit) {
        names.clear();
        return E_FAIL;
    }
    return hr;
}

void EmptyCommandString(UINT type, char* name, UINT size) {
    if (!name || size < 1) return;
    if (type & GCS_UNICODE) {
        const char16_t zero = 0;
        std::memcpy(name, &zero, sizeof zero);
    } else {
        name[0] = '\0';
    }
}

HRESULT TakeDroppedItems(IDataObject* data, std::size_t limit, std::vector<std::string>& items) {
    items.clear();
    std::vector<std::u16string> names;
    const HRESULT hr = ReadDroppedNames(data, limit, names);
    if (FAILED(hr)) return hr;
    std::vector<std::string> taken;
    taken.reserve(names.size());
    for (const std::u16string& wide : names) {
        bool valid = false;
        std::string item = Utf16ToUtf8(wide, &valid);
        if (!valid || item.empty() || item[0] != '/' || item.find_first_of("\r\n") != std::string::npos)
            return E_FAIL;
        taken.push_back(std::move(item));
    }
    items = std::move(taken);
    return S_OK;
}

namespace {

// General\DirectoryEZ of Hive when it names an existing file.
std::string MainProgramIn(HKEY hive) {
    try {
        TRegistry reg(KEY_READ);
        reg.SetRootKey(hive);
        if (!reg.OpenKeyReadOnly(ProductKeyPath("General")) || !reg.ValueExists("DirectoryEZ")) return {};
        const std::string path = reg.ReadString("DirectoryEZ");
        struct stat st {};
        if (path.empty() || path[0] != '/' || stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
        return path;
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace

std::string FindMainProgram() {
    for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        std::string path = MainProgramIn(hive);
        if (!path.empty()) return path;
    }
    const std::string folder = ModuleFolder();
    return folder.empty() ? std::string() : folder + "kvzip";
}

} // namespace kv::shellext
