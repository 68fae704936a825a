// Exchange files: names without case, raw values, what is not a key kept as it was, and a
// file written exclusively when it must be new.
#include "platform/IniFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/TestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

TEST(IniFileTest, ReadsNamesWithoutCaseAndValuesRaw) {
    test::TTempFolder t;
    const fs::path f = t.WriteFile("x.dat", "; made by the tool\r\n"
                                            "[general]\r\n"
                                            " NrFiles = 3 \r\n"
                                            "[Files]\n"
                                            "Name1=/tmp/a b/\"quoted\".zip \n"
                                            "name2==x=y\n"
                                            "Name3=\n"
                                            "no key here\n"
                                            "[Other]\n"
                                            "Name1=other\n");
    const TIniFile ini(f.string());
    EXPECT_EQ(ini.ReadInteger("GENERAL", "nrfiles", 0), 3);
    EXPECT_EQ(ini.ReadString("files", "NAME1", "-"), "/tmp/a b/\"quoted\".zip ");
    EXPECT_EQ(ini.ReadString("Files", "Name2", "-"), "=x=y");
    EXPECT_EQ(ini.ReadString("Files", "Name3", "-"), "");
    EXPECT_EQ(ini.ReadString("Files", "Name4", "-"), "-");
    EXPECT_EQ(ini.ReadString("Missing", "Name1", "-"), "-");
    EXPECT_EQ(ini.ReadString("Other", "Name1", "-"), "other");
    for (const char* bad : {"", "x", "99999999999", "  "}) {
        TIniFile n((t.Path() / "n.dat").string());
        n.WriteString("General", "NrFiles", bad);
        EXPECT_EQ(n.ReadInteger("General", "NrFiles", -7), -7) << bad;
    }
    EXPECT_EQ(TIniFile((t.Path() / "none.dat").string()).ReadInteger("General", "NrFiles", 0), 0);
}

TEST(IniFileTest, WritesSectionsAsGivenAndKeepsOtherLines) {
    test::TTempFolder t;
    const fs::path f = t.WriteFile("x.dat", "; keep me\n[FILES]\nname1=old\n# odd line\n");
    TIniFile ini(f.string());
    ini.WriteString("Files", "Name1", "new");
    ini.WriteInteger("General", "NrFiles", 1);
    ini.WriteString("Files", "Name2", "two\nlines");
    ASSERT_TRUE(ini.UpdateFile());
    EXPECT_EQ(test::ReadWholeFile(f),
              "; keep me\n[FILES]\nname1=new\n# odd line\nName2=two\n[General]\nNrFiles=1\n");

    // A new exchange file is made only where nothing is, and never through a link.
    TIniFile fresh((t.Path() / "new.dat").string());
    fresh.WriteInteger("General", "NrFiles", 0);
    ASSERT_TRUE(fresh.UpdateFile(true));
    struct stat st {};
    ASSERT_EQ(stat((t.Path() / "new.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fresh.UpdateFile(true));
    fs::create_symlink(t.Path() / "target", t.Path() / "link.dat");
    TIniFile viaLink((t.Path() / "link.dat").string());
    viaLink.WriteInteger("General", "NrFiles", 1);
    EXPECT_FALSE(viaLink.UpdateFile());
    EXPECT_FALSE(fs::exists(t.Path() / "target"));
}

} // namespace
} // namespace kv
