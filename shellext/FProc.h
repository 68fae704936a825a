// Helpers of the shell menus: shortening and escaping captions, placing command entries and
// submenus, the selection list files, and starting programs.
#pragma once

#include <array>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "platform/Menus.h"
#include "platform/ShellCom.h"

namespace kv::shellext {

// The body of a method the file manager calls: no exception leaves it. Running out of memory
// answers E_OUTOFMEMORY, any other failure E_UNEXPECTED, each after OnFailure (which puts the
// object back in its empty state where it keeps one).
template <class F, class G>
HRESULT GuardedCall(F body, G onFailure) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        onFailure();
        return E_OUTOFMEMORY;
    } catch (...) {
        onFailure();
        return E_UNEXPECTED;
    }
}

template <class F>
HRESULT GuardedCall(F body) {
    return GuardedCall(body, [] {});
}

// Path shortened for a caption: with more than four '/'-separated parts, every part but the
// last is cut to its first three characters followed by "..." when it is longer. Characters
// are code points. "/home/someone/Documents/out/backup" gives "/hom.../som.../Doc.../out/backup";
// a trailing '/' is dropped unless the result is "/".
std::string ShortenMenuPath(const std::string& path);

// Text with every '&' doubled, so that a menu shows it as it is.
std::string DoubleAmpersands(const std::string& text);

// The caption of a submenu made from an entry's text: a text holding "..." loses its last
// three characters.
std::string SubmenuCaption(const std::string& text);

// Where the entries of one menu go while it is built.
struct TMenuPlacement {
    static constexpr std::size_t kMaxCommands = 256;

    HMENU Menu = nullptr;         // the host's menu
    UINT IndexMenu = 0;           // where the host wants the entries
    UINT IdCmdFirst = 0;          // the first command identifier the host gives
    UINT IdCmdLast = 0xFFFFFFFFu; // the last one it gives
    UINT TopCounter = 1;          // entries at the top level so far (the leading separator counts)
    UINT IdCounter = 0;           // command identifiers used so far
    std::array<int, kMaxCommands> Commands{}; // the command code of each identifier offset
};

// Inserts a command entry with Caption and Code: at the top level (IndexMenu + TopCounter) or
// at the end of Submenu (at SubCounter); the counter used grows by one. The entry gets the
// next command identifier and the menu picture. False, and nothing inserted, when all
// identifiers are used (256, or the host's range) or the menu refuses the entry.
bool InsertMenuOption(TMenuPlacement& placement, HMENU submenu, UINT& subCounter, bool topLevel,
                      const std::string& caption, int code);
// Attaches Popup with Caption the same way; a submenu entry uses no identifier.
bool InsertSubmenuOption(TMenuPlacement& placement, HMENU submenu, UINT& subCounter, bool topLevel,
                         const std::string& caption, HMENU popup);

// The parameters of a start split into arguments: blanks (space, tab) separate them, and a
// '"' switches quoting on and off (inside quotes blanks belong to the argument; the quote
// marks themselves are dropped; "" gives an empty argument).
std::vector<std::string> SplitParameters(const std::string& parameters);

// One start as ShellExecuteAW makes it.
struct TShellStart {
    std::string Program;
    std::vector<std::string> Args; // Args[0] is Program
    std::string WorkDir;
};
// Tests record starts instead of running them: the hook's answer is the start's result.
using TShellStartHook = std::function<int(const TShellStart&)>;
void SetShellStartHook(TShellStartHook hook);

// Starts File (an absolute path) with Parameters split by SplitParameters, in WorkDir, not
// waited for and never through a shell. The owner window, the verb and the show command
// have no meaning here. Answers 0 when the program runs, else the error number.
int ShellExecuteAW(HWND owner, const std::string& verb, const std::string& file, int show,
                   const std::string& workDir, const std::string& parameters);

// The list files the handlers write for the programs they start, in the per-user folder that
// the program shares with the shell extension.
inline constexpr const char* kMainList = "czip.dat";      // the main program
inline constexpr const char* kEncryptList = "sarcce.dat"; // the encryption tool
inline constexpr const char* kScriptList = "qxrcce.dat";  // the script tool
inline constexpr const char* kCloudList = "carcce.dat";   // the cloud tool

// Writes the list file Name into the per-user folder: the number of items, then each item
// (UTF-8), then Target when given; every line ends in CR LF, no byte-order mark. The file is
// made anew under a private name (mode 0600) and renamed over Name, so a link planted at Name
// is replaced, never followed. Answers the file's path, or empty when the folder is unusable
// or the file cannot be written (nothing is left behind then).
std::string WriteListFile(const std::string& name, const std::vector<std::string>& items,
                          const std::string* target = nullptr);

// The names of a file-drop block as the data object gives them: the request's own failure
// code, E_FAIL for a block that cannot be read or more than Limit names. The medium is
// released in every case.
HRESULT ReadDroppedNames(IDataObject* data, std::size_t limit, std::vector<std::u16string>& names);

// A menu handler's help text and verb: none, written as an empty string of the asked kind
// when there is room for its terminator.
void EmptyCommandString(UINT type, char* name, UINT size);

// The items a file manager hands over in the file-drop format (a selection, a drag), in
// order, as UTF-8. Each must be absolute, one line and valid UTF-8, since it goes into a list
// file. Answers the request's own failure code, E_FAIL for a block that cannot be read, more
// than Limit names or a name that cannot be listed, else S_OK (Items may then be empty). The
// medium is released in every case.
HRESULT TakeDroppedItems(IDataObject* data, std::size_t limit, std::vector<std::string>& items);

// The main program: General\DirectoryEZ of the user's hive when it names an existing file
// (links followed), else the machine's, else "kvzip" beside this library (not tested).
// Relative paths count as missing.
std::string FindMainProgram();

} // namespace kv::shellext
