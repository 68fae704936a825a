// File operations: copy, folders, the atomic replace, the Trash, the private temporary
// folder and the routing through the (absent) elevated helper.
#include "engine/myfiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/ElevationUtils.h"
#include "engine/nbkGbls.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::ReadWholeFile;
using test::TTempFolder;

TEST(MyCopyFile, CopiesContentModeAndTime) {
    TTempFolder dir;
    const fs::path src = dir.WriteFile("src", "payload");
    fs::permissions(src, fs::perms(0750));
    fs::last_write_time(src, fs::file_time_type::clock::now() - std::chrono::hours(48));
    const fs::path dst = dir.Path() / "dst";
    ASSERT_TRUE(MyCopyFile(src.string(), dst.string(), false));
    EXPECT_EQ(ReadWholeFile(dst), "payload");
    EXPECT_EQ(fs::status(dst).permissions(), fs::perms(0750));
    EXPECT_EQ(fs::last_write_time(dst), fs::last_write_time(src));
}

TEST(MyCopyFile, FailIfExistsNeverTouchesTheTarget) {
    TTempFolder dir;
    const fs::path src = dir.WriteFile("src", "new");
    const fs::path dst = dir.WriteFile("dst", "old target");
    EXPECT_FALSE(MyCopyFile(src.string(), dst.string(), true));
    EXPECT_EQ(ReadWholeFile(dst), "old target");
    // Not even through a dangling link.
    const fs::path link = dir.Path() / "link";
    fs::create_symlink(dir.Path() / "nowhere", link);
    EXPECT_FALSE(MyCopyFile(src.string(), link.string(), true));
    EXPECT_FALSE(fs::exists(dir.Path() / "nowhere"));
    // Without the flag the target is overwritten.
    EXPECT_TRUE(MyCopyFile(src.string(), dst.string(), false));
    EXPECT_EQ(ReadWholeFile(dst), "new");
    // A file copied onto itself stays whole.
    EXPECT_FALSE(MyCopyFile(dst.string(), dst.string(), false));
    EXPECT_EQ(ReadWholeFile(dst), "new");
    EXPECT_FALSE(MyCopyFile((dir.Path() / "missing").string(), (dir.Path() / "x").string(), false));
    EXPECT_FALSE(fs::exists(dir.Path() / "x"));
}

TEST(MyForceDirectories, CreatesEveryMissingLevel) {
    TTempFolder dir;
    const std::string deep = (dir.Path() / "a/b/c/").string();
    EXPECT_TRUE(MyForceDirectories(deep));
    EXPECT_TRUE(fs::is_directory(dir.Path() / "a/b/c"));
    EXPECT_TRUE(MyForceDirectories(deep)); // exists already
    EXPECT_TRUE(MyForceDirectories(""));
    EXPECT_TRUE(MyForceDirectories("/"));
    // A level that is a file cannot become a folder.
    dir.WriteFile("file", "x");
    EXPECT_FALSE(MyForceDirectories((dir.Path() / "file/sub").string()));
    EXPECT_TRUE(MyCreateDir((dir.Path() / "one").string()));
    EXPECT_TRUE(MyCreateDir((dir.Path() / "one").string()));
    EXPECT_FALSE(MyCreateDir((dir.Path() / "missing/two").string()));
}

TEST(MyFiles, DeleteAndRename) {
    TTempFolder dir;
    const fs::path a = dir.WriteFile("a", "1");
    EXPECT_TRUE(MyRenameFile(a.string(), (dir.Path() / "b").string()));
    EXPECT_EQ(ReadWholeFile(dir.Path() / "b"), "1");
    EXPECT_TRUE(MyDeleteFile((dir.Path() / "b").string()));
    EXPECT_FALSE(MyDeleteFile((dir.Path() / "b").string()));
    EXPECT_EQ(_RemoveDirTail("/a/b/"), "/a/b");
    EXPECT_EQ(_RemoveDirTail("/"), "/");
    EXPECT_EQ(_RemoveDirTail(""), "");
    EXPECT_FALSE(IsUncPath("//server/share"));
}

TEST(MyReplaceFile, RenamesOnOneFileSystemAndKeepsTheOldModeAndNothingElse) {
    TTempFolder dir;
    const fs::path target = dir.WriteFile("t.zip", "old");
    fs::permissions(target, fs::perms(0604));
    const fs::path source = dir.WriteFile("s.tmp", "new");
    int error = -1;
    ASSERT_TRUE(MyReplaceFile(source.string(), target.string(), &error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(ReadWholeFile(target), "new");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0604));
    EXPECT_FALSE(fs::exists(source));
}

TEST(MyReplaceFile, FailuresLeaveTheTargetAndTheSource) {
    TTempFolder dir;
    const fs::path target = dir.WriteFile("t.zip", "old");
    int error = 0;
    EXPECT_FALSE(MyReplaceFile((dir.Path() / "missing").string(), target.string(), &error));
    EXPECT_NE(error, 0);
    EXPECT_EQ(ReadWholeFile(target), "old");
    // A folder in the target's place is never replaced.
    const fs::path source = dir.WriteFile("s.tmp", "new");
    fs::create_directory(dir.Path() / "d");
    EXPECT_FALSE(MyReplaceFile(source.string(), (dir.Path() / "d").string(), &error));
    EXPECT_TRUE(fs::is_directory(dir.Path() / "d"));
    EXPECT_EQ(ReadWholeFile(source), "new");
    // A target folder that cannot exist (its parent is a file).
    EXPECT_FALSE(MyReplaceFile(source.string(), (target / "x").string(), &error));
    EXPECT_EQ(ReadWholeFile(source), "new");
}

TEST(PrivateTempDir, OnePrivateFolderPerProcessRemovedAtItsEnd) {
    const std::string dir = PrivateTempDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(PrivateTempDir(), dir);
    EXPECT_EQ(_GetTempPathStr(), dir + "/");
    struct stat st {};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());

    // A forked child shares the folder and never removes it.
    const pid_t pid = fork();
    if (pid == 0) {
        const bool same = PrivateTempDir() == dir;
        std::exit(same ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(fs::exists(dir));

    // A program of its own makes its own folder, which goes when the program ends.
    setenv("KV_TEST_PRINT_TEMP", "1", 1);
    std::string out;
    const int rc = test::RunTool({"/proc/self/exe", "--gtest_filter=PrivateTempDirChild.Print"}, &out);
    unsetenv("KV_TEST_PRINT_TEMP");
    ASSERT_EQ(rc, 0);
    const std::size_t at = out.find("TEMP=");
    ASSERT_NE(at, std::string::npos);
    const std::string childDir = out.substr(at + 5, out.find('\n', at) - at - 5);
    EXPECT_NE(childDir, dir);
    EXPECT_EQ(childDir.rfind(fs::path(dir).parent_path().string() + "/kvzip-", 0), 0u);
    EXPECT_FALSE(fs::exists(childDir));
}

// Run by the tests around as a program of its own; with KV_TEST_KILL_TEMP it is killed
// before it can clean up.
TEST(PrivateTempDirChild, Print) {
    if (!std::getenv("KV_TEST_PRINT_TEMP")) GTEST_SKIP() << "helper of PrivateTempDir tests";
    const std::string dir = PrivateTempDir();
    MakeTempFile(dir, "QX");
    std::printf("TEMP=%s\n", dir.c_str());
    std::fflush(stdout);
    if (std::getenv("KV_TEST_KILL_TEMP")) raise(SIGKILL);
}

// The folder a killed process left is removed when the next process makes its own; a live
// process's folder, a folder without a lock file and a link are left alone.
TEST(PrivateTempDir, FoldersOfKilledProcessesGoAtTheNextStart) {
    TTempFolder base;
    auto runChild = [&](bool kill) {
        setenv("KV_TEST_PRINT_TEMP", "1", 1);
        setenv("TMPDIR", base.Str().c_str(), 1);
        if (kill) setenv("KV_TEST_KILL_TEMP", "1", 1);
        std::string out;
        test::RunTool({"/proc/self/exe", "--gtest_filter=PrivateTempDirChild.Print"}, &out);
        unsetenv("KV_TEST_PRINT_TEMP");
        unsetenv("KV_TEST_KILL_TEMP");
        unsetenv("TMPDIR");
        const std::size_t at = out.find("TEMP=");
        return at == std::string::npos ? std::string() : out.substr(at + 5, out.find('\n', at) - at - 5);
    };
    const std::string killed = runChild(true);
    ASSERT_FALSE(killed.empty());
    ASSERT_TRUE(fs::exists(killed));
    ASSERT_TRUE(fs::exists(fs::path(killed) / kTempLockName));

    const fs::path live = base.Path() / "kvzip-live01";
    fs::create_directories(live / kTempLockName);
    base.WriteFile("kvzip-live01/work", "in use");
    const int held = open((live / kTempLockName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    base.WriteFile("kvzip-nolck1/keep", "unknown owner");
    fs::create_directories(base.Path() / "outside" / kTempLockName);
    base.WriteFile("outside/data", "not ours");
    fs::create_directory_symlink(base.Path() / "outside", base.Path() / "kvzip-link01");

    const std::string next = runChild(false);
    EXPECT_FALSE(next.empty());
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_EQ(ReadWholeFile(live / "work"), "in use");
    EXPECT_EQ(ReadWholeFile(base.Path() / "kvzip-nolck1/keep"), "unknown owner");
    EXPECT_EQ(ReadWholeFile(base.Path() / "outside/data"), "not ours");
    EXPECT_TRUE(fs::is_symlink(base.Path() / "kvzip-link01"));
    close(held);
    RemoveStaleTempDirs(base.Str());
    EXPECT_FALSE(fs::exists(live));
}

class TrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("XDG_DATA_HOME");
        fHadOld = old != nullptr;
        if (old) fOld = old;
        setenv("XDG_DATA_HOME", (fData.Path() / "data").c_str(), 1);
    }
    void TearDown() override {
        if (fHadOld)
            setenv("XDG_DATA_HOME", fOld.c_str(), 1);
        else
            unsetenv("XDG_DATA_HOME");
    }
    TTempFolder fData;
    bool fHadOld = false;
    std::string fOld;
};

TEST_F(TrashTest, MovesFilesToTheHomeTrashWithTheirRecords) {
    TTempFolder dir;
    const fs::path a = dir.WriteFile("my file%.txt", "first");
    ASSERT_TRUE(MoveToTrash(a.string()));
    EXPECT_FALSE(fs::exists(a));
    const fs::path trash = fData.Path() / "data/Trash";
    EXPECT_EQ(ReadWholeFile(trash / "files/my file%.txt"), "first");
    const std::string info = ReadWholeFile(trash / "info/my file%.txt.trashinfo");
    EXPECT_EQ(info.rfind("[Trash Info]\nPath=", 0), 0u);
    EXPECT_NE(info.find("my%20file%25.txt\n"), std::string::npos);
    EXPECT_NE(info.find("\nDeletionDate="), std::string::npos);

    // A second file of the same name gets a name of its own.
    const fs::path b = dir.WriteFile("my file%.txt", "second");
    ASSERT_TRUE(MoveToTrash(b.string()));
    EXPECT_EQ(ReadWholeFile(trash / "files/my file%.txt"), "first");
    EXPECT_EQ(ReadWholeFile(trash / "files/my file%.txt.2"), "second");
    EXPECT_TRUE(fs::exists(trash / "info/my file%.txt.2.trashinfo"));

    EXPECT_FALSE(MoveToTrash((dir.Path() / "missing").string()));
    // Final deletion and "allow undo" through the one routine.
    const fs::path c = dir.WriteFile("c", "x");
    EXPECT_TRUE(_DeleteFileEx(c.string(), doAllowUndo));
    EXPECT_TRUE(fs::exists(trash / "files/c"));
    const fs::path d = dir.WriteFile("d", "x");
    EXPECT_TRUE(_DeleteFileEx(d.string(), doFinal));
    EXPECT_FALSE(fs::exists(trash / "files/d"));
    EXPECT_FALSE(fs::exists(d));
}

TEST_F(TrashTest, AFileOnAnotherFileSystemGoesToThatFileSystemsTrash) {
    std::string pattern = "/dev/shm/kvtest-XXXXXX";
    if (!mkdtemp(pattern.data())) GTEST_SKIP() << "no /dev/shm";
    struct stat a {};
    struct stat b {};
    stat(pattern.c_str(), &a);
    stat(fData.Str().c_str(), &b);
    if (a.st_dev == b.st_dev) {
        fs::remove_all(pattern);
        GTEST_SKIP() << "no second file system";
    }
    const fs::path file = fs::path(pattern) / "gone.txt";
    std::ofstream(file) << "x";
    const fs::path own = "/dev/shm/.Trash-" + std::to_string(geteuid());
    const bool hadOwn = fs::exists(own);
    const bool moved = MoveToTrash(file.string());
    std::string record;
    const std::string entry = "files/" + file.filename().string();
    if (moved) record = ReadWholeFile(own / ("info/gone.txt.trashinfo"));
    const bool inTrash = fs::exists(own / entry);
    // Clean up what this test made in the shared folder.
    fs::remove(own / entry);
    fs::remove(own / "info/gone.txt.trashinfo");
    if (!hadOwn) fs::remove_all(own);
    fs::remove_all(pattern);
    ASSERT_TRUE(moved);
    EXPECT_TRUE(inTrash);
    // Paths in a mount's own trash are relative to its top folder.
    EXPECT_NE(record.find("\nPath=" + fs::path(pattern).filename().string() + "/gone.txt\n"),
              std::string::npos);
}

// A fake helper that records which operations reached it.
class TRecordingHelper : public TNullPrivilegedObject {
public:
    static inline int deletes = 0;
    bool DeleteFile(const std::string&) override {
        ++deletes;
        return true;
    }
};

TEST(Elevation, TheHelperIsAskedOnlyWhereTheFolderIsNotWritable) {
    EXPECT_EQ(IsElevated(), geteuid() == 0);
    std::unique_ptr<IMyPrivilegedObject> none;
    EXPECT_FALSE(CoCreateInstanceAsAdmin(nullptr, none)); // no helper exists normally
    ReleasePrivilegedObject();
    EXPECT_EQ(MyPrivilegedObject(), nullptr);

    int made = 0;
    SetPrivilegedObjectFactory([&]() -> std::unique_ptr<IMyPrivilegedObject> {
        ++made;
        return std::make_unique<TRecordingHelper>();
    });
    TTempFolder dir;
    const fs::path file = dir.WriteFile("f", "x");
    TRecordingHelper::deletes = 0;
    EXPECT_TRUE(MyDeleteFile(file.string())); // writable folder: plain delete
    EXPECT_EQ(made, 0);
    // A folder that cannot be written (its "parent" is a regular file) goes to the helper.
    const fs::path blocker = dir.WriteFile("blocker", "x");
    EXPECT_TRUE(MyDeleteFile((blocker / "child").string()));
    EXPECT_EQ(made, 1);
    EXPECT_EQ(TRecordingHelper::deletes, 1);
    // With elevation switched off the plain operation runs (and fails).
    uacenabled = 0;
    EXPECT_FALSE(MyDeleteFile((blocker / "child").string()));
    uacenabled = 1;
    SetPrivilegedObjectFactory({});
    ReleasePrivilegedObject();
}

} // namespace
} // namespace kv
