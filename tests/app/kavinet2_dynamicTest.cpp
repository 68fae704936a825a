#include "app/kavinet2_dynamic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <QPushButton>
#include <QTimer>
#include <filesystem>
#include <fstream>

#include "app/KVZIP.h"
#include "app/MainUnit.h"
#include "app/Utils.h"
#include "tests/app/AppTestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

class KavInet2Test : public ::testing::Test {
protected:
    void SetUp() override {
        Reset_kavinet2();
        fLog = fBox.Temp().Str() + "/calls.txt";
        fBox.Keep("KV_FAKE_INET_LOG", fLog);
        fBox.Keep("KV_FAKE_INET_MENU", "11:Check for updates,0:,12:News|21:Register");
        fBox.Keep("KV_FAKE_INET_RESULT", "0");
    }
    void TearDown() override { Reset_kavinet2(); }
    void InstallLibrary() { fs::copy_file(KV_FAKEINET_LIB, fs::path(fBox.ProgramDir()) / kKavInet2Library); }
    std::unique_ptr<TMainForm> Start() {
        auto form = std::make_unique<TMainForm>(QStringList{});
        form->setWindowState(Qt::WindowNoState);
        form->show();
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        return form;
    }
    std::string Calls() const { return fs::exists(fLog) ? test::ReadWholeFile(fLog) : std::string(); }

    test::TAppSandbox fBox;
    std::string fLog;
};

TEST_F(KavInet2Test, WithoutTheLibraryTheInternetButtonHides) {
    EXPECT_FALSE(Load_kavinet2());
    Configure_kavinet2();
    auto form = Start();
    EXPECT_FALSE(form->cxButton4->isVisible());
    EXPECT_TRUE(form->PopupMenu1->actions().isEmpty());
    form->close();
    EXPECT_EQ(Calls(), "");
}

// The configuration calls in order, the menu of both groups with its separator, and at close
// Shutdown then Destroy.
TEST_F(KavInet2Test, TheLibraryIsConfiguredFillsTheMenuAndIsClosed) {
    InstallLibrary();
    ASSERT_TRUE(Load_kavinet2());
    App().kvlang = "de-de";
    Configure_kavinet2();
    const std::string key = "Software\\Kavelin\\Kavelin ZIP Pro\\kav_inet";
    EXPECT_EQ(Calls(), "Init 2\nSetBaseFolder " + fBox.ProgramDir() +
                           "/\nSetProductID 0092\nSetProductVersion 1.00\nSetProductName Kavelin ZIP Pro\n"
                           "SetProductLang de-de\nSetRegistryKey 2147483650 " +
                           key + "\nSetUserRegistryKey 2147483649 " + key +
                           "\nSetSystemRegistryKey 2147483649 " + key + "\n");
    auto form = Start();
    EXPECT_TRUE(form->cxButton4->isVisible());
    const QList<QAction*> items = form->PopupMenu1->actions();
    ASSERT_EQ(items.size(), 4);
    EXPECT_EQ(items[0]->text(), "Check for updates");
    EXPECT_TRUE(items[1]->isSeparator());
    EXPECT_EQ(items[2]->text(), "News");
    EXPECT_EQ(items[3]->text(), "Register");
    fs::remove(fLog);
    items[2]->trigger(); // any result but 1 and 7 leaves the program running
    EXPECT_TRUE(form->isVisible());
    form->close();
    EXPECT_EQ(Calls(), "ProcessMenuItem 12\nShutdown\nDestroy\n");
}

// Result 7: the program ends through its close steps (temporary files deleted) without
// calling the library again.
TEST_F(KavInet2Test, ResultSevenEndsTheProgramWithItsCloseSteps) {
    InstallLibrary();
    ASSERT_TRUE(Load_kavinet2());
    fBox.Keep("KV_FAKE_INET_RESULT", "7");
    auto form = Start();
    const std::string temp = App().tempw + "_QXinet";
    std::ofstream(temp) << "x";
    AddTempFile(temp);
    fs::remove(fLog);
    form->PopupMenu1->actions()[0]->trigger();
    EXPECT_FALSE(form->isVisible());
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(Calls(), "ProcessMenuItem 11\n");
}

// The library serves the window's Internet menu: a run without a display never loads it, a
// run with the window does.
TEST_F(KavInet2Test, OnlyARunWithTheWindowLoadsTheLibrary) {
    InstallLibrary();
    struct TConsole : test::TFakeSeams {
        bool Console() override { return true; }
    } console;
    SetAppSeams(&console);
    EXPECT_EQ(KVZIP_Run(test::EnsureQApp(), {"-et"}), 2); // the extract page needs a display
    SetAppSeams(&fBox.seams);
    EXPECT_FALSE(kavinet2_Loaded());
    EXPECT_EQ(Calls(), "");

    QTimer::singleShot(0, [] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* form = qobject_cast<TMainForm*>(w); form && form->isVisible()) form->close();
    });
    EXPECT_EQ(KVZIP_Run(test::EnsureQApp(), {}), 0);
    EXPECT_TRUE(kavinet2_Loaded());
}

// A library that others could have replaced is never loaded.
TEST_F(KavInet2Test, ALibraryOthersCanWriteIsRefused) {
    InstallLibrary();
    const fs::path lib = fs::path(fBox.ProgramDir()) / kKavInet2Library;
    chmod(lib.c_str(), 0666);
    EXPECT_FALSE(Load_kavinet2());
    Reset_kavinet2();
    chmod(lib.c_str(), 0755);
    chmod(fBox.ProgramDir().c_str(), 0777);
    EXPECT_FALSE(Load_kavinet2());
    Reset_kavinet2();
    chmod(fBox.ProgramDir().c_str(), 0755);
    EXPECT_TRUE(Load_kavinet2());
    EXPECT_TRUE(kavinet2().kinet_Destroy);
}

} // namespace
} // namespace kv
