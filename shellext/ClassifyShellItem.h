// What a selected item is, for the shell menus: not an archive, an archive the program only
// reads, a self-extracting program holding a ZIP or 7z archive, an archive it can also
// write, or another self-extracting program.
#pragma once

#include <functional>
#include <string>

namespace kv::shellext {

enum TShellItemClass : int {
    sicNone = 0,       // not an archive (also folders, mount points, missing items)
    sicReadOnly = 1,   // an archive type the program reads, numbered volumes included
    sicZipOr7zSfx = 2, // a self-extracting program holding a ZIP or 7z archive
    sicWritable = 3,   // an archive the program's command line adds to (AddSwitchOf)
    sicOtherSfx = 4,   // another self-extracting program
};

// The class of the item at Path (absolute, UTF-8). Never fails: anything that cannot be
// read gives sicNone. Items on network file systems are judged by name alone: they are
// neither examined nor opened.
int ClassifyShellItem(const std::string& path);

// The program's command-line switch that adds files to an archive with the extension Ext
// (".zip", lower case): "-az", "-asz" or "-at"; empty where the command line adds to none.
std::string AddSwitchOf(const std::string& ext);

// Whether Name is a numbered volume of a ZIP or 7z set: an extension of at least four
// characters with digits as its 2nd to 4th ("set.zip.001"), behind a name of a ZIP or 7z archive.
bool IsNumberedVolumeName(const std::string& name);

// Where the contents of a program are searched for signatures; the answer for the bytes at
// hand (used by ClassifyShellItem on ".exe" items, and by tests).
int ScanProgram(const std::string& path);

// Whether Path lies on a network file system (NFS, SMB, AFS, Ceph, sshfs ...), by the mount
// table alone. Tests install their own answer; an empty function restores the system's.
using TRemoteTest = std::function<bool(const std::string& path)>;
void SetRemoteTest(TRemoteTest test);
bool IsRemotePath(const std::string& path);

} // namespace kv::shellext
