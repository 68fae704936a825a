// The cabinet layer: the cabinet-creation interface (FCI) and the cabinet-extraction
// interface (FDI), declared here in our own form, with their callbacks.
//
// FCI is our own writer (CabinetFci.cpp): folders of CFDATA blocks of at most 32,768
// uncompressed bytes, each with its checksum, compressed stored, as MSZIP (zlib's raw
// deflate primed with the previous 32 KB of the folder) or as LZX with a window of 15 to 21
// bits (our encoder, CabLzx.cpp). Folder data is spooled in temporary files that the caller
// names (get-temp-file) and that are reached through the caller's file callbacks, like the
// source files (get-open-info). A cabinet that would pass CCAB::cb continues in the next
// cabinet of the set, named by get-next-cabinet; a folder is split between cabinets at a
// block boundary. Incompressible data never fails: MSZIP falls back to stored deflate
// blocks and LZX to uncompressed blocks.
//
// FDI (CabinetFdi.cpp) runs over libmspack's cabinet decompressor: the cabinet is parsed and
// decoded by libmspack (MSZIP, LZX, Quantum), all file access goes through the caller's
// callbacks, and the notifications come in the usual order: cabinet info, then per file a
// partial-file (the file began in an earlier cabinet) or a copy-file, the file's data through
// the write callback, close-file-info; next-cabinet when a file continues in the next
// cabinet. A cabinet behind a stub (a self-extracting program) is found by searching.
// libmspack is opened the first time a reader is created (libmspack.so.0): without it FDICreate
// fails (FDIERROR_ALLOC_FAIL), and CabinetLibraryAvailable() tells a caller so beforehand.
//
// Memory is the layer's own; the alloc and free callbacks of the usual form are not taken.
// Every callback gets the context pointer given at creation (FCI) or to FDICopy (FDI).
#pragma once

#include <cstdint>
#include <string>

namespace kv::platform {

using TCabHandle = std::intptr_t; // a file handle of the caller; -1 is a failure

// The error record both interfaces fill on failure.
struct ERF {
    std::int32_t erfOper = 0; // the FCIERROR_ or FDIERROR_ code
    std::int32_t erfType = 0; // the C run-time error number, when one applies
    std::int32_t fError = 0;  // set when an error occurred
};

enum : std::int32_t {
    FCIERR_NONE = 0,
    FCIERR_OPEN_SRC = 1,
    FCIERR_READ_SRC = 2,
    FCIERR_ALLOC_FAIL = 3,
    FCIERR_TEMP_FILE = 4,
    FCIERR_BAD_COMPR_TYPE = 5,
    FCIERR_CAB_FILE = 6,
    FCIERR_USER_ABORT = 7,
    FCIERR_MCI_FAIL = 8,
    FCIERR_CAB_FORMAT_LIMIT = 9,
};

enum : std::int32_t {
    FDIERROR_NONE = 0,
    FDIERROR_CABINET_NOT_FOUND = 1,
    FDIERROR_NOT_A_CABINET = 2,
    FDIERROR_UNKNOWN_CABINET_VERSION = 3,
    FDIERROR_CORRUPT_CABINET = 4,
    FDIERROR_ALLOC_FAIL = 5,
    FDIERROR_BAD_COMPR_TYPE = 6,
    FDIERROR_MDI_FAIL = 7,
    FDIERROR_TARGET_FILE = 8,
    FDIERROR_RESERVE_MISMATCH = 9,
    FDIERROR_WRONG_CABINET = 10,
    FDIERROR_USER_ABORT = 11,
    FDIERROR_EOF = 12,
};

// Compression type words (TCOMP): the method in the low four bits, the LZX window bits
// (15..21) in bits 8-12.
using TCOMP = std::uint16_t;
inline constexpr TCOMP tcompTYPE_NONE = 0x0000;
inline constexpr TCOMP tcompTYPE_MSZIP = 0x0001;
inline constexpr TCOMP tcompTYPE_QUANTUM = 0x0002;
inline constexpr TCOMP tcompTYPE_LZX = 0x0003;
inline constexpr TCOMP tcompMASK_TYPE = 0x000F;
constexpr TCOMP TCOMPfromLZXWindow(unsigned bits) {
    return static_cast<TCOMP>((bits << 8) | tcompTYPE_LZX);
}
constexpr TCOMP TCOMPfromTypeLevelMemory(unsigned type, unsigned level, unsigned memory) {
    return static_cast<TCOMP>((memory << 8) | (level << 4) | type);
}

// Open flags of the file callbacks (the C run-time values).
inline constexpr int kCabOpenRead = 0x0000;
inline constexpr int kCabOpenWrite = 0x0001;
inline constexpr int kCabOpenReadWrite = 0x0002;
inline constexpr int kCabOpenCreate = 0x0100;
inline constexpr int kCabOpenTruncate = 0x0200;
inline constexpr int kCabOpenExclusive = 0x0400;

// The cabinet parameters of the cabinet being written.
struct CCAB {
    std::uint32_t cb = 0;             // largest cabinet size
    std::uint32_t cbFolderThresh = 0; // a folder closes when its packed data reaches this
    std::uint32_t cbReserveCFHeader = 0;
    std::uint32_t cbReserveCFFolder = 0;
    std::uint32_t cbReserveCFData = 0;
    std::int32_t iCab = 0;
    std::int32_t iDisk = 0;
    std::int32_t fFailOnIncompressible = 0;
    std::uint16_t setID = 0;
    char szDisk[256] = {};
    char szCab[256] = {};
    char szCabPath[256] = {};
};

// --- FCI --------------------------------------------------------------------------
using PFNFCIFILEPLACED = int (*)(CCAB* pccab, const char* pszFile, long cbFile, int fContinuation, void* pv);
using PFNFCIOPEN = TCabHandle (*)(const char* pszFile, int oflag, int pmode, int* err, void* pv);
using PFNFCIREAD = unsigned (*)(TCabHandle hf, void* memory, unsigned cb, int* err, void* pv);
using PFNFCIWRITE = unsigned (*)(TCabHandle hf, const void* memory, unsigned cb, int* err, void* pv);
using PFNFCICLOSE = int (*)(TCabHandle hf, int* err, void* pv);
using PFNFCISEEK = long (*)(TCabHandle hf, long dist, int seektype, int* err, void* pv);
using PFNFCIDELETE = int (*)(const char* pszFile, int* err, void* pv);
using PFNFCIGETTEMPFILE = int (*)(char* pszTempName, int cbTempName, void* pv);
using PFNFCIGETNEXTCABINET = int (*)(CCAB* pccab, unsigned long cbPrevCab, void* pv);
using PFNFCISTATUS = long (*)(unsigned typeStatus, unsigned long cb1, unsigned long cb2, void* pv);
using PFNFCIGETOPENINFO = TCabHandle (*)(const char* pszName, std::uint16_t* pdate, std::uint16_t* ptime,
                                         std::uint16_t* pattribs, int* err, void* pv);

inline constexpr unsigned statusFile = 0;
inline constexpr unsigned statusFolder = 1;
inline constexpr unsigned statusCabinet = 2;

// The attribute bit that marks a UTF-8 name in CFFILE.
inline constexpr std::uint16_t kCabAttribUtfName = 0x80;
inline constexpr std::uint16_t kCabAttribExec = 0x40;

// The largest uncompressed folder (65,535 blocks of 32,768 bytes): a folder closes before it,
// and a single file larger than it is refused (FCIERR_CAB_FORMAT_LIMIT).
inline constexpr std::uint32_t kCabFolderMax = 0x7FFF8000u;

struct TFciContext;
using HFCI = TFciContext*;

HFCI FCICreate(ERF* perf, PFNFCIFILEPLACED pfnfcifp, PFNFCIOPEN pfnopen, PFNFCIREAD pfnread,
               PFNFCIWRITE pfnwrite, PFNFCICLOSE pfnclose, PFNFCISEEK pfnseek, PFNFCIDELETE pfndelete,
               PFNFCIGETTEMPFILE pfnfcigtf, CCAB* pccab, void* pv);
// Adds one file (pszFileName: its name in the cabinet, with the UTF flag in the attributes
// when get-open-info sets it). The folder closes first when the type word changes.
bool FCIAddFile(HFCI hfci, const char* pszSourceFile, const char* pszFileName, bool fExecute,
                PFNFCIGETNEXTCABINET pfnfcignc, PFNFCISTATUS pfnfcis, PFNFCIGETOPENINFO pfnfcigoi,
                TCOMP typeCompress);
// Writes the cabinet (and the cabinets of the set it needs). With fGetNextCab the next
// cabinet of the set is started for further files.
bool FCIFlushCabinet(HFCI hfci, bool fGetNextCab, PFNFCIGETNEXTCABINET pfnfcignc, PFNFCISTATUS pfnfcis);
bool FCIFlushFolder(HFCI hfci, PFNFCIGETNEXTCABINET pfnfcignc, PFNFCISTATUS pfnfcis);
// Ends the context; unwritten data and temporary files are dropped.
bool FCIDestroy(HFCI hfci);

// --- FDI --------------------------------------------------------------------------
enum FDINOTIFICATIONTYPE : int {
    fdintCABINET_INFO = 0,
    fdintPARTIAL_FILE = 1,
    fdintCOPY_FILE = 2,
    fdintCLOSE_FILE_INFO = 3,
    fdintNEXT_CABINET = 4,
    fdintENUMERATE = 5,
};

struct FDINOTIFICATION {
    long cb = 0;
    char* psz1 = nullptr;
    char* psz2 = nullptr;
    char* psz3 = nullptr; // a buffer of 256 bytes for next-cabinet (the path may be changed)
    void* pv = nullptr;
    TCabHandle hf = 0;
    std::uint16_t date = 0;
    std::uint16_t time = 0;
    std::uint16_t attribs = 0;
    std::uint16_t setID = 0;
    std::uint16_t iCabinet = 0;
    std::uint16_t iFolder = 0;
    int fdie = FDIERROR_NONE;
};

// copy-file: 0 skips, -1 aborts, a handle extracts into it; close-file-info: 1 goes on,
// anything else aborts; other notifications: -1 aborts.
using PFNFDINOTIFY = TCabHandle (*)(FDINOTIFICATIONTYPE fdint, FDINOTIFICATION* pfdin);

using PFNFDIOPEN = TCabHandle (*)(const char* pszFile, int oflag, int pmode, void* pv);
using PFNFDIREAD = unsigned (*)(TCabHandle hf, void* pv_buffer, unsigned cb, void* pv);
using PFNFDIWRITE = unsigned (*)(TCabHandle hf, const void* pv_buffer, unsigned cb, void* pv);
using PFNFDICLOSE = int (*)(TCabHandle hf, void* pv);
using PFNFDISEEK = long (*)(TCabHandle hf, long dist, int seektype, void* pv);

struct FDICABINETINFO {
    long cbCabinet = 0;
    std::uint16_t cFolders = 0;
    std::uint16_t cFiles = 0;
    std::uint16_t setID = 0;
    std::uint16_t iCabinet = 0;
    int fReserve = 0;
    int hasprev = 0;
    int hasnext = 0;
};

// Quantum, MSZIP and LZX folders are decoded; the decrypt callback of the usual form does
// not exist. CpuType is accepted and ignored.
struct TFdiContext;
using HFDI = TFdiContext*;

HFDI FDICreate(PFNFDIOPEN pfnopen, PFNFDIREAD pfnread, PFNFDIWRITE pfnwrite, PFNFDICLOSE pfnclose,
               PFNFDISEEK pfnseek, int cpuType, ERF* perf, void* pv);
// Whether the open file hf holds a cabinet from its current position on (a stub before it
// is searched through).
bool FDIIsCabinet(HFDI hfdi, TCabHandle hf, FDICABINETINFO* pfdici);
// Extracts from the cabinet pszCabPath + pszCabinet what the notify callback asks for.
bool FDICopy(HFDI hfdi, const char* pszCabinet, const char* pszCabPath, int flags, PFNFDINOTIFY pfnfdin,
             void* pvUser);
bool FDIDestroy(HFDI hfdi);

// Whether FDI can run: libmspack can be opened and has what the reader uses; Why, when given,
// receives the reason it cannot.
bool CabinetLibraryAvailable(std::string* Why = nullptr);
// Tests: the reader opens Soname instead of libmspack from its next use on.
void ReopenCabinetLibraryForTests(const char* Soname);

} // namespace kv::platform
