// Helpers shared by the benchmarks that run a peer tool beside our code.
#pragma once

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace kv::bench {

// The folder of a benchmark's inputs: the environment's Variable when set, else Fallback.
inline std::string InputFolder(const char* variable, const char* fallback) {
    const char* d = std::getenv(variable);
    return d && *d ? d : fallback;
}

// Runs a program with its output thrown away, in Dir when one is given; answers its exit code
// (-1 when it could not start or did not exit).
inline int RunQuiet(const std::vector<std::string>& argv, const std::string& dir = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a program as RunQuiet does and answers its exit code; PeakKb receives the larger of
// its value and the peak resident size of that program (kilobytes), as /usr/bin/time reports
// it. (A child spawned straight from this process would carry this process's peak.)
inline int RunQuietPeak(const std::vector<std::string>& argv, long& PeakKb, const std::string& dir = {}) {
    char report[] = "/tmp/kvbench-peak-XXXXXX";
    const int fd = mkstemp(report);
    if (fd < 0) return RunQuiet(argv, dir);
    close(fd);
    std::vector<std::string> timed{"/usr/bin/time", "-f", "%M", "-o", report};
    timed.insert(timed.end(), argv.begin(), argv.end());
    const int rc = RunQuiet(timed, dir);
    if (FILE* f = std::fopen(report, "r")) {
        long kb = 0;
        if (std::fscanf(f, "%ld", &kb) == 1) PeakKb = std::max(PeakKb, kb);
        std::fclose(f);
    }
    unlink(report);
    return rc;
}

// Our own process's peak resident size: reset it, then read it (kilobytes).
inline void ResetPeakRss() {
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}
inline long PeakRssKb() {
    long kb = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
        std::fclose(f);
    }
    return kb;
}

// Whether an input made by the recipe of bench/README.md is there; the benchmark is skipped
// with a message when it is not.
inline bool HaveInput(benchmark::State& state, const std::string& path) {
    if (std::filesystem::exists(path)) return true;
    state.SkipWithError(("missing input " + path + " (see bench/README.md)").c_str());
    return false;
}

// Runs Step once per iteration, each time into Out freshly emptied while the clock is paused;
// Out is removed at the end.
template <typename TStep>
void InFreshFolder(benchmark::State& state, const std::string& out, TStep step) {
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
        state.ResumeTiming();
        step();
    }
    std::filesystem::remove_all(out);
}

} // namespace kv::bench
