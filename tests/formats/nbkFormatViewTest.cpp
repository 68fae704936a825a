// The engine-free view of the formats (names, extensions, what the program does with each)
// against the format table: the same rows in the same order, the same names and extensions,
// and abilities that are exactly what the row's readers, writers and the header editor do.
#include "formats/nbkFormatView.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "formats/nbkArchiveEditor.h"
#include "formats/nbkFormatTable.h"
#include "formats/other/SevenZip.h"
#include "formats/zip/nbkUnZIP.h"
#include "formats/zip/nbkZip.h"
#include "tests/formats/other/SevenZipKit.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// The abilities a table row gives: it opens where a listing or the lister's walk reads it,
// extracts and tests where a reader of its own or the 7-Zip library decodes it.
std::uint16_t AbilitiesOf(const TFormatRow& row) {
    std::uint16_t a = 0;
    if (row.List || row.MakeWalker) a |= faOpen;
    if (row.MakeReader || row.Binding == fbSevenZip) a |= faExtract | faTest;
    const std::pair<TFormatCapability, TFormatAbility> same[] = {
        {fcWrite, faCreate},     {fcUpdate, faAdd},       {fcDelete, faDelete},   {fcRename, faRename},
        {fcComments, faComment}, {fcEncrypt, faPassword}, {fcVolumes, faVolumes}, {fcSolid, faSolid}};
    for (const auto& [cap, ability] : same)
        if (row.Can(cap)) a |= ability;
    return a;
}

TEST(FormatView, EveryRowAgreesWithTheTable) {
    const auto& table = FormatTable();
    const auto& views = FormatViews();
    ASSERT_EQ(std::size(views), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const TFormatRow& row = table[i];
        const TFormatView& view = views[i];
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(view.Name, row.Name);
        ASSERT_EQ(view.ExtensionCount(), row.Extensions.size());
        for (std::size_t e = 0; e < row.Extensions.size(); ++e)
            EXPECT_EQ(view.Extensions[e], row.Extensions[e]);
        EXPECT_EQ(view.Stream, IsStreamRow(&row));
        EXPECT_EQ(view.Abilities, AbilitiesOf(row))
            << std::hex << view.Abilities << " vs " << AbilitiesOf(row);
        for (const std::string& ext : row.Extensions) {
            EXPECT_EQ(FormatViewOfExt(ext), &view) << ext;
            EXPECT_EQ(FormatForExt(ext), &row) << ext;
        }
    }
}

TEST(FormatView, NamesAndExtensionsAreAskedWithoutCase) {
    EXPECT_EQ(FormatViewOfName("/a.b/Photos.ZIPX"), FormatViewNamed("ZIP"));
    EXPECT_EQ(FormatViewOfName("backup.tar.GZ"), FormatViewNamed("GZip"));
    EXPECT_EQ(FormatViewOfName("x.LzH"), FormatViewNamed("LHA"));
    EXPECT_EQ(FormatViewOfName("folder.zip/readme"), nullptr);
    EXPECT_EQ(FormatViewOfName(".zip"), nullptr);
    EXPECT_EQ(FormatViewOfName("setup.exe"), nullptr);
    EXPECT_EQ(FormatViewOfExt(""), nullptr);
    EXPECT_TRUE(NameIsFormat("a.7Z", "7z"));
    EXPECT_FALSE(NameIsFormat("a.7z.001", "7z"));
    EXPECT_TRUE(ExtIsFormat(".Tbz2", "bzip2"));
    static_assert(FormatViewNamed("ZIP")->Can(faComment));
    static_assert(!FormatViewNamed("RAR")->Can(faAdd));
}

// The names whose files the program lists and extracts through the 7-Zip library, whatever the
// engine's recognition says of the content: every extension any row owns, and others, asked in
// any case. TAR is read by the engine's reader yet listed by the library; CAB and the TAR-naming
// stream extensions (".tgz") are not opened by the name alone, while zstd's ".tzst" is.
TEST(FormatView, NamesListedThroughTheSevenZipLibrary) {
    const std::set<std::string> listed = {
        ".7z",  ".tar", ".wim", ".lzma", ".cpio", ".rpm", ".deb", ".idk", ".ipk",  ".chm", ".chw", ".hxs",
        ".swm", ".dmg", ".xar", ".hfs",  ".ntfs", ".fat", ".vhd", ".mbr", ".img",  ".iso", ".bin", ".msi",
        ".xz",  ".bz2", ".bz",  ".gz",   ".z",    ".lzh", ".lha", ".zst", ".tzst", ".a",   ".b64"};
    std::set<std::string> asked = listed;
    for (const TFormatView& row : FormatViews())
        for (std::size_t e = 0; e < row.ExtensionCount(); ++e)
            asked.insert(std::string(row.Extensions[e]));
    for (const char* other : {".exe", ".ar", ".xpi", ".001", ".7z.001", "", ".", "7z", ".7zz", ".aa"})
        asked.insert(other);
    for (const std::string& ext : asked) {
        std::string upper = ext;
        for (char& ch : upper)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(issevenzipext(ext), listed.count(ext) == 1) << ext;
        EXPECT_EQ(issevenzipext(upper), listed.count(ext) == 1) << upper;
    }
    // The binding knows a handler of the library's for each such name.
    for (const std::string& ext : listed) {
        TSevenZip z;
        z.SetFileName("/x/a" + ext);
        EXPECT_TRUE(z.ArcType() != sz7z || ext == ".7z") << ext;
    }
}

// Volume sets: which row's parts a name is, and with which stem; the set numbered behind its
// whole name.
TEST(FormatView, VolumePartsAreNamedByTheirRows) {
    struct TCase {
        const char* ext;
        const char* set; // the row, "" for none
        int stem;        // the part stem's index in that row, -1 for the whole name
    };
    const TCase cases[] = {{".z01", "ZIP", 0},   {".Z99", "ZIP", 0}, {".zx01", "ZIP", 1}, {".zip", "ZIP", -1},
                           {".zipx", "ZIP", -1}, {".r00", "RAR", 0}, {".rar", "RAR", -1}, {".z1", "", -1},
                           {".z001", "", -1},    {".zx1", "", -1},   {".r0a", "", -1},    {".7z", "", -1},
                           {".001", "", -1},     {"", "", -1}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.ext);
        const TFormatView* set = VolumeSetOfExt(c.ext);
        EXPECT_EQ(set ? std::string(set->Name) : std::string(), c.set);
        if (set) EXPECT_EQ(PartStemIndex(*set, c.ext), c.stem);
    }
    const TFormatView& zip = *FormatViewNamed("ZIP");
    EXPECT_EQ(zip.PartStemFor(0), ".z");
    EXPECT_EQ(zip.PartStemFor(1), ".zx");
    EXPECT_TRUE(zip.Volumes.ReadFromLast);
    EXPECT_FALSE(FormatViewNamed("RAR")->Volumes.ReadFromLast);

    struct TNumbered {
        const char* name;
        const char* set;
        int number;
    };
    const TNumbered numbered[] = {
        {"/a/x.7z.001", "7z", 1}, {"/a/X.7Z.012", "7z", 12}, {"/a/x.zip.003", "ZIP", 3},
        {"/a/x.rar.001", "", 0},  {"/a/x.7z.01", "", 0},     {"/a/x.7z.0001", "", 0},
        {"/a/x.001", "", 0},      {"/a/x.7z", "", 0},        {"/a.7z/x.001", "", 0}};
    for (const TNumbered& c : numbered) {
        SCOPED_TRACE(c.name);
        int number = 0;
        const TFormatView* set = NumberedSetOf(c.name, &number);
        EXPECT_EQ(set ? std::string(set->Name) : std::string(), c.set);
        EXPECT_EQ(number, c.number);
    }
}

// A TAR inside a compressed file, as the name says it: the stream row, and whether one
// extension says both.
TEST(FormatView, TarInsideACompressedFileByTheName) {
    struct TCase {
        const char* name;
        const char* outer; // "" for none
        bool single;
    };
    const TCase cases[] = {{"/a/x.tar.gz", "GZip", false},
                           {"/a/X.TAR.BZ", "bzip2", false},
                           {"/a/x.tar.xz", "XZ", false},
                           {"/a/x.tar.z", "Z", false},
                           {"/a/x.tar[1].gz", "GZip", false},
                           {"/a/x.tar(2).bz2", "bzip2", false},
                           {"/a/x.tgz", "GZip", true},
                           {"/a/x.TBZ2", "bzip2", true},
                           {"/a/x.txz", "XZ", true},
                           {"/a/x.taz", "Z", true},
                           {"/a/x.gz", "", false},
                           {"/a/.tar.gz", "", false},
                           {"/a/x.tar", "", false},
                           {"/a/x.tar.zip", "", false},
                           {"/a.tar/x.gz", "", false},
                           {"/a/x.tar1.gz", "", false}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TTarInName t = TarInName(c.name);
        EXPECT_EQ(t.Outer ? std::string(t.Outer->Name) : std::string(), c.outer);
        if (t.Outer) EXPECT_EQ(t.SingleSuffix, c.single);
    }
    // Every extension of a stream row that names a TAR inside names it alone.
    for (const TFormatView& row : FormatViews())
        for (std::size_t e = row.TarExtensionsFrom; row.TarExtensionsFrom > 0 && e < row.ExtensionCount();
             ++e)
            EXPECT_TRUE(row.Stream &&
                        TarInName(std::string("x") + std::string(row.Extensions[e])).SingleSuffix)
                << row.Extensions[e];
}

// Rename: the header editor renames in place in every type it edits, the 7-Zip library in a
// 7z archive; each row that claims it does it through the road the window takes.
TEST(FormatView, RenameIsWhatTheEditorAndTheLibraryDo) {
    test::TTempFolder tmp;
    const fs::path src = tmp.Path() / "src";
    test::WriteTree(src, {{"old.txt", "hello\n"}, {"keep.txt", "k"}});
    std::set<std::string> renamed;
    for (const TFormatRow& row : FormatTable()) {
        if (!row.MakeWriter) continue;
        SCOPED_TRACE(row.Name);
        const std::string archive = (tmp.Path() / ("r" + row.Extensions.front())).string();
        {
            std::unique_ptr<TCompBase> w = row.MakeWriter();
            w->StoredDirNames = sdRelative;
            w->SetArchiveFile(archive);
            w->Switch = swAdd;
            w->SetFileSpec(TStringList{(src / "*").string()});
            ASSERT_EQ(w->Compress(), 2);
        }
        TArchiveEditor editor;
        editor.SetArchiveFile(archive);
        editor.StartEdit();
        bool found = false;
        for (std::int32_t i = 0; i < editor.GetFileCount(); ++i)
            if (editor.FileName(i) == "old.txt") {
                editor.SetFileNames(i, "new.txt");
                found = true;
            }
        const bool committed = found && editor.CommitUpdates();
        if (!committed) editor.RollBack();
        std::vector<TFormatEntry> entries;
        ASSERT_TRUE(row.List(archive, entries));
        std::set<std::string> names;
        for (const TFormatEntry& e : entries)
            names.insert(e.Name);
        const bool did =
            names.count("new.txt") == 1 && names.count("old.txt") == 0 && names.count("keep.txt") == 1;
        EXPECT_EQ(did, row.Can(fcRename)) << "the editor " << (did ? "renames" : "does not rename");
        if (did) renamed.insert(row.Name);
    }
    EXPECT_EQ(renamed, (std::set<std::string>{"ZIP", "JAR", "BH", "TAR", "LHA"}));

    // 7z: through the library.
    const std::string seven = (tmp.Path() / "r.7z").string();
    ASSERT_EQ(test::RunIn({"7z", "a", "-bd", seven, "old.txt", "keep.txt"}, src), 0);
    TSevenZip z;
    z.SetFileName(seven);
    ASSERT_TRUE(z.RenameFile("old.txt", "new.txt")) << z.ErrorMessage;
    std::vector<TFormatEntry> entries;
    ASSERT_TRUE(FormatForExt(".7z")->List(seven, entries));
    std::set<std::string> names;
    for (const TFormatEntry& e : entries)
        names.insert(e.Name);
    EXPECT_EQ(names, (std::set<std::string>{"new.txt", "keep.txt"}));
}

// Comments: the ZIP family's writer keeps an archive comment; both ZIP and JAR archives take one.
TEST(FormatView, CommentIsWhatTheWriterDoes) {
    test::TTempFolder tmp;
    const fs::path src = tmp.Path() / "src";
    test::WriteTree(src, {{"a.txt", "hello\n"}});
    for (const TFormatRow& row : FormatTable()) {
        if (!row.MakeWriter) continue;
        SCOPED_TRACE(row.Name);
        const std::string archive = (tmp.Path() / ("c" + row.Extensions.front())).string();
        std::unique_ptr<TCompBase> w = row.MakeWriter();
        w->StoredDirNames = sdRelative;
        w->SetArchiveFile(archive);
        w->Switch = swAdd;
        w->SetFileSpec(TStringList{(src / "*").string()});
        ASSERT_EQ(w->Compress(), 1);
        auto* zip = dynamic_cast<TZipBase*>(w.get());
        EXPECT_EQ(zip != nullptr, row.Can(fcComments));
        if (!zip) continue;
        std::unique_ptr<TCompBase> again = row.MakeWriter();
        auto& z = dynamic_cast<TZipBase&>(*again);
        z.SetArchiveFile(archive);
        z.CommentObjInit();
        const std::string text = "kept comment";
        z.ArchiveComment().WriteComment(text.data(), static_cast<std::uint16_t>(text.size()));
        z.CommentObjDone(true);
        // The archive comment closes the file, right behind the end record.
        std::string bytes;
        {
            std::FILE* f = std::fopen(archive.c_str(), "rb");
            ASSERT_NE(f, nullptr);
            char buf[4096];
            for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
                bytes.append(buf, n);
            std::fclose(f);
        }
        EXPECT_TRUE(bytes.ends_with(text));
        EXPECT_EQ(FormatForArchive(archive), &row);
    }
}

} // namespace
} // namespace kv
