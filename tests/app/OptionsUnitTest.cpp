/*
 * Checks how load_options and save_options carry the state in App() to and from the registry keys
 * General, Files and ShellExt. Each test has its own TAppSandbox, which must exist before the
 * first load. Tests of loading write raw values first and then read App(); tests of saving go
 * through App() and read the keys or load again. Numbered names in the store count from 1 for
 * files, folders, RAR switches and menu rows, but from 0 for the columns.
 */
#include "app/OptionsUnit.h"

#include <gtest/gtest.h>

#include "app/QXStrings.h"
#include "platform/Registry.h"
#include "tests/app/AppTestSupport.h"

namespace kv {
namespace {

// Opens a subkey of the product key and creates it if needed, so a test can write values before
// the program has stored anything.
TRegistry Key(const char* sub) {
    TRegistry reg;
    EXPECT_TRUE(reg.OpenKey(std::string(kProductKey) + "\\" + sub, true));
    return reg;
}

// The General values and their defaults on a first start.
TEST(OptionsUnitTest, FirstStartWritesTheDefaults) {
    test::TAppSandbox box;
    load_options();
    save_options();

    // Column indexes follow their own number up to CIndex9, but CIndex10 starts at 2. A width of 0
    // is a valid default, not a missing value.
    const std::pair<const char*, int> numbers[] = {
        {"SortOrder", 1},        {"ViewStyle", 3},     {"AViewStyle", 4},   {"TSortOrder", 0},
        {"OOverwrite", 0},       {"OUseFolders", 1},   {"OOpenFolders", 1}, {"OFormat", 0},
        {"OMethod", 1},          {"OCompLevel", 1},    {"AddSolid", 1},     {"MaxSolidSize", 100},
        {"TouchMode", 0},        {"Uacenabled", 1},    {"MVssMode", 1},     {"MaxViewerSize", 20},
        {"MaxViewerSize2", 100}, {"SmartViewer", 1},   {"ViewWidth", 300},  {"ViewViewer", 1},
        {"AskAssociate", 1},     {"Associate", 1},     {"UseShellExt", 1},  {"CCompression0", 1},
        {"CCompression1", 2},    {"CCompression2", 0}, {"Cmethod3", 0},     {"CIndex0", 0},
        {"CIndex9", 9},          {"CIndex10", 2},      {"CWidth0", 190},    {"CWidth1", 120},
        {"CWidth2", 130},        {"CWidth3", 75},      {"CWidth4", 50},     {"CWidth5", 75},
        {"CWidth6", 0},          {"CWidth8", 0},       {"CWidth10", 48}};
    TRegistry general = Key("General");
    for (const auto& [name, value] : numbers)
        EXPECT_EQ(general.ReadInteger(name), value) << name;
    // AArchives has 42 + 1 + 18 = 61 characters, with the single '0' at index 42.
    const std::pair<const char*, std::string> texts[] = {
        {"MVssExt", ".pst"},
        {"CRarParam1", "-m0"},
        {"CRarParam5", "-m4"},
        {"CRarParam6", "-m5 -mdg -mc10:128t"},
        {"Language", "-"},
        {"OperDir", ""},
        {"AArchives", std::string(42, '1') + "0" + std::string(18, '1')},
        {"PathEZ", box.ProgramDir() + "/"},
        {"DirectoryEZ", box.ProgramDir() + "/kvzip"},
        {"CurrentSkinF", box.ProgramDir() + "/SKINS/Modern Light/Modern Light.skinres"}};
    for (const auto& [name, value] : texts)
        EXPECT_EQ(general.ReadString(name), value) << name;

    TRegistry files = Key("Files");
    EXPECT_EQ(files.ReadString("EDir1"), getprogramfilesdirw());
    EXPECT_EQ(files.ReadString("LastAddFolder"), getprogramfilesdirw());
    EXPECT_EQ(files.ReadString("AFile1"), "");
    EXPECT_EQ(files.ReadString("EDir5"), "");

    TRegistry shell = Key("ShellExt");
    for (int n = 1; n <= 16; ++n) {
        // These seven rows start at the top level of the menu and the other nine in the submenu;
        // all sixteen start active.
        const bool top = n == 1 || n == 2 || n == 5 || n == 6 || n == 7 || n == 8 || n == 13;
        EXPECT_EQ(shell.ReadInteger("SOption" + std::to_string(n)), 1) << n;
        EXPECT_EQ(shell.ReadInteger("SSubmenu" + std::to_string(n)), top ? 0 : 1) << n;
    }
}

// One unreadable value must cost just its own setting: the values read after it still have to
// load.
TEST(OptionsUnitTest, AValueOfTheWrongTypeFallsBackAlone) {
    test::TAppSandbox box;
    {
        TRegistry g = Key("General");
        // If the failure ended the whole load, ViewStyle would not come back as 9 below.
        g.WriteString("SortOrder", "seven"); // wrong type, read before the others
        g.WriteInteger("ViewStyle", 9);
        g.WriteInteger("MVssExt", 5); // wrong type for a string
        g.WriteString("OperDir", "/srv/out");
        g.WriteInteger("CIndex3", 7); // CWidth3 missing beside it
    }
    load_options();
    EXPECT_EQ(App().sortorder, 1);
    EXPECT_EQ(App().viewstyle, 9);
    EXPECT_EQ(App().mvssext, ".pst");
    EXPECT_EQ(App().operdir, "/srv/out");
    EXPECT_EQ(App().cindex[3], 7);
    // The index and the width of a column load separately: the stored 7 is kept while the missing
    // width gets its default, 75.
    EXPECT_EQ(App().cwidth[3], 75);
    EXPECT_EQ(App().cindex[4], 4);
}

// The values are picked to differ from the defaults, so a field left out of the save or the load
// shows up as a default.
TEST(OptionsUnitTest, ValuesSurviveASaveAndALoad) {
    test::TAppSandbox box;
    load_options();
    App().AFile[0] = "/home/u/a.zip";
    App().EDir[2] = "/home/u/out";
    App().viewstyle = 1;
    App().cwidth[10] = 99;
    App().ccompression[5] = 3;
    App().crarparam[2] = "-m9";
    App().Language = "de-de";
    App().addsolid = false;
    // A full-length text, so no padding is added on load and each '0' must come back.
    App().aarchives = std::string(61, '0');
    App().qxshellext[3].active = false;
    App().qxshellext[0].submenu = true;
    save_options();
    // Clears the memory, so that the values checked below can come only from the store.
    ResetAppState();
    load_options();
    EXPECT_EQ(App().AFile[0], "/home/u/a.zip");
    EXPECT_EQ(App().EDir[2], "/home/u/out");
    EXPECT_EQ(App().viewstyle, 1);
    EXPECT_EQ(App().cwidth[10], 99);
    EXPECT_EQ(App().ccompression[5], 3);
    EXPECT_EQ(App().crarparam[2], "-m9");
    EXPECT_EQ(App().Language, "de-de");
    EXPECT_FALSE(App().addsolid);
    EXPECT_EQ(App().aarchives, std::string(61, '0'));
    EXPECT_FALSE(App().qxshellext[3].active);
    EXPECT_TRUE(App().qxshellext[0].submenu);
    // A row that wasn't changed, to show that the flags of its neighbours don't spill over.
    EXPECT_TRUE(App().qxshellext[1].active);
}

TEST(OptionsUnitTest, StoredValuesAreCompletedAndCheckedOnLoad) {
    test::TAppSandbox box;
    // The file has to exist, since a stored skin is kept on load only if it is still on the disk.
    const auto skin = box.Temp().WriteFile("program/SKINS/Dark/Dark.skinres", "");
    {
        TRegistry g = Key("General");
        g.WriteString("AArchives", "00");
        g.WriteString("CurrentSkinF", skin.string());
        TRegistry s = Key("ShellExt");
        s.WriteInteger("SOption1", 1); // no SSubmenu1: goes into the submenu
        // Row 2 in the store is qxshellext[1], so it must load as inactive, while its submenu flag
        // of 1 still counts.
        s.WriteInteger("SOption2", 2); // counts as set only when 1
        s.WriteInteger("SSubmenu2", 1);
    }
    load_options();
    // Padded with '1', but for the generic image group, which a short text leaves off.
    EXPECT_EQ(App().aarchives, "00" + std::string(40, '1') + "0" + std::string(18, '1'));
    EXPECT_EQ(App().currentskin, skin.string());
    EXPECT_TRUE(App().qxshellext[0].active);
    EXPECT_TRUE(App().qxshellext[0].submenu);
    EXPECT_FALSE(App().qxshellext[1].active);
    EXPECT_TRUE(App().qxshellext[1].submenu);

    // The store still names the removed file, so the second load must notice that it is gone and
    // fall back to the default skin.
    std::filesystem::remove(skin);
    load_options();
    EXPECT_EQ(App().currentskin, box.ProgramDir() + "/SKINS/Modern Light/Modern Light.skinres");
}

} // namespace
} // namespace kv
