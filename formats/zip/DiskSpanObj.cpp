/*
 * Spreads a finished ZIP archive over a row of disks and rewrites its directory to match. Activate
 * asks for a disk, copies the listed entries in order, then writes the directory and the end
 * record. Volume number, bytes written and free space are shared state: WriteOut moves the last
 * two, and a full disk leads to RequestNext. Each disk's part grows in a temporary file that
 * CommitDisk puts in the archive's place, or DiscardDisk removes. Entries must be copied before
 * the directory is written, since copying fills in their disk numbers and offsets.
 */
#include "formats/zip/DiskSpanObj.h"

#include "engine/myfiles.h"
#include "engine/nbkBytes.h"
#include "engine/nbkGbls.h"
#include "platform/Drives.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace kv {

// The pointers are borrowed, not owned, and the error lambdas capture ZipObj, so ZipObj must
// outlive this object. Without pCancel the run shares ZipObj's own cancel flag.
TDiskSpanObj::TDiskSpanObj(TZipCommon* ZipObj, bool* pCancel, std::vector<TSpanEntry>* pHeadObj,
                           TDiskManager* pDiskMan, TMStream32* InStream)
    : ZipObj(ZipObj), pInternalCancel(pCancel ? pCancel : ZipObj->pCancel), pHeadObj(pHeadObj),
      pDiskMan(pDiskMan), InStream(InStream) {
    fRaiseErrorStr = [ZipObj](const std::string& FileName, const std::string& Ext, const std::string& Vol,
                              std::int32_t Code) { ZipObj->RaiseErrorStr(FileName, Ext, Vol, Code); };
    fRaiseError = fRaiseErrorStr;
    fDiskInDrvErr = ZipObj->OnDiskInDrvErr;
    fWriteProtectErr = ZipObj->OnDiskWriteProtectErr;
    OnInsertDisk = ZipObj->OnInsertDisk;
}

TDiskSpanObj::~TDiskSpanObj() {
    DiscardDisk();
}

void TDiskSpanObj::Report(const std::string& Ext, const std::string& Vol, std::int32_t Code) {
    ZipObj->RaiseErrorStr(ZipObj->ArchiveFile(), Ext, Vol, Code);
}

// On failure the earlier figures stay. On success fFreeSpace is replaced, so amounts subtracted
// from it before are forgotten.
bool TDiskSpanObj::ReadDrive() {
    const bool ok = pDiskMan->GetDriveInfo(ZipObj->ArchiveFile(), fDiskInDrvErr, fWriteProtectErr,
                                           fRaiseError, fRaiseErrorStr);
    if (ok) {
        fFreeSpace = pDiskMan->FreeSpace;
        fDiskCapacity = pDiskMan->TotalSpace;
    }
    return ok;
}

// ---------------------------------------------------------------------------
// The run

bool TDiskSpanObj::Activate() {
    // A false result removes only the part still being written; disks committed earlier in the run
    // keep theirs.
    bool ok = false;
    try {
        ZipObj->ProgressProc(0, 0);
        if (!RequestFirst()) {
            DiscardDisk();
            return false;
        }
        // The marker's 4 bytes count in fWritten, so the first entry's offset becomes 4 on a
        // spanned set and 0 when one disk is enough.
        const std::int64_t archiveSize = InStream->GetSize();
        // A set of more than one disk begins with the marker.
        if (archiveSize + kSpanReserve > fFreeSpace) {
            unsigned char marker[4];
            PutLE32(marker, kDataDescriptorSig);
            if (!WriteOut(marker, 4)) throw E_RAISE(kErrWrite);
        }
        TReadAheadStream exact(*InStream, 0);
        auto source = [&exact](std::int64_t at, std::int64_t count) { return exact.At(at, count); };
        const TZipHeaderForms forms = ZipObj->HeaderForms();
        const std::size_t total = pHeadObj->size() + 1;
        std::size_t done = 0;
        std::int64_t pos = 0;
        std::uint32_t entries = 0;
        bool whole = true;
        for (TSpanEntry& e : *pHeadObj) {
            if (*pInternalCancel) break;
            if (e.Status == hsSkip) continue;
            // A negative LocalOffset means the record starts where the last copied one ended.
            if (e.LocalOffset >= 0) pos = e.LocalOffset;
            bool enc;
            TZipLocalEntry l;
            if (TRegisterNorbeck::VerSig(e.Central.SignAtr, htCentral, enc) == htNone ||
                ZipReadLocal(source, pos, archiveSize, forms, l, true) == lsNone) {
                whole = false;
                break;
            }
            const std::int64_t head = l.HeadLen();
            // A local header with its name and fields stays on one disk.
            if (head > fFreeSpace && head <= kSpanReserve && !RequestNext()) {
                whole = false;
                break;
            }
            ++entries;
            // Must come after the possible disk change above. Disks count from 0 in the archive
            // but volumes from 1, so an entry starting on volume 2 gets disk 1. The offset is
            // measured from the start of that disk's part, not of the whole set.
            e.Central.DiskNumberStart = static_cast<std::uint16_t>(fVolumeNumber - 1);
            e.Central.RelativeOffsetOfLocalHeader = static_cast<std::uint32_t>(fWritten);
            // CopyBlock reads from the stream's current position, which reading the header may
            // have moved.
            InStream->Seek(pos, soFromBeginning);
            if (!CopyBlock(TLocal::kSize)) {
                whole = false;
                break;
            }
            ZipObj->doBranchProgress(total, total, ++done);
            // Without a RecordSize the length is header plus packed data. The fixed part of the
            // header is already copied, so only the remainder follows; a record shorter than its
            // own header ends the run.
            const std::int64_t record = e.RecordSize > 0 ? e.RecordSize : head + e.PackedSize;
            if (record < head || !CopyBlock(record - TLocal::kSize)) {
                whole = false;
                break;
            }
            pos += record;
        }
        if (!whole || *pInternalCancel) {
            if (*pInternalCancel) Report("", std::to_string(fVolumeNumber), kErrUserCanceled);
            DiscardDisk();
            return false;
        }
        EndRecord.ZE.TotalEntries = static_cast<std::uint16_t>(std::min<std::uint32_t>(entries, 0xFFFF));
        // The directory's start is not known yet, as its first record may move to a new disk.
        // WriteToFloppy notes it when that record is placed and clears the flag.
        fMarkDirectory = true;
        fRecordDisks.clear();
        fDirSize = 0;
        // A writer set from outside replaces the list's own. It has to pass its records one per
        // call through WriteToFloppy, which counts them by disk and sums their size for the end
        // record.
        const bool dir = WriteCentralDirectory ? WriteCentralDirectory(*this) : WriteListDirectory();
        // Still set when no record was written: an empty directory starts right here.
        if (fMarkDirectory) {
            fDirDisk = fVolumeNumber - 1;
            fDirOffset = fWritten;
            fMarkDirectory = false;
        }
        ok = dir && !*pInternalCancel && WriteEndRecord();
        if (ok) ok = CommitDisk();
    } catch (const E_RAISE&) {
        ok = false;
    } catch (const std::exception&) {
        Report("", std::to_string(fVolumeNumber), kErrWrite);
        ok = false;
    }
    if (!ok) DiscardDisk();
    OutStream.reset();
    return ok;
}

bool TDiskSpanObj::WriteListDirectory() {
    std::vector<std::uint8_t> rec;
    for (TSpanEntry& e : *pHeadObj) {
        if (e.Status == hsSkip) continue;
        // The lengths are taken from the strings appended below, so the record's fields and its
        // bytes agree.
        e.Central.ZC.FileNameLen = static_cast<std::uint16_t>(e.Name.size());
        e.Central.ZC.ExtraFieldLen = static_cast<std::uint16_t>(e.Extra.size());
        e.Central.CommentLen = static_cast<std::uint16_t>(e.Comment.size());
        rec.assign(TCentral::kSize, 0);
        e.Central.Write(rec.data());
        rec.insert(rec.end(), e.Name.begin(), e.Name.end());
        rec.insert(rec.end(), e.Extra.begin(), e.Extra.end());
        rec.insert(rec.end(), e.Comment.begin(), e.Comment.end());
        if (!WriteToFloppy(nullptr, rec.data(), static_cast<std::int64_t>(rec.size()))) return false;
    }
    return true;
}

bool TDiskSpanObj::WriteEndRecord() {
    // Leaves room for the fixed part in front of the comment. It is filled in last, because the
    // size decides whether a new disk is needed and the disk number depends on that.
    std::vector<std::uint8_t> rec(TEnd::kSize);
    rec.insert(rec.end(), ArchiveComment.begin(), ArchiveComment.end());
    // The end record is never cut: with too little room left it goes onto a new disk.
    if (static_cast<std::int64_t>(rec.size()) > fFreeSpace && !RequestNext()) return false;
    const std::uint32_t disk = fVolumeNumber - 1;
    EndRecord.ZE.SignAtr = kEndSig;
    EndRecord.ZE.NumberOfThisDisk = static_cast<std::uint16_t>(disk);
    EndRecord.ZE.DiskWithStartOfCentral = static_cast<std::uint16_t>(fDirDisk);
    // Counts only the directory records that begin on this last disk: with fRecordDisks 0, 0, 1,
    // 1, 1 and the end record on disk 1, the result is 3.
    EndRecord.ZE.EntriesOnDisk =
        static_cast<std::uint16_t>(std::count(fRecordDisks.begin(), fRecordDisks.end(), disk));
    EndRecord.ZE.SizeOfCentralDir = static_cast<std::uint32_t>(fDirSize);
    EndRecord.CentralDirOffset = static_cast<std::uint32_t>(fDirOffset);
    EndRecord.CommentLen = static_cast<std::uint16_t>(ArchiveComment.size());
    EndRecord.Write(rec.data());
    return WriteOut(rec.data(), static_cast<std::int64_t>(rec.size()));
}

// ---------------------------------------------------------------------------
// Disks

bool TDiskSpanObj::RequestFirst() {
    fVolumeNumber = 1;
    fSerialNumber = 0;
    EndRecord.ZE.NumberOfThisDisk = 0;
    // The space to be left free on the first disk is demanded on top of the reserve;
    // OpenOutputFile later takes it off the free space.
    fRequiredSpace = LeaveSpaceOnFirstDisk + kSpanReserve;
    return InsertDiskProc();
}

bool TDiskSpanObj::RequestNext() {
    // The current part must be complete and in place before the user is asked to change the disk.
    // fSerialNumber keeps the old disk's number, so InsertDiskProc can tell when it was not
    // changed.
    if (!CommitDisk()) return false;
    ++fVolumeNumber;
    ++EndRecord.ZE.NumberOfThisDisk;
    fRequiredSpace = kSpanReserve;
    return InsertDiskProc();
}

// Loops until a disk is accepted, the user cancels or a step fails. With AddToExisting nobody is
// asked, so a disk that does not suit ends the run instead of being tried again.
bool TDiskSpanObj::InsertDiskProc() {
    const std::string volume = std::to_string(fVolumeNumber);
    if (!OnInsertDisk) {
        Report("OnInsertDisk", volume, kErrEventNotAssigned);
        return false;
    }
    const std::string& archive = ZipObj->ArchiveFile();
    while (true) {
        if (!AddToExisting) {
            // Preset to true, so a handler that leaves it alone cancels.
            bool cancel = true;
            OnInsertDisk(this, volume, cancel);
            if (cancel) return false;
        }
        // Without a question to ask, a disk that does not do ends the run.
        auto again = [&] { return !AddToExisting; };
        if (!ReadDrive()) {
            if (again()) continue;
            return false;
        }
        if (_FileExists(archive)) {
            fOverwriteMode = omOverwrite;
            if (!AddToExisting) {
                if (OnFileExists) {
                    OnFileExists(ZipObj, archive, 0, fOverwriteMode);
                    if (fOverwriteMode == omSkip) {
                        *pInternalCancel = true;
                        return false;
                    }
                } else {
                    Report("OnFileExists", volume, kErrEventNotAssigned);
                }
            }
            // The old file stays until the part that replaces it is complete.
        }
        // A serial number of 0 counts as unknown and turns this check off.
        if (pDiskMan->DiskSerialNo != 0 && pDiskMan->DiskSerialNo == fSerialNumber) {
            if (again()) continue;
            return false;
        }
        // Less free than total space means the disk already holds something.
        if (pDiskMan->FreeSpace < pDiskMan->TotalSpace && !ClearDiskProc()) return false;
        if (fFreeSpace >= fRequiredSpace) return OpenOutputFile();
        if (!again()) {
            Report("", volume, kErrNoDiskSpace);
            return false;
        }
    }
}

// Gives the user the chance to empty a used disk, and asks again until it has more than the
// required space. With no handler, a disk that already has that much is taken as it is.
bool TDiskSpanObj::ClearDiskProc() {
    const std::string volume = std::to_string(fVolumeNumber);
    if (OnClearDisk) {
        do {
            bool cancel = true;
            OnClearDisk(this, pDiskMan->DriveChar, fRequiredSpace, pDiskMan->FreeSpace, pDiskMan->TotalSpace,
                        cancel);
            if (cancel) return false;
            if (!ReadDrive()) return false;
        } while (fFreeSpace <= fRequiredSpace);
        return true;
    }
    if (ReadDrive() && fFreeSpace > fRequiredSpace) return true;
    Report("OnClearDisk", volume, kErrEventNotAssigned);
    return false;
}

bool TDiskSpanObj::OpenOutputFile() {
    const std::string& archive = ZipObj->ArchiveFile();
    const std::string folder = _ExtractFileDir(archive);
    int fd = -1;
    // Created in the archive's own folder, so the part takes its space from the disk it will stay
    // on. The name is reserved by creating the file, then reopened as a stream.
    fPartName = MakeTempFile(folder.empty() ? "." : folder, "." + _ExtractFileName(archive) + ".", &fd);
    if (fPartName.empty()) return false;
    ::close(fd);
    OutStream =
        std::make_unique<TFileStream32>(fPartName, fmOpenReadWrite, vsmNone, std::string{}, ZipObj->CanUac);
    if (OutStream->Handle() < 0) {
        DiscardDisk();
        return false;
    }
    fWritten = 0;
    // A label that can't be set is reported, but the run goes on.
    WriteDiskLabel();
    // Measured again now that the file exists and the label is written; the first disk's reserved
    // space has to be subtracted after this, or the new reading would undo it.
    const bool ok = ReadDrive();
    if (fVolumeNumber == 1) fFreeSpace -= LeaveSpaceOnFirstDisk;
    fSerialNumber = pDiskMan->DiskSerialNo;
    return ok;
}

bool TDiskSpanObj::WriteDiskLabel() {
    char label[32];
    // The volume number is padded to three digits, so volume 2 ends in "002".
    std::snprintf(label, sizeof label, "%s%03u", kSpanLabel, fVolumeNumber);
    return ChangeDiskLabel(label);
}

bool TDiskSpanObj::ChangeDiskLabel(const std::string& NewLabel) {
    if (pDiskMan->DiskLabel == NewLabel) return true;
    if (!platform::Drives().SetLabel(ZipObj->ArchiveFile(), NewLabel)) {
        Report(NewLabel, std::to_string(fVolumeNumber), kErrSpanLabel);
        return false;
    }
    pDiskMan->DiskLabel = NewLabel;
    return true;
}

bool TDiskSpanObj::CommitDisk() {
    if (!OutStream) return true;
    const bool flushed = OutStream->Flush();
    OutStream.reset();
    int error = 0;
    if (!flushed || !MyReplaceFile(fPartName, ZipObj->ArchiveFile(), &error)) {
        Report("", std::to_string(fVolumeNumber), error == ENOSPC ? kErrDiskFull : kErrWrite);
        DiscardDisk();
        return false;
    }
    // With the name cleared, a later DiscardDisk can't delete anything of this finished part.
    fPartName.clear();
    return true;
}

// Can be called repeatedly: with no stream and no name it does nothing.
void TDiskSpanObj::DiscardDisk() {
    OutStream.reset();
    if (!fPartName.empty()) ::unlink(fPartName.c_str());
    fPartName.clear();
}

// ---------------------------------------------------------------------------
// Writing

bool TDiskSpanObj::WriteOut(const std::uint8_t* Buf, std::int64_t Count) {
    if (!OutStream || OutStream->Write(Buf, Count) != Count) {
        Report("", std::to_string(fVolumeNumber), errno == ENOSPC ? kErrDiskFull : kErrWrite);
        return false;
    }
    // Both counters move together and only after a full write, so fWritten stays usable as the
    // offset of the next record.
    fWritten += Count;
    fFreeSpace -= Count;
    return true;
}

bool TDiskSpanObj::CopyBlock(std::int64_t Size) {
    // Copies in blocks of at most 64 KB and cuts the data wherever a disk fills up. With 100000
    // bytes to copy and 70000 free, it writes 65536 and 4464, changes the disk, and goes on with
    // the remaining 30000.
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::clamp<std::int64_t>(Size, 1, 65536)));
    while (Size > 0) {
        if (*pInternalCancel) return false;
        if (fFreeSpace <= 0) {
            if (!RequestNext()) return false;
            continue;
        }
        const std::int64_t n = std::min({Size, fFreeSpace, static_cast<std::int64_t>(buf.size())});
        if (InStream->Read(buf.data(), n) != n) {
            Report("", std::to_string(fVolumeNumber), kErrRead);
            return false;
        }
        if (!WriteOut(buf.data(), n)) return false;
        Size -= n;
    }
    return true;
}

bool TDiskSpanObj::WriteToFloppy(TMStream32*, const std::uint8_t* Buffer, std::int64_t Size) {
    // A record that fits the reserve is kept whole by moving it to a new disk; a larger one may be
    // cut.
    if (Size > fFreeSpace && Size <= kSpanReserve && !RequestNext()) return false;
    // A full disk is changed before the record's place is noted, so the noted disk is the one that
    // receives its first byte.
    if (fFreeSpace <= 0 && !RequestNext()) return false;
    if (fMarkDirectory) {
        fDirDisk = fVolumeNumber - 1;
        fDirOffset = fWritten;
        fMarkDirectory = false;
    }
    // One note per call, for the disk where the record begins, even if its tail reaches the next
    // one.
    fRecordDisks.push_back(fVolumeNumber - 1);
    fDirSize += Size;
    while (Size > 0) {
        if (fFreeSpace <= 0 && !RequestNext()) return false;
        const std::int64_t n = GetMinSize(Size);
        if (!WriteOut(Buffer, n)) return false;
        Buffer += n;
        Size -= n;
    }
    return true;
}

} // namespace kv
