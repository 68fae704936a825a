#include "platform/Process.h"

#include "platform/RarWrap.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace kv {

namespace {

// Closes every descriptor from 3 on except Keep, with calls that are safe after fork.
void CloseFrom3Except(int keep, long limit) {
    if (keep > 3 && close_range(3, static_cast<unsigned>(keep - 1), 0) != 0) {
        for (long fd = 3; fd < keep; ++fd)
            close(static_cast<int>(fd));
    }
    if (close_range(static_cast<unsigned>(keep + 1), ~0u, 0) != 0) {
        for (long fd = keep + 1; fd < limit; ++fd)
            close(static_cast<int>(fd));
    }
}

} // namespace

int SpawnDetached(const std::string& program, const std::vector<std::string>& args,
                  const std::string& workDir) {
    if (program.empty() || program[0] != '/' || args.empty()) return EINVAL;
    // Everything the child needs is prepared here: after fork only async-signal-safe calls run.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const char* dir = workDir.empty() ? nullptr : workDir.c_str();
    struct rlimit rl {};
    const long limit = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                           ? static_cast<long>(rl.rlim_cur)
                           : 65536;

    // The program's standard streams: none of the caller's, so a caller reading its own output
    // to the end is not held up, and a question the program asks meets the end of its input.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return errno;
    // The program reports a failed start through this pipe; a successful exec closes it.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        const int err = errno;
        close(null);
        return err;
    }

    const pid_t child = fork();
    if (child < 0) {
        const int err = errno;
        close(null);
        close(report[0]);
        close(report[1]);
        return err;
    }
    if (child == 0) {
        // The middle process: starts the program and ends at once, so the program is
        // handed to the system's reaper.
        close(report[0]);
        const pid_t grandchild = fork();
        if (grandchild != 0) {
            if (grandchild < 0) {
                const int err = errno;
                (void)!write(report[1], &err, sizeof err);
            }
            _exit(0);
        }
        setsid();
        int err = 0;
        for (int fd = 0; fd < 3 && err == 0; ++fd)
            if (dup2(null, fd) < 0) err = errno;
        if (err == 0 && dir && chdir(dir) != 0) err = errno;
        if (err == 0) {
            CloseFrom3Except(report[1], limit);
            execve(program.c_str(), argv.data(), environ);
            err = errno;
        }
        (void)!write(report[1], &err, sizeof err);
        _exit(127);
    }
    close(null);
    close(report[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t got;
    do {
        got = read(report[0], &err, sizeof err);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    return got == static_cast<ssize_t>(sizeof err) ? err : 0;
}

int RunAndWait(const std::string& program, const std::vector<std::string>& args, int timeoutMs,
               int& exitCode) {
    exitCode = -1;
    if (args.empty()) return EINVAL;
    const std::string path = program.find('/') == std::string::npos ? FindOnPath(program) : program;
    if (path.empty()) return ENOENT;
    if (path[0] != '/') return EINVAL;
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return rc;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    while (true) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) return errno;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return ETIMEDOUT;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return 0;
}

} // namespace kv
