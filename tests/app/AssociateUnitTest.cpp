#include "app/AssociateForm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "app/Utils.h"
#include "platform/Registry.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/MainWindowFixture.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// The default value of a classes key as written to the machine's classes; nullopt when the
// key is missing.
std::optional<std::string> ClassDefault(const std::string& key) {
    TRegistry reg(KEY_READ);
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    if (!reg.OpenKeyReadOnly("\\SOFTWARE\\Classes\\" + key)) return std::nullopt;
    return reg.ReadString("");
}

bool KeyExists(HKEY root, const std::string& key) {
    TRegistry reg(KEY_READ);
    reg.SetRootKey(root);
    return reg.KeyExists("\\" + key);
}

std::string Flags(const std::string& head) {
    return SanitizeAssociateFlags(head);
}

TEST(AssociateUnitTest, TheTableHoldsEveryRowInOrder) {
    const auto& t = aarchive();
    EXPECT_EQ(t[0].ext, ".zip");
    EXPECT_EQ(t[60].ext, ".img");
    EXPECT_EQ(t[57].ext, ".psf2");
    EXPECT_EQ(t[57].parent, 1);
    EXPECT_EQ(t[12].info, "EAR/WAR");
    EXPECT_EQ(t[13].info, "WAR");
    // The generic extensions are a group of their own.
    EXPECT_EQ(t[59].parent, kGenericImageGroup);
    EXPECT_EQ(t[60].parent, kGenericImageGroup);
    EXPECT_EQ(t[6].parent, 6);
    for (const taarchive& a : t) {
        EXPECT_TRUE(a.parent >= 1 && a.parent <= kGenericImageGroup) << a.ext;
        EXPECT_EQ(a.ext[0], '.');
    }
}

// Only the icon files of the .zip and .gz rows exist: the group's first row with an icon
// names the ProgID, a group without icons falls back to the default; the split volumes point
// at the .zip row's ProgID, which is written.
TEST(AssociateUnitTest, ProgIdsFollowTheIconFilesAndTheVolumesFollowTheZipRow) {
    test::TAppSandbox box;
    box.Temp().WriteFile("program/ICONS/KVZzip10.ICO", "i");
    box.Temp().WriteFile("program/ICONS/KVZgz10.ICO", "i");
    AssociateArchives(std::string(61, '1'));
    const std::pair<const char*, const char*> expected[] = {
        {".zip", "KVPzip"}, {".zipx", "KVPzip"},       {".psf2", "KVPzip"}, {".gz", "KVPgz"},
        {".tgz", "KVPgz"},  {".rar", "KVPZipDefault"}, {".z01", "KVPzip"},  {".z99", "KVPzip"}};
    for (const auto& [ext, progid] : expected) {
        EXPECT_EQ(ClassDefault(ext).value_or("<missing>"), progid) << ext;
        EXPECT_TRUE(ClassDefault(std::string(progid) + "\\Shell\\Open\\command")) << progid;
    }
    EXPECT_EQ(ClassDefault(".tgz\\OpenWithProgids").value_or(""), "KVPgz");
    EXPECT_EQ(ClassDefault("KVPgz\\DefaultIcon").value_or(""), box.ProgramDir() + "/ICONS/KVZgz10.ICO");
    EXPECT_EQ(ClassDefault("KVPzip\\Shell\\Open\\command").value_or(""),
              "\"" + box.ProgramDir() + "/kvzip\" \"%1\"");
    // The last row that fell back gives the default ProgID its description.
    EXPECT_EQ(ClassDefault("KVPZipDefault").value_or(""), "Kavelin ISO file");

    // Without any icon the volumes still name a ProgID that exists.
    test::TAppSandbox bare;
    AssociateArchives(std::string(61, '1'));
    EXPECT_EQ(ClassDefault(".z01").value_or(""), "KVPZipDefault");
    EXPECT_TRUE(ClassDefault("KVPZipDefault\\Shell\\Open\\command"));
}

// Flag 1 "0" empties the ZIP rows and the volumes but still writes their ProgID; uninstall
// empties every extension key, keeps it, and removes the ProgIDs and the program's
// registration.
TEST(AssociateUnitTest, UnflaggedGroupsAreEmptiedAndUninstallRemovesWhatWasWritten) {
    test::TAppSandbox box;
    box.Temp().WriteFile("program/ICONS/KVZzip10.ICO", "i");
    AssociateArchives(Flags("0"));
    for (const char* ext : {".zip", ".zipx", ".psf2", ".z01", ".z50", ".z99"})
        EXPECT_EQ(ClassDefault(ext).value_or("<missing>"), "") << ext;
    EXPECT_EQ(ClassDefault(".7z").value_or(""), "KVPZipDefault");
    EXPECT_TRUE(ClassDefault("KVPzip"));
    TRegistry reg(KEY_READ);
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software\\Kavelin\\Kavelin ZIP Pro\\Capabilities\\FileAssociations"));
    EXPECT_EQ(reg.ReadString(".7z"), "KVPZipDefault");
    EXPECT_EQ(reg.ReadString(".zip"), "");
    ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software\\RegisteredApplications"));
    EXPECT_EQ(reg.ReadString("KavelinZip"), "Software\\Kavelin\\Kavelin ZIP Pro\\Capabilities");
    reg.SetRootKey(HKEY_CURRENT_USER);
    ASSERT_TRUE(
        reg.OpenKeyReadOnly("\\Software\\Microsoft\\Windows\\Roaming\\OpenWith\\FileExts\\.7z\\UserChoice"));
    EXPECT_EQ(reg.ReadString("ProgID"), "KVPZipDefault");

    UnassociateArchives();
    for (const char* ext : {".zip", ".7z", ".tgz", ".z01", ".img"})
        EXPECT_EQ(ClassDefault(ext).value_or("<missing>"), "") << ext;
    for (const char* ext : {".zip", ".7z", ".img"})
        EXPECT_EQ(ClassDefault(std::string(ext) + "\\OpenWithProgids").value_or("<missing>"), "") << ext;
    EXPECT_FALSE(ClassDefault("KVPzip"));
    EXPECT_FALSE(ClassDefault("KVPZipDefault"));
    EXPECT_FALSE(
        KeyExists(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\KVZIP.EXE"));
    reg.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software\\RegisteredApplications"));
    EXPECT_FALSE(reg.ValueExists("KavelinZip"));
}

// The program becomes the first handler of the wanted types; other lines keep their bytes;
// taking the types away gives the original text back.
TEST(AssociateUnitTest, MimeAppsEditsTouchOnlyTheProgramsLines) {
    const std::string original = "# mine\n"
                                 "[Default Applications]\n"
                                 "text/plain=gedit.desktop\n"
                                 "application/x-7z-compressed = other.desktop;\n"
                                 "\n"
                                 "[Added Associations]\n"
                                 "image/png=eog.desktop;\n"
                                 "\n"
                                 "[Removed Associations]\n"
                                 "application/x-tar=kvzip.desktop;\n";
    const std::string edited = EditMimeApps(original, {"application/x-7z-compressed", "application/x-tar"});
    EXPECT_EQ(edited, "# mine\n"
                      "[Default Applications]\n"
                      "text/plain=gedit.desktop\n"
                      "application/x-7z-compressed=kvzip.desktop;other.desktop;\n"
                      "application/x-tar=kvzip.desktop;\n"
                      "\n"
                      "[Added Associations]\n"
                      "image/png=eog.desktop;\n"
                      "application/x-7z-compressed=kvzip.desktop;\n"
                      "application/x-tar=kvzip.desktop;\n"
                      "\n"
                      "[Removed Associations]\n"
                      "application/x-tar=kvzip.desktop;\n");
    EXPECT_EQ(EditMimeApps(edited, {"application/x-7z-compressed", "application/x-tar"}), edited);
    const std::string back = EditMimeApps(edited, {});
    EXPECT_EQ(back, "# mine\n"
                    "[Default Applications]\n"
                    "text/plain=gedit.desktop\n"
                    "application/x-7z-compressed=other.desktop;\n"
                    "\n"
                    "[Added Associations]\n"
                    "image/png=eog.desktop;\n"
                    "\n"
                    "[Removed Associations]\n"
                    "application/x-tar=kvzip.desktop;\n");
    EXPECT_EQ(EditMimeApps("", {"application/zip"}),
              "[Default Applications]\napplication/zip=kvzip.desktop;\n\n"
              "[Added Associations]\napplication/zip=kvzip.desktop;\n");
}

TEST(AssociateUnitTest, TypesComeFromTheDesktopsDatabase) {
    if (SystemMimeTypeOf(".7z").empty()) GTEST_SKIP() << "no shared MIME database";
    EXPECT_EQ(SystemMimeTypeOf(".7z"), "application/x-7z-compressed");
    EXPECT_EQ(SystemMimeTypeOf(".zipx"), "application/zip");
    // A disk image, not the hardware-description source sharing its extension.
    EXPECT_EQ(SystemMimeTypeOf(".vhd"), "application/x-vhd-disk");
    EXPECT_EQ(AssociatedMimeTypeOf(".bh"), "application/x-kvzip-bh");
}

// The real program, started with private folders and no display, as the options page starts it.
TEST(AssociateUnitTest, TheProgramAssociatesAndUninstallsForTheDesktop) {
    test::TTempFolder temp;
    const std::string config = temp.Str() + "/config", data = temp.Str() + "/data";
    const std::string mimeapps = "[Default Applications]\ntext/plain=gedit.desktop\n"
                                 "application/x-7z-compressed=other.desktop;\n\n[Added Associations]\n"
                                 "image/png=eog.desktop;\n";
    temp.WriteFile("config/mimeapps.list", mimeapps);
    temp.WriteFile("data/applications/foreign.desktop",
                   "[Desktop Entry]\nType=Application\nName=F\nExec=f\n");
    const std::vector<std::string> env = {"env",
                                          "-u",
                                          "DISPLAY",
                                          "-u",
                                          "WAYLAND_DISPLAY",
                                          "HOME=" + temp.Str() + "/home",
                                          "XDG_CONFIG_HOME=" + config,
                                          "XDG_DATA_HOME=" + data,
                                          "KVZIP_REGISTRY_DIR=" + temp.Str() + "/registry"};
    auto run = [&](std::vector<std::string> args, std::string* out = nullptr) {
        std::vector<std::string> argv = env;
        argv.insert(argv.end(), args.begin(), args.end());
        return test::RunTool(argv, out);
    };
    const std::string kvzip = std::string(KV_BUILD_PROGRAM_DIR) + "/kvzip";
    ASSERT_EQ(run({kvzip, "-associate", "0" + std::string(41, '1')}), 0);

    const fs::path desktop = fs::path(data) / "applications/kvzip.desktop";
    ASSERT_TRUE(fs::exists(desktop));
    const std::string entry = test::ReadWholeFile(desktop);
    // A path that needs no quotes has none (xdg-open's generic mode runs the first word as is).
    EXPECT_NE(entry.find("\nExec=" + kvzip + " %f\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("application/x-7z-compressed;"), std::string::npos);
    EXPECT_EQ(entry.find("application/zip;"), std::string::npos);
    if (access("/usr/bin/desktop-file-validate", X_OK) == 0) {
        std::string out;
        EXPECT_EQ(test::RunTool({"desktop-file-validate", desktop.string()}, &out), 0) << out;
        EXPECT_EQ(out, "");
    }
    std::string out;
    ASSERT_EQ(run({"xdg-mime", "query", "default", "application/x-7z-compressed"}, &out), 0);
    EXPECT_EQ(out, "kvzip.desktop\n");
    out.clear();
    run({"xdg-mime", "query", "default", "application/zip"}, &out);
    EXPECT_EQ(out.find("kvzip"), std::string::npos);
    if (access("/usr/bin/mimetype", X_OK) == 0) {
        temp.WriteFile("x.bh", "");
        out.clear();
        EXPECT_EQ(run({"xdg-mime", "query", "filetype", temp.Str() + "/x.bh"}, &out), 0);
        EXPECT_EQ(out, "application/x-kvzip-bh\n");
    }

    ASSERT_EQ(run({kvzip, "-uninstall"}), 0);
    EXPECT_EQ(test::ReadWholeFile(fs::path(config) / "mimeapps.list"), mimeapps);
    EXPECT_FALSE(fs::exists(desktop));
    EXPECT_FALSE(fs::exists(fs::path(data) / "mime/packages/kvzip.xml"));
    EXPECT_TRUE(fs::exists(fs::path(data) / "applications/foreign.desktop"));
    out.clear();
    run({"xdg-mime", "query", "default", "application/x-7z-compressed"}, &out);
    EXPECT_EQ(out.find("kvzip"), std::string::npos);
}

// The files and folders under Root with their contents, one line each, for comparing a
// profile before and after.
std::string TreeOf(const fs::path& root) {
    std::set<std::string> lines;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string line = fs::relative(e.path(), root).string();
        line += e.is_directory() ? "/" : " " + test::ReadWholeFile(e.path());
        lines.insert(line);
    }
    std::string out;
    for (const std::string& line : lines)
        out += line + "\n";
    return out;
}

// A fresh profile (only a home, the desktop's folders not made yet): "-associate" with the
// flags a fresh profile's options hold, and with none, claims the archive types but not the
// generic extensions .bin and .img; a text that stops early leaves the groups after it as they
// are; "-uninstall" then leaves the home as it was, folders included. Plain xdg-open, with no
// desktop recognised, starts the program for a ZIP file.
TEST(AssociateUnitTest, AFreshProfileGetsTheArchivesOnlyAndUninstallLeavesItAsItWas) {
    test::TAppSandbox box;
    const test::TTempFolder& temp = box.Temp();
    const std::string home = temp.Str() + "/home";
    fs::create_directories(home + "/Documents");
    const std::string before = TreeOf(home);
    // The program folder is a stand-in: "kvzip" there records how it was started.
    const std::string program = box.ProgramDir();
    const std::string record = temp.Str() + "/record.txt";
    const fs::path stub =
        temp.WriteFile("program/kvzip", "#!/bin/sh\nprintf '[%s]\\n' \"$@\" > '" + record + ".tmp'\nmv '" +
                                            record + ".tmp' '" + record + "'\n");
    fs::permissions(stub, fs::perms::owner_all);
    const std::vector<std::string> env = {"env",
                                          "-u",
                                          "DISPLAY",
                                          "-u",
                                          "WAYLAND_DISPLAY",
                                          "-u",
                                          "XDG_CONFIG_HOME",
                                          "-u",
                                          "XDG_DATA_HOME",
                                          "-u",
                                          "XDG_CURRENT_DESKTOP",
                                          "-u",
                                          "DESKTOP_SESSION",
                                          "-u",
                                          "KDE_FULL_SESSION",
                                          "-u",
                                          "GNOME_DESKTOP_SESSION_ID",
                                          "HOME=" + home,
                                          "KVZIP_REGISTRY_DIR=" + temp.Str() + "/registry",
                                          "KVZIP_PROGRAM_DIR=" + program};
    auto run = [&](std::vector<std::string> args, std::string* out = nullptr) {
        std::vector<std::string> argv = env;
        argv.insert(argv.end(), args.begin(), args.end());
        return test::RunTool(argv, out);
    };
    const std::string kvzip = std::string(KV_BUILD_PROGRAM_DIR) + "/kvzip";
    const std::string desktop = home + "/.local/share/applications/kvzip.desktop";
    const std::string package = home + "/.local/share/mime/packages/kvzip.xml";
    const std::string mimeapps = home + "/.config/mimeapps.list";
    auto claims = [&](const std::string& text) {
        const std::string all =
            test::ReadWholeFile(desktop) + test::ReadWholeFile(package) + test::ReadWholeFile(mimeapps);
        return all.find(text) != std::string::npos;
    };
    auto extensionDefault = [](const std::string& ext) {
        TRegistry reg(KEY_READ);
        reg.SetRootKey(HKEY_CLASSES_ROOT);
        return reg.OpenKeyReadOnly("\\" + ext) ? reg.ReadString("") : std::string();
    };

    const struct {
        const char* name;
        std::vector<std::string> args;
    } runs[] = {{"no flags", {kvzip, "-associate"}},
                {"a fresh profile's flags", {kvzip, "-associate", PadStoredAssociateFlags("")}}};
    for (const auto& r : runs) {
        SCOPED_TRACE(r.name);
        std::string out;
        ASSERT_EQ(run(r.args, &out), 0) << out;
        EXPECT_TRUE(claims("application/zip;"));
        EXPECT_TRUE(claims("application/x-7z-compressed;"));
        EXPECT_FALSE(claims("x-kvzip-bin")) << test::ReadWholeFile(package);
        EXPECT_FALSE(claims("application/x-raw-disk-image"));
        EXPECT_EQ(extensionDefault(".bin"), "");
        EXPECT_EQ(extensionDefault(".img"), "");
        EXPECT_EQ(extensionDefault(".iso").rfind("KV", 0), 0u);
        if (access("/usr/bin/desktop-file-validate", X_OK) == 0) {
            EXPECT_EQ(test::RunTool({"desktop-file-validate", desktop}, &out), 0) << out;
            EXPECT_EQ(out, "");
        }
    }

    // One group named: the others stay associated. The generic group asked for by name is
    // claimed.
    ASSERT_EQ(run({kvzip, "-associate", "0"}), 0);
    EXPECT_FALSE(claims("application/zip;"));
    EXPECT_TRUE(claims("application/x-7z-compressed;"));
    EXPECT_EQ(extensionDefault(".zip"), "");
    ASSERT_EQ(run({kvzip, "-associate", std::string(kGenericImageGroup, '1')}), 0);
    EXPECT_TRUE(claims("x-kvzip-bin"));
    EXPECT_EQ(extensionDefault(".bin").rfind("KV", 0), 0u);
    ASSERT_EQ(run({kvzip, "-associate", PadStoredAssociateFlags("")}), 0);
    EXPECT_FALSE(claims("x-kvzip-bin"));

    // xdg-open on its own (no desktop recognised) finds the program through the entry.
    if (access("/usr/bin/xdg-open", X_OK) == 0 && access("/usr/bin/file", X_OK) == 0) {
        const std::string zip = home + "/Documents/x.zip";
        ASSERT_EQ(test::RunTool({"zip", "-qj", zip, stub.string()}), 0);
        std::string out;
        EXPECT_EQ(run({"env", "DISPLAY=:404", "xdg-open", zip}, &out), 0) << out;
        for (int i = 0; i < 250 && !fs::exists(record); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(test::ReadWholeFile(record), "[" + zip + "]\n");
        fs::remove(zip);
    }

    ASSERT_EQ(run({kvzip, "-uninstall"}), 0);
    EXPECT_EQ(TreeOf(home), before);
}

// A registry store that cannot be written is an error, not a quiet success.
TEST(AssociateUnitTest, AnUnwritableRegistryFailsTheSwitch) {
    test::TTempFolder temp;
    temp.WriteFile("file", "");
    std::string err;
    const int rc =
        test::RunTool({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "HOME=" + temp.Str(),
                       "XDG_CONFIG_HOME=" + temp.Str() + "/c", "XDG_DATA_HOME=" + temp.Str() + "/d",
                       "KVZIP_REGISTRY_DIR=" + temp.Str() + "/file/registry",
                       std::string(KV_BUILD_PROGRAM_DIR) + "/kvzip", "-associate", "1"});
    EXPECT_EQ(rc, 1);
    EXPECT_FALSE(fs::exists(temp.Path() / "d/applications/kvzip.desktop"));
}

// ---- the check ---------------------------------------------------------------------------

void Answer(QDialog& d, const char* button, bool never) {
    d.findChild<QCheckBox*>("CNeverDisplay")->setChecked(never);
    d.findChild<QPushButton*>(button)->click();
}

TEST(AssociateUnitTest, TheCheckAsksOnlyAboutFlaggedGroupsThatLostThePrograms) {
    test::TAppSandbox box;
    TAppState& app = App();
    app.askassociate = 1;
    app.assoc = 1;

    // Nothing flagged: nothing shown, nothing started, although nothing is associated.
    app.aarchives = std::string(61, '0');
    CheckAssociations(nullptr);
    EXPECT_TRUE(box.seams.dialogs.empty());
    EXPECT_TRUE(box.seams.started.empty());

    // Associated: no mismatch.
    app.aarchives = std::string(61, '1');
    AssociateArchives(app.aarchives);
    EXPECT_FALSE(AssociationMismatch(app.aarchives));
    CheckAssociations(nullptr);
    EXPECT_TRUE(box.seams.dialogs.empty());

    // Another program's ProgID on a flagged extension is a mismatch; on an unflagged one not.
    {
        TRegistry reg;
        reg.SetRootKey(HKEY_CLASSES_ROOT);
        ASSERT_TRUE(reg.OpenKey("\\.7z", true));
        reg.WriteString("", "Other.7z");
    }
    EXPECT_TRUE(AssociationMismatch(app.aarchives));
    std::string no7z = app.aarchives;
    no7z[6] = '0';
    EXPECT_FALSE(AssociationMismatch(no7z));

    // No with "never": both options 0, nothing started.
    box.seams.dialogs.clear();
    box.seams.dialogScript = [](QDialog& d) { Answer(d, "NoButt", true); };
    CheckAssociations(nullptr);
    EXPECT_EQ(box.seams.dialogs, std::vector<QString>{"AssociateForm"});
    EXPECT_EQ(app.assoc, 0);
    EXPECT_EQ(app.askassociate, 0);
    EXPECT_TRUE(box.seams.started.empty());

    // Yes starts the program with the flags, not waited.
    app.askassociate = 1;
    app.aarchives = "1x" + std::string(59, '1');
    box.seams.dialogScript = [](QDialog& d) { Answer(d, "YesButt", false); };
    CheckAssociations(nullptr);
    EXPECT_EQ(app.assoc, 1);
    EXPECT_EQ(app.askassociate, 1);
    ASSERT_EQ(box.seams.started.size(), 1u);
    EXPECT_EQ(box.seams.started[0].program, box.ProgramDir() + "/kvzip");
    EXPECT_EQ(box.seams.started[0].args,
              (std::vector<std::string>{"-associate", "10" + std::string(59, '1')}));
    EXPECT_FALSE(box.seams.started[0].wait);

    // "Never" after Yes: re-associates silently.
    app.askassociate = 0;
    box.seams.dialogs.clear();
    CheckAssociations(nullptr);
    EXPECT_TRUE(box.seams.dialogs.empty());
    EXPECT_EQ(box.seams.started.size(), 2u);
}

// A desktop default of another program for a flagged type is a mismatch too.
TEST(AssociateUnitTest, AForeignDesktopDefaultIsAMismatch) {
    test::TAppSandbox box;
    const std::string flags(61, '1');
    AssociateArchives(flags);
    ASSERT_FALSE(AssociationMismatch(flags));
    const fs::path list = box.Temp().Path() / "config/mimeapps.list";
    std::string text = test::ReadWholeFile(list);
    const std::string ours = "application/x-7z-compressed=kvzip.desktop;";
    const std::size_t at = text.find(ours);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, ours.size(), "application/x-7z-compressed=other.desktop;kvzip.desktop;");
    box.Temp().WriteFile("config/mimeapps.list", text);
    EXPECT_TRUE(AssociationMismatch(flags));
}

class AssociateFormTest : public test::MainWindowTest {};

TEST_F(AssociateFormTest, Screenshot) {
    TAssociateForm form(fMain.get());
    form.show();
    EXPECT_TRUE(form.findChild<QLabel*>("AssociateInfo")
                    ->text()
                    .startsWith("To open archives with Kavelin ZIP from your file manager"));
    EXPECT_FALSE(form.CheckBox1->isVisible());
    EXPECT_TRUE(form.YesButt->isDefault());
    EXPECT_EQ(form.windowTitle(), "Kavelin ZIP");
    Screenshot(form, "TAssociateForm");
    // Esc answers No.
    App().assoc = 1;
    form.reject();
    EXPECT_EQ(App().assoc, 0);
}

} // namespace
} // namespace kv
