/*
 * Tests the pieces that menus and program starts are built from: caption texts, the splitting of
 * parameters, the launcher, the placing of entries and the menu picture. The text functions are
 * checked against short tables. The launcher is tried with a real script, to show that no shell
 * reads the arguments, and through the hook that records starts instead. The hook and the picture
 * belong to the whole process, so a test that sets the hook has to take it away again.
 */
#include "shellext/FProc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "shellext/Bitmaps.h"
#include "tests/shellext/ShellextTestSupport.h"

namespace kv::shellext {
namespace {

namespace fs = std::filesystem;

// The last two names stay whole. In the longer paths an earlier name of more than three letters is
// cut to three and dots, while the three-part /abcd/efgh/ijkl stays as it is. Letters are counted,
// not bytes: äöü takes six bytes in UTF-8 but is left alone, and äöüß is cut.
TEST(FProcTest, ShortenMenuPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"/home/someone/Documents/out/backup", "/hom.../som.../Doc.../out/backup"},
        {"/home/someone/Documents/out/backup/", "/hom.../som.../Doc.../out/backup"},
        {"/out/backup/", "/out/backup"},
        {"/a/b/c", "/a/b/c"},
        {"/abcd/efgh/ijkl", "/abcd/efgh/ijkl"},
        {"/", "/"},
        {"/srv/用户名字/文档资料/out/backup", "/srv/用户名.../文档资.../out/backup"},
        {"/äöüß/äöü/x/y", "/äöü.../äöü/x/y"},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(ShortenMenuPath(path), expected) << path;
}

// Each ampersand becomes two, so doubling a text twice would give four. SubmenuCaption drops the
// last three characters when the text has three dots anywhere, which is why "hier" is left as "h";
// the single ellipsis character does not count.
TEST(FProcTest, CaptionHelpers) {
    EXPECT_EQ(DoubleAmpersands("A & B"), "A && B");
    EXPECT_EQ(DoubleAmpersands("&&x&"), "&&&&x&&");
    EXPECT_EQ(SubmenuCaption("Extract &To..."), "Extract &To");
    EXPECT_EQ(SubmenuCaption("Entpacken nach…"), "Entpacken nach…");
    EXPECT_EQ(SubmenuCaption("Übersetzt ... hier"), "Übersetzt ... h");
}

// Blanks separate arguments only outside quotes, and a quoted part joins the text it touches: a"b
// c"d is the one argument "ab cd". An empty pair of quotes gives one empty argument, while blank
// text gives none.
TEST(FProcTest, SplitParameters) {
    using V = std::vector<std::string>;
    const std::pair<const char*, V> cases[] = {
        {"-az", V{"-az"}},
        {" -et \"/home/me/out dir/\"", V{"-et", "/home/me/out dir/"}},
        {"-upload  -account:3 \"/tmp/x y/carcce.dat\"", V{"-upload", "-account:3", "/tmp/x y/carcce.dat"}},
        {"\"/a/$(touch x)\"", V{"/a/$(touch x)"}},
        {"a\"b c\"d e", V{"ab cd", "e"}},
        {"\"\"", V{""}},
        {"", V{}},
        {"  \t ", V{}},
    };
    for (const auto& [params, expected] : cases)
        EXPECT_EQ(SplitParameters(params), expected) << params;
}

// Starts a real program that writes its working folder and arguments to a file.
TEST(FProcTest, TheLauncherStartsWithAnArgumentVectorInTheFolder) {
    test::TTempFolder temp;
    const std::string record = temp.Str() + "/record.txt";
    // The script writes to a .tmp file and renames it at the end, so the record appears only when
    // complete. Written directly, it could be read half finished.
    const std::string script =
        temp.WriteFile("rec.sh", "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"[$a]\"; done; } > " + record +
                                     ".tmp && mv " + record + ".tmp " + record + "\n")
            .string();
    chmod(script.c_str(), 0755);
    fs::create_directory(temp.Path() / "work dir");
    const std::string work = temp.Str() + "/work dir/";
    // Only double quotes group words, so the backquoted text falls into two arguments.
    EXPECT_EQ(
        ShellExecuteAW(nullptr, "open", script, 1, work, " -a \"/x/$(touch pwned)\" `touch pwned2` ;ls"), 0);
    // The launcher does not wait for the program, so this looks for the record up to 200 times, 20
    // ms apart: about four seconds at most.
    for (int i = 0; i < 200 && !fs::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(test::ReadWholeFile(record),
              temp.Str() + "/work dir\n[-a]\n[/x/$(touch pwned)]\n[`touch]\n[pwned2`]\n[;ls]\n");
    // Had a shell read the parameters, touch would have left its files here, in the script's
    // working folder.
    EXPECT_FALSE(fs::exists(temp.Path() / "work dir" / "pwned"));
    EXPECT_FALSE(fs::exists(temp.Path() / "work dir" / "pwned2"));
    // A start that cannot happen says so; a relative program is never looked up.
    EXPECT_NE(ShellExecuteAW(nullptr, "open", temp.Str() + "/missing", 1, work, ""), 0);
    // The script does lie in the folder given, and the bare name is refused all the same.
    EXPECT_NE(ShellExecuteAW(nullptr, "open", "rec.sh", 1, temp.Str(), ""), 0);
    EXPECT_NE(ShellExecuteAW(nullptr, "open", script, 1, temp.Str() + "/no such folder", ""), 0);
}

TEST(FProcTest, AHookRecordsStartsInsteadOfRunningThem) {
    std::vector<TShellStart> starts;
    SetShellStartHook([&](const TShellStart& s) {
        starts.push_back(s);
        return 0;
    });
    EXPECT_EQ(ShellExecuteAW(nullptr, "open", "/opt/kvzip/kvzip", 1, "/home/me/", " -et \"/out/\""), 0);
    // The hook holds a reference to the local vector and must not outlive this test.
    SetShellStartHook(nullptr);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].Program, "/opt/kvzip/kvzip");
    EXPECT_EQ(starts[0].Args, (std::vector<std::string>{"/opt/kvzip/kvzip", "-et", "/out/"}));
    EXPECT_EQ(starts[0].WorkDir, "/home/me/");
}

// Puts the entries between two of the host's and checks the counters as well as the text, since
// later positions and identifiers are worked out from them.
TEST(FProcTest, MenuOptionsGoToTheTopLevelOrTheSubmenu) {
    // The picture is wanted once any handler has started in this process; want it here too, so
    // the result does not depend on the tests run before.
    BuildMenuBitmap();
    HMENU menu = CreatePopupMenu();
    InsertMenuW(menu, 0, MF_BYPOSITION, 1, u"Host entry");
    InsertMenuW(menu, 1, MF_BYPOSITION, 2, u"Host entry 2");
    HMENU sub = CreatePopupMenu();
    TMenuPlacement p;
    p.Menu = menu;
    p.IndexMenu = 1;
    p.IdCmdFirst = 100;
    UINT subCounter = 0;
    InsertMenuW(menu, p.IndexMenu, MF_BYPOSITION | MF_SEPARATOR, 0, nullptr);
    EXPECT_TRUE(InsertMenuOption(p, sub, subCounter, true, "Top", 6));
    EXPECT_TRUE(InsertMenuOption(p, sub, subCounter, false, "Inner", 7));
    EXPECT_TRUE(InsertMenuOption(p, sub, subCounter, false, "Inner 2", 8));
    EXPECT_TRUE(InsertSubmenuOption(p, sub, subCounter, true, "&Kavelin ZIP", sub));
    EXPECT_EQ(DumpMenu(menu), "item 1 Host entry\n"
                              "separator\n"
                              "item 100 Top [bitmap]\n"
                              "popup &Kavelin ZIP [bitmap]\n"
                              "  item 101 Inner [bitmap]\n"
                              "  item 102 Inner 2 [bitmap]\n"
                              "item 2 Host entry 2\n");
    // Three commands took identifiers 100 to 102; the submenu's own entry takes none. TopCounter
    // stands at 3 for the separator, Top and the submenu, and subCounter at 2 for the inner
    // entries.
    EXPECT_EQ(p.IdCounter, 3u);
    EXPECT_EQ(p.TopCounter, 3u);
    EXPECT_EQ(subCounter, 2u);
    // Commands leads from an offset back to the option number: offset 0 is option 6, offset 2 is
    // option 8.
    EXPECT_EQ(p.Commands[0], 6);
    EXPECT_EQ(p.Commands[2], 8);
    // The identifiers run out after 256 commands: nothing more is inserted.
    p.IdCounter = TMenuPlacement::kMaxCommands;
    EXPECT_FALSE(InsertMenuOption(p, sub, subCounter, false, "One too many", 9));
    EXPECT_EQ(GetMenuItemCount(sub), 2);
    // The submenu is attached to the menu and goes with it, so it must not be destroyed
    // separately.
    EXPECT_TRUE(DestroyMenu(menu));
    EXPECT_FALSE(IsMenu(sub));
}

// The fill turns the background at the edges into the button colour and leaves fuchsia where the
// drawing closes it in: (13, 0) changes, the hole at (7, 3) does not.
TEST(FProcTest, TheMenuPictureKeepsOnlyTheEnclosedBackground) {
    TBitmap picture = MenuPictureSource();
    ASSERT_EQ(picture.Width, 14);
    ASSERT_EQ(picture.Height, 14);
    EXPECT_EQ(picture.At(13, 0), kFuchsia);
    EXPECT_EQ(picture.At(7, 3), kFuchsia); // a hole inside the drawing
    FillMenuBackground(picture);
    EXPECT_EQ(picture.At(13, 0), kButtonFace);
    EXPECT_EQ(picture.At(0, 13), kButtonFace);
    EXPECT_EQ(picture.At(13, 7), kButtonFace);
    EXPECT_EQ(picture.At(7, 3), kFuchsia);
    EXPECT_EQ(picture.At(6, 5), kFuchsia);
    EXPECT_NE(picture.At(1, 1), kButtonFace);
    // One picture for the process, however often it is asked for.
    BuildMenuBitmap();
    HBITMAP first = MenuBitmap();
    BuildMenuBitmap();
    // Compares the handles, not the pixels: building again must keep the first picture, since
    // menus may already be using it.
    EXPECT_EQ(MenuBitmap(), first);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Pixels, picture.Pixels);
}

} // namespace
} // namespace kv::shellext
