// The file-manager hooks "kvzip -register" installs, run the way each file manager runs them:
// the python extensions loaded by /usr/bin/python3 with the real typelibs, the service menu's
// Exec line split and expanded as a desktop does, and a real Thunar on a private X server.
//
// The program folder of these tests has a name with blanks, quotes, '$', '%', '\' and a letter
// beyond ASCII, and holds links to the built program, host, helper and library, so every path
// that goes into a hook passes the quoting of its file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "platform/Registry.h"
#include "tests/shellext/ShellextTestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

const std::string kBuild = KV_BUILD_PROGRAM_DIR;
const std::string kScripts = std::string(KV_SHELLEXT_TEST_DIR) + "/hooks";
const std::string kMarker =
    "# Kavelin ZIP file-manager hook: kvzip -register writes this file, kvzip -unregister removes it.\n";
const char* const kProgramFolderName = "pro gram \"q\" $HOME 100% back\\slash \xc3\xbc";

bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 300 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
}

bool HaveTool(const std::string& name) {
    return test::RunTool({"sh", "-c", "command -v \"$0\" >/dev/null", name}) == 0;
}

bool HavePythonModule(const std::string& module, const std::string& version) {
    return access("/usr/bin/python3", X_OK) == 0 &&
           test::RunTool({"/usr/bin/python3", "-c",
                          "import gi; gi.require_version('" + module + "', '" + version +
                              "'); from gi.repository import " + module}) == 0;
}

// A private home, registry, per-user folder and program folder; the tools run with them.
class THooksSandbox : public test::TShellSandbox {
public:
    THooksSandbox() {
        fs::create_directories(Temp().Path() / "home");
        fs::create_directory(Temp().Path() / "run");
        fs::permissions(Temp().Path() / "run", fs::perms::owner_all);
        fProgram = Path(kProgramFolderName);
        fs::create_directory(fProgram);
        for (const char* name : {"kvzshellhost", "libkvzshlext.so", "kvregsvr", "hooks"})
            fs::create_symlink(kBuild + "/" + name, fProgram + "/" + name);
        Temp().WriteFile("lsan.supp", "leak:libfontconfig.so\n");
    }

    const std::string& Program() const { return fProgram; }
    std::string Data() const { return Path("home/.local/share"); }
    std::string Hook(const std::string& relative) const { return Data() + "/" + relative; }
    std::string NautilusHook() const { return Hook("nautilus-python/extensions/kvzip_shellext.py"); }
    std::string ThunarHook() const { return Hook("thunarx-python/extensions/kvzip_shellext.py"); }
    std::string ServiceMenu() const { return Hook("kio/servicemenus/kvzip-shellext.desktop"); }

    // Runs Argv with the sandbox's environment (no display; XDG_DATA_HOME unset, so the data
    // folder is the home's); standard error joins standard output.
    int Run(const std::vector<std::string>& argv, std::string* out = nullptr,
            const std::vector<std::string>& extraEnv = {}, const std::string& workDir = {}) {
        std::vector<std::string> full = {"env",
                                         "-u",
                                         "XDG_DATA_HOME",
                                         "-u",
                                         "DISPLAY",
                                         "-u",
                                         "WAYLAND_DISPLAY",
                                         "-u",
                                         "KVZSHELLHOST_PICK",
                                         "HOME=" + Path("home"),
                                         "KVZIP_REGISTRY_DIR=" + Path("registry"),
                                         "KVZIP_PROGRAM_DIR=" + fProgram,
                                         "XDG_RUNTIME_DIR=" + Path("run"),
                                         "LSAN_OPTIONS=suppressions=" + Path("lsan.supp"),
                                         "LC_ALL=C.UTF-8"};
        full.insert(full.end(), extraEnv.begin(), extraEnv.end());
        full.insert(full.end(), {"bash", "-c", "exec \"$@\" 2>&1", "run"});
        full.insert(full.end(), argv.begin(), argv.end());
        return test::RunTool(full, out, workDir.empty() ? Temp().Path() : fs::path(workDir));
    }
    int Kvzip(const std::string& flag, std::string* out = nullptr) {
        return Run({kBuild + "/kvzip", flag}, out, {"QT_QPA_PLATFORM=offscreen"});
    }

    // The library the context-menu class is registered with ("" when none).
    static std::string RegisteredLibrary() {
        TRegistry reg(KEY_READ);
        reg.SetRootKey(HKEY_CLASSES_ROOT);
        if (!reg.OpenKeyReadOnly("\\CLSID\\{E03D3E68-0F44-3D45-B15F-BCFD8A8B4C7E}\\InprocServer32"))
            return {};
        return reg.ReadString("");
    }

    // A recorder as the program the extension starts: its arguments and the selection list.
    std::string SetRecorder() {
        const std::string record = Path("record.txt");
        const fs::path main =
            Temp().WriteFile("recorder/kvzip", "#!/bin/sh\nprintf '[%s]\\n' \"$@\" > '" + record +
                                                   ".tmp'\nmv '" + record + ".tmp' '" + record + "'\n");
        chmod(main.c_str(), 0755);
        Key(HKEY_CURRENT_USER, "General").WriteString("DirectoryEZ", main.string());
        return record;
    }
    // Waits for the recorder; its arguments, then the selection list's lines.
    std::string Recorded(const std::string& record) {
        WaitFor([&] { return fs::exists(record); });
        return test::ReadWholeFile(record) + test::ReadWholeFile(Path("run/kvzip/czip.dat"));
    }

private:
    std::string fProgram;
};

struct TFileState {
    std::string contents;
    ino_t inode;
    mode_t mode;
    bool operator==(const TFileState&) const = default;
};

std::optional<TFileState> StateOf(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return std::nullopt;
    return TFileState{S_ISREG(st.st_mode) ? test::ReadWholeFile(path) : std::string(), st.st_ino,
                      static_cast<mode_t>(st.st_mode & 07777)};
}

// -register writes the three hooks beside the class keys, a second run changes nothing, and
// -unregister takes exactly them away again.
TEST(ShellHooksTest, RegisterAndUnregisterAddAndRemoveExactlyTheHooks) {
    THooksSandbox box;
    const std::string lib = box.Program() + "/libkvzshlext.so";
    const std::vector<std::string> others = {box.Hook("nautilus-python/extensions/other.py"),
                                             box.Hook("thunarx-python/extensions/other.py"),
                                             box.Hook("kio/servicemenus/other.desktop")};
    for (const std::string& other : others)
        box.Temp().WriteFile(fs::relative(other, box.Temp().Path()).string(), "someone else's\n");

    std::string out;
    ASSERT_EQ(box.Kvzip("-register", &out), 0) << out;
    EXPECT_EQ(out, "");
    EXPECT_TRUE(WaitFor([&] { return THooksSandbox::RegisteredLibrary() == lib; }));
    const std::vector<std::string> hooks = {box.NautilusHook(), box.ThunarHook(), box.ServiceMenu()};
    const mode_t modes[] = {0644, 0644, 0755};
    std::vector<std::optional<TFileState>> first;
    for (std::size_t i = 0; i < hooks.size(); ++i) {
        first.push_back(StateOf(hooks[i]));
        ASSERT_TRUE(first.back()) << hooks[i];
        EXPECT_EQ(first.back()->mode, modes[i]) << hooks[i];
        EXPECT_EQ(first.back()->contents.rfind(kMarker, 0), 0u) << hooks[i];
        EXPECT_EQ(first.back()->contents.find("@KVZSHELLHOST@"), std::string::npos) << hooks[i];
    }
    EXPECT_NE(first[0]->contents.find(R"(KVZSHELLHOST = os.fsdecode(b")" + box.Path("") +
                                      R"(pro gram \"q\" $HOME 100% back\\slash \xc3\xbc/kvzshellhost"))"),
              std::string::npos)
        << first[0]->contents;

    // Twice: the same files, not even rewritten.
    ASSERT_EQ(box.Kvzip("-register", &out), 0) << out;
    for (std::size_t i = 0; i < hooks.size(); ++i)
        EXPECT_EQ(StateOf(hooks[i]), first[i]) << hooks[i];

    ASSERT_EQ(box.Kvzip("-unregister", &out), 0) << out;
    EXPECT_TRUE(WaitFor([&] { return THooksSandbox::RegisteredLibrary().empty(); }));
    for (const std::string& hook : hooks)
        EXPECT_FALSE(StateOf(hook)) << hook;
    for (const std::string& other : others)
        EXPECT_EQ(test::ReadWholeFile(other), "someone else's\n") << other;
    ASSERT_EQ(box.Kvzip("-unregister", &out), 0) << out;

    // Without the library nothing is written, and what is there is still taken away.
    ASSERT_EQ(box.Kvzip("-register", &out), 0) << out;
    fs::remove(lib);
    ASSERT_EQ(box.Kvzip("-unregister", &out), 0) << out;
    for (const std::string& hook : hooks)
        EXPECT_FALSE(StateOf(hook)) << hook;
    ASSERT_EQ(box.Kvzip("-register", &out), 0) << out;
    for (const std::string& hook : hooks)
        EXPECT_FALSE(StateOf(hook)) << hook;
}

// On a home that had none of the hooks' folders, -unregister takes away the folders -register
// made as well as the files.
TEST(ShellHooksTest, UnregisterLeavesAFreshHomeAsItWas) {
    THooksSandbox box;
    fs::create_directories(box.Path("home/Documents"));
    auto tree = [&] {
        std::string out;
        for (const auto& e : fs::recursive_directory_iterator(box.Path("home")))
            out += fs::relative(e.path(), box.Path("home")).string() + "\n";
        return out;
    };
    const std::string before = tree();
    std::string out;
    ASSERT_EQ(box.Kvzip("-register", &out), 0) << out;
    ASSERT_TRUE(fs::exists(box.ThunarHook()));
    ASSERT_EQ(box.Kvzip("-unregister", &out), 0) << out;
    EXPECT_EQ(tree(), before);
}

// A path that holds a file not of ours, or a link, keeps it; the run says so and fails, and
// the other hooks are written all the same.
TEST(ShellHooksTest, FilesThatAreNotOursAreLeftAlone) {
    THooksSandbox box;
    const fs::path victim = box.Temp().WriteFile("victim.txt", "keep\n");
    fs::create_directories(fs::path(box.ThunarHook()).parent_path());
    fs::create_symlink(victim, box.ThunarHook());
    box.Temp().WriteFile(fs::relative(box.ServiceMenu(), box.Temp().Path()).string(),
                         "[Desktop Entry]\nType=Service\n");
    std::string out;
    EXPECT_EQ(box.Kvzip("-register", &out), 1);
    EXPECT_NE(out.find("kvzip: error: " + box.ThunarHook() + " is not a Kavelin ZIP hook"), std::string::npos)
        << out;
    EXPECT_NE(out.find("kvzip: error: " + box.ServiceMenu() + " is not a Kavelin ZIP hook"),
              std::string::npos)
        << out;
    EXPECT_TRUE(fs::is_symlink(box.ThunarHook()));
    EXPECT_EQ(test::ReadWholeFile(victim), "keep\n");
    EXPECT_EQ(test::ReadWholeFile(box.ServiceMenu()), "[Desktop Entry]\nType=Service\n");
    EXPECT_EQ(test::ReadWholeFile(box.NautilusHook()).rfind(kMarker, 0), 0u);

    // A copy of our file that someone else's link points at is not ours either.
    fs::remove(box.ThunarHook());
    fs::copy_file(box.NautilusHook(), victim, fs::copy_options::overwrite_existing);
    fs::create_symlink(victim, box.ThunarHook());
    EXPECT_EQ(box.Kvzip("-unregister", &out), 0) << out;
    EXPECT_FALSE(fs::exists(box.NautilusHook()));
    EXPECT_TRUE(fs::is_symlink(box.ThunarHook()));
    EXPECT_EQ(test::ReadWholeFile(victim).rfind(kMarker, 0), 0u);
    EXPECT_EQ(test::ReadWholeFile(box.ServiceMenu()), "[Desktop Entry]\nType=Service\n");

    // A pipe there is looked at without waiting for a writer.
    fs::remove(box.ServiceMenu());
    ASSERT_EQ(mkfifo(box.ServiceMenu().c_str(), 0644), 0);
    EXPECT_EQ(box.Kvzip("-register", &out), 1) << out;
    EXPECT_EQ(box.Kvzip("-unregister", &out), 0) << out;
    EXPECT_TRUE(fs::is_fifo(box.ServiceMenu()));
}

// Both python extensions, loaded with the real typelibs, show the menu the host lists and run
// its entries with the selection whole, whatever the names hold.
TEST(ShellHooksTest, PythonExtensionsShowTheMenuAndRunItsEntries) {
    if (!HavePythonModule("Nautilus", "4.0") || !HavePythonModule("Thunarx", "3.0"))
        GTEST_SKIP() << "python3-nautilus or thunarx-python with their typelibs is not installed";
    THooksSandbox box;
    std::string out;
    ASSERT_EQ(box.Kvzip("-register", &out), 0) << out;
    ASSERT_TRUE(WaitFor([&] { return !THooksSandbox::RegisteredLibrary().empty(); }));
    const std::string record = box.SetRecorder();
    const std::vector<std::string> names = {"a b.txt", "q\"uote's.txt", "$(touch x).txt"};
    std::string list;
    for (const std::string& name : names)
        list += box.Temp().WriteFile("docs/" + name, "text").string() + "\r\n";
    const std::string driver = kScripts + "/drive-extension.py";
    // The tree the host lists, as the driver prints it: separators left out, "+" before a
    // submenu's label.
    ASSERT_EQ(
        box.Run({box.Program() + "/kvzshellhost", "list", "context", "--", box.Path("docs/a b.txt")}, &out),
        0);
    const std::string listing = box.Temp().WriteFile("listing.jsonl", out).string();
    std::string tree;
    ASSERT_EQ(
        box.Run(
            {"/usr/bin/python3", "-c",
             "import json, sys\n"
             "for line in open(sys.argv[1], encoding='utf-8'):\n"
             "    e = json.loads(line)\n"
             "    if e['kind'] != 'separator':\n"
             "        print('%d\\t%s%s' % (e['depth'], '+' if e['kind'] == 'popup' else '', e['display']))\n",
             listing},
            &tree),
        0);
    ASSERT_NE(tree.find("\n0\t+Kavelin ZIP\n1\t"), std::string::npos) << tree;

    const struct {
        const char* manager;
        std::string extension;
    } managers[] = {{"nautilus", box.NautilusHook()}, {"thunar", box.ThunarHook()}};
    for (const auto& m : managers) {
        SCOPED_TRACE(m.manager);
        // One file: the menu's tree without its separators.
        ASSERT_EQ(
            box.Run({"/usr/bin/python3", driver, m.manager, m.extension, "--", box.Path("docs/a b.txt")},
                    &out),
            0)
            << out;
        EXPECT_EQ(out, tree);
        EXPECT_EQ(out.rfind("0\tCompress To \"a b.zip\"\n0\tCompress & E-Mail \"a b.zip\"\n", 0), 0u) << out;

        // Several files, activated: the program gets -az and the names whole.
        fs::remove(record);
        fs::remove(box.Path("run/kvzip/czip.dat"));
        std::vector<std::string> argv = {
            "/usr/bin/python3",         driver, m.manager, m.extension, "--activate",
            "Compress To \"docs.zip\"", "--"};
        for (const std::string& name : names)
            argv.push_back(box.Path("docs/" + name));
        ASSERT_EQ(box.Run(argv, &out, {}, box.Path("docs")), 0) << out;
        EXPECT_EQ(box.Recorded(record), "[-az]\n3\r\n" + list);

        // '_' marks an access key in GTK: the label doubles it, the archive's name keeps it.
        const std::string underscored = box.Temp().WriteFile("docs/my_file_v2.txt", "text").string();
        ASSERT_EQ(box.Run({"/usr/bin/python3", driver, m.manager, m.extension, "--", underscored}, &out), 0)
            << out;
        EXPECT_EQ(out.rfind("0\tCompress To \"my__file__v2.zip\"\n", 0), 0u) << out;

        // Names that are not UTF-8 or hold a line break are left out with a note; the menu
        // stays for the rest, and its commands get the rest.
        const std::vector<std::string> bad = {box.Path("docs/bad\xff.txt"), box.Path("docs/two\nlines.txt")};
        for (const std::string& b : bad)
            std::ofstream(b) << "text";
        fs::remove(record);
        argv = {"/usr/bin/python3",       driver, m.manager, m.extension, "--", bad[0],
                box.Path("docs/a b.txt"), bad[1]};
        ASSERT_EQ(box.Run(argv, &out), 0) << out;
        EXPECT_EQ(out.rfind("0\tCompress To \"a b.zip\"\n", 0), 0u) << out;
        EXPECT_TRUE(out.ends_with("\n0\t-2 items left out: their names are not UTF-8 or hold a line break\n"))
            << out;
        argv.insert(argv.begin() + 4, {"--activate", "Compress To \"a b.zip\""});
        ASSERT_EQ(box.Run(argv, &out, {}, box.Path("docs")), 0) << out;
        EXPECT_EQ(box.Recorded(record), "[-az]\n1\r\n" + box.Path("docs/a b.txt") + "\r\n");
        for (const std::string& b : bad)
            fs::remove(b);

        // Anything not local gets nothing.
        ASSERT_EQ(box.Run({"/usr/bin/python3", driver, m.manager, m.extension, "--", box.Path("docs/a b.txt"),
                           "sftp://host/a.txt"},
                          &out),
                  0)
            << out;
        EXPECT_EQ(out, "");
    }
    EXPECT_FALSE(fs::exists(box.Path("docs/x")));
    EXPECT_FALSE(fs::exists(box.Path("x")));
}

// The service menu passes the desktop's checker but for the two keys a Service may not have,
// and its Exec line, split and expanded as a desktop does, runs the popup menu (a scripted
// choice on the offscreen platform) on files in a folder with an awkward name.
TEST(ShellHooksTest, ServiceMenuRunsThePopupMenuOnTheSelection) {
    if (!HaveTool("desktop-file-validate") || !HavePythonModule("GLib", "2.0"))
        GTEST_SKIP() << "desktop-file-validate or python3 with GLib's introspection is not installed";
    THooksSandbox box;
    std::string out;
    ASSERT_EQ(box.Kvzip("-register", &out), 0) << out;
    ASSERT_TRUE(WaitFor([&] { return !THooksSandbox::RegisteredLibrary().empty(); }));

    box.Run({"desktop-file-validate", box.ServiceMenu()}, &out);
    std::vector<std::string> errors;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        errors.push_back(line);
    ASSERT_EQ(errors.size(), 2u) << out;
    EXPECT_NE(
        errors[0].find("key \"MimeType\" is present in group \"Desktop Entry\", but the type is \"Service\""),
        std::string::npos)
        << out;
    EXPECT_NE(
        errors[1].find("key \"Actions\" is present in group \"Desktop Entry\", but the type is \"Service\""),
        std::string::npos)
        << out;

    // The command line: the key file's value split into arguments, "%F" giving one argument
    // per file and "%%" a '%'.
    const std::string folder = "sel \"q\" $HOME 50%";
    const std::vector<std::string> names = {"a b.txt", "$(touch x).txt"};
    std::string list;
    for (const std::string& name : names)
        list += box.Temp().WriteFile(folder + "/" + name, "text").string() + "\r\n";
    const std::string expand =
        "import sys\n"
        "from gi.repository import GLib\n"
        "k = GLib.KeyFile()\n"
        "k.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE)\n"
        "ok, argv = GLib.shell_parse_argv(k.get_string('Desktop Action kvzipShellext', "
        "'Exec'))\n"
        "out = []\n"
        "for a in argv:\n"
        "    out += sys.argv[2:] if a == '%F' else [a.replace('%%', '%')]\n"
        "print('\\n'.join(out), end='')\n";
    std::vector<std::string> expandArgv = {"/usr/bin/python3", "-c", expand, box.ServiceMenu()};
    for (const std::string& name : names)
        expandArgv.push_back(box.Path(folder + "/" + name));
    ASSERT_EQ(box.Run(expandArgv, &out), 0) << out;
    std::vector<std::string> command;
    std::istringstream args(out);
    for (std::string arg; std::getline(args, arg);)
        command.push_back(arg);
    ASSERT_EQ(command.size(), 5u) << out;
    EXPECT_EQ(command[0], box.Program() + "/kvzshellhost");
    EXPECT_EQ(command[1], "pick");
    EXPECT_EQ(command[2], "--");

    const std::string record = box.SetRecorder();
    ASSERT_EQ(
        box.Run(command, &out, {"KVZSHELLHOST_PICK=Compress To \"" + folder + ".zip\""}, box.Path(folder)), 0)
        << out;
    EXPECT_EQ(box.Recorded(record), "[-az]\n2\r\n" + list);
    EXPECT_FALSE(fs::exists(box.Path(folder + "/x")));

    // An entry of a submenu is found as well.
    fs::remove(record);
    ASSERT_EQ(
        box.Run(command, &out, {"KVZSHELLHOST_PICK=Compress To \"" + folder + ".tar.gz\""}, box.Path(folder)),
        0)
        << out;
    EXPECT_EQ(box.Recorded(record), "[-atg]\n2\r\n" + list);

    // A caption not in the menu runs nothing, and without a display nothing but a scripted
    // choice is taken: no menu waits for a click.
    fs::remove(record);
    ASSERT_EQ(box.Run(command, &out, {"KVZSHELLHOST_PICK=No such entry"}), 0) << out;
    EXPECT_EQ(box.Run(command, &out), 2);
    EXPECT_NE(out.find("the menu needs a display"), std::string::npos) << out;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(record));
}

// A real Thunar loads the extension and asks it for the menu of the selected file when the
// context menu is opened with the keyboard.
TEST(ShellHooksTest, ThunarAsksTheExtensionForItsEntries) {
    for (const char* tool : {"thunar", "xvfb-run", "dbus-run-session", "xdotool"})
        if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    if (!HavePythonModule("Thunarx", "3.0")) GTEST_SKIP() << "thunarx-python is not installed";
    THooksSandbox box;
    // The host is a stand-in that records each request and lists one entry.
    const std::string requests = box.Path("requests.txt");
    fs::remove(box.Program() + "/kvzshellhost");
    const fs::path host = box.Temp().WriteFile(
        fs::relative(box.Program() + "/kvzshellhost", box.Temp().Path()).string(),
        "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + requests + "'\necho >> '" + requests +
            "'\necho "
            "'{\"depth\":0,\"kind\":\"item\",\"offset\":0,\"caption\":\"&Probe\",\"display\":\"Probe\"}'\n");
    chmod(host.c_str(), 0755);
    std::string out;
    ASSERT_EQ(box.Kvzip("-register", &out), 0) << out;
    const std::string file = box.Temp().WriteFile("docs/a b.txt", "text").string();
    const int rc =
        box.Run({"timeout", "60", "xvfb-run", "-a", "dbus-run-session", "bash",
                 kScripts + "/thunar-shift-f10.sh", file, requests},
                &out, {"XDG_CONFIG_HOME=" + box.Path("home/.config"), "XDG_CACHE_HOME=" + box.Path("cache")});
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(test::ReadWholeFile(requests).find("list|context|--|" + file + "|\n"), std::string::npos)
        << test::ReadWholeFile(requests);
}

// thunarx-python 0.5.2 asks a right-drag menu provider with the window and the drop folder
// only, so no extension can learn the dragged files: the Thunar extension offers no right-drag
// menu, and a drag costs it no error.
TEST(ShellHooksTest, ThunarGetsNoRightDragMenu) {
    if (!HavePythonModule("Thunarx", "3.0")) GTEST_SKIP() << "thunarx-python is not installed";
    THooksSandbox box;
    std::string out;
    ASSERT_EQ(box.Kvzip("-register", &out), 0) << out;
    const std::string archive =
        box.Temp().WriteFile("docs/a.zip", "PK\x05\x06" + std::string(18, '\0')).string();
    fs::create_directory(box.Path("out"));
    ASSERT_EQ(box.Run({"/usr/bin/python3", kScripts + "/drive-extension.py", "thunar", box.ThunarHook(),
                       "--dnd", box.Path("out"), "--", archive},
                      &out),
              0)
        << out;
    EXPECT_EQ(out, "");
}

// A menu choice never holds up the file manager: with a program that asks a question and then
// goes on waiting, each hook's action returns within a second of the program's start and leaves
// it running, and the hook's output ends at once (the program holds none of its streams).
TEST(ShellHooksTest, EachHookReturnsWhileTheProgramWaits) {
    const bool python = HavePythonModule("Nautilus", "4.0") && HavePythonModule("Thunarx", "3.0");
    THooksSandbox box;
    std::string out;
    ASSERT_EQ(box.Kvzip("-register", &out), 0) << out;
    ASSERT_TRUE(WaitFor([&] { return !THooksSandbox::RegisteredLibrary().empty(); }));
    const std::string record = box.Path("asking.txt");
    const fs::path main = box.Temp().WriteFile(
        "asking/kvzip", "#!/bin/sh\n{ date +%s.%N; echo $$; } > '" + record + ".tmp'\nmv '" + record +
                            ".tmp' '" + record + "'\necho 'Replace it? [y/N]'\nread answer\nsleep 30\n");
    chmod(main.c_str(), 0755);
    test::TShellSandbox::Key(HKEY_CURRENT_USER, "General").WriteString("DirectoryEZ", main.string());
    const std::string file = box.Temp().WriteFile("docs/a b.txt", "text").string();
    const std::string caption = "Compress To \"a b.zip\"";
    const std::string driver = kScripts + "/drive-extension.py";

    const struct {
        const char* hook;
        bool needsPython;
        std::vector<std::string> argv;
        std::vector<std::string> env;
    } hooks[] = {
        {"nautilus",
         true,
         {"/usr/bin/python3", driver, "nautilus", box.NautilusHook(), "--activate", caption, "--", file},
         {}},
        {"thunar",
         true,
         {"/usr/bin/python3", driver, "thunar", box.ThunarHook(), "--activate", caption, "--", file},
         {}},
        {"service menu",
         false,
         {box.Program() + "/kvzshellhost", "pick", "--", file},
         {"KVZSHELLHOST_PICK=" + caption}},
    };
    for (const auto& h : hooks) {
        SCOPED_TRACE(h.hook);
        if (h.needsPython && !python) continue;
        fs::remove(record);
        ASSERT_EQ(box.Run(h.argv, &out, h.env, box.Path("docs")), 0) << out;
        const double returned =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        ASSERT_TRUE(WaitFor([&] { return fs::exists(record); }));
        std::istringstream started(test::ReadWholeFile(record));
        double at = 0;
        pid_t pid = 0;
        started >> at >> pid;
        ASSERT_GT(pid, 0);
        EXPECT_LT(returned - at, 1.0);
        EXPECT_EQ(kill(pid, 0), 0) << "the program no longer waits";
        // The program runs in a session of its own: its group goes with it.
        kill(-pid, SIGKILL);
    }
}

} // namespace
} // namespace kv
