/*
 * Gives the code that commits an edit its view of the entries, and the whole-block reads, writes
 * and copies the new archive is built with. Begin marks an entry as copied and hands out its
 * record. Renamed and HeaderChanged then compare the live list with the names and headers held at
 * the start, index by index, so both sides must keep the same order.
 */
#include "formats/nbkHeaderEdit.h"

#include "engine/nbkStreams.h"
#include "engine/nbkregister.h"

#include <algorithm>

namespace kv {

// The two stored lists are held by reference, so they must outlive the session.
THeaderEditSession::THeaderEditSession(TZipCommon& Editor, TCompBase& Writer, TCompressHeaderObj& List,
                                       const std::vector<std::string>& StoredNames,
                                       const std::vector<std::string>& StoredHeaders,
                                       std::function<void(std::int32_t Index)> OnEntry)
    : Editor(Editor), Writer(Writer), List(List), fStoredNames(StoredNames), fStoredHeaders(StoredHeaders),
      fOnEntry(std::move(OnEntry)) {}

TCompressFileInfo& THeaderEditSession::Begin(std::int32_t Index) {
    TCompressFileInfo& rec = List.FileLocationData(Index);
    rec.Status = hsCopy;
    if (fOnEntry) fOnEntry(Index);
    return rec;
}

const std::string& THeaderEditSession::Name(std::int32_t Index) const {
    return List.FileList[static_cast<std::size_t>(Index)];
}

bool THeaderEditSession::Renamed(std::int32_t Index) const {
    const auto at = static_cast<std::size_t>(Index);
    return at < fStoredNames.size() && List.FileList[at] != fStoredNames[at];
}

// An index past the stored headers counts as changed, while Renamed says false for one past the
// stored names.
bool THeaderEditSession::HeaderChanged(std::int32_t Index) const {
    const auto at = static_cast<std::size_t>(Index);
    return Renamed(Index) || at >= fStoredHeaders.size() || List.Header[at] != fStoredHeaders[at];
}

const std::string& THeaderEditSession::StoredHeader(std::int32_t Index) const {
    static const std::string none;
    const auto at = static_cast<std::size_t>(Index);
    return at < fStoredHeaders.size() ? fStoredHeaders[at] : none;
}

// The length is checked in stored bytes, not characters: with MaxLen 100, a name of 60 two-byte
// UTF-8 letters is 120 bytes and is refused.
std::string THeaderEditSession::StoredName(std::int32_t Index, std::size_t MaxLen) {
    std::string name = List.UtfFileList[static_cast<std::size_t>(Index)];
    std::replace(name.begin(), name.end(), '\\', '/');
    if (name.empty() || name.size() > MaxLen || name.find('\0') != std::string::npos)
        RefuseName(Index, "the format cannot hold this name");
    return name;
}

void THeaderEditSession::RefuseName(std::int32_t Index, const char* Why) {
    Editor.RaiseError(Name(Index), Why, ArchiveFile(), kErrInvalidFileName);
}

void THeaderEditSession::BadHeader() {
    Editor.RaiseError(ArchiveFile(), "an entry header cannot be read", "", kErrBadFileHeader);
}

// The position is set even when Len is 0; only the read is skipped.
void EditRead(TMStream32& Arc, std::int64_t Pos, void* Buf, std::int64_t Len) {
    Arc.SetPosition(Pos);
    if (Len > 0 && Arc.Read(Buf, Len) != Len)
        throw EReadError("Error reading file or unexpected end of file");
}

void EditWrite(TMStream32& Temp, const void* Buf, std::int64_t Len) {
    if (Len > 0 && Temp.Write(Buf, Len) != Len) throw EWriteError("Error writing to file");
}

void EditCopy(TMStream32& Arc, std::int64_t Pos, TMStream32& Temp, std::int64_t Len) {
    Arc.SetPosition(Pos);
    if (Len > 0 && static_cast<THandleStream32&>(Temp).CopyFrom(Arc, Len) != Len)
        throw EReadError("Error reading file or unexpected end of file");
}

} // namespace kv
