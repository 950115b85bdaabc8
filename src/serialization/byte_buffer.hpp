// Bytes in one heap block that grows without clearing what it adds: the
// writer fills the room it asked for and then sets the size.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>
#include <string_view>
#include <utility>

namespace mv {

class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ByteBuffer(ByteBuffer&& o) noexcept
        : p_(std::exchange(o.p_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)) {}
    ByteBuffer& operator=(ByteBuffer&& o) noexcept {
        if (this != &o) {
            std::free(p_);
            p_ = std::exchange(o.p_, nullptr);
            size_ = std::exchange(o.size_, 0);
            cap_ = std::exchange(o.cap_, 0);
        }
        return *this;
    }
    ~ByteBuffer() { std::free(p_); }

    uint8_t* data() { return p_; }
    size_t size() const { return size_; }
    size_t capacity() const { return cap_; }
    std::span<const uint8_t> view() const { return {p_, size_}; }
    std::string_view text() const { return {reinterpret_cast<const char*>(p_), size_}; }

    // Room for n bytes; the first min(size, n) keep their values, the rest is
    // unset. Throws std::bad_alloc when the memory is not there.
    void reallocate(size_t n) {
        void* q = std::realloc(p_, n ? n : 1);
        if (!q) throw std::bad_alloc();
        p_ = static_cast<uint8_t*>(q);
        cap_ = n;
        if (size_ > n) size_ = n;
    }
    // The first n bytes, all written, are the contents (n at most the capacity).
    void set_size(size_t n) { size_ = n; }

private:
    uint8_t* p_ = nullptr;
    size_t size_ = 0;
    size_t cap_ = 0;
};

}  // namespace mv
