// The archive header editor.
//
// StartEdit reads the entry headers through the writer the format table makes for the archive's
// type into an entry list; the caller changes names, dates and attributes in that list; and
// CommitUpdates copies the archive into a new temporary archive with the changed headers, which
// then replaces the archive. Nothing is recompressed. A commit that fails or is cancelled erases
// the temporary archive and leaves the archive byte for byte.
//
// What a format's headers hold and how its records are copied is the format's part
// (formats/nbkHeaderEdit.h), which its row in the format table names: ZIP and JAR, BH, LHA and
// LZH, TAR. This file holds the editing flow every format shares.
//
// Each entry's change check value is the CRC-32 of its name as it is (so a rename that only
// changes case counts), its attributes and its DOS date.
#include "formats/nbkArchiveEditor.h"

#include "engine/mytools.h"
#include "engine/nbkBaseUtils.h"
#include "engine/nbkGbls.h"
#include "engine/nbkStreams.h"
#include "engine/nbkUnBase.h"
#include "engine/nbkregister.h"
#include "formats/nbkFormatTable.h"
#include "formats/nbkHeaderEdit.h"

#include <cstring>
#include <ctime>

namespace kv {

namespace {

// The editor's part for an archive type, as its row in the format table names it; null for a
// type not edited. The last volume of a ZIP set is not edited: its entries lie on the other
// volumes.
const THeaderEditPart* PartOf(TArcType type) {
    // Everything else in the editor takes a null part as "this operation is not available", so
    // excluding a type here switches off its reading, its setters and its commit together.
    const TFormatRow* row = type == atZipMV || type == atZipDS ? nullptr : FormatForType(type);
    return row ? row->HeaderEdit : nullptr;
}

// The writer that reads and writes an archive type's headers (from the format table); null for
// a type not edited.
std::unique_ptr<TCompBase> MakeWriter(TArcType type) {
    // The part is asked for first, so a type whose row has no header editing gets no writer, even
    // where the format table could make one.
    return PartOf(type) ? MakeWriterFor(type) : nullptr;
}

} // namespace

std::string ChangeFileNameProc(const std::string& Name, const std::string& SearchCard,
                               const std::string& WildCard) {
    // SearchCard serves only this comparison; the new name is built from Name and WildCard alone.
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
            // A '*' stops at the last dot while j has not passed it, and otherwise runs to the end
            // of Name. In "*.*" the first star therefore takes the base name and the second the
            // extension.
            const bool toDot = extPos != std::string::npos && extPos >= j;
            const std::size_t stop = toDot ? extPos : Name.size();
            if (j < stop) result += Name.substr(j, stop - j);
            if (toDot) {
                j = extPos;
                // With a dot next in the pattern, only the star is consumed. The next round copies
                // that dot as a literal, which also moves j past the dot in Name.
                if (k + 1 < pat.size() && pat[k + 1] == '.') {
                    k += 1;
                } else {
                    // Text between the star and the next dot is appended to the base name:
                    // "*_old.*" on "a.txt" gives "a", then "_old", then ".txt". Without a further
                    // dot the pattern ends here and the extension is dropped, so "*_old" gives
                    // "a_old".
                    const std::size_t dot = pat.find('.', k + 1);
                    const std::size_t end = dot == std::string::npos ? pat.size() : dot;
                    result += pat.substr(k + 1, end - (k + 1));
                    k = end;
                }
            } else {
                // Name is used up, and the pattern character after the star is passed over with
                // it. For "*.*" on "readme" this skips the dot, so the result is "readme" without
                // a trailing dot.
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
    // A missing file clears the stored path, and StartEdit, BatchRenameFiles and the like then
    // return without an error message.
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
    // A type must be in the one set and absent from the other to be kept. Otherwise the type
    // becomes atNA while the path stays, so a later StartEdit has a file to name in its error.
    if (Compress_ArcType.Contains(fArcType) && !Invalid_ArcType.Contains(fArcType))
        InitializeVolumeSet(name, fArcType, fVolNum, fVolBegChar);
    else
        fArcType = atNA;
}

// The gate for every access by index. HeadObj exists only between StartEdit and RollBack, so
// outside editing no index is valid and the readers return empty names and default values.
bool TArchiveEditor::Valid(std::int32_t Index) const {
    return HeadObj && Index >= 0 && Index < HeadObj->FileCount;
}

std::int32_t TArchiveEditor::GetFileCount() const {
    return HeadObj ? HeadObj->FileCount : 0;
}

std::string TArchiveEditor::FileName(std::int32_t Index) const {
    return Valid(Index) ? HeadObj->FileList[static_cast<std::size_t>(Index)] : std::string();
}

// Decodes the entry's raw header bytes anew on each call, through the writer StartEdit kept. A
// change made by a setter in those bytes is therefore visible at once, with no cached copy to
// refresh.
THeaderInfo TArchiveEditor::Info(std::int32_t Index) {
    THeaderInfo info;
    if (!Valid(Index) || !CompressComponent) return info;
    std::string& header = HeadObj->Header[static_cast<std::size_t>(Index)];
    CompressComponent->GetHeaderInfo(header.empty() ? nullptr : header.data(),
                                     &HeadObj->FileLocationData(Index), info);
    return info;
}

// The running CRC is returned without a final inversion, and the two numbers are added in the
// machine's byte order. That is enough because the value is only compared with others made by this
// same method. The name goes in first and then eight bytes, four of attributes and four of date,
// so changing the order would make stored values useless.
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

// Fills a new list from the archive on disk without touching HeadObj, which lets StartEdit build
// the working list and RestoreRecord fetch a second, unedited one. Failed is set only when the
// archive cannot be opened; errors while reading the entries arrive as exceptions.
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
    if (const THeaderEditPart* part = PartOf(fArcType); part && part->Recognises) Writer->GetArcType(&arc);
    Writer->FLOF = arc.GetSize();
    // Finding the type and size may have moved the stream, and the entries are to be read from the
    // first byte.
    arc.SetPosition(0);
    Writer->ArcToList(&arc, list.get());
    return list;
}

// Ends any earlier edit first, so unsaved changes of that edit are lost. It then reads the list,
// keeps a copy of the names and headers as read, and records a check value per entry as the
// baseline for GetRecordChanged. Only after that does inEditMode open the setters.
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
    // The writer takes over the editor's encoding, cancel and error settings before it reads,
    // since they affect the reading itself.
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
        // The exception is held back so that the editor reaches a consistent state before the
        // caller sees it. A list that was being filled is lost with the throw, so an empty one
        // takes its place and the code below can run on it.
        error = std::current_exception();
        if (!HeadObj) {
            HeadObj = std::make_unique<TCompressHeaderObj>();
            HeadObj->Init();
        }
    }
    // An archive that could not be opened has already been reported. Both objects are dropped, and
    // edit mode stays off.
    if (failed) {
        HeadObj.reset();
        CompressComponent.reset();
        return;
    }
    // Taken before any setter can run. The edited list loses the old values, while a commit or
    // restore is handed these copies beside it.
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

// Discards the list, the writer and the baselines without writing anything. ArchiveCRC and
// MasterCRC are left alone, so the sums computed by CommitUpdates outlive the rollback at its end.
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
    // Zero gets a flag of its own, so an entry with no attributes differs from an empty set.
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
    // The C structure counts years from 1900 and months from 0: 5 March 2024 becomes 124, 2 and 5.
    // The text follows the current locale's formats, and strftime returns 0 if it does not fit,
    // which gives an empty string.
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

// Compares the entry as it is now with the baseline from StartEdit, so changing a value and then
// changing it back counts as unchanged.
bool TArchiveEditor::GetRecordChanged(std::int32_t Index) {
    if (!Valid(Index) || static_cast<std::size_t>(Index) >= Crc32List.size()) return false;
    return CheckValue(Index) != Crc32List[static_cast<std::size_t>(Index)];
}

void TArchiveEditor::SetFileNames(std::int32_t Index, const std::string& NewName) {
    if (!inEditMode || !Valid(Index)) return;
    const auto at = static_cast<std::size_t>(Index);
    // A format can declare an entry's name fixed by its header; such a rename is ignored without
    // an error.
    if (const THeaderEditPart* part = PartOf(fArcType);
        part && part->KeepsName && part->KeepsName(HeadObj->Header[at]))
        return;
    HeadObj->FileList[at] = NewName;
    // Two forms are kept in step: FileList holds the name as given, UtfFileList the form encoded
    // with the current name settings. Under ForceUnicode both are the same.
    std::string stored = NewName;
    if (!ForceUnicode) MyEncodeUTF8Str(false, fUnicodeFilenames, fForceOemEncoding, stored, NewName, nrTools);
    HeadObj->UtfFileList[at] = stored;
}

void TArchiveEditor::SetFileAttr(std::int32_t Index, std::uint32_t Attr) {
    if (!inEditMode || !Valid(Index)) return;
    const THeaderEditPart* part = PartOf(fArcType);
    // An attribute change may neither turn an entry into a directory or volume label nor touch an
    // entry that is a directory already. Such calls do nothing, as do those for formats without
    // attributes to set.
    if (!part || !part->SetAttr || (Attr & (kAttrVolumeID | kAttrDirectory)) != 0 ||
        (GetFileAttr(Index) & kAttrDirectory) != 0)
        return;
    part->SetAttr(HeadObj->Header[static_cast<std::size_t>(Index)], Attr);
}

void TArchiveEditor::SetFileAttrs(std::int32_t Index, const TnbkFileAttributes& Set) {
    SetFileAttr(Index, AttributesToInt(Set));
}

void TArchiveEditor::SetFileDate(std::int32_t Index, std::uint32_t DOSDate) {
    if (!inEditMode || !Valid(Index)) return;
    if (const THeaderEditPart* part = PartOf(fArcType); part && part->SetDate)
        part->SetDate(HeadObj->Header[static_cast<std::size_t>(Index)], DOSDate);
}

void TArchiveEditor::SetFileDateTime(std::int32_t Index, TDateTime Date) {
    // DOS time has two-second steps, so 12:30:45 is stored as 12:30:44, and years outside 1980 to
    // 2107 are clamped.
    SetFileDate(Index, DateTimeToDosDate(Date));
}

void TArchiveEditor::SetFileDateStr(std::int32_t Index, const std::string& Text) {
    if (Text.empty()) return;
    std::tm tm{};
    const char* end = strptime(Text.c_str(), "%x %X", &tm);
    // The whole text must match the locale's date and time format; trailing characters reject it,
    // and the entry keeps its date.
    if (!end || *end != '\0') return;
    TDateTime date = 0;
    // strptime checks each field by itself and can pass a date such as 31 February, which is
    // refused here. The next test also refuses second 60, which strptime allows for leap seconds.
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
        // The handler sees both names before the change and can veto it. The rename affects only
        // the list in memory until CommitUpdates runs.
        if (OnBatchSkipFile) OnBatchSkipFile(this, name, newName, i, skip);
        if (!skip) SetFileNames(i, newName);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Commit

THeaderEditSession TArchiveEditor::Session(TCompressHeaderObj& List) {
    // Bundles what a format's part needs: the writer, the edited list, and the names and headers
    // as StartEdit read them. It dereferences CompressComponent, so it may be called only in edit
    // mode.
    return THeaderEditSession(*this, *CompressComponent, List, fStoredNames, fStoredHeaders,
                              [this](std::int32_t i) {
                                  if (OnCommitFileName) OnCommitFileName(this, FileName(i), i);
                              });
}

// Returns false at once, with the edits intact, when cancelled beforehand or not editing. Past
// that point editing ends whatever the outcome: a failed commit also drops the changes, and
// StartEdit is needed before further edits.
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
                    if (const THeaderEditPart* part = PartOf(fArcType); part && part->Commit) {
                        // Repeats the recognition ReadList made, this time on the stream the copy
                        // will read from.
                        if (part->Recognises) CompressComponent->GetArcType(&arc);
                        THeaderEditSession edit = Session(*HeadObj);
                        ok = part->Commit(edit, arc, temp);
                    }
                } catch (...) {
                    // A cancelled copy stops short: the archive stays, quietly.
                    temp.Discard();
                    // A real failure ends editing and goes on to the caller. After a cancel the
                    // exception is swallowed, ok is still false, and the method finishes normally
                    // with false.
                    if (!GetCancel()) {
                        RollBack();
                        throw;
                    }
                }
                // Cancel is asked again after the copy, so a request that came during the last
                // entry still keeps the old archive.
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
    // Takes the check values of the list as edited, so the sums describe the changed headers. This
    // has to precede RollBack, which frees the list.
    for (std::int32_t i = 0; i < FilesCount; ++i) {
        Crc32List.push_back(CheckValue(i));
        ArchiveCRC += Crc32List.back();
        if (OnGetCompressedFileName) OnGetCompressedFileName(this, FileName(i));
    }
    MasterCRC = ArchiveCRC;
    RollBack();
    return committed;
}

// Puts one entry back to its state in the archive, and returns false for an unchanged entry. The
// format's own part does it where there is one; otherwise the archive is read again and the
// entry's header and both name forms are copied over.
bool TArchiveEditor::RestoreRecord(std::int32_t Index) {
    if (!inEditMode || !Valid(Index) || !GetRecordChanged(Index)) return false;
    try {
        const THeaderEditPart* part = PartOf(fArcType);
        if (part && part->Restore) {
            THeaderEditSession edit = Session(*HeadObj);
            return part->Restore(edit, Index);
        }
        // A separate writer reads the second list, so the state of the one behind the current edit
        // is not disturbed.
        std::unique_ptr<TCompBase> reader = MakeWriter(fArcType);
        if (!reader) return false;
        bool failed = false;
        auto list = ReadList(reader, failed);
        // The file is read afresh and may hold fewer entries than the list being edited, so the
        // index is checked against the new list too.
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
