// The one road from an entry name to a file under a target folder. Every extraction of
// every format goes through it: names are split on '/' and '\', empty and "." parts are
// dropped, and a name that is absolute, holds NUL, still has a ".." part or a part too long
// for the file system is refused.
// Folders are then created and files opened one component at a time relative to the
// target, never following a symbolic link, so nothing lands outside the target even when
// the target already holds links (for example ones an earlier entry made).
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <string>
#include <vector>

namespace kv {

// Splits an entry name into its safe parts. Answers false (the name is refused) when it
// is absolute, holds NUL, has a ".." part or a part longer than 255 bytes, or has no part
// left.
bool SplitEntryName(const std::string& entryName, std::vector<std::string>& parts);

// The path of an entry under targetDir ("target/a/b"), or false when the name is refused.
bool SafeEntryPath(const std::string& targetDir, const std::string& entryName, std::string& outPath);

// Opens the entry's file for writing under targetDir, creating its folders. An existing
// symbolic link at the file's place is removed, never written through. Answers an open
// descriptor or -1 with errno set (EINVAL for a refused name, ELOOP when a folder of the
// path is a link). exclusive: fail with EEXIST when the file exists.
int OpenSafeOutputFile(const std::string& targetDir, const std::string& entryName, bool exclusive = false,
                       mode_t mode = 0666);

// Creates the folder an entry names (and its parents) under targetDir without following
// links. Answers false with errno set on failure.
bool ForceSafeDirectories(const std::string& targetDir, const std::string& entryName);

// Opens an existing file of an entry under targetDir with Flags (O_NOFOLLOW and O_CLOEXEC are
// added; no O_CREAT), walking its folders without following links. Answers a descriptor or -1
// with errno set.
int OpenSafeExistingFile(const std::string& targetDir, const std::string& entryName, int flags);

// The folders of the last path walked below one target, kept open from one entry to the
// next, so that entries of one folder walk it once. Each was opened (or made) without
// following links, exactly as a fresh walk opens it.
class TSafeFolderChain {
public:
    TSafeFolderChain() = default;
    ~TSafeFolderChain() { Clear(); }
    TSafeFolderChain(const TSafeFolderChain&) = delete;
    TSafeFolderChain& operator=(const TSafeFolderChain&) = delete;

    // The folder TargetDir/Parts[0..Count), created when missing: a descriptor the chain
    // owns (valid until the next call or Clear), or -1 with errno set (ELOOP when a part is
    // a link or no folder).
    int Walk(const std::string& targetDir, const std::vector<std::string>& parts, std::size_t count);
    void Clear();

private:
    std::string fTarget;
    std::vector<std::string> fParts;
    // fFds[0] the target, fFds[i] the folder of fParts[i - 1].
    std::vector<int> fFds;
};

// The new file of an entry, written under a temporary name in the entry's own folder (created
// without following links) and put in place only by Commit: a rename over the entry's name,
// which replaces a file or a link there and never writes through it. Until then nothing
// carries the entry's name; Discard, and the destructor of an uncommitted file, remove it.
// One object serves the entries of a run one after another and keeps their folders open
// between them.
// A caller that keeps the descriptor open until Commit or Discard may ask for a file without
// a name: where the file system has them (O_TMPFILE) the file is made nameless in the entry's
// folder and Commit links it under the entry's name (one call instead of create and rename;
// nothing is left behind if the process dies). Only when something holds the name already does
// Commit give the file a temporary name and rename it over, as above.
class TSafeOutputFile {
public:
    TSafeOutputFile() = default;
    ~TSafeOutputFile();
    TSafeOutputFile(const TSafeOutputFile&) = delete;
    TSafeOutputFile& operator=(const TSafeOutputFile&) = delete;

    // Creates the file (mode 0600). Answers its descriptor, which the caller owns and closes,
    // or -1 with errno set (EINVAL for a refused name, ELOOP when a folder of the path is a
    // link or no folder). heldOpen: the caller closes the descriptor only after Commit or
    // Discard, so the file may be nameless until Commit.
    int Open(const std::string& targetDir, const std::string& entryName, bool heldOpen = false);
    // Puts the file under the entry's name; false with errno set on failure (then discarded):
    // EISDIR when a folder has the name.
    bool Commit();
    void Discard();
    bool Pending() const { return fDirFd >= 0; }
    // Creates the folder an entry names (and its parents) under targetDir, as
    // ForceSafeDirectories does, through the folders kept from the entries before: a tree's
    // folder entries then cost no walk from the target each. With a file pending the walk is
    // a fresh one (the pending file's folder stays open). False with errno set on failure.
    bool MakeFolder(const std::string& targetDir, const std::string& entryName);
    // Closes the folders kept from the entries before (at the end of a run: the folders may
    // be gone or moved before the next one, perhaps to another file system).
    void ForgetFolders() {
        fChain.Clear();
        fNoNameless = false;
    }

    // Whether nameless files are tried at all (on by default). Off, every file takes the
    // named road, as on a file system without them; tests use it to walk that road.
    static void SetNamelessFiles(bool allowed);

private:
    int OpenNamed(int dirFd);
    bool LinkNameless();

    TSafeFolderChain fChain;
    // The entry's folder (the chain's) while a file is pending.
    int fDirFd = -1;
    // The pending file's descriptor while it has no name yet (the caller's; never closed here).
    int fNamelessFd = -1;
    // The file system of this run's target refused a nameless file: the named road from here on.
    bool fNoNameless = false;
    std::string fTempLeaf;
    std::string fLeaf;
};

// Whether an entry's file exists under targetDir, looked up without following links: 1 it
// exists (a link counts), 0 it (or one of its folders) does not, -1 the name is refused
// (EINVAL) or a folder on its way is a link or no folder (ELOOP). Creates nothing.
int SafeEntryState(const std::string& targetDir, const std::string& entryName);

// Sets the modification time (nanoseconds since 1970) of an existing folder an entry names,
// reached without following links.
bool SetSafeFolderTime(const std::string& targetDir, const std::string& entryName, std::int64_t unixNs);

// Mode bits taken from an archive: only 0777, less the process's umask.
mode_t SafeMode(unsigned archiveMode);

// The name of the folder an archive is extracted into when each archive gets a folder of its
// own, from the archive's file name: without its last extension, without the part or ".tar"
// a volume set or a compressed TAR adds before it ("Movie.part1.rar", "data.7z.001" and
// "backup.tar.bz2" give "Movie", "data" and "backup"), trailing blanks removed. A name that
// would not be a folder of its own beside the archive (empty, or only dots and blanks, as
// "...zip" gives "..") becomes the file name with '_' for every '.' ("___zip").
// The program and the file-manager extension both name the folder with it.
std::string ExtractSubfolderName(const std::string& archiveFileName);

// Whether Folder lies inside Parent, compared by their text with "." and ".." parts resolved
// (nothing on disk is read): "/d/x" and "/d/x/y/" lie inside "/d/", "/d", "/d/." and "/d/x/.."
// do not.
bool FolderLiesInside(const std::string& parent, const std::string& folder);

} // namespace kv
