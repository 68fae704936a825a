// The header editor's part for ZIP and JAR: each entry's local record is read through the ZIP
// record unit, its name, fields and data (with the data descriptor behind them) checked against
// the archive's size; a record that is not there whole stops the commit (25114). An unchanged
// entry is copied byte for byte; a changed one gets a new local header with the new name (the
// UTF-8 flag following it, a Unicode path field naming the old one dropped) and the new date,
// its other fields and its data copied as they are. The writer's clean-up writes the central
// directory from the list, with the new names, dates, attributes and offsets (Zip64 fields
// where they are needed), the entry and archive comments kept. A new date also goes into the
// extended timestamp and old Unix fields, which readers take first. Restore reads a record back
// from the directory that the end records (Zip64 ones included) point at.
#include "formats/zip/nbkZipHeaderEdit.h"

#include "engine/nbkBaseUtils.h"
#include "engine/nbkStreams.h"
#include "engine/nbkregister.h"
#include "formats/zip/nbkZip.h"
#include "formats/zip/nbkZipDirectory.h"

#include <algorithm>

namespace kv {

namespace {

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

// The header copy is the entry's central record.
void SetAttr(std::string& Header, std::uint32_t Attr) {
    if (Header.size() < TCentral::kSize) return;
    TCentral c;
    c.Read(reinterpret_cast<const unsigned char*>(Header.data()));
    c.ExternalAttr = Attr;
    c.Write(reinterpret_cast<unsigned char*>(Header.data()));
}

void SetDate(std::string& Header, std::uint32_t DosDate) {
    if (Header.size() < TCentral::kSize) return;
    TCentral c;
    c.Read(reinterpret_cast<const unsigned char*>(Header.data()));
    c.ZC.FileDate = ZipCheckByteKept(c, DosDate, c.ZC.FileDate);
    c.Write(reinterpret_cast<unsigned char*>(Header.data()));
}

// The entry's DOS date differs from the one the archive holds.
bool DateChanged(const THeaderEditSession& Edit, std::int32_t Index) {
    const std::string& before = Edit.StoredHeader(Index);
    if (before.size() < TCentral::kSize) return false;
    TCentral now, was;
    now.Read(
        reinterpret_cast<const unsigned char*>(Edit.List.Header[static_cast<std::size_t>(Index)].data()));
    was.Read(reinterpret_cast<const unsigned char*>(before.data()));
    return now.ZC.FileDate != was.ZC.FileDate;
}

bool Commit(THeaderEditSession& Edit, TMStream32& Arc, TMStream32& Temp) {
    auto* zip = static_cast<TZipBase*>(&Edit.Writer);
    TCompressHeaderObj& list = Edit.List;
    const std::int64_t size = Arc.GetSize();
    TReadAheadStream exact(Arc, 0);
    const TZipByteSource source = [&exact](std::int64_t pos, std::int64_t count) {
        return exact.At(pos, count);
    };
    const TZipHeaderForms forms = zip->HeaderForms();
    // A record that is not where the directory says, or runs past the archive's end.
    auto damaged = [&Edit](std::int32_t i) {
        Edit.Editor.RaiseError(Edit.Name(i), "the entry's local record cannot be read", Edit.ArchiveFile(),
                               kErrBadFileHeader);
        throw EReadError("Error reading file or unexpected end of file");
    };

    // What stands before the first entry (a self-extractor's program) stays in front.
    std::int64_t first = size;
    for (const TCompressFileInfo& rec : list.DataLocation)
        first = std::min(first, rec.Offset);
    if (first > 0) EditCopy(Arc, 0, Temp, first);

    for (std::int32_t i = 0; i < list.FileCount && !Edit.Cancelled(); ++i) {
        const auto at = static_cast<std::size_t>(i);
        TCompressFileInfo& rec = Edit.Begin(i);
        TZipLocalEntry l;
        if (rec.Offset < 0 || ZipReadLocal(source, rec.Offset, size, forms, l) != lsEntry) damaged(i);
        std::string localName = l.Name;
        std::string extra(reinterpret_cast<const char*>(l.Extra), l.ExtraLen);
        // The central directory's sizes hold also for an entry written with a descriptor.
        TCentral c;
        c.Read(reinterpret_cast<const unsigned char*>(list.Header[at].data()));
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
        Temp.SetPosition(Temp.GetSize());
        rec.Offset = Temp.Position();
        if (!Edit.HeaderChanged(i)) {
            EditCopy(Arc, from, Temp, l.HeadLen() + dataLen);
            continue;
        }

        TLocal local = l.Header;
        if (Edit.Renamed(i)) {
            bool utf8 = false;
            localName = zip->EncodeName(list.FileList[at], utf8);
            if (localName.empty() || localName.size() > 0xFFFF || localName.find('\0') != std::string::npos)
                Edit.RefuseName(i, "the format cannot hold this name");
            list.UtfFileList[at] = localName;
            const auto flag = [utf8](std::uint16_t f) {
                return static_cast<std::uint16_t>((f & ~kZipFlagUtf8) | (utf8 ? kZipFlagUtf8 : 0));
            };
            local.ZC.BitFlag = flag(local.ZC.BitFlag);
            c.ZC.BitFlag = flag(c.ZC.BitFlag);
            c.Write(reinterpret_cast<unsigned char*>(list.Header[at].data()));
            // A Unicode path field would still name the entry by its old name.
            extra = ZipExtraWithout(reinterpret_cast<const unsigned char*>(extra.data()), extra.size(),
                                    {kZipExtraUnicodePath});
            rec.Status = hsRename;
        }
        if (DateChanged(Edit, i)) {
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
        EditWrite(Temp, head, sizeof head);
        EditWrite(Temp, localName.data(), static_cast<std::int64_t>(localName.size()));
        EditWrite(Temp, extra.data(), static_cast<std::int64_t>(extra.size()));
        EditCopy(Arc, l.DataAt, Temp, dataLen);
    }
    if (Edit.Cancelled()) return false;
    // The directory from the list: new names, dates, attributes and offsets; the time fields
    // of a changed date follow it there too.
    zip->OnCentralRecord = [&Edit](TObject*, std::int32_t i, TZipBase::TCentralRecord& r) {
        if (DateChanged(Edit, i))
            ZipSetExtraMTime(reinterpret_cast<unsigned char*>(r.Extra.data()), r.Extra.size(),
                             DosDateToUnix(nbkConvertDate(r.Central.ZC.FileDate)));
    };
    zip->Count = list.FileCount;
    const bool done = zip->doCleanUp(&Arc, &Temp, &list);
    zip->OnCentralRecord = nullptr;
    return done;
}

// The Index-th record of the directory as the archive holds it, into the list.
bool Restore(THeaderEditSession& Edit, std::int32_t Index) {
    auto* zip = static_cast<TZipBase*>(&Edit.Writer);
    TFileStream32 arc(Edit.ArchiveFile(), fmOpenRead | fmShareDenyWrite);
    if (arc.Handle() < 0) {
        Edit.Editor.RaiseErrorStr(Edit.ArchiveFile(), "", "", kErrOpen);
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
    Edit.List.Header[at].assign(reinterpret_cast<const char*>(head), sizeof head);
    Edit.List.FileList[at] = name;
    Edit.List.UtfFileList[at] = stored;
    return true;
}

} // namespace

const THeaderEditPart& ZipHeaderEdit() {
    static const THeaderEditPart part{
        .Recognises = true, .SetAttr = SetAttr, .SetDate = SetDate, .Commit = Commit, .Restore = Restore};
    return part;
}

} // namespace kv
