/*
 * Exercises the program's start: how the first argument is read, what the installer switches do,
 * and what a normal or headless run shows. Some tests call the argument functions directly; others
 * run the real program as a process or call KVZIP_Run inside the test. That call blocks in the
 * event loop, so the window tests set a zero-delay timer beforehand, which inspects the main
 * window and closes it to let the run return.
 */
#include "app/KVZIP.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTimer>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/MainUnit.h"
#include "platform/Registry.h"
#include "tests/app/AppTestSupport.h"

namespace kv {
namespace {

// The match is exact: another case, a trailing blank or a switch in second place gives isNone,
// while arguments after the switch do not matter.
TEST(KVZIPTest, InstallerSwitchesMatchTheWholeFirstArgumentExactly) {
    const std::pair<QStringList, TInstallerSwitch> cases[] = {
        {{}, TInstallerSwitch::isNone},
        {{"-register"}, TInstallerSwitch::isRegister},
        {{"-unregister", "x"}, TInstallerSwitch::isUnregister},
        {{"-associate", "0"}, TInstallerSwitch::isAssociate},
        {{"-uninstall"}, TInstallerSwitch::isUninstall},
        {{"-Register"}, TInstallerSwitch::isNone},
        {{"-register "}, TInstallerSwitch::isNone},
        {{"archive.zip", "-register"}, TInstallerSwitch::isNone}};
    for (const auto& [args, expected] : cases)
        EXPECT_EQ(InstallerSwitchOf(args), expected) << args.join(' ').toStdString();
}

// The flags go on a command line: only '0' and '1' survive, in their places, 61 of them; the
// groups past the given text keep what they have now.
TEST(KVZIPTest, AssociateFlagsPastTheGivenTextStayAsTheyAre) {
    // The current flags start with two different values so that a kept flag can be told from a
    // given one: "10" over "01" changes both places and leaves the 59 after them.
    const std::string now = "01" + std::string(59, '1');
    const struct {
        QStringList args;
        std::string expected;
    } cases[] = {
        {{"-associate", ""}, now},
        {{"-associate", "0"}, "0" + now.substr(1)},
        {{"-associate", "10"}, "10" + now.substr(2)},
        {{"-associate", QString(70, '0')}, std::string(61, '0')},
        {{"-associate", "1x 1;$(id)"}, "1001" + std::string(6, '0') + now.substr(10)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AssociateSwitchFlags(c.args, now), c.expected) << c.args.join(' ').toStdString();
}

TEST(KVZIPTest, GeometryNameFollowsTheFirstArgument) {
    EXPECT_EQ(SavedGeometryName({}), "KVZipMain");
    EXPECT_EQ(SavedGeometryName({"/tmp/a.zip"}), "KVZipMain");
    EXPECT_EQ(SavedGeometryName({"-a"}), "KVZipShell");
    EXPECT_EQ(SavedGeometryName({"-convert", "x"}), "KVZipShell");
}

TEST(KVZIPTest, InstallerSwitchesRunWithoutAWindow) {
    test::TAppSandbox box;
    box.Temp().WriteFile("program/libkvzshlext.so", "");
    EXPECT_TRUE(RunInstallerSwitch({"-register"}));
    EXPECT_TRUE(RunInstallerSwitch({"-associate", "0"}));
    EXPECT_TRUE(RunInstallerSwitch({"-uninstall"}));
    EXPECT_FALSE(RunInstallerSwitch({"-a"}));
    EXPECT_EQ(box.seams.started.size(), 1u);
    EXPECT_TRUE(QApplication::topLevelWidgets().isEmpty());
}

// The real program, started as a process with a program folder that holds a stand-in
// registration helper recording its arguments.
TEST(KVZIPTest, ProgramRegistersAndUnregistersThroughTheHelper) {
    test::TTempFolder temp;
    const std::string programDir = temp.Str() + "/program";
    const std::string record = temp.Str() + "/args.txt";
    temp.WriteFile("program/libkvzshlext.so", "");
    // The arguments go to a temporary name and are then moved, so the record does not appear half
    // written to the loop that waits for it. A bar ends each argument and makes the boundaries
    // visible: "/s|/u|path|" is three arguments.
    const auto helper =
        temp.WriteFile("program/kvregsvr", "#!/bin/sh\nprintf '%s|' \"$@\" > " + record + ".tmp\nmv " +
                                               record + ".tmp " + record + "\n");
    chmod(helper.c_str(), 0755);
    // The file-manager hooks' templates; the hooks go to a private home.
    std::filesystem::create_directory_symlink(std::string(KV_BUILD_PROGRAM_DIR) + "/hooks",
                                              programDir + "/hooks");
    const std::string kvzip = std::string(KV_BUILD_PROGRAM_DIR) + "/kvzip";
    const std::string lib = programDir + "/libkvzshlext.so";
    const std::pair<const char*, std::string> runs[] = {{"-register", "/s|" + lib + "|"},
                                                        {"-unregister", "/s|/u|" + lib + "|"}};
    for (const auto& [flag, expected] : runs) {
        std::filesystem::remove(record);
        // With XDG_DATA_HOME unset, the data folder falls back to one under HOME, which points
        // into the temporary folder.
        const int rc = test::RunTool(
            {"env", "-u", "XDG_DATA_HOME", "HOME=" + temp.Str() + "/home", "KVZIP_PROGRAM_DIR=" + programDir,
             "KVZIP_REGISTRY_DIR=" + temp.Str() + "/registry", "QT_QPA_PLATFORM=offscreen", kvzip, flag});
        EXPECT_EQ(rc, 0) << flag;
        // The helper may still be at work when the program has returned, so this waits for its
        // record, up to 100 times 50 ms, which is 5 seconds.
        for (int i = 0; i < 100 && !std::filesystem::exists(record); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(test::ReadWholeFile(record), expected) << flag;
    }
    // Nothing is started when the library is missing.
    std::filesystem::remove(lib);
    std::filesystem::remove(record);
    EXPECT_EQ(test::RunTool({"env", "-u", "XDG_DATA_HOME", "HOME=" + temp.Str() + "/home",
                             "KVZIP_PROGRAM_DIR=" + programDir, kvzip, "-register"}),
              0);
    // There is no file to wait for when nothing should start, so a fixed pause gives a helper the
    // time to leave a record.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(std::filesystem::exists(record));
}

TEST(KVZIPTest, NormalStartShowsTheMainWindowAndEndsOnClose) {
    test::TAppSandbox box;
    QApplication& app = test::EnsureQApp();
    bool sawWindow = false;
    // Set before KVZIP_Run because that call blocks; the timer fires once the event loop runs.
    // Closing the form here is what lets the call return.
    QTimer::singleShot(0, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* form = qobject_cast<TMainForm*>(w); form && form->isVisible()) {
                sawWindow = true;
                EXPECT_EQ(form->windowTitle(), "Kavelin ZIP Pro");
                EXPECT_TRUE(form->SavedForm1->Prefix().startsWith("KVZipMain"));
                form->close();
            }
        }
    });
    EXPECT_EQ(KVZIP_Run(app, {}), 0);
    EXPECT_TRUE(sawWindow);
}

// A run without a display draws nothing: no widget gets a paint event, through an extraction
// with its progress overlay either.
TEST(KVZIPTest, AHeadlessRunPaintsNothing) {
    test::TAppSandbox box;
    const std::string zip = box.Temp().Str() + "/one.zip", out = box.Temp().Str() + "/out";
    box.Temp().WriteFile("src/a.txt", "text");
    ASSERT_EQ(test::RunTool({"zip", "-q0j", zip, box.Temp().Str() + "/src/a.txt"}), 0);
    std::filesystem::create_directories(box.Temp().Path() / "run/kvzip");
    std::filesystem::permissions(box.Temp().Path() / "run/kvzip", std::filesystem::perms::owner_all);
    // The command line names just the output folder, so the archive's path has to reach the run
    // through this file, which must exist before the start.
    std::ofstream(box.Temp().Path() / "run/kvzip/czip.dat") << "1\r\n" << zip << "\r\n";
    struct TPaints : QObject {
        int count = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint) ++count;
            return false;
        }
    } paints;
    struct TConsole : test::TFakeSeams {
        bool Console() override { return true; }
    } console;
    QApplication& app = test::EnsureQApp();
    app.installEventFilter(&paints);
    SetAppSeams(&console);
    const int code = KVZIP_Run(app, {"-et", QString::fromStdString(out)});
    // console is a local that is destroyed before box, so the sandbox's own seams go back in
    // before the test ends.
    SetAppSeams(&box.seams);
    app.removeEventFilter(&paints);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(test::ReadWholeFile(out + "/a.txt"), "text");
    EXPECT_EQ(paints.count, 0);
}

} // namespace
} // namespace kv

namespace kv {
namespace {

// Runs the normal start with Args and answers what the main window looked like once shown.
struct TShown {
    // The defaults remain if no visible main window is found, so the prefix matters as well: an
    // empty one tells a missing window from one that is not maximized.
    bool maximized = false;
    QString prefix;
};
TShown StartAndClose(const QStringList& args) {
    TShown shown;
    QTimer::singleShot(0, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* form = qobject_cast<TMainForm*>(w); form && form->isVisible()) {
                shown.maximized = form->windowState() & Qt::WindowMaximized;
                shown.prefix = form->SavedForm1->Prefix();
                form->close();
            }
        }
    });
    KVZIP_Run(test::EnsureQApp(), args);
    return shown;
}

TEST(KVZIPTest, ASwitchStartsNormalUnlessItsSavedStateSaysOtherwise) {
    test::TAppSandbox box;
    TShown plain = StartAndClose({});
    EXPECT_TRUE(plain.maximized);
    EXPECT_EQ(plain.prefix.toStdString(), "KVZipMain1920x1080");
    TShown shell = StartAndClose({"-a"});
    EXPECT_FALSE(shell.maximized);
    EXPECT_EQ(shell.prefix.toStdString(), "KVZipShell1920x1080");

    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\Software\\Kavelin\\Kavelin ZIP Pro", true));
    // The value's name is the shell prefix from the run above plus State, so it belongs to starts
    // with a switch and not to plain ones. With 2 stored, the same start comes up maximized.
    reg.WriteInteger("KVZipShell1920x1080State", 2);
    EXPECT_TRUE(StartAndClose({"-a"}).maximized);
}

} // namespace
} // namespace kv
