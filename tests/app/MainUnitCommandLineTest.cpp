/*
 * Checks the way from the program's arguments to the exit code of a run. The first tests take the
 * parts alone: matching a switch, reading and removing the list of selected files, and finding a
 * free folder to extract to. The dispatcher tests then start a main window with arguments, with
 * the list file, the scripted answers and the timers that operate the pages all set up before
 * Start, because the run happens inside it. Afterwards they look at the exit code, the recorded
 * messages and the files on disk. A test that starts a second run sets App().Once and writes its
 * list again.
 */
#include "app/MainUnitCommandLine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeView>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/MainUnit.h"
#include "app/TileControl.h"
#include "app/windows/AddUnit.h"
#include "app/windows/ExtractUnit.h"
#include "app/windows/PasswordUnit.h"
#include "platform/UserFolders.h"
#include "tests/app/AppTestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

TEST(CommandLineTest, SwitchesMatchTheWholeFirstArgumentExactly) {
    using enum TCommandSwitch;
    // The last five are near misses that must stay csNone: another case, an unknown letter, a
    // closing space and a path that merely ends in a switch.
    const std::pair<const char*, TCommandSwitch> cases[] = {{"-a", csAdd},
                                                            {"-az", csAddZip},
                                                            {"-asz", csAdd7z},
                                                            {"-atg", csAddTarGz},
                                                            {"-atb", csAddTarBz2},
                                                            {"-at", csAddTar},
                                                            {"-ae", csAddEmail},
                                                            {"-aze", csAddZipEmail},
                                                            {"-es", csExtractSub},
                                                            {"-eh", csExtractHere},
                                                            {"-et", csExtractTo},
                                                            {"-convert", csConvert},
                                                            {"-batchzip", csBatchZip},
                                                            {"NewArchive", csNewArchive},
                                                            {"OpenArchive", csOpenArchive},
                                                            {"-AZ", csNone},
                                                            {"-ar", csNone},
                                                            {"newarchive", csNone},
                                                            {"-az ", csNone},
                                                            {"/x/-az", csNone}};
    for (const auto& [arg, expected] : cases)
        EXPECT_EQ(CommandSwitchOf(arg), expected) << arg;
    EXPECT_TRUE(IsAddSwitch(csAddTar));
    EXPECT_FALSE(IsAddSwitch(csExtractTo));
    EXPECT_TRUE(IsExtractSwitch(csExtractSub));
}

class SelectionListTest : public ::testing::Test {
protected:
    std::string Path() const { return (fTemp.Path() / "czip.dat").string(); }
    // The old entry is removed first because it may be a link, a FIFO or a file of another owner,
    // and writing through it would not give a fresh file. The mode is set after writing, so the
    // umask has no say in it.
    void Write(const std::string& content, mode_t mode = 0600) {
        fs::remove(Path());
        fTemp.WriteFile("czip.dat", content);
        chmod(Path().c_str(), mode);
    }
    TListRead Read(TSelectionList& list, std::string& why) { return ReadSelectionList(Path(), list, why); }

    test::TTempFolder fTemp;
};

TEST_F(SelectionListTest, AWellFormedListIsReadOnceAndRemoved) {
    struct TCase {
        std::string content;
        std::vector<std::string> items;
        std::string target;
    };
    // The first line holds the count, then come that many absolute paths, then perhaps a target.
    // So "2, /a, /b, /d/t.zip" gives two items and the target /d/t.zip; the count alone decides
    // where the items end. Names are UTF-8.
    const TCase cases[] = {
        {"2\r\n/a/x.txt\r\n/a/\xE6\x97\xA5\xE6\x9C\xAC \xC3\xBC.txt\r\n",
         {"/a/x.txt", "/a/\xE6\x97\xA5\xE6\x9C\xAC \xC3\xBC.txt"},
         ""},
        {"2\r\n/a\r\n/b\r\n/d/t.zip\r\n", {"/a", "/b"}, "/d/t.zip"}, // the drop handler's target line
        {"1\n/a\n", {"/a"}, ""},                                     // line feeds alone
        {"1\r\n/a", {"/a"}, ""},                                     // no line end at the end
        {" 1 \r\n/a\r\n\r\n", {"/a"}, ""},                           // an empty target line is none
        {"0\r\n", {}, ""},
    };
    for (const TCase& t : cases) {
        Write(t.content);
        TSelectionList list;
        std::string why;
        EXPECT_EQ(Read(list, why), TListRead::lrRead) << t.content << why;
        EXPECT_EQ(list.Items, t.items) << t.content;
        EXPECT_EQ(list.Target, t.target) << t.content;
        EXPECT_FALSE(fs::exists(Path())) << t.content;
        // The first read took the file away, so a second one finds nothing and cannot repeat the
        // job.
        EXPECT_EQ(Read(list, why), TListRead::lrMissing);
    }
}

TEST_F(SelectionListTest, TheLargestCountTheHandlerWritesIsRead) {
    std::string content = std::to_string(kMaxSelectionItems) + "\r\n";
    // Four bytes a line keep the file small, so that it is the count and not the size limit that
    // is tried here.
    for (long i = 0; i < kMaxSelectionItems; ++i)
        content += "/x\r\n";
    Write(content);
    TSelectionList list;
    std::string why;
    ASSERT_EQ(Read(list, why), TListRead::lrRead) << why;
    EXPECT_EQ(list.Items.size(), static_cast<std::size_t>(kMaxSelectionItems));
}

TEST_F(SelectionListTest, MalformedContentIsRefusedWithNoItems) {
    // The second part is a piece of the expected reason. A count that is negative, too large or
    // too long for a number is refused at the first line, before any item is read. Items must be
    // absolute, so "-uninstall" can never pass as a name, and bytes that are not UTF-8 or a NUL
    // are refused too. The NUL case needs its length of 9, since a plain literal would end at the
    // NUL.
    const std::pair<std::string, const char*> cases[] = {
        {"", "first line"},
        {"abc\r\n/a\r\n", "first line"},
        {"-1\r\n", "first line"},
        {"2x\r\n/a\r\n/b\r\n", "first line"},
        {"100002\r\n", "first line"},
        {"99999999999999999999999\r\n", "first line"},
        {"3\r\n/a\r\n/b\r\n", "fewer items"}, // the reader of old filled the gap with empty items
        {"2\r\n/a\r\n\r\n", "item 2"},
        {"1\r\nrelative/x\r\n", "item 1"},
        {"1\r\n-uninstall\r\n", "item 1"},
        {"1\r\n/a\xFF\xFE\r\n", "item 1"},
        {std::string("1\r\n/a\0b\r\n", 9), "item 1"},
        {"1\r\n/a\r\nt.zip\r\n", "target"},
    };
    for (const auto& [content, reason] : cases) {
        Write(content);
        TSelectionList list;
        std::string why;
        EXPECT_EQ(Read(list, why), TListRead::lrRefused) << content;
        EXPECT_NE(why.find(reason), std::string::npos) << content << ": " << why;
        EXPECT_TRUE(list.Items.empty());
        EXPECT_FALSE(fs::exists(Path())) << content; // taken all the same
    }
}

TEST_F(SelectionListTest, AFileThatIsNoPrivateFileOfTheUserIsRefusedAndLeft) {
    const fs::path real = fTemp.WriteFile("real.dat", "1\r\n/a\r\n");
    // A link, even to a good list.
    fs::create_symlink(real, Path());
    TSelectionList list;
    std::string why;
    EXPECT_EQ(Read(list, why), TListRead::lrRefused);
    EXPECT_NE(why.find("link"), std::string::npos);
    // The link itself stays and its target is neither used nor removed, although the target is a
    // well-formed list.
    EXPECT_TRUE(fs::is_symlink(Path()));
    EXPECT_TRUE(fs::exists(real));
    fs::remove(Path());
    // A FIFO never holds the reader.
    ASSERT_EQ(mkfifo(Path().c_str(), 0600), 0);
    EXPECT_EQ(Read(list, why), TListRead::lrRefused);
    EXPECT_NE(why.find("regular"), std::string::npos);
    fs::remove(Path());
    // Writable by others.
    for (mode_t mode : {0620, 0602}) {
        Write("1\r\n/a\r\n", mode);
        EXPECT_EQ(Read(list, why), TListRead::lrRefused) << mode;
        EXPECT_NE(why.find("other users"), std::string::npos);
        EXPECT_TRUE(fs::exists(Path()));
    }
    // Someone else's.
    Write("1\r\n/a\r\n");
    // Giving a file to another user needs root rights, so this step fails under an ordinary
    // account. The -1 leaves the group as it is.
    ASSERT_EQ(chown(Path().c_str(), geteuid() + 4242, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(Read(list, why), TListRead::lrRefused);
    EXPECT_NE(why.find("another user"), std::string::npos);
    EXPECT_TRUE(fs::exists(Path()));
    // Larger than any list the handler writes (sparse, so the test stays small).
    Write("1\r\n/a\r\n");
    // Write has made a new private file of the user's own, so one byte over the limit is the only
    // thing wrong with it.
    fs::resize_file(Path(), kMaxSelectionListSize + 1);
    EXPECT_EQ(Read(list, why), TListRead::lrRefused);
    EXPECT_NE(why.find("16 MiB"), std::string::npos);
    EXPECT_TRUE(list.Items.empty());
}

// A name is free if nothing or a folder has it; only a file there makes the number go up. Here
// out/sub and out/sub(1) are files and out/sub(2) is a folder, so the answer for out/sub is
// out/sub(2).
TEST(CommandLineTest, NamesForTheSwitches) {
    test::TTempFolder temp;
    const std::string t = temp.Str();
    temp.WriteFile("out/sub", "a file");
    temp.WriteFile("out/sub(1)", "another");
    fs::create_directories(temp.Path() / "out/sub(2)");
    fs::create_directories(temp.Path() / "out/dir");
    EXPECT_EQ(FreeExtractTarget(t + "/out/sub"), t + "/out/sub(2)"); // a folder of that name is used
    EXPECT_EQ(FreeExtractTarget(t + "/out/dir"), t + "/out/dir");
    EXPECT_EQ(FreeExtractTarget(t + "/out/new"), t + "/out/new");
}

// The first activation of a main window started with Args, scripted seams answering.
class DispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The writer deflates with the codec library of the program folder.
        fs::create_directories(fBox.ProgramDir());
        fs::create_symlink(fs::path(KV_BUILD_PROGRAM_DIR) / "libkvcodec.so",
                           fs::path(fBox.ProgramDir()) / "libkvcodec.so");
    }
    // Showing the window and handling events brings the first activation, which carries out the
    // arguments. A page that waits for an answer does so inside these calls, so whatever is to
    // answer it must be queued before Start, or Start does not return.
    std::unique_ptr<TMainForm> Start(const QStringList& args) {
        auto form = std::make_unique<TMainForm>(args);
        form->setWindowState(Qt::WindowNoState);
        form->show();
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        return form;
    }
    std::string ListPath() const { return SharedUserDir() + "/czip.dat"; }
    // Binary mode keeps the line ends as given. The stream is a temporary and is closed at the end
    // of its statement, so the content is on disk before the mode is set. The mode must be
    // private, as the reader refuses a list others can write to.
    void WriteList(const std::string& content) {
        std::ofstream(ListPath(), std::ios::binary) << content;
        chmod(ListPath().c_str(), 0600);
    }
    // Answers an empty text when there is no message, so it can be used in failure texts without a
    // check.
    QString LastMessage() const {
        return fBox.seams.messages.empty() ? QString() : fBox.seams.messages.back().text;
    }

    test::TAppSandbox fBox;
};

TEST_F(DispatcherTest, AnUnusableListEndsTheRunWithCodeTwo) {
    for (const std::string& content : {std::string(), std::string("0\r\n"), std::string("abc\r\n")}) {
        // The empty string stands for no list file at all, not for an empty one.
        if (!content.empty()) WriteList(content);
        fBox.seams.messages.clear();
        App().Once = true;
        auto form = Start({"-az"});
        EXPECT_EQ(form->ExitCode(), ecUnusable) << content;
        EXPECT_FALSE(form->isVisible());
        ASSERT_EQ(fBox.seams.messages.size(), 1u);
        EXPECT_EQ(fBox.seams.messages[0].type, mtError);
        EXPECT_TRUE(LastMessage().startsWith(
            content == "abc\r\n" ? "The list of selected files cannot be used" : "No file(s) selected."))
            << LastMessage().toStdString();
        EXPECT_FALSE(fs::exists(ListPath()));
    }
}

TEST_F(DispatcherTest, AMissingArchiveIsNamedAndTheStartScreenShows) {
    auto form = Start({"/no/such.zip"});
    EXPECT_EQ(LastMessage(), "File not found\n/no/such.zip");
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->dxTile->isVisible());
    // A missing archive is reported but does not count as a failed run: the window stays open for
    // the user.
    EXPECT_EQ(form->ExitCode(), ecDone);
    form->close();
}

TEST_F(DispatcherTest, NewArchiveCancelledLeavesTheStartScreen) {
    auto form = Start({"NewArchive"});
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->dxTile->isVisible());
    EXPECT_TRUE(fBox.seams.messages.empty());
    form->close();
}

TEST_F(DispatcherTest, AnExistingArchiveStaysWhenBothQuestionsAreAnsweredNo) {
    const fs::path file = fBox.Temp().WriteFile("w/notes.txt", "new");
    const fs::path archive = fBox.Temp().WriteFile("w/notes.zip", "old archive");
    WriteList("1\r\n" + file.string() + "\r\n");
    // The answers are used in order: No to updating leads to the question about overwriting, and
    // No to that ends the run as declined. The archive's name comes from the single selected file,
    // notes.txt giving notes.zip.
    fBox.seams.answers = {mrNo, mrNo};
    auto form = Start({"-az"});
    ASSERT_EQ(fBox.seams.messages.size(), 2u);
    EXPECT_EQ(fBox.seams.messages[0].text,
              QString::fromStdString(archive.string()) + " already exists. Update existing file?");
    EXPECT_EQ(fBox.seams.messages[1].text, "Overwrite \"" + QString::fromStdString(archive.string()) + "\"?");
    EXPECT_EQ(form->ExitCode(), ecFailed);
    EXPECT_EQ(test::ReadWholeFile(archive), "old archive");
    EXPECT_FALSE(form->isVisible());
}

TEST_F(DispatcherTest, AReadOnlyArchiveIsLeftWhenTheUserSaysNo) {
    const fs::path file = fBox.Temp().WriteFile("w/notes.txt", "new");
    const fs::path archive = fBox.Temp().WriteFile("w/notes.zip", "old archive");
    chmod(archive.c_str(), 0444);
    WriteList("1\r\n" + file.string() + "\r\n");
    fBox.seams.answers = {mrNo};
    auto form = Start({"-az"});
    // Only the read-only question is asked; after No the one about updating an existing file does
    // not come up.
    ASSERT_EQ(fBox.seams.messages.size(), 1u);
    EXPECT_EQ(
        fBox.seams.messages[0].text,
        "File notes.zip is read-only. To be able to update file, read-only attribute should be removed. "
        "Remove read-only attribute?");
    EXPECT_EQ(form->ExitCode(), ecFailed);
    struct stat st {};
    ASSERT_EQ(stat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
}

TEST_F(DispatcherTest, WithoutADisplayWhatNeedsAWindowSaysSo) {
    class TConsoleFake : public test::TFakeSeams {
    public:
        bool Console() override { return true; }
    };
    TConsoleFake console;
    // The seams are held by pointer and this object is a local, so the sandbox's own are put back
    // at the end of the test.
    SetAppSeams(&console);
    WriteList("1\r\n/a\r\n");
    for (const QStringList& args :
         {QStringList{}, QStringList{"-a"}, QStringList{"-ae"}, QStringList{"-et"},
          QStringList{"-et", "a", "b"}, QStringList{"NewArchive"}, QStringList{"-convert"},
          QStringList{QString::fromStdString(fBox.Temp().Str())}}) {
        console.messages.clear();
        App().Once = true;
        auto form = Start(args);
        EXPECT_EQ(form->ExitCode(), ecUnusable) << args.join(' ').toStdString();
        ASSERT_EQ(console.messages.size(), 1u);
        EXPECT_TRUE(console.messages[0].text.startsWith("This needs a display"));
        EXPECT_FALSE(form->isVisible());
    }
    // The list is left for a run that can use it.
    EXPECT_TRUE(fs::exists(ListPath()));
    SetAppSeams(&fBox.seams);
}

// Runs Fn once Page shows and waits for an answer.
template <class TPage>
void WhenWaiting(QPointer<TPage>& page, std::function<void()> fn) {
    // Looks every 10 ms and queues itself again until the page is visible and its Result is still
    // -1, that is, not answered yet. The page is taken by reference because it may not exist when
    // this is called; the QPointer is null until then and again once the page is destroyed.
    QTimer::singleShot(10, [&page, fn] {
        if (page && page->isVisible() && page->Result == -1)
            fn();
        else
            WhenWaiting(page, fn);
    });
}

// Types Password twice on the password page once it shows.
void AnswerNewPassword(const QString& password) {
    QTimer::singleShot(10, [password] {
        if (!PasswordForm || !PasswordForm->isVisible()) return AnswerNewPassword(password);
        // Both fields get the same text, as the page asks for the new password twice.
        PasswordForm->Password->setText(password);
        PasswordForm->RPassword->setText(password);
        PasswordForm->OKButtClick();
    });
}

TEST_F(DispatcherTest, AddThroughThePageWithAesEncryption) {
    const fs::path one = fBox.Temp().WriteFile("w/one.txt", "first file, first file, first file");
    const fs::path two = fBox.Temp().WriteFile("w/two.txt", "second");
    WriteList("2\r\n" + one.string() + "\r\n" + two.string() + "\r\n");
    const std::string archive = fBox.Temp().Str() + "/w/w.zip";
    std::string shownName;
    // Starts as the wrong value, so the check below also fails if the page never showed.
    bool backShown = true;
    WhenWaiting(AddForm, [&] {
        shownName = AddForm->cxTextEdit1->text().toStdString();
        backShown = AddForm->cxButton2->isVisible();
        EXPECT_EQ(AddForm->nref, 2);
        AddForm->EncryptionBox->setCurrentIndex(1);
        // Has to be queued before the click: the password page comes up and waits inside
        // cxButton1Click, so a line after it would run too late.
        AnswerNewPassword("s3cret");
        AddForm->cxButton1Click();
    });
    auto form = Start({"-a"});
    EXPECT_EQ(form->ExitCode(), ecDone);
    EXPECT_FALSE(form->isVisible());
    // Two items were selected, so the suggested name is that of their folder: w/w.zip.
    EXPECT_EQ(shownName, archive);
    EXPECT_FALSE(backShown);
    EXPECT_TRUE(fBox.seams.messages.empty()) << LastMessage().toStdString();
    EXPECT_EQ(test::RunTool({"7z", "t", "-ps3cret", archive}), 0);
    EXPECT_NE(test::RunTool({"7z", "t", "-pwrong", archive}), 0);
    std::string listing;
    test::RunTool({"7z", "l", "-slt", "-ps3cret", archive}, &listing);
    EXPECT_NE(listing.find("AES"), std::string::npos) << listing;
    // Names relative to the page's common folder.
    EXPECT_NE(listing.find("Path = one.txt"), std::string::npos) << listing;
}

TEST_F(DispatcherTest, AddPageLeftOrArchiveNamedBySecondArgument) {
    const fs::path one = fBox.Temp().WriteFile("w/one.txt", "first");
    // Going back adds nothing and ends the run as declined.
    WriteList("1\r\n" + one.string() + "\r\n");
    WhenWaiting(AddForm, [] { AddForm->Back(); });
    {
        auto form = Start({"-a"});
        EXPECT_EQ(form->ExitCode(), ecFailed);
        EXPECT_FALSE(fs::exists(fBox.Temp().Path() / "w/one.zip"));
        EXPECT_FALSE(form->isVisible());
    }
    // A second argument names the archive and its format.
    App().Once = true;
    WriteList("1\r\n" + one.string() + "\r\n");
    const std::string archive = fBox.Temp().Str() + "/w/named.7z";
    // -1 is no format, so a page that never showed cannot pass. Index 1 is the 7z entry, chosen
    // from the extension of the second argument.
    int format = -1;
    WhenWaiting(AddForm, [&] {
        format = AddForm->FormatBox->currentIndex();
        AddForm->cxButton1Click();
    });
    auto form = Start({"-a", QString::fromStdString(archive)});
    EXPECT_EQ(form->ExitCode(), ecDone);
    EXPECT_EQ(format, 1);
    EXPECT_EQ(test::RunTool({"7z", "t", archive}), 0);
}

TEST_F(DispatcherTest, AddAndMailUpdatesAnExistingArchiveInPlace) {
    const fs::path src = fBox.Temp().WriteFile("src/old.txt", "old entry");
    const fs::path added = fBox.Temp().WriteFile("w/new.txt", "new entry");
    const std::string archive = (fBox.Temp().Path() / "w/kept.zip").string();
    // -j drops the folders, so the entry is plain old.txt.
    ASSERT_EQ(test::RunTool({"zip", "-qj", archive, src.string()}), 0);
    WriteList("1\r\n" + added.string() + "\r\n");
    WhenWaiting(AddForm, [] { AddForm->cxButton1Click(); });
    fBox.seams.answers = {mrYes}; // update the existing archive
    auto form = Start({"-ae", QString::fromStdString(archive)});
    EXPECT_EQ(form->ExitCode(), ecDone);
    ASSERT_EQ(fBox.seams.messages.size(), 1u);
    EXPECT_EQ(fBox.seams.messages[0].text,
              QString::fromStdString(archive) + " already exists. Update existing file?");
    // The user's archive stays where it was, updated, and is the one mailed.
    std::string names;
    ASSERT_EQ(test::RunTool({"unzip", "-Z1", archive}, &names), 0);
    // The exact text shows that the old entry was kept and the new one put after it.
    EXPECT_EQ(names, "old.txt\nnew.txt\n");
    EXPECT_EQ(test::RunTool({"unzip", "-tqq", archive}), 0);
    ASSERT_EQ(fBox.seams.started.size(), 1u);
    EXPECT_EQ(fBox.seams.started[0].program, "xdg-email");
    const std::vector<std::string>& args = fBox.seams.started[0].args;
    // Guards the next line, where size() - 2 would wrap round for a shorter list.
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[args.size() - 2], "--attach");
    EXPECT_EQ(args.back(), archive);
}

TEST_F(DispatcherTest, ExtractToThroughThePageStoresItsChoices) {
    fBox.Temp().WriteFile("src/dir/inner.txt", "inner");
    fBox.Temp().WriteFile("src/top.txt", "top");
    const std::string archive = fBox.Temp().Str() + "/a.zip";
    // Run inside src, so the stored names are dir/inner.txt and top.txt.
    ASSERT_EQ(test::RunTool({"zip", "-qr", archive, "."}, nullptr, fBox.Temp().Path() / "src"), 0);
    const fs::path target = fBox.Temp().Path() / "target";
    fs::create_directories(target);
    // Left: nothing extracted, the options unchanged.
    WriteList("1\r\n" + archive + "\r\n");
    bool shownAsStored = false;
    WhenWaiting(ExtractForm, [&shownAsStored] {
        // The boxes show the stored options (first start: overwrite off, stored paths used).
        shownAsStored = !ExtractForm->cxCheckBox1->isChecked() && !ExtractForm->cxCheckBox3->isChecked() &&
                        ExtractForm->cxCheckBox2->isChecked() == (App().OOpenFolders == 1);
        // Changes a choice before leaving. OUseFolders must still be 1 afterwards, which shows
        // that the boxes are stored only when the extraction goes ahead.
        ExtractForm->cxCheckBox3->setChecked(true);
        ExtractForm->cxButton2Click();
    });
    {
        auto form = Start({"-et"});
        EXPECT_EQ(form->ExitCode(), ecFailed);
        EXPECT_TRUE(shownAsStored);
        EXPECT_TRUE(fs::is_empty(target));
        EXPECT_EQ(App().OUseFolders, 1);
    }

    App().Once = true;
    // The first run has used up its list, so the second needs a new one.
    WriteList("1\r\n" + archive + "\r\n");
    WhenWaiting(ExtractForm, [&target] {
        ExtractForm->SetFolder(target.string());
        ExtractForm->cxCheckBox1->setChecked(true);
        ExtractForm->cxCheckBox3->setChecked(true); // no stored paths
        ExtractForm->cxCheckBox2->setChecked(false);
        ExtractForm->cxButton1Click();
    });
    auto form = Start({"-et"});
    EXPECT_EQ(form->ExitCode(), ecDone);
    EXPECT_TRUE(fBox.seams.messages.empty()) << LastMessage().toStdString();
    EXPECT_EQ(test::ReadWholeFile(target / "inner.txt"), "inner");
    EXPECT_EQ(test::ReadWholeFile(target / "top.txt"), "top");
    // With stored paths off, dir/inner.txt lands directly in the target and its folder is not
    // made. The ticked box means the opposite of the option, so OUseFolders becomes 0.
    EXPECT_FALSE(fs::exists(target / "dir"));
    EXPECT_EQ(App().OOverwrite, 1);
    EXPECT_EQ(App().OUseFolders, 0);
    EXPECT_EQ(App().OOpenFolders, 0);
    EXPECT_TRUE(fBox.seams.opened.empty());
}

} // namespace
} // namespace kv
