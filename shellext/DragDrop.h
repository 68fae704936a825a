// The right-drag menu handler: the object the file manager makes when the user drags files
// with the right mouse button onto a folder. Its menu is not offered yet: every method of
// the menu answers E_NOTIMPL.
#pragma once

#include "platform/ShellCom.h"
#include "shellext/QXSHLEXT.h"

namespace kv::shellext {

class TDragDropContextMenu final : public IShellExtInit, public IContextMenu, private TComObject {
public:
    TDragDropContextMenu() = default;

    HRESULT QueryInterface(const IID& iid, void** object) override;
    ULONG AddRef() override { return AddRefObject(); }
    ULONG Release() override { return ReleaseObject(); }

    HRESULT Initialize(PCIDLIST_ABSOLUTE folder, IDataObject* data, HKEY_HANDLE progIdKey) override;
    HRESULT QueryContextMenu(HMENU menu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast,
                             UINT flags) override;
    HRESULT InvokeCommand(CMINVOKECOMMANDINFO* info) override;
    HRESULT GetCommandString(std::uintptr_t idCmd, UINT type, UINT* reserved, char* name, UINT size) override;
};

} // namespace kv::shellext
