#include "engine/nbkAhead.h"
#include "engine/nbkCores.h"

#include <sched.h>

#include <atomic>
#include <cstdio>

#include "engine/myfiles.h"

namespace kv {

namespace {
std::atomic<unsigned> gAheadWorkers{0};

// The cores this process may run on.
unsigned UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// Threads ready to run on the machine right now, the caller among them (the kernel's count in
// /proc/loadavg: "1.00 2.00 3.00 RUNNING/TOTAL LAST"); 0 when it cannot be read.
unsigned RunnableNow() {
    std::FILE* f = std::fopen("/proc/loadavg", "re");
    if (!f) return 0;
    double a = 0, b = 0, c = 0;
    unsigned running = 0, total = 0;
    const int got = std::fscanf(f, "%lf %lf %lf %u/%u", &a, &b, &c, &running, &total);
    std::fclose(f);
    return got == 5 ? running : 0;
}
} // namespace

unsigned FreeCoreWorkers(unsigned cores, unsigned runnable) {
    cores = std::max(cores, 1u);
    const unsigned others = runnable > 0 ? runnable - 1 : 0;
    return others >= cores ? 1u : cores - others;
}

unsigned AheadWorkers() {
    if (const unsigned set = gAheadWorkers.load()) return set;
    if (multicoreenabled.load() == 0) return 1;
    return FreeCoreWorkers(UsableCores(), RunnableNow());
}

void SetAheadWorkers(unsigned count) {
    gAheadWorkers.store(count);
}

} // namespace kv
