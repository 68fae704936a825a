// The base of every engine component: the root component TRegisterNorbeck and the common
// base TZipCommon with the archive name and type, masks, passwords, modes, the cancel
// flag, the events, the progress computation, the target-folder check, the handlers that
// move a finished temporary archive over its target, and the error model.
//
// Error model: every failure is a numbered engine message. RaiseError reports it through
// OnError and then throws E_RAISE carrying the number; RaiseErrorStr only reports. While
// the component is cancelled every number becomes 25443 and nothing is thrown.
#pragma once

#include "engine/nbkConsts.h"
#include "engine/nbkCrypt.h"
#include "engine/nbkGbls.h"
#include "engine/nbkHeaders.h"
#include "engine/nbkStreams.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv {

class TDiskManager;

using TStringList = std::vector<std::string>;
using TDateTime = double; // days since 1899-12-30, as the engine's date routines use

// The engine's exception: its message is the untranslated text of its number.
class E_RAISE : public std::runtime_error {
public:
    explicit E_RAISE(int code);
    int ECode() const { return fCode; }

private:
    int fCode;
};

// Milliseconds of the system's monotonic clock, as 32-bit tick counts.
std::uint32_t GetTickCount32();

class TZipTimer {
public:
    std::uint32_t t1 = 0, t2 = 0, t3 = 0;
    float ElapsedTime = 0;
    void Start();
    void Stop();
    void Suspend();
    void Resume();
};

// Suspends the elapsed-time timer for a scope (when Active).
class TTimerPause {
public:
    TTimerPause(TZipTimer& Timer, bool Active) : fTimer(Active ? &Timer : nullptr) {
        if (fTimer) fTimer->Suspend();
    }
    ~TTimerPause() {
        if (fTimer) fTimer->Resume();
    }
    TTimerPause(const TTimerPause&) = delete;
    TTimerPause& operator=(const TTimerPause&) = delete;

private:
    TZipTimer* fTimer;
};

// Event types. The first argument is the sender.
using TOnDiskError = std::function<void(TObject* Sender, bool& Abort)>;
using TOnError =
    std::function<void(TObject* Sender, const std::string& FileName, const std::string& ExtendedMsg,
                       const std::string& VolumeID, std::int32_t ECode)>;
using TOnBegin =
    std::function<void(TObject* Sender, const std::string& FileName, std::int32_t Count, bool& Extract)>;
using TOnEnd = std::function<void(TObject* Sender, const std::string& FileName, bool CrcPass)>;
using TOnProgress = std::function<void(TObject* Sender, std::uint8_t ByFile, std::uint8_t ByArchive)>;
using TOnElapsedTime = std::function<void(TObject* Sender, float ElapsedTime)>;
using TOnLimitedUser =
    std::function<void(TObject* Sender, const std::string& ProtectedDir, std::string& UserDir, bool& Cancel)>;
using TOnRenameFile =
    std::function<void(TObject* Sender, const std::string& FileName, std::string& NewFileName)>;
using TOnTmpFileMoveBegin = std::function<void(TObject* Sender, const std::string& Archive,
                                               const std::string& TempFileName, bool& Cancel)>;
using TNotifyEvent = std::function<void(TObject* Sender)>;
using TOnFileName = std::function<void(TObject* Sender, const std::string& FileName)>;
using TOnFileExists = std::function<void(TObject* Sender, const std::string& FileName, TDateTime FileDate,
                                         TOverwriteMode& OverwriteMode)>;
using TOnGetPassword =
    std::function<void(TObject* Sender, const std::string& FileName, std::string& Password,
                       TSeedKeyRecord& HeaderKeys, TSeedKeyRecord& DataKeys, bool& TryAgain)>;
using TOnCancelFlag = std::function<void(TObject* Sender, bool& Cancel)>;
using TOnPasswordFailed = std::function<void(TObject* Sender, const std::string& FileName, bool& Abort)>;
using TOnVolumeCancel = std::function<void(TObject* Sender, const std::string& VolumeName, bool& Cancel)>;
using TOnNextVolume = std::function<void(TObject* Sender, std::string& VolumeName, std::int32_t VolumeID,
                                         bool FExists, bool& Cancel)>;
using TOnRead = std::function<void(TObject* Sender, std::int64_t Offset, std::int32_t Filenum)>;
using TOnCorruptZipHeader = std::function<void(TObject* Sender, THeaderTypeState HeadFlag, bool& Cancel)>;
using TOnNestedTarFile = std::function<void(TObject* Sender, const std::string& FileName, bool& doUnTar)>;

// The progress callback a component drives (ProgressProc unless redirected).
using TProgress = std::function<void(std::uint8_t ByFile, std::uint8_t ByArchive)>;

// The entry data callbacks every decoder and encoder moves its bytes through. Size is the
// width of the running check to fold the bytes into: 16 (Crc16Val), 32 (Crc32Val), any other
// value none. Each answers the bytes it moved.
using TReadBlock =
    std::function<std::int32_t(TMStream32* Stream, TMStream32* Stream2, std::uint8_t* Buf, bool isEncrypted,
                               std::int32_t Size, std::int32_t Count, TDataType ReadType)>;
using TWriteBlock = std::function<std::int32_t(TMStream32*& Stream, std::uint8_t* Buf, bool isEncrypted,
                                               std::int32_t Size, std::int32_t Count, TDataType WriteType)>;

// The encryption unit of the entry being processed, as the entry data path uses it. The ZIP
// encryption side provides the real one (its encryption slot); a component without one
// refuses AES and strong-encryption data with 25327.
class IEntryCipherUnit {
public:
    virtual ~IEntryCipherUnit() = default;
    // AES data read from the archive, decrypted in place. Answers the plain bytes now at Buf
    // (fewer than Count when the block ended in the authentication code), -1 on failure.
    virtual std::int32_t DecryptInPlace(std::uint8_t* Buf, std::int32_t Count) = 0;
    // One block through the strong-encryption unit; what it produced is appended to Output.
    // False on failure.
    virtual bool ProcessBlock(const std::uint8_t* Buf, std::int32_t Count,
                              std::vector<std::uint8_t>& Output) = 0;
};

class TZipCommon;
class TElX509Certificate;

// The encryption slot of a reader or writer: the unit of the entry being processed and how
// the pipelines start, check and finish it. The format whose records carry the encrypted
// entries makes it (a TCipherSlotMaker handed to the component); the pipelines only call it.
// Failures of the unit never escape: they answer false and leave Failed() set.
class IEntryCipherSlot : public IEntryCipherUnit {
public:
    // Reading. A unit for AES data (Method) or for a strong-encryption entry of FileSize bytes
    // with the CRC-32 of its local header; Owner answers the password requests, and a
    // certificate entry takes Certificate's private key.
    virtual bool StartAesDecryption(TEncryptionMethod Method, std::int64_t PackedSize, TZipCommon& Owner) = 0;
    virtual bool StartStrongDecryption(std::int64_t FileSize, std::uint32_t FileCrc32, TZipCommon& Owner,
                                       std::shared_ptr<const TElX509Certificate> Certificate) = 0;
    // The started unit's check of one password against the encryption header at In's
    // position; an accepted one leaves In after the header and sets HeaderSize().
    virtual bool CheckAesPassword(TMStream32& In, const std::string& Password) = 0;
    virtual bool CheckStrongPassword(TMStream32& In, const std::string& Password, std::int64_t PackedSize,
                                     bool ByCertificate) = 0;
    // Bytes of the current entry's encryption header the accepted password check took.
    virtual std::int64_t HeaderSize() const = 0;
    virtual void ClearHeaderSize() = 0;
    // Set when the unit failed on the current entry.
    virtual bool Failed() const = 0;

    // Writing. A unit for Method with Password over an entry of PackedSize bytes; Again for a
    // new attempt at the same entry (an AES unit then takes a new salt).
    virtual bool StartEncryption(TEncryptionMethod Method, const std::string& Password,
                                 std::int64_t PackedSize, TZipCommon& Owner, bool Again) = 0;
    // One block through the unit; everything it produced so far is appended to Output.
    virtual bool EncryptBlock(const std::uint8_t* Buf, std::int32_t Count,
                              std::vector<std::uint8_t>& Output) = 0;

    // Whether a unit is started and not yet finished.
    virtual bool Active() const = 0;
    // Finalises and frees the unit; its last output is appended to Output (also on failure).
    virtual bool FinishInto(std::vector<std::uint8_t>& Output) = 0;
};

using TCipherSlotMaker = std::unique_ptr<IEntryCipherSlot> (*)();

// The slot of a component that has none: every unit fails to start and every block fails.
class TNoEntryCipherUnit : public IEntryCipherSlot {
public:
    std::int32_t DecryptInPlace(std::uint8_t*, std::int32_t) override { return -1; }
    bool ProcessBlock(const std::uint8_t*, std::int32_t, std::vector<std::uint8_t>&) override {
        return false;
    }
    bool StartAesDecryption(TEncryptionMethod, std::int64_t, TZipCommon&) override { return false; }
    bool StartStrongDecryption(std::int64_t, std::uint32_t, TZipCommon&,
                               std::shared_ptr<const TElX509Certificate>) override {
        return false;
    }
    bool CheckAesPassword(TMStream32&, const std::string&) override { return false; }
    bool CheckStrongPassword(TMStream32&, const std::string&, std::int64_t, bool) override { return false; }
    std::int64_t HeaderSize() const override { return 0; }
    void ClearHeaderSize() override {}
    bool Failed() const override { return false; }
    bool StartEncryption(TEncryptionMethod, const std::string&, std::int64_t, TZipCommon&, bool) override {
        return false;
    }
    bool EncryptBlock(const std::uint8_t*, std::int32_t, std::vector<std::uint8_t>&) override {
        return false;
    }
    bool Active() const override { return false; }
    bool FinishInto(std::vector<std::uint8_t>&) override { return true; }
};

// Bytes a ZIP record keeps enciphered after its 4-byte signature: a local header 26, a
// central header 42, an end record 18 (42 for the engine's 64-bit end record, told by the
// signature in Header's first four bytes), anything else 0.
std::size_t GetCryptHeadLen(const unsigned char* Header, THeaderType HeaderType);

// ---------------------------------------------------------------------------

class TRegisterNorbeck : public TObject {
public:
    TRegisterNorbeck();
    ~TRegisterNorbeck() override;

    virtual std::string GetArchiveFile() const { return {}; }
    // Reports through the root's own OnError only.
    virtual void RaiseErrorStr(const std::string& FileName, const std::string& ExtendedMsg,
                               const std::string& VolumeID, std::int32_t ECode);

    // Shared by every engine component.
    std::uint32_t ZipSFX_OffsetAdjustment = 0;
    std::uint32_t fArchiveDate = 0x00210020;
    TArcType fArcType = atNA;
    TSeedKeyRecord RestoreDataKeys;
    std::int64_t FLOF = 0;
    std::int64_t fOffsetStart = -1;
    std::int32_t fVolNum = 0;
    std::int32_t* pVolNum = &fVolNum;
    char32_t fVolBegChar = U'0';
    TLocal LocalZipHeader;
    TCentral CentralZipHeader;
    TEnd EndZipHeader;
    TNorbeck_End64 EndZipHeader64;
    TWZip_END64 WZip_End64;
    TWZipLocator WZipLocator;
    TZipEndInfo EndRecords; // the end records recognition found, Zip64 resolved
    THeaderTypeState HeaderTypeState;
    bool fZipCompatible = true;

    std::uint32_t ArchiveDate() const { return fArchiveDate; }
    bool EncryptHeaders() const { return fEncryptHeaders; }
    std::int32_t ZipCmntBufSize() const { return fZipCmntBufSize; }
    void SetZipCmntBufSize(std::int32_t value);
    std::uint16_t ExtraFieldLen() const { return fExtraFieldLen; }
    void SetExtraFieldLen(std::uint16_t value) { fExtraFieldLen = value; }
    // The raw-deflate window (-15) while the component writes compatible archives.
    std::int8_t maxbits() const { return fZipCompatible ? -15 : 15; }

    TOnDiskError OnDiskInDrvErr;
    TOnDiskError OnDiskWriteProtectErr;
    TOnError OnRootError;

    // --- ZIP header signatures and header encryption -------------------------
    // Signatures carry the header kind in bytes 2-3 and the form in byte 1: 'K' plain,
    // 'L' encrypted, 'M' plain and 'N' encrypted in the incompatible form (read, never
    // written); the engine's own 64-bit end record uses '[' plain and '\\' encrypted.
    bool GetZipCompatible() const { return true; }
    bool GetEncryptHeaders() const { return fEncryptHeaders; }
    // The signature to write: local and central headers plain or encrypted, htEnding the
    // plain end record, any other kind the data-descriptor marker.
    std::uint32_t DefSig(THeaderType HeaderType, bool Encrypted) const;
    // The kind Sig is a signature of, when it is one of HeaderType's forms; htNone otherwise.
    static THeaderType VerSig(std::uint32_t Sig, THeaderType HeaderType, bool& Encrypted);
    static bool IsHeaderEncrypted(std::uint32_t Sig);
    static bool IsZipCompatible(std::uint32_t Sig);
    // Header set over an entry name, continuing its running state.
    void EncodeFilename(void* Buf, std::size_t Len);
    void DecodeFilename(void* Buf, std::size_t Len);
    // Resets the header set and enciphers or deciphers a whole record in place from the byte
    // after its signature. Size is the bytes at Header; a record that does not fit is left
    // alone and the answer is false.
    bool EncodeHeader(unsigned char* Header, std::size_t Size, THeaderType HeaderType);
    bool DecodeHeader(unsigned char* Header, std::size_t Size, THeaderType HeaderType);
    // The forms above as a record walk takes them (signatures of every form, decoding of
    // encrypted records and names).
    TZipHeaderForms HeaderForms();

protected:
    bool fEncryptHeaders = false;
    std::int32_t fZipCmntBufSize = 0;
    // Errors reported so far: a step compares the count to learn whether it reported its own.
    std::uint32_t fErrorsReported = 0;
    std::uint16_t fExtraFieldLen = 0;
};

// ---------------------------------------------------------------------------

class TZipCommon : public TRegisterNorbeck, public ITmpFileOwner {
public:
    TZipCommon();
    ~TZipCommon() override;
    TZipCommon(const TZipCommon&) = delete;
    TZipCommon& operator=(const TZipCommon&) = delete;

    // --- properties ---------------------------------------------------------
    const std::string& ArchiveFile() const { return fArchiveFile; }
    virtual void SetArchiveFile(const std::string& name);
    TArcType ArcType() const { return fArcType; }
    virtual void SetArcType(TArcType value);
    const TnbkFileAttributes& Attributes() const { return fAttributes; }
    void SetAttribute(TnbkFileAttribute attr, bool value);
    const TnbkFileAttributes& AttributesEx() const { return fAttributesEx; }
    void SetAttributeEx(TnbkFileAttribute attr, bool value);
    bool AsciiTranslation = false;
    bool Cancel() const { return GetCancel(); }
    bool CanUac = false;
    bool CheckDirPermissions = true;
    TCompressMethod CompressMethod() const { return fCompressMethod; }
    void SetCompressMethod(TCompressMethod method);
    TCompressMethodState CompressMethodState;
    bool ConfirmOverwrites = false;
    TCustomSizeType CustomSizeType() const { return GetCustomSizeType(); }
    TDateAttribute DateAttribute = daFileDate;
    TDeflateType DeflateType = dtDeflateS;
    TDeleteOptions DeleteOptions = doAllowUndo;
    TEncryptionMethod EncryptionMethod() const { return fEncryptionMethod; }
    const std::string& ExtractDir() const { return fExtractDir; }
    // An empty Dir takes the archive's folder. Otherwise Dir (with '/' added) becomes the
    // target, created when missing; 25150 "Error creating dir" when a file of that name
    // exists or the folder cannot be created.
    virtual void SetExtractDir(const std::string& dir);
    const std::string& FileName() const { return fFileName; }
    bool FipsMode = false;
    bool ForceOemEncoding() const { return fForceOemEncoding; }
    void SetForceOemEncoding(bool value);
    bool ForceUnicode = true;
    bool IncludeHiddenDirs = false;
    TOverwriteMode OverwriteMode = omOverwrite;
    TPartType PartType() const { return GetPartType(); }
    std::int64_t PartSize() const { return GetPartSize(); }
    const std::string& Password() const { return fPassword; }
    // An empty password sets emNone; a non-empty one turns emNone into emZip_V2 and keeps
    // any other method. The ARJ password cursor starts again at the first character.
    virtual void SetPassword(const std::string& value);
    const TStringList& Passwords() const { return fPasswords; }
    void SetPasswords(const TStringList& list) { fPasswords = list; }
    std::int32_t PasswordAttempts = 3;
    bool RecurseDirs = true;
    TSeedKeys SeedDataKeys{skDataKeys};
    TSeedKeys SeedHeaderKeys{skHeaderKeys};
    bool ShowEmptyDirs = false;
    std::uint8_t SpanMode = 0;
    std::string StartDir;
    const TStringList& StoreFilesOfType() const { return fStoreFilesOfType; }
    void SetStoreFilesOfType(const TStringList& list) { fStoreFilesOfType = list; }
    TStoredDirNames StoredDirNames = sdRelative;
    TStreamType StreamType = stFile;
    std::string TempDir() { return ReadTempDir(); }
    bool TranslateOemChar = false;
    TUnicodeFilenames UnicodeFilenames() const { return fUnicodeFilenames; }
    void SetUnicodeFilenames(TUnicodeFilenames value);
    bool UseStoredDirs = true;
    std::string VolumeName;
    TStringList VolumeSizeNames() const { return GetVolumeSizeNames(); }

    // Masks: every line of a list is kept.
    const TStringList& FileSpec() const { return fFileSpec; }
    void SetFileSpec(const TStringList& list);
    const TStringList& ExcludeSpec() const { return fExcludeSpec; }
    void SetExcludeSpec(const TStringList& list);
    const TStringList& ExcludedExts() const { return fExcludedExts; }

    // Values of the current entry and totals.
    std::uint32_t CRC = 0;
    TDateTime Date = 0;
    bool Encrypted = false;
    std::uint32_t ExternalAttr = 0;
    std::uint16_t InternalAttr = 0;
    std::int64_t LengthOfFile() const { return FLOF; }
    std::uint16_t MinVersion = 0;
    std::int64_t PackedSize = 0;
    std::int64_t UnpackedSize = 0;
    std::uint8_t Ratio = 0;
    std::string sCompressionMethod;
    std::uint16_t wCompressionMethod = 0;
    std::uint16_t fVersionMadeBy = 0;
    std::uint8_t VersionMadeBy() const { return static_cast<std::uint8_t>(fVersionMadeBy & 0xFF); }
    std::uint8_t OSMadeBy() const { return static_cast<std::uint8_t>(fVersionMadeBy >> 8); }
    std::int64_t TotalPackedSize = 0;
    std::int64_t TotalUnpackedSize = 0;
    std::uint8_t TotalRatio = 0;

    // --- internal state other parts of the engine read and write -------------
    bool* pCancel = &fCancel;
    TProgress DoProgress;
    TFileAccessMethod ReadMethod = faFile;
    TFileAccessMethod WriteMethod = faFile;
    TZipTimer ZipTimer;
    std::uint8_t PercentByFile = 0;
    std::uint8_t PercentByArchive = 0;
    std::int64_t ProgressPosUnpacked = 0; // bytes of the run still to go
    std::int64_t ProgressPosPacked = 0;
    std::int64_t Bytes_To_Go = 0;
    std::int32_t Count = 0;
    std::string DefaultDir;
    std::string ActualFileName;
    TUnBaseFileInfo UBFI;
    TUnBaseFileInfo* pUBFI = &UBFI;
    TCompressFileInfo* pCBFI = nullptr;
    TAesHeader AesHeader;
    TPkAesHeader PkAesHeader;
    std::int64_t AesPassWrdPos = 0;
    TCentral64Hdr Central64Hdr;
    TZip64ExtraHdr Zip64ExtraHdr;
    // The 64-bit values of the last central record whose fields were read.
    TZipWideValues CentralValues;
    std::string UTF8Name;
    TGZipHeader GZipHeader;
    TBZ2 Bz2Header;
    THA HAHeader;
    TMSGZMain MSGZMain;
    TnbkOps nbkOps = opRead;
    bool TarLongFilename = false;
    std::uint32_t fMaxAge = 0;
    // Set while an XZ entry runs through the 7-Zip library, which reports its own progress.
    bool fXzInProgress = false;
    // Pieces of the last parsed headers that method names depend on.
    std::uint8_t PakHeaderType = 0; // ARC/PAK header type byte (30: folder)
    std::uint8_t ArjFileType = 0;   // ARJ file type (3: folder)
    std::uint32_t RarFileAttr = 0;  // RAR entry attributes (0x10: folder)
    std::string TarFileName;        // name of the last TAR header

    // --- entry data path --------------------------------------------------------
    // Bound at construction to ReadProc, ExtractWriteProc and CompressWriteProc, so a
    // descendant's override applies.
    TReadBlock ReadBlock;
    TWriteBlock ExtractWriteBlock;
    TWriteBlock CompressWriteBlock;
    // The running checks of the entry being moved; the caller presets and finishes them.
    std::uint32_t Crc32Val = CRC_MASK;
    std::uint32_t Crc16Val = 0;
    // Decoded bytes of the entry taken by its output (before any text translation); the
    // caller clears it, a reader compares it with the entry's size.
    std::int64_t EntryBytesOut = 0;
    // Write targets other than files (borrowed, never owned): the reader's memory stream,
    // the caller's stream, the reader's temporary-file stream, and a memory block that
    // advances with every write and takes at most nbkWritePTRLeft more bytes.
    TMStream32* nbkMemoryStream = nullptr;
    TMStream32* nbkFileStream = nullptr;
    TMStream32* nbkTempFileStream = nullptr;
    std::uint8_t* nbkWritePTR = nullptr;
    std::int64_t nbkWritePTRLeft = 0;
    // The encryption unit of the current entry (borrowed); null: none.
    IEntryCipherUnit* EntryCipherUnit = nullptr;
    // Set when the encryption unit failed on a block of the current entry.
    bool fAesError = false;
    // Set when a block of the current entry could not be written whole.
    bool fWriteFailed = false;
    // 1-based cursor into the password for the ARJ garbling.
    std::int32_t fPassptr = 1;

    // --- events ---------------------------------------------------------------
    TOnError OnError;
    TOnBegin OnBegin;
    TOnEnd OnEnd;
    TOnProgress OnProgress;
    TOnElapsedTime OnElapsedTime;
    TOnLimitedUser OnLimitedUser;
    TOnRenameFile OnRenameFile;
    TOnTmpFileMoveBegin OnTmpFileMoveBegin;
    TNotifyEvent OnTmpFileMoveEnd;
    TOnProgress OnTmpFileProgress;
    TNotifyEvent OnActivate;
    TNotifyEvent OnDeactivate;
    TOnFileName OnExcludeFile;
    TOnFileExists OnFileExists;
    TOnGetPassword OnGetPassword;
    TOnCancelFlag OnGetNewPassword;
    TOnPasswordFailed OnPasswordFailed;
    TOnCancelFlag OnGetZipFirstDisk;
    TOnCancelFlag OnGetZipLastDisk;
    TOnVolumeCancel OnGetZipNextDisk;
    TOnVolumeCancel OnInsertDisk;
    TOnNextVolume OnNextVolume;
    TOnRead OnRead;
    TNotifyEvent OnReadBegin;
    TNotifyEvent OnReadEnd;
    TOnCorruptZipHeader OnCorruptZipHeader;
    TOnNestedTarFile OnNestedTarFile;
    TOnFileName OnRemoveTempfile;

    // --- virtual operations ---------------------------------------------------
    virtual bool GetCancel() const { return *pCancel; }
    virtual void SetCancel(bool value);
    virtual TCustomSizeType GetCustomSizeType() const { return stBytes; }
    virtual void SetCustomSizeType(TCustomSizeType) {}
    virtual TPartType GetPartType() const { return ptNoSplit; }
    virtual void SetPartType(TPartType) {}
    virtual std::int64_t GetPartSize() const { return 65536; }
    virtual void SetPartSize(std::int64_t) {}
    virtual TStringList GetVolumeSizeNames() const { return {}; }
    virtual void SetVolumeSizeNames(const TStringList&) {}
    virtual void SetEncryptionMethod(TEncryptionMethod value) { fEncryptionMethod = value; }
    virtual void SetExcludeExts(const TStringList&) { fExcludedExts.clear(); }
    // The output path of an entry: the stored name goes through the safe-path routine (no
    // absolute names, no ".." parts, no NUL, no part longer than 255 bytes) and lands below
    // ExtractDir, with its stored folders when UseStoredDirs is set (less a leading StartDir).
    // A refused name reports 25245 "Invalid file name" and leaves FileName empty, so the
    // entry is skipped. An empty name clears FileName.
    virtual void SetFilename(const std::string& name);
    virtual void BroadcastFieldPos(int /*Kind*/, std::int64_t /*Size*/, std::int64_t /*Position*/) {}
    virtual std::string GetVolumeSizeInBytesStr() { return {}; }
    // Recognises the type of the archive file by its content (nbkGetArcType.cpp): opens it
    // and answers GetArcType of the stream; atNA when it cannot be opened.
    virtual TArcType GetArcType(const std::string& archive);
    // Recognises the type of the archive in Stream and leaves where its data begins
    // (fOffsetStart), the shift of ZIP offsets behind a stub (ZipSFX_OffsetAdjustment), the
    // ZIP headers seen (HeaderTypeState) with their records, FLOF and fArchiveDate. Reads
    // at most the first and the last 32 KB, a few stub offsets and 21 blocks of 32 KB.
    virtual TArcType GetArcType(TMStream32* Stream);
    // Types told by the fixed offsets where known self-extractor stubs end.
    TArcType isSFX(TMStream32& Stream);
    // The offset of the first archive header found from StartOffset on (0: none).
    std::int64_t doByteSearch(TMStream32& Stream, TArcType& FoundType, std::int64_t StartOffset);
    // Where the ZIP central directory begins (0: no end record in the last 32 KB before
    // EndPos; -1: its directory or first local header is unusable). Fills the ZIP records.
    std::int64_t GetCentralDirOffset(TMStream32& Stream, std::int64_t EndPos, std::int64_t BeginPos);
    // What a ZIP volume is on its drive: atZipDS on a removable disk of a spanned set, else atZipMV;
    // atNA when the drive cannot be read.
    TArcType GetZipVolumeStatus();
    // Opens FileName for reading and sets FLOF to its size (0 when it cannot be opened).
    bool OpenArchive(std::unique_ptr<TMStream32>& Stream, const std::string& FileName);
    bool HeaderStateIsBlank() const { return true; }
    void WEI(TMStream32* /*Stream*/, int /*Method*/) {}
    // Sets the volume counter and the volume character of an archive just recognised: for
    // ACE, ARJ, JAR and RAR archives named with a numbered extension (x.a05) the counter
    // goes on after that number; a first ARJ volume counts from 1, every other from 0.
    virtual void InitializeVolumeSet(const std::string& archive, TArcType type, std::int32_t& volNum,
                                     char32_t& volBegChar);

    // --- volume sets (nbkDiskManager.cpp) ---------------------------------------
    // Made on first use.
    TDiskManager& DiskManager();
    // "." + the volume character + two digits for 0..99, "." + the number from 100 on.
    std::string GetNextVolumeExt(std::int32_t VolNum) const;
    // FileName with its extension replaced by GetNextVolumeExt; empty for an empty name or
    // a negative number.
    virtual std::string GetNextVolumeName(const std::string& FileName, std::int32_t VolNum);
    // The ZIP form: VolNum grows by one; the last volume of a set in span mode 0 or 1 keeps
    // the archive's own name (GetOrigName).
    std::string GetNextVolumeName(const std::string& FileName, std::int32_t& VolNum, std::uint8_t SpanMode,
                                  bool GetOrigName, std::int32_t LastVolumeInSet);
    // Asks OnNextVolume for VolName until that file exists or the handler cancels; without
    // the event answers whether the file exists. At most 999 volumes.
    bool GetNextVolume(std::string& VolName, std::int32_t VolNum);
    // Names, requests and opens the next numbered volume in place of Stream; FLOF becomes
    // its size. False without OnNextVolume.
    bool doGetNextVolume(std::unique_ptr<TMStream32>& Stream, std::string& Name);
    // The next volume of a split ZIP set in place of Stream (LastVolumeInSet: the disk
    // count). On failure GetNextZipVolume reopens the archive itself.
    bool GetNextZipVolume(std::unique_ptr<TMStream32>& Stream, std::int32_t VolNum,
                          std::int32_t LastVolumeInSet);
    virtual bool OpenNextZipVolume(std::unique_ptr<TMStream32>& Stream, std::int32_t& VolNum,
                                   std::int32_t LastVolumeInSet);
    virtual bool doOnBegin(std::string& FileName, std::int32_t FileNumber, THeaderObj* HeaderObj);
    void RaiseErrorStr(const std::string& FileName, const std::string& ExtendedMsg,
                       const std::string& VolumeID, std::int32_t ECode) override;
    std::string GetArchiveFile() const override { return fArchiveFile; }

    // Moving a finished temporary archive over its target (called by the temporary-archive
    // stream when its owner commits it).
    void TmpFileMoveBegin(const std::string& Archive, bool& Cancel, const std::string& TempFileName) override;
    void TmpFileMoveEnd() override;
    // Puts the new archive in the place of the old one (flushed, atomic, the old archive
    // kept until the new one is in place); reports 25136 and answers false on failure.
    bool TmpFileMoveFile(const std::string& ToFileName, bool SameDrive,
                         const std::string& FromFileName) override;
    void TmpFileProgress(std::int64_t senderPosition) override;
    bool* TmpCancelPtr() override { return pCancel; }
    std::int64_t TmpArchiveLength() override { return FLOF; }
    std::int64_t* TmpProgressPosUnpacked() override { return &ProgressPosUnpacked; }
    void TmpDiskFull(const std::string& archive) override;

    // --- entry data path operations ---------------------------------------------
    // Reads a ZIP extra-field block of ExtraFieldLen bytes at the stream's position into
    // AesHeader, PkAesHeader, AesPassWrdPos, Central64Hdr, Zip64ExtraHdr and UTF8Name
    // (HeaderKind 0: local header, 1: central header) and leaves the stream at the block's
    // end. Values are taken only while their field holds them: a Zip64 field too short for
    // a value its header needs makes the entry corrupt (25114 reported, false answered).
    virtual bool ReadExtraFieldHeader(TMStream32& Stream, std::uint16_t ExtraFieldLen, bool Broadcast,
                                      int HeaderKind);
    // Reads up to Count bytes (a failing read counts as none), decrypts them when
    // isEncrypted and folds them into the running check of width Size.
    virtual std::int32_t ReadProc(TMStream32* Stream, TMStream32* Stream2, std::uint8_t* Buf,
                                  bool isEncrypted, std::int32_t Size, std::int32_t Count,
                                  TDataType ReadType);
    // Encrypted ZIP data: strong-encryption methods go through the entry's unit, the
    // traditional one is decrypted in place; then WriteDataProc.
    virtual std::int32_t ExtractWriteProc(TMStream32*& Stream, std::uint8_t* Buf, bool isEncrypted,
                                          std::int32_t Size, std::int32_t Count, TDataType WriteType);
    // Encrypted BH, JAR and ZIP data is encrypted with the traditional cipher first.
    virtual std::int32_t CompressWriteProc(TMStream32*& Stream, std::uint8_t* Buf, bool isEncrypted,
                                           std::int32_t Size, std::int32_t Count, TDataType WriteType);
    // Puts a block where WriteMethod says (faAppend, like faFile and faRun, writes to the
    // given stream; translating lone line feeds to CR LF with
    // AsciiTranslation, carrying a CR at a block's end into the next block) and folds the
    // untranslated data block into the running check. A full disk raises 25160 "Disk full";
    // a short write reports 25136 "Error writing to file". Answers the bytes written.
    std::int32_t WriteDataProc(TMStream32* Stream, const std::uint8_t* Buf, TDataType WriteType,
                               std::int32_t Count, std::int32_t Size);
    // Decrypts in place by the archive type (ARJ garbling, BH and ZIP traditional, ZIP AES).
    // Answers the plain bytes now at Buf: Count, fewer when an AES block ended in its code,
    // 0 when the unit failed.
    std::int32_t UpdateEncryptBuffer(bool isEncrypted, std::uint8_t* Buf, std::int32_t Count);
    void UpdateCrcBuffer(std::int32_t Size, const std::uint8_t* Buf, std::int32_t Count);
    // Starts an entry's output: the line-feed translation forgets a CR of the last entry.
    void ResetAsciiTranslation() { fAsciiLastCR = false; }
    // Copies a stored entry (Bytes_To_Go bytes) from InStream to OutStream in chunks of
    // 32768 bytes; answers the bytes left (0 when complete).
    std::int64_t Unstore(TMStream32* InStream, TMStream32*& OutStream, const TInflateRec& InflateRec,
                         std::int32_t VolumeCount, std::int32_t BitSize);
    // The JPEG method (96) needs an outside decoder this system does not have: 25326
    // "Unsupported compression method" is reported and the packed bytes are answered as left.
    std::int64_t UnJpg(TMStream32* InStream, TMStream32*& OutStream, const TInflateRec& InflateRec);
    // Reads min(Len, 255) bytes; answers the bytes read.
    std::int32_t ReadFilename(TMStream32& Stream, std::string& Buffer, std::int32_t Len);
    TEncryptionMethod GetEncryptionMethod() const;
    // The traditional cipher's data keys over one block in place, continuing their state.
    virtual void TraditionalDecode(std::uint8_t* Buf, std::int32_t Count);
    virtual void TraditionalEncode(std::uint8_t* Buf, std::int32_t Count);
    // The encryption slot of the entry being processed, made on first use by the maker the
    // component was handed; without one, a slot that refuses every unit.
    IEntryCipherSlot& EncryptionSlot();
    void SetCipherSlotMaker(TCipherSlotMaker Maker) {
        fMakeCipherSlot = Maker;
        fSlot.reset();
    }

    // --- operations -----------------------------------------------------------
    // Reports and throws E_RAISE (nothing is thrown while cancelled).
    void RaiseError(const std::string& FileName, const std::string& ExtendedMsg, const std::string& VolumeID,
                    std::int32_t ECode);
    void doRenameFile(std::string& FileName, THeaderObj* HeaderObj);
    bool CheckPermissions(std::string& Dir);
    void GlobalProgress(std::int64_t senderPosition);
    void doBranchProgress(std::uint64_t ArchiveTotal, std::uint64_t FileTotal, std::uint64_t FileCurrent);
    void ProgressProc(std::uint8_t ByFile, std::uint8_t ByArchive);
    void doWriteError();
    std::string ReadTempDir();
    void SetTempDir(const std::string& dir);
    bool WriteToFile() const { return WriteMethod == faFile || WriteMethod == faRun; }
    std::uint32_t GetDateTime(std::uint32_t date) const;

    std::string ArcTypeName() const;
    static bool IsZipped(unsigned arcType) { return Zipped_ArcType.Contains(arcType); }
    static bool IsCommentEditable(unsigned arcType) { return Comment_Support_ArcType.Contains(arcType); }
    static std::int32_t IsArchiveExt(const std::string& extension);
    std::string GetCompressMethodStr(std::uint16_t Method, std::uint16_t BitFlag) const;
    // Byte-string search in a file (case-insensitive, OEM code page).
    std::int64_t SearchFile(const std::string& FileName, const std::string& SearchString);
    bool SearchFileEx(const std::string& FileName, const TStringList& Strings);

protected:
    // Reporting with the cancel mapping; answers whether the component was cancelled
    // after the report.
    bool ReportError(const std::string& FileName, const std::string& ExtendedMsg, const std::string& VolumeID,
                     std::int32_t& ECode, bool spareRequiredProperty);

    std::string fArchiveFile;
    TnbkFileAttributes fAttributes{fsZeroAttr, fsReadOnly, fsArchive, fsCompressed, fsEncrypted};
    TnbkFileAttributes fAttributesEx{fsReparsePoints};
    bool fCancel = false;
    TCompressMethod fCompressMethod = cmStore;
    TEncryptionMethod fEncryptionMethod = emNone;
    std::string fExtractDir;
    std::string fFileName;
    bool fForceOemEncoding = false;
    std::string fPassword;
    TStringList fPasswords;
    TStringList fStoreFilesOfType;
    std::string fTempDir;
    TUnicodeFilenames fUnicodeFilenames = ufNone;
    TStringList fFileSpec;
    TStringList fExcludeSpec;
    TStringList fExcludedExts;
    std::shared_ptr<TDiskManager> fDiskManager; // shared: its type is complete only in its unit
    std::unique_ptr<IEntryCipherSlot> fSlot;    // made by EncryptionSlot()

private:
    TArcType TAT(const unsigned char* Word, bool StubMode, TMStream32& Stream);
    // The formats' bids on the content of the given stage (TEngineFormat::TContentStage).
    bool ContentBid(std::uint8_t Stage, TMStream32& Stream, const unsigned char* Head, std::size_t HeadLen,
                    TArcType& Type);
    bool ExeResourceType(TMStream32& Stream, TArcType& Type);
    bool ExeImageEndType(TMStream32& Stream, const unsigned char* Head, std::size_t HeadLen, TArcType& Type);

    TCipherSlotMaker fMakeCipherSlot = nullptr;
    bool fAsciiLastCR = false;
    std::vector<std::uint8_t> fProcessedOutput;
    std::vector<std::uint8_t> fAsciiBuffer;
    // The extra field block ReadExtraFieldHeader reads, kept from header to header.
    std::vector<unsigned char> fExtraBlock;
};

} // namespace kv
