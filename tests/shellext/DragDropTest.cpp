/*
 * Takes the drag-and-drop menu handler through the calls a host makes: Initialize with the drop
 * folder and the dragged names, QueryContextMenu to fill a menu, InvokeCommand to carry out an
 * entry. Three small helpers wrap these calls, so that a table row needs little more than a
 * folder, names and the expected result. Initialize comes first, because the menu and the commands
 * work from the items it keeps, and a refused Initialize leaves none. The main program is not run:
 * the sandbox's hook records each start, and the tests compare its arguments, its working folder
 * and the list file written for it.
 */
#include "shellext/DragDrop.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "platform/Menus.h"
#include "tests/shellext/DragTestSupport.h"

namespace kv::shellext {
namespace {

namespace fs = std::filesystem;
using test::TDraggedFiles;
using test::TDragSandbox;

using THandler = test::TOwnedHandler<TDragDropContextMenu>;

// Passes the folder as an item ID list and the names as a data object. Both are gone when this
// returns, so the later calls can work only from what the handler kept for itself; a pointer to
// either one would dangle by then.
HRESULT Initialize(TDragDropContextMenu& handler, const std::string& folder,
                   const std::vector<std::string>& items) {
    TDraggedFiles data(items);
    PIDLIST_ABSOLUTE list = ILCreateFromPath(Utf8ToUtf16(folder));
    const HRESULT hr = handler.Initialize(list, &data, nullptr);
    ILFree(list);
    return hr;
}

struct TMenuResult {
    HRESULT hr = E_FAIL;
    std::string dump;
};

// The host's drop menu (one entry of its own) with the handler's entries from position 1.
TMenuResult Query(TDragDropContextMenu& handler, UINT flags = 0) {
    HMENU menu = CreatePopupMenu();
    InsertMenuW(menu, 0, MF_BYPOSITION, 9000, u"Host entry");
    TMenuResult r;
    // Identifiers start at 100, so offset 0 shows as item 100 in the dump and offset 1 as item
    // 101. The host's own 9000 lies outside 100 to 1000 and cannot be confused with them.
    r.hr = handler.QueryContextMenu(menu, 1, 100, 1000, flags);
    // The text has to be taken before DestroyMenu, which frees the submenus along with the menu.
    r.dump = DumpMenu(menu);
    DestroyMenu(menu);
    return r;
}

// Picks an entry by its offset, not by its identifier: item 101 is offset 1. MAKEINTRESOURCE
// stores the number in the low word of the pointer with nothing above it, which is how a handler
// tells an offset from a verb given as text.
HRESULT Invoke(TDragDropContextMenu& handler, UINT offset) {
    CMINVOKECOMMANDINFO info{};
    info.cbSize = sizeof info;
    info.lpVerb = MAKEINTRESOURCE(offset);
    info.nShow = 1;
    return handler.InvokeCommand(&info);
}

// The dump of a menu to which the handler added nothing. The other expected dumps begin with it
// too, which shows that the new entries went in after the host's.
constexpr const char* kHost = "item 9000 Host entry\n";

// Compares the whole menu text as well as the result. The result is one more than the highest
// offset used: offsets 0 and 1 give 2, while the separator and the submenu's own entry do not
// count.
TEST(DragDropTest, MenuTable) {
    struct TRow {
        const char* name;
        std::string folder;
        std::vector<std::string> items; // made in the sandbox
        // Writes settings into the sandbox's registry, so it may run only once the row's sandbox
        // exists; null keeps the defaults.
        std::function<void()> setup;
        UINT flags;
        HRESULT hr;
        std::string dump;
    };
    // The second caption is the drop folder plus the first archive's name without its extension:
    // /out and backup.zip give /out/backup. An ampersand is doubled, or the menu would take it as
    // a shortcut mark, and a trailing slash is not repeated, so /a&b/ gives /a&&b/backup. With two
    // archives the fixed text filename/ stands in for the name.
    const std::vector<TRow> rows = {
        {"one archive",
         "/out",
         {"in/backup.zip"},
         nullptr,
         0,
         2,
         std::string(kHost) + "item 100 Extract H&ere [bitmap]\nitem 101 Extr&act To /out/backup [bitmap]\n"
                              "separator\n"},
        {"a deep folder is shortened",
         "/home/someone/Documents/out",
         {"in/backup.zip"},
         nullptr,
         0,
         2,
         std::string(kHost) + "item 100 Extract H&ere [bitmap]\n"
                              "item 101 Extr&act To /hom.../som.../Doc.../out/backup [bitmap]\nseparator\n"},
        {"a folder with '&' and a trailing '/'",
         "/a&b/",
         {"in/backup.7z"},
         nullptr,
         0,
         2,
         std::string(kHost) + "item 100 Extract H&ere [bitmap]\nitem 101 Extr&act To /a&&b/backup [bitmap]\n"
                              "separator\n"},
        {"two archives",
         "/out",
         {"in/backup.zip", "in/second.tar"},
         nullptr,
         0,
         2,
         std::string(kHost) +
             "item 100 Extract H&ere [bitmap]\nitem 101 Extr&act To /out/filename/ [bitmap]\n"
             "separator\n"},
        {"a compressed TAR, named as the program names its folder",
         "/out",
         {"in/backup.tar.gz"},
         nullptr,
         0,
         2,
         std::string(kHost) + "item 100 Extract H&ere [bitmap]\nitem 101 Extr&act To /out/backup [bitmap]\n"
                              "separator\n"},
        {"SSubmenu6 = 1",
         "/out",
         {"in/backup.zip"},
         [] {
             // A value of 1 in SSubmenu6 moves the first command into the submenu. It keeps
             // identifier 100 there, so a command's offset does not depend on where the entry is
             // shown.
             TRegistry reg = test::TShellSandbox::Key(HKEY_CURRENT_USER, "ShellExt");
             reg.WriteInteger("SOption6", 1);
             reg.WriteInteger("SSubmenu6", 1);
         },
         0,
         2,
         std::string(kHost) + "item 101 Extr&act To /out/backup [bitmap]\npopup &Kavelin ZIP [bitmap]\n"
                              "  item 100 Extract H&ere [bitmap]\nseparator\n"},
        {"SSubmenu6 = 0, SSubmenu7 = 1, option 6 hidden",
         "/out",
         {"in/backup.zip"},
         [] {
             // The mirror case: SSubmenu7 moves the second command. The expected menu still has
             // item 100 at the top level with SOption6 at 0.
             TRegistry reg = test::TShellSandbox::Key(HKEY_CURRENT_USER, "ShellExt");
             reg.WriteInteger("SOption6", 0);
             reg.WriteInteger("SSubmenu6", 0);
             reg.WriteInteger("SOption7", 1);
             reg.WriteInteger("SSubmenu7", 1);
         },
         0,
         2,
         std::string(kHost) + "item 100 Extract H&ere [bitmap]\npopup &Kavelin ZIP [bitmap]\n"
                              "  item 101 Extr&act To /out/backup [bitmap]\nseparator\n"},
        {"an archive and a text file", "/out", {"in/backup.zip", "in/notes.txt"}, nullptr, 0, 0, kHost},
        {"a folder", "/out", {"in"}, nullptr, 0, 0, kHost},
        {"not the normal menu", "/out", {"in/backup.zip"}, nullptr, 1, 0, kHost},
        {"shell menu off",
         "/out",
         {"in/backup.zip"},
         [] { test::TShellSandbox::Key(HKEY_CURRENT_USER, "General").WriteInteger("UseShellExt", 0); },
         0,
         0,
         kHost},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        TDragSandbox box;
        // Written for every row: one row drags this file itself, and the folder row drags in,
        // which has no archive to bring it into being.
        box.Temp().WriteFile("in/notes.txt", "notes");
        std::vector<std::string> items;
        // The text file and the folder are already there and only need their full path; any other
        // name is built as a real archive.
        for (const std::string& item : row.items)
            items.push_back(item.ends_with(".txt") || item == "in" ? box.Path(item) : box.MakeArchive(item));
        if (row.setup) row.setup();
        THandler handler;
        // Initialize accepts even the rows that expect no entries. A text file or a folder among
        // the items is turned down only when the menu is asked for.
        ASSERT_EQ(Initialize(*handler.object, row.folder, items), S_OK);
        const TMenuResult r = Query(*handler.object, row.flags);
        EXPECT_EQ(r.hr, row.hr);
        EXPECT_EQ(r.dump, row.dump);
        // Showing the menu must not start anything; only a command may.
        EXPECT_TRUE(box.Starts.empty());
    }
}

// Checks the three things that reach the main program: the arguments, the working folder and the
// list file. Offset 0 sends -eh with the drop folder, offset 1 sends -es with a folder below it
// named after the first item. Both targets are full paths ending in a slash, never the shortened
// text of the caption.
TEST(DragDropTest, CommandsWriteTheListAndStartTheMainProgram) {
    TDragSandbox box;
    const std::string backup = box.MakeArchive("in/backup.zip");
    const std::string second = box.MakeArchive("in/second.7z");
    // Without its extension this name would be "..", and the next one would be just dots and a
    // blank. For such names the expected folder is built from the whole file name with each dot
    // turned into an underscore: "...zip" gives "___zip", and ". .tar.gz" gives "_ _tar_gz".
    const std::string dots = box.MakeArchive("in/...zip");
    const std::string tgz = box.MakeArchive("in/. .tar.gz");
    fs::create_directories(box.Path("a/b/c/out"));
    const std::string out = box.Path("a/b/c/out");
    struct TRow {
        const char* name;
        std::vector<std::string> items;
        UINT offset;
        std::string switchText;
        std::string target;
    };
    const std::vector<TRow> rows = {
        {"extract here", {backup}, 0, "-eh", out + "/"},
        {"extract to the archive's folder, the full path", {backup}, 1, "-es", out + "/backup/"},
        {"two archives: the first one's folder", {second, backup}, 1, "-es", out + "/second/"},
        // Named as the program names it; never "..", which would be the drop folder's parent.
        {"an archive named by dots", {dots}, 1, "-es", out + "/___zip/"},
        {"a compressed TAR named by a dot and a blank", {tgz}, 1, "-es", out + "/_ _tar_gz/"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The list file stays after a successful start, so both records are cleared; otherwise a
        // row could pass on what the row before it left.
        box.Starts.clear();
        fs::remove(box.ListFile());
        THandler handler;
        ASSERT_EQ(Initialize(*handler.object, out, row.items), S_OK);
        // Asked for as a host would, though the command does not depend on it: the loop further
        // down invokes without a query.
        ASSERT_EQ(Query(*handler.object).hr, 2);
        ASSERT_EQ(Invoke(*handler.object, row.offset), S_OK);
        ASSERT_EQ(box.Starts.size(), 1u);
        EXPECT_EQ(box.Starts[0].Program, box.MainProgram());
        EXPECT_EQ(box.Starts[0].Args,
                  (std::vector<std::string>{box.MainProgram(), row.switchText, row.target}));
        // The working folder is the parent of the drop folder, with its slash: a/b/c/out gives
        // a/b/c/.
        EXPECT_EQ(box.Starts[0].WorkDir, box.Path("a/b/c/"));
        // The list is a count, then one full path per line in the order of the drag, each line
        // ended by CR LF. For {second, backup} that is 2, the path of second.7z, then the path of
        // backup.zip.
        std::string list = std::to_string(row.items.size()) + "\r\n";
        for (const std::string& item : row.items)
            list += item + "\r\n";
        EXPECT_EQ(box.ListText(), list);
    }

    // A folder with a blank stays one argument; the root's parent is the root.
    for (const auto& [folder, work] :
         {std::pair<std::string, std::string>{box.Path("with blank"), box.Path("")}, {"/", "/"}}) {
        box.Starts.clear();
        THandler handler;
        // The folder with a blank is not made on disk; neither Initialize nor the command needs it
        // to be there.
        ASSERT_EQ(Initialize(*handler.object, folder, {backup}), S_OK);
        ASSERT_EQ(Invoke(*handler.object, 1), S_OK);
        ASSERT_EQ(box.Starts.size(), 1u);
        // The root already ends in a slash, so its target is /backup/ and not //backup/.
        EXPECT_EQ(box.Starts[0].Args,
                  (std::vector<std::string>{box.MainProgram(), "-es",
                                            (folder == "/" ? std::string() : folder) + "/backup/"}));
        EXPECT_EQ(box.Starts[0].WorkDir, work);
    }
}

// A refusal must leave no trace: no start recorded and no list file. One sandbox serves the whole
// test, so a trace from an early step would also show in the later checks. The one exception is
// the program that fails to start, where the attempt itself is recorded.
TEST(DragDropTest, RefusesWhatItCannotCarryOut) {
    TDragSandbox box;
    const std::string backup = box.MakeArchive("in/backup.zip");
    const std::string out = box.Path("out");
    fs::create_directory(out);

    // Offsets past the two commands, a verb given as text, and no items: nothing runs.
    {
        THandler handler;
        ASSERT_EQ(Initialize(*handler.object, out, {backup}), S_OK);
        ASSERT_EQ(Query(*handler.object).hr, 2);
        // The valid offsets are 0 and 1, so 2 is the first one past the end.
        EXPECT_EQ(Invoke(*handler.object, 2), E_FAIL);
        CMINVOKECOMMANDINFO info{};
        info.lpVerb = "extract";
        EXPECT_EQ(handler->InvokeCommand(&info), E_FAIL);
        EXPECT_EQ(handler->InvokeCommand(nullptr), E_INVALIDARG);
        // This handler never had a drag, so even a valid offset has nothing to work on.
        THandler empty;
        EXPECT_EQ(Invoke(*empty.object, 0), E_FAIL);
    }

    // The drag itself: no folder, no data, no names, too many names, names a list cannot hold.
    std::vector<std::string> many(TDragDropContextMenu::kMaxFiles + 1, backup);
    struct TRow {
        const char* name;
        // Here and in data below, false passes a null pointer instead of the real object.
        bool folder;
        std::vector<std::string> items;
        bool data;
        HRESULT hr;
    };
    // A relative name would depend on the working folder of whoever reads the list. A line break
    // would split one name into two lines, and the count would no longer match.
    const std::vector<TRow> rows = {
        {"no drop folder", false, {backup}, true, E_INVALIDARG},
        {"no data", true, {backup}, false, E_FAIL},
        {"no names", true, {}, true, E_FAIL},
        {"one name too many", true, many, true, E_FAIL},
        {"a relative name", true, {"backup.zip"}, true, E_FAIL},
        {"a line break in a name", true, {box.Path("in/a\nb.zip")}, true, E_FAIL},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.name);
        THandler handler;
        // A good drag comes first so that there is something to forget; without it the check for
        // empty items would prove nothing.
        ASSERT_EQ(Initialize(*handler.object, out, {backup}), S_OK);
        TDraggedFiles data(row.items);
        PIDLIST_ABSOLUTE list = row.folder ? ILCreateFromPath(Utf8ToUtf16(out)) : nullptr;
        EXPECT_EQ(handler->Initialize(list, row.data ? &data : nullptr, nullptr), row.hr);
        ILFree(list);
        // A refused drag forgets the one before it.
        EXPECT_TRUE(handler->Items().empty());
        EXPECT_EQ(Query(*handler.object).hr, 0);
        EXPECT_EQ(Invoke(*handler.object, 0), E_FAIL);
    }
    // The list was one over the limit, so it now has exactly kMaxFiles names, which must be
    // accepted. They are all the same path: repeated names are kept and counted one by one.
    many.pop_back();
    THandler full;
    EXPECT_EQ(Initialize(*full.object, out, many), S_OK);
    EXPECT_EQ(full->Items().size(), TDragDropContextMenu::kMaxFiles);
    EXPECT_TRUE(box.Starts.empty());
    EXPECT_EQ(box.ListText(), "(none)");

    // A target the command line cannot quote.
    {
        THandler handler;
        // The drag is accepted and only the command fails. A double quote inside the target would
        // end the quoted argument early, and the refusal comes without leaving a list file.
        ASSERT_EQ(Initialize(*handler.object, box.Path("say \"hi\""), {backup}), S_OK);
        EXPECT_EQ(Invoke(*handler.object, 0), E_FAIL);
        EXPECT_TRUE(box.Starts.empty());
        EXPECT_EQ(box.ListText(), "(none)");
    }
    // A program that does not start: failure, and its list is not left behind.
    {
        // The hook records the start before it returns this error, so one start is expected even
        // though the command fails.
        box.StartResult = ENOENT;
        THandler handler;
        ASSERT_EQ(Initialize(*handler.object, out, {backup}), S_OK);
        EXPECT_EQ(Invoke(*handler.object, 0), E_FAIL);
        EXPECT_EQ(box.Starts.size(), 1u);
        EXPECT_EQ(box.ListText(), "(none)");
        box.StartResult = 0;
        box.Starts.clear();
    }
    // A list file that cannot be written: failure, nothing started.
    {
        // No folder can be made below a regular file. Both variables point there, so neither of
        // them offers a place for the list.
        box.Temp().WriteFile("plain", "a file");
        test::TEnvVar runtime("XDG_RUNTIME_DIR", box.Path("plain/run"));
        test::TEnvVar temp("TMPDIR", box.Path("plain/tmp"));
        THandler handler;
        ASSERT_EQ(Initialize(*handler.object, out, {backup}), S_OK);
        EXPECT_EQ(Invoke(*handler.object, 1), E_FAIL);
        EXPECT_TRUE(box.Starts.empty());
    }
}

// Needs no drag. The buffers are filled with x beforehand, so a terminator in the first place must
// have been written by the call.
TEST(DragDropTest, CommandStringsAreEmptyTexts) {
    THandler handler;
    char narrow[8];
    std::memset(narrow, 'x', sizeof narrow);
    EXPECT_EQ(handler->GetCommandString(0, GCS_HELPTEXTA, nullptr, narrow, sizeof narrow), S_OK);
    EXPECT_EQ(narrow[0], '\0');
    char16_t wide[8];
    std::memset(wide, 'x', sizeof wide);
    // The size is given in characters, not bytes: 8 stands for the 16 bytes of the wide buffer.
    EXPECT_EQ(handler->GetCommandString(1, GCS_VERBW, nullptr, reinterpret_cast<char*>(wide), 8), S_OK);
    EXPECT_EQ(wide[0], u'\0');
    // With no buffer and a size of 0 there is nothing to write, and the answer is still S_OK.
    EXPECT_EQ(handler->GetCommandString(1, GCS_VERBW, nullptr, nullptr, 0), S_OK);
}

} // namespace
} // namespace kv::shellext
