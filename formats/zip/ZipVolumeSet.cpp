#include "formats/zip/ZipVolumeSet.h"

#include "engine/nbkDiskManager.h"
#include "engine/nbkGbls.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace kv {

namespace {

constexpr std::int64_t kOffsetMask = (std::int64_t{1} << TZipVolumeStream::kVolumeBits) - 1;

std::unique_ptr<TMStream32> OpenRead(const std::string& name, bool canUac) {
    auto s =
        std::make_unique<TFileStream32>(name, fmOpenRead | fmShareDenyWrite, vsmNone, std::string{}, canUac);
    if (s->Handle() < 0) return nullptr;
    return s;
}

} // namespace

// ---------------------------------------------------------------------------
// TZipVolumeStream

TZipVolumeStream::TZipVolumeStream(std::uint32_t LastDisk, std::unique_ptr<TMStream32> LastVolume,
                                   TOpenVolume Open)
    : fLastDisk(LastDisk), fOpen(std::move(Open)), fLast(std::move(LastVolume)),
      fSizes(static_cast<std::size_t>(LastDisk) + 1, -1), fRefused(fSizes.size(), false) {
    if (fLast) fSizes[LastDisk] = fLast->GetSize();
}

TMStream32* TZipVolumeStream::Volume(std::uint32_t disk) {
    if (disk > fLastDisk) return nullptr;
    if (disk == fLastDisk) return fLast.get();
    if (fCurrent && fCurrentDisk == disk) return fCurrent.get();
    // A volume refused once is not asked for again.
    if (fRefused[disk]) return nullptr;
    fCurrent.reset();
    fCurrent = fOpen ? fOpen(disk) : nullptr;
    if (!fCurrent) {
        fFailed = true;
        fRefused[disk] = true;
        return nullptr;
    }
    fCurrentDisk = disk;
    fSizes[disk] = fCurrent->GetSize();
    return fCurrent.get();
}

std::int64_t TZipVolumeStream::Read(void* buffer, std::int64_t count) {
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::int64_t done = 0;
    while (count > 0 && fPosition >= 0) {
        // The position advances by the bytes read, also across a volume's end; here it is
        // taken as the same distance into the following volumes.
        std::uint32_t disk = static_cast<std::uint32_t>(fPosition >> kVolumeBits);
        std::int64_t offset = fPosition & kOffsetMask;
        if (disk > fLastDisk) break;
        while (disk < fLastDisk) {
            if (fSizes[disk] < 0 && !Volume(disk)) return done;
            if (offset < fSizes[disk]) break;
            offset -= fSizes[disk];
            ++disk;
        }
        TMStream32* v = Volume(disk);
        if (!v) break;
        const std::int64_t left = fSizes[disk] - offset;
        if (left <= 0) break;
        const std::int64_t want = std::min(count, left);
        if (v->Seek(offset, soFromBeginning) != offset) break;
        const std::int64_t got = v->Read(out + done, want);
        if (got <= 0) break;
        done += got;
        count -= got;
        fPosition += got;
        if (got < want) break;
    }
    return done;
}

std::int64_t TZipVolumeStream::Seek(std::int64_t offset, int origin) {
    switch (origin) {
    case soFromBeginning: fPosition = offset; break;
    case soFromCurrent: fPosition += offset; break;
    case soFromEnd:
        fPosition = PositionOf(fLastDisk, std::max<std::int64_t>(fSizes[fLastDisk], 0)) + offset;
        break;
    default: return -1;
    }
    return fPosition;
}

// ---------------------------------------------------------------------------
// Volume names and openers

std::string SplitVolumeName(const std::string& LastVolume, std::uint32_t Disk, std::uint32_t LastDisk,
                            std::uint8_t Mode) {
    if (Mode != 2) {
        if (Disk == LastDisk) return LastVolume;
        return GetNextZipVolumeName(static_cast<std::int32_t>(Disk + 1), LastVolume, Mode);
    }
    // name003.zip -> the set name name.zip
    const std::string ext = _ExtractFileExt(LastVolume);
    std::string base = LastVolume.substr(0, LastVolume.size() - ext.size());
    std::size_t digits = 0;
    while (digits < base.size() && std::isdigit(static_cast<unsigned char>(base[base.size() - 1 - digits])))
        ++digits;
    if (digits < 3) return {};
    base.resize(base.size() - digits);
    return GetNextZipVolumeName(static_cast<std::int32_t>(Disk + 1), base + ext, 2);
}

TZipVolumeStream::TOpenVolume SplitSetOpener(TZipCommon& Owner, std::uint32_t LastDisk) {
    auto mode = std::make_shared<int>(-1);
    return [&Owner, LastDisk, mode](std::uint32_t disk) -> std::unique_ptr<TMStream32> {
        const std::string& last = Owner.ArchiveFile();
        if (*mode < 0) {
            for (int m : {static_cast<int>(Owner.SpanMode), 1, 0, 2}) {
                if (m > 2) continue;
                const std::string first = SplitVolumeName(last, 0, LastDisk, static_cast<std::uint8_t>(m));
                if (!first.empty() && _FileExists(first)) {
                    *mode = m;
                    break;
                }
            }
        }
        const std::uint8_t use = static_cast<std::uint8_t>(*mode >= 0 ? *mode : Owner.SpanMode);
        std::string name = SplitVolumeName(last, disk, LastDisk, use);
        const std::int32_t id = static_cast<std::int32_t>(disk + 1);
        if (name.empty() || !_FileExists(name)) {
            if (!Owner.OnNextVolume) {
                Owner.RaiseErrorStr(last, "OnNextVolume", name, kErrEventNotAssigned);
                return nullptr;
            }
            while (true) {
                bool cancel = false;
                Owner.OnNextVolume(&Owner, name, id, _FileExists(name), cancel);
                if (cancel) {
                    Owner.SetCancel(true);
                    return nullptr;
                }
                if (!name.empty() && _FileExists(name)) break;
            }
        }
        Owner.VolumeName = name;
        auto s = OpenRead(name, Owner.CanUac);
        if (!s) Owner.RaiseErrorStr(last, "", name, kErrOpen);
        return s;
    };
}

TZipVolumeStream::TOpenVolume SpannedSetOpener(TZipCommon& Owner, std::uint32_t LastDisk) {
    return [&Owner, LastDisk](std::uint32_t disk) -> std::unique_ptr<TMStream32> {
        const std::string& file = Owner.ArchiveFile();
        const std::uint16_t wanted = static_cast<std::uint16_t>(disk + 1);
        TRaiseError report = [&Owner](const std::string& FileName, const std::string& Ext,
                                      const std::string& Vol,
                                      std::int32_t Code) { Owner.RaiseErrorStr(FileName, Ext, Vol, Code); };
        auto inserted = [&] {
            TDiskManager& dm = Owner.DiskManager();
            return dm.GetDriveInfo(file, Owner.OnDiskInDrvErr, Owner.OnDiskWriteProtectErr, report, report) &&
                   dm.ZipVolNum == wanted && _FileExists(file);
        };
        const char* event = disk == 0          ? "OnGetZipFirstDisk"
                            : disk == LastDisk ? "OnGetZipLastDisk"
                                               : "OnGetZipNextDisk";
        while (!inserted()) {
            bool cancel = true;
            if (disk == 0 && Owner.OnGetZipFirstDisk) {
                Owner.OnGetZipFirstDisk(&Owner, cancel);
            } else if (disk == LastDisk && disk != 0 && Owner.OnGetZipLastDisk) {
                Owner.OnGetZipLastDisk(&Owner, cancel);
            } else if (disk != 0 && disk != LastDisk && Owner.OnGetZipNextDisk) {
                Owner.OnGetZipNextDisk(&Owner, std::to_string(wanted), cancel);
            } else {
                Owner.RaiseErrorStr(file, event, std::to_string(wanted), kErrEventNotAssigned);
                return nullptr;
            }
            if (cancel) {
                *Owner.pCancel = true;
                return nullptr;
            }
        }
        Owner.VolumeName = std::to_string(wanted);
        auto s = OpenRead(file, Owner.CanUac);
        if (!s) Owner.RaiseErrorStr(file, "", Owner.VolumeName, kErrOpen);
        return s;
    };
}

std::unique_ptr<TZipVolumeStream> OpenZipVolumeSet(TZipCommon& Owner, std::int64_t& DirectoryPosition) {
    DirectoryPosition = -1;
    // The set's last disk and where its directory begins, from the end records recognition
    // read on the last volume.
    const TZipEndInfo& ends = Owner.EndRecords;
    if (!ends.Found()) return nullptr;
    const std::uint32_t lastDisk = ends.ThisDisk;
    const std::uint32_t dirDisk = ends.DirDisk;
    const std::int64_t dirOffset = ends.DirOffset64();
    if (lastDisk == 0 || dirDisk > lastDisk || lastDisk > 0xFFFF || dirOffset < 0 ||
        dirOffset > ((std::int64_t{1} << TZipVolumeStream::kVolumeBits) - 1))
        return nullptr;
    auto last = OpenRead(Owner.ArchiveFile(), Owner.CanUac);
    if (!last) {
        Owner.RaiseErrorStr(Owner.ArchiveFile(), "", Owner.ArchiveFile(), kErrOpen);
        return nullptr;
    }
    auto opener =
        Owner.ArcType() == atZipDS ? SpannedSetOpener(Owner, lastDisk) : SplitSetOpener(Owner, lastDisk);
    DirectoryPosition = TZipVolumeStream::PositionOf(dirDisk, dirOffset);
    return std::make_unique<TZipVolumeStream>(lastDisk, std::move(last), std::move(opener));
}

} // namespace kv
