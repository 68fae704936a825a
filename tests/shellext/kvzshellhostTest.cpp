// The host program over the real library, as scripts drive it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/Registry.h"
#include "tests/shellext/ShellextTestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

const std::string kHost = std::string(KV_BUILD_PROGRAM_DIR) + "/kvzshellhost";

// Each test gets its own registry store and per-user folder, and drives the host as a separate
// process, so that exit codes, output and the files left behind are what gets checked. The store
// is the one the base class names in this process's environment, so what Key() writes here is what
// the host reads.
class THostSandbox : public test::TShellSandbox {
public:
    THostSandbox() {
        fs::create_directory(Temp().Path() / "run");
        // A new folder's mode depends on the umask, while XDG_RUNTIME_DIR is specified to be open
        // to its owner alone, so the mode is set outright.
        fs::permissions(Temp().Path() / "run", fs::perms::owner_all);
    }
    // Runs the host with the sandbox's registry and per-user folder, in WorkDir.
    int Run(std::vector<std::string> args, std::string* out = nullptr, const std::string& workDir = {}) {
        std::vector<std::string> argv = {"env", "KVZIP_REGISTRY_DIR=" + Path("registry"),
                                         "XDG_RUNTIME_DIR=" + Path("run"), "LC_ALL=C", kHost};
        argv.insert(argv.end(), args.begin(), args.end());
        // With no WorkDir the host runs in the sandbox root, so a relative item such as
        // "report.txt" names a file directly under it.
        return test::RunTool(argv, out, workDir.empty() ? Temp().Path() : fs::path(workDir));
    }
};

// The newline that ends the text adds no empty last element: "a\nb\n" gives two lines and empty
// text gives none, so the size can be compared with the number of menu entries.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(kvzshellhostTest, ListsTheMenuAsJsonLines) {
    THostSandbox box;
    // The number of entries checked below counts on the sibling tools and the mail program being
    // found, so they are put in place before the host runs.
    box.InstallTools();
    box.Temp().WriteFile("docs/report.txt", "text");
    box.Temp().WriteFile("docs/a\tb\"c ü.txt", "text");
    std::string out;
    // A relative item is taken from the working folder.
    ASSERT_EQ(box.Run({"--library", test::ShellLibraryPath(), "list", "context", "--", "report.txt"}, &out,
                      box.Path("docs")),
              0);
    const auto lines = Lines(out);
    // This must stop the test when it fails, since the checks below index into the lines.
    ASSERT_EQ(lines.size(), 21u) << out;
    EXPECT_EQ(lines[0], R"({"depth":0,"kind":"separator","offset":null,"caption":"","display":""})");
    // The offset is not the line's position: the second line carries 3, and that is the number
    // invoke takes. The caption keeps its & marks, while display drops them.
    EXPECT_EQ(lines[1], R"({"depth":0,"kind":"item","offset":3,"caption":"Compress To \"report.&zip\"",)"
                        R"("display":"Compress To \"report.zip\""})");
    // A doubled && stands for a real ampersand, so display keeps one of the two and loses the
    // single & before "il".
    EXPECT_EQ(lines[2],
              R"({"depth":0,"kind":"item","offset":4,"caption":"Compress && E-Ma&il \"report.&zip\"",)"
              R"("display":"Compress & E-Mail \"report.zip\""})");
    EXPECT_EQ(lines[7],
              R"({"depth":0,"kind":"popup","offset":null,"caption":"&Kavelin ZIP","display":"Kavelin ZIP"})");

    // Tabs, quotes and letters beyond ASCII survive: every line reads back as JSON.
    ASSERT_EQ(box.Run({"--library", test::ShellLibraryPath(), "list", "context", "--",
                       box.Path("docs/a\tb\"c ü.txt")},
                      &out),
              0);
    // The raw string holds a backslash and a letter t where the file name has a real tab; the ü is
    // expected unescaped, even though the host runs with LC_ALL=C.
    EXPECT_NE(
        out.find(R"("caption":"Compress To \"a\tb\"c ü.&zip\"","display":"Compress To \"a\tb\"c ü.zip\"")"),
        std::string::npos)
        << out;
    const std::string check = box.Temp().WriteFile("out.jsonl", out).string();
    std::string parsed;
    // json.loads raises on a malformed line, which makes python3 exit with an error and fails this
    // check.
    ASSERT_EQ(test::RunTool({"python3", "-c",
                             "import json,sys\nfor l in open(sys.argv[1],encoding='utf-8'):\n"
                             "  d=json.loads(l)\n  print(d['display'])",
                             check},
                            &parsed),
              0);
    EXPECT_NE(parsed.find("Compress To \"a\tb\"c ü.zip\"\n"), std::string::npos) << parsed;
}

// The steps build on each other: no registration, then a working one, then one spoiled by a
// relative path.
TEST(kvzshellhostTest, FindsTheRegisteredLibraryAndRefusesOthers) {
    THostSandbox box;
    box.InstallTools();
    box.Temp().WriteFile("report.txt", "text");
    std::string out;
    EXPECT_EQ(box.Run({"list", "context", "--", "report.txt"}, &out), 2);
    EXPECT_EQ(out, "");
    ASSERT_EQ(
        test::RunTool({"env", "KVZIP_REGISTRY_DIR=" + box.Path("registry"),
                       std::string(KV_BUILD_PROGRAM_DIR) + "/kvregsvr", "/s", test::ShellLibraryPath()}),
        0);
    EXPECT_EQ(box.Run({"list", "context", "--", "report.txt"}, &out), 0);
    EXPECT_EQ(Lines(out).size(), 21u);
    // Only absolute library paths are loaded.
    EXPECT_EQ(box.Run({"--library", "libkvzshlext.so", "list", "context", "--", "report.txt"}, &out), 2);
    {
        // The key is opened without creating it, so it has to exist from the registration above.
        // The bare file name is then refused here just as it was after --library.
        TRegistry reg;
        reg.SetRootKey(HKEY_CLASSES_ROOT);
        ASSERT_TRUE(reg.OpenKey("\\CLSID\\{E03D3E68-0F44-3D45-B15F-BCFD8A8B4C7E}\\InprocServer32", false));
        reg.WriteString("", "libkvzshlext.so");
    }
    EXPECT_EQ(box.Run({"list", "context", "--", "report.txt"}, &out), 2);
    // Bad command lines.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"list", "context"},
          {"list", "drop", "--", "x"},
          {"show", "context", "--", "x"},
          {"invoke", "context", "x", "--expect-caption", "y", "--", "report.txt"},
          {"invoke", "context", "1", "--", "report.txt"}})
        EXPECT_EQ(box.Run(bad, &out), 2);
    // The shell menu switched off: no menu, exit 1.
    test::TShellSandbox::Key(HKEY_CURRENT_USER, "General").WriteInteger("UseShellExt", 0);
    // The library is named outright because the registration was spoiled above; looking it up
    // would end in 2 before the switched-off menu could give 1.
    EXPECT_EQ(box.Run({"--library", test::ShellLibraryPath(), "list", "context", "--", "report.txt"}, &out),
              1);
    EXPECT_EQ(out, "");
}

TEST(kvzshellhostTest, InvokesOnlyWhatItWasShown) {
    THostSandbox box;
    box.InstallTools();
    box.Temp().WriteFile("docs/report.txt", "text");
    const std::string record = box.Path("record.txt");
    // The script writes to a .tmp file and renames it, so once record.txt exists it is complete
    // and the wait below can go by its existence alone.
    const std::string main =
        box.Temp()
            .WriteFile("prog/kvzip", "#!/bin/sh\n{ pwd; printf '[%s]\\n' \"$@\"; } > " + record +
                                         ".tmp\nmv " + record + ".tmp " + record + "\n")
            .string();
    chmod(main.c_str(), 0755);
    test::TShellSandbox::Key(HKEY_CURRENT_USER, "General").WriteString("DirectoryEZ", main);
    const std::string lib = test::ShellLibraryPath();
    std::string out;
    // A caption that changed since the listing: nothing is written or started.
    EXPECT_EQ(box.Run({"--library", lib, "invoke", "context", "3", "--expect-caption",
                       "Compress To \"other.&zip\"", "--", "report.txt"},
                      &out, box.Path("docs")),
              1);
    EXPECT_EQ(out, "");
    // A program started by mistake could still be running when the host has returned, so it gets
    // time to leave its record before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_FALSE(fs::exists(box.Path("run/kvzip/czip.dat")));

    // The expected caption is the listed one with its & marks, not the display text.
    EXPECT_EQ(box.Run({"--library", lib, "invoke", "context", "3", "--expect-caption",
                       "Compress To \"report.&zip\"", "--", "report.txt"},
                      &out, box.Path("docs")),
              0);
    EXPECT_EQ(out, "");
    // Waits at most 200 times 20 ms, about 4 seconds, and stops as soon as the record appears.
    for (int i = 0; i < 200 && !fs::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The record is the working folder followed by each argument in brackets, so -az was the only
    // argument; the item itself travels in the list file.
    EXPECT_EQ(test::ReadWholeFile(record), box.Path("docs") + "\n[-az]\n");
    // The item was given as "report.txt" but is listed with its full path, and lines end in CR LF.
    EXPECT_EQ(test::ReadWholeFile(box.Path("run/kvzip/czip.dat")),
              "1\r\n" + box.Path("docs/report.txt") + "\r\n");
}

} // namespace
} // namespace kv
