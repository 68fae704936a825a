// The context-menu handler: the object the file manager makes when the user right-clicks
// files or folders. It takes the selection, decides between compress and extract commands,
// builds the entries and submenus the user's shell-menu options allow, and on a choice
// writes the selection list and starts the main program or a sibling tool.
//
// Every object keeps its own selection, menu and command table: a command always acts on
// the selection of the object that built the menu.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "platform/ShellCom.h"
#include "shellext/FProc.h"
#include "shellext/ServerBase.h"

namespace kv::shellext {

// The largest selection a menu is offered for.
inline constexpr std::size_t kMaxSelection = 100001;

// One shell-menu option: whether it is shown, and whether it goes into the submenu.
struct TMenuOption {
    bool Shown = true;
    bool InSubmenu = true;
};
// Options 1 to 16 (index 0 unused): the machine's ShellExt key, then the user's.
std::array<TMenuOption, 17> LoadMenuOptions();

// What the registry holds for the menu.
struct TShellMenuValues {
    std::vector<std::string> Clouds;      // display names of the cloud accounts (at most 10)
    std::array<std::string, 6> Backups;   // backup scripts 1..5
    std::array<std::string, 11> Archives; // recent archives 1..10
    std::array<std::string, 11> Folders;  // recent extraction folders 1..10 (6..10 stay empty)
};
// Reads the values of the user's hive, each on its own: a missing or unreadable value takes
// its default and the others are still read.
TShellMenuValues ReadShellMenuValues();

// The archive name of the compress captions, and the folder name of the extract-to caption.
std::string CompressArchiveName(const std::vector<std::string>& items, bool firstIsFolder);
std::string ExtractFolderName(const std::vector<std::string>& items);

class TContextMenu final : public TMenuHandlerObject {
public:
    TContextMenu() = default;
    ~TContextMenu() override = default;

    HRESULT Initialize(PCIDLIST_ABSOLUTE folder, IDataObject* data, HKEY_HANDLE progIdKey) override;
    HRESULT QueryContextMenu(HMENU menu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast,
                             UINT flags) override;
    HRESULT InvokeCommand(CMINVOKECOMMANDINFO* info) override;
    HRESULT GetCommandString(std::uintptr_t idCmd, UINT type, UINT* reserved, char* name, UINT size) override;

    // The selection as it was taken (UTF-8, mount points resolved).
    const std::vector<std::string>& Selection() const { return fItems; }
    // Writes the selection into the list file Name; answers its path (empty on failure).
    std::string WriteFileList(const std::string& name) const;

private:
    void BuildCompressMenu(bool driveRoot, bool firstIsFolder);
    void BuildExtractMenu(bool driveRoot);
    void AddCloudMenu(bool topLevel);
    void AddRecentArchivesMenu(bool topLevel);
    void AddBackupMenu(bool topLevel);
    // Shown: the user's option, and for an entry of an outside program, that program there.
    bool Option(int n) const {
        return fOptions[static_cast<std::size_t>(n)].Shown && fPresent[static_cast<std::size_t>(n)];
    }
    bool TopLevel(int n) const { return !fOptions[static_cast<std::size_t>(n)].InSubmenu; }
    HRESULT RunCommand(int code, int show);

    std::vector<std::string> fItems;
    TShellMenuValues fValues;
    std::array<TMenuOption, 17> fOptions{};
    std::array<bool, 17> fPresent{};
    TMenuPlacement fPlacement;
    bool fBuilt = false;
    HMENU fMainMenu = nullptr;
    HMENU fExtractMenu = nullptr;
    HMENU fRecentMenu = nullptr;
    HMENU fBackupMenu = nullptr;
    HMENU fCloudMenu = nullptr;
    UINT fMainCounter = 0;
    UINT fExtractCounter = 0;
    UINT fRecentCounter = 0;
    UINT fBackupCounter = 0;
    UINT fCloudCounter = 0;
};

} // namespace kv::shellext
