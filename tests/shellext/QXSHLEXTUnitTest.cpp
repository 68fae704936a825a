/*
 * Runs the context menu handler inside the test process and checks which menu a selection gets,
 * which program an entry starts and which list file goes with it. BuildMenu passes a TSelection to
 * Initialize, lets QueryContextMenu fill a popup and returns that as text; OffsetOf turns a
 * caption in the text into a command offset, and Invoke runs it on the same handler. Nothing is
 * really started: the hook set by TMenuSandbox records the start and returns a chosen result.
 * Initialize, QueryContextMenu and InvokeCommand have to be called in that order on one handler,
 * which must outlive the menu text taken from it.
 */
#include "shellext/QXSHLEXTUnit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>

#include "formats/nbkFormatView.h"
#include "platform/Menus.h"
#include "shellext/ClassifyShellItem.h"
#include "shellext/FProc.h"
#include "tests/shellext/ShellextTestSupport.h"

namespace kv::shellext {
namespace {

namespace fs = std::filesystem;

// A selection as a file manager hands it over.
class TSelection final : public IDataObject {
public:
    // Takes UTF-8 paths; the other constructor takes raw UTF-16, so that a test can pass text with
    // no valid UTF-8 form.
    explicit TSelection(const std::vector<std::string>& items) {
        for (const std::string& item : items)
            fPaths.push_back(Utf8ToUtf16(item));
    }
    explicit TSelection(std::vector<std::u16string> paths) : fPaths(std::move(paths)) {}
    HRESULT QueryInterface(const IID&, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Constant counts, because the object lives on the stack and must not delete itself. A handler
    // that kept the pointer after Initialize would be left with a dead object.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    // Each call makes a new drop list. With pUnkForRelease null, the receiver owns the memory and
    // frees it, as ReleaseStgMedium does.
    HRESULT GetData(FORMATETC* format, STGMEDIUM* medium) override {
        if (format->cfFormat != CF_HDROP) return DV_E_FORMATETC;
        medium->tymed = TYMED_HGLOBAL;
        medium->pUnkForRelease = nullptr;
        medium->hGlobal = MakeHDrop(fPaths);
        return S_OK;
    }
    HRESULT QueryGetData(FORMATETC*) override { return S_OK; }

private:
    std::vector<std::u16string> fPaths;
};

// The sandbox of a menu test: registry, per-user folder, English texts, recorded starts.
class TMenuSandbox : public test::TShellSandbox {
public:
    // Both variables are set before LibraryStart runs in the body. Temp() can be used here because
    // the base class is built first.
    TMenuSandbox() : fRuntime("XDG_RUNTIME_DIR", Temp().Str() + "/run"), fLocale("LC_ALL", std::string("C")) {
        fs::create_directory(Temp().Path() / "run");
        // Mode 0700, which the XDG specification requires of the runtime folder.
        fs::permissions(Temp().Path() / "run", fs::perms::owner_all);
        LibraryStart();
        // The hook holds a pointer to this sandbox and is shared by the whole process, so the
        // destructor has to take it out again.
        SetShellStartHook([this](const TShellStart& s) {
            starts.push_back(s);
            return startResult;
        });
    }
    // Clears the hook and does not put back an earlier one: once a nested sandbox has ended, the
    // outer one records no more starts.
    ~TMenuSandbox() { SetShellStartHook(nullptr); }

    // The handler puts its list files in a kvzip folder below XDG_RUNTIME_DIR, which the
    // constructor points to "run".
    std::string ListPath(const std::string& name) const { return Path("run/kvzip/" + name); }
    // A main program and the sibling tools beside it, named in the user's hive.
    std::string InstallPrograms(bool withEncryptionTool = true) { return InstallTools(withEncryptionTool); }

    std::vector<TShellStart> starts;
    // What the hook reports to the handler: 0 for a successful start, otherwise an errno value
    // such as ENOENT.
    int startResult = 0;

private:
    test::TEnvVar fRuntime;
    test::TEnvVar fLocale;
};

// Both results begin as E_FAIL, so a call that was not made cannot pass for a success.
struct TBuilt {
    HRESULT init = E_FAIL;
    HRESULT query = E_FAIL;
    std::string dump;
};

// The handler stays with the caller and can still be invoked afterwards, although the selection
// and the menu are gone by then. It therefore has to keep its own copy of the paths and commands.
TBuilt BuildMenu(TContextMenu& handler, const std::vector<std::string>& items) {
    TBuilt built;
    TSelection selection(items);
    built.init = handler.Initialize(nullptr, &selection, nullptr);
    HMENU menu = CreatePopupMenu();
    // The host's id 9000 lies outside the range 100 to 1000 given to the handler, so the two
    // cannot clash. The handler inserts at position 1, below this entry.
    InsertMenuW(menu, 0, MF_BYPOSITION, 9000, u"Host entry");
    // The first id is 100, so an entry's offset is its id minus 100; OffsetOf and the expected
    // texts count on that number.
    built.query = handler.QueryContextMenu(menu, 1, 100, 1000, 0);
    built.dump = DumpMenu(menu);
    DestroyMenu(menu);
    return built;
}

// For tests that need only the text. Handlers come from new but are given up with Release, never
// with delete.
TBuilt BuildMenu(const std::vector<std::string>& items) {
    TContextMenu* handler = new TContextMenu();
    TBuilt built = BuildMenu(*handler, items);
    handler->Release();
    return built;
}

// The offset of the entry with Caption in Handler's last menu (searched in the dump).
int OffsetOf(const std::string& dump, const std::string& caption) {
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);) {
        // For "  item 106 Compress..." start is 2, the number begins at 7 and the next space is at
        // 10, so three characters are read and 106 - 100 gives 6.
        const std::size_t start = line.find_first_not_of(' ');
        // Popups and separators carry no id and are passed over, so the caption of a popup gives
        // -1.
        if (line.compare(start, 5, "item ") != 0) continue;
        const std::size_t space = line.find(' ', start + 5);
        std::string text = line.substr(space + 1);
        // The mark is nine characters long with its leading space. Only the bare caption is
        // compared, and it must match in full.
        if (text.ends_with(" [bitmap]")) text.resize(text.size() - 9);
        if (text == caption) return std::stoi(line.substr(start + 5, space - start - 5)) - 100;
    }
    return -1;
}

HRESULT Invoke(TContextMenu& handler, int offset) {
    CMINVOKECOMMANDINFO info{};
    info.cbSize = sizeof info;
    // The verb field holds either a text pointer or a small number. This packs the offset as such
    // a number; it is the offset from the first id, not the menu id itself.
    info.lpVerb = MAKEINTRESOURCE(static_cast<UINT>(offset));
    info.nShow = 1;
    return handler.InvokeCommand(&info);
}

// The ids do not follow the position on screen: the entries at the top carry 103 to 105, while 100
// to 102 stand in the submenu below. Moving an entry in or out of the submenu thus leaves its id
// alone. A doubled ampersand stands for a literal one, a single one marks the access key.
constexpr const char* kReportMenu = R"(item 9000 Host entry
separator
item 103 Compress To "report.&zip" [bitmap]
item 104 Compress && E-Ma&il "report.&zip" [bitmap]
item 105 Compress To "report.&7z" [bitmap]
popup Co&mpress To... [bitmap]
  item 109 &Compress With Options... [bitmap]
  separator
popup &Kavelin ZIP [bitmap]
  item 100 Open with &Kavelin ZIP [bitmap]
  item 101 &Encrypt [bitmap]
  item 102 Compress && Email With Options... [bitmap]
  item 106 Compress To "report.&tar.gz" [bitmap]
  item 107 Compress To "report.&tar.bz2" [bitmap]
  popup Send to Cloud [bitmap]
    separator
    item 108 Configure Clouds... [bitmap]
  item 110 B&atch-Zip... [bitmap]
  popup Add to Backup &Script... [bitmap]
    item 111 &New... [bitmap]
    separator
separator
)";

TEST(QXSHLEXTUnitTest, MenusOfTypicalSelections) {
    TMenuSandbox box;
    box.InstallPrograms();
    box.Temp().WriteFile("docs/report.txt", "text");
    box.Temp().WriteFile("docs/a&b.txt", "text");
    fs::create_directory(box.Temp().Path() / "Photos.2014");
    ASSERT_EQ(test::RunTool({"zip", "-q", box.Path("docs/one.zip"), box.Path("docs/report.txt")}), 0);
    // The same ZIP bytes under a second archive extension.
    fs::copy_file(box.Path("docs/one.zip"), box.Path("docs/two.7z"));
    {
        // A program with a ZIP appended. The directory of a ZIP is found from the end of the file,
        // so the program in front does not hide it.
        std::ofstream sfx(box.Path("docs/setup.exe"), std::ios::binary);
        sfx << test::ReadWholeFile("/bin/true") << test::ReadWholeFile(box.Path("docs/one.zip"));
    }

    TBuilt report = BuildMenu({box.Path("docs/report.txt")});
    // The ids run from 100 to 111, so the highest offset is 11 and the handler reports 11 + 1 =
    // 12, which tells the host where its next free id is.
    EXPECT_EQ(report.query, MAKE_HRESULT_SUCCESS(12));
    EXPECT_EQ(report.dump, kReportMenu);
    // Reading the registry made no key.
    EXPECT_FALSE(TRegistry().KeyExists("\\Software\\Kavelin\\Kavelin ZIP Pro\\Files"));

    struct TCase {
        const char* name;
        std::vector<std::string> items;
        std::vector<std::string> present; // dump lines that must be there
        std::vector<std::string> absent;  // texts that must not
    };
    // Without "Open with" the later ids move down by one: the ZIP entry is 102 for a folder or
    // several files, but 103 for the single file above. A folder keeps what follows its dot, as in
    // "Photos.2014.zip"; several files take the name of their folder, or of the first file when
    // they lie in the root.
    const TCase cases[] = {
        {"a folder",
         {box.Path("Photos.2014")},
         {"item 102 Compress To \"Photos.2014.&zip\" [bitmap]"},
         {"Open with"}},
        {"files in a folder",
         {box.Path("docs/report.txt"), box.Path("docs/a&b.txt")},
         {"item 102 Compress To \"docs.&zip\" [bitmap]"},
         {"Open with"}},
        {"an ampersand in the name", {box.Path("docs/a&b.txt")}, {"Compress To \"a&&b.&zip\""}, {}},
        {"files directly in the root",
         {"/notes.final.txt", "/other.txt"},
         {"Compress To \"notes.final.&zip\""},
         {"Open with"}},
        {"the root",
         {"/"},
         {"popup &Kavelin ZIP [bitmap]\n  item 100 &Encrypt [bitmap]\n  item 101 Compress && Email With "
          "Options..."
          " [bitmap]\nseparator\n"},
         {"Compress To", "Cloud", "Backup", "Batch"}},
        {"two archives",
         {box.Path("docs/one.zip"), box.Path("docs/two.7z")},
         {"popup Extract &To [bitmap]\n  item 101 Extract &To... [bitmap]\n  separator\n",
          "item 102 Extract H&ere [bitmap]", "item 103 Extr&act To filename/ [bitmap]"},
         {"Open with", "Compress To \""}},
        {"a self-extractor alone",
         {box.Path("docs/setup.exe")},
         {"Open with &Kavelin ZIP", "Extr&act To setup/"},
         {}},
        {"an archive and a text",
         {box.Path("docs/one.zip"), box.Path("docs/report.txt")},
         {"Compress To \"docs.&zip\""},
         {}},
    };
    // Lines are searched as substrings, so a case names only what sets it apart. The whole dump is
    // printed on failure.
    for (const TCase& c : cases) {
        const TBuilt built = BuildMenu(c.items);
        EXPECT_EQ(built.init, S_OK) << c.name;
        for (const std::string& line : c.present)
            EXPECT_NE(built.dump.find(line), std::string::npos) << c.name << "\n" << built.dump;
        for (const std::string& text : c.absent)
            EXPECT_EQ(built.dump.find(text), std::string::npos) << c.name << "\n" << built.dump;
    }
}

// Every format row, under each of its extensions: the menu offers extraction exactly for what the
// program extracts, and a drop adds exactly to the archives the command line adds to.
TEST(QXSHLEXTUnitTest, MenusFollowEveryFormatRow) {
    TMenuSandbox box;
    box.InstallPrograms();
    int files = 0;
    for (const TFormatView& row : FormatViews()) {
        for (std::size_t e = 0; e < row.ExtensionCount(); ++e) {
            const std::string ext(row.Extensions[e]);
            SCOPED_TRACE(std::string(row.Name) + " " + ext);
            // The counter gives each file its own name, even when two rows share an extension.
            const std::string file = box.Path("f" + std::to_string(++files) + ext);
            // The content is no valid archive, so whatever is recognized here is recognized by the
            // extension.
            box.Temp().WriteFile(fs::path(file).filename().string(), "data");
            const int kind = ClassifyShellItem(file);
            // Writable takes two things: the format can add, and the command line has a switch for
            // this extension. A format that can add but has no switch must not be offered as a
            // drop target.
            EXPECT_EQ(kind == sicWritable, row.Can(faAdd) && !AddSwitchOf(ext).empty());
            // Relies on the order of the enum: sicReadOnly and the kinds above it are the ones
            // that can be extracted.
            EXPECT_EQ(kind >= sicReadOnly, row.Can(faExtract));
            const TBuilt built = BuildMenu({file});
            EXPECT_EQ(built.dump.find("Extract H&ere") != std::string::npos, row.Can(faExtract))
                << built.dump;
            // For a single file the two groups exclude each other: it gets either the extraction
            // entries or the ones that compress it.
            EXPECT_EQ(built.dump.find("Compress To \"") != std::string::npos, !row.Can(faExtract))
                << built.dump;
        }
    }
    // The command line adds to ZIP, 7z and TAR; each of them says it adds.
    for (const char* ext : {".zip", ".zipx", ".7z", ".tar"}) {
        // Guards the loop above, which would also pass if AddSwitchOf returned nothing and no file
        // were ever classed as writable.
        EXPECT_FALSE(AddSwitchOf(ext).empty()) << ext;
        EXPECT_TRUE(FormatViewOfExt(ext)->Can(faAdd)) << ext;
    }
}

// An entry whose program is missing (a sibling tool beside the main program, the desktop's mail
// program on PATH) is left out; the others stay.
TEST(QXSHLEXTUnitTest, EntriesOfMissingProgramsAreLeftOut) {
    TMenuSandbox box;
    box.Temp().WriteFile("docs/report.txt", "text");
    const std::string item = box.Path("docs/report.txt");
    const std::vector<std::string> all = {"&Encrypt", "Send to Cloud", "Add to Backup &Script...",
                                          "Compress && E-Ma&il \"report.&zip\"",
                                          "Compress && Email With Options..."};
    const struct {
        const char* program;
        std::vector<std::string> gone;
    } cases[] = {
        {"kves", {"&Encrypt"}},
        {"kvzcloud", {"Send to Cloud"}},
        {"kvzscript", {"Add to Backup &Script..."}},
        {"xdg-email", {"Compress && E-Ma&il \"report.&zip\"", "Compress && Email With Options..."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        // Repeated in each round to bring back the program that the round before removed.
        box.InstallPrograms();
        // Only the stand-ins' folder is searched for the mail program.
        test::TEnvVar path("PATH", box.Path("prog"));
        fs::remove(box.Path(std::string("prog/") + c.program));
        const std::string dump = BuildMenu({item}).dump;
        for (const std::string& caption : all) {
            const bool gone = std::find(c.gone.begin(), c.gone.end(), caption) != c.gone.end();
            // The leading space and the trailing mark tie the match to a whole caption, and it
            // fits items and popups alike. The comparison works in both directions: the listed
            // captions must be gone and the rest must still be there.
            EXPECT_EQ(dump.find(" " + caption + " [bitmap]") == std::string::npos, gone) << caption << "\n"
                                                                                         << dump;
        }
    }
}

// Compound endings and part numbers go as a whole, while "notes.final.zip" loses only its last
// part. An ampersand is doubled because the name becomes a menu caption. For "...zip", cutting
// ".zip" would leave "..", the parent folder, so the name is kept and its dots become underscores:
// "___zip/".
TEST(QXSHLEXTUnitTest, ExtractToFolderNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"/d/backup.tar.gz", "backup/"},
        {"/d/data.part1.rar", "data/"},
        {"/d/set.zip.001", "set/"},
        {"/d/notes.final.zip", "notes.final/"},
        {"/d/x.7z.001", "x/"},
        {"/d/A&B.zip", "A&&B/"},
        {"/d/BACKUP.TAR.BZ2", "BACKUP/"},
        {"/d/noext", "noext/"},
        {"/d/...zip", "___zip/"},
        {"/d/. .zip", "_ _zip/"},
    };
    for (const auto& [item, expected] : cases)
        EXPECT_EQ(ExtractFolderName({item}), expected) << item;
    // Several archives have no common name, so the caption shows a fixed word in its place.
    EXPECT_EQ(ExtractFolderName({"/d/a.zip", "/d/b.zip"}), "filename/");
}

TEST(QXSHLEXTUnitTest, MenuOptionsFromBothHives) {
    TMenuSandbox box;
    box.InstallPrograms();
    box.Temp().WriteFile("docs/report.txt", "text");
    const std::string item = box.Path("docs/report.txt");
    struct TCase {
        const char* name;
        std::function<void()> setup;
        std::string present;
        std::string absent;
    };
    // The indentation in the expected text is part of the check: two spaces before "item" mean the
    // submenu, a line break directly before it means the top level.
    const TCase cases[] = {
        {"option 3 shown, in the submenu by default",
         [] { test::TShellSandbox::Key(HKEY_CURRENT_USER, "ShellExt").WriteInteger("SOption3", 1); },
         "  item 106 Compress To \"report.&tar.gz\"", ""},
        {"option 1 into the submenu",
         [] {
             auto reg = test::TShellSandbox::Key(HKEY_CURRENT_USER, "ShellExt");
             reg.WriteInteger("SOption1", 1);
             reg.WriteInteger("SSubmenu1", 1);
         },
         "  item 103 Compress To \"report.&zip\"", ""},
        {"option 1 at the top with SSubmenu1 = 0",
         [] {
             auto reg = test::TShellSandbox::Key(HKEY_CURRENT_USER, "ShellExt");
             reg.WriteInteger("SOption1", 1);
             reg.WriteInteger("SSubmenu1", 0);
         },
         "\nitem 103 Compress To \"report.&zip\"", ""},
        {"the machine hides what the user shows",
         [] {
             test::TShellSandbox::Key(HKEY_CURRENT_USER, "ShellExt").WriteInteger("SOption1", 1);
             // The user's 1 is present as well, so this shows that the machine's value wins.
             test::TShellSandbox::Key(HKEY_LOCAL_MACHINE, "ShellExt").WriteInteger("SOption1", 0);
         },
         "", "Compress To \"report.&zip\""},
        {"a text value counts as missing",
         [] { test::TShellSandbox::Key(HKEY_CURRENT_USER, "ShellExt").WriteString("SOption2", "0"); },
         "\nitem 105 Compress To \"report.&7z\"", ""},
        {"twelve clouds give ten",
         [] {
             auto reg = test::TShellSandbox::Key(HKEY_CURRENT_USER, "Clouds");
             reg.WriteInteger("NrClouds", 12);
             for (int i = 1; i <= 12; ++i) {
                 reg.WriteString("CloudName" + std::to_string(i), "C" + std::to_string(i));
                 // Type 0 shows as "(Azure)". Type 7, given to the second account, has no name,
                 // and its entry appears without a suffix.
                 reg.WriteInteger("CloudType" + std::to_string(i), i == 2 ? 7 : 0);
             }
         },
         "    item 108 1 C1 (Azure) [bitmap]\n    item 109 2 C2 [bitmap]\n", "11 C11"},
        {"a cloud with defaults only",
         [] { test::TShellSandbox::Key(HKEY_CURRENT_USER, "Clouds").WriteInteger("NrClouds", 1); },
         "    item 108 1 My Cloud 1 (DropBox) [bitmap]\n    separator\n", ""},
        {"recent archive slot 1 empty",
         [] {
             // Slot 1 is left out, yet the entry is numbered 1: the shown numbers count the listed
             // entries, not the registry slots.
             test::TShellSandbox::Key(HKEY_CURRENT_USER, "Files").WriteString("AFile2", "/arch/second.zip");
         },
         "  separator\n  item 110 1 /arch/second.zip [bitmap]\n", ""},
        {"backup scripts as UTF-8 bytes",
         [] {
             const std::string name = "Größe";
             auto reg = test::TShellSandbox::Key(HKEY_CURRENT_USER, "Files");
             // The name is stored as raw UTF-8 bytes. BFile3 below is a text value without the W
             // suffix and must not be listed.
             reg.WriteBinaryData("BFile2W", std::vector<std::uint8_t>(name.begin(), name.end()));
             reg.WriteString("BFile3", "no bytes value: not listed");
         },
         "    separator\n    item 112 Größe [bitmap]\n", "not listed"},
    };
    for (const TCase& c : cases) {
        // A fresh registry for each case, so settings do not carry over. The file being clicked
        // belongs to the outer sandbox and stays.
        TMenuSandbox inner;
        inner.InstallPrograms();
        c.setup();
        const TBuilt built = BuildMenu({item});
        // An empty text means nothing to check. The guard matters for absent: an empty text is
        // found in any string, so that check would always fail.
        if (!c.present.empty()) {
            EXPECT_NE(built.dump.find(c.present), std::string::npos) << c.name << "\n" << built.dump;
        }
        if (!c.absent.empty()) {
            EXPECT_EQ(built.dump.find(c.absent), std::string::npos) << c.name << "\n" << built.dump;
        }
    }
}

TEST(QXSHLEXTUnitTest, SelectionsThatGetNoMenu) {
    TMenuSandbox box;
    box.InstallPrograms();
    box.Temp().WriteFile("docs/report.txt", "text");
    const std::string item = box.Path("docs/report.txt");
    // The shell menu switched off: E_FAIL and the menu untouched.
    test::TShellSandbox::Key(HKEY_CURRENT_USER, "General").WriteInteger("UseShellExt", 0);
    TBuilt off = BuildMenu({item});
    EXPECT_EQ(off.query, E_FAIL);
    EXPECT_EQ(off.dump, "item 9000 Host entry\n");
    test::TShellSandbox::Key(HKEY_CURRENT_USER, "General").WriteInteger("UseShellExt", 1);

    struct TCase {
        const char* name;
        std::vector<std::u16string> paths;
        HRESULT init;
    };
    // One above the limit. The path need not exist, as the count alone must lead to the refusal.
    std::vector<std::u16string> many(kMaxSelection + 1, u"/a");
    // The list file holds one path a line, so a line break or carriage return inside a name would
    // corrupt it. A relative item such as "-uninstall" could be taken for a switch. An empty
    // selection is not an error but still gets no entries.
    const TCase cases[] = {
        {"empty", {}, S_OK},
        {"one item too many", many, E_FAIL},
        {"a line break", {Utf8ToUtf16(box.Path("a\nb.txt"))}, E_FAIL},
        {"a carriage return", {Utf8ToUtf16(item), Utf8ToUtf16(box.Path("x\r"))}, E_FAIL},
        {"a relative item", {u"-uninstall"}, E_FAIL},
        {"not UTF-8", {Utf8ToUtf16(box.Path("bad\xFF.txt"))}, E_FAIL},
        {"a lone surrogate", {u"/tmp/\xD800.txt"}, E_FAIL},
    };
    for (const TCase& c : cases) {
        TContextMenu* handler = new TContextMenu();
        TSelection selection(c.paths);
        EXPECT_EQ(handler->Initialize(nullptr, &selection, nullptr), c.init) << c.name;
        HMENU menu = CreatePopupMenu();
        // The host may still ask after a failed Initialize. The answer is a success with zero ids
        // used, and the menu stays empty.
        EXPECT_EQ(handler->QueryContextMenu(menu, 0, 1, 1000, 0), MAKE_HRESULT_SUCCESS(0)) << c.name;
        EXPECT_EQ(GetMenuItemCount(menu), 0) << c.name;
        // With no entries even offset 0 is out of range.
        EXPECT_EQ(Invoke(*handler, 0), E_FAIL) << c.name;
        DestroyMenu(menu);
        handler->Release();
    }
    // Checked once after the loop: none of the cases may have started a program or left a list.
    EXPECT_TRUE(box.starts.empty());
    EXPECT_FALSE(fs::exists(box.ListPath("czip.dat")));
    // A selection of exactly the most it takes is offered a menu.
    std::vector<std::u16string> most(kMaxSelection, u"/a");
    TContextMenu* handler = new TContextMenu();
    TSelection selection(most);
    EXPECT_EQ(handler->Initialize(nullptr, &selection, nullptr), S_OK);
    EXPECT_EQ(handler->Selection().size(), kMaxSelection);
    handler->Release();
    // No data object at all.
    TContextMenu* bare = new TContextMenu();
    EXPECT_EQ(bare->Initialize(nullptr, nullptr, nullptr), E_FAIL);
    bare->Release();
}

// What each command starts, and the list it writes.
TEST(QXSHLEXTUnitTest, EveryCommandStartsItsProgram) {
    TMenuSandbox box;
    const std::string prog = box.InstallPrograms();
    box.Temp().WriteFile("docs/日本語 Bericht.txt", "text");
    box.Temp().WriteFile("docs/Größe.txt", "text");
    const std::string first = box.Path("docs/日本語 Bericht.txt");
    const std::string second = box.Path("docs/Größe.txt");
    ASSERT_EQ(test::RunTool({"zip", "-q", box.Path("docs/a.zip"), first}), 0);
    {
        auto files = test::TShellSandbox::Key(HKEY_CURRENT_USER, "Files");
        files.WriteString("AFile1", "/arch/old one.zip");
        files.WriteString("EDIR1", "/out/dir one");
        // Script names are kept as bytes, so the text is converted before it is stored.
        const std::string script = "Nightly";
        files.WriteBinaryData("BFile1W", std::vector<std::uint8_t>(script.begin(), script.end()));
        auto clouds = test::TShellSandbox::Key(HKEY_CURRENT_USER, "Clouds");
        clouds.WriteInteger("NrClouds", 1);
        clouds.WriteString("CloudName1", "Mine");
        clouds.WriteInteger("CloudType1", 0);
    }
    // The expected list: the number of items, then the paths in the order selected, each line
    // ended by CR LF.
    const std::string both = "2\r\n" + first + "\r\n" + second + "\r\n";
    const std::string archive = "1\r\n" + box.Path("docs/a.zip") + "\r\n";
    const std::string run = box.Path("run/kvzip/");
    using V = std::vector<std::string>;
    // args leaves out the program name, which the check puts in front as the first argument.
    struct TCase {
        std::vector<std::string> items;
        const char* caption;
        std::string program;
        V args;
        const char* list; // null: none
        std::string content;
    };
    const std::string main = prog + "kvzip";
    // Each program has its own list name: czip.dat for the main program, sarcce.dat for kves,
    // qxrcce.dat for kvzscript and carcce.dat for kvzcloud. In these rows only kvzcloud is also
    // given the path of its list. "Open with" passes the file itself and "Configure Clouds..."
    // needs no items, so neither writes a list.
    const TCase cases[] = {
        {{first, second}, "Compress To \"docs.&zip\"", main, V{"-az"}, "czip.dat", both},
        {{first, second}, "Compress To \"docs.&7z\"", main, V{"-asz"}, "czip.dat", both},
        {{first, second}, "Compress To \"docs.&tar.gz\"", main, V{"-atg"}, "czip.dat", both},
        {{first, second}, "Compress To \"docs.&tar.bz2\"", main, V{"-atb"}, "czip.dat", both},
        {{first, second}, "Compress && E-Ma&il \"docs.&zip\"", main, V{"-aze"}, "czip.dat", both},
        {{first, second}, "Compress && Email With Options...", main, V{"-ae"}, "czip.dat", both},
        {{first, second}, "&Compress With Options...", main, V{"-a"}, "czip.dat", both},
        {{first, second}, "1 /arch/old one.zip", main, V{"-a", "/arch/old one.zip"}, "czip.dat", both},
        {{first, second}, "B&atch-Zip...", main, V{"-batchzip"}, "czip.dat", both},
        {{first, second}, "&Encrypt", prog + "kves", V{"-encrypt", "-classic", "-shell"}, "sarcce.dat", both},
        {{first, second}, "&New...", prog + "kvzscript", V{"/addbackup", "NewBackup"}, "qxrcce.dat", both},
        {{first, second}, "Nightly", prog + "kvzscript", V{"/addbackup", "Nightly"}, "qxrcce.dat", both},
        {{first, second},
         "1 Mine (Azure)",
         prog + "kvzcloud",
         V{"-upload", "-account:1", run + "carcce.dat"},
         "carcce.dat",
         both},
        {{first, second}, "Configure Clouds...", prog + "kvzcloud", V{"-configure"}, nullptr, ""},
        {{first}, "Open with &Kavelin ZIP", main, V{first}, nullptr, ""},
        {{box.Path("docs/a.zip")}, "Extract H&ere", main, V{"-eh"}, "czip.dat", archive},
        {{box.Path("docs/a.zip")}, "Extr&act To a/", main, V{"-es"}, "czip.dat", archive},
        {{box.Path("docs/a.zip")}, "Extract &To...", main, V{"-et"}, "czip.dat", archive},
        {{box.Path("docs/a.zip")}, "1 /out/dir one", main, V{"-et", "/out/dir one"}, "czip.dat", archive},
        {{box.Path("docs/a.zip")}, "Conve&rt...", main, V{"-convert"}, "czip.dat", archive},
    };
    for (const TCase& c : cases) {
        // Removes the lists of the command before, so the file counts below belong to this command
        // alone. The handler has to create the folder again.
        fs::remove_all(box.Path("run/kvzip"));
        box.starts.clear();
        TContextMenu* handler = new TContextMenu();
        const TBuilt built = BuildMenu(*handler, c.items);
        const int offset = OffsetOf(built.dump, c.caption);
        // Without this stop a missing caption would send -1 on as an offset.
        ASSERT_GE(offset, 0) << c.caption << "\n" << built.dump;
        EXPECT_EQ(Invoke(*handler, offset), S_OK) << c.caption;
        handler->Release();
        ASSERT_EQ(box.starts.size(), 1u) << c.caption;
        // The first argument is the program path itself, as is usual for argv.
        V expectedArgs{c.program};
        expectedArgs.insert(expectedArgs.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(box.starts[0].Program, c.program) << c.caption;
        // Compared argument by argument, so a path with a space, like "/out/dir one", has to
        // arrive as one argument.
        EXPECT_EQ(box.starts[0].Args, expectedArgs) << c.caption;
        // The folder of the selected items, with its trailing slash.
        EXPECT_EQ(box.starts[0].WorkDir, box.Path("docs/")) << c.caption;
        if (c.list) {
            EXPECT_EQ(test::ReadWholeFile(box.ListPath(c.list)), c.content) << c.caption;
            struct stat st {};
            ASSERT_EQ(stat(box.ListPath(c.list).c_str(), &st), 0);
            // Only the owner may read the names of the selected files.
            EXPECT_EQ(st.st_mode & 0777, 0600u) << c.caption;
            // Exactly one file, so no temporary file may be left beside the list.
            EXPECT_EQ(test::FilesIn(box.Path("run/kvzip")), 1u) << c.caption;
        } else {
            EXPECT_EQ(test::FilesIn(box.Path("run/kvzip")), 0u) << c.caption;
        }
    }
}

TEST(QXSHLEXTUnitTest, CommandsThatStartNothing) {
    TMenuSandbox box;
    box.Temp().WriteFile("docs/report.txt", "text");
    const std::string item = box.Path("docs/report.txt");
    auto invokeCaption = [&](const std::string& caption, const char* verb = nullptr) {
        TContextMenu* handler = new TContextMenu();
        const TBuilt built = BuildMenu(*handler, {item});
        CMINVOKECOMMANDINFO info{};
        // A given verb replaces the offset. A caption that is not in the menu gives -1, which is
        // raised to 0 and would run the first entry, so captions have to be spelled exactly.
        info.lpVerb =
            verb ? verb : MAKEINTRESOURCE(static_cast<UINT>(std::max(0, OffsetOf(built.dump, caption))));
        const HRESULT hr = handler->InvokeCommand(&info);
        handler->Release();
        return hr;
    };
    // No main program: S_OK and nothing.
    EXPECT_EQ(invokeCaption("Compress To \"report.&zip\""), S_OK);
    EXPECT_TRUE(box.starts.empty());
    box.InstallPrograms();
    // A verb as text, an offset past the menu.
    EXPECT_EQ(invokeCaption("", "open"), E_FAIL);
    {
        TContextMenu* handler = new TContextMenu();
        BuildMenu(*handler, {item});
        // The menu of one text file has twelve commands with offsets 0 to 11, so 12 is the first
        // one past the end.
        EXPECT_EQ(Invoke(*handler, 12), E_FAIL);
        EXPECT_EQ(Invoke(*handler, 11), S_OK); // the last one still runs
        handler->Release();
    }
    box.starts.clear();
    // Encrypt without the encryption tool: not offered.
    fs::remove(box.Path("prog/kves"));
    EXPECT_EQ(OffsetOf(BuildMenu({item}).dump, "&Encrypt"), -1);
    EXPECT_TRUE(box.starts.empty());
    // A quotation mark in a value that goes between quotation marks.
    test::TShellSandbox::Key(HKEY_CURRENT_USER, "Files")
        .WriteString("AFile1", "/arch/a\" -uninstall \"b.zip");
    // The caption is found and the entry chosen, but the quotation mark would end the quoted value
    // early and turn "-uninstall" into an argument of its own. The command is refused and no list
    // may remain.
    EXPECT_EQ(invokeCaption("1 /arch/a\" -uninstall \"b.zip"), E_FAIL);
    EXPECT_TRUE(box.starts.empty());
    EXPECT_FALSE(fs::exists(box.ListPath("czip.dat")));
    // A failed start takes its list with it.
    box.startResult = ENOENT;
    EXPECT_EQ(invokeCaption("Compress To \"report.&zip\""), E_FAIL);
    EXPECT_EQ(box.starts.size(), 1u);
    EXPECT_FALSE(fs::exists(box.ListPath("czip.dat")));
    box.startResult = 0;
    box.starts.clear();
    // A per-user folder that cannot be used: nothing written, nothing started.
    {
        // Both variables now name regular files, so no folder can be made under either of them and
        // there is nowhere to put the list.
        test::TEnvVar runtime("XDG_RUNTIME_DIR", box.Temp().WriteFile("not-a-folder", "x").string());
        test::TEnvVar tmp("TMPDIR", box.Temp().WriteFile("not-a-folder-either", "x").string());
        EXPECT_EQ(invokeCaption("Compress To \"report.&zip\""), E_FAIL);
        EXPECT_TRUE(box.starts.empty());
    }
}

TEST(QXSHLEXTUnitTest, APlantedLinkIsReplacedNotFollowed) {
    TMenuSandbox box;
    box.InstallPrograms();
    box.Temp().WriteFile("docs/report.txt", "text");
    const std::string victim = box.Temp().WriteFile("victim.txt", "keep me").string();
    fs::create_directories(box.Path("run/kvzip"));
    fs::permissions(box.Path("run/kvzip"), fs::perms::owner_all);
    // The link sits exactly where the next command writes its list.
    fs::create_symlink(victim, box.ListPath("czip.dat"));
    TContextMenu* handler = new TContextMenu();
    const TBuilt built = BuildMenu(*handler, {box.Path("docs/report.txt")});
    EXPECT_EQ(Invoke(*handler, OffsetOf(built.dump, "Compress To \"report.&zip\"")), S_OK);
    handler->Release();
    // Writing through the link would have changed this file.
    EXPECT_EQ(test::ReadWholeFile(victim), "keep me");
    // The name now belongs to a regular file, so the link was replaced and not opened.
    EXPECT_FALSE(fs::is_symlink(box.ListPath("czip.dat")));
    EXPECT_EQ(test::ReadWholeFile(box.ListPath("czip.dat")), "1\r\n" + box.Path("docs/report.txt") + "\r\n");
}

TEST(QXSHLEXTUnitTest, TwoObjectsKeepTheirOwnSelections) {
    TMenuSandbox box;
    box.InstallPrograms();
    box.Temp().WriteFile("one/a.txt", "a");
    box.Temp().WriteFile("two/b.txt", "b");
    TContextMenu* first = new TContextMenu();
    TContextMenu* second = new TContextMenu();
    HMENU menuA = CreatePopupMenu();
    HMENU menuB = CreatePopupMenu();
    // Both selections live until the end of the test, and both handlers are set up before either
    // runs, so state shared between them would show.
    TSelection selA({box.Path("one/a.txt")});
    TSelection selB({box.Path("two/b.txt")});
    ASSERT_EQ(first->Initialize(nullptr, &selA, nullptr), S_OK);
    ASSERT_EQ(second->Initialize(nullptr, &selB, nullptr), S_OK);
    first->QueryContextMenu(menuA, 0, 1, 1000, 0);
    second->QueryContextMenu(menuB, 0, 1, 1000, 0);
    // OffsetOf subtracts 100, but these menus start at id 1. Adding 100 and taking away 1 corrects
    // that: id 4 gives -96, then 3.
    const int zipA = OffsetOf(DumpMenu(menuA), "Compress To \"a.&zip\"") + 100 - 1;
    EXPECT_EQ(Invoke(*first, zipA), S_OK);
    // Has to be read before the second command, which writes a file of the same name.
    EXPECT_EQ(test::ReadWholeFile(box.ListPath("czip.dat")), "1\r\n" + box.Path("one/a.txt") + "\r\n");
    // The first object's command took only its own submenus.
    EXPECT_GT(GetMenuItemCount(menuB), 0);
    TMenuItem item;
    // Runs until GetMenuItem finds no entry at the index. The popups of the second menu must still
    // be valid handles after the first object has run its command.
    for (UINT i = 0; GetMenuItem(menuB, i, item); ++i) {
        if (item.Kind == TMenuItemKind::Popup) {
            EXPECT_TRUE(IsMenu(item.Popup));
        }
    }
    // The offset of the first menu fits here too, because a single text file gives both menus the
    // same layout.
    EXPECT_EQ(Invoke(*second, zipA), S_OK);
    EXPECT_EQ(test::ReadWholeFile(box.ListPath("czip.dat")), "1\r\n" + box.Path("two/b.txt") + "\r\n");
    ASSERT_EQ(box.starts.size(), 2u);
    EXPECT_EQ(box.starts[0].WorkDir, box.Path("one/"));
    EXPECT_EQ(box.starts[1].WorkDir, box.Path("two/"));
    DestroyMenu(menuA);
    DestroyMenu(menuB);
    first->Release();
    second->Release();
}

TEST(QXSHLEXTUnitTest, CommandStringsFitTheirBuffers) {
    TContextMenu* handler = new TContextMenu();
    char narrow[4] = {'x', 'x', 'x', 'x'};
    // The answer is an empty text: only the terminator is written and the byte after it stays as
    // it was.
    EXPECT_EQ(handler->GetCommandString(0, GCS_VERBA, nullptr, narrow, 4), S_OK);
    EXPECT_EQ(narrow[0], '\0');
    EXPECT_EQ(narrow[1], 'x');
    char wide[4] = {'x', 'x', 'x', 'x'};
    // The size counts characters, not bytes. The empty wide text takes one two-byte terminator, so
    // bytes 0 and 1 are cleared and byte 2 is untouched.
    EXPECT_EQ(handler->GetCommandString(0, GCS_HELPTEXTW, nullptr, wide, 2), S_OK);
    EXPECT_EQ(wide[0], '\0');
    EXPECT_EQ(wide[1], '\0');
    EXPECT_EQ(wide[2], 'x');
    char none[1] = {'x'};
    // With a size of zero there is no room even for the terminator, so nothing may be written.
    EXPECT_EQ(handler->GetCommandString(0, GCS_VERBA, nullptr, none, 0), S_OK);
    EXPECT_EQ(none[0], 'x');
    // A null buffer is accepted whatever size comes with it.
    EXPECT_EQ(handler->GetCommandString(0, GCS_VERBW, nullptr, nullptr, 10), S_OK);
    handler->Release();
}

// The list file as the dispatcher reads it: the count, then one UTF-8 path a line.
TEST(QXSHLEXTUnitTest, ListFilesKeepNamesExactly) {
    TMenuSandbox box;
    const std::vector<std::string> items = {"/home/me/日本語.txt", "/home/me/Ärger ü.zip", "/x y/z"};
    const std::string path = WriteListFile("czip.dat", items);
    ASSERT_EQ(path, box.ListPath("czip.dat"));
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    // getline removes the line feed and leaves the carriage return, which is checked and cut off
    // before the comparison.
    for (std::string line; std::getline(in, line);) {
        ASSERT_TRUE(line.ends_with("\r"));
        line.pop_back();
        lines.push_back(line);
    }
    // One line for the count and three for the names; no empty line follows the last CR LF.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "3");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), items);
    const std::string target = "/d/a.zip";
    // The optional target follows as a last line and is not counted: the file says 2 but has three
    // paths. It also shows that a second write replaces the first list completely.
    EXPECT_EQ(test::ReadWholeFile(WriteListFile("czip.dat", {"/d/1", "/d/2"}, &target)),
              "2\r\n/d/1\r\n/d/2\r\n/d/a.zip\r\n");
}

TEST(QXSHLEXTUnitTest, TheMainProgramIsFoundInTheRegistryThenBesideTheLibrary) {
    TMenuSandbox box;
    // The last resort, used while neither hive names a program.
    const std::string beside = ModuleFolder() + "kvzip";
    EXPECT_EQ(FindMainProgram(), beside);
    const std::string machine = box.Temp().WriteFile("machine/kvzip", "").string();
    // The user's value set just below names a file that does not exist, so the search has to go on
    // to the machine's value.
    test::TShellSandbox::Key(HKEY_LOCAL_MACHINE, "General").WriteString("DirectoryEZ", machine);
    test::TShellSandbox::Key(HKEY_CURRENT_USER, "General")
        .WriteString("DirectoryEZ", box.Path("deleted/kvzip"));
    EXPECT_EQ(FindMainProgram(), machine);
    // Once the user's file exists it is preferred to the machine's.
    const std::string user = box.Temp().WriteFile("user/kvzip", "").string();
    test::TShellSandbox::Key(HKEY_CURRENT_USER, "General").WriteString("DirectoryEZ", user);
    EXPECT_EQ(FindMainProgram(), user);
    // A relative path is passed over like a missing one, and the machine's value is used again.
    test::TShellSandbox::Key(HKEY_CURRENT_USER, "General").WriteString("DirectoryEZ", "relative/kvzip");
    EXPECT_EQ(FindMainProgram(), machine);
}

} // namespace
} // namespace kv::shellext
