/*
 * Runs an extraction from opening the archive to putting each finished file in place. The Extract
 * calls choose a write method and pass through RunTarget, which opens the input and lets
 * UnBase_Execute reset the state and call the format's _Extract; the result is Count, the entries
 * taken. For an entry, doOnBegin settles the name and raises Count, RequestPassword finds a key,
 * Open_OutFile prepares the output, CloseAndSetDate stamps it, and doOnEnd checks the checksum and
 * commits or drops the file. These steps share Count, fFileName, fOutFile and fPending, so their
 * order matters: a file stays pending until doOnEnd has judged it.
 */
#include "engine/nbkUnBase.h"

#include "engine/myfiles.h"
#include "engine/nbkBaseUtils.h"
#include "engine/nbkBytes.h"
#include "engine/nbkDiskManager.h"
#include "engine/nbkFileScan.h"
#include "engine/nbkGbls.h"
#include "engine/nbkregister.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace kv {

namespace {

// An output file whose descriptor the reader opened itself.
class TAdoptedFileStream : public TFileStream32 {
public:
    // The TAdopt tag picks the base constructor that takes a descriptor already open, instead of
    // one that opens a path.
    explicit TAdoptedFileStream(int fd) : TFileStream32(TAdopt{}, fd) {}
};

// The high word 0x0021 is the date: month 1 shifted left by 5, plus day 1, with a year offset of
// 0. A stored date of 0 would name month 0 and day 0, which is no date.
constexpr std::uint32_t kDosDateFloor = 0x00210000; // 1980-01-01 00:00

// Uses lstat, so a link counts as existing even when its target is gone, and doOnBegin treats that
// name as taken.
bool Exists(const std::string& path) {
    struct stat st {};
    return !path.empty() && lstat(path.c_str(), &st) == 0;
}

// A link to a folder is not a folder here, because lstat looks at the link itself.
bool IsFolder(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Mode of a written file: a Unix mode in the high word of the attribute, else the Windows
// attribute word, of which only read-only counts.
mode_t ModeFromAttr(std::uint32_t attr) {
    // For example 0x81A40000 shifted right by 16 gives 0x81A4, octal 100644: a regular file with
    // mode 0644. Both forms still go through SafeMode.
    if (attr >> 16) return SafeMode(attr >> 16);
    return SafeMode((attr & kAttrReadOnly) ? 0444 : 0666);
}

// Keeps the closing slash, so FolderOf plus BareName gives the name back: "a/b/c.txt" splits into
// "a/b/" and "c.txt". A name without a slash has an empty folder.
std::string FolderOf(const std::string& name) {
    const auto slash = name.find_last_of('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

// A name that ends in a slash gives an empty string.
std::string BareName(const std::string& name) {
    const auto slash = name.find_last_of('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// A name without a dot gets a second try with one added, so "README" is also tested as "README."
// and a mask that demands a dot can still accept it.
bool MatchWithDot(const std::string& name, const std::string& mask) {
    if (MatchesMask(name, mask)) return true;
    return name.find('.') == std::string::npos && MatchesMask(name + ".", mask);
}

} // namespace

// ---------------------------------------------------------------------------
// Receiving streams

bool TDecompStreamList::AddItem(const TStreamHeader& Header) {
    FileList.push_back(Header);
    // The cut to 255 bytes is made on the stored copy; the caller's header keeps its full name.
    if (FileList.back().FileName.size() > 255) FileList.back().FileName.resize(255);
    return true;
}

// An index out of range gives 0, which is also the offset of an entry at the start of the stream,
// so a caller has to check against FileCount to tell them apart.
std::int64_t TDecompStreamList::GetFileOffset(std::int32_t Index) const {
    return Index >= 0 && Index < FileCount() ? FileList[static_cast<std::size_t>(Index)].Offset : 0;
}

std::int64_t TDecompStreamList::GetFileSize(std::int32_t Index) const {
    return Index >= 0 && Index < FileCount() ? FileList[static_cast<std::size_t>(Index)].Size : 0;
}

std::string TDecompStreamList::GetFileName(std::int32_t Index) const {
    return Index >= 0 && Index < FileCount() ? FileList[static_cast<std::size_t>(Index)].FileName
                                             : std::string();
}

// An index out of range and a stored date below the floor give the same answer, so a stored 0
// comes back as 0x00210000.
std::uint32_t TDecompStreamList::GetFileDate(std::int32_t Index) const {
    if (Index < 0 || Index >= FileCount()) return kDosDateFloor;
    return std::max(FileList[static_cast<std::size_t>(Index)].Date, kDosDateFloor);
}

TDecompTempStream::TDecompTempStream(const std::string& TempDir) {
    // A folder that is not named or does not exist is replaced by the private temporary one,
    // without an error.
    const std::string dir = !TempDir.empty() && _DirectoryExists(TempDir) ? TempDir : PrivateTempDir();
    int fd = -1;
    fTF = MakeTempFile(dir, "QX", &fd);
    // An empty name means that no file was made; the handle is then -1 whatever fd holds, and the
    // destructor has nothing to close or delete.
    fHandle = fTF.empty() ? -1 : fd;
}

TDecompTempStream::~TDecompTempStream() {
    // The descriptor is closed before the file is deleted, and the handle is set to -1 so that
    // code running later in the destruction finds nothing open.
    if (fHandle >= 0) close(fHandle);
    fHandle = -1;
    if (!fTF.empty()) MyDeleteFile(fTF);
}

// ---------------------------------------------------------------------------
// Selection

bool CheckWildCard1(TZipCommon* Sender, const std::string& FileName, const TStringList& FileSpec,
                    const TStringList& ExcludeSpec) {
    if (FileName.empty()) return false;
    std::string name = FileName;
    bool selected = false;
    // The tested form of the name follows the mask. A mask without a dot sees the name as given; a
    // mask with one sees a dotless name with a dot added, so "README" is tested as "README."
    // against "*.*".
    for (const std::string& mask : FileSpec) {
        if (mask.find('.') == std::string::npos) {
            name = FileName;
        } else if (FileName.find('.') == std::string::npos) {
            name = FileName + ".";
        }
        if (MatchesMask(name, mask)) {
            selected = true;
            break;
        }
    }
    // An empty FileSpec ends here too: without a mask nothing is selected.
    if (!selected) return false;
    for (const std::string& mask : ExcludeSpec) {
        if (MatchesMask(name, mask)) {
            // The event is raised only for names that a mask had selected, and once at most, since
            // the first exclude mask that matches ends the search.
            if (Sender && Sender->OnExcludeFile) Sender->OnExcludeFile(Sender, name);
            return false;
        }
    }
    return true;
}

bool CheckWildCard2(TZipCommon* Sender, const std::string& FileName, const TStringList& FileSpec,
                    bool RecurseDirs, const TStringList& ExcludeSpec) {
    if (FileName.empty()) return false;
    // A mask of every name in every folder, nothing excluded: every name is taken, and a
    // listing of a million entries does not match each against the mask.
    if (RecurseDirs && ExcludeSpec.empty() &&
        std::any_of(FileSpec.begin(), FileSpec.end(),
                    [](const std::string& m) { return m == "*" || m == "*.*"; }))
        return true;
    const std::string dir1 = FolderOf(FileName);
    const std::string bare = BareName(FileName);
    for (const std::string& mask : FileSpec) {
        // Empty masks are passed over before anything else, so a list holding only empty masks
        // selects nothing and raises no event.
        if (mask.empty()) continue;
        // Exclusion is asked before the mask is looked at, so an entry listed by its exact name is
        // still left out when the exclude list has it.
        if (FileInExcludeList(ExcludeSpec, RecurseDirs, "/" + dir1, 0, "", FileName,
                              RecurseDirs ? bare : FileName)) {
            if (Sender && Sender->OnExcludeFile) Sender->OnExcludeFile(Sender, FileName);
            return false;
        }
        // An exact name is taken before the folder rule and the wildcard match, so a stored name
        // that contains mask characters can still be chosen by itself.
        if (mask == FileName) return true;
        const std::string dir2 = FolderOf(mask);
        // Without recursion the two folders must be equal: "*.txt" takes "a.txt" but not
        // "docs/a.txt". With recursion a mask without a folder is held against the bare name, so
        // it takes both.
        if (!RecurseDirs && dir1 != dir2) continue;
        // A mask that names a folder has to match the whole stored path.
        const std::string& name = dir2.empty() ? bare : FileName;
        if (MatchWithDot(name, mask)) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// TDecompressClass: construction and the format's hooks

TDecompressClass::TDecompressClass() {
    TranslateOemChar = true;
    AsciiTranslation = false;
    DateAttribute = daFileDate;
    RecurseDirs = true;
}

TDecompressClass::~TDecompressClass() {
    // An output still pending is dropped first, so an object destroyed in the middle of an entry
    // leaves no half-written file in place.
    DiscardOutput();
    // Files made by ExtractToRun last as long as this object, since the started program needs
    // them.
    for (const std::string& f : fRunFiles)
        MyDeleteFile(f);
    // A second pass for the folders: rmdir removes only an empty folder, and each of these was
    // made for a single file that the first pass deleted.
    for (const std::string& f : fRunFiles)
        rmdir(_ExtractFileDir(f).c_str());
}

// The base reads nothing, so a run without a format's own _Extract returns 0.
void TDecompressClass::_Extract(TMStream32*&, TMStream32*) {}

// Refuses every password. A format that uses the plain 12-byte header has to override this, or
// TryPassword cannot succeed for it.
bool TDecompressClass::VerifyPassword(std::uint8_t*) {
    return false;
}

// ---------------------------------------------------------------------------
// Runs

bool TDecompressClass::InitializeArcFile(TMStream32*& InStream) {
    // A lent stream takes the place of the archive file, so the name and drive checks and
    // OnGetStream are all passed over.
    if (fBorrowedInput) {
        InStream = fBorrowedInput;
        FLOF = InStream->GetSize();
        return true;
    }
    if (fArchiveFile.empty()) {
        RaiseErrorStr(fArchiveFile, "", fArchiveFile, kErrFileNotFound);
        return false;
    }
    if (fArcType == atZipDS || fArcType == atZipMV) {
        // The drive of a spanned or split set must be readable first.
        const TRaiseError report = [this](const std::string& FileName, const std::string& ExtendedMsg,
                                          const std::string& VolumeID, std::int32_t ECode) {
            RaiseErrorStr(FileName, ExtendedMsg, VolumeID, ECode);
        };
        if (!DiskManager().GetDriveInfo(fArchiveFile, OnDiskInDrvErr, OnDiskWriteProtectErr, report, report))
            return false;
    }
    // For a wrapper type no stream is opened and the call still succeeds: InStream stays as it
    // came, null from RunTarget, and FLOF is not updated. The reader of such a type must not count
    // on either.
    if (!Wrapper_ArcType.Contains(fArcType)) {
        Global_inStream = std::make_unique<TFileStream32>(fArchiveFile, fmOpenRead | fmShareDenyWrite,
                                                          vsmNone, std::string(), CanUac);
        // A failed open shows only as a negative handle. The object is released at once so that
        // Global_inStream never keeps a stream that cannot be read.
        if (Global_inStream->Handle() < 0) {
            Global_inStream.reset();
            RaiseErrorStr(fArchiveFile, "", fArchiveFile, kErrOpen);
            return false;
        }
        InStream = Global_inStream.get();
        // The handler gets the stream before its size is taken, so FLOF covers whatever the
        // handler did to it.
        if (OnGetStream) OnGetStream(this, InStream);
        FLOF = InStream->GetSize();
    }
    return true;
}

void TDecompressClass::DestroyArcFile(TMStream32*& InStream) {
    // Closes the stream only when it is the engine's own Global_inStream. One lent through
    // ExtractStreamToDisk is merely forgotten and stays with its owner.
    if (InStream == Global_inStream.get()) Global_inStream.reset();
    InStream = nullptr;
}

// Runs at the start of each UnBase_Execute, so a cancel or a count from the last run does not
// carry over. fPassword and fPasswords are left alone, which lets a password found in one run
// serve the next.
void TDecompressClass::Reset() {
    *pCancel = false;
    Count = 0;
    Encrypted = false;
    FilesToExtract = 0;
    fMaxAge = 0;
    TotalPackedSize = 0;
    TotalUnpackedSize = 0;
    fVolNum = -1;
    IsTarArchive = false;
    PasswordAttemptFailed = false;
    PercentByArchive = 0;
    ProgressPosUnpacked = 0;
    pUBFI = &UBFI;
    CommonRootDir.clear();
    if (CpuType == cpt80486) CpuType = cptAuto;
    // Errors and the check against overwriting the archive use VolumeName, so it starts as the
    // archive itself.
    VolumeName = fArchiveFile;
    if (fSlot) fSlot->ClearHeaderSize();
    EntryCipherUnit = nullptr;
}

std::int32_t TDecompressClass::UnBase_Execute(TMStream32*& InStream, TMStream32* OutStream) {
    // Kept so that the caller's archive name can be put back at the end, should a reader change it
    // on the way.
    const std::string archive = fArchiveFile;
    try {
        Reset();
        if (OnActivate) OnActivate(this);
        if (OnElapsedTime) ZipTimer.Start();
        fFileName.clear();
        fOffsetEnd = FLOF;
        // Text translation can stay on for the two gzip types only. For others the setting itself
        // is cleared and remains so after the run.
        if (fArcType != atGZip && fArcType != atMsGZ) AsciiTranslation = false;
        if (fExtractDir.empty()) fExtractDir = _GetCurrentDir();
        // The closing slash matters to the prefix tests in MakeFolderOf, OpenFileOutput and
        // Open_OutFile: "/out" is also the start of "/outside/x", while "/out/" is not.
        fExtractDir = _AppendDirTail(fExtractDir);
        // The target folder is checked only when entries are written there as files; the other
        // methods go straight to the reader.
        if (WriteMethod != faFile || CheckPermissions(fExtractDir)) _Extract(InStream, OutStream);
    } catch (...) {
        // A reader reports failures through OnError only; the count reached is the answer.
    }
    // Stands outside the try block so that it also runs after an exception. It drops a file left
    // half written and a held file whose last part never came.
    DiscardOutput();
    fPending.ForgetFolders();
    EntryCipherUnit = nullptr;
    // These handlers get their own try block: an exception from one must not lose the count or
    // keep fArchiveFile from being restored.
    try {
        ZipTimer.Stop();
        if (OnElapsedTime) OnElapsedTime(this, ZipTimer.ElapsedTime);
        if (OnDeactivate) OnDeactivate(this);
    } catch (...) {
    }
    fArchiveFile = archive;
    return Count;
}

// Shared path of the Extract calls. It returns 0 when the input cannot be opened, and
// DestroyArcFile runs in either case.
std::int32_t TDecompressClass::RunTarget(TFileAccessMethod method) {
    ReadMethod = faFile;
    WriteMethod = method;
    TMStream32* in = nullptr;
    std::int32_t result = 0;
    if (InitializeArcFile(in)) result = UnBase_Execute(in, nullptr);
    DestroyArcFile(in);
    return result;
}

// The name becomes the only entry of fFileSpec for the run, and the caller's own selection is put
// back afterwards.
std::int32_t TDecompressClass::RunSingle(const std::string& FileName, TFileAccessMethod method) {
    const TStringList saved = fFileSpec;
    fFileSpec = {FileName};
    const std::int32_t result = RunTarget(method);
    fFileSpec = saved;
    return result;
}

std::int32_t TDecompressClass::Extract() {
    return RunTarget(faFile);
}

std::int32_t TDecompressClass::ExtractStreamToDisk(TMStream32* Source) {
    if (!Source) {
        RaiseErrorStr(fArchiveFile, "", fArchiveFile, kErrNoFileStream);
        return 0;
    }
    // The archive type must be set before the call, because it is only checked here and not worked
    // out from the stream.
    if (!IsArcValid(fArcType)) return 0;
    fBorrowedInput = Source;
    const std::int32_t result = RunTarget(faFile);
    // Cleared after the run, or the next Extract would read from a stream that its owner may have
    // closed.
    fBorrowedInput = nullptr;
    return result;
}

std::int32_t TDecompressClass::ExtractStreamToStream(const std::string& FileName, TMStream32* Strm) {
    if (!Strm) {
        RaiseErrorStr(FileName, "", fArchiveFile, kErrNoFileStream);
        return 0;
    }
    nbkFileStream = Strm;
    // Goes on with the engine's open input stream if there is one. Otherwise the pointer is null
    // and InitializeArcFile opens the archive file as usual.
    fBorrowedInput = Global_inStream.get();
    const std::int32_t result = RunSingle(FileName, faUserStream);
    fBorrowedInput = nullptr;
    return result;
}

std::int32_t TDecompressClass::ExtractToFileStream(const std::string& FileName, TMStream32* Strm) {
    if (!Strm) {
        RaiseErrorStr(FileName, "", fArchiveFile, kErrNoFileStream);
        return 0;
    }
    nbkFileStream = Strm;
    // Unlike ExtractStreamToStream, this lends no input, so the archive file is opened for the
    // call.
    return RunSingle(FileName, faUserStream);
}

std::int32_t TDecompressClass::ExtractToPointer(const std::string& FileName, void* P, std::int64_t Capacity) {
    if (!P) {
        RaiseErrorStr(FileName, "", fArchiveFile, kErrNoFileStream);
        return 0;
    }
    nbkWritePTR = static_cast<std::uint8_t*>(P);
    // The room left in the caller's buffer. A negative capacity counts as none.
    nbkWritePTRLeft = std::max<std::int64_t>(Capacity, 0);
    return RunSingle(FileName, faPointer);
}

std::int32_t TDecompressClass::ExtractToTempStream(TDecompTempStream* TempStrm) {
    if (!TempStrm) {
        RaiseErrorStr(fArchiveFile, "", fArchiveFile, kErrNoMemoryStream);
        return 0;
    }
    nbkTempFileStream = TempStrm;
    return RunTarget(faTempStream);
}

std::int32_t TDecompressClass::ExtractToMemoryStream(TDecompMemoryStream* MemStrm) {
    if (!MemStrm) {
        RaiseErrorStr(fArchiveFile, "", fArchiveFile, kErrNoMemoryStream);
        return 0;
    }
    nbkMemoryStream = MemStrm;
    return RunTarget(faMemoryStream);
}

std::int32_t TDecompressClass::ExtractToSearch() {
    return RunTarget(faSearch);
}

std::int32_t TDecompressClass::ExtractToVerify() {
    return RunTarget(faVerify);
}

std::int32_t TDecompressClass::ExtractToNul() {
    return RunTarget(faNul);
}

std::int32_t TDecompressClass::ExtractToRun() {
    return RunTarget(faRun);
}

// ---------------------------------------------------------------------------
// Per entry: the begin decision

namespace {
// Creates the folder a chosen output name lies in: below the target without following
// links, elsewhere (a folder the user picked) plainly.
void MakeFolderOf(const std::string& path, const std::string& extractDir) {
    const std::string folder = FolderOf(path);
    if (folder.empty()) return;
    // The prefix test tells whether the folder lies below the target; a file directly in the
    // target needs no folder made.
    if (!extractDir.empty() && folder.rfind(extractDir, 0) == 0) {
        if (folder.size() > extractDir.size())
            ForceSafeDirectories(extractDir, folder.substr(extractDir.size()));
        return;
    }
    _ForceDirectories(folder);
}
} // namespace

namespace {
// Whether two names reach one file (links followed, as a write to the name would).
bool SameFileOnDisk(const std::string& a, const std::string& b) {
    struct stat x {
    }, y{};
    // Device and inode number together identify a file, so two different paths or a link are still
    // recognised as the same one. If either name cannot be looked up, the answer is false.
    return !a.empty() && !b.empty() && ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 &&
           x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}
} // namespace

// Decides whether the entry is extracted and under which name. Apart from the bypass, it returns
// true only after raising Count, so a later failure has to take that one off again through
// DropCount.
bool TDecompressClass::doOnBegin(bool BypassReturnTrue) {
    const bool files = WriteToFile() || WriteMethod == faAppend;
    // Here OnBegin is merely told: its answer is ignored, and neither Count nor the per-entry
    // flags change.
    if (BypassReturnTrue) {
        bool extract = true;
        if (OnBegin) OnBegin(this, files ? fFileName : ActualFileName, Count + 1, extract);
        return true;
    }
    // Holds the elapsed-time clock while handlers run, so that waiting for the user is not
    // measured as work.
    TTimerPause pause(ZipTimer, static_cast<bool>(OnElapsedTime));
    // The flags belong to one entry. fCountDropped lets DropCount subtract only once, and
    // fEntryCounted tells doOnEnd whether there is anything to subtract.
    fCountDropped = false;
    fEntryCounted = false;
    fWriteFailed = false;
    bool extract = true;
    if (OnBegin) {
        if (files && OnRenameFile) {
            // Starts as the current name, so a handler that does nothing keeps it; an empty answer
            // keeps it as well.
            std::string newName = fFileName;
            OnRenameFile(this, fFileName, newName);
            // A bare new name stays in the entry's folder.
            if (!newName.empty() && FolderOf(newName).empty()) newName = FolderOf(fFileName) + newName;
            if (!newName.empty()) {
                MakeFolderOf(newName, fExtractDir);
                fFileName = newName;
            }
        }
        OnBegin(this, files ? fFileName : ActualFileName, Count + 1, extract);
    }
    if (GetCancel() || !extract) return false;
    // One status call answers for most entries: nothing has the name yet.
    const bool there = files && Exists(fFileName);
    // An entry never takes the place of the archive it comes from.
    if (there && (SameFileOnDisk(fFileName, fArchiveFile) || SameFileOnDisk(fFileName, VolumeName))) {
        RaiseErrorStr(fFileName, "", VolumeName, kErrSameNames);
        return false;
    }
    // Without a file on disk there is nothing to overwrite, so the entry counts at once.
    if (!files) {
        ++Count;
        fEntryCounted = true;
        return true;
    }
    if (!ConfirmOverwrites) {
        // Skip leaves existing files alone; entries without a file are still extracted.
        if (fFileName.empty() || (OverwriteMode == omSkip && there)) return false;
        ++Count;
        fEntryCounted = true;
        return true;
    }
    // Each entry starts from overwrite, so a skip answered for the previous one is not handed to
    // the handler as its default.
    OverwriteMode = omOverwrite;
    if (there) {
        const std::uint32_t firstAttr = _GetFileAttributes(fFileName);
        if (!OnFileExists) {
            RaiseErrorStr(fFileName, "OnFileExists", VolumeName, kErrEventNotAssigned);
            // With nobody to ask, the existing file is kept and the entry is not extracted.
            OverwriteMode = omSkip;
        } else {
            // Asks again while the new name is taken too. It ends on a cancel, when the name stays
            // the same, or when the chosen name is free.
            for (;;) {
                std::string newName;
                OnFileExists(this, fFileName, newName, OverwriteMode);
                if (GetCancel()) break;
                if (!newName.empty() && FolderOf(newName).empty()) newName = FolderOf(fFileName) + newName;
                // A different name is read as a wish to extract: if the handler leaves skip but
                // answers "b.txt" for "a.txt", the entry is written as "b.txt".
                if (OverwriteMode == omSkip && !newName.empty() && newName != fFileName)
                    OverwriteMode = omOverwrite;
                if (newName.empty()) newName = fFileName;
                if (OverwriteMode == omOverwrite) MakeFolderOf(newName, fExtractDir);
                if (newName == fFileName) break;
                fFileName = newName;
                if (GetCancel() || OverwriteMode == omSkip || !Exists(fFileName)) break;
            }
        }
        if (!GetCancel() && OverwriteMode != omSkip) {
            // The value 0xFFFFFFFF has every bit set, so it is ruled out first; otherwise
            // attributes that could not be read would look like those of a system file.
            if (firstAttr != 0xFFFFFFFFu && (firstAttr & kAttrSystem)) {
                RaiseErrorStr(fFileName, "", VolumeName, kErrOverwriteAttr);
                return false;
            }
            // The old file is replaced by a rename; a read-only one is made writable first
            // (a link is never followed to do that).
            struct stat st {};
            if (lstat(fFileName.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                _SetFileAttributes(fFileName, kAttrNormal);
        }
    }
    // Cancel is asked again because a handler may have set it since the first test.
    if (!GetCancel() && OverwriteMode == omOverwrite && !fFileName.empty()) {
        ++Count;
        fEntryCounted = true;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Per entry: the password loop

namespace {
// Whether the decryption header at In's position (IVSize, IV, Size, then Size bytes) lies
// within an entry of PackedSize bytes. In stays where it was.
bool StrongHeaderFits(TMStream32& In, std::int64_t PackedSize) {
    const std::int64_t at = In.Position();
    std::uint8_t b[4];
    bool fits = false;
    // Two bytes of IVSize and four of Size are the least such a header can have, so a smaller
    // entry fails at once.
    if (PackedSize >= 6 && In.Read(b, 2) == 2) {
        const std::int64_t ivSize = GetLE16(b);
        In.SetPosition(at + 2 + ivSize);
        // With an IVSize of 16 and a Size of 100 the header takes 6 + 16 + 100 = 122 bytes, so an
        // entry of 121 is refused. The sum is made in 64 bits and cannot wrap.
        if (6 + ivSize <= PackedSize && In.Read(b, 4) == 4)
            fits = 6 + ivSize + static_cast<std::int64_t>(GetLE32(b)) <= PackedSize;
    }
    In.SetPosition(at);
    return fits;
}
} // namespace

// Makes one try and reports whether the password opens the entry. The two stream-based schemes go
// back to dataPos each time, because the try before may have moved the stream.
bool TDecompressClass::TryPassword(const std::string& password, const std::vector<std::uint8_t>& header,
                                   TMStream32* InFile, std::int64_t dataPos) {
    if (AesHeader.ExtendedFieldHdr.HeadId == kZipExtraAes) {
        InFile->SetPosition(dataPos);
        return EncryptionSlot().CheckAesPassword(*InFile, password);
    }
    if (AesHeader.ExtendedFieldHdr.HeadId == kZipExtraStrong) {
        InFile->SetPosition(dataPos);
        return EncryptionSlot().CheckStrongPassword(*InFile, password, PackedSize, StrongByCertificate());
    }
    // The 12 header bytes go to positions 12 to 23 of a zeroed block. It is built afresh for each
    // try, since VerifyPassword gets a pointer it may write through.
    std::uint8_t block[25] = {};
    std::copy(header.begin(), header.end(), block + 12);
    // VerifyPassword is not handed the password, so it must be in fPassword first. A failed try
    // leaves it there, and RequestPassword has to put that right.
    fPassword = password;
    return !password.empty() && VerifyPassword(block);
}

// Tries the current password, then the remembered ones, then asks the application. On success
// fPassword holds the one that worked; on failure the entry comes off Count and EntryCipherUnit is
// cleared. An entry whose header cannot be started skips all the tries.
bool TDecompressClass::RequestPassword(TMStream32* InFile) {
    TTimerPause pause(ZipTimer, static_cast<bool>(OnElapsedTime));
    bool result = false;
    fAesError = false;
    if (fSlot) fSlot->ClearHeaderSize();
    const std::uint16_t kind = AesHeader.ExtendedFieldHdr.HeadId;
    std::vector<std::uint8_t> header;
    std::int64_t dataPos = 0;
    bool usable = InFile != nullptr;
    if (usable && kind == kZipExtraStrong) {
        usable = EncryptionSlot().StartStrongDecryption(UnpackedSize, LocalZipHeader.ZC.CRC32, *this,
                                                        fDefaultCertificate);
        if (usable) {
            EntryCipherUnit = &EncryptionSlot();
            dataPos = InFile->Position();
        }
    } else if (usable && kind == kZipExtraAes) {
        usable = AesHeader.VendorID == kZipAesVendor &&
                 EncryptionSlot().StartAesDecryption(fEncryptionMethod, PackedSize, *this);
        if (usable) {
            EntryCipherUnit = &EncryptionSlot();
            dataPos = InFile->Position();
        }
    } else if (usable) {
        // This header is read once and kept in memory, so dataPos stays 0 and the stream is not
        // rewound between tries.
        header.resize(12);
        usable = ReadBlock(InFile, nullptr, header.data(), false, 0, 12, dtHeader) == 12;
    }
    if (usable) {
        // A password found by the search: the application hears of it and may still refuse.
        auto found = [&]() {
            // True means go on here, despite the variable's name. A handler that sets it to false
            // ends the request without the entry being opened, and no other password is tried.
            bool cancel = true;
            if (OnGetNewPassword) OnGetNewPassword(this, cancel);
            return cancel;
        };
        bool done = false;
        // A decryption header that does not hold together is a damaged entry: no password
        // opens it, so no more are tried or asked for.
        bool broken = false;
        auto attempt = [&](const std::string& password) {
            if (broken) return false;
            const bool opened = TryPassword(password, header, InFile, dataPos);
            // Failed tells a damaged header from a password that is merely wrong; only the first
            // stops the search.
            if (!opened && kind == kZipExtraStrong && EncryptionSlot().Failed()) {
                broken = true;
                RaiseErrorStr(ActualFileName, "", VolumeName, kErrBadFileHeader);
            }
            return opened;
        };
        // The same when the decryption header runs past its entry.
        if (kind == kZipExtraStrong && !StrongHeaderFits(*InFile, PackedSize)) {
            broken = true;
            RaiseErrorStr(ActualFileName, "", VolumeName, kErrBadFileHeader);
        }
        // The tries below may overwrite fPassword, so the old value is kept to be restored or
        // offered to the user.
        const std::string current = fPassword;
        // An entry for certificate recipients is tried without a password too.
        const bool byCertificate = kind == kZipExtraStrong && StrongByCertificate();
        // A current password that still works succeeds quietly: OnGetNewPassword is raised only
        // for one found below.
        if ((!current.empty() || byCertificate) && attempt(current)) {
            result = true;
            done = true;
        }
        for (std::size_t i = 0; !done && !broken && i < fPasswords.size(); ++i) {
            if (attempt(fPasswords[i])) {
                fPassword = fPasswords[i];
                result = found();
                done = true;
            }
        }
        // Entries opened by a certificate cannot be answered with a typed password.
        const bool askable = OnGetPassword && !byCertificate;
        if (!done && !broken && !askable) {
            // Undoes what failed tries left behind, so the next entry starts from the same
            // password as this one.
            fPassword = current;
            RaiseErrorStr(ActualFileName, "OnGetPassword", VolumeName, kErrEventNotAssigned);
        }
        for (std::int32_t round = 0; !done && !broken && askable && round < PasswordAttempts && !GetCancel();
             ++round) {
            // Each round offers the password that was current at the start, not the one just
            // refused.
            std::string typed = current;
            bool tryAgain = true;
            OnGetPassword(this, fFileName, typed, StartingHeadKeys(), StartingDataKeys(), tryAgain);
            if (!tryAgain) {
                RaiseErrorStr(fFileName, std::string(EngineMessage(kErrUserCanceled)), VolumeName,
                              kErrInvalidPassword);
                break;
            }
            if (attempt(typed)) {
                fPassword = typed;
                // The typed password moves to the front without a duplicate: {a, b} with b typed
                // becomes {b, a}. Later entries with the same password then find it on an early
                // try.
                fPasswords.erase(std::remove(fPasswords.begin(), fPasswords.end(), typed), fPasswords.end());
                fPasswords.insert(fPasswords.begin(), typed);
                result = found();
                done = true;
            } else if (!broken) {
                RaiseErrorStr(fFileName, "", VolumeName, kErrInvalidPassword);
                fPassword.clear();
                if (kind != kZipExtraAes) Crc32Val = CRC_MASK;
            }
        }
    }
    if (!result) {
        // Takes back the entry that doOnBegin counted. DropCount works once per entry, so a later
        // failure report does not subtract again.
        DropCount();
        EntryCipherUnit = nullptr;
    }
    return result;
}

// ---------------------------------------------------------------------------
// Per entry: output

bool TDecompressClass::OpenFileOutput(const std::string& path) {
    std::string base;
    std::string relative;
    // With the target "/out/", the path "/out/a/b.txt" is opened as "a/b.txt" relative to it. The
    // size test keeps the relative part from being empty.
    if (!fExtractDir.empty() && path.rfind(fExtractDir, 0) == 0 && path.size() > fExtractDir.size()) {
        base = fExtractDir;
        relative = path.substr(fExtractDir.size());
    } else {
        // A name the application chose outside the target (a rename): its folder as given.
        base = FolderOf(path);
        relative = BareName(path);
        if (!base.empty()) _ForceDirectories(base);
    }
    // The descriptor stays open until the entry ends (Close_OutFile keeps it), so the file
    // can be made without a name and linked when whole. A folder in the file's place is
    // found then, by the link or rename that fails.
    const int fd = fPending.Open(base, relative, true);
    // The message is chosen from errno, so Open has to leave it as the failing step set it.
    if (fd < 0) {
        RaiseErrorStr(path, "", VolumeName,
                      errno == EISDIR                     ? kErrIsDirectory
                      : errno == EINVAL || errno == ELOOP ? kErrInvalidFileName
                                                          : kErrOpen);
        return false;
    }
    fOutFile = std::make_unique<TAdoptedFileStream>(fd);
    // Kept apart from fFileName, because doOnEnd and DropHeldOutput need the path under which this
    // file was opened.
    fPendingPath = path;
    return true;
}

// True does not promise a stream: the memory, temporary and user stream methods, and those without
// output, leave OutFile as it was passed.
bool TDecompressClass::Open_OutFile(TMStream32*& OutFile, const std::string& FileName,
                                    const std::string& StoredName) {
    if (Encrypted && PasswordAttemptFailed) {
        // Skipped without asking again: not an extracted entry either.
        DropCount();
        return true;
    }
    if (WriteMethod == faAppend && fHeld && fOutFile) {
        // The next part of the held file goes on at its end.
        fHeld = false;
        fWriteFailed = false;
        fAesError = false;
        // Moves to the end, whatever position the last part left, so that its data is not
        // overwritten.
        fOutFile->Seek(0, soFromEnd);
        OutFile = fOutFile.get();
        return true;
    }
    DiscardOutput();
    fWriteFailed = false;
    fAesError = false;
    ResetAsciiTranslation();
    std::string name = FileName;
    // Runs of slashes shrink to one, so "a///b" becomes "a/b". The search starts at position 1,
    // which leaves a double slash at the very start alone.
    for (std::size_t at = name.find("//", 1); at != std::string::npos; at = name.find("//", 1))
        name.erase(at, 1);
    if (name.empty()) return false;
    // Records the entry in a stream that keeps a list, and fails for any other stream. The offset
    // is the position before the data is written: after a first entry of 100 bytes in an empty
    // stream, the second gets offset 100.
    auto addHeader = [&](TMStream32* stream) {
        auto* list = dynamic_cast<TDecompStreamList*>(stream);
        if (!stream || !list) return false;
        TStreamHeader h;
        h.Date = EntryDosDate;
        h.Size = UnpackedSize;
        h.FileName = StoredName;
        h.Offset = stream->Position();
        return list->AddItem(h);
    };
    switch (WriteMethod) {
    case faFile:
        if (!OpenFileOutput(name)) return false;
        OutFile = fOutFile.get();
        return true;
    case faRun: {
        // A private folder per file keeps the entry's own name, which starting it needs.
        std::string dir = PrivateTempDir() + "/runXXXXXX";
        if (PrivateTempDir().empty() || !mkdtemp(dir.data())) return false;
        const std::string file = dir + "/" + BareName(name);
        const int fd = OpenSafeOutputFile(dir, BareName(name), true, 0600);
        if (fd < 0) {
            rmdir(dir.c_str());
            RaiseErrorStr(name, "", VolumeName, kErrOpen);
            return false;
        }
        // Recorded as soon as the file exists, so that doOnEnd can remove it after a failure and
        // the destructor can remove it later. fFileName takes the real path, which OnEnd then
        // reports.
        fRunFiles.push_back(file);
        fFileName = file;
        fOutFile = std::make_unique<TAdoptedFileStream>(fd);
        OutFile = fOutFile.get();
        return true;
    }
    case faAppend: {
        const bool below = !fExtractDir.empty() && name.rfind(fExtractDir, 0) == 0;
        // Append works on a file that is already there and does not create one. Only a folder in
        // its place is reported here; other failures just return false.
        const int fd = OpenSafeExistingFile(below ? fExtractDir : FolderOf(name),
                                            below ? name.substr(fExtractDir.size()) : BareName(name), O_RDWR);
        if (fd < 0) {
            if (IsFolder(name)) RaiseErrorStr(name, "", VolumeName, kErrIsDirectory);
            return false;
        }
        fOutFile = std::make_unique<TAdoptedFileStream>(fd);
        fOutFile->Seek(0, soFromEnd);
        OutFile = fOutFile.get();
        return true;
    }
    case faMemoryStream: return addHeader(nbkMemoryStream);
    case faTempStream: return addHeader(nbkTempFileStream);
    // The caller's stream is used as it is, without a list header, so being set is all that is
    // asked of it.
    case faUserStream: return nbkFileStream != nullptr;
    default: return true;
    }
}

bool TDecompressClass::Close_OutFile(TMStream32*& Stream) {
    switch (WriteMethod) {
    case faFile:
    case faRun:
    case faAppend:
        // A file not yet in place keeps its descriptor until doOnEnd puts it there or drops it.
        if (Stream && Stream == fOutFile.get() && !fPending.Pending()) fOutFile.reset();
        Stream = nullptr;
        return true;
    case faMemoryStream:
    case faUserStream:
    case faTempStream:
    // These outputs belong to the caller, so they stay open and the pointer is kept.
    case faPointer: return true;
    // The methods that produce no output, such as search and verify, have nothing to close.
    default: return false;
    }
}

void TDecompressClass::CloseAndSetDate(TMStream32*& OutFile, const std::string&, std::uint32_t FileAttr,
                                       std::uint32_t DosDateTime) {
    const bool files = WriteToFile() || WriteMethod == faAppend;
    const std::int64_t unixTime = EntryUnixTime;
    // Used up by this entry, so that a following one without a Unix time falls back to its DOS
    // date.
    EntryUnixTime = kNoUnixTime;
    if (!files) {
        fFileName = ActualFileName;
        return;
    }
    if (OutFile && OutFile == fOutFile.get()) {
        // Date and mode are set through the descriptor, since a pending file may not have its
        // final name yet.
        const int fd = fOutFile->Handle();
        const auto seconds =
            unixTime != kNoUnixTime && DateAttribute == daFileDate
                ? static_cast<time_t>(unixTime)
                : static_cast<time_t>(DosDateToUnix(nbkConvertDate(GetDateTime(DosDateTime))));
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        futimens(fd, times); // a date that cannot be set is not an error
        // A file that was appended to keeps the mode it had.
        if (WriteMethod != faAppend) {
            mode_t mode = RestoreFileAttr && FileAttr != 32 ? ModeFromAttr(FileAttr) : SafeMode(0666);
            // Only the owner's bits remain for a file that will be run: 0755 becomes 0700 and 0644
            // becomes 0600.
            if (WriteMethod == faRun) mode &= 0700;
            fchmod(fd, mode);
        }
    }
    Close_OutFile(OutFile);
}

// Judges the entry, then commits or drops its file, corrects Count and raises OnEnd. A cancelled
// entry counts as failed. For a held part it returns early, with no OnEnd and the file still open.
bool TDecompressClass::doOnEnd(std::int32_t BitSize, std::uint32_t CRC) {
    bool result = false;
    if (!GetCancel()) {
        const std::uint32_t value = BitSize == 16 ? Crc16Val : Crc32Val;
        // The running value and its CRC_MASK complement are both accepted, so a reader may pass
        // the checksum in either form. A matching checksum does not rescue an entry whose write or
        // authentication failed.
        result = (value == CRC || (value ^ CRC_MASK) == CRC) && !fWriteFailed && !fAesError && !fEntryFailed;
    }
    // A failure flagged by fEntryFailed is taken as already reported, so no checksum error follows
    // it. The flag is cleared for the next entry.
    bool reported = fEntryFailed;
    fEntryFailed = false;
    // The file is put in place (or dropped) while its descriptor is still open.
    if (result && fHoldOutput && fPending.Pending() && fOutFile) {
        // Named, and its end told, when its last part ends (or removed by DropHeldOutput).
        fHeld = true;
        return result;
    }
    if (fPending.Pending()) {
        if (!result) {
            fPending.Discard();
        } else if (!fPending.Commit()) {
            // Said under its own number: a folder in the file's place, else the write.
            result = false;
            reported = true;
            RaiseErrorStr(fPendingPath, "", VolumeName, errno == EISDIR ? kErrIsDirectory : kErrWrite);
        }
    }
    fHeld = false;
    fOutFile.reset();
    // Count holds the entries written: a failed one comes off it, once (a failed write took
    // it off already).
    if (!result && fEntryCounted && !fWriteFailed) DropCount();
    fEntryCounted = false;
    // A failed file must not be left to be run. The comparison makes sure that the last recorded
    // file is this entry's and not that of an earlier, successful one.
    if (!result && WriteMethod == faRun && !fRunFiles.empty() && fRunFiles.back() == fFileName) {
        MyDeleteFile(fRunFiles.back());
        rmdir(_ExtractFileDir(fRunFiles.back()).c_str());
        fRunFiles.pop_back();
    }
    const bool files = WriteToFile() || WriteMethod == faAppend;
    const std::string name = files ? fFileName : ActualFileName;
    // Raised for failed entries too, and before the checksum error, so a handler sees the end
    // first.
    if (OnEnd) OnEnd(this, name, result);
    if (!result && !reported) RaiseErrorStr(name, "", VolumeName, kErrCrc);
    return result;
}

void TDecompressClass::DropCount() {
    // Count never goes below zero, and the flag, cleared by doOnBegin, makes a second call for the
    // same entry do nothing.
    if (Count > 0 && !fCountDropped) --Count;
    fCountDropped = true;
}

// Does no harm when nothing is open, so it serves as the common cleanup for the destructor, the
// end of a run and the start of a new output.
void TDecompressClass::DiscardOutput() {
    fOutFile.reset();
    fPending.Discard();
    fHeld = false;
}

// Returns the path of the dropped file, or an empty string when none was held.
std::string TDecompressClass::DropHeldOutput() {
    if (!fHeld) return {};
    const std::string name = fPendingPath;
    DiscardOutput();
    // It was counted when its first part began.
    if (fEntryCounted && Count > 0) --Count;
    fEntryCounted = false;
    return name;
}

void TDecompressClass::AdjustProgress(const TInflateRec& InflateRec) {
    // Saturates: a damaged archive's sizes never wrap the countdown.
    const std::int64_t size = std::max<std::int64_t>(InflateRec.UnpackedSize, 0);
    // The limit is tested before subtracting, because signed overflow is undefined. A position of
    // 100 and a size of 30 give 70; a position 10 above the minimum with the same size stops at
    // the minimum.
    ProgressPosUnpacked = ProgressPosUnpacked < std::numeric_limits<std::int64_t>::min() + size
                              ? std::numeric_limits<std::int64_t>::min()
                              : ProgressPosUnpacked - size;
    doBranchProgress(static_cast<std::uint64_t>(TotalUnpackedSize), static_cast<std::uint64_t>(size),
                     static_cast<std::uint64_t>(size));
}

} // namespace kv
