/*
 * Takes large blocks straight from the kernel and returns them, rounding the byte count alike both
 * ways so that the unmapped length matches the mapped one.
 */
#include "core/environment/block_allocator.hpp"

#include <cstdint>

#include <sys/mman.h>

namespace mv::block_alloc {

namespace {

size_t rounded(size_t bytes) { return (bytes + kHugeBlock - 1) & ~(kHugeBlock - 1); }

}  // namespace

void* map_block(size_t bytes) noexcept {
    // Rounding up and the extra 2 MiB of span could otherwise wrap size_t and map too little.
    if (bytes > SIZE_MAX - 2 * kHugeBlock) return nullptr;
    const size_t size = rounded(bytes);
    // Mapped with room to spare, then trimmed to a 2 MiB boundary.
    const size_t span = size + kHugeBlock;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    // With start at 5 MiB and size 2 MiB, the span ends at 9; aligned is 6, so 5-6 and 8-9 are
    // unmapped.
    const uintptr_t aligned = (start + kHugeBlock - 1) & ~uintptr_t{kHugeBlock - 1};
    if (aligned > start) munmap(raw, aligned - start);
    const uintptr_t end = start + span;
    if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
#ifdef MADV_HUGEPAGE
    // Only a hint: its result is ignored, since the block works with ordinary pages too.
    madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<void*>(aligned);
}

void unmap_block(void* p, size_t bytes) noexcept { munmap(p, rounded(bytes)); }

}  // namespace mv::block_alloc
