// The command line of the first activation (the window's, or the console's run without a
// display): the operation switches, the selection list that the file-manager extension leaves
// for them, and the program's exit codes.
#pragma once

#include <QString>
#include <QStringList>
#include <cstddef>
#include <string>
#include <vector>

namespace kv {

// Exit codes of the program, with or without a display.
enum TExitCode {
    ecDone = 0,     // done
    ecFailed = 1,   // an operation failed, was cancelled or declined
    ecUnusable = 2, // the command line or the selection list could not be used
};

enum class TCommandSwitch {
    csNone, // no switch: the first argument names an archive
    csConvert,
    csBatchZip,
    csAdd,         // "-a": the add page
    csAddZip,      // "-az"
    csAdd7z,       // "-asz"
    csAddTarGz,    // "-atg"
    csAddTarBz2,   // "-atb"
    csAddTar,      // "-at": a plain TAR (the drop handler's switch for a TAR target)
    csAddEmail,    // "-ae": the add page, then e-mail
    csAddZipEmail, // "-aze"
    csExtractSub,  // "-es": into a folder of the archive's name beside it
    csExtractHere, // "-eh": beside the archive
    csExtractTo,   // "-et": into a folder chosen on the extract page (or the second argument)
    csNewArchive,
    csOpenArchive,
};

// The switch named by the whole first argument (exact, case-sensitive).
TCommandSwitch CommandSwitchOf(const QString& first);
bool IsAddSwitch(TCommandSwitch s);
bool IsExtractSwitch(TCommandSwitch s);

// The selection list "czip.dat": a count line, then one absolute UTF-8 path per item, then
// optionally the target archive; every line ends in CR LF.
inline constexpr const char* kSelectionListName = "czip.dat";
inline constexpr std::size_t kMaxSelectionListSize = 16u << 20;
inline constexpr long kMaxSelectionItems = 100001; // the most the context-menu handler writes

struct TSelectionList {
    std::vector<std::string> Items;
    std::string Target; // empty when the list names none
};

enum class TListRead {
    lrRead,    // List holds the items; the file is removed
    lrMissing, // there is no list file
    lrRefused, // the file cannot be used; Why says why
};

// Reads the list file at Path once into List and removes it: the program takes the list, so
// a later run never acts on an old selection. The file is opened without following a link
// and must be a regular file of this user that others cannot write, at most 16 MiB; its count
// must lie in 0 .. 100,001 and every item and the target must be absolute paths in valid
// UTF-8. A file that is no regular file of this user is left where it is.
TListRead ReadSelectionList(const std::string& path, TSelectionList& list, std::string& why);
// The list's place: "czip.dat" in the per-user folder shared with the file-manager
// extension; empty when that folder cannot be used.
std::string SelectionListPath();

// Target, or Target + "(n)" with the smallest n from 1, when a file (not a folder) of that
// name exists.
std::string FreeExtractTarget(const std::string& target);

// Whether Path lies inside Folder (both absolute, taken by text, without following anything).
bool IsInsideFolder(const std::string& path, const std::string& folder);

// Deletes the temporary files and folders the run recorded (AddTempFile), only inside the
// private temporary folder; a link is removed, never followed.
void DeleteRecordedTempFiles();
// The command line without a display: the options read, the road run on the console, the
// close steps; answers the exit code (TExitCode).
int RunCommandLineOnConsole(const QStringList& args);

} // namespace kv
