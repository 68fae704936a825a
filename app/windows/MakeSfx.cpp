#include "app/windows/MakeSfx.h"

#include <sys/stat.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include "app/AppSeams.h"
#include "app/Utils.h"
#include "engine/nbkConsts.h"
#include "engine/nbkGbls.h"
#include "engine/nbkLoadLib.h"
#include "engine/nbkZipRecord.h"
#include "engine/nbkregister.h"
#include "formats/nbkFormatView.h"
#include "platform/SafePath.h"

namespace kv {

namespace {

constexpr const char* kOptionsFile = "QXSFXTMP.DAT";
constexpr const char* kFallbackStub = "QXSZIPSFX.DAT";
constexpr std::int64_t kEndSearchTail = 32768;

TDateTime FileDate(const std::string& name) {
    struct stat st {};
    if (stat(name.c_str(), &st) != 0) return 0;
    std::tm tm{};
    localtime_r(&st.st_mtime, &tm);
    return EncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) +
           EncodeTime(tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Copies Source whole into Out; false when fewer bytes moved.
bool CopyWhole(TFileStream32& out, TFileStream32& source) {
    const std::int64_t size = source.MyGetSize();
    source.SetPosition(0);
    return out.CopyFrom(source, 0) == size;
}

} // namespace

void TMakeSFX::SetArchiveFile(const std::string& name) {
    fRequestedArchive = name;
    TZipCommon::SetArchiveFile(name);
}

std::string TMakeSFX::GetTargetFile() const {
    // Only the extension changes: the folder and name keep their letter case.
    if (fTargetFile.empty() && !fRequestedArchive.empty() && _FileExists(fRequestedArchive))
        return _ChangeFileExt(fRequestedArchive, ".exe");
    return fTargetFile;
}

std::string TMakeSFX::GetStubDir() const {
    struct stat st {};
    if (!fSfxStubDir.empty() && stat(fSfxStubDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return _AppendDirTail(fSfxStubDir);
    return _AppendDirTail(ProgramDir()) + "SFXS/";
}

std::string TMakeSFX::StubFileName() const {
    std::string type;
    if (fArcType == atCab) {
        type = "CAB";
    } else if (fArcType == atZip) {
        type = "ZIP";
    } else if (NameIsFormat(fRequestedArchive, "7z")) {
        type = isbig == 1 ? "SZIP2" : "SZIP";
    } else {
        type = "QXE";
    }
    std::string lang = LanguageCode;
    if (lang.empty()) {
        const TAppState& s = App();
        lang = s.QXLAnguage2 == "-" ? s.usedlanguage : s.QXLAnguage2;
    }
    if (lang == "-") lang.clear();
    return GetStubDir() + "QX" + type + "SFX" + (lang.empty() ? "" : "_" + lang) + ".DAT";
}

bool TMakeSFX::CreateSfx() {
    try {
        const std::string archive = fRequestedArchive;
        if (archive.empty() || !_FileExists(archive)) RaiseError(archive, "", "", kErrFileNotFound);
        const std::string target = GetTargetFile();
        if (target == archive) RaiseError(target, "", "", kErrSameNames);

        // An existing target is replaced only when the new file is complete.
        if (_FileExists(target)) {
            OverwriteMode = omOverwrite;
            if (OnFileExists) {
                OnFileExists(this, target, FileDate(target), OverwriteMode);
                if (OverwriteMode != omOverwrite) SetCancel(true);
            } else {
                RaiseErrorStr(target, "OnFileExists", "", kErrEventNotAssigned);
                SetCancel(true);
            }
        }
        if (Cancel()) return false;

        if (fArcType == atZipDS || fArcType == atZipMV) {
            AppSeams().MessageBox(nullptr, "Cannot create SFX from spanned ZIP archive.", "", mtInformation,
                                  mbOK);
            return false;
        }
        std::string stub = StubFileName();
        if (!_FileExists(stub)) stub = GetStubDir() + kFallbackStub;
        if (!_FileExists(stub)) RaiseError(stub, "", "", kErrFileNotFound);

        // The output under a temporary name beside the target; gone unless committed.
        std::unique_ptr<TTempFileStream> out;
        try {
            out = std::make_unique<TTempFileStream>(this, _ExtractFilePath(_ExpandFileName(target)), target,
                                                    fmCreate);
        } catch (const std::exception&) {
            RaiseErrorStr(target, "", "", kErrOpen);
            return false;
        }
        std::int64_t prefix = 0;
        {
            std::unique_ptr<TFileStream32> in;
            try {
                in = std::make_unique<TFileStream32>(stub, fmOpenRead | fmShareDenyNone);
            } catch (const std::exception&) {
                RaiseErrorStr(stub, "", "", kErrOpen);
                return false;
            }
            if (!CopyWhole(*out, *in)) RaiseError(target, "", "", kErrWrite);
            prefix = in->MyGetSize();
        }
        const std::string options = _AppendDirTail(TempDir) + kOptionsFile;
        {
            std::unique_ptr<TFileStream32> in;
            try {
                in = std::make_unique<TFileStream32>(options, fmOpenRead | fmShareDenyNone);
            } catch (const std::exception&) {
                RaiseErrorStr(options, "", "", kErrOpen);
                return false;
            }
            if (!CopyWhole(*out, *in)) RaiseError(target, "", "", kErrWrite);
            prefix += in->MyGetSize();
        }
        _DeleteFile(options);
        if (isbig != 1) {
            std::unique_ptr<TFileStream32> in;
            try {
                in = std::make_unique<TFileStream32>(archive, fmOpenRead | fmShareDenyNone);
            } catch (const std::exception&) {
                RaiseErrorStr(archive, "", "", kErrOpen);
                return false;
            }
            if (!CopyWhole(*out, *in)) RaiseError(target, "", "", kErrWrite);
            if ((fArcType == atZip || fArcType == atJar) && !SlideZipOffset(*out, prefix)) {
                // The executable would hold an archive its readers cannot find: no result.
                AppSeams().MessageBox(nullptr, "SlideZipOffset error...", "", mtInformation, mbOK);
                return false;
            }
        }
        if (fchmod(out->Handle(), SafeMode(0755)) != 0 || !out->Flush())
            RaiseError(target, "", "", kErrWrite);
        if (!out->Commit()) return false;
        chmod(target.c_str(), SafeMode(0755));
        return true;
    } catch (const E_RAISE&) {
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

bool TMakeSFX::SlideZipOffset(TMStream32& file, std::int64_t stubSize) {
    const std::int64_t size = file.GetSize();
    if (size <= 0) return false;
    const TZipHeaderForms forms = HeaderForms();

    // The rearmost end-record signature within the last 32 KB.
    const std::int64_t tail = std::min(kEndSearchTail, size - 1);
    std::vector<unsigned char> buf(static_cast<std::size_t>(tail));
    file.SetPosition(size - tail);
    if (file.Read(buf.data(), tail) != tail) return false;
    // Every form is read as the plain 22-byte record; the first byte of the tail is not looked at.
    if (tail <= static_cast<std::int64_t>(TEnd::kSize)) return false;
    TZipHeaderForms endForms;
    endForms.Verify = forms.Verify;
    const TZipEndRecords found = ZipFindEnd(buf.data() + 1, tail - 1, endForms);
    if (found.At < 0) return false;
    const std::int64_t at = size - tail + 1 + found.At;
    const bool encrypted = found.Encrypted;

    unsigned char end[TEnd::kSize];
    file.SetPosition(at);
    if (file.Read(end, sizeof end) != static_cast<std::int64_t>(sizeof end)) return false;
    if (encrypted) DecodeHeader(end, sizeof end, htEnding);
    TEnd record;
    record.Read(end);
    const std::uint64_t dirStart = record.CentralDirOffset;
    if (dirStart + static_cast<std::uint64_t>(stubSize) > 0xFFFFFFFFu) return false;
    record.CentralDirOffset = static_cast<std::uint32_t>(dirStart + stubSize);
    record.Write(end);
    // Written back in the form it was found in.
    if (encrypted) EncodeHeader(end, sizeof end, htEnding);
    file.SetPosition(at);
    if (file.Write(end, sizeof end) != static_cast<std::int64_t>(sizeof end)) return false;

    // Every central record of the moved directory.
    std::vector<unsigned char> chunk;
    const TZipByteSource source = [&](std::int64_t pos, std::int64_t count) -> const unsigned char* {
        chunk.resize(static_cast<std::size_t>(count));
        file.SetPosition(pos);
        return count >= 0 && file.Read(chunk.data(), count) == count ? chunk.data() : nullptr;
    };
    TZipCentralCursor cursor(source, static_cast<std::int64_t>(dirStart) + stubSize, size, forms);
    TZipCentralEntry entry;
    while (cursor.Next(entry) == TZipCentralCursor::csEntry) {
        TCentral head = entry.Header;
        const std::uint64_t local = head.RelativeOffsetOfLocalHeader;
        if (local + static_cast<std::uint64_t>(stubSize) > 0xFFFFFFFFu) return false;
        head.RelativeOffsetOfLocalHeader = static_cast<std::uint32_t>(local + stubSize);
        unsigned char bytes[TCentral::kSize];
        head.Write(bytes);
        if (entry.Encrypted) EncodeHeader(bytes, sizeof bytes, htCentral);
        file.SetPosition(entry.At);
        if (file.Write(bytes, sizeof bytes) != static_cast<std::int64_t>(sizeof bytes)) return false;
    }
    // The directory must end at the end record (a Zip64 end record, for one, stops the walk).
    return cursor.Position() == at;
}

} // namespace kv
