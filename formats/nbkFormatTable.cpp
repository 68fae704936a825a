#include "formats/nbkFormatTable.h"

#include "engine/nbkBase.h"
#include "engine/nbkBaseUtils.h"
#include "platform/StreamHead.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace kv {

const std::vector<TFormatRow>& FormatTable() {
    static const std::vector<TFormatRow> table = [] {
        std::vector<TFormatRow> rows = RegisteredFormats();
        // The engine asks the formats' bids in the order they were registered.
        for (const std::string& name : RecognitionOrder())
            for (const TFormatRow& row : rows)
                if (row.Engine && name == row.Name) RegisterEngineFormat(*row.Engine);
        for (const TFormatRow& row : rows)
            if (row.Engine) RegisterEngineFormat(*row.Engine);
        return rows;
    }();
    return table;
}

const TFormatRow* FormatForType(TArcType Type) {
    for (const TFormatRow& row : FormatTable())
        if (row.ArcTypes.Contains(Type)) return &row;
    return nullptr;
}

const TFormatRow* FormatForExtension(const std::string& ArchiveName) {
    return FormatForExt(std::filesystem::path(ArchiveName).extension().string());
}

const TFormatRow* FormatForExt(const std::string& Ext) {
    std::string ext(Ext);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext.empty()) return nullptr;
    for (const TFormatRow& row : FormatTable())
        if (std::find(row.Extensions.begin(), row.Extensions.end(), ext) != row.Extensions.end()) return &row;
    return nullptr;
}

namespace {

// The 7-Zip library's row of a compressed stream the engine's recognition does not know
// (xz, zstd), by its signature; null for anything else.
const TFormatRow* StreamRowBySignature(const std::string& ArchiveName) {
    unsigned char head[6] = {};
    std::FILE* f = std::fopen(ArchiveName.c_str(), "rb");
    if (!f) return nullptr;
    const std::size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    const auto rowOf = [](std::int32_t type) -> const TFormatRow* {
        for (const TFormatRow& row : FormatTable())
            if (row.Binding == fbSevenZip && row.SevenZipType == type) return &row;
        return nullptr;
    };
    if (n >= 6 && std::memcmp(head,
                              "\xFD"
                              "7zXZ\0",
                              6) == 0)
        return rowOf(szXz);
    if (n >= 4 && std::memcmp(head, "\x28\xB5\x2F\xFD", 4) == 0) return rowOf(szZstd);
    return nullptr;
}

} // namespace

const TFormatRow* FormatForArchive(const std::string& ArchiveName) {
    TZipCommon recogniser;
    recogniser.SetArchiveFile(ArchiveName);
    const TFormatRow* recognised = FormatForType(recogniser.ArcType());
    if (!recognised) recognised = StreamRowBySignature(ArchiveName);
    const TFormatRow* byName = FormatForExtension(ArchiveName);
    // The 7-Zip library picks its handler by the name: among its formats the name decides.
    if (recognised && byName && recognised->Binding == fbSevenZip && byName->Binding == fbSevenZip)
        return byName;
    if (recognised) return recognised;
    // A file our recognition does not take is no archive of one of the engine's formats,
    // whatever its name says: only the 7-Zip library, which looks at the content itself and
    // says when it cannot open a file, may still be asked by the name.
    return byName && byName->Binding == fbSevenZip ? byName : nullptr;
}

bool IsStreamRow(const TFormatRow* Row) {
    if (!Row || Row->Binding != fbSevenZip) return false;
    const std::int32_t t = Row->SevenZipType;
    return t == szGZip || t == szBZip2 || t == szXz || t == szZstd || t == szZ || t == szLzma;
}

TArchiveRoute RouteArchive(const std::string& ArchiveName) {
    TArchiveRoute route;
    route.Row = FormatForArchive(ArchiveName);
    if (IsStreamRow(route.Row)) {
        std::uint8_t head[512];
        route.TarInside =
            ReadStreamHead(ArchiveName, head, sizeof head) == sizeof head && ValidateTarHeader(head);
    }
    return route;
}

std::unique_ptr<TDecompressClass> MakeReaderFor(TArcType Type) {
    const TFormatRow* row = FormatForType(Type);
    return row && row->MakeReader ? row->MakeReader() : nullptr;
}

std::unique_ptr<TCompBase> MakeWriterFor(TArcType Type) {
    const TFormatRow* row = FormatForType(Type);
    return row && row->MakeWriter ? row->MakeWriter() : nullptr;
}

} // namespace kv
