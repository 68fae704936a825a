// The right-drag menu handler: the object the file manager makes when the user drags files
// with the right mouse button onto a folder. When every dragged item is an archive it offers
// two commands in the drop menu: extract the archives into the drop folder ("-eh"), or into a
// folder named after the first archive inside it ("-es"). A command writes the items into
// the main program's list file and starts the main program with the switch and the target.
#pragma once

#include <string>
#include <vector>

#include "platform/ShellCom.h"
#include "shellext/FProc.h"
#include "shellext/ServerBase.h"

namespace kv::shellext {

class TDragDropContextMenu final : public TMenuHandlerObject {
public:
    // The largest drag taken; a larger one is refused.
    static constexpr std::size_t kMaxFiles = 50001;

    TDragDropContextMenu() = default;

    // Takes the drop folder from Folder and the dragged items from Data. A null or unusable
    // folder gives E_INVALIDARG; no items, too many or an item that cannot be listed E_FAIL.
    HRESULT Initialize(PCIDLIST_ABSOLUTE folder, IDataObject* data, HKEY_HANDLE progIdKey) override;
    // Adds the two extract entries (offsets 0 and 1) for a normal menu (Flags 0) when the
    // shell menu is on and every item is an archive; answers the number of commands added.
    HRESULT QueryContextMenu(HMENU menu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast,
                             UINT flags) override;
    HRESULT InvokeCommand(CMINVOKECOMMANDINFO* info) override;
    // There is no verb or help text: the buffer gets an empty text.
    HRESULT GetCommandString(std::uintptr_t idCmd, UINT type, UINT* reserved, char* name, UINT size) override;

    // Writes the dragged items into the list file Name; answers its path (empty on failure).
    std::string WriteCE(const std::string& name) const;

    const std::vector<std::string>& Items() const { return szFile; }
    const std::string& Folder() const { return szFolder; }

private:
    std::vector<std::string> szFile; // the dragged items, UTF-8
    std::string szFolder;            // the folder they were dropped on
    TMenuPlacement fPlacement;
};

} // namespace kv::shellext
