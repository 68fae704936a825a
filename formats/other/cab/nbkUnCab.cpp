// The CAB reader (see nbkUnCab.h).
#include "formats/other/cab/nbkUnCab.h"

#include "engine/myfiles.h"
#include "engine/mytools.h"
#include "engine/nbkBytes.h"
#include "engine/nbkGbls.h"
#include "engine/nbkregister.h"
#include "formats/nbkNorbeck.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace kv {

using namespace platform;

namespace {

// The interface passes back the pv given to FDICreate or FDICopy. Both calls pass this reader, so
// the cast holds as long as they keep doing so.
TUnCab* Reader(void* pv) {
    return static_cast<TUnCab*>(pv);
}

// The interface's callbacks run inside the library's C frames: nothing may unwind through them.
// A failure is recorded on the reader, the library gets its failure value, and the reader
// reports it once the interface call has returned (ReportCallbackFault).
TCabHandle FdiOpen(const char* Name, int OpenFlag, int Mode, void* pv) noexcept {
    try {
        int err = 0;
        // No fault is noted for a failed open, unlike a failed read or seek. The library gets -1,
        // and what CabCheck reports then rests on the error the library sets itself.
        return Reader(pv)->FileHandler->Open(Name, OpenFlag, Mode, err);
    } catch (...) {
        return -1;
    }
}
unsigned FdiRead(TCabHandle Handle, void* Buffer, unsigned Count, void* pv) noexcept {
    int err = 0;
    unsigned n = 0;
    try {
        // A short count with err 0 goes to the library as it is; err alone marks a failure. An
        // exception sets err to -1, so both kinds of failure take the same path below.
        n = Reader(pv)->FileHandler->Read(Handle, Buffer, Count, err);
    } catch (...) {
        err = -1;
    }
    if (err == 0) return n;
    Reader(pv)->NoteCallbackFault(TUnCab::cfRead);
    return static_cast<unsigned>(-1);
}
unsigned FdiWrite(TCabHandle, const void* Buffer, unsigned Count, void* pv) noexcept {
    try {
        // The handle is ignored because DoExtractFile hands out a made-up one. The data goes to
        // oFile, the output the reader has open at that moment.
        return Reader(pv)->WriteOut(Buffer, Count);
    } catch (...) {
        // Reported where it was raised (a full disk, a failed write); the file is dropped.
        return static_cast<unsigned>(-1);
    }
}
int FdiClose(TCabHandle Handle, void* pv) noexcept {
    int err = 0;
    try {
        return Reader(pv)->FileHandler->Close(Handle, err);
    } catch (...) {
        return -1;
    }
}
long FdiSeek(TCabHandle Handle, long Distance, int SeekType, void* pv) noexcept {
    int err = 0;
    long at = -1;
    try {
        at = Reader(pv)->FileHandler->Seek(Handle, Distance, SeekType, err);
    } catch (...) {
        err = -1;
    }
    // A negative position counts as a failure even when the handler left err at 0, because -1 is
    // also the failure answer the library expects.
    if (err == 0 && at >= 0) return at;
    Reader(pv)->NoteCallbackFault(TUnCab::cfSeek);
    return -1;
}
TCabHandle FdiNotify(FDINOTIFICATIONTYPE Type, FDINOTIFICATION* N) noexcept {
    TUnCab* r = Reader(N->pv);
    try {
        // One callback serves both passes: Collect only adds up sizes, Notify extracts. The answer
        // -1 makes the library abort the copy.
        return r->fCollecting ? r->Collect(Type, *N) : r->Notify(Type, *N);
    } catch (...) {
        return -1;
    }
}

// The trailing slash is kept, so FolderPart(p) plus a bare name is a usable path: "/a/b.cab" gives
// "/a/", and "b.cab" gives an empty string.
std::string FolderPart(const std::string& Path) {
    const auto at = Path.find_last_of('/');
    return at == std::string::npos ? std::string() : Path.substr(0, at + 1);
}
std::string NamePart(const std::string& Path) {
    // Backslashes count here as well, because this is also applied to names stored in cabinets,
    // which may carry Windows paths: "x\y.cab" gives "y.cab".
    const auto at = Path.find_last_of("/\\");
    return at == std::string::npos ? Path : Path.substr(at + 1);
}

} // namespace

TUnCab::TUnCab() {
    fArcType = atCab;
}

TUnCab::~TUnCab() {
    // The context was created with pointers to FErrorBuffer and to this reader, so it is destroyed
    // while both still exist.
    fContext.reset();
}

void TUnCab::ContextNeeded() {
    // Copy and IsCabinet both call this, so the context is created once and kept until _Extract
    // ends or the reader is destroyed.
    if (fContext) return;
    // The cabinet library is opened here, the first time a cabinet is read.
    if (std::string why; !CabinetLibraryAvailable(&why))
        RaiseError(fArchiveFile, why, VolumeName, kErrCabinetLoad);
    fContext.reset(FDICreate(FdiOpen, FdiRead, FdiWrite, FdiClose, FdiSeek, static_cast<int>(CpuType),
                             &FErrorBuffer, this));
    CabCheck(fContext != nullptr);
}

void TUnCab::NoteCallbackFault(TCallbackFault Fault) noexcept {
    // The first fault wins; later ones are usually its consequences. It stays set until
    // ReportCallbackFault takes it.
    if (fCallbackFault == cfNone) fCallbackFault = Fault;
}

// Takes the noted fault, if there is one, and answers whether there was one. It has to run after
// each interface call that may read, outside the library's frames, since raising an error may
// throw.
bool TUnCab::ReportCallbackFault(const std::string& Cabinet) {
    const TCallbackFault fault = fCallbackFault;
    fCallbackFault = cfNone;
    if (fault == cfNone) return false;
    // The message is raised once a run, but the error buffer below is set for each fault, so the
    // callers still see the failure.
    if (!fFaultReported) {
        fFaultReported = true;
        RaiseErrorStr(Cabinet, fault == cfSeek ? "StdFdiSeek error" : "StdFdiRead error", VolumeName,
                      kErrRead);
    }
    // The cabinet could not be read: the run ends, whatever the interface made of it.
    FErrorBuffer.erfOper = FDIERROR_USER_ABORT;
    FErrorBuffer.fError = 1;
    return true;
}

bool TUnCab::CabCheck(bool Result) {
    // A failure with no error set in the buffer is passed back silently. That happens for instance
    // when FDICopy did not run to its end but the library recorded nothing.
    if (Result || !FErrorBuffer.fError) return Result;
    switch (FErrorBuffer.erfOper) {
    // An abort comes from a cancel or from ReportCallbackFault, which has already told the user,
    // so no second message is raised.
    case FDIERROR_USER_ABORT: return Result;
    case FDIERROR_CORRUPT_CABINET:
    // Damage is reported against the current entry and control returns to the caller. _Extract
    // then finds fError set and cancels the run.
    case FDIERROR_EOF: RaiseErrorStr(fArchiveFile, fEntryName, VolumeName, kErrCorruptInput); return Result;
    default: RaiseCabinetError(FErrorBuffer.erfOper, FErrorBuffer.erfType);
    }
}

bool TUnCab::IsCabinet(const std::string& FileName, FDICABINETINFO& CabInfo) {
    ContextNeeded();
    int err = 0;
    const TCabHandle h = FileHandler->Open(FileName, kCabOpenRead, 0, err);
    if (h == -1) {
        RaiseErrorStr(FileName, "", VolumeName, kErrOpen);
        return false;
    }
    const bool result = FDIIsCabinet(fContext.get(), h, &CabInfo);
    // A file that is no cabinet leaves an error in the buffer that must not reach a later
    // CabCheck. The reset comes before ReportCallbackFault, which writes its own abort into the
    // same buffer.
    FErrorBuffer = ERF{};
    if (ReportCallbackFault(FileName)) {
        FileHandler->Close(h, err);
        return false;
    }
    if (FileHandler->Close(h, err) != 0) RaiseErrorStr(FileName, "", VolumeName, kErrClose);
    return result;
}

// Runs one FDICopy over the cabinet, either as a counting pass or as an extraction. The interface
// wants folder and name apart; the name is cut by the folder's length, so together they give the
// path unchanged.
bool TUnCab::Copy(const std::string& Cabinet, bool CollectOnly) {
    ContextNeeded();
    const std::string folder = FolderPart(Cabinet);
    const std::string name = Cabinet.substr(folder.size());
    fCollecting = CollectOnly;
    const bool ok = FDICopy(fContext.get(), name.c_str(), folder.c_str(), 0, FdiNotify, this);
    fCollecting = false;
    // ReportCallbackFault is evaluated first, so a noted fault is reported and cleared even when
    // the library claims success.
    return !ReportCallbackFault(Cabinet) && ok;
}

// A dry pass before the extraction: Collect adds up the sizes of the selected entries, and the
// total becomes the starting value of ProgressPosUnpacked, which WriteOut counts down.
void TUnCab::BuildRecoveryHeadArray(const std::string& ArcName) {
    SaveCabStruct = false;
    try {
        CabCheck(Copy(ArcName, true));
    } catch (...) {
        // The progress start is set on failure too, so it matches whatever total was collected
        // before the error.
        ProgressPosUnpacked = TotalUnpackedSize;
        throw;
    }
    ProgressPosUnpacked = TotalUnpackedSize;
}

std::string TUnCab::EntryName(const std::string& Stored, std::uint16_t Attribs) const {
    std::string name;
    // The flag alone is not enough: a name flagged as UTF-8 whose bytes are not valid UTF-8 is
    // read as ANSI instead.
    if ((Attribs & kCabAttribUtfName) && IsValidUtf8(Stored))
        name = Stored;
    else
        name = AnsiToUnicode(Stored);
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

TCabHandle TUnCab::Collect(FDINOTIFICATIONTYPE Type, FDINOTIFICATION& N) {
    // The answer 0 means "go on" for the other notices and "skip this file" for fdintCOPY_FILE, so
    // this pass writes nothing.
    if (Type != fdintCOPY_FILE) return 0;
    if (GetCancel()) return -1;
    const std::string name = EntryName(N.psz1 ? N.psz1 : "", N.attribs);
    // This has to be the same test as in DoExtractFile, or the totals would not match the entries
    // that are extracted.
    if (CheckWildCard2(this, name, FileSpec(), RecurseDirs, ExcludeSpec())) {
        TotalUnpackedSize += N.cb;
        // A cabinet stores no packed size for a single file, because files are compressed together
        // in folders. The unpacked size stands in for it.
        TotalPackedSize += N.cb;
        // With the date in the high word a plain comparison finds the newest entry: date 0x5A21
        // and time 0x6000 give 0x5A216000, which is above any time on an earlier day.
        const std::uint32_t dos = std::uint32_t{N.date} << 16 | N.time;
        if (dos > fArchiveDate) fArchiveDate = dos;
    }
    return 0;
}

TCabHandle TUnCab::Notify(FDINOTIFICATIONTYPE Type, FDINOTIFICATION& N) {
    bool abort = false;
    // For fdintCOPY_FILE, 0 skips the file and another value other than -1 is its output handle.
    // For the cabinet notices 0 means success.
    TCabHandle answer = 0;
    switch (Type) {
    case fdintCABINET_INFO:
        DoCabinetInfo(N.psz1 ? N.psz1 : "", N.psz2 ? N.psz2 : "", abort, N.iCabinet, N.setID,
                      N.psz3 ? N.psz3 : "");
        abort = false;
        break;
    case fdintCOPY_FILE: {
        ActualFilename = N.psz1 ? N.psz1 : "";
        std::string name = ActualFilename;
        TCabHandle handle = 0;
        CabAction = fcaSkip;
        DoExtractFile(name, static_cast<std::int32_t>(N.cb), handle, CabAction, N.attribs, N.time, N.date);
        if (CabAction == fcaCopy) {
            iFolder = N.iFolder;
            answer = handle;
        }
        break;
    }
    case fdintCLOSE_FILE_INFO:
        DoCloseOutFile(ActualFilename, N.hf, abort, N.cb != 0, N.iFolder, N.attribs, N.time, N.date);
        // This notice has the opposite convention: 1 is success and 0 is failure. It returns
        // before the cancel test below, so a cancel raised while closing takes effect at the next
        // notice.
        return abort ? 0 : 1;
    case fdintNEXT_CABINET: {
        std::string next = N.psz1 ? N.psz1 : "";
        std::string path = N.psz3 ? N.psz3 : "";
        DoNextCabinet(next, path, abort, N.fdie);
        // DoNextCabinet may have chosen another name or folder, so both are copied back into the
        // interface's buffers, cut to 255 characters and a NUL.
        if (N.psz1) std::snprintf(N.psz1, 256, "%s", next.c_str());
        if (N.psz3) std::snprintf(N.psz3, 256, "%s", path.c_str());
        break;
    }
    default: break;
    }
    if (abort || GetCancel()) {
        // The library will send no close notice for an aborted file, so the open output is dropped
        // here. Without an open output this does nothing.
        DropOutput();
        return -1;
    }
    return answer;
}

void TUnCab::DoCabinetInfo(const std::string& CabinetName, const std::string& CabinetDisk, bool& Abort,
                           std::int32_t CabinetNumber, std::int32_t setID, const std::string& CabinetPath) {
    // CabinetName holds what the notice carries in psz1, the name of the next cabinet, empty for
    // the last one. Only the first notice of a pass is kept: a file running on into the next
    // cabinet brings another notice, and saving that would make _Extract step over a cabinet.
    if (SaveCabStruct) {
        CabStruct.CabinetName = CabinetName;
        CabStruct.CabinetDisk = CabinetDisk;
        CabStruct.CabinetPath = CabinetPath;
        CabStruct.CabinetNumber = CabinetNumber;
        CabStruct.setID = setID;
        SaveCabStruct = false;
    }
    Abort = false;
}

void TUnCab::DoExtractFile(std::string& CabFilename, std::int32_t UncompressedSize, TCabHandle& Handle,
                           TFileCopyAction& Action, std::uint16_t Attribs, std::uint16_t Time,
                           std::uint16_t Date) {
    Action = fcaSkip;
    Handle = 0;
    const std::string name = EntryName(CabFilename, Attribs);
    // Returning with fcaSkip makes Notify answer 0, so the library passes the file over.
    if (GetCancel() || !CheckWildCard2(this, name, FileSpec(), RecurseDirs, ExcludeSpec())) return;
    CabUncompressedSize = UncompressedSize;
    Bytes_To_Go = static_cast<std::uint32_t>(UncompressedSize);
    UnpackedSize = static_cast<std::uint32_t>(UncompressedSize);
    PackedSize = UnpackedSize;
    ActualFileName = name;
    // Kept for CabCheck, which names this entry if the library finds damage while unpacking it.
    fEntryName = name;
    SetFilename(name);
    if (FileName().empty()) return; // a refused name (reported)
    EntryDosDate = std::uint32_t{Date} << 16 | Time;
    ExternalAttr = Attribs;
    Encrypted = false;
    if (!doOnBegin(false)) {
        // BuildRecoveryHeadArray counted this entry, but no WriteOut will take its size off the
        // total, so the size is handed to AdjustProgress instead.
        TInflateRec rec;
        rec.UnpackedSize = UnpackedSize;
        AdjustProgress(rec);
        return;
    }
    Crc32Val = CRC_MASK;
    oFile = nullptr;
    if (!Open_OutFile(oFile, FileName(), ActualFileName)) {
        RaiseErrorStr(FileName(), fArchiveFile, VolumeName, kErrOpen);
        // The cancel makes Notify answer -1 for this same notice, so the whole copy ends rather
        // than just this file.
        SetCancel(true);
        return;
    }
    Action = fcaCopy;
    // Any value other than 0 and -1 would do. FdiWrite and DoCloseOutFile ignore the handle and
    // use oFile.
    Handle = 1;
}

std::uint32_t TUnCab::WriteOut(const void* Buffer, std::uint32_t Size) {
    if (GetCancel()) return static_cast<std::uint32_t>(-1);
    // Counted before writing, so the progress below includes this block: for a 100000-byte entry
    // and a first block of 32768, Bytes_To_Go becomes 67232 and the reported position is 32768.
    Bytes_To_Go -= Size;
    ProgressPosUnpacked -= Size;
    try {
        // An exception from the progress report is swallowed so that it cannot fail the write. A
        // cancel made there is still seen by the test after the block is written.
        doBranchProgress(
            static_cast<std::uint64_t>(TotalUnpackedSize), static_cast<std::uint64_t>(CabUncompressedSize),
            static_cast<std::uint64_t>(std::max<std::int64_t>(CabUncompressedSize - Bytes_To_Go, 0)));
    } catch (...) {
    }
    auto* buf = static_cast<std::uint8_t*>(const_cast<void*>(Buffer));
    std::int32_t done = 0;
    // The extract write procedure takes at most 2 GiB a call; FDI's blocks are far smaller.
    const std::int32_t n = ExtractWriteBlock(oFile, buf, false, 32, static_cast<std::int32_t>(Size), dtData);
    done = n;
    if (GetCancel()) return static_cast<std::uint32_t>(-1);
    // A count below Size tells the library that the write failed. A negative result becomes 0, so
    // it cannot pass for a huge unsigned count.
    return static_cast<std::uint32_t>(std::max(done, 0));
}

void TUnCab::DoCloseOutFile(const std::string&, TCabHandle, bool& Abort, bool, std::int32_t,
                            std::uint16_t Attribs, std::uint16_t Time, std::uint16_t Date) {
    Abort = false;
    // The file is closed and dated before doOnEnd announces it, and oFile is cleared so that a
    // later DropOutput cannot close it again.
    CloseAndSetDate(oFile, FileName(), Attribs, std::uint32_t{Date} << 16 | Time);
    oFile = nullptr;
    // The cabinet's checksums were checked on the way; the entry is whole unless a write failed.
    doOnEnd(32, Crc32Val);
    // Damage found after this point must not be blamed on the finished entry.
    fEntryName.clear();
}

// Called when a file runs on into the next cabinet. The stored name is cut to its file-name part,
// so a path inside the cabinet cannot lead elsewhere; GetNextVolume may change the result, which
// is then split again into folder and name.
void TUnCab::DoNextCabinet(std::string& NextCabinetName, std::string& CabinetPath, bool& Abort,
                           std::int32_t) {
    std::string path = CabinetPath;
    if (!path.empty() && path.back() != '/') path += '/';
    std::string volume = path + NamePart(NextCabinetName);
    if (GetNextVolume(volume, fVolNum + 1)) {
        NextCabinetName = NamePart(volume);
        CabinetPath = FolderPart(volume);
    } else {
        Abort = true;
    }
}

void TUnCab::DropOutput() {
    if (!oFile) return;
    // A file left unfinished: its output is closed and never takes its name (the reader base
    // removes it before the next entry or when the run ends).
    Close_OutFile(oFile);
    oFile = nullptr;
    // The entry was begun, so its end is announced as well, with false for a file that is not
    // whole.
    if (OnEnd) OnEnd(this, WriteToFile() ? FileName() : ActualFileName, false);
}

void TUnCab::_Extract(TMStream32*&, TMStream32*) {
    // A handler set before the run (tests inject failing ones) serves it; the run drops it.
    if (!FileHandler) FileHandler = std::make_unique<TStreamCabinetFileHandler>();
    fCallbackFault = cfNone;
    fFaultReported = false;
    // Runs on each way out, including the early return and an exception. The context goes before
    // the file handler because its callbacks use the handler.
    struct TEnd {
        TUnCab& r;
        ~TEnd() {
            r.fContext.reset();
            r.FileHandler.reset();
        }
    } end{*this};
    Crc32Val = CRC_MASK;
    std::string current = fArchiveFile;
    std::set<std::string> seen;
    // Resolved paths make two spellings or a symbolic link of one cabinet compare equal. A path
    // that cannot be resolved is compared as written.
    auto key = [](const std::string& path) {
        char buf[PATH_MAX];
        return realpath(path.c_str(), buf) ? std::string(buf) : path;
    };
    try {
        FDICABINETINFO info;
        if (!_FileExists(current) || !IsCabinet(current, info)) return;
        BuildRecoveryHeadArray(current);
        for (;;) {
            // A read fault in the counting pass does not throw: CabCheck keeps silent on the
            // abort. Without this test the extraction would start on a cabinet that could not be
            // read.
            if (fFaultReported) break;
            seen.insert(key(current));
            // Set again for each cabinet, together with the emptied CabStruct, so a next-cabinet
            // name from the previous round cannot be followed.
            SaveCabStruct = true;
            iFolder = -1;
            CabStruct = TCabStruct{};
            VolumeName = current;
            const bool ok = Copy(current, false);
            // oFile is still set only when the copy failed without Notify having dropped the
            // output, as with a damaged block or a failed write.
            if (!ok && oFile) {
                // The interface stopped inside a file: what was written of it goes.
                DropOutput();
                DropCount();
            }
            CabCheck(ok);
            if (FErrorBuffer.fError) SetCancel(true);
            if (GetCancel() || CabStruct.CabinetName.empty()) break;
            // The next cabinet: a file name beside this one, never a path.
            const std::string nextName = NamePart(CabStruct.CabinetName);
            if (nextName.empty() || nextName == "." || nextName == ".." || nextName == NamePart(current))
                break;
            std::string next = FolderPart(current) + nextName;
            if (seen.count(key(next))) break;
            if (!GetNextVolume(next, fVolNum + 1)) break;
            // Tested again because GetNextVolume may have replaced the path with that of a cabinet
            // already read.
            if (seen.count(key(next))) break;
            // The counting pass adds to these totals, so they start from zero for each cabinet.
            TotalUnpackedSize = 0;
            TotalPackedSize = 0;
            current = next;
            BuildRecoveryHeadArray(current);
            if (NamePart(current).empty()) break;
        }
    } catch (...) {
        // Errors reached the application through OnError.
    }
}

// ---------------------------------------------------------------------------
// The lister's walker
//
// A cabinet (all values little-endian):
//
//   CFHEADER (36 bytes)
//   +------+------+-----------+------+-----------+------+-------+-------+----------+--------+-------+-------+----------+
//   | MSCF | res. | cbCabinet | res. | coffFiles | res. | minor | major | cFolders | cFiles | flags | setID |
//   iCabinet | | 0    | 4    | 8         | 12   | 16        | 20   | 24    | 25    | 26       | 28     | 30
//   | 32    | 34       |
//   +------+------+-----------+------+-----------+------+-------+-------+----------+--------+-------+-------+----------+
//   flags 0x0004: cbCFHeader (2), cbCFFolder (1), cbCFData (1), then cbCFHeader reserved bytes
//   flags 0x0001: previous cabinet name, NUL, previous disk name, NUL
//   flags 0x0002: next cabinet name, NUL, next disk name, NUL
//   CFFOLDER (8 + cbCFFolder): coffCabStart (4), cCFData (2), typeCompress (2)
//   CFFILE at coffFiles (16 + name): cbFile (4), uoffFolderStart (4), iFolder (2), date (2),
//   time (2), attribs (2), name NUL (attribs 0x80: the name is UTF-8)
//
// The next cabinet is only ever looked for beside the current one, by the file-name part of the
// name it stores, and a cabinet already read in the walk ends it with 25114.

namespace {

constexpr std::uint32_t kCabFileRecord = 16;
constexpr std::int64_t kCabHeader = 36;

// The header values the lister needs. Files are found through coffFiles; typeCompress is that of
// the first folder and serves for all entries listed from the cabinet.
struct TCabinetHeader {
    std::uint32_t coffFiles = 0;
    std::uint8_t VersionMinor = 0, VersionMajor = 0;
    std::uint16_t cFolders = 0, cFiles = 0, Flags = 0;
    std::uint16_t cbCFHeader = 0;
    std::uint8_t cbCFFolder = 0, cbCFData = 0;
    std::string szCabinetPREV, szDiskPREV, szCabinetNEXT, szDiskNEXT;
    std::int64_t FolderStartPos = 0;
    std::uint16_t typeCompress = 0;
};

// Reads the cabinet header at CabStart; false when it is not one or is cut short.
bool GetCabinet(TNorbeck& L, std::int64_t CabStart, TCabinetHeader& H) {
    std::string head;
    // CabStart is not 0 for a cabinet behind a stub. The offsets stored in the cabinet count from
    // its own start, so CabStart is added to them below.
    if (L.ReadAt(CabStart, kCabHeader, head) < kCabHeader || head.compare(0, 4, "MSCF") != 0) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(head.data());
    H = TCabinetHeader();
    H.coffFiles = GetLE32(p + 16);
    H.VersionMinor = p[24];
    H.VersionMajor = p[25];
    H.cFolders = GetLE16(p + 26);
    H.cFiles = GetLE16(p + 28);
    H.Flags = GetLE16(p + 30);
    std::int64_t pos = CabStart + kCabHeader;
    bool ok = true;
    if (H.Flags & 0x0004) {
        std::string reserve;
        ok = L.ReadAt(pos, 4, reserve) == 4;
        if (ok) {
            const auto* r = reinterpret_cast<const unsigned char*>(reserve.data());
            H.cbCFHeader = GetLE16(r);
            H.cbCFFolder = r[2];
            H.cbCFData = r[3];
        }
        // The reserve sizes take four bytes and the reserved header bytes follow: with cbCFHeader
        // 20 the names or folders start at 36 + 4 + 20 = 60.
        pos += 4 + H.cbCFHeader;
    }
    // The order of the two name pairs is fixed by the format, and each read moves pos on. A failed
    // read leaves ok false, which skips the rest.
    if (ok && (H.Flags & 0x0001))
        ok = L.ReadNullTerminated(pos, 255, H.szCabinetPREV) && L.ReadNullTerminated(pos, 255, H.szDiskPREV);
    if (ok && (H.Flags & 0x0002))
        ok = L.ReadNullTerminated(pos, 255, H.szCabinetNEXT) && L.ReadNullTerminated(pos, 255, H.szDiskNEXT);
    H.FolderStartPos = pos;
    std::string folder, data;
    if (ok && L.ReadAt(pos, 8, folder) == 8) {
        const auto* f = reinterpret_cast<const unsigned char*>(folder.data());
        H.typeCompress = GetLE16(f + 6);
        // Reading eight bytes where the first folder's data starts, the size of a fixed data block
        // header, shows that the offset lies inside the file.
        ok = L.ReadAt(CabStart + GetLE32(f), 8, data) == 8;
    } else {
        ok = false;
    }
    return ok && H.coffFiles >= kCabHeader && CabStart + H.coffFiles <= L.FLOF;
}

class TCabNorbeckWalker : public INorbeckWalker {
public:
    void Setup(TNorbeck& L) override {
        if (!GetCabinet(L, L.fOffsetStart, fCab)) {
            L.BadHeader();
            return;
        }
        fFilesLeft = fCab.cFiles;
        // The walk starts at the first file record rather than at the header. The record size
        // covers just the 16 fixed bytes; the name after them varies in length and is read
        // separately.
        L.fOffsetStart += fCab.coffFiles;
        L.fRecordSize = kCabFileRecord;
    }

    void doProcRecord(TNorbeck& L) override {
        const unsigned char* b = L.ABuffer.data();
        // A cabinet with no files reaches this with a count of 0: the record is ignored and the
        // walk goes straight to the next cabinet.
        if (fFilesLeft > 0) {
            fSize = GetLE32(b);
            fDosDate = (static_cast<std::uint32_t>(GetLE16(b + 10)) << 16) | GetLE16(b + 12);
            fAttribs = GetLE16(b + 14);
            std::string name;
            if (!L.ReadNullTerminated(L.fFilePos, 256, name)) {
                L.BadHeader();
                L.Stop();
                return;
            }
            L.DecodeName(name, (fAttribs & 0x80) ? ufUTF8 : ufNone);
            L.doReadFile();
            --fFilesLeft;
            // A file continued from the previous cabinet was listed there already.
            const std::uint16_t iFolder = GetLE16(b + 8);
            // 0xFFFD marks a file continued from the previous cabinet, 0xFFFF one that also runs
            // on into the next. If the listing began at this cabinet, no volume change has
            // happened and the file is listed, since no earlier record was seen.
            const bool continued = (iFolder == 0xFFFD || iFolder == 0xFFFF) && L.VolumeChanges > 0;
            if (!continued && L.Selected(L.FileName())) {
                if (!(fAttribs & kAttrDirectory))
                    L.Report(fSize, fSize);
                else if (L.ShowEmptyDirs)
                    L.doReadProc();
            }
        }
        if (fFilesLeft == 0) NextCabinet(L);
    }

    std::int64_t FillEntry(TNorbeck& L) override {
        L.Date = nbkConvertDate(fDosDate);
        L.fVersionMadeBy = fCab.VersionMinor;
        L.MinVersion = fCab.VersionMajor;
        L.PackedSize = fSize;
        L.UnpackedSize = fSize;
        L.CRC = 0;
        L.Encrypted = false;
        // The low four bits are the method, the higher ones its settings: 0x1503 gives 3, which
        // CabMethodName shows as "Lzx".
        L.wCompressionMethod = fCab.typeCompress & 0x000F;
        L.sCompressionMethod = L.GetCompressMethodStr(L.wCompressionMethod, 0);
        L.ExternalAttr = fAttribs;
        L.InternalAttr = 0;
        // With the unpacked size standing in for the packed one there is no real ratio to compute,
        // so 0 is given.
        L.Ratio = 0;
        return L.fOffsetStart;
    }

private:
    void NextCabinet(TNorbeck& L) {
        // Stopping first lets the early returns below simply end the listing. Once the next
        // cabinet is open, its size is set as the new end of the walk.
        L.Stop();
        if (!(fCab.Flags & 0x0002) || fCab.szCabinetNEXT.empty()) return;
        // Only a file beside this cabinet: the stored name's folders are never followed.
        const std::string stored = DOSToUnixFilename(fCab.szCabinetNEXT);
        const std::string base = _ExtractFileName(stored);
        if (base.empty() || base == "." || base == "..") {
            L.BadHeader();
            return;
        }
        std::string next = _ExtractFilePath(L.VolumeName.empty() ? L.ArchiveFile() : L.VolumeName) + base;
        if (!L.GetNextVolume(next, ++fVolume)) {
            *L.pCancel = true; // refused (already reported)
            return;
        }
        if (!L.EnterVolume(next)) return;
        auto stream = std::make_unique<TFileStream32>(next, fmOpenRead | fmShareDenyNone);
        if (stream->Handle() < 0) {
            L.RaiseErrorStr(next, "", next, kErrOpen);
            return;
        }
        L.inStream = std::move(stream);
        L.VolumeName = next;
        L.FLOF = L.inStream->GetSize();
        L.fOffsetEnd = L.FLOF;
        // GetCabinet overwrites fCab, even when it fails later on, so the old header is copied for
        // the names in the error message.
        const TCabinetHeader previous = fCab;
        if (!GetCabinet(L, 0, fCab)) {
            L.RaiseErrorStr(previous.szCabinetNEXT, "", previous.szDiskNEXT, kErrBadFileHeader);
            L.Stop();
            return;
        }
        fFilesLeft = fCab.cFiles;
        // A following cabinet is a file of its own that starts at offset 0, so coffFiles is used
        // without a start offset.
        L.fFilePos = fCab.coffFiles;
    }

    TCabinetHeader fCab;
    std::uint32_t fFilesLeft = 0;
    std::int32_t fVolume = 0;
    std::int64_t fSize = 0;
    std::uint32_t fDosDate = 0;
    std::uint16_t fAttribs = 0;
};

} // namespace

std::unique_ptr<INorbeckWalker> MakeCabNorbeckWalker() {
    return std::make_unique<TCabNorbeckWalker>();
}

// ---------------------------------------------------------------------------
// What the engine asks of CAB

namespace {

std::string CabMethodName(std::uint16_t Method, std::uint16_t, const TZipCommon&) {
    static const char* const kNames[] = {"Stored", "MsZIP", "Quantum", "Lzx"};
    // Types 0 to 3 have names; 4 to 15 give "Lzx" and the number, such as "Lzx5", and larger
    // values an empty string.
    if (Method <= 3) return kNames[Method];
    return Method <= 15 ? "Lzx" + std::to_string(Method) : "";
}

} // namespace

namespace {

// A cabinet begins with "MSCF" and a reserved zero word.
TArcType CabSignatureBid(TSignatureProbe& Probe) {
    // Four bytes are enough at this known place. CabSearchBid, which looks through arbitrary data,
    // also wants the four zero bytes after them.
    if (std::memcmp(Probe.Word, "MSCF", 4) != 0) return atNA;
    return Probe.Stub ? atCabExe : atCab;
}

// Only behind a stub: in a file that is no executable the search passes a cabinet over.
TSearchAnswer CabSearchBid(const TSearchProbe& Probe, TArcType& Type, std::int64_t& Start) {
    // The length test comes first so that the comparison of eight bytes cannot run past the end of
    // the block.
    if (Probe.At + 8 > Probe.Len || std::memcmp(Probe.Block + Probe.At, "MSCF\0\0\0\0", 8) != 0 ||
        Probe.Offset + 5 >= Probe.FileSize)
        return saPass;
    if (Probe.SearchFrom == 0) return saEndBlock;
    // A cabinet at the very start of the file has no stub before it; at any other offset it is
    // taken as self-extracting.
    Type = Probe.Offset == 0 ? atCab : atCabExe;
    Start = Probe.Offset;
    return saFound;
}

} // namespace

const TEngineFormat& CabEngineFormat() {
    // Built on the first call and shared by all later ones, so the reference stays valid for
    // callers that keep it.
    static const TEngineFormat format = [] {
        TEngineFormat f;
        f.Types = TArcTypeSet{atCab, atCabExe};
        f.MethodName = CabMethodName;
        f.SignatureBid = CabSignatureBid;
        f.SearchLead = 'M';
        f.SearchBid = CabSearchBid;
        return f;
    }();
    return format;
}

} // namespace kv
