// Linear terms: (coefficient, id) entries sorted by id, one per id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "core/term/small_vec.hpp"
#include "core/variable/vtype.hpp"

namespace mv {

// 12 bytes, no padding after the id: the coefficient may lie on a 4-byte
// boundary, so it is read and written as a member, never through a
// reference (see CoefRef).
struct __attribute__((packed, aligned(4))) LinearEntry {
    double coef;
    VarId id;
    bool operator==(const LinearEntry&) const = default;
};
static_assert(sizeof(LinearEntry) == 12);

// The coefficient of an entry in place, read and updated without binding a
// reference to it.
class CoefRef {
public:
    template <class Entry>
    static CoefRef of(Entry& e) { return CoefRef(reinterpret_cast<unsigned char*>(&e) + offsetof(Entry, coef)); }
    operator double() const {
        double v;
        std::memcpy(&v, p_, sizeof v);
        return v;
    }
    CoefRef& operator=(double v) {
        std::memcpy(p_, &v, sizeof v);
        return *this;
    }
    CoefRef& operator+=(double c) { return *this = double(*this) + c; }
    CoefRef& operator-=(double c) { return *this = double(*this) - c; }

private:
    explicit CoefRef(unsigned char* p) : p_(p) {}
    unsigned char* p_;
};

// The sorted entries, with a tail of additions not yet in their places (see
// add). Every other member settles the tail first, so no reader sees it.
class LinearEntries {
public:
    using Vec = SmallVec<LinearEntry, 2>;
    using value_type = LinearEntry;
    using iterator = LinearEntry*;
    using const_iterator = const LinearEntry*;

    LinearEntries() = default;
    LinearEntries(std::initializer_list<LinearEntry> init) : v_(init) {}
    // The one entry e when keep, otherwise none.
    LinearEntries(std::in_place_t, const LinearEntry& e, bool keep) : v_(std::in_place, e, keep) {}
    LinearEntries(const LinearEntries& o) : v_(o.settled()) {}
    // the tail's pointer moves with the entries' block
    LinearEntries(LinearEntries&& o) noexcept : v_(std::move(o.v_)) {}
    LinearEntries& operator=(const LinearEntries& o) {
        if (this != &o) {
            Vec v = o.settled();
            drop_tail();
            v_ = std::move(v);
        }
        return *this;
    }
    LinearEntries& operator=(LinearEntries&& o) noexcept {
        if (this != &o) {
            drop_tail();
            v_ = std::move(o.v_);
        }
        return *this;
    }
    LinearEntries& operator=(Vec&& v) {
        drop_tail();
        v_ = std::move(v);
        return *this;
    }
    LinearEntries& operator=(std::initializer_list<LinearEntry> init) {
        drop_tail();
        v_.assign(init.begin(), init.end());
        return *this;
    }
    ~LinearEntries() { drop_tail(); }

    // Adds c to id's coefficient exactly as inserting (0.0, id) when absent and
    // then adding c would; out-of-place ids wait in the tail. True when id lies
    // above every id held, or none is held.
    bool add(VarId id, double c);
    // What undo_add needs to take one addition back.
    struct AddMark {
        double old;    // the coefficient held before (kHeld)
        VarId id;
        VarId max;     // the tail's largest id before (kTail, kFreshTail)
        uint8_t kind;  // kHeld, kInserted, kTail or kFreshTail
    };
    static constexpr uint8_t kHeld = 0, kInserted = 1, kTail = 2, kFreshTail = 3;
    // add() that fills m. A run of additions taken back with undo_add (last
    // first) follows prepare_adds(n) for at least their number: no tail is
    // settled in between, so each is still where it was made.
    bool add_marked(VarId id, double c, AddMark& m);
    void undo_add(const AddMark& m) noexcept;
    void prepare_adds(size_t n) const;

    const Vec& settled() const {
        if (tail()) settle();
        return v_;
    }
    Vec& settled() {
        if (tail()) settle();
        return v_;
    }

    size_t size() const { return settled().size(); }
    // The entries in their places, the tail's additions aside (settles nothing).
    size_t held_size() const noexcept { return v_.size(); }
    bool empty() const { return settled().empty(); }
    size_t capacity() const { return settled().capacity(); }
    LinearEntry* data() { return settled().data(); }
    const LinearEntry* data() const { return settled().data(); }
    LinearEntry* begin() { return settled().begin(); }
    LinearEntry* end() { return settled().end(); }
    const LinearEntry* begin() const { return settled().begin(); }
    const LinearEntry* end() const { return settled().end(); }
    LinearEntry& operator[](size_t i) { return settled()[i]; }
    const LinearEntry& operator[](size_t i) const { return settled()[i]; }
    LinearEntry& front() { return settled().front(); }
    const LinearEntry& front() const { return settled().front(); }
    LinearEntry& back() { return settled().back(); }
    const LinearEntry& back() const { return settled().back(); }

    void clear() {
        drop_tail();
        v_.clear();
    }
    void reserve(size_t n) { settled().reserve(n); }
    void push_back(const LinearEntry& e) { settled().push_back(e); }
    template <class... A>
    LinearEntry& emplace_back(A&&... a) {
        return settled().emplace_back(std::forward<A>(a)...);
    }
    void pop_back() { settled().pop_back(); }
    LinearEntry* insert(const LinearEntry* pos, const LinearEntry& e) { return settled().insert(pos, e); }
    LinearEntry* erase(const LinearEntry* pos) { return settled().erase(pos); }
    template <class It>
    void assign(It b, It e) {
        drop_tail();
        v_.assign(b, e);
    }
    void shrink_to_fit() { settled().shrink_to_fit(); }

    bool operator==(const LinearEntries& o) const { return settled() == o.settled(); }

private:
    void settle() const;

    struct Tail {
        std::vector<LinearEntry> adds;  // (c, id) in the order made
        VarId max = 0;                  // the largest id held or waiting
    };

    // Additions wait only once the entries are many, so on the heap: the
    // tail's pointer then lives in the room the inline entries leave.
    Tail* tail() const { return v_.on_heap() ? static_cast<Tail*>(v_.spare_pointer()) : nullptr; }
    void set_tail(Tail* t) const { v_.set_spare_pointer(t); }
    void drop_tail() const {
        if (Tail* t = tail()) {
            set_tail(nullptr);
            delete t;
        }
    }

    mutable Vec v_;
};

struct LinearTerms {
    LinearEntries entries;
    // The largest id present, -1 while empty; an append at the end records it.
    int64_t largest = -1;
};

// The slot of id; an absent id is inserted with 0.0 at its sorted place.
CoefRef linear_coefficient_entry(LinearTerms& l, VarId id);
// linear_coefficient_entry(l, id) += c in O(log n) amortised for any order of ids.
void linear_add(LinearTerms& l, VarId id, double c);
// The coefficient of id, 0.0 when absent.
double linear_coefficient(const LinearTerms& l, VarId id);
// Position of id, or -1.
int64_t linear_position(const LinearTerms& l, VarId id);

// Empty for n = 0; otherwise max(n, largest + 1) values indexed by id.
std::vector<double> linear_to_dense(const LinearTerms& l, uint64_t n);
LinearTerms linear_terms_of_two(VarId a, VarId b, double ca, double cb);
// Every coefficient's sign flipped (0.0 becomes -0.0).
LinearTerms negate_linear_terms(LinearTerms l);

}  // namespace mv
