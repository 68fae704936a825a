// The format table: one row per archive type, saying how to recognise it, how to list its
// entries into flat storage, how to make its reader and its writer (where it has them), its
// cipher slot and what it can do. Recognition results become readers, writers and listings
// only here: callers (the lister, the program's open, extract and add paths, the archive
// window) ask the table, never a format unit by name.
//
// This file holds the row, its storage and the lookups; it knows no format unit. The rows come
// from the registry (nbkFormatRegistry.cpp), the one file that includes every format unit: a
// new format is one new unit plus one row there. The lister (TNorbeck) walks an archive with
// the walker its row makes.
#pragma once

#include "engine/nbkCompBase.h"
#include "engine/nbkConsts.h"
#include "engine/nbkFormatHooks.h"
#include "engine/nbkUnBase.h"
#include "formats/nbkFormatEntry.h"
#include "formats/nbkSevenZipIds.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kv {

class INorbeckWalker;
struct THeaderEditPart;

// What a format can do.
enum TFormatCapability : std::uint16_t {
    fcRead = 1 << 0,
    fcWrite = 1 << 1,
    fcUpdate = 1 << 2,
    fcDelete = 1 << 3,
    fcRename = 1 << 4,
    fcEncrypt = 1 << 5,
    fcVolumes = 1 << 6,
    fcComments = 1 << 7,
    fcSolid = 1 << 8,
};

// A row's HeaderEdit where the header editor does not edit the format: no part.
inline constexpr const THeaderEditPart* heNone = nullptr;

// Which code serves a format: the engine's own reader or writer, or the 7-Zip library. A row
// says it twice, for reading and for writing: LHA and CAB are read through the 7-Zip library
// and written by the engine's own writers.
enum TFormatBinding : std::uint8_t { fbEngine, fbSevenZip };

struct TFormatRow {
    const char* Name;                    // the format's display name
    TFormatBinding Binding;              // who reads it
    TArcTypeSet ArcTypes;                // recognition results it serves (engine types)
    std::int32_t SevenZipType;           // the 7-Zip library's format number, -1 for none
    std::vector<std::string> Extensions; // lower case with the dot; the first is the usual one
    std::uint16_t Capabilities;
    // Lists the archive's entries; false when it cannot be read as this format.
    bool (*List)(const std::string& Archive, std::vector<TFormatEntry>& Entries);
    // The engine's reader and writer; null where the format has none. A row has a writer
    // exactly when it can write (fcWrite) and WrittenBy is fbEngine.
    std::unique_ptr<TDecompressClass> (*MakeReader)();
    std::unique_ptr<TCompBase> (*MakeWriter)();
    // The cipher of its encrypted entries, handed to readers and writers; null for none.
    TCipherSlotMaker MakeCipherUnit;
    // The lister's walker of the format's records (formats/nbkNorbeck.h); null where
    // the lister reports nothing for it.
    std::unique_ptr<INorbeckWalker> (*MakeWalker)() = nullptr;
    // Who writes it: the engine's writer MakeWriter makes, or the 7-Zip library. Meaningless
    // without fcWrite.
    TFormatBinding WrittenBy = fbEngine;
    // The engine's writer of a new archive in volumes; null where it writes none.
    std::unique_ptr<TCompBase> (*MakeSplitWriter)() = nullptr;
    // What the engine's own code asks of the format (its bids in recognition, method names,
    // cipher, volume naming), from the format's unit; null where the engine needs nothing of
    // it. The table registers it with the engine (engine/nbkFormatHooks.h).
    const TEngineFormat* Engine = nullptr;
    // The header editor's part for it (formats/nbkHeaderEdit.h), from the format's unit: the
    // part that knows its header records and changes the names, dates and attributes of its
    // entries in place, without recompressing anything; the program renames in place through
    // it. Null where the editor does not edit the format.
    const THeaderEditPart* HeaderEdit = nullptr;

    bool Can(TFormatCapability c) const { return (Capabilities & c) != 0; }
};

// Every row, in the order recognition tries them.
const std::vector<TFormatRow>& FormatTable();
// The names of the rows whose recognition bids the engine asks first, in the order it asks
// them (defined in nbkFormatRegistry.cpp); the other rows' bids follow in row order.
std::vector<std::string> RecognitionOrder();
// The rows as the registry makes them (defined in nbkFormatRegistry.cpp); FormatTable keeps
// the one copy callers see.
std::vector<TFormatRow> RegisteredFormats();
// The row serving a recognised engine type, or null.
const TFormatRow* FormatForType(TArcType Type);
// The row whose extensions hold the archive name's (compared without case), or null.
const TFormatRow* FormatForExtension(const std::string& ArchiveName);
// The row owning an extension given alone (".zip", any case), or null.
const TFormatRow* FormatForExt(const std::string& Ext);
// The row for an archive on disk: the engine's recognition first, then the name's extension.
const TFormatRow* FormatForArchive(const std::string& ArchiveName);

// What a file on disk is: the one decision every road that opens or extracts a file takes
// (the command line and the window alike). Row reads it (FormatForArchive: the content
// first, then the name); null for a file that is no archive. TarInside: a compressed single
// file (gzip, bzip2, xz, zstd, compress, lzma) whose content begins with a TAR header, so
// that both layers come off; any other compressed file is extracted as the file it holds.
struct TArchiveRoute {
    const TFormatRow* Row = nullptr;
    bool TarInside = false;
};
TArchiveRoute RouteArchive(const std::string& ArchiveName);
// Whether Row is one of the compressed single-file formats.
bool IsStreamRow(const TFormatRow* Row);

// A reader or writer for a recognised type; null when the type has none.
std::unique_ptr<TDecompressClass> MakeReaderFor(TArcType Type);
std::unique_ptr<TCompBase> MakeWriterFor(TArcType Type);

} // namespace kv
