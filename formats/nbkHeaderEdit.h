// The header editor's parts, one per format it edits (formats/nbkArchiveEditor.h runs the
// editing flow; a format row names its part, THeaderEditPart): what a part sees of an edit in
// progress and what it does with the entries' header copies and the archive's records.
#pragma once

#include "engine/nbkCompBase.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kv {

// An edit in progress as a format's part sees it: the editor (its errors and cancel), the
// writer that read the entry list, the list (names, header copies, locations) and what the
// archive held when the edit began.
class THeaderEditSession {
public:
    THeaderEditSession(TZipCommon& Editor, TCompBase& Writer, TCompressHeaderObj& List,
                       const std::vector<std::string>& StoredNames,
                       const std::vector<std::string>& StoredHeaders,
                       std::function<void(std::int32_t Index)> OnEntry = {});

    TZipCommon& Editor;
    TCompBase& Writer;
    TCompressHeaderObj& List;

    const std::string& ArchiveFile() const { return Editor.ArchiveFile(); }
    bool Cancelled() const { return Editor.GetCancel(); }
    // Entry Index is committed next: its record, marked copied, after the caller was told.
    TCompressFileInfo& Begin(std::int32_t Index);
    // The entry's name as the list shows it.
    const std::string& Name(std::int32_t Index) const;
    // The name, or the header (and with it the entry), differs from the one the archive holds.
    bool Renamed(std::int32_t Index) const;
    bool HeaderChanged(std::int32_t Index) const;
    // The header copy as the archive held it; empty where there is none.
    const std::string& StoredHeader(std::int32_t Index) const;
    // The new name's stored bytes ('/' between folders); a name the format cannot hold (empty,
    // over MaxLen bytes, with a NUL) is refused (25245).
    std::string StoredName(std::int32_t Index, std::size_t MaxLen);
    // Refuses the entry's new name (25245) or the archive's damaged header (25114).
    void RefuseName(std::int32_t Index, const char* Why);
    void BadHeader();

private:
    const std::vector<std::string>& fStoredNames;
    const std::vector<std::string>& fStoredHeaders;
    std::function<void(std::int32_t)> fOnEntry;
};

// Reads, writes or copies Len bytes whole; a short read or write throws.
void EditRead(TMStream32& Arc, std::int64_t Pos, void* Buf, std::int64_t Len);
void EditWrite(TMStream32& Temp, const void* Buf, std::int64_t Len);
void EditCopy(TMStream32& Arc, std::int64_t Pos, TMStream32& Temp, std::int64_t Len);

// A format's part of the header editor.
struct THeaderEditPart {
    // The writer recognises the archive before its list is read and before a commit (the end
    // records the ZIP family's list and directory are written from).
    bool Recognises = false;
    // Puts a new attribute or DOS date into an entry's header copy (Header, as the writer's
    // list holds it); null where the format's headers do not take it.
    void (*SetAttr)(std::string& Header, std::uint32_t Attr) = nullptr;
    void (*SetDate)(std::string& Header, std::uint32_t DosDate) = nullptr;
    // Whether the entry whose header copy is Header keeps its name whatever is asked (an LHA
    // folder); null where every entry takes a new one.
    bool (*KeepsName)(const std::string& Header) = nullptr;
    // Copies the archive Arc into Temp with the changed headers; false when cancelled.
    bool (*Commit)(THeaderEditSession& Edit, TMStream32& Arc, TMStream32& Temp) = nullptr;
    // Reads entry Index back from the archive into the list; null where the whole list is
    // read again for it.
    bool (*Restore)(THeaderEditSession& Edit, std::int32_t Index) = nullptr;
};

} // namespace kv
