// Free helper routines of the engine: paths and names, existence tests, folders, buffers,
// progress and ratios.
//
// Paths use '/'. Drive letters, UNC names, short (8.3) names and long-path prefixes do not
// exist here: _ExtractFileDrive is always empty, _LongToShortFileName answers the name as it
// is and _ShortToLongFileName only expands it to a full path.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/myfiles.h"
#include "engine/nbkConsts.h"

namespace kv {

// "Process pending window messages": the program installs Qt's event processing here;
// it does nothing in tests and command-line use.
void SetProcessMessagesHook(std::function<void()> hook);
void Application_ProcessMessages();

// UTF-8 to code points; an invalid byte becomes U+DC00 + byte (so it still matches only itself).
std::u32string Utf8ToCodePoints(const std::string& text);
// The low byte of each UTF-16 code unit of a UTF-8 text (an invalid byte gives itself): the
// password bytes of the older archivers that took a wide password's low bytes.
std::vector<std::uint8_t> Utf16LowBytes(const std::string& text);

// ---------------------------------------------------------------------------
// Paths and names

// Dir with one trailing '/' added, unless Dir is empty or already ends with one.
std::string _AppendDirTail(const std::string& dir);
// Dir and Name joined by exactly one '/'; an empty Dir gives an empty result.
std::string _SlashSep(const std::string& dir, const std::string& name);
// Name with its extension (from the last '.' of the file name on) replaced by Ext.
std::string _ChangeFileExt(const std::string& name, const std::string& ext);
// The folder part without its trailing '/' ("/" for a name in the root).
std::string _ExtractFileDir(const std::string& name);
// Always empty: there are no drives.
std::string _ExtractFileDrive(const std::string& name);
// The extension with its dot; empty when the file name has none.
std::string _ExtractFileExt(const std::string& name);
std::string _ExtractFileName(const std::string& name);
// The folder part with its trailing '/'.
std::string _ExtractFilePath(const std::string& name);
// The full path of Name (from the current folder), with "." and ".." parts resolved by text.
std::string _ExpandFileName(const std::string& name);
std::string _GetFullPathName(const std::string& name);
// The last character (code point), 0 for an empty text.
char32_t _LastChar(const std::string& text);
// The last byte, 0 for an empty text.
char LastChar(const std::string& text);
// Unicode case mapping.
std::string _LowerCase(const std::string& text);
std::string _UpperCase(const std::string& text);
// ASCII a to z only.
char32_t _UpCase(char32_t ch);
// 0 when equal; negative / positive by order. _CompareText ignores case (Unicode).
int _CompareStr(const std::string& a, const std::string& b);
int _CompareText(const std::string& a, const std::string& b);
// Every '/' becomes '\' (for formats that store '\').
std::string UnixToDosFilename(const std::string& name);
// Every '\' becomes '/'.
std::string DOSToUnixFilename(const std::string& name);
std::string DOSToUnixPath(const std::string& path);
// A path from an LHA header: the separators 0xFF and '\' become '/', except the second byte of
// a double-byte pair (first byte 0x80-0x9F or 0xE0-0xFD), which stays; the result is trimmed.
std::string LhaDecodeHeader(const std::string& dir);
std::string _ShortToLongFileName(const std::string& name);
std::string _LongToShortFileName(const std::string& name);
// The folder part of the entry with the fewest separators (the later one among equals).
std::string _GetRootDir(const std::vector<std::string>& list);

// ---------------------------------------------------------------------------
// Files and folders

// True when Name exists and is not a folder; Attr receives its attribute word (0 otherwise).
bool _FileExists(const std::string& name);
bool _FileExists(const std::string& name, std::uint32_t& attr);
// True when Name exists and is a folder.
bool _DirectoryExists(const std::string& name);
bool _CreateDirectory(const std::string& dir);
bool _CreateDirectoryEx(const std::string& dir);
bool _ForceDirectories(const std::string& dir);
bool _DeleteFile(const std::string& name);
// Deletes Name for good (doFinal) or moves it to the Trash (doAllowUndo); false when that
// fails, and then nothing was deleted.
bool _DeleteFileEx(const std::string& name, TDeleteOptions options);
// False when Name is not an existing file.
bool _EraseFile(const std::string& name);
bool _CopyFile(const std::string& from, const std::string& to, bool failIfExists);
bool _RemoveDirectory(const std::string& dir);
// The Windows attribute word of a file: 0x10 folder, 0x01 when we may not write it, 0x02 for
// a name starting with '.', 0x20 for a file; 0x80 (normal) when nothing else applies.
// 0xFFFFFFFF when it does not exist.
std::uint32_t _GetFileAttributes(const std::string& name);
// The same from a status the caller has already (of Name, links followed or not as it chose).
std::uint32_t FileAttributesOf(const std::string& name, const struct stat& st);
// Applies the read-only bit (0x01): the write permission bits are removed or given back.
bool _SetFileAttributes(const std::string& name, std::uint32_t attr);
// The modification time as local DOS date-time; -1 when Name does not exist.
std::int64_t _FileAge(const std::string& name);
std::string _GetCurrentDir();
// False when Name is a folder or may not be written.
bool IsWriteable(const std::string& name);
// An existing folder is writable when a temporary file can be created in it (it is
// removed at once); a missing folder when it can be created (it is removed again).
bool _IsDirWritable(const std::string& dir);
// True when Dir holds no file, searching every sub-folder (symbolic links count as files).
bool isDirEmpty(const std::string& dir);
// Creates a new empty file "QX......" in Dir (when it exists) or in the private temporary
// folder and answers its full name; empty on failure.
std::string _GetTempFileNameStr(const std::string& dir);

// ---------------------------------------------------------------------------
// Buffers and texts

void CopyMem(const void* source, void* dest, std::size_t count);
bool CompareMem(const void* p1, const void* p2, std::size_t len);
std::uint32_t SwapWords(std::uint32_t v);
// The part of Text before the first Separator; Text loses it and the separator. Without a
// separator the whole Text is answered and Text becomes empty.
std::string GetToken(std::string& text, std::string_view separator);
// The bytes from CharIdx up to CR, LF, NUL or '"' (or the buffer end); CharIdx then becomes
// BufSize. A name reaching 255 bytes is cut there and CharIdx stays right behind it.
std::string GetFilenameFromBuffer(const char* buffer, std::int64_t bufSize, std::int64_t& charIdx);
// Adds the lower-case extensions of the archive filter ("ALL Archives |*.ace;*.arc;...") to
// List, at most 101 items.
void LoadExts(std::vector<std::string>& list);
// The Windows attribute word of a set.
std::uint32_t AttributesToInt(TnbkFileAttributes set);
// Attr reduced to the bits 0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x80 and 0x4000.
std::uint32_t VerifyAttr(std::uint32_t attr);

// ---------------------------------------------------------------------------
// Progress and ratios

// Percentage of Current in Total, 0..100, without overflow for 64-bit sizes.
std::int64_t CalcProgress64(std::int64_t total, std::int64_t current);
std::uint8_t CalcProgress32(std::uint32_t current, std::uint32_t total);
// Percent saved, rounded half to even; 0 when nothing was saved.
std::int32_t CalcRatio(std::uint64_t unpackedSize, std::uint64_t packedSize);

} // namespace kv
