// Entry names become paths under the target, and nothing is ever written outside it.
#include "platform/SafePath.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

    // A link where a folder of the next entry must be, below the folders held.
    ASSERT_EQ(symlink(outside.c_str(), (target + "/a/b/link").c_str()), 0);
    errno = 0;
    EXPECT_LT(out.Open(target, "a/b/link/evil"), 0);
    EXPECT_EQ(errno, ELOOP);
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

TEST(SafePath, ModesKeepOnlyPermissionBits) {
    const mode_t old = umask(022);
    EXPECT_EQ(SafeMode(04755), 0755u);
    EXPECT_EQ(SafeMode(07777), 0755u);
    EXPECT_EQ(SafeMode(0666), 0644u);
    umask(old);
}

} // namespace
} // namespace kv
