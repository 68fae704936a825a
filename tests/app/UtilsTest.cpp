#include "app/Utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/app/AppTestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

TEST(UtilsTest, GetSubDirNamesTheFolderOfEachKindOfArchive) {
    const std::pair<const char*, const char*> cases[] = {{"Movie.part1.rar", "Movie"},
                                                         {"Movie.rar", "Movie"},
                                                         {"backup.tar.bz2", "backup"},
                                                         {"backup.tar.gz", "backup"},
                                                         {"x.TAR.Z", "x"},
                                                         {"plain.gz", "plain"},
                                                         {"data.7z.001", "data"},
                                                         {"data.zipx.001", "data"},
                                                         {"data.zip.01", "data"},
                                                         {"report .zip", "report"},
                                                         {"/a/b/Pics.zip", "/a/b/Pics"},
                                                         {"data.1234", "data"},
                                                         {"notes.part2.zip", "notes.part2"}};
    for (const auto& [in, out] : cases)
        EXPECT_EQ(getsubdir(in), out) << in;
}

TEST(UtilsTest, NumericExtensionsAndThousands) {
    for (const char* yes : {".01", ".99", ".001", ".099"})
        EXPECT_TRUE(isnumericext(yes)) << yes;
    for (const char* no : {".1", ".100", ".0001", ".a1", "001", ""})
        EXPECT_FALSE(isnumericext(no)) << no;
    EXPECT_EQ(frmt("123", ","), "123");
    EXPECT_EQ(frmt("1234", ","), "1,234");
    EXPECT_EQ(frmt("1234567", ","), "1,234,567");
    EXPECT_EQ(frmt("123456", "."), "123.456");
    EXPECT_EQ(frmt("", ","), "");
    EXPECT_EQ(removeand("&Open && go"), "Open  go");
    EXPECT_EQ(upper("abcä"), "ABCÄ");
    EXPECT_EQ(down("ÄBC"), "äbc");
}

TEST(UtilsTest, DateTextIsEmptyOutOfRange) {
    test::EnsureQApp();
    EXPECT_EQ(fdatetime(1e9), "");
    EXPECT_EQ(fdatetime(-1e7), "");
    EXPECT_EQ(fdatetime(std::nan("")), "");
    const std::string text = fdatetime(42000.5); // 2014-12-27 12:00
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text.find("12"), std::string::npos);
    EXPECT_LE(text.size(), 255u);
}

TEST(UtilsTest, DeleteDirRemovesTheTreeButNeverFollowsLinks) {
    test::TTempFolder temp;
    const fs::path outside = temp.WriteFile("outside/keep.txt", "keep");
    temp.WriteFile("victim/a/b/c.txt", "x");
    temp.WriteFile("victim/top.txt", "y");
    fs::create_directory_symlink(temp.Path() / "outside", temp.Path() / "victim/a/link");
    fs::create_symlink(outside, temp.Path() / "victim/filelink");
    chmod((temp.Path() / "victim/top.txt").c_str(), 0400);

    DeleteDir(temp.Str() + "/victim/");
    EXPECT_FALSE(fs::exists(temp.Path() / "victim"));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_EQ(test::ReadWholeFile(outside), "keep");

    // A link named as the folder itself is not followed either.
    fs::create_directory_symlink(temp.Path() / "outside", temp.Path() / "dirlink");
    DeleteDir(temp.Str() + "/dirlink");
    EXPECT_TRUE(fs::exists(outside));
}

TEST(UtilsTest, DeleteDirRefusesRootHomeAndEmpty) {
    test::TTempFolder temp;
    temp.WriteFile("home/file.txt", "x");
    const char* old = std::getenv("HOME");
    const std::string saved = old ? old : "";
    setenv("HOME", (temp.Str() + "/home").c_str(), 1);
    DeleteDir(temp.Str() + "/home/");
    DeleteDir(temp.Str() + "/home");
    DeleteDir("");
    DeleteDir("/");
    DeleteDir("//");
    setenv("HOME", saved.c_str(), 1);
    EXPECT_TRUE(fs::exists(temp.Path() / "home/file.txt"));
    EXPECT_TRUE(fs::exists("/tmp"));
}

TEST(UtilsTest, TemporaryFileListIsBounded) {
    ResetAppState();
    for (int i = 0; i < kMaxTempFiles; ++i)
        ASSERT_TRUE(AddTempFile("f" + std::to_string(i)));
    EXPECT_FALSE(AddTempFile("one too many"));
    EXPECT_EQ(App().tempfilew.size(), static_cast<std::size_t>(kMaxTempFiles));
    ResetAppState();
    EXPECT_TRUE(App().tempfilew.empty());
    EXPECT_EQ(App().extractall, 1);
    EXPECT_TRUE(App().confirmoe);
    EXPECT_EQ(App().lvcolor[99], -1);
}

// Every help page the program opens is shipped in the program folder, in English and German,
// and links only to pages that are there too.
TEST(UtilsTest, EveryHelpPageTheProgramOpensIsShipped) {
    test::TAppSandbox box;
    box.Keep("KVZIP_PROGRAM_DIR", KV_BUILD_PROGRAM_DIR);
    const char* pages[] = {"introduction.html",      "main.html",
                           "configuration.html",     "details-assoc.html",
                           "menu-addfiles.html",     "menu-extractfiles.html",
                           "menu-multiextract.html", "menu-batchzip.html",
                           "menu-convert.html",      "menu-repair.html",
                           "menu-writemulti.html",   "menu-sfxwizard.html",
                           "not-a-page.html"};
    for (const char* lang : {"en-us", "de-de"}) {
        App().kvlang = lang;
        for (const char* page : pages) {
            const std::string file = HelpFileFor(page);
            SCOPED_TRACE(file);
            const std::string text = test::ReadWholeFile(file);
            ASSERT_FALSE(text.empty());
            EXPECT_NE(text.find(std::string("<html lang=\"") + std::string(lang, 2) + "\""),
                      std::string::npos);
            for (std::size_t at = text.find("href=\""); at != std::string::npos;
                 at = text.find("href=\"", at + 1)) {
                const std::size_t end = text.find('"', at + 6);
                const std::string link = text.substr(at + 6, end - at - 6);
                EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(file).parent_path() / link))
                    << link;
            }
        }
    }
}

TEST(UtilsTest, HelpPagesFollowTheLanguage) {
    test::TAppSandbox box;
    const std::string base = box.ProgramDir() + "/help/";
    EXPECT_EQ(HelpFileFor("menu-addfiles.html"),
              base + "en_help_main_basics_adding_files_to_an_archive.html");
    EXPECT_EQ(HelpFileFor("not-a-page.html"), base + "en_help_.html");
    App().kvlang = "de-de";
    EXPECT_EQ(HelpFileFor("introduction.html"), base + "de_help_welcome.html");
    App().kvlang = "fr-fr";
    EXPECT_EQ(HelpFileFor("introduction.html"), base + "en_help_welcome.html");
    App().kvlang = "-";
    App().QXLAnguage2 = "-";
    App().usedlanguage = "G";
    EXPECT_EQ(HelpFileFor("main.html"), base + "de_help_main.html");
    show_help("main.html");
    ASSERT_EQ(box.seams.opened.size(), 1u);
    EXPECT_EQ(box.seams.opened[0], base + "de_help_main.html");
}

TEST(UtilsTest, ProgramsStartWithAnArgumentVector) {
    test::TAppSandbox box;
    EXPECT_EQ(RunProcess("/opt/tool", {"-upload", "a b"}, "/tmp", "open", true), 0);
    ASSERT_EQ(box.seams.started.size(), 1u);
    EXPECT_EQ(box.seams.started[0].args, (std::vector<std::string>{"-upload", "a b"}));
    EXPECT_TRUE(box.seams.started[0].wait);
    box.seams.startSucceeds = false;
    EXPECT_EQ(RunProcess("/opt/tool", {}, "", "open", true), -1);
    EXPECT_THROW(RunAsAdmin(nullptr, "/opt/missing", {}), std::system_error);
}

TEST(UtilsTest, RealProgramsRunAndReportTheirExitCode) {
    int code = -1;
    ASSERT_TRUE(SpawnProgram("/bin/sh", {"-c", "exit 3"}, "", true, &code));
    EXPECT_EQ(code, 3);
    EXPECT_FALSE(SpawnProgram("/nonexistent/tool", {}, "", true, &code));
}

} // namespace
} // namespace kv
