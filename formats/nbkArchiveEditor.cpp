// The archive header editor.
//
// StartEdit reads the entry headers through the writer the format table makes for the archive's
// type (ZIP, JAR, BH, LHA and LZH, TAR: the types edited here) into an entry list; the caller changes names,
// dates and attributes in that list; and CommitUpdates copies the archive into a new temporary archive with
// the changed headers, which then replaces the archive. Nothing is recompressed. A commit that fails or is
// cancelled erases the temporary archive and leaves the archive byte for byte.
//
// ZIP and JAR: each entry's local record is read through the ZIP record unit, its name, fields
// and data (with the data descriptor behind them) checked against the archive's size; a record
// that is not there whole stops the commit (25114). An unchanged entry is copied byte for byte;
// a changed one gets a new local header with the new name (the UTF-8 flag following it, a
// Unicode path field naming the old one dropped) and the new date, its other fields and its
// data copied as they are. The writer's clean-up writes the central directory from the list,
// with the new names, dates, attributes and offsets (Zip64 fields where they are needed), the
// entry and archive comments kept. A new date also goes into the extended timestamp and old
// Unix fields, which readers take first. RestoreRecord reads a record back from the directory
// that the end records (Zip64 ones included) point at.
// TAR: every header is written again from the list (name, date, checksum); a name over 100
// bytes gets a long-name entry, and an old long-name entry is replaced, never kept stale.
// BH: a changed entry gets its 37-byte header from the list, with the name and header sizes
// of the new name; its comment and data follow unchanged.
// LHA and LZH: a changed entry's header is built again from the one the archive holds, at its
// own level. Level 0 holds the whole path in the base header ('\' between folders); levels 1
// and 2 hold the file name (level 1: in the base header when it fits) and the folder in
// extended headers 1 and 2 (0xFF between folders). Other extended headers stay; a header CRC
// (extended header 0) is computed again over the new header, a Unix time (0x54) and an
// attribute (0x40) header follow the new date and attributes. A level-2 time is a Unix time
// whatever system wrote it, its header is sized by its 16-bit total, and a total whose low
// byte would be 0 gets a padding byte (that byte read as a header length ends an archive).
// Unchanged entries of every format are copied byte for byte.
//
// Each entry's change check value is the CRC-32 of its name as it is (so a rename that only
// changes case counts), its attributes and its DOS date.
#include "formats/nbkArchiveEditor.h"

#include "engine/mytools.h"
#include "engine/nbkBaseUtils.h"
#include "engine/nbkBytes.h"
#include "engine/nbkGbls.h"
#include "engine/nbkStreams.h"
#include "engine/nbkUnBase.h"
#include "engine/nbkregister.h"
#include "formats/nbkFormatTable.h"
#include "formats/other/lha/LhaHeaders.h"
#include "formats/other/lha/nbkLha.h"
#include "formats/other/nbkBlakHole.h"
#include "formats/other/nbkTar.h"
#include "formats/zip/nbkZip.h"
#include "formats/zip/nbkZipDirectory.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <limits>

namespace kv {

namespace {

// The editor's part for an archive type, as its row in the format table names it. The last
// volume of a ZIP set is not edited: its entries lie on the other volumes.
THeaderEdit EditOf(TArcType type) {
    const TFormatRow* row = type == atZipMV || type == atZipDS ? nullptr : FormatForType(type);
    return row ? row->HeaderEdit : heNone;
}

// The writer that reads and writes an archive type's headers (from the format table); null for
// a type not edited.
std::unique_ptr<TCompBase> MakeWriter(TArcType type) {
    return EditOf(type) != heNone ? MakeWriterFor(type) : nullptr;
}

// An entry enciphered with the classic cipher and written with a descriptor checks its
// password against bits 8-15 of its DOS time (readers compare them, one in the local header,
// another in the central one, with the last byte of the cipher's header, which only the
// password can rewrite): a new date keeps those bits of the old one.
std::uint32_t ZipCheckByteKept(const TCentral& Central, std::uint32_t NewDate, std::uint32_t OldDate) {
    const std::uint16_t flags = Central.ZC.BitFlag;
    const bool classic =
        (flags & kZipFlagEncrypted) && !(flags & kZipFlagStrong) && Central.ZC.CompressType != kZipMethodAes;
    if (!classic || !(flags & kZipFlagDescriptor)) return NewDate;
    return (NewDate & ~0xFF00u) | (OldDate & 0xFF00u);
}

void ReadExactly(TMStream32* Arc, std::int64_t Pos, void* Buf, std::int64_t Len) {
    Arc->SetPosition(Pos);
    if (Len > 0 && Arc->Read(Buf, Len) != Len)
        throw EReadError("Error reading file or unexpected end of file");
}

void WriteExactly(TMStream32* Temp, const void* Buf, std::int64_t Len) {
    if (Len > 0 && Temp->Write(Buf, Len) != Len) throw EWriteError("Error writing to file");
}

void CopyExactly(TMStream32* Arc, std::int64_t Pos, TMStream32* Temp, std::int64_t Len) {
    Arc->SetPosition(Pos);
    if (Len > 0 && static_cast<THandleStream32*>(Temp)->CopyFrom(*Arc, Len) != Len)
        throw EReadError("Error reading file or unexpected end of file");
}

} // namespace

std::string ChangeFileNameProc(const std::string& Name, const std::string& SearchCard,
                               const std::string& WildCard) {
    if (Name.empty() || SearchCard == WildCard) return Name;
    const std::string pat = WildCard.empty() ? Name : WildCard;
    const std::size_t extPos = Name.rfind('.');
    std::string result;
    std::size_t j = 0;
    for (std::size_t k = 0; k < pat.size();) {
        const char c = pat[k];
        if (c == '?') {
            if (j < Name.size()) result += Name[j];
            ++j;
            ++k;
        } else if (c != '*') {
            result += c;
            ++j;
            ++k;
        } else {
            const bool toDot = extPos != std::string::npos && extPos >= j;
            const std::size_t stop = toDot ? extPos : Name.size();
            if (j < stop) result += Name.substr(j, stop - j);
            if (toDot) {
                j = extPos;
                if (k + 1 < pat.size() && pat[k + 1] == '.') {
                    k += 1;
                } else {
                    const std::size_t dot = pat.find('.', k + 1);
                    const std::size_t end = dot == std::string::npos ? pat.size() : dot;
                    result += pat.substr(k + 1, end - (k + 1));
                    k = end;
                }
            } else {
                j = Name.size();
                k += 2;
            }
        }
    }
    return result;
}

TArchiveEditor::TArchiveEditor() {
    RecurseDirs = false;
    TranslateOemChar = true;
}

TArchiveEditor::~TArchiveEditor() = default;

void TArchiveEditor::SetArchiveFile(const std::string& name) {
    if (name.empty() || !_FileExists(name)) {
        fArcType = atNA;
        fArchiveFile.clear();
        return;
    }
    fArchiveFile = name;
    TFileStream32 probe(name, fmOpenRead | fmShareDenyWrite);
    if (probe.Handle() < 0) {
        fArcType = atNA;
        RaiseErrorStr(name, "", "", kErrOpen);
        return;
    }
    fArcType = GetArcType(&probe);
    if (Compress_ArcType.Contains(fArcType) && !Invalid_ArcType.Contains(fArcType))
        InitializeVolumeSet(name, fArcType, fVolNum, fVolBegChar);
    else
        fArcType = atNA;
}

bool TArchiveEditor::Valid(std::int32_t Index) const {
    return HeadObj && Index >= 0 && Index < HeadObj->FileCount;
}

std::int32_t TArchiveEditor::GetFileCount() const {
    return HeadObj ? HeadObj->FileCount : 0;
}

std::string TArchiveEditor::FileName(std::int32_t Index) const {
    return Valid(Index) ? HeadObj->FileList[static_cast<std::size_t>(Index)] : std::string();
}

THeaderInfo TArchiveEditor::Info(std::int32_t Index) {
    THeaderInfo info;
    if (!Valid(Index) || !CompressComponent) return info;
    std::string& header = HeadObj->Header[static_cast<std::size_t>(Index)];
    CompressComponent->GetHeaderInfo(header.empty() ? nullptr : header.data(),
                                     &HeadObj->FileLocationData(Index), info);
    return info;
}

std::uint32_t TArchiveEditor::CheckValue(std::int32_t Index) {
    std::uint32_t crc = CRC_MASK;
    const std::string name = FileName(Index);
    Crc32_buf(name.data(), name.size(), crc);
    const THeaderInfo info = Info(Index);
    unsigned char tail[8];
    std::memcpy(tail, &info.Attr, 4);
    std::memcpy(tail + 4, &info.Date, 4);
    Crc32_buf(tail, sizeof tail, crc);
    return crc;
}

std::unique_ptr<TCompressHeaderObj> TArchiveEditor::ReadList(std::unique_ptr<TCompBase>& Writer,
                                                             bool& Failed) {
    Failed = false;
    auto list = std::make_unique<TCompressHeaderObj>();
    list->Init();
    TFileStream32 arc(fArchiveFile, fmOpenRead | fmShareDenyWrite);
    if (arc.Handle() < 0) {
        RaiseErrorStr(fArchiveFile, "", "", kErrOpen);
        Failed = true;
        return list;
    }
    Writer->SetArchiveFile(fArchiveFile);
    Writer->SetArcType(fArcType);
    if (EditOf(fArcType) == heZip) Writer->GetArcType(&arc);
    Writer->FLOF = arc.GetSize();
    arc.SetPosition(0);
    Writer->ArcToList(&arc, list.get());
    return list;
}

void TArchiveEditor::StartEdit() {
    RollBack();
    if (fArchiveFile.empty()) return;
    FilesCount = 0;
    Count = 0;
    Crc32List.clear();
    std::unique_ptr<TCompBase> writer =
        Compress_ArcType.Contains(fArcType) ? MakeWriter(fArcType) : std::unique_ptr<TCompBase>();
    if (!writer) {
        RaiseErrorStr(fArchiveFile, "", "", kErrArcTypeForOperation);
        return;
    }
    writer->TranslateOemChar = TranslateOemChar;
    writer->SetForceOemEncoding(ForceOemEncoding());
    writer->pCancel = pCancel;
    writer->OnError = OnError;
    CompressComponent = std::move(writer);
    bool failed = false;
    std::exception_ptr error;
    try {
        HeadObj = ReadList(CompressComponent, failed);
    } catch (...) {
        error = std::current_exception();
        if (!HeadObj) {
            HeadObj = std::make_unique<TCompressHeaderObj>();
            HeadObj->Init();
        }
    }
    if (failed) {
        HeadObj.reset();
        CompressComponent.reset();
        return;
    }
    fStoredNames = HeadObj->FileList;
    fStoredHeaders = HeadObj->Header;
    ArchiveCRC = 0;
    for (std::int32_t i = 0; i < HeadObj->FileCount; ++i) {
        Crc32List.push_back(CheckValue(i));
        ArchiveCRC += Crc32List.back();
        if (OnGetCompressedFileName) OnGetCompressedFileName(this, FileName(i));
    }
    FilesCount = HeadObj->FileCount;
    MasterCRC = ArchiveCRC;
    inEditMode = true;
    if (error) std::rethrow_exception(error);
}

void TArchiveEditor::RollBack() {
    if (!inEditMode) return;
    FilesCount = 0;
    Count = 0;
    Crc32List.clear();
    inEditMode = false;
    HeadObj.reset();
    CompressComponent.reset();
    fStoredNames.clear();
    fStoredHeaders.clear();
}

// ---------------------------------------------------------------------------
// Values

std::uint32_t TArchiveEditor::GetFileAttr(std::int32_t Index) {
    return Info(Index).Attr;
}

std::uint32_t TArchiveEditor::GetFileDate(std::int32_t Index) {
    return Info(Index).Date;
}

TnbkFileAttributes TArchiveEditor::GetFileAttrs(std::int32_t Index) {
    const std::uint32_t a = GetFileAttr(Index);
    TnbkFileAttributes set;
    if (a == 0) set.Include(fsZeroAttr);
    if (a & kAttrReadOnly) set.Include(fsReadOnly);
    if (a & kAttrHidden) set.Include(fsHidden);
    if (a & kAttrSystem) set.Include(fsSysFile);
    if (a & kAttrVolumeID) set.Include(fsVolumeID);
    if (a & kAttrDirectory) set.Include(fsDirectory);
    if (a & kAttrArchive) set.Include(fsArchive);
    if (a & kAttrCompressed) set.Include(fsCompressed);
    fAttributes = set;
    return set;
}

TDateTime TArchiveEditor::GetFileDateTime(std::int32_t Index) {
    return nbkConvertDate(GetFileDate(Index));
}

std::string TArchiveEditor::GetFileDateStr(std::int32_t Index) {
    if (!inEditMode || !Valid(Index)) return {};
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    const TDateTime dt = GetFileDateTime(Index);
    DecodeDate(dt, y, mo, d);
    DecodeTime(dt, h, mi, s, ms);
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    char buf[128];
    const std::size_t n = std::strftime(buf, sizeof buf, "%x %X", &tm);
    return std::string(buf, n);
}

bool TArchiveEditor::GetRecordChanged(std::int32_t Index) {
    if (!Valid(Index) || static_cast<std::size_t>(Index) >= Crc32List.size()) return false;
    return CheckValue(Index) != Crc32List[static_cast<std::size_t>(Index)];
}

void TArchiveEditor::SetFileNames(std::int32_t Index, const std::string& NewName) {
    if (!inEditMode || !Valid(Index)) return;
    const auto at = static_cast<std::size_t>(Index);
    // An LHA folder keeps its name.
    if (EditOf(fArcType) == heLha && HeadObj->Header[at].size() >= static_cast<std::size_t>(TLzh::kSize)) {
        TLzh h;
        h.Read(reinterpret_cast<const unsigned char*>(HeadObj->Header[at].data()));
        if (h.CompressType() == 'd') return;
    }
    HeadObj->FileList[at] = NewName;
    std::string stored = NewName;
    if (!ForceUnicode) MyEncodeUTF8Str(false, fUnicodeFilenames, fForceOemEncoding, stored, NewName, nrTools);
    HeadObj->UtfFileList[at] = stored;
}

void TArchiveEditor::SetFileAttr(std::int32_t Index, std::uint32_t Attr) {
    if (!inEditMode || !Valid(Index)) return;
    const THeaderEdit edit = EditOf(fArcType);
    if (edit == heTar || (Attr & (kAttrVolumeID | kAttrDirectory)) != 0 ||
        (GetFileAttr(Index) & kAttrDirectory) != 0)
        return;
    std::string& header = HeadObj->Header[static_cast<std::size_t>(Index)];
    if (edit == heZip && header.size() >= TCentral::kSize) {
        TCentral c;
        c.Read(reinterpret_cast<const unsigned char*>(header.data()));
        c.ExternalAttr = Attr;
        c.Write(reinterpret_cast<unsigned char*>(header.data()));
    } else if (edit == heBh && header.size() >= static_cast<std::size_t>(TBh::kSize)) {
        TBh h;
        h.Read(reinterpret_cast<const unsigned char*>(header.data()));
        h.ExternalAttr = static_cast<std::uint16_t>(Attr);
        h.Write(reinterpret_cast<unsigned char*>(header.data()));
    } else if (edit == heLha && header.size() >= static_cast<std::size_t>(TLzh::kSize)) {
        TLzh h;
        h.Read(reinterpret_cast<const unsigned char*>(header.data()));
        h.ExternalAttr = static_cast<std::uint8_t>(Attr);
        h.Write(reinterpret_cast<unsigned char*>(header.data()));
    }
}

void TArchiveEditor::SetFileAttrs(std::int32_t Index, const TnbkFileAttributes& Set) {
    SetFileAttr(Index, AttributesToInt(Set));
}

void TArchiveEditor::SetFileDate(std::int32_t Index, std::uint32_t DOSDate) {
    if (!inEditMode || !Valid(Index)) return;
    std::string& header = HeadObj->Header[static_cast<std::size_t>(Index)];
    const THeaderEdit edit = EditOf(fArcType);
    if (edit == heZip && header.size() >= TCentral::kSize) {
        TCentral c;
        c.Read(reinterpret_cast<const unsigned char*>(header.data()));
        c.ZC.FileDate = ZipCheckByteKept(c, DOSDate, c.ZC.FileDate);
        c.Write(reinterpret_cast<unsigned char*>(header.data()));
    } else if (edit == heBh && header.size() >= static_cast<std::size_t>(TBh::kSize)) {
        TBh h;
        h.Read(reinterpret_cast<const unsigned char*>(header.data()));
        h.FileDate = DOSDate;
        h.Write(reinterpret_cast<unsigned char*>(header.data()));
    } else if (edit == heLha && header.size() >= static_cast<std::size_t>(TLzh::kSize)) {
        TLzh h;
        h.Read(reinterpret_cast<const unsigned char*>(header.data()));
        h.FileDate = DOSDate;
        h.Write(reinterpret_cast<unsigned char*>(header.data()));
    } else if (edit == heTar && header.size() >= static_cast<std::size_t>(kTarBlock)) {
        IntToOctStr(DosDateToUnix(nbkConvertDate(DOSDate)), tar::kNumLen, true, header.data() + tar::kMTime);
    }
}

void TArchiveEditor::SetFileDateTime(std::int32_t Index, TDateTime Date) {
    SetFileDate(Index, DateTimeToDosDate(Date));
}

void TArchiveEditor::SetFileDateStr(std::int32_t Index, const std::string& Text) {
    if (Text.empty()) return;
    std::tm tm{};
    const char* end = strptime(Text.c_str(), "%x %X", &tm);
    if (!end || *end != '\0') return;
    TDateTime date = 0;
    if (!TryEncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, date)) return;
    if (tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59) return;
    SetFileDateTime(Index, date + EncodeTime(tm.tm_hour, tm.tm_min, tm.tm_sec));
}

// ---------------------------------------------------------------------------
// Renaming by pattern

std::int32_t TArchiveEditor::BatchRenameFiles(const std::string& OldSpec, const std::string& NewSpec,
                                              const std::string& Path) {
    if (fArchiveFile.empty() || !_FileExists(fArchiveFile) || OldSpec.empty() || NewSpec.empty() ||
        OldSpec == NewSpec || GetFileCount() == 0)
        return 0;
    std::string spec = OldSpec;
    if (!RecurseDirs) {
        const auto slash = spec.find_last_of('/');
        const std::string filePart = slash == std::string::npos ? spec : spec.substr(slash + 1);
        spec = Path.empty() ? filePart : _AppendDirTail(Path) + filePart;
    }
    fFileSpec = {spec};
    fExcludeSpec.clear();
    for (std::int32_t i = 0; i < GetFileCount(); ++i) {
        const std::string name = FileName(i);
        if (!CheckWildCard2(this, name, fFileSpec, RecurseDirs, fExcludeSpec)) continue;
        const std::string newName = ChangeFileNameProc(name, spec, NewSpec);
        bool skip = false;
        if (OnBatchSkipFile) OnBatchSkipFile(this, name, newName, i, skip);
        if (!skip) SetFileNames(i, newName);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Commit

bool TArchiveEditor::DateChanged(std::int32_t Index) const {
    const auto at = static_cast<std::size_t>(Index);
    if (at >= fStoredHeaders.size() || fStoredHeaders[at].size() < TCentral::kSize) return false;
    TCentral now, before;
    now.Read(reinterpret_cast<const unsigned char*>(HeadObj->Header[at].data()));
    before.Read(reinterpret_cast<const unsigned char*>(fStoredHeaders[at].data()));
    return now.ZC.FileDate != before.ZC.FileDate;
}

bool TArchiveEditor::CommitZip(TMStream32* Arc, TMStream32* Temp) {
    auto* zip = static_cast<TZipBase*>(CompressComponent.get());
    const std::int64_t size = Arc->GetSize();
    TReadAheadStream exact(*Arc, 0);
    const TZipByteSource source = [&exact](std::int64_t pos, std::int64_t count) {
        return exact.At(pos, count);
    };
    const TZipHeaderForms forms = zip->HeaderForms();
    // A record that is not where the directory says, or runs past the archive's end.
    auto damaged = [this](std::int32_t i) {
        RaiseError(FileName(i), "the entry's local record cannot be read", fArchiveFile, kErrBadFileHeader);
        throw EReadError("Error reading file or unexpected end of file");
    };

    // What stands before the first entry (a self-extractor's program) stays in front.
    std::int64_t first = size;
    for (const TCompressFileInfo& rec : HeadObj->DataLocation)
        first = std::min(first, rec.Offset);
    if (first > 0) CopyExactly(Arc, 0, Temp, first);

    for (std::int32_t i = 0; i < HeadObj->FileCount && !GetCancel(); ++i) {
        const auto at = static_cast<std::size_t>(i);
        TCompressFileInfo& rec = HeadObj->FileLocationData(i);
        rec.Status = hsCopy;
        if (OnCommitFileName) OnCommitFileName(this, FileName(i), i);
        TZipLocalEntry l;
        if (rec.Offset < 0 || ZipReadLocal(source, rec.Offset, size, forms, l) != lsEntry) damaged(i);
        std::string localName = l.Name;
        std::string extra(reinterpret_cast<const char*>(l.Extra), l.ExtraLen);
        // The central directory's sizes hold also for an entry written with a descriptor.
        TCentral c;
        c.Read(reinterpret_cast<const unsigned char*>(HeadObj->Header[at].data()));
        const std::int64_t packed = rec.packedSize;
        if (packed < 0 || packed > size - l.DataAt) damaged(i);
        std::int64_t descriptor = 0;
        if (l.Header.ZC.BitFlag & kZipFlagDescriptor) {
            const std::int64_t from = l.DataAt + packed;
            const std::int64_t got = std::min<std::int64_t>(24, size - from);
            TZipExtraField zip64;
            const bool wide = ZipFindExtraField(reinterpret_cast<const unsigned char*>(extra.data()),
                                                extra.size(), kZipExtraZip64, zip64);
            if (const unsigned char* d = got > 0 ? source(from, got) : nullptr)
                descriptor = ZipDescriptorSize(d, got, c.ZC.CRC32, packed, rec.UnpackedSize, wide);
        }
        const std::int64_t dataLen = packed + descriptor;
        const std::int64_t from = rec.Offset;
        Temp->SetPosition(Temp->GetSize());
        rec.Offset = Temp->Position();
        if (!HeaderChanged(i)) {
            CopyExactly(Arc, from, Temp, l.HeadLen() + dataLen);
            continue;
        }

        TLocal local = l.Header;
        if (Renamed(i)) {
            bool utf8 = false;
            localName = zip->EncodeName(HeadObj->FileList[at], utf8);
            if (localName.empty() || localName.size() > 0xFFFF || localName.find('\0') != std::string::npos)
                RaiseError(FileName(i), "the format cannot hold this name", fArchiveFile,
                           kErrInvalidFileName);
            HeadObj->UtfFileList[at] = localName;
            const auto flag = [utf8](std::uint16_t f) {
                return static_cast<std::uint16_t>((f & ~kZipFlagUtf8) | (utf8 ? kZipFlagUtf8 : 0));
            };
            local.ZC.BitFlag = flag(local.ZC.BitFlag);
            c.ZC.BitFlag = flag(c.ZC.BitFlag);
            c.Write(reinterpret_cast<unsigned char*>(HeadObj->Header[at].data()));
            // A Unicode path field would still name the entry by its old name.
            extra = ZipExtraWithout(reinterpret_cast<const unsigned char*>(extra.data()), extra.size(),
                                    {kZipExtraUnicodePath});
            rec.Status = hsRename;
        }
        if (DateChanged(i)) {
            local.ZC.FileDate = ZipCheckByteKept(c, c.ZC.FileDate, local.ZC.FileDate);
            ZipSetExtraMTime(reinterpret_cast<unsigned char*>(extra.data()), extra.size(),
                             DosDateToUnix(nbkConvertDate(c.ZC.FileDate)));
        }
        local.ZC.FileNameLen = static_cast<std::uint16_t>(localName.size());
        local.ZC.ExtraFieldLen = static_cast<std::uint16_t>(extra.size());
        unsigned char head[TLocal::kSize];
        local.Write(head);
        if (rec.EncryptedHeader) {
            zip->EncodeHeader(head, sizeof head, htLocal);
            zip->EncodeFilename(localName.data(), localName.size());
        }
        WriteExactly(Temp, head, sizeof head);
        WriteExactly(Temp, localName.data(), static_cast<std::int64_t>(localName.size()));
        WriteExactly(Temp, extra.data(), static_cast<std::int64_t>(extra.size()));
        CopyExactly(Arc, l.DataAt, Temp, dataLen);
    }
    if (GetCancel()) return false;
    // The directory from the list: new names, dates, attributes and offsets; the time fields
    // of a changed date follow it there too.
    zip->OnCentralRecord = [this](TObject*, std::int32_t i, TZipBase::TCentralRecord& r) {
        if (DateChanged(i))
            ZipSetExtraMTime(reinterpret_cast<unsigned char*>(r.Extra.data()), r.Extra.size(),
                             DosDateToUnix(nbkConvertDate(r.Central.ZC.FileDate)));
    };
    zip->Count = HeadObj->FileCount;
    const bool done = zip->doCleanUp(Arc, Temp, HeadObj.get());
    zip->OnCentralRecord = nullptr;
    return done;
}

bool TArchiveEditor::CommitTar(TMStream32* Arc, TMStream32* Temp) {
    auto* tar = static_cast<TTar*>(CompressComponent.get());
    for (std::int32_t i = 0; i < HeadObj->FileCount && !GetCancel(); ++i) {
        TCompressFileInfo& rec = HeadObj->FileLocationData(i);
        rec.Status = hsCopy;
        if (OnCommitFileName) OnCommitFileName(this, FileName(i), i);
        Arc->SetPosition(rec.Offset);
        TTarHeader old{};
        std::string oldName;
        std::int64_t at = 0;
        if (!tar->ReadRecord(Arc, old, oldName, at))
            throw EReadError("Error reading file or unexpected end of file");
        TTarHeader h{};
        std::memcpy(h.data(), HeadObj->Header[static_cast<std::size_t>(i)].data(), kTarBlock);
        std::string name = HeadObj->UtfFileList[static_cast<std::size_t>(i)];
        std::replace(name.begin(), name.end(), '\\', '/');
        if (h[tar::kLinkFlag] == '5' && (name.empty() || name.back() != '/')) name += '/';
        Temp->SetPosition(Temp->GetSize());
        rec.Offset = Temp->Position();
        tar->WriteHeaderWithName(Temp, h, name);
        HeadObj->Header[static_cast<std::size_t>(i)].assign(
            reinterpret_cast<const char*>(tar->TarHeader.data()), kTarBlock);
        const std::int64_t rest = TarPadded(TarSize(old));
        Arc->SetPosition(at + kTarBlock);
        if (rest > 0 && static_cast<THandleStream32*>(Temp)->CopyFrom(*Arc, rest) != rest)
            throw EReadError("Error reading file or unexpected end of file");
    }
    if (GetCancel()) return false;
    return tar->doCleanUp(Arc, Temp, HeadObj.get());
}

bool TArchiveEditor::Renamed(std::int32_t Index) const {
    const auto at = static_cast<std::size_t>(Index);
    return at < fStoredNames.size() && HeadObj->FileList[at] != fStoredNames[at];
}

bool TArchiveEditor::HeaderChanged(std::int32_t Index) const {
    const auto at = static_cast<std::size_t>(Index);
    return Renamed(Index) || at >= fStoredHeaders.size() || HeadObj->Header[at] != fStoredHeaders[at];
}

std::string TArchiveEditor::StoredName(std::int32_t Index, std::size_t MaxLen) {
    std::string name = HeadObj->UtfFileList[static_cast<std::size_t>(Index)];
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.empty() || name.size() > MaxLen || name.find('\0') != std::string::npos)
        RaiseError(FileName(Index), "the format cannot hold this name", fArchiveFile, kErrInvalidFileName);
    return name;
}

bool TArchiveEditor::CommitBh(TMStream32* Arc, TMStream32* Temp) {
    for (std::int32_t i = 0; i < HeadObj->FileCount && !GetCancel(); ++i) {
        TCompressFileInfo& rec = HeadObj->FileLocationData(i);
        rec.Status = hsCopy;
        if (OnCommitFileName) OnCommitFileName(this, FileName(i), i);
        unsigned char b[TBh::kSize];
        ReadExactly(Arc, rec.Offset, b, TBh::kSize);
        TBh old;
        old.Read(b);
        if (old.SignAtr != TBh::kSign)
            RaiseError(fArchiveFile, "an entry header cannot be read", "", kErrBadFileHeader);
        const std::int64_t from = rec.Offset;
        Temp->SetPosition(Temp->GetSize());
        rec.Offset = Temp->Position();
        const std::int64_t rest = static_cast<std::int64_t>(old.CommentLen) + old.PackedSize;
        if (!HeaderChanged(i)) {
            CopyExactly(Arc, from, Temp, TBh::kSize + old.FileNameLen + rest);
            continue;
        }
        std::string name(old.FileNameLen, '\0');
        ReadExactly(Arc, from + TBh::kSize, name.data(), old.FileNameLen);
        if (Renamed(i)) name = StoredName(i, 0xFFFF - TBh::kSize - old.CommentLen);
        TBh h;
        h.Read(reinterpret_cast<const unsigned char*>(HeadObj->Header[static_cast<std::size_t>(i)].data()));
        h.FileNameLen = static_cast<std::uint16_t>(name.size());
        h.CommentLen = old.CommentLen;
        // The header size counts the name: it follows the new one.
        h.HdrSize = static_cast<std::uint16_t>(TBh::kSize + name.size() + old.CommentLen);
        h.Write(b);
        WriteExactly(Temp, b, TBh::kSize);
        WriteExactly(Temp, name.data(), static_cast<std::int64_t>(name.size()));
        CopyExactly(Arc, from + TBh::kSize + old.FileNameLen, Temp, rest);
    }
    return !GetCancel();
}

bool TArchiveEditor::CommitLha(TMStream32* Arc, TMStream32* Temp) {
    auto* lha = static_cast<TLha*>(CompressComponent.get());
    for (std::int32_t i = 0; i < HeadObj->FileCount && !GetCancel(); ++i) {
        TCompressFileInfo& rec = HeadObj->FileLocationData(i);
        rec.Status = hsCopy;
        if (OnCommitFileName) OnCommitFileName(this, FileName(i), i);
        const std::string& listed = HeadObj->Header[static_cast<std::size_t>(i)];
        TLzh now;
        now.Read(reinterpret_cast<const unsigned char*>(listed.data()));
        const std::int64_t headerLen = now.OffsetToCompressed;
        const std::int64_t dataLen = lha->GetTotalRecordSize(Arc, Temp, listed.data()) - headerLen;
        const std::int64_t from = rec.Offset;
        Temp->SetPosition(Temp->GetSize());
        rec.Offset = Temp->Position();
        if (!HeaderChanged(i)) {
            CopyExactly(Arc, from, Temp, headerLen + dataLen);
            continue;
        }
        std::string old(static_cast<std::size_t>(headerLen), '\0');
        ReadExactly(Arc, from, old.data(), headerLen);
        const auto* o = reinterpret_cast<const unsigned char*>(old.data());
        const bool folder = now.CompressType() == 'd';
        const bool renamed = Renamed(i) && !folder;
        std::string dir, file;
        if (renamed) {
            const std::string name = StoredName(i, 0xFFFF);
            const std::size_t slash = name.rfind('/');
            dir = slash == std::string::npos ? std::string() : name.substr(0, slash);
            file = slash == std::string::npos ? name : name.substr(slash + 1);
            if (file.empty())
                RaiseError(FileName(i), "the name has no file part", fArchiveFile, kErrInvalidFileName);
        }
        const std::uint32_t unixTime = DosDateToUnix(nbkConvertDate(now.FileDate));
        const std::uint8_t attr = folder ? o[19] : now.ExternalAttr;
        std::string h;
        std::vector<TLhaExt> exts;
        std::size_t chainAt = 0;
        if (now.level == 0 || now.level == 1) {
            const std::size_t oldNameLen = o[21];
            const std::size_t baseLen = static_cast<std::size_t>(o[0]) + 2;
            const std::size_t tailAt = kLhaFixed + oldNameLen + 2; // after the name and the CRC-16
            const std::size_t tailEnd = now.level == 1 ? baseLen - 2 : baseLen;
            if (tailAt > tailEnd || baseLen > old.size())
                RaiseError(fArchiveFile, "an entry header cannot be read", "", kErrBadFileHeader);
            std::string baseName = old.substr(kLhaFixed, oldNameLen);
            if (now.level == 1 && !ParseLhaExt(old, baseLen, GetLE16(o + baseLen - 2), exts))
                RaiseError(fArchiveFile, "an entry header cannot be read", "", kErrBadFileHeader);
            if (renamed && now.level == 0) {
                baseName = dir.empty() ? file : dir + '/' + file;
                std::replace(baseName.begin(), baseName.end(), '/', '\\');
                if (baseName.size() > TLha::kMaxNameLen)
                    RaiseError(FileName(i), "the name is longer than 233 bytes", fArchiveFile,
                               kErrInvalidFileName);
            } else if (renamed) {
                const bool inBase = file.size() <= kLhaMaxBaseName;
                baseName = inBase ? file : std::string();
                SetLhaExtName(exts, dir, file, !inBase);
            }
            SetLhaExtValues(exts, unixTime, attr);
            h = old.substr(0, kLhaFixed) + baseName +
                old.substr(kLhaFixed + oldNameLen, tailEnd - kLhaFixed - oldNameLen);
            if (now.level == 1) AppendLE16(h, LhaFirstExtSize(exts));
            if (h.size() - 2 > 0xFF)
                RaiseError(FileName(i), "the name does not fit the entry header", fArchiveFile,
                           kErrInvalidFileName);
            auto* p = reinterpret_cast<unsigned char*>(h.data());
            p[0] = static_cast<unsigned char>(h.size() - 2);
            PutLE32(p + 15, now.FileDate);
            p[19] = attr;
            p[21] = static_cast<unsigned char>(baseName.size());
            const std::string chain = LhaExtBytes(exts);
            if (now.level == 1) {
                // The packed size counts the extended headers.
                const std::int64_t packed = dataLen + static_cast<std::int64_t>(chain.size());
                if (packed > 0xFFFFFFFFLL)
                    RaiseError(FileName(i), "the entry header does not fit", fArchiveFile,
                               kErrInvalidFileName);
                PutLE32(p + 7, static_cast<std::uint32_t>(packed));
            }
            p[1] = TLha::CalcSum(h);
            chainAt = h.size();
            h += chain;
        } else {
            if (old.size() < kLhaLevel2Base || !ParseLhaExt(old, kLhaLevel2Base, GetLE16(o + 24), exts))
                RaiseError(fArchiveFile, "an entry header cannot be read", "", kErrBadFileHeader);
            if (renamed) SetLhaExtName(exts, dir, file, true);
            SetLhaExtValues(exts, unixTime, attr);
            h = old.substr(0, 24);
            AppendLE16(h, LhaFirstExtSize(exts));
            chainAt = h.size();
            h += LhaExtBytes(exts);
            // A total whose low byte is 0 would read as the end of the archive.
            if ((h.size() & 0xFF) == 0) h += '\0';
            if (h.size() > 0xFFFF)
                RaiseError(FileName(i), "the name does not fit the entry header", fArchiveFile,
                           kErrInvalidFileName);
            auto* p = reinterpret_cast<unsigned char*>(h.data());
            PutLE16(p, static_cast<std::uint16_t>(h.size()));
            // Always a Unix time at this level.
            PutLE32(p + 15, unixTime);
            p[19] = attr;
        }
        SetLhaHeaderCrc(h, chainAt, exts);
        WriteExactly(Temp, h.data(), static_cast<std::int64_t>(h.size()));
        CopyExactly(Arc, from + headerLen, Temp, dataLen);
    }
    if (GetCancel()) return false;
    return lha->doCleanUp(Arc, Temp, HeadObj.get());
}

bool TArchiveEditor::CommitUpdates() {
    if (GetCancel() || !inEditMode) return false;
    FilesCount = 0;
    Count = 0;
    bool committed = false;
    {
        TFileStream32 arc(fArchiveFile, fmOpenRead | fmShareDenyWrite);
        if (arc.Handle() < 0) {
            RaiseErrorStr(fArchiveFile, "", "", kErrOpen);
        } else {
            TTempFileStream temp(this, ReadTempDir(), fArchiveFile, fmCreate, false, CanUac);
            temp.DeleteOptions = doFinal;
            if (temp.Handle() < 0) {
                RaiseErrorStr(fArchiveFile, "", "", kErrWrite);
            } else {
                bool ok = false;
                try {
                    switch (EditOf(fArcType)) {
                    case heZip:
                        CompressComponent->GetArcType(&arc);
                        ok = CommitZip(&arc, &temp);
                        break;
                    case heTar: ok = CommitTar(&arc, &temp); break;
                    case heBh: ok = CommitBh(&arc, &temp); break;
                    case heLha: ok = CommitLha(&arc, &temp); break;
                    case heNone: break;
                    }
                } catch (...) {
                    // A cancelled copy stops short: the archive stays, quietly.
                    temp.Discard();
                    if (!GetCancel()) {
                        RollBack();
                        throw;
                    }
                }
                if (ok && !GetCancel())
                    committed = temp.Commit();
                else
                    temp.Discard();
            }
        }
    }
    FilesCount = GetFileCount();
    Crc32List.clear();
    ArchiveCRC = 0;
    for (std::int32_t i = 0; i < FilesCount; ++i) {
        Crc32List.push_back(CheckValue(i));
        ArchiveCRC += Crc32List.back();
        if (OnGetCompressedFileName) OnGetCompressedFileName(this, FileName(i));
    }
    MasterCRC = ArchiveCRC;
    RollBack();
    return committed;
}

bool TArchiveEditor::RestoreZip(std::int32_t Index) {
    auto* zip = static_cast<TZipBase*>(CompressComponent.get());
    TFileStream32 arc(fArchiveFile, fmOpenRead | fmShareDenyWrite);
    if (arc.Handle() < 0) {
        RaiseErrorStr(fArchiveFile, "", "", kErrOpen);
        return false;
    }
    const std::int64_t size = arc.GetSize();
    std::vector<unsigned char> block;
    const TZipByteSource tailSource = [&](std::int64_t pos, std::int64_t count) -> const unsigned char* {
        block.resize(static_cast<std::size_t>(count));
        arc.SetPosition(pos);
        return arc.Read(block.data(), count) == count ? block.data() : nullptr;
    };
    const TZipHeaderForms forms = zip->HeaderForms();
    // The directory as the directory unit places it: where the end record says, else right in
    // front of the end records (an archive behind a program whose offsets do not count it).
    const TZipDirectory place = ZipLocateDirectory(tailSource, size, forms);
    if (!place.Found()) return false;
    TReadAheadStream dir(arc, 1 << 20);
    const TZipByteSource source = [&dir](std::int64_t pos, std::int64_t count) { return dir.At(pos, count); };
    TZipDirectoryReader reader(source, place, forms);
    TZipCentralEntry e;
    std::int32_t i = -1;
    while (i < Index && reader.Next(e) == TZipCentralCursor::csEntry)
        ++i;
    if (i != Index) return false;
    if (e.Header.ZC.FileNameLen < 1) return false;
    // The name as the list reads it (the Unicode path field, the UTF-8 flag or the code page).
    std::string name;
    arc.SetPosition(e.At);
    const std::string stored = e.Name;
    unsigned char head[TCentral::kSize];
    e.Header.Write(head);
    if (!zip->ReadHeader(&arc, name, 1)) return false;
    const auto at = static_cast<std::size_t>(Index);
    HeadObj->Header[at].assign(reinterpret_cast<const char*>(head), sizeof head);
    HeadObj->FileList[at] = name;
    HeadObj->UtfFileList[at] = stored;
    return true;
}

bool TArchiveEditor::RestoreRecord(std::int32_t Index) {
    if (!inEditMode || !Valid(Index) || !GetRecordChanged(Index)) return false;
    try {
        if (EditOf(fArcType) == heZip) return RestoreZip(Index);
        std::unique_ptr<TCompBase> reader = MakeWriter(fArcType);
        if (!reader) return false;
        bool failed = false;
        auto list = ReadList(reader, failed);
        if (failed || Index >= list->FileCount) return false;
        const auto at = static_cast<std::size_t>(Index);
        HeadObj->Header[at] = list->Header[at];
        HeadObj->FileList[at] = list->FileList[at];
        HeadObj->UtfFileList[at] = list->UtfFileList[at];
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace kv
