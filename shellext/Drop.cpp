#include "shellext/Drop.h"

#include <sys/stat.h>
#include <unistd.h>

#include "shellext/ClassifyShellItem.h"
#include "shellext/FProc.h"

namespace kv::shellext {

namespace {

// Shows the program's window the usual way.
constexpr int kShowNormal = 1;

std::string FoldCase(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The add switch for the archive's type.
std::string AddSwitch(const std::string& archive) {
    const std::string name = FoldCase(archive.substr(archive.find_last_of('/') + 1));
    const std::size_t dot = name.find_last_of('.');
    return AddSwitchOf(dot == std::string::npos ? std::string() : name.substr(dot));
}

} // namespace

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

void TDropTarget::Forget() {
    szFile.clear();
    fAccepted = false;
}

HRESULT TDropTarget::DragEnter(IDataObject* data, DWORD, POINTL, DWORD* effect) {
    return GuardedCall(
        [&]() -> HRESULT {
            Forget();
            if (effect) *effect = DROPEFFECT_NONE;
            // The archive must be one the list file can name and the program can add to.
            if (ZipFile.empty() || ZipFile[0] != '/' || ZipFile.find_first_of("\r\n") != std::string::npos ||
                ClassifyShellItem(ZipFile) != sicWritable)
                return E_FAIL;
            if (!data) return E_FAIL;
            std::vector<std::string> items;
            const HRESULT hr = TakeDroppedItems(data, kMaxFiles, items);
            if (FAILED(hr)) return hr;
            if (items.empty()) return E_FAIL;

            // The archive dropped onto itself: by name (letters in either case), or as the same file
            // under another name (a link, a hard link, another path).
            const std::string archive = FoldCase(ZipFile);
            struct stat target {};
            const bool haveTarget = stat(ZipFile.c_str(), &target) == 0;
            for (const std::string& item : items) {
                if (FoldCase(item) == archive) return E_FAIL;
                struct stat st {};
                if (haveTarget && stat(item.c_str(), &st) == 0 && st.st_dev == target.st_dev &&
                    st.st_ino == target.st_ino)
                    return E_FAIL;
            }
            szFile = std::move(items);
            fAccepted = true;
            if (effect) *effect = DROPEFFECT_COPY;
            return S_OK;
        },
        [&] { Forget(); });
}

HRESULT TDropTarget::DragOver(DWORD, POINTL, DWORD* effect) {
    if (effect) *effect = fAccepted ? DROPEFFECT_COPY : DROPEFFECT_NONE;
    return S_OK;
}

HRESULT TDropTarget::DragLeave() {
    Forget();
    return S_OK;
}

HRESULT TDropTarget::Drop(IDataObject*, DWORD, POINTL, DWORD* effect) {
    return GuardedCall(
        [&]() -> HRESULT {
            if (effect) *effect = DROPEFFECT_NONE;
            if (!fAccepted) return E_FAIL;
            const std::vector<std::string> items = std::move(szFile);
            Forget();
            const std::string main = FindMainProgram();
            if (main.empty()) return S_OK;
            const std::string written = WriteListFile(kMainList, items, &ZipFile);
            if (written.empty()) return E_FAIL;
            if (ShellExecuteAW(nullptr, "open", main, kShowNormal, FolderOf(items[0]), AddSwitch(ZipFile)) !=
                0) {
                unlink(written.c_str());
                return E_FAIL;
            }
            return S_OK;
        },
        [&] { Forget(); });
}

HRESULT TDropTarget::GetClassID(CLSID* classId) {
    if (!classId) return E_POINTER;
    *classId = CLSID_DropTarget;
    return S_OK;
}

HRESULT TDropTarget::IsDirty() {
    return S_OK;
}

HRESULT TDropTarget::Load(const char16_t* fileName, DWORD) {
    return GuardedCall([&]() -> HRESULT {
        Forget();
        ZipFile.clear();
        if (!fileName) return E_POINTER;
        bool valid = false;
        std::string name = Utf16ToUtf8(std::u16string(fileName), &valid);
        if (!valid) return E_INVALIDARG;
        ZipFile = std::move(name);
        return S_OK;
    });
}

HRESULT TDropTarget::Save(const char16_t*, BOOL) {
    return S_OK;
}

HRESULT TDropTarget::SaveCompleted(const char16_t*) {
    return S_OK;
}

HRESULT TDropTarget::GetCurFile(char16_t** fileName) {
    if (fileName) *fileName = nullptr;
    return S_OK;
}

} // namespace kv::shellext
