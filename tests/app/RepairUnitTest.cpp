// The repair page: the output's name, the names on its status line, a run from the Repair
// tile on an archive cut before its central directory, the overwrite question, a failure
// that says why, and the archive window's Repair tile.
#include "app/windows/RepairUnit.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <filesystem>
#include <fstream>

#include "app/MainUnit.h"
#include "app/QXLanguages.h"
#include "app/QXStrings.h"
#include "app/Utils.h"
#include "app/kav_lang2.h"
#include "app/windows/ArchiveForm.h"
#include "platform/CodePages.h"
#include "platform/KavLang2Library.h"
#include "tests/app/AppTestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Root of the source tree, from which the fixture copies the language files.
const fs::path kSourceDir = fs::path(KV_FIXTURE_DIR).parent_path().parent_path();
const fs::path kScreenshots = fs::path(KV_BUILD_PROGRAM_DIR).parent_path() / "screenshots";

// Low byte first, as ZIP stores its numbers; bits above the sixteenth are dropped.
void Put16(std::string& s, unsigned v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}

// The same order for four bytes: 5000 is 0x1388 and is written as 88 13 00 00.
void Put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A stored local entry; its header claims Claimed bytes of data (the data's size when 0).
std::string LocalEntry(const std::string& name, const std::string& data, std::uint32_t claimed = 0) {
    // The fields follow the ZIP local header: signature, version needed, flags, method 0 for
    // stored, time and date, checksum, packed and plain size, lengths of name and extra field.
    // That makes 30 bytes before the name.
    std::string s("PK\x03\x04", 4);
    Put16(s, 10);
    Put16(s, 0);
    Put16(s, 0);
    // Time and date in one write: the low half, the time, is zero and comes first, then the date.
    Put32(s, 0x21210000);
    // The checksum stays 0 whatever the data is, and the count test below still expects good.txt
    // to be OK.
    Put32(s, 0);
    // A stored entry has equal packed and plain sizes, so one number serves both. cut.bin claims
    // 5000 bytes but brings only the five of "short".
    const std::uint32_t size = claimed != 0 ? claimed : static_cast<std::uint32_t>(data.size());
    Put32(s, size);
    Put32(s, size);
    Put16(s, static_cast<unsigned>(name.size()));
    Put16(s, 0);
    return s + name + data;
}

// The archive cut just before its central directory.
std::string WithoutDirectory(const std::string& zip) {
    // Searches from the back, because the end record comes last and entry data could hold the same
    // four bytes by chance. Zip must contain such a record, or the index below has no meaning.
    const std::size_t end = zip.rfind(std::string("PK\x05\x06", 4));
    std::uint32_t at = 0;
    // The directory's offset stands 16 bytes into the end record, low byte first, so it is read
    // from the highest byte down: 10 02 00 00 gives 0x210. The unsigned cast keeps bytes from 0x80
    // up from being sign-extended.
    for (int i = 3; i >= 0; --i)
        at = at << 8 | static_cast<unsigned char>(zip[end + 16 + i]);
    return zip.substr(0, at);
}

// The suffix goes before the last extension only, so b.tar.zip keeps its .tar. A .zipx stays, in
// lower case; any other extension in the table, or none, ends as .zip. A dot in a folder name is
// not an extension.
TEST(RepairUnitTest, OutputNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"/a/b.ZIPX", "/a/b_KVZFixed.zipx"}, {"/a/b.zip", "/a/b_KVZFixed.zip"},
        {"/a/b.zipx", "/a/b_KVZFixed.zipx"}, {"/a/b", "/a/b_KVZFixed.zip"},
        {"/a.d/b", "/a.d/b_KVZFixed.zip"},   {"/a/b.tar.zip", "/a/b.tar_KVZFixed.zip"},
        {"/a/b.bin", "/a/b_KVZFixed.zip"}};
    for (const auto& [in, out] : cases)
        EXPECT_EQ(RepairedArchiveName(in), out) << in;
}

TEST(RepairUnitTest, StatusNames) {
    // Fixes the OEM page to 437 and the ANSI page to 1252, so that the results do not depend on
    // the system.
    SetCodePages(437, 1252);
    EXPECT_EQ(RepairStatusName(""), "??filename??");
    EXPECT_EQ(RepairStatusName("dir/a.txt"), "dir/a.txt");
    // UTF-8 names read as UTF-8; other bytes in the OEM code page.
    EXPECT_EQ(RepairStatusName("\xC3\xA4rger.txt"), QString::fromUtf8("\xC3\xA4rger.txt"));
    // 0x84 cannot start a UTF-8 sequence, so the name is read in code page 437, where it is a
    // small a umlaut.
    EXPECT_EQ(RepairStatusName("\x84rger.txt"), QString::fromUtf8("\xC3\xA4rger.txt"));
    // 0xC3 opens a two-byte sequence, but the bracket cannot continue it. The name as a whole is
    // then not UTF-8, and 0xC3 becomes the box-drawing character of page 437.
    EXPECT_EQ(RepairStatusName("\xC3(.txt"), QString::fromUtf8("\xE2\x94\x9C(.txt"));
}

// Shows a real main window in a sandbox and reaches the page as a user would, through its tile.
// File dialogs and message boxes are replaced by the sandbox's seams: tests queue file names and
// answers there and read back the messages.
class RepairPageTest : public ::testing::Test {
protected:
    // The language files and the locale are in place before the translation layer starts, and the
    // language is chosen before the main window is built. With locale C the page shows the English
    // texts that the tests compare.
    void SetUp() override {
        KAV_LANG2_reset();
        fs::copy(kSourceDir / "data/lang", fs::path(fBox.ProgramDir()) / "lang");
        fBox.Keep("LC_ALL", "C");
        // Keeps application data written during the test inside the sandbox.
        fBox.Keep("XDG_DATA_HOME", fBox.Temp().Str() + "/data");
        InitTranslationLayer();
        SetCodePages(437, 1252);
        App().QXLAnguage2 = GetQXLanguage();
        fMain = std::make_unique<TMainForm>(QStringList{});
        // A maximized window would not keep the size set next, which the screenshot relies on.
        fMain->setWindowState(Qt::WindowNoState);
        fMain->resize(1000, 640);
        fMain->show();
        QCoreApplication::processEvents();
    }
    // The window goes first, while the translation state it was built with still exists.
    void TearDown() override {
        fMain.reset();
        KAV_LANG2_reset();
    }
    // Returns the form behind the global RepairForm. It outlives the closing of the page: tests
    // still read its label after a run.
    TRepairForm& OpenTile() {
        fMain->dxTile->ItemByName("RepairArchive")->Click();
        QCoreApplication::processEvents();
        EXPECT_TRUE(RepairForm);
        return *RepairForm;
    }
    // A tree zip packs: text, noise it stores, an empty file, folders.
    std::string ZipOfTree(bool streamed) {
        std::string text, noise;
        for (int i = 0; i < 3000; ++i)
            text += "line " + std::to_string(i) + "\n";
        // A generator with a fixed seed gives the same noise in every run. The byte is taken from
        // bit 16 up, because the low bits of such a generator repeat after short periods.
        std::uint32_t x = 7;
        for (int i = 0; i < 20000; ++i) {
            x = x * 1103515245 + 12345;
            noise.push_back(static_cast<char>(x >> 16));
        }
        fBox.Temp().WriteFile("tree/a.txt", text);
        fBox.Temp().WriteFile("tree/sub/noise.bin", noise);
        fBox.Temp().WriteFile("tree/sub/empty", "");
        std::string out;
        if (streamed) {
            // Writing to a pipe, zip cannot go back to fill in sizes, so it puts them in data
            // descriptors behind the data.
            EXPECT_EQ(test::RunTool({"zip", "-qr", "-", "tree"}, &out, fBox.Temp().Path()), 0);
        } else {
            EXPECT_EQ(test::RunTool({"zip", "-qr", "made.zip", "tree"}, nullptr, fBox.Temp().Path()), 0);
            out = test::ReadWholeFile(fBox.Temp().Path() / "made.zip");
        }
        return out;
    }
    std::vector<QString> Messages() const {
        std::vector<QString> out;
        for (const auto& m : fBox.seams.messages)
            out.push_back(m.text);
        return out;
    }

    // Declared before the window, so it is destroyed after it.
    test::TAppSandbox fBox;
    std::unique_ptr<TMainForm> fMain;
};

// Runs once with sizes in the local headers and once with data descriptors, where the end of an
// entry's data has to be found another way.
TEST_F(RepairPageTest, TheTileRepairsACutArchive) {
    for (bool streamed : {false, true}) {
        SCOPED_TRACE(streamed ? "data descriptors" : "plain");
        const fs::path cut =
            fBox.Temp().WriteFile(streamed ? "s.zip" : "p.zip", WithoutDirectory(ZipOfTree(streamed)));
        const fs::path fixed = RepairedArchiveName(cut.string());
        TRepairForm& page = OpenTile();
        EXPECT_EQ(fMain->dxTile->ActiveDetail(), fMain->dxTile->ItemByName("RepairArchive"));
        EXPECT_EQ(fMain->dxTile->Title(), "Repair ZIP Archive");
        EXPECT_EQ(App().myhelpfile, "menu-repair.html");
        // This button is only shown when the page is opened from the archive window with a file.
        EXPECT_FALSE(page.cxButton1->isVisible());
        EXPECT_EQ(page.StartButt->text(), "&START");
        EXPECT_TRUE(page.FileName->text().isEmpty());
        // Queued before the click, as the answer to the file dialog that Browse opens.
        fBox.seams.files.push_back(QString::fromStdString(cut.string()));
        page.BrowseButt->click();
        EXPECT_EQ(page.FileName->text().toStdString(), cut.string());
        fBox.seams.messages.clear();
        page.StartButt->click();
        // tree/, a.txt, sub/, noise.bin, empty
        EXPECT_EQ(Messages(), std::vector<QString>{"5 out of 5 files were OK"});
        EXPECT_EQ(page.cxLabel1->text(), "5 out of 5 files were OK");
        EXPECT_EQ(fMain->dxTile->ActiveDetail(), nullptr) << "the page closes after a run";
        std::string log;
        // An outside tool checks the result: unzip -t reads every entry and compares its checksum.
        EXPECT_EQ(test::RunTool({"unzip", "-t", fixed.string()}, &log), 0) << log;
        EXPECT_NE(log.find("tree/sub/noise.bin"), std::string::npos);
    }
}

TEST_F(RepairPageTest, CountsTheStatusLineAndTheOverwriteQuestion) {
    // A sound entry, a 100-byte name, a control byte in a name, data cut by the end of the file.
    const fs::path in = fBox.Temp().WriteFile(
        "bad.zip", LocalEntry("good.txt", "hello") + LocalEntry(std::string(100, 'n'), "x") +
                       LocalEntry(std::string("ctl\x02", 4), "y") + LocalEntry("cut.bin", "short", 5000));
    // The output's name is already taken, so each start has to ask first.
    const fs::path out = fBox.Temp().WriteFile("bad_KVZFixed.zip", "old");
    TRepairForm& page = OpenTile();
    page.FileName->setText(QString::fromStdString(in.string()));

    // No: nothing is done and the old file stays.
    fBox.seams.answers = {mrNo};
    page.StartButt->click();
    // An ASSERT, because the next lines index the list.
    ASSERT_EQ(fBox.seams.messages.size(), 1u);
    EXPECT_EQ(fBox.seams.messages[0].text,
              "File " + QString::fromStdString(out.string()) + " already exist. Overwrite?");
    EXPECT_EQ(fBox.seams.messages[0].type, mtConfirmation);
    EXPECT_EQ(test::ReadWholeFile(out), "old");

    // Yes: the new archive replaces it. The names of the refused entries are unknown.
    fBox.seams.messages.clear();
    fBox.seams.answers = {mrYes};
    page.StartButt->click();
    // The question comes first, then the result.
    ASSERT_EQ(fBox.seams.messages.size(), 2u);
    EXPECT_EQ(fBox.seams.messages[1].text, "1 out of 4 files were OK");
    EXPECT_EQ(fBox.seams.messages[1].type, mtInformation);
    std::string listing;
    // Prints bare names, one to a line, so the comparison also proves that no refused entry got
    // into the output.
    test::RunTool({"unzip", "-Z1", out.string()}, &listing);
    EXPECT_EQ(listing, "good.txt\n");

    // The status line names each entry as it is examined.
    page.OnZipFileFound("", false);
    EXPECT_EQ(page.cxLabel1->text(), "??filename?? is corrupted");
    page.OnZipFileFound("\x84.txt", true);
    EXPECT_EQ(page.cxLabel1->text(), QString::fromUtf8("\xC3\xA4.txt is OK"));
}

// The ZIP end record counts entries in 16 bits, at most 65,535; this input has one more. Although
// the overwrite question is answered with yes, the old output must survive, so it may be replaced
// only after success.
TEST_F(RepairPageTest, AFailureSaysWhyAndKeepsTheOldOutput) {
    std::string many;
    for (int i = 0; i < 65536; ++i)
        many += LocalEntry("f", "");
    const fs::path in = fBox.Temp().WriteFile("many.zip", many);
    const fs::path out = fBox.Temp().WriteFile("many_KVZFixed.zip", "old");
    TRepairForm& page = OpenTile();
    page.FileName->setText(QString::fromStdString(in.string()));
    fBox.seams.answers = {mrYes};
    page.StartButt->click();
    ASSERT_EQ(fBox.seams.messages.size(), 2u);
    EXPECT_EQ(fBox.seams.messages[1].type, mtError);
    EXPECT_TRUE(fBox.seams.messages[1].text.contains("65,535")) << fBox.seams.messages[1].text.toStdString();
    EXPECT_TRUE(fBox.seams.messages[1].text.contains("(25136)"));
    EXPECT_EQ(test::ReadWholeFile(out), "old");
    EXPECT_EQ(fMain->dxTile->ActiveDetail(), nullptr);

    // A missing input: Start does nothing at all.
    fBox.seams.messages.clear();
    // The page closed after the failed run, so it is opened again.
    OpenTile().FileName->setText(QString::fromStdString((fBox.Temp().Path() / "gone.zip").string()));
    RepairForm->StartButt->click();
    EXPECT_TRUE(fBox.seams.messages.empty());
    EXPECT_EQ(fMain->dxTile->ActiveDetail(), fMain->dxTile->ItemByName("RepairArchive"));
}

TEST_F(RepairPageTest, TheArchiveWindowsTileHandsOverZipArchivesOnly) {
    const fs::path zip = fBox.Temp().WriteFile("open.zip", ZipOfTree(false));
    // Packs the tree folder that ZipOfTree has just written, so it must come after it.
    ASSERT_EQ(test::RunTool({"7z", "a", "-bd", "open.7z", "tree"}, nullptr, fBox.Temp().Path()), 0);
    for (const auto& [file, preset] :
         {std::pair{zip, true}, std::pair{fBox.Temp().Path() / "open.7z", false}}) {
        SCOPED_TRACE(file.string());
        fBox.seams.files.push_back(QString::fromStdString(file.string()));
        fMain->OpenArchiveActivateDetail();
        QCoreApplication::processEvents();
        ASSERT_TRUE(fMain->ArchiveForm && fMain->ArchiveForm->isVisible());
        fMain->ArchiveForm->cxButton5->click();
        ASSERT_TRUE(RepairForm);
        EXPECT_TRUE(RepairForm->isVisible());
        EXPECT_EQ(RepairForm->parentWidget(), fMain->centralWidget());
        // Here the page lies over the whole central area as its child.
        EXPECT_EQ(RepairForm->geometry(), fMain->centralWidget()->rect());
        // Only a ZIP archive is handed over; for the 7z file the name stays empty and the button
        // hidden.
        EXPECT_EQ(RepairForm->FileName->text().toStdString(), preset ? file.string() : "");
        EXPECT_EQ(RepairForm->cxButton1->isVisible(), preset);
        if (preset) {
            fs::create_directories(kScreenshots);
            EXPECT_TRUE(
                fMain->grab().save(QString::fromStdString((kScreenshots / "repair-page.png").string())));
        }
        if (preset) {
            RepairForm->cxButton1->click();
            EXPECT_FALSE(RepairForm->isVisible());
        }
        // Without a visible button to close it, the page for the 7z file is hidden here.
        RepairForm->hide();
        fMain->ArchiveForm->dxBarLargeButton10Click();
    }
}

} // namespace
} // namespace kv
