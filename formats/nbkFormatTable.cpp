#include "formats/nbkFormatTable.h"

#include "engine/nbkBaseUtils.h"
#include "engine/nbkregister.h"
#include "formats/other/SevenZip.h"
#include "formats/other/UnACE.h"
#include "formats/other/nbkBZip2.h"
#include "formats/other/nbkBlakHole.h"
#include "formats/other/nbkGZip.h"
#include "formats/other/nbkHA.h"
#include "formats/other/nbkLha.h"
#include "formats/other/nbkMakeCab.h"
#include "formats/other/nbkMsGZ.h"
#include "formats/other/nbkNorbeck.h"
#include "formats/other/nbkTar.h"
#include "formats/other/nbkUUDecode.h"
#include "formats/other/nbkUnARJ.h"
#include "formats/other/nbkUnArc.h"
#include "formats/other/nbkUnCab.h"
#include "formats/other/nbkUnRar.h"
#include "formats/other/nbkUnZoo.h"
#include "formats/zip/MySBArcZip.h"
#include "formats/zip/nbkArchiveSplitter.h"
#include "formats/zip/nbkUnZIP.h"
#include "formats/zip/nbkZip.h"
#include "platform/StreamHead.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace kv {

namespace {

// ---------------------------------------------------------------------------
// Listers

bool ListSevenZip(const std::string& Archive, std::vector<TFormatEntry>& Entries) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(Archive, ec)) return false;
    TSevenZip z;
    z.SetFileName(Archive);
    if (!z.OpenArchive(false)) return false;
    for (std::uint32_t i = 0; i < z.ItemCount(); ++i) {
        TSevenZipItem item;
        if (!z.GetItem(i, item)) continue;
        TFormatEntry out;
        out.Name = item.Path;
        out.Folder = item.IsFolder;
        out.Encrypted = item.Encrypted;
        out.Size = static_cast<std::int64_t>(item.Size);
        out.PackedSize = static_cast<std::int64_t>(item.PackedSize);
        out.CRC = item.CRC;
        out.Attr = item.Attributes;
        Entries.push_back(std::move(out));
    }
    z.Close();
    return true;
}

// The entries the lister's walk of the format reports.
bool ListWithNorbeck(const std::string& Archive, std::vector<TFormatEntry>& Entries) {
    TNorbeck L;
    L.SetArchiveFile(Archive);
    L.ShowEmptyDirs = true;
    L.OnRead = [&L, &Entries](TObject*, std::int64_t, std::int32_t) {
        TFormatEntry out;
        out.Name = L.FileName();
        out.Folder = (L.ExternalAttr & kAttrDirectory) != 0;
        while (!out.Name.empty() && out.Name.back() == '/')
            out.Name.pop_back();
        out.Encrypted = L.Encrypted;
        out.Size = L.UnpackedSize;
        out.PackedSize = L.PackedSize;
        out.CRC = L.CRC;
        out.Attr = L.ExternalAttr;
        out.DosDate = DateTimeToDosDate(L.Date);
        Entries.push_back(std::move(out));
    };
    return L.Activate();
}

// ---------------------------------------------------------------------------
// Makers

template <class T, class Base>
std::unique_ptr<Base> Make() {
    return std::make_unique<T>();
}

constexpr std::uint16_t kZipCaps =
    fcRead | fcWrite | fcUpdate | fcDelete | fcRename | fcEncrypt | fcVolumes | fcComments;
constexpr std::uint16_t kSevenZipFull =
    fcRead | fcWrite | fcUpdate | fcDelete | fcRename | fcEncrypt | fcVolumes | fcSolid;
constexpr std::uint16_t kSevenZipTar = fcRead | fcWrite | fcUpdate | fcDelete | fcRename;
constexpr std::uint16_t kSevenZipStream = fcRead | fcWrite;

using TWalkerMaker = std::unique_ptr<INorbeckWalker> (*)();

using TWriterMaker = std::unique_ptr<TCompBase> (*)();

TFormatRow SevenZipRow(const char* name, TArcTypeSet types, std::int32_t szType,
                       std::vector<std::string> exts, std::uint16_t caps = fcRead,
                       TWalkerMaker walker = nullptr) {
    return {name,    fbSevenZip, types,   szType, std::move(exts), caps,   ListSevenZip,
            nullptr, nullptr,    nullptr, walker, fbSevenZip,      nullptr};
}

// A format of the engine that the lister walks and the program extracts with the engine's
// reader; it has no listing of its own here and no writer offered through the table.
TFormatRow ListerRow(const char* name, TArcTypeSet types, std::vector<std::string> exts, TWalkerMaker walker,
                     std::unique_ptr<TDecompressClass> (*reader)() = nullptr) {
    return {name, fbEngine, types, -1, std::move(exts), 0, nullptr, reader, nullptr, nullptr, walker};
}

// A row that the engine's own writer writes, whoever reads it; Caps are what that writer adds.
TFormatRow WrittenByEngine(TFormatRow row, TWriterMaker writer, std::uint16_t caps) {
    row.WrittenBy = fbEngine;
    row.MakeWriter = writer;
    row.Capabilities |= fcWrite | caps;
    return row;
}

std::vector<TFormatRow> BuildTable() {
    std::vector<TFormatRow> t;
    // --- Formats of the engine's own units ------------------------------------------------
    // A new format of our own adds its row here: recognition types, extensions, capabilities,
    // its lister, reader and writer makers and its cipher.
    t.push_back({"ZIP",
                 fbEngine,
                 TArcTypeSet{atZip, atZipExe, atZipDS, atZipMV},
                 szZip,
                 {".zip", ".zipx"},
                 kZipCaps,
                 TUnZip::ListEntries,
                 Make<TUnZip, TDecompressClass>,
                 Make<TZip, TCompBase>,
                 MakeZipEncryptionSlot,
                 MakeZipNorbeckWalker,
                 fbEngine,
                 Make<TZipSplitter, TCompBase>});
    t.push_back({"JAR",
                 fbEngine,
                 TArcTypeSet{atJar, atJarExe},
                 -1,
                 {".jar"},
                 fcRead | fcWrite | fcUpdate | fcDelete | fcRename | fcComments,
                 TUnZip::ListEntries,
                 Make<TUnZip, TDecompressClass>,
                 Make<TJar, TCompBase>,
                 MakeZipEncryptionSlot,
                 MakeZipNorbeckWalker});

    t.push_back({"ARC",
                 fbEngine,
                 TArcTypeSet{atArc, atArcExe, atPak, atPakExe},
                 -1,
                 {".arc", ".pak"},
                 fcRead,
                 ListWithNorbeck,
                 Make<TUnArc, TDecompressClass>,
                 nullptr,
                 nullptr,
                 MakeArcNorbeckWalker});
    t.push_back({"ARJ",
                 fbEngine,
                 TArcTypeSet{atArj, atArjExe},
                 szArj,
                 {".arj"},
                 fcRead | fcVolumes,
                 ListWithNorbeck,
                 Make<TUnARJ, TDecompressClass>,
                 nullptr,
                 nullptr,
                 MakeArjNorbeckWalker});
    t.push_back(ListerRow("ACE", TArcTypeSet{atAce, atAceExe}, {".ace"}, MakeAceNorbeckWalker,
                          Make<TUnACE, TDecompressClass>));
    // BH is listed by the lister's walk and written by its own writer.
    t.push_back({"BH",
                 fbEngine,
                 TArcTypeSet{atBh, atBhExe},
                 -1,
                 {".bh"},
                 fcRead | fcWrite | fcUpdate | fcDelete | fcRename,
                 ListWithNorbeck,
                 Make<TUnBh, TDecompressClass>,
                 Make<TBlakHole, TCompBase>,
                 nullptr,
                 MakeBhNorbeckWalker});
    t.push_back(
        ListerRow("ZOO", TArcTypeSet{atZoo}, {".zoo"}, MakeZooNorbeckWalker, Make<TUnZoo, TDecompressClass>));
    t.push_back(ListerRow("UUE", TArcTypeSet{atUUE, atB64}, {".uue", ".uu", ".xxe", ".enc", ".b64"},
                          MakeUUNorbeckWalker, Make<TUUDecode, TDecompressClass>));
    // RAR is read by the engine's reader over the unrar layer; new RAR archives (solid, with a
    // password, in volumes) are made by the rar program, which the 7-Zip binding's packer
    // driver runs on the add road.
    t.push_back({"RAR",
                 fbEngine,
                 TArcTypeSet{atRar, atRarExe},
                 szRar,
                 {".rar"},
                 fcRead | fcWrite | fcEncrypt | fcVolumes | fcSolid,
                 ListWithNorbeck,
                 Make<TUnRar, TDecompressClass>,
                 nullptr,
                 nullptr,
                 MakeRarNorbeckWalker,
                 fbSevenZip});
    t.push_back(ListerRow("HA", TArcTypeSet{atHA}, {".ha"}, MakeHANorbeckWalker));
    t.push_back(ListerRow("MsGZ", TArcTypeSet{atMsGZ}, {}, MakeMsGZNorbeckWalker));

    // --- Formats read through the 7-Zip library -------------------------------------------
    // A unit of our own that takes a type over replaces its row here (and moves it above).
    t.push_back(SevenZipRow("7z", {}, sz7z, {".7z"}, kSevenZipFull));
    // TAR, LHA and CAB are read through the 7-Zip library and written by the engine's own
    // writers (the program's add and delete paths still give TAR to the 7-Zip library).
    t.push_back(WrittenByEngine(
        SevenZipRow("TAR", TArcTypeSet{atTar}, szTar, {".tar"}, kSevenZipTar, MakeTarNorbeckWalker),
        Make<TTar, TCompBase>, 0));
    t.push_back(SevenZipRow("GZip", TArcTypeSet{atGZip, atTarGz}, szGZip, {".gz", ".tgz"}, kSevenZipStream,
                            MakeGZipNorbeckWalker));
    t.push_back(SevenZipRow("bzip2", TArcTypeSet{atBz2, atTarBz}, szBZip2, {".bz2", ".bz", ".tbz", ".tbz2"},
                            kSevenZipStream, MakeBZip2NorbeckWalker));
    t.push_back(SevenZipRow("XZ", {}, szXz, {".xz", ".txz"}, kSevenZipStream));
    t.push_back(SevenZipRow("zstd", {}, szZstd, {".zst", ".tzst"}, fcRead));
    t.push_back(SevenZipRow("LZMA", {}, szLzma, {".lzma"}));
    t.push_back(SevenZipRow("Z", {}, szZ, {".z", ".taz"}));
    t.push_back(SevenZipRow("WIM", {}, szWim, {".wim", ".swm"}));
    t.push_back(SevenZipRow("CPIO", {}, szCpio, {".cpio"}));
    t.push_back(SevenZipRow("RPM", {}, szRpm, {".rpm"}));
    t.push_back(SevenZipRow("DEB", {}, szDeb, {".deb", ".idk", ".ipk"}));
    t.push_back(SevenZipRow("ISO", {}, szIso, {".iso", ".img", ".bin"}));
    t.push_back(SevenZipRow("FAT", {}, szFat, {".fat"}));
    t.push_back(WrittenByEngine(SevenZipRow("LHA", TArcTypeSet{atLha, atLhaExe, atLzh, atLzhExe}, szLzh,
                                            {".lzh", ".lha"}, fcRead, MakeLhaNorbeckWalker),
                                Make<TLha, TCompBase>, fcUpdate | fcDelete | fcRename));
    t.push_back(SevenZipRow("CHM", {}, szChm, {".chm", ".chw", ".hxs"}));
    t.push_back(SevenZipRow("DMG", {}, szDmg, {".dmg"}));
    t.push_back(SevenZipRow("XAR", {}, szXar, {".xar"}));
    t.push_back(SevenZipRow("HFS", {}, szHfs, {".hfs"}));
    t.push_back(SevenZipRow("NTFS", {}, szNtfs, {".ntfs"}));
    t.push_back(SevenZipRow("VHD", {}, szVhd, {".vhd"}));
    t.push_back(SevenZipRow("MBR", {}, szMbr, {".mbr"}));
    t.push_back(SevenZipRow("MSI", {}, szMsi, {".msi"}));
    t.push_back(WrittenByEngine(
        SevenZipRow("CAB", TArcTypeSet{atCab, atCabExe}, szCab, {".cab"}, fcRead, MakeCabNorbeckWalker),
        Make<TMakeCab, TCompBase>, fcUpdate | fcDelete));
    return t;
}

} // namespace

const std::vector<TFormatRow>& FormatTable() {
    static const std::vector<TFormatRow> table = BuildTable();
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
    TUnZip recogniser;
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
