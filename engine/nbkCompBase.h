// The writer base: one run that creates, updates, moves into or prunes an archive.
//
// TCompressClass resolves the files to add (the directory scanner, or the FileSpec lines one
// by one), decides per entry what happens (add, copy unchanged, leave out, copy renamed),
// writes every entry into a new temporary archive through the format's hooks and the
// per-file compressor, and only then puts the new archive in the place of the target.
//
// Commit rule: the temporary archive replaces the target only when the whole run ended
// without an exception, was not cancelled, wrote or deleted at least one entry and the
// format's doCleanUp succeeded; in every other case it is erased and the old archive stays
// byte for byte. The sources of a move are deleted only after that commit succeeded. A source
// that cannot be read leaves its entry out; a write the new archive does not take (a full
// disk) ends the run, reported once with the archive's name (25160 disk full, else 25136).
//
// Entry data: the per-file compressor chooses the method (optimized mode by extension),
// falls back to the next method when one fails (WavPack -> deflate or LZMA, LZMA -> deflate,
// deflate/bzip2/PPMd -> store), stores an entry whose compressed form is not smaller than the
// source, and encrypts with the traditional cipher or a WinZip AES unit.
// Codecs are reached through IEntryCodec and XZ entry data through IXzFileWriter, whose
// temporary file lives in the private temporary folder and is deleted in every case.
// Traditional passwords are keyed with their ANSI bytes only when that form is exact, else
// with their UTF-8 bytes (see TraditionalPasswordBytes).
//
// Names: stored names use '/' and are compared exactly (README and Readme are two entries),
// in their stored form (a '\' in a file's name is a '/' there): a second file of a name already
// taken in the run is refused by its path (25245). A FileSpec line naming a single file that
// is not there is reported by its name (25192); a delete mask that meets no entry likewise
// (25272).
// There are no drives or UNC names here, so sdAbsoluteNoDrv keeps the full path and
// sdAbsoluteNoRoot drops only the leading '/'.
//
// Every exception raised inside a run is absorbed: a writer reports failures through
// OnError, and Compress answers the count of entries written (deleted for swDelete).
#pragma once

#include "engine/nbkAhead.h"
#include "engine/nbkBase.h"
#include "engine/nbkFileScan.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace kv {

class IXzFileWriter;

// The entry list of one run: parallel lists indexed by entry.
class TCompressHeaderObj : public THeaderObj {
public:
    // FileList (of THeaderObj): an old entry's stored name; a new entry's source path until
    // it is written, its stored name afterwards. Header: a copy of each entry's format header.
    std::vector<std::string> UtfFileList;
    std::vector<std::string> FileListNew;
    std::vector<std::uint16_t> RootDirLen;
    std::vector<TCompressFileInfo> DataLocation;
    std::vector<TAge> Age;
    bool FileCommentChanged = false;

    void Init();
    // Appends to every list; the header copy holds HeadSize bytes of pHeader (none when
    // HeadSize is 0 or pHeader null).
    bool AddItem(TAge age, const TCompressFileInfo& InRec, std::int32_t HeadSize, std::uint16_t RootLength,
                 const void* pHeader, const std::string& FileName, const std::string& UTF8Name);
    TCompressFileInfo& FileLocationData(std::int32_t Index);
    void CLEAR_LIST();
    void DONE() { CLEAR_LIST(); }
};

// What one compression attempt hands the codec: the method, the level index (0-4, the
// ordinal of the deflate level) and the source from its current position. Every output
// block goes to Sink, which answers false when the block could not be written. The
// answer is false when the method failed or is not available (the caller then falls back).
class IEntryCodec {
public:
    virtual ~IEntryCodec() = default;
    virtual bool CompressEntry(TCompressMethod Method, std::uint8_t Level, TMStream32& In,
                               std::int64_t InSize,
                               const std::function<bool(const std::uint8_t*, std::int32_t)>& Sink,
                               const std::function<void(std::int64_t)>& Progress, const bool* Cancel) = 0;
    // Whether CompressEntry may run on several threads at once from now on (the writer then
    // compresses entries ahead on a pool). A codec that cannot answers false.
    virtual bool PrepareConcurrentCalls() { return false; }
    // Whether Method can be coded at all (the library that does it is there). An entry whose
    // method is not available fails with 25326 instead of falling back to a method that is:
    // the archive would silently hold other data than asked for.
    virtual bool MethodAvailable(TCompressMethod) { return true; }
};
// The codec library of the program folder, run on the calling thread (one entry at a time).
std::unique_ptr<IEntryCodec> CreateCodecLibraryEntryCodec();

using TOnCreateDirectory =
    std::function<void(TObject* Sender, const std::string& Directory, bool CreateDirectory)>;
using TOnNonWriteableArchive =
    std::function<void(TObject* Sender, const std::string& ArchiveFile, bool& WriteToFile)>;
using TOnReplaceFile =
    std::function<void(TObject* Sender, const std::string& FileName, const std::string& NewFileName,
                       TDateTime Date, TDateTime NewDate, std::int64_t FileSize, std::int64_t NewFileSize,
                       std::uint32_t Attr, std::uint32_t NewAttr, bool& Replace)>;
using TOnRenameDupeFile =
    std::function<void(TObject* Sender, const std::string& FileName, std::string& NewFileName, bool& Rename)>;
using TOnDeleteFile = std::function<void(TObject* Sender, const std::string& FileName, std::int32_t Count,
                                         std::int32_t MaxCount)>;

class TCompressClass : public TZipCommon {
public:
    TCompressClass();
    ~TCompressClass() override;

    // --- properties --------------------------------------------------------------
    TSwitch Switch = swAdd;
    bool ScanDiskForFiles = true;
    TRelativeDir RelativeDir = byItem;
    TVssMode VssMode = vsmNone;
    std::string VssExt;
    bool WriteDirectly = false;
    bool StoreEmptySubDirs = false;
    bool VerifyBeforeDelete = false;
    std::string RootDir;
    std::string CommonRootDir;
    std::string DefaultExt() const { return fDefaultExt; }
    void SetDefaultExt(const std::string& Ext);
    std::string MasterExt;
    // Empty: the current folder; a '/' is appended.
    void SetRootDir(const std::string& Dir);
    TStringList ExcludeExts;
    std::int32_t FilesCompressed = 0;
    std::int32_t FilesDeleted = 0;
    std::int64_t OrginalFileCount = 0;
    bool isNewArchive = false;
    bool CopySuccess = false;
    // Set by the format's doCleanUp when it wrote the new archive itself (a set spanned onto
    // removable disks): the temporary archive is then discarded instead of committed.
    bool ArchiveWrittenElsewhere = false;
    // The sources a move deletes after its commit (one per run).
    TStringList FilesToDeleteList;
    std::int32_t HeadSize = 0;
    THeaderInfo HeadInfo;
    TCompressFileInfo CBFInew;
    // The mode (st_mode) of the current entry's source; 0 when it could not be read.
    std::uint32_t SourceMode = 0;
    // The method that actually wrote the last entry (after fallbacks) and its ZIP id.
    TCompressMethod LastEntryMethod = cmStore;
    std::uint16_t fGlobalCompressType = 0;

    // --- events -----------------------------------------------------------------
    TOnCreateDirectory OnCreateDirectory;
    TOnNonWriteableArchive OnNonWriteableArchive;
    TOnReplaceFile OnReplaceFile;
    TOnRenameDupeFile OnRenameDupeFile;
    TOnDeleteFile OnDeleteFile;
    TOnScanFileEvent OnFileScanStatus;
    TOnRecurseDir OnRecurseDir;

    // --- seams --------------------------------------------------------------------
    // The codec that compresses entry data (the codec library unless replaced).
    std::unique_ptr<IEntryCodec> EntryCodec;
    // The writer of XZ entry data: the 7-Zip library when it loads, else liblzma (unless
    // replaced).
    std::unique_ptr<IXzFileWriter> XzWriter;

    // --- the run --------------------------------------------------------------------
    // Answers the entries written (deleted for swDelete); 0 when cancelled or failed.
    virtual std::int32_t Compress();
    void SetArchiveFile(const std::string& name) override;
    // Forms the stored name of a source path: fFileName := FormatFileName(Path, RootDir).
    void SetFilename(const std::string& name) override;
    std::string FormatFileName(const std::string& Path, const std::string& Dir) const;
    std::string GetDefaultDir() const;
    bool SetDefaultValues();

    // --- the format's hooks ----------------------------------------------------------
    virtual void _Compress(TCompressHeaderObj* pHeaderObj);
    virtual void DecypherHeader(const std::string& /*FileName*/) {}
    virtual void doPCopy(TMStream32* /*ArcFile*/, TMStream32* /*TempFile*/,
                         TCompressHeaderObj* /*pHeaderObj*/, std::int32_t /*Index*/) {}
    virtual void RefreshHeader(std::int32_t /*Index*/, std::uint32_t /*ExtAttr*/,
                               TCompressHeaderObj* /*pHeaderObj*/) {}
    virtual void InitializeHeader(TCompressFileInfo* /*pCBFI*/) {}
    virtual void FillHeaderData(std::int64_t /*PackedSize*/, std::int64_t /*UnpackedSize*/) {}
    virtual void SetHeaderInfo(void* /*pHeader*/, const THeaderInfo& /*HeaderInfo*/) {}
    virtual void WriteZeroByteZipHeader(TMStream32* /*TempStream*/) {}
    virtual void doOnEnd() {}
    virtual std::int32_t GetHeadSize();
    // Packs entry Index: ActualFileName, RootDir, the begin decision, then AddFileProc. A
    // format's override prepares HPtr and HSize first; it keeps the encryption method the user
    // chose on every kind of drive (removable ones included).
    virtual void PackFile(TMStream32* OutStream, std::int32_t Index, bool& Result,
                          TCompressHeaderObj* pHeaderObj);
    // The source of entry Index for PackFile, or "" when there is none to pack: Result is true
    // for an empty slot, false when the source is the run's own temporary archive.
    std::string PackSource(std::int32_t Index, bool& Result, TCompressHeaderObj* pHeaderObj) const;
    // The start of every PackFile: ActualFileName and RootDir of entry Index, then the begin
    // decision (false: the entry is skipped); a name changed by the handler becomes fFileName.
    bool BeginPackEntry(const std::string& source, std::int32_t Index, TCompressHeaderObj* pHeaderObj);
    virtual void Write64BitHdr(TMStream32* /*Stream*/, TCompressFileInfo* /*pCBFI*/, int /*HType*/) {}
    virtual bool AddFileProc(TMStream32* OutStream, std::int32_t Index, TCompressHeaderObj* pHeaderObj);
    virtual bool AddFileProc(TMStream32* InStream, TMStream32* OutStream, TCompressHeaderObj* pHeaderObj,
                             std::int32_t Index);
    // swRead: reads the next header of the old archive (Stream is past it afterwards).
    virtual bool ReadHeader(TMStream32* /*Stream*/, std::string& /*FileName*/, int /*HeadType*/) {
        return false;
    }
    virtual void ArcToList(TMStream32* /*Stream*/, TCompressHeaderObj* /*pHeaderObj*/) {}
    virtual void CommentObjDone(bool Save);
    virtual bool CommentsChanged() { return false; }
    virtual void doFinish(TCompressHeaderObj* /*pHeaderObj*/) {}
    virtual void ExecuteCompression(TMStream32* ArcFile, TMStream32* TempFile,
                                    TCompressHeaderObj* pHeaderObj);
    virtual void GetFileComment(std::int32_t /*Index*/, const std::string& /*FileName*/) {}
    virtual std::int32_t GetLocalHeaderSize() { return 0; }
    virtual void CommentObjInit();
    virtual bool doCleanUp(TMStream32* /*ArcFile*/, TMStream32* /*TempFile*/,
                           TCompressHeaderObj* /*pHeaderObj*/) {
        return true;
    }
    virtual std::uint8_t* GetHeadPtr();
    virtual void GetHeaderInfo(const void* /*pHeader*/, TCompressFileInfo* /*pCBFI*/,
                               THeaderInfo& /*HeaderInfo*/) {}
    virtual std::int64_t GetTotalRecordSize(TMStream32* /*ArcFile*/, TMStream32* /*TempFile*/,
                                            const void* /*pHeader*/) {
        return 0;
    }
    virtual void SetFileComment(std::int32_t Index, const std::string& Comment, std::int32_t CommentLen);
    // The stored name of an old entry as the format keeps it, for comparing with new items.
    virtual std::string StoredNameOf(TCompressHeaderObj* pHeaderObj, std::int32_t Index);
    // Whether the format stores a name as the bytes it is given (TAR); the others keep names as
    // text and refuse a name that is not UTF-8.
    virtual bool NamesAreBytes() const { return false; }

    // --- per-entry services ---------------------------------------------------------
    bool HandleNonWriteableFile(const std::string& FileName);
    bool DoUpdateFilesList(TObject* Sender, const std::string& Dir, void* pHeaderObj,
                           const TFindData& FindData);
    void FileInArchive(const std::string& DiskFilename, const TFindData& FindData,
                       TCompressHeaderObj* pHeaderObj);
    void CopyCompressedData(TMStream32* ArcFile, TMStream32* TempFile, TCompressHeaderObj* pHeaderObj,
                            std::int32_t Index);
    // The method and level index the per-file compressor starts with for Source.
    void ChooseMethod(const std::string& Source, TCompressMethod& Method, std::uint8_t& Level) const;
    // The method the fallback chain tries after Method failed (cmStore after store: none).
    TCompressMethod NextMethod(TCompressMethod Method, std::uint8_t& Level) const;
    static std::uint16_t MethodId(TCompressMethod Method);

    // --- values of the current entry and the archives of a run -------------------------
    std::uint8_t* HPtr = nullptr;
    std::int32_t HSize = 0;
    std::int64_t MyPackedFileSize = 0;
    std::int64_t myextrasize = 0;
    bool setxz = false;
    bool UseXZ = false;
    std::int64_t myxzsize = 0;
    std::uint32_t myxzcrc = 0;
    std::unique_ptr<TMStream32> fOldArchive;
    std::int64_t fOldArchiveLength = 0;
    TTempFileStream* fTempArchive = nullptr;

protected:
    // The format stores symbolic links as links: a listed link is taken as an entry (the
    // writer decides what it stores), not refused as a missing file.
    bool fStoresLinks = false;
    void doFileScan(TMStream32* ArcFile, TMStream32* TempFile, TCompressHeaderObj* pHeaderObj);
    void DeleteMovedSources(TCompressHeaderObj* pHeaderObj);
    bool FreeSpaceCheck(TMStream32* TempFile);
    // Copies Size bytes of the old archive from From to the end of the new one (a span of
    // kept entries). A short read reports 25236, a short write the archive's write failure;
    // both raise.
    void CopySpan(TMStream32& ArcFile, std::int64_t From, std::int64_t Size, TMStream32* TempFile);
    // Notes that writing the new archive failed (keeping errno of the first failure).
    void NoteArchiveWriteFailure();
    // Reports the failure to write the new archive: 25160 (disk full) or 25136, with the
    // archive's name.
    void ReportArchiveWriteFailure();
    bool WriteEntryData(TMStream32* InStream, TMStream32* OutStream, TCompressMethod Method,
                        std::uint8_t Level, bool Encrypt, TEncryptionMethod EncMethod,
                        std::uint32_t StartCrc);
    bool WriteOut(TMStream32* OutStream, const std::uint8_t* Buf, std::int32_t Count, bool Encrypt,
                  TEncryptionMethod EncMethod);
    bool WriteXzSource(const std::string& Source, std::string& XzFile);
    // While the per-entry loop runs (ZIP and TAR writers), entries put together in memory wait here
    // and reach the new archive in large writes. ArchiveEnd: where the next entry starts when
    // OutStream is the new archive (-1 when entries do not wait). AppendEntry keeps an entry's
    // bytes (false: they do not wait; write them). WriteAppends writes what waits (EWriteError
    // when the archive does not take it); it runs before anything else writes to the archive.
    std::int64_t ArchiveEnd(TMStream32* OutStream) const;
    bool AppendEntry(TMStream32* OutStream, const std::vector<std::uint8_t>& Bytes);
    bool AppendEntry(TMStream32* OutStream, const void* Bytes, std::size_t Count);
    void WriteAppends();

    std::string fDefaultExt;
    bool fAddMark = false;
    std::uint32_t fNewestDate = 0;
    std::int32_t fMarkedForDelete = 0;
    std::string fEncryptHeader;
    // Where each stored name of the run's list is ('\\' taken as '/'), built when the first
    // file is looked up.
    std::unordered_map<std::string, std::int32_t> fStoredIndex;
    bool fStoredIndexBuilt = false;
    // A write to the new archive failed (the first failure's errno): the run ends.
    bool fArchiveWriteFailed = false;
    int fArchiveWriteErrno = 0;
    // Bytes of entry data (before encryption) one compression attempt handed on.
    std::int64_t fAttemptBytes = 0;
    TSeedKeyRecord fSavedDataKeys;
    bool fAppending = false;
    std::int64_t fAppendEnd = 0;
    std::vector<std::uint8_t> fAppends;

private:
    // An entry's source read ahead on the pool (Read: opened and read whole, with its mode
    // and bytes) and, for a deflate entry, compressed: the codec's reads and writes in their
    // order (a read of n bytes as -(n + 1), a write of n bytes as n), its output and the CRC
    // register of what it read (Ok).
    struct TPackedAhead {
        bool Read = false;
        bool Ok = false;
        std::int64_t Size = 0;
        std::uint32_t Mode = 0;
        std::uint32_t Crc = 0;
        std::vector<std::uint8_t> Source;
        std::vector<std::int32_t> Ops;
        std::vector<std::uint8_t> Output;
    };
    struct TPackJob {
        std::int32_t Index = 0;
        std::uint8_t Level = 0;
        bool Deflate = false;
        std::int64_t Size = 0;
    };
    // Starts the pool over the run's new files small enough for one piece of the codec
    // (larger ones use the codec's own threads); nothing with a codec that cannot run on
    // several threads.
    void StartPackAhead(TCompressHeaderObj* pHeaderObj);
    // Takes entry Index's result from the pool into fAhead (none when the pool has no job
    // for it).
    void TakeAhead(std::int32_t Index);
    // The current entry's data from the pool, handed on as the codec would have handed it;
    // false when the pool has none for this attempt (the codec then runs here).
    bool WritePackedAhead(TMStream32* InStream, TMStream32* OutStream, TCompressMethod Method,
                          std::uint8_t Level, bool Encrypt, TEncryptionMethod EncMethod,
                          std::uint32_t StartCrc, bool& Result);
    std::vector<TPackJob> fPackJobs;
    std::size_t fPackCursor = 0;
    std::unique_ptr<TAheadRunner<TPackedAhead>> fPackAhead;
    // The result of the entry being written (its source bytes are read from here).
    std::optional<TPackedAhead> fAhead;
    std::int32_t fAheadIndex = -1;
    // The entry AddFileProc writes.
    std::int32_t fPackIndex = -1;
};

// Only publishes properties; the format writers derive from it.
class TCompBase : public TCompressClass {};

} // namespace kv
