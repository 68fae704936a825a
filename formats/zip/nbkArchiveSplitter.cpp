#include "formats/zip/nbkArchiveSplitter.h"

#include "engine/myfiles.h"
#include "engine/nbkBytes.h"
#include "engine/nbkDiskManager.h"
#include "engine/nbkGbls.h"
#include "formats/zip/nbkZipDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace kv {

namespace {

constexpr std::int64_t kMinVolumeSize = 65536;
constexpr std::int64_t kMax32 = kZipMarker32;
constexpr std::size_t kEndTail = TEnd::kSize;
constexpr std::size_t kEndTail64 = TWZip_END64::kSize + TWZipLocator::kSize + TEnd::kSize;

// The raised form of a report: the caller's catch ends the run.
struct ESplitFailed {};

std::string Grouped(std::int64_t value) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return value < 0 ? "-" + out : out;
}

bool SameTextAscii(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A file that begins with one of the ZIP record signatures (plain or in the engine's own
// forms), or with the split-set marker.
bool StartsWithZipSignature(const std::string& name) {
    TFileStream32 f(name, fmOpenRead);
    unsigned char w[4];
    if (f.Handle() < 0 || f.Read(w, 4) != 4) return false;
    const std::uint32_t sig = GetLE32(w);
    bool enc;
    return sig == kDataDescriptorSig || TRegisterNorbeck::VerSig(sig, htLocal, enc) != htNone ||
           TRegisterNorbeck::VerSig(sig, htCentral, enc) != htNone ||
           TRegisterNorbeck::VerSig(sig, htEnding, enc) != htNone || sig == kEnd64Sig;
}

std::int64_t ReadAt(TMStream32& s, std::int64_t pos, void* buf, std::int64_t count) {
    if (pos < 0 || s.Seek(pos, soFromBeginning) != pos) return 0;
    return s.Read(buf, count);
}

} // namespace

std::int64_t KBytesToBytes(std::int64_t kb) {
    return kb * 1024;
}
std::int64_t MBytesToBytes(std::int64_t mb) {
    return mb * 1024000;
}

TArchiveSplitter::TArchiveSplitter() {
    ConfirmOverwrites = true;
    fVolumeSizeNames = {"1.0mb",         "1.2mb floppy", "1.44mb floppy", "2.88mb floppy", "100mb ZipDisk",
                        "250mb ZipDisk", "650mb CD-Rom", "700mb CD-Rom",  "4gb DVD",       "Other Size"};
}

void TArchiveSplitter::SetArchiveFile(const std::string& name) {
    EndZipHeader64 = TNorbeck_End64{};
    TZipCommon::SetArchiveFile(name);
}

void TArchiveSplitter::SetPartType(TPartType value) {
    fPartType = value;
}

void TArchiveSplitter::SetPartSize(std::int64_t value) {
    fPartSize = fPartType == ptOtherSize ? value : GetVolumeSizeInBytes(fPartType);
}

std::int64_t TArchiveSplitter::GetVolumeSizeInBytes(TPartType PartType) const {
    std::int64_t size = 0;
    switch (PartType) {
    case pt1mb: size = 1024000; break;
    case ptFloppy_120mb: size = 1213952; break;
    case ptFloppy_144mb: size = 1457664; break;
    case ptFloppy_288mb: size = 2915328; break;
    case ptZipDisk_100mb: size = 102400000; break;
    case ptZipDisk_250mb: size = 256000000; break;
    case ptCDRom_650mb: size = 665600000; break;
    case ptCDRom_700mb: size = 716800000; break;
    case ptDVD_4700mb: size = 4698000000; break;
    case ptOtherSize: {
        const std::int64_t unit = fCustomSizeType == stKB ? 1024 : fCustomSizeType == stMB ? 1024000 : 1;
        size = fPartSize * unit;
        if (size < kMinVolumeSize) size = 0;
        break;
    }
    default: size = 0;
    }
    if ((size == 0 || size >= FLOF) && IsArchiveSplitterSupported(fArcType)) size = FLOF;
    return size;
}

bool TArchiveSplitter::TestVolumeSize(TPartType PartType) const {
    const std::int64_t size = GetVolumeSizeInBytes(PartType);
    return size > 0 && size < FLOF;
}

std::uint32_t TArchiveSplitter::GetNumberOfVolumes() const {
    if (!IsArchiveSplitterSupported(fArcType) || !TestVolumeSize(fPartType)) return 0;
    return static_cast<std::uint32_t>(FLOF / GetVolumeSizeInBytes(fPartType));
}

std::string TArchiveSplitter::GetSizeOfArchiveStr() const {
    return Grouped(GetSizeOfArchive());
}
std::string TArchiveSplitter::GetVolumeSizeInBytesStr() {
    return Grouped(GetVolumeSizeInBytes(fPartType));
}
std::string TArchiveSplitter::GetNumberOfVolumesStr() const {
    return Grouped(GetNumberOfVolumes());
}

bool TArchiveSplitter::VerifyChunkSize() {
    if (IsArchiveSplitterSupported(fArcType) && CalculatedSize >= 100) return true;
    RaiseErrorStr(fArchiveFile, "", "", kErrArcTypeForOperation);
    return false;
}

// ---------------------------------------------------------------------------

bool TArchiveSplitter::Activate() {
    if (fWorking) return false;
    fWorking = true;
    const bool timed = static_cast<bool>(OnElapsedTime);
    if (timed) ZipTimer.Start();
    fCreatedVolumes.clear();
    bool ok = false;
    try {
        ok = Run();
    } catch (const E_RAISE&) {
    } catch (const ESplitFailed&) {
    } catch (const std::exception&) {
        RaiseErrorStr(fArchiveFile, "", SplitArchiveFile, kErrWrite);
    }
    if (!ok) DiscardVolumes();
    fVolumes.clear();
    if (timed) {
        ZipTimer.Stop();
        OnElapsedTime(this, ZipTimer.ElapsedTime);
    }
    fWorking = false;
    if (OnEnd) OnEnd(this, static_cast<std::uint32_t>(fCreatedVolumes.size()));
    return ok;
}

bool TArchiveSplitter::Run() {
    *pCancel = false;
    if (fArchiveFile.empty() || !IsArchiveSplitterSupported(fArcType)) {
        RaiseErrorStr(fArchiveFile, "", "", kErrArcTypeForOperation);
        return false;
    }
    if (SplitArchiveFile.empty()) {
        RaiseErrorStr(fArchiveFile, "", "", kErrNothingSelected);
        return false;
    }
    if (SameTextAscii(SplitArchiveFile, fArchiveFile)) {
        RaiseErrorStr(fArchiveFile, "", SplitArchiveFile, kErrSameNames);
        return false;
    }
    if (SpanMode > 2) {
        RaiseErrorStr(SplitArchiveFile, "", "", kErrInvalidFileName);
        return false;
    }
    CalculatedSize = GetVolumeSizeInBytes(fPartType);
    if (CalculatedSize < kMinVolumeSize) {
        RaiseErrorStr(fArchiveFile, "", "", kErrSizeTooSmall);
        return false;
    }
    if (CalculatedSize >= FLOF) {
        RaiseErrorStr(fArchiveFile, "", "", kErrNothingSelected);
        return false;
    }
    if (!VerifyChunkSize()) return false;
    if (_FileExists(SplitArchiveFile) && !fTargetDecided) {
        if (!OnFileExists) {
            RaiseErrorStr(SplitArchiveFile, "OnFileExists", "", kErrEventNotAssigned);
            return false;
        }
        bool overwrite = false;
        OnFileExists(this, SplitArchiveFile, overwrite);
        if (!overwrite) {
            RaiseErrorStr(SplitArchiveFile, "", "", kErrUserCanceled);
            return false;
        }
    }
    TotalVolumes = GetNumberOfVolumes();
    TFileStream32 in(fArchiveFile, fmOpenRead | fmShareDenyWrite);
    if (in.Handle() < 0) {
        RaiseErrorStr(fArchiveFile, "", "", kErrOpen);
        return false;
    }
    const std::int64_t length = in.GetSize();
    if (OnBegin) OnBegin(this);

    auto corrupt = [&](const std::string& name) {
        RaiseErrorStr(fArchiveFile, name, "", kErrBadFileHeader);
        throw ESplitFailed{};
    };

    // The directory as the directory unit places it from the end records recognition read.
    TReadAheadStream exact(in, 0);
    auto localSource = [&exact](std::int64_t at, std::int64_t count) { return exact.At(at, count); };
    const TZipDirectory place = ZipLocateDirectory(EndRecords, localSource, length, HeaderForms());
    if (place.State == TZipDirectory::zdDamaged) corrupt(place.Fault);
    if (!place.Found() || place.Start == place.End) corrupt("directory");
    // Bytes in front of the archive that its stored offsets do not count.
    const std::int64_t shift = place.Shift;
    const std::int64_t dirSize = place.End - place.Start;
    std::vector<std::uint8_t> dir(static_cast<std::size_t>(dirSize));
    if (ReadAt(in, place.Start, dir.data(), dirSize) != dirSize) corrupt("");

    const TZipHeaderForms localForms = HeaderForms();
    OpenVolume();
    std::vector<std::uint8_t> newDir;
    std::vector<std::size_t> recordStarts;
    std::vector<std::uint8_t> buf;
    TZipDirectoryReader cursor(
        [&dir, &place](std::int64_t at, std::int64_t count) -> const unsigned char* {
            const std::int64_t from = at - place.Start;
            return from >= 0 && count >= 0 && count <= place.End - at ? dir.data() + from : nullptr;
        },
        place, HeaderForms());
    TZipCentralEntry entry;
    while (!*pCancel) {
        const TZipCentralCursor::TStep step = cursor.Next(entry);
        if (step == TZipCentralCursor::csEnd) break;
        if (step == TZipCentralCursor::csTruncated || entry.CommentCut) corrupt("record");
        TCentral c = entry.Header;
        std::string name = entry.Name;
        const bool centralEnc = entry.Encrypted;
        const std::size_t e = c.ZC.ExtraFieldLen, k = c.CommentLen;
        const std::uint8_t* extra = entry.Extra;
        const std::uint8_t* comment = extra + e;
        unsigned char hdr[TCentral::kSize];

        // Sizes and offset, with the Zip64 values and the engine's high words.
        const TZipWideValues& wide = entry.Values;
        if (!wide.Complete) corrupt(name);
        const std::int64_t usize = wide.UnpackedSize, csize = wide.PackedSize, offset = wide.Offset;
        const bool hadZip64 = wide.Zip64Field || wide.HighWords;
        if (usize < 0 || csize < 0 || offset < 0) corrupt(name);

        // The local header; an entry without one at its offset is left out of the set.
        const std::int64_t localPos = offset + shift;
        TZipLocalEntry l;
        if (ZipReadLocal(localSource, localPos, length, localForms, l, true) == lsNone) continue;
        const std::int64_t localLen = l.HeadLen();
        const std::int64_t dataPos = l.DataAt;
        if (dataPos + csize > length) corrupt(name);
        buf.resize(static_cast<std::size_t>(localLen));
        if (ReadAt(in, localPos, buf.data(), localLen) != localLen) corrupt(name);
        TZipExtraField field;
        const bool localZip64 = ZipFindExtraField(buf.data() + TLocal::kSize + l.Header.ZC.FileNameLen,
                                                  l.Header.ZC.ExtraFieldLen, kZipExtraZip64, field);

        // A data descriptor follows the data of an entry with flag bit 3: the form whose CRC
        // and sizes agree with the central record, else the usual one.
        std::int64_t descriptor = 0;
        if (c.ZC.BitFlag & kZipFlagDescriptor) {
            unsigned char d[24] = {};
            const std::int64_t got = ReadAt(in, dataPos + csize, d, sizeof d);
            descriptor = ZipDescriptorSize(d, got, c.ZC.CRC32, csize, usize, localZip64);
        }

        // Local header, name and extra fields whole in one volume; the data flows on.
        KeepWhole(localLen);
        const std::int64_t newOffset = fVolumes.back().Written;
        const std::uint16_t disk = static_cast<std::uint16_t>(fVolumes.size() - 1);
        WriteCurrent(buf.data(), localLen);
        if (in.Seek(dataPos, soFromBeginning) != dataPos) corrupt(name);
        CopyFilling(in, csize + descriptor);

        // The new central record. A Zip64 form is rebuilt at the head of the extra area
        // with exactly the values the header leaves to it; the other fields follow intact.
        std::vector<std::uint8_t> newExtra;
        const bool zip64 = hadZip64 || usize >= kMax32 || csize >= kMax32 || newOffset >= kMax32;
        if (zip64) {
            const bool bigOffset = newOffset >= kMax32;
            c.ZC.UnpackedSize = kZipMarker32;
            c.ZC.PackedSize = kZipMarker32;
            c.RelativeOffsetOfLocalHeader = bigOffset ? kZipMarker32 : static_cast<std::uint32_t>(newOffset);
            AppendLE16(newExtra, kZipExtraZip64);
            AppendLE16(newExtra, bigOffset ? 24 : 16);
            AppendLE64(newExtra, static_cast<std::uint64_t>(usize));
            AppendLE64(newExtra, static_cast<std::uint64_t>(csize));
            if (bigOffset) AppendLE64(newExtra, static_cast<std::uint64_t>(newOffset));
            TZipExtraFieldIterator fields(extra, e);
            while (fields.Next(field))
                if (field.Id != kZipExtraZip64 && field.Id != kZipExtraHighWords)
                    newExtra.insert(newExtra.end(), extra + field.At,
                                    extra + field.At + TExtendedFieldHdr::kSize + field.Size);
            newExtra.insert(newExtra.end(), extra + fields.Rest(), extra + e);
            if (c.MinVerNum < 45) c.MinVerNum = 45;
        } else {
            c.RelativeOffsetOfLocalHeader = static_cast<std::uint32_t>(newOffset);
            newExtra.assign(extra, extra + e);
        }
        if (newExtra.size() > 0xFFFF) corrupt(name);
        c.ZC.ExtraFieldLen = static_cast<std::uint16_t>(newExtra.size());
        c.DiskNumberStart = disk;
        c.Write(hdr);
        if (centralEnc) {
            EncodeHeader(hdr, sizeof hdr, htCentral);
            EncodeFilename(name.data(), name.size());
        }
        recordStarts.push_back(newDir.size());
        newDir.insert(newDir.end(), hdr, hdr + sizeof hdr);
        newDir.insert(newDir.end(), name.begin(), name.end());
        newDir.insert(newDir.end(), newExtra.begin(), newExtra.end());
        newDir.insert(newDir.end(), comment, comment + k);
    }
    if (*pCancel) {
        RaiseErrorStr(fArchiveFile, "", "", kErrUserCanceled);
        return false;
    }

    // The directory: moved to a new volume when it and the end records do not fit into
    // this one. Like local headers, no central record and no end record is cut between
    // volumes (readers of split sets rely on that).
    const std::uint64_t entries = recordStarts.size();
    const std::int64_t newDirSize = static_cast<std::int64_t>(newDir.size());
    bool end64 = place.Ends.Wide64() || entries >= 0xFFFF || newDirSize >= kMax32;
    KeepWhole(newDirSize + static_cast<std::int64_t>(end64 ? kEndTail64 : kEndTail));
    if (fVolumes.back().Written >= kMax32) end64 = true;
    const std::uint32_t dirDisk = static_cast<std::uint32_t>(fVolumes.size() - 1);
    const std::int64_t dirOffset = fVolumes.back().Written;
    std::vector<std::uint32_t> recordDisk(recordStarts.size());
    for (std::size_t i = 0; i < recordStarts.size(); ++i) {
        const std::size_t end = i + 1 < recordStarts.size() ? recordStarts[i + 1] : newDir.size();
        KeepWhole(static_cast<std::int64_t>(end - recordStarts[i]));
        recordDisk[i] = static_cast<std::uint32_t>(fVolumes.size() - 1);
        WriteCurrent(newDir.data() + recordStarts[i], static_cast<std::int64_t>(end - recordStarts[i]));
    }
    KeepWhole(static_cast<std::int64_t>(end64 ? kEndTail64 : kEndTail));
    const std::uint32_t lastDisk = static_cast<std::uint32_t>(fVolumes.size() - 1);
    const std::uint64_t onLastDisk =
        static_cast<std::uint64_t>(std::count(recordDisk.begin(), recordDisk.end(), lastDisk));
    std::vector<std::uint8_t> tail;
    if (end64) {
        const std::int64_t end64Offset = fVolumes.back().Written;
        TWZip_END64 z;
        z.NumberOfThisDisk = lastDisk;
        z.DiskWithStartOfCentral = dirDisk;
        z.EntriesInCentralDirThisDisk = onLastDisk;
        z.EntriesInCentralDirTotal = entries;
        z.SizeOfCentralDir = static_cast<std::uint64_t>(newDirSize);
        z.RelativeOffsetOfCentralHeader = static_cast<std::uint64_t>(dirOffset);
        TWZipLocator loc;
        loc.DiskWithStartOfCentral = lastDisk;
        loc.RelativeOffsetOfCentralHeader = static_cast<std::uint64_t>(end64Offset);
        loc.TotalNumberOfDisks = lastDisk + 1;
        tail.resize(TWZip_END64::kSize + TWZipLocator::kSize);
        z.Write(tail.data());
        loc.Write(tail.data() + TWZip_END64::kSize);
    }
    TEnd end;
    end.ZE.NumberOfThisDisk = static_cast<std::uint16_t>(lastDisk);
    end.ZE.DiskWithStartOfCentral = static_cast<std::uint16_t>(dirDisk);
    end.ZE.EntriesOnDisk = static_cast<std::uint16_t>(std::min<std::uint64_t>(onLastDisk, 0xFFFF));
    end.ZE.TotalEntries = static_cast<std::uint16_t>(std::min<std::uint64_t>(entries, 0xFFFF));
    end.ZE.SizeOfCentralDir = static_cast<std::uint32_t>(std::min<std::int64_t>(newDirSize, kMax32));
    end.CentralDirOffset = static_cast<std::uint32_t>(std::min<std::int64_t>(dirOffset, kMax32));
    end.CommentLen = 0;
    const std::size_t at = tail.size();
    tail.resize(at + TEnd::kSize);
    end.Write(tail.data() + at);
    WriteCurrent(tail.data(), static_cast<std::int64_t>(tail.size()));
    return Commit();
}

bool TArchiveSplitter::WriteFromTemporary(const std::string& TempArchive, const std::string& Target) {
    SetArchiveFile(TempArchive);
    SplitArchiveFile = Target;
    fCreatedVolumes.clear();
    if (fPartType == ptNoSplit || !TestVolumeSize(fPartType)) {
        int error = 0;
        if (!MyReplaceFile(TempArchive, Target, &error)) {
            RaiseErrorStr(Target, "", Target, error == ENOSPC ? kErrDiskFull : kErrWrite);
            return false;
        }
        fCreatedVolumes.push_back(Target);
        DeleteStaleVolumes(2);
        return true;
    }
    fTargetDecided = true;
    const bool ok = Activate();
    fTargetDecided = false;
    return ok;
}

// ---------------------------------------------------------------------------
// Volumes

void TArchiveSplitter::OpenVolume() {
    const std::int32_t index = static_cast<std::int32_t>(fVolumes.size()) + 1;
    if (index > kMaxVolumes) {
        RaiseErrorStr(fArchiveFile, "", SplitArchiveFile, kErrMaxVolumes);
        throw ESplitFailed{};
    }
    if (OnProgress) {
        const std::uint8_t pct =
            TotalVolumes
                ? static_cast<std::uint8_t>(std::min<std::uint32_t>(100, (index - 1) * 100 / TotalVolumes))
                : 0;
        OnProgress(this, pct, pct);
    }
    Application_ProcessMessages();
    if (!fVolumes.empty() && fVolumes.back().Stream) fVolumes.back().Stream->Flush();
    TVolume v;
    const std::string folder = _ExtractFileDir(SplitArchiveFile);
    int fd = -1;
    v.TempName =
        MakeTempFile(folder.empty() ? "." : folder, "." + _ExtractFileName(SplitArchiveFile) + ".", &fd);
    if (v.TempName.empty()) {
        RaiseErrorStr(fArchiveFile, "", std::to_string(index), kErrOpen);
        throw ESplitFailed{};
    }
    ::close(fd);
    v.Stream = std::make_unique<TFileStream32>(v.TempName, fmOpenReadWrite, vsmNone, std::string{}, CanUac);
    fVolumes.push_back(std::move(v));
    if (fVolumes.back().Stream->Handle() < 0) {
        RaiseErrorStr(fArchiveFile, "", std::to_string(index), kErrOpen);
        throw ESplitFailed{};
    }
    if (index == 1) {
        unsigned char marker[4];
        PutLE32(marker, kDataDescriptorSig);
        WriteCurrent(marker, 4);
    }
}

void TArchiveSplitter::WriteCurrent(const std::uint8_t* Buf, std::int64_t Count) {
    TVolume& v = fVolumes.back();
    if (Count > 0 && v.Stream->Write(Buf, Count) != Count) {
        RaiseErrorStr(fArchiveFile, "", std::to_string(fVolumes.size()),
                      errno == ENOSPC ? kErrDiskFull : kErrWrite);
        throw ESplitFailed{};
    }
    v.Written += Count;
}

void TArchiveSplitter::KeepWhole(std::int64_t Count) {
    const TVolume& v = fVolumes.back();
    const std::int64_t empty = fVolumes.size() == 1 ? 4 : 0;
    if (v.Written > empty && v.Written + Count > CalculatedSize) OpenVolume();
}

void TArchiveSplitter::WriteFilling(const std::uint8_t* Buf, std::int64_t Count) {
    while (Count > 0) {
        if (fVolumes.back().Written >= CalculatedSize) OpenVolume();
        const std::int64_t n = std::min(Count, CalculatedSize - fVolumes.back().Written);
        WriteCurrent(Buf, n);
        Buf += n;
        Count -= n;
    }
}

void TArchiveSplitter::CopyFilling(TMStream32& In, std::int64_t Count) {
    std::vector<std::uint8_t> block(
        static_cast<std::size_t>(std::min<std::int64_t>(kStreamCopyChunk, std::max<std::int64_t>(Count, 1))));
    while (Count > 0) {
        if (*pCancel) {
            RaiseErrorStr(fArchiveFile, "", "", kErrUserCanceled);
            throw ESplitFailed{};
        }
        const std::int64_t n = std::min<std::int64_t>(Count, static_cast<std::int64_t>(block.size()));
        if (In.Read(block.data(), n) != n) {
            RaiseErrorStr(fArchiveFile, "", "", kErrRead);
            throw ESplitFailed{};
        }
        WriteFilling(block.data(), n);
        Count -= n;
        Application_ProcessMessages();
    }
}

std::string TArchiveSplitter::FinalName(std::size_t VolumeIndex, std::size_t VolumeCount) const {
    if (VolumeIndex + 1 == VolumeCount && SpanMode != 2) return SplitArchiveFile;
    return GetNextZipVolumeName(static_cast<std::int32_t>(VolumeIndex + 1), SplitArchiveFile, SpanMode);
}

bool TArchiveSplitter::Commit() {
    for (TVolume& v : fVolumes) {
        if (!v.Stream->Flush()) {
            RaiseErrorStr(fArchiveFile, "", v.TempName, kErrWrite);
            return false;
        }
        v.Stream.reset();
    }
    // The volume with the set's own name goes last, once every other one is in place.
    const std::size_t count = fVolumes.size();
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = FinalName(i, count);
        int error = 0;
        if (!MyReplaceFile(fVolumes[i].TempName, name, &error)) {
            RaiseErrorStr(fArchiveFile, "", name, error == ENOSPC ? kErrDiskFull : kErrWrite);
            return false;
        }
        fVolumes[i].TempName.clear();
        fCreatedVolumes.push_back(name);
    }
    for (std::size_t i = 0; i < count; ++i)
        if (OnSplitNewVolume) OnSplitNewVolume(this, static_cast<std::int32_t>(i + 1), fCreatedVolumes[i]);
    DeleteStaleVolumes(static_cast<std::int32_t>(SpanMode == 2 ? count + 1 : count));
    return true;
}

void TArchiveSplitter::DiscardVolumes() {
    for (TVolume& v : fVolumes) {
        v.Stream.reset();
        if (!v.TempName.empty()) ::unlink(v.TempName.c_str());
        v.TempName.clear();
    }
}

void TArchiveSplitter::DeleteStaleVolumes(std::int32_t FirstIndex) {
    for (std::int32_t i = FirstIndex; i <= kMaxVolumes; ++i) {
        const std::string name = GetNextZipVolumeName(i, SplitArchiveFile, SpanMode);
        if (name.empty() || !_FileExists(name)) break;
        // A file of the pattern that is no piece of a ZIP set is not ours to remove.
        if (!StartsWithZipSignature(name)) continue;
        bool toTrash = true;
        if (OnSplitDeleteVolume) {
            toTrash = false;
            OnSplitDeleteVolume(this, name, toTrash);
        }
        if (toTrash)
            MoveToTrash(name);
        else
            MyDeleteFile(name);
    }
}

// ---------------------------------------------------------------------------
// TZipSplitter

TZipSplitter::TZipSplitter() {
    ConfirmOverwrites = true;
    fSplitter.ConfirmOverwrites = true;
    fSplitter.SetPartType(ptNoSplit);
    fSplitter.SetPartSize(65536);
    fSplitter.SetCustomSizeType(stBytes);
    SpanMode = 1;
    TStringList names = fSplitter.GetVolumeSizeNames();
    names.push_back("No split");
    fSplitter.SetVolumeSizeNames(names);
    fArcType = atZipMV;
}

void TZipSplitter::SetArcType(TArcType) {
    fArcType = atZipMV;
    if (!fArchiveFile.empty() && _ExtractFileExt(fArchiveFile).empty()) fArchiveFile += DefaultExt();
}

void TZipSplitter::SetArchiveFile(const std::string& name) {
    TZip::SetArchiveFile(name);
    fArcType = atZipMV;
    struct stat st {};
    const std::int64_t length = ::stat(fArchiveFile.c_str(), &st) == 0 ? st.st_size : 0;
    FLOF = length;
    fSplitter.FLOF = length;
}

std::int32_t TZipSplitter::Compress() {
    fSplitter.OnError = OnError;
    fSplitter.OnProgress = OnSplitProgress;
    fSplitter.OnSplitNewVolume = OnSplitNewVolume;
    fSplitter.OnSplitDeleteVolume = OnSplitDeleteVolume;
    fSplitter.OnEnd = OnSplitEnd;
    OnTmpFileMoveBegin = OnSplitBegin;
    OnTmpFileProgress = OnSplitProgress;
    fSplitter.pCancel = pCancel;
    return TZip::Compress();
}

void TZipSplitter::TmpFileMoveBegin(const std::string& Archive, bool& Cancel,
                                    const std::string& TempFileName) {
    fSplitter.SetArchiveFile(TempFileName);
    fSplitter.SpanMode = SpanMode;
    fSplitter.StreamType = StreamType;
    FLOF = fSplitter.GetSizeOfArchive();
    if (FLOF > 65536) TZip::TmpFileMoveBegin(Archive, Cancel, TempFileName);
    if (!Cancel && !fSplitter.TestVolumeSize(fSplitter.GetPartType())) fSplitter.SetPartType(ptNoSplit);
}

bool TZipSplitter::TmpFileMoveFile(const std::string& ToFileName, bool, const std::string& FromFileName) {
    return fSplitter.WriteFromTemporary(FromFileName, ToFileName);
}

} // namespace kv
