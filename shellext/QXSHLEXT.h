// The shell-extension library as an in-process server: its three classes and their class
// factories, the count of live objects and server locks, registration in the class root of
// the registry store, and the start of the library (the language and the open entry's
// caption), which runs once, at the first call of any export.
//
// The four exports (DllGetClassObject, DllCanUnloadNow, DllRegisterServer,
// DllUnregisterServer) are the library's only visible symbols.
#pragma once

#include <atomic>
#include <string>

#include "platform/ShellCom.h"

namespace kv::shellext {

// {E03D3E68-0F44-3D45-B15F-BCFD8A8B4C7E} and the two that follow.
extern const CLSID CLSID_ContextMenu;
extern const CLSID CLSID_DragDropContextMenu;
extern const CLSID CLSID_DropTarget;

// The part every object of the server shares: its reference count, and its place in the
// server's count of live objects. An object starts with one reference and deletes itself
// when the last is released.
class TComObject {
public:
    TComObject();
    virtual ~TComObject();
    TComObject(const TComObject&) = delete;
    TComObject& operator=(const TComObject&) = delete;

protected:
    ULONG AddRefObject();
    ULONG ReleaseObject();

private:
    std::atomic<ULONG> fRefCount{1};
};

// The menu handlers (the context menu and the right-drag menu) are each a shell-extension
// init and a context menu; this is their IUnknown.
class TMenuHandlerObject : public IShellExtInit, public IContextMenu, private TComObject {
public:
    HRESULT QueryInterface(const IID& iid, void** object) override;
    ULONG AddRef() override { return AddRefObject(); }
    ULONG Release() override { return ReleaseObject(); }
};

// Live objects and server locks; DllCanUnloadNow answers S_OK only when both are 0.
long ServerObjectCount();
long ServerLockCount();

// Runs the library's start once (later calls return at once).
void LibraryStart();
// The library's own file, absolute; its folder ends in '/'.
const std::string& ModulePath();
std::string ModuleFolder();
// The open entry's caption set at the start ("Open with &Kavelin ZIP" in English).
const std::string& OpenWithCaption();

// Writes (or removes) the registration of the three classes for the library at LibraryPath.
HRESULT RegisterServer(const std::string& libraryPath);
HRESULT UnregisterServer();

} // namespace kv::shellext

extern "C" {
kv::HRESULT DllGetClassObject(const kv::CLSID& classId, const kv::IID& iid, void** object);
kv::HRESULT DllCanUnloadNow();
kv::HRESULT DllRegisterServer();
kv::HRESULT DllUnregisterServer();
}
