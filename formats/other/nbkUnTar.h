// The TAR reader: uncompressed TAR archives in the ustar, pax and GNU forms, read front to back
// in large blocks. See nbkUnTar.cpp for the records it understands and the rules it keeps.
#pragma once

#include "engine/nbkUnBase.h"
#include "platform/SafePath.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kv {

// The largest pax extended header the reader takes (a larger one ends the run as damaged).
inline constexpr std::int64_t kTarMaxPaxHeader = 1 << 20;

class TTarInput;

class TUnTar : public TUnBase {
public:
    TUnTar();
    ~TUnTar() override;

    void _Extract(TMStream32*& InStream, TMStream32* OutStream) override;

private:
    // One entry as its headers (and the long-name or pax records before them) describe it.
    struct TEntry {
        std::string Name;
        std::string Link;
        char Type = '0';
        std::int64_t Size = 0;
        std::int64_t DataAt = 0;
        std::uint32_t Mode = 0;
        std::int64_t MTime = 0;
    };
    // A folder whose mode and time are set when the run ends (its files change its time).
    struct TFolder {
        std::string Relative;
        std::uint32_t Mode;
        std::int64_t MTime;
    };

    // Reads the next entry; false at the archive's end or when its headers are damaged (said).
    bool NextEntry(TTarInput& In, TEntry& E);
    void ExtractFile(TTarInput& In, TMStream32* Out, const TEntry& E);
    void ExtractFolder(const TEntry& E);
    // A symbolic link (its target's text) or a hard link (a copy of its file) as a file.
    void ExtractLink(TTarInput& In, TMStream32* Out, const TEntry& E);
    // The entry's data copied to Out from the archive; false when the archive ends first.
    bool CopyData(TTarInput& In, TMStream32* Out, std::int64_t Size);
    // A hard link's data: the bytes of the earlier entry it names, read from the archive.
    bool CopyEarlier(TTarInput& In, TMStream32* Out, std::int64_t At, std::int64_t Size);
    void FinishFolders();
    // The entry's name as the engine holds names (UTF-8, '/' between parts).
    std::string DecodedName(const std::string& Raw) const;
    // The DOS date-time of a Unix time, remembered for the next entry.
    std::uint32_t DosDateOf(std::int64_t UnixTime);
    // The entry's path below the target folder (FileName() without the target).
    std::string RelativeOf(const std::string& Path) const;

    std::vector<TFolder> fFolders;
    // Regular files of the archive seen so far, by their archive name: where their data lies.
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> fData;
    // Entries of this run written to disk whole, by their archive name.
    std::set<std::string> fExtracted;
    std::int64_t fLastUnix = -1;
    std::uint32_t fLastDos = 0;
};

// The archive name an entry's name stands for (its parts joined by '/', no "." parts), for
// matching hard links to the entries they name; empty for a refused name.
std::string TarKeyOf(const std::string& Name);

} // namespace kv
