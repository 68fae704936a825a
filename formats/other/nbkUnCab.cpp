// The CAB reader (see nbkUnCab.h).
#include "formats/other/nbkUnCab.h"

#include "engine/myfiles.h"
#include "engine/mytools.h"
#include "engine/nbkGbls.h"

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

// FDICreate and FDICopy are both given a TUnCab*, so the cast back from void* must name exactly
// that type; handing over a base pointer instead would break it.
TUnCab* Reader(void* pv) {
    return static_cast<TUnCab*>(pv);
}

// The interface's callbacks run inside the library's C frames: nothing may unwind through them.
// A failure is recorded on the reader, the library gets its failure value, and the reader
// reports it once the interface call has returned (ReportCallbackFault).
TCabHandle FdiOpen(const char* Name, int OpenFlag, int Mode, void* pv) noexcept {
    try {
        int err = 0;
        return Reader(pv)->FileHandler->Open(Name, OpenFlag, Mode, err);
    } catch (...) {
        return -1;
    }
}
unsigned FdiRead(TCabHandle Handle, void* Buffer, unsigned Count, void* pv) noexcept {
    int err = 0;
    unsigned n = 0;
    try {
        n = Reader(pv)->FileHandler->Read(Handle, Buffer, Count, err);
    } catch (...) {
        err = -1;
    }
    // A short count without err is a normal answer, as at the end of a file. Both ways of failing,
    // err or an exception, end in the interface's failure value, all bits set.
    if (err == 0) return n;
    Reader(pv)->NoteCallbackFault(TUnCab::cfRead);
    return static_cast<unsigned>(-1);
}
// The handle is ignored because one output is open at a time: it is the reader's oFile, and
// DoExtractFile hands out the same number for every file.
unsigned FdiWrite(TCabHandle, const void* Buffer, unsigned Count, void* pv) noexcept {
    try {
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
    if (err == 0 && at >= 0) return at;
    Reader(pv)->NoteCallbackFault(TUnCab::cfSeek);
    return -1;
}
TCabHandle FdiNotify(FDINOTIFICATIONTYPE Type, FDINOTIFICATION* N) noexcept {
    TUnCab* r = Reader(N->pv);
    try {
        // The same FDICopy walk serves two passes: fCollecting sends its notifications to Collect,
        // which only adds up sizes, or to Notify, which extracts.
        return r->fCollecting ? r->Collect(Type, *N) : r->Notify(Type, *N);
    } catch (...) {
        return -1;
    }
}

// The slash stays on the folder, so Copy can cut the name off by length: "a/b/c.cab" gives "a/b/",
// and a bare "c.cab" gives an empty string.
std::string FolderPart(const std::string& Path) {
    const auto at = Path.find_last_of('/');
    return at == std::string::npos ? std::string() : Path.substr(0, at + 1);
}
// Backslashes separate too, since names stored in a cabinet may carry them: "x\disk2.cab" gives
// "disk2.cab".
std::string NamePart(const std::string& Path) {
    const auto at = Path.find_last_of("/\\");
    return at == std::string::npos ? Path : Path.substr(at + 1);
}

} // namespace

TUnCab::TUnCab() {
    fArcType = atCab;
}

TUnCab::~TUnCab() {
    // The context holds pointers to FErrorBuffer and to this reader, so it goes while both still
    // exist.
    fContext.reset();
}

void TUnCab::ContextNeeded() {
    if (fContext) return;
    fContext.reset(FDICreate(FdiOpen, FdiRead, FdiWrite, FdiClose, FdiSeek, static_cast<int>(CpuType),
                             &FErrorBuffer, this));
    CabCheck(fContext != nullptr);
}

void TUnCab::NoteCallbackFault(TCallbackFault Fault) noexcept {
    // The first fault is kept; later ones are usually its consequences and would hide the cause.
    if (fCallbackFault == cfNone) fCallbackFault = Fault;
}

// Takes the recorded fault and clears it, so each interface call is judged by its own faults. The
// result tells whether there was one; the error itself is raised once a run, guarded by
// fFaultReported.
bool TUnCab::ReportCallbackFault(const std::string& Cabinet) {
    const TCallbackFault fault = fCallbackFault;
    fCallbackFault = cfNone;
    if (fault == cfNone) return false;
    if (!fFaultReported) {
        fFaultReported = true;
        RaiseErrorStr(Cabinet, fault == cfSeek ? "StdFdiSeek error" : "StdFdiRead error", VolumeName,
                      kErrRead);
    }
    // The cabinet could not be read: the run ends, whatever the interface made of it.
    FErrorBuffer.erfOper = FDIERROR_USER_ABORT;
    // CabCheck passes over a user abort in silence, so no second error follows, while the set
    // fError makes _Extract cancel the run.
    FErrorBuffer.fError = 1;
    return true;
}

// Hands Result back unchanged and raises an error only when the interface filled in FErrorBuffer.
// A failure with fError clear goes back to the caller without a report.
bool TUnCab::CabCheck(bool Result) {
    if (Result || !FErrorBuffer.fError) return Result;
    switch (FErrorBuffer.erfOper) {
    case FDIERROR_USER_ABORT: return Result;
    case FDIERROR_CORRUPT_CABINET:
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
    // A file that is no cabinet must not leave an error behind for a later CabCheck. The buffer is
    // cleared before ReportCallbackFault, which may fill it again.
    FErrorBuffer = ERF{};
    if (ReportCallbackFault(FileName)) {
        FileHandler->Close(h, err);
        return false;
    }
    if (FileHandler->Close(h, err) != 0) RaiseErrorStr(FileName, "", VolumeName, kErrClose);
    return result;
}

bool TUnCab::Copy(const std::string& Cabinet, bool CollectOnly) {
    ContextNeeded();
    const std::string folder = FolderPart(Cabinet);
    // The interface takes name and folder apart and joins them when it opens the cabinet:
    // "/x/a.cab" goes in as "a.cab" and "/x/".
    const std::string name = Cabinet.substr(folder.size());
    fCollecting = CollectOnly;
    const bool ok = FDICopy(fContext.get(), name.c_str(), folder.c_str(), 0, FdiNotify, this);
    fCollecting = false;
    // The fault is asked for first, even when ok is true: it has to be cleared, and it turns a
    // success into a failure.
    return !ReportCallbackFault(Cabinet) && ok;
}

// Runs the collecting pass over one cabinet to get the totals before anything is extracted.
// ProgressPosUnpacked then starts at the full total, and WriteOut counts it down. It is set on the
// failing path too, from whatever had been added by then.
void TUnCab::BuildRecoveryHeadArray(const std::string& ArcName) {
    SaveCabStruct = false;
    try {
        CabCheck(Copy(ArcName, true));
    } catch (...) {
        ProgressPosUnpacked = TotalUnpackedSize;
        throw;
    }
    ProgressPosUnpacked = TotalUnpackedSize;
}

std::string TUnCab::EntryName(const std::string& Stored, std::uint16_t Attribs) const {
    std::string name;
    // The attribute alone does not decide: a name flagged as UTF-8 whose bytes are not valid UTF-8
    // is converted as ANSI text.
    if ((Attribs & kCabAttribUtfName) && IsValidUtf8(Stored))
        name = Stored;
    else
        name = AnsiToUnicode(Stored);
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

TCabHandle TUnCab::Collect(FDINOTIFICATIONTYPE Type, FDINOTIFICATION& N) {
    // Zero in answer to fdintCOPY_FILE makes the interface skip the file, so this pass writes
    // nothing.
    if (Type != fdintCOPY_FILE) return 0;
    if (GetCancel()) return -1;
    const std::string name = EntryName(N.psz1 ? N.psz1 : "", N.attribs);
    if (CheckWildCard2(this, name, FileSpec(), RecurseDirs, ExcludeSpec())) {
        TotalUnpackedSize += N.cb;
        // A cabinet compresses whole folders and stores no packed size per file, so the unpacked
        // size stands in for it.
        TotalPackedSize += N.cb;
        // With the date in the high half and the time in the low half, the larger number is the
        // later moment, so a plain comparison finds the newest selected entry: date 0x5A21 and
        // time 0x6000 make 0x5A216000.
        const std::uint32_t dos = std::uint32_t{N.date} << 16 | N.time;
        if (dos > fArchiveDate) fArchiveDate = dos;
    }
    return 0;
}

TCabHandle TUnCab::Notify(FDINOTIFICATIONTYPE Type, FDINOTIFICATION& N) {
    bool abort = false;
    // Zero means "go on" for the information notifications and "skip this file" for
    // fdintCOPY_FILE, so it is the right answer unless a case sets another.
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
        // An entry that was filtered out, refused or declined leaves CabAction at fcaSkip and the
        // answer at zero.
        if (CabAction == fcaCopy) {
            iFolder = N.iFolder;
            answer = handle;
        }
        break;
    }
    case fdintCLOSE_FILE_INFO:
        DoCloseOutFile(ActualFilename, N.hf, abort, N.cb != 0, N.iFolder, N.attribs, N.time, N.date);
        // This notification expects nonzero for success, so it returns before the common ending. A
        // cancel set meanwhile is noticed at the next notification or write.
        return abort ? 0 : 1;
    case fdintNEXT_CABINET: {
        std::string next = N.psz1 ? N.psz1 : "";
        std::string path = N.psz3 ? N.psz3 : "";
        DoNextCabinet(next, path, abort, N.fdie);
        // The choice goes back in the interface's own 256-byte buffers, so a longer string is cut
        // to 255 bytes and the NUL.
        if (N.psz1) std::snprintf(N.psz1, 256, "%s", next.c_str());
        if (N.psz3) std::snprintf(N.psz3, 256, "%s", path.c_str());
        break;
    }
    default: break;
    }
    if (abort || GetCancel()) {
        // The copy stops with this answer, so an output still open is closed first.
        DropOutput();
        return -1;
    }
    return answer;
}

void TUnCab::DoCabinetInfo(const std::string& CabinetName, const std::string& CabinetDisk, bool& Abort,
                           std::int32_t CabinetNumber, std::int32_t setID, const std::string& CabinetPath) {
    // For fdintCABINET_INFO the first string names the next cabinet of the set, so
    // CabStruct.CabinetName is the follower _Extract goes on to. Only the first notification of a
    // copy is kept: when a file runs on into another cabinet, the interface sends more, and they
    // must not replace it.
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
    // Every early return below leaves the entry skipped; only the last two lines turn it into a
    // copy.
    Action = fcaSkip;
    Handle = 0;
    const std::string name = EntryName(CabFilename, Attribs);
    if (GetCancel() || !CheckWildCard2(this, name, FileSpec(), RecurseDirs, ExcludeSpec())) return;
    CabUncompressedSize = UncompressedSize;
    Bytes_To_Go = static_cast<std::uint32_t>(UncompressedSize);
    UnpackedSize = static_cast<std::uint32_t>(UncompressedSize);
    PackedSize = UnpackedSize;
    ActualFileName = name;
    fEntryName = name;
    SetFilename(name);
    if (FileName().empty()) return; // a refused name (reported)
    EntryDosDate = std::uint32_t{Date} << 16 | Time;
    ExternalAttr = Attribs;
    Encrypted = false;
    if (!doOnBegin(false)) {
        // Collect counted this entry in the totals, but none of its blocks will reach WriteOut, so
        // its size is handed to AdjustProgress instead.
        TInflateRec rec;
        rec.UnpackedSize = UnpackedSize;
        AdjustProgress(rec);
        return;
    }
    Crc32Val = CRC_MASK;
    oFile = nullptr;
    if (!Open_OutFile(oFile, FileName(), ActualFileName)) {
        RaiseErrorStr(FileName(), fArchiveFile, VolumeName, kErrOpen);
        // One output that cannot be opened ends the whole run: Notify sees the cancel flag and
        // answers with -1.
        SetCancel(true);
        return;
    }
    Action = fcaCopy;
    // The number only has to differ from 0 (skip) and -1 (abort), since FdiWrite never looks at
    // it.
    Handle = 1;
}

std::uint32_t TUnCab::WriteOut(const void* Buffer, std::uint32_t Size) {
    if (GetCancel()) return static_cast<std::uint32_t>(-1);
    // Both counters run down before the block is written. For a file of 100000 bytes the first
    // block of 32768 leaves 67232 to go, and the progress call reports 32768 done.
    Bytes_To_Go -= Size;
    ProgressPosUnpacked -= Size;
    try {
        // An exception from the progress call is dropped here, so it cannot fail the file being
        // written.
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
    // The interface compares this count with the one it asked for, so a short write, or a negative
    // result turned into 0, fails the copy.
    return static_cast<std::uint32_t>(std::max(done, 0));
}

void TUnCab::DoCloseOutFile(const std::string&, TCabHandle, bool& Abort, bool, std::int32_t,
                            std::uint16_t Attribs, std::uint16_t Time, std::uint16_t Date) {
    Abort = false;
    CloseAndSetDate(oFile, FileName(), Attribs, std::uint32_t{Date} << 16 | Time);
    oFile = nullptr;
    // The cabinet's checksums were checked on the way; the entry is whole unless a write failed.
    doOnEnd(32, Crc32Val);
    // CabCheck names fEntryName in its corrupt-data error; between files no entry is to blame.
    fEntryName.clear();
}

void TUnCab::DoNextCabinet(std::string& NextCabinetName, std::string& CabinetPath, bool& Abort,
                           std::int32_t) {
    // The stored name is cut to its last part before it is joined to the path: "/x" and
    // "sub/disk2.cab" become "/x/disk2.cab". GetNextVolume may settle on another path, so the
    // result is split into name and folder again.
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
    // The entry is reported as failed straight through OnEnd, without the checks of doOnEnd.
    if (OnEnd) OnEnd(this, WriteToFile() ? FileName() : ActualFileName, false);
}

void TUnCab::_Extract(TMStream32*&, TMStream32*) {
    // A handler set before the run (tests inject failing ones) serves it; the run drops it.
    if (!FileHandler) FileHandler = std::make_unique<TStreamCabinetFileHandler>();
    fCallbackFault = cfNone;
    fFaultReported = false;
    struct TEnd {
        TUnCab& r;
        // Runs on every way out, the early return included. The context goes before the handler
        // because its callbacks work through FileHandler.
        ~TEnd() {
            r.fContext.reset();
            r.FileHandler.reset();
        }
    } end{*this};
    Crc32Val = CRC_MASK;
    std::string current = fArchiveFile;
    std::set<std::string> seen;
    // Resolves links and different spellings, so one cabinet has one key; a path that cannot be
    // resolved is its own key.
    auto key = [](const std::string& path) {
        char buf[PATH_MAX];
        return realpath(path.c_str(), buf) ? std::string(buf) : path;
    };
    try {
        FDICABINETINFO info;
        if (!_FileExists(current) || !IsCabinet(current, info)) return;
        BuildRecoveryHeadArray(current);
        for (;;) {
            if (fFaultReported) break;
            seen.insert(key(current));
            SaveCabStruct = true;
            iFolder = -1;
            CabStruct = TCabStruct{};
            VolumeName = current;
            const bool ok = Copy(current, false);
            // After an abort from Notify the output is already dropped and oFile is null. This
            // catches the interface failing by itself, as on corrupt data.
            if (!ok && oFile) {
                // The interface stopped inside a file: what was written of it goes.
                DropOutput();
                if (Count > 0) --Count;
            }
            CabCheck(ok);
            if (FErrorBuffer.fError) SetCancel(true);
            if (GetCancel() || CabStruct.CabinetName.empty()) break;
            // The next cabinet: a file name beside this one, never a path.
            const std::string nextName = NamePart(CabStruct.CabinetName);
            if (nextName.empty() || nextName == "." || nextName == ".." || nextName == NamePart(current))
                break;
            std::string next = FolderPart(current) + nextName;
            // Stops a set that points back at itself: if the second cabinet names the first as its
            // follower, the first is already in seen. The test is repeated after GetNextVolume,
            // which may have put another path in next.
            if (seen.count(key(next))) break;
            if (!GetNextVolume(next, fVolNum + 1)) break;
            if (seen.count(key(next))) break;
            // Collect adds to the totals, so they restart at zero for each cabinet, and progress
            // then covers the current one alone.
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

} // namespace kv
