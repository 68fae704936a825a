#include "engine/nbkZipRecord.h"

#include "engine/nbkBytes.h"

#include <algorithm>

namespace kv {

// Each record's last field must end exactly at its size.
static_assert(2 + 2 == TExtendedFieldHdr::kSize);
static_assert(4 + 2 + 2 + 1 + 2 == TAesHeader::kSize);
static_assert(4 + 4 * 2 == TPkAesHeader::kSize && 4 + 4 * 2 == TCentral64Hdr::kSize);
static_assert(22 + 2 == Tzc::kSize);
static_assert(6 + Tzc::kSize == TLocal::kSize);
static_assert(42 + 4 == TCentral::kSize && 8 + Tzc::kSize == 32);
static_assert(12 + 4 == Tze::kSize && Tze::kSize + 4 + 2 == TEnd::kSize);
static_assert(28 + 8 == Tze64::kSize && Tze64::kSize + 8 + 2 == TNorbeck_End64::kSize);
static_assert(48 + 8 == TWZip_END64::kSize);
static_assert(16 + 4 == TWZipLocator::kSize);

void TExtendedFieldHdr::Read(const unsigned char* p) {
    HeadId = GetLE16(p);
    HeadSize = GetLE16(p + 2);
}
void TExtendedFieldHdr::Write(unsigned char* p) const {
    PutLE16(p, HeadId);
    PutLE16(p + 2, HeadSize);
}

void TAesHeader::Read(const unsigned char* p) {
    ExtendedFieldHdr.Read(p);
    VendorVersion = GetLE16(p + 4);
    VendorID = GetLE16(p + 6);
    Strength = p[8];
    CompressType = GetLE16(p + 9);
}
void TAesHeader::Write(unsigned char* p) const {
    ExtendedFieldHdr.Write(p);
    PutLE16(p + 4, VendorVersion);
    PutLE16(p + 6, VendorID);
    p[8] = Strength;
    PutLE16(p + 9, CompressType);
}

void TPkAesHeader::Read(const unsigned char* p) {
    ExtendedFieldHdr.Read(p);
    Format = GetLE16(p + 4);
    AlgId = GetLE16(p + 6);
    BitLen = GetLE16(p + 8);
    flags = GetLE16(p + 10);
}
void TPkAesHeader::Write(unsigned char* p) const {
    ExtendedFieldHdr.Write(p);
    PutLE16(p + 4, Format);
    PutLE16(p + 6, AlgId);
    PutLE16(p + 8, BitLen);
    PutLE16(p + 10, flags);
}

void TCentral64Hdr::Read(const unsigned char* p) {
    ExtendedFieldHdr.Read(p);
    HiPackedSize = GetLE16(p + 4);
    HiUnpackedSize = GetLE16(p + 6);
    HiOffsetToLocal = GetLE16(p + 8);
    MV_HiOffsetToLocal = GetLE16(p + 10);
}
void TCentral64Hdr::Write(unsigned char* p) const {
    ExtendedFieldHdr.Write(p);
    PutLE16(p + 4, HiPackedSize);
    PutLE16(p + 6, HiUnpackedSize);
    PutLE16(p + 8, HiOffsetToLocal);
    PutLE16(p + 10, MV_HiOffsetToLocal);
}

void Tzc::Read(const unsigned char* p) {
    BitFlag = GetLE16(p);
    CompressType = GetLE16(p + 2);
    FileDate = GetLE32(p + 4);
    CRC32 = GetLE32(p + 8);
    PackedSize = GetLE32(p + 12);
    UnpackedSize = GetLE32(p + 16);
    FileNameLen = GetLE16(p + 20);
    ExtraFieldLen = GetLE16(p + 22);
}
void Tzc::Write(unsigned char* p) const {
    PutLE16(p, BitFlag);
    PutLE16(p + 2, CompressType);
    PutLE32(p + 4, FileDate);
    PutLE32(p + 8, CRC32);
    PutLE32(p + 12, PackedSize);
    PutLE32(p + 16, UnpackedSize);
    PutLE16(p + 20, FileNameLen);
    PutLE16(p + 22, ExtraFieldLen);
}

void TLocal::Read(const unsigned char* p) {
    SignAtr = GetLE32(p);
    ReadBody(p + 4);
}
void TLocal::ReadBody(const unsigned char* p) {
    VersionNeededToExtract = GetLE16(p);
    ZC.Read(p + 2);
}
void TLocal::Write(unsigned char* p) const {
    PutLE32(p, SignAtr);
    PutLE16(p + 4, VersionNeededToExtract);
    ZC.Write(p + 6);
}

void TCentral::Read(const unsigned char* p) {
    SignAtr = GetLE32(p);
    ReadBody(p + 4);
}
void TCentral::ReadBody(const unsigned char* p) {
    VersionMadeBy = GetLE16(p);
    MinVerNum = GetLE16(p + 2);
    ZC.Read(p + 4);
    CommentLen = GetLE16(p + 28);
    DiskNumberStart = GetLE16(p + 30);
    InternalAttr = GetLE16(p + 32);
    ExternalAttr = GetLE32(p + 34);
    RelativeOffsetOfLocalHeader = GetLE32(p + 38);
}
void TCentral::Write(unsigned char* p) const {
    PutLE32(p, SignAtr);
    PutLE16(p + 4, VersionMadeBy);
    PutLE16(p + 6, MinVerNum);
    ZC.Write(p + 8);
    PutLE16(p + 32, CommentLen);
    PutLE16(p + 34, DiskNumberStart);
    PutLE16(p + 36, InternalAttr);
    PutLE32(p + 38, ExternalAttr);
    PutLE32(p + 42, RelativeOffsetOfLocalHeader);
}

void Tze::Read(const unsigned char* p) {
    SignAtr = GetLE32(p);
    NumberOfThisDisk = GetLE16(p + 4);
    DiskWithStartOfCentral = GetLE16(p + 6);
    EntriesOnDisk = GetLE16(p + 8);
    TotalEntries = GetLE16(p + 10);
    SizeOfCentralDir = GetLE32(p + 12);
}
void Tze::Write(unsigned char* p) const {
    PutLE32(p, SignAtr);
    PutLE16(p + 4, NumberOfThisDisk);
    PutLE16(p + 6, DiskWithStartOfCentral);
    PutLE16(p + 8, EntriesOnDisk);
    PutLE16(p + 10, TotalEntries);
    PutLE32(p + 12, SizeOfCentralDir);
}

void TEnd::Read(const unsigned char* p) {
    ZE.Read(p);
    CentralDirOffset = GetLE32(p + 16);
    CommentLen = GetLE16(p + 20);
}
void TEnd::Write(unsigned char* p) const {
    ZE.Write(p);
    PutLE32(p + 16, CentralDirOffset);
    PutLE16(p + 20, CommentLen);
}

void Tze64::Read(const unsigned char* p) {
    SignAtr = GetLE32(p);
    NumberOfThisDisk = GetLE32(p + 4);
    DiskWithStartOfCentral = GetLE32(p + 8);
    EntriesOnDisk = static_cast<std::int64_t>(GetLE64(p + 12));
    TotalEntries = static_cast<std::int64_t>(GetLE64(p + 20));
    SizeOfCentralDir = static_cast<std::int64_t>(GetLE64(p + 28));
}
void Tze64::Write(unsigned char* p) const {
    PutLE32(p, SignAtr);
    PutLE32(p + 4, NumberOfThisDisk);
    PutLE32(p + 8, DiskWithStartOfCentral);
    PutLE64(p + 12, static_cast<std::uint64_t>(EntriesOnDisk));
    PutLE64(p + 20, static_cast<std::uint64_t>(TotalEntries));
    PutLE64(p + 28, static_cast<std::uint64_t>(SizeOfCentralDir));
}

void TNorbeck_End64::Read(const unsigned char* p) {
    ZE64.Read(p);
    CentralDirOffset = static_cast<std::int64_t>(GetLE64(p + 36));
    CommentLen = GetLE16(p + 44);
}
void TNorbeck_End64::Write(unsigned char* p) const {
    ZE64.Write(p);
    PutLE64(p + 36, static_cast<std::uint64_t>(CentralDirOffset));
    PutLE16(p + 44, CommentLen);
}

void TWZip_END64::Read(const unsigned char* p) {
    SignAtr = GetLE32(p);
    SizeOf_TWZIP_END64 = GetLE64(p + 4);
    VersionMadeBy = GetLE16(p + 12);
    VersionRequired = GetLE16(p + 14);
    NumberOfThisDisk = GetLE32(p + 16);
    DiskWithStartOfCentral = GetLE32(p + 20);
    EntriesInCentralDirThisDisk = GetLE64(p + 24);
    EntriesInCentralDirTotal = GetLE64(p + 32);
    SizeOfCentralDir = GetLE64(p + 40);
    RelativeOffsetOfCentralHeader = GetLE64(p + 48);
}
void TWZip_END64::Write(unsigned char* p) const {
    PutLE32(p, SignAtr);
    PutLE64(p + 4, SizeOf_TWZIP_END64);
    PutLE16(p + 12, VersionMadeBy);
    PutLE16(p + 14, VersionRequired);
    PutLE32(p + 16, NumberOfThisDisk);
    PutLE32(p + 20, DiskWithStartOfCentral);
    PutLE64(p + 24, EntriesInCentralDirThisDisk);
    PutLE64(p + 32, EntriesInCentralDirTotal);
    PutLE64(p + 40, SizeOfCentralDir);
    PutLE64(p + 48, RelativeOffsetOfCentralHeader);
}

void TWZipLocator::Read(const unsigned char* p) {
    SignAtr = GetLE32(p);
    DiskWithStartOfCentral = GetLE32(p + 4);
    RelativeOffsetOfCentralHeader = GetLE64(p + 8);
    TotalNumberOfDisks = GetLE32(p + 16);
}
void TWZipLocator::Write(unsigned char* p) const {
    PutLE32(p, SignAtr);
    PutLE32(p + 4, DiskWithStartOfCentral);
    PutLE64(p + 8, RelativeOffsetOfCentralHeader);
    PutLE32(p + 16, TotalNumberOfDisks);
}

TEncryptionMethod ZipStrongMethod(std::uint16_t AlgId) {
    switch (AlgId) {
    case kZipAlgDes: return emPkDes;
    case kZipAlgRc2Old: return empkrc2old;
    case kZipAlg3Des168: return empk3des168;
    case kZipAlgAes128: return emPkAes2_128;
    case kZipAlgAes192: return emPkAes2_192;
    case kZipAlgAes256: return emPkAes2_256;
    case kZipAlgRc2: return empkrc2;
    case kZipAlgRc4: return empkrc4;
    default: return emUnsupported;
    }
}

// ---------------------------------------------------------------------------
// Extra fields

bool TZipExtraFieldIterator::Next(TZipExtraField& Field) {
    const std::size_t head = fWide ? 6 : TExtendedFieldHdr::kSize;
    if (fLen - fPos < head) return false;
    const std::uint32_t size = fWide ? GetLE32(fArea + fPos + 2) : GetLE16(fArea + fPos + 2);
    if (size > fLen - fPos - head) return false; // the field does not fit
    Field.Id = GetLE16(fArea + fPos);
    Field.Size = size;
    Field.Data = fArea + fPos + head;
    Field.At = fPos;
    Field.Head = fArea + fPos;
    fPos += head + size;
    return true;
}

bool ZipFindExtraField(const unsigned char* Area, std::size_t Len, std::uint16_t Id, TZipExtraField& Field) {
    TZipExtraFieldIterator it(Area, Len);
    while (it.Next(Field))
        if (Field.Id == Id) return true;
    return false;
}

std::string ZipExtraWithout(const unsigned char* Area, std::size_t Len,
                            std::initializer_list<std::uint16_t> Ids) {
    std::string out;
    TZipExtraFieldIterator it(Area, Len);
    TZipExtraField f;
    while (it.Next(f))
        if (std::find(Ids.begin(), Ids.end(), f.Id) == Ids.end())
            out.append(reinterpret_cast<const char*>(f.Head), TExtendedFieldHdr::kSize + f.Size);
    return out;
}

void ZipSetExtraMTime(unsigned char* Area, std::size_t Len, std::uint32_t UnixTime) {
    TZipExtraFieldIterator it(Area, Len);
    TZipExtraField f;
    while (it.Next(f)) {
        // +-------+-------+-----      +-------+-------+-----
        // | flags | mtime | ...       | atime | mtime | ...
        // +-------+-------+-----      +-------+-------+-----
        //  timestamp (bit 0: mtime)    old Unix field
        auto* body = const_cast<unsigned char*>(f.Data);
        if (f.Id == kZipExtraTimestamp && f.Size >= 5 && (body[0] & 1) != 0)
            PutLE32(body + 1, UnixTime);
        else if (f.Id == kZipExtraUnix1 && f.Size >= 8)
            PutLE32(body + 4, UnixTime);
    }
}

const unsigned char* TZipFieldCursor::Take(std::size_t N) {
    if (fCut || N > fLen - fPos) {
        fCut = true;
        return nullptr;
    }
    const unsigned char* p = fData + fPos;
    fPos += N;
    return p;
}

std::uint8_t TZipFieldCursor::U8() {
    const unsigned char* p = Take(1);
    return p ? *p : 0;
}

std::uint16_t TZipFieldCursor::U16() {
    const unsigned char* p = Take(2);
    return p ? GetLE16(p) : 0;
}

std::uint32_t TZipFieldCursor::U32() {
    const unsigned char* p = Take(4);
    return p ? GetLE32(p) : 0;
}

std::uint64_t TZipFieldCursor::U64() {
    const unsigned char* p = Take(8);
    return p ? GetLE64(p) : 0;
}

std::uint64_t TZipFieldCursor::UN(std::size_t N) {
    if (N > 8) {
        fCut = true;
        return 0;
    }
    const unsigned char* p = Take(N);
    std::uint64_t v = 0;
    for (std::size_t i = 0; p && i < N; ++i)
        v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

std::vector<std::uint8_t> TZipFieldCursor::Bytes(std::size_t N) {
    const unsigned char* p = Take(N);
    return p ? std::vector<std::uint8_t>(p, p + N) : std::vector<std::uint8_t>{};
}

TZipFieldCursor TZipFieldCursor::Sub(std::size_t N) {
    const unsigned char* p = Take(N);
    TZipFieldCursor sub(p, fCut ? 0 : N);
    sub.fCut = fCut;
    return sub;
}

std::int64_t ZipWideValue(std::uint32_t Value, std::int64_t Zip64, std::uint16_t High, bool Zip64Field) {
    if (Value == kZipMarker32 && (Zip64 > 0 || Zip64Field)) return Zip64;
    return static_cast<std::int64_t>(Value) + (static_cast<std::int64_t>(High) << 32);
}

TZip64Layout ZipZip64Layout(std::uint32_t UnpackedSize, std::uint32_t PackedSize, std::uint32_t Offset,
                            std::uint16_t Disk) {
    TZip64Layout l;
    l.Sizes = UnpackedSize == kZipMarker32 || PackedSize == kZipMarker32;
    l.Offset = Offset == kZipMarker32;
    l.Disk = Disk == kZipMarker16;
    return l;
}

TZipWideValues ZipCentralValues(const TCentral& Central, const unsigned char* Extra, std::size_t ExtraLen) {
    TZipWideValues v;
    const Tzc& zc = Central.ZC;
    TZipExtraFieldIterator it(Extra, ExtraLen);
    TZipExtraField f;
    while (it.Next(f)) {
        if (f.Id == kZipExtraZip64) {
            v.Zip64Field = true;
            std::size_t q = 0;
            // The next 8-byte value of the field, for a value its record marks.
            auto take = [&](std::int64_t& value, std::uint16_t& high) {
                if (f.Size - q < 8) {
                    v.Complete = false;
                    return false;
                }
                const std::uint64_t u = GetLE64(f.Data + q);
                value = static_cast<std::int64_t>(u);
                high = static_cast<std::uint16_t>(u >> 32);
                q += 8;
                return true;
            };
            if (zc.UnpackedSize == kZipMarker32 && !take(v.Zip64.UnpackedSize, v.High.HiUnpackedSize))
                continue;
            if (zc.PackedSize == kZipMarker32 && !take(v.Zip64.PackedSize, v.High.HiPackedSize)) continue;
            if (Central.RelativeOffsetOfLocalHeader == kZipMarker32 &&
                !take(v.Zip64.Offset, v.High.HiOffsetToLocal))
                continue;
            if (Central.DiskNumberStart == kZipMarker16 && f.Size - q >= 4)
                v.Zip64.DiskNumberStart = GetLE32(f.Data + q);
        } else if (f.Id == kZipExtraHighWords && f.Size >= 8) {
            v.HighWords = true;
            v.High.HiPackedSize = GetLE16(f.Data);
            v.High.HiUnpackedSize = GetLE16(f.Data + 2);
            v.High.HiOffsetToLocal = GetLE16(f.Data + 4);
            v.High.MV_HiOffsetToLocal = GetLE16(f.Data + 6);
        }
    }
    ZipResolveCentralValues(zc.UnpackedSize, zc.PackedSize, Central.RelativeOffsetOfLocalHeader,
                            Central.DiskNumberStart, v);
    return v;
}

void ZipResolveCentralValues(std::uint32_t UnpackedSize, std::uint32_t PackedSize, std::uint32_t Offset,
                             std::uint16_t Disk, TZipWideValues& V) {
    // A marked value comes from the Zip64 field; any other is extended by the high words.
    auto wide = [&](std::uint32_t value, std::int64_t zip64, std::uint16_t high) {
        if (value == kZipMarker32 && V.Zip64Field) return zip64;
        return static_cast<std::int64_t>(value) + (V.HighWords ? static_cast<std::int64_t>(high) << 32 : 0);
    };
    V.UnpackedSize = wide(UnpackedSize, V.Zip64.UnpackedSize, V.High.HiUnpackedSize);
    V.PackedSize = wide(PackedSize, V.Zip64.PackedSize, V.High.HiPackedSize);
    V.Offset = wide(Offset, V.Zip64.Offset, V.High.HiOffsetToLocal);
    V.Disk = Disk == kZipMarker16 && V.Zip64Field ? V.Zip64.DiskNumberStart : Disk;
}

// ---------------------------------------------------------------------------
// Central-directory cursor

namespace {

// Copies the Size-byte head of a Kind record at At (of data End bytes long) into Head and
// checks its signature in the forms, decoding an encrypted head: false when no such head
// stands there whole. Sig is the signature as stored.
bool ReadHead(const TZipByteSource& Source, std::int64_t At, std::int64_t End, const TZipHeaderForms& Forms,
              THeaderType Kind, unsigned char* Head, std::size_t Size, std::uint32_t& Sig, bool& Encrypted) {
    const auto len = static_cast<std::int64_t>(Size);
    const unsigned char* h = At >= 0 && At <= End - len ? Source(At, len) : nullptr;
    if (!h) return false;
    std::copy(h, h + Size, Head);
    Sig = GetLE32(Head);
    Encrypted = false;
    const std::uint32_t plain = Kind == htLocal ? kLocalSig : kCentralSig;
    if (Forms.Verify ? !Forms.Verify(Sig, Kind, Encrypted) : Sig != plain) return false;
    if (Encrypted && Forms.DecodeHead) Forms.DecodeHead(Head, Size, Kind);
    return true;
}

} // namespace

TZipCentralCursor::TZipCentralCursor(TZipByteSource Source, std::int64_t Start, std::int64_t End,
                                     TZipHeaderForms Forms)
    : fSource(std::move(Source)), fPos(Start), fEnd(End), fForms(std::move(Forms)) {}

TZipCentralCursor::TStep TZipCentralCursor::Next(TZipCentralEntry& Entry) {
    unsigned char head[TCentral::kSize];
    std::uint32_t sig = 0;
    bool enc = false;
    if (!ReadHead(fSource, fPos, fEnd, fForms, htCentral, head, sizeof head, sig, enc)) return csEnd;
    Entry.At = fPos;
    Entry.Encrypted = enc;
    Entry.Header.Read(head);
    const TCentral& c = Entry.Header;
    const std::int64_t nameLen = c.ZC.FileNameLen, extraLen = c.ZC.ExtraFieldLen;
    const std::int64_t bodyAt = fPos + static_cast<std::int64_t>(TCentral::kSize);
    const unsigned char* body =
        bodyAt + nameLen + extraLen <= fEnd ? fSource(bodyAt, nameLen + extraLen) : nullptr;
    if (!body) return csTruncated;
    Entry.Name.assign(reinterpret_cast<const char*>(body), static_cast<std::size_t>(nameLen));
    if (enc && fForms.DecodeName) fForms.DecodeName(Entry.Name.data(), Entry.Name.size());
    Entry.Extra = body + nameLen;
    Entry.ExtraLen = static_cast<std::size_t>(extraLen);
    Entry.ExtraAt = bodyAt + nameLen;
    Entry.Next = bodyAt + nameLen + extraLen + c.CommentLen;
    Entry.CommentCut = Entry.Next > fEnd;
    Entry.Values = ZipCentralValues(c, Entry.Extra, Entry.ExtraLen);
    fPos = std::min(Entry.Next, fEnd);
    return csEntry;
}

// ---------------------------------------------------------------------------
// Local records

bool ZipVolumeStartSig(std::uint32_t Sig) {
    return Sig == kDataDescriptorSig || Sig == kLocalSig || Sig == kCentralSig;
}

bool ZipLocalSigAt(const unsigned char* P) {
    return GetLE32(P) == kLocalSig;
}

std::int64_t ZipFindLocalSig(const unsigned char* Block, std::int64_t Len, const TZipHeaderForms& Forms) {
    for (std::int64_t i = 0; i + 4 <= Len; ++i) {
        if (Block[i] != 'P') continue;
        const std::uint32_t sig = GetLE32(Block + i);
        bool enc = false;
        if (Forms.Verify ? Forms.Verify(sig, htLocal, enc) : sig == kLocalSig) return i;
    }
    return -1;
}

TZipLocalStep ZipReadLocal(const TZipByteSource& Source, std::int64_t At, std::int64_t End,
                           const TZipHeaderForms& Forms, TZipLocalEntry& Entry, bool HeadOnly) {
    const auto headLen = static_cast<std::int64_t>(TLocal::kSize);
    unsigned char head[TLocal::kSize];
    std::uint32_t sig = 0;
    bool enc = false;
    if (!ReadHead(Source, At, End, Forms, htLocal, head, sizeof head, sig, enc)) return lsNone;
    Entry.At = At;
    Entry.Sig = sig;
    Entry.Encrypted = enc;
    Entry.Header.Read(head);
    Entry.Name.clear();
    Entry.Extra = nullptr;
    Entry.ExtraLen = 0;
    const Tzc& zc = Entry.Header.ZC;
    const std::int64_t nameAt = At + headLen;
    Entry.ExtraAt = nameAt + zc.FileNameLen;
    Entry.DataAt = Entry.ExtraAt + zc.ExtraFieldLen;
    if (Entry.DataAt > End) return lsTruncated;
    if (HeadOnly) return lsEntry;
    const std::int64_t bodyLen = Entry.DataAt - nameAt;
    const unsigned char* body = Source(nameAt, bodyLen);
    if (!body) return lsTruncated;
    Entry.Name.assign(reinterpret_cast<const char*>(body), zc.FileNameLen);
    if (enc && Forms.DecodeName) Forms.DecodeName(Entry.Name.data(), Entry.Name.size());
    Entry.Extra = body + zc.FileNameLen;
    Entry.ExtraLen = zc.ExtraFieldLen;
    return lsEntry;
}

TZipLocalZip64 ZipLocalZip64Field(const Tzc& ZC, const unsigned char* Data, std::size_t Len) {
    TZipLocalZip64 r;
    std::size_t q = 0;
    auto take64 = [&](std::uint64_t& value) {
        if (Len - q < 8) return false;
        value = GetLE64(Data + q);
        q += 8;
        return true;
    };
    std::uint64_t v = 0;
    if (ZC.UnpackedSize == kZipMarker32 || ZC.UnpackedSize == 0) {
        if (!take64(v)) {
            r.Ok = ZC.UnpackedSize == 0;
            return r;
        }
        if (v != 0) {
            r.HasUnpacked = true;
            r.Unpacked = v;
        }
    }
    if (ZC.PackedSize == kZipMarker32 || ZC.PackedSize == 16) {
        if (!take64(v)) {
            r.Ok = ZC.PackedSize != kZipMarker32;
            return r;
        }
        if (v != 0) {
            r.HasPacked = true;
            r.Packed = v;
        }
    }
    return r;
}

TZipLocalValues ZipLocalValues(const Tzc& ZC, const unsigned char* Extra, std::size_t ExtraLen) {
    TZipLocalValues v;
    TZipExtraField z64;
    v.Zip64Field = ZipFindExtraField(Extra, ExtraLen, kZipExtraZip64, z64);
    std::int64_t unpacked = 0, packed = 0;
    if (v.Zip64Field) {
        std::size_t at = 0;
        if (ZC.UnpackedSize == kZipMarker32 && at + 8 <= z64.Size) {
            unpacked = static_cast<std::int64_t>(GetLE64(z64.Data + at));
            at += 8;
        }
        if (ZC.PackedSize == kZipMarker32 && at + 8 <= z64.Size)
            packed = static_cast<std::int64_t>(GetLE64(z64.Data + at));
    }
    TZipExtraField high;
    std::uint16_t hiPacked = 0, hiUnpacked = 0;
    if (ZipFindExtraField(Extra, ExtraLen, kZipExtraHighWords, high) && high.Size >= 4) {
        hiPacked = GetLE16(high.Data);
        hiUnpacked = GetLE16(high.Data + 2);
    }
    v.PackedSize = ZipWideValue(ZC.PackedSize, packed, hiPacked, v.Zip64Field);
    v.UnpackedSize = ZipWideValue(ZC.UnpackedSize, unpacked, hiUnpacked, v.Zip64Field);
    return v;
}

TZipDescriptor ZipReadDescriptor(const unsigned char* P, bool Signed, bool Zip64) {
    TZipDescriptor d;
    const unsigned char* p = P + (Signed ? 4 : 0);
    d.Crc = GetLE32(p);
    d.PackedSize = Zip64 ? static_cast<std::int64_t>(GetLE64(p + 4)) : GetLE32(p + 4);
    d.UnpackedSize = Zip64 ? static_cast<std::int64_t>(GetLE64(p + 12)) : GetLE32(p + 8);
    d.Size = ZipDescriptorLen(Signed, Zip64);
    return d;
}

std::int64_t ZipDescriptorSize(const unsigned char* D, std::int64_t Got, std::uint32_t Crc,
                               std::int64_t Packed, std::int64_t Unpacked, bool Zip64) {
    const bool sig = Got >= 4 && GetLE32(D) == kDataDescriptorSig;
    auto size = [sig](bool wide) { return ZipDescriptorLen(sig, wide); };
    auto matches = [&](bool wide) {
        if (size(wide) > Got) return false;
        const TZipDescriptor d = ZipReadDescriptor(D, sig, wide);
        return d.Crc == Crc && d.PackedSize == Packed && d.UnpackedSize == Unpacked;
    };
    const std::int64_t found = matches(Zip64) ? size(Zip64) : matches(!Zip64) ? size(!Zip64) : size(Zip64);
    return std::min(found, std::max<std::int64_t>(Got, 0));
}

std::int64_t ZipScanDescriptor(const unsigned char* Block, std::int64_t Scan, std::int64_t Len,
                               std::int64_t DataBefore, bool Zip64, TZipDescriptor& Found) {
    const std::int64_t size = ZipDescriptorLen(true, Zip64);
    Scan = std::min(Scan, Len - size + 1);
    for (std::int64_t i = 0; i < Scan; ++i) {
        const unsigned char* p = Block + i;
        if (p[0] != 'P' || GetLE32(p) != kDataDescriptorSig) continue;
        const TZipDescriptor d = ZipReadDescriptor(p, true, Zip64);
        if (d.PackedSize != DataBefore + i) continue;
        Found = d;
        return i;
    }
    return -1;
}

// ---------------------------------------------------------------------------
// End records

namespace {

// Count bytes at Pos copied out of the source, or an empty vector when they are not there.
std::vector<unsigned char> ReadCopy(const TZipByteSource& Source, std::int64_t Pos, std::int64_t Count) {
    const unsigned char* p = Pos >= 0 && Count > 0 ? Source(Pos, Count) : nullptr;
    return p ? std::vector<unsigned char>(p, p + Count) : std::vector<unsigned char>{};
}

} // namespace

TZipEndInfo ZipFindEndRecords(const TZipByteSource& Source, std::int64_t Size, const TZipHeaderForms& Forms,
                              std::int64_t Window) {
    TZipEndInfo r;
    const auto endLen = static_cast<std::int64_t>(TEnd::kSize);
    const auto wideLen = static_cast<std::int64_t>(TNorbeck_End64::kSize);
    const std::int64_t tailLen = std::min(std::max<std::int64_t>(Size, 0), Window);
    if (tailLen < endLen) return r;
    const std::int64_t tailAt = Size - tailLen;
    const std::vector<unsigned char> tail = ReadCopy(Source, tailAt, tailLen);
    if (tail.empty()) return r;

    // Every whole end record of the tail, last first: the one to take is the earliest whose
    // comment ends at the end of the data, else the last whose comment fits, else the last.
    TZipEndInfo exact, fits, last;
    for (std::int64_t i = tailLen - endLen; i >= 0; --i) {
        if (tail[static_cast<std::size_t>(i)] != 'P') continue;
        const std::uint32_t sig = GetLE32(tail.data() + i);
        bool enc = false;
        if (Forms.Verify ? !Forms.Verify(sig, htEnding, enc) : sig != kEndSig) continue;
        const bool wide = Forms.WideEnd && Forms.WideEnd(sig);
        const std::int64_t len = wide ? wideLen : endLen;
        if (i + len > tailLen) continue;
        unsigned char rec[TNorbeck_End64::kSize];
        std::copy_n(tail.data() + i, len, rec);
        if (enc && Forms.DecodeHead) Forms.DecodeHead(rec, static_cast<std::size_t>(len), htEnding);
        TZipEndInfo c;
        c.State = TZipEndInfo::zeFound;
        c.EndAt = tailAt + i;
        c.Sig = sig;
        c.Encrypted = enc;
        c.Wide = wide;
        if (wide) {
            c.WideEnd.Read(rec);
            c.End.ZE.Read(rec);
            c.CommentLen = c.WideEnd.CommentLen;
        } else {
            c.End.Read(rec);
            c.CommentLen = c.End.CommentLen;
        }
        c.CommentAt = c.EndAt + len;
        c.CommentCut = c.CommentAt + c.CommentLen > Size;
        if (last.EndAt < 0) last = c;
        if (!c.CommentCut && fits.EndAt < 0) fits = c;
        if (c.CommentAt + c.CommentLen == Size) exact = c;
    }
    r = exact.EndAt >= 0 ? exact : fits.EndAt >= 0 ? fits : last;
    if (r.EndAt < 0) return r;
    r.DirEnd = r.EndAt;

    if (r.Wide) {
        const TNorbeck_End64& w = r.WideEnd;
        r.EntriesOnDisk = static_cast<std::uint64_t>(w.ZE64.EntriesOnDisk);
        r.TotalEntries = static_cast<std::uint64_t>(w.ZE64.TotalEntries);
        r.DirSize = static_cast<std::uint64_t>(w.ZE64.SizeOfCentralDir);
        r.DirOffset = static_cast<std::uint64_t>(w.CentralDirOffset);
        r.ThisDisk = w.ZE64.NumberOfThisDisk;
        r.DirDisk = w.ZE64.DiskWithStartOfCentral;
        return r;
    }
    const TEnd& e = r.End;
    r.EntriesOnDisk = e.ZE.EntriesOnDisk;
    r.TotalEntries = e.ZE.TotalEntries;
    r.DirSize = e.ZE.SizeOfCentralDir;
    r.DirOffset = e.CentralDirOffset;
    r.ThisDisk = e.ZE.NumberOfThisDisk;
    r.DirDisk = e.ZE.DiskWithStartOfCentral;
    r.Marked = e.ZE.NumberOfThisDisk == kZipMarker16 || e.ZE.DiskWithStartOfCentral == kZipMarker16 ||
               e.ZE.EntriesOnDisk == kZipMarker16 || e.ZE.TotalEntries == kZipMarker16 ||
               e.ZE.SizeOfCentralDir == kZipMarker32 || e.CentralDirOffset == kZipMarker32;

    const auto locLen = static_cast<std::int64_t>(TWZipLocator::kSize);
    const auto z64Len = static_cast<std::int64_t>(TWZip_END64::kSize);
    const std::vector<unsigned char> loc = ReadCopy(Source, r.EndAt - locLen, locLen);
    if (loc.empty() || GetLE32(loc.data()) != kLocator64Sig) return r;
    r.LocatorAt = r.EndAt - locLen;
    r.Locator.Read(loc.data());
    // Where the locator points, then right in front of it when the archive was moved back.
    const std::uint64_t recorded = r.Locator.RelativeOffsetOfCentralHeader;
    const std::int64_t inFront = r.LocatorAt - z64Len;
    std::int64_t places[2] = {-1, -1};
    if (inFront >= 0 && recorded <= static_cast<std::uint64_t>(inFront)) {
        places[0] = static_cast<std::int64_t>(recorded);
        if (places[0] != inFront) places[1] = inFront;
    }
    for (const std::int64_t at : places) {
        if (at < 0) continue;
        const std::vector<unsigned char> z = ReadCopy(Source, at, z64Len);
        if (z.empty() || GetLE32(z.data()) != kEnd64Sig) continue;
        r.Zip64At = at;
        r.Zip64.Read(z.data());
        break;
    }
    if (r.Zip64At < 0) {
        if (r.Marked) r.State = TZipEndInfo::zeDamaged64;
        return r;
    }
    const TWZip_END64& z = r.Zip64;
    r.EntriesOnDisk = z.EntriesInCentralDirThisDisk;
    r.TotalEntries = z.EntriesInCentralDirTotal;
    r.DirSize = z.SizeOfCentralDir;
    r.DirOffset = z.RelativeOffsetOfCentralHeader;
    r.ThisDisk = z.NumberOfThisDisk;
    r.DirDisk = z.DiskWithStartOfCentral;
    r.DirEnd = r.Zip64At;
    return r;
}

} // namespace kv
