#include "core/environment/variable_name.hpp"

#include <new>
#include <stdexcept>

namespace mv {

void VariableName::assign(std::string_view s) {
    if (s.size() <= capacity()) {
        overwrite(s);
        return;
    }
    if (s.size() >> (8 * kLenBytes)) throw std::length_error("a variable name of " + std::to_string(s.size()) + " bytes");
    // 24, 40, 56, .. bytes: what the allocator hands out for its 16-byte
    // chunks less its own word; the spare bytes count as capacity
    const size_t bytes = ((kHeader + s.size() + sizeof(size_t) + 15) & ~size_t{15}) - sizeof(size_t);
    char* p = static_cast<char*>(::operator new(bytes));
    const size_t cap = bytes - kHeader;
    std::memcpy(p, &cap, sizeof cap);
    std::memcpy(p + kHeader, s.data(), s.size());
    release();
    std::memcpy(b_, &p, sizeof p);
    b_[kTag] = kHeap;
    set_size(s.size());
}

void VariableName::release() noexcept {
    if (!on_heap()) return;
    ::operator delete(block());
    b_[kTag] = 0;
}

}  // namespace mv
