// Entry names become paths under the target, and nothing is ever written outside it.
#include "platform/SafePath.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

namespace kv {
namespace {

TEST(SafePath, NamesAreSplitOrRefused) {
    struct Row {
        std::string name;
        bool ok;
        std::string path;
    };
    const Row rows[] = {
        {"a.txt", true, "T/a.txt"},
        {"dir/sub/a.txt", true, "T/dir/sub/a.txt"},
        {"dir\\sub\\a.txt", true, "T/dir/sub/a.txt"},
        {"./a//b/./c", true, "T/a/b/c"},
        {"dir/", true, "T/dir"},
        {"a..b/..c", true, "T/a..b/..c"},
        {"../evil", false, ""},
        {"dir/../../evil", false, ""},
        {"dir\\..\\evil", false, ""},
        {"/etc/passwd", false, ""},
        {"\\etc\\passwd", false, ""},
        {std::string("a\0b", 3), false, ""},
        {"", false, ""},
        {"./", false, ""},
    };
    for (const Row& r : rows) {
        std::string out;
        EXPECT_EQ(SafeEntryPath("T", r.name, out), r.ok) << r.name;
        if (r.ok) {
            EXPECT_EQ(out, r.path) << r.name;
        }
    }
}

TEST(SafePath, FilesAreCreatedUnderTheTargetOnly) {
    test::TTempFolder tmp;
    const std::string target = tmp.Str() + "/out";
    mkdir(target.c_str(), 0700);
    const std::string outside = tmp.Str() + "/outside";
    mkdir(outside.c_str(), 0700);

    int fd = OpenSafeOutputFile(target, "a/b/c.txt");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "hi", 2), 2);
    close(fd);
    EXPECT_EQ(test::ReadWholeFile(target + "/a/b/c.txt"), "hi");

    // A link inside the target that points outside is never followed as a folder...
    ASSERT_EQ(symlink(outside.c_str(), (target + "/link").c_str()), 0);
    errno = 0;
    EXPECT_LT(OpenSafeOutputFile(target, "link/evil.txt"), 0);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(ForceSafeDirectories(target, "link/sub"));
    // ...nor written through as a file: the link is replaced by a plain file.
    const std::string victim = outside + "/victim.txt";
    tmp.WriteFile("outside/victim.txt", "keep");
    ASSERT_EQ(symlink(victim.c_str(), (target + "/file-link").c_str()), 0);
    fd = OpenSafeOutputFile(target, "file-link");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "new", 3), 3);
    close(fd);
    EXPECT_EQ(test::ReadWholeFile(victim), "keep");
    struct stat st {};
    ASSERT_EQ(lstat((target + "/file-link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    EXPECT_LT(OpenSafeOutputFile(target, "../escape.txt"), 0);
    EXPECT_EQ(access((tmp.Str() + "/escape.txt").c_str(), F_OK), -1);

    // Exclusive creation refuses an existing file.
    EXPECT_LT(OpenSafeOutputFile(target, "a/b/c.txt", true), 0);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_TRUE(ForceSafeDirectories(target, "x/y/z"));
    EXPECT_TRUE(std::filesystem::is_directory(target + "/x/y/z"));
}

// One output object over the entries of a run keeps their folders open from one entry to
// the next; a folder it holds that is swapped for a link meanwhile is still the folder it
// opened, and a link it has not opened yet is refused as ever.
TEST(SafePath, OutputFilesShareFoldersAndNeverFollowLinks) {
    test::TTempFolder tmp;
    const std::string target = tmp.Str() + "/out";
    const std::string outside = tmp.Str() + "/outside";
    mkdir(target.c_str(), 0700);
    mkdir(outside.c_str(), 0700);
    TSafeOutputFile out;
    auto put = [&](const std::string& name, const std::string& text) {
        const int fd = out.Open(target, name);
        if (fd < 0) return false;
        const bool wrote = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        close(fd);
        return wrote && out.Commit();
    };
    const char* names[] = {"a/b/one", "a/b/two", "a/c/three", "top", "a/b/c/d/four", "a/five"};
    for (const char* name : names)
        ASSERT_TRUE(put(name, name)) << name;
    for (const char* name : names)
        EXPECT_EQ(test::ReadWholeFile(target + "/" + name), name);

    // Folder entries go through the same folders: made below the held ones, and the files
    // after them land in them.
    ASSERT_TRUE(out.MakeFolder(target, "a/b/empty/"));
    ASSERT_TRUE(out.MakeFolder(target, "g/h"));
    ASSERT_TRUE(put("g/h/eleven", "eleven"));
    EXPECT_TRUE(std::filesystem::is_directory(target + "/a/b/empty"));
    EXPECT_EQ(test::ReadWholeFile(target + "/g/h/eleven"), "eleven");
    // A link where a folder of the next entry must be, below the folders held: refused for a
    // file and for a folder alike.
    ASSERT_EQ(symlink(outside.c_str(), (target + "/a/b/link").c_str()), 0);
    errno = 0;
    EXPECT_LT(out.Open(target, "a/b/link/evil"), 0);
    EXPECT_EQ(errno, ELOOP);
    errno = 0;
    EXPECT_FALSE(out.MakeFolder(target, "a/b/link/sub"));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(out.MakeFolder(target, "a/../../escape"));
    EXPECT_EQ(errno, EINVAL);
    // The held folder a/b moved away and a link put in its place: the entry still lands in
    // the folder that was opened, never through the link.
    ASSERT_TRUE(put("a/b/six", "six"));
    ASSERT_EQ(rename((target + "/a/b").c_str(), (target + "/a/moved").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (target + "/a/b").c_str()), 0);
    ASSERT_TRUE(put("a/b/seven", "seven"));
    EXPECT_EQ(test::ReadWholeFile(target + "/a/moved/seven"), "seven");
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    // Folders forgotten (a new run): the link is met afresh and refused.
    out.ForgetFolders();
    EXPECT_LT(out.Open(target, "a/b/eight"), 0);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    // A discarded file leaves nothing, and the object still serves later entries.
    const int fd = out.Open(target, "a/nine");
    ASSERT_GE(fd, 0);
    close(fd);
    out.Discard();
    EXPECT_FALSE(std::filesystem::exists(target + "/a/nine"));
    EXPECT_TRUE(put("a/ten", "ten"));
}

// Names in a folder, hidden ones too.
std::vector<std::string> NamesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A file the caller holds open until Commit takes the entry's name only when whole, on both
// roads: nameless (linked at Commit) and named (renamed at Commit), the second being what a
// file system without nameless files gets. Whatever holds the name already gets the same
// answer on both: a file or a link is replaced (the link's target untouched), a folder stays
// and Commit fails with EISDIR, and no temporary name is ever left behind.
TEST(SafePath, HeldFilesTakeTheirNameWhenWholeWhateverHoldsIt) {
    enum TThere { tNothing, tFile, tReadOnlyFile, tLink, tEmptyFolder, tFolder };
    struct Row {
        const char* what;
        TThere there;
        bool committed;
    };
    const Row rows[] = {
        {"nothing", tNothing, true},
        {"a file", tFile, true},
        {"a read-only file", tReadOnlyFile, true},
        {"a link out", tLink, true},
        {"an empty folder", tEmptyFolder, false},
        {"a folder", tFolder, false},
    };
    for (const bool nameless : {true, false}) {
        TSafeOutputFile::SetNamelessFiles(nameless);
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.what) + (nameless ? ", nameless" : ", named"));
            test::TTempFolder tmp;
            const std::string target = tmp.Str() + "/out";
            const std::string dir = target + "/d";
            const std::string name = dir + "/name";
            const std::string victim = tmp.WriteFile("outside/victim", "keep").string();
            std::filesystem::create_directories(dir);
            switch (r.there) {
            case tNothing: break;
            case tFile: tmp.WriteFile("out/d/name", "old"); break;
            case tReadOnlyFile:
                tmp.WriteFile("out/d/name", "old");
                chmod(name.c_str(), 0444);
                break;
            case tLink: ASSERT_EQ(symlink(victim.c_str(), name.c_str()), 0); break;
            case tEmptyFolder: std::filesystem::create_directory(name); break;
            case tFolder: tmp.WriteFile("out/d/name/inside", "in"); break;
            }
            const std::vector<std::string> before = NamesIn(dir);
            TSafeOutputFile out;
            const int fd = out.Open(target, "d/name", true);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, "new", 3), 3);
            // Nothing carries the entry's name while the file is written.
            if (r.there == tNothing) {
                EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(name)));
            }
            errno = 0;
            EXPECT_EQ(out.Commit(), r.committed);
            if (!r.committed) {
                EXPECT_EQ(errno, EISDIR);
            }
            close(fd);
            EXPECT_FALSE(out.Pending());
            EXPECT_EQ(test::ReadWholeFile(victim), "keep");
            if (r.committed) {
                EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(name)));
                EXPECT_EQ(test::ReadWholeFile(name), "new");
                EXPECT_EQ(NamesIn(dir), std::vector<std::string>{"name"});
            } else {
                EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(name)));
                EXPECT_EQ(NamesIn(dir), before);
                EXPECT_EQ(r.there == tFolder, std::filesystem::exists(name + "/inside"));
            }
        }
    }
    TSafeOutputFile::SetNamelessFiles(true);
}

// A held file dropped before Commit leaves nothing, on both roads; names are checked and
// links in the path refused exactly as for a named file.
TEST(SafePath, HeldFilesDroppedOrRefusedLeaveNothing) {
    for (const bool nameless : {true, false}) {
        SCOPED_TRACE(nameless ? "nameless" : "named");
        TSafeOutputFile::SetNamelessFiles(nameless);
        test::TTempFolder tmp;
        const std::string target = tmp.Str() + "/out";
        tmp.WriteFile("outside/x", "x");
        std::filesystem::create_directories(target);
        ASSERT_EQ(symlink((tmp.Str() + "/outside").c_str(), (target + "/link").c_str()), 0);
        TSafeOutputFile out;
        errno = 0;
        EXPECT_LT(out.Open(target, "link/evil", true), 0);
        EXPECT_EQ(errno, ELOOP);
        EXPECT_LT(out.Open(target, "../evil", true), 0);
        EXPECT_EQ(errno, EINVAL);
        {
            int fd = out.Open(target, "a/dropped", true);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, "half", 4), 4);
            out.Discard();
            close(fd);
            // The next entry's Open drops the one before as well.
            fd = out.Open(target, "a/also-dropped", true);
            ASSERT_GE(fd, 0);
            const int next = out.Open(target, "a/kept", true);
            close(fd);
            ASSERT_GE(next, 0);
            ASSERT_EQ(write(next, "kept", 4), 4);
            EXPECT_TRUE(out.Commit());
            close(next);
            // And an object that ends with its file uncommitted.
            TSafeOutputFile last;
            fd = last.Open(target, "a/unfinished", true);
            ASSERT_GE(fd, 0);
            close(fd);
        }
        EXPECT_EQ(NamesIn(target + "/a"), std::vector<std::string>{"kept"});
        EXPECT_EQ(NamesIn(tmp.Str() + "/outside"), std::vector<std::string>{"x"});
    }
    TSafeOutputFile::SetNamelessFiles(true);
}

TEST(SafePath, ModesKeepOnlyPermissionBits) {
    const mode_t old = umask(022);
    EXPECT_EQ(SafeMode(04755), 0755u);
    EXPECT_EQ(SafeMode(07777), 0755u);
    EXPECT_EQ(SafeMode(0666), 0644u);
    umask(old);
}

// An archive's own folder is always a new folder beside it, whatever the archive is called.
TEST(SafePath, SubfolderNamesNeverLeaveTheArchivesFolder) {
    const std::pair<const char*, const char*> names[] = {{"...zip", "___zip"},
                                                         {"..zip", "__zip"},
                                                         {"..", "__"},
                                                         {". .zip", "_ _zip"},
                                                         {".. .zip", "__ _zip"},
                                                         {"...tar.gz", "___tar_gz"},
                                                         {"...part1.rar", "___part1_rar"},
                                                         {".zip", "_zip"},
                                                         {"   .zip", "   _zip"},
                                                         {" ", "_"},
                                                         {"..7z.001", "__7z_001"},
                                                         {".config.zip", ".config"},
                                                         {"a..zip", "a."},
                                                         {"Movie.part1.rar", "Movie"}};
    for (const auto& [file, folder] : names) {
        EXPECT_EQ(ExtractSubfolderName(file), folder) << file;
        EXPECT_TRUE(FolderLiesInside("/d/", "/d/" + ExtractSubfolderName(file))) << file;
    }
    const std::tuple<const char*, const char*, bool> folders[] = {
        {"/d/", "/d/x", true},     {"/d", "/d/x/y/", true}, {"/d/", "/d/x/../y", true},
        {"/d/", "/d", false},      {"/d/", "/d/.", false},  {"/d/", "/d/x/..", false},
        {"/d/", "/d/../d", false}, {"/d/", "/e/x", false},  {"/d/", "/d/../../x", false},
        {"/d/", "d/x", false},     {"/", "/x", true},       {"/d/e", "/d/ex", false}};
    for (const auto& [parent, folder, inside] : folders)
        EXPECT_EQ(FolderLiesInside(parent, folder), inside) << parent << " " << folder;
}

} // namespace
} // namespace kv
