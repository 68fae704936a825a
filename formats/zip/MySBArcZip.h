// Processing units and directory entries of the ZIP encryption side, and the ZIP AES
// units (AE-1 and AE-2 with 128, 192 and 256-bit keys).
//
// A processing unit is fed the data of one entry block by block and hands every result to
// one output route: the next unit, a stream, or an event (in that order of precedence).
// Contract: set the entry and passwords, choose the output, InitializeProcessing(), for a
// decrypting unit CheckPassword() until it answers true, ProcessBlock() for each block,
// FinalizeProcessing(). A unit freed while in progress finalises itself quietly.
//
// ZIP AES entry data:
//   +------+----------+-----------------------+-----------+
//   | salt | verifier | AES-CTR(data)         | HMAC code |
//   | 8/12/16 | 2     | as long as the data   | 10        |
//   +------+----------+-----------------------+-----------+
// Keys: PBKDF2-HMAC-SHA1 (1000 rounds) of the password and salt gives AES key, HMAC key and
// the 2-byte verifier. The counter block starts at 1 and counts little-endian over all 16
// bytes; the code is the first 10 bytes of HMAC-SHA1 over the ciphertext.
//
// Passwords: we encrypt with the password's UTF-8 bytes. Reading tries the UTF-8 bytes
// first and then the older form, one byte per UTF-16 unit keeping its low 8 bits, so
// archives made that way still open.
#pragma once

#include "engine/nbkBase.h"
#include "engine/nbkConsts.h"
#include "formats/zip/SBZipEntities.h"
#include "formats/zip/SBZipUtils.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kv {

class TElArcProcessingUnit;
class TElZipArchiveDirectoryEntry;

// Output of a unit: Size bytes of Buffer from Index on.
using TSBArcWriteEvent =
    std::function<void(TObject* Sender, const std::uint8_t* Buffer, std::int32_t Index, std::int32_t Size)>;
using TSBArcReadEvent = std::function<void(TObject* Sender, std::uint8_t* Buffer, std::int32_t Index,
                                           std::int32_t& Written, bool& Last)>;
// Param is the unit's ProcessingEntry.
using TSBZipPasswordNeededEvent =
    std::function<void(TObject* Sender, void* Param, std::string& Password, bool& Cancel)>;

// Stands for a restricted set of crypto providers; this build has one set only.
class TElCustomCryptoProviderManager {
public:
    virtual ~TElCustomCryptoProviderManager() = default;
};

// ---------------------------------------------------------------------------

class TElArcProcessingUnit : public TObject {
public:
    TElArcProcessingUnit() = default;
    ~TElArcProcessingUnit() override = default;
    TElArcProcessingUnit(const TElArcProcessingUnit&) = delete;
    TElArcProcessingUnit& operator=(const TElArcProcessingUnit&) = delete;

    const TSBArcWriteEvent& OutputEvent() const { return FOutputEvent; }
    void SetOutputEvent(TSBArcWriteEvent value) { FOutputEvent = std::move(value); }
    TElStream* OutputStream() const { return FOutputStream; }
    void SetOutputStream(TElStream* value) { FOutputStream = value; }
    TElArcProcessingUnit* OutputProcessingUnit() const { return FOutputProcessingUnit; }
    void SetOutputProcessingUnit(TElArcProcessingUnit* value) { FOutputProcessingUnit = value; }
    std::uint64_t ProcessedData() const { return FProcessedData; }
    std::uint64_t WrittenData() const { return FWrittenData; }
    bool ProcessingInProgress() const { return FProcessingInProgress; }

    virtual void OutputToProcessingUnit(TObject* Sender, const std::uint8_t* Buffer, std::int32_t Index,
                                        std::int32_t Size);
    virtual void OutputToStream(TObject* Sender, const std::uint8_t* Buffer, std::int32_t Index,
                                std::int32_t Size);
    virtual void DoOutputData(const std::uint8_t* Buffer, std::int32_t Index, std::int32_t Size);
    virtual void InitializeProcessing();
    // MyStream stands at the entry's data. The base answers false.
    virtual bool CheckPassword(TElStream& MyStream, const std::string& passwd, std::int64_t CompSize,
                               bool Cert);
    // Bytes of encryption header the last accepted CheckPassword read from the stream.
    std::int64_t TotalAesSize() const { return ftotalaessize; }
    // The block is Buffer[Index .. Index+Size-1]; any size, 0 included.
    virtual void ProcessBlock(const std::uint8_t* Buffer, std::int32_t Index, std::int32_t Size);
    virtual void FinalizeProcessing();

    TSBArcReadEvent OnRead;
    TSBArcWriteEvent OnWrite;
    TElArcProcessingUnit* PassTo = nullptr;

protected:
    // Set by a decrypting unit's CheckPassword.
    std::int64_t ftotalaessize = 0;
    TSBArcWriteEvent FOutputEvent;
    TElStream* FOutputStream = nullptr;
    TElArcProcessingUnit* FOutputProcessingUnit = nullptr;
    TSBArcWriteEvent FInternalOutputEvent;
    std::uint64_t FProcessedData = 0;
    std::uint64_t FWrittenData = 0;
    bool FProcessingInProgress = false;
};

class TElZipProcessingUnit : public TElArcProcessingUnit {
public:
    TElZipArchiveDirectoryEntry* ProcessingEntry() const { return FProcessingEntry; }
    void SetProcessingEntry(TElZipArchiveDirectoryEntry* value) { FProcessingEntry = value; }
    TElCustomCryptoProviderManager* CryptoProviderManager() const { return FCryptoProviderManager; }
    void SetCryptoProviderManager(TElCustomCryptoProviderManager* value) { FCryptoProviderManager = value; }
    std::uint32_t CRC32() const { return FCRC32; }

    void InitializeProcessing() override;
    void FinalizeProcessing() override;

    virtual void InitializeCRC32() { FCRC32 = 0xFFFFFFFF; }
    virtual void UpdateCRC32(const std::uint8_t* Buffer, std::int32_t Index, std::int32_t Size);
    virtual void UpdateCRC32(const void* Buffer, std::int32_t Size);
    virtual void FinalizeCRC32() { FCRC32 = ~FCRC32; }

protected:
    TElZipArchiveDirectoryEntry* FProcessingEntry = nullptr;
    std::uint32_t FCRC32 = 0;
    TElCustomCryptoProviderManager* FCryptoProviderManager = nullptr;
};

// ---------------------------------------------------------------------------
// Directory entries

class TElBaseArchive;

class TElArchiveDirectoryEntry {
public:
    explicit TElArchiveDirectoryEntry(TElBaseArchive* Owner = nullptr) : FOwner(Owner) {}
    virtual ~TElArchiveDirectoryEntry() = default;
    TElArchiveDirectoryEntry(const TElArchiveDirectoryEntry&) = delete;
    TElArchiveDirectoryEntry& operator=(const TElArchiveDirectoryEntry&) = delete;

    virtual void ClearEntries() { FEntries.clear(); }
    virtual std::uint64_t GetCompressedSize() const = 0;
    virtual TDateTime GetFileDateCreated() const = 0;
    virtual TDateTime GetFileDateModified() const = 0;
    virtual TDateTime GetFileDateAccessed() const = 0;
    virtual std::string GetFileName() const = 0;
    virtual std::uint64_t GetFileSize() const = 0;
    virtual bool GetIsDirectory() const { return FIsDirectory; }
    virtual void SetCompressedSize(std::uint64_t Value) = 0;
    virtual void SetFileDateCreated(TDateTime Value) = 0;
    virtual void SetFileDateModified(TDateTime Value) = 0;
    virtual void SetFileDateAccessed(TDateTime Value) = 0;
    virtual void SetFileName(const std::string& Value) = 0;
    virtual void SetFileSize(std::uint64_t Value) = 0;
    virtual void SetIsDirectory(bool Value) { FIsDirectory = Value; }

    std::int32_t EntriesCount() const { return static_cast<std::int32_t>(FEntries.size()); }
    TElArchiveDirectoryEntry* InternalGetEntries(std::int32_t Index) const;
    void AddEntry(std::unique_ptr<TElArchiveDirectoryEntry> Entry);
    bool InternalRemoveEntry(TElArchiveDirectoryEntry* Entry);
    TElBaseArchive* Owner() const { return FOwner; }
    TElArchiveDirectoryEntry* Parent() const { return FParent; }

protected:
    TElBaseArchive* FOwner;
    TElArchiveDirectoryEntry* FParent = nullptr;
    std::vector<std::unique_ptr<TElArchiveDirectoryEntry>> FEntries;
    bool FIsDirectory = false;
};

// DOS attributes and the DOS date-time (date in the high 16 bits).
class TElZipDosFileAttributes {
public:
    std::uint8_t RawAttributes = 0;
    std::uint32_t RawLastMod = 0;

    std::uint16_t RawLastModTime() const { return static_cast<std::uint16_t>(RawLastMod); }
    std::uint16_t RawLastModDate() const { return static_cast<std::uint16_t>(RawLastMod >> 16); }
    void SetRawLastModTime(std::uint16_t v) { RawLastMod = (RawLastMod & 0xFFFF0000u) | v; }
    void SetRawLastModDate(std::uint16_t v) {
        RawLastMod = (RawLastMod & 0xFFFFu) | (std::uint32_t(v) << 16);
    }
    bool ReadOnly() const { return RawAttributes & kAttrReadOnly; }
    bool Hidden() const { return RawAttributes & kAttrHidden; }
    bool System() const { return RawAttributes & kAttrSystem; }
    bool VolumeLabel() const { return RawAttributes & kAttrVolumeID; }
    bool Directory() const { return RawAttributes & kAttrDirectory; }
    bool Archive() const { return RawAttributes & kAttrArchive; }
    void SetReadOnly(bool v) { SetBit(0x01, v); }
    void SetHidden(bool v) { SetBit(0x02, v); }
    void SetSystem(bool v) { SetBit(0x04, v); }
    void SetVolumeLabel(bool v) { SetBit(0x08, v); }
    void SetDirectory(bool v) { SetBit(0x10, v); }
    void SetArchive(bool v) { SetBit(0x20, v); }
    // Out-of-range parts read as their nearest valid value; years are kept to 1980..2107.
    TDateTime ModTime() const;
    void SetModTime(TDateTime Value);

private:
    void SetBit(std::uint8_t bit, bool v) {
        RawAttributes = static_cast<std::uint8_t>(v ? (RawAttributes | bit) : (RawAttributes & ~bit));
    }
};

class TElZipStrongEncryptionInfo {
public:
    std::uint16_t EncryptionAlgorithm() const { return FStrongEncryptionExtension.AlgorithmID; }
    // Also sets KeyLength from the algorithm.
    void SetEncryptionAlgorithm(std::uint16_t AlgId);
    std::uint16_t KeyLength() const { return FStrongEncryptionExtension.KeyLength; }
    void SetKeyLength(std::uint16_t Bits) { FStrongEncryptionExtension.KeyLength = Bits; }
    bool UsePassword() const { return FStrongEncryptionExtension.Flags & kStrongFlagPassword; }
    bool UseCertificates() const { return FStrongEncryptionExtension.Flags & kStrongFlagCertificates; }
    bool UseOAEP() const { return !(FStrongEncryptionExtension.Flags & kStrongFlagPkcs1); }
    bool Use3DES() const { return FStrongEncryptionExtension.Flags & 0x4000; }
    void SetUsePassword(bool v) { SetFlag(kStrongFlagPassword, v); }
    void SetUseCertificates(bool v) { SetFlag(kStrongFlagCertificates, v); }
    void SetUseOAEP(bool v) { SetFlag(kStrongFlagPkcs1, !v); }
    void SetUse3DES(bool v) { SetFlag(kStrongFlag3Des, v); }
    void Assign(const TElZipStrongEncryptionInfo& Source) {
        FStrongEncryptionExtension.Assign(&Source.FStrongEncryptionExtension);
    }
    TElZipEntityStrongEncryptionExtension& Extension() { return FStrongEncryptionExtension; }
    const TElZipEntityStrongEncryptionExtension& Extension() const { return FStrongEncryptionExtension; }

private:
    void SetFlag(std::uint16_t bit, bool v) {
        auto& f = FStrongEncryptionExtension.Flags;
        f = static_cast<std::uint16_t>(v ? (f | bit) : (f & ~bit));
    }
    TElZipEntityStrongEncryptionExtension FStrongEncryptionExtension;
};

// An archive whose entries are directory entries. Opening and closing belong to subclasses.
class TElBaseArchive : public TObject {
public:
    using TSBProgressEvent =
        std::function<void(TObject* Sender, std::int64_t Total, std::int64_t Current, bool& Cancel)>;
    virtual void Open(const std::string& FileName, bool ReadOnly) = 0;
    virtual void Open(TElStream& Stream) = 0;
    virtual void Close() = 0;
    bool Opened() const { return FOpened; }
    bool IsReadOnly() const { return FIsReadOnly; }
    TSBProgressEvent OnProgress;

protected:
    TElStream* FWorkStream = nullptr;
    bool FOwnStream = false;
    bool FOpened = false;
    bool FIsReadOnly = false;
    TElArchiveDirectoryEntry* FDirectory = nullptr;
};

class TElZipArchiveDirectoryEntry : public TElArchiveDirectoryEntry {
public:
    explicit TElZipArchiveDirectoryEntry(TElBaseArchive* Owner = nullptr);
    ~TElZipArchiveDirectoryEntry() override;

    std::uint64_t GetCompressedSize() const override;
    TDateTime GetFileDateCreated() const override { return 0; }
    TDateTime GetFileDateModified() const override;
    TDateTime GetFileDateAccessed() const override { return 0; }
    std::string GetFileName() const override { return FFileNameLastComponent; }
    std::uint64_t GetFileSize() const override;
    void SetCompressedSize(std::uint64_t Value) override;
    void SetFileDateCreated(TDateTime) override {}
    void SetFileDateModified(TDateTime Value) override;
    void SetFileDateAccessed(TDateTime) override {}
    void SetFileName(const std::string& Value) override;
    void SetFileSize(std::uint64_t Value) override;
    void SetIsDirectory(bool Value) override;
    virtual void UpdateInternalFileData();

    std::uint64_t CompressedSize() const { return GetCompressedSize(); }
    std::uint64_t FileSize() const { return GetFileSize(); }
    // The full path inside the archive ('/' separators, '/' after a folder).
    const std::string& FullPath() const { return FFileName; }

    bool WinZipEncryption() const;
    void SetWinZipEncryption(bool Value);
    // 128, 192 or 256; 0 when not AES encrypted. Another stored strength code is answered as
    // itself. Setting a value other than 128, 192, 256 raises "Invalid property value".
    std::int32_t WinZipAesKeySize() const;
    void SetWinZipAesKeySize(std::int32_t Value);
    // 1 or 2 (AE-1, AE-2) of the 0x9901 field; 0 when not AES encrypted.
    std::int32_t WinZipEncryptionVersion() const;
    void SetWinZipEncryptionVersion(std::int32_t Value);

    std::uint16_t Flags() const;
    void SetFlags(std::uint16_t Value);
    bool Encrypted() const { return Flags() & ZIP_GENERAL_FLAG_ENCRYPTED; }
    bool StrongEncryption() const { return Flags() & ZIP_GENERAL_FLAG_STRONG_ENCRYPTION; }
    bool LocalHeaderMasked() const { return Flags() & ZIP_GENERAL_FLAG_MASK_LOCAL_HEADER; }
    std::uint16_t CompressionMethod() const;
    void SetCompressionMethod(std::uint16_t Value);
    std::int32_t CompressionLevel() const;
    void SetCompressionLevel(std::int32_t Value);
    std::uint32_t CRC32() const;
    void SetCRC32(std::uint32_t Value);
    std::uint16_t VersionToExtract() const;
    void SetVersionToExtract(std::uint16_t Value);
    std::uint16_t VersionMadeBy() const { return FCentralFileHeader->VersionMadeBy; }
    void SetVersionMadeBy(std::uint16_t Value) { FCentralFileHeader->VersionMadeBy = Value; }
    std::uint8_t FileAttributesCompatibility() const {
        return static_cast<std::uint8_t>(VersionMadeBy() >> 8);
    }
    std::uint64_t LocalHeaderOffset() const;
    void SetLocalHeaderOffset(std::uint64_t Value);
    std::uint32_t DiskNumberStart() const;
    void SetDiskNumberStart(std::uint32_t Value);
    std::int64_t DataOffset() const;
    // The parent's path joined with the name by '\'.
    std::string Path() const;

    TElZipDosFileAttributes& Attributes() { return *FAttributes; }
    TElZipStrongEncryptionInfo& StrongEncryptionInfo() { return *FStrongEncryptionInfo; }
    TElZipLocalFileHeader& LocalFileHeader() { return *FLocalFileHeader; }
    TElZipCentralFileHeader& CentralFileHeader() { return *FCentralFileHeader; }
    const TElZipLocalFileHeader& LocalFileHeader() const { return *FLocalFileHeader; }
    const TElZipCentralFileHeader& CentralFileHeader() const { return *FCentralFileHeader; }

    bool LocalHeaderLoaded = false;
    bool CentralHeaderLoaded = false;
    bool StrongEncryptionInfoLoaded = false;
    bool AlreadyCompressed = false;
    bool Process = true;
    std::string ExtractionPath;
    std::string InputPath;

    // A child by index (null out of range); the child with that name (folders only).
    TElZipArchiveDirectoryEntry* GetEntries(std::int32_t Index) const;
    TElZipArchiveDirectoryEntry* EntryWithName(const std::string& AName) const;
    // A descendant found component by component ('/' or '\\' between them).
    TElZipArchiveDirectoryEntry* EntryWithPath(const std::string& APath) const;
    // Folders only: creates the missing folders and the final entry (a folder when the
    // path ends with a separator); AddEntry answers an existing entry of that path first.
    using TElArchiveDirectoryEntry::AddEntry;
    TElZipArchiveDirectoryEntry* AddEntry(const std::string& APath);
    TElZipArchiveDirectoryEntry* AddNewEntry(const std::string& APath);
    // Removes and frees a descendant (with its children); false when there is none.
    bool RemoveEntry(const std::string& APath);
    void Clear() { ClearEntries(); }
    std::int32_t RemoveEntries(const std::string& /*Filter*/) { return 0; }

    void AdjustVersionToExtract();

private:
    // Reads the local header when only it is loaded, the central one otherwise.
    bool UseLocal() const { return LocalHeaderLoaded && !CentralHeaderLoaded; }
    TElZipEntityWinZipAESExtension* CurrentAes() const;
    TElZipEntityZip64InfoExtension* EnsureZip64(TElZipEntityExtensions& list);
    // The packed (or unpacked) size, a marked one from the Zip64 field.
    std::uint64_t GetSize(bool Packed) const;
    void SetSize(bool Packed, std::uint64_t Value);
    template <class TField, class TWide>
    void SetCentralValue(TField& Field, TWide TElZipEntityZip64InfoExtension::*Wide, TWide Value);

    std::unique_ptr<TElZipDosFileAttributes> FAttributes;
    std::unique_ptr<TElZipStrongEncryptionInfo> FStrongEncryptionInfo;
    std::unique_ptr<TElZipLocalFileHeader> FLocalFileHeader;
    std::unique_ptr<TElZipCentralFileHeader> FCentralFileHeader;
    std::string FFileName;
    std::string FFileNameLastComponent;
};

// ---------------------------------------------------------------------------
// ZIP AES

// The password as bytes: the UTF-8 form we write, and the older low-byte form (one byte
// per UTF-16 unit, its low 8 bits) that reading also accepts.
ByteArray WinZipAesPasswordBytes(const std::string& Password);
ByteArray WinZipAesLowBytePassword(const std::string& Password);

class TElZipWinZipAesBaseUnit : public TElZipProcessingUnit {
public:
    TElZipWinZipAesBaseUnit();
    ~TElZipWinZipAesBaseUnit() override;

    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& value) { FPassword = value; }
    TSBZipPasswordNeededEvent OnPasswordNeeded;

    void InitializeProcessing() override;
    // Password set: answers it with Cancel true; otherwise asks OnPasswordNeeded; without
    // a handler answers "" with Cancel true.
    void DoPasswordNeeded(void* Param, std::string& Passphrase, bool& Cancel);

protected:
    struct TCipher;
    // Salt bytes for the entry's key size; raises "Invalid key size" for other sizes.
    std::uint32_t SaltSizeOf() const;
    std::uint32_t KeyBytes() const { return FSaltSize * 2; }
    // Derives from password bytes and salt; answers the 2-byte verifier and keeps the keys
    // in fDerived.
    std::uint16_t Derive(const ByteArray& password, const std::uint8_t* salt);
    void SetupCiphers();
    void TransformCTR(const std::uint8_t* in, std::uint8_t* out, std::size_t n);
    void HmacUpdate(const std::uint8_t* data, std::size_t n);
    void HmacFinal(std::uint8_t code[10]);
    void FreeCiphers();

    std::string FPassword;
    std::unique_ptr<TCipher> fCipher;
    ByteArray FCTRTail;
    std::size_t fTailPos = 0;
    std::uint8_t FCounter[16] = {};
    // Always on: the library's counter mode counts big-endian, so the counter is ours.
    bool FUseOwnCtr = true;
    std::uint32_t FSaltSize = 0;
    ByteArray fDerived;
    ByteArray fWork;
};

class TElZipWinZipAesEncryptingUnit : public TElZipWinZipAesBaseUnit {
public:
    TElZipWinZipAesEncryptingUnit() = default;
    ~TElZipWinZipAesEncryptingUnit() override;

    void InitializeProcessing() override;
    // The first call (also with Size 0) writes salt and verifier; an empty password is
    // refused with "Invalid password".
    void ProcessBlock(const std::uint8_t* Buffer, std::int32_t Index, std::int32_t Size) override;
    // Writes the 10-byte code (an empty entry still gets salt, verifier and code).
    void FinalizeProcessing() override;

private:
    void WriteHeader();
    bool FHeaderWritten = false;
};

class TElZipWinZipAesDecryptingUnit : public TElZipWinZipAesBaseUnit {
public:
    TElZipWinZipAesDecryptingUnit() = default;
    ~TElZipWinZipAesDecryptingUnit() override;

    // Raises "Invalid encrypted data" when the entry's size cannot hold salt, verifier and
    // code.
    void InitializeProcessing() override;
    // Reads salt and verifier from MyStream and checks passwd; on a mismatch the stream
    // goes back to where it stood and false is answered.
    bool CheckPassword(TElStream& MyStream, const std::string& passwd, std::int64_t CompSize,
                       bool Cert) override;
    // Raises "Invalid password", "Invalid encrypted data" or "Authentication code check
    // failed".
    void ProcessBlock(const std::uint8_t* Buffer, std::int32_t Index, std::int32_t Size) override;
    // Raises "Invalid encrypted data" when data or code bytes never arrived complete.
    void FinalizeProcessing() override;

    bool AuthCodeRead() const { return FAuthCodeRead; }

private:
    bool TryPassword(const std::string& passwd);
    void Finish(bool raise);

    ByteArray FHeaderData;
    bool FHeaderRead = false;
    bool FAuthCodeRead = false;
    std::uint64_t FDataToProcess = 0;
    ByteArray FStreamHMAC;
};

// Key size of an AES encryption method: 128, 192 or 256 (0 for other methods).
std::int32_t WinZipAesKeySizeOf(TEncryptionMethod Method);
// AE-1 entries carry the real CRC-32, which is compared after decryption; AE-2 store 0.
bool WinZipAesEntryHasCrc(TEncryptionMethod Method);

// ---------------------------------------------------------------------------
// The engine's slot for the encryption unit of the entry being processed: the unit, the
// directory entry made for it, the output collected by PrepareOutput, the error flag and
// the count of header bytes the password check consumed. The writer and the reader drive
// encrypted entries through these calls; failures of the unit set aeserror and never
// escape. It is the encryption slot (IEntryCipherSlot) the ZIP components hand their
// pipelines, and so the entry data path's unit of the component that processes the entry.
class TZipEncryptionSlot : public IEntryCipherSlot {
public:
    TZipEncryptionSlot() = default;
    ~TZipEncryptionSlot() override;
    TZipEncryptionSlot(const TZipEncryptionSlot&) = delete;
    TZipEncryptionSlot& operator=(const TZipEncryptionSlot&) = delete;

    std::unique_ptr<TElZipProcessingUnit> MyEncUnit;
    std::unique_ptr<TElZipArchiveDirectoryEntry> MyEncEntry;
    ByteArray TmpBuffer;
    bool aeserror = false;
    std::int64_t totalaessize = 0;

    void PrepareOutput(TObject* Sender, const std::uint8_t* Buffer, std::int32_t Index, std::int32_t Size);
    // A ZIP AES unit for Method (emAes1_128 .. emAes2_256) over an entry of PackedSize
    // bytes; initialised, output bound to TmpBuffer. Answers false for other methods.
    bool StartAesEncryption(TEncryptionMethod Method, const std::string& Password, std::int64_t PackedSize,
                            TSBZipPasswordNeededEvent PasswordNeeded);
    bool StartAesDecryption(TEncryptionMethod Method, const std::string& Password, std::int64_t PackedSize,
                            TSBZipPasswordNeededEvent PasswordNeeded);
    // The unit's password check; an accepted password sets totalaessize.
    bool CheckPassword(TElStream& Stream, const std::string& Password);
    // One block through the unit; its output is appended to TmpBuffer. False (and
    // aeserror) when the unit failed.
    bool Process(const std::uint8_t* Buffer, std::int32_t Count);
    // Decrypts a block in place through the live unit (paths that read encrypted data
    // themselves); answers the plain bytes now at Buf, fewer than Count when the block
    // ended in the code; -1 when there is no unit or it failed.
    std::int32_t DecryptBuf(std::uint8_t* Buf, std::int32_t Count);
    // The entry data path's view: DecryptBuf, and Process with its output moved to Output.
    std::int32_t DecryptInPlace(std::uint8_t* Buf, std::int32_t Count) override {
        return DecryptBuf(Buf, Count);
    }
    bool ProcessBlock(const std::uint8_t* Buf, std::int32_t Count,
                      std::vector<std::uint8_t>& Output) override;
    // Finalises and frees the unit; its last output stays in TmpBuffer. False (and
    // aeserror) when finalisation failed.
    bool Finish();
    // For a new compression attempt: finishes the old unit (its output dropped) and
    // starts it again, which gives the new attempt a new salt.
    bool RestartEncryption();

    // The password callback the engine hands its units: clears aeserror; answers the first
    // of Owner's Passwords, or else asks Owner's OnGetPassword (with the current file name
    // and the starting key records).
    TSBZipPasswordNeededEvent ProcessingUnitPasswordNeeded(TZipCommon& Owner);

    // --- the pipelines' view (IEntryCipherSlot) ----------------------------------------
    bool StartAesDecryption(TEncryptionMethod Method, std::int64_t PackedSize, TZipCommon& Owner) override;
    bool StartStrongDecryption(std::int64_t FileSize, std::uint32_t FileCrc32, TZipCommon& Owner,
                               std::shared_ptr<const TElX509Certificate> Certificate) override;
    bool CheckAesPassword(TMStream32& In, const std::string& Password) override;
    bool CheckStrongPassword(TMStream32& In, const std::string& Password, std::int64_t PackedSize,
                             bool ByCertificate) override;
    std::int64_t HeaderSize() const override { return totalaessize; }
    void ClearHeaderSize() override { totalaessize = 0; }
    bool Failed() const override { return aeserror; }
    // An AES method gets an AES unit, any other a strong-encryption unit of its algorithm.
    bool StartEncryption(TEncryptionMethod Method, const std::string& Password, std::int64_t PackedSize,
                         TZipCommon& Owner, bool Again) override;
    bool EncryptBlock(const std::uint8_t* Buf, std::int32_t Count,
                      std::vector<std::uint8_t>& Output) override;
    bool Active() const override { return MyEncUnit != nullptr; }
    bool FinishInto(std::vector<std::uint8_t>& Output) override;

private:
    bool Start(std::unique_ptr<TElZipWinZipAesBaseUnit> unit, TEncryptionMethod Method,
               const std::string& Password, std::int64_t PackedSize,
               TSBZipPasswordNeededEvent PasswordNeeded);
    // Initialises MyEncUnit; a failure sets aeserror and answers false.
    bool InitializeUnit();
};

// The ZIP components' slot maker, handed to their pipelines.
std::unique_ptr<IEntryCipherSlot> MakeZipEncryptionSlot();

} // namespace kv
