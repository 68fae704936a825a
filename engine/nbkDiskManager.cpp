#include "engine/nbkDiskManager.h"
#include "platform/Utf8Text.h"

#include "engine/nbkBytes.h"
#include "engine/nbkFormatHooks.h"
#include "engine/nbkGbls.h"
#include "engine/nbkStreams.h"
#include "engine/nbkregister.h"
#include "platform/Drives.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kv {

namespace {

std::string Digits(std::int32_t value, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*d", width, value);
    return buf;
}

bool Exists(const std::string& name) {
    return _FileExists(name);
}

bool SameTextAscii(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

TnbkDriveType ToDriveType(platform::TDriveKind kind) {
    switch (kind) {
    case platform::TDriveKind::NoDrive: return dtNoDrive;
    case platform::TDriveKind::Removable: return dtRemovable;
    case platform::TDriveKind::Fixed: return dtFixed;
    case platform::TDriveKind::Network: return dtNetwork;
    case platform::TDriveKind::CDROM: return dtCDROM;
    case platform::TDriveKind::Ram: return dtRam;
    default: return dtUnknown;
    }
}

std::unique_ptr<TMStream32> OpenForReading(const std::string& name, bool canUac) {
    auto s =
        std::make_unique<TFileStream32>(name, fmOpenRead | fmShareDenyWrite, vsmNone, std::string{}, canUac);
    if (s->Handle() < 0) return nullptr;
    return s;
}

} // namespace

// ---------------------------------------------------------------------------
// Naming

std::string GetNextZipVolumeName(std::int32_t Index, const std::string& FileName, std::uint8_t SpanMode) {
    const bool zipx = FileName.find(".zipx") != std::string::npos;
    switch (SpanMode) {
    case 0: return _ChangeFileExt(FileName, (zipx ? ".zipx.zx" : ".zip.z") + Digits(Index, 2));
    case 1: return _ChangeFileExt(FileName, (zipx ? ".zx" : ".z") + Digits(Index, 2));
    case 2: return _ChangeFileExt(FileName, Digits(Index, 3) + (zipx ? ".zipx" : ".zip"));
    default: return {};
    }
}

std::string GetNextVolName(const std::string& Name, std::int32_t Number, TNextVolumeName Mode,
                           bool /*VolumeLongFilenames*/) {
    if (Number < 0 || Number > kMaxVolumes || Name.empty()) return {};
    const std::string digits = std::to_string(Number);
    const std::string ext = _ExtractFileExt(Name); // with its dot
    const std::string base = Name.substr(0, Name.size() - ext.size());
    auto replaceTail = [&](const std::string& text, std::size_t keepAtLeast) {
        const std::size_t keep =
            text.size() > digits.size() + keepAtLeast ? text.size() - digits.size() : keepAtLeast;
        return text.substr(0, std::min(keep, text.size())) + digits;
    };
    if (Mode == nvChangeExt) return base + replaceTail(ext.empty() ? "." : ext, 1);
    // Only the file-name part is shortened, never its folder.
    const std::size_t slash = base.find_last_of('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    return base.substr(0, nameStart) + replaceTail(base.substr(nameStart), 0) + ext;
}

std::uint16_t ZipDiskLabelToNum(const std::string& Label) {
    const std::size_t at = Label.rfind(kSpanLabel);
    if (at == std::string::npos) return 0;
    const std::string number = Label.substr(at + std::strlen(kSpanLabel));
    if (number.empty() || number.size() > 5) return 0;
    std::uint32_t value = 0;
    for (char c : number) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value > 0xFFFF ? 0 : static_cast<std::uint16_t>(value);
}

char32_t VolumeBeginChar(TArcType ArcType, const std::string& ArchiveName) {
    const TEngineFormat* format = EngineFormatFor(ArcType);
    if (!format || !format->VolumeLetter) return U'0';
    char c = format->VolumeLetter;
    const std::string ext = _ExtractFileExt(ArchiveName);
    if (ext.size() > 1 && std::isupper(static_cast<unsigned char>(ext[1])))
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return static_cast<char32_t>(c);
}

TDiskManager& TZipCommon::DiskManager() {
    if (!fDiskManager) fDiskManager = std::make_shared<TDiskManager>();
    return *fDiskManager;
}

std::string TZipCommon::GetNextVolumeExt(std::int32_t VolNum) const {
    if (VolNum >= 100) return "." + std::to_string(VolNum);
    std::string ext = ".";
    AppendUtf8(ext, fVolBegChar ? fVolBegChar : U'0');
    return ext + Digits(VolNum, 2);
}

std::string TZipCommon::GetNextVolumeName(const std::string& FileName, std::int32_t VolNum) {
    if (FileName.empty() || VolNum < 0) return {};
    return _ChangeFileExt(FileName, GetNextVolumeExt(VolNum));
}

std::string TZipCommon::GetNextVolumeName(const std::string& FileName, std::int32_t& VolNum,
                                          std::uint8_t Mode, bool GetOrigName, std::int32_t LastVolumeInSet) {
    ++VolNum;
    if (GetOrigName && VolNum >= LastVolumeInSet && Mode != 2) return FileName;
    return GetNextZipVolumeName(VolNum, FileName, Mode);
}

void TZipCommon::InitializeVolumeSet(const std::string& archive, TArcType type, std::int32_t& volNum,
                                     char32_t& volBegChar) {
    volNum = 0;
    volBegChar = VolumeBeginChar(type, archive);
    // A self-extractor's volumes are numbered like those of the plain archive.
    const TEngineFormat* format = EngineFormatFor(type);
    const bool numbered = format && format->VolumeLetter;
    if (!numbered || archive.empty()) return;
    std::string ext = _ExtractFileExt(archive);
    ext = ext.empty() ? std::string{} : ext.substr(1);
    std::size_t first = ext.size();
    while (first > 0 && std::isdigit(static_cast<unsigned char>(ext[first - 1])))
        --first;
    if (first < ext.size() && ext.size() - first <= 4) {
        volNum = std::stoi(ext.substr(first)) + 1;
    } else {
        volNum = format ? format->FirstVolumeNumber : 0;
    }
}

// ---------------------------------------------------------------------------
// Requesting and opening the next volume

bool TZipCommon::GetNextVolume(std::string& VolName, std::int32_t VolNum) {
    if (VolNum > kMaxVolumes) {
        RaiseErrorStr(fArchiveFile, "", VolName, kErrMaxVolumes);
        return false;
    }
    if (VolName.empty()) {
        RaiseErrorStr(fArchiveFile, "", "", kErrInvalidFileName);
        return false;
    }
    if (VolName.find('/') == std::string::npos) VolName = _SlashSep(_GetCurrentDir(), VolName);
    if (!OnNextVolume) {
        if (Exists(VolName)) {
            ++fVolNum;
            return true;
        }
        RaiseErrorStr(fArchiveFile, "OnNextVolume", VolName, kErrEventNotAssigned);
        return false;
    }
    bool cancel = false;
    do {
        OnNextVolume(this, VolName, VolNum, Exists(VolName), cancel);
        if (cancel) {
            SetCancel(true);
            return false;
        }
    } while (!Exists(VolName));
    ++fVolNum;
    return true;
}

bool TZipCommon::doGetNextVolume(std::unique_ptr<TMStream32>& Stream, std::string& Name) {
    if (!OnNextVolume) return false;
    Name = GetNextVolumeName(Name, fVolNum);
    if (!GetNextVolume(Name, fVolNum)) return false;
    Stream.reset();
    Stream = OpenForReading(Name, CanUac);
    if (!Stream) {
        RaiseErrorStr(Name, "", Name, kErrOpen);
        return false;
    }
    FLOF = Stream->GetSize();
    return true;
}

namespace {
enum class TZipVolumeForm { Get, Open };
}

// The two ZIP forms differ in how a missing event cancels, whether the cancel flag is copied
// back after each request, what they open and what they do after a failure.
static bool NextZipVolume(TZipCommon& c, TZipVolumeForm form, std::unique_ptr<TMStream32>& Stream,
                          std::int32_t& VolNum, std::int32_t LastVolumeInSet) {
    c.VolumeName = c.GetNextVolumeName(c.ArchiveFile(), VolNum, c.SpanMode, true, LastVolumeInSet);
    if (!c.OnNextVolume) {
        c.RaiseErrorStr(c.ArchiveFile(), "OnNextVolume", c.VolumeName, kErrEventNotAssigned);
        if (form == TZipVolumeForm::Get)
            *c.pCancel = true;
        else
            c.SetCancel(true);
        return false;
    }
    Stream.reset();
    if (c.HeaderTypeState == THeaderTypeState{htLocal} && SameTextAscii(c.VolumeName, c.ArchiveFile()))
        c.VolumeName = c.GetNextVolumeName(c.ArchiveFile(), VolNum, c.SpanMode, true, LastVolumeInSet);
    bool found = false;
    while (true) {
        bool cancel = *c.pCancel;
        c.OnNextVolume(&c, c.VolumeName, VolNum, Exists(c.VolumeName), cancel);
        *c.pCancel = cancel;
        if (cancel) break;
        if (Exists(c.VolumeName)) {
            found = true;
            break;
        }
    }
    if (found) {
        Stream = OpenForReading(c.VolumeName, c.CanUac);
        if (Stream) {
            c.fVolNum = VolNum;
            c.FLOF = Stream->GetSize();
            return true;
        }
    }
    c.RaiseErrorStr(c.ArchiveFile(), "", c.VolumeName, *c.pCancel ? kErrUserCanceled : kErrOpen);
    if (form == TZipVolumeForm::Get) Stream = OpenForReading(c.ArchiveFile(), c.CanUac);
    return false;
}

bool TZipCommon::GetNextZipVolume(std::unique_ptr<TMStream32>& Stream, std::int32_t VolNum,
                                  std::int32_t LastVolumeInSet) {
    return NextZipVolume(*this, TZipVolumeForm::Get, Stream, VolNum, LastVolumeInSet);
}

bool TZipCommon::OpenNextZipVolume(std::unique_ptr<TMStream32>& Stream, std::int32_t& VolNum,
                                   std::int32_t LastVolumeInSet) {
    FLOF = 0;
    return NextZipVolume(*this, TZipVolumeForm::Open, Stream, VolNum, LastVolumeInSet);
}

// ---------------------------------------------------------------------------
// Handle helpers

std::uint32_t nbkGetFileSize(int Handle) {
    struct stat st {};
    if (Handle < 0 || fstat(Handle, &st) != 0 || st.st_size < 0) return 0;
    return st.st_size > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<std::uint32_t>(st.st_size);
}

std::uint32_t nbkGetFileDate(int Handle, int Kind) {
    struct statx sx {};
    if (Handle < 0 || statx(Handle, "", AT_EMPTY_PATH, STATX_BTIME | STATX_MTIME | STATX_ATIME, &sx) != 0)
        return 0xFFFFFFFF;
    std::time_t t;
    switch (Kind) {
    case 0: t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec; break;
    case 1: t = sx.stx_mtime.tv_sec; break;
    case 2: t = sx.stx_atime.tv_sec; break;
    default: return 0xFFFFFFFF;
    }
    return FileTimeToInt(t);
}

// ---------------------------------------------------------------------------
// TDiskManager

std::string TDiskManager::DriveOf(const std::string& FileName) const {
    std::string dir = _ExtractFileDir(FileName);
    if (dir.empty() || dir[0] != '/') dir = dir.empty() ? _GetCurrentDir() : _SlashSep(_GetCurrentDir(), dir);
    return dir;
}

bool TDiskManager::GetVolumeInfo(const std::string& Drive) {
    if (Drive.empty()) return false;
    platform::TDriveInfo info;
    if (!platform::Drives().Inspect(Drive, info)) return false;
    VolumeInfo.SerialNumber = info.Serial;
    VolumeInfo.MaximumComponentLength = info.MaxComponentLen;
    VolumeInfo.FileSystemFlags = info.Flags;
    VolumeInfo.VolumeName = info.Label.substr(0, 256);
    VolumeInfo.FileSystemName = info.FileSystem.substr(0, 256);
    return true;
}

void TDiskManager::GetDiscFreeSpace(const std::string& Drive) {
    platform::TDriveInfo info;
    if (Drive.empty() || !platform::Drives().Inspect(Drive, info)) return;
    FreeSpace = static_cast<std::int64_t>(info.FreeSpace);
    TotalSpace = static_cast<std::int64_t>(info.TotalSpace);
    FloppyDrive = info.Removable &&
                  (info.TotalSpace == 1213952 || info.TotalSpace == 1457664 || info.TotalSpace == 2915328);
}

std::string TDiskManager::DiscErrorMessage(const std::string& Drive) const {
    return _AppendDirTail(Drive) + std::string(EngineMessage(kErrNotAccessible)) + "\r\n\r\n" +
           std::strerror(errno);
}

bool TDiskManager::Retry(const std::string& Drive) {
    return OnRetry && OnRetry(DiscErrorMessage(Drive));
}

bool TDiskManager::CheckDrive(const std::string& FileName) {
    const std::string drive = DriveOf(FileName);
    VolumeInfo = TVolumeInfo{};
    while (!GetVolumeInfo(drive))
        if (!Retry(drive)) return false;
    return true;
}

bool TDiskManager::GetDirectoryProtectionStatus(const std::string& Path) {
    std::string name = _SlashSep(Path, "nbkXXXXXX");
    const int fd = mkstemp(name.data());
    if (fd < 0) return errno == EROFS;
    close(fd);
    unlink(name.c_str());
    return false;
}

bool TDiskManager::GetDriveProtectionStatus(const std::string& Drive) {
    platform::TDriveInfo info;
    const std::string root =
        !Drive.empty() && platform::Drives().Inspect(Drive, info) ? info.MountPoint : Drive;
    std::string name = _SlashSep(root, "nbkXXXXXX");
    const int fd = mkstemp(name.data());
    if (fd < 0) return errno == EROFS;
    close(fd);
    return unlink(name.c_str()) != 0;
}

TnbkDriveType TDiskManager::GetDriveType(const std::string& Drive) {
    if (Drive.empty()) return dtNoDrive;
    platform::TDriveInfo info;
    if (!platform::Drives().Inspect(Drive, info)) return dtNoDrive;
    return ToDriveType(info.Kind);
}

bool TDiskManager::DiskInDrive(const std::string& Drive) {
    platform::TDriveInfo info;
    return !Drive.empty() && platform::Drives().Inspect(Drive, info);
}

bool TDiskManager::GetDriveInfo(const std::string& FileName, TOnDiskError DiskInDrvErr,
                                TOnDiskError WriteProtectErr, TRaiseError RaiseError,
                                TRaiseError RaiseErrorStr) {
    try {
        const std::string drive = DriveOf(FileName);
        DriveChar = drive;
        fDiskInDrvErr = DiskInDrvErr;
        fWriteProtectErr = WriteProtectErr;
        fRaiseError = RaiseError;
        fRaiseErrorStr = RaiseErrorStr;
        auto report = [&](std::int32_t code) {
            if (fRaiseErrorStr) fRaiseErrorStr(drive, "", drive, code);
        };
        while (!DiskInDrive(drive)) {
            if (!fDiskInDrvErr) {
                report(kErrNotAccessible);
                return false;
            }
            bool abort = true;
            fDiskInDrvErr(this, abort);
            if (abort) {
                report(kErrUserCanceled);
                return false;
            }
        }
        VolumeInfo = TVolumeInfo{};
        while (!GetVolumeInfo(drive)) {
            if (!Retry(drive)) {
                report(kErrNotAccessible);
                return false;
            }
        }
        DriveNumber = 0;
        DiskLabel = VolumeInfo.VolumeName;
        ZipVolNum = ZipDiskLabelToNum(DiskLabel);
        DiskSerialNo = VolumeInfo.SerialNumber;
        char serial[9];
        std::snprintf(serial, sizeof serial, "%08X", DiskSerialNo);
        DiskSerial = serial;
        ComponentLen = VolumeInfo.MaximumComponentLength;
        FileSystem = VolumeInfo.FileSystemName;
        DriveType = GetDriveType(drive);
        if (DriveType == dtNoDrive) {
            report(kErrNotAccessible);
            return false;
        }
        GetDiscFreeSpace(drive);
        DriveName = std::string(DriveNames(DriveType));
        DriveFlags = VolumeInfo.FileSystemFlags;
        return true;
    } catch (...) {
        return false;
    }
}

// ---------------------------------------------------------------------------
// TDiskSpannObj

void TDiskSpannObj::Init(TZipCommon* Component, bool* CancelFlag, TOnDiskError DiskInDrvErr,
                         TOnDiskError WriteProtectErr, TRaiseError RaiseError, TRaiseError RaiseErrorStr) {
    fDiskInDrvErr = DiskInDrvErr;
    fWriteProtectErr = WriteProtectErr;
    fRaiseError = RaiseError;
    fRaiseErrorStr = RaiseErrorStr;
    VolNum = 0;
    ZipObj = Component;
    if (ZipObj && CancelFlag) ZipObj->pCancel = CancelFlag;
}

bool TDiskSpannObj::DiskTest(std::int64_t Offset) {
    try {
        TZipCommon& c = *ZipObj;
        TDiskManager& dm = c.DiskManager();
        const bool driveRead =
            dm.GetDriveInfo(c.ArchiveFile(), fDiskInDrvErr, fWriteProtectErr, fRaiseError, fRaiseErrorStr);
        auto s = OpenForReading(c.ArchiveFile(), c.CanUac);
        if (!s) {
            if (fRaiseErrorStr) fRaiseErrorStr(c.ArchiveFile(), "", c.ArchiveFile(), kErrOpen);
            return false;
        }
        if (Offset < 0 || s->GetSize() < Offset + 30) {
            if (c.ArcType() == atZipDS) return driveRead && dm.ZipVolNum == VolNum;
            return c.ArcType() == atZipMV;
        }
        unsigned char word[4];
        if (s->Seek(Offset, soFromBeginning) != Offset || s->Read(word, 4) != 4) return false;
        return ZipVolumeStartSig(GetLE32(word));
    } catch (...) {
        return false;
    }
}

bool TDiskSpannObj::GetDisk(std::unique_ptr<TMStream32>& Stream, std::int64_t Offset) {
    Stream.reset();
    if (!ZipObj) return false;
    TZipCommon& c = *ZipObj;
    auto missing = [&](const char* event) {
        if (fRaiseErrorStr) fRaiseErrorStr(c.ArchiveFile(), event, c.ArchiveFile(), kErrEventNotAssigned);
        return false;
    };
    bool ok = false;
    if (VolNum == 0) {
        if (!c.OnGetZipLastDisk) {
            ok = missing("OnGetZipLastDisk");
        } else {
            c.fArcType = atNA;
            c.HeaderTypeState = THeaderTypeState{};
            c.SetArchiveFile(c.ArchiveFile());
            ok = true;
            while (!c.HeaderTypeState.Contains(htEnding)) {
                bool cancel = true;
                c.OnGetZipLastDisk(this, cancel);
                if (cancel) {
                    ok = false;
                    break;
                }
                c.SetArchiveFile(c.ArchiveFile());
            }
            ok = ok && IsArcValid(c.ArcType());
            if (ok) VolNum = 1;
        }
    } else if (VolNum == 1 ? !c.OnGetZipFirstDisk : !c.OnGetZipNextDisk) {
        ok = missing(VolNum == 1 ? "OnGetZipFirstDisk" : "OnGetZipNextDisk");
    } else {
        ok = true;
        while (!DiskTest(Offset)) {
            bool cancel = true;
            if (VolNum == 1)
                c.OnGetZipFirstDisk(this, cancel);
            else
                c.OnGetZipNextDisk(this, std::to_string(VolNum), cancel);
            if (cancel) {
                ok = false;
                break;
            }
        }
        if (ok) ++VolNum;
    }
    if (!ok) {
        *c.pCancel = true;
        return false;
    }
    Stream = OpenForReading(c.ArchiveFile(), c.CanUac);
    if (!Stream) {
        if (fRaiseErrorStr) fRaiseErrorStr(c.ArchiveFile(), "", c.ArchiveFile(), kErrOpen);
        return false;
    }
    c.FLOF = Stream->GetSize();
    return true;
}

} // namespace kv
