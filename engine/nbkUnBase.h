// The reader base: one extraction run from start to end. TDecompressClass opens the archive,
// resets the counters, raises the begin and end events, prepares the target folder and
// calls the format's _Extract, which walks the entries and uses the per-entry services
// below in this order: selection (CheckWildCard2), doOnBegin, RequestPassword for an
// encrypted entry, Open_OutFile, decoding through the entry data path, CloseAndSetDate,
// doOnEnd (also after a decoding failure).
//
// Output files: a file entry is written under a temporary name in its folder and takes its
// real name only when doOnEnd found it whole (CRC matched, nothing failed, not cancelled);
// otherwise it is removed, so a failed entry never leaves a partial file under its name.
// Files extracted to be run, and the receiving temporary stream, are made exclusively in the
// process's private temporary folder with mode 0600 and removed when their owner ends.
// Modes from an archive keep only 0777 (less the umask); a Windows attribute word changes
// only the write permission (read-only).
//
// Every exception raised inside a run ends it quietly: a reader reports failures through
// OnError only, and the Extract forms answer the count of entries extracted.
#pragma once

#include "engine/nbkBase.h"
#include "platform/SafePath.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kv {

class TElX509Certificate;

using TUnBase_OnFileExists = std::function<void(TObject* Sender, const std::string& FileName,
                                                std::string& NewFileName, TOverwriteMode& OverwriteMode)>;
using TOnGetStream = std::function<void(TObject* Sender, TMStream32* Strm)>;

// One per entry a receiving stream took: where its bytes start and what they are.
class TDecompStreamList {
public:
    static constexpr std::int32_t MemSize = 280;
    std::vector<TStreamHeader> FileList;
    std::int32_t FileCount() const { return static_cast<std::int32_t>(FileList.size()); }

    bool AddItem(const TStreamHeader& Header);
    // Out-of-range indexes answer 0 or empty.
    std::int64_t GetFileOffset(std::int32_t Index) const;
    std::int64_t GetFileSize(std::int32_t Index) const;
    std::string GetFileName(std::int32_t Index) const;
    // A date before 1980-01-01 00:00 (DOS 0x00210000) is answered as that date.
    std::uint32_t GetFileDate(std::int32_t Index) const;
    void ClearList() { FileList.clear(); }
};

// Receives every extracted entry one after another in memory.
class TDecompMemoryStream : public TMemoryStream32, public TDecompStreamList {
public:
    void ClearMemory() {
        ClearList();
        Clear();
    }
};

// Receives every extracted entry one after another in a new temporary file, made
// exclusively (mode 0600) in TempDir when it is given and exists, else in the private
// temporary folder; the file is closed and deleted when the stream ends.
class TDecompTempStream : public THandleStream32, public TDecompStreamList {
public:
    explicit TDecompTempStream(const std::string& TempDir = {});
    ~TDecompTempStream() override;
    TDecompTempStream(const TDecompTempStream&) = delete;
    TDecompTempStream& operator=(const TDecompTempStream&) = delete;

    const std::string& TF() const { return fTF; }
    void ClearMemory() { ClearList(); }

private:
    std::string fTF;
};

// Name-only selection: masks with a '.' are matched against the name with '.' appended when
// it has none. An excluded name raises Sender's OnExcludeFile.
bool CheckWildCard1(TZipCommon* Sender, const std::string& FileName, const TStringList& FileSpec,
                    const TStringList& ExcludeSpec);
// Path-aware selection (the readers' rule).
bool CheckWildCard2(TZipCommon* Sender, const std::string& FileName, const TStringList& FileSpec,
                    bool RecurseDirs, const TStringList& ExcludeSpec);

class TDecompressClass : public TZipCommon {
public:
    TDecompressClass();
    ~TDecompressClass() override;

    // --- the format's hooks ----------------------------------------------------
    // Walks the entries; empty in the base.
    virtual void _Extract(TMStream32*& InStream, TMStream32* OutStream);
    // The walk of a format that lists its entries before it extracts them: the list is built
    // (List answers how many entries it holds), the entries are extracted and the list is
    // dropped again. Failures reach the application through OnError only.
    template <class TEntries, class TList, class TExtract>
    static void ListThenExtract(TEntries& Entries, TList List, TExtract Extract) {
        try {
            Entries.clear();
            if (List() > 0) Extract();
        } catch (...) {
            // reported through OnError where it happened
        }
        Entries.clear();
    }
    // The traditional password check on a 25-byte block whose bytes 12-23 hold the stored
    // encryption header; false in the base.
    virtual bool VerifyPassword(std::uint8_t* Buffer);
    // The entry's CRC check: the running check (Crc16Val for BitSize 16, else Crc32Val)
    // equals CRC as it stands or inverted. Puts a whole file entry in place, removes a
    // failed one, raises OnEnd and reports 25151 on a mismatch.
    virtual bool doOnEnd(std::int32_t BitSize, std::uint32_t CRC);

    // --- properties ------------------------------------------------------------
    TCpuType CpuType = cptAuto;
    bool CreateStoredDirs = false;
    bool RestoreFileAttr = true;
    TUnBase_OnFileExists OnFileExists; // the reader's form, in place of the base's
    TOnGetStream OnGetStream;
    TNotifyEvent OnChangeArchive;

    // --- run state ---------------------------------------------------------------
    bool PasswordAttemptFailed = false;
    std::int32_t FilesToExtract = 0;
    bool IsTarArchive = false;
    std::unique_ptr<TFileStream32> Global_inStream;
    std::int64_t fOffsetEnd = 0;
    // The DOS date-time of the current entry, set by the format reader before Open_OutFile
    // (the receiving streams record it).
    std::uint32_t EntryDosDate = 0;
    // The exact modification time (Unix seconds) of the current entry where its format stores
    // one; CloseAndSetDate sets it in place of the DOS date's and clears it. kNoUnixTime: none.
    static constexpr std::int64_t kNoUnixTime = INT64_MIN;
    std::int64_t EntryUnixTime = kNoUnixTime;
    std::string CommonRootDir;

    // --- runs; each answers the count of entries extracted -----------------------
    std::int32_t Extract();
    // Source is read as the archive (its type must already be known: ArcType).
    std::int32_t ExtractStreamToDisk(TMStream32* Source);
    // One entry into Strm, from the open input stream (or the archive); 25258 without Strm.
    std::int32_t ExtractStreamToStream(const std::string& FileName, TMStream32* Strm);
    std::int32_t ExtractToFileStream(const std::string& FileName, TMStream32* Strm);
    // One entry into memory at P, never more than Capacity bytes; 25258 without P.
    std::int32_t ExtractToPointer(const std::string& FileName, void* P, std::int64_t Capacity);
    // Every selected entry into the stream; 25255 without it.
    std::int32_t ExtractToTempStream(TDecompTempStream* TempStrm);
    std::int32_t ExtractToMemoryStream(TDecompMemoryStream* MemStrm);
    std::int32_t ExtractToSearch();
    std::int32_t ExtractToVerify();
    std::int32_t ExtractToNul();
    // Into the private temporary folder (kept until the reader ends), to be started.
    std::int32_t ExtractToRun();
    // The files ExtractToRun made.
    const TStringList& RunFiles() const { return fRunFiles; }

    bool InitializeArcFile(TMStream32*& InStream);
    void DestroyArcFile(TMStream32*& InStream);
    std::int32_t UnBase_Execute(TMStream32*& InStream, TMStream32* OutStream);
    void Reset();

    // --- per-entry services --------------------------------------------------------
    using TZipCommon::doOnBegin;
    // The begin decision: OnRenameFile and OnBegin, then the overwrite rules for files.
    // BypassReturnTrue: OnBegin only informs, the answer is true and Count stays.
    bool doOnBegin(bool BypassReturnTrue);
    // The password loop for the current entry: the current Password, then Passwords, then up
    // to PasswordAttempts rounds of OnGetPassword. The entry's kind follows its fields: strong
    // encryption (kZipExtraStrong, checked by the strong-encryption unit with UnpackedSize and the local
    // header's CRC), WinZip AES (kZipExtraAes with vendor "AE", by the AES unit for fEncryptionMethod;
    // another vendor is never tried), else the traditional 12-byte header through VerifyPassword. The units
    // become EntryCipherUnit; InFile is left at the entry's data.
    bool RequestPassword(TMStream32* InFile);
    // Opens the output of the current entry by WriteMethod. OutFile is borrowed: the reader
    // owns the streams it opens.
    bool Open_OutFile(TMStream32*& OutFile, const std::string& FileName, const std::string& StoredName);
    // A folder entry's folder (and its parents) under Root, made without following links
    // through the folders the output files keep open (ForceSafeDirectories otherwise).
    bool ForceEntryFolder(const std::string& Root, const std::string& Relative) {
        return fPending.MakeFolder(Root, Relative);
    }
    // Files: date and attributes set on the open file, then closed. Other targets: FileName
    // goes back to the stored name.
    void CloseAndSetDate(TMStream32*& OutFile, const std::string& FileName, std::uint32_t FileAttr,
                         std::uint32_t DosDateTime);
    // Files and run files: closes and frees the stream; streams of the caller: true.
    bool Close_OutFile(TMStream32*& Stream);
    // An entry that goes on in the next volume: while HoldOutput is on, the end of a sound
    // part keeps its file pending (without its name) instead of naming it; the next part,
    // opened with WriteMethod faAppend, adds to that file, and the end of the last part (hold
    // off) names it. DropHeldOutput removes a held file whose next part never comes and
    // answers the entry's name (empty when nothing was held).
    void HoldOutput(bool hold) { fHoldOutput = hold; }
    bool OutputHeld() const { return fHeld; }
    std::string DropHeldOutput();
    void AdjustProgress(const TInflateRec& InflateRec);

    // The certificate, with its private key, that opens strong-encrypted entries for
    // certificate recipients; none unless one is set. The units get a copy when they need a
    // private key.
    void SetDefaultCertificate(std::shared_ptr<const TElX509Certificate> Certificate) {
        fDefaultCertificate = std::move(Certificate);
    }
    // Takes the current entry off Count: it was not written. Once per entry (doOnEnd does it
    // for a failed entry that nothing took off yet).
    void DropCount();
    // Marks the current entry failed when a step reported an error since ErrorsBefore: the
    // entry said why under its own number, and its end reports no CRC failure.
    void FailEntry(std::uint32_t ErrorsBefore) {
        if (fErrorsReported != ErrorsBefore) fEntryFailed = true;
    }

private:
    bool fEntryFailed = false;
    bool fHoldOutput = false;
    // A sound part of an entry waits pending in fOutFile for the next part.
    bool fHeld = false;
    std::int32_t RunTarget(TFileAccessMethod method);
    std::int32_t RunSingle(const std::string& FileName, TFileAccessMethod method);
    bool TryPassword(const std::string& password, const std::vector<std::uint8_t>& header, TMStream32* InFile,
                     std::int64_t dataPos);
    bool OpenFileOutput(const std::string& path);
    // Bit 1 of the strong-encryption field's flags: the entry opens with a certificate.
    bool StrongByCertificate() const { return (PkAesHeader.flags & kStrongFlagCertificates) != 0; }
    void DiscardOutput();

    std::shared_ptr<const TElX509Certificate> fDefaultCertificate;
    TMStream32* fBorrowedInput = nullptr;
    // The current entry was taken off Count (its password, output or data failed).
    bool fCountDropped = false;
    // The current entry was counted by doOnBegin.
    bool fEntryCounted = false;
    std::unique_ptr<TFileStream32> fOutFile;
    TSafeOutputFile fPending;
    std::string fPendingPath;
    std::string fRunDir;
    TStringList fRunFiles;
};

// Only publishes properties; the format readers derive from it.
class TUnBase : public TDecompressClass {};

} // namespace kv
