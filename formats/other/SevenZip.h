// TSevenZip: the component through which the program reads and writes every format the
// outside 7-Zip library handles (7z and its volumes and self-extracting files, XZ, LZMA,
// WIM, CPIO, RPM, DEB, CHM, DMG, XAR, HFS, NTFS, FAT, VHD, MBR, ISO, UDF, MSI, NSIS, TAR,
// GZip, bzip2, Z, LHA).
//
// It is a plain component: no engine events and no numbered engine errors. Failures come
// back as results, ErrorCode/ErrorMessage and the count of failed items in `error`.
//
// Reading: OpenArchive makes the library's handler for the format that the name chose,
// hands it a TInFileStream and leaves the handler in `archive` for listing; Extract and
// Test open and close the archive themselves. Every extracted name goes through the
// safe-path routine: names that are absolute or climb out of the target are refused (the
// item counts as failed) and the rest is extracted.
//
// Writing (SevenZipUpdate.cpp): Compress, DeleteFiles and RenameFile share Update, which
// writes a new archive directly, or an updated one into a temporary archive that replaces
// the old one by rename only once it is complete.
//
// One operation at a time per process: the running component is `ME`; an operation that
// starts while another component's runs fails at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "formats/nbkFormatEntry.h"
#include "formats/nbkSevenZipIds.h"
#include "formats/other/FileStreams.h"
#include "platform/SevenZipLib.h"

namespace kv {

enum class TOperationMode { COMPRESS_MODE, EXTRACT_MODE, DELETE_MODE, RENAME_MODE };
enum class TSStoredDirNames { ssdNone, ssdAbsolute, ssdAbsoluteNoDrv, ssdAbsoluteNoRoot, ssdRelative };

class TSevenZip;

using TProgressEvent = std::function<void(TSevenZip* Sender, std::uint8_t FileProgress,
                                          std::uint8_t TotalProgress, bool& Cancel)>;
using TBeginEvent = std::function<void(TSevenZip* Sender, std::uint8_t Mode, const std::string& FileName,
                                       const std::string& DestinationFileName, bool& Proceed)>;
using TEndEvent = std::function<void(TSevenZip* Sender, const std::string& FileName, std::uint8_t Result)>;
using TOnPasswordEvent =
    std::function<void(TSevenZip* Sender, const std::string& FileName, std::string& Password)>;

// The result OnEnd reports for an item whose output could not be written (a folder that
// cannot be written, a full disk, a hard link whose file is not extracted).
inline constexpr std::uint8_t kResultNotWritten = 255;

// Why an item failed, in words, for an OnEnd result (the library's operation results, and
// kResultNotWritten with the reason the component gave in ItemFailure).
std::string SevenZipResultText(std::int32_t result);

// One listed item, read through `archive`.
struct TSevenZipItem {
    std::string Path; // '/' separated, as the library gives it
    bool IsFolder = false;
    std::uint64_t Size = 0;
    std::uint64_t PackedSize = 0;
    std::uint32_t Attributes = 0;
    std::int64_t ModTime = 0; // seconds since 1970, UTC; 0 when missing
    std::uint32_t CRC = 0;
    bool HasCRC = false;
    bool Encrypted = false;
    std::string Method;
};

class TSevenZip : public IStreamOwner {
public:
    TSevenZip();
    virtual ~TSevenZip();
    TSevenZip(const TSevenZip&) = delete;
    TSevenZip& operator=(const TSevenZip&) = delete;

    // --- properties
    const std::string& Filename() const { return fFilename; }
    void SetFileName(const std::string& X);
    std::int64_t SpanSize = 0;
    std::vector<std::string> FileSpec;
    std::vector<std::string> CustomParams;
    TVssMode VssMode = vsmNone;
    std::string TempDir;
    std::string VssExt;
    std::int32_t ArcType() const { return FArcType; }
    void SetArcType(std::int32_t t) { FArcType = t; }
    bool CanUac() const { return fcanuac; }
    void SetCanUac(bool v) { fcanuac = v; }
    std::string ExtractBaseDir;
    // When set, Extract hands the data of the files it extracts to this instead of writing
    // them below ExtractBaseDir (an answer of false fails the item).
    std::function<bool(const std::uint8_t* Data, std::size_t Count)> OutputSink;
    std::string RelativeBaseDir;
    std::uint8_t CompressionLevel = 0;
    bool Rar5 = false;
    bool IsOpen() const { return fIsOpen; }
    bool OldSolid() const { return FOldSolid; }
    bool Solid() const { return FSolid; }
    void SetSolid(bool v) { FSolid = v; }
    bool PPMD = false;
    bool LZMA2 = false;
    bool Optimized = false;
    std::string Password;
    bool EncryptFilenames = false;
    // Folder of the library; the program folder by default. Empty: the program folder and
    // the package's folder are tried.
    std::string DLLDir;
    std::string RarPath;
    std::string CRarParam[6] = {"-m0", "-m1", "-m2", "-m3", "-m4", "-m5"};
    bool UseFolderNames = false;
    TSStoredDirNames StoredDirNames = TSStoredDirNames::ssdNone;
    // Whether symbolic links named in FileSpec are added (as the file or folder they point
    // to; a folder is never entered). Off: links are left out and named in Notes.
    bool AddLinks = false;

    TProgressEvent OnProgress;
    TBeginEvent OnBegin;
    TEndEvent OnEnd;
    TOnPasswordEvent OnPassword;

    // --- public fields
    sz::TComPtr<sz::IInArchive> archive;
    std::string FStartDir;
    // Offset and MySize alone mark an XZ stream inside a file (a ZIP's XZ entry); with
    // SetArchiveWindow they mark an archive of its own inside a larger file.
    std::int64_t Offset = 0;
    std::int64_t MySize = 0;
    std::string MyFileName;
    std::int32_t ErrorCode = 0;
    std::string ErrorMessage;
    // What the last Compress, DeleteFiles or RenameFile changed or left out without failing
    // (links not added, "/" and ".." taken off stored names).
    std::vector<std::string> Notes;
    std::int32_t error = 0;
    // The files the last Extract put in place, and why the item OnEnd last reported as not
    // written was not.
    std::int32_t Written = 0;
    std::string ItemFailure;
    bool FCancel = false;
    bool fcanuac = false;
    std::int64_t FTotalFileSize = 0;
    std::int32_t FArcType = 0;
    bool FOldSolid = false;
    bool FSolid = false;
    std::string LastFileName;
    std::int64_t FTotalSize = 0;
    std::int64_t FLastCompleted = 0;

    // --- operations
    // Reads the archive of format Type (sz7z or szZip) that fills Size bytes from Offset of
    // the file, not the file as a whole (a self-extractor's archive behind its program); its
    // items keep their own names. Set after SetFileName; Offset 0 reads the whole file.
    void SetArchiveWindow(std::int32_t type, std::int64_t offset, std::int64_t size);
    bool ArchiveWindow() const { return fWindow; }
    bool OpenArchive(bool useexist);
    void Close();
    std::int32_t Extract();
    void Test();
    bool IsSFXArchive(const std::string& filename);
    void CLOSEDLL();
    bool CheckWildCard(const std::string& FileName) const;
    bool Compress();
    bool DeleteFiles();
    bool RenameFile(const std::string& oldName, const std::string& newName);

    // Listing helpers over `archive`.
    std::uint32_t ItemCount() const;
    bool GetItem(std::uint32_t index, TSevenZipItem& item) const;

    // Why the library could not be used, after an operation answered false for it.
    std::string LibraryError() const { return fLibraryError; }

    // --- IStreamOwner
    bool StreamCancelled() const override { return FCancel; }
    void StreamCancel() override { FCancel = true; }
    void StreamVolumeEvent(std::uint8_t mode, const std::string& fileName) override;

    // Used by the callbacks (they live in this unit's implementation files).
    TOperationMode OperationMode = TOperationMode::EXTRACT_MODE;
    std::string fRenameOld, fRenameNew;
    sz::GUID FArcGuid{};
    std::uint32_t OldItems = 0;
    std::vector<std::uint32_t> OldItemsList;
    std::int64_t BaseValue = 0;
    std::int64_t AlreadyCompressed = 0;
    std::int64_t StageTotalSize = 0;
    std::uint8_t Progress = 0;
    std::int64_t FCurFileSize = 0;
    std::int64_t FCurrentDate = 0; // nanoseconds since 1970 of the item being extracted
    bool fHasCurrentDate = false;
    std::string FCurFileName;
    std::string fCurFileName2;
    std::uint32_t fattr = 0;
    std::int32_t fPosixMode = -1; // the item's POSIX mode, -1 when the archive has none
    bool CopyAllItems = false;
    sz::TComPtr<TOutFileStream> OFS;
    sz::TComPtr<TInFileStream> IFS;
    bool SingleFile = false;
    bool fInOptimized = false;
    bool fWriteAnew = false;
    bool fCompressHeaders = true;
    // The password the open callback handed to the library for this component's archive (a
    // delete from an archive with encrypted names keeps them encrypted with it).
    std::string fEncFileNames;
    // The password of the running update: Password, or for such a delete the archive's own.
    std::string fOperationPassword;
    bool fStripNoted = false;

    // Whether a rename changes item Index's path.
    bool RenamesItem(std::uint32_t index) const;
    // Raises OnProgress for the optimized passes (between passes and every 512 items).
    void UpdateProgress();
    // The name entry I of FileSpec is stored under (trailing '/' removed first).
    std::string StoredName(const std::string& path);

private:
    friend class TOperationGuard;
    // Readies an extraction or a test: false (ErrorCode, error and ErrorMessage set) while
    // another operation runs (Busy), else the state of the last run is cleared.
    bool StartExtracting(bool Busy);
    bool MakeHandler();
    // The format the file's content shows (the engine's recognition, then the signatures of
    // formats only the library reads), when it has a handler other than the one tried.
    bool RecognisedHandler(std::int32_t& type, std::uint8_t& handler) const;
    bool Update();
    bool PerformCompression(std::uint32_t numItems);
    // Decides each FileSpec entry by the file system (a folder gets its trailing '/'), leaves
    // out, with a report by name, what cannot be read or stored; false when two files would
    // be stored under one name (the run stops).
    bool PrepareSources();
    // Puts the new volumes OutName.001 .. Volumes in place of Target's set as one step: all
    // beside the target first, then the old volumes moved aside, the new ones renamed in, the
    // old ones deleted; a failure before the last step puts the old set back.
    bool ReplaceVolumeSet(const std::string& outName, std::uint32_t volumes, const std::string& target);

    bool SetParameters(sz::IOutArchive* out);
    void Fail(int code, const std::string& text);

    std::string fFilename;
    bool fWindow = false;
    bool fIsOpen = false;
    std::string fLibraryError;
    int fDepth = 0;
};

// The component running the current operation; null when none runs.
extern std::atomic<TSevenZip*> ME;

// Whether the program lists and extracts files named with Ext (with its dot, any case) through
// this component by the name alone: the format rows' SevenZipByName (formats/nbkFormatView.h).
bool issevenzipext(const std::string& ext);
// A name's folder part must begin with the mask's; "*" and "?" as usual; a mask ending in
// '/' takes the folder and everything below it.
bool FilenameMatchesMask(const std::string& name, const std::string& mask);
bool StringMatchesMask(const std::string& text, const std::string& mask);
// The name without a leading root: "/data/a.txt" gives "data/a.txt".
std::string WideExcludeFileDriveAndRootDir(const std::string& FileName);
std::string AppendDirTail(const std::string& path);
// The optimized 7z mode's passes, 0 = LZMA2, 1 = PPMd, 2 = stored: the weight of each list
// (1000 per file plus its bytes divided by 3, 6 and 1; 0 for an empty list) and the order
// of the passes, lightest first (so empty lists come first and are skipped).
void OptimizedPassOrder(const std::int64_t counts[3], const std::int64_t totals[3], std::int64_t weights[3],
                        int order[3]);

// The items of Archive as the format table's List column gives them; false when the library
// cannot open it.
bool ListSevenZipEntries(const std::string& Archive, std::vector<TFormatEntry>& Entries);

} // namespace kv
