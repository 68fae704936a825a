// The batch archive page: names of the archives, the format boxes, files and folders by the
// two check boxes, the ZIP methods, compressed TARs made one per item, the refusals, a second
// run over its own output, and "-batchzip" with a selection list.
#include "app/windows/BatchZipUnit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QTreeWidget>
#include <fstream>
#include <set>

#include "app/windows/FormatBoxes.h"
#include "platform/UserFolders.h"
#include "tests/app/ListPageFixture.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Only the last dot turns into an underscore, wherever it stands: "a.b.c" keeps its first dot,
// ".bashrc" loses its leading one, and a name without a dot stays as it is. Keeping the extension
// in the base name is what lets a.txt and a.doc in one folder give two different archives.
TEST(BatchZipNamesTest, BaseNamesOfFiles) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.txt", "a_txt"}, {"a.b.c", "a.b_c"}, {"README", "README"}, {".bashrc", "_bashrc"}, {"a.", "a_"}};
    for (const auto& [name, base] : cases)
        EXPECT_EQ(changeoldext(name), base) << name;
}

TEST(BatchZipNamesTest, ZipMethodsReachAddFilesAsChosen) {
    // Deflate, the four ZIPX methods, Store; other formats pass their index on.
    const int zip[] = {0, 6, 7, 8, 9, 1};
    // The index m is the position in the method box and zip[m] the number expected for it. Store
    // sits last in the box, so position 5 gives 1, while position 1 gives 6.
    for (int m = 0; m < 6; ++m)
        EXPECT_EQ(AddFilesMethod(tfZip, m), zip[m]) << m;
    // Position 4 would become 9 under the ZIP mapping, so this fails if the mapping leaks into
    // another format.
    EXPECT_EQ(AddFilesMethod(tfSevenZip, 4), 4);
    EXPECT_EQ(AddFilesMethod(tfTar, 3), 3);
}

// Drives the page through its own widgets, as a user would. A test writes its files, queues the
// answers to any questions it expects, calls Run, and then reads the messages and the archives on
// disk.
class BatchZipPageTest : public test::ListPageTest {
protected:
    TBatchZipForm& OpenTile() {
        fMain->dxTile->ItemByName("BatchZip")->Click();
        QCoreApplication::processEvents();
        EXPECT_TRUE(BatchZipForm && BatchZipForm->isVisible());
        return *BatchZipForm;
    }
    // The order matters: the handler fills the method box for the new format, and a method index
    // set before that would refer to the previous format's list.
    void Choose(TBatchZipForm& page, int format, int method) {
        page.FormatBox->setCurrentIndex(format);
        page.FormatBoxPropertiesChange();
        page.MethodBox->setCurrentIndex(method);
    }
    void Run(const std::vector<std::string>& items, int format = tfZip, int method = 0, bool group = false,
             bool separate = false) {
        TBatchZipForm& page = OpenTile();
        for (const std::string& item : items)
            page.List.Append(item);
        page.CreateEF();
        Choose(page, format, method);
        // The first box goes before the second, because the second can stay ticked only while the
        // first is.
        page.CheckBox1->setChecked(group);
        page.CheckBox2->setChecked(separate);
        // Cleared just before the click, so that a test sees the messages of this run alone.
        // Queued answers are left untouched, which is why callers set them before calling Run.
        fBox.seams.messages.clear();
        page.cxButton1->click();
    }
    // Lists the files in a ZIP with unzip, one name per line. Folder entries, which end in '/',
    // are dropped, and the set makes the order of the entries irrelevant.
    std::set<std::string> Names(const std::string& zip) {
        std::string out;
        EXPECT_EQ(test::RunTool({"unzip", "-Z1", zip}, &out), 0) << zip;
        std::set<std::string> names;
        std::size_t at = 0;
        while (at < out.size()) {
            const std::size_t nl = out.find('\n', at);
            const std::string line = out.substr(at, nl - at);
            if (!line.empty() && line.back() != '/') names.insert(line);
            // A last line without a newline gives npos; moving to the end of the text then stops
            // the loop after that line has been taken.
            at = nl == std::string::npos ? out.size() : nl + 1;
        }
        return names;
    }
};

TEST_F(BatchZipPageTest, TheBoxesFollowTheFormat) {
    TBatchZipForm& page = OpenTile();
    struct TCase {
        int format, methods, levels, level;
        bool levelOn;
    };
    // Each row gives the format, the number of methods, the number of levels, the level selected
    // at first and whether the level box is enabled. LHA and TAR have a single level, so there is
    // nothing to choose and the box is off.
    const TCase cases[] = {{tfZip, 6, 5, 1, true},
                           {tfSevenZip, 5, 5, 1, true},
                           {tfCab, 3, 4, 0, true},
                           {tfLha, 3, 1, 0, false},
                           {tfTar, 4, 1, 0, false}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.format);
        Choose(page, c.format, 0);
        EXPECT_EQ(page.MethodBox->count(), c.methods);
        EXPECT_EQ(page.CompressionBox->count(), c.levels);
        EXPECT_EQ(page.CompressionBox->currentIndex(), c.level);
        EXPECT_EQ(page.CompressionBox->isEnabled(), c.levelOn);
        // "Store" is last; it needs no level.
        page.MethodBox->setCurrentIndex(c.methods - 1);
        EXPECT_FALSE(page.CompressionBox->isEnabled());
    }
    // Still the TAR list here, because tfTar is the last row of the table; a row added after it
    // would break this check.
    EXPECT_EQ(page.MethodBox->itemText(0), "GZIPTar");
    Choose(page, tfZip, 0);
    EXPECT_EQ(page.MethodBox->itemText(1), "LZMA (.zipx)");
    // The second box only while the first is ticked.
    page.CheckBox1->setChecked(true);
    page.CheckBox2->setChecked(true);
    page.CheckBox1->setChecked(false);
    EXPECT_FALSE(page.CheckBox2->isChecked());
    EXPECT_FALSE(page.CheckBox2->isEnabled());
}

TEST_F(BatchZipPageTest, FilesGiveOneArchiveEachWithTheChosenMethod) {
    // Long, repetitive text gives every compressor something to gain. An archiver may store data
    // that does not shrink, and the method listed would then not be the chosen one.
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += "line " + std::to_string(i) + " of the batch\n";
    fBox.Temp().WriteFile("w/a.txt", text);
    fBox.Temp().WriteFile("w/a.doc", text + "doc");
    Run({P("w/a.txt"), P("w/a.doc")});
    EXPECT_EQ(Messages(), std::vector<QString>{"Operation done."});
    EXPECT_EQ(Names(P("w/a_txt.zip")), std::set<std::string>{"a.txt"});
    EXPECT_EQ(Names(P("w/a_doc.zip")), std::set<std::string>{"a.doc"});
    EXPECT_EQ(App().OFormat, tfZip);

    // Each ZIP method as the user chose it.
    const std::pair<int, const char*> methods[] = {
        {0, "Deflate"}, {1, "LZMA"}, {2, "BZip2"}, {3, "PPMd"}, {5, "Store"}};
    // The number is the position in the method box, not the value handed to AddFiles. Position 4
    // is not tried here.
    for (const auto& [method, shown] : methods) {
        SCOPED_TRACE(shown);
        // Without this, the archive of the previous run would still be there and the page would
        // ask whether to replace it.
        fs::remove(P("w/a_txt.zip"));
        Run({P("w/a.txt")}, tfZip, method);
        std::string list;
        ASSERT_EQ(test::RunTool({"7z", "l", "-slt", P("w/a_txt.zip")}, &list), 0);
        // Only the start of the method's name is compared, so parameters that 7z prints after it
        // do not matter.
        EXPECT_NE(list.find("Method = " + std::string(shown)), std::string::npos) << list;
        EXPECT_EQ(Unpacked({"7z", "x", "-bd", "-bso0", "{}"}, P("w/a_txt.zip"))["a.txt"], text);
    }
    std::string verbose;
    // Reads the archive left by the last row, Store, so that row has to stay last.
    ASSERT_EQ(test::RunTool({"unzip", "-v", P("w/a_txt.zip")}, &verbose), 0);
    EXPECT_NE(verbose.find("Stored"), std::string::npos) << verbose;
}

TEST_F(BatchZipPageTest, FoldersByTheTwoCheckBoxes) {
    fBox.Temp().WriteFile("d/x/f1.txt", "one");
    fBox.Temp().WriteFile("d/x/s/f2.txt", "two");
    struct TCase {
        bool group, separate;
        std::map<std::string, std::set<std::string>> archives;
    };
    // Without grouping, each file found below the folder gets an archive beside it. The first box
    // alone makes one archive inside the folder, with subfolder paths kept. Both boxes make one
    // archive per folder, holding just the files directly in it, so s/f2.txt moves from x.zip to
    // s.zip.
    const TCase cases[] = {{false, false, {{"d/x/f1_txt.zip", {"f1.txt"}}, {"d/x/s/f2_txt.zip", {"f2.txt"}}}},
                           {true, false, {{"d/x/x.zip", {"f1.txt", "s/f2.txt"}}}},
                           {true, true, {{"d/x/x.zip", {"f1.txt"}}, {"d/x/s/s.zip", {"f2.txt"}}}}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.group) + std::to_string(c.separate));
        for (int run = 0; run < 2; ++run) { // a second run, replacing the first one's archives, nests nothing
            // One Yes for each archive that already exists: one for the second row, two for the
            // third.
            if (run == 1) fBox.seams.answers.assign(c.archives.size(), mrYes);
            Run({P("d/x/")}, tfZip, 0, c.group, c.separate);
            if (!c.group) break; // without grouping the second run packs the first one's archives
            // The archive lies inside the folder being packed, so a second run meets its own
            // output. Unchanged names show that x.zip was not packed into itself.
            for (const auto& [zip, names] : c.archives)
                EXPECT_EQ(Names(P(zip)), names) << zip << " run " << run;
        }
        for (const auto& [zip, names] : c.archives) {
            EXPECT_EQ(Names(P(zip)), names) << zip;
            // Each row needs a tree without archives: a leftover f1_txt.zip would be packed into
            // the next row's x.zip as an ordinary file.
            fs::remove(P(zip));
        }
    }
}

TEST_F(BatchZipPageTest, CompressedTarsOnePerItem) {
    // Two folders of one name, each into its own TAR.
    fBox.Temp().WriteFile("a/docs/one.txt", "one");
    fBox.Temp().WriteFile("b/docs/two.txt", "two");
    fBox.Temp().WriteFile("b/docs/sub/three.txt", "three");
    for (int run = 0; run < 2; ++run) {
        if (run == 1) fBox.seams.answers = {mrYes, mrYes}; // the first run's archives replaced
        // Method 0 is GZIPTar. Each archive is named after its folder and lies inside it, so the
        // equal names "docs" do not collide.
        Run({P("a/docs/"), P("b/docs/")}, tfTar, 0, true, false);
    }
    const std::pair<const char*, const char*> expected[] = {
        {"a/docs/docs.tar.gz", "./one.txt\n"}, {"b/docs/docs.tar.gz", "./sub/three.txt\n./two.txt\n"}};
    for (const auto& [tgz, names] : expected) {
        std::string out;
        // The path reaches the script as $0, which avoids quoting it. Folder entries are removed,
        // and sed first strips a leading "./" and then adds one, so "one.txt" and "./one.txt"
        // compare equal; sort fixes the order.
        ASSERT_EQ(
            test::RunTool(
                {"sh", "-c", "tar tzf \"$0\" | grep -v '/$' | sed 's|^\\./||;s|^|./|' | sort", P(tgz)}, &out),
            0);
        EXPECT_EQ(out, names) << tgz;
    }
    // The intermediate TARs are gone.
    EXPECT_EQ(test::FilesIn(App().tempw), 0u);
    // "Store": the TAR itself beside the item.
    fBox.Temp().WriteFile("c/plain.txt", "plain");
    // Store is the last of TAR's four methods, index 3, and the name ends in .tar with no .gz.
    Run({P("c/plain.txt")}, tfTar, 3);
    std::string out;
    ASSERT_EQ(test::RunTool({"tar", "tf", P("c/plain_txt.tar")}, &out), 0);
    EXPECT_NE(out.find("plain.txt"), std::string::npos);
}

// An archive of an output's name is written over only when the user says so.
TEST_F(BatchZipPageTest, AnExistingArchiveIsReplacedOnlyWhenTheUserSaysSo) {
    fBox.Temp().WriteFile("w/a.txt", "new text");
    fBox.Temp().WriteFile("old/old.txt", "old");
    // The old archive holds a file of another name, so listing the names is enough to tell which
    // archive is on disk afterwards.
    ASSERT_EQ(test::RunTool({"zip", "-q", P("w/a_txt.zip"), "old.txt"}, nullptr, P("old")), 0);
    const std::string before = test::ReadWholeFile(P("w/a_txt.zip"));
    // Replace comes last because it destroys the old archive, which the two rows before it expect
    // to find intact. Keeping both puts the new archive under a numbered name, a_txt(1).zip.
    const std::tuple<const char*, int, std::set<std::string>, const char*> rows[] = {
        {"cancel", mrCancel, {"old.txt"}, nullptr},
        {"keep both", mrNo, {"old.txt"}, "w/a_txt(1).zip"},
        {"replace", mrYes, {"a.txt"}, nullptr}};
    for (const auto& [name, answer, names, fresh] : rows) {
        SCOPED_TRACE(name);
        fBox.seams.answers = {answer};
        Run({P("w/a.txt")});
        ASSERT_FALSE(Messages().empty());
        EXPECT_TRUE(
            Messages().front().startsWith(QString::fromStdString(P("w/a_txt.zip") + " already exists.")));
        EXPECT_EQ(Names(P("w/a_txt.zip")), names);
        if (answer == mrCancel) {
            // Equal names would not reveal a rewritten archive, so after Cancel the bytes are
            // compared as well.
            EXPECT_EQ(test::ReadWholeFile(P("w/a_txt.zip")), before);
        }
        if (fresh) {
            EXPECT_EQ(Names(P(fresh)), std::set<std::string>{"a.txt"});
        }
    }
    EXPECT_EQ(test::FilesIn(App().tempw), 0u);
}

TEST_F(BatchZipPageTest, RefusalsAndTheTypedFolder) {
    fBox.Temp().WriteFile("w/a.txt", "a");
    struct TCase {
        std::vector<std::string> items;
        const char* typed;
        std::string message;
    };
    // One missing item refuses the whole batch: a.txt exists in the second row, yet no archive is
    // made for it. A folder of a single space counts as none.
    const TCase cases[] = {{{}, nullptr, "No file(s) selected."},
                           {{P("w/a.txt"), P("w/gone.txt")},
                            nullptr,
                            "File or directory " + P("w/gone.txt") + " doesn't exist."},
                           {{P("w/a.txt")}, " ", "Folder not specified."}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.message);
        TBatchZipForm& page = OpenTile();
        for (const std::string& item : c.items)
            page.List.Append(item);
        // A null leaves the folder box as the page filled it.
        if (c.typed) page.cxComboBox1->setEditText(c.typed);
        fBox.seams.messages.clear();
        page.cxButton1->click();
        EXPECT_EQ(Messages(), std::vector<QString>{QString::fromStdString(c.message)});
        EXPECT_TRUE(page.isVisible());
        EXPECT_FALSE(fs::exists(P("w/a_txt.zip")));
    }
    // A typed folder that does not exist is made.
    TBatchZipForm& page = OpenTile();
    page.List.Append(P("w/a.txt"));
    // Neither "out" nor "new" exists yet, so both levels have to be made.
    page.cxComboBox1->setEditText(QString::fromStdString(P("out/new")));
    page.cxButton1->click();
    EXPECT_EQ(Names(P("out/new/a_txt.zip")), std::set<std::string>{"a.txt"});
}

TEST_F(BatchZipPageTest, TheSwitchShowsThePageWithTheListedItems) {
    fBox.Temp().WriteFile("w/a.txt", "a");
    fs::create_directories(P("w/folder"));
    const std::string list = SharedUserDir() + "/czip.dat";
    // The list starts with the number of items, followed by one path per line, with CRLF line
    // ends. The folder is written without a trailing '/', though the page's list has one.
    std::ofstream(list, std::ios::binary) << "2\r\n" << P("w/a.txt") << "\r\n" << P("w/folder") << "\r\n";
    ::chmod(list.c_str(), 0600);
    // The old window goes first; assigning directly would build the new one while the old still
    // existed, and both would share the global BatchZipForm.
    fMain.reset();
    App().Once = true;
    fMain = std::make_unique<TMainForm>(QStringList{"-batchzip"});
    fMain->resize(1000, 680);
    fMain->show();
    for (int i = 0; i < 5; ++i)
        QCoreApplication::processEvents();
    ASSERT_TRUE(BatchZipForm);
    EXPECT_TRUE(BatchZipForm->isVisible());
    // The folder is known as one by its trailing '/'.
    EXPECT_EQ(BatchZipForm->List.Items(), (std::vector<std::string>{P("w/a.txt"), P("w/folder/")}));
    EXPECT_EQ(BatchZipForm->ListView1->topLevelItemCount(), 2);
    Screenshot(*fMain, "batch-zip-page");
}

} // namespace
} // namespace kv
