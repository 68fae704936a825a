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

// A caller that reads its own output to the end (a file manager's hook reading a helper's
// output) is not held up by the program it started: the program gets none of the caller's
// standard streams, and the question it asks meets the end of its input.
TEST(ProcessTest, ADetachedProgramHoldsNoneOfTheCallersStreams) {
    test::TTempFolder temp;
    const std::string record = temp.Str() + "/record.txt";
    const std::string script =
        temp.WriteFile("ask.sh", "#!/bin/sh\nif read answer; then r=answered; else r=eof; fi\n"
                                 "echo \"$r\" > " +
                                     record + ".tmp; mv " + record + ".tmp " + record + "\nsleep 5\n")
            .string();
    chmod(script.c_str(), 0755);
    int out[2], in[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    const int saved[3] = {dup(0), dup(1), dup(2)};
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    const int rc = SpawnDetached(script, {script}, temp.Str());
    for (int fd = 0; fd < 3; ++fd) {
        dup2(saved[fd], fd);
        close(saved[fd]);
    }
    close(out[1]);
    close(in[0]);
    ASSERT_EQ(rc, 0);
    // The end of the output comes at once, while the program still runs.
    const auto start = std::chrono::steady_clock::now();
    char c;
    EXPECT_EQ(read(out[0], &c, 1), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    for (int i = 0; i < 200 && !fs::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(test::ReadWholeFile(record), "eof\n");
    close(out[0]);
    close(in[1]);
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
