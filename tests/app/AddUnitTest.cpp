// The add page and the list family: preparation per target and mode, the format, method and
// target handlers, the common folder, Add's checks and outputs, and the list commands; the
// archive window's Add and Delete commands and New Archive on real archives.
#include "app/windows/AddUnit.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>
#include <functional>

#include "app/MainUnit.h"
#include "app/MainUnitAdd.h"
#include "app/Utils.h"
#include "app/windows/ArchiveForm.h"
#include "app/windows/PasswordUnit.h"
#include "tests/app/AppTestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Drives the add page by setting its fields and calling its handlers, then drives the archive and
// main windows on real zip files. The first fixture hosts a page in a plain widget, with Prepare
// in the role of the caller; the list commands run on a bare tree widget with replaced file
// dialogs. The last fixture opens archives through scripted dialog answers and presses the page's
// buttons from timers, which have to be set before the command that waits for the page. Results
// are read from page fields, from the shared App() state and myext, and from the listings of an
// independent unzip.
const fs::path kScreenshots = fs::path(KV_BUILD_PROGRAM_DIR).parent_path() / "screenshots";

// Holds one page that a test may prepare several times, as the program does when the page is shown
// again. The page's handlers are called directly, so most tests need no visible window and no
// event loop.
class AddPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        myext.clear();
        fHost = std::make_unique<QWidget>();
        fHost->resize(1000, 640);
        // The host widget is the page's parent and deletes it, so fPage is a plain pointer that
        // must not be deleted here.
        fPage = new TAddForm(fHost.get());
        fDir = fBox.Temp().Str();
        fBox.Temp().WriteFile("a/x.txt", "x");
        fBox.Temp().WriteFile("a/sub/y.txt", "yy");
        fBox.Temp().WriteFile("b/z.txt", "zzz");
        // Gives PreparationPerTarget a target that is already on disk: its row expects the
        // spanning box hidden, where x.zip, which does not exist, expects it shown.
        fBox.Temp().WriteFile("exists.zip", "PK");
    }
    // Runs before the members are destroyed. The page goes with fHost after this, so the global
    // AddForm is cleared first and cannot point at a deleted page in a later test.
    void TearDown() override {
        myext.clear();
        AddForm = nullptr;
    }
    // Prepares the page for Target in Mode with Items, as a caller does.
    void Prepare(const std::string& target, int mode, std::vector<std::string> items = {}) {
        // Mode, FileName and FileSpec are FormCreate's input, so they are set before it runs.
        fPage->Mode = mode;
        // A relative name is placed in the temporary folder: "x.zip" becomes fDir + "/x.zip". An
        // absolute path such as "/c/a/b.tar" stays as it is, and so does an empty one, which the
        // browse mode uses; without the test for empty it would become the folder path itself.
        fPage->FileName = target.empty() || target[0] == '/' ? target : fDir + "/" + target;
        fPage->FileSpec = std::move(items);
        // -1 stands for "not decided yet". The tests read it afterwards to tell a refused Add,
        // which leaves -1, from an accepted one, which sets 1. It has to be reset because the same
        // page is prepared repeatedly.
        fPage->Result = -1;
        fPage->FormCreate();
    }
    QStringList Items(QComboBox* box) const {
        QStringList out;
        for (int i = 0; i < box->count(); ++i)
            out << box->itemText(i);
        return out;
    }
    std::string D(const std::string& rel) const { return fDir + "/" + rel; }

    // Declared first so that it is destroyed last: the host and its page go while the application
    // state and the seams are still in place. Its constructor also creates the QApplication, which
    // has to exist before SetUp makes a widget.
    test::TAppSandbox fBox;
    std::unique_ptr<QWidget> fHost;
    TAddForm* fPage = nullptr;
    std::string fDir;
};

// Walks one page through a table of targets and checks the state FormCreate leaves, then compares
// the entry lists of three formats.
TEST_F(AddPageTest, PreparationPerTarget) {
    struct TCase {
        const char* target;
        int mode;
        // Decides whether the format box has a sixth entry, index 5, for RAR.
        bool canrar;
        int format;         // format box index
        const char* method; // the method box's selected text
        bool methodEnabled; //
        bool spanning;      // spanning box shown
        bool encryption;    // AES offered
        // Ext names the format's family while myext keeps the compressed ending: x.tar.gz gives
        // ".tar" and ".gz", x.tgz gives ".tar" and ".tgz". For a plain x.zip both are ".zip".
        const char* ext;    // Ext afterwards
        const char* myext;  // myext afterwards
    };
    // Some rows show that the target's ending is not simply copied: x.lha yields ".lzh" in both
    // values, and x.exe is prepared as a zip, with format 0 and ".zip". The two x.tar.gz rows
    // differ in the mode alone, and in mode 2 the method box is disabled.
    const TCase cases[] = {
        {"x.zip", 1, false, 0, "Deflate (.zip, compatible)", true, true, true, ".zip", ".zip"},
        {"exists.zip", 1, false, 0, "Deflate (.zip, compatible)", true, false, true, ".zip", ".zip"},
        {"x.7z", 1, false, 1, "Optimized", true, true, true, ".7z", ".7z"},
        {"x.cab", 1, false, 2, "LZX", true, false, false, ".cab", ".cab"},
        {"x.lha", 1, false, 3, "Maximum - Frozen6", true, false, false, ".lzh", ".lzh"},
        {"x.tar.gz", 1, false, 4, "GZIPTar", true, false, false, ".tar", ".gz"},
        {"x.tar.gz", 2, false, 4, "GZIPTar", false, false, false, ".tar", ".gz"},
        {"x.tar.bz2", 1, false, 4, "BZIPTar", true, false, false, ".tar", ".bz2"},
        {"x.tgz", 1, false, 4, "GZIPTar", true, false, false, ".tar", ".tgz"},
        {"x.exe", 1, false, 0, "Deflate (.zip, compatible)", true, true, true, ".zip", ".zip"},
        {"x.rar", 1, true, 5, "Default RAR4", true, true, true, ".rar", ".rar"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " mode " + std::to_string(c.mode));
        // myext outlives a preparation, so without this the 7z row would start with the ".zip"
        // left by the row before it.
        myext.clear();
        App().canrar = c.canrar;
        Prepare(c.target, c.mode, {D("a/x.txt")});
        EXPECT_EQ(fPage->FormatBox->currentIndex(), c.format);
        EXPECT_EQ(fPage->FormatBox->count(), c.canrar ? 6 : 5);
        EXPECT_EQ(fPage->MethodBox->currentText().toStdString(), c.method);
        EXPECT_EQ(fPage->MethodBox->isEnabled(), c.methodEnabled);
        // Asks isHidden rather than isVisible, because the host is not shown in this test and Qt
        // reports the children of an unshown parent as not visible, whatever their own setting.
        EXPECT_EQ(!fPage->SpanningBox->isHidden(), c.spanning);
        // AES counts as offered when the box has its second entry and is enabled too; a row
        // expecting false passes when either is missing.
        EXPECT_EQ(fPage->EncryptionBox->count() == 2 && fPage->EncryptionBox->isEnabled(), c.encryption);
        EXPECT_EQ(App().Ext, c.ext);
        EXPECT_EQ(myext, c.myext);
        // The format box and the target field belong to mode 1, so the mode 2 row expects both
        // hidden.
        EXPECT_EQ(!fPage->FormatBox->isHidden(), c.mode == 1);
        EXPECT_EQ(!fPage->cxTextEdit1->isHidden(), c.mode == 1);
        // One item is handed over per row. A count that stayed at 1 over all rows also shows that
        // preparing again replaces the list instead of adding to it.
        EXPECT_EQ(fPage->nref, 1);
        if (c.spanning) {
            EXPECT_EQ(fPage->SpanningBox->currentText().toStdString(), "No spanning...");
            EXPECT_TRUE(fPage->cxTextEdit2->isHidden());
        }
    }
    // The level lists of each format.
    myext.clear();
    // Relies on canrar still being true from the last table row; the RAR format is not offered
    // otherwise.
    Prepare("x.rar", 1);
    EXPECT_EQ(Items(fPage->CompressionBox), (QStringList{"Maximum", "Normal", "Fast", "Super fast"}));
    Prepare("x.7z", 1);
    EXPECT_EQ(Items(fPage->CompressionBox).first(), "Ultra (memory req.)");
    EXPECT_EQ(Items(fPage->MethodBox), (QStringList{"Optimized", "LZMA", "LZMA2", "PPMd", "Store"}));
    EXPECT_EQ(Items(fPage->SpanningBox).size(), 9);
    Prepare("x.zip", 1);
    // Zip has one size more than the nine of 7z, so the same index can mean different entries in
    // the two formats.
    EXPECT_EQ(Items(fPage->SpanningBox).size(), 10);
    EXPECT_EQ(Items(fPage->SpanningBox)[2], "1.44 MB - 3.5\"");
}

// The second target has another name but the same format, so the page must not refill its boxes
// and lose what was picked.
TEST_F(AddPageTest, ASecondShowForTheSameFormatKeepsTheChoices) {
    Prepare("x.7z", 1);
    fPage->MethodBox->setCurrentIndex(3);
    // Entry 7 of the nine 7z sizes brings up the custom size field, as entry 8 of the ten zip
    // sizes does in the test of Add's checks.
    fPage->SpanningBox->setCurrentIndex(7);
    EXPECT_FALSE(fPage->cxTextEdit2->isHidden());
    Prepare("y.7z", 1);
    EXPECT_EQ(fPage->MethodBox->currentIndex(), 3);
    EXPECT_EQ(fPage->SpanningBox->currentIndex(), 7);
}

TEST_F(AddPageTest, FormatMethodAndTargetChangesRenameTheTarget) {
    Prepare("/c/a/b.tar.gz", 1, {D("a/x.txt")});
    // The whole double ending is replaced: b.tar.gz becomes b.7z and not b.tar.7z.
    fPage->FormatBox->setCurrentIndex(1);
    EXPECT_EQ(fPage->FileName, "/c/a/b.7z");
    EXPECT_EQ(fPage->cxTextEdit1->text().toStdString(), "/c/a/b.7z");
    EXPECT_EQ(App().Ext, ".7z");

    Prepare("/c/a/b.lha", 1);
    // Preparing a .lha target has already picked format 3, so choosing it again must leave the
    // name alone and not turn .lha into .lzh.
    fPage->FormatBox->setCurrentIndex(3);
    EXPECT_EQ(fPage->FileName, "/c/a/b.lha");

    myext.clear();
    Prepare("/c/a/b.tar", 1);
    // Method 1 of the TAR format is BZIPTar, so ".bz2" is appended to b.tar and kept in myext.
    fPage->MethodBox->setCurrentIndex(1);
    EXPECT_EQ(fPage->FileName, "/c/a/b.tar.bz2");
    EXPECT_EQ(myext, ".bz2");
    // Not in mode 2.
    Prepare("/c/a/b.tar", 2);
    // In mode 2 the target is an archive that is being added to, so a method change must not
    // rename it.
    fPage->MethodBox->setCurrentIndex(2);
    EXPECT_EQ(fPage->FileName, "/c/a/b.tar");

    // Items added on the page survive a change of format.
    Prepare(D("n.zip"), 1, {D("a/x.txt")});
    // Appended to the page's List while FileSpec still holds the one item passed in. The count of
    // 2 after the format change shows that the list is not filled again from FileSpec alone.
    fPage->List.Append(D("b/z.txt"));
    fPage->FormatBox->setCurrentIndex(1);
    EXPECT_EQ(fPage->nref, 2);
    // The trailing slash marks the entry as a folder.
    fPage->List.Append(D("a/sub/"));
    fPage->cxTextEdit1->setText(QString::fromStdString(D("other.cab")));
    // Called directly, as no focus moves in a test. It reads the typed name and switches the
    // format to match, here to ".cab", again without losing the three items.
    fPage->cxTextEdit1Exit();
    EXPECT_EQ(fPage->nref, 3);
    EXPECT_EQ(App().Ext, ".cab");
}

TEST_F(AddPageTest, TheSaveDialogCompletesTheNameByItsFilter) {
    Prepare("x.zip", 1);
    fBox.seams.files = {QString::fromStdString(D("new"))};
    fPage->cxButton3Click();
    // Filter 7 (all archives) is preselected: a name without extension gets ".zip".
    EXPECT_EQ(fPage->FileName, D("new.zip"));
    // With no scripted name left the fake dialog returns an empty string, as a cancelled one does,
    // and the target must stay new.zip.
    fBox.seams.files.clear();
    fPage->cxButton3Click();
    EXPECT_EQ(fPage->FileName, D("new.zip"));
    // The second argument is the dialog's filter number. A name without an ending gets the
    // filter's, a fitting ending is kept (.lha for 3, .tgz for 6), and a foreign one is kept with
    // the filter's added, so a.txt becomes a.txt.cab.
    EXPECT_EQ(NewArchiveName("/p/a", 2), "/p/a.7z");
    EXPECT_EQ(NewArchiveName("/p/a.lha", 3), "/p/a.lha");
    EXPECT_EQ(NewArchiveName("/p/a.txt", 4), "/p/a.txt.cab");
    EXPECT_EQ(NewArchiveName("/p/a.tgz", 6), "/p/a.tgz");
}

TEST_F(AddPageTest, CommonFolderOfTheListedItems) {
    struct TCase {
        std::vector<std::string> items;
        const char* best;
    };
    // The result is the folder of one of the items, not just any shared ancestor. /c/a/x.txt and
    // /c/b/y.txt share /c/, but neither lies directly in it, so the answer is empty; /c/x.txt with
    // /c/b/y.txt gives /c/. A folder entry counts by its parent, so /c/a/sub/ fits /c/a/. Letter
    // case is ignored in the comparison, and the first item's spelling is returned.
    const TCase cases[] = {
        {{"/c/a/x.txt", "/c/a/sub/"}, "/c/a/"}, {{"/c/a/x.txt", "/c/b/y.txt"}, ""},
        {{"/c/x.txt", "/c/b/y.txt"}, "/c/"},    {{"/C/a/x.txt", "/c/a/y.txt"}, "/C/a/"},
        {{"/x.txt", "/c/b/y.txt"}, "/"},        {{}, ""},
    };
    for (const TCase& c : cases) {
        fPage->List.Clear();
        for (const std::string& i : c.items)
            fPage->List.Append(i);
        EXPECT_EQ(fPage->getbestdir(), c.best);
    }
}

// Goes through the reasons for which Add refuses to finish, with one accepted run in between.
// After a refusal Result is still -1, so the user can correct the input and press Add again.
TEST_F(AddPageTest, AddChecksTheCustomSizeTheSelectionAndThePassword) {
    Prepare("v.zip", 1, {D("a/x.txt"), D("a/sub/")});
    fPage->SpanningBox->setCurrentIndex(8);
    // A size with a letter in it and an empty size are both refused with the same message.
    for (const char* size : {"14a0", ""}) {
        fBox.seams.messages.clear();
        fPage->cxTextEdit2->setText(size);
        fPage->cxButton1Click();
        EXPECT_EQ(fPage->Result, -1);
        ASSERT_EQ(fBox.seams.messages.size(), 1u);
        EXPECT_EQ(fBox.seams.messages[0].text, "Error in custom sizes for ZIP volumes.");
        EXPECT_EQ(fBox.seams.messages[0].type, mtError);
    }
    fBox.seams.messages.clear();
    fPage->cxTextEdit2->setText("1440");
    fPage->MethodBox->setCurrentIndex(1);
    fPage->cxButton1Click();
    EXPECT_TRUE(fBox.seams.messages.empty());
    EXPECT_EQ(fPage->Result, 1);
    // The folder entry is handed on without its trailing slash: a/sub/ arrives as a/sub. The
    // common folder is a/, since x.txt lies in it and sub's parent is a/ as well.
    EXPECT_EQ(fPage->FileSpec, (std::vector<std::string>{D("a/x.txt"), D("a/sub")}));
    EXPECT_EQ(fPage->bestdir, D("a/"));
    // The method index chosen above is remembered in slot 0 for the zip format.
    EXPECT_EQ(App().cmethod[0], 1);

    // Nothing listed.
    Prepare("v.zip", 2);
    fPage->cxButton1Click();
    EXPECT_EQ(fPage->Result, -1);
    ASSERT_EQ(fBox.seams.messages.size(), 1u);
    EXPECT_EQ(fBox.seams.messages[0].text, "No file(s) selected.");
    EXPECT_EQ(fBox.seams.messages[0].type, mtInformation);

    // Encryption asks for a new password, typed twice; going back leaves the page open.
    Prepare("e.zip", 1, {D("a/x.txt")});
    fPage->EncryptionBox->setCurrentIndex(1);
    // Starts empty, so that finding "pw1" here later proves it came from the password window.
    App().lastpass.clear();
    // Queued before the click because cxButton1Click does not return while the password window is
    // open; the timer fires inside that wait and leaves the window.
    QTimer::singleShot(0, [] {
        ASSERT_TRUE(PasswordForm);
        EXPECT_TRUE(PasswordForm->mustcheck);
        PasswordForm->CancelButtClick();
    });
    fPage->cxButton1Click();
    EXPECT_EQ(fPage->Result, -1);
    // Typed differently: said so (not "incorrect") and asked again on the page.
    fBox.seams.messages.clear();
    QTimer::singleShot(0, [] {
        PasswordForm->Password->setText("pw1");
        PasswordForm->RPassword->setText("pw2");
        PasswordForm->OKButtClick();
        // The mismatch leaves the window undecided and open, so the same callback can correct the
        // second field and press OK again.
        EXPECT_EQ(PasswordForm->result, -1);
        PasswordForm->RPassword->setText("pw1");
        PasswordForm->OKButtClick();
    });
    fPage->cxButton1Click();
    EXPECT_EQ(fPage->Result, 1);
    EXPECT_EQ(App().lastpass, "pw1");
    ASSERT_EQ(fBox.seams.messages.size(), 1u);
    EXPECT_EQ(fBox.seams.messages[0].text, "The passwords you typed do not match.");
}

TEST_F(AddPageTest, ScreenshotsOfBrowseAndListModes) {
    // QPixmap::save does not create missing folders, so the target folder is made first.
    fs::create_directories(kScreenshots);
    App().lastaddfolder = D("a");
    App().aviewstyle = 4;
    Prepare({}, 0);
    fPage->cxLabel1->setText("Select Files/Folders");
    fPage->ShowPage();
    fHost->show();
    // Lets pending layout and paint events run, so that the page is complete when it is grabbed.
    QApplication::processEvents();
    ASSERT_TRUE(fPage->cxShellListView1);
    EXPECT_EQ(fPage->cxShellListView1->Path(), D("a"));
    EXPECT_TRUE(fPage->cxlistbox1->isHidden());
    EXPECT_TRUE(fPage->grab().save(QString::fromStdString((kScreenshots / "AddForm-mode0.png").string())));
    // The view-style menu ticks the view's style and a choice is kept.
    fPage->ViewMenu->actions()[2]->trigger();
    // The style started at 4. The choice has to reach both the shared setting, which later pages
    // read, and the view on screen.
    EXPECT_EQ(App().aviewstyle, 2);
    EXPECT_EQ(fPage->cxShellListView1->ViewStyle(), 2);

    Prepare(D("new.zip"), 1, {D("a/x.txt"), D("a/sub/"), D("b/z.txt")});
    fPage->cxLabel1->setText("Select files to add");
    QApplication::processEvents();
    // The same page is prepared a second time, now in mode 1, so the folder view it created for
    // browsing has to give way to the item list.
    EXPECT_TRUE(fPage->cxShellListView1->isHidden());
    EXPECT_EQ(fPage->cxlistbox1->topLevelItemCount(), 3);
    EXPECT_TRUE(fPage->grab().save(QString::fromStdString((kScreenshots / "AddForm-mode1.png").string())));
}

TEST_F(AddPageTest, BrowseModeHandsOnTheSelection) {
    App().lastaddfolder = D("a");
    Prepare({}, 0);
    fPage->cxShellListView1->Select("x.txt");
    fPage->cxShellListView1->Select("sub");
    fPage->cxButton1Click();
    EXPECT_EQ(fPage->Result, 1);
    std::vector<std::string> got = fPage->FileSpec;
    // Sorted because the order in which the view reports selected entries is not what is tested.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{D("a/sub"), D("a/x.txt")}));
    EXPECT_EQ(App().lastaddfolder, D("a"));
    // This button goes to the parent folder, from a to the temporary folder itself.
    fPage->cxButton4Click();
    EXPECT_EQ(fPage->cxShellListView1->Path(), fDir);
}

// Uses its own sandbox and a bare tree widget, since the list commands need no page: they take the
// list and the view as arguments and keep the rows in step with the list.
TEST(ListFamily, AddRemoveSortAndRows) {
    test::TAppSandbox box;
    const std::string dir = box.Temp().Str();
    box.Temp().WriteFile("big.txt", std::string(3000, 'b'));
    box.Temp().WriteFile("small.txt", "s");
    fs::create_directories(dir + "/Folder");
    QTreeWidget view;
    TEFList list;
    // The replaced dialogs capture the local dir by reference, which is why they are reset at the
    // end of this test.
    ListDialogs().OpenFiles = [&](QWidget*, const QString&, const QString&) {
        return QStringList{QString::fromStdString(dir + "/big.txt"),
                           QString::fromStdString(dir + "/small.txt"),
                           QString::fromStdString(dir + "/BIG.TXT")};
    };
    ListDialogs().BrowseForFolder = [&](QWidget*, const QString&) {
        return QString::fromStdString(dir + "/Folder");
    };
    ListAddFiles(nullptr, list, &view, "t");
    ListAddFiles(nullptr, list, &view, "t");
    ListAddFolder(nullptr, list, &view);
    ListAddFolder(nullptr, list, &view);
    ASSERT_EQ(list.nref, 3); // the same file or folder twice, in any letter case, is kept once
    // Entries count from 1, so ef[3] is the last of three. The folder was returned without a
    // trailing slash and has been given one in the list.
    EXPECT_EQ(list.ef[3], dir + "/Folder/");

    // Size order puts folders after every file; descending reverses it.
    App().tsortorder = 0;
    // From order 0 a click on the size column gives 2, ascending, and the next click on it gives
    // 5, descending. The caption is recognised with or without a "+" behind it.
    ListColumnClick(list, &view, "Size+");
    EXPECT_EQ(App().tsortorder, 2);
    EXPECT_EQ(list.Items(),
              (std::vector<std::string>{dir + "/small.txt", dir + "/big.txt", dir + "/Folder/"}));
    ListColumnClick(list, &view, "Size");
    EXPECT_EQ(App().tsortorder, 5);
    EXPECT_EQ(list.ef[1], dir + "/Folder/");
    ListColumnClick(list, &view, "Name");
    // Name order ignores letter case: in byte order "Folder" would come before "big.txt".
    EXPECT_EQ(list.Items(),
              (std::vector<std::string>{dir + "/big.txt", dir + "/Folder/", dir + "/small.txt"}));

    // Rows: a file's name, size and folder; a folder's name with "*" and "?".
    ASSERT_EQ(view.topLevelItemCount(), 3);
    EXPECT_EQ(view.topLevelItem(0)->text(0).toStdString(), "big.txt");
    // The expected text goes through frmt as well, so the test does not depend on how digits are
    // grouped.
    EXPECT_EQ(view.topLevelItem(0)->text(1).toStdString(), frmt("3000"));
    EXPECT_EQ(view.topLevelItem(0)->text(2).toStdString(), dir + "/");
    EXPECT_EQ(view.topLevelItem(1)->text(0).toStdString(), "Folder/*");
    EXPECT_EQ(view.topLevelItem(1)->text(1).toStdString(), "?");
    // The root folder has no name of its own, so its row shows "*" alone, with "/" as the folder.
    TEFList root;
    root.Append("/");
    CreateEF(root, &view);
    EXPECT_EQ(view.topLevelItem(0)->text(0).toStdString(), "*");
    EXPECT_EQ(view.topLevelItem(0)->text(2).toStdString(), "/");

    // Remove: the selected rows; nothing selected changes nothing.
    CreateEF(list, &view);
    ListRemove(list, &view);
    EXPECT_EQ(list.nref, 3);
    // Rows 0 and 2 are removed in one call and the middle one must survive, which fails if
    // positions shift while entries are being removed.
    view.topLevelItem(0)->setSelected(true);
    view.topLevelItem(2)->setSelected(true);
    ListRemove(list, &view);
    EXPECT_EQ(list.Items(), (std::vector<std::string>{dir + "/Folder/"}));
    // Drops the callbacks before the locals they refer to go out of scope; a later test would
    // otherwise call into a dead string.
    ListDialogs() = {};
    App().tsortorder = 0;
}

// ---- the archive window ----------------------------------------------------------------------

class ArchiveAddDeleteTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sandbox points the program folder at an empty temporary one, so the codec library is
        // linked there for the archive work.
        fs::create_symlink(fs::path(KV_BUILD_PROGRAM_DIR) / "libkvcodec.so",
                           fs::path(fBox.ProgramDir()) / "libkvcodec.so");
        myext.clear();
        fDir = fBox.Temp().Str();
        fBox.Temp().WriteFile("src/one.txt", "one");
        fBox.Temp().WriteFile("src/two.txt", "two two");
        fBox.Temp().WriteFile("old/keep.txt", "keep");
        fBox.Temp().WriteFile("old/drop.txt", "drop");
        fBox.Temp().WriteFile("old/dir/in.txt", "in");
        // Run inside old with "." as the argument, so that the entries are keep.txt, drop.txt and
        // dir/in.txt, with no old/ in front.
        ASSERT_EQ(test::RunTool({"zip", "-q", "-r", fDir + "/t.zip", "."}, nullptr, fDir + "/old"), 0);
        fMain = std::make_unique<TMainForm>(QStringList{});
        fMain->setWindowState(Qt::WindowNoState);
        fMain->resize(1100, 700);
        fMain->show();
        QApplication::processEvents();
    }
    void TearDown() override {
        fMain.reset();
        myext.clear();
        AddForm = nullptr;
    }
    // The path is queued first because the open command takes it from the scripted file dialog.
    // The reference returned belongs to the main window and ends with it.
    TArchiveForm& Open(const std::string& file) {
        fBox.seams.files.push_back(QString::fromStdString(file));
        fMain->OpenArchiveActivateDetail();
        EXPECT_TRUE(fMain->ArchiveForm);
        QApplication::processEvents();
        return *fMain->ArchiveForm;
    }
    static std::vector<std::string> Names(TArchiveForm& w) {
        std::vector<std::string> out;
        for (int r = 0; r < w.fModel->rowCount(); ++r)
            out.push_back(w.ListViewItemGetCaption(r, 0).toStdString());
        // Sorted so that comparisons do not depend on the view's current sort order.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Runs Fn once the add page shows and waits.
    static void WhenShown(std::function<void()> fn) {
        // Polls every 10 ms and sets itself again until the page is visible and undecided.
        // Checking Result as well as AddForm keeps it from answering a page that has already been
        // finished.
        QTimer::singleShot(10, [fn] {
            if (AddForm && AddForm->isVisible() && AddForm->Result == -1)
                fn();
            else
                WhenShown(fn);
        });
    }
    // Answers the add page: selects Names in its folder view and presses Add.
    void AnswerAddPage(const std::string& folder, const std::vector<std::string>& names) {
        App().lastaddfolder = folder;
        // Captures by value, because the callback runs after AnswerAddPage has returned.
        WhenShown([folder, names] {
            AddForm->cxShellListView1->SetPath(folder);
            for (const std::string& n : names)
                AddForm->cxShellListView1->Select(n);
            AddForm->cxButton1Click();
        });
    }
    std::string Listing(const std::string& arc) {
        std::string out;
        test::RunTool({"unzip", "-Z1", arc}, &out);
        return out;
    }

    test::TAppSandbox fBox;
    std::unique_ptr<TMainForm> fMain;
    std::string fDir;
};

TEST_F(ArchiveAddDeleteTest, AddTwoFilesToAnOpenZipRelistsThem) {
    TArchiveForm& w = Open(fDir + "/t.zip");
    // Set up before the trigger, which waits for the add page to be answered before it returns.
    AnswerAddPage(fDir + "/src", {"one.txt", "two.txt"});
    w.Items["cxbutton2"]->trigger();
    EXPECT_EQ(Names(w), (std::vector<std::string>{"dir", "drop.txt", "keep.txt", "one.txt", "two.txt"}));
    EXPECT_EQ(test::RunTool({"unzip", "-tqq", fDir + "/t.zip"}), 0);
    EXPECT_FALSE(w.dxRibbon1->isHidden());
}

TEST_F(ArchiveAddDeleteTest, DeleteTheSelectionAndTheWholeArchive) {
    TArchiveForm& w = Open(fDir + "/t.zip");
    w.fSelection->clearSelection();
    for (int r = 0; r < w.fModel->rowCount(); ++r) {
        const std::string n = w.ListViewItemGetCaption(r, 0).toStdString();
        if (n == "drop.txt" || n == "dir")
            w.fSelection->select(w.fModel->index(r, 0),
                                 QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    // First No, then Yes, with the selection untouched in between: refusing must leave both the
    // file and the selection as they were.
    fBox.seams.answers = {mrNo};
    w.Items["cxButton3"]->trigger();
    EXPECT_NE(Listing(fDir + "/t.zip").find("drop.txt"), std::string::npos);
    ASSERT_EQ(fBox.seams.messages.size(), 1u);
    EXPECT_EQ(fBox.seams.messages[0].text, "Do you want to delete selected items?");
    fBox.seams.answers = {mrYes};
    w.Items["cxButton3"]->trigger();
    // Selecting the row "dir" removes dir/in.txt with it, so a single entry remains.
    EXPECT_EQ(Listing(fDir + "/t.zip"), "keep.txt\n");
    EXPECT_EQ(Names(w), (std::vector<std::string>{"keep.txt"}));

    // Nothing selected: the question names the archive, and every entry goes.
    w.fSelection->clearSelection();
    fBox.seams.messages.clear();
    fBox.seams.answers = {mrYes};
    w.Items["cxButton3"]->trigger();
    ASSERT_FALSE(fBox.seams.messages.empty());
    EXPECT_EQ(fBox.seams.messages[0].text.toStdString(),
              "Are you sure you want to delete the entire archive " + fDir + "/t.zip?");
    EXPECT_TRUE(Names(w).empty());
    // unzip exits with 1, a warning, for a zip without entries, so the file is still there and
    // well formed.
    EXPECT_EQ(test::RunTool({"unzip", "-Z1", fDir + "/t.zip"}), 1); // an empty archive
    // ... listed as empty, with no error.
    EXPECT_EQ(fBox.seams.messages.size(), 1u) << fBox.seams.messages.back().text.toStdString();
}

TEST_F(ArchiveAddDeleteTest, NewArchiveEndsInTheAddCommand) {
    // A new file.
    fBox.seams.files = {QString::fromStdString(fDir + "/made")};
    AnswerAddPage(fDir + "/src", {"one.txt"});
    fMain->NewArchiveActivateDetail();
    EXPECT_EQ(Listing(fDir + "/made.zip"), "one.txt\n");
    ASSERT_TRUE(fMain->ArchiveForm);
    EXPECT_EQ(Names(*fMain->ArchiveForm), (std::vector<std::string>{"one.txt"}));

    // An existing file replaced: it stays as it is when the add page is left.
    const std::string before = test::ReadWholeFile(fDir + "/t.zip");
    fBox.seams.files = {QString::fromStdString(fDir + "/t.zip")};
    fBox.seams.answers = {mrNo, mrYes}; // not "update", but "overwrite"
    WhenShown([] { AddForm->cxButton2Click(); });
    fMain->NewArchiveActivateDetail();
    // Compared inside EXPECT_TRUE so that a failure does not print the archives' raw bytes.
    EXPECT_TRUE(test::ReadWholeFile(fDir + "/t.zip") == before);
    // And is replaced by the new archive once that is complete.
    fBox.seams.files = {QString::fromStdString(fDir + "/t.zip")};
    fBox.seams.answers = {mrNo, mrYes};
    AnswerAddPage(fDir + "/src", {"two.txt"});
    fMain->NewArchiveActivateDetail();
    // A listing of two.txt alone shows that the old entries were replaced and not merged with the
    // new one.
    EXPECT_EQ(Listing(fDir + "/t.zip"), "two.txt\n");
    for (const auto& e : fs::directory_iterator(fDir))
        EXPECT_EQ(e.path().filename().string().find(".kvznew"), std::string::npos) << e.path();
}

} // namespace
} // namespace kv
