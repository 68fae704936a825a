#include "shellext/Drop.h"

namespace kv::shellext {

HRESULT TDropTarget::QueryInterface(const IID& iid, void** object) {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDropTarget) {
        *object = static_cast<IDropTarget*>(this);
    } else if (iid == IID_IPersistFile || iid == IID_IPersist) {
        *object = static_cast<IPersistFile*>(this);
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

HRESULT TDropTarget::DragEnter(IDataObject*, DWORD, POINTL, DWORD* effect) {
    if (effect) *effect = DROPEFFECT_NONE;
    return S_OK;
}

HRESULT TDropTarget::DragOver(DWORD, POINTL, DWORD* effect) {
    if (effect) *effect = DROPEFFECT_NONE;
    return S_OK;
}

HRESULT TDropTarget::DragLeave() {
    return S_OK;
}

HRESULT TDropTarget::Drop(IDataObject*, DWORD, POINTL, DWORD* effect) {
    if (effect) *effect = DROPEFFECT_NONE;
    return E_NOTIMPL;
}

HRESULT TDropTarget::GetClassID(CLSID* classId) {
    if (!classId) return E_POINTER;
    *classId = CLSID_DropTarget;
    return S_OK;
}

HRESULT TDropTarget::IsDirty() {
    return S_FALSE;
}

HRESULT TDropTarget::Load(const char16_t*, DWORD) {
    return E_NOTIMPL;
}

HRESULT TDropTarget::Save(const char16_t*, BOOL) {
    return E_NOTIMPL;
}

HRESULT TDropTarget::SaveCompleted(const char16_t*) {
    return E_NOTIMPL;
}

HRESULT TDropTarget::GetCurFile(char16_t** fileName) {
    if (fileName) *fileName = nullptr;
    return E_NOTIMPL;
}

} // namespace kv::shellext
