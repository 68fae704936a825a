#include "formats/other/UnACE.h"

#include "engine/myfiles.h"
#include "engine/mytools.h"
#include "engine/nbkBytes.h"
#include "engine/nbkConsts.h"
#include "engine/nbkCrypt.h"
#include "engine/nbkGbls.h"
#include "engine/nbkregister.h"
#include "formats/nbkNorbeck.h"
#include "platform/SafePath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <mutex>

namespace kv {

namespace {

// One ACE operation at a time: the library's settings are process-wide.
std::mutex gAceOperation;

constexpr std::uint16_t kFlagSplitBefore = 0x1000;
constexpr std::int64_t kSignatureScan = 0x1FFFF;

std::string AceName(const std::string& raw) {
    std::string name = raw;
    std::replace(name.begin(), name.end(), '\\', '/');
    if (!IsValidUtf8(name)) name = OemToUnicode(name);
    return name;
}

std::string FolderPart(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string FilePart(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsDir(const std::string& path) {
    struct stat st {};
    return !path.empty() && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& path) {
    struct stat st {};
    return !path.empty() && lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

TUnACE* ReaderOf(TAceCallback* cb) {
    return cb && cb->GlobalData ? static_cast<TUnACE*>(cb->GlobalData->Obj) : nullptr;
}

} // namespace

void TAceFHead::Read(const unsigned char* p) {
    HEAD_CRC = GetLE16(p);
    HEAD_SIZE = GetLE16(p + 2);
    HEAD_TYPE = p[4];
    HEAD_FLAGS = GetLE16(p + 5);
    pSize = GetLE32(p + 7);
    Size = GetLE32(p + 11);
    FTIME = GetLE32(p + 15);
    Attr = GetLE32(p + 19);
    CRC32 = GetLE32(p + 23);
    TECH = GetLE32(p + 27);
    RESERVED = GetLE16(p + 31);
    FNAME_SIZE = GetLE16(p + 33);
}

void TAceMHead::Read(const unsigned char* p) {
    HEAD_CRC = GetLE16(p);
    HEAD_SIZE = GetLE16(p + 2);
    HEAD_TYPE = p[4];
    HEAD_FLAGS = GetLE16(p + 5);
}

TUnACE::TUnACE() = default;

TUnACE::~TUnACE() {
    UnLoadAceDll();
}

bool TUnACE::LoadAceDll() {
    UnLoadAceDll();
    if (!UnAceV2Available()) return false;
    AceInitDllProc = reinterpret_cast<TAceInitDllProc>(UnAceV2GetProcAddress("ACEInitDll"));
    AceReadArchiveDataProc =
        reinterpret_cast<TAceReadArchiveDataProc>(UnAceV2GetProcAddress("ACEReadArchiveData"));
    AceListProc = reinterpret_cast<TAceListProc>(UnAceV2GetProcAddress("ACEList"));
    AceTestProc = reinterpret_cast<TAceTestProc>(UnAceV2GetProcAddress("ACETest"));
    AceExtractProc = reinterpret_cast<TAceExtractProc>(UnAceV2GetProcAddress("ACEExtract"));
    if (!AceInitDllProc || !AceReadArchiveDataProc || !AceListProc || !AceTestProc || !AceExtractProc) {
        UnLoadAceDll();
        return false;
    }
    fDllLoaded = true;
    return true;
}

void TUnACE::UnLoadAceDll() {
    fDllLoaded = false;
    AceInitDllProc = nullptr;
    AceReadArchiveDataProc = nullptr;
    AceListProc = nullptr;
    AceTestProc = nullptr;
    AceExtractProc = nullptr;
}

bool TUnACE::Selected(const std::string& Name) {
    // An empty FileSpec selects everything, as the library's list "*" does.
    static const TStringList kAll{"*"};
    return CheckWildCard2(this, Name, FileSpec().empty() ? kAll : FileSpec(), RecurseDirs, ExcludeSpec());
}

void TUnACE::BuildFileSpecList() {
    fFileSpecList.clear();
    for (const std::string& mask : FileSpec())
        if (!mask.empty()) fFileSpecList += mask + "\r";
    if (fFileSpecList.empty()) fFileSpecList = "*";
}

int TUnACE::CallAceInitDll() {
    TAceInitDll init;
    init.GlobalData.Obj = this;
    init.GlobalData.MaxArchiveTestBytes = 0x1FFFF;
    init.GlobalData.MaxFileBufSize = 0x2FFFF;
    init.GlobalData.CommentBuf = CommentBuf.data();
    init.GlobalData.CommentBufSize = 8191;
    init.GlobalData.TempDir = PrivateTempDir();
    init.GlobalData.InfoCallbackProc = &TUnACE::InfoProc;
    init.GlobalData.ErrorCallbackProc = &TUnACE::ErrorProc;
    init.GlobalData.RequestCallbackProc = &TUnACE::RequestProc;
    init.GlobalData.StateCallbackProc = &TUnACE::StateProc;
    return AceInitDllProc(&init);
}

int TUnACE::CallACEExtract(const std::string& ArchiveName, const std::string& DestinationDir,
                           const std::string& DecryptPassword, int DoExcludePath) {
    if (CallAceInitDll() != 0 || !GetArchiveTotals(ArchiveName)) {
        RaiseErrorStr(ArchiveName, "", VolumeName, kErrUnaceLoad);
        return 2;
    }
    TAceExtract extract;
    extract.Files.FileList = fFileSpecList;
    extract.Files.FullMatch = true;
    extract.DestinationDir = DestinationDir;
    extract.DecryptPassword = DecryptPassword;
    extract.ExcludePath = DoExcludePath != 0;
    return AceExtractProc(ArchiveName.c_str(), &extract);
}

int TUnACE::CallACEVerify(const std::string& ArchiveName) {
    if (CallAceInitDll() != 0 || !GetArchiveTotals(ArchiveName)) {
        RaiseErrorStr(ArchiveName, "", VolumeName, kErrUnaceLoad);
        return 2;
    }
    TAceTest test;
    test.Files.FileList = fFileSpecList;
    test.Files.FullMatch = true;
    test.DecryptPassword = Password();
    return AceTestProc(ArchiveName.c_str(), &test);
}

void TUnACE::_Extract(TMStream32*&, TMStream32*) {
    std::lock_guard lock(gAceOperation);
    VolumeName = ArchiveFile();
    IsRenamedFile = false;
    IsValidFilespec = false;
    fDecryptPassword.clear();
    doBranchProgress(0, 0, 0);
    if (!LoadAceDll()) {
        RaiseErrorStr(ArchiveFile(), "", VolumeName, kErrUnaceLoad);
        return;
    }
    struct TUnload {
        TUnACE* self;
        ~TUnload() {
            self->fFileSpecList.clear();
            self->UnLoadAceDll();
        }
    } unload{this};
    BuildFileSpecList();
    if (WriteToFile())
        CallACEExtract(ArchiveFile(), ExtractDir(), Password(), UseStoredDirs ? 0 : -1);
    else
        CallACEVerify(ArchiveFile());
}

bool TUnACE::GetArchiveTotals(const std::string& ArcName) {
    std::unique_ptr<TMStream32> in;
    if (!OpenArchive(in, ArcName) || !in) {
        RaiseErrorStr(ArcName, "", VolumeName, kErrOpen);
        return false;
    }
    try {
        fFileCount = 0;
        TotalPackedSize = 0;
        TotalUnpackedSize = 0;
        const std::int64_t length = in->GetSize();
        // The archive header: "**ACE**" 7 bytes into it (behind a program in a self-extractor).
        std::vector<unsigned char> scan(static_cast<std::size_t>(std::min(length, kSignatureScan)));
        in->SetPosition(0);
        if (in->Read(scan.data(), static_cast<std::int64_t>(scan.size())) !=
            static_cast<std::int64_t>(scan.size()))
            return false;
        std::int64_t start = -1;
        for (std::size_t i = 0; i + 14 <= scan.size(); ++i)
            if (scan[i + 4] == 0 && std::memcmp(scan.data() + i + 7, "**ACE**", 7) == 0) {
                start = static_cast<std::int64_t>(i);
                break;
            }
        if (start < 0) {
            RaiseErrorStr(ArcName, "", VolumeName, kErrBadFileHeader);
            return false;
        }
        unsigned char mbuf[TAceMHead::kSize] = {};
        in->SetPosition(start);
        in->Read(mbuf, sizeof mbuf);
        TAceMHead mhead;
        mhead.Read(mbuf);
        std::vector<std::string> emptyDirs;
        const bool makeDirs = WriteToFile() && CreateStoredDirs && UseStoredDirs;
        for (std::int64_t pos = start + mhead.HEAD_SIZE + 4;
             pos + static_cast<std::int64_t>(TAceFHead::kSize) <= length;) {
            unsigned char fbuf[TAceFHead::kSize];
            in->SetPosition(pos);
            if (in->Read(fbuf, sizeof fbuf) != static_cast<std::int64_t>(sizeof fbuf)) break;
            TAceFHead head;
            head.Read(fbuf);
            if (head.HEAD_TYPE != 1) break;
            const std::int64_t next = pos + 4 + head.HEAD_SIZE + static_cast<std::int64_t>(head.pSize);
            // Sizes are bounded by the header and the file before they are used.
            if (head.HEAD_SIZE > 253 || head.FNAME_SIZE > 256 ||
                head.FNAME_SIZE + TAceFHead::kSize > static_cast<std::size_t>(head.HEAD_SIZE) + 4) {
                RaiseErrorStr(ArcName, "", VolumeName, kErrBadFileHeader);
                pos = next;
                continue;
            }
            std::string raw(head.FNAME_SIZE, '\0');
            if (in->Read(raw.data(), head.FNAME_SIZE) != head.FNAME_SIZE) break;
            const std::string name = AceName(raw);
            const std::int64_t dataPos = pos + 4 + head.HEAD_SIZE;
            const std::int64_t packed =
                std::clamp<std::int64_t>(length - dataPos, 0, static_cast<std::int64_t>(head.pSize));
            if (head.Attr & kAttrDirectory) {
                if (makeDirs) emptyDirs.push_back(name);
            } else {
                const std::string folder = FolderPart(name);
                std::erase_if(emptyDirs, [&](const std::string& d) {
                    return d == folder || (folder.size() > d.size() && folder.compare(0, d.size(), d) == 0 &&
                                           folder[d.size()] == '/');
                });
                if (!(head.HEAD_FLAGS & kFlagSplitBefore) && Selected(name)) {
                    TotalPackedSize += packed;
                    TotalUnpackedSize += head.Size;
                    ProgressPosUnpacked = TotalUnpackedSize;
                    ++fFileCount;
                    fMaxAge = std::max(fMaxAge, head.FTIME);
                }
            }
            pos = next;
        }
        for (const std::string& dir : emptyDirs)
            ForceSafeDirectories(ExtractDir(), dir);
        return true;
    } catch (...) {
        return false;
    }
}

// ---------------------------------------------------------------------------
// Callbacks

int TUnACE::InfoProc(TAceCallback* Info) {
    TUnACE* me = ReaderOf(Info);
    if (!me) return kAceCancel;
    try {
        return me->doInfo(Info);
    } catch (...) {
        return kAceCancel;
    }
}

int TUnACE::doInfo(TAceCallback* Info) {
    if (GetCancel()) return kAceCancel;
    switch (Info->Code) {
    case kAceInfoFileListCreate:
    case kAceInfoFileListCreateEnd: fFileCount = 0; return kAceYes;
    case kAceInfoFileListAdd: ++fFileCount; return kAceYes;
    default: return kAceNo;
    }
}

int TUnACE::ErrorProc(TAceCallback*) {
    return kAceCancel;
}

int TUnACE::RequestProc(TAceCallback* Request) {
    TUnACE* me = ReaderOf(Request);
    if (!me) return kAceCancel;
    try {
        if (Request->StructureType == kAceTypeArchive) return me->doRequestArchive(Request);
        if (Request->StructureType == kAceTypeArchivedFile) {
            const int answer = me->doRequestArchivedFile(Request);
            if (answer == kAceYes && Request->FileData)
                me->ActualFileName =
                    (FolderPart(me->ActualFileName).empty() ? std::string()
                                                            : FolderPart(me->ActualFileName) + "/") +
                    FilePart(Request->FileData->SourceFileName);
            return answer;
        }
        return kAceCancel;
    } catch (...) {
        return kAceCancel;
    }
}

int TUnACE::doRequestArchive(TAceCallback* Request) {
    if (Request->Code != kAceRequestChangeVolume || !Request->ArchiveData) return kAceCancel;
    if (!OnNextVolume) {
        RaiseErrorStr(VolumeName, "OnNextVolume", VolumeName, kErrEventNotAssigned);
        return kAceCancel;
    }
    const std::int32_t wanted = Request->ArchiveData->VolumeNumber;
    VolumeName = GetNextVolumeName(Request->ArchiveData->ArchiveName, wanted - 1);
    if (VolumeName.empty() || !GetNextVolume(VolumeName, wanted)) return kAceCancel;
    Request->ArchiveData->ArchiveName = VolumeName;
    fVolNum = wanted;
    if (!IsFile(VolumeName)) return kAceNo;
    return GetArchiveTotals(VolumeName) ? kAceYes : kAceCancel;
}

int TUnACE::doRequestArchivedFile(TAceCallback* Request) {
    if (Request->Code == kAceRequestOverwrite) {
        if (OverwriteMode == omSkip) return kAceNo;
        if (Request->FileData && IsFile(Request->FileData->ActualFileName))
            _SetFileAttributes(Request->FileData->ActualFileName, kAttrNormal);
        return kAceYes;
    }
    if (Request->Code != kAceRequestPassword) return kAceCancel;
    const std::string source = Request->FileData ? Request->FileData->SourceFileName : ActualFileName;
    if (!OnGetPassword) {
        RaiseErrorStr(source, "OnGetPassword", VolumeName, kErrEventNotAssigned);
        return kAceCancel;
    }
    try {
        std::string password = Password();
        for (std::int32_t attempt = 0; attempt < PasswordAttempts; ++attempt) {
            bool tryAgain = true;
            TSeedKeyRecord headerKeys = DUMMY_KEYS;
            TSeedKeyRecord dataKeys = DUMMY_KEYS;
            OnGetPassword(this, source, password, headerKeys, dataKeys, tryAgain);
            if (!tryAgain || GetCancel()) {
                RaiseErrorStr(source, "", VolumeName, kErrInvalidPassword);
                return kAceCancel;
            }
            if (!password.empty()) {
                SetPassword(password);
                fDecryptPassword = password;
                if (Request->GlobalData) Request->GlobalData->DecryptPassword = password;
                return kAceYes;
            }
        }
        RaiseErrorStr(source, "", VolumeName, kErrPasswordFailed);
        return kAceCancel;
    } catch (...) {
        SetPassword("");
        return kAceNo;
    }
}

int TUnACE::StateProc(TAceCallback* State) {
    TUnACE* me = ReaderOf(State);
    if (!me) return kAceCancel;
    try {
        return me->doState(State);
    } catch (...) {
        return kAceCancel;
    }
}

int TUnACE::doState(TAceCallback* State) {
    if (GetCancel()) return kAceCancel;
    switch (State->StructureType) {
    case kAceTypeArchive: return kAceYes;
    case kAceTypeArchivedFile: return doTypeArchivedFile(State);
    case kAceTypeProgress: doTypeProgress(State); break;
    case kAceTypeCrcCheck: doTypeCrc(State); break;
    default: break;
    }
    return GetCancel() ? kAceCancel : kAceYes;
}

int TUnACE::doTypeArchivedFile(TAceCallback* State) {
    if (State->Code != kAceStateStartFile || !State->FileData) return kAceYes;
    TAceFileData& file = *State->FileData;
    const bool selected = Selected(file.SourceFileName);
    switch (State->Operation) {
    case kAceOperationList:
        ActualFileName = file.SourceFileName;
        if (selected) {
            TotalPackedSize += static_cast<std::int64_t>(file.PackedSize);
            TotalUnpackedSize += static_cast<std::int64_t>(file.Size);
            fMaxAge = std::max(fMaxAge, file.Time);
            ++fFileCount;
        }
        return kAceYes;
    case kAceOperationTest: {
        ActualFileName = file.SourceFileName;
        IsValidFilespec = selected;
        fEntryAttr = file.Attributes;
        if (!selected) return kAceNo;
        UnpackedSize = static_cast<std::int64_t>(file.Size);
        EntryDosDate = file.Time;
        AceFHeader = {file.Size, file.PackedSize, file.Time};
        fTestOut = nullptr;
        if (WriteMethod == faMemoryStream || WriteMethod == faTempStream || WriteMethod == faUserStream)
            IsValidFilespec = Open_OutFile(fTestOut, file.SourceFileName, file.SourceFileName);
        if (IsValidFilespec) {
            ExternalAttr = file.Attributes;
            if (doOnBegin(false)) {
                SetFilename(ActualFileName);
                fFileBytesProcessed = 0;
                Crc32Val = CRC_MASK;
            } else {
                IsValidFilespec = false;
            }
        }
        return IsValidFilespec ? kAceYes : kAceNo;
    }
    case kAceOperationExtract: {
        ActualFileName = file.SourceFileName;
        SetFilename(ActualFileName);
        IsRenamedFile = false;
        IsValidFilespec = false;
        fExtractFilename = FileName();
        Date = nbkConvertDate(file.Time);
        LocalDate = file.Time;
        fEntryAttr = file.Attributes;
        ExternalAttr = file.Attributes;
        UnpackedSize = static_cast<std::int64_t>(file.Size);
        AceFHeader = {file.Size, file.PackedSize, file.Time};
        fExtractDirExists = IsDir(FolderPart(fExtractFilename));
        fFileBytesProcessed = 0;
        // A refused entry (not selected, excluded, a refused name, declined by OnBegin or the
        // overwrite rules) is answered "no": the library writes nothing for it.
        if (!selected || FileName().empty() || !doOnBegin(false)) return kAceNo;
        IsValidFilespec = true;
        IsRenamedFile = FileName() != fExtractFilename;
        file.ActualFileName = FileName();
        return kAceYes;
    }
    default: return kAceYes;
    }
}

void TUnACE::doTypeProgress(TAceCallback* State) {
    if (!State->Addr || State->Size == 0) return;
    if (State->Operation == kAceOperationTest) {
        if (!IsValidFilespec) return;
        std::vector<std::uint8_t> block(State->Addr, State->Addr + State->Size);
        const auto n = static_cast<std::int32_t>(block.size());
        if (ExtractWriteBlock(fTestOut, block.data(), false, 32, n, dtData) != n) fWriteFailed = true;
    } else if (State->Operation != kAceOperationExtract) {
        return;
    }
    ProgressPosUnpacked -= State->Size;
    fFileBytesProcessed += State->Size;
    doBranchProgress(static_cast<std::uint64_t>(TotalUnpackedSize), AceFHeader.Size,
                     static_cast<std::uint64_t>(fFileBytesProcessed));
}

void TUnACE::RemoveCreatedDirs(const std::string& Dir) {
    const std::string top = _RemoveDirTail(ExtractDir());
    std::string dir = _RemoveDirTail(Dir);
    while (!dir.empty() && dir != top && dir.size() > top.size() && dir.compare(0, top.size(), top) == 0) {
        if (!IsDir(dir) || ::rmdir(dir.c_str()) != 0) break;
        dir = FolderPart(dir);
    }
}

void TUnACE::doTypeCrc(TAceCallback* State) {
    if (State->Operation == kAceOperationTest) {
        if (IsValidFilespec) doOnEnd_Local(State->CRCOk && !fWriteFailed, 0x80);
        return;
    }
    if (State->Operation != kAceOperationExtract || !IsValidFilespec) return;
    // A renamed entry was written straight under its new name; folders made for its stored
    // name that stay empty are removed again.
    if (IsRenamedFile && !fExtractDirExists) RemoveCreatedDirs(FolderPart(fExtractFilename));
    if (State->CRCOk && RestoreFileAttr && IsFile(FileName())) _SetFileAttributes(FileName(), fEntryAttr);
    doOnEnd_Local(State->CRCOk, fEntryAttr);
}

void TUnACE::doOnEnd_Local(bool CrcPass, std::uint32_t FileAttr) {
    // A failed entry is told through OnError whether or not OnEnd is bound.
    const std::string name = WriteToFile() ? FileName() : ActualFileName;
    if (!CrcPass) {
        RaiseErrorStr(name, "", VolumeName, kErrCrc);
        // The count holds the entries written: a failed one comes off it.
        DropCount();
    }
    if (WriteToFile() && CrcPass && IsFile(FileName())) {
        const auto seconds = static_cast<time_t>(DosDateToUnix(nbkConvertDate(GetDateTime(LocalDate))));
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        utimensat(AT_FDCWD, FileName().c_str(), times, AT_SYMLINK_NOFOLLOW);
        if (RestoreFileAttr && FileAttr != kAttrNormal) _SetFileAttributes(FileName(), FileAttr);
    }
    if (OnEnd) OnEnd(this, name, CrcPass);
}

// ---------------------------------------------------------------------------
// The lister's walker
//
// Blocks: HEAD_CRC (2), HEAD_SIZE (2: the bytes after these four), HEAD_TYPE (1), HEAD_FLAGS
// (2), then by type; a file block (type 1) holds pSize, Size, FTIME, Attr, CRC32, TECH (type,
// quality, parameter), reserved, FNAME_SIZE and the name at 35, and is followed by pSize
// bytes of data. The main header's VER_CR is at 15. In a volume set a file continued in the
// next volume (flag 0x2000) is reported once, at its last part, with the packed sizes of all
// its parts.

namespace {

constexpr std::uint32_t kAceFileFlagFromPrev = 0x1000;
constexpr std::uint32_t kAceFileFlagToNext = 0x2000;
constexpr std::uint32_t kAceFileFlagEncrypted = 0x4000;
constexpr std::int64_t kAceMaxName = 256;

class TAceNorbeckWalker : public INorbeckWalker {
public:
    void Setup(TNorbeck& L) override {
        std::int64_t next = 0;
        if (!MainHeader(L, L.fOffsetStart, next)) {
            L.BadHeader();
            return;
        }
        L.fOffsetStart = next;
        L.fRecordSize = TAceFHead::kSize;
    }

    void doProcRecord(TNorbeck& L) override {
        fHead.Read(L.ABuffer.data());
        const std::int64_t at = L.fOffsetStart;
        if (fHead.HEAD_TYPE != 1) {
            L.Stop();
            return;
        }
        L.fFilePos = at + 4 + fHead.HEAD_SIZE + fHead.pSize;
        if (fHead.FNAME_SIZE > kAceMaxName || fHead.HEAD_SIZE < TAceFHead::kSize - 4 + fHead.FNAME_SIZE) {
            L.BadHeader();
            return;
        }
        std::string name;
        L.ReadAt(at + TAceFHead::kSize, fHead.FNAME_SIZE, name);
        L.DecodeName(name, ufNone);
        L.doReadFile();
        if (fHead.HEAD_FLAGS & kAceFileFlagFromPrev)
            L.VolPackedSize += fHead.pSize;
        else
            L.VolPackedSize = fHead.pSize;
        L.VolUnpackedSize = fHead.Size;
        if (fHead.HEAD_FLAGS & kAceFileFlagToNext) {
            NextVolume(L);
            return;
        }
        if (!L.Selected(L.FileName())) return;
        if (fHead.Attr & kAttrDirectory) {
            if (L.ShowEmptyDirs) L.doReadProc();
        } else {
            L.Report(L.VolUnpackedSize, L.VolPackedSize);
        }
    }

    std::int64_t FillEntry(TNorbeck& L) override {
        L.Date = nbkConvertDate(fHead.FTIME);
        L.fVersionMadeBy = fVersion;
        L.MinVersion = fVersion;
        L.PackedSize = L.VolPackedSize;
        L.UnpackedSize = L.VolUnpackedSize;
        L.CRC = fHead.CRC32;
        L.Encrypted = (fHead.HEAD_FLAGS & kAceFileFlagEncrypted) != 0;
        L.wCompressionMethod = static_cast<std::uint8_t>(fHead.TECH >> 8);
        L.sCompressionMethod = L.GetCompressMethodStr(L.wCompressionMethod, 0);
        L.ExternalAttr = fHead.Attr & 0xFFFF;
        L.InternalAttr = static_cast<std::uint16_t>(fHead.Attr & 0xFFFF);
        L.Ratio = static_cast<std::uint8_t>(
            CalcRatio(static_cast<std::uint64_t>(L.UnpackedSize), static_cast<std::uint64_t>(L.PackedSize)));
        return L.fOffsetStart;
    }

private:
    // The main header at At; Next: the first block after it.
    bool MainHeader(TNorbeck& L, std::int64_t At, std::int64_t& Next) {
        std::string head;
        if (L.ReadAt(At, TAceMHead::kSize, head) < 16) return false;
        const auto* p = reinterpret_cast<const unsigned char*>(head.data());
        if (p[4] != 0 || head.compare(7, 7, "**ACE**") != 0) return false;
        fVersion = p[15];
        Next = At + 4 + GetLE16(p + 2);
        return true;
    }

    void NextVolume(TNorbeck& L) {
        std::string name = L.VolumeName;
        std::int64_t next = 0;
        if (!L.doGetNextVolume(L.inStream, name) || !L.inStream) {
            *L.pCancel = true; // refused (already reported)
            --L.FileIndex;
            return;
        }
        if (!L.EnterVolume(name)) {
            L.Stop();
            return;
        }
        L.VolumeName = name;
        L.FLOF = L.inStream->GetSize();
        L.fOffsetEnd = L.FLOF;
        if (!MainHeader(L, 0, next)) {
            L.BadHeader();
            L.Stop();
            return;
        }
        L.fFilePos = next;
    }

    TAceFHead fHead;
    std::uint8_t fVersion = 0;
};

} // namespace

std::unique_ptr<INorbeckWalker> MakeAceNorbeckWalker() {
    return std::make_unique<TAceNorbeckWalker>();
}

// ---------------------------------------------------------------------------
// What the engine asks of ACE

namespace {

std::string AceMethodName(std::uint16_t Method, std::uint16_t, const TZipCommon&) {
    static const char* const kNames[] = {"Fastest", "Fast", "Normal", "Good", "Best", "Lzw", "Unsupported"};
    return Method < std::size(kNames) ? kNames[Method] : "";
}

} // namespace

namespace {

// The text "**ACE**" (any case) at offset 7, where the main header of an archive at the start
// of the file holds it.
bool AceHeadBid(TZipCommon&, TMStream32&, const unsigned char* Head, std::size_t HeadLen, TArcType& Type) {
    constexpr std::size_t kTagAt = 7;
    static const char kTag[] = "**ACE**";
    if (HeadLen < kTagAt + 7) return false;
    for (std::size_t i = 0; i < 7; ++i)
        if (std::tolower(Head[kTagAt + i]) != std::tolower(static_cast<unsigned char>(kTag[i]))) return false;
    Type = atAce;
    return true;
}

// The text "**ACE**" at offset 7 of the main header, inside other data.
TSearchAnswer AceSearchBid(const TSearchProbe& Probe, TArcType& Type, std::int64_t& Start) {
    if (Probe.Offset < 7 || Probe.At + 5 > Probe.Len ||
        std::memcmp(Probe.Block + Probe.At, "**ACE", 5) != 0 || Probe.Offset + 5 >= Probe.FileSize)
        return saPass;
    Type = Probe.Offset == 7 ? atAce : atAceExe;
    Start = Probe.Offset - 7;
    return saFound;
}

} // namespace

const TEngineFormat& AceEngineFormat() {
    static const TEngineFormat format = [] {
        TEngineFormat f;
        f.Types = TArcTypeSet{atAce, atAceExe};
        f.MethodName = AceMethodName;
        f.VolumeLetter = 'c';
        f.SearchLead = '*';
        f.SearchBid = AceSearchBid;
        f.ContentStage = TEngineFormat::csFirst;
        f.ContentBid = AceHeadBid;
        return f;
    }();
    return format;
}

} // namespace kv
