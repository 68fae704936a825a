#include "platform/Process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/TestSupport.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

TEST(ProcessTest, ADetachedStartGetsItsVectorFolderAndNoExtraDescriptors) {
    test::TTempFolder temp;
    const std::string record = temp.Str() + "/record.txt";
    const std::string script =
        temp.WriteFile("rec.sh", "#!/bin/sh\n{ pwd; printf '[%s]\\n' \"$@\"; ls /proc/$$/fd; } > " + record +
                                     ".tmp\nmv " + record + ".tmp " + record + "\n")
            .string();
    chmod(script.c_str(), 0755);
    // A descriptor the caller leaks (no close-on-exec) must not reach the program.
    const int leaked = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    EXPECT_EQ(SpawnDetached(script, {script, "a b", "$(touch x)", ""}, temp.Str()), 0);
    for (int i = 0; i < 200 && !fs::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string text = test::ReadWholeFile(record);
    EXPECT_TRUE(text.starts_with(temp.Str() + "\n[a b]\n[$(touch x)]\n[]\n")) << text;
    // /bin/sh may hold its script open; the caller's descriptor is not among them.
    EXPECT_EQ(text.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(temp.Path() / "x"));
    close(leaked);
    // Nothing is left for the caller to reap.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessTest, FailedStartsAreReported) {
    test::TTempFolder temp;
    const std::string data = temp.WriteFile("data.txt", "not a program").string();
    EXPECT_EQ(SpawnDetached(temp.Str() + "/missing", {"missing"}, ""), ENOENT);
    EXPECT_EQ(SpawnDetached(data, {data}, ""), EACCES);
    EXPECT_EQ(SpawnDetached("true", {"true"}, ""), EINVAL);
    EXPECT_EQ(SpawnDetached("/bin/true", {}, ""), EINVAL);
    EXPECT_EQ(SpawnDetached("/bin/true", {"true"}, temp.Str() + "/no folder"), ENOENT);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

// A helper that ends gives its exit code; one that hangs is killed at the bound; a missing
// one is reported, not run through a shell.
TEST(ProcessTest, BoundedWaitsGiveTheCodeOrKillTheProgram) {
    int code = 0;
    EXPECT_EQ(RunAndWait("sh", {"sh", "-c", "exit 3"}, 5000, code), 0);
    EXPECT_EQ(code, 3);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunAndWait("/bin/sleep", {"sleep", "30"}, 200, code), ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(RunAndWait("kvzip-no-such-tool", {"kvzip-no-such-tool"}, 1000, code), ENOENT);
    EXPECT_EQ(RunAndWait("sh", {}, 1000, code), EINVAL);
}

} // namespace
} // namespace kv
