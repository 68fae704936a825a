// The drop handler: the object the file manager makes when files are dragged onto an
// archive. It takes drops onto a ZIP, ZIPX, 7z or TAR archive (never the archive itself) and
// hands them to the main program: the items and then the archive go into the main program's
// list file, and the program starts with the add switch of the archive's type ("-az",
// "-asz", "-at").
//
// A drag is Load (the archive), DragEnter, any number of DragOver, then DragLeave or Drop.
// Only a drag that DragEnter accepted shows the copy effect or starts anything; a refusal
// shows no effect and forgets the items.
#pragma once

#include <string>
#include <vector>

#include "platform/ShellCom.h"
#include "shellext/ServerBase.h"

namespace kv::shellext {

class TDropTarget final : public IDropTarget, public IPersistFile, private TComObject {
public:
    // The largest drop taken; a larger one is refused.
    static constexpr std::size_t kMaxFiles = 50001;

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
    // Nothing is saved under a name of its own: the answer is null.
    HRESULT GetCurFile(char16_t** fileName) override;

    const std::string& Archive() const { return ZipFile; }
    const std::vector<std::string>& Items() const { return szFile; }

private:
    void Forget();

    std::string ZipFile;             // the archive the items are dropped onto, UTF-8
    std::vector<std::string> szFile; // the dropped items, UTF-8
    bool fAccepted = false;          // DragEnter took the items
};

} // namespace kv::shellext
