#include "platform/Registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <vector>

#include "platform/UserFolders.h"
#include "tests/support/TestSupport.h"

namespace kv {
namespace {

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        fDir = fTemp.Str() + "/reg";
        setenv("KVZIP_REGISTRY_DIR", fDir.c_str(), 1);
    }
    void TearDown() override { unsetenv("KVZIP_REGISTRY_DIR"); }
    std::string HiveFile(HKEY hive) const { return fDir + "/" + HiveFileName(hive); }

    test::TTempFolder fTemp;
    std::string fDir;
};

TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepTheirFirstSpelling) {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("Software\\Kavelin\\Kavelin ZIP Pro", true));
    reg.WriteInteger("MVSsMode", 2);
    reg.WriteString("KVZIPMainWidth", "x");
    EXPECT_EQ(reg.ReadInteger("MVssMode"), 2);
    EXPECT_TRUE(reg.ValueExists("kvzipmainwidth"));
    reg.WriteString("KVZipMainWidth", "y"); // the same value
    EXPECT_EQ(reg.GetValueNames().size(), 2u);
    EXPECT_EQ(reg.ReadString("KVZIPMAINWIDTH"), "y");

    TRegistry other;
    EXPECT_TRUE(other.KeyExists("\\software\\KAVELIN\\Kavelin Zip Pro"));
    ASSERT_TRUE(other.OpenKeyReadOnly("Software\\Kavelin"));
    EXPECT_EQ(other.GetKeyNames(), std::vector<std::string>{"Kavelin ZIP Pro"});
    EXPECT_FALSE(other.OpenKeyReadOnly("Missing"));
}

TEST_F(RegistryTest, TypedValuesRoundTripAndAWrongTypeIsReported) {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\Types", true));
    const std::string odd = "line1\nline2 \"quoted\" back\\slash\ttab";
    reg.WriteString("sz", odd);
    reg.WriteExpandString("exp", "%HOME%/x");
    reg.WriteMultiString("multi", {"a", "", "c=d"});
    reg.WriteInteger("dword", -7);
    reg.WriteQWord("qword", 0xFFFFFFFFFFFFFFFFull);
    reg.WriteBinaryData("bin", {0, 1, 0xfe, '\n'});
    reg.WriteString("with \"quote\" = and \\", "v");

    TRegistry fresh;
    ASSERT_TRUE(fresh.OpenKeyReadOnly("Types"));
    EXPECT_EQ(fresh.ReadString("sz"), odd);
    EXPECT_EQ(fresh.ReadString("exp"), "%HOME%/x");
    EXPECT_EQ(fresh.GetDataType("exp"), TRegDataType::rdExpandString);
    EXPECT_EQ(fresh.ReadMultiString("multi"), (std::vector<std::string>{"a", "", "c=d"}));
    EXPECT_EQ(fresh.ReadInteger("dword"), -7);
    EXPECT_EQ(fresh.ReadQWord("qword"), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(fresh.ReadBinaryData("bin"), (std::vector<std::uint8_t>{0, 1, 0xfe, '\n'}));
    EXPECT_EQ(fresh.ReadString("WITH \"QUOTE\" = AND \\"), "v");

    EXPECT_THROW(fresh.ReadInteger("sz"), ERegistryException);
    EXPECT_THROW(fresh.ReadString("dword"), ERegistryException);
    EXPECT_THROW(fresh.ReadQWord("dword"), ERegistryException);
    EXPECT_THROW(fresh.ReadBinaryData("multi"), ERegistryException);
    EXPECT_THROW(fresh.ReadInteger("missing"), ERegistryException);
    EXPECT_EQ(fresh.ReadString("missing"), "");
}

TEST_F(RegistryTest, KeyNamesOfAnyKindSurviveTheFile) {
    const std::string names[] = {"Software\\new\\table\\0x\\red\\\"quoted\"", "100%\\%41",
                                 "line\nbreak\\tab\there", "Ümlaut\\[brackets]"};
    for (const std::string& name : names) {
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKey("\\" + name, true)) << name;
        reg.WriteInteger("v", 7);
    }
    for (const std::string& name : names) {
        TRegistry reg;
        ASSERT_TRUE(reg.OpenKeyReadOnly("\\" + name)) << name;
        EXPECT_EQ(reg.CurrentPath(), name);
        EXPECT_EQ(reg.ReadInteger("v"), 7) << name;
    }
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software"));
    EXPECT_EQ(reg.GetKeyNames(), std::vector<std::string>{"new"});
}

TEST_F(RegistryTest, DeleteKeyTakesItsSubKeysAndLeavesItsSiblings) {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\A\\B\\C", true));
    reg.WriteInteger("x", 1);
    ASSERT_TRUE(reg.OpenKey("\\A\\Bee", true));
    reg.WriteInteger("y", 2);
    reg.CloseKey();
    EXPECT_TRUE(reg.DeleteKey("a\\b"));
    EXPECT_FALSE(reg.KeyExists("A\\B"));
    EXPECT_FALSE(reg.KeyExists("A\\B\\C"));
    EXPECT_TRUE(reg.KeyExists("A\\Bee"));
    EXPECT_FALSE(reg.DeleteKey("A\\B"));
    ASSERT_TRUE(reg.OpenKeyReadOnly("A\\Bee"));
    EXPECT_EQ(reg.ReadInteger("y"), 2);
    EXPECT_TRUE(reg.DeleteValue("Y"));
    EXPECT_FALSE(reg.ValueExists("y"));
}

TEST_F(RegistryTest, ClassesRootReadsUserThenMachineAndWritesToMachine) {
    TRegistry user;
    user.SetRootKey(HKEY_CURRENT_USER);
    ASSERT_TRUE(user.OpenKey("\\Software\\Classes\\.zip", true));
    user.WriteString("", "UserZip");
    TRegistry machine;
    machine.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(machine.OpenKey("\\Software\\Classes\\.zip", true));
    machine.WriteString("", "MachineZip");
    machine.WriteString("Content Type", "application/zip");
    ASSERT_TRUE(machine.OpenKey("\\Software\\Classes\\.7z", true));

    TRegistry cr(KEY_ALL_ACCESS | KEY_WOW64_64KEY);
    cr.SetRootKey(HKEY_CLASSES_ROOT);
    ASSERT_TRUE(cr.OpenKeyReadOnly(".ZIP"));
    EXPECT_EQ(cr.ReadString(""), "UserZip");
    EXPECT_EQ(cr.ReadString("content type"), "application/zip");
    cr.CloseKey();
    const auto names = cr.GetKeyNames();
    EXPECT_EQ(names.size(), 2u);

    ASSERT_TRUE(cr.OpenKey("KVPZip\\shell", true));
    cr.WriteString("", "open");
    EXPECT_TRUE(machine.KeyExists("\\Software\\Classes\\KVPZip\\shell"));
    EXPECT_FALSE(user.KeyExists("\\Software\\Classes\\KVPZip"));
}

TEST_F(RegistryTest, FilesArePrivate) {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("Software", true));
    reg.WriteInteger("x", 1);
    struct stat st {};
    ASSERT_EQ(stat(fDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(HiveFile(HKEY_CURRENT_USER).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RegistryTest, ADamagedHiveIsNeverOverwritten) {
    ASSERT_TRUE(ForcePrivateDirectories(fDir));
    const std::string damaged = "[Software]\n\"x\"=dword:twelve\n";
    fTemp.WriteFile("reg/" + HiveFileName(HKEY_CURRENT_USER), damaged);
    TRegistry reg;
    EXPECT_FALSE(reg.OpenKey("Software\\New", true));
    EXPECT_THROW(reg.WriteInteger("y", 1), ERegistryException);
    EXPECT_FALSE(reg.ValueExists("x"));
    EXPECT_EQ(test::ReadWholeFile(HiveFile(HKEY_CURRENT_USER)), damaged);
}

TEST_F(RegistryTest, TwoProcessesWritingAtOnceLoseNothing) {
    auto writer = [](const char* prefix) {
        TRegistry reg;
        if (!reg.OpenKey("\\Concurrent", true)) _exit(2);
        for (int i = 0; i < 200; ++i)
            reg.WriteInteger(std::string(prefix) + std::to_string(i), i);
        _exit(0);
    };
    const pid_t a = fork();
    if (a == 0) writer("a");
    const pid_t b = fork();
    if (b == 0) writer("b");
    int status = 0;
    ASSERT_EQ(waitpid(a, &status, 0), a);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(waitpid(b, &status, 0), b);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    TRegistry reg;
    ASSERT_TRUE(reg.OpenKeyReadOnly("Concurrent"));
    EXPECT_EQ(reg.GetValueNames().size(), 400u);
    EXPECT_EQ(reg.ReadInteger("a199"), 199);
    EXPECT_EQ(reg.ReadInteger("b0"), 0);
}

TEST(UserFoldersTest, SharedFolderIsPrivateAndRefusesAForeignMode) {
    test::TTempFolder temp;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = old ? old : "";
    setenv("XDG_RUNTIME_DIR", temp.Str().c_str(), 1);
    const std::string dir = SharedUserDir();
    EXPECT_EQ(dir, temp.Str() + "/kvzip");
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    chmod(dir.c_str(), 0755);
    EXPECT_EQ(SharedUserDir(), "");
    rmdir(dir.c_str());
    ASSERT_EQ(symlink(temp.Str().c_str(), dir.c_str()), 0);
    EXPECT_EQ(SharedUserDir(), "");
    if (old)
        setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
}

// A batch reads and writes in memory and writes each changed hive once at its end; the calls
// inside it see their own writes, a nested batch joins the outer one, and the hive file is
// untouched until the end.
TEST_F(RegistryTest, ABatchWritesEachHiveOnceAtItsEnd) {
    {
        TRegistry seed;
        ASSERT_TRUE(seed.OpenKey("\\Software\\Seed", true));
        seed.WriteString("v", "1");
    }
    const std::string before = test::ReadWholeFile(HiveFile(HKEY_CURRENT_USER));
    {
        TRegistryBatch batch;
        TRegistry reg;
        for (int i = 0; i < 50; ++i) {
            ASSERT_TRUE(reg.OpenKey("\\Software\\Many\\K" + std::to_string(i), true));
            reg.WriteInteger("n", i);
        }
        {
            TRegistryBatch inner;
            ASSERT_TRUE(reg.OpenKey("\\Software\\Seed", false));
            reg.WriteString("v", "2");
        }
        EXPECT_EQ(reg.ReadString("v"), "2");
        EXPECT_TRUE(reg.KeyExists("\\Software\\Many\\K49"));
        EXPECT_TRUE(reg.DeleteKey("\\Software\\Many\\K0"));
        EXPECT_EQ(test::ReadWholeFile(HiveFile(HKEY_CURRENT_USER)), before);
    }
    TRegistry after;
    ASSERT_TRUE(after.OpenKeyReadOnly("\\Software\\Many\\K49"));
    EXPECT_EQ(after.ReadInteger("n"), 49);
    EXPECT_FALSE(after.KeyExists("\\Software\\Many\\K0"));
    ASSERT_TRUE(after.OpenKeyReadOnly("\\Software\\Seed"));
    EXPECT_EQ(after.ReadString("v"), "2");
}

// A write that stores what is already there leaves the hive file alone (inside a batch too);
// any other type or data rewrites it.
TEST_F(RegistryTest, AnUnchangedValueDoesNotRewriteTheHive) {
    TRegistry reg;
    ASSERT_TRUE(reg.OpenKey("\\Software\\Same", true));
    reg.WriteString("s", "text");
    reg.WriteInteger("n", 7);
    struct TCase {
        const char* label;
        std::function<void()> write;
        std::uint64_t rewrites;
    };
    const std::vector<TCase> cases = {
        {"same text", [&] { reg.WriteString("s", "text"); }, 0},
        {"same text, other spelling", [&] { reg.WriteString("S", "text"); }, 0},
        {"same number", [&] { reg.WriteInteger("n", 7); }, 0},
        {"other text", [&] { reg.WriteString("s", "other"); }, 1},
        {"same text as another type", [&] { reg.WriteExpandString("s", "other"); }, 1},
        {"other number", [&] { reg.WriteInteger("n", 8); }, 1},
        {"a new value", [&] { reg.WriteInteger("m", 0); }, 1},
        {"a batch of unchanged values",
         [&] {
             TRegistryBatch batch;
             for (int i = 0; i < 20; ++i)
                 reg.WriteInteger("n", 8);
         },
         0},
        {"a batch of changes",
         [&] {
             TRegistryBatch batch;
             for (int i = 0; i < 20; ++i)
                 reg.WriteInteger("n", i);
         },
         1},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string before = test::ReadWholeFile(HiveFile(HKEY_CURRENT_USER));
        const std::uint64_t count = HiveWriteCount();
        c.write();
        EXPECT_EQ(HiveWriteCount() - count, c.rewrites);
        if (c.rewrites == 0) {
            EXPECT_EQ(test::ReadWholeFile(HiveFile(HKEY_CURRENT_USER)), before);
        }
    }
    EXPECT_EQ(reg.GetDataType("s"), TRegDataType::rdExpandString);
    EXPECT_EQ(reg.ReadInteger("n"), 19);
    // The first spelling of a name stays.
    const auto names = reg.GetValueNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "s"), names.end());
}

} // namespace
} // namespace kv
