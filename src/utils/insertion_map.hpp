// InsertionMap: a hash map that iterates in insertion order, so equal inputs
// give equal outputs run after run. The entries live in a vector; a flat hash
// index holds, per entry, its position and 32 bits of its key's hash, so the
// index stays small and is rehashed without reading a key. Removal moves the
// last entry into the freed place. Text keys are looked up by view, without
// building a string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

#include "utils/flat_table.hpp"

namespace mv {

template <class K, class V>
class InsertionMap {
    static constexpr bool kText = std::is_same_v<K, std::string>;
    using View = std::conditional_t<kText, absl::string_view, const K&>;

public:
    using Entry = std::pair<K, V>;
    // The key a lookup takes: a view for text keys, the key itself otherwise.
    using Key = std::conditional_t<kText, std::string_view, const K&>;

    InsertionMap() = default;
    InsertionMap(const InsertionMap&) = default;
    InsertionMap(InsertionMap&&) noexcept = default;
    // All or nothing: the copy is made before anything here changes.
    InsertionMap& operator=(const InsertionMap& o) {
        if (this != &o) *this = InsertionMap(o);
        return *this;
    }
    InsertionMap& operator=(InsertionMap&&) noexcept = default;

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    void reserve(size_t n) {
        entries_.reserve(n);
        index_.reserve(n);
    }
    void clear() {
        entries_.clear();
        index_.clear();
    }

    std::optional<size_t> position(Key k) const {
        auto it = index_.find(probe(k));
        if (it == index_.end()) return std::nullopt;
        return pos_of(*it);
    }
    bool contains(Key k) const { return index_.find(probe(k)) != index_.end(); }
    V* find(Key k) {
        auto it = index_.find(probe(k));
        return it == index_.end() ? nullptr : &entries_[pos_of(*it)].second;
    }
    const V* find(Key k) const {
        auto it = index_.find(probe(k));
        return it == index_.end() ? nullptr : &entries_[pos_of(*it)].second;
    }

    // Inserts or replaces; a replaced key keeps its position. Returns the position.
    size_t insert(K k, V v) {
        Probe p = probe(k);
        auto it = index_.find(p);
        if (it != index_.end()) {
            size_t pos = pos_of(*it);
            entries_[pos].second = std::move(v);
            return pos;
        }
        return append(p, std::move(k), std::move(v));
    }

    // One lookup: when k is absent, appends (k, make()) and returns its
    // position and true; otherwise the present position and false.
    template <class Make>
    std::pair<size_t, bool> try_insert(Key k, Make&& make) {
        Probe p = probe(k);
        auto it = index_.find(p);
        if (it != index_.end()) return {pos_of(*it), false};
        return {append(p, K(k), make()), true};
    }

    // Removes k, moving the last entry into its place. Returns the removed value.
    std::optional<V> swap_remove(Key k) {
        // the index's room for the moved entry's slot is taken first
        index_.make_room(1);
        auto it = index_.find(probe(k));
        if (it == index_.end()) return std::nullopt;
        size_t pos = pos_of(*it);
        index_.erase(it);
        V out = std::move(entries_[pos].second);
        size_t last = entries_.size() - 1;
        if (pos != last) {
            auto moved = index_.find(probe_of_entry(last));
            uint64_t h = *moved >> 32;
            index_.erase(moved);
            entries_[pos] = std::move(entries_[last]);
            index_.insert((h << 32) | pos);
        }
        entries_.pop_back();
        return out;
    }

    const std::vector<Entry>& entries() const { return entries_; }
    Entry& entry_at(size_t i) { return entries_[i]; }
    const Entry& entry_at(size_t i) const { return entries_[i]; }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

    bool operator==(const InsertionMap& o) const { return entries_ == o.entries_; }

private:
    // A lookup: the key, its 32-bit hash and the entries its slots point into.
    struct Probe {
        View key;
        uint32_t hash;
        const std::vector<Entry>* entries;
    };
    // A slot: hash << 32 | position.
    struct SlotHash {
        using is_transparent = void;
        size_t operator()(uint64_t slot) const { return mix(static_cast<uint32_t>(slot >> 32)); }
        size_t operator()(const Probe& p) const { return mix(p.hash); }
        static size_t mix(uint32_t h) { return absl::Hash<uint32_t>{}(h); }
    };
    struct SlotEq {
        using is_transparent = void;
        bool operator()(uint64_t a, uint64_t b) const { return a == b; }
        bool operator()(uint64_t slot, const Probe& p) const {
            return static_cast<uint32_t>(slot >> 32) == p.hash && View((*p.entries)[pos_of(slot)].first) == p.key;
        }
        bool operator()(const Probe& p, uint64_t slot) const { return (*this)(slot, p); }
    };

    static size_t pos_of(uint64_t slot) { return static_cast<size_t>(slot & 0xffffffffu); }
    static View view_of(const K& k) {
        if constexpr (kText)
            return absl::string_view(k.data(), k.size());
        else
            return k;
    }
    Probe probe(Key k) const {
        View v = [&]() -> View {
            if constexpr (kText)
                return absl::string_view(k.data(), k.size());
            else
                return k;
        }();
        size_t h = absl::Hash<std::remove_cvref_t<View>>{}(v);
        return Probe{v, static_cast<uint32_t>(h ^ (h >> 32)), &entries_};
    }
    Probe probe_of_entry(size_t pos) const {
        const K& k = entries_[pos].first;
        if constexpr (kText)
            return probe(std::string_view(k));
        else
            return probe(k);
    }
    size_t append(const Probe& p, K k, V v) {
        size_t pos = entries_.size();
        if (pos > 0xffffffffu) throw std::length_error("InsertionMap holds at most 2^32 entries");
        entries_.emplace_back(std::move(k), std::move(v));
        try {
            index_.insert((uint64_t{p.hash} << 32) | pos);
        } catch (...) {
            entries_.pop_back();
            throw;
        }
        return pos;
    }

    std::vector<Entry> entries_;
    FlatSet<uint64_t, SlotHash, SlotEq> index_;
};

}  // namespace mv
