#include "shellext/ServerBase.h"

#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "shellext/SEstrings.h"

namespace kv::shellext {

const CLSID CLSID_ContextMenu = {
    0xE03D3E68, 0x0F44, 0x3D45, {0xB1, 0x5F, 0xBC, 0xFD, 0x8A, 0x8B, 0x4C, 0x7E}};
const CLSID CLSID_DragDropContextMenu = {
    0xE03D3E69, 0x0F44, 0x3D45, {0xB1, 0x5F, 0xBC, 0xFD, 0x8A, 0x8B, 0x4C, 0x7E}};
const CLSID CLSID_DropTarget = {0xE03D3E6A, 0x0F44, 0x3D45, {0xB1, 0x5F, 0xBC, 0xFD, 0x8A, 0x8B, 0x4C, 0x7E}};

namespace {

std::atomic<long> gObjects{0};

std::once_flag gStarted;
std::string gModulePath;
std::string gOpenWithCaption;

std::string FindModulePath() {
    // Any address inside the library names the library's file.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&FindModulePath), &info) == 0 || !info.dli_fname) return {};
    std::string path = info.dli_fname;
    if (path.empty() || path[0] != '/') {
        // A library loaded by a relative name: its absolute form (from the folder then current).
        std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
        path = resolved ? resolved.get() : std::string();
    }
    return path;
}

} // namespace

TComObject::TComObject() {
    ++gObjects;
}

TComObject::~TComObject() {
    --gObjects;
}

ULONG TComObject::AddRefObject() {
    return ++fRefCount;
}

ULONG TComObject::ReleaseObject() {
    const ULONG left = --fRefCount;
    if (left == 0) delete this;
    return left;
}

HRESULT TMenuHandlerObject::QueryInterface(const IID& iid, void** object) {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IShellExtInit) {
        *object = static_cast<IShellExtInit*>(this);
    } else if (iid == IID_IContextMenu) {
        *object = static_cast<IContextMenu*>(this);
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

long ServerObjectCount() {
    return gObjects;
}

void LibraryStart() {
    std::call_once(gStarted, [] {
        gModulePath = FindModulePath();
        SelectLanguage(ModuleFolder());
        gOpenWithCaption = BuildOpenWithCaption();
    });
}

const std::string& ModulePath() {
    return gModulePath;
}

std::string ModuleFolder() {
    const std::size_t slash = gModulePath.find_last_of('/');
    return slash == std::string::npos ? std::string() : gModulePath.substr(0, slash + 1);
}

const std::string& OpenWithCaption() {
    return gOpenWithCaption;
}

} // namespace kv::shellext
