#include "utils/platform.hpp"

#include <unistd.h>

namespace mv {

// Read once: the size checks of every substitution and product ask for it.
uint64_t physical_memory_bytes() {
    static const uint64_t bytes = [] {
        long pages = sysconf(_SC_PHYS_PAGES);
        long size = sysconf(_SC_PAGESIZE);
        if (pages <= 0 || size <= 0) return UINT64_MAX;
        return static_cast<uint64_t>(pages) * static_cast<uint64_t>(size);
    }();
    return bytes;
}

}  // namespace mv
