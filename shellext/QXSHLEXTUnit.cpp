#include "shellext/QXSHLEXTUnit.h"

namespace kv::shellext {

HRESULT TContextMenu::QueryInterface(const IID& iid, void** object) {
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

// The menu itself comes with the handler's commands.
HRESULT TContextMenu::Initialize(PCIDLIST_ABSOLUTE, IDataObject*, HKEY_HANDLE) {
    return E_NOTIMPL;
}

HRESULT TContextMenu::QueryContextMenu(HMENU, UINT, UINT, UINT, UINT) {
    return E_NOTIMPL;
}

HRESULT TContextMenu::InvokeCommand(CMINVOKECOMMANDINFO*) {
    return E_NOTIMPL;
}

HRESULT TContextMenu::GetCommandString(std::uintptr_t, UINT, UINT*, char*, UINT) {
    return E_NOTIMPL;
}

} // namespace kv::shellext
