/*
 * Holds the engine's shared base: error and progress reporting, per-entry naming, extra-field
 * parsing, and the path an entry's bytes take from archive to target. A block is read by ReadProc,
 * deciphered by UpdateEncryptBuffer where the format calls for it, then passed through
 * ExtractWriteProc or CompressWriteProc to WriteDataProc, which translates line ends, writes to
 * the chosen target and updates the checksum. ReadExtraFieldHeader must run for an entry before
 * its data is read, because the header fields it fills decide which cipher is used. SetFilename
 * turns the stored name into the output path kept in fFileName. The last part builds and
 * recognises ZIP signatures and enciphers headers with keys restarted for each header.
 */
#include "engine/nbkBase.h"

#include "engine/nbkBaseUtils.h"
#include "engine/nbkBytes.h"
#include "engine/nbkFileScan.h"
#include "engine/nbkFormatHooks.h"
#include "engine/nbkGbls.h"
#include "engine/nbkSearchEngine.h"
#include "platform/SafePath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace kv {

// ---------------------------------------------------------------------------
// Exceptions and the timer

E_RAISE::E_RAISE(int code) : std::runtime_error(std::string(EngineMessage(code))), fCode(code) {}

namespace {
// ExtendedMsg and VolumeID are short texts of at most 255 bytes.
std::string ShortText(const std::string& s) {
    return s.size() > 255 ? s.substr(0, 255) : s;
}

} // namespace

// Milliseconds of the steady clock, cut to 32 bits, so changes to the system time have no effect.
// The value wraps after about 49.7 days, but unsigned subtraction still gives the right span
// across one wrap: from 0xFFFFFF00 to 0x00000100 is 0x200, or 512 ms.
std::uint32_t GetTickCount32() {
    using namespace std::chrono;
    return static_cast<std::uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void TZipTimer::Start() {
    ElapsedTime = 0;
    t1 = GetTickCount32();
    if (t1 == 0) t1 = 1; // 0 means "not running"
}

void TZipTimer::Stop() {
    // Stopping a timer that does not run keeps the last ElapsedTime, so a second Stop does no harm
    // to the measured value.
    if (t1 == 0) return;
    t2 = GetTickCount32();
    // The subtraction is done on unsigned ticks before the conversion to seconds: from 1000 to
    // 3500 gives 2.5.
    ElapsedTime = static_cast<float>(t2 - t1) / 1000.0f;
    t1 = 0;
}

void TZipTimer::Suspend() {
    // The start of the pause is noted for Resume; a timer that does not run has nothing to pause.
    if (t1 > 0) t3 = GetTickCount32();
}

void TZipTimer::Resume() {
    if (t1 > 0 && t3 > 0) {
        // The start moves forward by the length of the pause, which takes the pause out of the
        // result. Started at 1000, suspended at 4000 and resumed at 6000, the start becomes 3000,
        // and Stop at 7000 gives 4 seconds. Clearing t3 makes a Resume without a new Suspend do
        // nothing.
        t1 += GetTickCount32() - t3;
        t3 = 0;
    }
}

// ---------------------------------------------------------------------------
// TRegisterNorbeck

TRegisterNorbeck::TRegisterNorbeck() = default;
TRegisterNorbeck::~TRegisterNorbeck() = default;

void TRegisterNorbeck::RaiseErrorStr(const std::string& FileName, const std::string& ExtendedMsg,
                                     const std::string& VolumeID, std::int32_t ECode) {
    // Without a handler the error is dropped; nothing is thrown from here and no cancel state is
    // looked at, unlike in TZipCommon.
    if (OnRootError) OnRootError(this, FileName, ShortText(ExtendedMsg), ShortText(VolumeID), ECode);
}

void TRegisterNorbeck::SetZipCmntBufSize(std::int32_t value) {
    // Values out of range are moved to the nearest bound rather than refused: 100 becomes 2000 and
    // 40000 becomes 32767.
    fZipCmntBufSize = std::clamp<std::int32_t>(value, 2000, 32767);
}

// ---------------------------------------------------------------------------
// TZipCommon: construction

TZipCommon::TZipCommon() {
    // The first component of the process sets the starting key triples.
    static std::once_flag keysOnce;
    // The keys are shared by the whole process, so components built later, on whatever thread,
    // must not put the defaults back over keys set in the meantime.
    std::call_once(keysOnce, [] {
        StartingDataKeys() = DEFAULT_DATA_KEYS;
        StartingHeadKeys() = HeaderKeysSetting();
    });
    // The processing steps are called through these replaceable callbacks, so a substitute
    // assigned to one of them takes effect in Unstore and doBranchProgress too. The defaults
    // capture this object's address and are valid only as long as it lives.
    DoProgress = [this](std::uint8_t byFile, std::uint8_t byArchive) { ProgressProc(byFile, byArchive); };
    ReadBlock = [this](TMStream32* stream, TMStream32* stream2, std::uint8_t* buf, bool isEncrypted,
                       std::int32_t size, std::int32_t count, TDataType readType) {
        return ReadProc(stream, stream2, buf, isEncrypted, size, count, readType);
    };
    ExtractWriteBlock = [this](TMStream32*& stream, std::uint8_t* buf, bool isEncrypted, std::int32_t size,
                               std::int32_t count, TDataType writeType) {
        return ExtractWriteProc(stream, buf, isEncrypted, size, count, writeType);
    };
    CompressWriteBlock = [this](TMStream32*& stream, std::uint8_t* buf, bool isEncrypted, std::int32_t size,
                                std::int32_t count, TDataType writeType) {
        return CompressWriteProc(stream, buf, isEncrypted, size, count, writeType);
    };
}

TZipCommon::~TZipCommon() = default;

// ---------------------------------------------------------------------------
// Properties

void TZipCommon::SetAttribute(TnbkFileAttribute attr, bool value) {
    // Attribute numbers run from 0 to 15; a higher one is ignored and leaves the set as it was.
    if (attr > 15) return;
    value ? fAttributes.Include(attr) : fAttributes.Exclude(attr);
}

void TZipCommon::SetAttributeEx(TnbkFileAttribute attr, bool value) {
    if (attr > 15) return;
    value ? fAttributesEx.Include(attr) : fAttributesEx.Exclude(attr);
}

void TZipCommon::SetCompressMethod(TCompressMethod method) {
    // A method that is not in CompressMethodState is passed over without an error, and the earlier
    // choice stays.
    if (CompressMethodState.Contains(static_cast<unsigned>(method))) fCompressMethod = method;
}

void TZipCommon::SetForceOemEncoding(bool value) {
    fForceOemEncoding = value;
    // Switching the force on overwrites the name encoding at once. Switching it off does not bring
    // the former value back: ufOEM stays until SetUnicodeFilenames is called.
    if (value) fUnicodeFilenames = ufOEM;
}

void TZipCommon::SetUnicodeFilenames(TUnicodeFilenames value) {
    // While OEM is forced the requested value is not remembered, so it has to be set again after
    // the force is lifted.
    fUnicodeFilenames = fForceOemEncoding ? ufOEM : value;
}

// Every mask is kept: a list cut short would leave files out of a run that reports success.
void TZipCommon::SetFileSpec(const TStringList& list) {
    fFileSpec = list;
}

void TZipCommon::SetExcludeSpec(const TStringList& list) {
    fExcludeSpec = list;
}

// ---------------------------------------------------------------------------
// Error reporting

bool TZipCommon::ReportError(const std::string& FileName, const std::string& ExtendedMsg,
                             const std::string& VolumeID, std::int32_t& ECode, bool spareRequiredProperty) {
    // The time a handler takes, such as a dialog waiting for an answer, is not counted as working
    // time. The decision is kept in a local, so the timer is resumed even if the handler changes
    // OnElapsedTime.
    const bool timed = static_cast<bool>(OnElapsedTime);
    if (timed) ZipTimer.Suspend();
    // Resuming in a destructor covers the case of an OnError handler that throws.
    struct ResumeOnExit {
        TZipTimer* timer;
        ~ResumeOnExit() {
            if (timer) timer->Resume();
        }
    } resume{timed ? &ZipTimer : nullptr};

    // Once the run is cancelled, errors are reported as a cancel, whatever their cause. With
    // spareRequiredProperty two codes keep their meaning, so the handler still learns why the run
    // ended. ECode is a reference: the changed code is also the one RaiseError would throw.
    if (GetCancel() && !(spareRequiredProperty && (ECode == kErrRequiredProperty || ECode == kErrReserved)))
        ECode = kErrUserCanceled;
    // Errors are counted whether or not a handler is assigned.
    ++fErrorsReported;
    if (OnError) OnError(this, FileName, ShortText(ExtendedMsg), ShortText(VolumeID), ECode);
    // The flag is read again because the handler may have cancelled the run just now.
    return GetCancel();
}

void TZipCommon::RaiseError(const std::string& FileName, const std::string& ExtendedMsg,
                            const std::string& VolumeID, std::int32_t ECode) {
    // Throws unless the run is cancelled, in which case it returns normally. Code after a call
    // must therefore be ready to go on, as WriteDataProc does by returning 0.
    if (!ReportError(FileName, ExtendedMsg, VolumeID, ECode, false)) throw E_RAISE(ECode);
}

void TZipCommon::RaiseErrorStr(const std::string& FileName, const std::string& ExtendedMsg,
                               const std::string& VolumeID, std::int32_t ECode) {
    // Reports without throwing E_RAISE, so the caller decides how to go on. The answer about the
    // cancel and any change of the code are dropped here.
    ReportError(FileName, ExtendedMsg, VolumeID, ECode, true);
}

void TZipCommon::SetCancel(bool value) {
    *pCancel = value;
    // The flag is set before the report so that ReportError already sees the run as cancelled.
    // Clearing the flag reports nothing.
    if (value) RaiseErrorStr(fFileName, "", VolumeName, kErrUserCanceled);
}

void TZipCommon::doWriteError() {
    RaiseError(fFileName, "", "0", kErrWrite);
}

// ---------------------------------------------------------------------------
// Progress

void TZipCommon::ProgressProc(std::uint8_t ByFile, std::uint8_t ByArchive) {
    // Pending messages are handled at every progress step, with or without an OnProgress handler.
    Application_ProcessMessages();
    if (OnProgress) OnProgress(this, ByFile, ByArchive);
}

void TZipCommon::doBranchProgress(std::uint64_t ArchiveTotal, std::uint64_t FileTotal,
                                  std::uint64_t FileCurrent) {
    try {
        const auto total = static_cast<std::int64_t>(ArchiveTotal);
        // An empty file has no total to divide by and shows 0.
        PercentByFile =
            FileTotal != 0 ? static_cast<std::uint8_t>(CalcProgress64(static_cast<std::int64_t>(FileTotal),
                                                                      static_cast<std::int64_t>(FileCurrent)))
                           : 0;
        // Sizes from a damaged archive can be anything: the countdown is kept inside the total.
        const std::int64_t left =
            std::clamp<std::int64_t>(ProgressPosUnpacked, 0, std::max<std::int64_t>(total, 0));
        // ProgressPosUnpacked counts down what is still to do, so the part done is the total less
        // the rest: with a total of 1000 and 250 left, 750 is passed on. A rest of 1200 is first
        // cut to 1000 and gives 0 done.
        PercentByArchive = static_cast<std::uint8_t>(CalcProgress64(total, total - left));
        // For gzip the archive's percentage is simply that of the file.
        if (fArcType == atGZip) PercentByArchive = PercentByFile;
        if (DoProgress) DoProgress(PercentByFile, PercentByArchive);
    } catch (...) {
        // Progress never ends an operation.
    }
}

void TZipCommon::GlobalProgress(std::int64_t senderPosition) {
    // While fXzInProgress is set nothing is sent from here; Unstore keeps to the same rule with
    // its own progress and countdown.
    if (OnProgress && !fXzInProgress)
        doBranchProgress(static_cast<std::uint64_t>(TotalUnpackedSize),
                         static_cast<std::uint64_t>(UnpackedSize),
                         static_cast<std::uint64_t>(senderPosition));
}

void TZipCommon::TmpFileProgress(std::int64_t senderPosition) {
    if (OnTmpFileProgress)
        doBranchProgress(static_cast<std::uint64_t>(TotalUnpackedSize),
                         static_cast<std::uint64_t>(UnpackedSize),
                         static_cast<std::uint64_t>(senderPosition));
}

// ---------------------------------------------------------------------------
// Entry begin and rename

bool TZipCommon::doOnBegin(std::string& FileName, std::int32_t FileNumber, THeaderObj* HeaderObj) {
    // The output path is set before OnBegin is raised, so the handler can already rely on it.
    SetFilename(FileName);
    if (!HeaderObj || FileName.empty()) return false;
    // Without an OnBegin handler every entry is accepted. A handler that clears this also keeps
    // OnRenameFile from being asked.
    bool extract = true;
    if (OnBegin) OnBegin(this, FileName, FileNumber, extract);
    if (extract) doRenameFile(FileName, HeaderObj);
    return extract;
}

namespace {
// Compares byte by byte. The bytes are taken as unsigned char because tolower is undefined for
// negative values, which plain char gives for bytes from 128 up on many platforms.
bool SameTextIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}
// The part after the last slash; a name that ends in a slash gives an empty text, which
// doRenameFile takes as no new name.
std::string FileNamePart(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
} // namespace

void TZipCommon::doRenameFile(std::string& FileName, THeaderObj* HeaderObj) {
    if (!OnRenameFile) return;
    std::string newName;
    // The handler is asked until it gives a name not yet in the list, or one that means no change.
    // It starts from the old name each time, so a handler that leaves newName alone ends the loop.
    for (;;) {
        newName = FileName;
        OnRenameFile(this, FileName, newName);
        // A name without a file part, or one that differs only in case, counts as no rename.
        if (FileNamePart(newName).empty() || SameTextIgnoringCase(newName, FileName)) {
            newName.clear();
            break;
        }
        // Without a header object there is no list to compare with, and the name is accepted as it
        // is.
        if (!(HeaderObj && HeaderObj->HasName(newName))) break;
        // A name that is already in the list: ask again.
    }
    if (!newName.empty() && newName != FileName) {
        // FileName is the caller's own string, so the new name is visible there after the return.
        FileName = newName;
        if (pCBFI) pCBFI->Status = hsRename;
    }
}

// ---------------------------------------------------------------------------
// Target-folder check

bool TZipCommon::CheckPermissions(std::string& Dir) {
    // The folder matters only when entries are written out as files; for other targets, or with
    // the check switched off or CanUac set, it is not tested.
    if (CanUac || !CheckDirPermissions || WriteMethod != faFile) return true;
    for (;;) {
        if (_IsDirWritable(Dir)) return true;
        if (!OnLimitedUser) {
            RaiseErrorStr(Dir, "OnLimitedUser/Permissions", fArchiveFile, kErrEventNotAssigned);
            return false;
        }
        std::string userDir;
        // The handler receives the run's own cancel flag, so setting it there cancels the whole
        // operation and not just this question.
        OnLimitedUser(this, Dir, userDir, *pCancel);
        if (GetCancel()) {
            // This code is one of the two that RaiseErrorStr leaves in place after a cancel, so
            // the handler sees it instead of the plain cancel code.
            RaiseErrorStr(Dir, "", fArchiveFile, kErrRequiredProperty);
            return false;
        }
        userDir = _AppendDirTail(userDir);
        if (!_DirectoryExists(userDir)) {
            RaiseErrorStr(Dir, "", fArchiveFile, kErrInvalidDir);
            // A folder that does not exist is reported and the user is asked again, with Dir still
            // the old one.
            continue;
        }
        // The new folder goes round the loop once more, since it must be writable as well. Dir is
        // the caller's string and keeps the final choice.
        if (userDir != Dir) Dir = userDir;
    }
}

// ---------------------------------------------------------------------------
// Archive name and type

void TZipCommon::SetArchiveFile(const std::string& name) {
    // Names are never shortened here: there are no short forms of long names.
    if (!_FileExists(name)) {
        // A missing file leaves neither name nor type, so an archive set earlier does not linger.
        // SetExtractDir and SetArcType both take the empty name to mean that there is no archive.
        fArcType = atNA;
        fArchiveFile.clear();
        return;
    }
    fArchiveFile = name;
    if (access(name.c_str(), R_OK) != 0) {
        // The file exists but cannot be read: its name is kept, its type stays unknown, and the
        // volume set is not touched.
        fArcType = atNA;
        if (OnError) RaiseErrorStr(fArchiveFile, "", fArchiveFile, kErrOpen);
        return;
    }
    fArcType = GetArcType(fArchiveFile);
    if (IsArcValid(fArcType)) InitializeVolumeSet(fArchiveFile, fArcType, fVolNum, fVolBegChar);
}

void TZipCommon::SetArcType(TArcType value) {
    if (!fArchiveFile.empty()) {
        // With an archive name set, the type comes from the file itself and the value passed in is
        // ignored. The value is stored only when there is no archive.
        fArcType = access(fArchiveFile.c_str(), R_OK) != 0 ? atFileOpenErr : GetArcType(fArchiveFile);
        return;
    }
    fArcType = value;
}

// ---------------------------------------------------------------------------
// Temporary folder

namespace {
std::string SystemTempDir() {
    const char* env = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like one that is not set. Whether the folder exists is not
    // checked at this point.
    std::string dir = env && *env ? env : "/tmp";
    return _AppendDirTail(dir);
}
} // namespace

std::string TZipCommon::ReadTempDir() {
    // The folder is checked at each call because it may have been removed since it was set; the
    // system's folder then takes its place for later calls too.
    if (fTempDir.empty() || !_DirectoryExists(fTempDir)) fTempDir = SystemTempDir();
    return fTempDir;
}

void TZipCommon::SetTempDir(const std::string& dir) {
    // A folder that does not exist is replaced without an error, so a caller that must know has to
    // compare the result.
    fTempDir = _DirectoryExists(dir) ? _AppendDirTail(dir) : SystemTempDir();
}

// ---------------------------------------------------------------------------
// Moving a finished temporary archive

void TZipCommon::TmpFileMoveBegin(const std::string& Archive, bool& Cancel, const std::string& TempFileName) {
    if (OnTmpFileMoveBegin) OnTmpFileMoveBegin(this, Archive, TempFileName, Cancel);
}

void TZipCommon::TmpFileMoveEnd() {
    if (OnTmpFileMoveEnd) OnTmpFileMoveEnd(this);
}

bool TZipCommon::TmpFileMoveFile(const std::string& ToFileName, bool SameDrive,
                                 const std::string& FromFileName) {
    // The base class does the move; what is added here is the report, made under the archive's
    // name rather than that of the temporary file.
    if (ITmpFileOwner::TmpFileMoveFile(ToFileName, SameDrive, FromFileName)) return true;
    RaiseErrorStr(fArchiveFile, "", fArchiveFile, kErrWrite);
    return false;
}

void TZipCommon::TmpDiskFull(const std::string& archive) {
    RaiseErrorStr(archive, "", archive, kErrDiskFull);
}

// ---------------------------------------------------------------------------
// Dates

std::uint32_t TZipCommon::GetDateTime(std::uint32_t date) const {
    switch (DateAttribute) {
    case daSysDate: {
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        // The packed year counts from 1980, so an earlier clock cannot be expressed and a fixed
        // value is used.
        if (tm.tm_year < 80) return 0x00210020;
        // Date in the upper 16 bits, time in the lower: year from 1980, month, day, hour, minute
        // and half the seconds. 13:45:30 gives 13 << 11, 45 << 5 and 15, together 0x6DAF. Halving
        // the seconds drops odd ones: 31 is stored as 15 as well. tm_mon counts from 0 and the
        // packed month from 1, hence the added 1.
        return (static_cast<std::uint32_t>(tm.tm_year - 80) << 25) |
               (static_cast<std::uint32_t>(tm.tm_mon + 1) << 21) |
               (static_cast<std::uint32_t>(tm.tm_mday) << 16) |
               (static_cast<std::uint32_t>(tm.tm_hour) << 11) | (static_cast<std::uint32_t>(tm.tm_min) << 5) |
               static_cast<std::uint32_t>(tm.tm_sec / 2);
    }
    case daMaxFileDate: return fMaxAge;
    default: return date;
    }
}

// ---------------------------------------------------------------------------
// Names of types and methods

std::string TZipCommon::ArcTypeName() const {
    return std::string(ArcTypeNames(fArcType));
}

// Returns the place in ExtArray counted from 1, or -1 when the extension is not listed, so 0 does
// not occur. Case is ignored and the first match wins.
std::int32_t TZipCommon::IsArchiveExt(const std::string& extension) {
    for (std::size_t i = 0; i < kExtArrayCount; ++i)
        if (SameTextIgnoringCase(std::string(ExtArray[i]), extension))
            return static_cast<std::int32_t>(i + 1);
    return -1;
}

std::string TZipCommon::GetCompressMethodStr(std::uint16_t Method, std::uint16_t BitFlag) const {
    std::string result = "Unsupported";
    // Every format names its methods itself.
    if (const TEngineFormat* f = EngineFormatFor(fArcType); f && f->MethodName) {
        // An empty name from the format means that it does not know the method, and the default
        // text stays.
        if (std::string n = f->MethodName(Method, BitFlag, *this); !n.empty()) result = n;
    }
    if (result.size() > 255) result.resize(255);
    return result;
}

// ---------------------------------------------------------------------------
// Search

std::int64_t TZipCommon::SearchFile(const std::string& FileName, const std::string& SearchString) {
    return SearchFileFirst(FileName, SearchString);
}

bool TZipCommon::SearchFileEx(const std::string& FileName, const TStringList& Strings) {
    return SearchFileAll(FileName, Strings);
}

// ---------------------------------------------------------------------------
// Entry data path: passwords, output paths, extra fields, reading, writing, copying

void TZipCommon::SetPassword(const std::string& value) {
    fPassword = value;
    // UpdateEncryptBuffer hands this position to a format's Decipher together with the password,
    // so a new password starts from the beginning.
    fPassptr = 1;
    // A password alone selects the traditional cipher, but a method already chosen is kept. An
    // empty password resets the method to none, so a stronger method has to be chosen again after
    // the password was cleared.
    if (value.empty())
        fEncryptionMethod = emNone;
    else if (fEncryptionMethod == emNone)
        fEncryptionMethod = emZip_V2;
}

void TZipCommon::SetExtractDir(const std::string& dir) {
    if (dir.empty()) {
        // An empty folder stands for the archive's own folder; without an archive it stays empty,
        // and SetFilename then turns to the current directory.
        fExtractDir = fArchiveFile.empty() ? std::string() : _ExtractFilePath(fArchiveFile);
        return;
    }
    const std::string target = _AppendDirTail(DOSToUnixFilename(dir));
    // An existing file of that name cannot serve as a folder. The former target stays in force in
    // this case.
    if (_FileExists(dir)) {
        RaiseErrorStr(dir, "TempDir", VolumeName, kErrCreateDir);
        return;
    }
    // The target is stored before it is created, so it remains set even when creating it fails and
    // the error is reported.
    fExtractDir = target;
    if (!_DirectoryExists(target) && !_CreateDirectoryEx(target))
        RaiseErrorStr(target, "TempDir", VolumeName, kErrCreateDir);
}

namespace {
// Joins the parts from index from on: a, b, c with from 1 gives b/c. An index at or past the end
// gives an empty text.
std::string JoinParts(const std::vector<std::string>& parts, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < parts.size(); ++i) {
        if (!out.empty()) out += '/';
        out += parts[i];
    }
    return out;
}
} // namespace

void TZipCommon::SetFilename(const std::string& name) {
    // A carriage return at the end of the previous entry must not affect the first line feed of
    // this one in WriteDataProc.
    fAsciiLastCR = false;
    if (name.empty()) {
        fFileName.clear();
        return;
    }
    std::vector<std::string> parts;
    if (!SplitEntryName(name, parts)) {
        // After a name is refused fFileName is empty rather than that of the previous entry, so
        // nothing is written under the wrong name.
        fFileName.clear();
        RaiseErrorStr(name, "", VolumeName, kErrInvalidFileName);
        return;
    }
    // A leading StartDir of the stored folders is dropped (whole parts only).
    std::size_t first = 0;
    std::vector<std::string> start;
    // StartDir must be shorter than the name, so at least one part is left. With StartDir docs/a,
    // the name docs/a/x.txt becomes x.txt, while docs/ab/x.txt is left whole because its second
    // part differs.
    if (!StartDir.empty() && SplitEntryName(StartDir, start) && start.size() < parts.size() &&
        std::equal(start.begin(), start.end(), parts.begin()))
        first = start.size();
    // The first call falls back to the archive's folder; the second is needed when there is no
    // archive either and takes the current directory.
    if (fExtractDir.empty()) SetExtractDir(std::string());
    if (fExtractDir.empty()) SetExtractDir(_GetCurrentDir());
    // Without stored folders only the last part is used, so entries from different folders can end
    // up with the same path.
    const std::string relative = UseStoredDirs ? JoinParts(parts, first) : parts.back();
    std::string path;
    // The path is built from the target folder and the relative name; when SafeEntryPath refuses
    // the pair, the entry gets no path at all.
    if (!SafeEntryPath(fExtractDir, relative, path)) {
        fFileName.clear();
        RaiseErrorStr(name, "", VolumeName, kErrInvalidFileName);
        return;
    }
    fFileName = path;
}

// Extra fields of the local and central header. Each field is a 4-byte head and its data:
// +------+------+---------------+
// | id   | size | size bytes    |
// +------+------+---------------+
// Zip64: 8-byte values for those of uncompressed size, compressed size and local header
//        offset (in that order) whose 32-bit header field is 0xFFFFFFFF (resolved for a
//        central record by the record unit).
// Strong encryption: format, algorithm, bit length, flags (2 bytes each), ...
// High words (the engine's own): packed, unpacked, local offset, volume offset (2 each).
// Unicode path: version (1), CRC-32 of the header name (4), the UTF-8 name.
// WinZip AES: vendor version (2), "AE" (2), strength (1), real method (2).
bool TZipCommon::ReadExtraFieldHeader(TMStream32& Stream, std::uint16_t ExtraFieldLen, bool Broadcast,
                                      int HeaderKind) {
    // GetEncryptionMethod and UpdateEncryptBuffer choose the cipher by the id left in AesHeader,
    // so one remaining from the previous entry would have this entry deciphered in the wrong way.
    AesHeader = TAesHeader{};
    Central64Hdr = TCentral64Hdr{};
    // Values of the last entry's fields never carry over to this one.
    Zip64ExtraHdr = TZip64ExtraHdr{};
    UTF8Name.clear();
    const std::int64_t blockStart = Stream.Position();
    // The end follows from the stated length, not from what is parsed, and the stream is moved
    // there at the close.
    const std::int64_t blockEnd = blockStart + ExtraFieldLen;
    std::vector<unsigned char>& block = fExtraBlock;
    // The buffer is a member so that its memory is reused from entry to entry.
    block.resize(ExtraFieldLen);
    const std::int64_t got =
        ExtraFieldLen ? std::max<std::int64_t>(Stream.Read(block.data(), ExtraFieldLen), 0) : 0;
    block.resize(static_cast<std::size_t>(got)); // only the bytes really there are parsed
    bool ok = true;
    if (HeaderKind == 1) {
        // Central values: the record unit resolves the Zip64 field; the record keeps the
        // offset's low word (a marked one stays marked without a Zip64 field).
        CentralValues = ZipCentralValues(CentralZipHeader, block.data(), block.size());
        const TZipWideValues& v = CentralValues;
        // An incomplete central record skips the field loop below and goes straight to the error
        // report.
        ok = v.Complete;
        Zip64ExtraHdr = v.Zip64;
        Central64Hdr.HiPackedSize = v.High.HiPackedSize;
        Central64Hdr.HiUnpackedSize = v.High.HiUnpackedSize;
        Central64Hdr.HiOffsetToLocal = v.High.HiOffsetToLocal;
        Central64Hdr.MV_HiOffsetToLocal = v.High.MV_HiOffsetToLocal;
        CentralZipHeader.RelativeOffsetOfLocalHeader = static_cast<std::uint32_t>(v.Offset);
    }
    TZipExtraFieldIterator fields(block.data(), block.size());
    TZipExtraField f;
    while (ok && fields.Next(f)) {
        TExtendedFieldHdr head;
        head.HeadId = f.Id;
        head.HeadSize = static_cast<std::uint16_t>(f.Size);
        const std::size_t dataAt = f.At + TExtendedFieldHdr::kSize;
        // Stream position of the field's 4-byte head, which is what BroadcastFieldPos gets; its
        // data starts 4 bytes later.
        const std::int64_t fieldPos = blockStart + static_cast<std::int64_t>(f.At);
        const unsigned char* data = f.Data;
        const std::size_t left = f.Size;
        switch (f.Id) {
        case kZipExtraZip64: {
            if (Broadcast) BroadcastFieldPos(1, head.HeadSize, fieldPos);
            Central64Hdr.ExtendedFieldHdr = head;
            // The central values were resolved before the loop; only the field's head is kept
            // here.
            if (HeaderKind == 1) break;
            Tzc& zc = LocalZipHeader.ZC;
            const TZipLocalZip64 z = ZipLocalZip64Field(zc, f.Data, f.Size);
            ok = z.Ok;
            // A value found in the field replaces the 32-bit one: the local header keeps the
            // marker and Zip64ExtraHdr the full size. The high word holds bits 32 to 47, so a size
            // of 5 GiB, 0x140000000, gives 1.
            if (z.HasUnpacked) {
                zc.UnpackedSize = kZipMarker32;
                Zip64ExtraHdr.UnpackedSize = static_cast<std::int64_t>(z.Unpacked);
                Central64Hdr.HiUnpackedSize = static_cast<std::uint16_t>(z.Unpacked >> 32);
            }
            if (z.HasPacked) {
                zc.PackedSize = kZipMarker32;
                Zip64ExtraHdr.PackedSize = static_cast<std::int64_t>(z.Packed);
                Central64Hdr.HiPackedSize = static_cast<std::uint16_t>(z.Packed >> 32);
            }
            break;
        }
        case kZipExtraStrong:
            // The stream position of the field's data, just past its 4-byte head.
            AesPassWrdPos = blockStart + static_cast<std::int64_t>(dataAt);
            AesHeader.ExtendedFieldHdr = head;
            PkAesHeader = TPkAesHeader{};
            PkAesHeader.ExtendedFieldHdr = head;
            // A field with fewer than 8 data bytes is not read; the header then keeps its initial
            // values apart from the head.
            if (left >= 8) PkAesHeader.Read(f.Head);
            break;
        case kZipExtraHighWords:
            if (Broadcast) BroadcastFieldPos(1, head.HeadSize, fieldPos);
            Central64Hdr.ExtendedFieldHdr = head;
            // For a central record these words were already set from CentralValues and must not be
            // overwritten.
            if (left >= 8 && HeaderKind != 1) Central64Hdr.Read(f.Head);
            break;
        case kZipExtraUnicodePath:
            // The first 5 data bytes are the version and the checksum, so the name begins after
            // them; it is cut to 511 bytes. A shorter field leaves UTF8Name empty.
            if (left >= 5)
                UTF8Name.assign(reinterpret_cast<const char*>(data + 5),
                                std::min<std::size_t>(left - 5, 511));
            break;
        case kZipExtraAes:
            if (Broadcast) BroadcastFieldPos(0, head.HeadSize, fieldPos);
            AesHeader.ExtendedFieldHdr = head;
            if (left >= 7) AesHeader.Read(f.Head);
            break;
        default: break;
        }
    }
    // Whatever the fields claimed, reading goes on right after the block, also when the parse
    // stopped early.
    Stream.Seek(blockEnd, soFromBeginning);
    if (!ok)
        RaiseErrorStr(fFileName.empty() ? ActualFileName : fFileName, "Zip64", VolumeName, kErrBadFileHeader);
    return ok;
}

std::int32_t TZipCommon::ReadFilename(TMStream32& Stream, std::string& Buffer, std::int32_t Len) {
    // At most 255 bytes are read and a negative length counts as 0. The rest of a longer name
    // stays unread in the stream. When the stream ends early, Buffer shrinks to what was there,
    // and the returned length says so.
    Buffer.assign(static_cast<std::size_t>(std::clamp(Len, 0, 255)), '\0');
    const std::int64_t got =
        Buffer.empty() ? 0 : Stream.Read(Buffer.data(), static_cast<std::int64_t>(Buffer.size()));
    Buffer.resize(static_cast<std::size_t>(std::max<std::int64_t>(got, 0)));
    return static_cast<std::int32_t>(Buffer.size());
}

TEncryptionMethod TZipCommon::GetEncryptionMethod() const {
    // The Encrypted flag comes first: extra fields alone do not make an entry encrypted.
    if (!Encrypted) return emNone;
    if (AesHeader.ExtendedFieldHdr.HeadId == kZipExtraStrong) {
        if (PkAesHeader.Format != 2) return emUnsupported;
        return ZipStrongMethod(PkAesHeader.AlgId);
    }
    if (AesHeader.ExtendedFieldHdr.HeadId == kZipExtraAes) {
        int base;
        if (AesHeader.VendorVersion == 1)
            base = emAes1_128;
        else if (AesHeader.VendorVersion == 2)
            base = emAes2_128;
        else
            return emUnsupported;
        if (AesHeader.Strength < 1 || AesHeader.Strength > 3) return emAes1_128;
        // The strengths 1 to 3 map to consecutive values of the enumeration, so its order must be
        // kept: vendor version 2 with strength 3 gives emAes2_128 + 2.
        return static_cast<TEncryptionMethod>(base + AesHeader.Strength - 1);
    }
    return emZip_V2;
}

// The traditional cipher's data keys, continuing their running state.
void TZipCommon::TraditionalDecode(std::uint8_t* Buf, std::int32_t Count) {
    if (Count > 0) nbkDecodeBuf(false, Buf, static_cast<std::size_t>(Count));
}

void TZipCommon::TraditionalEncode(std::uint8_t* Buf, std::int32_t Count) {
    if (Count > 0) nbkEncodeBuf(false, Buf, static_cast<std::size_t>(Count));
}

IEntryCipherSlot& TZipCommon::EncryptionSlot() {
    if (!fSlot) {
        // The slot is made at first use and kept. A missing maker, or one that returns nothing,
        // leads to the empty unit, so the reference returned is valid in every case.
        if (fMakeCipherSlot) fSlot = fMakeCipherSlot();
        if (!fSlot) fSlot = std::make_unique<TNoEntryCipherUnit>();
    }
    return *fSlot;
}

namespace {
TNoEntryCipherUnit& NoUnit() {
    static TNoEntryCipherUnit unit;
    return unit;
}
} // namespace

// Deciphers in place and returns how many plain bytes Buf now holds. That can be less than Count,
// and 0 means either a block held back or, with fAesError set, a failure.
std::int32_t TZipCommon::UpdateEncryptBuffer(bool isEncrypted, std::uint8_t* Buf, std::int32_t Count) {
    if (!isEncrypted || Count <= 0 || !Buf) return Count;
    // The ZIP family: the entry's cipher unit for AES and strong encryption, else the
    // traditional cipher.
    if (Zip_ArcType.Contains(fArcType)) {
        IEntryCipherUnit& unit = EntryCipherUnit ? *EntryCipherUnit : NoUnit();
        const std::uint16_t id = AesHeader.ExtendedFieldHdr.HeadId;
        bool aes = false;
        if (id == kZipExtraStrong)
            aes = PkAesHeader.AlgId >= kZipAlgAes128 && PkAesHeader.AlgId <= kZipAlgAes256;
        else if (id == kZipExtraAes)
            aes = LocalZipHeader.ZC.CompressType == kZipMethodAes && AesHeader.VendorID == kZipAesVendor;
        else
            TraditionalDecode(Buf, Count);
        // The traditional cipher has already worked in place and keeps the length, so the count is
        // unchanged.
        if (!aes) return Count;
        const std::int32_t plain = unit.DecryptInPlace(Buf, Count);
        if (plain < 0) {
            // The return value alone could not tell a failure from a block held back; ReadProc
            // needs this flag to end its loop.
            fAesError = true;
            return 0;
        }
        return plain;
    }
    // A format with a cipher of its own deciphers as the data is read.
    if (const TEngineFormat* f = EngineFormatFor(fArcType); f && f->Decipher) {
        // fPassptr carries the position in the password from block to block, so blocks have to
        // come in stream order.
        f->Decipher(fPassword, fPassptr, Buf, Count);
        return Count;
    }
    switch (fArcType) {
    case atBh:
    case atBhExe: TraditionalDecode(Buf, Count); break;
    default: break;
    }
    return Count;
}

void TZipCommon::UpdateCrcBuffer(std::int32_t Size, const std::uint8_t* Buf, std::int32_t Count) {
    if (Count <= 0 || !Buf) return;
    // Size is the width of the checksum in bits, not a number of bytes. Values other than 32 and
    // 16 leave both checksums alone; Unstore reads with 0 so that its data is counted once, at the
    // write.
    if (Size == 32) {
        Crc32_buf(Buf, static_cast<std::size_t>(Count), Crc32Val);
    } else if (Size == 16) {
        auto crc = static_cast<std::uint16_t>(Crc16Val);
        Crc16_buf(Buf, static_cast<std::size_t>(Count), crc);
        Crc16Val = crc;
    }
}

std::int32_t TZipCommon::ReadProc(TMStream32* Stream, TMStream32*, std::uint8_t* Buf, bool isEncrypted,
                                  std::int32_t Size, std::int32_t Count, TDataType) {
    if (Count <= 0 || !Stream || !Buf) return 0;
    std::int32_t n = 0;
    for (;;) {
        const std::int64_t got = Stream->Read(Buf, Count);
        const std::int32_t raw = got > 0 ? static_cast<std::int32_t>(got) : 0;
        n = UpdateEncryptBuffer(isEncrypted, Buf, raw);
        // A block cipher may keep a whole block back; 0 would read as the end of the data.
        if (n > 0 || raw == 0 || fAesError) break;
    }
    // The checksum is taken over the deciphered bytes, and over those really delivered.
    UpdateCrcBuffer(Size, Buf, n);
    return n;
}

namespace {
bool IsZipType(TArcType t) {
    return Zip_ArcType.Contains(t);
}
bool IsBhOrZipType(TArcType t) {
    return IsZipType(t) || t == atBh || t == atBhExe;
}
} // namespace

std::int32_t TZipCommon::ExtractWriteProc(TMStream32*& Stream, std::uint8_t* Buf, bool isEncrypted,
                                          std::int32_t Size, std::int32_t Count, TDataType WriteType) {
    // Only entry data is deciphered; other kinds of blocks pass through to the target as they are.
    if (isEncrypted && WriteType == dtData && IsZipType(fArcType) && Count > 0) {
        if (fEncryptionMethod != emZip_V2) {
            IEntryCipherUnit& unit = EntryCipherUnit ? *EntryCipherUnit : NoUnit();
            // The unit may give back more or fewer bytes than it was handed, so its output goes to
            // a separate buffer.
            fProcessedOutput.clear();
            if (!unit.ProcessBlock(Buf, Count, fProcessedOutput)) {
                // The unit's failure is kept in the error flag; the entry's check then fails.
                fAesError = true;
                return 0;
            }
            const auto n = static_cast<std::int32_t>(fProcessedOutput.size());
            const std::int32_t written = WriteDataProc(Stream, fProcessedOutput.data(), WriteType, n, Size);
            fProcessedOutput.clear();
            // The block was taken whole when all the unit produced was written.
            return written == n ? Count : written;
        }
        // This changes the caller's buffer: after the call it holds the plain bytes.
        TraditionalDecode(Buf, Count);
    }
    return WriteDataProc(Stream, Buf, WriteType, Count, Size);
}

std::int32_t TZipCommon::CompressWriteProc(TMStream32*& Stream, std::uint8_t* Buf, bool isEncrypted,
                                           std::int32_t Size, std::int32_t Count, TDataType WriteType) {
    if (isEncrypted && WriteType == dtData && IsBhOrZipType(fArcType) && Count > 0)
        TraditionalEncode(Buf, Count);
    return WriteDataProc(Stream, Buf, WriteType, Count, Size);
}

std::int32_t TZipCommon::WriteDataProc(TMStream32* Stream, const std::uint8_t* Buf, TDataType WriteType,
                                       std::int32_t Count, std::int32_t Size) {
    if (Count <= 0 || !Buf) return 0;
    const std::uint8_t* out = Buf;
    std::int64_t outLen = Count;
    if (AsciiTranslation) {
        fAsciiBuffer.clear();
        fAsciiBuffer.reserve(static_cast<std::size_t>(Count) + 16);
        for (std::int32_t i = 0; i < Count; ++i) {
            const std::uint8_t b = Buf[i];
            // A line feed without a carriage return before it gets one; an existing pair stays as
            // it is. Because fAsciiLastCR outlives the call, a pair split between two blocks is
            // not given a second carriage return.
            if (b == '\n' && !fAsciiLastCR) fAsciiBuffer.push_back('\r');
            fAsciiBuffer.push_back(b);
            fAsciiLastCR = b == '\r';
        }
        out = fAsciiBuffer.data();
        outLen = static_cast<std::int64_t>(fAsciiBuffer.size());
    }
    auto toStream = [&](TMStream32* target) -> std::int64_t {
        return target ? target->Write(out, outLen) : 0;
    };
    // Cleared so that a disk-full code left by some earlier call is not taken for the outcome of
    // this write.
    errno = 0;
    std::int64_t written = 0;
    switch (WriteMethod) {
    case faFile:
    case faRun:
    case faAppend: written = toStream(Stream); break;
    case faMemoryStream: written = toStream(nbkMemoryStream); break;
    case faUserStream: written = toStream(nbkFileStream); break;
    case faTempStream: written = toStream(nbkTempFileStream); break;
    case faPointer:
        // Memory given by the caller takes no more than the room left. With 100 bytes to write and
        // 60 left, 60 are copied and the block counts as a failed write below.
        written =
            nbkWritePTR ? std::min<std::int64_t>(outLen, std::max<std::int64_t>(nbkWritePTRLeft, 0)) : 0;
        if (written > 0) {
            std::memcpy(nbkWritePTR, out, static_cast<std::size_t>(written));
            nbkWritePTR += written;
            nbkWritePTRLeft -= written;
        }
        break;
    // These targets store nothing, but the block counts as written so that the checksum and byte
    // count below still advance.
    case faVerify:
    case faArchiveStream:
    case faNul:
    case faSearch: written = outLen; break;
    }
    // Saved at once, since the calls that follow may change errno.
    const int err = errno;
    // Bytes of the caller's block that were written (the translation may have added some).
    const std::int32_t answered =
        written >= outLen ? Count : static_cast<std::int32_t>(std::min<std::int64_t>(written, Count));
    if (written < outLen) {
        // The entry was not written: it comes off Count, once however many blocks fail.
        if (!fWriteFailed && this->Count > 0) --this->Count;
        fWriteFailed = true;
        if (err == ENOSPC || err == EDQUOT) {
            // A full disk ends the run by an exception, unless it is already cancelled; then 0 is
            // returned. Other write errors are only reported, and the caller goes on.
            RaiseError(fArchiveFile, fFileName, VolumeName, kErrDiskFull);
            return 0;
        }
        RaiseErrorStr(fFileName, "", VolumeName, kErrWrite);
        return answered;
    }
    if (WriteType == dtData) {
        // The checksum covers the caller's bytes, not the translated ones, so changed line ends do
        // not alter it.
        UpdateCrcBuffer(Size, Buf, Count);
        EntryBytesOut += Count;
    }
    return answered;
}

std::int64_t TZipCommon::Unstore(TMStream32* InStream, TMStream32*& OutStream, const TInflateRec& InflateRec,
                                 std::int32_t, std::int32_t BitSize) {
    constexpr std::int64_t kChunk = 32768;
    const bool encrypted = InflateRec.BitFlag & kZipFlagEncrypted;
    // A format with a cipher of its own deciphers stored data as it reads it.
    const TEngineFormat* format = EngineFormatFor(fArcType);
    const bool decipherOnRead = format && format->Decipher;
    // Never larger than the entry needs, and at least one byte, so that ReadBlock gets a valid
    // address.
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::clamp<std::int64_t>(Bytes_To_Go, 1, kChunk)));
    std::int64_t left = std::max<std::int64_t>(Bytes_To_Go, 0);
    while (left > 0) {
        const auto want = static_cast<std::int32_t>(std::min(left, kChunk));
        // Data is deciphered here only for formats with their own cipher; ZIP data is left to
        // ExtractWriteBlock, as doing both would garble it.
        const std::int32_t got =
            ReadBlock(InStream, nullptr, buf.data(), decipherOnRead && encrypted, 0, want, dtData);
        // The data ended early or deciphering failed; the rest in left tells the caller how much
        // is missing.
        if (got <= 0) break;
        left -= got;
        if (!fXzInProgress) ProgressPosUnpacked -= got;
        ExtractWriteBlock(OutStream, buf.data(), encrypted && IsBhOrZipType(fArcType), BitSize, got, dtData);
        Application_ProcessMessages();
        // No step is sent for the last block. With a packed size of 100000, the first block of
        // 32768 leaves 67232 and reports 32768 as done.
        if (left > 0 && !fXzInProgress)
            doBranchProgress(static_cast<std::uint64_t>(TotalPackedSize),
                             static_cast<std::uint64_t>(PackedSize),
                             static_cast<std::uint64_t>(std::max<std::int64_t>(PackedSize - left, 0)));
        if (GetCancel()) break;
    }
    // The number of bytes not read: 0 when the entry was read to its end, more after an early end
    // or a cancel.
    return left;
}

std::int64_t TZipCommon::UnJpg(TMStream32*, TMStream32*&, const TInflateRec& InflateRec) {
    RaiseErrorStr(fFileName, "JPEG", VolumeName, kErrUnsupportedMethod);
    // Nothing is read, so the whole packed size is returned as left over, in the same sense as in
    // Unstore.
    return InflateRec.PackedSize > 0 ? InflateRec.PackedSize : std::max<std::int64_t>(Bytes_To_Go, 0);
}

// ---------------------------------------------------------------------------
// ZIP header signatures and header encryption

namespace {

// Byte 1 of a signature: the form.
constexpr std::uint32_t kFormPlain = 'K', kFormEncrypted = 'L', kFormPlainOwn = 'M', kFormEncryptedOwn = 'N';
// The engine's 64-bit end record: 'P' '[' 5 6 plain, 'P' '\' 5 6 encrypted.
constexpr std::uint32_t kOwnEnd64Plain = 0x06055B50, kOwnEnd64Encrypted = 0x06055C50;

constexpr std::uint32_t Sig(std::uint32_t form, std::uint32_t kind) {
    // The value is as read in little-endian order: the letter P is the lowest byte, then the form,
    // then the two kind bytes. The form K with the local kind gives 0x04034B50, stored as P, K, 3,
    // 4.
    return 'P' | (form << 8) | kind;
}
constexpr std::uint32_t kKindLocal = 0x04030000, kKindCentral = 0x02010000, kKindEnd = 0x06050000;

} // namespace

std::uint32_t TRegisterNorbeck::DefSig(THeaderType HeaderType, bool Encrypted) const {
    // The compatible setting chooses between the letters K and L on one side and M and N on the
    // other. The end record and the data descriptor have one signature each, whatever the
    // arguments.
    const std::uint32_t form = GetZipCompatible() ? (Encrypted ? kFormEncrypted : kFormPlain)
                                                  : (Encrypted ? kFormEncryptedOwn : kFormPlainOwn);
    switch (HeaderType) {
    case htLocal: return Sig(form, kKindLocal);
    case htCentral: return Sig(form, kKindCentral);
    case htEnding: return kEndSig;
    default: return kDataDescriptorSig;
    }
}

TZipHeaderForms TRegisterNorbeck::HeaderForms() {
    TZipHeaderForms forms;
    forms.Verify = [](std::uint32_t Sig, THeaderType Kind, bool& Encrypted) {
        return VerSig(Sig, Kind, Encrypted) == Kind;
    };
    // This and the name callback capture the object, so the returned forms must not be used after
    // it is gone. DecodeHead has to run before DecodeName for a record, because it restarts the
    // keys that the name continues.
    forms.DecodeHead = [this](unsigned char* Buf, std::size_t Len, THeaderType Kind) {
        DecodeHeader(Buf, Len, Kind);
    };
    forms.DecodeName = [this](char* Name, std::size_t Len) { DecodeFilename(Name, Len); };
    forms.WideEnd = [](std::uint32_t S) { return S == kOwnEnd64Plain || S == kOwnEnd64Encrypted; };
    return forms;
}

THeaderType TRegisterNorbeck::VerSig(std::uint32_t S, THeaderType HeaderType, bool& Encrypted) {
    // Set in all cases, so the caller's flag holds no earlier result when the signature does not
    // match.
    Encrypted = false;
    switch (HeaderType) {
    case htLocal:
    case htCentral: {
        const std::uint32_t kind = HeaderType == htLocal ? kKindLocal : kKindCentral;
        // Both the compatible and the engine's own letters are accepted when reading, whatever
        // DefSig would write.
        if (S == Sig(kFormPlain, kind) || S == Sig(kFormPlainOwn, kind)) return HeaderType;
        if (S == Sig(kFormEncrypted, kind) || S == Sig(kFormEncryptedOwn, kind)) {
            Encrypted = true;
            return HeaderType;
        }
        return htNone;
    }
    case htEnding:
        if (S == kEndSig || S == kOwnEnd64Plain) return htEnding;
        if (S == Sig(kFormEncrypted, kKindEnd) || S == kOwnEnd64Encrypted) {
            Encrypted = true;
            return htEnding;
        }
        return htNone;
    // Other header types are not recognised by this check, data descriptors included.
    default: return htNone;
    }
}

bool TRegisterNorbeck::IsHeaderEncrypted(std::uint32_t S) {
    return S == Sig(kFormEncrypted, kKindLocal) || S == Sig(kFormEncrypted, kKindCentral) ||
           S == Sig(kFormEncrypted, kKindEnd) || S == kOwnEnd64Encrypted ||
           S == Sig(kFormEncryptedOwn, kKindLocal) || S == Sig(kFormEncryptedOwn, kKindCentral);
}

bool TRegisterNorbeck::IsZipCompatible(std::uint32_t S) {
    // Decided by local and central signatures alone; for an end record the answer is false.
    return S == Sig(kFormPlain, kKindLocal) || S == Sig(kFormEncrypted, kKindLocal) ||
           S == Sig(kFormPlain, kKindCentral) || S == Sig(kFormEncrypted, kKindCentral);
}

void TRegisterNorbeck::EncodeFilename(void* Buf, std::size_t Len) {
    // Continues the header keys where EncodeHeader left them, so it must follow the header of the
    // same record with no other header work in between. DecodeFilename depends on DecodeHeader in
    // the same way.
    nbkEncodeBuf(true, Buf, Len);
}

void TRegisterNorbeck::DecodeFilename(void* Buf, std::size_t Len) {
    nbkDecodeBuf(true, Buf, Len);
}

// How many bytes after the 4-byte signature are enciphered. The local header has 30 fixed bytes,
// which gives 26; the central one has 46 and gives 42.
std::size_t GetCryptHeadLen(const unsigned char* Header, THeaderType HeaderType) {
    switch (HeaderType) {
    case htLocal: return 26;
    case htCentral: return 42;
    case htEnding: {
        if (!Header) return 0;
        const std::uint32_t s = GetLE32(Header);
        // The length for an end record depends on its signature, which can be read at any time
        // because it is never enciphered itself.
        return s == kEndSig || s == Sig(kFormEncrypted, kKindEnd) ? 18 : 42;
    }
    default: return 0;
    }
}

bool TRegisterNorbeck::EncodeHeader(unsigned char* Header, std::size_t Size, THeaderType HeaderType) {
    // Checked first because Size - 4 on the next test would wrap round for a smaller size and let
    // every length through.
    if (!Header || Size < 4) return false;
    const std::size_t len = GetCryptHeadLen(Header, HeaderType);
    if (len > Size - 4) return false;
    // Every header starts from the same keys, so one can be deciphered without having read those
    // before it.
    WorkingHeadKeys() = StartingHeadKeys();
    nbkEncodeBuf(true, Header + 4, len);
    return true;
}

bool TRegisterNorbeck::DecodeHeader(unsigned char* Header, std::size_t Size, THeaderType HeaderType) {
    if (!Header || Size < 4) return false;
    // The signature stays plain in both directions, so this finds the same length as EncodeHeader
    // did. A false result leaves both the buffer and the working keys untouched.
    const std::size_t len = GetCryptHeadLen(Header, HeaderType);
    if (len > Size - 4) return false;
    WorkingHeadKeys() = StartingHeadKeys();
    nbkDecodeBuf(true, Header + 4, len);
    return true;
}

} // namespace kv
