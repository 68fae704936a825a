// ZIP header objects of the encryption side: the local header, the central header and the
// data descriptor, each with a list of typed extra-field objects, loaded from and saved to
// their exact bytes.
//
// Local file header (the spool holds it from "version" on; offsets are record offsets):
//   0 signature 0x04034B50   4 version to extract   6 flags   8 method   10 time   12 date
//  14 CRC-32   18 compressed size   22 uncompressed size   26 name length   28 extra length
//  30 name, extra
// Central file header:
//   0 signature 0x02014B50   4 version made by   6 version to extract   8 flags   10 method
//  12 time   14 date   16 CRC-32   20 compressed size   24 uncompressed size   28 name length
//  30 extra length   32 comment length   34 disk number start   36 internal attributes
//  38 external attributes   42 local header offset   46 name, extra, comment
// Data descriptor: [0x08074B50] CRC-32, compressed size, uncompressed size (4 or 8 bytes each)
//
// Loading is pull-driven: Load() resets the object, DataAvailable() pulls what is missing
// through OnRead and answers true once the whole record is in. The caller has already
// consumed the signature of a local or central header. Every length read from a record is
// honoured only as far as the bytes are actually delivered.
#pragma once

#include "engine/nbkZipRecord.h"
#include "formats/zip/SBZipUtils.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kv {

class TElZipEntity;
class TElZipEntityExtensions;

// Pull callback: fill Buffer with up to Count bytes taken at Position; Read answers how
// many were given, Last says that no more will ever come.
using TElZipEntityReadEvent =
    std::function<void(TElZipEntity* Sender, void* UserData, bool& Last, std::int32_t& Read,
                       std::int32_t Count, std::int64_t Position, std::uint8_t* Buffer)>;
// Push callback: Size bytes of Buffer from Index on.
using TElZipEntityWriteEvent = std::function<void(TElZipEntity* Sender, void* UserData, std::int32_t Size,
                                                  std::int32_t Index, const std::uint8_t* Buffer)>;

// ---------------------------------------------------------------------------
// Extra fields

class TElZipEntityExtension {
public:
    TElZipEntityExtension() = default;
    virtual ~TElZipEntityExtension() = default;
    TElZipEntityExtension(const TElZipEntityExtension&) = delete;
    TElZipEntityExtension& operator=(const TElZipEntityExtension&) = delete;

    // Makes the object for an extra-field id (TElZipEntityCustomExtension for unknown ids).
    static std::unique_ptr<TElZipEntityExtension> CreateByType(std::uint16_t Type);

    virtual std::uint32_t GetBodySize() const { return 0; }
    virtual std::uint16_t GetExtensionType() const { return fExtensionType; }
    virtual void SetExtensionType(std::uint16_t /*Value*/) {}
    // Copies every field; a Source of another class raises "Invalid type cast".
    virtual void Assign(const TElZipEntityExtension* Source);
    void AssignTo(TElZipEntityExtension* Dest) const;
    // Raises "Extensions parsing error" when the body is malformed.
    virtual void LoadFromBuffer(const ByteArray& Buffer, std::size_t Index, std::size_t Size);
    // Writes the body at Index when Size is enough; otherwise answers false with the size
    // needed in Size.
    virtual bool SaveToBuffer(ByteArray& Buffer, std::size_t Index, std::size_t& Size) const;

    TElZipEntityExtensions* Owner() const { return fOwner; }
    void SetOwner(TElZipEntityExtensions* owner) { fOwner = owner; }
    // The header that holds the list this object is in (null when none).
    TElZipEntity* OwnerHeader() const;

protected:
    // The common start of SaveToBuffer.
    bool Fits(const ByteArray& Buffer, std::size_t Index, std::size_t& Size) const;

    std::uint16_t fExtensionType = 0;
    TElZipEntityExtensions* fOwner = nullptr;
};

// 0x0001: the 64-bit values that the owner header marks with 0xFFFFFFFF (0xFFFF for the
// disk number).
class TElZipEntityZip64InfoExtension : public TElZipEntityExtension {
public:
    TElZipEntityZip64InfoExtension() { fExtensionType = kZipExtraZip64; }
    std::uint32_t GetBodySize() const override;
    void Assign(const TElZipEntityExtension* Source) override;
    void LoadFromBuffer(const ByteArray& Buffer, std::size_t Index, std::size_t Size) override;
    bool SaveToBuffer(ByteArray& Buffer, std::size_t Index, std::size_t& Size) const override;

    std::uint64_t OriginalSize = 0;
    std::uint64_t CompressedSize = 0;
    std::uint64_t RelativeHeaderOffset = 0;
    std::uint32_t DiskStart = 0;

    // Which values the owner header asks for.
    TZip64Layout Layout() const;
    bool HasOriginalSize() const;
    bool HasCompressedSize() const { return HasOriginalSize(); }
    bool HasRelativeHeaderOffset() const;
    bool HasDiskStart() const;
};

// 0x0014: version (1) and the certificate store.
class TElZipEntityCertificateStoreExtension : public TElZipEntityExtension {
public:
    TElZipEntityCertificateStoreExtension() { fExtensionType = kZipExtraCertificateStore; }
    std::uint32_t GetBodySize() const override { return static_cast<std::uint32_t>(2 + StoreData.size()); }
    void Assign(const TElZipEntityExtension* Source) override;
    void LoadFromBuffer(const ByteArray& Buffer, std::size_t Index, std::size_t Size) override;
    bool SaveToBuffer(ByteArray& Buffer, std::size_t Index, std::size_t& Size) const override;

    std::uint16_t Version = 1;
    ByteArray StoreData;
};

// 0x0015: one signature. The certificate id is
// [id length][id length][issuer length][issuer][serial length][serial] (32-bit lengths),
// where the id length counts the bytes after the first length field.
class TElZipEntitySignatureExtension : public TElZipEntityExtension {
public:
    TElZipEntitySignatureExtension() { fExtensionType = kZipExtraSignature; }
    std::uint32_t GetBodySize() const override;
    void Assign(const TElZipEntityExtension* Source) override;
    void LoadFromBuffer(const ByteArray& Buffer, std::size_t Index, std::size_t Size) override;
    bool SaveToBuffer(ByteArray& Buffer, std::size_t Index, std::size_t& Size) const override;

    std::uint16_t Version = 1;
    std::uint16_t HashAlgorithm = 0x8004;
    ByteArray IssuerName;
    ByteArray SerialNumber;
    ByteArray Signature;
};

// 0x0016: the central-directory signature, laid out as 0x0015.
class TElZipEntityCentralDirSignatureExtension : public TElZipEntitySignatureExtension {
public:
    TElZipEntityCentralDirSignatureExtension() { fExtensionType = kZipExtraCentralSignature; }
};

// 0x0017: strong-encryption parameters and recipient hashes.
//   Format u16 (2), AlgID u16, BitLen u16, Flags u16, recipient count u32,
//   with recipients: hash algorithm u16, hash size u16, count x hash
class TElZipEntityStrongEncryptionExtension : public TElZipEntityExtension {
public:
    TElZipEntityStrongEncryptionExtension() { fExtensionType = kZipExtraStrong; }
    std::uint32_t GetBodySize() const override;
    void Assign(const TElZipEntityExtension* Source) override;
    void LoadFromBuffer(const ByteArray& Buffer, std::size_t Index, std::size_t Size) override;
    bool SaveToBuffer(ByteArray& Buffer, std::size_t Index, std::size_t& Size) const override;

    // 20 for SHA-1 (0x8004), else 0.
    std::uint16_t HashSize() const { return HashAlgorithmID == 0x8004 ? 20 : 0; }
    std::size_t RecipientCount() const { return RecipientHashes.size(); }
    const ByteArray& RecipientHash(std::size_t Index) const { return RecipientHashes.at(Index); }
    // Stores a copy cut or padded with zeros to the hash size.
    void SetRecipientHash(std::size_t Index, const ByteArray& Hash);
    void AddRecipientHash(const ByteArray& Hash);

    std::uint16_t Format = 2;
    std::uint16_t AlgorithmID = 0;
    std::uint16_t KeyLength = 0;
    std::uint16_t Flags = 0;
    std::uint16_t HashAlgorithmID = 0x8004;
    std::vector<ByteArray> RecipientHashes;
};

// 0x5455: flags u8, then the present times (32-bit Unix times). The central-header form
// carries the modification time alone.
class TElZipEntityExtendedTimestampExtension : public TElZipEntityExtension {
public:
    TElZipEntityExtendedTimestampExtension();
    std::uint32_t GetBodySize() const override;
    void Assign(const TElZipEntityExtension* Source) override;
    void LoadFromBuffer(const ByteArray& Buffer, std::size_t Index, std::size_t Size) override;
    bool SaveToBuffer(ByteArray& Buffer, std::size_t Index, std::size_t& Size) const override;

    bool HasModifyTime() const { return Flags & 1; }
    bool HasAccessTime() const { return (Flags & 2) && !CentralHeader; }
    bool HasCreateTime() const { return (Flags & 4) && !CentralHeader; }

    std::uint8_t Flags = 7;
    std::uint32_t ModifyTime = 0;
    std::uint32_t AccessTime = 0;
    std::uint32_t CreateTime = 0;
    bool CentralHeader = false;
};

// 0x5855: modification time u32, access time u32, optionally UID u16 and GID u16.
class TElZipEntityUnix1Extension : public TElZipEntityExtension {
public:
    TElZipEntityUnix1Extension();
    std::uint32_t GetBodySize() const override { return UIDAndGIDAvailable ? 12 : 8; }
    void Assign(const TElZipEntityExtension* Source) override;
    void LoadFromBuffer(const ByteArray& Buffer, std::size_t Index, std::size_t Size) override;
    bool SaveToBuffer(ByteArray& Buffer, std::size_t Index, std::size_t& Size) const override;

    std::uint32_t ModifyTime = 0;
    std::uint32_t AccessTime = 0;
    std::uint16_t UID = 0;
    std::uint16_t GID = 0;
    bool UIDAndGIDAvailable = false;
};

// 0x7855: empty, or UID u16 and GID u16.
class TElZipEntityUnix2Extension : public TElZipEntityExtension {
public:
    TElZipEntityUnix2Extension() { fExtensionType = kZipExtraUnix2; }
    std::uint32_t GetBodySize() const override { return UIDAndGIDAvailable ? 4 : 0; }
    void Assign(const TElZipEntityExtension* Source) override;
    void LoadFromBuffer(const ByteArray& Buffer, std::size_t Index, std::size_t Size) override;
    bool SaveToBuffer(ByteArray& Buffer, std::size_t Index, std::size_t& Size) const override;

    std::uint16_t UID = 0;
    std::uint16_t GID = 0;
    bool UIDAndGIDAvailable = false;
};

// 0x7875: version u8 (1), UID size u8, UID, GID size u8, GID; written with 4-byte ids.
class TElZipEntityUIDAndGIDExtension : public TElZipEntityExtension {
public:
    TElZipEntityUIDAndGIDExtension() { fExtensionType = kZipExtraUidGid; }
    std::uint32_t GetBodySize() const override { return 11; }
    void Assign(const TElZipEntityExtension* Source) override;
    void LoadFromBuffer(const ByteArray& Buffer, std::size_t Index, std::size_t Size) override;
    bool SaveToBuffer(ByteArray& Buffer, std::size_t Index, std::size_t& Size) const override;

    std::uint8_t Version = 1;
    std::uint32_t UID = 0;
    std::uint32_t GID = 0;
};

// 0x9901: version u16 (1 = AE-1, 2 = AE-2), vendor u16 ("AE"), key strength u8 (1..3),
// the real compression method u16.
class TElZipEntityWinZipAESExtension : public TElZipEntityExtension {
public:
    TElZipEntityWinZipAESExtension() { fExtensionType = kZipExtraAes; }
    std::uint32_t GetBodySize() const override { return 7; }
    void Assign(const TElZipEntityExtension* Source) override;
    void LoadFromBuffer(const ByteArray& Buffer, std::size_t Index, std::size_t Size) override;
    bool SaveToBuffer(ByteArray& Buffer, std::size_t Index, std::size_t& Size) const override;

    std::uint16_t Version = 2;
    std::uint16_t Vendor = kZipAesVendor;
    std::uint8_t KeyStrength = 1;
    std::uint16_t ActualCompressionMethod = 0;
};

// Any other id: the body bytes as they are.
class TElZipEntityCustomExtension : public TElZipEntityExtension {
public:
    TElZipEntityCustomExtension() = default;
    std::uint32_t GetBodySize() const override { return static_cast<std::uint32_t>(ExtensionData.size()); }
    void SetExtensionType(std::uint16_t Value) override { fExtensionType = Value; }
    void Assign(const TElZipEntityExtension* Source) override;
    void LoadFromBuffer(const ByteArray& Buffer, std::size_t Index, std::size_t Size) override;
    bool SaveToBuffer(ByteArray& Buffer, std::size_t Index, std::size_t& Size) const override;

    ByteArray ExtensionData;
};

// The extra-field list of one header.
class TElZipEntityExtensions {
public:
    explicit TElZipEntityExtensions(TElZipEntity* owner = nullptr) : fOwner(owner) {}
    virtual ~TElZipEntityExtensions() = default;
    TElZipEntityExtensions(const TElZipEntityExtensions&) = delete;
    TElZipEntityExtensions& operator=(const TElZipEntityExtensions&) = delete;

    // The index of the existing object of that type, or of a new one appended.
    std::int32_t AddExtension(std::uint16_t Type);
    // The Index-th object of that type (from 0), or null.
    TElZipEntityExtension* ExtensionByType(std::uint16_t Type, std::int32_t Index = 0) const;
    TElZipEntityExtension* GetExtensions(std::int32_t Index) const;
    std::int32_t GetExtensionCount() const { return static_cast<std::int32_t>(fExtensions.size()); }
    void RemoveExtension(std::int32_t Index);
    // The Index-th object of that type, or every one of them for Index -1.
    void RemoveExtensionByType(std::uint16_t Type, std::int32_t Index);
    void ClearExtensions() { fExtensions.clear(); }

    TElZipEntityZip64InfoExtension* GetZip64Info() const;
    TElZipEntityStrongEncryptionExtension* GetStrongEncryptionHeader() const;
    TElZipEntityWinZipAESExtension* GetWinZipAesInfo() const;
    TElZipEntityCertificateStoreExtension* GetCertificateStore() const;
    TElZipEntityCentralDirSignatureExtension* GetCentralDirectorySignature() const;
    TElZipEntityExtendedTimestampExtension* GetExtendedTimestamp() const;
    TElZipEntityUIDAndGIDExtension* GetUIDAndGID() const;
    TElZipEntityUnix1Extension* GetUnix1() const;
    TElZipEntityUnix2Extension* GetUnix2() const;
    std::int32_t GetSignatureCount() const;
    TElZipEntitySignatureExtension* GetSignatures(std::int32_t Index) const;

    // Raises "Invalid type cast" without a Source.
    virtual void Assign(const TElZipEntityExtensions* Source);
    virtual void AssignTo(TElZipEntityExtensions* Dest) const;

    // Parses Size bytes from Index; stops at a field whose size exceeds what remains.
    void LoadFromBuffer(const ByteArray& Buffer, std::size_t Index, std::size_t Size);
    bool SaveToBuffer(ByteArray& Buffer, std::size_t Index, std::size_t& Size) const;
    ByteArray Save() const;
    std::uint32_t GetBodySize() const;

    TElZipEntity* Owner() const { return fOwner; }
    bool Size32Bit() const { return fSize32Bit; }
    void SetSize32Bit(bool value) { fSize32Bit = value; }

private:
    std::vector<std::unique_ptr<TElZipEntityExtension>> fExtensions;
    bool fSize32Bit = false;
    TElZipEntity* fOwner;
};

// ---------------------------------------------------------------------------
// Header objects

class TElZipEntity {
public:
    TElZipEntity() = default;
    virtual ~TElZipEntity() = default;
    TElZipEntity(const TElZipEntity&) = delete;
    TElZipEntity& operator=(const TElZipEntity&) = delete;

    virtual std::int64_t GetBodySize() { return 0; }
    // The bytes loaded so far (the record without its signature).
    virtual const ByteArray& GetBody() const { return fInputSpool; }
    virtual void BodyLoaded() { fLoaded = true; }
    virtual void Assign(const TElZipEntity* Source);
    void AssignTo(TElZipEntity* Dest) const { Dest->Assign(this); }
    virtual void Load(void* UserData);
    virtual void Save(void* UserData) { (void)UserData; }
    void SaveToStream(TElStream& Stream, void* UserData = nullptr);
    ByteArray SaveToBuffer();
    // Pulls what is missing; true once the record is complete. Raises "Unexpected end of
    // data" when the source ends early.
    virtual bool DataAvailable();

    std::uint32_t Signature() const { return fSignature; }
    bool Loaded() const { return fLoaded; }
    bool SkipSignature() const { return fSkipSignature; }
    void SetSkipSignature(bool value) { fSkipSignature = value; }
    // Archive position of the record's first byte (its signature).
    std::int64_t Position() const { return fPosition; }
    void SetPosition(std::int64_t value) { fPosition = value; }
    void* Data() const { return fData; }

    TElZipEntityReadEvent OnRead;
    TElZipEntityWriteEvent OnWrite;

protected:
    // Pulls until the spool holds fNeeded bytes.
    bool FillSpool();
    // DataAvailable of a record whose head (fNeeded bytes) tells the length of what follows
    // it (TailOf, given the head).
    bool LoadHeadThenTail(std::size_t (*TailOf)(const unsigned char* Head));
    // The tail length of a record of the record unit (its head behind the signature, THead's
    // ReadBody and TailLen), for LoadHeadThenTail.
    template <class THead>
    static std::size_t TailOf(const unsigned char* Head) {
        THead head;
        head.ReadBody(Head);
        return head.TailLen();
    }
    // The spool's head as THead reads it; "Unexpected end of data" when it is not all there.
    template <class THead>
    THead SpoolHead() const {
        if (fInputSpool.size() < THead::kBodySize) throw EElZipError(SUnexpectedEndOfData);
        THead head;
        head.ReadBody(fInputSpool.data());
        return head;
    }
    // Bytes of the record before the spool's first byte.
    virtual std::int64_t SpoolStart() const { return 4; }
    void Emit(void* UserData, const ByteArray& record);

    std::uint32_t fSignature = 0;
    bool fSkipSignature = false;
    bool fLoaded = false;
    ByteArray fInputSpool;
    std::size_t fHeld = 0;
    std::size_t fNeeded = 0;
    bool fZip64 = false;
    void* fData = nullptr;
    std::int64_t fPosition = 0;
    int fStage = 0;
};

class TElZipDataDescriptor;

// What the local and the central header share: the fields both records carry, the name and
// the extra field with its list of typed objects. Both records are a head behind the
// signature that tells the length of the byte strings after it.
class TElZipFileHeader : public TElZipEntity {
public:
    void Assign(const TElZipEntity* Source) override;
    void Load(void* UserData) override;
    bool DataAvailable() override;

    TElZipEntityExtensions& Extensions() { return fExtensions; }
    const TElZipEntityExtensions& Extensions() const { return fExtensions; }

    std::uint16_t GeneralBitFlag = 0;
    std::uint16_t CompressionMethod = 0;
    std::uint16_t LastModFileTime = 0;
    std::uint16_t LastModFileDate = 0;
    std::uint32_t CRC32 = 0;
    std::uint32_t CompressedSize = 0;
    std::uint32_t OriginalSize = 0;
    ByteArray FileName;
    ByteArray ExtraField;

protected:
    // HeadSize: the head's bytes behind the signature; TailOf: the length of what follows it.
    TElZipFileHeader(std::size_t HeadSize, std::size_t (*TailOf)(const unsigned char* Head))
        : fHeadSize(HeadSize), fTailOf(TailOf) {}

    TElZipEntityExtensions fExtensions{this};

private:
    std::size_t fHeadSize;
    std::size_t (*fTailOf)(const unsigned char* Head);
};

class TElZipLocalFileHeader : public TElZipFileHeader {
public:
    TElZipLocalFileHeader();
    ~TElZipLocalFileHeader() override;

    std::int64_t GetBodySize() override;
    void BodyLoaded() override;
    void Assign(const TElZipEntity* Source) override;
    void Save(void* UserData) override;

    bool DataDescriptorUsed() const { return GeneralBitFlag & ZIP_GENERAL_FLAG_DATA_DESCRIPTOR; }
    void SetDataDescriptorUsed(bool value);
    TElZipDataDescriptor* DataDescriptor() const { return fDataDescriptor.get(); }
    void SetDataDescriptor(std::unique_ptr<TElZipDataDescriptor> value);

    std::uint16_t VersionToExtract = 20;

private:
    std::unique_ptr<TElZipDataDescriptor> fDataDescriptor;
};

class TElZipCentralFileHeader : public TElZipFileHeader {
public:
    TElZipCentralFileHeader();

    std::int64_t GetBodySize() override;
    void BodyLoaded() override;
    void Assign(const TElZipEntity* Source) override;
    void Save(void* UserData) override;

    std::uint16_t VersionMadeBy = 10;
    std::uint16_t VersionToExtract = 10;
    std::uint16_t DiskNumberStart = 0;
    std::uint16_t InternalFileAttributes = 0;
    std::uint32_t ExternalFileAttributes = 0;
    std::uint32_t LocalHeaderOffset = 0;
    ByteArray Comment;
};

class TElZipDataDescriptor : public TElZipEntity {
public:
    TElZipDataDescriptor();

    std::int64_t GetBodySize() override;
    void BodyLoaded() override;
    void Assign(const TElZipEntity* Source) override;
    void Load(void* UserData) override;
    void Save(void* UserData) override;
    bool DataAvailable() override;

    // Sizes are 64-bit in the record.
    bool Zip64() const { return fZip64; }
    void SetZip64(bool value) { fZip64 = value; }

    std::uint32_t CRC32 = 0;
    std::uint64_t CompressedSize = 0;
    std::uint64_t OriginalSize = 0;
    bool WriteSignature = false;

protected:
    std::int64_t SpoolStart() const override { return 0; }
};

} // namespace kv
