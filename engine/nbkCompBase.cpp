#include "engine/nbkCompBase.h"

#include "engine/myfiles.h"
#include "engine/mytools.h"
#include "engine/nbkBaseUtils.h"
#include "engine/nbkDiskManager.h"
#include "engine/nbkGbls.h"
#include "engine/nbkLoadLib.h"
#include "engine/nbkUnBase.h"
#include "engine/nbkXzWriter.h"
#include "engine/nbkregister.h"
#include "platform/CodePages.h"
#include "platform/Crypto.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kv {

namespace {

constexpr std::int32_t kCopyBufSize = 32768;
// Kept entries: the old archive is read ahead in blocks of this size, and a span of
// neighbouring entries is copied in pieces of up to kSpanPiece bytes.
constexpr std::int64_t kReadAheadBlock = 1 << 20;
constexpr std::int64_t kSpanPiece = 8 << 20;
// New entries waiting to be appended to the archive are written once they reach this size.
constexpr std::int64_t kAppendBlock = 1 << 20;
constexpr std::uint8_t kLevels1_9[5] = {1, 3, 5, 7, 9};

bool EndsWithSlash(const std::string& s) {
    return !s.empty() && s.back() == '/';
}

bool StartsWith(const std::string& s, const std::string& prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Reads from a stream and folds what it read into a CRC-32 register (when one is given).
class TCrcTap : public TMStream32 {
public:
    TCrcTap(TMStream32& inner, std::uint32_t* crc) : fInner(inner), fCrc(crc) {}
    std::int64_t Read(void* buffer, std::int64_t count) override {
        const std::int64_t n = fInner.Read(buffer, count);
        if (n > 0 && fCrc) Crc32_buf(buffer, static_cast<std::size_t>(n), *fCrc);
        return n;
    }
    std::int64_t Write(const void*, std::int64_t) override { return 0; }
    std::int64_t Seek(std::int64_t offset, int origin) override { return fInner.Seek(offset, origin); }

private:
    TMStream32& fInner;
    std::uint32_t* fCrc;
};

// A source file's bytes, read in its place.
class TSourceBytes : public TCustomMemoryStream32 {
public:
    explicit TSourceBytes(std::vector<std::uint8_t>& bytes) {
        SetPointer(bytes.data(), static_cast<std::int64_t>(bytes.size()));
    }
    std::int64_t Write(const void*, std::int64_t) override { return 0; }
};

// Deletes a private temporary file when its owner ends, whatever happened.
struct TTempFileGuard {
    std::string Name;
    ~TTempFileGuard() {
        if (!Name.empty()) unlink(Name.c_str());
    }
};

// ---------------------------------------------------------------------------
// The codec library run on the calling thread. Its callbacks carry no context, so the job
// of the one entry being compressed is kept here.

using TCompressFn = int (*)(int (*)(std::uint8_t*, int), int (*)(const std::uint8_t*, int), int);
using TLzmaFn = int (*)(int (*)(std::uint8_t*, int), int (*)(const std::uint8_t*, int), std::int32_t, int,
                        int, int, int, int, int, int);
using TPpmdFn = int (*)(int (*)(std::uint8_t*, int), int (*)(const std::uint8_t*, int), int, int, int);
using TBz2Fn = int (*)(int (*)(std::uint8_t*, int), int (*)(const std::uint8_t*, int));
using TDeflateMTFn = int (*)(int (*)(std::uint8_t*, int), int (*)(const std::uint8_t*, int), int,
                             std::int32_t);

struct TCodecJob {
    TMStream32* In = nullptr;
    const std::function<bool(const std::uint8_t*, std::int32_t)>* Sink = nullptr;
    const std::function<void(std::int64_t)>* Progress = nullptr;
    const bool* Cancel = nullptr;
    std::int64_t Done = 0;
    bool Failed = false;
};
thread_local TCodecJob* gCodecJob = nullptr;

int CodecRead(std::uint8_t* buf, int size) {
    TCodecJob* job = gCodecJob;
    if (!job || job->Failed || (job->Cancel && *job->Cancel) || size <= 0) return 0;
    const std::int64_t n = job->In->Read(buf, size);
    if (n < 0) {
        job->Failed = true;
        return 0;
    }
    job->Done += n;
    if (job->Progress && *job->Progress) (*job->Progress)(job->Done);
    return static_cast<int>(n);
}

int CodecWrite(const std::uint8_t* buf, int size) {
    TCodecJob* job = gCodecJob;
    if (!job || job->Failed || (job->Cancel && *job->Cancel)) return 0;
    if (size > 0 && !(*job->Sink)(buf, size)) {
        job->Failed = true;
        return 0;
    }
    return size;
}

class TCodecLibraryEntryCodec : public IEntryCodec {
public:
    bool CompressEntry(TCompressMethod Method, std::uint8_t Level, TMStream32& In, std::int64_t InSize,
                       const std::function<bool(const std::uint8_t*, std::int32_t)>& Sink,
                       const std::function<void(std::int64_t)>& Progress, const bool* Cancel) override {
        if (!fLib) fLib = TLibraryHandle(MyLoadProgramLibrary("libkvcodec.so"));
        if (!fLib || gCodecJob) return false;
        const std::uint8_t level = kLevels1_9[std::min<std::uint8_t>(Level, 4)];
        TCodecJob job{&In, &Sink, &Progress, Cancel};
        gCodecJob = &job;
        struct TReset {
            ~TReset() { gCodecJob = nullptr; }
        } reset;
        int rc = kUnsupported;
        const auto size32 = static_cast<std::int32_t>(std::min<std::int64_t>(InSize, 0x7FFFFFFF));
        switch (Method) {
        case cmDeflate:
            // Entries of 128 KB and more use every core when the program's multicore switch is on.
            if (InSize >= 0x20000 && multicoreenabled.load() != 0) {
                if (auto fn =
                        reinterpret_cast<TDeflateMTFn>(MyGetProcAddress(fLib.Get(), "MyDeflateMTCompress"))) {
                    rc = fn(CodecRead, CodecWrite, level, size32);
                    break;
                }
            }
            if (auto fn = reinterpret_cast<TCompressFn>(MyGetProcAddress(fLib.Get(), "MyDeflateCompress")))
                rc = fn(CodecRead, CodecWrite, level);
            break;
        case cmWavPack:
            if (auto fn = reinterpret_cast<TCompressFn>(MyGetProcAddress(fLib.Get(), "MyWavPackCompress")))
                rc = fn(CodecRead, CodecWrite, level);
            break;
        case cmBz2:
            if (auto fn = reinterpret_cast<TBz2Fn>(MyGetProcAddress(fLib.Get(), "MyBZip2Compress")))
                rc = fn(CodecRead, CodecWrite);
            break;
        case cmLZMA:
            if (auto fn = reinterpret_cast<TLzmaFn>(MyGetProcAddress(fLib.Get(), "MyLzmaCompress")))
                rc = fn(CodecRead, CodecWrite, size32, level, 0, -1, -1, -1, -1, -1);
            break;
        case cmPPMd: {
            static constexpr int kOrder[5] = {4, 4, 6, 16, 16};
            static constexpr int kMemMB[5] = {4, 4, 24, 64, 192};
            const int i = std::min<int>(Level, 4);
            if (auto fn = reinterpret_cast<TPpmdFn>(MyGetProcAddress(fLib.Get(), "MyPPMdCompress")))
                rc = fn(CodecRead, CodecWrite, kOrder[i], kMemMB[i], 0);
            break;
        }
        default: break;
        }
        return rc == 0 && !job.Failed && !(Cancel && *Cancel);
    }

    // The job of each call is its thread's own; only the library must be bound first.
    bool PrepareConcurrentCalls() override {
        if (!fLib) fLib = TLibraryHandle(MyLoadProgramLibrary("libkvcodec.so"));
        return static_cast<bool>(fLib);
    }

    bool MethodAvailable(TCompressMethod Method) override {
        if (!fLib) fLib = TLibraryHandle(MyLoadProgramLibrary("libkvcodec.so"));
        if (!fLib) return false;
        const char* name = nullptr;
        switch (Method) {
        case cmDeflate: name = "MyDeflateCompress"; break;
        case cmWavPack: name = "MyWavPackCompress"; break;
        case cmBz2: name = "MyBZip2Compress"; break;
        case cmLZMA: name = "MyLzmaCompress"; break;
        case cmPPMd: name = "MyPPMdCompress"; break;
        default: return false;
        }
        return MyGetProcAddress(fLib.Get(), name) != nullptr;
    }

private:
    static constexpr int kUnsupported = -6;
    TLibraryHandle fLib;
};

} // namespace

std::unique_ptr<IEntryCodec> CreateCodecLibraryEntryCodec() {
    return std::make_unique<TCodecLibraryEntryCodec>();
}

// ---------------------------------------------------------------------------
// TCompressHeaderObj

void TCompressHeaderObj::Init() {
    MemSize = 0;
    CLEAR_LIST();
}

bool TCompressHeaderObj::AddItem(TAge age, const TCompressFileInfo& InRec, std::int32_t headSize,
                                 std::uint16_t RootLength, const void* pHeader, const std::string& FileName,
                                 const std::string& UTF8Name) {
    try {
        FileList.push_back(FileName);
        UtfFileList.push_back(UTF8Name.empty() ? FileName : UTF8Name);
        FileListNew.emplace_back();
        RootDirLen.push_back(RootLength);
        DataLocation.push_back(InRec);
        Age.push_back(age);
        if (headSize > 0 && pHeader)
            Header.emplace_back(static_cast<const char*>(pHeader), static_cast<std::size_t>(headSize));
        else
            Header.emplace_back();
        ++FileCount;
        if (FileCount % 1000 == 0) Application_ProcessMessages();
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

TCompressFileInfo& TCompressHeaderObj::FileLocationData(std::int32_t Index) {
    return DataLocation.at(static_cast<std::size_t>(Index));
}

void TCompressHeaderObj::CLEAR_LIST() {
    FileList.clear();
    Header.clear();
    UtfFileList.clear();
    FileListNew.clear();
    RootDirLen.clear();
    DataLocation.clear();
    Age.clear();
    FileCommentChanged = false;
    FileCount = 0;
}

// ---------------------------------------------------------------------------
// TCompressClass: construction and properties

TCompressClass::TCompressClass() {
    DeflateType = dtDeflateN;
    AsciiTranslation = false;
    TranslateOemChar = false;
    LoadExts(fStoreFilesOfType);
    EntryCodec = CreateCodecLibraryEntryCodec();
    XzWriter = CreateLzmaXzFileWriter();
}

TCompressClass::~TCompressClass() = default;

void TCompressClass::SetArchiveFile(const std::string& name) {
    std::string n = name;
    if (!n.empty() && _ExtractFileExt(n).empty() && !fDefaultExt.empty()) n += fDefaultExt;
    fArchiveFile = n;
    isNewArchive = !_FileExists(n);
    OrginalFileCount = 0;
    fOffsetStart = -1;
    fCancel = false;
}

void TCompressClass::SetDefaultExt(const std::string& Ext) {
    const std::string previous = fDefaultExt;
    std::string e = (Ext.empty() || Ext == ".") ? MasterExt : Ext;
    if (!e.empty() && e[0] != '.') e = "." + e;
    if (e.size() > 4) e.resize(4);
    fDefaultExt = _LowerCase(e);
    if (fArchiveFile.empty()) return;
    const std::string ext = _ExtractFileExt(fArchiveFile);
    if (ext.empty())
        fArchiveFile += fDefaultExt;
    else if (!previous.empty() && _CompareText(ext, previous) == 0)
        fArchiveFile = _ChangeFileExt(fArchiveFile, fDefaultExt);
}

void TCompressClass::SetRootDir(const std::string& Dir) {
    RootDir = _AppendDirTail(Dir.empty() ? _GetCurrentDir() : Dir);
}

std::int32_t TCompressClass::GetHeadSize() {
    RaiseErrorStr("GetHeadSize", "the format writer does not give its header size", "",
                  kErrArcTypeForOperation);
    return 0;
}

std::uint8_t* TCompressClass::GetHeadPtr() {
    RaiseErrorStr("GetHeadPtr", "the format writer does not give its header buffer", "",
                  kErrArcTypeForOperation);
    return nullptr;
}

void TCompressClass::CommentObjInit() {
    RaiseErrorStr(fArchiveFile, "", "", kErrArcTypeForOperation);
}

void TCompressClass::CommentObjDone(bool) {
    RaiseErrorStr(fArchiveFile, "", "", kErrArcTypeForOperation);
}

void TCompressClass::SetFileComment(std::int32_t, const std::string&, std::int32_t) {
    RaiseErrorStr(fArchiveFile, "", "", kErrArcTypeForOperation);
}

std::string TCompressClass::StoredNameOf(TCompressHeaderObj* pHeaderObj, std::int32_t Index) {
    return pHeaderObj->FileList.at(static_cast<std::size_t>(Index));
}

// ---------------------------------------------------------------------------
// Compress: the public entry point

std::int32_t TCompressClass::Compress() {
    std::string name = _ExtractFileName(fArchiveFile);
    std::string folder = _ExtractFilePath(fArchiveFile);
    if (!name.empty() && !_DirectoryExists(folder)) {
        if (!folder.empty() && OnCreateDirectory) OnCreateDirectory(this, folder, true);
        if (folder.empty() || !_ForceDirectories(folder)) {
            RaiseErrorStr(folder, "ArchiveFile Property", "", kErrCreateDir);
            folder.clear();
        }
    }
    if (name.empty()) {
        RaiseErrorStr(fArchiveFile, "ArchiveFile Property", "", kErrInvalidFileName);
        return 0;
    }
    if (folder.empty()) folder = _GetCurrentDir();
    fArchiveFile = _AppendDirTail(folder) + name;
    if (!ScanDiskForFiles) {
        RecurseDirs = false;
        RelativeDir = byList;
    }
    if ((StoredDirNames == sdRelative || StoredDirNames == sdRelativeStoreStart) && RelativeDir == byList)
        RootDir = _AppendDirTail(_GetRootDir(fFileSpec));
    if (StoredDirNames == sdExplorer_Auto || StoredDirNames == sdExplorer_UserDefineDefaultDir)
        CommonRootDir = ScanDiskForFiles ? _AppendDirTail(_GetRootDir(fFileSpec)) : RootDir;

    ReadMethod = faFile;
    WriteMethod = faFile;
    if (!SetDefaultValues()) return 0;

    try {
        if (!_DirectoryExists(_ExtractFilePath(fArchiveFile))) {
            RaiseErrorStr(fArchiveFile, _ExtractFilePath(fArchiveFile), "", kErrInvalidDir);
            return Count;
        }
        TCompressHeaderObj headerObj;
        headerObj.Init();
        FilesToDeleteList.clear();
        try {
            _Compress(&headerObj);
            // The sources of a move go only when this run's new archive is in place.
            if (CopySuccess && Switch == swMove && !GetCancel()) DeleteMovedSources(&headerObj);
        } catch (...) {
            FilesCompressed = 0;
            FilesDeleted = 0;
        }
        headerObj.DONE();
        FilesToDeleteList.clear();
    } catch (...) {
        FilesCompressed = 0;
        FilesDeleted = 0;
    }
    if (GetCancel()) return 0;
    return Switch == swDelete ? FilesDeleted : FilesCompressed;
}

void TCompressClass::DeleteMovedSources(TCompressHeaderObj* pHeaderObj) {
    ProgressProc(0, 0);
    const auto total = static_cast<std::int32_t>(FilesToDeleteList.size());
    for (std::int32_t i = 0; i < total && !GetCancel(); ++i) {
        const std::string& path = FilesToDeleteList[static_cast<std::size_t>(i)];
        if (VerifyBeforeDelete) {
            SetFilename(path);
            if (std::find(pHeaderObj->FileList.begin(), pHeaderObj->FileList.end(), fFileName) ==
                pHeaderObj->FileList.end())
                continue;
        }
        if (!_DeleteFileEx(path, DeleteOptions))
            RaiseErrorStr(path, "", fArchiveFile, kErrDelete);
        else if (OnDeleteFile)
            OnDeleteFile(this, path, i + 1, total);
    }
}

// ---------------------------------------------------------------------------
// _Compress: one run over the old archive and the temporary one

void TCompressClass::_Compress(TCompressHeaderObj* pHeaderObj) {
    CopySuccess = false;
    ArchiveWrittenElsewhere = false;
    fOldArchive.reset();
    fOldArchiveLength = 0;
    FLOF = 0;
    if (Switch == swRead) {
        if (!_FileExists(fArchiveFile)) return;
        if (!OnRead) {
            RaiseErrorStr(fArchiveFile, "OnRead", "", kErrEventNotAssigned);
            return;
        }
        std::unique_ptr<TMStream32> arc;
        if (!OpenArchive(arc, fArchiveFile)) {
            RaiseErrorStr(fArchiveFile, "", "", kErrOpen);
            return;
        }
        arc->SetPosition(std::max<std::int64_t>(fOffsetStart, 0));
        std::string fileName;
        std::int32_t n = 0;
        while (!GetCancel() && ReadHeader(arc.get(), fileName, 0)) {
            DecypherHeader(fileName);
            OnRead(this, arc->Position(), ++n);
        }
        return;
    }

    std::unique_ptr<TTempFileStream> temp;
    bool runOk = false;
    try {
        if (isNewArchive || !_FileExists(fArchiveFile)) {
            isNewArchive = true;
            if (Switch == swDelete || Switch == swRefresh) {
                RaiseErrorStr("", "", fArchiveFile, kErrNothingToDo);
                return;
            }
        } else {
            fOldArchive = std::make_unique<TFileStream32>(fArchiveFile, fmOpenRead | fmShareDenyNone);
            if (static_cast<TFileStream32*>(fOldArchive.get())->Handle() < 0) {
                RaiseErrorStr(fArchiveFile, "", "", kErrOpen);
                return;
            }
            if (IsZipped(fArcType)) fArcType = GetArcType(fOldArchive.get());
            fOldArchiveLength = fOldArchive->GetSize();
            FLOF = fOldArchiveLength;
            // Copies of this archive left beside it by an earlier run that was killed.
            RemoveStaleCopies(fArchiveFile);
            if (!HandleNonWriteableFile(fArchiveFile)) {
                fOldArchive.reset();
                return;
            }
        }
        if (OnActivate) OnActivate(this);
        if (GetCancel()) {
            if (OnDeactivate) OnDeactivate(this);
            return;
        }
        temp = std::make_unique<TTempFileStream>(this, ReadTempDir(), fArchiveFile, fmCreate, WriteDirectly,
                                                 CanUac);
        temp->DeleteOptions = DeleteOptions;
        if (temp->Handle() < 0) {
            RaiseErrorStr(fArchiveFile, "", "", kErrWrite);
            if (OnDeactivate) OnDeactivate(this);
            return;
        }
        fTempArchive = temp.get();

        if (fOldArchive && fOldArchiveLength > 0) {
            fOldArchive->SetPosition(0);
            static constexpr TArcTypeSet kStubTypes{atZipExe, atJarExe, atAceExe, atArcExe, atArjExe, atBhExe,
                                                    atCabExe, atLhaExe, atLzhExe, atPakExe, atRarExe};
            if (fOffsetStart > 0 && kStubTypes.Contains(fArcType)) {
                const std::int64_t stub = std::min(fOffsetStart, fOldArchiveLength);
                if (temp->CopyFrom(*fOldArchive, stub) != stub) throw EWriteError("stub");
            }
            if (Switch == swDelete) fExcludeSpec.clear();
            fOldArchive->SetPosition(std::max<std::int64_t>(fOffsetStart, 0));
            ArcToList(fOldArchive.get(), pHeaderObj);
        }
        if (pHeaderObj->FileCount == 0) fOldArchiveLength = 0;
        OrginalFileCount = pHeaderObj->FileCount;

        try {
            doFileScan(fOldArchive.get(), temp.get(), pHeaderObj);
        } catch (...) {
            FilesCompressed = 0;
            FilesDeleted = 0;
        }
        if ((FilesCompressed > 0 || FilesDeleted > 0) && !GetCancel()) {
            if (Switch == swDelete && FilesDeleted == OrginalFileCount) {
                temp->SetPosition(temp->GetSize());
                WriteZeroByteZipHeader(temp.get());
            }
            runOk = doCleanUp(fOldArchive.get(), temp.get(), pHeaderObj) && !GetCancel();
        }
    } catch (...) {
        runOk = false;
    }

    // Ending: the new archive replaces the old one only after a whole, successful run.
    fOldArchive.reset();
    if (temp) {
        if (runOk && ArchiveWrittenElsewhere) {
            temp->Discard();
            CopySuccess = true;
        } else if (runOk) {
            FreeSpaceCheck(temp.get());
            try {
                CopySuccess = temp->Commit();
            } catch (...) {
                CopySuccess = false;
            }
        } else {
            temp->Discard();
        }
        fTempArchive = nullptr;
        temp.reset();
        if (!CopySuccess) {
            FilesCompressed = 0;
            FilesDeleted = 0;
        }
        if (FilesCompressed > 0) doFinish(pHeaderObj);
        if (OnDeactivate) OnDeactivate(this);
    }
}

bool TCompressClass::FreeSpaceCheck(TMStream32* TempFile) {
    TDiskManager& dm = DiskManager();
    dm.GetDiscFreeSpace(_ExtractFilePath(fArchiveFile));
    if (dm.FloppyDrive) return true;
    if (dm.FreeSpace + FLOF < TempFile->GetSize()) {
        RaiseErrorStr("", "", fArchiveFile, kErrNoDiskSpace);
        return false;
    }
    return true;
}

void TCompressClass::NoteArchiveWriteFailure() {
    if (fArchiveWriteFailed) return;
    fArchiveWriteFailed = true;
    fArchiveWriteErrno = errno;
}

void TCompressClass::ReportArchiveWriteFailure() {
    NoteArchiveWriteFailure();
    bool full = fArchiveWriteErrno == ENOSPC || fArchiveWriteErrno == EDQUOT;
    // A short write need not set errno: a file system without a free block is full as well.
    struct statvfs fsInfo {};
    if (!full && fTempArchive && fTempArchive->Handle() >= 0 &&
        fstatvfs(fTempArchive->Handle(), &fsInfo) == 0)
        full = fsInfo.f_bavail == 0;
    RaiseErrorStr(fArchiveFile, "", fArchiveFile, full ? kErrDiskFull : kErrWrite);
}

bool TCompressClass::HandleNonWriteableFile(const std::string& FileName) {
    if (GetCancel() || OverwriteMode == omSkip) return false;
    if (IsWriteable(FileName)) return true;
    if (!OnNonWriteableArchive) {
        RaiseErrorStr(FileName, "OnNonWriteableArchive", "", kErrEventNotAssigned);
        return false;
    }
    bool writeToFile = false;
    OnNonWriteableArchive(this, FileName, writeToFile);
    if (!writeToFile) return false;
    return _SetFileAttributes(FileName, kAttrNormal);
}

// ---------------------------------------------------------------------------
// Resolving the files to add

void TCompressClass::doFileScan(TMStream32* ArcFile, TMStream32* TempFile, TCompressHeaderObj* pHeaderObj) {
    if (Switch != swDelete) {
        if (ScanDiskForFiles) {
            // A line naming one file (no wildcard) that is not there is reported by its name.
            for (const std::string& spec : fFileSpec) {
                struct stat st {};
                if (!spec.empty() && _ExtractFileName(spec).find_first_of("*?") == std::string::npos &&
                    lstat(spec.c_str(), &st) != 0)
                    RaiseErrorStr(spec, "", fArchiveFile, kErrFileNotFound);
            }
            TnbkFileScan scan;
            scan.UpdateList = true;
            scan.pHeaderObj = pHeaderObj;
            scan.SetFileSpec(fFileSpec);
            scan.SetAttributes(fAttributes);
            scan.SetAttributesEx(fAttributesEx);
            if (StoreEmptySubDirs) scan.SetAttribute(fsDirectory, true);
            scan.ScanOptions = soScanDir;
            scan.RelativeDir = RelativeDir;
            if (RelativeDir == byList) scan.SetRootDir(RootDir);
            scan.StoreEmptySubDirs = StoreEmptySubDirs;
            scan.RecurseDirs = RecurseDirs;
            scan.IncludeHiddenDirs = IncludeHiddenDirs;
            scan.OnScanFile = OnFileScanStatus;
            scan.OnRecurseDir = OnRecurseDir;
            scan.pCancel = pCancel;
            scan.UpdateFilesList = [this](TObject* sender, const std::string& dir, void* obj,
                                          const TFindData& fd) {
                return DoUpdateFilesList(sender, dir, obj, fd);
            };
            if (RelativeDir != byList)
                scan.OnRootDirChange = [this](TObject*, const std::string& dir) {
                    RootDir = _AppendDirTail(dir);
                };
            scan.Scan();
            TotalUnpackedSize += scan.FilesSize();
            ProgressPosUnpacked += scan.FilesSize();
        } else {
            std::size_t line = 0;
            for (const std::string& spec : fFileSpec) {
                if (++line % 1000 == 0) Application_ProcessMessages();
                if (GetCancel()) break;
                struct stat st {};
                if (EndsWithSlash(spec)) {
                    const std::string dir = spec.substr(0, spec.size() - 1);
                    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
                    TFindData fd;
                    fd.Name = _ExtractFileName(dir);
                    fd.Attr = kAttrDirectory;
                    fd.LastWrite = st.st_mtime;
                    SetFilename(spec);
                    FileInArchive(spec, fd, pHeaderObj);
                    continue;
                }
                const bool there = lstat(spec.c_str(), &st) == 0;
                const bool link = there && S_ISLNK(st.st_mode) && fStoresLinks;
                if (!there || (!S_ISREG(st.st_mode) && !link)) {
                    RaiseErrorStr(spec, "", fArchiveFile, kErrFileNotFound);
                    continue;
                }
                TFindData fd;
                fd.Name = _ExtractFileName(spec);
                fd.Attr = link ? kAttrArchive : FileAttributesOf(spec, st);
                fd.Size = link ? 0 : static_cast<std::uint64_t>(st.st_size);
                fd.LastWrite = st.st_mtime;
                SetFilename(spec);
                if (FileInExcludeList(fExcludeSpec, RecurseDirs, _ExtractFilePath(spec), fd.Attr, RootDir,
                                      fFileName, fd.Name))
                    continue;
                FileInArchive(spec, fd, pHeaderObj);
                TotalUnpackedSize += static_cast<std::int64_t>(fd.Size);
                ProgressPosUnpacked += static_cast<std::int64_t>(fd.Size);
            }
        }
    }
    if (GetCancel() || (Switch != swDelete && !fAddMark)) {
        RaiseErrorStr("", "", fArchiveFile, kErrNothingSelected);
        if (Switch != swMove) pHeaderObj->CLEAR_LIST();
        return;
    }
    ExecuteCompression(ArcFile, TempFile, pHeaderObj);
}

bool TCompressClass::DoUpdateFilesList(TObject*, const std::string& Dir, void* pHeaderObj,
                                       const TFindData& FindData) {
    auto* headerObj = static_cast<TCompressHeaderObj*>(pHeaderObj);
    const bool isDir = (FindData.Attr & kAttrDirectory) != 0;
    if (isDir && !StoreEmptySubDirs) return false;
    if (!ExcludeExts.empty()) {
        std::string ext = _LowerCase(_ExtractFileExt(FindData.Name));
        if (!ext.empty()) ext.erase(0, 1);
        if (std::find(ExcludeExts.begin(), ExcludeExts.end(), ext) != ExcludeExts.end()) {
            if (OnExcludeFile) OnExcludeFile(this, Dir + FindData.Name);
            return false;
        }
    }
    // The scanner hands a folder with Dir being the folder itself.
    const std::string path = isDir ? _AppendDirTail(Dir) : Dir + FindData.Name;
    SetFilename(path);
    if (FileInExcludeList(fExcludeSpec, RecurseDirs, Dir, FindData.Attr, RootDir, fFileName, FindData.Name))
        return true;
    FileInArchive(path, FindData, headerObj);
    return true;
}

void TCompressClass::FileInArchive(const std::string& DiskFilename, const TFindData& FindData,
                                   TCompressHeaderObj* pHeaderObj) {
    const bool isDir = (FindData.Attr & kAttrDirectory) != 0;
    const auto size = static_cast<std::int64_t>(FindData.Size);
    const std::uint32_t date = FileTimeToInt(FindData.LastWrite);
    if (!isDir && date > fNewestDate) fNewestDate = date;
    const std::string stored = fFileName;
    if (stored.empty()) return;
    // A format that keeps names as UTF-8 or code-page text would give a name that is not UTF-8
    // (Latin-1 bytes from an old disk) back as other text, so its file is refused by path.
    if (!NamesAreBytes() && !IsValidUtf8(stored)) {
        RaiseErrorStr(DiskFilename, "Name is not valid UTF-8", fArchiveFile, kErrInvalidFileName);
        return;
    }
    // Names meet as the archive stores them: a backslash in a file's name is a folder
    // separator there.
    auto storedForm = [](std::string name) {
        std::replace(name.begin(), name.end(), '\\', '/');
        return name;
    };
    const std::string key = storedForm(stored);
    const auto oldCount =
        static_cast<std::int32_t>(std::min<std::int64_t>(OrginalFileCount, pHeaderObj->FileCount));
    if (!fStoredIndexBuilt) {
        for (std::int32_t i = 0; i < oldCount; ++i)
            fStoredIndex.emplace(storedForm(StoredNameOf(pHeaderObj, i)), i);
        fStoredIndexBuilt = true;
    }

    auto addNew = [&]() {
        if (HeadSize == 0) return;
        fAddMark = true;
        CBFInew = TCompressFileInfo{};
        CBFInew.Status = hsAdd;
        CBFInew.EncryptedHeader = fEncryptHeaders;
        CBFInew.HighUnpackedSize = static_cast<std::uint16_t>(static_cast<std::uint64_t>(size) >> 32);
        CBFInew.EncryptionMethodRec = fEncryptionMethod;
        const auto rootLen = static_cast<std::uint16_t>(std::min<std::size_t>(RootDir.size(), 0xFFFF));
        if (!pHeaderObj->AddItem(aNew, CBFInew, HeadSize, rootLen, GetHeadPtr(), DiskFilename, stored))
            return;
        fStoredIndex[key] = pHeaderObj->FileCount - 1;
        THeaderInfo info{size, size, date, FindData.Attr};
        std::string& header = pHeaderObj->Header.back();
        SetHeaderInfo(header.empty() ? nullptr : header.data(), info);
    };

    const auto hit = fStoredIndex.find(key);
    const std::int32_t found = hit == fStoredIndex.end() ? -1 : hit->second;
    if (found < 0) {
        if (Switch == swAdd || Switch == swMove) addNew();
        return;
    }
    TCompressFileInfo& rec = pHeaderObj->FileLocationData(found);
    // The name is taken by a file of this run already: a second file under it would be lost
    // on extraction (the same file met twice is simply taken once).
    if (rec.Status == hsAdd || pHeaderObj->Age[static_cast<std::size_t>(found)] == aNew) {
        if (pHeaderObj->FileList[static_cast<std::size_t>(found)] != DiskFilename)
            RaiseErrorStr(DiskFilename, key, fArchiveFile, kErrInvalidFileName);
        return;
    }
    std::string& header = pHeaderObj->Header[static_cast<std::size_t>(found)];
    THeaderInfo old;
    GetHeaderInfo(header.empty() ? nullptr : header.data(), &rec, old);
    const bool identical =
        old.uSize == size && old.Date == date && VerifyAttr(old.Attr) == VerifyAttr(FindData.Attr);
    if (identical) {
        rec.Status = hsCopy;
        return;
    }
    if (Switch == swRefresh) {
        if (date > old.Date) {
            // Written anew like any new entry (the run's encryption included); nothing of
            // the old record carries over.
            rec = TCompressFileInfo{};
            rec.Status = hsAdd;
            rec.EncryptedHeader = fEncryptHeaders;
            rec.HighUnpackedSize = static_cast<std::uint16_t>(static_cast<std::uint64_t>(size) >> 32);
            rec.EncryptionMethodRec = fEncryptionMethod;
            pHeaderObj->FileList[static_cast<std::size_t>(found)] = DiskFilename;
            pHeaderObj->RootDirLen[static_cast<std::size_t>(found)] =
                static_cast<std::uint16_t>(std::min<std::size_t>(RootDir.size(), 0xFFFF));
            SetHeaderInfo(header.empty() ? nullptr : header.data(),
                          THeaderInfo{size, size, date, FindData.Attr});
            fAddMark = true;
        }
        return;
    }
    if (Switch != swAdd && Switch != swMove) return;
    bool replace = false;
    if (OnReplaceFile)
        OnReplaceFile(this, stored, DiskFilename, nbkConvertDate(old.Date), nbkConvertDate(date), old.uSize,
                      size, old.Attr, FindData.Attr, replace);
    else
        RaiseErrorStr(stored, "OnReplaceFile", "", kErrEventNotAssigned);
    if (replace) {
        rec.Status = hsSkip;
        addNew();
        return;
    }
    if (OnRenameDupeFile) {
        std::string proposal = stored;
        for (int asked = 0;; ++asked) {
            bool rename = true;
            std::string newName = proposal;
            OnRenameDupeFile(this, stored, newName, rename);
            if (!rename) break;
            if (!_ExtractFileName(newName).empty()) proposal = newName;
            if (asked > 0 && proposal == stored) break;
            if (fStoredIndex.count(storedForm(proposal)) != 0) continue;
            if (proposal == stored) break;
            rec.Status = hsRename;
            pHeaderObj->FileList[static_cast<std::size_t>(found)] = proposal;
            fStoredIndex[storedForm(proposal)] = found;
            addNew();
            return;
        }
    }
    rec.Status = hsCopy;
}

// ---------------------------------------------------------------------------
// The per-entry loop

void TCompressClass::ExecuteCompression(TMStream32* ArcFile, TMStream32* TempFile,
                                        TCompressHeaderObj* pHeaderObj) {
    if (OnElapsedTime) ZipTimer.Start();
    struct TStop {
        TCompressClass& self;
        ~TStop() {
            if (self.OnElapsedTime) self.ZipTimer.Stop();
        }
    } stop{*this};
    // Kept entries that lie next to each other in the old archive are copied as one span:
    // their records are read ahead in large blocks, and the span reaches the new archive in
    // a few large writes.
    std::unique_ptr<TReadAheadStream> ahead;
    if (ArcFile) ahead = std::make_unique<TReadAheadStream>(*ArcFile, kReadAheadBlock);
    TMStream32* oldArc = ahead ? ahead.get() : nullptr;
    std::int64_t tempSize = TempFile->GetSize();
    // Whether the new archive's cursor stands at its end, tempSize bytes in (new entries
    // one after the other then cost no seek to find their place).
    bool atEnd = false;
    // New entries of a ZIP or TAR are appended in blocks: a tree of small files then costs a few
    // large writes rather than a write and its seeks per file. What waits is written before
    // anything else reaches the archive.
    const bool appendInBlocks = Zip_ArcType.Contains(fArcType) || fArcType == atTar;
    auto writeAppends = [&]() {
        try {
            WriteAppends();
        } catch (const EWriteError&) {
            ReportArchiveWriteFailure();
            throw;
        }
    };
    std::int64_t spanFrom = 0, spanTo = 0;
    auto flushSpan = [&]() {
        if (spanTo > spanFrom) {
            atEnd = false;
            writeAppends();
            CopySpan(*ahead, spanFrom, spanTo - spanFrom, TempFile);
        }
        tempSize += spanTo - spanFrom;
        spanFrom = spanTo = 0;
    };
    StartPackAhead(pHeaderObj);
    struct TStopAhead {
        TCompressClass& self;
        ~TStopAhead() {
            self.fPackAhead.reset();
            self.fAhead.reset();
            self.fAheadIndex = -1;
            self.fPackJobs.clear();
            self.fAppending = false;
            self.fAppends = {};
        }
    } stopAhead{*this};
    const std::int32_t n = pHeaderObj->FileCount;
    for (std::int32_t i = 0; i < n && !GetCancel(); ++i) {
        Count = i + 1;
        TCompressFileInfo& rec = pHeaderObj->FileLocationData(i);
        std::string& header = pHeaderObj->Header[static_cast<std::size_t>(i)];
        HeadInfo = THeaderInfo{};
        GetHeaderInfo(header.empty() ? nullptr : header.data(), &rec, HeadInfo);
        if (rec.Status == hsCopy) {
            atEnd = false;
            if (!oldArc) continue;
            oldArc->SetPosition(rec.Offset);
            const std::int64_t size =
                GetTotalRecordSize(oldArc, TempFile, header.empty() ? nullptr : header.data());
            if (size > 0 && rec.Offset != spanTo) {
                flushSpan();
                spanFrom = spanTo = rec.Offset;
            }
            rec.Offset = tempSize + (spanTo - spanFrom);
            if (size > 0) spanTo += size;
            if (i % 1000 == 0) Application_ProcessMessages();
            continue;
        }
        flushSpan();
        if (!atEnd || rec.Status != hsAdd || !appendInBlocks) writeAppends();
        // At the end of the new archive (one seek answers its size and puts the cursor there).
        const std::int64_t noted = atEnd ? tempSize : TempFile->Seek(0, soFromEnd);
        bool appended = false;
        switch (rec.Status) {
        case hsCopy: break;
        case hsSkip:
            if (Switch == swDelete) {
                ++FilesDeleted;
                if (OnDeleteFile)
                    OnDeleteFile(this, pHeaderObj->FileList[static_cast<std::size_t>(i)], FilesDeleted,
                                 fMarkedForDelete);
            }
            break;
        case hsRename:
            if (oldArc) oldArc->SetPosition(rec.Offset);
            doPCopy(oldArc, TempFile, pHeaderObj, i);
            break;
        case hsAdd: {
            const bool isDir = (HeadInfo.Attr & kAttrDirectory) != 0;
            if (isDir && !StoreEmptySubDirs) {
                rec.Status = hsSkip;
                break;
            }
            bool ok = false;
            fAppending = appendInBlocks;
            fAppendEnd = noted;
            const std::size_t waiting = fAppends.size();
            PackFile(TempFile, i, ok, pHeaderObj);
            fAppending = false;
            appended = ok && fAppends.size() > waiting;
            // The new archive could not take the entry (a full disk): the run ends here and
            // the old archive stays; only a source that cannot be read leaves its entry out.
            if (fArchiveWriteFailed) {
                ReportArchiveWriteFailure();
                throw EWriteError("the new archive cannot be written");
            }
            if (ok) {
                ++FilesCompressed;
                if (Switch == swMove && !isDir)
                    FilesToDeleteList.push_back(pHeaderObj->FileList[static_cast<std::size_t>(i)]);
                pHeaderObj->FileList[static_cast<std::size_t>(i)] = fFileName;
            } else {
                writeAppends();
                if (GetCancel()) {
                    for (std::int32_t j = i; j < n; ++j)
                        pHeaderObj->FileLocationData(j).Status = hsSkip;
                    --Count;
                    TempFile->SetSize(noted);
                } else {
                    if (!isDir)
                        RaiseErrorStr(pHeaderObj->FileList[static_cast<std::size_t>(i)], "", fArchiveFile,
                                      kErrWrite);
                    TempFile->SetSize(noted);
                    rec.Status = hsSkip;
                }
                TempFile->SetPosition(noted);
            }
            break;
        }
        }
        if (appended) {
            tempSize = fAppendEnd;
            if (static_cast<std::int64_t>(fAppends.size()) >= kAppendBlock) writeAppends();
        } else {
            writeAppends();
            tempSize = TempFile->Seek(0, soFromEnd);
        }
        atEnd = true;
    }
    writeAppends();
    if (!GetCancel()) flushSpan();
}

std::int64_t TCompressClass::ArchiveEnd(TMStream32* OutStream) const {
    return fAppending && fTempArchive && OutStream == fTempArchive ? fAppendEnd : -1;
}

bool TCompressClass::AppendEntry(TMStream32* OutStream, const std::vector<std::uint8_t>& Bytes) {
    return AppendEntry(OutStream, Bytes.data(), Bytes.size());
}

bool TCompressClass::AppendEntry(TMStream32* OutStream, const void* Bytes, std::size_t Count) {
    if (ArchiveEnd(OutStream) < 0) return false;
    const auto* p = static_cast<const std::uint8_t*>(Bytes);
    fAppends.insert(fAppends.end(), p, p + Count);
    fAppendEnd += static_cast<std::int64_t>(Count);
    return true;
}

void TCompressClass::WriteAppends() {
    if (fAppends.empty() || !fTempArchive) return;
    const auto n = static_cast<std::int64_t>(fAppends.size());
    fTempArchive->Seek(0, soFromEnd);
    if (fTempArchive->Write(fAppends.data(), n) != n) {
        NoteArchiveWriteFailure();
        fAppends.clear();
        throw EWriteError("the new archive cannot be written");
    }
    fAppends.clear();
}

void TCompressClass::CopySpan(TMStream32& ArcFile, std::int64_t From, std::int64_t Size,
                              TMStream32* TempFile) {
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min(Size, kSpanPiece)));
    TempFile->SetPosition(TempFile->GetSize());
    for (std::int64_t done = 0; done < Size;) {
        Application_ProcessMessages();
        if (GetCancel()) return;
        const std::int64_t piece = std::min(Size - done, kSpanPiece);
        ArcFile.SetPosition(From + done);
        if (ArcFile.Read(buf.data(), piece) != piece) {
            RaiseErrorStr(fArchiveFile, "", "", kErrRead);
            throw EReadError("Error reading file or unexpected end of file");
        }
        if (TempFile->Write(buf.data(), piece) != piece) {
            ReportArchiveWriteFailure();
            throw EWriteError("the new archive cannot be written");
        }
        done += piece;
    }
}

void TCompressClass::CopyCompressedData(TMStream32* ArcFile, TMStream32* TempFile,
                                        TCompressHeaderObj* pHeaderObj, std::int32_t Index) {
    if (!ArcFile) return;
    TCompressFileInfo& rec = pHeaderObj->FileLocationData(Index);
    const std::string& header = pHeaderObj->Header[static_cast<std::size_t>(Index)];
    ArcFile->SetPosition(rec.Offset);
    const std::int64_t size = GetTotalRecordSize(ArcFile, TempFile, header.empty() ? nullptr : header.data());
    ArcFile->SetPosition(rec.Offset);
    TempFile->SetPosition(TempFile->GetSize());
    if (size > 0 && static_cast<THandleStream32*>(TempFile)->CopyFrom(*ArcFile, size) != size)
        throw EReadError("Error reading file or unexpected end of file");
}

bool TCompressClass::BeginPackEntry(const std::string& source, std::int32_t Index,
                                    TCompressHeaderObj* pHeaderObj) {
    ActualFileName = source;
    RootDir = source.substr(
        0, std::min<std::size_t>(pHeaderObj->RootDirLen[static_cast<std::size_t>(Index)], source.size()));
    std::string name = source;
    if (!doOnBegin(name, Count, pHeaderObj)) return false;
    if (name != source) fFileName = name;
    return true;
}

std::string TCompressClass::PackSource(std::int32_t Index, bool& Result,
                                       TCompressHeaderObj* pHeaderObj) const {
    std::string source = pHeaderObj->FileList[static_cast<std::size_t>(Index)];
    Result = source.empty();
    if (fTempArchive && source == fTempArchive->TempFileName()) source.clear();
    return source;
}

void TCompressClass::PackFile(TMStream32* OutStream, std::int32_t Index, bool& Result,
                              TCompressHeaderObj* pHeaderObj) {
    const std::string source = PackSource(Index, Result, pHeaderObj);
    if (source.empty()) return;
    if (!BeginPackEntry(source, Index, pHeaderObj)) return;
    pHeaderObj->FileLocationData(Index).Offset = OutStream->GetSize();
    try {
        Result = AddFileProc(OutStream, Index, pHeaderObj);
        doOnEnd();
    } catch (const EReadError&) {
        RaiseErrorStr(ActualFileName, "", fArchiveFile, kErrRead);
        Result = false;
    } catch (const EWriteError&) {
        NoteArchiveWriteFailure();
        Result = false;
    }
}

// ---------------------------------------------------------------------------
// The per-file compressor: preparing a run and forming stored names

bool TCompressClass::SetDefaultValues() {
    Bytes_To_Go = 0;
    CopySuccess = false;
    Count = 0;
    fAddMark = false;
    fNewestDate = 0;
    fMarkedForDelete = 0;
    fStoredIndex.clear();
    fStoredIndexBuilt = false;
    fArchiveWriteFailed = false;
    fArchiveWriteErrno = 0;
    UnpackedSize = PackedSize = TotalUnpackedSize = TotalPackedSize = 0;
    ProgressPosUnpacked = ProgressPosPacked = 0;
    FilesCompressed = FilesDeleted = 0;
    PercentByFile = PercentByArchive = 0;
    VolumeName = fArchiveFile;
    fCancel = false;
    HeadSize = GetHeadSize();
    CBFInew = TCompressFileInfo{};
    CBFInew.EncryptionMethodRec = emNone;

    if (WriteMethod == faFile) {
        std::string temp = ReadTempDir();
        if (!CheckPermissions(temp)) return false;
        SetTempDir(temp);
        std::string folder = _ExtractFilePath(fArchiveFile);
        const std::string name = _ExtractFileName(fArchiveFile);
        if (!CheckPermissions(folder)) return false;
        fArchiveFile = _AppendDirTail(folder) + name;
    }
    isNewArchive = !_FileExists(fArchiveFile);
    auto raise = [this](const std::string& f, const std::string& e, const std::string& v, std::int32_t c) {
        RaiseError(f, e, v, c);
    };
    auto report = [this](const std::string& f, const std::string& e, const std::string& v, std::int32_t c) {
        RaiseErrorStr(f, e, v, c);
    };
    if (!DiskManager().GetDriveInfo(fArchiveFile, OnDiskInDrvErr, OnDiskWriteProtectErr, raise, report))
        return false;

    if (fFileSpec.empty() || Switch == swDelete) {
        if (Switch == swDelete) DefaultDir.clear();
        return true;
    }
    if (StoredDirNames == sdExplorer_Auto) {
        DefaultDir = GetDefaultDir();
    } else if (StoredDirNames == sdExplorer_UserDefineDefaultDir) {
        if (DefaultDir.empty()) {
            RaiseErrorStr("", "DefaultDir", "", kErrPropertyNotAssigned);
            return false;
        }
        DefaultDir = _AppendDirTail(DefaultDir);
        for (std::string& line : fFileSpec)
            if (_ExtractFilePath(line).empty()) line = DefaultDir + line;
    }
    return true;
}

std::string TCompressClass::GetDefaultDir() const {
    if (fFileSpec.empty()) return {};
    std::string common = _AppendDirTail(_ExtractFilePath(fFileSpec.front()));
    for (std::size_t i = 1; i < fFileSpec.size(); ++i) {
        const std::string dir = _AppendDirTail(_ExtractFilePath(fFileSpec[i]));
        std::size_t n = 0;
        while (n < common.size() && n < dir.size() && common[n] == dir[n])
            ++n;
        common.resize(n);
        const auto slash = common.find_last_of('/');
        common.resize(slash == std::string::npos ? 0 : slash + 1);
    }
    return common;
}

void TCompressClass::SetFilename(const std::string& name) {
    fFileName = FormatFileName(name, RootDir);
}

std::string TCompressClass::FormatFileName(const std::string& Path, const std::string& Dir) const {
    std::string result = Path;
    auto removeRelative = [&](const std::string& dir) {
        if (!dir.empty() && StartsWith(result, dir)) result.erase(0, dir.size());
    };
    switch (StoredDirNames) {
    case sdNone:
        result = EndsWithSlash(Path) ? _AppendDirTail(_ExtractFileName(Path.substr(0, Path.size() - 1)))
                                     : _ExtractFileName(Path);
        break;
    case sdAbsolute:
    case sdAbsoluteNoDrv: break;
    case sdAbsoluteNoRoot:
        while (!result.empty() && result[0] == '/')
            result.erase(0, 1);
        break;
    case sdRelative: removeRelative(Dir); break;
    case sdRelativeStoreStart: {
        const std::string dir = _AppendDirTail(Dir);
        std::string trimmed = dir.empty() ? dir : dir.substr(0, dir.size() - 1);
        const auto slash = trimmed.find_last_of('/');
        const std::size_t lastLen = trimmed.size() - (slash == std::string::npos ? 0 : slash + 1) + 1;
        const std::size_t cut = dir.size() >= lastLen ? dir.size() - lastLen : 0;
        if (StartsWith(result, dir.substr(0, cut))) result.erase(0, cut);
        break;
    }
    case sdExplorer_Auto:
    case sdExplorer_UserDefineDefaultDir: {
        const std::string def = _AppendDirTail(DefaultDir);
        if (!Dir.empty() && _AppendDirTail(Dir) == def) {
            removeRelative(_AppendDirTail(Dir));
        } else if (!def.empty() && StartsWith(result, def)) {
            result.erase(0, def.size());
        } else {
            const std::size_t cut = _AppendDirTail(CommonRootDir).size();
            result.erase(0, std::min(cut, result.size()));
        }
        break;
    }
    }
    while (!StartDir.empty() && !result.empty() && result[0] == '/' && StoredDirNames != sdAbsolute &&
           StoredDirNames != sdAbsoluteNoDrv)
        result.erase(0, 1);
    if (!StartDir.empty()) {
        std::string start = StartDir;
        while (!start.empty() && start.back() == '/')
            start.pop_back();
        if (!result.empty() && result[0] == '/')
            result = start + result;
        else
            result = start + "/" + result;
    }
    return result;
}

// ---------------------------------------------------------------------------
// The per-file compressor: methods

std::uint16_t TCompressClass::MethodId(TCompressMethod Method) {
    switch (Method) {
    case cmStore: return 0;
    case cmBz2: return 12;
    case cmPPMd: return 98;
    case cmLZMA: return 14;
    case cmWavPack: return 97;
    case cmXZ: return 95;
    default: return 8;
    }
}

void TCompressClass::ChooseMethod(const std::string& Source, TCompressMethod& Method,
                                  std::uint8_t& Level) const {
    Method = fCompressMethod;
    Level = static_cast<std::uint8_t>(DeflateType);
    if (DeflateType == dtDeflateS || fCompressMethod == cmStore) {
        Method = cmStore;
        Level = 0;
        return;
    }
    if (fCompressMethod != cmOptimized) return;
    std::string ext = _LowerCase(_ExtractFileExt(_ExtractFileName(Source)));
    if (!ext.empty()) ext.erase(0, 1);
    const std::string key = " " + ext + " ";
    const bool high = DeflateType == dtDeflateX || DeflateType == dtDeflateU;
    if (!ext.empty() && PpmdExtensions.find(key) != std::string::npos) {
        Method = cmPPMd;
    } else if (!ext.empty() && WavExtensions.find(key) != std::string::npos) {
        Method = cmWavPack;
    } else if (!ext.empty() && StoredExtensions.find(key) != std::string::npos) {
        Method = high ? cmLZMA : cmDeflate;
        Level = high ? Level : 2;
    } else {
        Method = high ? cmLZMA : cmDeflate;
        Level = DeflateType == dtDeflateU ? 4 : (high ? 2 : 3);
    }
}

TCompressMethod TCompressClass::NextMethod(TCompressMethod Method, std::uint8_t& Level) const {
    switch (Method) {
    case cmWavPack:
        if (DeflateType == dtDeflateX || DeflateType == dtDeflateU) {
            Level = 2;
            return cmLZMA;
        }
        Level = DeflateType == dtDeflateF ? 2 : 3;
        return cmDeflate;
    case cmLZMA: return cmDeflate;
    case cmDeflate:
    case cmBz2:
    case cmPPMd: Level = 0; return cmStore;
    default: return Method;
    }
}

// ---------------------------------------------------------------------------
// The per-file compressor: one entry

bool TCompressClass::AddFileProc(TMStream32* OutStream, std::int32_t Index, TCompressHeaderObj* pHeaderObj) {
    struct stat st {};
    SourceMode = 0;
    if (HeadInfo.Attr & kAttrDirectory) {
        if (!StoreEmptySubDirs) return false;
        if (stat(ActualFileName.c_str(), &st) == 0) SourceMode = st.st_mode;
        return AddFileProc(nullptr, OutStream, pHeaderObj, Index);
    }
    // A file the pool read whole is written from its bytes; one it could not read is opened
    // here, which reports what fails as ever.
    TakeAhead(Index);
    if (fAhead && fAhead->Read) {
        TSourceBytes bytes(fAhead->Source);
        SourceMode = fAhead->Mode;
        MyPackedFileSize = fAhead->Size;
        return AddFileProc(&bytes, OutStream, pHeaderObj, Index);
    }
    TFileStream32 source(ActualFileName, fmOpenRead | fmShareDenyNone, VssMode, VssExt, CanUac);
    if (source.Handle() < 0) {
        RaiseErrorStr(ActualFileName, "", fArchiveFile, kErrOpen);
        return false;
    }
    if (fstat(source.Handle(), &st) == 0) SourceMode = st.st_mode;
    MyPackedFileSize = source.MyGetSize();
    return AddFileProc(&source, OutStream, pHeaderObj, Index);
}

bool TCompressClass::WriteOut(TMStream32* OutStream, const std::uint8_t* Buf, std::int32_t Count,
                              bool Encrypt, TEncryptionMethod EncMethod) {
    if (Count <= 0) return true;
    fAttemptBytes += Count;
    // A block the new archive does not take ends the run (noted here, raised by the caller).
    auto put = [&](const void* data, std::int64_t n) {
        if (n <= 0 || OutStream->Write(data, n) == n) return true;
        NoteArchiveWriteFailure();
        return false;
    };
    if (!Encrypt) return put(Buf, Count);
    if (EncMethod == emZip_V2) {
        std::vector<std::uint8_t> block(Buf, Buf + Count);
        nbkEncodeBuf(false, block.data(), block.size());
        return put(block.data(), Count);
    }
    std::vector<std::uint8_t> out;
    if (!EncryptionSlot().EncryptBlock(Buf, Count, out)) return false;
    const auto n = static_cast<std::int64_t>(out.size());
    return n == 0 || put(out.data(), n);
}

bool TCompressClass::WriteEntryData(TMStream32* InStream, TMStream32* OutStream, TCompressMethod Method,
                                    std::uint8_t Level, bool Encrypt, TEncryptionMethod EncMethod,
                                    std::uint32_t StartCrc) {
    Crc32Val = StartCrc;
    // Entries of the traditional method took their CRC in the pre-pass.
    const bool foldCrc = !(Encrypt && EncMethod == emZip_V2);
    TCrcTap in(*InStream, foldCrc ? &Crc32Val : nullptr);
    const std::int64_t size = MyPackedFileSize;
    const std::int64_t startLeft = ProgressPosUnpacked;
    auto progress = [this, startLeft](std::int64_t done) {
        ProgressPosUnpacked = startLeft - done;
        GlobalProgress(done);
    };
    if (Method == cmStore) {
        std::vector<std::uint8_t> buf(kCopyBufSize);
        std::int64_t copied = 0;
        while (copied < size && !GetCancel()) {
            const std::int64_t want = std::min<std::int64_t>(kCopyBufSize, size - copied);
            const std::int64_t got = in.Read(buf.data(), want);
            if (got <= 0) break;
            if (!WriteOut(OutStream, buf.data(), static_cast<std::int32_t>(got), Encrypt, EncMethod))
                return false;
            copied += got;
            progress(copied);
        }
        return copied == size && !GetCancel();
    }
    if (!EntryCodec) return false;
    if (bool done = false;
        WritePackedAhead(InStream, OutStream, Method, Level, Encrypt, EncMethod, StartCrc, done))
        return done;
    try {
        return EntryCodec->CompressEntry(
            Method, Level, in, size,
            [&](const std::uint8_t* buf, std::int32_t n) {
                return WriteOut(OutStream, buf, n, Encrypt, EncMethod);
            },
            progress, pCancel);
    } catch (const std::exception&) {
        return false;
    }
}

// ---------------------------------------------------------------------------
// Reading and compressing ahead
//
// While the calling thread writes one entry, the pool reads the next new files whole (open,
// read, close, in batches of consecutive entries) and compresses the deflate ones with the
// same codec call, noting every read and write the codec made. The calling thread writes
// each entry from the bytes read (any method, fallbacks and ciphers as ever), hands the
// compressed output on in the same blocks, with the progress the reads would have given,
// through the same encryption, and takes the CRC register from the pool: the archive's bytes
// and the events are those of the codec run here. A file the pool could not read as the scan
// saw it (gone, unreadable, another size) is opened and written here, with the errors that
// brings; an entry the pool could not compress (a failing codec) is compressed here.

namespace {
// Entries below one piece of the codec's multi-core deflate (which runs larger ones on its
// own threads) are read and compressed ahead.
constexpr std::int64_t kPackAheadMax = 4 << 20;
// Bytes of entries held at once (source and compressed form, and what each result costs
// beside its bytes).
constexpr std::int64_t kPackAheadHeld = 64 << 20;
constexpr std::int64_t kPackAheadEntryCost = 512;

// Reads a regular file of Size bytes whole (a source opens for reading plainly, as
// TFileStream32 opens it: there are no shadow copies here), with its mode; false when it
// cannot be opened or read, is no regular file, or holds another count of bytes now.
bool ReadWholeSource(const std::string& path, std::int64_t size, std::uint32_t& mode,
                     std::vector<std::uint8_t>& bytes) {
    struct TFd {
        int Fd;
        ~TFd() {
            if (Fd >= 0) close(Fd);
        }
    } fd{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
    struct stat st {};
    if (fd.Fd < 0 || fstat(fd.Fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size) return false;
    mode = st.st_mode;
    // One byte more than expected is asked for: a file that grew since is not taken.
    bytes.resize(static_cast<std::size_t>(size) + 1);
    std::int64_t got = 0;
    while (got <= size) {
        const std::size_t want = bytes.size() - static_cast<std::size_t>(got);
        const ssize_t n = read(fd.Fd, bytes.data() + got, want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
        // A regular file answers less than asked only at its end.
        if (static_cast<std::size_t>(n) < want) break;
    }
    bytes.resize(static_cast<std::size_t>(size));
    if (got != size) {
        bytes = {};
        return false;
    }
    return true;
}

// The codec's reads from the source, noted, with the CRC register of what they gave.
class TNotedReads : public TMStream32 {
public:
    TNotedReads(TMStream32& inner, std::vector<std::int32_t>& ops, std::uint32_t& crc)
        : fInner(inner), fOps(ops), fCrc(crc) {}
    std::int64_t Read(void* buffer, std::int64_t count) override {
        const std::int64_t n = fInner.Read(buffer, count);
        if (n < 0 || n >= 0x7FFFFFFF) return -1;
        if (n > 0) Crc32_buf(buffer, static_cast<std::size_t>(n), fCrc);
        fOps.push_back(-static_cast<std::int32_t>(n) - 1);
        return n;
    }
    std::int64_t Write(const void*, std::int64_t) override { return 0; }
    std::int64_t Seek(std::int64_t offset, int origin) override { return fInner.Seek(offset, origin); }

private:
    TMStream32& fInner;
    std::vector<std::int32_t>& fOps;
    std::uint32_t& fCrc;
};
} // namespace

void TCompressClass::StartPackAhead(TCompressHeaderObj* pHeaderObj) {
    fPackAhead.reset();
    fPackJobs.clear();
    fPackCursor = 0;
    fAhead.reset();
    fAheadIndex = -1;
    // The ZIP writers hand their entry data to WriteEntryData; other formats code their own.
    if (!Zip_ArcType.Contains(fArcType) || !EntryCodec || WriteMethod != faFile ||
        !EntryCodec->PrepareConcurrentCalls())
        return;
    for (std::int32_t i = 0; i < pHeaderObj->FileCount; ++i) {
        const TCompressFileInfo& rec = pHeaderObj->FileLocationData(i);
        if (rec.Status != hsAdd) continue;
        const std::string& header = pHeaderObj->Header[static_cast<std::size_t>(i)];
        THeaderInfo info{};
        GetHeaderInfo(header.empty() ? nullptr : header.data(), const_cast<TCompressFileInfo*>(&rec), info);
        if ((info.Attr & kAttrDirectory) || info.uSize < 0 || info.uSize >= kPackAheadMax) continue;
        TCompressMethod method;
        std::uint8_t level;
        ChooseMethod(pHeaderObj->FileList[static_cast<std::size_t>(i)], method, level);
        // XZ data is made from the file by its name.
        if (method == cmXZ) continue;
        fPackJobs.push_back(TPackJob{i, level, method == cmDeflate && info.uSize > 0, info.uSize});
    }
    if (fPackJobs.empty()) return;
    std::vector<std::string> paths;
    paths.reserve(fPackJobs.size());
    for (const TPackJob& job : fPackJobs)
        paths.push_back(pHeaderObj->FileList[static_cast<std::size_t>(job.Index)]);
    const std::vector<TPackJob>* jobs = &fPackJobs;
    IEntryCodec* codec = EntryCodec.get();
    auto work = [jobs, codec, paths = std::move(paths)](std::size_t j, TPackedAhead& r) {
        const TPackJob& job = (*jobs)[j];
        if (!ReadWholeSource(paths[j], job.Size, r.Mode, r.Source)) return;
        r.Size = job.Size;
        r.Read = true;
        if (!job.Deflate) return;
        TSourceBytes bytes(r.Source);
        r.Crc = CRC_MASK;
        TNotedReads in(bytes, r.Ops, r.Crc);
        std::vector<std::int32_t>& ops = r.Ops;
        std::vector<std::uint8_t>& out = r.Output;
        out.reserve(static_cast<std::size_t>(job.Size / 2));
        try {
            r.Ok = codec->CompressEntry(
                cmDeflate, job.Level, in, job.Size,
                [&](const std::uint8_t* buf, std::int32_t n) {
                    out.insert(out.end(), buf, buf + n);
                    ops.push_back(n);
                    return true;
                },
                {}, nullptr);
        } catch (const std::exception&) {
            r.Ok = false;
        }
        if (!r.Ok) {
            r.Ops = {};
            r.Output = {};
        }
    };
    fPackAhead = std::make_unique<TAheadRunner<TPackedAhead>>(
        fPackJobs.size(), [](std::size_t) { return true; },
        [jobs](std::size_t j) {
            const TPackJob& job = (*jobs)[j];
            return (job.Deflate ? 2 : 1) * job.Size + kPackAheadEntryCost;
        },
        std::move(work), AheadWorkers(), kPackAheadHeld);
}

void TCompressClass::TakeAhead(std::int32_t Index) {
    fAhead.reset();
    fAheadIndex = -1;
    if (!fPackAhead) return;
    while (fPackCursor < fPackJobs.size() && fPackJobs[fPackCursor].Index < Index)
        ++fPackCursor;
    if (fPackCursor >= fPackJobs.size() || fPackJobs[fPackCursor].Index != Index) return;
    fAhead = fPackAhead->Take(fPackCursor++);
    fAheadIndex = Index;
}

bool TCompressClass::WritePackedAhead(TMStream32* InStream, TMStream32* OutStream, TCompressMethod Method,
                                      std::uint8_t Level, bool Encrypt, TEncryptionMethod EncMethod,
                                      std::uint32_t StartCrc, bool& Result) {
    if (!fAhead || fAheadIndex != fPackIndex) return false;
    TPackedAhead& r = *fAhead;
    const TPackJob& job = fPackJobs[fPackCursor - 1];
    // Each entry's result serves its first attempt only.
    const bool ok = r.Ok;
    r.Ok = false;
    const bool foldCrc = !(Encrypt && EncMethod == emZip_V2);
    if (!ok || Method != cmDeflate || Level != job.Level || r.Size != MyPackedFileSize ||
        (!foldCrc && r.Crc != StartCrc))
        return false;
    const std::int64_t startLeft = ProgressPosUnpacked;
    std::int64_t done = 0;
    std::size_t at = 0;
    Result = false;
    for (const std::int32_t op : r.Ops) {
        if (GetCancel()) return true;
        if (op < 0) {
            done += -static_cast<std::int64_t>(op) - 1;
            ProgressPosUnpacked = startLeft - done;
            GlobalProgress(done);
        } else {
            if (!WriteOut(OutStream, r.Output.data() + at, op, Encrypt, EncMethod)) return true;
            at += static_cast<std::size_t>(op);
        }
    }
    // The source counts as read.
    InStream->Seek(0, soFromEnd);
    if (foldCrc) Crc32Val = r.Crc;
    Result = !GetCancel();
    return true;
}

bool TCompressClass::WriteXzSource(const std::string& Source, std::string& XzFile) {
    if (!XzWriter) return false;
    fXzInProgress = true;
    struct TEnd {
        bool& flag;
        ~TEnd() { flag = false; }
    } end{fXzInProgress};
    const std::int64_t startLeft = ProgressPosUnpacked;
    const std::uint32_t preset =
        kLevels1_9[std::min<std::uint8_t>(static_cast<std::uint8_t>(DeflateType), 4)];
    return XzWriter->WriteXzFile(Source, XzFile, preset, [this, startLeft](std::uint64_t done) {
        ProgressPosUnpacked = startLeft - static_cast<std::int64_t>(done);
        doBranchProgress(static_cast<std::uint64_t>(TotalUnpackedSize), static_cast<std::uint64_t>(myxzsize),
                         done);
        return !GetCancel();
    });
}

bool TCompressClass::AddFileProc(TMStream32* InStream, TMStream32* OutStream, TCompressHeaderObj* pHeaderObj,
                                 std::int32_t Index) {
    TCompressFileInfo& rec = pHeaderObj->FileLocationData(Index);
    pCBFI = &rec;
    fPackIndex = Index;
    const TCompressMethod savedMethod = fCompressMethod;
    struct TRestore {
        TCompressClass& self;
        TCompressMethod method;
        ~TRestore() { self.fCompressMethod = method; }
    } restore{*this, savedMethod};
    setxz = UseXZ = false;
    myextrasize = 0;
    InitializeHeader(pCBFI);

    // The 8-bit form of the stored name ('/' separators).
    std::string stored = fFileName;
    std::replace(stored.begin(), stored.end(), '\\', '/');
    if (ForceUnicode)
        UTF8Name = stored;
    else
        MyEncodeUTF8Str(false, fUnicodeFilenames, fForceOemEncoding, UTF8Name, stored, nrBase);
    auto writeName = [&]() {
        if (!UTF8Name.empty())
            OutStream->WriteBuffer(UTF8Name.data(), static_cast<std::int64_t>(UTF8Name.size()));
    };
    auto writeHeader = [&]() {
        if (HPtr && HSize > 0) OutStream->WriteBuffer(HPtr, HSize);
    };

    if (!InStream) {
        // A folder entry.
        rec.EncryptionMethodRec = emNone;
        Crc32Val = CRC_MASK;
        fGlobalCompressType = 0;
        LastEntryMethod = cmStore;
        FillHeaderData(0, 0);
        writeHeader();
        writeName();
        Write64BitHdr(OutStream, pCBFI, 0);
        WEI(OutStream, 0);
        RefreshHeader(Index, HeadInfo.Attr, pHeaderObj);
        return !GetCancel();
    }

    TCompressMethod method;
    std::uint8_t level;
    ChooseMethod(ActualFileName, method, level);
    static constexpr TCompressMethodState kWritable{cmStore, cmDeflate, cmBz2,    cmPPMd,
                                                    cmLZMA,  cmXZ,      cmWavPack};
    if (!kWritable.Contains(method)) {
        RaiseErrorStr(fFileName, "", fArchiveFile, kErrUnsupportedMethod);
        return false;
    }

    TTempFileGuard xzFile;
    std::unique_ptr<TFileStream32> xzStream;
    TMStream32* source = InStream;
    const std::int64_t rawSize = MyPackedFileSize;
    if (method == cmXZ && rawSize > 0) {
        std::uint32_t crc = CRC_MASK;
        TCrcTap tap(*InStream, &crc);
        std::vector<std::uint8_t> buf(kCopyBufSize);
        std::int64_t total = 0;
        for (std::int64_t got; (got = tap.Read(buf.data(), kCopyBufSize)) > 0;)
            total += got;
        InStream->SetPosition(0);
        myxzcrc = crc;
        myxzsize = total;
        UseXZ = true;
        xzFile.Name = MakeTempFile(PrivateTempDir(), "QX");
        if (xzFile.Name.empty()) return false;
        const std::string named = xzFile.Name + ".xz";
        if (link(xzFile.Name.c_str(), named.c_str()) == 0) {
            unlink(xzFile.Name.c_str());
            xzFile.Name = named;
        }
        if (!WriteXzSource(ActualFileName, xzFile.Name)) return false;
        xzStream = std::make_unique<TFileStream32>(xzFile.Name, fmOpenRead | fmShareDenyNone);
        if (xzStream->Handle() < 0) {
            RaiseErrorStr(xzFile.Name, "", fArchiveFile, kErrOpen);
            return false;
        }
        source = xzStream.get();
        MyPackedFileSize = xzStream->MyGetSize();
        method = cmStore;
        level = 0;
        setxz = true;
    }

    if (rawSize == 0) {
        method = cmStore;
        level = 0;
        rec.EncryptionMethodRec = emNone;
    }
    const TEncryptionMethod enc = rec.EncryptionMethodRec;
    const bool encrypt = IsEncrypted(enc);
    const bool aes = enc >= emAes1_128 && enc <= emAes2_256;
    const bool ae2 = enc >= emAes2_128 && enc <= emAes2_256;
    const bool strong = enc >= emPkAes1_128 && enc <= empkrc4;
    const bool unit = aes || strong;
    // A unit for this entry (again for a new attempt: AES then takes a new salt). Its ciphers
    // come from the crypto library, opened here the first time: without it there is no unit.
    auto startUnit = [&](bool again) {
        if (!(again && aes)) fAesError = false;
        return platform::LibCryptoAvailable() &&
               EncryptionSlot().StartEncryption(enc, fPassword, rec.packedSize, *this, again);
    };
    auto methodId = [&](TCompressMethod m) { return setxz ? std::uint16_t{95} : MethodId(m); };
    fGlobalCompressType = methodId(method);
    UnpackedSize = rec.UnpackedSize = UseXZ ? myxzsize : MyPackedFileSize;

    const std::int64_t headerPos = OutStream->Position();
    writeHeader();
    rec.Aes_ExtraField = TAesHeader{};
    writeName();
    const std::int64_t nameEnd = OutStream->Position();
    unsigned char aesField[TAesHeader::kSize];
    auto fillAesField = [&]() {
        rec.Aes_ExtraField.ExtendedFieldHdr.HeadId = kZipExtraAes;
        rec.Aes_ExtraField.ExtendedFieldHdr.HeadSize = 7;
        rec.Aes_ExtraField.VendorVersion = 2;
        rec.Aes_ExtraField.VendorID = kZipAesVendor;
        rec.Aes_ExtraField.CompressType = fGlobalCompressType;
        rec.Aes_ExtraField.Write(aesField);
    };
    std::uint32_t startCrc = CRC_MASK;
    if (aes) rec.Aes_ExtraField.Strength = static_cast<std::uint8_t>(static_cast<int>(enc) % 3 + 1);
    if (ae2) {
        fillAesField();
        OutStream->WriteBuffer(aesField, TAesHeader::kSize);
    }
    if (enc == emZip_V2) {
        if (UseXZ) {
            startCrc = myxzcrc;
        } else {
            TCrcTap tap(*source, &startCrc);
            std::vector<std::uint8_t> buf(kCopyBufSize);
            while (!GetCancel() && tap.Read(buf.data(), kCopyBufSize) > 0) {
            }
            source->SetPosition(0);
            if (GetCancel()) return false;
        }
        nbkEncryptHead(TraditionalPasswordBytes(fPassword), 0, startCrc ^ CRC_MASK, fEncryptHeader);
        fSavedDataKeys = WorkingDataKeys();
    }
    Write64BitHdr(OutStream, pCBFI, 0);
    WEI(OutStream, 0);
    myextrasize = OutStream->Position() - nameEnd;
    const std::int64_t dataStart = OutStream->Position();

    if (unit && !startUnit(false)) {
        RaiseErrorStr(fFileName, "", fArchiveFile, kErrUnsupportedEncryption);
        return false;
    }
    if (enc == emZip_V2) OutStream->WriteBuffer(fEncryptHeader.data(), kEncryptHeadLen);

    const std::int64_t progressStart = ProgressPosUnpacked;
    bool ok = false;
    for (;;) {
        ProgressPosUnpacked = progressStart;
        fGlobalCompressType = methodId(method);
        const std::int64_t noted = OutStream->Position();
        fAttemptBytes = 0;
        // A method the codec library cannot do (the library is missing) fails the entry; it
        // is not stored in its place.
        if (method != cmStore && (!EntryCodec || !EntryCodec->MethodAvailable(method))) {
            RaiseErrorStr(fFileName, kCodecLibraryName, fArchiveFile, kErrUnsupportedMethod);
            ok = false;
            break;
        }
        ok = WriteEntryData(source, OutStream, method, level, encrypt, enc, startCrc);
        if (fArchiveWriteFailed) throw EWriteError("the new archive cannot be written");
        if (GetCancel()) {
            ok = false;
            break;
        }
        // Compressed data that is not smaller than the source is replaced by the source itself.
        const bool shrank = method == cmStore || fAttemptBytes < MyPackedFileSize;
        if (ok && shrank && (OutStream->Position() > noted || MyPackedFileSize == 0)) break;
        TCompressMethod next = cmStore;
        if (ok && !shrank) {
            level = 0;
        } else {
            next = NextMethod(method, level);
            if (next == method) {
                ok = false;
                break;
            }
        }
        method = next;
        // Again from the start of the entry's data, with the cipher as it stood there.
        OutStream->SetSize(dataStart);
        OutStream->SetPosition(dataStart);
        if (enc == emZip_V2) {
            WorkingDataKeys() = fSavedDataKeys;
            OutStream->WriteBuffer(fEncryptHeader.data(), kEncryptHeadLen);
        } else if (unit && !startUnit(true)) {
            ok = false;
            break;
        }
        source->SetPosition(0);
    }
    LastEntryMethod = setxz ? cmXZ : method;
    if (unit) {
        std::vector<std::uint8_t> last;
        if (!EncryptionSlot().FinishInto(last)) ok = false;
        const auto n = static_cast<std::int64_t>(last.size());
        if (ok && n > 0) OutStream->WriteBuffer(last.data(), n);
    }
    if (setxz) {
        fGlobalCompressType = 95;
        Crc32Val = myxzcrc;
    } else {
        fGlobalCompressType = methodId(method);
    }
    const std::int64_t packed = OutStream->Position() - dataStart;
    FillHeaderData(packed, UseXZ ? myxzsize : MyPackedFileSize);
    rec.packedSize = packed;
    rec.HighPackedSize = static_cast<std::uint16_t>(packed / 4294967295LL);
    OutStream->SetPosition(headerPos);
    writeHeader();
    writeName();
    if (ae2) {
        fillAesField();
        OutStream->WriteBuffer(aesField, TAesHeader::kSize);
    }
    Write64BitHdr(OutStream, pCBFI, 0);
    OutStream->Seek(0, soFromEnd);
    ok = ok && !GetCancel();
    if (ok) RefreshHeader(Index, HeadInfo.Attr, pHeaderObj);
    return ok;
}

} // namespace kv
