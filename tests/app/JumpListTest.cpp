/*
 * Checks what the main window writes into the program's desktop entry and into the desktop's
 * recent-files list. A test changes files in the sandbox, calls OrganizeActive or opens an
 * archive, then reads the results back from disk. Actions turns the entry's action groups into
 * name and command pairs, and Validate hands the same entry to the desktop's own checker. Stub
 * programs have to be in place before OrganizeActive runs, since that call brings the entry up to
 * date.
 */
#include "app/JumpList.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/AssociateUnit.h"
#include "app/Utils.h"
#include "platform/RecentDocs.h"
#include "tests/app/MainWindowFixture.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

class JumpListTest : public test::MainWindowTest {
protected:
    fs::path Entry() const { return fBox.Temp().Path() / "data/applications/kvzip.desktop"; }
    // The Name and Exec lines of the action groups, in file order.
    std::vector<std::pair<std::string, std::string>> Actions() const {
        std::vector<std::pair<std::string, std::string>> out;
        const std::string text = test::ReadWholeFile(Entry());
        std::size_t at = 0;
        // Both searches start at the group's header, so Name and Exec may come in either order,
        // but a group must have both. The 6 is the length of "\nName=" and of "\nExec=", newline
        // included; the value then runs to the next newline.
        while ((at = text.find("[Desktop Action ", at)) != std::string::npos) {
            const std::size_t name = text.find("\nName=", at) + 6;
            const std::size_t exec = text.find("\nExec=", at) + 6;
            out.emplace_back(text.substr(name, text.find('\n', name) - name),
                             text.substr(exec, text.find('\n', exec) - exec));
            at = exec;
        }
        return out;
    }
    // Does nothing on a machine without the validator. Where it is installed its output must be
    // empty too, so a hint or warning that leaves the exit status at 0 still fails the test.
    void Validate() const {
        if (access("/usr/bin/desktop-file-validate", X_OK) != 0) return;
        std::string out;
        EXPECT_EQ(test::RunTool({"desktop-file-validate", Entry().string()}, &out), 0) << out;
        EXPECT_EQ(out, "");
    }
    std::string Quoted(const std::string& s) const { return "\"" + s + "\""; }
};

TEST_F(JumpListTest, TheProgramsTwoTasksBecomeActions) {
    const std::string program = fBox.ProgramDir() + "/kvzip";
    const auto actions = Actions();
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0],
              std::make_pair(std::string("Create New Archive..."), Quoted(program) + " \"NewArchive\""));
    EXPECT_EQ(actions[1],
              std::make_pair(std::string("Open Archive..."), Quoted(program) + " \"OpenArchive\""));
    EXPECT_NE(test::ReadWholeFile(Entry()).find("Actions=Task1;Task2;\n"), std::string::npos);
    Validate();
    // Unchanged tasks leave the file alone.
    struct stat before {
    }, after{};
    // A file swapped in by renaming has a new inode number, so equal numbers show that the second
    // call put no new file in place.
    ASSERT_EQ(stat(Entry().c_str(), &before), 0);
    fMain->OrganizeActive();
    ASSERT_EQ(stat(Entry().c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
}

// The sibling tools add their categories; categories sort without case, tasks keep their order.
TEST_F(JumpListTest, SiblingToolsAddTheirCategoriesInOrder) {
    for (const char* tool : {"kves", "kvvd", "kvzscript"})
        chmod(fBox.Temp().WriteFile(std::string("program/") + tool, "#!/bin/sh\n").c_str(), 0755);
    fMain->OrganizeActive();
    const std::string dir = fBox.ProgramDir() + "/";
    // The three kves tasks show the two orders apart: sorted by name, Decrypt would come before
    // Encrypt and Start last, yet they stay as given. A task without arguments is the quoted path
    // alone.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Start Encryption Suite", Quoted(dir + "kves")},
        {"Encrypt files...", Quoted(dir + "kves") + " \"-encrypt\" \"-classic\""},
        {"Decrypt files...", Quoted(dir + "kves") + " \"-decrypt\" \"-classic\""},
        {"Create New Archive...", Quoted(dir + "kvzip") + " \"NewArchive\""},
        {"Open Archive...", Quoted(dir + "kvzip") + " \"OpenArchive\""},
        {"Create new Virtual DVD Device...", Quoted(dir + "kvvd") + " \"/add\""},
        {"Unmount/Remove Device...", Quoted(dir + "kvvd") + " \"/remove\""},
        {"Start ZIP Script", Quoted(dir + "kvzscript")},
    };
    EXPECT_EQ(Actions(), expected);
    Validate();
}

// The association's MIME types and the tasks live in one entry; each writer keeps the other's.
TEST_F(JumpListTest, TasksAndAssociationsKeepEachOther) {
    AssociateArchives(std::string(61, '1'));
    std::string text = test::ReadWholeFile(Entry());
    EXPECT_NE(text.find("MimeType="), std::string::npos);
    EXPECT_EQ(Actions().size(), 2u);
    // Adding kves makes OrganizeActive rewrite the entry after the association wrote to it: 2
    // tasks of kvzip and 3 of kves make the 5 expected below.
    chmod(fBox.Temp().WriteFile("program/kves", "#!/bin/sh\n").c_str(), 0755);
    fMain->OrganizeActive();
    text = test::ReadWholeFile(Entry());
    EXPECT_NE(text.find("MimeType=application/"), std::string::npos);
    EXPECT_EQ(Actions().size(), 5u);
    Validate();
}

// Opening an archive records it with the desktop's recent files, next to what others put
// there; a recent archive that was deleted is neither recorded nor shown as a tile.
TEST_F(JumpListTest, RecentArchivesGoToTheDesktopsListAndGoneOnesAreHidden) {
    const fs::path list = fBox.Temp().Path() / "data/recently-used.xbel";
    // Just the opening of the bookmark is looked for later, so the check holds even if the
    // attributes after href are written in another form.
    const std::string foreign = "<bookmark href=\"file:///home/u/letter.odt\"";
    fBox.Temp().WriteFile(
        "data/recently-used.xbel",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xbel version=\"1.0\"\n"
        " xmlns:bookmark=\"http://www.freedesktop.org/standards/desktop-bookmarks\"\n"
        " xmlns:mime=\"http://www.freedesktop.org/standards/shared-mime-info\">\n" +
            foreign +
            " added=\"2020-01-01T00:00:00Z\" modified=\"2020-01-01T00:00:00Z\" "
            "visited=\"2020-01-01T00:00:00Z\">"
            "<info><metadata owner=\"http://freedesktop.org\"><mime:mime-type type=\"text/plain\"/>"
            "<bookmark:applications><bookmark:application name=\"w\" exec=\"w %u\" "
            "modified=\"2020-01-01T00:00:00Z\" "
            "count=\"1\"/></bookmark:applications></metadata></info></bookmark>\n</xbel>\n");
    const fs::path w = fBox.Temp().Path() / "W";
    fs::create_directories(w);
    ASSERT_EQ(test::RunTool(
                  {"python3", "-c",
                   "import zipfile,sys\nwith zipfile.ZipFile(sys.argv[1],'w') as z: z.writestr('x.txt','x')",
                   (w / "a.zip").string()}),
              0);
    fMain->OpenFile((w / "a.zip").string());
    const std::string xbel = test::ReadWholeFile(list);
    EXPECT_NE(xbel.find(FileUri((w / "a.zip").string())), std::string::npos);
    EXPECT_NE(xbel.find(foreign), std::string::npos);
    // The pointer is used again after the deletion, so OrganizeActive must keep this tile object
    // and change its visibility. isVisibleTo asks about the tile's state under dxTile, whether or
    // not the window is on screen.
    const TTileItem* tile = fMain->dxTile->ItemByName("LUsed1");
    EXPECT_TRUE(tile->isVisibleTo(fMain->dxTile));
    EXPECT_EQ(tile->Text1, "a.zip");
    EXPECT_FALSE(tile->Text2.isEmpty());
    EXPECT_TRUE(tile->Text3.endsWith("bytes"));

    // Deleted: the tile hides and the list is not touched for it.
    fs::remove(w / "a.zip");
    // With the list gone as well, a write to it would bring it back, so its absence at the end
    // shows that nothing was recorded.
    fs::remove(list);
    fMain->OrganizeActive();
    EXPECT_FALSE(tile->isVisibleTo(fMain->dxTile));
    EXPECT_FALSE(fs::exists(list));
}

} // namespace
} // namespace kv
