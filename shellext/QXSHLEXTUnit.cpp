#include "shellext/QXSHLEXTUnit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "platform/Menus.h"
#include "platform/RarWrap.h"
#include "platform/Registry.h"
#include "platform/UserFolders.h"
#include "shellext/Bitmaps.h"
#include "shellext/ClassifyShellItem.h"
#include "shellext/FJunction.h"
#include "shellext/RegistryA.h"
#include "shellext/SEstrings.h"

namespace kv::shellext {

namespace {

// Command codes of the menu entries.
enum : int {
    cmdExtractHere = 1,
    cmdExtractToFolder = 2,
    cmdExtractTo = 3,
    cmdCompressZip = 6,
    cmdCompress7z = 7,
    cmdCompressTarGz = 8,
    cmdCompressTarBz2 = 9,
    cmdOpen = 10,
    cmdBatchZip = 11,
    cmdConvert = 12,
    cmdEmailWithOptions = 13,
    cmdEmailZip = 14,
    cmdEncrypt = 33,
    cmdCompressWithOptions = 41,
    cmdNewBackup = 44,
    cmdConfigureClouds = 60,
    cmdRecentFolder = 100,  // + slot 1..10
    cmdRecentArchive = 150, // + slot 1..10
    cmdCloud = 300,         // + account 1..10
};

constexpr int kMaxClouds = 10;

std::string FileNameOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder part of Path, up to and with its last '/'.
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool IsFolder(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsProgram(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Which options' entries have their program: the sibling tools beside the main program (none
// is shipped) and the desktop's mail program for the e-mail entries. An entry whose program is
// missing is left out of the menu rather than offered to do nothing.
std::array<bool, 17> PresentPrograms() {
    std::array<bool, 17> present;
    present.fill(true);
    const std::string main = FindMainProgram();
    const std::string tools = FolderOf(main);
    present[14] = !tools.empty() && IsProgram(tools + "kves");
    present[15] = !tools.empty() && IsProgram(tools + "kvzcloud");
    present[16] = !tools.empty() && IsProgram(tools + "kvzscript");
    present[12] = present[13] = !FindOnPath("xdg-email").empty();
    return present;
}

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string CutAtLastDot(const std::string& name) {
    const std::size_t dot = name.find_last_of('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// A value that goes between quotation marks on a command line must not end the quotes or
// the line.
bool Quotable(const std::string& text) {
    return text.find_first_of("\"\r\n") == std::string::npos;
}

// An item the list file and the programs can take: absolute, one line, valid UTF-8.
bool AcceptableItem(const std::u16string& wide, std::string& item) {
    bool valid = false;
    item = Utf16ToUtf8(wide, &valid);
    return valid && !item.empty() && item[0] == '/' && item.find_first_of("\r\n") == std::string::npos;
}

std::optional<std::int32_t> ReadInt(TRegistry& reg, const std::string& name) {
    try {
        if (reg.ValueExists(name) && reg.GetDataType(name) == TRegDataType::rdInteger)
            return reg.ReadInteger(name);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<std::string> ReadText(TRegistry& reg, const std::string& name) {
    try {
        if (reg.ValueExists(name)) {
            const TRegDataType type = reg.GetDataType(name);
            if (type == TRegDataType::rdString || type == TRegDataType::rdExpandString)
                return reg.ReadString(name);
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

const char* CloudSuffix(std::int32_t type) {
    switch (type) {
    case 0: return " (Azure)";
    case 1: return " (S3)";
    case 2: return " (DropBox)";
    case 3: return " (GoogleDrive)";
    case 4: return " (OneDrive)";
    case 5: return " (Box)";
    default: return "";
    }
}

} // namespace

std::array<TMenuOption, 17> LoadMenuOptions() {
    std::array<TMenuOption, 17> options{};
    for (int n = 1; n <= 16; ++n) {
        TMenuOption& option = options[static_cast<std::size_t>(n)];
        option.Shown = true;
        option.InSubmenu = !(n == 1 || n == 2 || n == 5 || n == 6 || n == 7 || n == 8 || n == 13);
        for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
            try {
                TRegistry reg(KEY_READ);
                reg.SetRootKey(hive);
                if (!reg.OpenKeyReadOnly(ProductKeyPath("ShellExt"))) continue;
                const auto shown = ReadInt(reg, "SOption" + std::to_string(n));
                if (!shown) continue;
                option.Shown = *shown == 1;
                const auto submenu = ReadInt(reg, "SSubmenu" + std::to_string(n));
                option.InSubmenu = !submenu || *submenu == 1;
                break;
            } catch (const std::exception&) {
            }
        }
    }
    return options;
}

TShellMenuValues ReadShellMenuValues() {
    TShellMenuValues values;
    try {
        TRegistry reg(KEY_READ);
        if (reg.OpenKeyReadOnly(ProductKeyPath("Clouds"))) {
            std::int32_t count = ReadInt(reg, "NrClouds").value_or(0);
            count = std::max(0, std::min(count, kMaxClouds));
            for (int i = 1; i <= count; ++i) {
                const std::string name = ReadText(reg, "CloudName" + std::to_string(i))
                                             .value_or(LoadResString("My Cloud ") + std::to_string(i));
                values.Clouds.push_back(
                    name + CloudSuffix(ReadInt(reg, "CloudType" + std::to_string(i)).value_or(2)));
            }
        }
    } catch (const std::exception&) {
    }
    try {
        TRegistry reg(KEY_READ);
        if (reg.OpenKeyReadOnly(ProductKeyPath("Files"))) {
            for (int n = 1; n <= 5; ++n) {
                const std::string name = "BFile" + std::to_string(n);
                if (reg.ValueExists(name + "W"))
                    values.Backups[static_cast<std::size_t>(n)] = ReadRegStringUTF8(reg, name);
            }
            for (int n = 1; n <= 10; ++n)
                values.Archives[static_cast<std::size_t>(n)] =
                    ReadText(reg, "AFile" + std::to_string(n)).value_or("");
            for (int n = 1; n <= 5; ++n)
                values.Folders[static_cast<std::size_t>(n)] =
                    ReadText(reg, "EDIR" + std::to_string(n)).value_or("");
        }
    } catch (const std::exception&) {
    }
    return values;
}

std::string CompressArchiveName(const std::vector<std::string>& items, bool firstIsFolder) {
    if (items.empty()) return {};
    std::string name = FileNameOf(items[0]);
    if (!firstIsFolder) name = CutAtLastDot(name);
    if (items.size() > 1) {
        const std::string folder = FolderOf(items[0]);
        // Items directly in the root keep the first item's name.
        if (folder.size() > 1) name = FileNameOf(folder.substr(0, folder.size() - 1));
    }
    return DoubleAmpersands(name);
}

std::string ExtractFolderName(const std::vector<std::string>& items) {
    if (items.size() > 1) return "filename/";
    if (items.empty()) return {};
    std::string name = FileNameOf(items[0]);
    const std::string lower = Lower(name);
    bool twice = IsNumberedVolumeName(name) ||
                 (lower.find(".part") != std::string::npos && lower.find(".rar") != std::string::npos);
    for (const char* ext : {".tar.gz", ".tar.bz2", ".tar.xz", ".tar.z", ".tar.bz", ".7z.001"})
        if (lower.find(ext) != std::string::npos) twice = true;
    name = CutAtLastDot(name);
    if (twice) name = CutAtLastDot(name);
    return DoubleAmpersands(name + "/");
}

HRESULT TContextMenu::Initialize(PCIDLIST_ABSOLUTE, IDataObject* data, HKEY_HANDLE) {
    return GuardedCall(
        [&]() -> HRESULT {
            BuildMenuBitmap();
            fItems.clear();
            fBuilt = false;
            std::vector<std::u16string> names;
            const HRESULT hr = ReadDroppedNames(data, kMaxSelection, names);
            if (FAILED(hr)) return hr;
            std::vector<std::string> items;
            items.reserve(names.size());
            for (const std::u16string& wide : names) {
                std::string item;
                if (!AcceptableItem(wide, item)) return E_FAIL;
                std::string target;
                if (IsMountPoint(item) && ResolveReparsePoint(item, target)) item = target;
                items.push_back(std::move(item));
            }
            fItems = std::move(items);
            return hr;
        },
        [&] { fItems.clear(); });
}

HRESULT TContextMenu::QueryContextMenu(HMENU menu, UINT indexMenu, UINT idCmdFirst, UINT idCmdLast, UINT) {
    return GuardedCall([&]() -> HRESULT {
        fBuilt = false;
        fPlacement = TMenuPlacement{};
        fPlacement.Menu = menu;
        fPlacement.IndexMenu = indexMenu;
        fPlacement.IdCmdFirst = idCmdFirst;
        fPlacement.IdCmdLast = idCmdLast;
        fMainMenu = fExtractMenu = fRecentMenu = fBackupMenu = fCloudMenu = nullptr;
        fMainCounter = fExtractCounter = fRecentCounter = fBackupCounter = fCloudCounter = 0;

        fValues = ReadShellMenuValues();
        if (!IsShellExtEnabled()) return E_FAIL;
        if (fItems.empty() || !IsMenu(menu)) return MAKE_HRESULT_SUCCESS(0);

        bool driveRoot = false;
        bool allArchives = true;
        int lastClass = sicNone;
        for (const std::string& item : fItems) {
            if (item == "/") driveRoot = true;
            lastClass = ClassifyShellItem(item);
            if (lastClass < sicReadOnly) allArchives = false;
        }
        const bool firstIsFolder = IsFolder(fItems[0]);
        fOptions = LoadMenuOptions();
        fPresent = PresentPrograms();
        fBuilt = true;
        if (allArchives) {
            BuildExtractMenu(driveRoot);
        } else if (fItems.size() > 1 || lastClass == sicNone) {
            BuildCompressMenu(driveRoot, firstIsFolder);
        }
        return MAKE_HRESULT_SUCCESS(static_cast<std::uint16_t>(fPlacement.IdCounter));
    });
}

void TContextMenu::AddCloudMenu(bool topLevel) {
    fCloudMenu = CreatePopupMenu();
    fCloudCounter = 0;
    for (std::size_t i = 0; i < fValues.Clouds.size(); ++i)
        InsertMenuOption(fPlacement, fCloudMenu, fCloudCounter, false,
                         std::to_string(i + 1) + " " + fValues.Clouds[i], cmdCloud + static_cast<int>(i) + 1);
    InsertMenuW(fCloudMenu, fCloudCounter++, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr);
    InsertMenuOption(fPlacement, fCloudMenu, fCloudCounter, false, LoadResString(sConfigureClouds),
                     cmdConfigureClouds);
    InsertSubmenuOption(fPlacement, fMainMenu, fMainCounter, topLevel, LoadResString(sSendToCloud),
                        fCloudMenu);
}

void TContextMenu::AddRecentArchivesMenu(bool topLevel) {
    fRecentMenu = CreatePopupMenu();
    fRecentCounter = 0;
    InsertMenuOption(fPlacement, fRecentMenu, fRecentCounter, false, LoadResString(sCompressWithOptions),
                     cmdCompressWithOptions);
    InsertMenuW(fRecentMenu, fRecentCounter++, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr);
    int k = 0;
    for (int n = 1; n <= 10; ++n) {
        const std::string& archive = fValues.Archives[static_cast<std::size_t>(n)];
        if (archive.empty()) continue;
        InsertMenuOption(fPlacement, fRecentMenu, fRecentCounter, false, std::to_string(++k) + " " + archive,
                         cmdRecentArchive + n);
    }
    InsertSubmenuOption(fPlacement, fMainMenu, fMainCounter, topLevel, LoadResString(sCompressToMenu),
                        fRecentMenu);
}

void TContextMenu::AddBackupMenu(bool topLevel) {
    if (!fBackupMenu) fBackupMenu = CreatePopupMenu();
    fBackupCounter = 0;
    InsertMenuOption(fPlacement, fBackupMenu, fBackupCounter, false, LoadResString(sNewBackup), cmdNewBackup);
    InsertMenuW(fBackupMenu, fBackupCounter++, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr);
    for (int n = 1; n <= 5; ++n) {
        const std::string& script = fValues.Backups[static_cast<std::size_t>(n)];
        if (!script.empty())
            InsertMenuOption(fPlacement, fBackupMenu, fBackupCounter, false, script, cmdNewBackup + n);
    }
    InsertSubmenuOption(fPlacement, fMainMenu, fMainCounter, topLevel, LoadResString(sAddToBackup),
                        fBackupMenu);
}

void TContextMenu::BuildCompressMenu(bool driveRoot, bool firstIsFolder) {
    TMenuPlacement& p = fPlacement;
    InsertMenuW(p.Menu, p.IndexMenu, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr);
    fMainMenu = CreatePopupMenu();
    const std::string name = CompressArchiveName(fItems, firstIsFolder);
    const std::string compressTo = LoadResString(sCompressTo);
    auto add = [&](int option, const std::string& caption, int code) {
        if (Option(option)) InsertMenuOption(p, fMainMenu, fMainCounter, TopLevel(option), caption, code);
    };
    if (fItems.size() == 1 && !firstIsFolder) add(9, OpenWithCaption(), cmdOpen);
    add(14, LoadResString(sEncrypt), cmdEncrypt);
    add(12, LoadResString(sCompressEmailOptions), cmdEmailWithOptions);
    if (!driveRoot) {
        add(1, compressTo + name + ".&zip\"", cmdCompressZip);
        add(13, LoadResString(sCompressEmail) + name + ".&zip\"", cmdEmailZip);
        add(2, compressTo + name + ".&7z\"", cmdCompress7z);
        add(3, compressTo + name + ".&tar.gz\"", cmdCompressTarGz);
        add(4, compressTo + name + ".&tar.bz2\"", cmdCompressTarBz2);
        if (Option(15)) AddCloudMenu(TopLevel(15));
        if (Option(5)) AddRecentArchivesMenu(TopLevel(5));
        add(10, LoadResString(sBatchZip), cmdBatchZip);
        if (Option(16)) AddBackupMenu(TopLevel(16));
    }
    UINT unused = 0;
    if (GetMenuItemCount(fMainMenu) > 0)
        InsertSubmenuOption(p, nullptr, unused, true, sProductSubmenu, fMainMenu);
    InsertMenuW(p.Menu, p.IndexMenu + p.TopCounter, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr);
}

void TContextMenu::BuildExtractMenu(bool driveRoot) {
    TMenuPlacement& p = fPlacement;
    InsertMenuW(p.Menu, p.IndexMenu, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr);
    fMainMenu = CreatePopupMenu();
    fExtractMenu = CreatePopupMenu();
    fBackupMenu = CreatePopupMenu();
    auto add = [&](int option, const std::string& caption, int code) {
        if (Option(option)) InsertMenuOption(p, fMainMenu, fMainCounter, TopLevel(option), caption, code);
    };
    if (fItems.size() == 1) add(9, OpenWithCaption(), cmdOpen);
    add(14, LoadResString(sEncrypt), cmdEncrypt);
    if (Option(8)) {
        fExtractCounter = 0;
        InsertMenuOption(p, fExtractMenu, fExtractCounter, false, LoadResString(sExtractTo), cmdExtractTo);
        InsertMenuW(fExtractMenu, fExtractCounter++, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr);
        int k = 0;
        for (int n = 1; n <= 10; ++n) {
            const std::string& folder = fValues.Folders[static_cast<std::size_t>(n)];
            if (folder.empty()) continue;
            InsertMenuOption(p, fExtractMenu, fExtractCounter, false, std::to_string(++k) + " " + folder,
                             cmdRecentFolder + n);
        }
        InsertSubmenuOption(p, fMainMenu, fMainCounter, TopLevel(8),
                            SubmenuCaption(LoadResString(sExtractTo)), fExtractMenu);
    }
    add(6, LoadResString(sExtractHere), cmdExtractHere);
    add(7, LoadResString(sExtractToFolder) + ExtractFolderName(fItems), cmdExtractToFolder);
    add(11, LoadResString(sConvert), cmdConvert);
    if (!driveRoot) {
        if (Option(15)) AddCloudMenu(TopLevel(15));
        if (Option(16)) AddBackupMenu(TopLevel(16));
        if (Option(5)) AddRecentArchivesMenu(TopLevel(5));
    }
    UINT unused = 0;
    if (GetMenuItemCount(fMainMenu) > 0)
        InsertSubmenuOption(p, nullptr, unused, true, sProductSubmenu, fMainMenu);
    InsertMenuW(p.Menu, p.IndexMenu + p.TopCounter, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr);
}

std::string TContextMenu::WriteFileList(const std::string& name) const {
    return WriteListFile(name, fItems);
}

HRESULT TContextMenu::InvokeCommand(CMINVOKECOMMANDINFO* info) {
    return GuardedCall([&]() -> HRESULT {
        if (!info) return E_INVALIDARG;
        // This object's own submenus go; the picture stays for the process.
        for (HMENU* sub : {&fMainMenu, &fExtractMenu, &fRecentMenu}) {
            if (*sub) DestroyMenu(*sub);
            *sub = nullptr;
        }
        const std::string main = FindMainProgram();
        if (main.empty() || !IsFile(main)) return S_OK;
        if (!IS_INTRESOURCE(info->lpVerb)) return E_FAIL;
        const auto offset = static_cast<UINT>(reinterpret_cast<std::uintptr_t>(info->lpVerb));
        if (!fBuilt || offset >= fPlacement.IdCounter || fItems.empty()) return E_FAIL;
        return RunCommand(fPlacement.Commands[offset], info->nShow);
    });
}

HRESULT TContextMenu::RunCommand(int code, int show) {
    const std::string main = FindMainProgram();
    const std::string tools = FolderOf(main);
    const std::string encryptionTool = tools + "kves";
    const std::string cloudTool = tools + "kvzcloud";
    const std::string scriptTool = tools + "kvzscript";
    const std::string workDir = FolderOf(fItems[0]);
    const std::string quote = "\"";

    const char* list = nullptr;
    std::string program = main;
    std::string parameters;
    std::string quoted; // the value placed between quotation marks, if any
    switch (code) {
    case cmdExtractHere: list = kMainList, parameters = "-eh"; break;
    case cmdExtractToFolder: list = kMainList, parameters = "-es"; break;
    case cmdExtractTo: list = kMainList, parameters = "-et"; break;
    case cmdCompressZip: list = kMainList, parameters = "-az"; break;
    case cmdCompress7z: list = kMainList, parameters = "-asz"; break;
    case cmdCompressTarGz: list = kMainList, parameters = "-atg"; break;
    case cmdCompressTarBz2: list = kMainList, parameters = "-atb"; break;
    case cmdOpen: quoted = fItems[0], parameters = quote + quoted + quote; break;
    case cmdBatchZip: list = kMainList, parameters = "-batchzip"; break;
    case cmdConvert: list = kMainList, parameters = "-convert"; break;
    case cmdEmailWithOptions: list = kMainList, parameters = "-ae"; break;
    case cmdEmailZip: list = kMainList, parameters = "-aze"; break;
    case cmdEncrypt:
        // The main program has no encryption switch: without the tool nothing is started.
        if (!IsFile(encryptionTool)) return S_OK;
        list = kEncryptList, program = encryptionTool, parameters = "-encrypt -classic -shell";
        break;
    case cmdCompressWithOptions: list = kMainList, parameters = "-a"; break;
    case cmdNewBackup: list = kScriptList, program = scriptTool, parameters = "/addbackup NewBackup"; break;
    case cmdConfigureClouds: program = cloudTool, parameters = "-configure"; break;
    default:
        if (code > cmdNewBackup && code <= cmdNewBackup + 5) {
            quoted = fValues.Backups[static_cast<std::size_t>(code - cmdNewBackup)];
            list = kScriptList, program = scriptTool, parameters = "/addbackup " + quote + quoted + quote;
        } else if (code > cmdRecentFolder && code <= cmdRecentFolder + 10) {
            quoted = fValues.Folders[static_cast<std::size_t>(code - cmdRecentFolder)];
            list = kMainList, parameters = " -et " + quote + quoted + quote;
        } else if (code > cmdRecentArchive && code <= cmdRecentArchive + 10) {
            quoted = fValues.Archives[static_cast<std::size_t>(code - cmdRecentArchive)];
            list = kMainList, parameters = " -a " + quote + quoted + quote;
        } else if (code > cmdCloud && code <= cmdCloud + kMaxClouds) {
            const std::string dir = SharedUserDir();
            if (dir.empty()) return E_FAIL;
            quoted = dir + "/" + kCloudList;
            list = kCloudList, program = cloudTool;
            parameters =
                "-upload  -account:" + std::to_string(code - cmdCloud) + " " + quote + quoted + quote;
        } else {
            return S_OK; // a code without a command does nothing
        }
    }
    if (!Quotable(quoted)) return E_FAIL;

    std::string written;
    if (list) {
        written = WriteFileList(list);
        if (written.empty()) return E_FAIL;
    }
    if (ShellExecuteAW(nullptr, "open", program, show, workDir, parameters) != 0) {
        if (!written.empty()) unlink(written.c_str());
        return E_FAIL;
    }
    return S_OK;
}

HRESULT TContextMenu::GetCommandString(std::uintptr_t, UINT type, UINT*, char* name, UINT size) {
    EmptyCommandString(type, name, size);
    return S_OK;
}

} // namespace kv::shellext
