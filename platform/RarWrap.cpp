#include "platform/RarWrap.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

extern char** environ;

namespace kv {

struct TRarWrap {
    pid_t Pid = 0;
    int Fd = -1; // read end of the output pipe
    bool Exited = false;
    bool Eof = false;
    std::string Pending;           // bytes not yet split into lines
    std::deque<std::string> Lines; // lines not yet reported
    std::string Current;           // the line Line addresses
};

namespace {

constexpr int kWaitMs = 200;

// "NN%" anywhere in the line: the last such number up to 100.
bool Percentage(const std::string& line, std::uint32_t& value) {
    bool found = false;
    for (std::size_t at = line.find('%'); at != std::string::npos; at = line.find('%', at + 1)) {
        std::size_t begin = at;
        while (begin > 0 && std::isdigit(static_cast<unsigned char>(line[begin - 1])) && at - begin < 3)
            --begin;
        if (begin == at) continue;
        const auto n =
            static_cast<std::uint32_t>(std::strtoul(line.substr(begin, at - begin).c_str(), nullptr, 10));
        if (n <= 100) {
            value = n;
            found = true;
        }
    }
    return found;
}

void Split(TRarWrap& w, bool flush) {
    std::string& p = w.Pending;
    std::size_t start = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        if (c != '\r' && c != '\n' && c != '\b') continue;
        if (i > start) w.Lines.push_back(p.substr(start, i - start));
        start = i + 1;
    }
    p.erase(0, start);
    if (flush && !p.empty()) {
        w.Lines.push_back(p);
        p.clear();
    }
}

void Reap(TRarWrap& w, bool block) {
    if (w.Pid <= 0 || w.Exited) return;
    int status = 0;
    const pid_t r = waitpid(w.Pid, &status, block ? 0 : WNOHANG);
    if (r == w.Pid || (r < 0 && errno == ECHILD)) w.Exited = true;
}

} // namespace

TRarWrap* RW_Alloc() {
    return new (std::nothrow) TRarWrap();
}

pid_t RW_Pid(const TRarWrap* Handle) {
    return Handle ? Handle->Pid : 0;
}

std::int32_t RW_Start(TRarWrap* Handle, const std::vector<std::string>& Argv,
                      const std::vector<std::string>& Env) {
    if (!Handle || Handle->Pid > 0 || Argv.empty() || Argv[0].empty() || Argv[0][0] != '/') return 0;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);

    std::vector<char*> argv;
    for (const std::string& a : Argv)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& x : Env)
            if (x.substr(0, x.find('=')) == name) replaced = true;
        if (!replaced) envText.push_back(entry);
    }
    for (const std::string& x : Env)
        envText.push_back(x);
    std::vector<char*> envp;
    for (std::string& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int rc = posix_spawn(&pid, Argv[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The copies of the environment (which may hold a password) are cleared.
    for (std::string& e : envText)
        std::fill(e.begin(), e.end(), '\0');
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return 0;
    }
    Handle->Pid = pid;
    Handle->Fd = fds[0];
    return 1;
}

std::int32_t RW_Loop(TRarWrap* Handle, std::uint32_t* Percent, const char** Line) {
    if (!Handle) return 0;
    TRarWrap& w = *Handle;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (w.Lines.empty() && !w.Eof && w.Fd >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) break;
        pollfd p{w.Fd, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[4096];
        const ssize_t got = read(w.Fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            w.Eof = true;
            Split(w, true);
            break;
        }
        w.Pending.append(buf, static_cast<std::size_t>(got));
        Split(w, false);
    }
    std::int32_t code = 1;
    if (!w.Lines.empty()) {
        w.Current = w.Lines.front();
        w.Lines.pop_front();
        std::uint32_t value = 0;
        if (Percentage(w.Current, value)) {
            if (Percent) *Percent = value;
            code = 2;
        }
    } else if (w.Eof || w.Fd < 0) {
        Reap(w, true);
        code = 0;
    }
    if (Line) *Line = w.Current.c_str();
    return code;
}

void RW_Quit(TRarWrap* Handle) {
    if (!Handle) return;
    TRarWrap& w = *Handle;
    if (w.Pid > 0 && !w.Exited) {
        Reap(w, false);
        if (!w.Exited) {
            kill(w.Pid, SIGTERM);
            for (int i = 0; i < 200 && !w.Exited; ++i) {
                Reap(w, false);
                if (!w.Exited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (!w.Exited) {
                kill(w.Pid, SIGKILL);
                Reap(w, true);
            }
        }
    }
    if (w.Fd >= 0) close(w.Fd);
    w.Fd = -1;
}

void RW_Free(TRarWrap* Handle) {
    if (!Handle) return;
    RW_Quit(Handle);
    delete Handle;
}

std::string FindOnPath(const std::string& Name) {
    const char* path = std::getenv("PATH");
    if (!path || Name.empty() || Name.find('/') != std::string::npos) return {};
    std::string all = path;
    std::size_t start = 0;
    while (start <= all.size()) {
        const std::size_t end = std::min(all.find(':', start), all.size());
        const std::string dir = all.substr(start, end - start);
        start = end + 1;
        // Relative PATH parts (".", empty) are never searched.
        if (dir.empty() || dir[0] != '/') continue;
        const std::string candidate = dir + "/" + Name;
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

} // namespace kv
