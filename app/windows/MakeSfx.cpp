/*
 * Joins a stub program, an options file and, unless isbig is 1, an archive into one executable
 * file. CreateSfx drives the run: it settles the target and stub names, appends the parts to a
 * temporary stream in their fixed order, has SlideZipOffset correct a ZIP's offsets, and commits
 * the stream under the target name. The requested archive and fArcType decide the stub, the target
 * and the offset step, so both must be settled before the call. Failures come back as false.
 */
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
#include "engine/nbkregister.h"
#include "formats/nbkFormatUnits.h"
#include "formats/nbkFormatView.h"
#include "platform/SafePath.h"

namespace kv {

namespace {

constexpr const char* kOptionsFile = "QXSFXTMP.DAT";
constexpr const char* kFallbackStub = "QXSZIPSFX.DAT";

TDateTime FileDate(const std::string& name) {
    struct stat st {};
    if (stat(name.c_str(), &st) != 0) return 0;
    std::tm tm{};
    localtime_r(&st.st_mtime, &tm);
    // struct tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 stands for
    // January 2024. A file that stat cannot reach has already answered 0.
    return EncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) +
           EncodeTime(tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Copies Source whole into Out; false when fewer bytes moved.
bool CopyWhole(TFileStream32& out, TFileStream32& source) {
    const std::int64_t size = source.MyGetSize();
    source.SetPosition(0);
    // The count 0 stands for the whole source here, and comparing the result with the size
    // measured beforehand turns a short copy into a failure.
    return out.CopyFrom(source, 0) == size;
}

} // namespace

void TMakeSFX::SetArchiveFile(const std::string& name) {
    // Kept as given, apart from the base class's own handling, because the target name, the stub
    // choice and CreateSfx all read this field.
    fRequestedArchive = name;
    TZipCommon::SetArchiveFile(name);
}

std::string TMakeSFX::GetTargetFile() const {
    // Only the extension changes: the folder and name keep their letter case.
    if (fTargetFile.empty() && !fRequestedArchive.empty() && _FileExists(fRequestedArchive))
        return _ChangeFileExt(fRequestedArchive, ".exe");
    // An empty result means that no target was set and the requested archive is not on disk.
    return fTargetFile;
}

std::string TMakeSFX::GetStubDir() const {
    struct stat st {};
    // A configured folder that has disappeared, or a path that is no folder, counts as not set.
    if (!fSfxStubDir.empty() && stat(fSfxStubDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return _AppendDirTail(fSfxStubDir);
    return _AppendDirTail(ProgramDir()) + "SFXS/";
}

std::string TMakeSFX::StubFileName() const {
    std::string type;
    // CAB and ZIP go by fArcType, 7z by the format of the file name; isbig matters in the 7z case
    // alone.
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
        // LanguageCode wins when filled. Otherwise QXLAnguage2 is taken, and a "-" there hands the
        // choice to usedlanguage.
        lang = s.QXLAnguage2 == "-" ? s.usedlanguage : s.QXLAnguage2;
    }
    // A "-" still left means no language suffix: a ZIP gives QXZIPSFX.DAT, while the code "de"
    // gives QXZIPSFX_de.DAT.
    if (lang == "-") lang.clear();
    return GetStubDir() + "QX" + type + "SFX" + (lang.empty() ? "" : "_" + lang) + ".DAT";
}

bool TMakeSFX::CreateSfx() {
    try {
        const std::string archive = fRequestedArchive;
        if (archive.empty() || !_FileExists(archive)) RaiseError(archive, "", "", kErrFileNotFound);
        const std::string target = GetTargetFile();
        // The archive is an input of the build, so it must not be replaced by its own output.
        if (target == archive) RaiseError(target, "", "", kErrSameNames);

        // An existing target is replaced only when the new file is complete.
        if (_FileExists(target)) {
            // The handler gets the mode preset to omOverwrite; leaving another value in it cancels
            // the build before an output exists.
            OverwriteMode = omOverwrite;
            if (OnFileExists) {
                OnFileExists(this, target, FileDate(target), OverwriteMode);
                if (OverwriteMode != omOverwrite) SetCancel(true);
            } else {
                RaiseErrorStr(target, "OnFileExists", "", kErrEventNotAssigned);
                // Without a handler nobody can agree to the replacement, so the build is
                // cancelled.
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
            // Expanding first gives a bare name such as "a.exe" its folder, so the temporary file
            // lands in the directory of the target.
            out = std::make_unique<TTempFileStream>(this, _ExtractFilePath(_ExpandFileName(target)), target,
                                                    fmCreate);
        } catch (const std::exception&) {
            RaiseErrorStr(target, "", "", kErrOpen);
            return false;
        }
        // Counts the bytes in front of the archive. A stub of 90000 bytes and options of 400 make
        // 90400, the distance SlideZipOffset moves the offsets.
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
        // The options file serves one build. It goes even if a later step fails, so another
        // attempt needs a new one.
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
        // Mode and flush come before Commit: the file is already executable when it appears under
        // its final name, and a late write error shows while an old target is still in place.
        if (fchmod(out->Handle(), SafeMode(0755)) != 0 || !out->Flush())
            RaiseError(target, "", "", kErrWrite);
        if (!out->Commit()) return false;
        chmod(target.c_str(), SafeMode(0755));
        return true;
    } catch (const E_RAISE&) {
        // Leaving by an exception destroys the uncommitted stream, so the target keeps its
        // previous state.
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

bool TMakeSFX::SlideZipOffset(TMStream32& file, std::int64_t stubSize) {
    // The callback supplies this component's EncodeHeader, so changed headers are written in the
    // same form in which HeaderForms has them read.
    return ZipSlideOffsets(
        file, stubSize, HeaderForms(),
        [this](unsigned char* head, std::size_t len, THeaderType kind) { EncodeHeader(head, len, kind); });
}

} // namespace kv
