// kvzshellhost: the file manager's side of the shell extension, for scripts and tests. It
// loads the extension library, hands it a selection, a right-drag or a drop the way a file
// manager does, and prints the menu it builds or runs one of its commands. It adds no
// behaviour of its own.
//
//   kvzshellhost [--library PATH] list context -- ITEM...
//   kvzshellhost [--library PATH] invoke context OFFSET --expect-caption TEXT -- ITEM...
//   kvzshellhost [--library PATH] list dragmenu --folder DIR -- ITEM...
//   kvzshellhost [--library PATH] invoke dragmenu --folder DIR OFFSET --expect-caption TEXT -- ITEM...
//   kvzshellhost [--library PATH] drop ARCHIVE -- ITEM...
//   kvzshellhost [--library PATH] pick -- ITEM...
//
// "context" is the context menu of the selected ITEMs; "dragmenu" the menu shown when the
// ITEMs are dragged with the right mouse button onto the folder DIR. "drop" drags the ITEMs
// onto ARCHIVE and lets go.
//
// The library is the one registered for the handler's class in the registry store
// (HKCR\CLSID\{E03D3E68-0F44-3D45-B15F-BCFD8A8B4C7E}\InprocServer32 for the context menu,
// {E03D3E69-...} for the right-drag menu, {E03D3E6A-...} for the drop), or PATH; either must be
// an absolute path. Items, DIR and ARCHIVE are made absolute against the working folder (links
// are not resolved).
//
// "list" prints one JSON object a line for every menu entry, in menu order:
//   {"depth":0,"kind":"item","offset":2,"caption":"Compress To \"a.&zip\"","display":"Compress To \"a.zip\""}
// kind is "item", "separator", "popup" or "note"; offset (items only, else null) is what
// "invoke" takes; display is the caption as a menu shows it ("&&" one '&', a single '&' marks
// the access key and is not shown). A note is a line that tells something and runs nothing.
//
// An ITEM whose name is not UTF-8 or holds a line break cannot go into the selection list: it
// is left out, for every verb alike (so offsets stay the same), and the menus of "list" and
// "pick" end with a note saying how many were left out. With no ITEM left there is no menu.
//
// "invoke" builds the menu again and runs the entry at OFFSET only when its caption is still
// TEXT; otherwise it starts nothing.
//
// "pick" shows the context menu as a popup menu at the pointer and runs the entry chosen, as
// "invoke" does; a menu dismissed runs nothing. KVZSHELLHOST_PICK names the entry to choose (its
// display text) instead of asking, on the offscreen platform when there is no display.
//
// "drop" enters the archive with the drag, moves over it once and drops when the extension
// shows an effect (else leaves); it prints that effect on one line: "copy" or "none".
//
// Standard output carries only the listing or the effect; messages go to standard error.
// Exit codes: 0 done; 1 the extension refused (no menu or no entries, a changed caption, a
// refused drop, a failed command); 2 the command line or the library could not be used.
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
const CLSID kDragDropMenuClass = {
    0xE03D3E69, 0x0F44, 0x3D45, {0xB1, 0x5F, 0xBC, 0xFD, 0x8A, 0x8B, 0x4C, 0x7E}};
const CLSID kDropTargetClass = {0xE03D3E6A, 0x0F44, 0x3D45, {0xB1, 0x5F, 0xBC, 0xFD, 0x8A, 0x8B, 0x4C, 0x7E}};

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

std::string DoubleAmpersands(const std::string& text) {
    std::string out;
    for (const char ch : text) {
        out += ch;
        if (ch == '&') out += '&';
    }
    return out;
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

std::string RegisteredLibrary(const CLSID& classId) {
    try {
        TRegistry reg(KEY_READ);
        reg.SetRootKey(HKEY_CLASSES_ROOT);
        if (reg.OpenKeyReadOnly("\\CLSID\\" + GuidToString(classId) + "\\InprocServer32"))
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
         "       kvzshellhost [--library PATH] list dragmenu --folder DIR -- ITEM...\n"
         "       kvzshellhost [--library PATH] invoke dragmenu --folder DIR OFFSET --expect-caption TEXT -- "
         "ITEM...\n"
         "       kvzshellhost [--library PATH] drop ARCHIVE -- ITEM...\n"
         "       kvzshellhost [--library PATH] pick -- ITEM...");
    return 2;
}

// The command line, once read.
struct TCommand {
    std::string library;
    std::string verb;    // list, invoke, drop, pick
    std::string kind;    // context, dragmenu (list and invoke)
    std::string folder;  // the drop folder (dragmenu)
    std::string archive; // the archive dropped onto (drop)
    long wanted = -1;
    std::string expected;
    std::vector<std::string> items;
};

bool ParseCommandLine(const std::vector<std::string>& args, TCommand& c) {
    std::size_t i = 0;
    if (i + 1 < args.size() && args[i] == "--library") {
        c.library = args[i + 1];
        i += 2;
    }
    if (i >= args.size()) return false;
    c.verb = args[i++];
    if (c.verb == "drop") {
        if (i >= args.size() || args[i].empty()) return false;
        c.archive = args[i++];
    } else if (c.verb == "pick") {
        c.kind = "context";
    } else if (c.verb == "list" || c.verb == "invoke") {
        if (i >= args.size()) return false;
        c.kind = args[i++];
        if (c.kind == "dragmenu") {
            if (i + 1 >= args.size() || args[i] != "--folder" || args[i + 1].empty()) return false;
            c.folder = args[i + 1];
            i += 2;
        } else if (c.kind != "context") {
            return false;
        }
        if (c.verb == "invoke") {
            if (i + 2 >= args.size() || args[i + 1] != "--expect-caption") return false;
            char* end = nullptr;
            c.wanted = std::strtol(args[i].c_str(), &end, 10);
            if (args[i].empty() || *end != '\0' || c.wanted < 0 ||
                c.wanted > static_cast<long>(kLastId - kFirstId))
                return false;
            c.expected = args[i + 2];
            i += 3;
        }
    } else {
        return false;
    }
    if (i >= args.size() || args[i] != "--") return false;
    c.items.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    if (c.items.empty()) return false;
    for (const std::string& item : c.items)
        if (item.empty()) return false;
    return true;
}

// Whether Item can be handed to the extension: UTF-8, and one line.
bool UsableName(const std::string& item) {
    bool valid = false;
    Utf8ToUtf16(item, &valid);
    return valid && item.find_first_of("\r\n") == std::string::npos;
}

std::string LeftOutNote(std::size_t count) {
    return count == 1
               ? "1 item left out: its name is not UTF-8 or holds a line break"
               : std::to_string(count) + " items left out: their names are not UTF-8 or hold a line break";
}

// Path made absolute against the working folder (links are not resolved).
std::string Absolute(const std::string& path, const std::string& cwd) {
    return path[0] == '/' ? path : cwd + "/" + path;
}

// The menu of the context-menu or right-drag class: listed, or one entry run.
int RunMenu(IClassFactory* factory, const TCommand& c, std::vector<std::u16string> paths,
            const std::string& folder, std::size_t leftOut) {
    IShellExtInit* init = nullptr;
    const HRESULT created =
        factory->CreateInstance(nullptr, IID_IShellExtInit, reinterpret_cast<void**>(&init));
    if (FAILED(created)) {
        Fail("the menu handler could not be made");
        return 2;
    }
    IContextMenu* menuHandler = nullptr;
    init->QueryInterface(IID_IContextMenu, reinterpret_cast<void**>(&menuHandler));
    THostData data(std::move(paths));
    int rc = 0;
    HMENU root = CreatePopupMenu();
    PIDLIST_ABSOLUTE folderList = folder.empty() ? nullptr : ILCreateFromPath(Utf8ToUtf16(folder));
    if (!folder.empty() && !folderList) {
        Fail("the folder cannot be handed over");
        rc = 2;
    } else {
        HRESULT hr = init->Initialize(folderList, &data, nullptr);
        if (FAILED(hr) || !menuHandler) {
            Fail("the selection was refused");
            rc = 1;
        } else {
            hr = menuHandler->QueryContextMenu(root, 0, kFirstId, kLastId, 0);
            if (FAILED(hr) || (c.kind == "dragmenu" && hr == 0)) {
                Fail("no menu for this selection");
                rc = 1;
            }
        }
    }
    if (folderList) ILFree(folderList);
    if (rc == 0) {
        std::vector<TEntry> entries;
        Collect(root, 0, entries);
        if (leftOut > 0)
            entries.push_back({0, TMenuItemKind::String, -1, DoubleAmpersands(LeftOutNote(leftOut))});
        if (c.verb == "list") {
            for (const TEntry& e : entries) {
                const char* kind = e.kind == TMenuItemKind::Separator ? "separator"
                                   : e.kind == TMenuItemKind::Popup   ? "popup"
                                   : e.offset < 0                     ? "note"
                                                                      : "item";
                std::printf("{\"depth\":%d,\"kind\":\"%s\",\"offset\":%s,\"caption\":%s,\"display\":%s}\n",
                            e.depth, kind, e.offset < 0 ? "null" : std::to_string(e.offset).c_str(),
                            Json(e.caption).c_str(), Json(DisplayText(e.caption)).c_str());
            }
        } else {
            long wanted = c.wanted;
            std::string expected = c.expected;
            if (c.verb == "pick") {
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
            if (c.verb == "pick" && wanted < 0) {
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

// A drag of Paths onto Archive: entered, moved over once, then dropped (or left when refused).
int RunDrop(IClassFactory* factory, const std::string& archive, std::vector<std::u16string> paths) {
    IPersistFile* file = nullptr;
    if (FAILED(factory->CreateInstance(nullptr, IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
        Fail("the drop handler could not be made");
        return 2;
    }
    IDropTarget* target = nullptr;
    file->QueryInterface(IID_IDropTarget, reinterpret_cast<void**>(&target));
    THostData data(std::move(paths));
    // The host offers copy, move and link, as a file manager does for a drag of files.
    constexpr DWORD kOffered = 1 | 2 | 4;
    const POINTL point{0, 0};
    DWORD effect = kOffered;
    int rc = 0;
    if (!target || FAILED(file->Load(Utf8ToUtf16(archive).c_str(), 0))) {
        Fail("the archive was refused");
        effect = DROPEFFECT_NONE;
        rc = 1;
    } else if (FAILED(target->DragEnter(&data, 0, point, &effect))) {
        effect = DROPEFFECT_NONE;
    }
    if (target && rc == 0) {
        DWORD over = kOffered;
        target->DragOver(0, point, &over);
        if (over == DROPEFFECT_NONE || effect == DROPEFFECT_NONE) {
            effect = DROPEFFECT_NONE;
            target->DragLeave();
            Fail("the drop was refused");
            rc = 1;
        } else {
            effect = over;
            DWORD dropped = effect;
            if (FAILED(target->Drop(&data, 0, point, &dropped))) {
                Fail("the drop failed");
                rc = 1;
            }
        }
    }
    std::printf("%s\n", effect == DROPEFFECT_NONE ? "none" : effect == DROPEFFECT_COPY ? "copy" : "other");
    std::fflush(stdout);
    if (target) target->Release();
    file->Release();
    return rc;
}

} // namespace

int main(int argc, char** argv) {
    TCommand c;
    if (!ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), c)) return Usage();

    std::string cwd;
    if (std::unique_ptr<char, decltype(&std::free)> dir(getcwd(nullptr, 0), &std::free); dir) cwd = dir.get();
    std::vector<std::u16string> paths;
    std::size_t leftOut = 0;
    for (const std::string& item : c.items) {
        const std::string path = Absolute(item, cwd);
        if (!UsableName(path)) {
            ++leftOut;
            continue;
        }
        paths.push_back(Utf8ToUtf16(path));
    }
    if (paths.empty()) {
        Fail(LeftOutNote(leftOut));
        return 1;
    }

    const CLSID& classId = c.verb == "drop"       ? kDropTargetClass
                           : c.kind == "dragmenu" ? kDragDropMenuClass
                                                  : kContextMenuClass;
    std::string library = c.library.empty() ? RegisteredLibrary(classId) : c.library;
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
    if (FAILED(getClassObject(classId, IID_IClassFactory, reinterpret_cast<void**>(&factory)))) {
        Fail("the library does not offer that handler");
        return 2;
    }
    const int rc = c.verb == "drop"
                       ? RunDrop(factory, Absolute(c.archive, cwd), std::move(paths))
                       : RunMenu(factory, c, std::move(paths),
                                 c.folder.empty() ? std::string() : Absolute(c.folder, cwd), leftOut);
    factory->Release();
    return rc;
}
