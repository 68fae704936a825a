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
    sicWritable = 3,   // ".zip", ".zipx", ".7z", ".tar"
    sicOtherSfx = 4,   // another self-extracting program
};

// The class of the item at Path (absolute, UTF-8). Never fails: anything that cannot be
// read gives sicNone. Items on network file systems are judged by name alone: they are
// neither examined nor opened.
int ClassifyShellItem(const std::string& path);

// Whether Name is a numbered volume of a ZIP or 7z set: an extension of at least four
// characters with digits as its 2nd to 4th ("set.zip.001"), and ".zip" or ".7z" in the name.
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
