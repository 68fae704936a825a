// File operations of the engine and its process-wide switches of file access.
//
// Deleting, creating, renaming and copying go through the elevated helper object when
// the target folder is not writable and elevation is allowed; on Linux no helper exists
// (ElevationUtils.h), so the plain operation runs. No routine here raises: failures come
// back as false.
//
// Drive letters, UNC names and long-path prefixes do not exist here: the routines that
// deal with them answer as for a plain local path (IsUncPath is always false).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/ElevationUtils.h"

namespace kv {

// Elevation allowed for the My... file operations (1); nothing in the system changes it.
extern std::atomic<std::uint8_t> uacenabled;
// Read by the codec worker; the program sets it to the user's multicore option before each
// add operation (1 = use many cores).
extern std::atomic<std::uint8_t> multicoreenabled;
// A file was opened from a shadow copy. Shadow copies never exist here, so it stays false.
extern std::atomic<bool> vssopened;

// The one elevated helper object, made on first need; null when none can be made (always,
// unless a test installed a factory).
IMyPrivilegedObject* MyPrivilegedObject();
// Drops the helper object (the process end does it too).
void ReleasePrivilegedObject();

// Each answers true on success.
bool MyDeleteFile(const std::string& fileName);
bool MyRenameFile(const std::string& oldName, const std::string& newName);
// Copies contents, permission bits and modification time. FailIfExists: an existing
// Target is never touched and the answer is false.
bool MyCopyFile(const std::string& source, const std::string& target, bool failIfExists);
// One level; true when the folder exists afterwards.
bool MyCreateDir(const std::string& dirName);
// Every missing level of Dir; an empty name and the root answer true.
bool MyForceDirectories(const std::string& dir);

// Always false: there are no UNC names.
bool IsUncPath(const std::string& path);
// Path without its trailing '/'; empty stays empty, "/" stays "/".
std::string _RemoveDirTail(const std::string& path);

// The process's private temporary folder: made once with mkdtemp (mode 0700) under $TMPDIR
// or /tmp, removed with everything in it when the process ends. Empty when it cannot be
// made. No trailing '/'.
std::string PrivateTempDir();
// The private folders are named kTempDirPrefix and six characters; each holds an empty folder
// named kTempLockName that its process keeps locked (flock) while it lives.
inline constexpr const char* kTempDirPrefix = "kvzip-";
inline constexpr const char* kTempLockName = ".lock";
// Removes the private folders under Base ("" is the root) whose lock nobody holds: those of
// processes that ended without removing them. Folders without a lock are left alone.
// Creating the process's own folder does this once.
void RemoveStaleTempDirs(const std::string& base);
// The temporary folder every engine unit uses: PrivateTempDir() with a trailing '/'.
std::string _GetTempPathStr();
// Creates a new empty file (mkstemp, mode 0600) named Prefix + six random characters in Dir
// and answers its full name, or empty on failure. With KeepOpen the open descriptor is left
// in *fd, else the file is closed.
std::string MakeTempFile(const std::string& dir, const std::string& prefix, int* fd = nullptr);

// The copy of a finished file that MyReplaceFile makes beside Target when the file lies on
// another file system: a new empty file named "." + Target's name + ".kvz" + the process id +
// "-" + six random characters, left open in *fd and locked (flock) by this process until the
// descriptor is closed. Empty on failure.
std::string MakeBesideCopy(const std::string& target, int* fd);
// Removes the copies beside Target (named as above) whose owner is gone: a regular file of
// this user whose process no longer runs and whose lock nobody holds. A copy whose owner was
// killed half-way is thus cleared by the next update of the same archive.
void RemoveStaleCopies(const std::string& target);

// "Allow undo" deletion: moves the file or folder into the freedesktop Trash of its own file
// system (the home trash, or <mount top>/.Trash/<uid> or <mount top>/.Trash-<uid>) with its
// .trashinfo record. False when that fails; the file is then left where it was.
bool MoveToTrash(const std::string& name);

// Puts the complete file Source in the place of Target, atomically: Source is flushed, then
// renamed over Target when both lie on one file system; otherwise it is copied to a new
// temporary file beside Target, flushed and renamed over Target. Target keeps its permission
// bits when it existed. The old Target is never removed before the new file is in place; on
// failure Target is untouched and nothing new is left beside it. Source is gone after a
// success and stays after a failure. *error receives the errno value of a failure.
bool MyReplaceFile(const std::string& source, const std::string& target, int* error = nullptr);

} // namespace kv
