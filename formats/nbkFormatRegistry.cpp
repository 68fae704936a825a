// The registry: the one file that knows every format unit. It makes the format table's rows
// (nbkFormatTable.h), in the order recognition tries them; everything else asks the table.
#include "formats/nbkFormatTable.h"

#include "engine/nbkregister.h"
#include "formats/nbkNorbeck.h"
#include "formats/other/SevenZip.h"
#include "formats/other/UnACE.h"
#include "formats/other/cab/nbkMakeCab.h"
#include "formats/other/cab/nbkUnCab.h"
#include "formats/other/lha/nbkLha.h"
#include "formats/other/nbkBZip2.h"
#include "formats/other/nbkBlakHole.h"
#include "formats/other/nbkGZip.h"
#include "formats/other/nbkHA.h"
#include "formats/other/nbkMsGZ.h"
#include "formats/other/nbkTar.h"
#include "formats/other/nbkUUDecode.h"
#include "formats/other/nbkUnARJ.h"
#include "formats/other/nbkUnArc.h"
#include "formats/other/nbkUnRar.h"
#include "formats/other/nbkUnZoo.h"
#include "formats/zip/MySBArcZip.h"
#include "formats/zip/nbkArchiveSplitter.h"
#include "formats/zip/nbkUnZIP.h"
#include "formats/zip/nbkZip.h"

namespace kv {

namespace {

// ---------------------------------------------------------------------------
// Makers

template <class T, class Base>
std::unique_ptr<Base> Make() {
    return std::make_unique<T>();
}

constexpr std::uint16_t kZipCaps =
    fcRead | fcWrite | fcUpdate | fcDelete | fcEncrypt | fcVolumes | fcComments;
constexpr std::uint16_t kSevenZipFull =
    fcRead | fcWrite | fcUpdate | fcDelete | fcRename | fcEncrypt | fcVolumes;
constexpr std::uint16_t kSevenZipTar = fcRead | fcWrite | fcUpdate | fcDelete | fcRename;
constexpr std::uint16_t kSevenZipStream = fcRead | fcWrite;

using TWalkerMaker = std::unique_ptr<INorbeckWalker> (*)();

using TWriterMaker = std::unique_ptr<TCompBase> (*)();

TFormatRow SevenZipRow(const char* name, TArcTypeSet types, std::int32_t szType,
                       std::vector<std::string> exts, std::uint16_t caps = fcRead,
                       TWalkerMaker walker = nullptr) {
    return {name,    fbSevenZip, types,   szType, std::move(exts), caps,   ListSevenZipEntries,
            nullptr, nullptr,    nullptr, walker, fbSevenZip,      nullptr};
}

// A format of the engine that the lister walks and the program extracts with the engine's
// reader; it has no listing of its own here and no writer offered through the table.
TFormatRow ListerRow(const char* name, TArcTypeSet types, TWalkerMaker walker,
                     std::unique_ptr<TDecompressClass> (*reader)() = nullptr) {
    return {name, fbEngine, types, -1, {}, 0, nullptr, reader, nullptr, nullptr, walker};
}

// A row that the engine's own writer writes, whoever reads it; Caps are what that writer adds.
// A row whose format tells the engine what its own code needs to know.
TFormatRow WithEngine(TFormatRow row, const TEngineFormat& engine) {
    row.Engine = &engine;
    return row;
}

TFormatRow WrittenByEngine(TFormatRow row, TWriterMaker writer, std::uint16_t caps) {
    row.WrittenBy = fbEngine;
    row.MakeWriter = writer;
    row.Capabilities |= fcWrite | caps;
    return row;
}

} // namespace

std::vector<TFormatRow> RegisteredFormats() {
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
    // The 7-Zip library reads a JAR archive as ZIP.
    t.push_back({"JAR",
                 fbEngine,
                 TArcTypeSet{atJar, atJarExe},
                 szZip,
                 {".jar"},
                 fcRead | fcWrite | fcUpdate | fcDelete | fcComments,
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
    t.push_back(WithEngine({"ARJ",
                            fbEngine,
                            TArcTypeSet{atArj, atArjExe},
                            szArj,
                            {".arj"},
                            fcRead | fcVolumes,
                            ListWithNorbeck,
                            Make<TUnARJ, TDecompressClass>,
                            nullptr,
                            nullptr,
                            MakeArjNorbeckWalker},
                           ArjEngineFormat()));
    t.push_back(
        ListerRow("ACE", TArcTypeSet{atAce, atAceExe}, MakeAceNorbeckWalker, Make<TUnACE, TDecompressClass>));
    // BH is listed by the lister's walk and written by its own writer.
    t.push_back({"BH",
                 fbEngine,
                 TArcTypeSet{atBh, atBhExe},
                 -1,
                 {".bh"},
                 fcRead | fcWrite | fcUpdate | fcDelete,
                 ListWithNorbeck,
                 Make<TUnBh, TDecompressClass>,
                 Make<TBlakHole, TCompBase>,
                 nullptr,
                 MakeBhNorbeckWalker});
    t.push_back(ListerRow("ZOO", TArcTypeSet{atZoo}, MakeZooNorbeckWalker, Make<TUnZoo, TDecompressClass>));
    t.push_back(
        ListerRow("UUE", TArcTypeSet{atUUE, atB64}, MakeUUNorbeckWalker, Make<TUUDecode, TDecompressClass>));
    // RAR is read by the engine's reader over the unrar layer; new RAR archives are made by
    // the packer driver of the add road, not through this row.
    t.push_back({"RAR",
                 fbEngine,
                 TArcTypeSet{atRar, atRarExe},
                 szRar,
                 {".rar"},
                 fcRead | fcVolumes,
                 ListWithNorbeck,
                 Make<TUnRar, TDecompressClass>,
                 nullptr,
                 nullptr,
                 MakeRarNorbeckWalker});
    t.push_back(ListerRow("HA", TArcTypeSet{atHA}, MakeHANorbeckWalker));
    t.push_back(ListerRow("MsGZ", TArcTypeSet{atMsGZ}, MakeMsGZNorbeckWalker));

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
    t.push_back(SevenZipRow("XZ", {}, szXz, {".xz"}, kSevenZipStream));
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
                                Make<TLha, TCompBase>, fcUpdate | fcDelete));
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

} // namespace kv

// The engine asks the formats' knowledge from its first recognition on: the table is made, and
// the knowledge its rows hold registered, as the program starts. Every program that links the
// formats keeps this object (formats/CMakeLists.txt names the symbol to the linker).
extern "C" {
extern const bool kv_formats_registered;
const bool kv_formats_registered = (kv::FormatTable(), true);
}
