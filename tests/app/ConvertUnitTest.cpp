// The convert page: ZIP and 7z converted both ways with every file kept, compressed TARs
// unpacked first, a source never replaced by its own conversion, folders expanded, the TAR
// targets, "-convert" with a selection list, and the archive window's Convert tile.
#include "app/windows/ConvertUnit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QComboBox>
#include <QPushButton>
#include <QTreeWidget>
#include <fstream>

#include "app/windows/ArchiveForm.h"
#include "app/windows/FormatBoxes.h"
#include "platform/UserFolders.h"
#include "tests/app/ListPageFixture.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

TEST(ConvertNamesTest, TheOutputNeverNamesItsSource) {
    test::TTempFolder temp;
    const std::string d = temp.Str() + "/";
    temp.WriteFile("a.zip", "a");
    temp.WriteFile("b.zip", "b");
    temp.WriteFile("b(1).zip", "taken");
    temp.WriteFile("c.7z", "c");
    temp.WriteFile("c.zip", "an older conversion");
    // Each row holds the name, the new extension, the source's file name and the expected output.
    // For b.zip the plain name is the source and b(1).zip is taken, so the number goes up to 2.
    // x.tar.gz was never created, so a source is recognised by its path even when no such file
    // exists.
    const std::tuple<const char*, const char*, const char*, std::string> cases[] = {
        {"a.zip", ".zip", "a.zip", d + "a(1).zip"},
        {"b.zip", ".zip", "b.zip", d + "b(2).zip"},
        {"c.7z", ".zip", "c.7z", d + "c.zip"}, // the page asks before writing over it
        {"x.tar", ".tar.gz", "x.tar.gz", d + "x(1).tar.gz"},
        {"noext", ".7z", "noext", d + "noext.7z"}};
    for (const auto& [name, ext, source, out] : cases)
        EXPECT_EQ(ConvertedName(d, name, ext, d + source), out) << name;
    // The source spelt another way is still the source.
    EXPECT_EQ(ConvertedName(d, "a.zip", ".zip", temp.Str() + "/./a.zip"), d + "a(1).zip");
}

// Drives the convert page through the main window as a user would. Run leaves its messages and
// output files behind for the test to look at.
class ConvertPageTest : public test::ListPageTest {
protected:
    TConvertForm& OpenTile() {
        fMain->dxTile->ItemByName("Convert")->Click();
        QCoreApplication::processEvents();
        EXPECT_TRUE(ConvertForm && ConvertForm->isVisible());
        return *ConvertForm;
    }
    // The output lands beside each source. The method is set after the format because its index
    // only has a meaning within one: 1 gives ZIPX for tfZip, while 3 is "Store" for tfTar.
    // Messages are cleared just before the click, so Messages() tells of this conversion alone;
    // queued answers are left as they are, so a test sets them before calling.
    void Run(const std::vector<std::string>& items, int format, int method) {
        TConvertForm& page = OpenTile();
        for (const std::string& item : items)
            page.List.Append(item);
        page.CreateEF();
        page.FormatBox->setCurrentIndex(format);
        page.FormatBoxPropertiesChange();
        page.MethodBox->setCurrentIndex(method);
        fBox.seams.messages.clear();
        page.cxButton1->click();
    }
    // The 7z tool does the unpacking, so the result does not depend on the page's own code. The
    // map can be compared directly with Files() of the source tree.
    std::map<std::string, std::string> SevenZipped(const std::string& archive) {
        return Unpacked({"7z", "x", "-bd", "-bso0", "{}"}, archive);
    }
};

TEST_F(ConvertPageTest, ZipAndSevenZipBothWaysKeepEveryFile) {
    MakeTree("tree");
    const auto tree = Files(P("tree"));
    // Two folders keep the conversions apart: side by side, a.zip and a.7z would each already
    // occupy the other's output name.
    fs::create_directories(P("z"));
    fs::create_directories(P("s"));
    // The tool runs inside the tree and packs ".", so the stored names are relative to the tree's
    // root and match those from Files().
    ASSERT_EQ(test::RunTool({"zip", "-q", "-r", P("z/a.zip"), "."}, nullptr, P("tree")), 0);
    ASSERT_EQ(test::RunTool({"7z", "a", "-bd", "-bso0", P("s/a.7z"), "."}, nullptr, P("tree")), 0);

    Run({P("z/a.zip")}, tfSevenZip, 0);
    EXPECT_EQ(Messages(), std::vector<QString>{"All archives converted."});
    EXPECT_EQ(SevenZipped(P("z/a.7z")), tree);
    Run({P("s/a.7z")}, tfZip, 0);
    EXPECT_EQ(Unpacked({"unzip", "-q", "{}"}, P("s/a.zip")), tree);
    // The work folders are gone.
    EXPECT_TRUE(fs::is_empty(App().tempw));
    // The page closes itself once the conversion has succeeded.
    EXPECT_EQ(fMain->dxTile->ActiveDetail(), nullptr);
}

TEST_F(ConvertPageTest, CompressedTarsAreUnpackedFirstAndFoldersExpand) {
    MakeTree("tree");
    const auto tree = Files(P("tree"));
    fs::create_directories(P("in/sub"));
    ASSERT_EQ(test::RunTool({"tar", "czf", P("in/x.tar.gz"), "."}, nullptr, P("tree")), 0);
    // With "[1]" in the name only ".gz" is dropped, giving x.tar[1].zip, where x.tar.gz gives
    // x.zip. The TAR inside is still unpacked, as the comparison with the tree below shows.
    fs::copy_file(P("in/x.tar.gz"), P("in/sub/x.tar[1].gz"));
    fBox.Temp().WriteFile("in/x.txt", "plain text\n");
    // A gzip file that holds no TAR: its single file is packed as it is, so x.txt.gz becomes
    // x.txt.zip with x.txt inside.
    ASSERT_EQ(test::RunTool({"gzip", "-k", P("in/x.txt")}), 0);
    fs::remove(P("in/x.txt"));
    fBox.Temp().WriteFile("in/notes.doc", "not an archive");

    Run({P("in/")}, tfZip, 0);
    EXPECT_EQ(Messages(), std::vector<QString>{"All archives converted."});
    // The three are x.tar.gz, sub/x.tar[1].gz and x.txt.gz; notes.doc is passed over without a
    // message.
    EXPECT_EQ(ConvertForm->List.nref, 3); // the folder gave way to its archives
    // Strips a leading "./" from the names, so "./readme.txt" compares equal to "readme.txt" in
    // the tree.
    auto unpacked = [&](const std::string& zip) {
        auto files = Unpacked({"unzip", "-q", "{}"}, zip);
        // A TAR holds "./" paths; the content is what counts.
        std::map<std::string, std::string> plain;
        for (auto& [name, content] : files)
            plain[name.rfind("./", 0) == 0 ? name.substr(2) : name] = content;
        return plain;
    };
    EXPECT_EQ(unpacked(P("in/x.zip")), tree);
    EXPECT_EQ(unpacked(P("in/sub/x.tar[1].zip")), tree);
    EXPECT_EQ(unpacked(P("in/x.txt.zip")), (std::map<std::string, std::string>{{"x.txt", "plain text\n"}}));
}

TEST_F(ConvertPageTest, ASourceIsNeverReplacedByItsOwnConversion) {
    MakeTree("tree");
    const auto tree = Files(P("tree"));
    fs::create_directories(P("z"));
    ASSERT_EQ(test::RunTool({"zip", "-q", "-r", P("z/a.zip"), "."}, nullptr, P("tree")), 0);
    // The bytes are compared rather than the contents, so even a rewrite with the same files
    // inside would be noticed.
    const std::string before = test::ReadWholeFile(P("z/a.zip"));
    Run({P("z/a.zip")}, tfZip, 0);
    EXPECT_EQ(test::ReadWholeFile(P("z/a.zip")), before);
    EXPECT_EQ(Unpacked({"unzip", "-q", "{}"}, P("z/a(1).zip")), tree);

    // TAR targets: compressed beside the source, or the TAR itself for "Store".
    Run({P("z/a.zip")}, tfTar, 0);
    std::string list;
    // The "z" makes tar expect gzip data, so this also checks that the output really is
    // compressed.
    ASSERT_EQ(test::RunTool({"tar", "tzf", P("z/a.tar.gz")}, &list), 0);
    EXPECT_NE(list.find("data/noise.bin"), std::string::npos) << list;
    Run({P("z/a.zip")}, tfTar, 3);
    ASSERT_EQ(test::RunTool({"tar", "tf", P("z/a.tar")}, &list), 0);
    EXPECT_NE(list.find("readme.txt"), std::string::npos) << list;
    // ZIPX methods name the output ".zipx".
    Run({P("z/a.zip")}, tfZip, 1);
    // Unpacked with 7z, since unzip may not know the methods a ZIPX archive uses.
    EXPECT_EQ(SevenZipped(P("z/a.zipx")), tree);
}

// An archive of the output's name is written over only when the user says so: Cancel leaves it
// as it was, No keeps both (the new one under a free name), Yes replaces it with the new one.
TEST_F(ConvertPageTest, AnExistingArchiveOfTheOutputsNameIsReplacedOnlyWhenTheUserSaysSo) {
    MakeTree("tree");
    const auto tree = Files(P("tree"));
    fs::create_directories(P("z"));
    // The source and the older a.zip share a folder and a base name, so converting to ZIP runs
    // into the older archive each time.
    ASSERT_EQ(test::RunTool({"7z", "a", "-bd", "-bso0", P("z/a.7z"), "."}, nullptr, P("tree")), 0);
    fBox.Temp().WriteFile("other/old.txt", "an older archive\n");
    ASSERT_EQ(test::RunTool({"zip", "-q", P("z/a.zip"), "old.txt"}, nullptr, P("other")), 0);
    const std::string before = test::ReadWholeFile(P("z/a.zip"));
    const std::map<std::string, std::string> old = {{"old.txt", "an older archive\n"}};
    const std::string question = P("z/a.zip") + " already exists.";
    // Each row gives the answer, what a.zip must hold afterwards and the extra file expected, if
    // there is one. The rows work on the same files, so their order matters: "replace" has to come
    // last, because the two before it expect the older archive still in place.
    const std::tuple<const char*, int, std::map<std::string, std::string>, const char*> rows[] = {
        {"cancel", mrCancel, old, nullptr},
        {"keep both", mrNo, old, "z/a(1).zip"},
        {"replace", mrYes, tree, nullptr}};
    for (const auto& [name, answer, inOld, fresh] : rows) {
        SCOPED_TRACE(name);
        fBox.seams.answers = {answer};
        Run({P("z/a.7z")}, tfZip, 0);
        ASSERT_FALSE(Messages().empty());
        EXPECT_TRUE(Messages().front().startsWith(QString::fromStdString(question)))
            << Messages().front().toStdString();
        EXPECT_EQ(Unpacked({"unzip", "-q", "{}"}, P("z/a.zip")), inOld);
        // Equal contents are not enough after Cancel; the file must be the same byte for byte.
        if (answer == mrCancel) {
            EXPECT_EQ(test::ReadWholeFile(P("z/a.zip")), before);
        }
        if (fresh) {
            EXPECT_EQ(Unpacked({"unzip", "-q", "{}"}, P(fresh)), tree);
        }
    }
    // a(1).zip is taken by the second row, so a stray copy made while replacing would have shown
    // up as a(2).zip.
    EXPECT_FALSE(fs::exists(P("z/a(2).zip")));
    EXPECT_TRUE(fs::is_empty(App().tempw));
}

TEST_F(ConvertPageTest, AnEmptyListDoesNothing) {
    TConvertForm& page = OpenTile();
    fBox.seams.messages.clear();
    page.cxButton1->click();
    EXPECT_TRUE(Messages().empty());
    // With nothing to convert the page stays open, unlike after a finished conversion.
    EXPECT_TRUE(page.isVisible());
}

TEST_F(ConvertPageTest, TheSwitchAndTheArchiveWindowShowThePage) {
    MakeTree("tree");
    fs::create_directories(P("z"));
    ASSERT_EQ(test::RunTool({"zip", "-q", "-r", P("z/a.zip"), "."}, nullptr, P("tree")), 0);

    // The archive window's tile: the open archive listed, Close and Help shown.
    fBox.seams.files.push_back(QString::fromStdString(P("z/a.zip")));
    fMain->OpenArchiveActivateDetail();
    QCoreApplication::processEvents();
    ASSERT_TRUE(fMain->ArchiveForm && fMain->ArchiveForm->isVisible());
    fMain->ArchiveForm->cxButton6->click();
    ASSERT_TRUE(ConvertForm);
    EXPECT_TRUE(ConvertForm->isVisible());
    EXPECT_EQ(ConvertForm->List.Items(), std::vector<std::string>{P("z/a.zip")});
    EXPECT_TRUE(ConvertForm->cxButton6->isVisible());
    Screenshot(*fMain, "convert-page");
    // On this page cxButton6 is Close; the button of the same name in the archive window is the
    // Convert tile clicked above.
    ConvertForm->cxButton6->click();
    EXPECT_FALSE(ConvertForm->isVisible());

    // "-convert" with a selection list.
    const std::string list = SharedUserDir() + "/czip.dat";
    // The list holds the number of items, then one path per line, each line ended by CR LF. The
    // temporary stream is closed at the end of the statement, so the file is complete before its
    // mode is changed and the new window starts.
    std::ofstream(list, std::ios::binary) << "2\r\n" << P("z/a.zip") << "\r\n" << P("tree") << "\r\n";
    ::chmod(list.c_str(), 0600);
    // The first window is destroyed before the second is built, so the page checked below belongs
    // to the window started with the switch.
    fMain.reset();
    App().Once = true;
    fMain = std::make_unique<TMainForm>(QStringList{"-convert"});
    fMain->show();
    // Several rounds let events posted by earlier ones run before the page is checked.
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    ASSERT_TRUE(ConvertForm);
    EXPECT_TRUE(ConvertForm->isVisible());
    // The folder was listed as "tree" and gains a trailing slash. It stays a single item here, as
    // nothing has been converted yet.
    EXPECT_EQ(ConvertForm->List.Items(), (std::vector<std::string>{P("z/a.zip"), P("tree/")}));
    // Started by the switch, the page has no Close button, unlike when it was opened from the
    // archive window.
    EXPECT_FALSE(ConvertForm->cxButton6->isVisible());
}

} // namespace
} // namespace kv
