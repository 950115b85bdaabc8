/*
 * Finds a free stretch of addresses in the process's own map list, then maps memory into it in 2
 * MiB steps as the writer asks. The mapped part is [lo_, hi_) counted from base_: map_to moves hi_
 * up, unmap_to moves lo_ up, and neither moves back. Picking reserves nothing, so map_to may find
 * the addresses taken, and its result must be checked before writing.
 */
#include "serialization/window_mapping.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif
#ifndef MADV_HUGEPAGE
#define MADV_HUGEPAGE 14
#endif
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif

namespace mv {

namespace {

size_t page_bytes() {
    static const size_t p = [] {
        const long v = ::sysconf(_SC_PAGESIZE);
        return v > 0 ? static_cast<size_t>(v) : size_t{4096};
    }();
    return p;
}

constexpr uint64_t kAlign = uint64_t{2} << 20;
// Room left free below and above the stretch: the heap grows up into the
// one, new mappings come down into the other.
constexpr uint64_t kGuard = uint64_t{1} << 40;
constexpr uint64_t kLowest = uint64_t{1} << 32;

// The mapped ranges of this process, ascending.
std::vector<std::pair<uint64_t, uint64_t>> mapped_ranges() {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    FILE* f = std::fopen("/proc/self/maps", "r");
    if (!f) return out;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        unsigned long long a, b;
        if (std::sscanf(line, "%llx-%llx", &a, &b) == 2) out.emplace_back(a, b);
        // the rest of a long line
        while (!std::strchr(line, '\n') && std::fgets(line, sizeof line, f)) {
        }
    }
    std::fclose(f);
    return out;
}

}  // namespace

std::optional<WindowMapping> WindowMapping::pick(size_t size) {
    const uint64_t len = (static_cast<uint64_t>(size) + kAlign - 1) / kAlign * kAlign;
    const auto ranges = mapped_ranges();
    if (ranges.empty()) return std::nullopt;
    // the lowest gap with room for the guards and the stretch
    uint64_t prev_end = 0;
    for (const auto& [start, end] : ranges) {
        uint64_t lo = std::max(prev_end, kLowest);
        // The gap runs from the highest end so far to the next start; testing the order first
        // keeps the unsigned subtractions from wrapping. The spare kAlign pays for rounding lo up,
        // so a full kGuard still remains above the stretch.
        if (start > lo && start - lo > 2 * kGuard + kAlign && start - lo - 2 * kGuard - kAlign >= len) {
            lo = (lo + kGuard + kAlign - 1) / kAlign * kAlign;
            WindowMapping w;
            w.base_ = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(lo));
            w.size_ = static_cast<size_t>(len);
            return std::optional<WindowMapping>(std::move(w));
        }
        prev_end = std::max(prev_end, end);
    }
    return std::nullopt;
}

// The source keeps a null base and an empty window, so its destructor unmaps nothing and the
// mapping has one owner.
WindowMapping::WindowMapping(WindowMapping&& o) noexcept
    : base_(std::exchange(o.base_, nullptr)),
      size_(std::exchange(o.size_, 0)),
      lo_(std::exchange(o.lo_, 0)),
      hi_(std::exchange(o.hi_, 0)) {}

WindowMapping::~WindowMapping() {
    if (base_ && hi_ > lo_) ::munmap(base_ + lo_, hi_ - lo_);
}

WindowMapping::Map WindowMapping::map_to(size_t upto) {
    if (upto <= hi_) return Map::Ok;
    const size_t end = std::min(size_, (upto + kAlign - 1) / kAlign * kAlign);
    void* want = base_ + hi_;
    // MAP_FIXED_NOREPLACE fails with EEXIST where plain MAP_FIXED would silently replace a mapping
    // already there.
    void* got = ::mmap(want, end - hi_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1,
                       0);
    if (got == MAP_FAILED) return errno == EEXIST ? Map::Taken : Map::NoMemory;
    if (got != want) {
        // a kernel that took the address as a hint only
        ::munmap(got, end - hi_);
        return Map::Taken;
    }
    hi_ = end;
    return Map::Ok;
}

void WindowMapping::unmap_to(size_t upto) {
    // Rounds down, since the page holding upto may still be in use: with 4096-byte pages, 10000
    // unmaps up to 8192.
    const size_t end = std::min(hi_, upto / page_bytes() * page_bytes());
    if (end <= lo_) return;
    ::munmap(base_ + lo_, end - lo_);
    lo_ = end;
}

void WindowMapping::map_zeros(size_t from, size_t to, bool untouched) {
    const size_t page = page_bytes();
    // Widens the range to whole pages, then cuts it to the mapped window. Pages already written
    // keep their contents.
    from = std::max(from / page * page, lo_);
    to = std::min((to + page - 1) / page * page, hi_);
    if (to <= from) return;
    // hints: failure is harmless
    if (untouched && from % kAlign == 0 && to % kAlign == 0) ::madvise(base_ + from, to - from, MADV_HUGEPAGE);
    ::madvise(base_ + from, to - from, MADV_POPULATE_READ);
}

}  // namespace mv
