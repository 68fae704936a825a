// The registry: the one file that knows every format unit. It makes the format table's rows
// (nbkFormatTable.h), in the order recognition tries them; everything else asks the table.
#include "formats/nbkFormatTable.h"

#include "formats/nbkFormatView.h"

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
#include "formats/other/nbkUnTar.h"
#include "formats/other/nbkUnZoo.h"
#include "formats/zip/MySBArcZip.h"
#include "formats/zip/nbkArchiveSplitter.h"
#include "formats/zip/nbkUnZIP.h"
#include "formats/zip/nbkZip.h"
#include "formats/zip/nbkZipFormat.h"
#include "formats/zip/nbkZipHeaderEdit.h"

namespace kv {

namespace {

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

TFormatRow SevenZipRow(const char* name, TArcTypeSet types, std::int32_t szType, std::uint16_t caps = fcRead,
                       TWalkerMaker walker = nullptr) {
    return {name,    fbSevenZip, types,   szType, {},         caps,   ListSevenZipEntries,
            nullptr, nullptr,    nullptr, walker, fbSevenZip, nullptr};
}

// A format of the engine that the lister walks and the program extracts with the engine's
// reader; it has no listing of its own here and no writer offered through the table.
TFormatRow ListerRow(const char* name, TArcTypeSet types, TWalkerMaker walker,
                     std::unique_ptr<TDecompressClass> (*reader)() = nullptr) {
    return {name, fbEngine, types, -1, {}, 0, nullptr, reader, nullptr, nullptr, walker};
}

// A row that the engine's own writer writes, whoever reads it; Caps are what that writer adds.
// The extensions of the view's row named Name.
std::vector<std::string> ViewExtensions(const char* Name) {
    std::vector<std::string> exts;
    if (const TFormatView* view = FormatViewNamed(Name))
        for (std::size_t i = 0; i < view->ExtensionCount(); ++i)
            exts.emplace_back(view->Extensions[i]);
    return exts;
}

// A row whose entries the header editor changes in place, with its part for the format.
TFormatRow EditedBy(TFormatRow row, const THeaderEditPart& edit) {
    row.HeaderEdit = &edit;
    return row;
}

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

// A row whose archives the engine's own reader extracts.
TFormatRow ReadByEngine(TFormatRow row, std::unique_ptr<TDecompressClass> (*reader)()) {
    row.Binding = fbEngine;
    row.MakeReader = reader;
    return row;
}

} // namespace

// The first-word bids overlap: an LHA header holds its method tag ("-l") at offset 2 whatever
// its first two bytes are, so LHA is asked before the formats known by those two bytes (an ARC
// header whose first name begins "-l" reads as LHA). Formats whose bids no other bid can share
// keep the places they have always had. Of the last bids on the content, bzip2's comes before
// the text test's.
std::vector<std::string> RecognitionOrder() {
    return {"BH", "RAR", "CAB", "MsGZ", "LHA", "ARC", "GZip", "HA", "ZIP", "ZOO", "ARJ", "bzip2", "UUE"};
}

std::vector<TFormatRow> RegisteredFormats() {
    std::vector<TFormatRow> t;
    // --- Formats of the engine's own units ------------------------------------------------
    // A new format of our own adds its row here: recognition types, capabilities, its lister,
    // reader and writer makers, its cipher and what the engine asks of it (its name and
    // extensions in formats/nbkFormatView.h).
    t.push_back(EditedBy(WithEngine({"ZIP",
                                     fbEngine,
                                     TArcTypeSet{atZip, atZipExe, atZipDS, atZipMV},
                                     szZip,
                                     {},
                                     kZipCaps,
                                     TUnZip::ListEntries,
                                     Make<TUnZip, TDecompressClass>,
                                     Make<TZip, TCompBase>,
                                     MakeZipEncryptionSlot,
                                     MakeZipNorbeckWalker,
                                     fbEngine,
                                     Make<TZipSplitter, TCompBase>},
                                    ZipEngineFormat()),
                         ZipHeaderEdit()));
    // The 7-Zip library reads a JAR archive as ZIP.
    t.push_back(EditedBy(WithEngine({"JAR",
                                     fbEngine,
                                     TArcTypeSet{atJar, atJarExe},
                                     szZip,
                                     {},
                                     fcRead | fcWrite | fcUpdate | fcDelete | fcRename | fcComments,
                                     TUnZip::ListEntries,
                                     Make<TUnZip, TDecompressClass>,
                                     Make<TJar, TCompBase>,
                                     MakeZipEncryptionSlot,
                                     MakeZipNorbeckWalker},
                                    JarEngineFormat()),
                         ZipHeaderEdit()));

    t.push_back(WithEngine({"ARC",
                            fbEngine,
                            TArcTypeSet{atArc, atArcExe, atPak, atPakExe},
                            -1,
                            {},
                            fcRead,
                            ListWithNorbeck,
                            Make<TUnArc, TDecompressClass>,
                            nullptr,
                            nullptr,
                            MakeArcNorbeckWalker},
                           ArcEngineFormat()));
    t.push_back(WithEngine({"ARJ",
                            fbEngine,
                            TArcTypeSet{atArj, atArjExe},
                            szArj,
                            {},
                            fcRead | fcVolumes,
                            ListWithNorbeck,
                            Make<TUnARJ, TDecompressClass>,
                            nullptr,
                            nullptr,
                            MakeArjNorbeckWalker},
                           ArjEngineFormat()));
    t.push_back(WithEngine(
        ListerRow("ACE", TArcTypeSet{atAce, atAceExe}, MakeAceNorbeckWalker, Make<TUnACE, TDecompressClass>),
        AceEngineFormat()));
    // BH is listed by the lister's walk and written by its own writer.
    t.push_back(EditedBy(WithEngine({"BH",
                                     fbEngine,
                                     TArcTypeSet{atBh, atBhExe},
                                     -1,
                                     {},
                                     fcRead | fcWrite | fcUpdate | fcDelete | fcRename,
                                     ListWithNorbeck,
                                     Make<TUnBh, TDecompressClass>,
                                     Make<TBlakHole, TCompBase>,
                                     nullptr,
                                     MakeBhNorbeckWalker},
                                    BhEngineFormat()),
                         BhHeaderEdit()));
    t.push_back(
        WithEngine(ListerRow("ZOO", TArcTypeSet{atZoo}, MakeZooNorbeckWalker, Make<TUnZoo, TDecompressClass>),
                   ZooEngineFormat()));
    t.push_back(WithEngine(
        ListerRow("UUE", TArcTypeSet{atUUE, atB64}, MakeUUNorbeckWalker, Make<TUUDecode, TDecompressClass>),
        UUEngineFormat()));
    // RAR is read by the engine's reader over the unrar layer; new RAR archives (solid, with a
    // password, in volumes) are made by the rar program, which the 7-Zip binding's packer
    // driver runs on the add road.
    t.push_back(WithEngine({"RAR",
                            fbEngine,
                            TArcTypeSet{atRar, atRarExe},
                            szRar,
                            {},
                            fcRead | fcWrite | fcEncrypt | fcVolumes | fcSolid,
                            ListWithNorbeck,
                            Make<TUnRar, TDecompressClass>,
                            nullptr,
                            nullptr,
                            MakeRarNorbeckWalker,
                            fbSevenZip},
                           RarEngineFormat()));
    t.push_back(WithEngine(ListerRow("HA", TArcTypeSet{atHA}, MakeHANorbeckWalker), HAEngineFormat()));
    t.push_back(
        WithEngine(ListerRow("MsGZ", TArcTypeSet{atMsGZ}, MakeMsGZNorbeckWalker), MsGZEngineFormat()));

    // --- Formats read through the 7-Zip library -------------------------------------------
    // A unit of our own that takes a type over replaces its row here (and moves it above).
    t.push_back(SevenZipRow("7z", {}, sz7z, kSevenZipFull));
    // TAR is extracted and written by the engine's own reader and writer (listed, deleted from
    // and renamed in through the 7-Zip library); LHA and CAB are read through the 7-Zip
    // library and written by the engine's own writers.
    t.push_back(
        EditedBy(WithEngine(ReadByEngine(WrittenByEngine(SevenZipRow("TAR", TArcTypeSet{atTar}, szTar,
                                                                     kSevenZipTar, MakeTarNorbeckWalker),
                                                         Make<TTar, TCompBase>, 0),
                                         Make<TUnTar, TDecompressClass>),
                            TarEngineFormat()),
                 TarHeaderEdit()));
    t.push_back(WithEngine(
        SevenZipRow("GZip", TArcTypeSet{atGZip, atTarGz}, szGZip, kSevenZipStream, MakeGZipNorbeckWalker),
        GZipEngineFormat()));
    t.push_back(WithEngine(
        SevenZipRow("bzip2", TArcTypeSet{atBz2, atTarBz}, szBZip2, kSevenZipStream, MakeBZip2NorbeckWalker),
        BZip2EngineFormat()));
    t.push_back(SevenZipRow("XZ", {}, szXz, kSevenZipStream));
    t.push_back(SevenZipRow("zstd", {}, szZstd, fcRead));
    t.push_back(SevenZipRow("LZMA", {}, szLzma));
    t.push_back(SevenZipRow("Z", {}, szZ));
    t.push_back(SevenZipRow("WIM", {}, szWim));
    t.push_back(SevenZipRow("CPIO", {}, szCpio));
    t.push_back(SevenZipRow("RPM", {}, szRpm));
    t.push_back(SevenZipRow("DEB", {}, szDeb));
    // The library's handler of Debian packages reads every ar archive.
    t.push_back(SevenZipRow("AR", {}, szDeb));
    t.push_back(SevenZipRow("ISO", {}, szIso));
    t.push_back(SevenZipRow("FAT", {}, szFat));
    t.push_back(
        EditedBy(WithEngine(WrittenByEngine(SevenZipRow("LHA", TArcTypeSet{atLha, atLhaExe, atLzh, atLzhExe},
                                                        szLzh, fcRead, MakeLhaNorbeckWalker),
                                            Make<TLha, TCompBase>, fcUpdate | fcDelete | fcRename),
                            LhaEngineFormat()),
                 LhaHeaderEdit()));
    t.push_back(SevenZipRow("CHM", {}, szChm));
    t.push_back(SevenZipRow("DMG", {}, szDmg));
    t.push_back(SevenZipRow("XAR", {}, szXar));
    t.push_back(SevenZipRow("HFS", {}, szHfs));
    t.push_back(SevenZipRow("NTFS", {}, szNtfs));
    t.push_back(SevenZipRow("VHD", {}, szVhd));
    t.push_back(SevenZipRow("MBR", {}, szMbr));
    t.push_back(SevenZipRow("MSI", {}, szMsi));
    t.push_back(WithEngine(
        WrittenByEngine(SevenZipRow("CAB", TArcTypeSet{atCab, atCabExe}, szCab, fcRead, MakeCabNorbeckWalker),
                        Make<TMakeCab, TCompBase>, fcUpdate | fcDelete),
        CabEngineFormat()));
    // Names and extensions are the view's (formats/nbkFormatView.h), the rows' own source.
    for (TFormatRow& row : t)
        row.Extensions = ViewExtensions(row.Name);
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
