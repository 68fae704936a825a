// The universal lister: the walk over fixed-size records, the per-entry reporting, the totals
// and the single-entry queries. The formats' own steps are their walkers (see nbkNorbeck.h).
//
// Safety: the walk only ever moves forward inside one archive file. A step that leaves the
// position where it was, or moves it back, ends the walk with 25114 unless the walker opened
// another volume in that step, and a volume already read in the walk is never opened again.
// So no archive, however built, can make the walk loop.
#include "formats/nbkNorbeck.h"

#include "engine/mytools.h"
#include "engine/nbkCompBase.h"
#include "engine/nbkDiskManager.h"
#include "engine/nbkGbls.h"
#include "engine/nbkUnBase.h"
#include "engine/nbkregister.h"
#include "formats/nbkFormatTable.h"

#include <algorithm>
#include <cstring>
#include <istream>

namespace kv {

namespace {

// An engine stream over a stream the caller owns.
class TBorrowedStream : public TMStream32 {
public:
    // Holds a reference only, so the caller's stream must outlive it, and every read moves the
    // caller's own position.
    explicit TBorrowedStream(TMStream32& s) : fStream(s) {}
    std::int64_t Read(void* buffer, std::int64_t count) override { return fStream.Read(buffer, count); }
    std::int64_t Write(const void* buffer, std::int64_t count) override {
        return fStream.Write(buffer, count);
    }
    std::int64_t Seek(std::int64_t offset, int origin) override { return fStream.Seek(offset, origin); }

private:
    TMStream32& fStream;
};

// The walk reads many small headers close to each other; each would otherwise cost a seek and
// a read of the file, so it reads through the engine's 64 KB read-ahead window, which owns
// the file here.
struct TWalkFile {
    // A base class rather than a member, because bases are built in the order they are listed: the
    // file must exist before the read-ahead base is given a reference to it, and is destroyed
    // after it.
    std::unique_ptr<TMStream32> File;
};
class TWalkStream : private TWalkFile, public TReadAheadStream {
public:
    explicit TWalkStream(std::unique_ptr<TMStream32> file)
        : TWalkFile{std::move(file)}, TReadAheadStream(*File, 65536) {}
};

// Clears a flag when the scope ends.
class TFlagGuard {
public:
    // Sets the flag whatever it was and clears it at the end, so the caller must test it first;
    // otherwise an inner guard would clear the flag of an outer one.
    explicit TFlagGuard(bool& flag) : fFlag(flag) { fFlag = true; }
    ~TFlagGuard() { fFlag = false; }
    TFlagGuard(const TFlagGuard&) = delete;
    TFlagGuard& operator=(const TFlagGuard&) = delete;

private:
    bool& fFlag;
};

// What Selected matches against when no file spec is set.
const TStringList kEverything = {"*"};

} // namespace

// Report reaches doRead through doReadProc, so replacing that function changes what happens to a
// reported entry while the counting stays the same.
TNorbeck::TNorbeck() {
    nbkOps = opRead;
    SetZipCmntBufSize(32000);
    RecurseDirs = true;
    TranslateOemChar = true;
    DiskSpannObj = std::make_unique<TDiskSpannObj>();
    ArchiveComment = std::make_unique<TMainCommentStream>();
    LoadExts(fArchiveExts);
    doReadProc = [this] { doRead(); };
}

TNorbeck::~TNorbeck() = default;

// ---------------------------------------------------------------------------
// Activation

bool TNorbeck::Activate() {
    // An event handler that starts another walk on the same object gets false here, before it can
    // disturb the stream, walker and counters of the running one.
    if (Waiting) return false;
    TFlagGuard busy(Waiting);
    try {
        *pCancel = false;
        VolumeName = fArchiveFile;
        DoProgress = nullptr;
        if (fArchiveFile.empty() || !_FileExists(fArchiveFile))
            RaiseError(fArchiveFile, "", "", kErrFileNotFound);
        // Needed even when only names are collected; doQueryInfo puts its own handler in OnRead
        // before it comes here.
        if (!OnRead) {
            RaiseErrorStr(fArchiveFile, "OnRead", "", kErrEventNotAssigned);
            return false;
        }
        if (fArcType == atZip && fOffsetStart == 0) {
            TDiskManager& dm = DiskManager();
            auto raise = [this](const std::string& f, const std::string& x, const std::string& v,
                                std::int32_t c) { RaiseError(f, x, v, c); };
            auto report = [this](const std::string& f, const std::string& x, const std::string& v,
                                 std::int32_t c) { RaiseErrorStr(f, x, v, c); };
            if (!dm.GetDriveInfo(fArchiveFile, OnDiskInDrvErr, OnDiskWriteProtectErr, raise, report))
                return true;
            // The type must change before RunWalk, because Setup picks the walker by it.
            if (dm.DriveType == dtRemovable) fArcType = atZipDS;
        }
        auto file = std::make_unique<TFileStream32>(fArchiveFile, fmOpenRead | fmShareDenyWrite, vsmNone,
                                                    std::string(), CanUac);
        if (file->Handle() < 0) RaiseError(fArchiveFile, "", "", kErrOpen);
        inStream = std::make_unique<TWalkStream>(std::move(file));
        return RunWalk();
    } catch (...) {
        // Covers a failure before RunWalk took over; once that has run, EndWalk has already
        // released the stream.
        inStream.reset();
        return false;
    }
}

// Lists from a stream: the type is taken from the content, not from what was set before. Without
// an OnRead handler the walk still runs and counts, but doRead reports nothing.
bool TNorbeck::Activate(TMStream32& Instream) {
    if (Waiting) return false;
    TFlagGuard busy(Waiting);
    std::string tempFile;
    const std::string oldArchive = fArchiveFile;
    bool result = false;
    try {
        *pCancel = false;
        VolumeName = fArchiveFile;
        DoProgress = nullptr;
        Instream.SetPosition(0);
        fArcType = GetArcType(&Instream);
        if (fArcType == atRar || fArcType == atRarExe) {
            // The RAR library reads files only: list a private copy.
            tempFile = _GetTempFileNameStr(std::string());
            TFileStream32 copy(tempFile, fmOpenReadWrite | fmShareDenyWrite);
            if (tempFile.empty() || copy.Handle() < 0) {
                // This return skips the clean-up at the end of the method, so the temporary file
                // is deleted here. An exception goes through the catch and does reach that
                // clean-up.
                if (!tempFile.empty()) _DeleteFile(tempFile);
                RaiseErrorStr(tempFile, "", "", kErrOpen);
                return false;
            }
            Instream.SetPosition(0);
            std::vector<std::uint8_t> block(65536);
            for (std::int64_t n;
                 (n = Instream.Read(block.data(), static_cast<std::int64_t>(block.size()))) > 0;)
                copy.WriteBuffer(block.data(), n);
            // The archive name points at the copy during the walk, for code that opens the archive
            // by name, and is put back once the copy is deleted.
            fArchiveFile = tempFile;
            inStream = std::make_unique<TFileStream32>(tempFile, fmOpenRead | fmShareDenyWrite);
        } else {
            // EndWalk destroys inStream; the wrapper keeps that from touching the caller's stream.
            inStream = std::make_unique<TBorrowedStream>(Instream);
        }
        result = RunWalk();
    } catch (...) {
        inStream.reset();
        result = false;
    }
    if (!tempFile.empty()) {
        _DeleteFile(tempFile);
        fArchiveFile = oldArchive;
    }
    return result;
}

// Copies the whole source into memory first, so its size is bounded by memory.
bool TNorbeck::Activate(std::istream& Source) {
    TMemoryStream32 copy;
    // A stream already read to its end carries failure flags, and seekg would do nothing while
    // they are set.
    Source.clear();
    Source.seekg(0);
    std::vector<char> block(65536);
    while (Source) {
        Source.read(block.data(), static_cast<std::streamsize>(block.size()));
        // The last block is usually short and sets the failure flag together with its bytes: 70000
        // bytes come as 65536 and then 4464, which are written before the loop ends.
        if (Source.gcount() > 0) copy.WriteBuffer(block.data(), Source.gcount());
    }
    copy.SetPosition(0);
    return Activate(copy);
}

// Each pass reads fRecordSize bytes at fFilePos into ABuffer and hands them to the walker, which
// moves fFilePos on to the next record. The result is false when something threw; a walk that ends
// at a bad record or is cancelled still gives true.
bool TNorbeck::RunWalk() {
    bool ok = true;
    try {
        FileComment.clear();
        FileComment.reserve(kCommentSize);
        // Runs before Setup, so a handler still sees the counters of the previous walk.
        if (OnActivate) OnActivate(this);
        if (OnElapsedTime) ZipTimer.Start();
        Setup();
        fFilePos = fOffsetStart;
        while (!Cancel() && inStream) {
            // Setup leaves the size 0 when the type has no walker, so this test also keeps the
            // call through Walker below from meeting a null pointer.
            if (fRecordSize == 0 || fRecordSize > kBufferSize) break;
            // With a file of 1000 bytes and records of 46, a record at 953 is read and one at 954
            // ends the walk.
            if (fFilePos < 0 || fFilePos + static_cast<std::int64_t>(fRecordSize) >= FLOF) break;
            fOffsetStart = fFilePos;
            inStream->SetPosition(fFilePos);
            const std::int64_t got = inStream->Read(ABuffer.data(), fRecordSize);
            if (got <= 0) {
                ABuffer[0] = 0;
                break;
            }
            // Clears the rest of the record, so that the walker does not take bytes of the
            // previous record for fields of this one.
            if (got < static_cast<std::int64_t>(fRecordSize))
                std::fill(ABuffer.begin() + got, ABuffer.begin() + fRecordSize, std::uint8_t{0});
            fFilePos += got;
            FileComment.clear();
            EncryptedHeader = false;
            ++FileIndex;
            // Both values are taken before the walker runs, since the check after it compares
            // against them.
            const std::int32_t volumes = VolumeChanges;
            const std::int64_t at = fOffsetStart;
            Walker->doProcRecord(*this);
            // A walker ends the walk by moving to the end or past it; the index counted for that
            // record is taken back, as it was no entry.
            if (fFilePos >= fOffsetEnd) {
                --FileIndex;
            } else if (fFilePos <= at && VolumeChanges == volumes) {
                // A record pointing back at itself or behind it: a loop, not an archive.
                BadHeader();
                Stop();
                break;
            }
        }
    } catch (...) {
        ok = false;
    }
    // Runs after a failed walk too, so the file is closed and the closing events fire; a handler
    // that throws here turns the result to false.
    try {
        EndWalk();
    } catch (...) {
        ok = false;
    }
    return ok;
}

// The stream and walker go before the events, so the archive is no longer held open when the
// handlers run. The timer stops first and leaves their time out.
void TNorbeck::EndWalk() {
    if (OnElapsedTime) ZipTimer.Stop();
    inStream.reset();
    Walker.reset();
    if (OnTotals) {
        // DecTotals can leave a total below zero, and converted to unsigned, -1 would become an
        // enormous size; it counts as 0 here.
        TotalRatio = static_cast<std::uint8_t>(
            CalcRatio(static_cast<std::uint64_t>(std::max<std::int64_t>(TotalUnpackedSize, 0)),
                      static_cast<std::uint64_t>(std::max<std::int64_t>(TotalPackedSize, 0))));
        OnTotals(this, TotalUnpackedSize, TotalPackedSize, TotalRatio, Count);
    }
    if (OnDeactivate) OnDeactivate(this);
    if (OnElapsedTime) OnElapsedTime(this, ZipTimer.ElapsedTime);
    FileComment.clear();
    // Gives back the kCommentSize bytes that RunWalk reserved.
    FileComment.shrink_to_fit();
}

// Resets the state of a walk. It needs inStream open, for the size, and calls the walker's own
// Setup last, so that what the walker sets is not cleared again.
void TNorbeck::Setup() {
    Count = 0;
    CRC = 0;
    TotalPackedSize = 0;
    TotalUnpackedSize = 0;
    VolPackedSize = 0;
    VolUnpackedSize = 0;
    FileIndex = 0;
    PackedSize = 0;
    UnpackedSize = 0;
    Ratio = 0;
    sCompressionMethod.clear();
    Date = kDosDateDefault;
    FLOF = inStream->GetSize();
    fOffsetEnd = FLOF;
    fRecordSize = 0;
    ArcDir.clear();
    IsArjMultiVolume = false;
    TarLongFilename = false;
    fQueryHit = false;
    // The archive itself counts as visited, so a volume chain that leads back to its start is
    // refused by EnterVolume.
    VisitedVolumes.assign(1, fArchiveFile);
    VolumeChanges = 0;
    const TFormatRow* row = FormatForType(fArcType);
    // A type without a walker gives an empty listing, not an error: RunWalk reads no record and
    // still returns true.
    Walker = row && row->MakeWalker ? row->MakeWalker() : nullptr;
    if (Walker)
        Walker->Setup(*this);
    else
        fRecordSize = 0;
}

// ---------------------------------------------------------------------------
// Reporting

void TNorbeck::doRead() {
    Application_ProcessMessages();
    // Tested after the messages are processed, so a cancel that arrives with them already stops
    // this entry from being reported.
    if (Cancel()) return;
    RecSize = static_cast<std::uint16_t>(fRecordSize);
    switch (nbkOps) {
    case opFileOnly:
        // Names only: no entry events fire, and a folder gets no '/' added, since doEvents is what
        // adds it.
        if (zFilesList) zFilesList->push_back(fFileName);
        fQueryHit = true;
        return;
    case opRead:
    case opQueryFile:
        if (!OnRead) return;
        break;
    default: return;
    }
    const std::int64_t offset = Walker ? Walker->FillEntry(*this) : fOffsetStart;
    // Counted before doEvents may add a '/': with a record of 46 bytes that FillEntry leaves as it
    // is, the name "docs" gives 50, though the handler then sees "docs/".
    RecSize = static_cast<std::uint16_t>(RecSize + fFileName.size());
    doEvents(Count, offset);
}

void TNorbeck::doEvents(std::int32_t Filenum, std::int64_t Offset) {
    // Handlers can tell a folder by its name: "docs" becomes "docs/", and "docs/" stays as it is.
    if ((ExternalAttr & kAttrDirectory) && (fFileName.empty() || fFileName.back() != '/')) fFileName += '/';
    fQueryHit = true;
    if (OnReadBegin) OnReadBegin(this);
    OnRead(this, Offset, Filenum);
    if (OnReadEnd) OnReadEnd(this);
}

// Counts the entry before reporting it, so the handler sees totals that include it, and the first
// entry has number 1.
void TNorbeck::Report(std::int64_t Unpacked, std::int64_t Packed) {
    ++Count;
    IncTotals(Unpacked, Packed);
    doReadProc();
}

void TNorbeck::IncTotals(std::int64_t Unpacked, std::int64_t Packed) {
    // Sizes from headers are at most 64-bit values of their own; the totals saturate.
    if (__builtin_add_overflow(TotalUnpackedSize, Unpacked, &TotalUnpackedSize))
        TotalUnpackedSize = INT64_MAX;
    if (__builtin_add_overflow(TotalPackedSize, Packed, &TotalPackedSize)) TotalPackedSize = INT64_MAX;
}

void TNorbeck::DecTotals(std::int64_t Unpacked, std::int64_t Packed) {
    if (__builtin_sub_overflow(TotalUnpackedSize, Unpacked, &TotalUnpackedSize)) TotalUnpackedSize = 0;
    if (__builtin_sub_overflow(TotalPackedSize, Packed, &TotalPackedSize)) TotalPackedSize = 0;
}

bool TNorbeck::Selected(const std::string& Name) {
    // An empty file spec selects everything; the exclusions still apply.
    return CheckWildCard1(this, Name, fFileSpec.empty() ? kEverything : fFileSpec, fExcludeSpec);
}

void TNorbeck::doReadFile() {
    if (OnReadFile) OnReadFile(this, fFileName);
}

// Only reports the error; ending the walk is left to the caller, as RunWalk does with Stop.
void TNorbeck::BadHeader() {
    RaiseErrorStr(fArchiveFile, "", VolumeName, kErrBadFileHeader);
}

// To be called before a walker opens another volume, which it may do only on true. Names are
// compared byte for byte, so one volume must be spelled the same way each time to be recognised.
bool TNorbeck::EnterVolume(const std::string& Name) {
    if (std::find(VisitedVolumes.begin(), VisitedVolumes.end(), Name) != VisitedVolumes.end()) {
        BadHeader();
        return false;
    }
    VisitedVolumes.push_back(Name);
    // Tells RunWalk that a position smaller than the last one is allowed in this step.
    ++VolumeChanges;
    return true;
}

// ---------------------------------------------------------------------------
// Reading helpers of the walkers

std::int64_t TNorbeck::ReadAt(std::int64_t Pos, std::int64_t Count_, std::string& Out) {
    Out.clear();
    if (!inStream || Pos < 0 || Count_ <= 0 || Pos >= FLOF) return 0;
    // Cut to what the file holds: at 990 in a file of 1000 bytes, a request for 50 gives 10.
    // Subtracting avoids the overflow that Pos + Count_ could have with sizes from a header. The
    // read moves the stream but not fFilePos.
    Count_ = std::min(Count_, FLOF - Pos);
    Out.resize(static_cast<std::size_t>(Count_));
    inStream->SetPosition(Pos);
    const std::int64_t got = inStream->Read(Out.data(), Count_);
    Out.resize(static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
    return static_cast<std::int64_t>(Out.size());
}

// Moves Pos past what it consumed: "abc", a NUL and more text at 100 give "abc" and 104. Without a
// NUL in Max bytes the whole block is the text and Pos moves by its length. When nothing can be
// read, Pos stays.
bool TNorbeck::ReadNullTerminated(std::int64_t& Pos, std::int64_t Max, std::string& Out) {
    std::string raw;
    if (ReadAt(Pos, Max, raw) == 0) {
        Out.clear();
        return false;
    }
    const std::size_t nul = raw.find('\0');
    if (nul == std::string::npos) {
        Out = raw;
        Pos += static_cast<std::int64_t>(raw.size());
    } else {
        Out = raw.substr(0, nul);
        Pos += static_cast<std::int64_t>(nul) + 1;
    }
    return true;
}

// Reads from the stream's current position, not from fFilePos, so the stream must already stand at
// the comment. Len 0 means text up to a NUL, looked for in at most 2500 bytes. With 200 bytes
// wanted at 900 in a file of 1000, 99 are read.
void TNorbeck::GetComment(std::int64_t Len) {
    const std::int64_t at = inStream ? inStream->Position() : 0;
    const std::int64_t want = Len == 0 ? 2500 : Len;
    // Up to one byte before the end when the comment would pass it.
    const std::int64_t n =
        std::min<std::int64_t>({want, std::max<std::int64_t>(FLOF - at - (at + want > FLOF ? 1 : 0), 0),
                                static_cast<std::int64_t>(kCommentSize) - 1});
    std::string text;
    ReadAt(at, n, text);
    if (Len == 0) {
        const std::size_t nul = text.find('\0');
        if (nul != std::string::npos) text.resize(nul);
    }
    FileComment = text;
    // A comment read in full moves the walk past it. One ended by a NUL takes its length and the
    // NUL, so "hi" moves 3 bytes. One of known length that came out short does not move the walk.
    if (static_cast<std::int64_t>(text.size()) == want)
        fFilePos += Len == 0 ? want : Len;
    else if (Len == 0)
        fFilePos += static_cast<std::int64_t>(text.size()) + 1;
}

// UTF8Name keeps the stored bytes, whichever way the readable name is made. Bytes from 0x80 up
// fail the quick test whether char is signed (they are below ' ') or unsigned (they are above
// 0x7E), so they are always converted.
void TNorbeck::DecodeName(const std::string& Stored, TUnicodeFilenames uf) {
    UTF8Name = Stored;
    // Plain ASCII names without '\\', ':' or a blank before a '/' need no conversion.
    if (std::all_of(Stored.begin(), Stored.end(),
                    [](char c) { return c >= ' ' && c < 0x7F && c != '\\' && c != ':'; }) &&
        Stored.find(" /") == std::string::npos) {
        fFileName = Stored;
        return;
    }
    std::string name;
    mYDecodeUTF8Str(fArcType, true, false, name, Stored, ForceOemEncoding(), uf);
    fFileName = name;
}

TDateTime TNorbeck::ArchiveFileDate() const {
    const std::int64_t age = _FileAge(fArchiveFile);
    // A negative age means the file's date could not be read.
    return age < 0 ? kDosDateDefault : nbkConvertDate(static_cast<std::uint32_t>(age));
}

std::uint32_t TNorbeck::ArchiveFileAttr() const {
    const std::uint32_t attr = _GetFileAttributes(fArchiveFile);
    // The first value is the failure result of the attribute call, which would otherwise read as
    // every attribute set, the folder bit included.
    if (attr == 0xFFFFFFFFu || attr == kAttrNormal) return 0;
    return attr;
}

// ---------------------------------------------------------------------------
// Queries

bool TNorbeck::doQueryInfo() {
    if (fArchiveFile.empty() || !IsArcValid(fArcType)) return false;
    // The handlers live on this stack frame and the events point into it, so the caller's events
    // must be put back before returning. OnElapsedTime is not replaced and still reaches the
    // caller.
    TNorbeck_Event_Handlers handlers;
    const TNotifyEvent readBegin = OnReadBegin, readEnd = OnReadEnd, activate = OnActivate,
                       deactivate = OnDeactivate;
    const TOnRead read = OnRead;
    const TOnTotals totals = OnTotals;
    const std::int64_t offsetStart = fOffsetStart;
    using namespace std::placeholders;
    OnReadBegin = std::bind(&TNorbeck_Event_Handlers::ArcOnReadBegin, &handlers, _1);
    OnReadEnd = std::bind(&TNorbeck_Event_Handlers::ArcOnReadEnd, &handlers, _1);
    OnActivate = std::bind(&TNorbeck_Event_Handlers::ArcOnActivate, &handlers, _1);
    OnDeactivate = std::bind(&TNorbeck_Event_Handlers::ArcOnDeactivate, &handlers, _1);
    OnRead = std::bind(&TNorbeck_Event_Handlers::ArcOnRead, &handlers, _1, _2, _3);
    OnTotals = std::bind(&TNorbeck_Event_Handlers::ArcOnTotals, &handlers, _1, _2, _3, _4, _5);
    bool result = false;
    try {
        result = Activate();
    } catch (...) {
        result = false;
    }
    OnReadBegin = readBegin;
    OnReadEnd = readEnd;
    OnActivate = activate;
    OnDeactivate = deactivate;
    OnRead = read;
    OnTotals = totals;
    // The walk moves fOffsetStart to each record it reads; without this the next query would start
    // at the last record of this one.
    fOffsetStart = offsetStart;
    return result;
}

void TNorbeck::FilesInArchive(std::vector<std::string>* Ts) {
    if (!Ts) return;
    const TnbkOps oldOps = nbkOps;
    TStringList* oldList = zFilesList;
    nbkOps = opFileOnly;
    zFilesList = Ts;
    const bool ok = doQueryInfo();
    // On failure the list is emptied, with the names found before the error and whatever it held
    // on entry; on success the names are added behind what it held.
    if (!ok) Ts->clear();
    nbkOps = oldOps;
    zFilesList = oldList;
}

// Walks the archive with Name as the only file spec and leaves the entry's values in the object's
// fields, where the getters below pick them up.
bool TNorbeck::GetFileInfo(const std::string& Name) {
    if (Name.empty()) return false;
    const TStringList oldSpec = fFileSpec;
    const TnbkOps oldOps = nbkOps;
    bool ok = false;
    try {
        nbkOps = opQueryFile;
        fFileSpec.assign(1, Name);
        // A name that is not in the archive is a failure, not the last entry's values.
        ok = doQueryInfo() && fQueryHit;
    } catch (...) {
        ok = false;
    }
    fFileSpec = oldSpec;
    nbkOps = oldOps;
    return ok;
}

// Each of these getters walks the archive anew; for several values of one entry, call GetFileInfo
// once and read the fields. An entry's CRC can itself be 0xFFFFFFFF, and only GetFileInfo's result
// tells that from a failure.
std::uint32_t TNorbeck::GetFileCrc(const std::string& Name) {
    return GetFileInfo(Name) ? CRC : 0xFFFFFFFFu;
}

std::int64_t TNorbeck::GetFilePackedSize(const std::string& Name) {
    return GetFileInfo(Name) ? PackedSize : -1;
}

std::int64_t TNorbeck::GetFileUnpackedSize(const std::string& Name) {
    return GetFileInfo(Name) ? UnpackedSize : -1;
}

TDateTime TNorbeck::GetFileDate(const std::string& Name) {
    return GetFileInfo(Name) ? Date : kDosDateDefault;
}

// Adds to Entries without clearing it, and entries read before a failure stay there when the
// result is false.
bool ListWithNorbeck(const std::string& Archive, std::vector<TFormatEntry>& Entries) {
    TNorbeck L;
    L.SetArchiveFile(Archive);
    L.ShowEmptyDirs = true;
    // Captures both by reference, which holds because the handler only runs inside Activate below.
    L.OnRead = [&L, &Entries](TObject*, std::int64_t, std::int32_t) {
        TFormatEntry out;
        out.Name = L.FileName();
        out.Folder = (L.ExternalAttr & kAttrDirectory) != 0;
        // Takes off the '/' that doEvents put behind a folder's name: "docs/" is stored as "docs",
        // with Folder telling what it is.
        while (!out.Name.empty() && out.Name.back() == '/')
            out.Name.pop_back();
        out.Encrypted = L.Encrypted;
        out.Size = L.UnpackedSize;
        out.PackedSize = L.PackedSize;
        out.CRC = L.CRC;
        out.Attr = L.ExternalAttr;
        out.DosDate = DateTimeToDosDate(L.Date);
        Entries.push_back(std::move(out));
    };
    return L.Activate();
}

} // namespace kv
