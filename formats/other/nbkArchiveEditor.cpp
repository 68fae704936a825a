// The archive header editor.
//
// StartEdit reads the entry headers through the writer of the archive's format (TZip, TJar,
// TTar) into an entry list; the caller changes names, dates and attributes in that list; and
// CommitUpdates copies the archive into a new temporary archive with the changed headers,
// which then replaces the archive. Nothing is recompressed. A commit that fails or is
// cancelled erases the temporary archive and leaves the archive byte for byte.
//
// ZIP and JAR: a renamed entry gets a new local header and name (the writer's copy under a
// new name); other entries are copied as they are; the writer's clean-up writes the central
// directory from the list, with the new names, dates, attributes and offsets.
// TAR: every header is written again from the list (name, date, checksum); a name over 100
// bytes gets a long-name entry, and an old long-name entry is replaced, never kept stale.
//
// Each entry's change check value is the CRC-32 of its name as it is (so a rename that only
// changes case counts), its attributes and its DOS date.
#include "formats/other/nbkArchiveEditor.h"

#include "engine/mytools.h"
#include "engine/nbkBaseUtils.h"
#include "engine/nbkGbls.h"
#include "engine/nbkStreams.h"
#include "engine/nbkUnBase.h"
#include "engine/nbkregister.h"
#include "formats/other/nbkTar.h"
#include "formats/zip/nbkZip.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace kv {

// Runs an edit session on one archive, held in shared state: the entry list (HeadObj), the writer
// that read it (CompressComponent), the starting check values (Crc32List) and the names as first
// read (fStoredNames). SetArchiveFile settles the type, StartEdit builds that state, and the
// setters change names and header bytes in memory. CommitUpdates then passes the list to CommitZip
// or CommitTar, and RollBack drops everything, so further edits need a new StartEdit. Batch
// renaming goes through the same name setter, with new names built by walking a wildcard pattern
// and the old name together.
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
            // A star stops at the last dot of the name as long as j has not passed that dot;
            // afterwards it takes the rest. With "*.*" and "a.txt" the first star yields "a" and
            // the second "txt".
            const bool toDot = extPos != std::string::npos && extPos >= j;
            const std::size_t stop = toDot ? extPos : Name.size();
            if (j < stop) result += Name.substr(j, stop - j);
            if (toDot) {
                j = extPos;
                // k lands on the pattern's dot, so the next turn writes it as a literal and moves
                // j past the name's own dot: "*.bak" turns "report.txt" into "report.bak".
                if (k + 1 < pat.size() && pat[k + 1] == '.') {
                    k += 1;
                } else {
                    // Text between the star and the pattern's next dot is added after the stem,
                    // and j stays on the name's dot: "*_old.*" turns "report.txt" into
                    // "report_old.txt".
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

// A missing file clears the path, so StartEdit returns without an error. A file that cannot be
// opened, or whose type is not accepted, keeps the path but gets atNA, and StartEdit then reports
// the type as unsupported.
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

// Covers the time outside a session too, when HeadObj is null, so the getters can be called with
// any index at any time.
bool TArchiveEditor::Valid(std::int32_t Index) const {
    return HeadObj && Index >= 0 && Index < HeadObj->FileCount;
}

std::int32_t TArchiveEditor::GetFileCount() const {
    return HeadObj ? HeadObj->FileCount : 0;
}

std::string TArchiveEditor::FileName(std::int32_t Index) const {
    return Valid(Index) ? HeadObj->FileList[static_cast<std::size_t>(Index)] : std::string();
}

// Decodes the header bytes held in the list on each call and caches nothing, so a change made by a
// setter shows up in the next call.
THeaderInfo TArchiveEditor::Info(std::int32_t Index) {
    THeaderInfo info;
    if (!Valid(Index) || !CompressComponent) return info;
    std::string& header = HeadObj->Header[static_cast<std::size_t>(Index)];
    CompressComponent->GetHeaderInfo(header.empty() ? nullptr : header.data(),
                                     &HeadObj->FileLocationData(Index), info);
    return info;
}

// The CRC state is returned without a final inversion, so compare it only with values made by this
// function. Attributes and date are hashed as raw 4-byte values after the name.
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

// Failed is set only when the archive cannot be opened; an error while the headers are read leaves
// as an exception instead. The writer is passed in so that StartEdit can keep it for the commit,
// while RestoreRecord uses a throwaway one.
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
    if (IsZipped(fArcType)) Writer->GetArcType(&arc);
    Writer->FLOF = arc.GetSize();
    // Type detection above works on the same stream, so the cursor is put back to the start before
    // the headers are read.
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
    std::unique_ptr<TCompBase> writer;
    // CommitZip and CommitTar cast CompressComponent by the archive type without a check, so the
    // classes chosen here must stay in step with those casts.
    switch (fArcType) {
    case atZip: writer = std::make_unique<TZip>(); break;
    case atJar: writer = std::make_unique<TJar>(); break;
    case atTar: writer = std::make_unique<TTar>(); break;
    default:
        // BH and LHA archives are not edited in this build.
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
        // The error is held until the session is set up. RollBack does nothing outside edit mode,
        // so entering that mode with an empty list lets a caller that catches the error still
        // clear the writer and the list.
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
    // A copy of the names before any edit; CommitZip compares against it to tell renamed entries
    // from the rest.
    fStoredNames = HeadObj->FileList;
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

// Leaves the archive on disk untouched and throws away all pending edits. ArchiveCRC and MasterCRC
// keep their values.
void TArchiveEditor::RollBack() {
    if (!inEditMode) return;
    FilesCount = 0;
    Count = 0;
    Crc32List.clear();
    inEditMode = false;
    HeadObj.reset();
    CompressComponent.reset();
    fStoredNames.clear();
}

// ---------------------------------------------------------------------------
// Values

std::uint32_t TArchiveEditor::GetFileAttr(std::int32_t Index) {
    return Info(Index).Attr;
}

std::uint32_t TArchiveEditor::GetFileDate(std::int32_t Index) {
    return Info(Index).Date;
}

// No attribute bits at all is reported as fsZeroAttr, so the result differs from an empty set. The
// set is also kept in fAttributes.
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
    // std::tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    char buf[128];
    // The format follows the current C locale. SetFileDateStr parses with the same format, so text
    // from here reads back only under the same locale. strftime gives 0 if the text does not fit,
    // which makes the result empty.
    const std::size_t n = std::strftime(buf, sizeof buf, "%x %X", &tm);
    return std::string(buf, n);
}

bool TArchiveEditor::GetRecordChanged(std::int32_t Index) {
    // Crc32List can be shorter than the entry list: StartEdit fills it one entry at a time and
    // runs a callback between entries.
    if (!Valid(Index) || static_cast<std::size_t>(Index) >= Crc32List.size()) return false;
    // Compares values rather than tracking edits, so setting a name or date back to what it was
    // makes the entry count as unchanged.
    return CheckValue(Index) != Crc32List[static_cast<std::size_t>(Index)];
}

// Both lists must change together: CommitZip detects a rename from FileList, while CommitTar
// writes the name from UtfFileList.
void TArchiveEditor::SetFileNames(std::int32_t Index, const std::string& NewName) {
    if (!inEditMode || !Valid(Index)) return;
    const auto at = static_cast<std::size_t>(Index);
    HeadObj->FileList[at] = NewName;
    std::string stored = NewName;
    if (!ForceUnicode) MyEncodeUTF8Str(false, fUnicodeFilenames, fForceOemEncoding, stored, NewName, nrTools);
    HeadObj->UtfFileList[at] = stored;
}

void TArchiveEditor::SetFileAttr(std::int32_t Index, std::uint32_t Attr) {
    if (!inEditMode || !Valid(Index)) return;
    // Silently refuses TAR entries, existing folders, and any value that would turn an entry into
    // a folder or volume label.
    if (fArcType == atTar || (Attr & (kAttrVolumeID | kAttrDirectory)) != 0 ||
        (GetFileAttr(Index) & kAttrDirectory) != 0)
        return;
    std::string& header = HeadObj->Header[static_cast<std::size_t>(Index)];
    if ((fArcType == atZip || fArcType == atJar) && header.size() >= TCentral::kSize) {
        // Reading the whole record, changing one field and writing it back in place keeps the
        // other central-directory fields as they were.
        TCentral c;
        c.Read(reinterpret_cast<const unsigned char*>(header.data()));
        c.ExternalAttr = Attr;
        c.Write(reinterpret_cast<unsigned char*>(header.data()));
    }
}

void TArchiveEditor::SetFileAttrs(std::int32_t Index, const TnbkFileAttributes& Set) {
    SetFileAttr(Index, AttributesToInt(Set));
}

// Takes a DOS date for both formats. ZIP and JAR store it directly in the central record; TAR
// needs it converted to Unix seconds and written as octal digits in the modification-time field.
void TArchiveEditor::SetFileDate(std::int32_t Index, std::uint32_t DOSDate) {
    if (!inEditMode || !Valid(Index)) return;
    std::string& header = HeadObj->Header[static_cast<std::size_t>(Index)];
    if ((fArcType == atZip || fArcType == atJar) && header.size() >= TCentral::kSize) {
        TCentral c;
        c.Read(reinterpret_cast<const unsigned char*>(header.data()));
        c.ZC.FileDate = DOSDate;
        c.Write(reinterpret_cast<unsigned char*>(header.data()));
    } else if (fArcType == atTar && header.size() >= static_cast<std::size_t>(kTarBlock)) {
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
    // The whole text must be consumed, so trailing characters reject the input. Every rejected
    // text leaves the entry's date as it was, without an error.
    if (!end || *end != '\0') return;
    TDateTime date = 0;
    // strptime checks fields one by one, so a day that the month does not have, such as 30
    // February, has to be caught here.
    if (!TryEncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, date)) return;
    // strptime can accept second 60 for a leap second, which is refused here.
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
        // NewSpec is applied to the full name including its folder. A leading star carries the
        // folder along, so "*.bak" turns "src/a.txt" into "src/a.bak".
        const std::string newName = ChangeFileNameProc(name, spec, NewSpec);
        bool skip = false;
        // The callback sees both names before the change and can veto this one entry by setting
        // skip.
        if (OnBatchSkipFile) OnBatchSkipFile(this, name, newName, i, skip);
        if (!skip) SetFileNames(i, newName);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Commit

bool TArchiveEditor::CommitZip(TMStream32* Arc, TMStream32* Temp) {
    auto* zip = static_cast<TZipBase*>(CompressComponent.get());
    for (std::int32_t i = 0; i < HeadObj->FileCount && !GetCancel(); ++i) {
        TCompressFileInfo& rec = HeadObj->FileLocationData(i);
        rec.Status = hsCopy;
        if (OnCommitFileName) OnCommitFileName(this, FileName(i), i);
        // The end of the temporary archive before the copy is where this entry will start.
        const std::int64_t noted = Temp->GetSize();
        // An exact comparison, so a rename that changes only case takes this path. An entry with
        // just a new date or attributes goes through the plain copy below.
        if (FileName(i) != fStoredNames[static_cast<std::size_t>(i)]) {
            Arc->SetPosition(rec.Offset);
            zip->HeadInfo = Info(i);
            zip->doPCopy(Arc, Temp, HeadObj.get(), i);
        } else {
            zip->HeadInfo = Info(i);
            zip->CopyCompressedData(Arc, Temp, HeadObj.get(), i);
            // Set after the copy, because until then the field holds the entry's place in the old
            // archive.
            rec.Offset = noted;
        }
    }
    // A cancelled loop leaves the copy incomplete, so the central directory is not written and
    // false makes CommitUpdates discard the temporary archive.
    if (GetCancel()) return false;
    zip->Count = HeadObj->FileCount;
    return zip->doCleanUp(Arc, Temp, HeadObj.get());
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
        // The old header is read again from the archive because it describes the bytes that are
        // really there; the list's header carries the edits. at is the position of the entry's own
        // header block, which a long-name entry may precede.
        if (!tar->ReadRecord(Arc, old, oldName, at))
            throw EReadError("Error reading file or unexpected end of file");
        TTarHeader h{};
        std::memcpy(h.data(), HeadObj->Header[static_cast<std::size_t>(i)].data(), kTarBlock);
        std::string name = HeadObj->UtfFileList[static_cast<std::size_t>(i)];
        std::replace(name.begin(), name.end(), '\\', '/');
        // Link flag '5' marks a folder, whose stored name must end in a slash even if the new name
        // was given without one.
        if (h[tar::kLinkFlag] == '5' && (name.empty() || name.back() != '/')) name += '/';
        Temp->SetPosition(Temp->GetSize());
        // Taken before the header is written, so that the offset points at the long-name entry
        // when one is needed.
        rec.Offset = Temp->Position();
        tar->WriteHeaderWithName(Temp, h, name);
        // The list takes over the header as written, so it matches the new archive for the
        // clean-up and the check values that follow.
        HeadObj->Header[static_cast<std::size_t>(i)].assign(
            reinterpret_cast<const char*>(tar->TarHeader.data()), kTarBlock);
        // TAR data fills whole 512-byte blocks, so the padding is copied with it: a 1000-byte file
        // moves 1024 bytes. The size comes from the old header.
        const std::int64_t rest = TarPadded(TarSize(old));
        Arc->SetPosition(at + kTarBlock);
        if (rest > 0 && static_cast<THandleStream32*>(Temp)->CopyFrom(*Arc, rest) != rest)
            throw EReadError("Error reading file or unexpected end of file");
    }
    if (GetCancel()) return false;
    return tar->doCleanUp(Arc, Temp, HeadObj.get());
}

// A call made when already cancelled returns with the session still open. Past that point each
// path ends in RollBack, even after a failure, so the edits are gone and StartEdit must run again.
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
                    if (IsZipped(fArcType)) CompressComponent->GetArcType(&arc);
                    ok = fArcType == atTar ? CommitTar(&arc, &temp) : CommitZip(&arc, &temp);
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
    // Both streams are closed by now. The names are reported once more and the check values summed
    // again; RollBack then clears the list, and only ArchiveCRC and MasterCRC outlive it.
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

// Reads all the headers again to restore one entry, using a separate reader so that the session's
// own writer keeps its state. Matching by index works because editing never adds, removes or
// reorders entries.
bool TArchiveEditor::RestoreRecord(std::int32_t Index) {
    if (!inEditMode || !Valid(Index) || !GetRecordChanged(Index)) return false;
    try {
        std::unique_ptr<TCompBase> reader;
        if (fArcType == atTar)
            reader = std::make_unique<TTar>();
        else if (fArcType == atJar)
            reader = std::make_unique<TJar>();
        else
            reader = std::make_unique<TZip>();
        bool failed = false;
        auto list = ReadList(reader, failed);
        // The archive may have changed on disk since StartEdit and now hold fewer entries.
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
