// File associations (the association window is in AssociateForm.h).
//
// The program keeps its associations in two forms. The registry store holds the ProgIDs, the
// extension keys, the split-volume names and the default-program registration, which is what
// the association check reads. The desktop gets the same choice for the invoking user only:
// the program's desktop entry (applications/kvzip.desktop) lists the MIME types of the
// flagged groups, mime/packages/kvzip.xml declares the extensions the desktop's MIME database
// does not know, and mimeapps.list makes the program the default for the flagged types.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace kv {

// Prefix of every ProgID the program writes.
inline constexpr const char* kvprefix = "KVP";

// A row of the association table.
struct taarchive {
    int parent = 0;   // the association group, 1 to 42
    std::string ext;  // with its leading dot, lower case
    std::string info; // the type name of the ProgID's description
};

// The table, rows 1 to 61 at indexes 0 to 60.
const std::array<taarchive, 61>& aarchive();

inline constexpr const char* kApplicationKey = "Software\\Kavelin\\Kavelin ZIP Pro";

// The group of the disk images whose extensions other kinds of files use too (.bin, .img): it
// is claimed only when the user asks for it, and is off on a fresh profile.
inline constexpr int kGenericImageGroup = 43;

// The association flags as they may go on a command line: 61 characters, each '0' or '1'. A
// character other than '1' counts as '0' in its place; a short text is padded with '1'.
std::string SanitizeAssociateFlags(const std::string& flags);
// The options' text as loaded: a short text is padded with '1', except the flag of the generic
// image group, which a text that does not reach it leaves off.
std::string PadStoredAssociateFlags(const std::string& stored);
// The flags "-associate" works with: the groups the given text reaches as it says ('1' on,
// anything else off), the others as Current has them.
std::string MergeAssociateFlags(const std::string& given, const std::string& current);
// The groups that point at the program now (the registry store's extension keys).
std::string CurrentAssociateFlags();
// The user's choice as the options keep it (General\AArchives), padded as they load it.
std::string StoredAssociateFlags();
// Whether group Group (1-based) is flagged in Flags.
bool GroupFlagged(const std::string& flags, int group);

// The ProgID of row Row (1-based) and the name of its icon file in the program's "ICONS"
// folder: the row's own when its icon exists, else the first row of the same group with an
// icon, else the default ProgID with "KVZ10.ICO".
struct TProgIdChoice {
    std::string progid;
    std::string icon;
};
TProgIdChoice ProgIdOfRow(int row);

// The default-program registration of one extension (or of the program when Ext is empty).
void registerw8(const std::string& ext, const std::string& progid, bool uninstall);

// Writes the registry keys and the desktop files of the associations; Flags as above.
void AssociateArchives(const std::string& flags);
// Removes the program's associations from the registry store and the desktop.
void UnassociateArchives();
// Tells the desktop that icons and associations changed (its databases are rebuilt).
void SendShellChangeNotifications();

// The desktop's MIME type of Ext (".7z" -> "application/x-7z-compressed"), as the shared MIME
// database knows it; "" when it knows none that fits an archive.
std::string SystemMimeTypeOf(const std::string& ext);
// The MIME type the program associates with Ext: the database's, else one of its own.
std::string AssociatedMimeTypeOf(const std::string& ext);

// The program's desktop entry and its actions (the taskbar tasks of the jump list).
struct TDesktopAction {
    std::string id;   // letters, digits and '-'
    std::string name; // shown in the menu
    std::string exec; // the Exec value, already quoted
    std::string icon; // an icon file or theme name; may be empty
};
std::string ProgramDesktopFile();
// Rewrites the program's desktop entry. A value left out is kept from the file as it stands.
// The file is written only when its text changes. Answers false when it could not be written.
bool UpdateProgramDesktopEntry(const std::optional<std::vector<std::string>>& mimeTypes,
                               const std::optional<std::vector<TDesktopAction>>& actions);

// The text of a mimeapps.list that makes the program the first handler of Types in its
// "[Default Applications]" and "[Added Associations]" and takes it off every other type; a
// line naming neither the program nor one of Types is kept byte for byte.
std::string EditMimeApps(const std::string& text, const std::vector<std::string>& types);

// The association check of the first activation: whether a flagged row's extension no longer
// belongs to the program.
bool AssociationMismatch(const std::string& flags);
} // namespace kv
