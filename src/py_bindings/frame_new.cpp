// The module's global allocation functions: those of the standard library
// (malloc, the new-handler, std::bad_alloc), except that the size of a
// refused request is noted for the MemoryError that names it.
#include <cstdlib>
#include <new>

#include "utils/errors.hpp"

namespace {

// Tries malloc until it succeeds or no new-handler is installed. The handler may free memory,
// install another handler or throw, so it is fetched again on each round.
void* allocate(std::size_t n) {
    // malloc(0) may return null, which would look like a refusal, while operator new must give a
    // non-null pointer even for size 0.
    if (n == 0) n = 1;
    for (;;) {
        if (void* p = std::malloc(n)) return p;
        std::new_handler h = std::get_new_handler();
        if (!h) {
            // std::bad_alloc carries no size, so it is noted before the throw.
            mv::err::note_refused_allocation(n);
            throw std::bad_alloc();
        }
        h();
    }
}

void* allocate_aligned(std::size_t n, std::align_val_t al) {
    const std::size_t a = static_cast<std::size_t>(al);
    // For n = 100 and a = 64 this is 163 / 64 * 64 = 128.
    const std::size_t m = n == 0 ? a : (n + a - 1) / a * a;  // aligned_alloc takes multiples of the alignment
    // The sum can wrap: the largest size_t with a = 64 gives 62, so m is 0. No handler is run,
    // since freed memory could not help.
    if (m < n) {
        mv::err::note_refused_allocation(n);
        throw std::bad_alloc();
    }
    for (;;) {
        if (void* p = std::aligned_alloc(a, m)) return p;
        std::new_handler h = std::get_new_handler();
        if (!h) {
            // The size noted is the one asked for, not the rounded m.
            mv::err::note_refused_allocation(n);
            throw std::bad_alloc();
        }
        h();
    }
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t al) { return allocate_aligned(n, al); }
void* operator new[](std::size_t n, std::align_val_t al) { return allocate_aligned(n, al); }
// Shares the throwing path, so the handler runs and a refusal is noted here too. Anything thrown
// must be caught, since an exception leaving a noexcept function ends the process.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
    try {
        return allocate_aligned(n, al);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
    try {
        return allocate_aligned(n, al);
    } catch (...) {
        return nullptr;
    }
}

// Memory from malloc and from aligned_alloc is both released by free, so every form of delete can
// ignore its size and alignment arguments.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
// The nothrow forms are called when a constructor throws inside a nothrow new expression.
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
