// The program asks the format rows: for every row the archive window's Rename, Delete and Add,
// the extract and convert pages' archive lists and the formats the add, batch and convert pages
// make agree with what the row says the program does; and the commands the rows now offer
// (Rename in a 7z, TAR or LHA archive, Delete in a BH or CAB archive) do it.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <filesystem>
#include <map>
#include <set>

#include "app/MainUnit.h"
#include "app/MainUnitAdd.h"
#include "app/Utils.h"
#include "app/windows/AddUnit.h"
#include "app/windows/ArchiveForm.h"
#include "app/windows/ConvertUnit.h"
#include "app/windows/FormatBoxes.h"
#include "app/windows/MultiExtractUnit.h"
#include "formats/nbkFormatView.h"
#include "tests/app/AppTestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

class FormatCallersTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_symlink(fs::path(KV_BUILD_PROGRAM_DIR) / "libkvcodec.so",
                           fs::path(fBox.ProgramDir()) / "libkvcodec.so");
        fDir = fBox.Temp().Str();
        fBox.Temp().WriteFile("src/old.txt", "old");
        fBox.Temp().WriteFile("src/keep.txt", "keep");
        fMain = std::make_unique<TMainForm>(QStringList{});
        fMain->setWindowState(Qt::WindowNoState);
        fMain->resize(1000, 680);
        fMain->show();
        QApplication::processEvents();
    }
    void TearDown() override { fMain.reset(); }
    TArchiveForm& Open(const std::string& file) {
        fBox.seams.files.push_back(QString::fromStdString(file));
        fMain->OpenArchiveActivateDetail();
        EXPECT_TRUE(fMain->ArchiveForm);
        QApplication::processEvents();
        return *fMain->ArchiveForm;
    }
    static int RowOf(TArchiveForm& w, const std::string& name) {
        for (int r = 0; r < w.fModel->rowCount(); ++r)
            if (w.ListViewItemGetCaption(r, 0).toStdString() == name) return r;
        return -1;
    }
    static std::set<std::string> Names(TArchiveForm& w) {
        std::set<std::string> out;
        for (int r = 0; r < w.fModel->rowCount(); ++r)
            out.insert(w.ListViewItemGetCaption(r, 0).toStdString());
        return out;
    }

    test::TAppSandbox fBox;
    std::unique_ptr<TMainForm> fMain;
    std::string fDir;
};

TEST_F(FormatCallersTest, WindowCommandsAndPagesFollowEveryRow) {
    ASSERT_EQ(test::RunTool({"zip", "-q", "-r", fDir + "/t.zip", "."}, nullptr, fDir + "/src"), 0);
    TArchiveForm& w = Open(fDir + "/t.zip");
    const std::string shown = App().Ext;
    const int file = RowOf(w, "old.txt");
    ASSERT_GE(file, 0);
    for (const TFormatView& row : FormatViews()) {
        for (std::size_t e = 0; e < row.ExtensionCount(); ++e) {
            const std::string ext(row.Extensions[e]);
            SCOPED_TRACE(std::string(row.Name) + " " + ext);
            App().Ext = ext;
            w.EnableTypeCommands();
            EXPECT_EQ(w.Items["dxBarLargeButton7"]->isEnabled(), row.Can(faRename));
            EXPECT_EQ(w.ListViewItemEditBegin(file), row.Can(faRename));
            EXPECT_EQ(w.Items["cxButton3"]->isEnabled(), row.Can(faDelete));
            EXPECT_EQ(w.Items["cxbutton2"]->isEnabled(), row.Can(faAdd));
            EXPECT_EQ(IsMultiExtractArchive("a" + ext), row.Can(faExtract));
            EXPECT_EQ(IsConvertArchive("/x/a" + ext), row.Can(faExtract));
            // An entry of the type inside an archive opens as an archive.
            EXPECT_EQ(isarc("/x/a" + ext), row.Can(faExtract));
            // The add road writes exactly the names of the types the row makes.
            EXPECT_EQ(AddRoadOf(ext) != TAddRoad::None, row.Can(faCreate));
        }
    }
    // A self-extracting program is not changed in the window; nor is a name no row owns.
    for (const char* other : {".exe", ".qxe", ""}) {
        App().Ext = other;
        w.EnableTypeCommands();
        EXPECT_FALSE(w.Items["dxBarLargeButton7"]->isEnabled()) << other;
        EXPECT_FALSE(w.Items["cxButton3"]->isEnabled()) << other;
        EXPECT_FALSE(w.Items["cxbutton2"]->isEnabled()) << other;
        EXPECT_FALSE(w.ListViewItemEditBegin(file)) << other;
    }
    App().Ext = shown;
    w.EnableTypeCommands();

    // Every format the pages make is one its row makes.
    for (int f = tfZip; f <= tfTar; ++f)
        EXPECT_TRUE(TargetFormatRow(f).Can(faCreate)) << TargetFormatRow(f).Name;
    for (int m = 0; m < 3; ++m) {
        const TFormatView* outer = FormatViewOfExt(TarCompressorExt(m));
        ASSERT_NE(outer, nullptr) << m;
        EXPECT_TRUE(outer->Stream && outer->Can(faCreate)) << outer->Name;
    }
    EXPECT_TRUE(TarCompressorExt(3).empty());
    for (const TAddPageFormat& f : AddPageFormats()) {
        ASSERT_NE(f.Row, nullptr) << f.Label;
        EXPECT_TRUE(f.Row->Can(faCreate)) << f.Label;
    }
}

// The add page offers for each format it makes what the format's row says: AES where it takes a
// password, Solid where it compresses solid, volumes for a new archive where it spans them.
TEST_F(FormatCallersTest, AddPageOffersWhatEachRowDoes) {
    QWidget host;
    auto* page = new TAddForm(&host);
    App().canrar = true;
    for (const TAddPageFormat& f : AddPageFormats()) {
        SCOPED_TRACE(f.Label);
        page->Mode = 1;
        page->FileName = fDir + "/new" + std::string(f.Row->UsualExtension());
        page->FileSpec = {fDir + "/src/old.txt"};
        page->Result = -1;
        page->FormCreate();
        EXPECT_EQ(page->FormatBox->currentText(), f.Label);
        EXPECT_EQ(page->EncryptionBox->isEnabled() && page->EncryptionBox->count() == 2,
                  f.Row->Can(faPassword));
        EXPECT_EQ(!page->cxCheckBox2->isHidden(), f.Row->Can(faSolid));
        EXPECT_EQ(!page->SpanningBox->isHidden(), f.Row->Can(faVolumes));
    }
    myext.clear();
    AddForm = nullptr;
    App().canrar = false;
}

// The commands the rows offer beyond the old lists work on real archives through the window.
TEST_F(FormatCallersTest, RenameAndDeleteWhereTheRowsSayTheyWork) {
    const std::string src = fDir + "/src";
    ASSERT_EQ(test::RunTool({"7z", "a", "-bd", "-bb0", fDir + "/r.7z", "old.txt", "keep.txt"}, nullptr, src),
              0);
    ASSERT_EQ(test::RunTool({"tar", "cf", fDir + "/r.tar", "old.txt", "keep.txt"}, nullptr, src), 0);
    ASSERT_EQ(test::RunTool({"lha", "-aq", fDir + "/r.lzh", "old.txt", "keep.txt"}, nullptr, src), 0);
    // No tool here makes BH archives: the program's own writer does.
    const auto addBoth = [&](const std::string& archive) {
        return fMain->AddFiles(archive, {src + "/old.txt", src + "/keep.txt"}, 0, 0, 0, 0, src + "/", false,
                               false, 1, {}, true, true, -1, {});
    };
    ASSERT_TRUE(addBoth(fDir + "/r.bh"));
    for (const char* name : {"r.7z", "r.tar", "r.lzh", "r.bh"}) {
        SCOPED_TRACE(name);
        TArchiveForm& w = Open(fDir + "/" + name);
        EXPECT_TRUE(w.Items["dxBarLargeButton7"]->isEnabled());
        ASSERT_TRUE(w.ListViewItemEditBegin(RowOf(w, "old.txt")));
        w.ListViewItemEdited(RowOf(w, "old.txt"), "new.txt");
        EXPECT_EQ(Names(w), (std::set<std::string>{"new.txt", "keep.txt"}));
    }

    ASSERT_EQ(test::RunTool({"gcab", "-c", fDir + "/d.cab", "old.txt", "keep.txt"}, nullptr, src), 0);
    ASSERT_TRUE(addBoth(fDir + "/d.bh"));
    for (const char* name : {"d.cab", "d.bh"}) {
        SCOPED_TRACE(name);
        TArchiveForm& w = Open(fDir + "/" + name);
        EXPECT_TRUE(w.Items["cxButton3"]->isEnabled());
        EXPECT_EQ(w.Items["dxBarLargeButton7"]->isEnabled(), FormatViewOfName(name)->Can(faRename));
        ASSERT_TRUE(fMain->DeleteFiles(App().ZipFileW, {"old.txt"}));
        w.CreateFileList(true, false);
        EXPECT_EQ(Names(w), (std::set<std::string>{"keep.txt"}));
    }
}

// Every type whose row renames, in an archive the program makes itself: the window's Rename
// renames the entry, through the header editor where the row names a part of it, else through
// the 7-Zip library.
TEST_F(FormatCallersTest, RenameWorksInEveryTypeWhoseRowRenames) {
    const std::string src = fDir + "/src";
    int made = 0;
    for (const TFormatView& row : FormatViews()) {
        if (!row.Can(faRename)) continue;
        SCOPED_TRACE(row.Name);
        const std::string archive = fDir + "/every" + std::string(row.UsualExtension());
        ASSERT_TRUE(fMain->AddFiles(archive, {src + "/old.txt", src + "/keep.txt"}, 0, 0, 0, 0, src + "/",
                                    false, false, 1, {}, true, true, -1, {}));
        ++made;
        TArchiveForm& w = Open(archive);
        ASSERT_TRUE(w.ListViewItemEditBegin(RowOf(w, "old.txt")));
        w.ListViewItemEdited(RowOf(w, "old.txt"), "new.txt");
        EXPECT_EQ(Names(w), (std::set<std::string>{"new.txt", "keep.txt"}));
    }
    EXPECT_GE(made, 6);
}

// Files of the types whose names the 7-Zip library is asked to open, and their neighbours, made
// by the usual tools: what the window takes each for, what it lists, and which road extracts
// it (the type's own reader, or the 7-Zip library) with what result.
TEST_F(FormatCallersTest, OpenListAndExtractRoadsOfTheSevenZipNames) {
    const std::string src = fDir + "/src";
    const auto sh = [&](const std::string& line) { return test::RunTool({"sh", "-c", line}, nullptr, src); };
    ASSERT_EQ(sh("tar cf ../t.tar old.txt keep.txt && tar czf ../t.tgz old.txt keep.txt && "
                 "ar rc ../lib.a old.txt keep.txt && lha -aq ../t.lzh old.txt keep.txt && "
                 "gcab -c ../t.cab old.txt keep.txt && base64 old.txt > ../bare.b64 && "
                 "uuencode -m old.txt old.txt > ../head.b64"),
              0);
    // A package as the Debian tools lay it out: an ar archive of a version and two TARs.
    ASSERT_EQ(sh("mkdir -p ../deb && cd ../deb && printf '2.0\\n' > debian-binary && "
                 "tar czf control.tar.gz -C .. src/old.txt && tar czf data.tar.gz -C .. src/keep.txt && "
                 "ar rc ../pkg.deb debian-binary control.tar.gz data.tar.gz"),
              0);
    const std::set<std::string> two = {"old.txt", "keep.txt"};
    const std::map<std::string, std::string> both = {{"old.txt", "old"}, {"keep.txt", "keep"}};
    const struct {
        const char* file;
        const char* ext;            // App().Ext once opened
        std::set<std::string> rows; // what the window lists at the archive's root
        bool reader;                // extracted by the type's own reader, not the 7-Zip library
        std::map<std::string, std::string> out;
    } cases[] = {
        {"t.tar", ".tar", two, true, both},
        {"t.tgz", ".tar", two, false, both},
        {"lib.a", ".a", two, false, both},
        {"pkg.deb", ".deb", {"debian-binary", "control.tar.gz", "data.tar.gz"}, false, {}},
        {"t.lzh", ".lzh", two, false, both},
        {"t.cab", ".cab", two, false, both},
        // Base64 without a begin line: the lister does not take it, the library lists it.
        {"bare.b64", ".b64", {"bare"}, false, {{"bare", "old"}}},
        {"head.b64", ".b64", {"old.txt"}, true, {{"old.txt", "old"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TArchiveForm& w = Open(fDir + "/" + c.file);
        EXPECT_EQ(App().Ext, c.ext);
        EXPECT_EQ(Names(w), c.rows);
        const std::string dest = fDir + "/out-" + c.file;
        fMain->ExtractFiles(fDir + "/" + c.file, dest, {}, true, true, false, "/");
        EXPECT_EQ(App().error, 0);
        EXPECT_EQ(fMain->Road().ExtractComponent != nullptr, c.reader);
        std::map<std::string, std::string> got;
        for (const auto& e : fs::recursive_directory_iterator(dest))
            if (e.is_regular_file())
                got[fs::relative(e.path(), dest).string()] = test::ReadWholeFile(e.path());
        if (c.out.empty())
            EXPECT_EQ(got.size(), 3u);
        else
            EXPECT_EQ(got, c.out);
    }
}

} // namespace
} // namespace kv
