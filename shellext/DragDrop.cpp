#include "shellext/DragDrop.h"

namespace kv::shellext {

HRESULT TDragDropContextMenu::QueryInterface(const IID& iid, void** object) {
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

HRESULT TDragDropContextMenu::Initialize(PCIDLIST_ABSOLUTE, IDataObject*, HKEY_HANDLE) {
    return E_NOTIMPL;
}

HRESULT TDragDropContextMenu::QueryContextMenu(HMENU, UINT, UINT, UINT, UINT) {
    return E_NOTIMPL;
}

HRESULT TDragDropContextMenu::InvokeCommand(CMINVOKECOMMANDINFO*) {
    return E_NOTIMPL;
}

HRESULT TDragDropContextMenu::GetCommandString(std::uintptr_t, UINT, UINT*, char*, UINT) {
    return E_NOTIMPL;
}

} // namespace kv::shellext
