// The unrar library layer: the published unrar functions with their open modes, result
// codes and callback messages, records declared here. Entry data comes from libarchive;
// the fields it does not give (method, unpacker version, host, attributes, CRC, the packed
// size of each part, the part flags) come from our header walk (RarHeaders.h), the walk's
// entry i being libarchive's entry i.
//
// What differs from the library this interface was published for:
// - Encrypted data or headers cannot be decrypted: the password request (message 4) is
//   still raised, then the call answers ERAR_MISSING_PASSWORD (22).
// - Message 0 hands a buffer of kRarVolNameSize bytes; the callback may write at most
//   kRarVolNameSize - 1 bytes and the layer terminates it anyway. It is raised only for a
//   volume that is not there (never as a notification).
// - Message 4 hands a buffer of kRarPasswordSize characters, terminated by the layer.
// - Operation 2 writes the file under DestPath (a folder that exists) as the relative
//   DestName, through the safe-path routine, under a temporary name that takes the real
//   name only when the whole entry passed its CRC check; a failed entry leaves no file.
//   With DestPath null, DestName is a full path whose folder must exist.
#pragma once

#include <cstdint>
#include <string>

namespace kv::unrar {

// Open modes.
inline constexpr unsigned RAR_OM_LIST = 0;
inline constexpr unsigned RAR_OM_EXTRACT = 1;
inline constexpr unsigned RAR_OM_LIST_INCSPLIT = 2;

// Operations of RARProcessFileW.
inline constexpr int RAR_SKIP = 0;
inline constexpr int RAR_TEST = 1;
inline constexpr int RAR_EXTRACT = 2;

// Result codes.
inline constexpr int ERAR_SUCCESS = 0;
inline constexpr int ERAR_END_ARCHIVE = 10;
inline constexpr int ERAR_NO_MEMORY = 11;
inline constexpr int ERAR_BAD_DATA = 12;
inline constexpr int ERAR_BAD_ARCHIVE = 13;
inline constexpr int ERAR_UNKNOWN_FORMAT = 14;
inline constexpr int ERAR_EOPEN = 15;
inline constexpr int ERAR_ECREATE = 16;
inline constexpr int ERAR_ECLOSE = 17;
inline constexpr int ERAR_EREAD = 18;
inline constexpr int ERAR_EWRITE = 19;
inline constexpr int ERAR_SMALL_BUF = 20;
inline constexpr int ERAR_UNKNOWN = 21;
inline constexpr int ERAR_MISSING_PASSWORD = 22;

// Callback messages and the volume request mode.
inline constexpr unsigned UCM_CHANGEVOLUME = 0;
inline constexpr unsigned UCM_PROCESSDATA = 1;
inline constexpr unsigned UCM_NEEDPASSWORDW = 4;
inline constexpr std::intptr_t RAR_VOL_ASK = 0;

inline constexpr std::size_t kRarVolNameSize = 2048;
inline constexpr std::size_t kRarPasswordSize = 128;
inline constexpr int kRarDllVersion = 9;

// Answers 0 to go on, -1 to stop.
using UNRARCALLBACK = int (*)(unsigned msg, std::intptr_t UserData, std::intptr_t P1, std::intptr_t P2);

using RARHANDLE = void*;

struct RAROpenArchiveDataEx {
    const char* ArcName = nullptr;
    const wchar_t* ArcNameW = nullptr;
    unsigned OpenMode = 0;
    unsigned OpenResult = 0;
    char* CmtBuf = nullptr;
    unsigned CmtBufSize = 0;
    unsigned CmtSize = 0;
    unsigned CmtState = 0;
    unsigned Flags =
        0; // 0x0001 volume, 0x0008 solid, 0x0010 new naming, 0x0080 headers encrypted, 0x0100 first volume
    UNRARCALLBACK Callback = nullptr;
    std::intptr_t UserData = 0;
    unsigned Reserved[28] = {};
};

struct RARHeaderDataEx {
    char ArcName[1024];
    wchar_t ArcNameW[1024];
    char FileName[1024];     // the name's UTF-8 bytes, cut to fit
    wchar_t FileNameW[1024]; // '/' as separator
    unsigned
        HeadFlags; // 0x01, 0x02 split before/after, 0x04 encrypted, 0x10 solid, 0xE0 folder, 0x200 Unicode
    unsigned PackedSize;
    unsigned PackedSizeHigh;
    unsigned UnpackedSize;
    unsigned UnpackedSizeHigh;
    unsigned HostOS;
    unsigned CRC32;
    unsigned FileDate; // DOS date and time
    unsigned UnpVer;
    unsigned CompressType;
    unsigned FileAttr;
    char* CmtBuf;
    unsigned CmtBufSize;
    unsigned CmtSize;
    unsigned CmtState;
    unsigned DictSize;
    unsigned Reserved[1000];
};

RARHANDLE RAROpenArchiveEx(RAROpenArchiveDataEx* ArchiveData);
int RARCloseArchive(RARHANDLE hArcData);
int RARReadHeaderEx(RARHANDLE hArcData, RARHeaderDataEx* HeaderData);
int RARProcessFileW(RARHANDLE hArcData, int Operation, const wchar_t* DestPath, const wchar_t* DestName);
void RARSetCallback(RARHANDLE hArcData, UNRARCALLBACK Callback, std::intptr_t UserData);
int RARGetDllVersion();
// Whether entry data can be decoded: libarchive, opened here the first time it is asked, is
// there (listing never needs it); Why, when given, receives the reason it is not.
bool RARDataLibraryAvailable(std::string* Why = nullptr);

// The name of the volume after Name in a set (name.partN.rar numbering when NewNaming, else
// .rar, .r00 .. .r99, .s00 ..).
std::string NextRarVolumeName(const std::string& Name, bool NewNaming);

// UTF-8 and the layer's wide text.
std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const wchar_t* text);

} // namespace kv::unrar
