// Bytes in one heap block that grows without clearing what it adds: the
// writer fills the room it asked for and then sets the size. A buffer made
// by mapped() lives in pages of its own that start as zeros; store_nonzero
// writes only the pages that are not.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>
#include <string_view>
#include <utility>

#include "utils/errors.hpp"

namespace mv {

class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ByteBuffer(ByteBuffer&& o) noexcept
        : p_(std::exchange(o.p_, nullptr)),
          size_(std::exchange(o.size_, 0)),
          cap_(std::exchange(o.cap_, 0)),
          map_len_(std::exchange(o.map_len_, 0)),
          released_(std::exchange(o.released_, 0)) {}
    ByteBuffer& operator=(ByteBuffer&& o) noexcept {
        if (this != &o) {
            drop();
            p_ = std::exchange(o.p_, nullptr);
            size_ = std::exchange(o.size_, 0);
            cap_ = std::exchange(o.cap_, 0);
            map_len_ = std::exchange(o.map_len_, 0);
            released_ = std::exchange(o.released_, 0);
        }
        return *this;
    }
    ~ByteBuffer() { drop(); }

    // Room for n bytes in pages of its own, all zero. Throws std::bad_alloc
    // when the address range is not there.
    static ByteBuffer mapped(size_t n) {
        ByteBuffer b;
        const size_t len = round_up(n ? n : 1);
        void* q = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (q == MAP_FAILED) refused(len);
        b.p_ = static_cast<uint8_t*>(q);
        b.cap_ = n;
        b.map_len_ = len;
        return b;
    }
    // Copies n bytes to offset at, leaving out every piece within one page
    // that holds only zeros: in a mapped buffer whose bytes from at on were
    // never written, those pages are never touched and read as zeros.
    // Gives the bytes copied.
    size_t store_nonzero(size_t at, const uint8_t* p, size_t n) {
        const size_t page = page_size();
        size_t copied = 0;
        for (size_t off = 0; off < n;) {
            const size_t k = std::min(page - (at + off) % page, n - off);
            if (!zero_bytes(p + off, k)) {
                std::memcpy(p_ + at + off, p + off, k);
                copied += k;
            }
            off += k;
        }
        return copied;
    }
    // Maps the first n bytes' untouched pages of a mapped buffer to the
    // shared zero page in one go (no fault per page when they are read).
    void prefault_read(size_t n) {
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
        if (map_len_ && n) ::madvise(p_, round_up(n), MADV_POPULATE_READ);  // a hint: failure is harmless
    }

    // Hands the whole pages below offset n of a mapped buffer back to the
    // system, once nothing there is to be read again; a heap block keeps them.
    void release_before(size_t n) {
        const size_t end = std::min(n, map_len_) / page_size() * page_size();
        if (end > released_) {
            ::madvise(p_ + released_, end - released_, MADV_DONTNEED);  // a hint: failure is harmless
            released_ = end;
        }
    }

    uint8_t* data() { return p_; }
    const uint8_t* data() const { return p_; }
    size_t size() const { return size_; }
    size_t capacity() const { return cap_; }
    std::span<const uint8_t> view() const { return {p_, size_}; }
    std::string_view text() const { return {reinterpret_cast<const char*>(p_), size_}; }

    // Room for n bytes; the first min(size, n) keep their values, the rest is
    // unset. Throws std::bad_alloc when the memory is not there.
    void reallocate(size_t n) {
        if (map_len_) {
            const size_t len = round_up(n ? n : 1);
            void* q = ::mremap(p_, map_len_, len, MREMAP_MAYMOVE);
            if (q == MAP_FAILED) refused(len);
            p_ = static_cast<uint8_t*>(q);
            map_len_ = len;
            cap_ = n;
            if (size_ > n) size_ = n;
            return;
        }
        void* q = std::realloc(p_, n ? n : 1);
        if (!q) refused(n);
        p_ = static_cast<uint8_t*>(q);
        cap_ = n;
        if (size_ > n) size_ = n;
    }
    // The first n bytes, all written, are the contents (n at most the capacity).
    void set_size(size_t n) { size_ = n; }

private:
    [[noreturn]] static void refused(size_t n) {
        err::note_refused_allocation(n);
        throw std::bad_alloc();
    }
    static size_t page_size() {
        static const size_t p = [] {
            const long v = ::sysconf(_SC_PAGESIZE);
            return v > 0 ? static_cast<size_t>(v) : size_t{4096};
        }();
        return p;
    }
    static size_t round_up(size_t n) { return (n + page_size() - 1) / page_size() * page_size(); }
    static bool zero_bytes(const uint8_t* p, size_t n) {
        size_t i = 0;
        for (; i + 64 <= n; i += 64) {
            uint64_t w[8];
            std::memcpy(w, p + i, 64);
            if (w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7]) return false;
        }
        for (; i < n; ++i)
            if (p[i]) return false;
        return true;
    }
    void drop() {
        if (map_len_) ::munmap(p_, map_len_);
        else std::free(p_);
    }

    uint8_t* p_ = nullptr;
    size_t size_ = 0;
    size_t cap_ = 0;
    size_t map_len_ = 0;  // the mapping's length, 0 for a heap block
    size_t released_ = 0;  // the pages below were handed back
};

}  // namespace mv
