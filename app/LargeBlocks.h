// Memory for the entry table's large arrays (rows, names, row numbers, sort items).
//
// Touching fresh memory costs a page fault per 4 KiB page, and on the machines this program
// runs on a fault costs microseconds: the 100 MB table of a million entries took as long to
// fault in as to read. A large block is therefore made of whole 2 MiB pages that the kernel
// is asked to back with huge pages (one fault per 2 MiB); where it cannot, the block works
// the same with ordinary pages.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace kv {

// Blocks of this size and larger are large blocks.
inline constexpr std::size_t kLargeBlockBytes = std::size_t{2} << 20;

// Size bytes (rounded up to whole 2 MiB pages), zero-filled, 2 MiB aligned, in huge pages
// where Huge and the kernel allows (else faulted in page by page as it is touched); throws
// std::bad_alloc when the system has no room.
void* AllocateLarge(std::size_t size, bool huge = true);
// Gives back a block of AllocateLarge with the size it was asked for.
void FreeLarge(void* block, std::size_t size) noexcept;

// One large block, owned.
class TLargeBlock {
public:
    TLargeBlock() = default;
    explicit TLargeBlock(std::size_t size, bool huge = true)
        : fData(AllocateLarge(size, huge)), fSize(size) {}
    TLargeBlock(TLargeBlock&& other) noexcept
        : fData(std::exchange(other.fData, nullptr)), fSize(std::exchange(other.fSize, 0)) {}
    TLargeBlock& operator=(TLargeBlock&& other) noexcept {
        if (this != &other) {
            FreeLarge(fData, fSize);
            fData = std::exchange(other.fData, nullptr);
            fSize = std::exchange(other.fSize, 0);
        }
        return *this;
    }
    TLargeBlock(const TLargeBlock&) = delete;
    TLargeBlock& operator=(const TLargeBlock&) = delete;
    ~TLargeBlock() { FreeLarge(fData, fSize); }

    void* data() const { return fData; }
    std::size_t size() const { return fSize; }

private:
    void* fData = nullptr;
    std::size_t fSize = 0;
};

// An allocator for containers that may grow large: requests of kLargeBlockBytes and more are
// large blocks, smaller ones come from the heap.
template <typename T>
struct TLargeAllocator {
    using value_type = T;
    TLargeAllocator() = default;
    template <typename U>
    TLargeAllocator(const TLargeAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= kLargeBlockBytes) return static_cast<T*>(AllocateLarge(bytes));
        return static_cast<T*>(::operator new (bytes, std::align_val_t{alignof(T)}));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= kLargeBlockBytes)
            FreeLarge(p, bytes);
        else
            ::operator delete (p, std::align_val_t{alignof(T)});
    }
    template <typename U>
    bool operator==(const TLargeAllocator<U>&) const noexcept {
        return true;
    }
};

} // namespace kv
