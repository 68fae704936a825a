/*
 * Drives the options page through a real main window in a sandbox and checks three places: the
 * controls, the shared state returned by App(), and the values stored under the General key. Tests
 * set App() before calling Page(), because the page reads the state when it opens. Changes go to
 * App() at once, but they reach the store through SaveState or through a restart. Restarts and
 * file choices go through fBox.seams, where a test can read which program was started and with
 * which arguments.
 */
#include "app/windows/OptionsForm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTreeWidget>
#include <filesystem>
#include <fstream>

#include "app/AssociateUnit.h"
#include "app/SkinUnit.h"
#include "app/Utils.h"
#include "app/windows/ArchiveForm.h"
#include "engine/nbkLoadLib.h"
#include "platform/Registry.h"
#include "tests/app/MainWindowFixture.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Returns "?" when the key or the value is missing, so a missing value can't pass for a stored
// empty string.
std::string StoredGeneral(const char* name) {
    TRegistry reg;
    if (!reg.OpenKeyReadOnly("\\Software\\Kavelin\\Kavelin ZIP Pro\\General") || !reg.ValueExists(name))
        return "?";
    return reg.ValueExists(name) ? reg.ReadString(name) : "?";
}

// -99 stands for a missing key or value. The tests here expect numbers from 0 up, so it can't
// match one by accident.
int StoredGeneralInt(const char* name) {
    TRegistry reg;
    if (!reg.OpenKeyReadOnly("\\Software\\Kavelin\\Kavelin ZIP Pro\\General") || !reg.ValueExists(name))
        return -99;
    return reg.ReadInteger(name);
}

// Adds a known set of skins to the main window fixture, and a way to open the page. The skins lie
// in two roots, the program's and the user's, so that merging the lists can be tested.
class OptionsFormTest : public test::MainWindowTest {
protected:
    // The base SetUp has to run first: the folders below are built from fBox.ProgramDir() and
    // UserSkinsDir().
    void SetUp() override {
        test::MainWindowTest::SetUp();
        const fs::path program = fs::path(fBox.ProgramDir()) / "SKINS", user = UserSkinsDir();
        // "Dark" and "dark" differ only in case and lie in different roots. The list must show one
        // of them, the user's, which gives dark, Green, Light from four folders.
        for (const auto& [root, name] : {std::pair{program, "Light"}, std::pair{program, "Dark"},
                                         std::pair{user, "dark"}, std::pair{user, "Green"}}) {
            fs::create_directories(root / name);
            // An empty file is enough, since the list asks for a file named like its folder with
            // the ending .skinres.
            std::ofstream(root / name / (std::string(name) + ".skinres")) << "";
        }
        // A folder without a skin file, which must stay out of the list.
        fs::create_directories(program / "NoSkinFile");
        // Must name one of the skins made above, or the skin box would have no entry to show as
        // current.
        App().currentskin = (program / "Light/Light.skinres").string();
    }
    // The page as the Options button shows it.
    TOptionsForm& Page() {
        // The main window creates and owns the page; the reference is to its OptionsForm member.
        // Set up App() before this call, as later changes to it are not what the opening page
        // shows.
        fMain->cxButton3Click();
        EXPECT_NE(fMain->OptionsForm, nullptr);
        return *fMain->OptionsForm;
    }
    // Collects the captions in display order, so one comparison covers content, order and
    // duplicates.
    static QStringList Items(QComboBox* box) {
        QStringList out;
        for (int i = 0; i < box->count(); ++i)
            out << box->itemText(i);
        return out;
    }
};

// Each field gets a value that can be told apart in its control, then the page is opened and read
// back. Nothing is changed through the controls until the Back button at the end.
TEST_F(OptionsFormTest, ThePageShowsTheStateWhenItOpens) {
    TAppState& app = App();
    app.askassociate = 0;
    // One character per file group, counted from index 0. The '0' at index 1 must uncheck row 1,
    // while its neighbours 0 and 2 keep their '1'.
    app.aarchives = std::string(61, '1');
    app.aarchives[1] = '0';
    app.maxsolidsize = 33;
    app.addsolid = false;
    // Mode 0 is shown as "Always", which also disables the size field although maxviewersize is
    // set.
    app.smartviewer = 0;
    app.maxviewersize = 7;
    // Mode 0 is shown in two controls: "Smart" in the box and a checked CheckBox85, which goes
    // with the list of extensions.
    app.mvssmode = 0;
    app.mvssext = ".pst .ost";
    app.uacenabled = false;
    app.rarpath = "/opt/rar";
    // Six entries against edits that start one later: RarEdits[i] shows crarparam[i + 1], so
    // RarEdits[4] holds "-m5 -mdg" from index 5.
    app.crarparam = {"-m0", "-m1", "-m2", "-m3", "-m4", "-m5 -mdg"};
    app.useshellext = 1;
    app.QXLAnguage2 = "de-de";
    TOptionsForm& p = Page();
    EXPECT_EQ(fMain->dxTile->ActiveDetail(), fMain->dxTile->ItemByName("Options"));
    EXPECT_TRUE(p.isVisible());
    EXPECT_EQ(p.cxLabel4->text(), "Configuration");
    EXPECT_EQ(p.cxPageControl1->count(), 5);
    EXPECT_EQ(p.cxPageControl1->tabText(4), "RAR Archiver");
    // The skins: the user's first, each name once, only folders with their skin file.
    EXPECT_EQ(Items(p.cxComboBox1), (QStringList{"dark", "Green", "Light"}));
    EXPECT_EQ(p.cxComboBox1->currentText(), "Light");
    EXPECT_EQ(p.cxComboBox2->itemText(0), "Autodetect");
    EXPECT_TRUE(p.cxComboBox2->currentText().startsWith("Deutsch"));
    EXPECT_FALSE(p.cxCheckBox2->isChecked());
    // Stops the test on a wrong count, because the next lines index rows up to kGenericImageGroup
    // - 1 and item() returns null past the end.
    ASSERT_EQ(p.cxCheckListBox1->count(), kGenericImageGroup);
    EXPECT_EQ(p.cxCheckListBox1->item(kGenericImageGroup - 1)->text(), "*.bin; *.img;  files");
    EXPECT_EQ(p.cxCheckListBox1->item(0)->text(), "*.zip; *.zipx; *.psf2;  files");
    EXPECT_EQ(p.cxCheckListBox1->item(1)->checkState(), Qt::Unchecked);
    EXPECT_EQ(p.cxCheckListBox1->item(2)->checkState(), Qt::Checked);
    EXPECT_EQ(p.SpinEdit2->value(), 33);
    EXPECT_FALSE(p.checkbox67->isChecked());
    EXPECT_TRUE(p.SpinEdit2->isHidden());
    EXPECT_EQ(p.ComboBox15->currentText(), "Always");
    EXPECT_FALSE(p.SpinEdit3->isEnabled());
    EXPECT_EQ(p.ComboBox22->currentText(), "Smart");
    EXPECT_TRUE(p.CheckBox85->isChecked());
    EXPECT_EQ(p.Edit14->text(), ".pst .ost");
    EXPECT_FALSE(p.CheckBox84->isChecked());
    EXPECT_EQ(p.TntEdit1->text(), "/opt/rar");
    EXPECT_EQ(p.RarEdits[4]->text(), "-m5 -mdg"); // Maximum shows crarparam6
    EXPECT_EQ(p.RarEdits[1]->text(), "-m2");      // Super fast shows crarparam3
    EXPECT_TRUE(p.ShellExtensions->isChecked());
    // The menu rows all start active: the tree of rows not in the menu is empty, the menu's
    // tree has the top-level rows and the program's submenu.
    EXPECT_EQ(p.TreeView3->topLevelItemCount(), 0);
    // The program's own node is the last top-level row, so it is found by count and not by a fixed
    // index.
    const QTreeWidgetItem* brand = p.TreeView4->topLevelItem(p.TreeView4->topLevelItemCount() - 1);
    EXPECT_EQ(brand->text(0), "Kavelin ZIP");
    EXPECT_TRUE(brand->isExpanded());

    // Back: the tile screen again.
    p.cxButton6->click();
    // Back must close the tile's detail and also reset the help page to the introduction.
    EXPECT_EQ(fMain->dxTile->ActiveDetail(), nullptr);
    EXPECT_EQ(App().myhelpfile, "introduction.html");
}

// Goes the other way from the test above: works the controls and reads App(), then the store after
// SaveState. The steps build on each other, so their order matters.
TEST_F(OptionsFormTest, ControlsStoreWhatTheyShow) {
    TAppState& app = App();
    app.mvssmode = 1;
    app.smartviewer = 1;
    TOptionsForm& p = Page();
    // The preview: Always disables both sizes and stores 0.
    p.ComboBox15->setCurrentIndex(2);
    // Calling the handler directly makes the step independent of whether setCurrentIndex has
    // already run it.
    p.ComboBox15Change();
    EXPECT_EQ(app.smartviewer, 0);
    EXPECT_FALSE(p.SpinEdit3->isEnabled());
    EXPECT_FALSE(p.SpinEdit4->isEnabled());
    p.SpinEdit4->setValue(55);
    EXPECT_EQ(app.maxviewersize2, 55);
    // Elevation and shadow copies are kept (they used to be shown only).
    p.CheckBox84->click();
    // Compared with the check box and not with a fixed value, since this test sets no starting
    // value for uacenabled.
    EXPECT_EQ(app.uacenabled, p.CheckBox84->isChecked());
    // From mode 1 the box starts unchecked, so one click checks it and gives mode 0.
    p.CheckBox85->click();
    EXPECT_EQ(app.mvssmode, 0); // Smart with the extensions
    EXPECT_TRUE(p.Edit14->isEnabled());
    // The index in the box is not the stored mode: entry 1 stands for mode 2, and mode 1 is the
    // unchecked CheckBox85 above.
    p.ComboBox22->setCurrentIndex(1);
    p.ComboBox22Change();
    EXPECT_EQ(app.mvssmode, 2); // Disabled
    EXPECT_FALSE(p.CheckBox85->isChecked());
    EXPECT_FALSE(p.CheckBox85->isEnabled());
    // Transparent updating shows its size field.
    p.checkbox67->setChecked(true);
    EXPECT_TRUE(app.addsolid);
    EXPECT_FALSE(p.SpinEdit2->isHidden());
    // Until here the changes live in App(); this writes them out so that the stored values can be
    // read.
    fMain->SaveState();
    EXPECT_EQ(StoredGeneralInt("MVSsMode"), 2);
    EXPECT_EQ(StoredGeneralInt("SmartViewer"), 0);
    EXPECT_EQ(StoredGeneralInt("Uacenabled"), app.uacenabled ? 1 : 0);

    // The RAR packer: only an executable regular file is taken, and at once.
    const std::string plain = fBox.Temp().WriteFile("rar-text", "not a program").string();
    const std::string rar = fBox.Temp().WriteFile("bin/rar", "#!/bin/sh\n").string();
    // The executable bit is what sets this file apart from the plain one, which must be refused.
    chmod(rar.c_str(), 0755);
    app.rarpath.clear();
    app.canrar = false;
    // Four ways to fail: a file without the executable bit, a folder, a bare name without a path,
    // and a path that doesn't exist.
    for (const std::string& bad :
         {plain, fBox.Temp().Str() + "/bin", std::string("rar"), std::string("/none")}) {
        p.TntEdit1->setText(QString::fromStdString(bad));
        p.TntEdit1Change();
        EXPECT_TRUE(app.rarpath.empty()) << bad;
    }
    EXPECT_FALSE(app.canrar);
    // The file that SpeedButton5Click receives as the user's choice; it must arrive in rarpath and
    // switch canrar on.
    fBox.seams.files = {QString::fromStdString(rar)};
    p.SpeedButton5Click();
    EXPECT_EQ(app.rarpath, rar);
    EXPECT_TRUE(app.canrar);
    // RAR switches: each word one switch starting with "-".
    const std::pair<const char*, bool> switches[] = {
        {"-m5 -mdg", true}, {"-m1", true}, {"", true}, {"m5", false}, {"-m5 ; rm", false}, {"- -m1", false}};
    // "-m5 ; rm" fails on the words ";" and "rm", and "- -m1" on a dash with nothing after it. An
    // empty text is accepted and clears the switches.
    for (const auto& [text, ok] : switches) {
        // Set again for each text, so a refused one is seen to leave the old value in place and an
        // accepted one to replace it.
        app.crarparam[5] = "kept";
        p.RarEdits[4]->setText(text);
        p.RarSwitchChange(4);
        EXPECT_EQ(app.crarparam[5], ok ? text : "kept") << text;
    }

    // The file manager's menu: rows move between the trees; the program's node stays.
    p.TreeView4->topLevelItem(0)->setSelected(true); // "Compress to ZIP..."
    p.Button21Click();
    EXPECT_FALSE(app.qxshellext[0].active);
    ASSERT_EQ(p.TreeView3->topLevelItemCount(), 1);
    EXPECT_EQ(p.TreeView3->topLevelItem(0)->text(0), "Compress to ZIP...");
    p.TreeView3->topLevelItem(0)->setSelected(true);
    p.Button20Click();
    EXPECT_TRUE(app.qxshellext[0].active);
    // The row left from the top level but comes back inside the program's submenu.
    EXPECT_TRUE(app.qxshellext[0].submenu);
    // Counted after the move above, because the returned row is no longer a top-level one.
    const int before = p.TreeView4->topLevelItemCount();
    p.TreeView4->topLevelItem(before - 1)->setSelected(true); // the program's own node
    p.Button21Click();
    EXPECT_EQ(p.TreeView4->topLevelItemCount(), before);
    EXPECT_EQ(p.TreeView3->topLevelItemCount(), 0);
}

// Checks the flag text passed to the new process, and that Select All and Deselect All touch just
// the groups shown in the list.
TEST_F(OptionsFormTest, AssociateNowStartsTheProgramWithTheFlags) {
    // The characters past the groups belong to none and stay as they are.
    std::string tail;
    // Alternating digits, so that a change to either value in this part would show. The loop adds
    // 61 - kGenericImageGroup characters, which brings the whole text to 61.
    for (int i = kGenericImageGroup + 1; i <= 61; ++i)
        tail += i % 2 ? '1' : '0';
    App().aarchives = std::string(kGenericImageGroup, '1') + tail;
    TOptionsForm& p = Page();
    p.cxButton1Click(); // Deselect All
    // The page's own button, not the main window's cxButton3Click that Page() uses to open it.
    p.cxButton3Click();
    ASSERT_EQ(fBox.seams.started.size(), 1u);
    EXPECT_EQ(fBox.seams.started[0].program, ProgramDir() + "/kvzip");
    EXPECT_EQ(fBox.seams.started[0].args,
              (std::vector<std::string>{"-associate", std::string(kGenericImageGroup, '0') + tail}));
    EXPECT_FALSE(fBox.seams.started[0].wait);
    p.cxButton2Click(); // Select All
    EXPECT_EQ(App().aarchives, std::string(kGenericImageGroup, '1') + tail);
    // No handler is called here: the change of the check mark alone must update the character at
    // the same index.
    p.cxCheckListBox1->item(4)->setCheckState(Qt::Unchecked);
    EXPECT_EQ(App().aarchives[4], '0');
}

// The new process reads its options from the store, so the session's unsaved options must be
// written before it starts. The old window then hides and must not write again.
TEST_F(OptionsFormTest, ASkinChangeSavesEverythingAndRestarts) {
    TOptionsForm& p = Page();
    // The current skin again does nothing.
    p.cxComboBox1->setCurrentIndex(p.cxComboBox1->findText("Light"));
    // Called by hand, because Qt sends no change signal when the index stays the same.
    p.cxComboBox1Change();
    EXPECT_TRUE(fBox.seams.started.empty());
    // Changed in memory alone; finding 7 in the store later proves that the restart saved it.
    App().sortorder = 7; // an option of the session
    p.cxComboBox1->setCurrentIndex(p.cxComboBox1->findText("Green"));
    const std::string green = UserSkinsDir() + "/Green/Green.skinres";
    EXPECT_EQ(App().currentskin, green);
    ASSERT_EQ(fBox.seams.started.size(), 1u);
    EXPECT_EQ(fBox.seams.started[0].program, ProgramDir() + "/kvzip");
    EXPECT_TRUE(fBox.seams.started[0].args.empty());
    EXPECT_EQ(StoredGeneral("CurrentSkinF"), green);
    EXPECT_EQ(StoredGeneralInt("SortOrder"), 7);
    EXPECT_FALSE(fMain->isVisible());
    // The close after the restart saves nothing more.
    App().sortorder = 9;
    // The 9 set just before must not reach the store, where it would overwrite what the restarted
    // program relies on.
    fMain->close();
    EXPECT_EQ(StoredGeneralInt("SortOrder"), 7);
}

TEST_F(OptionsFormTest, ALanguageChangeSavesTheOtherOptionsFirst) {
    TOptionsForm& p = Page();
    App().maxsolidsize = 77;
    const int de = p.cxComboBox2->findText("Deutsch", Qt::MatchStartsWith);
    // Entry 0 is Autodetect and -1 means not found, so a real language has to be above 0.
    ASSERT_GT(de, 0);
    p.cxComboBox2->setCurrentIndex(de);
    EXPECT_EQ(StoredGeneral("Language"), "de-de");
    EXPECT_EQ(App().QXLAnguage2, "de-de");
    EXPECT_EQ(StoredGeneralInt("MaxSolidSize"), 77);
    ASSERT_EQ(fBox.seams.started.size(), 1u);
    EXPECT_TRUE(fBox.seams.started[0].args.empty());
}

TEST_F(OptionsFormTest, AutodetectStoresADash) {
    // Starts on a real language, so that choosing entry 0 is a change and sends the signal.
    App().QXLAnguage2 = "de-de";
    TOptionsForm& p = Page();
    p.cxComboBox2->setCurrentIndex(0);
    EXPECT_EQ(StoredGeneral("Language"), "-");
    EXPECT_EQ(fBox.seams.started.size(), 1u);
}

// The same skin choice made from the archive window's menu must restart with the archive as
// argument, where the options page restarts with none.
TEST_F(OptionsFormTest, TheArchiveWindowsMenusRestartOnTheOpenArchive) {
    const std::string zip = fBox.Temp().Str() + "/a.zip";
    fBox.Temp().WriteFile("in/readme.txt", "hello");
    // Needs the zip tool on the machine. It runs inside the "in" folder, so the names in the
    // archive are relative to it.
    ASSERT_EQ(test::RunTool({"zip", "-q", "-r", zip, "."}, nullptr, fBox.Temp().Path() / "in"), 0);
    fMain->OpenFile(zip);
    fMain->ShowArchive();
    ASSERT_NE(fMain->ArchiveForm, nullptr);
    auto* skins = fMain->ArchiveForm->findChild<QMenu*>("dxBarSubItem3Menu");
    auto* languages = fMain->ArchiveForm->findChild<QMenu*>("dxBarSubItem9Menu");
    ASSERT_TRUE(skins && languages);
    FillSkinMenu(skins, *fMain);
    QStringList captions;
    // A star marks the checked entry, so captions and check mark are compared together.
    for (QAction* a : skins->actions())
        captions << a->text() + (a->isChecked() ? "*" : "");
    EXPECT_EQ(captions, (QStringList{"dark", "Green", "Light*"}));
    FillLanguageMenu(languages, *fMain);
    ASSERT_GE(languages->actions().size(), 2);
    EXPECT_EQ(languages->actions()[0]->text(), "Autodetect");

    // Configuration shows the options page over the archive window.
    fMain->ArchiveForm->findChild<QAction*>("OptionsButton")->trigger();
    ASSERT_NE(fMain->OptionsForm, nullptr);
    EXPECT_TRUE(fMain->OptionsForm->isVisible());
    fMain->OptionsForm->cxButton6Click();
    EXPECT_FALSE(fMain->OptionsForm->isVisible());

    // Differs from the a.zip that is open, which shows that the restart argument comes from
    // RealArchive.
    App().RealArchive = fBox.Temp().Str() + "/outer.tar.gz";
    skins->actions()[1]->trigger(); // Green
    ASSERT_EQ(fBox.seams.started.size(), 1u);
    EXPECT_EQ(fBox.seams.started[0].args, (std::vector<std::string>{App().RealArchive}));
    EXPECT_EQ(StoredGeneral("CurrentSkinF"), UserSkinsDir() + "/Green/Green.skinres");
}

// Makes one picture per tab for viewing by eye. The names follow the order of the tabs, so a new
// or moved tab needs a change here too.
TEST_F(OptionsFormTest, ScreenshotsOfTheFiveTabs) {
    TOptionsForm& p = Page();
    const char* names[] = {"Interface", "FileFormats", "General", "ShellExtensions", "RarArchiver"};
    for (int i = 0; i < 5; ++i) {
        p.cxPageControl1->setCurrentIndex(i);
        Screenshot(*fMain, (std::string("OptionsForm-") + names[i]).c_str());
    }
}

} // namespace
} // namespace kv
