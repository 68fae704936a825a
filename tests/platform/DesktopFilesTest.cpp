#include "platform/DesktopFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/TestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Each argument comes out in quotes with the characters a desktop entry reserves escaped;
// the backslashes are doubled once more for the key file.
TEST(DesktopFilesTest, ExecArgumentsAreQuotedForTheKeyFile) {
    const struct {
        const char* arg;
        const char* value;
    } cases[] = {
        {"/usr/lib/kvzip/kvzip", R"x("/usr/lib/kvzip/kvzip")x"},
        {"a b", R"x("a b")x"},
        {R"x(say "hi")x", R"x("say \\"hi\\"")x"},
        {"$(touch x)", R"x("\\$(touch x)")x"},
        {"`id`", R"x("\\`id\\`")x"},
        {R"x(back\slash)x", R"x("back\\\\slash")x"},
        {"100%", R"x("100%%")x"},
        {"it's", R"x("it's")x"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DesktopExecArg(c.arg).value_or("<none>"), c.value) << c.arg;
    EXPECT_FALSE(DesktopExecArg(""));
    EXPECT_FALSE(DesktopExecArg("two\nlines"));
    EXPECT_FALSE(DesktopExecArg(std::string("nul\0x", 5)));
    EXPECT_EQ(DesktopExecLine({"/p/kvzshellhost", "pick", "--"}, "%F").value_or(""),
              R"x("/p/kvzshellhost" "pick" "--" %F)x");
    EXPECT_FALSE(DesktopExecLine({"/p/x", "a\tb"}, ""));
}

// A desktop reader (GLib's key file and argument splitting, as the desktops use them) gets
// every argument back whole.
TEST(DesktopFilesTest, ADesktopReaderGetsTheArgumentsBack) {
    if (access("/usr/bin/python3", X_OK) != 0 ||
        test::RunTool({"/usr/bin/python3", "-c", "import gi; gi.require_version('GLib', '2.0')"}) != 0)
        GTEST_SKIP() << "python3 with GLib's introspection is not installed";
    test::TTempFolder temp;
    const std::vector<std::string> args = {"/a dir/kvzip", R"(q"uote)", "$(touch x)", "`id`",
                                           R"(b\s)",       "50%",       "it's",       "tab;semi=eq#hash"};
    const std::string entry = "[Desktop Entry]\nExec=" + DesktopExecLine(args, "").value() + "\n";
    const fs::path file = temp.WriteFile("t.desktop", entry);
    const std::string script = "import sys\n"
                               "from gi.repository import GLib\n"
                               "k = GLib.KeyFile()\n"
                               "k.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE)\n"
                               "ok, argv = GLib.shell_parse_argv(k.get_string('Desktop Entry', 'Exec'))\n"
                               "print('\\x01'.join(a.replace('%%', '%') for a in argv), end='')\n";
    std::string out;
    ASSERT_EQ(test::RunTool({"/usr/bin/python3", "-c", script, file.string()}, &out), 0);
    std::string expected;
    for (const std::string& a : args)
        expected += (expected.empty() ? "" : "\x01") + a;
    EXPECT_EQ(out, expected);
    EXPECT_FALSE(fs::exists(temp.Path() / "x"));
}

// The replacement is whole or nothing, replaces a planted link instead of writing through it,
// and leaves an unchanged file alone.
TEST(DesktopFilesTest, FilesAreReplacedAtomicallyAndNeverThroughALink) {
    test::TTempFolder temp;
    const fs::path victim = temp.WriteFile("victim.txt", "keep");
    const fs::path target = temp.Path() / "apps" / "kvzip.desktop";
    fs::create_directories(target.parent_path());
    fs::create_symlink(victim, target);
    ASSERT_TRUE(ReplaceFileAtomically(target.string(), "new", 0644));
    EXPECT_EQ(test::ReadWholeFile(victim), "keep");
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(test::ReadWholeFile(target), "new");
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    const ino_t before = st.st_ino;
    EXPECT_TRUE(WriteFileIfChanged(target.string(), "new", 0644));
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, before);
    // No folder can be made below a regular file: nothing changes, no stray temporary.
    EXPECT_FALSE(ReplaceFileAtomically((victim / "sub" / "f").string(), "x", 0644));
    EXPECT_EQ(test::FilesIn(temp.Path()), 2u);
    std::string text;
    EXPECT_FALSE(ReadTextFile((temp.Path() / "missing").string(), text));
}

} // namespace
} // namespace kv
