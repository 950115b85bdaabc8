// VariableName: a variable's name in 14 bytes. Up to 13 bytes are held
// inline; a longer name lives in a block of its own whose capacity is kept
// when a shorter name is written over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace mv {

class VariableName {
public:
    static constexpr size_t kInline = 13;

    VariableName() noexcept { b_[kTag] = 0; }
    explicit VariableName(std::string_view s) {
        b_[kTag] = 0;
        assign(s);
    }
    VariableName(const VariableName& o) : VariableName(o.view()) {}
    VariableName(VariableName&& o) noexcept {
        std::memcpy(b_, o.b_, sizeof b_);
        o.b_[kTag] = 0;
    }
    VariableName& operator=(const VariableName& o) {
        if (this != &o) assign(o.view());
        return *this;
    }
    VariableName& operator=(VariableName&& o) noexcept {
        if (this != &o) {
            release();
            std::memcpy(b_, o.b_, sizeof b_);
            o.b_[kTag] = 0;
        }
        return *this;
    }
    VariableName& operator=(std::string_view s) {
        assign(s);
        return *this;
    }
    ~VariableName() { release(); }

    size_t size() const {
        if (!on_heap()) return b_[kTag];
        uint64_t n = 0;
        for (size_t k = 0; k < kLenBytes; ++k) n |= uint64_t{b_[kLen + k]} << (8 * k);
        return static_cast<size_t>(n);
    }
    bool empty() const { return size() == 0; }
    const char* data() const { return on_heap() ? block() + kHeader : reinterpret_cast<const char*>(b_); }
    // The longest name written over this one without an allocation.
    size_t capacity() const {
        if (!on_heap()) return kInline;
        size_t cap;
        std::memcpy(&cap, block(), sizeof cap);
        return cap;
    }
    std::string_view view() const { return std::string_view(data(), size()); }
    operator std::string_view() const { return view(); }
    operator std::string() const { return std::string(view()); }
    std::string str() const { return std::string(view()); }

    // Writes s over the name; a longer s than the capacity takes a new block
    // first, so a failure leaves the name as it was.
    void assign(std::string_view s);
    // assign for an s that fits the capacity: allocates nothing.
    void overwrite(std::string_view s) noexcept {
        char* to = on_heap() ? block() + kHeader : reinterpret_cast<char*>(b_);
        if (!s.empty()) std::memmove(to, s.data(), s.size());
        set_size(s.size());
    }

    friend bool operator==(const VariableName& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const VariableName& a, const VariableName& b) { return a.view() == b.view(); }
    // text + name and name + text, as with a std::string
    friend std::string operator+(std::string a, const VariableName& b) { return a.append(b.view()); }
    friend std::string operator+(const char* a, const VariableName& b) { return std::string(a).append(b.view()); }
    friend std::string operator+(const VariableName& a, std::string_view b) { return a.str().append(b); }

private:
    static constexpr size_t kTag = 13;      // inline size, or kHeap
    static constexpr size_t kLen = 8;       // on the heap: the size, 40 bits
    static constexpr size_t kLenBytes = 5;
    static constexpr unsigned char kHeap = 0xff;
    static constexpr size_t kHeader = sizeof(size_t);  // a block: capacity, then the bytes

    bool on_heap() const { return b_[kTag] == kHeap; }
    char* block() const {
        char* p;
        std::memcpy(&p, b_, sizeof p);
        return p;
    }
    void set_size(size_t n) noexcept {
        if (!on_heap()) {
            b_[kTag] = static_cast<unsigned char>(n);
            return;
        }
        for (size_t k = 0; k < kLenBytes; ++k) b_[kLen + k] = static_cast<unsigned char>(n >> (8 * k));
    }
    void release() noexcept;

    unsigned char b_[14];
};

static_assert(sizeof(VariableName) == 14);

}  // namespace mv
