// The ZIP vocabulary: record layouts (their signatures, extra-field ids, flags, method and
// algorithm ids are in nbkZipRecordIds.h), an extra-field iterator and a field-body cursor
// bounded by the bytes present, and a central-directory cursor that yields each entry with its
// sizes, offset and disk resolved once. Every ZIP parser of the engine and of the ZIP units
// walks records through this unit.
#pragma once

#include "engine/nbkConsts.h"
#include "engine/nbkZipRecordIds.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

namespace kv {

// ---------------------------------------------------------------------------
// ZIP extra-field records

// +------+------+
// | id   | size |   HeadSize = bytes of the body that follows
// +------+------+
struct TExtendedFieldHdr {
    static constexpr std::size_t kSize = 4;
    std::uint16_t HeadId = 0;
    std::uint16_t HeadSize = 0;
    void Read(const unsigned char* p);
    void Write(unsigned char* p) const;
};

// WinZip AES field (kZipExtraAes): head, version (1 = AE-1, 2 = AE-2), "AE", strength, real method.
struct TAesHeader {
    static constexpr std::size_t kSize = 11;
    TExtendedFieldHdr ExtendedFieldHdr;
    std::uint16_t VendorVersion = 0;
    std::uint16_t VendorID = 0;
    std::uint8_t Strength = 0;
    std::uint16_t CompressType = 0;
    void Read(const unsigned char* p);
    void Write(unsigned char* p) const;
};

// Head of the strong-encryption field (kZipExtraStrong).
struct TPkAesHeader {
    static constexpr std::size_t kSize = 12;
    TExtendedFieldHdr ExtendedFieldHdr;
    std::uint16_t Format = 0;
    std::uint16_t AlgId = 0;
    std::uint16_t BitLen = 0;
    std::uint16_t flags = 0;
    void Read(const unsigned char* p);
    void Write(unsigned char* p) const;
};

// The engine's high-word field (kZipExtraHighWords).
struct TCentral64Hdr {
    static constexpr std::size_t kSize = 12;
    TExtendedFieldHdr ExtendedFieldHdr;
    std::uint16_t HiPackedSize = 0;
    std::uint16_t HiUnpackedSize = 0;
    std::uint16_t HiOffsetToLocal = 0;
    std::uint16_t MV_HiOffsetToLocal = 0;
    void Read(const unsigned char* p);
    void Write(unsigned char* p) const;
};

// Zip64 field (kZipExtraZip64; body only; which values are present depends on the header).
struct TZip64ExtraHdr {
    std::int64_t UnpackedSize = 0;
    std::int64_t PackedSize = 0;
    std::int64_t Offset = 0;
    std::uint32_t DiskNumberStart = 0;
};

// ---------------------------------------------------------------------------
// ZIP headers

// Common part of the local and central header (24 bytes):
// +------+------+--------+-------+--------+----------+---------+----------+
// | flag | meth | date   | crc32 | packed | unpacked | namelen | extralen |
// | 0    | 2    | 4      | 8     | 12     | 16       | 20      | 22       |
// +------+------+--------+-------+--------+----------+---------+----------+
struct Tzc {
    static constexpr std::size_t kSize = 24;
    std::uint16_t BitFlag = 0;
    std::uint16_t CompressType = 0;
    std::uint32_t FileDate = 0;
    std::uint32_t CRC32 = 0;
    std::uint32_t PackedSize = 0;
    std::uint32_t UnpackedSize = 0;
    std::uint16_t FileNameLen = 0;
    std::uint16_t ExtraFieldLen = 0;
    void Read(const unsigned char* p);
    void Write(unsigned char* p) const;
};

// Local header (30 bytes): signature, version needed, Tzc.
struct TLocal {
    static constexpr std::size_t kSize = 30;
    static constexpr std::size_t kBodySize = kSize - 4; // behind the signature
    std::uint32_t SignAtr = kLocalSig;
    std::uint16_t VersionNeededToExtract = 20;
    Tzc ZC;
    void Read(const unsigned char* p);
    // The fields behind the signature (a reader that has matched the signature holds these);
    // SignAtr is left as it is.
    void ReadBody(const unsigned char* p);
    void Write(unsigned char* p) const;
    // The name and extra fields that follow the head.
    std::size_t TailLen() const { return std::size_t{ZC.FileNameLen} + ZC.ExtraFieldLen; }
};

// Central header (46 bytes): signature, made by, needed, Tzc, comment length, disk,
// internal and external attributes, local header offset.
struct TCentral {
    static constexpr std::size_t kSize = 46;
    static constexpr std::size_t kBodySize = kSize - 4; // behind the signature
    std::uint32_t SignAtr = kCentralSig;
    std::uint16_t VersionMadeBy = 20;
    std::uint16_t MinVerNum = 20;
    Tzc ZC;
    std::uint16_t CommentLen = 0;
    std::uint16_t DiskNumberStart = 0;
    std::uint16_t InternalAttr = 0;
    std::uint32_t ExternalAttr = 0;
    std::uint32_t RelativeOffsetOfLocalHeader = 0;
    void Read(const unsigned char* p);
    void ReadBody(const unsigned char* p); // as TLocal::ReadBody
    void Write(unsigned char* p) const;
    // The name, extra fields and comment that follow the head.
    std::size_t TailLen() const { return std::size_t{ZC.FileNameLen} + ZC.ExtraFieldLen + CommentLen; }
};

// End of central directory: Tze (16 bytes) + offset and comment length (22 bytes).
struct Tze {
    static constexpr std::size_t kSize = 16;
    std::uint32_t SignAtr = kEndSig;
    std::uint16_t NumberOfThisDisk = 0;
    std::uint16_t DiskWithStartOfCentral = 0;
    std::uint16_t EntriesOnDisk = 0;
    std::uint16_t TotalEntries = 0;
    std::uint32_t SizeOfCentralDir = 0;
    void Read(const unsigned char* p);
    void Write(unsigned char* p) const;
};

struct TEnd {
    static constexpr std::size_t kSize = 22;
    Tze ZE;
    std::uint32_t CentralDirOffset = 0;
    std::uint16_t CommentLen = 0;
    void Read(const unsigned char* p);
    void Write(unsigned char* p) const;
};

// The engine's own 64-bit end record (read, never written).
struct Tze64 {
    static constexpr std::size_t kSize = 36;
    std::uint32_t SignAtr = 0;
    std::uint32_t NumberOfThisDisk = 0;
    std::uint32_t DiskWithStartOfCentral = 0;
    std::int64_t EntriesOnDisk = 0;
    std::int64_t TotalEntries = 0;
    std::int64_t SizeOfCentralDir = 0;
    void Read(const unsigned char* p);
    void Write(unsigned char* p) const;
};

struct TNorbeck_End64 {
    static constexpr std::size_t kSize = 46;
    Tze64 ZE64;
    std::int64_t CentralDirOffset = 0;
    std::uint16_t CommentLen = 0;
    void Read(const unsigned char* p);
    void Write(unsigned char* p) const;
};

// Zip64 end of central directory record (56 bytes).
struct TWZip_END64 {
    static constexpr std::size_t kSize = 56;
    std::uint32_t SignAtr = kEnd64Sig;
    std::uint64_t SizeOf_TWZIP_END64 = 44;
    std::uint16_t VersionMadeBy = 45;
    std::uint16_t VersionRequired = 45;
    std::uint32_t NumberOfThisDisk = 0;
    std::uint32_t DiskWithStartOfCentral = 0;
    std::uint64_t EntriesInCentralDirThisDisk = 0;
    std::uint64_t EntriesInCentralDirTotal = 0;
    std::uint64_t SizeOfCentralDir = 0;
    std::uint64_t RelativeOffsetOfCentralHeader = 0;
    void Read(const unsigned char* p);
    void Write(unsigned char* p) const;
};

// Zip64 end of central directory locator (20 bytes).
struct TWZipLocator {
    static constexpr std::size_t kSize = 20;
    std::uint32_t SignAtr = kLocator64Sig;
    std::uint32_t DiskWithStartOfCentral = 0;
    std::uint64_t RelativeOffsetOfCentralHeader = 0;
    std::uint32_t TotalNumberOfDisks = 1;
    void Read(const unsigned char* p);
    void Write(unsigned char* p) const;
};

// The engine's method for a strong-encryption algorithm id; emUnsupported for one it lacks.
TEncryptionMethod ZipStrongMethod(std::uint16_t AlgId);

// ---------------------------------------------------------------------------
// Extra fields

// One field of an extra area: its id, its body and where its head lies inside the area.
struct TZipExtraField {
    std::uint16_t Id = 0;
    std::uint32_t Size = 0; // of the body
    const unsigned char* Data = nullptr;
    std::size_t At = 0;
    const unsigned char* Head = nullptr; // where its head begins (what the field records read)
};

// Walks the fields of an extra area. A field whose head or body would run past the bytes
// present ends the walk: Next answers false and Rest() tells where the whole fields end.
// WideSizes reads the 6-byte heads of the 32-bit form (a 2-byte id, a 4-byte size).
class TZipExtraFieldIterator {
public:
    TZipExtraFieldIterator(const unsigned char* Area, std::size_t Len, bool WideSizes = false)
        : fArea(Area), fLen(Len), fWide(WideSizes) {}
    bool Next(TZipExtraField& Field);
    std::size_t Rest() const { return fPos; }
    // Whether bytes are left over that do not make up a whole field.
    bool Cut() const { return fPos < fLen; }

private:
    const unsigned char* fArea;
    std::size_t fLen;
    bool fWide;
    std::size_t fPos = 0;
};

// The first field of an id, or false.
bool ZipFindExtraField(const unsigned char* Area, std::size_t Len, std::uint16_t Id, TZipExtraField& Field);

// The fields of an extra area without those whose ids are listed; a field cut short is
// dropped with what follows.
std::string ZipExtraWithout(const unsigned char* Area, std::size_t Len,
                            std::initializer_list<std::uint16_t> Ids);

// Sets the modification time that the extended timestamp field (kZipExtraTimestamp, when it
// holds one) and the old Unix field (kZipExtraUnix1) of an area carry, to UnixTime; readers
// take these before the header's DOS date. Local and central forms alike: the time is the
// first (timestamp) or second (Unix) value of each.
void ZipSetExtraMTime(unsigned char* Area, std::size_t Len, std::uint32_t UnixTime);
// Reads little-endian values front to back from the Len bytes of a field's body. A read that
// would run past the end takes nothing, answers 0 (no bytes) and cuts the cursor for good, so
// a body reader reads what the body should hold, then asks Cut() once before it keeps a value.
class TZipFieldCursor {
public:
    TZipFieldCursor(const unsigned char* Data, std::size_t Len) : fData(Data), fLen(Len) {}
    explicit TZipFieldCursor(const TZipExtraField& Field) : TZipFieldCursor(Field.Data, Field.Size) {}
    std::size_t Left() const { return fLen - fPos; }
    bool Cut() const { return fCut; }
    std::uint8_t U8();
    std::uint16_t U16();
    std::uint32_t U32();
    std::uint64_t U64();
    // A little-endian number of N bytes; more than 8 cut the cursor.
    std::uint64_t UN(std::size_t N);
    // A copy of the next N bytes.
    std::vector<std::uint8_t> Bytes(std::size_t N);
    // A cursor over the next N bytes, which this one steps over (a cut one when they are not
    // all there).
    TZipFieldCursor Sub(std::size_t N);

private:
    // The next N bytes, or null (and cut) when fewer are left.
    const unsigned char* Take(std::size_t N);

    const unsigned char* fData;
    std::size_t fLen;
    std::size_t fPos = 0;
    bool fCut = false;
};

// The 64-bit sizes, offset and disk of a central record, with the Zip64 field standing in for
// every marked value and the engine's high words extending every other one.
struct TZipWideValues {
    std::int64_t UnpackedSize = 0;
    std::int64_t PackedSize = 0;
    std::int64_t Offset = 0;
    std::uint32_t Disk = 0;
    bool Zip64Field = false; // a Zip64 field is there
    bool HighWords = false;  // a high-word field of at least 8 bytes is there
    bool Complete = true;    // false: the Zip64 field lacks a value its record marks
    TZip64ExtraHdr Zip64;    // the values the Zip64 field held
    TCentral64Hdr High;      // the high words as the record's fields give them
};

// The values a Zip64 field holds in the form the entry model reads and writes: both sizes
// when either is marked, then the offset and the disk when they are (a local record has
// neither: Offset and Disk 0).
struct TZip64Layout {
    bool Sizes = false;
    bool Offset = false;
    bool Disk = false;
    std::uint32_t BodySize() const { return (Sizes ? 16u : 0u) + (Offset ? 8u : 0u) + (Disk ? 4u : 0u); }
};
TZip64Layout ZipZip64Layout(std::uint32_t UnpackedSize, std::uint32_t PackedSize, std::uint32_t Offset,
                            std::uint16_t Disk);

// A 32-bit size or offset of a record: the Zip64 value it stands for when it holds the mark
// (0xFFFFFFFF), else itself.
inline std::int64_t ZipMarkedValue(std::uint32_t Value, std::int64_t Zip64) {
    return Value == kZipMarker32 ? Zip64 : static_cast<std::int64_t>(Value);
}

// A 32-bit value of a local record extended to 64 bits: the Zip64 value (when the field held
// one) stands in for 0xFFFFFFFF, the high word extends any other value.
std::int64_t ZipWideValue(std::uint32_t Value, std::int64_t Zip64, std::uint16_t High, bool Zip64Field);

// The values of a central record from its extra area (Extra, ExtraLen): ZipResolveCentralValues
// over the Zip64 field and the high words found there.
TZipWideValues ZipCentralValues(const TCentral& Central, const unsigned char* Extra, std::size_t ExtraLen);

// Fills V's sizes, offset and disk from a central record's 32-bit fields: a marked value
// (0xFFFFFFFF, 0xFFFF for the disk) comes from V.Zip64 when V.Zip64Field, any other is
// extended by V.High when V.HighWords. A caller that keeps the Zip64 field's values itself
// (the entry model) sets them in V and asks here.
void ZipResolveCentralValues(std::uint32_t UnpackedSize, std::uint32_t PackedSize, std::uint32_t Offset,
                             std::uint16_t Disk, TZipWideValues& V);

// ---------------------------------------------------------------------------
// Central-directory cursor

// Count bytes at Pos, or null when the data holds fewer. The bytes stay valid until the next
// call.
using TZipByteSource = std::function<const unsigned char*(std::int64_t Pos, std::int64_t Count)>;

// The engine's header forms: whether a signature is one of a record kind (setting Encrypted
// for the engine's encrypted forms), and the decoding of an encrypted record or name. Left
// empty, only the plain signature counts.
struct TZipHeaderForms {
    std::function<bool(std::uint32_t Sig, THeaderType Kind, bool& Encrypted)> Verify;
    std::function<void(unsigned char* Buf, std::size_t Len, THeaderType Kind)> DecodeHead;
    std::function<void(char* Name, std::size_t Len)> DecodeName;
    // Whether an end signature is the engine's own 64-bit end record (46 bytes, not 22).
    std::function<bool(std::uint32_t Sig)> WideEnd;
};

// One central record as the cursor yields it. Name, Extra and the bytes behind them belong to
// the source and are valid until the next step.
struct TZipCentralEntry {
    std::int64_t At = 0;   // where the record begins
    std::int64_t Next = 0; // where the next one begins (the comment counted)
    TCentral Header;       // decoded
    bool Encrypted = false;
    std::string Name; // the stored name bytes, decoded
    const unsigned char* Extra = nullptr;
    std::size_t ExtraLen = 0;
    std::int64_t ExtraAt = 0;
    bool CommentCut = false; // the comment runs past the end of the data
    TZipWideValues Values;
};

class TZipCentralCursor {
public:
    enum TStep {
        csEntry,    // an entry was read
        csEnd,      // no further central record (another signature or the end of the data)
        csTruncated // the record's name and fields run past the end of the data
    };
    // Walks the records from Start; End is the size of the data (records are checked against it).
    TZipCentralCursor(TZipByteSource Source, std::int64_t Start, std::int64_t End,
                      TZipHeaderForms Forms = {});
    TStep Next(TZipCentralEntry& Entry);
    std::int64_t Position() const { return fPos; }

private:
    TZipByteSource fSource;
    std::int64_t fPos;
    std::int64_t fEnd;
    TZipHeaderForms fForms;
};

// ---------------------------------------------------------------------------
// Local records

// Whether a signature is one a volume of a split or spanned set may begin with: the set's
// marker, a local or a central header.
bool ZipVolumeStartSig(std::uint32_t Sig);

// Whether the four bytes at P are a plain local header's signature.
bool ZipLocalSigAt(const unsigned char* P);

// The first place in the block where a local signature (in one of the forms) stands, or -1.
std::int64_t ZipFindLocalSig(const unsigned char* Block, std::int64_t Len, const TZipHeaderForms& Forms);

// One local record as ZipReadLocal yields it. Name, Extra and the bytes behind them belong to
// the source and are valid until it is asked again.
struct TZipLocalEntry {
    std::int64_t At = 0;
    std::uint32_t Sig = 0; // as stored (its form says whether the record is the plain one)
    TLocal Header;         // decoded
    bool Encrypted = false;
    std::string Name; // the stored name bytes, decoded
    const unsigned char* Extra = nullptr;
    std::size_t ExtraLen = 0;
    std::int64_t ExtraAt = 0;
    std::int64_t DataAt = 0; // where the entry's data begins
    std::int64_t HeadLen() const { return DataAt - At; }
};

enum TZipLocalStep {
    lsEntry,    // a local record was read
    lsNone,     // no local signature at that place, or fewer than 30 bytes before End
    lsTruncated // the name and fields run past End (the head is read)
};

// The local record at At of data End bytes long. HeadOnly reads the 30-byte head alone: Name
// and Extra stay empty, the lengths are still checked against End.
TZipLocalStep ZipReadLocal(const TZipByteSource& Source, std::int64_t At, std::int64_t End,
                           const TZipHeaderForms& Forms, TZipLocalEntry& Entry, bool HeadOnly = false);

// The 64-bit sizes of a local record: a marked value comes from the Zip64 field (unpacked
// size first, then packed), any other is extended by the engine's high words.
struct TZipLocalValues {
    std::int64_t UnpackedSize = 0;
    std::int64_t PackedSize = 0;
    bool Zip64Field = false;
};
TZipLocalValues ZipLocalValues(const Tzc& ZC, const unsigned char* Extra, std::size_t ExtraLen);

// The Zip64 field of a local record as the engine's field reader takes it (Data, Len: the
// field's data). A local size of 0 may be followed by a Zip64 value or not (data
// descriptor), 0xFFFFFFFF says the value must be there; a packed size of 16 may also be
// followed by one. A value of 0 read from the field leaves the header's own. Ok is false
// when a value that must be there is missing.
struct TZipLocalZip64 {
    bool Ok = true;
    bool HasUnpacked = false;
    std::uint64_t Unpacked = 0;
    bool HasPacked = false;
    std::uint64_t Packed = 0;
};
TZipLocalZip64 ZipLocalZip64Field(const Tzc& ZC, const unsigned char* Data, std::size_t Len);

// The size of the data descriptor behind an entry's data: D holds the Got bytes found there.
// The form (with or without its signature, 32- or 64-bit sizes) whose CRC and sizes agree
// with the entry's is taken, else the usual form for Zip64 (an entry whose local header has a
// Zip64 field) or not. Never more than Got.
std::int64_t ZipDescriptorSize(const unsigned char* D, std::int64_t Got, std::uint32_t Crc,
                               std::int64_t Packed, std::int64_t Unpacked, bool Zip64);

// A data descriptor's values.
struct TZipDescriptor {
    std::uint32_t Crc = 0;
    std::int64_t PackedSize = 0;
    std::int64_t UnpackedSize = 0;
    std::int64_t Size = 0; // 12 or 20 (64-bit sizes), 4 more with the signature
};

// The bytes a data descriptor takes.
inline constexpr std::int64_t ZipDescriptorLen(bool Signed, bool Zip64) {
    return (Signed ? 4 : 0) + 4 + (Zip64 ? 16 : 8);
}

// The data descriptor at P, which holds ZipDescriptorLen(Signed, Zip64) bytes.
TZipDescriptor ZipReadDescriptor(const unsigned char* P, bool Signed, bool Zip64);

// The first place before Scan in the Len bytes of Block where a signed data descriptor stands
// whole whose packed size is the distance to it from the entry's data, which begins DataBefore
// bytes before Block; -1 when none.
std::int64_t ZipScanDescriptor(const unsigned char* Block, std::int64_t Scan, std::int64_t Len,
                               std::int64_t DataBefore, bool Zip64, TZipDescriptor& Found);

// ---------------------------------------------------------------------------
// End records

// The end records of an archive and the values they give, Zip64 resolved.
//
// The end record is the earliest one in the archive's tail whose comment ends exactly at the
// end of the data (a signature inside a comment is never taken for it); without one, the last
// one whose comment fits, else the last whole one (an archive cut inside its comment). The
// engine's own 64-bit form carries its own values. Otherwise a Zip64 locator counts only
// right in front of the end record; its Zip64 end record is taken where the locator points,
// or right in front of the locator when that lies behind the recorded place (bytes in front of
// the archive that its offsets do not count), each time checked by signature and by lying
// whole in front of the locator. A valid Zip64 end record gives every value; without one the
// 32-bit fields are taken as they are (an archive of exactly 65,535 entries holds the mark
// without being Zip64), unless a locator is there and a field holds the mark: then the Zip64
// record is damaged (zeDamaged64) and no value is to be trusted.
struct TZipEndInfo {
    enum TState : std::uint8_t {
        zeNone,     // no end record
        zeFound,    // the values below hold
        zeDamaged64 // a field is marked and the locator leads to no Zip64 end record
    };
    TState State = zeNone;
    std::int64_t EndAt = -1; // the end record (positions count from the start of the data)
    std::uint32_t Sig = 0;   // its signature as stored
    bool Encrypted = false;  // in the engine's encrypted form
    bool Wide = false;       // the engine's own 64-bit form
    TEnd End;                // decoded (of the wide form: its first 16 bytes, as Tze)
    TNorbeck_End64 WideEnd;  // decoded, when Wide
    std::int64_t CommentAt = -1;
    std::uint16_t CommentLen = 0;
    bool CommentCut = false; // the comment runs past the end of the data
    bool Marked = false;     // a 32-bit field of the end record holds the mark
    std::int64_t LocatorAt = -1;
    TWZipLocator Locator;      // read when LocatorAt >= 0
    std::int64_t Zip64At = -1; // a valid Zip64 end record
    TWZip_END64 Zip64;         // read when Zip64At >= 0
    // The resolved values (of the Zip64 record where there is one, else of the end record).
    std::uint64_t EntriesOnDisk = 0;
    std::uint64_t TotalEntries = 0;
    std::uint64_t DirSize = 0;
    std::uint64_t DirOffset = 0; // as recorded (not shifted)
    std::uint32_t ThisDisk = 0;
    std::uint32_t DirDisk = 0;
    // Where the directory ends when it stands right in front of the end records: the Zip64 end
    // record, else the end record.
    std::int64_t DirEnd = -1;
    bool Found() const { return State == zeFound; }
    // The recorded directory offset as a file position (huge values stay out of reach).
    std::int64_t DirOffset64() const {
        return static_cast<std::int64_t>(
            std::min<std::uint64_t>(DirOffset, std::numeric_limits<std::int64_t>::max()));
    }
    // Whether the values come from a 64-bit record (the Zip64 one or the engine's own).
    bool Wide64() const { return Wide || Zip64At >= 0; }
};

// The bytes of the tail searched for the end record: a comment of 65,535 bytes and the records
// in front of and behind it.
inline constexpr std::int64_t kZipEndWindow = 0xFFFF + TNorbeck_End64::kSize + TWZipLocator::kSize;

// The end records of the Size bytes of data that Source reads, searched for in the last Window
// bytes; an encrypted end record is decoded through Forms.
TZipEndInfo ZipFindEndRecords(const TZipByteSource& Source, std::int64_t Size, const TZipHeaderForms& Forms,
                              std::int64_t Window = kZipEndWindow);

} // namespace kv
