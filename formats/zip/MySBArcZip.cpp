#include "formats/zip/MySBArcZip.h"

#include "engine/nbkBaseUtils.h"
#include "engine/nbkGbls.h"
#include "engine/nbkZipRecord.h"
#include "engine/nbkregister.h"
#include "platform/Crypto.h"

#include <openssl/core_names.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace kv {

using platform::LibCrypto;
using platform::SecureZero;

// ---------------------------------------------------------------------------
// TElArcProcessingUnit

void TElArcProcessingUnit::OutputToProcessingUnit(TObject*, const std::uint8_t* Buffer, std::int32_t Index,
                                                  std::int32_t Size) {
    if (FOutputProcessingUnit) FOutputProcessingUnit->ProcessBlock(Buffer, Index, Size);
}

void TElArcProcessingUnit::OutputToStream(TObject*, const std::uint8_t* Buffer, std::int32_t Index,
                                          std::int32_t Size) {
    if (FOutputStream && Size > 0 && FOutputStream->Write(Buffer + Index, Size) != Size)
        throw EElZipError(SInternalError);
}

void TElArcProcessingUnit::DoOutputData(const std::uint8_t* Buffer, std::int32_t Index, std::int32_t Size) {
    if (FInternalOutputEvent) FInternalOutputEvent(this, Buffer, Index, Size);
    FWrittenData += static_cast<std::uint64_t>(Size);
}

void TElArcProcessingUnit::InitializeProcessing() {
    FProcessedData = 0;
    FWrittenData = 0;
    if (FOutputProcessingUnit)
        FInternalOutputEvent = [this](TObject* s, const std::uint8_t* b, std::int32_t i, std::int32_t n) {
            OutputToProcessingUnit(s, b, i, n);
        };
    else if (FOutputStream)
        FInternalOutputEvent = [this](TObject* s, const std::uint8_t* b, std::int32_t i, std::int32_t n) {
            OutputToStream(s, b, i, n);
        };
    else
        FInternalOutputEvent = FOutputEvent;
    FProcessingInProgress = true;
}

bool TElArcProcessingUnit::CheckPassword(TElStream&, const std::string&, std::int64_t, bool) {
    return false;
}

void TElArcProcessingUnit::ProcessBlock(const std::uint8_t*, std::int32_t, std::int32_t) {}

void TElArcProcessingUnit::FinalizeProcessing() {
    FInternalOutputEvent = nullptr;
    FProcessingInProgress = false;
}

// ---------------------------------------------------------------------------
// TElZipProcessingUnit

void TElZipProcessingUnit::InitializeProcessing() {
    InitializeCRC32();
    TElArcProcessingUnit::InitializeProcessing();
}

void TElZipProcessingUnit::FinalizeProcessing() {
    FinalizeCRC32();
    TElArcProcessingUnit::FinalizeProcessing();
}

void TElZipProcessingUnit::UpdateCRC32(const std::uint8_t* Buffer, std::int32_t Index, std::int32_t Size) {
    UpdateCRC32(Buffer + Index, Size);
}

void TElZipProcessingUnit::UpdateCRC32(const void* Buffer, std::int32_t Size) {
    if (Size > 0) Crc32_buf(Buffer, static_cast<std::size_t>(Size), FCRC32);
}

// ---------------------------------------------------------------------------
// TElArchiveDirectoryEntry

TElArchiveDirectoryEntry* TElArchiveDirectoryEntry::InternalGetEntries(std::int32_t Index) const {
    if (Index < 0 || Index >= EntriesCount()) return nullptr;
    return FEntries[static_cast<std::size_t>(Index)].get();
}

void TElArchiveDirectoryEntry::AddEntry(std::unique_ptr<TElArchiveDirectoryEntry> Entry) {
    Entry->FParent = this;
    FEntries.push_back(std::move(Entry));
}

bool TElArchiveDirectoryEntry::InternalRemoveEntry(TElArchiveDirectoryEntry* Entry) {
    auto it =
        std::find_if(FEntries.begin(), FEntries.end(), [Entry](const auto& e) { return e.get() == Entry; });
    if (it == FEntries.end()) return false;
    FEntries.erase(it);
    return true;
}

// ---------------------------------------------------------------------------
// TElZipDosFileAttributes

namespace {
constexpr std::int64_t kDelphiEpochDays = -25569; // 1899-12-30 from 1970-01-01
} // namespace

TDateTime TElZipDosFileAttributes::ModTime() const {
    const std::uint32_t raw = RawLastMod;
    const int year = static_cast<int>(raw >> 25) + 1980;
    unsigned month = (raw >> 21) & 0x0F;
    month = month == 0 ? 1 : std::min(month, 12u);
    unsigned day = (raw >> 16) & 0x1F;
    day = day == 0 ? 1 : std::min(day, static_cast<unsigned>(DaysInMonth(year, static_cast<int>(month))));
    const unsigned hour = std::min((raw >> 11) & 0x1Fu, 23u);
    const unsigned minute = std::min((raw >> 5) & 0x3Fu, 59u);
    const unsigned second = std::min((raw & 0x1Fu) * 2, 59u);
    const std::int64_t days = DaysFromCivil(year, month, day) - kDelphiEpochDays;
    return static_cast<double>(days) + (hour * 3600.0 + minute * 60.0 + second) / 86400.0;
}

void TElZipDosFileAttributes::SetModTime(TDateTime Value) {
    double whole = std::floor(Value);
    std::int64_t secs = std::llround((Value - whole) * 86400.0);
    if (secs >= 86400) {
        whole += 1;
        secs -= 86400;
    }
    std::int64_t y;
    unsigned m, d;
    CivilFromDays(static_cast<std::int64_t>(whole) + kDelphiEpochDays, y, m, d);
    y = std::clamp<std::int64_t>(y, 1980, 2107);
    const unsigned hour = static_cast<unsigned>(secs / 3600);
    const unsigned minute = static_cast<unsigned>(secs / 60 % 60);
    const unsigned second = static_cast<unsigned>(secs % 60);
    RawLastMod = (static_cast<std::uint32_t>(y - 1980) << 25) | (m << 21) | (d << 16) | (hour << 11) |
                 (minute << 5) | (second >> 1);
}

// ---------------------------------------------------------------------------
// TElZipStrongEncryptionInfo

void TElZipStrongEncryptionInfo::SetEncryptionAlgorithm(std::uint16_t AlgId) {
    FStrongEncryptionExtension.AlgorithmID = AlgId;
    switch (AlgId) {
    case kZipAlgDes:
    case kZipAlgRc2Old:
    case kZipAlgRc2: FStrongEncryptionExtension.KeyLength = 64; break;
    case kZipAlg3Des168:
    case kZipAlgAes192: FStrongEncryptionExtension.KeyLength = 192; break;
    case kZipAlgAes256: FStrongEncryptionExtension.KeyLength = 256; break;
    default: FStrongEncryptionExtension.KeyLength = 128; break;
    }
}

// ---------------------------------------------------------------------------
// TElZipArchiveDirectoryEntry

TElZipArchiveDirectoryEntry::TElZipArchiveDirectoryEntry(TElBaseArchive* Owner)
    : TElArchiveDirectoryEntry(Owner), FAttributes(std::make_unique<TElZipDosFileAttributes>()),
      FStrongEncryptionInfo(std::make_unique<TElZipStrongEncryptionInfo>()),
      FLocalFileHeader(std::make_unique<TElZipLocalFileHeader>()),
      FCentralFileHeader(std::make_unique<TElZipCentralFileHeader>()) {
    FLocalFileHeader->VersionToExtract = 10;
    FCentralFileHeader->VersionToExtract = 10;
    FCentralFileHeader->VersionMadeBy = 20;
}

TElZipArchiveDirectoryEntry::~TElZipArchiveDirectoryEntry() = default;

TElZipEntityWinZipAESExtension* TElZipArchiveDirectoryEntry::CurrentAes() const {
    return UseLocal() ? FLocalFileHeader->Extensions().GetWinZipAesInfo()
                      : FCentralFileHeader->Extensions().GetWinZipAesInfo();
}

bool TElZipArchiveDirectoryEntry::WinZipEncryption() const {
    return (UseLocal() ? FLocalFileHeader->CompressionMethod : FCentralFileHeader->CompressionMethod) == 99;
}

void TElZipArchiveDirectoryEntry::SetWinZipEncryption(bool Value) {
    if (Value == WinZipEncryption()) return;
    auto apply = [Value](auto& header) {
        auto& list = header.Extensions();
        if (Value) {
            auto* aes = static_cast<TElZipEntityWinZipAESExtension*>(
                list.GetExtensions(list.AddExtension(kZipExtraAes)));
            aes->ActualCompressionMethod = header.CompressionMethod;
            header.CompressionMethod = 99;
        } else {
            if (auto* aes = list.GetWinZipAesInfo()) header.CompressionMethod = aes->ActualCompressionMethod;
            list.RemoveExtensionByType(kZipExtraAes, -1);
        }
    };
    apply(*FLocalFileHeader);
    apply(*FCentralFileHeader);
}

std::int32_t TElZipArchiveDirectoryEntry::WinZipAesKeySize() const {
    if (!WinZipEncryption()) return 0;
    const auto* aes = CurrentAes();
    if (!aes) return 0;
    switch (aes->KeyStrength) {
    case 1: return 128;
    case 2: return 192;
    case 3: return 256;
    default: return aes->KeyStrength;
    }
}

void TElZipArchiveDirectoryEntry::SetWinZipAesKeySize(std::int32_t Value) {
    if (!WinZipEncryption()) return;
    std::uint8_t code;
    switch (Value) {
    case 128: code = 1; break;
    case 192: code = 2; break;
    case 256: code = 3; break;
    default: throw EElZipFatalError(SInvalidPropertyValue);
    }
    for (auto* list : {&FLocalFileHeader->Extensions(), &FCentralFileHeader->Extensions()})
        if (auto* aes = list->GetWinZipAesInfo()) aes->KeyStrength = code;
}

std::int32_t TElZipArchiveDirectoryEntry::WinZipEncryptionVersion() const {
    if (!WinZipEncryption()) return 0;
    const auto* aes = CurrentAes();
    return aes ? aes->Version : 0;
}

void TElZipArchiveDirectoryEntry::SetWinZipEncryptionVersion(std::int32_t Value) {
    if (Value != 1 && Value != 2) throw EElZipFatalError(SInvalidPropertyValue);
    for (auto* list : {&FLocalFileHeader->Extensions(), &FCentralFileHeader->Extensions()})
        if (auto* aes = list->GetWinZipAesInfo()) aes->Version = static_cast<std::uint16_t>(Value);
}

TElZipEntityZip64InfoExtension* TElZipArchiveDirectoryEntry::EnsureZip64(TElZipEntityExtensions& list) {
    return static_cast<TElZipEntityZip64InfoExtension*>(
        list.GetExtensions(list.AddExtension(kZipExtraZip64)));
}

namespace {

// The header's packed or unpacked size field and the Zip64 field's value standing in for it.
template <class THeader>
std::uint32_t& SizeField(THeader& Header, bool Packed) {
    return Packed ? Header.CompressedSize : Header.OriginalSize;
}
std::uint64_t TElZipEntityZip64InfoExtension::*Zip64Size(bool Packed) {
    return Packed ? &TElZipEntityZip64InfoExtension::CompressedSize
                  : &TElZipEntityZip64InfoExtension::OriginalSize;
}

// The sizes, offset and disk a header gives (a local one has no offset or disk of its own:
// Offset and Disk 0), resolved by the record unit over the header's Zip64 field.
template <class THeader>
TZipWideValues HeaderValues(const THeader& Header, std::uint32_t Offset, std::uint16_t Disk) {
    TZipWideValues v;
    if (const auto* z = Header.Extensions().GetZip64Info()) {
        v.Zip64Field = true;
        v.Zip64.UnpackedSize = static_cast<std::int64_t>(z->OriginalSize);
        v.Zip64.PackedSize = static_cast<std::int64_t>(z->CompressedSize);
        v.Zip64.Offset = static_cast<std::int64_t>(z->RelativeHeaderOffset);
        v.Zip64.DiskNumberStart = z->DiskStart;
    }
    ZipResolveCentralValues(Header.OriginalSize, Header.CompressedSize, Offset, Disk, v);
    return v;
}

TZipWideValues CentralValues(const TElZipCentralFileHeader& Header) {
    return HeaderValues(Header, Header.LocalHeaderOffset, Header.DiskNumberStart);
}

} // namespace

std::uint64_t TElZipArchiveDirectoryEntry::GetSize(bool Packed) const {
    const TZipWideValues v =
        UseLocal() ? HeaderValues(*FLocalFileHeader, 0, 0) : CentralValues(*FCentralFileHeader);
    return static_cast<std::uint64_t>(Packed ? v.PackedSize : v.UnpackedSize);
}

// A size beyond 32 bits goes to the Zip64 field of both headers; a fresh field also takes the
// other size from its header unless that one is marked.
void TElZipArchiveDirectoryEntry::SetSize(bool Packed, std::uint64_t Value) {
    if (Value > 0xFFFFFFFE) {
        for (int i = 0; i < 2; ++i) {
            auto& list = i == 0 ? FLocalFileHeader->Extensions() : FCentralFileHeader->Extensions();
            const std::uint32_t other =
                i == 0 ? SizeField(*FLocalFileHeader, !Packed) : SizeField(*FCentralFileHeader, !Packed);
            const bool fresh = list.GetZip64Info() == nullptr;
            auto* z = EnsureZip64(list);
            if (fresh && other != kZipMarker32) z->*Zip64Size(!Packed) = other;
            z->*Zip64Size(Packed) = Value;
        }
        SizeField(*FLocalFileHeader, Packed) = kZipMarker32;
        SizeField(*FCentralFileHeader, Packed) = kZipMarker32;
    } else {
        SizeField(*FLocalFileHeader, Packed) = static_cast<std::uint32_t>(Value);
        SizeField(*FCentralFileHeader, Packed) = static_cast<std::uint32_t>(Value);
        for (auto* list : {&FLocalFileHeader->Extensions(), &FCentralFileHeader->Extensions()})
            if (auto* z = list->GetZip64Info()) z->*Zip64Size(Packed) = Value;
    }
}

std::uint64_t TElZipArchiveDirectoryEntry::GetCompressedSize() const {
    return GetSize(true);
}
void TElZipArchiveDirectoryEntry::SetCompressedSize(std::uint64_t Value) {
    SetSize(true, Value);
}
std::uint64_t TElZipArchiveDirectoryEntry::GetFileSize() const {
    return GetSize(false);
}
void TElZipArchiveDirectoryEntry::SetFileSize(std::uint64_t Value) {
    SetSize(false, Value);
}

std::uint64_t TElZipArchiveDirectoryEntry::LocalHeaderOffset() const {
    if (UseLocal()) return static_cast<std::uint64_t>(FLocalFileHeader->Position());
    return static_cast<std::uint64_t>(CentralValues(*FCentralFileHeader).Offset);
}

// A central value with a Zip64 stand-in: one that does not fit its field goes to the Zip64
// field and the field holds the marker; one that fits goes to the field, and to a Zip64 field
// already there.
template <class TField, class TWide>
void TElZipArchiveDirectoryEntry::SetCentralValue(TField& Field, TWide TElZipEntityZip64InfoExtension::*Wide,
                                                  TWide Value) {
    constexpr TField marker = std::numeric_limits<TField>::max();
    if (Value >= static_cast<TWide>(marker)) {
        Field = marker;
        EnsureZip64(FCentralFileHeader->Extensions())->*Wide = Value;
    } else {
        Field = static_cast<TField>(Value);
        if (auto* z = FCentralFileHeader->Extensions().GetZip64Info()) z->*Wide = Value;
    }
}

void TElZipArchiveDirectoryEntry::SetLocalHeaderOffset(std::uint64_t Value) {
    SetCentralValue(FCentralFileHeader->LocalHeaderOffset,
                    &TElZipEntityZip64InfoExtension::RelativeHeaderOffset, Value);
}

std::uint32_t TElZipArchiveDirectoryEntry::DiskNumberStart() const {
    if (UseLocal()) return 0;
    return CentralValues(*FCentralFileHeader).Disk;
}

void TElZipArchiveDirectoryEntry::SetDiskNumberStart(std::uint32_t Value) {
    SetCentralValue(FCentralFileHeader->DiskNumberStart, &TElZipEntityZip64InfoExtension::DiskStart, Value);
}

std::int64_t TElZipArchiveDirectoryEntry::DataOffset() const {
    if (!LocalHeaderLoaded) return 0;
    const auto& h = *FLocalFileHeader;
    return h.Position() + 30 + static_cast<std::int64_t>(h.FileName.size() + h.ExtraField.size());
}

std::uint16_t TElZipArchiveDirectoryEntry::Flags() const {
    return UseLocal() ? FLocalFileHeader->GeneralBitFlag : FCentralFileHeader->GeneralBitFlag;
}

void TElZipArchiveDirectoryEntry::SetFlags(std::uint16_t Value) {
    FLocalFileHeader->GeneralBitFlag = Value;
    FCentralFileHeader->GeneralBitFlag = Value;
}

std::uint16_t TElZipArchiveDirectoryEntry::CompressionMethod() const {
    const std::uint16_t m =
        UseLocal() ? FLocalFileHeader->CompressionMethod : FCentralFileHeader->CompressionMethod;
    if (m != 99) return m;
    const auto* aes = CurrentAes();
    return aes ? aes->ActualCompressionMethod : 0xFFFF;
}

void TElZipArchiveDirectoryEntry::SetCompressionMethod(std::uint16_t Value) {
    if (WinZipEncryption()) {
        for (auto* list : {&FLocalFileHeader->Extensions(), &FCentralFileHeader->Extensions()})
            if (auto* aes = list->GetWinZipAesInfo()) aes->ActualCompressionMethod = Value;
    } else {
        FLocalFileHeader->CompressionMethod = Value;
        FCentralFileHeader->CompressionMethod = Value;
    }
    AdjustVersionToExtract();
}

std::int32_t TElZipArchiveDirectoryEntry::CompressionLevel() const {
    const std::uint16_t m = CompressionMethod();
    if (m != 8 && m != 9) return 0;
    switch (Flags() & ZIP_GENERAL_FLAG_DEFLATE_MASK) {
    case 0: return 6;
    case 0x0002: return 9;
    case 0x0004: return 3;
    default: return 1;
    }
}

void TElZipArchiveDirectoryEntry::SetCompressionLevel(std::int32_t Value) {
    const std::uint16_t m = CompressionMethod();
    if (m != 8 && m != 9) return;
    std::uint16_t bits = Value >= 8 ? 0x0002 : Value >= 6 ? 0 : Value >= 3 ? 0x0004 : 0x0006;
    SetFlags(static_cast<std::uint16_t>((Flags() & ~ZIP_GENERAL_FLAG_DEFLATE_MASK) | bits));
}

std::uint32_t TElZipArchiveDirectoryEntry::CRC32() const {
    return UseLocal() ? FLocalFileHeader->CRC32 : FCentralFileHeader->CRC32;
}

void TElZipArchiveDirectoryEntry::SetCRC32(std::uint32_t Value) {
    FLocalFileHeader->CRC32 = Value;
    FCentralFileHeader->CRC32 = Value;
}

std::uint16_t TElZipArchiveDirectoryEntry::VersionToExtract() const {
    return UseLocal() ? FLocalFileHeader->VersionToExtract : FCentralFileHeader->VersionToExtract;
}

void TElZipArchiveDirectoryEntry::SetVersionToExtract(std::uint16_t Value) {
    FLocalFileHeader->VersionToExtract = Value;
    FCentralFileHeader->VersionToExtract = Value;
}

void TElZipArchiveDirectoryEntry::AdjustVersionToExtract() {
    const std::uint16_t m = CompressionMethod();
    std::uint16_t v = m == 8 ? 20 : 10;
    if (m == 9) v = 21;
    if (FLocalFileHeader->Extensions().GetZip64Info() || FCentralFileHeader->Extensions().GetZip64Info())
        v = std::max<std::uint16_t>(v, 45);
    if (m == 12) v = std::max<std::uint16_t>(v, 46);
    if (Encrypted() && StrongEncryption()) {
        std::uint16_t need;
        switch (FStrongEncryptionInfo->EncryptionAlgorithm()) {
        case kZipAlgDes:
        case kZipAlg3Des112:
        case kZipAlg3Des168:
        case kZipAlgRc2Old:
        case kZipAlgRc4: need = 50; break;
        case kZipAlgAes128:
        case kZipAlgAes192:
        case kZipAlgAes256:
        case kZipAlgRc2: need = 51; break;
        case kZipAlgBlowfish:
        case kZipAlgTwofish: need = 63; break;
        default: need = 10; break;
        }
        v = std::max(v, need);
        if (!FStrongEncryptionInfo->UseOAEP() && v <= 60) v = 61;
    }
    SetVersionToExtract(v);
}

TDateTime TElZipArchiveDirectoryEntry::GetFileDateModified() const {
    return FileAttributesCompatibility() == 0 ? FAttributes->ModTime() : 0;
}

void TElZipArchiveDirectoryEntry::SetFileDateModified(TDateTime Value) {
    if (FileAttributesCompatibility() == 0) FAttributes->SetModTime(Value);
}

void TElZipArchiveDirectoryEntry::SetFileName(const std::string& Value) {
    std::string name = Value;
    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.pop_back();
    std::replace(name.begin(), name.end(), '\\', '/');
    FFileNameLastComponent = name;
    std::string full = name;
    // The unnamed top entry stands for the archive root.
    if (auto* parent = dynamic_cast<TElZipArchiveDirectoryEntry*>(FParent);
        parent && !parent->FFileNameLastComponent.empty()) {
        std::string base = parent->FFileName;
        if (!base.empty() && base.back() != '/') base += '/';
        full = base + name;
    }
    if (FIsDirectory && !name.empty()) full += '/';
    FFileName = full;
}

void TElZipArchiveDirectoryEntry::SetIsDirectory(bool Value) {
    if (Value == FIsDirectory) return;
    FIsDirectory = Value;
    SetFileName(FFileNameLastComponent);
    FAttributes->SetDirectory(Value);
}

std::string TElZipArchiveDirectoryEntry::Path() const {
    std::string name = FFileNameLastComponent;
    std::replace(name.begin(), name.end(), '/', '\\');
    if (auto* parent = dynamic_cast<TElZipArchiveDirectoryEntry*>(FParent)) {
        const std::string base = parent->Path();
        return base.empty() ? name : base + "\\" + name;
    }
    return name;
}

TElZipArchiveDirectoryEntry* TElZipArchiveDirectoryEntry::GetEntries(std::int32_t Index) const {
    return dynamic_cast<TElZipArchiveDirectoryEntry*>(InternalGetEntries(Index));
}

TElZipArchiveDirectoryEntry* TElZipArchiveDirectoryEntry::EntryWithName(const std::string& AName) const {
    if (!FIsDirectory) return nullptr;
    std::string name = AName;
    if (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.pop_back();
    for (const auto& e : FEntries)
        if (auto* z = dynamic_cast<TElZipArchiveDirectoryEntry*>(e.get());
            z && z->FFileNameLastComponent == name)
            return z;
    return nullptr;
}

namespace {
std::vector<std::string> PathParts(const std::string& path, bool& folder) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : path) {
        if (c == '/' || c == '\\') {
            if (!cur.empty()) parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    folder = cur.empty();
    if (!cur.empty()) parts.push_back(cur);
    return parts;
}
} // namespace

TElZipArchiveDirectoryEntry* TElZipArchiveDirectoryEntry::EntryWithPath(const std::string& APath) const {
    bool folder = false;
    const TElZipArchiveDirectoryEntry* at = this;
    for (const std::string& part : PathParts(APath, folder)) {
        at = at->EntryWithName(part);
        if (!at) return nullptr;
    }
    return at == this ? nullptr : const_cast<TElZipArchiveDirectoryEntry*>(at);
}

TElZipArchiveDirectoryEntry* TElZipArchiveDirectoryEntry::AddNewEntry(const std::string& APath) {
    if (!FIsDirectory) return nullptr;
    bool folder = false;
    const auto parts = PathParts(APath, folder);
    if (parts.empty()) return nullptr;
    TElZipArchiveDirectoryEntry* at = this;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        TElZipArchiveDirectoryEntry* next = at->EntryWithName(parts[i]);
        if (!next) {
            auto made = std::make_unique<TElZipArchiveDirectoryEntry>(FOwner);
            next = made.get();
            at->AddEntry(std::move(made));
            next->SetIsDirectory(true);
            next->SetFileName(parts[i]);
        }
        if (!next->FIsDirectory) return nullptr;
        at = next;
    }
    auto made = std::make_unique<TElZipArchiveDirectoryEntry>(FOwner);
    TElZipArchiveDirectoryEntry* last = made.get();
    at->AddEntry(std::move(made));
    last->SetIsDirectory(folder);
    last->SetFileName(parts.back());
    return last;
}

TElZipArchiveDirectoryEntry* TElZipArchiveDirectoryEntry::AddEntry(const std::string& APath) {
    if (auto* existing = EntryWithPath(APath)) return existing;
    return AddNewEntry(APath);
}

bool TElZipArchiveDirectoryEntry::RemoveEntry(const std::string& APath) {
    TElZipArchiveDirectoryEntry* e = EntryWithPath(APath);
    return e && e->FParent && e->FParent->InternalRemoveEntry(e);
}

void TElZipArchiveDirectoryEntry::UpdateInternalFileData() {
    const ByteArray name(FFileName.begin(), FFileName.end());
    // Names are UTF-8; the flag says so whenever the name is not plain ASCII.
    const bool ascii = std::all_of(name.begin(), name.end(), [](std::uint8_t c) { return c < 0x80; });
    auto flags = [ascii](std::uint16_t f) {
        return static_cast<std::uint16_t>(ascii ? (f & ~ZIP_GENERAL_FLAG_UTF8_FILENAMES)
                                                : (f | ZIP_GENERAL_FLAG_UTF8_FILENAMES));
    };
    FLocalFileHeader->LastModFileTime = FAttributes->RawLastModTime();
    FLocalFileHeader->LastModFileDate = FAttributes->RawLastModDate();
    FCentralFileHeader->LastModFileTime = FAttributes->RawLastModTime();
    FCentralFileHeader->LastModFileDate = FAttributes->RawLastModDate();
    FLocalFileHeader->FileName = name;
    FCentralFileHeader->FileName = name;
    FLocalFileHeader->GeneralBitFlag = flags(FLocalFileHeader->GeneralBitFlag);
    FCentralFileHeader->GeneralBitFlag = flags(FCentralFileHeader->GeneralBitFlag);
    if (FileAttributesCompatibility() == 0)
        FCentralFileHeader->ExternalFileAttributes = FAttributes->RawAttributes;
    if (StrongEncryptionInfoLoaded)
        for (auto* list : {&FLocalFileHeader->Extensions(), &FCentralFileHeader->Extensions()})
            list->GetExtensions(list->AddExtension(kZipExtraStrong))
                ->Assign(&FStrongEncryptionInfo->Extension());
    AdjustVersionToExtract();
}

// ---------------------------------------------------------------------------
// ZIP AES: passwords

ByteArray WinZipAesPasswordBytes(const std::string& Password) {
    return ByteArray(Password.begin(), Password.end());
}

ByteArray WinZipAesLowBytePassword(const std::string& Password) {
    return Utf16LowBytes(Password);
}

// ---------------------------------------------------------------------------
// ZIP AES: the shared cipher state

struct TElZipWinZipAesBaseUnit::TCipher {
    EVP_CIPHER_CTX* aes = nullptr;
    EVP_MAC_CTX* hmac = nullptr;
    ~TCipher() {
        if (aes) LibCrypto().EVP_CIPHER_CTX_free(aes);
        if (hmac) LibCrypto().EVP_MAC_CTX_free(hmac);
    }
};

namespace {
constexpr std::uint32_t kIterations = 1000;
constexpr std::size_t kCodeSize = 10;
constexpr std::size_t kChunk = 65536;

[[noreturn]] void CryptoFailure() {
    throw EElZipError(SInternalError);
}
} // namespace

TElZipWinZipAesBaseUnit::TElZipWinZipAesBaseUnit() = default;

TElZipWinZipAesBaseUnit::~TElZipWinZipAesBaseUnit() {
    FreeCiphers();
}

void TElZipWinZipAesBaseUnit::InitializeProcessing() {
    TElZipProcessingUnit::InitializeProcessing();
}

void TElZipWinZipAesBaseUnit::DoPasswordNeeded(void* Param, std::string& Passphrase, bool& Cancel) {
    if (!FPassword.empty()) {
        Passphrase = FPassword;
        Cancel = true;
    } else if (OnPasswordNeeded) {
        OnPasswordNeeded(this, Param, Passphrase, Cancel);
    } else {
        Passphrase.clear();
        Cancel = true;
    }
}

std::uint32_t TElZipWinZipAesBaseUnit::SaltSizeOf() const {
    const std::int32_t bits = FProcessingEntry ? FProcessingEntry->WinZipAesKeySize() : 0;
    switch (bits) {
    case 128: return 8;
    case 192: return 12;
    case 256: return 16;
    default: throw EElZipError(SInvalidKeySize);
    }
}

std::uint16_t TElZipWinZipAesBaseUnit::Derive(const ByteArray& password, const std::uint8_t* salt) {
    const std::size_t len = 2 * KeyBytes() + 2;
    fDerived.assign(len, 0);
    static const char empty = 0;
    const char* pw = password.empty() ? &empty : reinterpret_cast<const char*>(password.data());
    if (LibCrypto().PKCS5_PBKDF2_HMAC(pw, static_cast<int>(password.size()), salt,
                                      static_cast<int>(FSaltSize), static_cast<int>(kIterations),
                                      LibCrypto().EVP_sha1(), static_cast<int>(len), fDerived.data()) != 1)
        CryptoFailure();
    return static_cast<std::uint16_t>(fDerived[len - 2] | (fDerived[len - 1] << 8));
}

void TElZipWinZipAesBaseUnit::SetupCiphers() {
    fCipher.reset();
    fCipher = std::make_unique<TCipher>();
    const std::uint32_t kb = KeyBytes();
    const EVP_CIPHER* ecb = kb == 16   ? LibCrypto().EVP_aes_128_ecb()
                            : kb == 24 ? LibCrypto().EVP_aes_192_ecb()
                                       : LibCrypto().EVP_aes_256_ecb();
    fCipher->aes = LibCrypto().EVP_CIPHER_CTX_new();
    if (!fCipher->aes ||
        LibCrypto().EVP_EncryptInit_ex(fCipher->aes, ecb, nullptr, fDerived.data(), nullptr) != 1)
        CryptoFailure();
    LibCrypto().EVP_CIPHER_CTX_set_padding(fCipher->aes, 0);

    EVP_MAC* mac = LibCrypto().EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) CryptoFailure();
    fCipher->hmac = LibCrypto().EVP_MAC_CTX_new(mac);
    LibCrypto().EVP_MAC_free(mac);
    char digest[] = "SHA1";
    OSSL_PARAM params[] = {LibCrypto().OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_END};
    if (!fCipher->hmac || LibCrypto().EVP_MAC_init(fCipher->hmac, fDerived.data() + kb, kb, params) != 1)
        CryptoFailure();

    // The counter block: 1 as a little-endian number.
    std::memset(FCounter, 0, sizeof FCounter);
    FCounter[0] = 1;
    FCTRTail.clear();
    fTailPos = 0;
    // The keys now live in the cipher objects.
    SecureZero(fDerived.data(), fDerived.size());
    fDerived.clear();
}

void TElZipWinZipAesBaseUnit::TransformCTR(const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
    if (!fCipher) throw EElZipError(SInvalidEncryptedData);
    std::size_t done = 0;
    while (done < n) {
        if (fTailPos == FCTRTail.size()) {
            const std::size_t blocks = std::min<std::size_t>((n - done + 15) / 16, kChunk / 16);
            FCTRTail.resize(blocks * 16);
            for (std::size_t b = 0; b < blocks; ++b) {
                std::memcpy(FCTRTail.data() + 16 * b, FCounter, 16);
                for (int i = 0; i < 16 && ++FCounter[i] == 0; ++i) {
                }
            }
            int outl = 0;
            if (LibCrypto().EVP_EncryptUpdate(fCipher->aes, FCTRTail.data(), &outl, FCTRTail.data(),
                                              static_cast<int>(FCTRTail.size())) != 1)
                CryptoFailure();
            fTailPos = 0;
        }
        const std::size_t k = std::min(n - done, FCTRTail.size() - fTailPos);
        for (std::size_t i = 0; i < k; ++i)
            out[done + i] = in[done + i] ^ FCTRTail[fTailPos + i];
        fTailPos += k;
        done += k;
    }
}

void TElZipWinZipAesBaseUnit::HmacUpdate(const std::uint8_t* data, std::size_t n) {
    if (!fCipher || LibCrypto().EVP_MAC_update(fCipher->hmac, data, n) != 1) CryptoFailure();
}

void TElZipWinZipAesBaseUnit::HmacFinal(std::uint8_t code[10]) {
    std::uint8_t full[EVP_MAX_MD_SIZE];
    std::size_t len = 0;
    if (!fCipher || LibCrypto().EVP_MAC_final(fCipher->hmac, full, &len, sizeof full) != 1 || len < kCodeSize)
        CryptoFailure();
    std::memcpy(code, full, kCodeSize);
}

void TElZipWinZipAesBaseUnit::FreeCiphers() {
    fCipher.reset();
    if (!fDerived.empty()) SecureZero(fDerived.data(), fDerived.size());
    fDerived.clear();
    if (!FCTRTail.empty()) SecureZero(FCTRTail.data(), FCTRTail.size());
    FCTRTail.clear();
    fTailPos = 0;
}

// ---------------------------------------------------------------------------
// Encrypting unit

TElZipWinZipAesEncryptingUnit::~TElZipWinZipAesEncryptingUnit() {
    // Quietly: the output route may already be gone.
    if (FProcessingInProgress) {
        FreeCiphers();
        TElZipProcessingUnit::FinalizeProcessing();
    }
}

void TElZipWinZipAesEncryptingUnit::InitializeProcessing() {
    FSaltSize = SaltSizeOf();
    TElZipWinZipAesBaseUnit::InitializeProcessing();
    FHeaderWritten = false;
}

void TElZipWinZipAesEncryptingUnit::WriteHeader() {
    std::string password;
    bool cancel = false;
    DoPasswordNeeded(FProcessingEntry, password, cancel);
    if (password.empty()) throw EElZipError(SInvalidPassword);
    std::uint8_t header[18];
    if (LibCrypto().RAND_bytes(header, static_cast<int>(FSaltSize)) != 1) CryptoFailure();
    const std::uint16_t verifier = Derive(WinZipAesPasswordBytes(password), header);
    SecureZero(password.data(), password.size());
    SetupCiphers();
    header[FSaltSize] = static_cast<std::uint8_t>(verifier);
    header[FSaltSize + 1] = static_cast<std::uint8_t>(verifier >> 8);
    FHeaderWritten = true;
    DoOutputData(header, 0, static_cast<std::int32_t>(FSaltSize + 2));
}

void TElZipWinZipAesEncryptingUnit::ProcessBlock(const std::uint8_t* Buffer, std::int32_t Index,
                                                 std::int32_t Size) {
    if (!FProcessingInProgress) return;
    if (!FHeaderWritten) WriteHeader();
    std::size_t done = 0;
    const std::size_t total = Size > 0 ? static_cast<std::size_t>(Size) : 0;
    while (done < total) {
        const std::size_t n = std::min(kChunk, total - done);
        fWork.resize(n);
        TransformCTR(Buffer + Index + done, fWork.data(), n);
        HmacUpdate(fWork.data(), n);
        DoOutputData(fWork.data(), 0, static_cast<std::int32_t>(n));
        done += n;
    }
}

void TElZipWinZipAesEncryptingUnit::FinalizeProcessing() {
    if (!FProcessingInProgress) return;
    try {
        if (!FHeaderWritten) WriteHeader();
        std::uint8_t code[kCodeSize];
        HmacFinal(code);
        DoOutputData(code, 0, static_cast<std::int32_t>(kCodeSize));
    } catch (...) {
        FreeCiphers();
        TElZipWinZipAesBaseUnit::FinalizeProcessing();
        throw;
    }
    FreeCiphers();
    TElZipWinZipAesBaseUnit::FinalizeProcessing();
}

// ---------------------------------------------------------------------------
// Decrypting unit

TElZipWinZipAesDecryptingUnit::~TElZipWinZipAesDecryptingUnit() {
    Finish(false);
}

void TElZipWinZipAesDecryptingUnit::InitializeProcessing() {
    FSaltSize = SaltSizeOf();
    const std::uint64_t size = FProcessingEntry->CompressedSize();
    if (size < FSaltSize + 2 + kCodeSize) throw EElZipError(SInvalidEncryptedData);
    TElZipWinZipAesBaseUnit::InitializeProcessing();
    FHeaderRead = false;
    FHeaderData.clear();
    FDataToProcess = size - FSaltSize - 2 - kCodeSize;
    FStreamHMAC.clear();
    FAuthCodeRead = false;
    ftotalaessize = 0;
}

bool TElZipWinZipAesDecryptingUnit::TryPassword(const std::string& passwd) {
    const std::uint16_t stored =
        static_cast<std::uint16_t>(FHeaderData[FSaltSize] | (FHeaderData[FSaltSize + 1] << 8));
    ByteArray first = WinZipAesPasswordBytes(passwd);
    if (Derive(first, FHeaderData.data()) == stored) return true;
    ByteArray second = WinZipAesLowBytePassword(passwd);
    return second != first && Derive(second, FHeaderData.data()) == stored;
}

bool TElZipWinZipAesDecryptingUnit::CheckPassword(TElStream& MyStream, const std::string& passwd,
                                                  std::int64_t, bool) {
    if (passwd.empty() || FHeaderRead || !FProcessingInProgress) return false;
    const std::size_t need = FSaltSize + 2;
    const std::int64_t start = MyStream.Position();
    const ByteArray before = FHeaderData;
    std::int64_t got = 0;
    if (FHeaderData.size() < need) {
        const std::size_t old = FHeaderData.size();
        FHeaderData.resize(need);
        while (old + static_cast<std::size_t>(got) < need) {
            const std::int64_t n =
                MyStream.Read(FHeaderData.data() + old + got, static_cast<std::int64_t>(need - old) - got);
            if (n <= 0) break;
            got += n;
        }
        FHeaderData.resize(old + static_cast<std::size_t>(got));
    }
    if (FHeaderData.size() == need && TryPassword(passwd)) {
        SetupCiphers();
        FHeaderRead = true;
        ftotalaessize = got;
        return true;
    }
    MyStream.SetPosition(start);
    FHeaderData = before;
    return false;
}

void TElZipWinZipAesDecryptingUnit::ProcessBlock(const std::uint8_t* Buffer, std::int32_t Index,
                                                 std::int32_t Size) {
    if (!FProcessingInProgress) return;
    const std::uint8_t* p = Buffer + (Size > 0 ? Index : 0);
    std::size_t left = Size > 0 ? static_cast<std::size_t>(Size) : 0;
    if (!FHeaderRead) {
        const std::size_t need = FSaltSize + 2;
        const std::size_t take = std::min(left, need - FHeaderData.size());
        FHeaderData.insert(FHeaderData.end(), p, p + take);
        p += take;
        left -= take;
        if (FHeaderData.size() < need) return;
        // Ask until the verifier matches, the handler cancels, or it has nothing new to
        // offer (an empty answer or the one just refused).
        std::string previous;
        bool matched = false;
        for (bool first = true;; first = false) {
            std::string password;
            bool cancel = false;
            DoPasswordNeeded(FProcessingEntry, password, cancel);
            if (password.empty() || (!first && password == previous)) break;
            if (TryPassword(password)) {
                matched = true;
                break;
            }
            if (cancel) break;
            previous = password;
        }
        if (!matched) throw EElZipError(SInvalidPassword);
        SetupCiphers();
        FHeaderRead = true;
    }
    if (!FAuthCodeRead) {
        while (left > 0 && FDataToProcess > 0) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>({left, FDataToProcess, kChunk}));
            HmacUpdate(p, n);
            fWork.resize(n);
            TransformCTR(p, fWork.data(), n);
            FDataToProcess -= n;
            p += n;
            left -= n;
            DoOutputData(fWork.data(), 0, static_cast<std::int32_t>(n));
        }
    }
    if (left == 0) return;
    if (FAuthCodeRead || FStreamHMAC.size() + left > kCodeSize) throw EElZipError(SInvalidEncryptedData);
    FStreamHMAC.insert(FStreamHMAC.end(), p, p + left);
    if (FStreamHMAC.size() == kCodeSize) {
        FAuthCodeRead = true;
        std::uint8_t code[kCodeSize];
        HmacFinal(code);
        FreeCiphers();
        if (LibCrypto().CRYPTO_memcmp(code, FStreamHMAC.data(), kCodeSize) != 0)
            throw EElZipError(SAuthenticationCodeCheckFailed);
    }
}

void TElZipWinZipAesDecryptingUnit::Finish(bool raise) {
    if (!FProcessingInProgress) return;
    const bool incomplete = !FAuthCodeRead;
    FreeCiphers();
    TElZipWinZipAesBaseUnit::FinalizeProcessing();
    if (incomplete && raise) throw EElZipError(SInvalidEncryptedData);
}

void TElZipWinZipAesDecryptingUnit::FinalizeProcessing() {
    Finish(true);
}

// ---------------------------------------------------------------------------
// Methods

std::int32_t WinZipAesKeySizeOf(TEncryptionMethod Method) {
    switch (Method) {
    case emAes1_128:
    case emAes2_128: return 128;
    case emAes1_192:
    case emAes2_192: return 192;
    case emAes1_256:
    case emAes2_256: return 256;
    default: return 0;
    }
}

bool WinZipAesEntryHasCrc(TEncryptionMethod Method) {
    return Method == emAes1_128 || Method == emAes1_192 || Method == emAes1_256;
}

// ---------------------------------------------------------------------------
// TZipEncryptionSlot

TZipEncryptionSlot::~TZipEncryptionSlot() {
    MyEncUnit.reset();
    MyEncEntry.reset();
}

void TZipEncryptionSlot::PrepareOutput(TObject*, const std::uint8_t* Buffer, std::int32_t Index,
                                       std::int32_t Size) {
    if (Size > 0) TmpBuffer.insert(TmpBuffer.end(), Buffer + Index, Buffer + Index + Size);
}

bool TZipEncryptionSlot::Start(std::unique_ptr<TElZipWinZipAesBaseUnit> unit, TEncryptionMethod Method,
                               const std::string& Password, std::int64_t PackedSize,
                               TSBZipPasswordNeededEvent PasswordNeeded) {
    MyEncUnit.reset();
    MyEncEntry.reset();
    TmpBuffer.clear();
    aeserror = false;
    totalaessize = 0;
    const std::int32_t bits = WinZipAesKeySizeOf(Method);
    if (bits == 0) return false;
    auto entry = std::make_unique<TElZipArchiveDirectoryEntry>();
    entry->SetWinZipEncryption(true);
    entry->SetCompressedSize(PackedSize > 0 ? static_cast<std::uint64_t>(PackedSize) : 0);
    entry->SetWinZipAesKeySize(bits);
    unit->SetPassword(Password);
    unit->OnPasswordNeeded = std::move(PasswordNeeded);
    unit->SetProcessingEntry(entry.get());
    unit->SetOutputEvent([this](TObject* s, const std::uint8_t* b, std::int32_t i, std::int32_t n) {
        PrepareOutput(s, b, i, n);
    });
    MyEncEntry = std::move(entry);
    MyEncUnit = std::move(unit);
    return InitializeUnit();
}

bool TZipEncryptionSlot::StartAesEncryption(TEncryptionMethod Method, const std::string& Password,
                                            std::int64_t PackedSize,
                                            TSBZipPasswordNeededEvent PasswordNeeded) {
    return Start(std::make_unique<TElZipWinZipAesEncryptingUnit>(), Method, Password, PackedSize,
                 std::move(PasswordNeeded));
}

bool TZipEncryptionSlot::StartAesDecryption(TEncryptionMethod Method, const std::string& Password,
                                            std::int64_t PackedSize,
                                            TSBZipPasswordNeededEvent PasswordNeeded) {
    return Start(std::make_unique<TElZipWinZipAesDecryptingUnit>(), Method, Password, PackedSize,
                 std::move(PasswordNeeded));
}

bool TZipEncryptionSlot::CheckPassword(TElStream& Stream, const std::string& Password) {
    if (!MyEncUnit) return false;
    try {
        if (!MyEncUnit->CheckPassword(Stream, Password, 0, false)) return false;
    } catch (const std::exception&) {
        return false;
    }
    if (auto* dec = dynamic_cast<TElZipWinZipAesDecryptingUnit*>(MyEncUnit.get()))
        totalaessize = dec->TotalAesSize();
    return true;
}

bool TZipEncryptionSlot::Process(const std::uint8_t* Buffer, std::int32_t Count) {
    if (!MyEncUnit || aeserror) return false;
    try {
        MyEncUnit->ProcessBlock(Buffer, 0, Count);
    } catch (const std::exception&) {
        aeserror = true;
        return false;
    }
    return true;
}

bool TZipEncryptionSlot::ProcessBlock(const std::uint8_t* Buffer, std::int32_t Count,
                                      std::vector<std::uint8_t>& Output) {
    const std::size_t before = TmpBuffer.size();
    if (!Process(Buffer, Count)) return false;
    Output.insert(Output.end(), TmpBuffer.begin() + static_cast<std::ptrdiff_t>(before), TmpBuffer.end());
    TmpBuffer.resize(before);
    return true;
}

std::int32_t TZipEncryptionSlot::DecryptBuf(std::uint8_t* Buf, std::int32_t Count) {
    const std::size_t before = TmpBuffer.size();
    if (!Process(Buf, Count)) return -1;
    const std::size_t produced = TmpBuffer.size() - before;
    if (produced > static_cast<std::size_t>(Count > 0 ? Count : 0)) {
        aeserror = true;
        return -1;
    }
    if (produced > 0) std::memcpy(Buf, TmpBuffer.data() + before, produced);
    TmpBuffer.resize(before);
    return static_cast<std::int32_t>(produced);
}

bool TZipEncryptionSlot::Finish() {
    if (!MyEncUnit) return !aeserror;
    bool ok = true;
    try {
        MyEncUnit->FinalizeProcessing();
    } catch (const std::exception&) {
        aeserror = true;
        ok = false;
    }
    MyEncUnit.reset();
    MyEncEntry.reset();
    return ok && !aeserror;
}

TSBZipPasswordNeededEvent TZipEncryptionSlot::ProcessingUnitPasswordNeeded(TZipCommon& Owner) {
    return [this, &Owner](TObject*, void*, std::string& Password, bool&) {
        aeserror = false;
        if (!Owner.Passwords().empty()) {
            Owner.SetPassword(Owner.Passwords().front());
            Password = Owner.Password();
        } else if (Owner.OnGetPassword) {
            bool tryAgain = true;
            Owner.OnGetPassword(&Owner, Owner.FileName(), Password, StartingHeadKeys(), StartingDataKeys(),
                                tryAgain);
        }
    };
}

bool TZipEncryptionSlot::InitializeUnit() {
    try {
        MyEncUnit->InitializeProcessing();
    } catch (const std::exception&) {
        aeserror = true;
        return false;
    }
    return true;
}

bool TZipEncryptionSlot::RestartEncryption() {
    if (!dynamic_cast<TElZipWinZipAesEncryptingUnit*>(MyEncUnit.get())) return false;
    try {
        MyEncUnit->FinalizeProcessing();
    } catch (const std::exception&) {
    }
    TmpBuffer.clear();
    aeserror = false;
    return InitializeUnit();
}

} // namespace kv
