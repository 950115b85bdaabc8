// FlatMap and FlatSet: Abseil's flat tables behind a growth path that fails
// cleanly. Abseil grows a table in place and, when the new storage cannot be
// allocated, leaves the table unusable (its destructor then frees memory it
// never owned); it also marks a slot full before constructing the element.
// So the table itself never grows here: the wrapper counts the insertions the
// current storage still takes, and when none is left builds a larger table
// beside it (an allocation that fails leaves this one untouched), moves the
// elements over and swaps. Elements whose construction may throw are built
// before the table is touched and moved in.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <cstddef>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

namespace mv {
namespace flat_detail {

// Insertions a fresh table of this capacity takes without growing.
inline size_t growth_of(size_t capacity) {
    return capacity == 0 ? 0 : absl::container_internal::CapacityToGrowth(capacity);
}

// A block set aside for this thread's next allocation of its size.
struct Stash {
    void* p = nullptr;
    size_t bytes = 0;
};
inline thread_local Stash g_stash;

// The allocator of a table that grows in place: its growth takes a block
// allocated beforehand (see FlatBase::rebuild), so the growth cannot fail
// half way. Other allocations go to operator new.
template <class T>
struct StashAllocator {
    using value_type = T;
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

    StashAllocator() noexcept = default;
    template <class U>
    StashAllocator(const StashAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        const size_t bytes = n * sizeof(T);
        Stash& s = g_stash;
        if (s.p && s.bytes == bytes) return static_cast<T*>(std::exchange(s.p, nullptr));
        return static_cast<T*>(::operator new(bytes));
    }
    void deallocate(T* p, size_t) noexcept { ::operator delete(p); }

    template <class U>
    bool operator==(const StashAllocator<U>&) const noexcept {
        return true;
    }
};

template <class Table>
inline constexpr bool kGrowsInPlace =
    std::is_same_v<typename Table::allocator_type, StashAllocator<typename Table::value_type>>;

// The shared part of FlatMap and FlatSet over one Abseil table type.
template <class Table, class Derived>
class FlatBase {
public:
    using key_type = typename Table::key_type;
    using value_type = typename Table::value_type;
    using size_type = typename Table::size_type;
    using hasher = typename Table::hasher;
    using key_equal = typename Table::key_equal;
    using iterator = typename Table::iterator;
    using const_iterator = typename Table::const_iterator;

    static_assert(std::is_nothrow_move_constructible_v<key_type>);

    FlatBase() = default;
    FlatBase(const FlatBase& o) : FlatBase(o, 0) {}
    // A copy with room for n elements in all (at least o's size).
    FlatBase(const FlatBase& o, size_t n) : FlatBase() {
        Table fresh = allocate(std::max(n, o.size()));
        for (const value_type& v : o.t_) Derived::copy_into(fresh, v);
        adopt(fresh);
    }
    FlatBase(FlatBase&& o) noexcept : t_(std::move(o.t_)), room_(std::exchange(o.room_, 0)) {}
    FlatBase& operator=(const FlatBase& o) {
        if (this != &o) {
            FlatBase copy(o);
            swap(copy);
        }
        return *this;
    }
    FlatBase& operator=(FlatBase&& o) noexcept {
        if (this != &o) {
            t_ = std::move(o.t_);
            room_ = std::exchange(o.room_, 0);
        }
        return *this;
    }
    ~FlatBase() = default;

    iterator begin() { return t_.begin(); }
    iterator end() { return t_.end(); }
    const_iterator begin() const { return t_.begin(); }
    const_iterator end() const { return t_.end(); }
    const_iterator cbegin() const { return t_.begin(); }
    const_iterator cend() const { return t_.end(); }
    size_type size() const { return t_.size(); }
    bool empty() const { return t_.empty(); }
    size_type capacity() const { return t_.capacity(); }
    // Insertions the table takes before it grows.
    size_t room() const { return room_; }

    template <class K>
    iterator find(const K& k) {
        return t_.find(k);
    }
    template <class K>
    const_iterator find(const K& k) const {
        return t_.find(k);
    }
    template <class K>
    bool contains(const K& k) const {
        return t_.contains(k);
    }
    // Starts loading the slots where k would stand.
    template <class K>
    void prefetch(const K& k) const {
        t_.prefetch(k);
    }
    template <class K>
    size_type count(const K& k) const {
        return t_.count(k);
    }

    // Erasing never allocates; the room it may free is not counted.
    template <class K>
    size_type erase(const K& k) {
        return t_.erase(k);
    }
    void erase(iterator it) { t_.erase(it); }
    void erase(const_iterator it) { t_.erase(it); }

    void clear() {
        t_.clear();
        room_ = growth_of(t_.capacity());
    }
    // Room for n elements in all; throws std::bad_alloc, leaving the table as
    // it was, when the storage cannot be had.
    void reserve(size_t n) {
        if (n > t_.size() && n - t_.size() > room_) rebuild(n);
    }
    // Room for `extra` more insertions, growing by half at least, so that an
    // operation can take its allocation before it changes anything.
    void make_room(size_t extra = 1) {
        if (extra <= room_) return;
        size_t s = t_.size();
        rebuild(s + std::max(extra, s / 2 + 1));
    }
    void swap(FlatBase& o) noexcept {
        t_.swap(o.t_);
        std::swap(room_, o.room_);
    }
    bool operator==(const FlatBase& o) const { return t_ == o.t_; }

protected:
    // Runs an insertion on the table, which has room for one more element.
    template <class F>
    auto insert_with(F&& f) {
        make_room(1);
        size_t before = t_.size();
        auto r = f(t_);
        room_ -= t_.size() - before;
        return r;
    }

    Table t_;
    size_t room_ = 0;

private:
    static Table allocate(size_t n) {
        if (n > absl::container_internal::CapacityToGrowth(
                    absl::container_internal::MaxValidCapacity<sizeof(value_type)>()))
            throw std::bad_alloc();
        // A table that fails to allocate in its constructor is never destroyed.
        return Table(absl::container_internal::GrowthToLowerboundCapacity(n));
    }
    void adopt(Table& fresh) {
        t_.swap(fresh);
        room_ = growth_of(t_.capacity()) - t_.size();
    }
    void rebuild(size_t n) {
        if constexpr (kGrowsInPlace<Table>) {
            // A larger table grows in place: each element is placed by its
            // stored hash, without a lookup. The storage is taken first (a
            // failure leaves the table as it is) and handed to the growth.
            namespace ci = absl::container_internal;
            if (n > ci::CapacityToGrowth(ci::MaxValidCapacity<sizeof(value_type)>())) throw std::bad_alloc();
            const size_t cap = ci::NormalizeCapacity(ci::GrowthToLowerboundCapacity(n));
            if (cap > t_.capacity()) {
                constexpr size_t kAlign = alignof(value_type);
                const size_t bytes =
                    (ci::AllocSize(cap, sizeof(value_type), kAlign) + kAlign - 1) / kAlign * kAlign;
                Stash& s = g_stash;
                s.p = ::operator new(bytes);
                s.bytes = bytes;
                t_.rehash(cap);
                if (s.p) ::operator delete(std::exchange(s.p, nullptr));  // not taken: the growth allocated
                room_ = growth_of(t_.capacity()) - t_.size();
                return;
            }
        }
        Table fresh = allocate(n);
        if constexpr (std::is_nothrow_copy_constructible_v<value_type>) {
            for (const value_type& v : t_) fresh.insert(v);
        } else {
            for (auto it = t_.begin(); it != t_.end();) fresh.insert(t_.extract(it++));
        }
        adopt(fresh);
    }
};

}  // namespace flat_detail


template <class K, class V, class Hash = absl::container_internal::hash_default_hash<K>,
          class Eq = absl::container_internal::hash_default_eq<K>>
class FlatMap : public flat_detail::FlatBase<absl::flat_hash_map<K, V, Hash, Eq>, FlatMap<K, V, Hash, Eq>> {
    using Table = absl::flat_hash_map<K, V, Hash, Eq>;
    using Base = flat_detail::FlatBase<Table, FlatMap>;
    friend Base;
    static_assert(std::is_nothrow_move_constructible_v<V>);

public:
    using mapped_type = V;
    using typename Base::const_iterator;
    using typename Base::iterator;
    using typename Base::value_type;

    FlatMap() = default;
    FlatMap(const FlatMap&) = default;
    FlatMap(FlatMap&&) noexcept = default;
    FlatMap(const FlatMap& o, size_t n) : Base(o, n) {}
    FlatMap& operator=(const FlatMap&) = default;
    FlatMap& operator=(FlatMap&&) noexcept = default;
    FlatMap(std::initializer_list<value_type> init) {
        this->reserve(init.size());
        for (const value_type& v : init) insert(v);
    }

    template <class Q>
    V& at(const Q& k) {
        return this->t_.at(k);
    }
    template <class Q>
    const V& at(const Q& k) const {
        return this->t_.at(k);
    }

    // Inserts (k, V(args...)) when k is absent; the key and value are built
    // before the table changes.
    template <class Q, class... Args>
    std::pair<iterator, bool> try_emplace(Q&& k, Args&&... args) {
        if constexpr (std::is_nothrow_constructible_v<K, Q&&> && std::is_nothrow_constructible_v<V, Args&&...>) {
            return this->insert_with([&](Table& t) { return t.try_emplace(std::forward<Q>(k), std::forward<Args>(args)...); });
        } else {
            if (auto it = this->t_.find(k); it != this->t_.end()) return {it, false};
            K key(std::forward<Q>(k));
            V value(std::forward<Args>(args)...);
            return this->insert_with([&](Table& t) { return t.try_emplace(std::move(key), std::move(value)); });
        }
    }
    // Builds the value first, as a node-based map would, then looks up once.
    template <class Q, class W>
    std::pair<iterator, bool> emplace(Q&& k, W&& v) {
        if constexpr (std::is_nothrow_constructible_v<K, Q&&> && !std::is_nothrow_constructible_v<V, W&&>) {
            V value(std::forward<W>(v));
            return this->insert_with([&](Table& t) { return t.try_emplace(std::forward<Q>(k), std::move(value)); });
        } else {
            return try_emplace(std::forward<Q>(k), std::forward<W>(v));
        }
    }
    std::pair<iterator, bool> insert(const value_type& v) { return try_emplace(v.first, v.second); }
    template <class Q, class W>
    std::pair<iterator, bool> insert_or_assign(Q&& k, W&& v) {
        auto r = try_emplace(std::forward<Q>(k), std::forward<W>(v));
        // v is used only when nothing was inserted
        if (!r.second) r.first->second = std::forward<W>(v);
        return r;
    }
    template <class Q>
    V& operator[](Q&& k) {
        return try_emplace(std::forward<Q>(k)).first->second;
    }

private:
    static void copy_into(Table& t, const value_type& v) {
        K key(v.first);
        V value(v.second);
        t.try_emplace(std::move(key), std::move(value));
    }
};

// Alloc = flat_detail::StashAllocator<K> for a set whose growth places
// each element by its stored hash (K nothrow copyable).
template <class K, class Hash = absl::container_internal::hash_default_hash<K>,
          class Eq = absl::container_internal::hash_default_eq<K>, class Alloc = std::allocator<K>>
class FlatSet : public flat_detail::FlatBase<absl::flat_hash_set<K, Hash, Eq, Alloc>, FlatSet<K, Hash, Eq, Alloc>> {
    using Table = absl::flat_hash_set<K, Hash, Eq, Alloc>;
    using Base = flat_detail::FlatBase<Table, FlatSet>;
    friend Base;

public:
    using typename Base::const_iterator;
    using typename Base::iterator;
    using typename Base::value_type;

    FlatSet() = default;
    FlatSet(const FlatSet&) = default;
    FlatSet(FlatSet&&) noexcept = default;
    FlatSet(const FlatSet& o, size_t n) : Base(o, n) {}
    FlatSet& operator=(const FlatSet&) = default;
    FlatSet& operator=(FlatSet&&) noexcept = default;
    FlatSet(std::initializer_list<K> init) { insert(init.begin(), init.end()); }
    template <class It>
    FlatSet(It first, It last) {
        insert(first, last);
    }

    // Inserts k when absent; a key built from k is built before the table changes.
    template <class Q>
    std::pair<iterator, bool> insert(Q&& k) {
        if constexpr (std::is_nothrow_constructible_v<K, Q&&>) {
            return this->insert_with([&](Table& t) { return t.emplace(std::forward<Q>(k)); });
        } else {
            if (auto it = this->t_.find(k); it != this->t_.end()) return {it, false};
            K key(std::forward<Q>(k));
            return this->insert_with([&](Table& t) { return t.insert(std::move(key)); });
        }
    }
    template <class It>
    void insert(It first, It last) {
        if constexpr (std::is_base_of_v<std::forward_iterator_tag, typename std::iterator_traits<It>::iterator_category>)
            this->reserve(this->size() + static_cast<size_t>(std::distance(first, last)));
        for (; first != last; ++first) insert(*first);
    }
    // One probe: when no element equals the lookup key q, inserts make(),
    // which must not throw and must equal q.
    template <class Q, class Make>
    std::pair<iterator, bool> insert_lazy(const Q& q, Make&& make) {
        return this->insert_with([&](Table& t) {
            bool made = false;
            auto it = t.lazy_emplace(q, [&](const auto& ctor) {
                made = true;
                ctor(make());
            });
            return std::pair<iterator, bool>(it, made);
        });
    }

private:
    static void copy_into(Table& t, const value_type& v) { t.insert(K(v)); }
};

}  // namespace mv
