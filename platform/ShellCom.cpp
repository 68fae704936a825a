#include "platform/ShellCom.h"

#include "platform/Utf8Text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kv {

namespace {

constexpr GUID Make(std::uint32_t d1, std::uint16_t d2, std::uint16_t d3) {
    return GUID{d1, d2, d3, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
}

} // namespace

const IID IID_IUnknown = Make(0x00000000, 0, 0);
const IID IID_IClassFactory = Make(0x00000001, 0, 0);
const IID IID_IShellExtInit = Make(0x000214E8, 0, 0);
const IID IID_IContextMenu = Make(0x000214E4, 0, 0);
const IID IID_IDropTarget = Make(0x00000122, 0, 0);
const IID IID_IPersist = Make(0x0000010C, 0, 0);
const IID IID_IPersistFile = Make(0x0000010B, 0, 0);
const IID IID_IDataObject = Make(0x0000010E, 0, 0);

bool operator==(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

std::string GuidToString(const GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return text;
}

bool GuidFromString(const std::string& text, GUID& guid) {
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    std::uint8_t bytes[16];
    std::size_t k = 0;
    for (std::size_t i = 1; i < 37;) {
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            if (text[i] != '-') return false;
            ++i;
            continue;
        }
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        const int hi = hex(text[i]), lo = hex(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[k++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    guid.Data1 = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                 (std::uint32_t{bytes[2]} << 8) | bytes[3];
    guid.Data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    guid.Data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    std::memcpy(guid.Data4, bytes + 8, 8);
    return true;
}

// A block is its size followed by the data; the handle points at the data.
namespace {
constexpr std::size_t kHeader = alignof(std::max_align_t);
}

HGLOBAL GlobalAlloc(std::size_t size) {
    if (size > (std::size_t{1} << 31)) return nullptr;
    auto* raw = static_cast<unsigned char*>(std::calloc(1, kHeader + size));
    if (!raw) return nullptr;
    std::memcpy(raw, &size, sizeof size);
    return raw + kHeader;
}

std::size_t GlobalSize(HGLOBAL block) {
    if (!block) return 0;
    std::size_t size;
    std::memcpy(&size, static_cast<unsigned char*>(block) - kHeader, sizeof size);
    return size;
}

void* GlobalLock(HGLOBAL block) {
    return block;
}

void GlobalUnlock(HGLOBAL) {}

void GlobalFree(HGLOBAL block) {
    if (block) std::free(static_cast<unsigned char*>(block) - kHeader);
}

void ReleaseStgMedium(STGMEDIUM* medium) {
    if (!medium) return;
    if (medium->pUnkForRelease) {
        medium->pUnkForRelease->Release();
    } else if (medium->tymed == TYMED_HGLOBAL) {
        GlobalFree(medium->hGlobal);
    }
    medium->hGlobal = nullptr;
    medium->pUnkForRelease = nullptr;
}

HDROP MakeHDrop(const std::vector<std::u16string>& paths) {
    std::size_t units = 1;
    for (const auto& p : paths)
        units += p.size() + 1;
    HGLOBAL block = GlobalAlloc(sizeof(DROPFILES) + units * sizeof(char16_t));
    if (!block) return nullptr;
    auto* bytes = static_cast<unsigned char*>(GlobalLock(block));
    const DROPFILES header{sizeof(DROPFILES), 0, 0, 0, -1};
    std::memcpy(bytes, &header, sizeof header);
    std::size_t at = sizeof header;
    for (const auto& p : paths) {
        std::memcpy(bytes + at, p.data(), p.size() * sizeof(char16_t));
        at += (p.size() + 1) * sizeof(char16_t); // the block is zeroed: the terminator is there
    }
    GlobalUnlock(block);
    return block;
}

bool DragQueryFiles(HDROP drop, std::vector<std::u16string>& paths) {
    paths.clear();
    const std::size_t size = GlobalSize(drop);
    if (size < sizeof(DROPFILES)) return false;
    const auto* bytes = static_cast<const unsigned char*>(GlobalLock(drop));
    DROPFILES header;
    std::memcpy(&header, bytes, sizeof header);
    if (header.fWide == 0 || header.pFiles < sizeof(DROPFILES) || header.pFiles > size) return false;
    std::size_t at = header.pFiles;
    std::u16string current;
    while (true) {
        if (at + sizeof(char16_t) > size) return false; // the list runs past the block
        char16_t unit;
        std::memcpy(&unit, bytes + at, sizeof unit);
        at += sizeof unit;
        if (unit != 0) {
            current.push_back(unit);
        } else if (current.empty()) {
            return true; // the second zero ends the list
        } else {
            paths.push_back(std::move(current));
            current.clear();
        }
    }
}

PIDLIST_ABSOLUTE ILCreateFromPath(const std::u16string& path) {
    const std::size_t itemBytes = sizeof(std::uint16_t) + (path.size() + 1) * sizeof(char16_t);
    if (itemBytes > 0xFFFF) return nullptr;
    auto* raw = static_cast<unsigned char*>(std::calloc(1, itemBytes + sizeof(std::uint16_t)));
    if (!raw) return nullptr;
    const auto cb = static_cast<std::uint16_t>(itemBytes);
    std::memcpy(raw, &cb, sizeof cb);
    std::memcpy(raw + sizeof cb, path.data(), path.size() * sizeof(char16_t));
    return reinterpret_cast<PIDLIST_ABSOLUTE>(raw);
}

void ILFree(PIDLIST_ABSOLUTE list) {
    std::free(list);
}

bool SHGetPathFromIDList(PCIDLIST_ABSOLUTE list, std::u16string& path) {
    path.clear();
    if (!list) return false;
    const auto* raw = reinterpret_cast<const unsigned char*>(list);
    std::uint16_t cb;
    std::memcpy(&cb, raw, sizeof cb);
    if (cb < sizeof cb + sizeof(char16_t) || (cb - sizeof cb) % sizeof(char16_t) != 0) return false;
    const std::size_t units = (cb - sizeof cb) / sizeof(char16_t);
    for (std::size_t i = 0; i < units; ++i) {
        char16_t unit;
        std::memcpy(&unit, raw + sizeof cb + i * sizeof(char16_t), sizeof unit);
        if (unit == 0) return !path.empty() && i + 1 == units;
        path.push_back(unit);
    }
    return false;
}

std::u16string Utf8ToUtf16(const std::string& text, bool* valid) {
    std::u16string out;
    out.reserve(text.size());
    bool ok = true;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        std::size_t len = 0;
        char32_t cp = 0, min = 0;
        if (c < 0x80) {
            len = 1;
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
            min = 0x10000;
        }
        bool good = len != 0 && i + len <= n;
        for (std::size_t k = 1; good && k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) good = false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (good && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) good = false;
        if (!good) {
            ok = false;
            out.push_back(static_cast<char16_t>(0xDC00 + c)); // c >= 0x80 here
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    if (valid) *valid = ok;
    return out;
}

std::string Utf16ToUtf8(const std::u16string& text, bool* valid) {
    std::string out;
    out.reserve(text.size());
    bool ok = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            ok = false;
            // A byte that was not UTF-8 comes back as that byte; other lone halves as U+FFFD.
            if (cp >= 0xDC80 && cp <= 0xDCFF) {
                out.push_back(static_cast<char>(cp - 0xDC00));
                continue;
            }
            cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
    }
    if (valid) *valid = ok;
    return out;
}

} // namespace kv
