// The split page: its size texts, the checks of Start in their order, sets written in the
// three naming modes that 7z reads as one archive, the splitter's refusals, and the archive
// window's Span tile.
#include "app/windows/ArchiveSplitUnit.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <filesystem>

#include "app/MainUnit.h"
#include "app/QXLanguages.h"
#include "app/QXStrings.h"
#include "app/Utils.h"
#include "app/kav_lang2.h"
#include "app/windows/ArchiveForm.h"
#include "engine/nbkDiskManager.h"
#include "platform/Drives.h"
#include "platform/KavLang2Library.h"
#include "platform/Registry.h"
#include "tests/app/AppTestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Two parent_path steps climb from the fixture directory to the root that holds data/lang.
// KV_FIXTURE_DIR must come without a trailing slash, because parent_path would spend one step on
// removing it.
const fs::path kSourceDir = fs::path(KV_FIXTURE_DIR).parent_path().parent_path();
const fs::path kScreenshots = fs::path(KV_BUILD_PROGRAM_DIR).parent_path() / "screenshots";

// Pins the two size conversions without a window: a preset is looked up by index, typed text is a
// count of 1024-byte units, and both answer -1 for input they cannot use.
TEST(ArchiveSplitUnitTest, SizeTexts) {
    EXPECT_EQ(SplitPresetSize(0), 1228800);
    EXPECT_EQ(SplitPresetSize(1), 1457664);
    EXPECT_EQ(SplitPresetSize(3), 200000000);
    // 4698000000 is above 4294967296, the limit of 32 unsigned bits, so the preset path has to
    // carry 64-bit sizes as the typed path does.
    EXPECT_EQ(SplitPresetSize(6), 4698000000);
    EXPECT_EQ(SplitPresetSize(7), -1);
    // Each accepted text is multiplied by 1024: "1440" gives 1440 * 1024 = 1474560. The upper
    // bound is that of a signed 64-bit result: 9007199254740991 is 2^53 - 1, and times 1024 it
    // gives 2^63 - 1024, while 2^53 would give 2^63 and no longer fit. Signs, spaces, points and
    // the empty text are refused, not skipped or read as zero.
    const std::pair<const char*, std::int64_t> typed[] = {
        {"1440", 1474560},
        {"97", 99328},
        {"2097152", 2147483648},                   // past 32 bits
        {"9007199254740991", 9223372036854774784}, // the largest that fits
        {"9007199254740992", -1},                  // one more does not
        {"99999999999999999999999", -1},
        {"", -1},
        {"1.4", -1},
        {"-5", -1},
        {" 100", -1},
        {"\xD9\xA1\xD9\xA0\xD9\xA0", -1}}; // Arabic-Indic digits are no digits here
    for (const auto& [text, bytes] : typed)
        EXPECT_EQ(SplitTypedSize(QString::fromUtf8(text)), bytes) << text;
}

// Gives each test its own main window, language setup and ZIP. File dialogs and message boxes go
// through fBox.seams: a test queues the path a dialog is to return in files and reads what was
// reported from messages.
class SplitPageTest : public ::testing::Test {
protected:
    // The order matters: the language files are copied into the program folder before
    // InitTranslationLayer runs, and QXLAnguage2 is set before TMainForm is built. A test that
    // changes the language later has to build the window again, as GermanTexts does.
    void SetUp() override {
        KAV_LANG2_reset();
        fs::copy(kSourceDir / "data/lang", fs::path(fBox.ProgramDir()) / "lang");
        fBox.Keep("LC_ALL", "C");
        fBox.Keep("XDG_DATA_HOME", fBox.Temp().Str() + "/data");
        InitTranslationLayer();
        App().QXLAnguage2 = GetQXLanguage();
        App().tempw = fBox.Temp().Str() + "/tmp/";
        fs::create_directories(App().tempw);
        fMain = std::make_unique<TMainForm>(QStringList{});
        fMain->setWindowState(Qt::WindowNoState);
        fMain->resize(1000, 640);
        fMain->show();
        QCoreApplication::processEvents();
        // About 300 kB that does not shrink.
        std::string noise;
        // A linear congruential generator with a fixed seed, so every run gets the same bytes; the
        // unsigned arithmetic wraps at 2^32 by definition.
        std::uint32_t x = 99;
        for (int i = 0; i < 300000; ++i) {
            x = x * 1103515245 + 12345;
            // Bits 16 to 23 are taken because the low bits of such a generator repeat after a few
            // steps, and zip would compress them.
            noise.push_back(static_cast<char>(x >> 16));
        }
        // The length decides the volume counts below. 300000 bytes plus the ZIP headers need three
        // volumes of 102400 bytes, which together hold 307200, so only about 7 kB of room is left
        // before a fourth volume would appear.
        fBox.Temp().WriteFile("src/noise.bin", noise);
        fBox.Temp().WriteFile("src/readme.txt", "read me\n");
        fArchive = fBox.Temp().Str() + "/big.zip";
        // zip runs in the temp folder with the relative name src, so the entries are stored as
        // src/noise.bin and src/readme.txt, the paths the extraction checks look for.
        EXPECT_EQ(test::RunTool({"zip", "-qr", fArchive, "src"}, nullptr, fBox.Temp().Path()), 0);
    }
    // The window goes first, while the language data and the sandbox still exist; fBox is a member
    // and is destroyed only after TearDown has returned.
    void TearDown() override {
        fMain.reset();
        KAV_LANG2_reset();
    }
    // Goes through the start tile instead of constructing the page, so the page is set up as it is
    // for a user, and returns it through the global SplitArchiveForm.
    TSplitArchiveForm& OpenTile() {
        fMain->dxTile->ItemByName("SplitArchive")->Click();
        QCoreApplication::processEvents();
        EXPECT_TRUE(SplitArchiveForm);
        return *SplitArchiveForm;
    }
    // Start with Source, Target and a typed size; answers the messages shown.
    std::vector<QString> Start(TSplitArchiveForm& page, const std::string& source, const std::string& target,
                               const QString& size) {
        page.FromArc->setText(QString::fromStdString(source));
        page.ToArc->setText(QString::fromStdString(target));
        // The text goes into the edit line in place of a preset's caption, so Start always tests a
        // typed size. A preset has to be chosen and started by hand, as StartChecksInOrder does.
        page.SpanningMode->setEditText(size);
        // Cleared before the click so that only messages of this run are sorted below. Information
        // goes to fDone, and everything else must be an error and is returned, so an empty result
        // means that no error was shown.
        fBox.seams.messages.clear();
        page.OKButt->click();
        std::vector<QString> out;
        fDone.clear();
        for (const auto& m : fBox.seams.messages) {
            if (m.type == mtInformation) {
                fDone.push_back(m.text);
                continue;
            }
            EXPECT_EQ(m.type, mtError);
            out.push_back(m.text);
        }
        return out;
    }

    test::TAppSandbox fBox;
    std::unique_ptr<TMainForm> fMain;
    std::string fArchive;
    std::vector<QString> fDone; // the completion messages of the last Start
};

// Runs the same split once per entry of ComboBox4, each into its own folder, so the sets cannot
// mix. Modes 0 and 1 give the same file names, and mode 2 numbers the volumes before the
// extension.
TEST_F(SplitPageTest, VolumesOfATypedSizeInEachNamingMode) {
    TSplitArchiveForm& page = OpenTile();
    EXPECT_EQ(fMain->dxTile->Title(), "Write Multi-Volume ZIP");
    EXPECT_EQ(App().myhelpfile, "menu-writemulti.html");
    EXPECT_EQ(page.SpanningMode->currentText(), "Zip 100 Disk");
    EXPECT_EQ(page.ComboBox4->currentText(), "PkZip 4.5 Compatible");
    EXPECT_EQ(page.SpanningMode->itemText(1), "1.44 MB - 3.5\"");
    // Hidden when the page is opened from the start tile; TheSpanTileTargetsTheArchivesFolder
    // expects the same button to be visible when the page is opened from the archive window.
    EXPECT_FALSE(page.cxButton1->isVisible());
    fBox.seams.files.push_back(QString::fromStdString(fArchive));
    page.Button1->click();
    EXPECT_EQ(page.FromArc->text().toStdString(), fArchive);
    EXPECT_EQ(page.ToArc->text().toStdString(), fBox.Temp().Str() + "/Spanned.zip");

    const std::vector<std::vector<std::string>> names = {{"set.z01", "set.z02", "set.zip"},
                                                         {"set.z01", "set.z02", "set.zip"},
                                                         {"set001.zip", "set002.zip", "set003.zip"}};
    for (int mode = 0; mode < 3; ++mode) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        const fs::path dir = fBox.Temp().Path() / ("m" + std::to_string(mode));
        fs::create_directories(dir);
        page.ComboBox4->setCurrentIndex(mode);
        EXPECT_TRUE(Start(page, fArchive, (dir / "set.zip").string(), "100").empty());
        ASSERT_EQ(fDone.size(), 1u);
        EXPECT_TRUE(fDone[0].startsWith("The archive was split into 3 volumes in " +
                                        QString::fromStdString(dir.string()) + "/:"))
            << fDone[0].toStdString();
        for (const std::string& n : names[static_cast<std::size_t>(mode)])
            EXPECT_TRUE(fDone[0].contains("\n" + QString::fromStdString(n))) << n;
        std::vector<fs::path> made;
        for (const std::string& n : names[static_cast<std::size_t>(mode)]) {
            EXPECT_TRUE(fs::exists(dir / n)) << n;
            made.push_back(dir / n);
        }
        // Counted before the check folder is made inside dir; the equality shows that no extra
        // file was left beside the volumes.
        EXPECT_EQ(test::FilesIn(dir), made.size());
        // The size checks and copies below index three existing files, and fs::file_size throws on
        // a missing one, so an incomplete set moves on to the next mode after its failures are
        // recorded.
        if (made.size() != 3 || !fs::exists(made[2])) continue;
        // A typed "100" is 100 * 1024 = 102400 bytes. The first two volumes are filled to exactly
        // that, and the last takes the remainder.
        EXPECT_EQ(fs::file_size(made[0]), 102400u);
        EXPECT_EQ(fs::file_size(made[1]), 102400u);
        EXPECT_EQ(fs::file_size(made[0]) + fs::file_size(made[1]) + fs::file_size(made[2]),
                  fs::file_size(fArchive) + 4)
            << "the set adds its 4-byte marker";
        // 7z reads the set under the names it looks for.
        const fs::path check = dir / "check";
        fs::create_directories(check);
        // The first two volumes are copied under the names GetNextZipVolumeName gives for 1 and 2,
        // and the last becomes set.zip. Mode 2's set001.zip naming can thus be tested by 7z too.
        for (std::size_t i = 0; i < 3; ++i)
            fs::copy_file(made[i], i == 2 ? check / "set.zip"
                                          : fs::path(GetNextZipVolumeName(static_cast<std::int32_t>(i + 1),
                                                                          (check / "set.zip").string(), 1)));
        std::string log;
        EXPECT_EQ(test::RunTool({"7z", "t", "set.zip"}, &log, check), 0) << log;
        // The two files are noise.bin and readme.txt; 7z counts the src folder entry separately.
        EXPECT_NE(log.find("Files: 2"), std::string::npos) << log;
    }
    EXPECT_TRUE(page.isVisible()) << "the page stays open after a split";
    fs::create_directories(kScreenshots);
    EXPECT_TRUE(fMain->grab().save(QString::fromStdString((kScreenshots / "split-page.png").string())));
}

// A set written by the page under a name typed without extension is read by other archivers:
// 7z extracts it as it lies, and unzip after zip has joined it into one archive.
TEST_F(SplitPageTest, OtherArchiversReadTheSetAsWritten) {
    TSplitArchiveForm& page = OpenTile();
    const fs::path dir = fBox.Temp().Path() / "set";
    fs::create_directories(dir);
    EXPECT_TRUE(Start(page, fArchive, (dir / "parts").string(), "100").empty());
    EXPECT_EQ(page.ToArc->text().toStdString(), (dir / "parts.zip").string());
    for (const char* n : {"parts.z01", "parts.z02", "parts.zip"})
        EXPECT_TRUE(fs::exists(dir / n)) << n;
    EXPECT_EQ(test::FilesIn(dir), 3u);
    ASSERT_EQ(fDone.size(), 1u);
    // The list ends with the .zip, since the last volume carries the plain extension and the
    // central directory's end.
    EXPECT_TRUE(fDone[0].endsWith("\nparts.z01\nparts.z02\nparts.zip")) << fDone[0].toStdString();

    std::string log;
    const fs::path by7z = fBox.Temp().Path() / "by7z";
    fs::create_directories(by7z);
    EXPECT_EQ(test::RunTool({"7z", "x", "-bd", "-o" + by7z.string(), (dir / "parts.zip").string()}, &log), 0)
        << log;
    EXPECT_EQ(test::ReadWholeFile(by7z / "src/readme.txt"), "read me\n");
    EXPECT_EQ(fs::file_size(by7z / "src/noise.bin"), 300000u);

    const fs::path joined = fBox.Temp().Path() / "joined.zip";
    // A split size of 0 tells zip to write a single archive; this step is needed because unzip
    // does not read split sets.
    EXPECT_EQ(
        test::RunTool({"zip", "-q", "-s", "0", (dir / "parts.zip").string(), "--out", joined.string()}, &log),
        0)
        << log;
    const fs::path byUnzip = fBox.Temp().Path() / "byunzip";
    EXPECT_EQ(test::RunTool({"unzip", "-q", joined.string(), "-d", byUnzip.string()}, &log), 0) << log;
    EXPECT_EQ(test::ReadWholeFile(byUnzip / "src/readme.txt"), "read me\n");
    EXPECT_EQ(fs::file_size(byUnzip / "src/noise.bin"), 300000u);
}

// Each case is refused with exactly one message and must leave the target folder empty, so a check
// that came after the first write would show up here.
TEST_F(SplitPageTest, StartChecksInOrder) {
    platform::TFakeDrives drives;
    platform::TDriveInfo fixed, removable;
    fixed.Kind = platform::TDriveKind::Fixed;
    removable.Kind = platform::TDriveKind::Removable;
    removable.Removable = true;
    drives.Add("/", fixed);
    drives.Add("/media/stick", removable);
    // Replaces the drive list while it is in scope. It is declared after drives and so is
    // destroyed before the object it refers to.
    const platform::TDrivesOverride use(drives);

    ASSERT_EQ(test::RunTool({"7z", "a", "-bd", "x.7z", "src"}, nullptr, fBox.Temp().Path()), 0);
    ASSERT_EQ(test::RunTool({"zip", "-qr", "-s", "100k", "split.zip", "src"}, nullptr, fBox.Temp().Path()),
              0);
    const std::string out = fBox.Temp().Str() + "/out/set.zip";
    fs::create_directories(fBox.Temp().Path() / "out");
    const QString custom = "Error in custom sizes for ZIP volumes.";
    struct TCase {
        std::string source, target;
        QString size;
        QString message; // empty: the split runs
    } cases[] = {
        {fArchive, out, "1.4", custom},
        {fArchive, out, "", custom},
        {fArchive, out, "12a", custom},
        {fArchive, out, "99999999999999999999", custom},
        // The removable drive is refused before the source is looked at.
        {fBox.Temp().Str() + "/x.7z", "/media/stick/set.zip", "100",
         "You can use only \"Automatic\" spanning mode on removable drives."},
        {fBox.Temp().Str() + "/x.7z", out, "100", "This operation can only be performed on ZIP files."},
        {fBox.Temp().Str() + "/split.zip", out, "100", "The file is already a multi-volume archive."},
        {fArchive, out, "97", "Split size too small."},
    };
    // "97" is a valid number, 99328 bytes, but too small to split by, while the "100" of the other
    // tests, 102400 bytes, is accepted: the minimum lies between the two.
    TSplitArchiveForm& page = OpenTile();
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.size.toStdString() + " " + c.source);
        EXPECT_EQ(Start(page, c.source, c.target, c.size), std::vector<QString>{c.message});
        EXPECT_EQ(test::FilesIn(fBox.Temp().Path() / "out"), 0u);
    }
    EXPECT_EQ(App().error, 0) << "the last case's size was digits";
    Start(page, fArchive, out, "1.4");
    EXPECT_EQ(App().error, 1);

    // The splitter's own refusals are shown: a size not smaller than the archive, the
    // source as its own target, an existing target.
    page.SpanningMode->setCurrentIndex(2); // Zip 100 Disk
    fBox.seams.messages.clear();
    page.FromArc->setText(QString::fromStdString(fArchive));
    page.ToArc->setText(QString::fromStdString(out));
    page.OKButt->click();
    ASSERT_EQ(fBox.seams.messages.size(), 1u);
    EXPECT_TRUE(fBox.seams.messages[0].text.endsWith(")"));
    EXPECT_EQ(Start(page, fArchive, fArchive, "100").size(), 1u);
    const fs::path existing = fBox.Temp().WriteFile("out/old.zip", "old");
    EXPECT_EQ(Start(page, fArchive, existing.string(), "100").size(), 1u);
    // The refusal must come before the target is opened for writing; otherwise the three bytes of
    // the old file would be lost.
    EXPECT_EQ(test::ReadWholeFile(existing), "old");
    EXPECT_EQ(test::FilesIn(fBox.Temp().Path() / "out"), 1u);
}

TEST_F(SplitPageTest, TheSpanTileTargetsTheArchivesFolder) {
    fBox.seams.files.push_back(QString::fromStdString(fArchive));
    fMain->OpenArchiveActivateDetail();
    QCoreApplication::processEvents();
    ASSERT_TRUE(fMain->ArchiveForm && fMain->ArchiveForm->isVisible());
    EXPECT_EQ(fMain->ArchiveForm->cxButton7->text(), "Span ZIP archive");
    fMain->ArchiveForm->cxButton7->click();
    ASSERT_TRUE(SplitArchiveForm);
    TSplitArchiveForm& page = *SplitArchiveForm;
    EXPECT_TRUE(page.isVisible());
    EXPECT_EQ(page.FromArc->text().toStdString(), fArchive);
    EXPECT_EQ(page.ToArc->text().toStdString(), fBox.Temp().Str() + "/Spanned.zip");
    EXPECT_TRUE(page.cxButton1->isVisible());

    // A target picked without extension gets ".zip"; a name of 255 characters is refused.
    fBox.seams.files.push_back(QString::fromStdString(fBox.Temp().Str() + "/parts"));
    page.Button2->click();
    EXPECT_EQ(page.ToArc->text().toStdString(), fBox.Temp().Str() + "/parts.zip");
    // The slash and 254 letters make 255 characters. The refused name must not reach ToArc, which
    // keeps the earlier parts.zip.
    fBox.seams.files.push_back("/" + QString(254, QChar(0x00E9)));
    page.Button2->click();
    ASSERT_EQ(fBox.seams.messages.size(), 1u);
    EXPECT_EQ(fBox.seams.messages[0].text, "Too long filename.");
    EXPECT_EQ(page.ToArc->text().toStdString(), fBox.Temp().Str() + "/parts.zip");

    // Leaving by this button hides the page and sets the help page back to main.html.
    page.cxButton1->click();
    EXPECT_FALSE(page.isVisible());
    EXPECT_EQ(App().myhelpfile, "main.html");
}

TEST_F(SplitPageTest, GermanTexts) {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(std::string(kProductKey) + "\\General", true));
    reg.WriteString("Language", "de-de");
    // The old window is destroyed before the language is read again, and the new one is built
    // afterwards, so its captions come from the German texts.
    fMain.reset();
    App().QXLAnguage2 = GetQXLanguage();
    fMain = std::make_unique<TMainForm>(QStringList{});
    fMain->setWindowState(Qt::WindowNoState);
    fMain->resize(1000, 640);
    fMain->show();
    QCoreApplication::processEvents();
    TSplitArchiveForm& page = OpenTile();
    EXPECT_EQ(page.Label1->text(), "&Einzelnes Archiv zum Aufteilen:");
    EXPECT_EQ(page.ComboBox4->itemText(2), "Kompatibel mit Kavelin ZIP (ältere Versionen)");
    // The comma is the German decimal sign, yet "1,4" is refused like "1.4": typed sizes are whole
    // numbers in every language tested.
    EXPECT_EQ(Start(page, fArchive, fBox.Temp().Str() + "/x.zip", "1,4"),
              std::vector<QString>{"Fehler in der eigenen Größe der ZIP-Teilarchive."});
    fs::create_directories(kScreenshots);
    EXPECT_TRUE(fMain->grab().save(QString::fromStdString((kScreenshots / "split-page-de.png").string())));
}

} // namespace
} // namespace kv
