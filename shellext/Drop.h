// The drop handler: the object the file manager makes when files are dragged onto an
// archive. Drops are not taken yet: the drag answers "no drop" and the rest E_NOTIMPL.
#pragma once

#include "platform/ShellCom.h"
#include "shellext/QXSHLEXT.h"

namespace kv::shellext {

class TDropTarget final : public IDropTarget, public IPersistFile, private TComObject {
public:
    TDropTarget() = default;

    HRESULT QueryInterface(const IID& iid, void** object) override;
    ULONG AddRef() override { return AddRefObject(); }
    ULONG Release() override { return ReleaseObject(); }

    HRESULT DragEnter(IDataObject* data, DWORD keyState, POINTL point, DWORD* effect) override;
    HRESULT DragOver(DWORD keyState, POINTL point, DWORD* effect) override;
    HRESULT DragLeave() override;
    HRESULT Drop(IDataObject* data, DWORD keyState, POINTL point, DWORD* effect) override;

    HRESULT GetClassID(CLSID* classId) override;
    HRESULT IsDirty() override;
    HRESULT Load(const char16_t* fileName, DWORD mode) override;
    HRESULT Save(const char16_t* fileName, BOOL remember) override;
    HRESULT SaveCompleted(const char16_t* fileName) override;
    HRESULT GetCurFile(char16_t** fileName) override;
};

} // namespace kv::shellext
