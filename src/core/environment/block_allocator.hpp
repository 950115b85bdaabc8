// BlockAllocator: an allocator for tables that grow to many megabytes. A block
// of 2 MiB or more is mapped on its own, aligned to 2 MiB, and the kernel is
// asked to back it with huge pages, so filling it costs one page fault per
// 2 MiB instead of one per 4 KiB. Smaller blocks come from operator new.
#pragma once

#include <cstddef>
#include <new>
#include "utils/errors.hpp"

namespace mv {

namespace block_alloc {
inline constexpr size_t kHugeBlock = size_t{2} << 20;
// Null when the mapping fails.
void* map_block(size_t bytes) noexcept;
void unmap_block(void* p, size_t bytes) noexcept;
}  // namespace block_alloc

template <class T>
struct BlockAllocator {
    using value_type = T;

    BlockAllocator() noexcept = default;
    template <class U>
    BlockAllocator(const BlockAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        const size_t bytes = n * sizeof(T);
        if (bytes < block_alloc::kHugeBlock) return static_cast<T*>(::operator new(bytes, std::align_val_t{alignof(T)}));
        void* p = block_alloc::map_block(bytes);
        if (!p) err::refuse_allocation(bytes);
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) noexcept {
        const size_t bytes = n * sizeof(T);
        if (bytes < block_alloc::kHugeBlock)
            ::operator delete(p, std::align_val_t{alignof(T)});
        else
            block_alloc::unmap_block(p, bytes);
    }

    template <class U>
    bool operator==(const BlockAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace mv
