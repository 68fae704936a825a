// A stand-in for the RAR packer, for the driver's tests. It appends what it was given to the
// file named by FAKERAR_LOG: each argument ("arg=..."), the RAR environment variable
// ("env=..." or "env-none"), its own /proc/self/cmdline ("cmdline=...", NULs as spaces),
// its process id ("pid=...") and the lines of a list file given as "@file" ("list=...").
// Then it copies the file named by FAKERAR_SCRIPT to its standard output byte for byte,
// and sleeps FAKERAR_SLEEP seconds when that is set.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
    const char* logName = std::getenv("FAKERAR_LOG");
    if (logName) {
        std::ofstream log(logName, std::ios::app);
        for (int i = 0; i < argc; ++i)
            log << "arg=" << argv[i] << "\n";
        const char* rar = std::getenv("RAR");
        if (rar)
            log << "env=" << rar << "\n";
        else
            log << "env-none\n";
        std::ifstream cmd("/proc/self/cmdline", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
        for (char& c : text)
            if (c == '\0') c = ' ';
        log << "cmdline=" << text << "\n";
        log << "pid=" << getpid() << "\n";
        const std::string last = argc > 1 ? argv[argc - 1] : "";
        if (!last.empty() && last[0] == '@') {
            std::ifstream list(last.substr(1), std::ios::binary);
            std::string line;
            while (std::getline(list, line))
                log << "list=" << line << "\n";
        }
    }
    if (const char* script = std::getenv("FAKERAR_SCRIPT")) {
        std::ifstream in(script, std::ios::binary);
        std::cout << in.rdbuf();
        std::cout.flush();
    }
    if (const char* s = std::getenv("FAKERAR_SLEEP")) sleep(static_cast<unsigned>(std::atoi(s)));
    return 0;
}
