// A main window on the offscreen platform with a private registry, program folder and
// language files, for the tests of the operations and their pages.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QWidget>
#include <filesystem>
#include <memory>

#include "app/MainUnit.h"
#include "app/QXLanguages.h"
#include "app/QXStrings.h"
#include "app/kav_lang2.h"
#include "platform/KavLang2Library.h"
#include "platform/Registry.h"
#include "tests/app/AppTestSupport.h"

namespace kv::test {

inline const std::filesystem::path kSourceDir =
    std::filesystem::path(KV_FIXTURE_DIR).parent_path().parent_path();
inline const std::filesystem::path kScreenshots =
    std::filesystem::path(KV_BUILD_PROGRAM_DIR).parent_path() / "screenshots";

class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        KAV_LANG2_reset();
        std::filesystem::copy(kSourceDir / "data/lang", std::filesystem::path(fBox.ProgramDir()) / "lang");
        // The codec library the readers inflate with lives in the program folder.
        std::filesystem::create_symlink(std::filesystem::path(KV_BUILD_PROGRAM_DIR) / "libkvcodec.so",
                                        std::filesystem::path(fBox.ProgramDir()) / "libkvcodec.so");
        fBox.Keep("LC_ALL", "C");
        fBox.Keep("XDG_DATA_HOME", fBox.Temp().Str() + "/data");
        InitTranslationLayer();
        App().QXLAnguage2 = GetQXLanguage();
        fMain = std::make_unique<TMainForm>(QStringList{});
        fMain->setWindowState(Qt::WindowNoState);
        fMain->resize(1000, 680);
        fMain->show();
        QCoreApplication::processEvents();
        fBox.seams.messages.clear();
    }
    // Makes the main window again with Language ("de-de") chosen, as a start after the setting
    // changed would; Height is the window's height.
    void ReopenInLanguage(const char* language, int height = 680) {
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey(std::string(kProductKey) + "\\General", true));
        reg.WriteString("Language", language);
        fMain.reset();
        App().QXLAnguage2 = GetQXLanguage();
        fMain = std::make_unique<TMainForm>(QStringList{});
        fMain->setWindowState(Qt::WindowNoState);
        fMain->resize(1000, height);
        fMain->show();
        QCoreApplication::processEvents();
    }
    void TearDown() override {
        fMain.reset();
        KAV_LANG2_reset();
        TKavLangManager::fTranslationInterceptorFunction = nullptr;
    }
    // Saves a picture of Widget as <build>/screenshots/<Name>.png.
    static void Screenshot(QWidget& widget, const char* name) {
        std::filesystem::create_directories(kScreenshots);
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents(); // layouts settle
        EXPECT_TRUE(widget.grab().save(QString::fromStdString((kScreenshots / name).string() + ".png")));
    }

    TAppSandbox fBox;
    std::unique_ptr<TMainForm> fMain;
};

} // namespace kv::test
