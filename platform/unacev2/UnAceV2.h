// The ACE library: lists, tests and extracts ACE archives with our own decoder
// (AceDecoder.h) and reports its work through four callbacks the caller hands to
// ACEInitDll. The functions and the callback protocol keep the names and numbers the
// reader binds; the records are our own.
//
// Texts cross the layer whole (UTF-8, any length): archive and folder names, passwords,
// file lists. Entry names are converted from the archive's 8-bit code page to UTF-8 (names
// that are valid UTF-8 stay as they are) and use '/'.
//
// Extraction writes every file through the safe-path routine: a name that is absolute or
// climbs out of the target is refused and nothing is written for it. A file is written under
// a temporary name beside its target and takes its name only when its CRC matched; a failed
// entry leaves nothing behind and an existing file untouched.
//
// Callbacks answer kAceYes (go on), kAceNo (skip / no) or kAceCancel. The state callback of a
// starting file (kAceStateStartFile) may answer kAceNo: the entry is then skipped and
// nothing is written for it; it may also set FileData->ActualFileName to write the entry
// elsewhere (below the destination folder, or the folder of that name).
//
// One operation at a time: the settings of ACEInitDll are process-wide and every call holds
// the library until it returns.
#pragma once

#include <cstdint>
#include <string>

namespace kv {

// Answers of the callbacks.
inline constexpr int kAceYes = 0;
inline constexpr int kAceNo = 1;
inline constexpr int kAceCancel = 2;

// Structure types of a callback.
inline constexpr int kAceTypeArchive = 1;
inline constexpr int kAceTypeArchivedFile = 2;
inline constexpr int kAceTypeProgress = 7;
inline constexpr int kAceTypeCrcCheck = 8;

// Info codes.
inline constexpr int kAceInfoFileListCreate = 281;
inline constexpr int kAceInfoFileListCreateEnd = 282;
inline constexpr int kAceInfoFileListAdd = 320;
// Request codes.
inline constexpr int kAceRequestChangeVolume = 801;
inline constexpr int kAceRequestOverwrite = 832;
inline constexpr int kAceRequestPassword = 835;
// State codes.
inline constexpr int kAceStateStartArchive = 1024;
inline constexpr int kAceStateStartFile = 1040;
inline constexpr int kAceStateProgress = 1041;
inline constexpr int kAceStateEndFile = 1042;

// Operations.
inline constexpr int kAceOperationList = 0;
inline constexpr int kAceOperationTest = 1;
inline constexpr int kAceOperationExtract = 3;

// Results of the functions and codes of the error callback.
inline constexpr int kAceOk = 0;
inline constexpr int kAceErrorMemory = 1;
inline constexpr int kAceErrorFiles = 2;    // a file could not be written, or a name was refused
inline constexpr int kAceErrorNotFound = 3; // the archive cannot be opened
inline constexpr int kAceErrorRead = 6;
inline constexpr int kAceErrorWrite = 7;
inline constexpr int kAceErrorParameter = 8;
inline constexpr int kAceErrorCrc = 9; // bad data or a CRC mismatch
inline constexpr int kAceErrorOther = 10;
inline constexpr int kAceErrorNotAce = 11;      // no archive header
inline constexpr int kAceErrorHeader = 12;      // a damaged block header
inline constexpr int kAceErrorVolume = 13;      // the next volume is missing or wrong
inline constexpr int kAceErrorUnsupported = 14; // a method or cipher this library does not read
inline constexpr int kAceErrorUser = 255;       // cancelled by a callback

struct TAceCallback;
using TAceCallbackProc = int (*)(TAceCallback* Callback);

struct TAceGlobalData {
    void* Obj = nullptr;
    std::uint32_t MaxArchiveTestBytes = 0x1FFFF; // how far to look for the archive header
    std::uint32_t MaxFileBufSize = 0x2FFFF;
    char* CommentBuf = nullptr; // receives the archive comment as stored, NUL-terminated
    std::uint32_t CommentBufSize = 0;
    std::string TempDir;
    // The password for encrypted entries; a password request may set it.
    std::string DecryptPassword;
    TAceCallbackProc InfoCallbackProc = nullptr;
    TAceCallbackProc ErrorCallbackProc = nullptr;
    TAceCallbackProc RequestCallbackProc = nullptr;
    TAceCallbackProc StateCallbackProc = nullptr;
};

struct TAceArchiveData {
    // The volume being read. A volume request carries the name of the current one; the
    // answer writes the next one's name here.
    std::string ArchiveName;
    std::uint16_t Flags = 0;
    std::uint8_t VerExtract = 0;
    std::uint8_t VerCreated = 0;
    std::uint8_t Host = 0;
    // The volume number (from 0); a volume request carries the number wanted.
    std::int32_t VolumeNumber = 0;
    std::uint32_t Time = 0;
};

struct TAceFileData {
    std::string SourceFileName; // the entry's name (UTF-8, '/')
    // Extraction: where the file is written (the destination folder + the name, without its
    // folders when they are excluded). A start-file callback may change it.
    std::string ActualFileName;
    std::uint64_t PackedSize = 0;
    std::uint64_t Size = 0;
    std::uint32_t Time = 0; // DOS date and time
    std::uint32_t Attributes = 0;
    std::uint32_t CRC32 = 0;
    std::uint16_t Flags = 0;
    std::uint8_t Method = 0;
    std::uint8_t Quality = 0;
    std::uint16_t Parameter = 0;
};

struct TAceCallback {
    int StructureType = 0;
    int Code = 0;
    int Operation = 0;
    TAceGlobalData* GlobalData = nullptr;
    TAceArchiveData* ArchiveData = nullptr;
    TAceFileData* FileData = nullptr;
    // Progress: the block just decoded (its data only in test mode), the entry's bytes so
    // far and the operation's.
    const std::uint8_t* Addr = nullptr;
    std::uint32_t Size = 0;
    std::uint64_t FileProcessedSize = 0;
    std::uint64_t TotalProcessedSize = 0;
    std::uint64_t TotalSize = 0;
    // CRC check: the data matched the stored CRC (and the file was put in place).
    bool CRCOk = false;
};

struct TAceInitDll {
    TAceGlobalData GlobalData;
};

struct TAceFiles {
    std::string SourceDir;
    // Masks, each ended by a carriage return; '*' and '?' match any run and any character;
    // a mask without '/' matches the name part of entries in any folder.
    std::string FileList;
    std::string ExcludeList;
    bool FullMatch = true;
};

struct TAceList {
    TAceFiles Files;
};

struct TAceTest {
    TAceFiles Files;
    std::string DecryptPassword;
};

struct TAceExtract {
    TAceFiles Files;
    std::string DestinationDir;
    bool ExcludePath = false; // write every entry without its stored folders
    std::string DecryptPassword;
};

struct TAceReadArchiveData {
    TAceArchiveData ArchiveData;
    std::string Comment;
};

using TAceInitDllProc = int (*)(TAceInitDll* DllData);
using TAceReadArchiveDataProc = int (*)(const char* ArchiveName, TAceReadArchiveData* ArchiveData);
using TAceListProc = int (*)(const char* ArchiveName, TAceList* List);
using TAceTestProc = int (*)(const char* ArchiveName, TAceTest* Test);
using TAceExtractProc = int (*)(const char* ArchiveName, TAceExtract* Extract);

int ACEInitDll(TAceInitDll* DllData);
int ACEReadArchiveData(const char* ArchiveName, TAceReadArchiveData* ArchiveData);
int ACEList(const char* ArchiveName, TAceList* List);
int ACETest(const char* ArchiveName, TAceTest* Test);
int ACEExtract(const char* ArchiveName, TAceExtract* Extract);

// The library's functions by name ("ACEInitDll", ...), or null.
void* UnAceV2GetProcAddress(const char* Name);
// For tests: the library counts as missing (Name empty) or lacking the function Name;
// null makes it whole again.
void UnAceV2SetMissing(const char* Name);
bool UnAceV2Available();

} // namespace kv
