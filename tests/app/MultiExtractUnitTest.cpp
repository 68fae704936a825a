// The multi-extract page: a tree of archives made by the real tools found through a listed
// folder and extracted by type, the three destinations, the folder opened once, the refusals,
// and Cancel during the first archive.
#include "app/windows/MultiExtractUnit.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <fstream>

#include "app/ProgressUnit.h"
#include "tests/app/ListPageFixture.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// The last extension decides, in either case of letters. "zip" has no dot, "a." has nothing after
// it, and "a.zip.bak" ends in something else, so all three are left out.
TEST(MultiExtractNamesTest, ArchivesTakenFromFolders) {
    const std::pair<const char*, bool> cases[] = {
        {"a.zip", true},  {"a.TGZ", true}, {"a.txz", true},      {"a.taz", true}, {"a.tbz2", true},
        {"a.jar", true},  {"a.lzh", true}, {"a.arj", true},      {"a.7z", true},  {"a.wim", true},
        {"a.txt", false}, {"zip", false},  {"a.zip.bak", false}, {"a.", false}};
    for (const auto& [name, taken] : cases)
        EXPECT_EQ(IsMultiExtractArchive(name), taken) << name;
}

class MultiExtractPageTest : public test::ListPageTest {
protected:
    // Opens the page by its tile, as a user would, and handles the pending events so that it is
    // visible when the caller goes on. The reference is to the form behind the global pointer.
    TMultiExtractForm& OpenTile() {
        fMain->dxTile->ItemByName("MultiExtract")->Click();
        QCoreApplication::processEvents();
        EXPECT_TRUE(MultiExtractForm && MultiExtractForm->isVisible());
        return *MultiExtractForm;
    }
    // Archives of the tree by each tool, spread over nested folders of nest/.
    std::vector<std::pair<std::string, std::string>> MakeArchives() {
        // Returns pairs of relative name and full path. The tools run inside tree/, so the entries
        // carry no leading folder and can be compared with the tree's files directly.
        MakeTree("tree");
        const fs::path tree = fBox.Temp().Path() / "tree";
        fs::create_directories(P("nest/deep/deeper"));
        const std::vector<std::pair<std::vector<std::string>, std::string>> tools = {
            {{"zip", "-q", "-r", P("nest/one.zip"), "."}, "nest/one.zip"},
            {{"7z", "a", "-bd", "-bso0", P("nest/deep/two.7z"), "."}, "nest/deep/two.7z"},
            {{"tar", "czf", P("nest/deep/three.tgz"), "."}, "nest/deep/three.tgz"},
            {{"tar", "cJf", P("nest/deep/deeper/four.tar.xz"), "."}, "nest/deep/deeper/four.tar.xz"},
            {{"tar", "cJf", P("nest/deep/eight.txz"), "."}, "nest/deep/eight.txz"},
            {{"tar", "cjf", P("nest/nine.tbz2"), "."}, "nest/nine.tbz2"},
            {{"jar", "cfM", P("nest/five.jar"), "."}, "nest/five.jar"},
            {{"lha", "-aq", P("nest/deep/six.lzh"), "readme.txt", "data"}, "nest/deep/six.lzh"},
            {{"arj", "a", "-r", "-y", P("nest/seven.arj"), "*"}, "nest/seven.arj"}};
        std::vector<std::pair<std::string, std::string>> made;
        for (const auto& [argv, name] : tools) {
            EXPECT_EQ(test::RunTool(argv, nullptr, tree), 0) << name;
            made.emplace_back(name, P(name));
        }
        // Something to pass over: the page's final count must equal the number of archives without
        // this file.
        fBox.Temp().WriteFile("nest/notes.txt", "not an archive");
        return made;
    }
};

TEST_F(MultiExtractPageTest, AListedFolderGivesEveryArchiveBelowItEachInItsSubfolder) {
    const auto archives = MakeArchives();
    // File names with their contents, taken before extracting, as the measure for every archive.
    const auto tree = Files(fBox.Temp().Path() / "tree");
    TMultiExtractForm& page = OpenTile();
    // Index 0 is the default destination, a subfolder for each archive beside it. The test leaves
    // it as it is.
    EXPECT_EQ(page.cxComboBox1->currentIndex(), 0);
    page.List.Append(P("nest/"));
    page.CreateEF();
    EXPECT_EQ(page.ListView1->topLevelItem(0)->text(0), "nest/*");
    page.cxCheckBox1->setChecked(true);
    page.cxButton1->click();

    EXPECT_EQ(Messages(), std::vector<QString>{"Extracting done."});
    EXPECT_EQ(page.List.nref, static_cast<int>(archives.size())); // the folder gave way to its archives
    // After a successful run the page closes itself, unlike after a refusal.
    EXPECT_EQ(fMain->dxTile->ActiveDetail(), nullptr);
    for (const auto& [name, path] : archives) {
        SCOPED_TRACE(name);
        // For nest/one.zip this is nest/ followed by the subfolder name that getsubdir derives
        // from "one.zip".
        const std::string out = _ExtractFilePath(path) + getsubdir(_ExtractFileName(path));
        auto got = Files(out);
        got.erase("META-INF/MANIFEST.MF");
        // Goes from the source tree to the result, so a lost or changed file fails while an
        // additional one does not.
        for (const auto& [file, content] : tree) {
            ASSERT_TRUE(got.count(file)) << file;
            EXPECT_EQ(got[file], content) << file;
        }
    }
}

// Archives named by dots and blanks get a folder of their own inside their folder: an entry
// ".config/autostart/x.desktop" of "...zip" in dl/ must not land in dl/../.config.
TEST_F(MultiExtractPageTest, ArchivesNamedByDotsStayInsideTheirFolder) {
    fBox.Temp().WriteFile("src/.config/autostart/x.desktop", "[Desktop Entry]\n");
    fBox.Temp().WriteFile("src/top.txt", "top\n");
    fs::create_directories(P("dl"));
    // Cutting the extension off "...zip" would leave "..", the folder above dl/, and "..zip" would
    // leave ".", dl/ itself. The expected names keep the whole file name and turn every dot into
    // an underscore: three dots and "zip" become "___zip". The blank in ". .zip" stays.
    const std::pair<const char*, const char*> archives[] = {
        {"...zip", "___zip"}, {"..zip", "__zip"}, {". .zip", "_ _zip"}, {"...tar.gz", "___tar_gz"}};
    TMultiExtractForm& page = OpenTile();
    for (const auto& [name, folder] : archives) {
        const std::string archive = P("dl/") + name;
        if (std::string(name).ends_with(".tar.gz"))
            ASSERT_EQ(test::RunTool({"tar", "czf", archive, ".config", "top.txt"}, nullptr, P("src")), 0);
        else
            ASSERT_EQ(test::RunTool({"zip", "-q", "-r", archive, ".config", "top.txt"}, nullptr, P("src")),
                      0);
        page.List.Append(archive);
    }
    page.CreateEF();
    page.cxComboBox1->setCurrentIndex(0);
    page.cxCheckBox1->setChecked(true);
    page.cxButton1->click();
    EXPECT_EQ(Messages(), std::vector<QString>{"Extracting done."});
    for (const auto& [name, folder] : archives) {
        SCOPED_TRACE(name);
        EXPECT_EQ(test::ReadWholeFile(P("dl/") + folder + "/top.txt"), "top\n");
        EXPECT_TRUE(fs::exists(P("dl/") + folder + "/.config/autostart/x.desktop"));
    }
    // Nothing beside the archives' folder, nothing loose in it.
    EXPECT_FALSE(fs::exists(P(".config")));
    EXPECT_FALSE(fs::exists(P("top.txt")));
    // The entries would lie here if a subfolder name had come down to "." and led back to dl/.
    EXPECT_FALSE(fs::exists(P("dl/.config")));
    EXPECT_FALSE(fs::exists(P("dl/top.txt")));
}

TEST_F(MultiExtractPageTest, TheArchivesFolderAndATypedFolderOpenedOnce) {
    MakeTree("tree");
    fs::create_directories(P("a"));
    ASSERT_EQ(test::RunTool({"zip", "-q", "-r", P("a/x.zip"), "."}, nullptr, P("tree")), 0);
    // b/ is not made beforehand; 7z has to create it along with the archive.
    ASSERT_EQ(test::RunTool({"7z", "a", "-bd", "-bso0", P("b/y.7z"), "."}, nullptr, P("tree")), 0);
    const auto tree = Files(P("tree"));

    // Index 1: beside each archive.
    TMultiExtractForm& page = OpenTile();
    page.List.Append(P("a/x.zip"));
    page.List.Append(P("b/y.7z"));
    page.cxComboBox1->setCurrentIndex(1);
    // This box asks for the destination to be opened when the work is done, which the count of
    // opened folders shows.
    page.cxCheckBox3->setChecked(true);
    page.cxButton1->click();
    // The archive itself lies in the same folder, so one known file is looked up instead of
    // comparing the whole folder with the tree.
    EXPECT_EQ(Files(P("a")).count("data/noise.bin"), 1u);
    EXPECT_EQ(Files(P("b")).count("data/noise.bin"), 1u);
    EXPECT_EQ(fBox.seams.opened.size(), 2u); // each archive's own folder

    // Typed, missing with its parent, no trailing slash: made, both archives in it, opened once.
    fBox.seams.opened.clear();
    // The page closed after the first run and is opened again. The reference from before is still
    // used, so the form object has to outlive its closing.
    OpenTile();
    page.List.Append(P("a/x.zip"));
    page.List.Append(P("b/y.7z"));
    page.cxComboBox1->setEditText(QString::fromStdString(P("out/new")));
    page.cxCheckBox1->setChecked(true);
    page.cxCheckBox3->setChecked(true);
    page.cxButton1->click();
    // Both archives hold the same tree, so the second extraction writes over the first and the
    // result equals the tree exactly. That is why overwriting is switched on above.
    EXPECT_EQ(Files(P("out/new")), tree);
    EXPECT_EQ(fBox.seams.opened.size(), 1u);
    // The folder is kept as it was typed, without a slash added at the end.
    EXPECT_EQ(App().operdir, P("out/new"));
    EXPECT_EQ(App().OOverwrite, 1);
}

TEST_F(MultiExtractPageTest, Refusals) {
    fs::create_directories(P("empty/sub"));
    fBox.Temp().WriteFile("empty/sub/notes.txt", "no archive");
    struct TCase {
        std::vector<std::string> items;
        const char* typed; // null: the first destination
        const char* message;
    };
    // A destination of blanks counts as none. A folder without archives and a file that is gone
    // end in the same message.
    const TCase cases[] = {{{}, nullptr, "No files selected for extracting."},
                           {{P("empty/")}, "   ", "Folder not specified."},
                           {{P("empty/")}, nullptr, "Cannot extract "},
                           {{P("gone.zip")}, nullptr, "Cannot extract "}};
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.message);
        // Each round expects exactly one message, so those of the round before have to go.
        fBox.seams.messages.clear();
        TMultiExtractForm& page = OpenTile();
        for (const std::string& item : c.items)
            page.List.Append(item);
        // Null leaves the box at its first destination; a null pointer must not reach setEditText.
        if (c.typed) page.cxComboBox1->setEditText(c.typed);
        page.cxButton1->click();
        // An assertion that stops the test, because the next line reads the first message.
        ASSERT_EQ(Messages(), std::vector<QString>{c.message});
        EXPECT_EQ(fBox.seams.messages[0].type, mtError);
        EXPECT_TRUE(page.isVisible()); // the page stays
    }
}

TEST_F(MultiExtractPageTest, CancelDuringTheFirstArchiveSkipsTheRest) {
    // 48 MB that compress to almost nothing, then a small archive.
    fs::create_directories(P("large"));
    // Six files of eight 1 MiB blocks, each file made of a single letter: enough work for Cancel
    // to fall in the middle.
    for (int i = 0; i < 6; ++i) {
        std::ofstream f(P("large/part" + std::to_string(i) + ".bin"), std::ios::binary);
        const std::string block(1 << 20, static_cast<char>('a' + i));
        for (int m = 0; m < 8; ++m)
            f << block;
    }
    fs::create_directories(P("in"));
    ASSERT_EQ(test::RunTool({"zip", "-q", "-r", "-1", P("in/a.zip"), "."}, nullptr, P("large")), 0);
    fBox.Temp().WriteFile("small/b.txt", "b");
    ASSERT_EQ(test::RunTool({"zip", "-q", P("in/b.zip"), "b.txt"}, nullptr, P("small")), 0);

    TMultiExtractForm& page = OpenTile();
    page.List.Append(P("in/a.zip"));
    page.List.Append(P("in/b.zip"));
    bool cancelled = false;
    QTimer poll;
    // The click on the page's button returns when extracting is over, so Cancel has to come from a
    // timer that fires while the work handles events. It waits until the progress window is
    // visible and in/a exists, which means the first archive has begun. The flag keeps it to one
    // click.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!cancelled && ProgressForm && ProgressForm->isVisible() && fs::exists(P("in/a"))) {
            ProgressForm->cxButton1->click();
            cancelled = true;
        }
    });
    poll.start(1);
    page.cxButton1->click();
    // Without this check, a run that finished before the timer got its chance would look like a
    // failure of Cancel itself.
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(Messages().empty()) << Messages().front().toStdString();
    // The second archive was never begun, or its subfolder would exist.
    EXPECT_FALSE(fs::exists(P("in/b")));
    // Fewer than the six parts: the first archive was broken off and not finished before stopping.
    EXPECT_LT(test::FilesIn(P("in/a")), 6u);
}

TEST_F(MultiExtractPageTest, Screenshot) {
    MakeTree("tree");
    fs::create_directories(P("a"));
    ASSERT_EQ(test::RunTool({"zip", "-q", "-r", P("a/x.zip"), "."}, nullptr, P("tree")), 0);
    TMultiExtractForm& page = OpenTile();
    // Dropped on the main window: into the page's list, folders known by their '/'.
    fMain->DropFileTarget1Drop({QString::fromStdString(P("a/x.zip")), QString::fromStdString(P("tree"))});
    // The dropped folder was given without a slash and gains one in the list, by which the page
    // tells it from a file.
    EXPECT_EQ(page.List.Items(), (std::vector<std::string>{P("a/x.zip"), P("tree/")}));
    Screenshot(*fMain, "multi-extract-page");
}

} // namespace
} // namespace kv
