// kvzshellhost: the file manager's side of the shell extension, for scripts and tests. It
// loads the extension library, hands it a selection the way a file manager does, and prints
// the menu it builds or runs one of its commands. It adds no behaviour of its own.
//
//   kvzshellhost [--library PATH] list context -- ITEM...
//   kvzshellhost [--library PATH] invoke context OFFSET --expect-caption TEXT -- ITEM...
//   kvzshellhost [--library PATH] pick -- ITEM...
//
// The library is the one registered for the context-menu class in the registry store
// (HKCR\CLSID\{E03D3E68-0F44-3D45-B15F-BCFD8A8B4C7E}\InprocServer32), or PATH; either must be
// an absolute path. Items are made absolute against the working folder (links are not
// resolved).
//
// "list" prints one JSON object a line for every menu entry, in menu order:
//   {"depth":0,"kind":"item","offset":2,"caption":"Compress To \"a.&zip\"","display":"Compress To \"a.zip\""}
// kind is "item", "separator" or "popup"; offset (items only, else null) is what "invoke"
// takes; display is the caption as a menu shows it ("&&" one '&', a single '&' marks the
// access key and is not shown).
//
// "invoke" builds the menu again and runs the entry at OFFSET only when its caption is still
// TEXT; otherwise it starts nothing.
//
// "pick" shows the context menu as a popup menu at the pointer and runs the entry chosen, as
// "invoke" does; a menu dismissed runs nothing. KVZSHELLHOST_PICK names the entry to choose (its
// display text) instead of asking, on the offscreen platform when there is no display.
//
// Standard output carries only the listing; messages go to standard error. Exit codes: 0
// done; 1 the extension refused (no menu, a changed caption, a failed command); 2 the command
// line or the library could not be used.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/Menus.h"
#include "platform/Registry.h"
#include "platform/ShellCom.h"
#include "shellext/host/HostPick.h"

using namespace kv;

namespace {

constexpr UINT kFirstId = 1;
constexpr UINT kLastId = 0x7FFF;
const CLSID kContextMenuClass = {
    0xE03D3E68, 0x0F44, 0x3D45, {0xB1, 0x5F, 0xBC, 0xFD, 0x8A, 0x8B, 0x4C, 0x7E}};

void Fail(const std::string& text) {
    std::fprintf(stderr, "kvzshellhost: %s\n", text.c_str());
}

// The selection as a data object offering the file-drop format.
class THostData final : public IDataObject {
public:
    explicit THostData(std::vector<std::u16string> paths) : fPaths(std::move(paths)) {}

    HRESULT QueryInterface(const IID& iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IDataObject) {
            *object = static_cast<IDataObject*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Lives on the host's stack; the count is kept for the extension's sake only.
    ULONG AddRef() override { return ++fRefs; }
    ULONG Release() override { return --fRefs; }

    HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) override {
        if (!format || !medium) return E_POINTER;
        if (QueryGetData(format) != S_OK) return DV_E_FORMATETC;
        medium->tymed = TYMED_HGLOBAL;
        medium->pUnkForRelease = nullptr;
        medium->hGlobal = MakeHDrop(fPaths);
        return medium->hGlobal ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT QueryGetData(FORMATETC* format) override {
        if (!format) return E_POINTER;
        return format->cfFormat == CF_HDROP && (format->tymed & TYMED_HGLOBAL) ? S_OK : DV_E_FORMATETC;
    }

private:
    std::vector<std::u16string> fPaths;
    ULONG fRefs = 1;
};

std::string Json(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string DisplayText(const std::string& caption) {
    std::string out;
    for (std::size_t i = 0; i < caption.size(); ++i) {
        if (caption[i] != '&') {
            out += caption[i];
        } else if (i + 1 < caption.size() && caption[i + 1] == '&') {
            out += '&'; // "&&" shows one; a single '&' only marks the next character
            ++i;
        }
    }
    return out;
}

struct TEntry {
    int depth;
    TMenuItemKind kind;
    long offset; // -1: none
    std::string caption;
};

void Collect(HMENU menu, int depth, std::vector<TEntry>& out) {
    const int count = GetMenuItemCount(menu);
    for (int i = 0; i < count; ++i) {
        TMenuItem item;
        if (!GetMenuItem(menu, static_cast<UINT>(i), item)) continue;
        const long offset = item.Kind == TMenuItemKind::String ? static_cast<long>(item.Id) - kFirstId : -1;
        out.push_back({depth, item.Kind, offset, Utf16ToUtf8(item.Text)});
        if (item.Kind == TMenuItemKind::Popup) Collect(item.Popup, depth + 1, out);
    }
}

std::string RegisteredLibrary() {
    try {
        TRegistry reg(KEY_READ);
        reg.SetRootKey(HKEY_CLASSES_ROOT);
        if (reg.OpenKeyReadOnly("\\CLSID\\" + GuidToString(kContextMenuClass) + "\\InprocServer32"))
            return reg.ReadString("");
    } catch (const std::exception&) {
    }
    return {};
}

// The loaded library; unloaded last.
struct TLibrary {
    void* handle = nullptr;
    ~TLibrary() {
        if (handle) dlclose(handle);
    }
};

int Usage() {
    Fail("usage: kvzshellhost [--library PATH] list context -- ITEM...\n"
         "       kvzshellhost [--library PATH] invoke context OFFSET --expect-caption TEXT -- ITEM...\n"
         "       kvzshellhost [--library PATH] pick -- ITEM...");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::size_t i = 0;
    std::string library;
    if (i + 1 < args.size() && args[i] == "--library") {
        library = args[i + 1];
        i += 2;
    }
    std::string verb;
    if (i < args.size() && args[i] == "pick") {
        verb = args[i++];
    } else {
        if (i + 1 >= args.size() || args[i + 1] != "context") return Usage();
        verb = args[i];
        i += 2;
    }
    long wanted = -1;
    std::string expected;
    if (verb == "invoke") {
        if (i + 2 >= args.size() || args[i + 1] != "--expect-caption") return Usage();
        char* end = nullptr;
        wanted = std::strtol(args[i].c_str(), &end, 10);
        if (args[i].empty() || *end != '\0' || wanted < 0 || wanted > static_cast<long>(kLastId - kFirstId))
            return Usage();
        expected = args[i + 2];
        i += 3;
    } else if (verb != "list" && verb != "pick") {
        return Usage();
    }
    if (i >= args.size() || args[i] != "--") return Usage();
    std::vector<std::string> items(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    if (items.empty()) return Usage();

    std::string cwd;
    if (std::unique_ptr<char, decltype(&std::free)> dir(getcwd(nullptr, 0), &std::free); dir) cwd = dir.get();
    std::vector<std::u16string> paths;
    for (const std::string& item : items) {
        if (item.empty()) return Usage();
        paths.push_back(Utf8ToUtf16(item[0] == '/' ? item : cwd + "/" + item));
    }

    if (library.empty()) library = RegisteredLibrary();
    if (library.empty() || library[0] != '/') {
        Fail(library.empty() ? "the shell extension is not registered" : "the library path is not absolute");
        return 2;
    }
    TLibrary lib;
    lib.handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib.handle) {
        Fail("cannot load " + library);
        return 2;
    }
    auto getClassObject = reinterpret_cast<TDllGetClassObject>(dlsym(lib.handle, "DllGetClassObject"));
    if (!getClassObject) {
        Fail(library + " is no shell extension");
        return 2;
    }

    IClassFactory* factory = nullptr;
    if (FAILED(getClassObject(kContextMenuClass, IID_IClassFactory, reinterpret_cast<void**>(&factory)))) {
        Fail("the library offers no context menu");
        return 2;
    }
    IShellExtInit* init = nullptr;
    const HRESULT created =
        factory->CreateInstance(nullptr, IID_IShellExtInit, reinterpret_cast<void**>(&init));
    factory->Release();
    if (FAILED(created)) {
        Fail("the context menu could not be made");
        return 2;
    }
    IContextMenu* menuHandler = nullptr;
    init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&menuHandler));
    THostData data(std::move(paths));
    int rc = 0;
    HMENU root = CreatePopupMenu();
    HRESULT hr = init->Initialize(nullptr, &data, nullptr);
    if (FAILED(hr) || !menuHandler) {
        Fail("the selection was refused");
        rc = 1;
    } else {
        hr = menuHandler->QueryContextMenu(root, 0, kFirstId, kLastId, 0);
        if (FAILED(hr)) {
            Fail("no menu for this selection");
            rc = 1;
        }
    }
    if (rc == 0) {
        std::vector<TEntry> entries;
        Collect(root, 0, entries);
        if (verb == "list") {
            for (const TEntry& e : entries) {
                const char* kind = e.kind == TMenuItemKind::Separator ? "separator"
                                   : e.kind == TMenuItemKind::Popup   ? "popup"
                                                                      : "item";
                std::printf("{\"depth\":%d,\"kind\":\"%s\",\"offset\":%s,\"caption\":%s,\"display\":%s}\n",
                            e.depth, kind, e.offset < 0 ? "null" : std::to_string(e.offset).c_str(),
                            Json(e.caption).c_str(), Json(DisplayText(e.caption)).c_str());
            }
        } else {
            if (verb == "pick") {
                std::vector<THostMenuEntry> shown;
                for (const TEntry& e : entries)
                    shown.push_back({e.depth, e.kind == TMenuItemKind::Popup,
                                     e.kind == TMenuItemKind::Separator, e.offset, e.caption,
                                     DisplayText(e.caption)});
                std::string error;
                switch (PickMenuEntry(shown, wanted, error)) {
                case TPickResult::prChosen:
                    for (const TEntry& e : entries)
                        if (e.offset == wanted) expected = e.caption;
                    break;
                case TPickResult::prDismissed: wanted = -1; break;
                case TPickResult::prFailed:
                    Fail(error);
                    wanted = -1;
                    rc = 2;
                    break;
                }
            }
            const TEntry* found = nullptr;
            for (const TEntry& e : entries)
                if (e.offset == wanted) found = &e;
            if (verb == "pick" && wanted < 0) {
                // Nothing chosen: nothing to run.
            } else if (!found || found->caption != expected) {
                Fail("the entry at that offset is no longer \"" + expected + "\": nothing was started");
                rc = 1;
            } else {
                CMINVOKECOMMANDINFO info{};
                info.cbSize = sizeof info;
                info.lpVerb = MAKEINTRESOURCE(static_cast<UINT>(wanted));
                info.nShow = 1;
                if (FAILED(menuHandler->InvokeCommand(&info))) {
                    Fail("the command failed");
                    rc = 1;
                }
            }
        }
    }
    std::fflush(stdout);
    // The menu goes before the object and the library that put popups into it.
    DestroyMenu(root);
    if (menuHandler) menuHandler->Release();
    init->Release();
    return rc;
}
