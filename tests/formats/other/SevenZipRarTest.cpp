// The RAR packer driver against a stand-in packer (tests/support/fakerar): the argument
// vector, the environment, the list file, the reading of the packer's output, cancel.
#include "formats/other/SevenZipRar.h"
#include "engine/myfiles.h"
#include "formats/other/SevenZip.h"
#include "platform/RarWrap.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kv::test {
namespace {

const std::string kFakeRar = std::string(KV_FAKERAR_DIR) + "/rar";

struct TRun {
    std::vector<std::string> args;
    std::string env;
    std::string cmdline;
    std::vector<std::string> list;
    pid_t pid = 0;
};

TRun ReadLog(const std::string& path) {
    TRun run;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("arg=", 0) == 0) run.args.push_back(line.substr(4));
        if (line.rfind("env=", 0) == 0) run.env = line.substr(4);
        if (line.rfind("cmdline=", 0) == 0) run.cmdline = line.substr(8);
        if (line.rfind("list=", 0) == 0) run.list.push_back(line.substr(5));
        if (line.rfind("pid=", 0) == 0) run.pid = std::atoi(line.c_str() + 4);
    }
    return run;
}

struct TBegin {
    int mode;
    std::string name, destination;
};

class RarDriver : public ::testing::Test {
protected:
    void SetUp() override {
        log = tmp.Str() + "/log";
        script = tmp.Str() + "/script";
        setenv("FAKERAR_LOG", log.c_str(), 1);
        setenv("FAKERAR_SCRIPT", script.c_str(), 1);
        unsetenv("FAKERAR_SLEEP");
        zip.SetFileName(tmp.Str() + "/out.rar");
        zip.RarPath = kFakeRar;
        zip.OnBegin = [this](TSevenZip*, std::uint8_t mode, const std::string& name, const std::string& dest,
                             bool&) {
            begins.push_back({mode, name, dest});
        };
    }
    void TearDown() override {
        unsetenv("FAKERAR_LOG");
        unsetenv("FAKERAR_SCRIPT");
        unsetenv("FAKERAR_SLEEP");
    }
    void Script(const std::string& text) { tmp.WriteFile("script", text); }
    bool Has(const std::vector<std::string>& args, const std::string& a) {
        return std::find(args.begin(), args.end(), a) != args.end();
    }

    TTempFolder tmp;
    std::string log, script;
    TSevenZip zip;
    std::vector<TBegin> begins;
};

TEST_F(RarDriver, AddCommandAndList) {
    struct TCase {
        const char* label;
        int level;
        std::string password;
        bool encryptNames;
        std::int64_t span;
        std::vector<std::string> spec;
        std::vector<std::string> wantArgs;
        std::vector<std::string> notArgs;
        std::string wantEnv;
        std::vector<std::string> wantList;
    };
    const std::string d = tmp.Str() + "/d/";
    const std::vector<TCase> cases = {
        {"level 0, folder and its file",
         0,
         "",
         false,
         0,
         {d, d + "a.txt"},
         {"-m0", "-r0"},
         {"-s"},
         "",
         {d + "*\r"}},
        {"level 4, two files",
         4,
         "",
         false,
         0,
         {d + "a.txt", d + "b.txt"},
         {"-m2"},
         {"-r0"},
         "",
         {d + "a.txt\r", d + "b.txt\r"}},
        {"level 9, data password",
         9,
         "se\"cret -x",
         false,
         0,
         {d + "a.txt"},
         {"-m5"},
         {},
         "-pse\"cret -x",
         {d + "a.txt\r"}},
        {"encrypted names", 5, "pw", true, 0, {d + "a.txt"}, {"-m3"}, {}, "-hppw", {d + "a.txt\r"}},
        {"volumes", 3, "", false, 1457664, {d + "a.txt"}, {"-v1457664b", "-m2"}, {}, "", {d + "a.txt\r"}},
        {"no method above 9",
         10,
         "",
         false,
         0,
         {d + "-rf.txt", d + "@x"},
         {},
         {"-m0", "-m5"},
         "",
         {d + "-rf.txt\r", d + "@x\r"}},
        {"nested folders once",
         1,
         "",
         false,
         0,
         {d, d + "sub/", d + "sub/x", tmp.Str() + "/e/"},
         {"-m1", "-r0"},
         {},
         "",
         {d + "*\r", tmp.Str() + "/e/*\r"}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(log);
        Script("Creating archive out.rar\nAdding    a.txt     OK \nDone\n");
        zip.CompressionLevel = static_cast<std::uint8_t>(c.level);
        zip.Password = c.password;
        zip.EncryptFilenames = c.encryptNames;
        zip.SpanSize = c.span;
        zip.FileSpec = c.spec;
        EXPECT_TRUE(zip.Compress());
        const TRun run = ReadLog(log);
        ASSERT_GE(run.args.size(), 6u);
        EXPECT_EQ(run.args[0], kFakeRar);
        EXPECT_EQ(run.args[1], "a");
        EXPECT_EQ(run.args[2], "-y");
        for (const std::string& a : c.wantArgs)
            EXPECT_TRUE(Has(run.args, a)) << a;
        for (const std::string& a : c.notArgs)
            EXPECT_FALSE(Has(run.args, a)) << a;
        EXPECT_EQ(Has(run.args, "-r0"), run.args[3] == "-r0");
        // The archive and the list come after "--"; the password is nowhere on the command line.
        ASSERT_EQ(run.args[run.args.size() - 3], "--");
        EXPECT_EQ(run.args[run.args.size() - 2], tmp.Str() + "/out.rar");
        EXPECT_EQ(run.args.back().substr(0, 1), "@");
        EXPECT_TRUE(Has(run.args, "-scfl"));
        EXPECT_TRUE(Has(run.args, "-ep2"));
        EXPECT_EQ(run.env, c.wantEnv);
        if (!c.password.empty()) {
            // The program's and the archive's paths are the test machine's; look past them.
            std::string rest = run.cmdline;
            for (const std::string& known : {std::string(kFakeRar), tmp.Str()})
                for (std::size_t at; (at = rest.find(known)) != std::string::npos;)
                    rest.erase(at, known.size());
            EXPECT_EQ(rest.find(c.password), std::string::npos);
        }
        EXPECT_EQ(run.list, c.wantList);
        // The list file is gone.
        EXPECT_FALSE(std::filesystem::exists(run.args.back().substr(1)));
    }
}

TEST_F(RarDriver, OutputLinesAndResult) {
    struct TCase {
        const char* label;
        std::string output;
        bool result;
        std::vector<TBegin> begins; // after the command line
        std::uint8_t progress;
    };
    const std::vector<TCase> cases = {
        {"done",
         "Creating archive out.rar\r\nAdding    a.txt   \b\b\b\b  5%\b\b\b\b 50%\b\b\b\b  OK \nDone\n",
         true,
         {{1, "a.txt", ""}, {20, "", "  5%"}, {20, "", " 50%"}, {20, "", "  OK "}},
         50},
        {"second archive line reported",
         "Updating archive x\nAdding    b\nthe archive ends\nDone\n",
         true,
         {{1, "b", ""}, {20, "", "the archive ends"}},
         0},
        {"no done",
         "Creating archive out.rar\nCannot open a.txt\n",
         false,
         {{20, "", "Cannot open a.txt"}},
         0},
        {"analyzing percentages are not progress", "Analyzing 70%\n", false, {{20, "", "Analyzing 70%"}}, 0},
        {"repeated lines once", "warn\nwarn\nDone\n", true, {{20, "", "warn"}}, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.label);
        begins.clear();
        zip.Progress = 0;
        Script(c.output);
        zip.FileSpec = {tmp.Str() + "/a.txt"};
        EXPECT_EQ(zip.Compress(), c.result);
        ASSERT_FALSE(begins.empty());
        EXPECT_EQ(begins[0].mode, 20);
        EXPECT_EQ(begins[0].destination.substr(0, kFakeRar.size() + 5), kFakeRar + " a -y");
        ASSERT_EQ(begins.size(), c.begins.size() + 1);
        for (std::size_t i = 0; i < c.begins.size(); ++i) {
            EXPECT_EQ(begins[i + 1].mode, c.begins[i].mode) << i;
            EXPECT_EQ(begins[i + 1].name, c.begins[i].name) << i;
            EXPECT_EQ(begins[i + 1].destination, c.begins[i].destination) << i;
        }
        EXPECT_EQ(zip.Progress, c.progress);
    }
}

TEST_F(RarDriver, Delete) {
    for (const bool done : {true, false}) {
        std::filesystem::remove(log);
        begins.clear();
        Script(std::string("Deleting from out.rar\nDeleting d/a.txt\n") + (done ? "Done\n" : ""));
        zip.FileSpec = {"d/", "-x", "@y"};
        EXPECT_EQ(zip.DeleteFiles(), done);
        const TRun run = ReadLog(log);
        const std::vector<std::string> want = {
            kFakeRar, "d", "-y", "-w" + PrivateTempDir(), "--", tmp.Str() + "/out.rar", "d", "-x", "@y"};
        EXPECT_EQ(run.args, want);
        ASSERT_GE(begins.size(), 3u);
        EXPECT_EQ(begins[1].mode, 20);
        EXPECT_EQ(begins[1].name, "Deleting from out.rar");
        EXPECT_EQ(begins[3].mode, 0);
        EXPECT_EQ(begins[3].name, "d/a.txt");
    }
}

// Cancel stops at once, ends the packer and reaps it.
TEST_F(RarDriver, CancelReapsThePacker) {
    Script("Creating archive out.rar\nAdding    a.txt\n");
    setenv("FAKERAR_SLEEP", "30", 1);
    zip.FileSpec = {tmp.Str() + "/a.txt"};
    // Cancelled once the packer is at work (it has written its log by then).
    zip.OnProgress = [&](TSevenZip* sender, std::uint8_t, std::uint8_t, bool& cancel) {
        if (!sender->LastFileName.empty()) cancel = true;
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(zip.Compress());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
    const TRun run = ReadLog(log);
    ASSERT_GT(run.pid, 0);
    EXPECT_EQ(kill(run.pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// Without a packer nothing runs and the archive is left alone.
TEST_F(RarDriver, NoPacker) {
    tmp.WriteFile("out.rar", "old archive");
    const char* savedPath = std::getenv("PATH");
    const std::string path = savedPath ? savedPath : "";
    for (const std::string& rarPath : {std::string(), tmp.Str() + "/missing/rar", std::string("rar")}) {
        setenv("PATH", (tmp.Str() + "/nothing-here").c_str(), 1);
        zip.RarPath = rarPath;
        zip.FileSpec = {tmp.Str() + "/a.txt"};
        begins.clear();
        EXPECT_FALSE(zip.Compress());
        EXPECT_FALSE(zip.DeleteFiles());
        EXPECT_TRUE(begins.empty());
        EXPECT_EQ(ReadWholeFile(tmp.Path() / "out.rar"), "old archive");
        EXPECT_FALSE(std::filesystem::exists(log));
    }
    setenv("PATH", path.c_str(), 1);
    // rar on PATH is found when RarPath is empty.
    setenv("PATH", (std::string("/nonexistent:") + KV_FAKERAR_DIR).c_str(), 1);
    EXPECT_EQ(RarPackerPath(""), kFakeRar);
    setenv("PATH", path.c_str(), 1);
}

// The driver on its own: lines split at CR, LF and backspace runs, percentages.
TEST(RarWrapDriver, SplitsOutput) {
    TTempFolder tmp;
    tmp.WriteFile("script", "one\r\ntwo\b\b\b 45%\b\b\b\bthree");
    setenv("FAKERAR_SCRIPT", (tmp.Str() + "/script").c_str(), 1);
    unsetenv("FAKERAR_LOG");
    TRarWrap* w = RW_Alloc();
    ASSERT_NE(w, nullptr);
    ASSERT_NE(RW_Start(w, {kFakeRar}, {"RAR=-pabc"}), 0);
    std::vector<std::pair<int, std::string>> seen;
    std::uint32_t pct = 0;
    for (int guard = 0; guard < 200; ++guard) {
        const char* line = nullptr;
        const int code = RW_Loop(w, &pct, &line);
        if (code == 0) break;
        // Waits that saw nothing answer the last line again (empty before the first).
        if (*line && (seen.empty() || seen.back().second != line)) seen.push_back({code, line});
    }
    RW_Free(w);
    unsetenv("FAKERAR_SCRIPT");
    const std::vector<std::pair<int, std::string>> want = {{1, "one"}, {1, "two"}, {2, " 45%"}, {1, "three"}};
    EXPECT_EQ(seen, want);
    EXPECT_EQ(pct, 45u);
    // A relative program is never started.
    TRarWrap* r = RW_Alloc();
    EXPECT_EQ(RW_Start(r, {"rar"}, {}), 0);
    RW_Free(r);
}

} // namespace
} // namespace kv::test
