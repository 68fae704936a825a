#include "app/windows/SfxWizardUnit.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/MainUnitAdd.h"
#include "app/TileControl.h"
#include "app/Utils.h"
#include "app/windows/AddUnit.h"
#include "app/windows/ArchiveForm.h"
#include "app/windows/SfxOptionsRecord.h"
#include "tests/app/MainWindowFixture.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

class SfxWizardTest : public test::MainWindowTest {
protected:
    void SetUp() override {
        test::MainWindowTest::SetUp();
        fs::create_directories(fs::path(fBox.ProgramDir()) / "SFXS");
        fs::create_symlink(fs::path(KV_BUILD_PROGRAM_DIR) / "SFXS" / "QXSZIPSFX.DAT",
                           fs::path(fBox.ProgramDir()) / "SFXS" / "QXSZIPSFX.DAT");
        fs::create_directories(Temp() / "work");
        App().tempw = (Temp() / "work").string() + "/";
        fBox.Temp().WriteFile("src/a.txt", "alpha\n");
        fBox.Temp().WriteFile("src/sub/b.bin", std::string(30000, 'b'));
        fBox.Temp().WriteFile("src/left-out.txt", "not chosen");
        fs::create_directories(Temp() / "out");
        App().lastaddfolder = (Temp() / "src").string();
    }
    void TearDown() override {
        AddHooks().AskNewPassword = nullptr;
        test::MainWindowTest::TearDown();
    }
    fs::path Temp() const { return fBox.Temp().Path(); }
    TSFXWizardForm& OpenTile() {
        fMain->dxTile->ItemByName("SFXArchive")->Click();
        QCoreApplication::processEvents();
        EXPECT_TRUE(SFXWizardForm);
        return *SFXWizardForm;
    }
    std::vector<QString> Messages() {
        std::vector<QString> out;
        for (const auto& m : fBox.seams.messages)
            out.push_back(m.text);
        fBox.seams.messages.clear();
        return out;
    }
    // Name page done, the two sources chosen, on the options page.
    void ToOptions(TSFXWizardForm& w, const fs::path& exe) {
        w.ArchiveName->setText(QString::fromStdString(exe.string()));
        w.next();
        ASSERT_EQ(w.currentId(), TSFXWizardForm::kFilesPage);
        ASSERT_TRUE(w.AddForm->cxShellListView1);
        w.AddForm->cxShellListView1->SetPath((Temp() / "src").string());
        w.AddForm->cxShellListView1->Select("a.txt");
        w.AddForm->cxShellListView1->Select("sub");
        w.next();
        ASSERT_EQ(w.currentId(), TSFXWizardForm::kOptionsPage);
    }
};

TEST(SfxWizardNames, ExeIsAppendedUnlessTheNameEndsInExactlyExe) {
    EXPECT_EQ(SfxExecutableName("/out/setup"), "/out/setup.exe");
    EXPECT_EQ(SfxExecutableName("/out/setup.exe"), "/out/setup.exe");
    EXPECT_EQ(SfxExecutableName("/out/setup.EXE"), "/out/setup.EXE.exe");
}

TEST_F(SfxWizardTest, PageChecks) {
    TSFXWizardForm& w = OpenTile();
    EXPECT_EQ(fMain->dxTile->ActiveDetail(), fMain->dxTile->ItemByName("SFXArchive"));
    EXPECT_EQ(App().myhelpfile, "menu-sfxwizard.html");
    EXPECT_EQ(w.unzipto->currentIndex(), 1);
    EXPECT_EQ(w.combobox1->currentIndex(), 2);
    Screenshot(w, "SfxWizard-name");

    const std::string out = (Temp() / "out").string();
    struct TCase {
        std::string typed, shown;
        const char* message;
    };
    const TCase cases[] = {
        {"", "", "You must enter a destination archive to continue."},
        {"setup.exe", "setup.exe", "You haven't entered full path to destination archive."},
        {out + "/missing/setup", out + "/missing/setup.exe",
         "Directory of destination archive doesn't exist."},
        {out + "/setup.EXE", out + "/setup.EXE.exe", nullptr},
        {out + "/setup", out + "/setup.exe", nullptr},
    };
    for (const TCase& c : cases) {
        w.restart();
        w.ArchiveName->setText(QString::fromStdString(c.typed));
        w.next();
        EXPECT_EQ(w.ArchiveName->text().toStdString(), c.shown) << c.typed;
        if (c.message) {
            EXPECT_EQ(w.currentId(), TSFXWizardForm::kNamePage) << c.typed;
            EXPECT_EQ(Messages(), std::vector<QString>{c.message}) << c.typed;
        } else {
            EXPECT_EQ(w.currentId(), TSFXWizardForm::kFilesPage) << c.typed;
            EXPECT_TRUE(Messages().empty()) << c.typed;
        }
    }
    // Nothing chosen on the add page: the options page is refused.
    ASSERT_TRUE(w.AddForm->cxShellListView1);
    w.AddForm->cxShellListView1->SetPath((Temp() / "src").string());
    Screenshot(w, "SfxWizard-files");
    w.next();
    EXPECT_EQ(w.currentId(), TSFXWizardForm::kFilesPage);
    EXPECT_EQ(Messages(), std::vector<QString>{"You must select files to add before continuing."});
}

TEST_F(SfxWizardTest, FinishBuildsAnExecutableThatExtracts) {
    TSFXWizardForm& w = OpenTile();
    const fs::path exe = Temp() / "out" / "setup.exe", dest = Temp() / "dest";
    fBox.Temp().WriteFile("dest/a.txt", "mine");
    ToOptions(w, exe);
    w.unzipto->setEditText(QString::fromStdString(dest.string()));
    w.combobox1->setCurrentIndex(sfxSkip);
    w.scommandline->setText("touch done");
    w.AutoRun->setChecked(true);
    w.CheckBox5->setChecked(false);
    w.ElCheckBox1->setChecked(true);
    Screenshot(w, "SfxWizard-options");
    // The record the page describes: a typed folder, the default caption.
    const TSfxOptions o = w.Options();
    EXPECT_EQ(o.ArchiveName, "setup.7z");
    EXPECT_EQ(o.UnzipTo, sfxTypedDir);
    EXPECT_EQ(o.UnzipToText, dest.string());
    EXPECT_EQ(o.Caption, "Kavelin ZIP");

    fBox.seams.answers = {mrYes}; // test it now
    w.button(QWizard::FinishButton)->click();
    ASSERT_TRUE(fs::exists(exe)) << (Messages().empty() ? "" : Messages()[0].toStdString());
    EXPECT_EQ(w.scaption->text(), "Kavelin ZIP");
    ASSERT_EQ(fBox.seams.started.size(), 1u);
    EXPECT_EQ(fBox.seams.started[0].program, exe.string());
    EXPECT_TRUE(fBox.seams.started[0].args.empty());
    EXPECT_EQ(fMain->dxTile->ActiveDetail(), nullptr) << "the page closes after Finish";
    EXPECT_TRUE(fs::is_empty(Temp() / "work")) << "the temporary archive and options are gone";

    std::string log;
    EXPECT_EQ(test::RunTool({exe.string(), "--console"}, &log, Temp()), 0) << log;
    EXPECT_EQ(test::ReadWholeFile(dest / "a.txt"), "mine");
    EXPECT_EQ(test::RunTool({"cmp", (Temp() / "src/sub/b.bin").string(), (dest / "sub/b.bin").string()}), 0);
    EXPECT_TRUE(fs::exists(dest / "done"));
    EXPECT_FALSE(fs::exists(dest / "left-out.txt"));
}

TEST_F(SfxWizardTest, FinishAsksBeforeReplacingAndRefusesWhatTheRecordCannotHold) {
    TSFXWizardForm& w = OpenTile();
    const fs::path exe = fBox.Temp().WriteFile("out/setup.exe", "old program");
    ToOptions(w, exe);
    Messages();

    // Texts longer than their fields are refused, not cut.
    w.scommandline->setText(QString(101, 'c'));
    w.button(QWizard::FinishButton)->click();
    EXPECT_EQ(Messages(), std::vector<QString>{"The command line is longer than 100 bytes."});
    w.scommandline->clear();
    w.unzipto->setEditText("/" + QString(255, 'd'));
    w.button(QWizard::FinishButton)->click();
    EXPECT_EQ(Messages(), std::vector<QString>{"The \"UnZip To\" folder is longer than 255 bytes."});
    w.unzipto->setCurrentIndex(1);

    // The existing executable stays unless the user agrees.
    fBox.seams.answers = {mrNo};
    w.button(QWizard::FinishButton)->click();
    EXPECT_EQ(Messages(), std::vector<QString>{"File " + QString::fromStdString(exe.string()) +
                                               " already exist. Overwrite?"});
    EXPECT_TRUE(test::ReadWholeFile(exe) == "old program");
    EXPECT_EQ(w.currentId(), TSFXWizardForm::kOptionsPage);

    // Encryption asks for a new password, not the one typed last; declining builds nothing.
    App().lastpass = "typed somewhere else";
    w.AddForm->EncryptionBox->setCurrentIndex(1);
    ASSERT_EQ(w.AddForm->EncryptionBox->currentIndex(), 1) << w.AddForm->EncryptionBox->count();
    bool asked = false;
    AddHooks().AskNewPassword = [&](std::string&) { return asked = true, false; };
    fBox.seams.answers = {mrYes};
    w.button(QWizard::FinishButton)->click();
    EXPECT_TRUE(asked);
    EXPECT_TRUE(test::ReadWholeFile(exe) == "old program");
    EXPECT_TRUE(w.isVisible());

    // Agreeing replaces it, encrypted with the new password.
    AddHooks().AskNewPassword = [](std::string& p) { return p = "fresh", true; };
    w.ElCheckBox1->setChecked(false);
    fBox.seams.answers = {mrYes};
    w.button(QWizard::FinishButton)->click();
    const std::string built = test::ReadWholeFile(exe);
    ASSERT_TRUE(built != "old program");
    EXPECT_EQ(App().lastpass, "fresh");
    const std::size_t stub =
        test::ReadWholeFile(fs::path(KV_BUILD_PROGRAM_DIR) / "SFXS" / "QXSZIPSFX.DAT").size();
    const fs::path tail = Temp() / "tail.7z";
    std::ofstream(tail, std::ios::binary) << built.substr(stub + kSfxRecordSize);
    EXPECT_EQ(test::RunTool({"7z", "t", "-pfresh", tail.string()}), 0);
    EXPECT_NE(test::RunTool({"7z", "t", "-ptyped somewhere else", tail.string()}), 0);
}

TEST_F(SfxWizardTest, TheArchiveWindowsTileShowsItOverTheMainWindow) {
    ASSERT_EQ(test::RunTool({"7z", "a", "-bd", "open.7z", "src"}, nullptr, Temp()), 0);
    fBox.seams.files.push_back(QString::fromStdString((Temp() / "open.7z").string()));
    fMain->OpenArchiveActivateDetail();
    QCoreApplication::processEvents();
    ASSERT_TRUE(fMain->ArchiveForm && fMain->ArchiveForm->isVisible());
    fMain->ArchiveForm->cxButton4->click();
    ASSERT_TRUE(SFXWizardForm);
    EXPECT_TRUE(SFXWizardForm->isVisible());
    EXPECT_EQ(SFXWizardForm->parentWidget(), fMain->centralWidget());
    EXPECT_EQ(SFXWizardForm->setfilename, (Temp() / "open.7z").string());
    EXPECT_EQ(SFXWizardForm->currentId(), TSFXWizardForm::kNamePage);
    // Close hides it, over the archive window that stays.
    SFXWizardForm->button(QWizard::CustomButton1)->click();
    EXPECT_FALSE(SFXWizardForm->isVisible());
    EXPECT_TRUE(fMain->ArchiveForm->isVisible());
}

} // namespace
} // namespace kv
