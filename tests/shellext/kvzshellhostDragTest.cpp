// The host's right-drag and drop modes over the real library, with a recording main program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/shellext/ShellextTestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

const std::string kHost = std::string(KV_BUILD_PROGRAM_DIR) + "/kvzshellhost";

// A registry and per-user folder of their own, and a main program that records its folder and
// arguments.
class TDragHostSandbox : public test::TShellSandbox {
public:
    TDragHostSandbox() {
        fs::create_directory(Temp().Path() / "run");
        fs::permissions(Temp().Path() / "run", fs::perms::owner_all);
        const std::string record = Path("record.txt");
        const std::string main =
            Temp()
                .WriteFile("prog/kvzip", "#!/bin/sh\n{ pwd; printf '[%s]\\n' \"$@\"; } > " + record +
                                             ".tmp\nmv " + record + ".tmp " + record + "\n")
                .string();
        chmod(main.c_str(), 0755);
        Key(HKEY_CURRENT_USER, "General").WriteString("DirectoryEZ", main);
    }
    int Run(std::vector<std::string> args, std::string* out = nullptr) {
        std::vector<std::string> argv = {"env", "KVZIP_REGISTRY_DIR=" + Path("registry"),
                                         "XDG_RUNTIME_DIR=" + Path("run"), "LC_ALL=C", kHost};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::RunTool(argv, out, Temp().Path());
    }
    // What the main program got, once it has run (empty when it did not run).
    std::string Record(bool expectRun = true) {
        const std::string record = Path("record.txt");
        for (int i = 0; i < (expectRun ? 250 : 10) && !fs::exists(record); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!fs::exists(record)) return {};
        std::string text = test::ReadWholeFile(record);
        fs::remove(record);
        return text;
    }
    std::string ListText() const {
        const std::string list = Path("run/kvzip/czip.dat");
        return fs::exists(list) ? test::ReadWholeFile(list) : std::string("(none)");
    }
    std::string MakeZip(const std::string& relative) {
        const std::string src = Temp().WriteFile("src/inside.txt", "inside\n").string();
        const std::string path = Path(relative);
        fs::create_directories(fs::path(path).parent_path());
        EXPECT_EQ(test::RunTool({"zip", "-qj", path, src}), 0);
        return path;
    }
};

TEST(kvzshellhostDragTest, RightDragMenuListsAndRunsItsEntries) {
    TDragHostSandbox box;
    const std::string backup = box.MakeZip("in/backup.zip");
    const std::string notes = box.Temp().WriteFile("in/notes.txt", "notes").string();
    fs::create_directory(box.Path("out"));
    const std::string lib = test::ShellLibraryPath();
    std::string out;
    // The folder is taken relative to the working folder; the root gives a caption of known form.
    ASSERT_EQ(box.Run({"--library", lib, "list", "dragmenu", "--folder", "/", "--", backup}, &out), 0);
    EXPECT_EQ(
        out,
        R"({"depth":0,"kind":"item","offset":0,"caption":"Extract H&ere","display":"Extract Here"})"
        "\n"
        R"({"depth":0,"kind":"item","offset":1,"caption":"Extr&act To /backup","display":"Extract To /backup"})"
        "\n"
        R"({"depth":0,"kind":"separator","offset":null,"caption":"","display":""})"
        "\n");
    // No entries for an archive with a text file: exit 1, nothing listed.
    EXPECT_EQ(box.Run({"--library", lib, "list", "dragmenu", "--folder", "out", "--", backup, notes}, &out),
              1);
    EXPECT_EQ(out, "");

    // A changed caption runs nothing; the right one extracts into out/backup/ from out's parent.
    EXPECT_EQ(box.Run({"--library", lib, "invoke", "dragmenu", "--folder", "out", "1", "--expect-caption",
                       "Extr&act To /other", "--", backup},
                      &out),
              1);
    EXPECT_EQ(box.Record(false), "");
    EXPECT_EQ(box.ListText(), "(none)");
    ASSERT_EQ(box.Run({"--library", lib, "list", "dragmenu", "--folder", "out", "--", backup}, &out), 0);
    const std::size_t at = out.find(R"("offset":1,"caption":")");
    ASSERT_NE(at, std::string::npos) << out;
    const std::size_t from = at + 22;
    const std::string caption = out.substr(from, out.find('"', from) - from);
    EXPECT_TRUE(caption.starts_with("Extr&act To /") && caption.ends_with("/out/backup")) << caption;
    EXPECT_EQ(box.Run({"--library", lib, "invoke", "dragmenu", "--folder", "out", "1", "--expect-caption",
                       caption, "--", backup},
                      &out),
              0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(box.Record(), box.Temp().Str() + "\n[-es]\n[" + box.Path("out/backup/") + "]\n");
    EXPECT_EQ(box.ListText(), "1\r\n" + backup + "\r\n");
}

TEST(kvzshellhostDragTest, DropPrintsTheEffect) {
    TDragHostSandbox box;
    const std::string zip = box.MakeZip("a.zip");
    box.Temp().WriteFile("files/one.txt", "1");
    std::string out;
    // Not registered yet: the drop class is looked up like the others.
    EXPECT_EQ(box.Run({"drop", zip, "--", "files/one.txt"}, &out), 2);
    ASSERT_EQ(
        test::RunTool({"env", "KVZIP_REGISTRY_DIR=" + box.Path("registry"),
                       std::string(KV_BUILD_PROGRAM_DIR) + "/kvregsvr", "/s", test::ShellLibraryPath()}),
        0);

    // Refused: the archive onto itself, through a link.
    fs::create_symlink(zip, box.Path("files/link.zip"));
    EXPECT_EQ(box.Run({"drop", "a.zip", "--", "files/one.txt", "files/link.zip"}, &out), 1);
    EXPECT_EQ(out, "none\n");
    EXPECT_EQ(box.Record(false), "");
    EXPECT_EQ(box.ListText(), "(none)");

    // Taken: the archive's switch, from the first item's folder, with the archive last in the list.
    EXPECT_EQ(box.Run({"drop", "a.zip", "--", "files/one.txt"}, &out), 0);
    EXPECT_EQ(out, "copy\n");
    EXPECT_EQ(box.Record(), box.Path("files") + "\n[-az]\n");
    EXPECT_EQ(box.ListText(), "1\r\n" + box.Path("files/one.txt") + "\r\n" + zip + "\r\n");
}

TEST(kvzshellhostDragTest, BadCommandLines) {
    TDragHostSandbox box;
    std::string out;
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"list", "dragmenu", "--", "x"},
          {"list", "dragmenu", "--folder", "--", "x"},
          {"list", "dragmenu", "--folder", "", "--", "x"},
          {"list", "dragmenu", "--folder", "d", "--"},
          {"invoke", "dragmenu", "--folder", "d", "0", "--", "x"},
          {"invoke", "dragmenu", "0", "--expect-caption", "y", "--folder", "d", "--", "x"},
          {"drop", "--", "x"},
          {"drop", "a.zip"},
          {"drop", "a.zip", "--"},
          {"drop", "a.zip", "--", ""}}) {
        std::vector<std::string> args = {"--library", test::ShellLibraryPath()};
        args.insert(args.end(), bad.begin(), bad.end());
        EXPECT_EQ(box.Run(args, &out), 2) << bad[0] << " " << bad[1];
        EXPECT_EQ(out, "");
    }
}

} // namespace
} // namespace kv
