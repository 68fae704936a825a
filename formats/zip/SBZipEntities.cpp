/*
 * Parses, edits and writes the records of a ZIP archive: local and central file headers, data
 * descriptors, and the typed fields inside a header's extra data. Reading is resumable: Load
 * resets the spool, DataAvailable is then called until it returns true, pulling bytes through
 * OnRead, and BodyLoaded decodes what was spooled. A header hands its raw ExtraField to its
 * TElZipEntityExtensions, which picks an object by field id and lets it parse its own body. Saving
 * runs the other way: the extensions are serialised into ExtraField first, then the head and its
 * byte strings go out through OnWrite. The Zip64 field takes its layout from the owning header, so
 * that header's values must be in place before the field is sized, loaded or saved.
 */
#include "formats/zip/SBZipEntities.h"

#include "engine/nbkBytes.h"

#include <algorithm>
#include <ctime>
#include <initializer_list>
#include <typeinfo>
#include <utility>

namespace kv {

namespace {

// Being noreturn, it can end a one-line check in the loaders below without a return after it.
[[noreturn]] void ParseError() {
    throw EElZipError(SExtensionsParsingError);
}

// The record unit's cursor over the Size bytes of a field's body from Index on.
TZipFieldCursor BodyCursor(const ByteArray& b, std::size_t index, std::size_t size) {
    // The index is tested first so that the subtraction cannot wrap, and comparing the remainder
    // with size avoids computing index + size, which could overflow.
    if (index > b.size() || b.size() - index < size) ParseError();
    return TZipFieldCursor(b.data() + index, size);
}

// A cursor that writes a record or body into a buffer already sized for it.
class TBodyWriter {
public:
    TBodyWriter(ByteArray& b, std::size_t index) : fBuf(b), fPos(index) {}
    void U8(std::uint8_t v) {
        Need(1);
        fBuf[fPos++] = v;
    }
    void U16(std::uint16_t v) {
        UINT16ToBuffer(fBuf, fPos, v);
        fPos += 2;
    }
    void U32(std::uint32_t v) {
        UINT32ToBuffer(fBuf, fPos, v);
        fPos += 4;
    }
    void U64(std::uint64_t v) {
        UINT64ToBuffer(fBuf, fPos, v);
        fPos += 8;
    }
    void Bytes(const ByteArray& v) {
        Need(v.size());
        std::copy(v.begin(), v.end(), fBuf.begin() + static_cast<std::ptrdiff_t>(fPos));
        fPos += v.size();
    }

private:
    // Throws the fatal error because running out of room means a size computed earlier disagrees
    // with what is being written; bad input is reported through EElZipError instead.
    void Need(std::size_t n) const {
        if (fPos > fBuf.size() || fBuf.size() - fPos < n) throw EElZipFatalError(SInternalError);
    }
    ByteArray& fBuf;
    std::size_t fPos;
};

// Checks that Source has exactly the dynamic type of self, so a base or derived class is refused
// too; that is what makes the static_cast to T valid. Null is tested first because typeid on a
// dereferenced null pointer would throw std::bad_typeid instead of the library's own error.
template <class T>
const T& SameClass(const TElZipEntityExtension* self, const TElZipEntityExtension* Source) {
    if (!Source || typeid(*Source) != typeid(*self)) throw EElZipError(SInvalidTypeCast);
    return static_cast<const T&>(*Source);
}

std::uint32_t NowUnix() {
    return static_cast<std::uint32_t>(std::time(nullptr));
}

// Refuses a string over 65535 bytes instead of cutting its length down, since a wrapped length
// would make a reader split the record in the wrong place.
std::uint16_t Len16(const ByteArray& a) {
    if (a.size() > 0xFFFF) throw EElZipFatalError(SInternalError);
    return static_cast<std::uint16_t>(a.size());
}

// The fields the local and the central header share, from and to their header objects.
void TakeCommon(TElZipFileHeader& h, const Tzc& zc) {
    h.GeneralBitFlag = zc.BitFlag;
    h.CompressionMethod = zc.CompressType;
    // The low half of FileDate is the time and the high half the date: 0x5A216C00 gives time
    // 0x6C00 and date 0x5A21. MakeCommon joins them again.
    h.LastModFileTime = static_cast<std::uint16_t>(zc.FileDate);
    h.LastModFileDate = static_cast<std::uint16_t>(zc.FileDate >> 16);
    h.CRC32 = zc.CRC32;
    h.CompressedSize = zc.PackedSize;
    h.OriginalSize = zc.UnpackedSize;
}

Tzc MakeCommon(const TElZipFileHeader& h) {
    Tzc zc;
    zc.BitFlag = h.GeneralBitFlag;
    zc.CompressType = h.CompressionMethod;
    // The date is widened to 32 unsigned bits before the shift; as a promoted int, a date with its
    // top bit set would shift into the sign.
    zc.FileDate = h.LastModFileTime | static_cast<std::uint32_t>(h.LastModFileDate) << 16;
    zc.CRC32 = h.CRC32;
    zc.PackedSize = h.CompressedSize;
    zc.UnpackedSize = h.OriginalSize;
    // Both lengths come from the byte strings as they are now, not from what was loaded, so
    // ExtraField must already hold the serialised extensions when this runs.
    zc.FileNameLen = Len16(h.FileName);
    zc.ExtraFieldLen = Len16(h.ExtraField);
    return zc;
}

// The byte strings that follow a head: each of its length, in turn, from At on.
void TakeTail(const ByteArray& b, std::size_t At,
              std::initializer_list<std::pair<std::size_t, ByteArray*>> Parts) {
    // The lengths are added up and checked before the first copy, so a short buffer throws with no
    // output string changed. With At 26 and lengths 5 and 10, the buffer needs 41 bytes.
    std::size_t need = At;
    for (const auto& part : Parts)
        need += part.first;
    if (b.size() < need) throw EElZipError(SUnexpectedEndOfData);
    for (const auto& [len, out] : Parts) {
        out->assign(b.begin() + static_cast<std::ptrdiff_t>(At),
                    b.begin() + static_cast<std::ptrdiff_t>(At + len));
        At += len;
    }
}

// A whole record: the head as its record type writes it, then the byte strings.
template <class THead>
ByteArray Record(const THead& Head, std::initializer_list<const ByteArray*> Tail) {
    // The vector starts at the head's full size because Head.Write fills memory through a bare
    // pointer; the tail strings are then appended in the order given, which must match the order
    // of the lengths in the head.
    ByteArray r(THead::kSize);
    Head.Write(r.data());
    for (const ByteArray* part : Tail)
        r.insert(r.end(), part->begin(), part->end());
    return r;
}

// Whether a data descriptor's first bytes are its signature.
bool ZipDescriptorSigned(const ByteArray& b) {
    // The size test has to come first, as GetLE32 receives only a pointer and cannot tell how many
    // bytes are there.
    return b.size() >= 4 && GetLE32(b.data()) == kDataDescriptorSig;
}

} // namespace

// ---------------------------------------------------------------------------
// TElZipEntityExtension

std::unique_ptr<TElZipEntityExtension> TElZipEntityExtension::CreateByType(std::uint16_t Type) {
    // An id without a class of its own becomes a custom extension that carries the id and keeps
    // the raw body, so unknown fields can be written back as they were read. The caller owns the
    // result and must still set its owner.
    switch (Type) {
    case kZipExtraZip64: return std::make_unique<TElZipEntityZip64InfoExtension>();
    case kZipExtraCertificateStore: return std::make_unique<TElZipEntityCertificateStoreExtension>();
    case kZipExtraSignature: return std::make_unique<TElZipEntitySignatureExtension>();
    case kZipExtraCentralSignature: return std::make_unique<TElZipEntityCentralDirSignatureExtension>();
    case kZipExtraStrong: return std::make_unique<TElZipEntityStrongEncryptionExtension>();
    case kZipExtraTimestamp: return std::make_unique<TElZipEntityExtendedTimestampExtension>();
    case kZipExtraUnix1: return std::make_unique<TElZipEntityUnix1Extension>();
    case kZipExtraUnix2: return std::make_unique<TElZipEntityUnix2Extension>();
    case kZipExtraUidGid: return std::make_unique<TElZipEntityUIDAndGIDExtension>();
    case kZipExtraAes: return std::make_unique<TElZipEntityWinZipAESExtension>();
    default: {
        auto custom = std::make_unique<TElZipEntityCustomExtension>();
        custom->SetExtensionType(Type);
        return custom;
    }
    }
}

// Has no fields of its own to copy, so the cast result is dropped and only the class check
// matters.
void TElZipEntityExtension::Assign(const TElZipEntityExtension* Source) {
    SameClass<TElZipEntityExtension>(this, Source);
}

// Dispatches to the destination's own Assign, so the class check and the copying are done by the
// destination's class.
void TElZipEntityExtension::AssignTo(TElZipEntityExtension* Dest) const {
    if (!Dest) throw EElZipError(SInvalidTypeCast);
    Dest->Assign(this);
}

void TElZipEntityExtension::LoadFromBuffer(const ByteArray&, std::size_t, std::size_t) {}

// Writes nothing and returns false with a size of 0. The container's SaveToBuffer accepts that
// false as long as the body size is 0 as well.
bool TElZipEntityExtension::SaveToBuffer(ByteArray&, std::size_t, std::size_t& Size) const {
    Size = 0;
    return false;
}

// Goes from the extension to its container and on to the header. It gives null for an extension
// that has not been put in a container.
TElZipEntity* TElZipEntityExtension::OwnerHeader() const {
    return fOwner ? fOwner->Owner() : nullptr;
}

// Size carries the room on entry and the needed size on return, whether or not the body fits. A
// caller can pass 0, get false, allocate the reported size and call again; a body of size 0 fits
// at once.
bool TElZipEntityExtension::Fits(const ByteArray& Buffer, std::size_t Index, std::size_t& Size) const {
    const std::size_t need = GetBodySize();
    if (Size < need || Index > Buffer.size() || Buffer.size() - Index < need) {
        Size = need;
        return false;
    }
    Size = need;
    return true;
}

// ---------------------------------------------------------------------------
// Zip64

TZip64Layout TElZipEntityZip64InfoExtension::Layout() const {
    TElZipEntity* h = OwnerHeader();
    // A local header has no offset or disk number, so zeros are passed for them.
    if (auto* l = dynamic_cast<TElZipLocalFileHeader*>(h))
        return ZipZip64Layout(l->OriginalSize, l->CompressedSize, 0, 0);
    if (auto* c = dynamic_cast<TElZipCentralFileHeader*>(h))
        return ZipZip64Layout(c->OriginalSize, c->CompressedSize, c->LocalHeaderOffset, c->DiskNumberStart);
    // Without an owner, or with an owner that is neither kind of file header, the default layout
    // is used.
    return {};
}

bool TElZipEntityZip64InfoExtension::HasOriginalSize() const {
    return Layout().Sizes;
}

bool TElZipEntityZip64InfoExtension::HasRelativeHeaderOffset() const {
    return Layout().Offset;
}

bool TElZipEntityZip64InfoExtension::HasDiskStart() const {
    return Layout().Disk;
}

std::uint32_t TElZipEntityZip64InfoExtension::GetBodySize() const {
    return Layout().BodySize();
}

// Copies all four values whatever the layout says. The layout is not copied, because the copy
// derives it from its own owner.
void TElZipEntityZip64InfoExtension::Assign(const TElZipEntityExtension* Source) {
    const auto& s = SameClass<TElZipEntityZip64InfoExtension>(this, Source);
    OriginalSize = s.OriginalSize;
    CompressedSize = s.CompressedSize;
    RelativeHeaderOffset = s.RelativeHeaderOffset;
    DiskStart = s.DiskStart;
}

void TElZipEntityZip64InfoExtension::LoadFromBuffer(const ByteArray& Buffer, std::size_t Index,
                                                    std::size_t Size) {
    const TZip64Layout layout = Layout();
    // The size must match exactly, because the body has no flags telling which values are present.
    // With the sizes and the offset but no disk number, the reads below take 8 + 8 + 8 = 24 bytes.
    if (Size != layout.BodySize()) ParseError();
    TZipFieldCursor r = BodyCursor(Buffer, Index, Size);
    // One flag governs both sizes, so they are read and written as a pair. The order of sizes,
    // offset and disk must stay the same here and in SaveToBuffer.
    if (layout.Sizes) {
        OriginalSize = r.U64();
        CompressedSize = r.U64();
    }
    if (layout.Offset) RelativeHeaderOffset = r.U64();
    if (layout.Disk) DiskStart = r.U32();
}

bool TElZipEntityZip64InfoExtension::SaveToBuffer(ByteArray& Buffer, std::size_t Index,
                                                  std::size_t& Size) const {
    if (!Fits(Buffer, Index, Size)) return false;
    TBodyWriter w(Buffer, Index);
    const TZip64Layout layout = Layout();
    if (layout.Sizes) {
        w.U64(OriginalSize);
        w.U64(CompressedSize);
    }
    if (layout.Offset) w.U64(RelativeHeaderOffset);
    if (layout.Disk) w.U32(DiskStart);
    return true;
}

// ---------------------------------------------------------------------------
// Certificate store

void TElZipEntityCertificateStoreExtension::Assign(const TElZipEntityExtension* Source) {
    const auto& s = SameClass<TElZipEntityCertificateStoreExtension>(this, Source);
    Version = s.Version;
    StoreData = s.StoreData;
}

void TElZipEntityCertificateStoreExtension::LoadFromBuffer(const ByteArray& Buffer, std::size_t Index,
                                                           std::size_t Size) {
    TZipFieldCursor r = BodyCursor(Buffer, Index, Size);
    if (Size < 2) ParseError();
    Version = r.U16();
    if (Version != 1) ParseError();
    // The store has no length of its own; it is whatever follows the two version bytes, possibly
    // nothing.
    StoreData = r.Bytes(r.Left());
}

bool TElZipEntityCertificateStoreExtension::SaveToBuffer(ByteArray& Buffer, std::size_t Index,
                                                         std::size_t& Size) const {
    if (!Fits(Buffer, Index, Size)) return false;
    TBodyWriter w(Buffer, Index);
    w.U16(Version);
    w.Bytes(StoreData);
    return true;
}

// ---------------------------------------------------------------------------
// Signature

std::uint32_t TElZipEntitySignatureExtension::GetBodySize() const {
    // The fixed 24 bytes are version, hash and id block size (2 each), two repeated lengths and
    // two string lengths (4 each), and the signature size (2). With a 100-byte issuer, an 8-byte
    // serial and a 256-byte signature the body is 388 bytes.
    return static_cast<std::uint32_t>(24 + IssuerName.size() + SerialNumber.size() + Signature.size());
}

void TElZipEntitySignatureExtension::Assign(const TElZipEntityExtension* Source) {
    const auto& s = SameClass<TElZipEntitySignatureExtension>(this, Source);
    Version = s.Version;
    HashAlgorithm = s.HashAlgorithm;
    IssuerName = s.IssuerName;
    SerialNumber = s.SerialNumber;
    Signature = s.Signature;
}

void TElZipEntitySignatureExtension::LoadFromBuffer(const ByteArray& Buffer, std::size_t Index,
                                                    std::size_t Size) {
    TZipFieldCursor r = BodyCursor(Buffer, Index, Size);
    if (r.U16() != 1) ParseError();
    Version = 1;
    const std::uint16_t hash = r.U16();
    // The id block holds issuer and serial and gets a cursor of its own, so their lengths are
    // checked against the block and cannot reach into the signature after it.
    const std::size_t idSize = r.U16();
    if (idSize < 12 || idSize > r.Left()) ParseError();
    TZipFieldCursor ir = r.Sub(idSize);
    const std::uint32_t len1 = ir.U32();
    const std::uint32_t len2 = ir.U32();
    // The length is stored twice, and it counts the second copy of itself but not the first, hence
    // the + 4. For a 100-byte issuer and an 8-byte serial the block is 124 bytes, 116 are left
    // after the two lengths, and both must say 120.
    if (len1 != len2 || len1 != ir.Left() + 4) ParseError();
    const std::size_t issuerLen = ir.U32();
    // Checked before Bytes is called, so a huge length in the data is refused before it is used to
    // take bytes.
    if (issuerLen > ir.Left()) ParseError();
    ByteArray issuer = ir.Bytes(issuerLen);
    const std::size_t serialLen = ir.U32();
    if (serialLen > ir.Left()) ParseError();
    ByteArray serial = ir.Bytes(serialLen);
    const std::size_t sigSize = r.U16();
    // Tests both cursors once for the reads that were not checked singly, and requires the
    // signature to fill the rest of the body exactly.
    if (r.Cut() || ir.Cut() || sigSize != r.Left()) ParseError();
    // The hash and the three byte strings are stored only after the checks above, so a malformed
    // body does not leave a mix of old and new values in them.
    HashAlgorithm = hash;
    IssuerName = std::move(issuer);
    SerialNumber = std::move(serial);
    Signature = r.Bytes(sigSize);
}

bool TElZipEntitySignatureExtension::SaveToBuffer(ByteArray& Buffer, std::size_t Index,
                                                  std::size_t& Size) const {
    if (!Fits(Buffer, Index, Size)) return false;
    // Counts one repeated length and the two string lengths (12 bytes) plus the strings. The block
    // size written before it is 4 larger, for the other repeated length, as LoadFromBuffer
    // expects.
    const std::uint32_t idLen = static_cast<std::uint32_t>(12 + IssuerName.size() + SerialNumber.size());
    TBodyWriter w(Buffer, Index);
    w.U16(Version);
    w.U16(HashAlgorithm);
    w.U16(static_cast<std::uint16_t>(idLen + 4));
    w.U32(idLen);
    w.U32(idLen);
    w.U32(static_cast<std::uint32_t>(IssuerName.size()));
    w.Bytes(IssuerName);
    w.U32(static_cast<std::uint32_t>(SerialNumber.size()));
    w.Bytes(SerialNumber);
    w.U16(Len16(Signature));
    w.Bytes(Signature);
    return true;
}

// ---------------------------------------------------------------------------
// Strong encryption

std::uint32_t TElZipEntityStrongEncryptionExtension::GetBodySize() const {
    // Without recipients the body stops after the count: four 16-bit values and a 32-bit one make
    // 12 bytes. With recipients, the hash algorithm and hash size add 4, so three hashes of 20
    // bytes give 16 + 60 = 76.
    if (RecipientHashes.empty()) return 12;
    return static_cast<std::uint32_t>(16 + RecipientHashes.size() * HashSize());
}

void TElZipEntityStrongEncryptionExtension::Assign(const TElZipEntityExtension* Source) {
    const auto& s = SameClass<TElZipEntityStrongEncryptionExtension>(this, Source);
    Format = s.Format;
    AlgorithmID = s.AlgorithmID;
    KeyLength = s.KeyLength;
    Flags = s.Flags;
    HashAlgorithmID = s.HashAlgorithmID;
    RecipientHashes = s.RecipientHashes;
}

void TElZipEntityStrongEncryptionExtension::LoadFromBuffer(const ByteArray& Buffer, std::size_t Index,
                                                           std::size_t Size) {
    TZipFieldCursor r = BodyCursor(Buffer, Index, Size);
    if (Size < 12) ParseError();
    const std::uint16_t format = r.U16();
    if (format != 2) ParseError();
    const std::uint16_t alg = r.U16();
    const std::uint16_t bits = r.U16();
    const std::uint16_t flags = r.U16();
    // Held in 64 bits so that the size check below cannot wrap: a 32-bit count times a 16-bit hash
    // size stays under 2^48.
    const std::uint64_t count = r.U32();
    std::vector<ByteArray> hashes;
    // Starts from the current value because a body with no recipients does not carry a hash
    // algorithm; the field then stays as it was.
    std::uint16_t hashAlg = HashAlgorithmID;
    if (count == 0) {
        if (Size != 12) ParseError();
    } else {
        hashAlg = r.U16();
        const std::uint64_t hsize = r.U16();
        // A zero hash size would let the count run unbounded by the data.
        if (hsize == 0 || Size != 16 + count * hsize) ParseError();
        // Reached only after the size check, so the count reserved here is bounded by the bytes
        // that are really in the body.
        hashes.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t i = 0; i < count; ++i)
            hashes.push_back(r.Bytes(static_cast<std::size_t>(hsize)));
    }
    if (r.Cut()) ParseError();
    // Nothing is assigned until the whole body has parsed, so a throw above leaves the object as
    // it was.
    Format = format;
    AlgorithmID = alg;
    KeyLength = bits;
    Flags = flags;
    HashAlgorithmID = hashAlg;
    RecipientHashes = std::move(hashes);
}

bool TElZipEntityStrongEncryptionExtension::SaveToBuffer(ByteArray& Buffer, std::size_t Index,
                                                         std::size_t& Size) const {
    if (!Fits(Buffer, Index, Size)) return false;
    TBodyWriter w(Buffer, Index);
    w.U16(Format);
    w.U16(AlgorithmID);
    w.U16(KeyLength);
    w.U16(Flags);
    w.U32(static_cast<std::uint32_t>(RecipientHashes.size()));
    if (!RecipientHashes.empty()) {
        w.U16(HashAlgorithmID);
        w.U16(HashSize());
        // Hashes are written at HashSize(), because GetBodySize counted them that way. A loaded
        // hash keeps the size the data gave it, so it may need cutting or padding with zeros here;
        // the stored hash itself is not changed.
        for (const ByteArray& h : RecipientHashes) {
            ByteArray fitted = h;
            fitted.resize(HashSize());
            w.Bytes(fitted);
        }
    }
    return true;
}

// Cuts a longer hash and pads a shorter one with zeros up to HashSize(), so the hash algorithm
// should be set before hashes are. An index past the end throws std::out_of_range from at().
void TElZipEntityStrongEncryptionExtension::SetRecipientHash(std::size_t Index, const ByteArray& Hash) {
    ByteArray fitted = Hash;
    fitted.resize(HashSize());
    RecipientHashes.at(Index) = std::move(fitted);
}

void TElZipEntityStrongEncryptionExtension::AddRecipientHash(const ByteArray& Hash) {
    // An empty slot is added first so that SetRecipientHash can do the fitting in one place.
    RecipientHashes.emplace_back();
    SetRecipientHash(RecipientHashes.size() - 1, Hash);
}

// ---------------------------------------------------------------------------
// Extended timestamp

TElZipEntityExtendedTimestampExtension::TElZipEntityExtendedTimestampExtension() {
    fExtensionType = kZipExtraTimestamp;
    // The times start at the current time, and LoadFromBuffer leaves a time alone if the body does
    // not carry it, so a fresh object can keep these defaults after loading.
    ModifyTime = AccessTime = CreateTime = NowUnix();
}

std::uint32_t TElZipEntityExtendedTimestampExtension::GetBodySize() const {
    // One byte of flags plus 4 for each time that is written, so 13 bytes with all three.
    // SaveToBuffer must test the same conditions, or the size and the bytes written would differ.
    return 1 + (HasModifyTime() ? 4 : 0) + (HasAccessTime() ? 4 : 0) + (HasCreateTime() ? 4 : 0);
}

void TElZipEntityExtendedTimestampExtension::Assign(const TElZipEntityExtension* Source) {
    const auto& s = SameClass<TElZipEntityExtendedTimestampExtension>(this, Source);
    Flags = s.Flags;
    ModifyTime = s.ModifyTime;
    AccessTime = s.AccessTime;
    CreateTime = s.CreateTime;
    CentralHeader = s.CentralHeader;
}

void TElZipEntityExtendedTimestampExtension::LoadFromBuffer(const ByteArray& Buffer, std::size_t Index,
                                                            std::size_t Size) {
    TZipFieldCursor r = BodyCursor(Buffer, Index, Size);
    const std::uint8_t flags = r.U8();
    // The locals start from the current values so that a time missing from the body keeps what the
    // object had.
    std::uint32_t m = ModifyTime, a = AccessTime, c = CreateTime;
    if (flags & 1) m = r.U32();
    // A body that ends right after the modify time is taken as the central form, even if the flags
    // name more times. Flags 7 with 5 bytes is central; flags 7 with 13 bytes has all three times
    // and is not.
    const bool central = !r.Cut() && r.Left() == 0;
    if (!central) {
        if (flags & 2) a = r.U32();
        if (flags & 4) c = r.U32();
        // Outside the central form the flags must account for all the bytes, so extra ones are
        // refused.
        if (r.Left() != 0) ParseError();
    }
    // A body too short for its flags is caught here, before the fields are changed.
    if (r.Cut()) ParseError();
    Flags = flags;
    ModifyTime = m;
    AccessTime = a;
    CreateTime = c;
    CentralHeader = central;
}

bool TElZipEntityExtendedTimestampExtension::SaveToBuffer(ByteArray& Buffer, std::size_t Index,
                                                          std::size_t& Size) const {
    if (!Fits(Buffer, Index, Size)) return false;
    TBodyWriter w(Buffer, Index);
    w.U8(Flags);
    if (HasModifyTime()) w.U32(ModifyTime);
    if (HasAccessTime()) w.U32(AccessTime);
    if (HasCreateTime()) w.U32(CreateTime);
    return true;
}

// ---------------------------------------------------------------------------
// Unix type 1 and 2, UID and GID

namespace {
// The 16-bit UID and GID that end both Unix fields when the field has room for them.
template <class TUnixField>
void AssignShortIds(TUnixField& f, const TUnixField& s) {
    // The ids are copied even when the flag says they are not available; the flag alone decides
    // whether they are written.
    f.UID = s.UID;
    f.GID = s.GID;
    f.UIDAndGIDAvailable = s.UIDAndGIDAvailable;
}
template <class TUnixField>
void ReadShortIds(TUnixField& f, TZipFieldCursor& r, bool Present) {
    // The flag follows what the body held, so a loaded field is written back in the same short or
    // long form. UID and GID keep their earlier values when absent.
    f.UIDAndGIDAvailable = Present;
    if (Present) {
        f.UID = r.U16();
        f.GID = r.U16();
    }
}
template <class TUnixField>
void WriteShortIds(const TUnixField& f, TBodyWriter& w) {
    if (f.UIDAndGIDAvailable) {
        w.U16(f.UID);
        w.U16(f.GID);
    }
}
} // namespace

TElZipEntityUnix1Extension::TElZipEntityUnix1Extension() {
    fExtensionType = kZipExtraUnix1;
    ModifyTime = AccessTime = NowUnix();
}

void TElZipEntityUnix1Extension::Assign(const TElZipEntityExtension* Source) {
    const auto& s = SameClass<TElZipEntityUnix1Extension>(this, Source);
    ModifyTime = s.ModifyTime;
    AccessTime = s.AccessTime;
    AssignShortIds(*this, s);
}

void TElZipEntityUnix1Extension::LoadFromBuffer(const ByteArray& Buffer, std::size_t Index,
                                                std::size_t Size) {
    // Two forms are accepted: 8 bytes for the two times, or 12 with the 16-bit ids after them. As
    // the size is settled first, the reads below fit without further checks.
    if (Size != 8 && Size != 12) ParseError();
    TZipFieldCursor r = BodyCursor(Buffer, Index, Size);
    ModifyTime = r.U32();
    AccessTime = r.U32();
    ReadShortIds(*this, r, Size == 12);
}

bool TElZipEntityUnix1Extension::SaveToBuffer(ByteArray& Buffer, std::size_t Index, std::size_t& Size) const {
    if (!Fits(Buffer, Index, Size)) return false;
    TBodyWriter w(Buffer, Index);
    w.U32(ModifyTime);
    w.U32(AccessTime);
    WriteShortIds(*this, w);
    return true;
}

void TElZipEntityUnix2Extension::Assign(const TElZipEntityExtension* Source) {
    AssignShortIds(*this, SameClass<TElZipEntityUnix2Extension>(this, Source));
}

void TElZipEntityUnix2Extension::LoadFromBuffer(const ByteArray& Buffer, std::size_t Index,
                                                std::size_t Size) {
    // An empty body is valid here and means that no ids are given; 4 bytes hold both.
    if (Size != 0 && Size != 4) ParseError();
    TZipFieldCursor r = BodyCursor(Buffer, Index, Size);
    ReadShortIds(*this, r, Size == 4);
}

bool TElZipEntityUnix2Extension::SaveToBuffer(ByteArray& Buffer, std::size_t Index, std::size_t& Size) const {
    if (!Fits(Buffer, Index, Size)) return false;
    TBodyWriter w(Buffer, Index);
    WriteShortIds(*this, w);
    return true;
}

void TElZipEntityUIDAndGIDExtension::Assign(const TElZipEntityExtension* Source) {
    const auto& s = SameClass<TElZipEntityUIDAndGIDExtension>(this, Source);
    Version = s.Version;
    UID = s.UID;
    GID = s.GID;
}

void TElZipEntityUIDAndGIDExtension::LoadFromBuffer(const ByteArray& Buffer, std::size_t Index,
                                                    std::size_t Size) {
    // The shortest body is 3 bytes: the version and two id sizes that are both zero.
    if (Size < 3) ParseError();
    TZipFieldCursor r = BodyCursor(Buffer, Index, Size);
    if (r.U8() != 1) ParseError();
    // The size byte comes from the data and sets how many bytes the next read takes, so it is
    // limited before use.
    const std::size_t uidSize = r.U8();
    if (uidSize > 4) ParseError();
    const std::uint32_t uid = static_cast<std::uint32_t>(r.UN(uidSize));
    const std::size_t gidSize = r.U8();
    if (gidSize > 8) ParseError();
    const std::uint32_t gid = static_cast<std::uint32_t>(r.UN(gidSize));
    if (r.Cut()) ParseError();
    // Stored only once the cursor reports no short read, so a truncated body leaves the previous
    // ids in place.
    Version = 1;
    UID = uid;
    GID = gid;
}

bool TElZipEntityUIDAndGIDExtension::SaveToBuffer(ByteArray& Buffer, std::size_t Index,
                                                  std::size_t& Size) const {
    if (!Fits(Buffer, Index, Size)) return false;
    TBodyWriter w(Buffer, Index);
    w.U8(Version);
    // Ids are written with 4 bytes each whatever width they were read with, which makes the body 1
    // + 1 + 4 + 1 + 4 = 11 bytes. An id loaded from 2 bytes therefore comes back wider.
    w.U8(4);
    w.U32(UID);
    w.U8(4);
    w.U32(GID);
    return true;
}

// ---------------------------------------------------------------------------
// ZIP AES, custom

void TElZipEntityWinZipAESExtension::Assign(const TElZipEntityExtension* Source) {
    const auto& s = SameClass<TElZipEntityWinZipAESExtension>(this, Source);
    Version = s.Version;
    Vendor = s.Vendor;
    KeyStrength = s.KeyStrength;
    ActualCompressionMethod = s.ActualCompressionMethod;
}

void TElZipEntityWinZipAESExtension::LoadFromBuffer(const ByteArray& Buffer, std::size_t Index,
                                                    std::size_t Size) {
    // The fixed part takes 2 + 2 + 1 + 2 = 7 bytes. A longer body is accepted and its extra bytes
    // are ignored.
    if (Size < 7) ParseError();
    TZipFieldCursor r = BodyCursor(Buffer, Index, Size);
    const std::uint16_t version = r.U16();
    const std::uint16_t vendor = r.U16();
    const std::uint8_t strength = r.U8();
    const std::uint16_t method = r.U16();
    // Tested after all four values are read and before any is stored, so a refused body changes
    // nothing.
    if ((version != 1 && version != 2) || vendor != kZipAesVendor || strength > 3) ParseError();
    Version = version;
    Vendor = vendor;
    KeyStrength = strength;
    ActualCompressionMethod = method;
}

bool TElZipEntityWinZipAESExtension::SaveToBuffer(ByteArray& Buffer, std::size_t Index,
                                                  std::size_t& Size) const {
    if (!Fits(Buffer, Index, Size)) return false;
    TBodyWriter w(Buffer, Index);
    w.U16(Version);
    w.U16(Vendor);
    w.U8(KeyStrength);
    w.U16(ActualCompressionMethod);
    return true;
}

void TElZipEntityCustomExtension::Assign(const TElZipEntityExtension* Source) {
    const auto& s = SameClass<TElZipEntityCustomExtension>(this, Source);
    // The id is copied as well as the data, because in a custom extension it is set at run time
    // and is not fixed by the class.
    fExtensionType = s.fExtensionType;
    ExtensionData = s.ExtensionData;
}

void TElZipEntityCustomExtension::LoadFromBuffer(const ByteArray& Buffer, std::size_t Index,
                                                 std::size_t Size) {
    // The body is kept as raw bytes, without interpretation, and an empty body gives empty data.
    ExtensionData = BodyCursor(Buffer, Index, Size).Bytes(Size);
}

bool TElZipEntityCustomExtension::SaveToBuffer(ByteArray& Buffer, std::size_t Index,
                                               std::size_t& Size) const {
    if (!Fits(Buffer, Index, Size)) return false;
    TBodyWriter w(Buffer, Index);
    w.Bytes(ExtensionData);
    return true;
}

// ---------------------------------------------------------------------------
// TElZipEntityExtensions

std::int32_t TElZipEntityExtensions::AddExtension(std::uint16_t Type) {
    // A type already present is not added again: its index is returned and the object keeps its
    // contents. A caller that wants fresh values has to overwrite them.
    for (std::size_t i = 0; i < fExtensions.size(); ++i)
        if (fExtensions[i]->GetExtensionType() == Type) return static_cast<std::int32_t>(i);
    auto ext = TElZipEntityExtension::CreateByType(Type);
    // The owner is set before anyone can load or size the extension, since the Zip64 layout is
    // found through it.
    ext->SetOwner(this);
    fExtensions.push_back(std::move(ext));
    return static_cast<std::int32_t>(fExtensions.size() - 1);
}

TElZipEntityExtension* TElZipEntityExtensions::ExtensionByType(std::uint16_t Type, std::int32_t Index) const {
    // Index counts only the extensions of this type, from 0. With types A, B, A, index 1 of type A
    // is the third object. Too high an index gives null; the container keeps ownership of the
    // result.
    std::int32_t seen = 0;
    for (const auto& e : fExtensions)
        if (e->GetExtensionType() == Type) {
            if (seen == Index) return e.get();
            ++seen;
        }
    return nullptr;
}

TElZipEntityExtension* TElZipEntityExtensions::GetExtensions(std::int32_t Index) const {
    if (Index < 0 || Index >= GetExtensionCount()) return nullptr;
    return fExtensions[static_cast<std::size_t>(Index)].get();
}

void TElZipEntityExtensions::RemoveExtension(std::int32_t Index) {
    // An index out of range is ignored. Erasing destroys the object, so pointers handed out for it
    // become invalid, and later extensions move down by one.
    if (Index >= 0 && Index < GetExtensionCount()) fExtensions.erase(fExtensions.begin() + Index);
}

// Index -1 removes all extensions of the type, while 0 and up removes just that match. With types
// A, B, A, index 1 of type A erases the last one.
void TElZipEntityExtensions::RemoveExtensionByType(std::uint16_t Type, std::int32_t Index) {
    std::int32_t seen = 0;
    for (auto it = fExtensions.begin(); it != fExtensions.end();) {
        if ((*it)->GetExtensionType() == Type) {
            if (Index == -1) {
                // erase returns the element after the removed one, so the step at the end of the
                // loop must be skipped or that element would go untested.
                it = fExtensions.erase(it);
                continue;
            }
            if (seen++ == Index) {
                fExtensions.erase(it);
                return;
            }
        }
        ++it;
    }
}

TElZipEntityZip64InfoExtension* TElZipEntityExtensions::GetZip64Info() const {
    // Gives null when the field is absent, and also when an object with this id is of another
    // class, so callers must test the result. The getters below work the same way.
    return dynamic_cast<TElZipEntityZip64InfoExtension*>(ExtensionByType(kZipExtraZip64));
}
TElZipEntityStrongEncryptionExtension* TElZipEntityExtensions::GetStrongEncryptionHeader() const {
    return dynamic_cast<TElZipEntityStrongEncryptionExtension*>(ExtensionByType(kZipExtraStrong));
}
TElZipEntityWinZipAESExtension* TElZipEntityExtensions::GetWinZipAesInfo() const {
    return dynamic_cast<TElZipEntityWinZipAESExtension*>(ExtensionByType(kZipExtraAes));
}
TElZipEntityCertificateStoreExtension* TElZipEntityExtensions::GetCertificateStore() const {
    return dynamic_cast<TElZipEntityCertificateStoreExtension*>(ExtensionByType(kZipExtraCertificateStore));
}
TElZipEntityCentralDirSignatureExtension* TElZipEntityExtensions::GetCentralDirectorySignature() const {
    return dynamic_cast<TElZipEntityCentralDirSignatureExtension*>(
        ExtensionByType(kZipExtraCentralSignature));
}
TElZipEntityExtendedTimestampExtension* TElZipEntityExtensions::GetExtendedTimestamp() const {
    return dynamic_cast<TElZipEntityExtendedTimestampExtension*>(ExtensionByType(kZipExtraTimestamp));
}
TElZipEntityUIDAndGIDExtension* TElZipEntityExtensions::GetUIDAndGID() const {
    return dynamic_cast<TElZipEntityUIDAndGIDExtension*>(ExtensionByType(kZipExtraUidGid));
}
TElZipEntityUnix1Extension* TElZipEntityExtensions::GetUnix1() const {
    return dynamic_cast<TElZipEntityUnix1Extension*>(ExtensionByType(kZipExtraUnix1));
}
TElZipEntityUnix2Extension* TElZipEntityExtensions::GetUnix2() const {
    return dynamic_cast<TElZipEntityUnix2Extension*>(ExtensionByType(kZipExtraUnix2));
}
std::int32_t TElZipEntityExtensions::GetSignatureCount() const {
    // Counts by type id, matching the way GetSignatures picks its Index-th match.
    std::int32_t n = 0;
    for (const auto& e : fExtensions)
        n += e->GetExtensionType() == kZipExtraSignature ? 1 : 0;
    return n;
}
TElZipEntitySignatureExtension* TElZipEntityExtensions::GetSignatures(std::int32_t Index) const {
    return dynamic_cast<TElZipEntitySignatureExtension*>(ExtensionByType(kZipExtraSignature, Index));
}

void TElZipEntityExtensions::Assign(const TElZipEntityExtensions* Source) {
    if (!Source) throw EElZipError(SInvalidTypeCast);
    // Must come before the clearing below, which would otherwise destroy the extensions about to
    // be copied.
    if (Source == this) return;
    ClearExtensions();
    // Makes deep copies in the original order. They are pushed directly and not through
    // AddExtension, which would merge two extensions of one type, such as several signatures.
    for (const auto& e : Source->fExtensions) {
        auto copy = TElZipEntityExtension::CreateByType(e->GetExtensionType());
        copy->SetOwner(this);
        copy->Assign(e.get());
        fExtensions.push_back(std::move(copy));
    }
    fSize32Bit = Source->fSize32Bit;
}

void TElZipEntityExtensions::AssignTo(TElZipEntityExtensions* Dest) const {
    if (!Dest) throw EElZipError(SInvalidTypeCast);
    Dest->Assign(this);
}

void TElZipEntityExtensions::LoadFromBuffer(const ByteArray& Buffer, std::size_t Index, std::size_t Size) {
    // Old extensions are dropped before the new range is checked, so a failed load does not leave
    // the earlier ones behind.
    ClearExtensions();
    if (Index > Buffer.size() || Buffer.size() - Index < Size) ParseError();
    // The 32-bit form has 2-byte ids with 4-byte sizes.
    TZipExtraFieldIterator fields(Buffer.data() + Index, Size, fSize32Bit);
    TZipExtraField f;
    // The index argument is evaluated before the vector is accessed, so AddExtension may grow the
    // vector here. The field's data pointer is turned back into an offset, as the extension
    // loaders take the whole buffer with an index.
    while (fields.Next(f))
        fExtensions[static_cast<std::size_t>(AddExtension(f.Id))]->LoadFromBuffer(
            Buffer, static_cast<std::size_t>(f.Data - Buffer.data()), f.Size);
}

std::uint32_t TElZipEntityExtensions::GetBodySize() const {
    std::uint32_t n = 0;
    for (const auto& e : fExtensions)
        n += 4 + e->GetBodySize();
    return n;
}

bool TElZipEntityExtensions::SaveToBuffer(ByteArray& Buffer, std::size_t Index, std::size_t& Size) const {
    const std::size_t need = GetBodySize();
    // The room is checked once for the whole list before anything is written. Size works as in the
    // extensions: room on entry, needed size on return.
    if (Size < need || Index > Buffer.size() || Buffer.size() - Index < need) {
        Size = need;
        return false;
    }
    std::size_t pos = Index;
    for (const auto& e : fExtensions) {
        const std::uint32_t body = e->GetBodySize();
        // The size goes into a 16-bit slot, so a larger body is refused instead of being written
        // with a wrapped length.
        if (body > 0xFFFF) throw EElZipError(SInternalError);
        UINT16ToBuffer(Buffer, pos, e->GetExtensionType());
        UINT16ToBuffer(Buffer, pos + 2, static_cast<std::uint16_t>(body));
        // The extension is offered exactly the size it reported. A false result is an error unless
        // the body is empty, because the base class returns false when it has nothing to write.
        std::size_t room = body;
        if (!e->SaveToBuffer(Buffer, pos + 4, room) && body != 0) throw EElZipError(SInternalError);
        // The step covers the 4 bytes of id and size and then the body, so a 12-byte body moves
        // the position on by 16.
        pos += 4 + body;
    }
    Size = need;
    return true;
}

ByteArray TElZipEntityExtensions::Save() const {
    ByteArray out(GetBodySize());
    std::size_t size = out.size();
    // The buffer was sized by GetBodySize a moment ago, so a failure here means the sizes disagree
    // internally and not that the caller gave too little room.
    if (!SaveToBuffer(out, 0, size)) throw EElZipFatalError(SInternalError);
    return out;
}

// ---------------------------------------------------------------------------
// TElZipEntity

void TElZipEntity::Assign(const TElZipEntity* Source) {
    // The exact class match here is what lets the derived Assign methods cast Source without a
    // check of their own, so they must call this first. OnRead, OnWrite and the spool are not
    // copied.
    if (!Source || typeid(*Source) != typeid(*this)) throw EElZipError(SInvalidTypeCast);
    fSignature = Source->fSignature;
    fSkipSignature = Source->fSkipSignature;
    fLoaded = Source->fLoaded;
    fZip64 = Source->fZip64;
    fPosition = Source->fPosition;
}

// Only prepares for reading; no bytes are asked for until DataAvailable runs. UserData is kept and
// handed back to OnRead.
void TElZipEntity::Load(void* UserData) {
    fInputSpool.clear();
    fHeld = 0;
    fNeeded = 0;
    fLoaded = false;
    fStage = 0;
    fData = UserData;
}

// Fills the spool up to fNeeded. True means all bytes are there; false means the source has
// nothing right now but is not at its end, so the caller may try again later. fHeld keeps the
// progress between calls.
bool TElZipEntity::FillSpool() {
    if (fInputSpool.size() < fNeeded) fInputSpool.resize(fNeeded);
    while (fHeld < fNeeded) {
        // These defaults stand when no OnRead is set: no bytes and the end of the source, which
        // ends in the exception below and not in an endless loop.
        bool last = true;
        std::int32_t read = 0;
        // The callback takes a signed 32-bit count, so a larger request is split and the loop asks
        // for the rest.
        const std::size_t want = std::min<std::size_t>(fNeeded - fHeld, 0x7FFFFFFF);
        if (OnRead)
            OnRead(this, fData, last, read, static_cast<std::int32_t>(want),
                   fPosition + SpoolStart() + static_cast<std::int64_t>(fHeld), fInputSpool.data() + fHeld);
        if (read < 0) read = 0;
        // Whatever the callback reports is limited to what was asked for, so fHeld cannot pass
        // fNeeded or the end of the spool.
        fHeld += std::min<std::size_t>(static_cast<std::size_t>(read), want);
        if (fHeld < fNeeded) {
            // The end of the source before fNeeded is an error, even if this call delivered some
            // bytes. A short read that is not the last one goes round the loop again.
            if (last) throw EElZipError(SUnexpectedEndOfData);
            if (read == 0) return false;
        }
    }
    return true;
}

bool TElZipEntity::DataAvailable() {
    return FillSpool();
}

// Works in two stages, because the length of the tail is known only from the head. Returns false
// whenever data runs dry; the next call continues where this one stopped.
bool TElZipEntity::LoadHeadThenTail(std::size_t (*TailOf)(const unsigned char* Head)) {
    if (fLoaded) return true;
    if (!FillSpool()) return false;
    if (fStage == 0) {
        // The stage is advanced before the second fill. If that fill returns false, the next call
        // must not add the tail length to fNeeded again.
        fStage = 1;
        fNeeded += TailOf(fInputSpool.data());
        if (!FillSpool()) return false;
    }
    BodyLoaded();
    return true;
}

void TElZipEntity::Emit(void* UserData, const ByteArray& record) {
    // Without a handler, or with an empty record, nothing is written and no error is raised.
    if (OnWrite && !record.empty())
        OnWrite(this, UserData, static_cast<std::int32_t>(record.size()), 0, record.data());
}

void TElZipEntity::SaveToStream(TElStream& Stream, void* UserData) {
    // OnWrite is replaced for the length of the save and put back on both the normal and the
    // throwing path. The handler holds a reference to Stream, so it must not stay in place after
    // this returns.
    TElZipEntityWriteEvent previous = OnWrite;
    OnWrite = [&Stream](TElZipEntity*, void*, std::int32_t Size, std::int32_t Index,
                        const std::uint8_t* Buffer) {
        // A short write is treated as a failure, so a partly written record is not passed over in
        // silence.
        if (Stream.Write(Buffer + Index, Size) != Size) throw EElZipError(SInternalError);
    };
    try {
        Save(UserData);
    } catch (...) {
        OnWrite = previous;
        throw;
    }
    OnWrite = previous;
}

ByteArray TElZipEntity::SaveToBuffer() {
    ByteArray out;
    TElZipEntityWriteEvent previous = OnWrite;
    OnWrite = [&out](TElZipEntity*, void*, std::int32_t Size, std::int32_t Index,
                     const std::uint8_t* Buffer) {
        // Appends and does not overwrite, so a Save that emits in several pieces still gives one
        // continuous buffer.
        out.insert(out.end(), Buffer + Index, Buffer + Index + Size);
    };
    try {
        Save(nullptr);
    } catch (...) {
        OnWrite = previous;
        throw;
    }
    OnWrite = previous;
    return out;
}

// ---------------------------------------------------------------------------
// What the local and the central header share

void TElZipFileHeader::Assign(const TElZipEntity* Source) {
    TElZipEntity::Assign(Source);
    const auto& s = static_cast<const TElZipFileHeader&>(*Source);
    GeneralBitFlag = s.GeneralBitFlag;
    CompressionMethod = s.CompressionMethod;
    LastModFileTime = s.LastModFileTime;
    LastModFileDate = s.LastModFileDate;
    CRC32 = s.CRC32;
    CompressedSize = s.CompressedSize;
    OriginalSize = s.OriginalSize;
    FileName = s.FileName;
    ExtraField = s.ExtraField;
    // The extensions are rebuilt as copies owned by this header's container, so their layout
    // follows this header and not the source.
    fExtensions.Assign(&s.fExtensions);
}

void TElZipFileHeader::Load(void* UserData) {
    TElZipEntity::Load(UserData);
    // Has to follow the base Load, which sets fNeeded to 0. Only the fixed head is requested at
    // first; DataAvailable adds the tail.
    fNeeded = fHeadSize;
}

bool TElZipFileHeader::DataAvailable() {
    return LoadHeadThenTail(fTailOf);
}

// ---------------------------------------------------------------------------
// Local file header

TElZipLocalFileHeader::TElZipLocalFileHeader() : TElZipFileHeader(TLocal::kBodySize, &TailOf<TLocal>) {
    fSignature = ZIP_SIGNATURE_LOCAL_FILE_HEADER;
}
TElZipLocalFileHeader::~TElZipLocalFileHeader() = default;

void TElZipLocalFileHeader::SetDataDescriptorUsed(bool value) {
    // Changes only the flag bit; a descriptor object held by the header is neither created nor
    // removed.
    if (value)
        GeneralBitFlag |= ZIP_GENERAL_FLAG_DATA_DESCRIPTOR;
    else
        GeneralBitFlag &= static_cast<std::uint16_t>(~ZIP_GENERAL_FLAG_DATA_DESCRIPTOR);
}

void TElZipLocalFileHeader::SetDataDescriptor(std::unique_ptr<TElZipDataDescriptor> value) {
    // Takes ownership. The previous descriptor is destroyed, and a null value clears it without
    // touching the flag bit.
    fDataDescriptor = std::move(value);
}

std::int64_t TElZipLocalFileHeader::GetBodySize() {
    ExtraField = fExtensions.Save();
    return 30 + static_cast<std::int64_t>(FileName.size() + ExtraField.size());
}

void TElZipLocalFileHeader::Assign(const TElZipEntity* Source) {
    TElZipFileHeader::Assign(Source);
    const auto& s = static_cast<const TElZipLocalFileHeader&>(*Source);
    VersionToExtract = s.VersionToExtract;
    if (s.fDataDescriptor) {
        // The descriptor has a single owner, so it is cloned instead of shared. A source without
        // one also clears the one held here.
        fDataDescriptor = std::make_unique<TElZipDataDescriptor>();
        fDataDescriptor->Assign(s.fDataDescriptor.get());
    } else {
        fDataDescriptor.reset();
    }
}

void TElZipLocalFileHeader::BodyLoaded() {
    const TLocal head = SpoolHead<TLocal>();
    VersionToExtract = head.VersionNeededToExtract;
    // The sizes must be set before the extensions are parsed below, since the Zip64 field reads
    // them from this header to learn its own layout.
    TakeCommon(*this, head.ZC);
    TakeTail(fInputSpool, TLocal::kBodySize,
             {{head.ZC.FileNameLen, &FileName}, {head.ZC.ExtraFieldLen, &ExtraField}});
    fExtensions.LoadFromBuffer(ExtraField, 0, ExtraField.size());
    TElZipEntity::BodyLoaded();
}

void TElZipLocalFileHeader::Save(void* UserData) {
    // ExtraField is rebuilt from the extension objects, so bytes put into it by hand are lost. It
    // has to come before MakeCommon, which takes the length from it.
    ExtraField = fExtensions.Save();
    TLocal head;
    head.SignAtr = fSignature;
    head.VersionNeededToExtract = VersionToExtract;
    head.ZC = MakeCommon(*this);
    Emit(UserData, Record(head, {&FileName, &ExtraField}));
}

// ---------------------------------------------------------------------------
// Central file header

TElZipCentralFileHeader::TElZipCentralFileHeader()
    : TElZipFileHeader(TCentral::kBodySize, &TailOf<TCentral>) {
    fSignature = ZIP_SIGNATURE_CENTRAL_FILE_HEADER;
}

std::int64_t TElZipCentralFileHeader::GetBodySize() {
    // Asking for the size also rewrites ExtraField from the current extensions, so the result
    // reflects edits made since loading.
    ExtraField = fExtensions.Save();
    return 42 + static_cast<std::int64_t>(FileName.size() + ExtraField.size() + Comment.size());
}

void TElZipCentralFileHeader::Assign(const TElZipEntity* Source) {
    TElZipFileHeader::Assign(Source);
    const auto& s = static_cast<const TElZipCentralFileHeader&>(*Source);
    VersionMadeBy = s.VersionMadeBy;
    VersionToExtract = s.VersionToExtract;
    DiskNumberStart = s.DiskNumberStart;
    InternalFileAttributes = s.InternalFileAttributes;
    ExternalFileAttributes = s.ExternalFileAttributes;
    LocalHeaderOffset = s.LocalHeaderOffset;
    Comment = s.Comment;
}

void TElZipCentralFileHeader::BodyLoaded() {
    const TCentral head = SpoolHead<TCentral>();
    VersionMadeBy = head.VersionMadeBy;
    VersionToExtract = head.MinVerNum;
    TakeCommon(*this, head.ZC);
    // Disk number and local header offset are set here, ahead of the extensions, because a central
    // Zip64 field uses them as well as the sizes to find its layout.
    DiskNumberStart = head.DiskNumberStart;
    InternalFileAttributes = head.InternalAttr;
    ExternalFileAttributes = head.ExternalAttr;
    LocalHeaderOffset = head.RelativeOffsetOfLocalHeader;
    TakeTail(fInputSpool, TCentral::kBodySize,
             {{head.ZC.FileNameLen, &FileName},
              {head.ZC.ExtraFieldLen, &ExtraField},
              {head.CommentLen, &Comment}});
    fExtensions.LoadFromBuffer(ExtraField, 0, ExtraField.size());
    TElZipEntity::BodyLoaded();
}

void TElZipCentralFileHeader::Save(void* UserData) {
    // Serialised first, so that the extra length in the head and the bytes appended after it
    // describe the same data.
    ExtraField = fExtensions.Save();
    TCentral head;
    head.SignAtr = fSignature;
    head.VersionMadeBy = VersionMadeBy;
    head.MinVerNum = VersionToExtract;
    head.ZC = MakeCommon(*this);
    // A comment over 65535 bytes throws here, before anything has been passed to OnWrite.
    head.CommentLen = Len16(Comment);
    head.DiskNumberStart = DiskNumberStart;
    head.InternalAttr = InternalFileAttributes;
    head.ExternalAttr = ExternalFileAttributes;
    head.RelativeOffsetOfLocalHeader = LocalHeaderOffset;
    Emit(UserData, Record(head, {&FileName, &ExtraField, &Comment}));
}

// ---------------------------------------------------------------------------
// Data descriptor

TElZipDataDescriptor::TElZipDataDescriptor() {
    fSignature = ZIP_SIGNATURE_DATA_DESCRIPTOR;
}

std::int64_t TElZipDataDescriptor::GetBodySize() {
    // CRC and two sizes take 4 + 4 + 4 = 12 bytes, or 4 + 8 + 8 = 20 with Zip64 sizes; the
    // optional signature adds 4, so the longest form is 24.
    return (fZip64 ? 20 : 12) + (WriteSignature ? 4 : 0);
}

void TElZipDataDescriptor::Assign(const TElZipEntity* Source) {
    TElZipEntity::Assign(Source);
    const auto& s = static_cast<const TElZipDataDescriptor&>(*Source);
    CRC32 = s.CRC32;
    CompressedSize = s.CompressedSize;
    OriginalSize = s.OriginalSize;
    WriteSignature = s.WriteSignature;
}

void TElZipDataDescriptor::Load(void* UserData) {
    TElZipEntity::Load(UserData);
    // The width of the sizes cannot be seen in the data, so fZip64 must be set before Load is
    // called. The first request is for the unsigned form, the shorter of the two.
    fNeeded = fZip64 ? 20 : 12;
    WriteSignature = false;
}

bool TElZipDataDescriptor::DataAvailable() {
    if (fLoaded) return true;
    if (!FillSpool()) return false;
    // The signature is optional. The unsigned length is read first and its opening bytes
    // inspected, and 4 more are requested only if a signature is found, so an unsigned descriptor
    // does not draw bytes of the next record.
    if (fStage == 0) {
        fStage = 1;
        if (ZipDescriptorSigned(fInputSpool)) {
            // Remembering that a signature was found lets the decoder skip it and makes Save write
            // one again.
            WriteSignature = true;
            fNeeded += 4;
            if (!FillSpool()) return false;
        }
    }
    BodyLoaded();
    return true;
}

void TElZipDataDescriptor::BodyLoaded() {
    // ZipReadDescriptor gets only a pointer, so the spool's length has to be checked here.
    if (fInputSpool.size() < static_cast<std::size_t>(ZipDescriptorLen(WriteSignature, fZip64)))
        throw EElZipError(SUnexpectedEndOfData);
    const TZipDescriptor d = ZipReadDescriptor(fInputSpool.data(), WriteSignature, fZip64);
    CRC32 = d.Crc;
    CompressedSize = static_cast<std::uint64_t>(d.PackedSize);
    OriginalSize = static_cast<std::uint64_t>(d.UnpackedSize);
    TElZipEntity::BodyLoaded();
}

void TElZipDataDescriptor::Save(void* UserData) {
    // The buffer gets the exact size for the current fZip64 and WriteSignature, and the writes
    // below follow the same two conditions. A change to the fields written must also be made in
    // GetBodySize.
    ByteArray r(static_cast<std::size_t>(GetBodySize()));
    TBodyWriter w(r, 0);
    if (WriteSignature) w.U32(fSignature);
    w.U32(CRC32);
    if (fZip64) {
        w.U64(CompressedSize);
        w.U64(OriginalSize);
    } else {
        w.U32(static_cast<std::uint32_t>(CompressedSize));
        w.U32(static_cast<std::uint32_t>(OriginalSize));
    }
    Emit(UserData, r);
}

} // namespace kv
