/*
 * Loads the 7-Zip module at run time, keeps its exported functions in one process-wide state and
 * forwards object creation, BSTR and variant calls to them. Load builds the candidate paths and
 * TryLoad checks each one, storing the pointers only when every check has passed. Before a
 * successful Load, and again after Unload, the forwarding calls find null pointers and answer
 * E_FAIL, null or nothing. Text is converted at the border between UTF-8 and UTF-32, and the
 * property readers at the end use those conversions for the strings they return.
 */
#include "platform/SevenZipLib.h"
#include "platform/Utf8Text.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace kv::sz {

bool operator==(const GUID& a, const GUID& b) {
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
           std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

namespace {

using TCreateObject = HRESULT (*)(const GUID*, const GUID*, void**);
using TGetModuleProp = HRESULT (*)(PROPID, PROPVARIANT*);
using TSysAllocString = BSTR (*)(const wchar_t*);
using TSysAllocStringLen = BSTR (*)(const wchar_t*, std::uint32_t);
using TSysFreeString = void (*)(BSTR);
using TVariantClear = HRESULT (*)(PROPVARIANT*);

// Ids the library answers in GetModuleProp.
constexpr PROPID kModuleInterfaceType = 0; // 0: IUnknown without a virtual destructor
constexpr PROPID kModuleVersion = 1;

// A non-null handle marks the library as loaded. The function pointers are set together by TryLoad
// and cleared together by Unload, both with the lock held by their caller or themselves; the
// forwarding calls read them without the lock.
struct TLibState {
    std::mutex lock;
    void* handle = nullptr;
    std::string path;
    std::string lastError;
    std::uint32_t version = 0;
    TCreateObject createObject = nullptr;
    TSysAllocStringLen allocStringLen = nullptr;
    TSysFreeString freeString = nullptr;
    TVariantClear variantClear = nullptr;
};

TLibState& State() {
    static TLibState state;
    return state;
}

// The environment variable wins, but only as an absolute path; otherwise the folder comes from the
// running executable's link. An empty answer makes Load skip this candidate.
std::string ProgramFolder() {
    if (const char* env = std::getenv("KVZIP_PROGRAM_DIR"); env && env[0] == '/') return env;
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    // readlink writes no terminating NUL, so the string is built from the returned length.
    std::string exe(buf, static_cast<std::size_t>(n));
    const std::size_t p = exe.find_last_of('/');
    return p == std::string::npos ? std::string() : exe.substr(0, p);
}

std::string Join(std::string dir, const char* name) {
    // Stops at one character so that the root folder stays "/": "/usr/lib/" gives "/usr/lib/7z.so"
    // and "/" gives "//7z.so", which names the same file as "/7z.so".
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir + "/" + name;
}

// Tries one candidate; answers Missing when no file is there, so the next one is tried.
TLoadResult TryLoad(TLibState& s, const std::string& path) {
    // A relative path counts as Missing too, so nothing is ever loaded relative to the current
    // folder.
    if (path.empty() || path[0] != '/' || access(path.c_str(), F_OK) != 0) return TLoadResult::Missing;
    // RTLD_NOW makes unresolved functions fail here rather than in the middle of a later call;
    // RTLD_LOCAL keeps the module's symbols out of other modules' lookups.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        s.lastError = std::string("The 7-Zip library cannot be loaded: ") + dlerror();
        // NoExports also stands for a file that dlopen rejects; only the error text tells the two
        // cases apart.
        return TLoadResult::NoExports;
    }
    auto createObject = reinterpret_cast<TCreateObject>(dlsym(h, "CreateObject"));
    auto getModuleProp = reinterpret_cast<TGetModuleProp>(dlsym(h, "GetModuleProp"));
    auto allocLen = reinterpret_cast<TSysAllocStringLen>(dlsym(h, "SysAllocStringLen"));
    auto freeString = reinterpret_cast<TSysFreeString>(dlsym(h, "SysFreeString"));
    auto variantClear = reinterpret_cast<TVariantClear>(dlsym(h, "VariantClear"));
    if (!createObject || !getModuleProp || !allocLen || !freeString || !variantClear) {
        dlclose(h);
        s.lastError = "The 7-Zip library " + path + " lacks the functions this program needs";
        return TLoadResult::NoExports;
    }
    // Both answers are plain numbers: no string or variant needs freeing.
    PROPVARIANT v{};
    // The type tag is tested before the union is read. Any interface form but 0 would shift the
    // method tables, and calls would land on the wrong methods.
    if (getModuleProp(kModuleInterfaceType, &v) != S_OK || v.vt != VT_UI4 || v.ulVal != 0) {
        dlclose(h);
        s.lastError =
            "The 7-Zip library " + path + " was built with an interface form this program cannot use";
        return TLoadResult::WrongInterface;
    }
    // Reset so that the VT_UI4 left by the first question cannot pass for an answer to the second.
    v = PROPVARIANT{};
    // Versions compare as packed numbers: 25.01 is 25 * 65536 + 1 = 1638401, while 24.09 is
    // 1572873 and is refused.
    if (getModuleProp(kModuleVersion, &v) != S_OK || v.vt != VT_UI4 || v.ulVal < kMinLibraryVersion) {
        dlclose(h);
        s.lastError = "The 7-Zip library " + path + " is older than version 25.01 and is not used";
        return TLoadResult::TooOld;
    }
    // 8-bit names in archives (tar, cpio, ...) are read as UTF-8, as this system's names
    // are, whatever the process's locale says (the library would otherwise follow
    // LC_CTYPE, which is "C" until a program sets it).
    if (auto* forceUtf8 = static_cast<bool*>(dlsym(h, "g_ForceToUTF8"))) *forceUtf8 = true;
    s.handle = h;
    s.path = path;
    s.version = v.ulVal;
    s.createObject = createObject;
    s.allocStringLen = allocLen;
    s.freeString = freeString;
    s.variantClear = variantClear;
    s.lastError.clear();
    return TLoadResult::Loaded;
}

} // namespace

TLoadResult T7zLibrary::Load(const std::string& configuredDir) {
    TLibState& s = State();
    std::lock_guard guard(s.lock);
    // A later call with another folder keeps the library already loaded; Unload has to come first
    // to change it.
    if (s.handle) return TLoadResult::Loaded;
    // Stands when every candidate is Missing; TryLoad replaces it on a refusal and clears it on
    // success.
    s.lastError = "The 7-Zip library (7z.so) was not found";
    for (const std::string& dir : {configuredDir, ProgramFolder(), std::string(kPackageLibraryDir)}) {
        if (dir.empty()) continue;
        // The first library found decides: one that fails the checks is refused, not
        // silently replaced by another.
        const TLoadResult r = TryLoad(s, Join(dir, kLibraryFileName));
        if (r != TLoadResult::Missing) return r;
    }
    return TLoadResult::Missing;
}

bool T7zLibrary::IsLoaded() {
    TLibState& s = State();
    std::lock_guard guard(s.lock);
    return s.handle != nullptr;
}

// Objects, strings and variants from the library must be released before this, since their code
// and the functions that free them go away with the module. The last error text is kept.
void T7zLibrary::Unload() {
    TLibState& s = State();
    std::lock_guard guard(s.lock);
    if (s.handle) dlclose(s.handle);
    s.handle = nullptr;
    s.createObject = nullptr;
    s.allocStringLen = nullptr;
    s.freeString = nullptr;
    s.variantClear = nullptr;
    s.version = 0;
    s.path.clear();
}

std::string T7zLibrary::LastError() {
    TLibState& s = State();
    std::lock_guard guard(s.lock);
    return s.lastError;
}

// Packed as major << 16 | minor; 0 while nothing is loaded.
std::uint32_t T7zLibrary::Version() {
    return State().version;
}

std::string T7zLibrary::Path() {
    TLibState& s = State();
    std::lock_guard guard(s.lock);
    return s.path;
}

HRESULT T7zLibrary::CreateObject(const GUID& clsid, const GUID& iid, void** object) {
    if (!object) return E_INVALIDARG;
    *object = nullptr;
    TCreateObject f = State().createObject;
    if (!f) return E_FAIL;
    return f(&clsid, &iid, object);
}

// The length is passed along, so NULs inside the text do not cut it short. The caller owns the
// result and frees it with FreeString or hands it over; null when no library is loaded.
BSTR T7zLibrary::AllocString(const std::wstring& text) {
    TSysAllocStringLen f = State().allocStringLen;
    return f ? f(text.data(), static_cast<std::uint32_t>(text.size())) : nullptr;
}

BSTR T7zLibrary::AllocString(const std::string& utf8) {
    return AllocString(Utf8ToWide(utf8));
}

void T7zLibrary::FreeString(BSTR text) {
    if (!text) return;
    if (TSysFreeString f = State().freeString) f(text);
}

void T7zLibrary::ClearVariant(PROPVARIANT& value) {
    if (value.vt == VT_EMPTY) return;
    if (TVariantClear f = State().variantClear) f(&value);
    // Marked empty in any case, so a second clear, such as the one in TPropVariant's destructor,
    // does nothing.
    value.vt = VT_EMPTY;
}

namespace {

// The library's escape for a byte that is not part of valid UTF-8: U+EF80..U+EFFF.
constexpr char32_t kByteEscape = 0xEF00;

// UTF-8 to wide characters; a byte that is not valid UTF-8 becomes U+FFFD, or its escape
// when Escape is set.
std::wstring ToWide(const std::string& text, bool escape) {
    std::wstring out;
    // Enough for any input, as each character written uses up at least one byte.
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        // Starts from the invalid case, one byte long; the branches below overwrite it for a valid
        // sequence. A lone 0xE9 becomes U+EFE9 with escape, else U+FFFD.
        char32_t c = escape ? kByteEscape + b : 0xFFFD;
        std::size_t len = 1;
        if (b < 0x80) {
            c = b;
        } else if (b >= 0xC2 && b < 0xE0 && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
            // C3 A9 gives (3 << 6) | 0x29 = U+00E9. Lead bytes C0 and C1 are excluded above
            // because they could only start overlong forms.
            c = ((b & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu);
            len = 2;
        } else if (b >= 0xE0 && b < 0xF0 && i + 2 < n && (p[i + 1] & 0xC0) == 0x80 &&
                   (p[i + 2] & 0xC0) == 0x80) {
            const char32_t v = ((b & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu);
            // Refuses overlong forms and surrogates. Without escape the three bytes become a
            // single U+FFFD; with it the length stays 1, so each byte gets its own escape: ED A0
            // 80 becomes U+EFED, U+EFA0, U+EF80.
            if (v >= 0x800 && (v < 0xD800 || v >= 0xE000)) {
                c = v;
                len = 3;
            } else if (!escape) {
                len = 3;
            }
        } else if (b >= 0xF0 && b < 0xF5 && i + 3 < n && (p[i + 1] & 0xC0) == 0x80 &&
                   (p[i + 2] & 0xC0) == 0x80 && (p[i + 3] & 0xC0) == 0x80) {
            const char32_t v = ((b & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) |
                               (p[i + 3] & 0x3Fu);
            // The same scheme for four bytes, refusing overlong forms and values past the Unicode
            // range: F0 9F 98 80 gives U+1F600.
            if (v >= 0x10000 && v <= 0x10FFFF) {
                c = v;
                len = 4;
            } else if (!escape) {
                len = 4;
            }
        }
        out += static_cast<wchar_t>(c);
        i += len;
    }
    return out;
}

} // namespace

std::wstring Utf8ToWide(const std::string& text) {
    return ToWide(text, false);
}

std::wstring NameToWide(const std::string& name) {
    return ToWide(name, true);
}

std::string WideToUtf8(const wchar_t* text) {
    std::string out;
    if (!text) return out;
    for (; *text; ++text) {
        auto c = static_cast<char32_t>(*text);
        if ((c >= 0xD800 && c < 0xE000) || c > 0x10FFFF) c = 0xFFFD;
        AppendUtf8(out, c);
    }
    return out;
}

std::string WideToName(const wchar_t* text) {
    std::string out;
    if (!text) return out;
    for (; *text; ++text) {
        auto c = static_cast<char32_t>(*text);
        // Starts at 0x80, so U+EF00..U+EF7F stay ordinary characters and no ASCII byte can come
        // out of an escape. U+EFE9 gives the raw byte 0xE9, added directly because AppendUtf8
        // would encode it.
        if (c >= kByteEscape + 0x80 && c <= kByteEscape + 0xFF) {
            out += static_cast<char>(c - kByteEscape);
            continue;
        }
        if ((c >= 0xD800 && c < 0xE000) || c > 0x10FFFF) c = 0xFFFD;
        AppendUtf8(out, c);
    }
    return out;
}

std::string WideToUtf8(const std::wstring& text) {
    // Goes through the NUL-terminated form, so text after an embedded NUL is dropped.
    return WideToUtf8(text.c_str());
}

// On false, out is left untouched. Signed values are sign-extended, not refused: a VT_I4 of -1
// comes out as 2^64 - 1.
bool TPropVariant::GetUInt64(std::uint64_t& out) const {
    switch (vt) {
    case VT_UI8: out = uhVal; return true;
    case 20 /* VT_I8 */: out = static_cast<std::uint64_t>(hVal); return true;
    case VT_UI4:
    case 23 /* VT_UINT */: out = ulVal; return true;
    case 3 /* VT_I4 */:
    case 22 /* VT_INT */: out = static_cast<std::uint64_t>(static_cast<std::int64_t>(lVal)); return true;
    // Only the low 16 bits belong to the value; the cast drops the rest of the union, as the next
    // case does for 8 bits.
    case 18 /* VT_UI2 */: out = static_cast<std::uint16_t>(ulVal); return true;
    case 17 /* VT_UI1 */: out = static_cast<std::uint8_t>(ulVal); return true;
    default: return false;
    }
}

bool TPropVariant::GetBool(bool& out) const {
    if (vt != VT_BOOL) return false;
    // Any non-zero value counts as true, not just VARIANT_TRUE (-1).
    out = boolVal != VARIANT_FALSE;
    return true;
}

std::string TPropVariant::GetString() const {
    return vt == VT_BSTR ? WideToUtf8(bstrVal) : std::string();
}

// Unlike GetString, turns escaped bytes back into raw ones, so the result need not be valid UTF-8.
// Both answer an empty string for any other type.
std::string TPropVariant::GetName() const {
    return vt == VT_BSTR ? WideToName(bstrVal) : std::string();
}

} // namespace kv::sz
