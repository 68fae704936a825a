#include "app/LargeBlocks.h"

#include <sys/mman.h>

#include <cstdint>

namespace kv {

namespace {

std::size_t Rounded(std::size_t size) {
    return (size + kLargeBlockBytes - 1) & ~(kLargeBlockBytes - 1);
}

} // namespace

void* AllocateLarge(std::size_t size, bool huge) {
    if (size == 0 || size > (static_cast<std::size_t>(-1) >> 1)) throw std::bad_alloc();
    const std::size_t rounded = Rounded(size);
    // One page more than asked, so that a 2 MiB boundary lies within; the ends are given back.
    const std::size_t mapped = rounded + kLargeBlockBytes;
    void* raw = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kLargeBlockBytes - 1) & ~(kLargeBlockBytes - 1);
    if (aligned > start) munmap(raw, aligned - start);
    const std::uintptr_t end = start + mapped, used = aligned + rounded;
    if (end > used) munmap(reinterpret_cast<void*>(used), end - used);
    void* block = reinterpret_cast<void*>(aligned);
    // Advice only: without huge pages the block is the same, in ordinary pages.
    if (huge) madvise(block, rounded, MADV_HUGEPAGE);
    return block;
}

void FreeLarge(void* block, std::size_t size) noexcept {
    if (block) munmap(block, Rounded(size));
}

} // namespace kv
