#include "app/MainUnitCommandLine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QPushButton>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/MainUnit.h"
#include "app/TileControl.h"
#include "platform/UserFolders.h"
#include "tests/app/AppTestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

TEST(CommandLineTest, SwitchesMatchTheWholeFirstArgumentExactly) {
    using enum TCommandSwitch;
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
        EXPECT_EQ(Read(list, why), TListRead::lrMissing);
    }
}

TEST_F(SelectionListTest, TheLargestCountTheHandlerWritesIsRead) {
    std::string content = std::to_string(kMaxSelectionItems) + "\r\n";
    for (long i = 0; i < kMaxSelectionItems; ++i)
        content += "/x\r\n";
    Write(content);
    TSelectionList list;
    std::string why;
    ASSERT_EQ(Read(list, why), TListRead::lrRead) << why;
    EXPECT_EQ(list.Items.size(), static_cast<std::size_t>(kMaxSelectionItems));
}

TEST_F(SelectionListTest, MalformedContentIsRefusedWithNoItems) {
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
    ASSERT_EQ(chown(Path().c_str(), geteuid() + 4242, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(Read(list, why), TListRead::lrRefused);
    EXPECT_NE(why.find("another user"), std::string::npos);
    EXPECT_TRUE(fs::exists(Path()));
    // Larger than any list the handler writes (sparse, so the test stays small).
    Write("1\r\n/a\r\n");
    fs::resize_file(Path(), kMaxSelectionListSize + 1);
    EXPECT_EQ(Read(list, why), TListRead::lrRefused);
    EXPECT_NE(why.find("16 MiB"), std::string::npos);
    EXPECT_TRUE(list.Items.empty());
}

TEST(CommandLineTest, NamesForTheSwitches) {
    test::TTempFolder temp;
    const std::string t = temp.Str();
    const std::tuple<const char*, const char*, bool> tars[] = {
        {"/x/a.tgz", ".tgz", true},   {"/x/a.tbz2", ".tbz2", true},    {"/x/a.bz2", ".bz2", true},
        {"/x/a.tar.gz", ".gz", true}, {"/x/A.TAR.XZ", ".xz", true},    {"/x/a.tar[1].gz", ".gz", true},
        {"/x/a.gz", ".gz", false},    {"/x/a.tar.zip", ".zip", false}, {"/x.tar/a.gz", ".gz", false},
        {"/x/.tar.gz", ".gz", true},  {"/x/a.z", ".z", false}};
    for (const auto& [item, ext, expected] : tars)
        EXPECT_EQ(IsCompressedTarItem(item, ext), expected) << item;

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
    std::unique_ptr<TMainForm> Start(const QStringList& args) {
        auto form = std::make_unique<TMainForm>(args);
        form->setWindowState(Qt::WindowNoState);
        form->show();
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        return form;
    }
    std::string ListPath() const { return SharedUserDir() + "/czip.dat"; }
    void WriteList(const std::string& content) {
        std::ofstream(ListPath(), std::ios::binary) << content;
        chmod(ListPath().c_str(), 0600);
    }
    QString LastMessage() const {
        return fBox.seams.messages.empty() ? QString() : fBox.seams.messages.back().text;
    }

    test::TAppSandbox fBox;
};

TEST_F(DispatcherTest, AnUnusableListEndsTheRunWithCodeTwo) {
    for (const std::string& content : {std::string(), std::string("0\r\n"), std::string("abc\r\n")}) {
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

} // namespace
} // namespace kv
