// The part of the in-process server that every object of the library shares: the class ids,
// the reference count and the count of live objects, and the start of the library (the
// language and the open entry's caption), which runs once, at the first call of any export.
// It includes no other unit of the library, so the objects reach it without reaching the
// server (shellext/QXSHLEXT.h), which creates them.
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

// Live objects; DllCanUnloadNow answers S_OK only when they and the server locks are 0.
long ServerObjectCount();

// Runs the library's start once (later calls return at once).
void LibraryStart();
// The library's own file, absolute; its folder ends in '/'.
const std::string& ModulePath();
std::string ModuleFolder();
// The open entry's caption set at the start ("Open with &Kavelin ZIP" in English).
const std::string& OpenWithCaption();

} // namespace kv::shellext
