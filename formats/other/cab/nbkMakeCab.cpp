// The CAB writer (see nbkMakeCab.h).
#include "formats/other/cab/nbkMakeCab.h"

#include "engine/myfiles.h"
#include "engine/mytools.h"
#include "engine/nbkBytes.h"
#include "engine/nbkDiskManager.h"
#include "engine/nbkGbls.h"
#include "engine/nbkUnBase.h"
#include "engine/nbkregister.h"
#include "formats/other/cab/nbkUnCab.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace kv {

using namespace platform;

// ---------------------------------------------------------------------------
// TCabInterface

TCabInterface::TCabInterface() : FFileHandler(std::make_unique<TStreamCabinetFileHandler>()) {}

// The base passes the result through; TMakeCab's override adds the error reports.
bool TCabInterface::CabCheck(bool Result) {
    return Result;
}

// ---------------------------------------------------------------------------
// The interface's callbacks: the context argument is the writer.

namespace {

// pv is the this pointer that Open gives to FCICreate, so the writer must outlive its context.
TMakeCab* Writer(void* pv) {
    return static_cast<TMakeCab*>(pv);
}

TCabHandle FciOpen(const char* Name, int OpenFlag, int Mode, int* Err, void* pv) {
    return Writer(pv)->CabOpen(Name, OpenFlag, Mode, Err);
}
unsigned FciRead(TCabHandle Handle, void* Buffer, unsigned Count, int* Err, void* pv) {
    return Writer(pv)->CabRead(Handle, Buffer, Count, Err);
}
unsigned FciWrite(TCabHandle Handle, const void* Buffer, unsigned Count, int* Err, void* pv) {
    return Writer(pv)->CabWrite(Handle, Buffer, Count, Err);
}
int FciClose(TCabHandle Handle, int* Err, void* pv) {
    return Writer(pv)->CabClose(Handle, Err);
}
long FciSeek(TCabHandle Handle, long Distance, int SeekType, int* Err, void* pv) {
    return Writer(pv)->CabSeek(Handle, Distance, SeekType, Err);
}
int FciDelete(const char* Name, int* Err, void* pv) {
    return Writer(pv)->CabDelete(Name, Err);
}
// Returns 1 with the name in Name, or 0 on failure. The name must fit with its terminator, so a
// Size of 256 takes up to 255 characters. A name that is too long stays in fSpoolFiles, and Close
// removes its file.
int FciTempFile(char* Name, int Size, void* pv) {
    std::string temp;
    bool ok = false;
    try {
        Writer(pv)->doGetTempFile(temp, ok);
    } catch (...) {
        ok = false;
    }
    if (!ok || temp.empty() || static_cast<int>(temp.size()) >= Size) return 0;
    std::memcpy(Name, temp.c_str(), temp.size() + 1);
    return 1;
}
int FciFilePlaced(CCAB*, const char*, long, int, void*) {
    return 0;
}
// Zero lets the run go on for the status kinds up to statusCabinet; -1 asks the interface to stop.
long FciStatus(unsigned Type, unsigned long, unsigned long, void*) {
    return Type <= statusCabinet ? 0 : -1;
}
TCabHandle FciOpenInfo(const char* Name, std::uint16_t* Date, std::uint16_t* Time, std::uint16_t* Attribs,
                       int* Err, void* pv) {
    *Err = 0;
    try {
        const TCabHandle h = Writer(pv)->doGetOpenInfo(Name, *Date, *Time, *Attribs, *Err);
        // An error set along with a handle still counts as a failed open.
        return *Err ? -1 : h;
    } catch (...) {
        *Err = -1;
        return -1;
    }
}
int FciNextCabinet(CCAB* Cab, unsigned long PrevSize, void* pv) {
    try {
        return Writer(pv)->CabNextCabinet(Cab, PrevSize);
    } catch (...) {
        // An exception must not pass through the interface; 0 tells it that there is no next
        // cabinet.
        return 0;
    }
}

// Keeps the trailing slash, so FolderPart and NamePart joined give the path again: "/a/b.cab"
// splits into "/a/" and "b.cab", and a bare "b.cab" has an empty folder.
std::string FolderPart(const std::string& Path) {
    const auto at = Path.find_last_of('/');
    return at == std::string::npos ? std::string() : Path.substr(0, at + 1);
}
std::string NamePart(const std::string& Path) {
    const auto at = Path.find_last_of('/');
    return at == std::string::npos ? Path : Path.substr(at + 1);
}
// Text beyond 255 characters is cut off, and the terminator is written in any case.
void CopyText(char (&Dest)[256], const std::string& Text) {
    std::snprintf(Dest, sizeof Dest, "%s", Text.c_str());
}

} // namespace

// Both cabinets and spool files arrive here with the create flag. Membership in fSpoolFiles tells
// them apart: a spool file is opened under its own name, while a cabinet is redirected to a
// temporary file.
TCabHandle TMakeCab::CabOpen(const char* Name, int OpenFlag, int Mode, int* Err) {
    try {
        std::string name = Name ? Name : "";
        if ((OpenFlag & kCabOpenCreate) && !fSpoolFiles.count(name)) {
            // A cabinet: a new temporary file beside its target, put in place when the whole set
            // was written.
            int fd = -1;
            // For "/a/b.cab" the file is made in "/a/" with the prefix ".b.cab."; lying in the
            // target's folder lets the later rename stay within one file system.
            const std::string temp = MakeTempFile(FolderPart(name).empty() ? "." : FolderPart(name),
                                                  "." + NamePart(name) + ".", &fd);
            if (temp.empty()) {
                *Err = errno ? errno : -1;
                return -1;
            }
            ::close(fd);
            // Listed before it is opened, so that DropPendingCabinets removes the file even when
            // the open below fails.
            fPendingCabinets.push_back({temp, name});
            name = temp;
        }
        return FFileHandler->Open(name, OpenFlag, Mode, *Err);
    } catch (...) {
        *Err = -1;
        return -1;
    }
}

// On a cancel the read fails with -1, which makes the interface give up; this is how a cancel gets
// into a running FCIAddFile.
std::uint32_t TMakeCab::CabRead(TCabHandle Handle, void* Buffer, std::uint32_t Count, int* Err) {
    if (GetCancel()) {
        *Err = -1;
        Bytes_To_Go = 0;
        return static_cast<std::uint32_t>(-1);
    }
    const std::uint32_t n = FFileHandler->Read(Handle, Buffer, Count, *Err);
    // Bytes_To_Go is set to the source's size before each file. With a size of 1000, a read of 600
    // leaves 400 and reports 600 done; if a further 600 takes it to -200, the clamp reports 1000,
    // and later reads no longer move the progress.
    if (n > 0 && Bytes_To_Go > 0) {
        Bytes_To_Go -= n;
        ProgressPosUnpacked = std::max<std::int64_t>(ProgressPosUnpacked - n, 0);
        try {
            doBranchProgress(
                static_cast<std::uint64_t>(TotalUnpackedSize),
                static_cast<std::uint64_t>(CabUncompressedSize),
                static_cast<std::uint64_t>(CabUncompressedSize - std::max<std::int64_t>(Bytes_To_Go, 0)));
        } catch (...) {
        }
    }
    return n;
}

// Cancels in the same way as CabRead. A full disk is reported here, where the cause is known, and
// the counters go to zero because nothing of the run will be kept. Count is the member here; the
// parameter is called Size.
std::uint32_t TMakeCab::CabWrite(TCabHandle Handle, const void* Buffer, std::uint32_t Size, int* Err) {
    if (GetCancel()) {
        *Err = -1;
        Bytes_To_Go = 0;
        return static_cast<std::uint32_t>(-1);
    }
    const std::uint32_t n = FFileHandler->Write(Handle, Buffer, Size, *Err);
    if (n != Size && *Err == ENOSPC) {
        Count = 0;
        FilesDeleted = 0;
        FilesCompressed = 0;
        // Keeps CabCheck from reporting the same failure again when the interface call returns
        // false.
        fReported = true;
        RaiseErrorStr(fArchiveFile, "", "", kErrDiskFull);
    }
    return n;
}

long TMakeCab::CabSeek(TCabHandle Handle, long Distance, int SeekType, int* Err) {
    if (GetCancel()) {
        *Err = -1;
        Bytes_To_Go = 0;
        return -1;
    }
    return FFileHandler->Seek(Handle, Distance, SeekType, *Err);
}

// Has no cancel check, unlike reading, writing and seeking, so files are still closed after a
// cancel.
int TMakeCab::CabClose(TCabHandle Handle, int* Err) {
    try {
        return FFileHandler->Close(Handle, *Err);
    } catch (...) {
        return 0;
    }
}

int TMakeCab::CabDelete(const char* Name, int* Err) {
    try {
        // The name leaves the set first, so that Close does not try to remove the file a second
        // time.
        fSpoolFiles.erase(Name);
        return FFileHandler->Delete(Name, *Err);
    } catch (...) {
        return 0;
    }
}

int TMakeCab::CabNextCabinet(CCAB* Cab, unsigned long PrevSize) {
    // Starts as true, so a missing handler, or one that leaves the flag alone, ends the set.
    bool abort = true;
    std::string name;
    doGetNextCabinet(*Cab, name, abort,
                     static_cast<std::int32_t>(std::min<unsigned long>(PrevSize, 0x7FFFFFFF)));
    if (abort || name.empty()) {
        Cab->szCab[0] = 0;
        Cab->szCabPath[0] = 0;
        return 0;
    }
    // A name without a folder lies beside the first cabinet.
    const std::string folder = FolderPart(name).empty() ? fCabinetFolder : FolderPart(name);
    CopyText(Cab->szCab, NamePart(name));
    CopyText(Cab->szCabPath, folder);
    return 1;
}

// ---------------------------------------------------------------------------
// TMakeCab

TMakeCab::TMakeCab() {
    MasterExt = ".CAB";
    SetDefaultExt(".CAB");
    CompressMethodState = TCompressMethodState{cmStore, cmMsZip, cmLzx, cmQuantum};
    fCompressMethod = cmMsZip;
    fArcType = atCab;
}

TMakeCab::~TMakeCab() {
    Close();
}

void TMakeCab::SetLzxLevel(std::int32_t Value) {
    // The level is the exponent of the LZX window: 15 gives 32 KB and 21 gives 2 MB.
    fLzxLevel = std::clamp(Value, 15, 21);
}
void TMakeCab::SetQuantumLevel(std::int32_t Value) {
    fQuantumLevel = Value <= 0 ? 1 : std::min(Value, 7);
}
void TMakeCab::SetQuantumMemory(std::int32_t Value) {
    // Also an exponent, from 1 KB at 10 to 2 MB at 21.
    fQuantumMemory = std::clamp(Value, 10, 21);
}

// Returns the type word that FCIAddFile expects and, on the way, sets the method's number and name
// for the current entry. A method outside CompressMethodState gives 0, the word for stored data,
// and leaves both fields as they were.
std::uint16_t TMakeCab::CompressionTypeWord(TCompressMethod Method) {
    if (!CompressMethodState.Contains(Method)) return 0;
    switch (Method) {
    case cmStore:
        wCompressionMethod = 0;
        sCompressionMethod = "Stored";
        return 0;
    case cmMsZip:
        wCompressionMethod = 1;
        sCompressionMethod = "MsZIP";
        return 1;
    case cmLzx:
        wCompressionMethod = 2;
        sCompressionMethod = "Lzx";
        return TCOMPfromLZXWindow(static_cast<unsigned>(fLzxLevel));
    case cmQuantum: {
        static constexpr unsigned kTypeCode[] = {0, 1, 3};
        wCompressionMethod = fQuantumType;
        sCompressionMethod = "Quantum";
        // fQuantumType is an index into the table above and must be 0 to 2; a 2, for example,
        // passes the code 3.
        return TCOMPfromTypeLevelMemory(kTypeCode[fQuantumType], static_cast<unsigned>(fQuantumLevel),
                                        static_cast<unsigned>(fQuantumMemory));
    }
    default: return 0;
    }
}

// Hands Result back unchanged and turns a failure into one error report, choosing the code from
// the operation that the interface left in FErrorBuffer. The interface calls are wrapped in it, so
// a caller need not report their failures itself.
bool TMakeCab::CabCheck(bool Result) {
    if (Result || fReported) return Result;
    // A refused file is reported each time; a failure that ends the context only once.
    const std::int32_t oper = FErrorBuffer.erfOper;
    const bool refused = oper == FCIERR_OPEN_SRC || (oper == FCIERR_CAB_FORMAT_LIMIT && fContext);
    if (!refused) fReported = true;
    // A cancel is the user's own doing and is not reported, though fReported may already be set by
    // now.
    if (GetCancel()) return Result;
    int code = kErrWrite;
    std::string extended;
    switch (FErrorBuffer.erfOper) {
    case FCIERR_OPEN_SRC:
        // doGetOpenInfo has already reported this file with its own message.
        if (fOpenReported) return Result;
        code = kErrOpen;
        break;
    case FCIERR_READ_SRC: code = kErrRead; break;
    case FCIERR_ALLOC_FAIL: code = kErrOutOfMemory; break;
    case FCIERR_BAD_COMPR_TYPE: code = kErrUnsupportedMethod; break;
    case FCIERR_USER_ABORT:
        // Another cabinet was needed: without a handler to name it the set cannot be made.
        if (!fNoNextHandler) return Result;
        code = kErrEventNotAssigned;
        extended = "OnGetNextCabinet";
        break;
    case FCIERR_CAB_FORMAT_LIMIT: extended = "too large for a cabinet"; break;
    default: break;
    }
    // Faults of the source, including a file too large for the format, name the source file; the
    // others name the cabinet.
    RaiseErrorStr(FErrorBuffer.erfOper == FCIERR_OPEN_SRC || FErrorBuffer.erfOper == FCIERR_READ_SRC ||
                          FErrorBuffer.erfOper == FCIERR_CAB_FORMAT_LIMIT
                      ? ActualFileName
                      : fArchiveFile,
                  extended, fArchiveFile, code);
    return Result;
}

// Starts a new set. Whatever an earlier one left is closed and its unfinished files are dropped,
// and the error state is cleared because CabCheck relies on it. Nothing is written to the target
// itself; that waits for FlushCabinet.
bool TMakeCab::Open(const std::string& CabinetFileName, const std::string& DiskName, std::int32_t setID,
                    std::int32_t FolderThreshold, std::int32_t MaximumCabSize) {
    Close();
    FErrorBuffer = ERF{};
    fReported = false;
    fOpenReported = false;
    fNoNextHandler = false;
    CCAB ccab;
    ccab.cb = static_cast<std::uint32_t>(MaximumCabSize);
    ccab.cbFolderThresh = static_cast<std::uint32_t>(FolderThreshold);
    ccab.fFailOnIncompressible = FailOnIncompressible ? 1 : 0;
    ccab.setID = static_cast<std::uint16_t>(setID);
    CopyText(ccab.szDisk, DiskName);
    // Kept for CabNextCabinet, which puts later cabinets named without a folder here.
    fCabinetFolder = FolderPart(CabinetFileName);
    CopyText(ccab.szCab, NamePart(CabinetFileName));
    CopyText(ccab.szCabPath, fCabinetFolder);
    fContext.reset(FCICreate(&FErrorBuffer, FciFilePlaced, FciOpen, FciRead, FciWrite, FciClose, FciSeek,
                             FciDelete, FciTempFile, &ccab, this));
    return CabCheck(fContext != nullptr);
}

// The stored name is taken from fFileName and not from the second argument, so the caller must set
// fFileName first. With no open context the call fails through CabCheck.
bool TMakeCab::AddFile(const std::string& SourceFileName, const std::string&, std::int32_t) {
    const std::uint16_t type = CompressionTypeWord(fCompressMethod);
    fOpenReported = false;
    // The stored name: ANSI when that is exact, else UTF-8 (flagged in the attributes).
    bool lossless = false;
    std::string name = UnicodeToAnsi(fFileName, &lossless);
    // Must be set before FCIAddFile, which calls back into doGetOpenInfo, where the flag goes into
    // the attributes.
    fNameUtf8 = !lossless;
    if (fNameUtf8) name = fFileName;
    // Cabinets store backslashes, so "dir/a.txt" is kept as "dir\a.txt"; ReadHeader and ArcToList
    // turn them back.
    std::replace(name.begin(), name.end(), '/', '\\');
    const bool ok = CabCheck(fContext && FCIAddFile(fContext.get(), SourceFileName.c_str(), name.c_str(),
                                                    false, FciNextCabinet, FciStatus, FciOpenInfo, type));
    if (ok && !GetCancel() && OnRead) OnRead(this, 0, 0);
    return ok;
}

// Finishes the cabinet and then moves the temporary files to their targets. On failure the
// temporary files are deleted, so a cabinet already standing at the target stays untouched.
bool TMakeCab::FlushCabinet(bool GetNextCabinet) {
    const bool ok =
        CabCheck(fContext && FCIFlushCabinet(fContext.get(), GetNextCabinet, FciNextCabinet, FciStatus));
    if (!ok) {
        DropPendingCabinets();
        return false;
    }
    return CommitPendingCabinets();
}

bool TMakeCab::FlushFolder() {
    return CabCheck(fContext && FCIFlushFolder(fContext.get(), FciNextCabinet, FciStatus));
}

// The context goes first, because tearing it down can still call CabClose and CabDelete, and the
// latter changes fSpoolFiles. What remains in the two lists afterwards is removed. After a commit
// the pending list is empty, so finished cabinets are not affected; calling this again does no
// harm.
void TMakeCab::Close() {
    try {
        fContext.reset();
    } catch (...) {
    }
    DropPendingCabinets();
    for (const std::string& f : fSpoolFiles)
        std::remove(f.c_str());
    fSpoolFiles.clear();
}

void TMakeCab::DropPendingCabinets() {
    for (const TPendingCabinet& p : fPendingCabinets)
        std::remove(p.Temp.c_str());
    fPendingCabinets.clear();
}

// Renames in the order of creation and stops at the first failure, which is reported once. If the
// second of three fails, the first stays in place and the temporary files of the second and third
// are deleted.
bool TMakeCab::CommitPendingCabinets() {
    bool ok = true;
    for (const TPendingCabinet& p : fPendingCabinets) {
        if (ok && ::rename(p.Temp.c_str(), p.Target.c_str()) == 0) continue;
        if (ok) RaiseErrorStr(p.Target, "", fArchiveFile, kErrWrite);
        ok = false;
        std::remove(p.Temp.c_str());
    }
    fPendingCabinets.clear();
    return ok;
}

void TMakeCab::doGetNextCabinet(CCAB& CabParameters, std::string& NewCabFileName, bool& AbortCreation,
                                std::int32_t PreviousCabEstimatedSize) {
    if (!OnGetNextCabinet) {
        // Lets CabCheck tell a missing handler from a handler that chose to stop. AbortCreation is
        // left as the caller set it.
        fNoNextHandler = true;
        return;
    }
    OnGetNextCabinet(this, CabParameters, NewCabFileName, PreviousCabEstimatedSize, AbortCreation);
}

void TMakeCab::doGetTempFile(std::string& TempFilename, bool& Success) {
    TempFilename = MakeTempFile(PrivateTempDir(), "cab");
    Success = !TempFilename.empty();
    // Must happen before the interface opens the file, since CabOpen would otherwise take the name
    // for a new cabinet.
    if (Success) fSpoolFiles.insert(TempFilename);
}

// Opens a source for the interface and supplies its date, time and attributes. An entry of the old
// cabinet is recognised by fOldEntry, which doPCopy sets for the length of one AddFile; its values
// come from the old record, as the decoded copy on disk need not carry them.
TCabHandle TMakeCab::doGetOpenInfo(const std::string& FileName, std::uint16_t& Date, std::uint16_t& Time,
                                   std::uint16_t& Attribs, int& Error) {
    if (fOldEntry && FileName == fOldEntry->Source) {
        // An entry of the old cabinet keeps its record's date, time and attributes.
        Date = fOldEntry->Date;
        Time = fOldEntry->Time;
        // The UTF-8 flag belongs to the name as it is stored now, so the old record's flag is
        // dropped and set anew.
        Attribs = static_cast<std::uint16_t>((fOldEntry->Attribs & ~kCabAttribUtfName) |
                                             (fNameUtf8 ? kCabAttribUtfName : 0));
        const TCabHandle h = FFileHandler->Open(FileName, kCabOpenRead, 0, Error);
        if (h == -1 || Error) {
            if (!Error) Error = -1;
            return -1;
        }
        return h;
    }
    const std::uint32_t attr = _GetFileAttributes(FileName);
    if (attr == 0xFFFFFFFFu) {
        Error = errno ? errno : -1;
        return -1;
    }
    // Only the attributes a cabinet keeps: read-only, hidden, system, archive.
    Attribs = static_cast<std::uint16_t>((attr & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive)) |
                                         (fNameUtf8 ? kCabAttribUtfName : 0));
    const TCabHandle h = FFileHandler->Open(FileName, kCabOpenRead, 0, Error);
    if (h == -1 || Error) {
        // Set so that CabCheck, which sees the same failure when FCIAddFile returns, stays silent.
        fOpenReported = true;
        RaiseErrorStr(FileName, "", fArchiveFile, kErrOpen);
        if (!Error) Error = -1;
        return -1;
    }
    const std::uint32_t dos = GetDateTime(nbkGetFileDate(static_cast<int>(h), 1));
    // The date is in the high 16 bits and the time in the low ones: 0x12345678 gives 0x1234 and
    // 0x5678.
    Date = static_cast<std::uint16_t>(dos >> 16);
    Time = static_cast<std::uint16_t>(dos & 0xFFFF);
    if (OnRead) {
        CRC = 0;
        Ratio = 0;
        Encrypted = false;
        ExternalAttr = Attribs;
        Date = static_cast<std::uint16_t>(dos >> 16);
        VolumeName = fArchiveFile;
    }
    return h;
}

// Writes the packed size at offset 4, the date at 8, the unpacked size at 12 and the attributes at
// 20. GetHeaderInfo reads the same places, and ArcToList fills them by hand, so the three must
// change together. The buffer needs at least 24 bytes.
void TMakeCab::SetHeaderInfo(void* pHeader, const THeaderInfo& HeaderInfo) {
    if (!pHeader) return;
    auto* h = static_cast<std::uint8_t*>(pHeader);
    PutLE32(h + 4, static_cast<std::uint32_t>(HeaderInfo.PSize));
    PutLE32(h + 8, HeaderInfo.Date);
    PutLE32(h + 12, static_cast<std::uint32_t>(HeaderInfo.uSize));
    PutLE32(h + 20, HeaderInfo.Attr);
}

void TMakeCab::GetHeaderInfo(const void* pHeader, TCompressFileInfo*, THeaderInfo& HeaderInfo) {
    if (!pHeader) return;
    const auto* h = static_cast<const std::uint8_t*>(pHeader);
    HeaderInfo.PSize = GetLE32(h + 4);
    HeaderInfo.Date = GetLE32(h + 8);
    HeaderInfo.uSize = GetLE32(h + 12);
    HeaderInfo.Attr = GetLE32(h + 20);
}

// Packs one new file from the list. The streams of the base class are not used, since the data
// goes through the interface's callbacks. An empty list entry counts as done.
void TMakeCab::PackFile(TMStream32*, std::int32_t Index, bool& Result, TCompressHeaderObj* pHeaderObj) {
    Result = false;
    const std::string source = pHeaderObj->FileList[static_cast<std::size_t>(Index)];
    if (source.empty()) {
        Result = true;
        return;
    }
    struct stat st {};
    // A file that cannot be examined gets size 0 here; the failure itself comes up when AddFile
    // opens it.
    const std::int64_t size = ::stat(source.c_str(), &st) == 0 ? st.st_size : 0;
    Bytes_To_Go = size;
    PackedSize = size;
    UnpackedSize = size;
    MyPackedFileSize = size;
    // Capped because the field holds 32 bits; Bytes_To_Go keeps the full size.
    CabUncompressedSize = static_cast<std::int32_t>(std::min<std::int64_t>(size, 0x7FFFFFFF));
    if (!BeginPackEntry(source, Index, pHeaderObj)) return;
    try {
        // A file finished during a cancel does not count as packed.
        Result = AddFile(source, fFileName, 0) && !GetCancel();
        if (OnEnd) OnEnd(this, source, Result);
    } catch (...) {
        if (OnEnd) OnEnd(this, source, false);
        Result = false;
    }
}

// Returns one entry for each call and false at the end of the list or on damage. A negative
// fListLeft means that the cabinet header is still to be read; _Compress sets it to -1 before a
// listing.
bool TMakeCab::ReadHeader(TMStream32* Stream, std::string& FileName, int) {
    std::uint8_t rec[16];
    if (fListLeft < 0) {
        const std::int64_t start = Stream->Position();
        std::uint8_t head[36];
        if (Stream->Read(head, 36) != 36 || std::memcmp(head, "MSCF", 4) != 0) return false;
        fListLeft = GetLE16(head + 28);
        // Offset 28 of the header holds the number of files and offset 16 the place of the first
        // file record, counted from the cabinet's start.
        Stream->SetPosition(start + GetLE32(head + 16));
    }
    if (fListLeft == 0 || Stream->Read(rec, 16) != 16) return false;
    --fListLeft;
    std::string name;
    char ch = 0;
    while (name.size() < 256 && Stream->Read(&ch, 1) == 1 && ch != 0)
        name.push_back(ch);
    // A name must end in a zero byte; after 256 characters without one, or at a sudden end of the
    // data, ch still holds the last character.
    if (ch != 0) return false;
    const std::uint16_t attribs = GetLE16(rec + 14);
    bool valid = (attribs & kCabAttribUtfName) && IsValidUtf8(name);
    FileName = valid ? name : AnsiToUnicode(name);
    std::replace(FileName.begin(), FileName.end(), '\\', '/');
    fFileName = FileName;
    UnpackedSize = GetLE32(rec);
    // A file record holds no packed size, because compression runs over whole folders, so the
    // unpacked size stands in.
    PackedSize = UnpackedSize;
    ExternalAttr = attribs & 0x7F;
    Date = nbkConvertDate(std::uint32_t{GetLE16(rec + 10)} << 16 | GetLE16(rec + 12));
    return true;
}

// Reads the old cabinet's file records into pHeaderObj and, side by side, into fOldEntries. It
// expects the cabinet to begin at position 0 of the stream. Damage is reported and then thrown, so
// that a partly read list is not used for a rebuild.
void TMakeCab::ArcToList(TMStream32* Stream, TCompressHeaderObj* pHeaderObj) {
    auto damaged = [this](const std::string& why) {
        RaiseErrorStr(fArchiveFile, why, "", kErrBadFileHeader);
        throw EReadError(why);
    };
    fOldEntries.clear();
    std::uint8_t head[36];
    if (Stream->Read(head, 36) != 36 || std::memcmp(head, "MSCF", 4) != 0) damaged("no cabinet header");
    // A cabinet that goes on in another (or goes on from one) is a part of a set: rebuilt alone,
    // the entries it shares with the other parts would be lost.
    if (GetLE16(head + 30) & 3) {
        RaiseErrorStr(fArchiveFile, "a cabinet of a set", "", kErrArcTypeForOperation);
        throw EReadError("a cabinet of a set");
    }
    const std::uint16_t count = GetLE16(head + 28);
    Stream->SetPosition(GetLE32(head + 16));
    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint8_t rec[16];
        if (Stream->Read(rec, 16) != 16) damaged("a file record is cut short");
        std::string stored;
        char ch = 0;
        while (stored.size() < 256 && Stream->Read(&ch, 1) == 1 && ch != 0)
            stored.push_back(ch);
        // ch is reset for each record, so a read that fails at the first character shows as an
        // empty name.
        if (ch != 0 || stored.empty()) damaged("a file name is cut short");
        TOldEntry old;
        old.Size = GetLE32(rec);
        old.Date = GetLE16(rec + 10);
        old.Time = GetLE16(rec + 12);
        old.Attribs = GetLE16(rec + 14);
        std::string name =
            (old.Attribs & kCabAttribUtfName) && IsValidUtf8(stored) ? stored : AnsiToUnicode(stored);
        std::replace(name.begin(), name.end(), '\\', '/');

        // Uses the offsets of GetHeaderInfo. The packed size repeats the unpacked one, and the
        // UTF-8 flag is left out of the attributes.
        std::uint8_t header[36] = {};
        PutLE32(header + 4, old.Size);
        PutLE32(header + 8, std::uint32_t{old.Date} << 16 | old.Time);
        PutLE32(header + 12, old.Size);
        PutLE32(header + 20, old.Attribs & ~kCabAttribUtfName);
        TCompressFileInfo info;
        info.Status = hsCopy;
        // Entries to delete are skipped and counted; the others add to TotalUnpackedSize, the
        // total that the progress is measured against.
        if (Switch == swDelete && CheckWildCard1(this, name, FileSpec(), ExcludeSpec())) {
            info.Status = hsSkip;
            ++fMarkedForDelete;
        } else {
            TotalUnpackedSize += old.Size;
        }
        if (!pHeaderObj->AddItem(aOld, info, 36, 0, header, name, name))
            RaiseError(fArchiveFile, "", "", kErrOutOfMemory);
        // Added for skipped entries too, because LoadOldCabinet and doPCopy use one index for this
        // vector and for the file list.
        fOldEntries.push_back(old);
    }
}

// Lists the old cabinet and decodes it into a private folder, giving each entry the path of its
// decoded file. False means that the run must end; the old cabinet has not been changed by then.
// The inner block closes the archive before the reader opens it.
bool TMakeCab::LoadOldCabinet(TCompressHeaderObj* pHeaderObj) {
    {
        TFileStream32 arc(fArchiveFile, fmOpenRead | fmShareDenyNone);
        if (arc.Handle() < 0) {
            RaiseErrorStr(fArchiveFile, "", "", kErrOpen);
            return false;
        }
        if (Switch == swDelete) fExcludeSpec.clear();
        try {
            ArcToList(&arc, pHeaderObj);
        } catch (const EStreamError&) {
            return false;
        }
    }
    OrginalFileCount = pHeaderObj->FileCount;

    // The entries are decoded whole into a folder of their own; a kept entry the reader cannot
    // give back (damaged data, a name it refuses) ends the run before anything is written.
    std::string folder = PrivateTempDir();
    if (!folder.empty()) folder += "/cab-XXXXXX";
    // mkdtemp writes the final name over the X characters, hence the writable buffer.
    if (folder.empty() || !::mkdtemp(folder.data())) {
        RaiseErrorStr(fArchiveFile, "", "", kErrCreateDir);
        return false;
    }
    // Set once the folder exists, so that DropOldEntries has nothing to remove after a failed
    // creation.
    fOldFolder = folder;
    TUnCab reader;
    std::int32_t readerCode = 0;
    reader.OnError = [&readerCode](TObject*, const std::string&, const std::string&, const std::string&,
                                   std::int32_t code) {
        // Keeps the first error, which is the one reported below; later ones often just follow
        // from it.
        if (readerCode == 0) readerCode = code;
    };
    reader.pCancel = pCancel;
    reader.SetArchiveFile(fArchiveFile);
    reader.SetFileSpec({"*"});
    reader.SetExtractDir(fOldFolder);
    reader.Extract();
    if (GetCancel()) return false;
    for (std::int32_t i = 0; i < pHeaderObj->FileCount; ++i) {
        TOldEntry& old = fOldEntries[static_cast<std::size_t>(i)];
        const std::string& name = pHeaderObj->FileList[static_cast<std::size_t>(i)];
        old.Source = fOldFolder + "/" + name;
        // Deleted entries are not checked, so damage that the reader met does not stop a run in
        // which all entries are deleted.
        if (pHeaderObj->FileLocationData(i).Status == hsSkip) continue;
        // A name climbing out of the folder was not written by the reader: it is not looked for.
        const bool climbs = name == ".." || name.rfind("../", 0) == 0 ||
                            name.find("/../") != std::string::npos ||
                            (name.size() >= 3 && name.compare(name.size() - 3, 3, "/..") == 0);
        struct stat st {};
        // A kept entry must be a regular file of exactly the recorded size. lstat is used so that
        // a symbolic link is judged as a link and not by the file it points to.
        if (readerCode != 0 || climbs || ::lstat(old.Source.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<std::uint64_t>(st.st_size) != old.Size) {
            RaiseErrorStr(readerCode != 0 ? fArchiveFile : pHeaderObj->FileList[static_cast<std::size_t>(i)],
                          "", fArchiveFile, readerCode != 0 ? readerCode : kErrCorruptInput);
            return false;
        }
    }
    return true;
}

// fOldEntry points into fOldEntries, so both are cleared together. Errors while removing the
// folder are ignored through ec.
void TMakeCab::DropOldEntries() {
    fOldEntries.clear();
    fOldEntry = nullptr;
    if (fOldFolder.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(fOldFolder, ec);
    fOldFolder.clear();
}

void TMakeCab::ExecuteCompression(TMStream32* ArcFile, TMStream32* TempFile, TCompressHeaderObj* pHeaderObj) {
    // The kept entries of the old cabinet are packed again in their places (doPCopy).
    const auto old = static_cast<std::int32_t>(std::min<std::int64_t>(
        {OrginalFileCount, pHeaderObj->FileCount, static_cast<std::int64_t>(fOldEntries.size())}));
    for (std::int32_t i = 0; i < old; ++i)
        if (pHeaderObj->FileLocationData(i).Status == hsCopy)
            pHeaderObj->FileLocationData(i).Status = hsRename;
    TCabInterface::ExecuteCompression(ArcFile, TempFile, pHeaderObj);
}

// Packs one kept entry again from its decoded file. While fOldEntry is set, doGetOpenInfo takes
// the date, time and attributes from the old record; it is reset on each way out, an exception
// included, so that a later file is not mistaken for this entry.
void TMakeCab::doPCopy(TMStream32*, TMStream32*, TCompressHeaderObj* pHeaderObj, std::int32_t Index) {
    const TOldEntry& old = fOldEntries.at(static_cast<std::size_t>(Index));
    // The stored name (a renamed entry's new one).
    fFileName = pHeaderObj->FileList[static_cast<std::size_t>(Index)];
    ActualFileName = old.Source;
    Bytes_To_Go = old.Size;
    CabUncompressedSize = static_cast<std::int32_t>(std::min<std::uint32_t>(old.Size, 0x7FFFFFFF));
    fOldEntry = &old;
    bool ok = false;
    try {
        ok = AddFile(old.Source, fFileName, 0);
    } catch (...) {
        fOldEntry = nullptr;
        throw;
    }
    fOldEntry = nullptr;
    // An old entry that cannot be packed again would be lost: the run ends.
    if (!ok && !GetCancel()) {
        if (!fReported) RaiseErrorStr(fFileName, "", fArchiveFile, kErrWrite);
        throw EWriteError("an entry of the old cabinet cannot be packed again");
    }
}

// Runs a whole job. A listing goes straight to the base class. Otherwise an existing cabinet is
// decoded, a new one is built from the kept and the added files, and the result replaces the old
// one at the very end. After a failure or a cancel CopySuccess stays false and the temporary files
// are removed.
void TMakeCab::_Compress(TCompressHeaderObj* pHeaderObj) {
    CopySuccess = false;
    NewArchive = !_FileExists(fArchiveFile);
    if (Switch == swRead) {
        fListLeft = -1;
        TCabInterface::_Compress(pHeaderObj);
        return;
    }
    if (NewArchive && (Switch == swDelete || Switch == swRefresh)) {
        RaiseErrorStr("", "", fArchiveFile, kErrNothingToDo);
        return;
    }
    if (!NewArchive && !IsWriteable(fArchiveFile)) {
        bool proceed = false;
        if (OnNonWriteableArchive) OnNonWriteableArchive(this, fArchiveFile, proceed);
        // Without a handler this is an error. A handler that agrees has the attributes reset and
        // the file tested again; one that declines ends the run without a report.
        if (!OnNonWriteableArchive ||
            (proceed && (!_SetFileAttributes(fArchiveFile, kAttrNormal) || !IsWriteable(fArchiveFile)))) {
            RaiseErrorStr(fArchiveFile, "", "", kErrWrite);
            return;
        }
        if (!proceed) return;
    }
    const bool existing = !NewArchive;
    // The cabinet is built from scratch even when one exists, so the flag is set for the code
    // called from here, and existing remembers the real state.
    NewArchive = true;
    StoreEmptySubDirs = false;
    if (OnActivate) OnActivate(this);
    ZipTimer.Start();
    try {
        // The old cabinet is loaded before the writer opens, so an unreadable one stops the run
        // early. The two limits of 0x7FFFFFFF are the largest signed 32-bit value and keep the
        // output from being split at a smaller size.
        if ((!existing || LoadOldCabinet(pHeaderObj)) && Open(fArchiveFile, "", 0, 0x7FFFFFFF, 0x7FFFFFFF)) {
            TMemoryStream32 none;
            doFileScan(nullptr, &none, pHeaderObj);
            // With 3 entries and 3 deleted the file itself is removed; with 2 deleted the branch
            // below writes the remaining one.
            if (!GetCancel() && Switch == swDelete && FilesDeleted > 0 && FilesDeleted == OrginalFileCount) {
                // Nothing is left, and a cabinet cannot be empty: the cabinet goes.
                Close();
                CopySuccess = std::remove(fArchiveFile.c_str()) == 0;
                if (!CopySuccess) RaiseErrorStr(fArchiveFile, "", "", kErrDelete);
            } else if (!GetCancel() && (FilesCompressed > 0 || (Switch == swDelete && FilesDeleted > 0))) {
                // Reached when something was packed or deleted; otherwise nothing is flushed and
                // the existing cabinet stays as it is.
                CopySuccess = FlushCabinet(false);
            }
        }
    } catch (...) {
        CopySuccess = false;
    }
    Close();
    DropOldEntries();
    // The counts must not claim work that was not kept.
    if (!CopySuccess) {
        FilesCompressed = 0;
        FilesDeleted = 0;
    }
    ZipTimer.Stop();
    // Exceptions from these last handlers are dropped, since the outcome is already settled.
    try {
        if (OnElapsedTime) OnElapsedTime(this, ZipTimer.ElapsedTime);
        if (OnDeactivate) OnDeactivate(this);
    } catch (...) {
    }
}

} // namespace kv
