// Building a self-extracting program: a stub program, an options file and an archive written
// one after the other into a new file.
//
// The stub is chosen by the archive's type and the interface language from the stub folder:
// "QX" + type + "SFX_" + language + ".DAT", else "QX" + type + "SFX.DAT", falling back to
// QXSZIPSFX.DAT; types CAB, ZIP, SZIP (a .7z archive), SZIP2 (a .7z archive left out of the
// output, isbig 1) and QXE (anything else). A ZIP or JAR archive gets its central directory's
// offsets moved by the bytes put in front of it, so its readers find their entries.
//
// The output is written under a temporary name beside the target and renamed over it only when
// complete; it gets the execute bits (0755 less the umask). A failed build leaves no output and
// an existing target as it was.
#pragma once

#include <cstdint>
#include <string>

#include "engine/nbkBase.h"
#include "engine/nbkStreams.h"

namespace kv {

class TMakeSFX : public TZipCommon {
public:
    TMakeSFX() = default;

    // The archive to append; also fills in the default target.
    void SetArchiveFile(const std::string& name) override;
    // The executable to create: when empty and the archive exists, the archive's name with
    // the extension ".exe".
    std::string GetTargetFile() const;
    void SetTargetFile(const std::string& name) { fTargetFile = name; }
    // The stub folder with a trailing '/', or the program folder's "SFXS/" when it is missing.
    std::string GetStubDir() const;
    void SetSfxStubDir(const std::string& dir) { fSfxStubDir = dir; }
    // The folder holding the options file QXSFXTMP.DAT.
    std::string TempDir;
    // 1: the SZIP2 stub, and the archive is left out of the output.
    std::uint8_t isbig = 0;
    // The interface language's short code, "-" for none; taken from the program's state when
    // left empty.
    std::string LanguageCode;

    // Builds the target; true when it was written completely and is in place.
    bool CreateSfx();
    // Moves the offsets of the ZIP archive that lies in File behind StubSize bytes
    // (ZipSlideOffsets, in the header forms of this component).
    bool SlideZipOffset(TMStream32& file, std::int64_t stubSize);

    // The stub file CreateSfx would use, before the fallback.
    std::string StubFileName() const;

private:
    std::string fRequestedArchive;
    std::string fTargetFile;
    std::string fSfxStubDir;
};

} // namespace kv
