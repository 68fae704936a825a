#include "engine/nbkAhead.h"

#include <atomic>

#include "engine/myfiles.h"

namespace kv {

namespace {
std::atomic<unsigned> gAheadWorkers{0};
} // namespace

unsigned AheadWorkers() {
    if (const unsigned set = gAheadWorkers.load()) return set;
    if (multicoreenabled.load() == 0) return 1;
    return std::max(1u, std::thread::hardware_concurrency());
}

void SetAheadWorkers(unsigned count) {
    gAheadWorkers.store(count);
}

} // namespace kv
