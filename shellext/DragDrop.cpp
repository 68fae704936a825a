#include "shellext/DragDrop.h"

#include <unistd.h>

#include <cstring>

#include "platform/Menus.h"
#include "platform/SafePath.h"
#include "shellext/Bitmaps.h"
#include "shellext/ClassifyShellItem.h"
#include "shellext/QXSHLEXTUnit.h"
#include "shellext/RegistryA.h"
#include "shellext/SEstrings.h"

namespace kv::shellext {

namespace {

// The two commands, by their offset.
enum : int { cmdExtractHere = 0, cmdExtractToFolder = 1 };

std::string WithSlash(const std::string& folder) {
    return !folder.empty() && folder.back() == '/' ? folder : folder + '/';
}

std::string FileNameOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder that holds Folder, with its trailing '/'; the root holds itself.
std::string ParentFolder(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    const std::size_t slash = folder.find_last_of('/');
    return slash == std::string::npos ? std::string("/") : folder.substr(0, slash + 1);
}

// The target goes between quotation marks on the main program's command line: a quotation
// mark or a line break in it would change the arguments the program gets.
bool Quotable(const std::string& text) {
    return text.find_first_of("\"\r\n") == std::string::npos;
}

} // namespace

HRESULT TDragDropContextMenu::Initialize(PCIDLIST_ABSOLUTE folder, IDataObject* data, HKEY_HANDLE) {
    return GuardedCall(
        [&]() -> HRESULT {
            BuildMenuBitmap();
            szFile.clear();
            szFolder.clear();
            if (!data) return E_FAIL;
            std::u16string wide;
            if (!folder || !SHGetPathFromIDList(folder, wide)) return E_INVALIDARG;
            bool valid = false;
            std::string path = Utf16ToUtf8(wide, &valid);
            if (!valid || path.empty() || path[0] != '/') return E_INVALIDARG;
            std::vector<std::string> items;
            const HRESULT hr = TakeDroppedItems(data, kMaxFiles, items);
            if (FAILED(hr)) return hr;
            if (items.empty()) return E_FAIL;
            szFolder = std::move(path);
            szFile = std::move(items);
            return S_OK;
        },
        [&] { szFile.clear(); });
}

HRESULT TDragDropContextMenu::QueryContextMenu(HMENU menu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast,
                                               UINT flags) {
    return GuardedCall([&]() -> HRESULT {
        fPlacement = TMenuPlacement{};
        fPlacement.Menu = menu;
        fPlacement.IndexMenu = indexMenu;
        fPlacement.IdCmdFirst = idCmdFirst;
        fPlacement.IdCmdLast = idCmdLast;
        fPlacement.TopCounter = 0;
        const std::array<TMenuOption, 17> options = LoadMenuOptions();
        if (!IsShellExtEnabled() || flags != 0 || szFile.empty() || !IsMenu(menu))
            return MAKE_HRESULT_SUCCESS(0);
        for (const std::string& item : szFile)
            if (ClassifyShellItem(item) < sicReadOnly) return MAKE_HRESULT_SUCCESS(0);

        HMENU popup = CreatePopupMenu();
        UINT popupCounter = 0;
        InsertMenuOption(fPlacement, popup, popupCounter, !options[6].InSubmenu, LoadResString(sExtractHere),
                         cmdExtractHere);
        std::string target = WithSlash(szFolder);
        target += szFile.size() == 1 ? ExtractSubfolderName(FileNameOf(szFile[0])) : std::string("filename/");
        target = ShortenMenuPath(target);
        if (szFile.size() > 1) target += '/';
        InsertMenuOption(fPlacement, popup, popupCounter, !options[7].InSubmenu,
                         LoadResString(sExtractToFolder) + DoubleAmpersands(target), cmdExtractToFolder);
        UINT unused = 0;
        if (GetMenuItemCount(popup) == 0 ||
            !InsertSubmenuOption(fPlacement, nullptr, unused, true, sProductSubmenu, popup))
            DestroyMenu(popup);
        if (fPlacement.TopCounter > 0)
            InsertMenuW(menu, indexMenu + fPlacement.TopCounter, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr);
        return MAKE_HRESULT_SUCCESS(static_cast<std::uint16_t>(fPlacement.IdCounter));
    });
}

std::string TDragDropContextMenu::WriteCE(const std::string& name) const {
    return WriteListFile(name, szFile);
}

HRESULT TDragDropContextMenu::InvokeCommand(CMINVOKECOMMANDINFO* info) {
    return GuardedCall([&]() -> HRESULT {
        if (!info) return E_INVALIDARG;
        if (!IS_INTRESOURCE(info->lpVerb)) return E_FAIL;
        const auto offset = static_cast<UINT>(reinterpret_cast<std::uintptr_t>(info->lpVerb));
        if (offset > cmdExtractToFolder || szFile.empty()) return E_FAIL;
        const std::string main = FindMainProgram();
        if (main.empty()) return S_OK;

        std::string target = WithSlash(szFolder);
        if (offset == cmdExtractToFolder) {
            target += ExtractSubfolderName(FileNameOf(szFile[0])) + "/";
            if (!FolderLiesInside(szFolder, target)) return E_FAIL;
        }
        if (!Quotable(target)) return E_FAIL;
        const std::string parameters = (offset == cmdExtractHere ? "-eh \"" : "-es \"") + target + "\"";
        const std::string written = WriteCE(kMainList);
        if (written.empty()) return E_FAIL;
        if (ShellExecuteAW(nullptr, "open", main, info->nShow, ParentFolder(szFolder), parameters) != 0) {
            unlink(written.c_str());
            return E_FAIL;
        }
        return S_OK;
    });
}

HRESULT TDragDropContextMenu::GetCommandString(std::uintptr_t, UINT type, UINT*, char* name, UINT size) {
    EmptyCommandString(type, name, size);
    return S_OK;
}

} // namespace kv::shellext
