// The engine-free view of the formats (names, extensions, what the program does with each)
// against the format table: the same rows in the same order, the same names and extensions,
// and abilities that are exactly what the row's readers, writers and the header editor do.
#include "formats/nbkFormatView.h"

#include <gtest/gtest.h>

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
