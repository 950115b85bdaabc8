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
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

#include "utils/slot_index.hpp"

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

    std::optional<size_t> position(Key k) const { return index_.find(probe(k)); }
    bool contains(Key k) const { return index_.find(probe(k)).has_value(); }
    V* find(Key k) {
        auto pos = index_.find(probe(k));
        return pos ? &entries_[*pos].second : nullptr;
    }
    const V* find(Key k) const {
        auto pos = index_.find(probe(k));
        return pos ? &entries_[*pos].second : nullptr;
    }

    // Inserts or replaces; a replaced key keeps its position. Returns the position.
    size_t insert(K k, V v) {
        Probe p = probe(k);
        if (auto pos = index_.find(p)) {
            entries_[*pos].second = std::move(v);
            return *pos;
        }
        return append(p, std::move(k), std::move(v));
    }

    // One lookup: when k is absent, appends (k, make()) and returns its
    // position and true; otherwise the present position and false.
    template <class Make>
    std::pair<size_t, bool> try_insert(Key k, Make&& make) {
        Probe p = probe(k);
        if (auto pos = index_.find(p)) return {*pos, false};
        return {append(p, K(k), make()), true};
    }

    // Appends (k, v) for a key the caller knows no entry holds: no lookup,
    // and the key is built in its place.
    void append_new(Key k, V&& v) { append_new(k, probe(k).hash, std::move(v)); }
    // append_new with k's 32-bit slot hash given (slot_hash32 of its full hash).
    void append_new(Key k, uint32_t hash, V&& v) {
        const Probe p{view_of_key(k), hash, &entries_};
        const size_t pos = entries_.size();
        if (pos > 0xffffffffu) throw std::length_error("InsertionMap holds at most 2^32 entries");
        if constexpr (kText)
            entries_.emplace_back(std::piecewise_construct, std::forward_as_tuple(k.data(), k.size()),
                                  std::forward_as_tuple(std::move(v)));
        else
            entries_.emplace_back(k, std::move(v));
        try {
            index_.insert_new(p, pos);
        } catch (...) {
            entries_.pop_back();
            throw;
        }
    }

    // Removes k, moving the last entry into its place. Returns the removed value.
    std::optional<V> swap_remove(Key k) {
        // the index's room for the moved entry's slot is taken first
        index_.make_room(1);
        auto found = index_.erase(probe(k));
        if (!found) return std::nullopt;
        size_t pos = *found;
        V out = std::move(entries_[pos].second);
        size_t last = entries_.size() - 1;
        if (pos != last) {
            index_.move(probe_of_entry(last), pos);
            entries_[pos] = std::move(entries_[last]);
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
        bool matches(size_t pos) const { return View((*entries)[pos].first) == key; }
    };

    static View view_of(const K& k) {
        if constexpr (kText)
            return absl::string_view(k.data(), k.size());
        else
            return k;
    }
    static View view_of_key(Key k) {
        if constexpr (kText)
            return absl::string_view(k.data(), k.size());
        else
            return k;
    }
    Probe probe(Key k) const {
        const View v = view_of_key(k);
        return Probe{v, slot_hash32(absl::Hash<std::remove_cvref_t<View>>{}(v)), &entries_};
    }
    Probe probe_of_entry(size_t pos) const {
        const K& k = entries_[pos].first;
        if constexpr (kText)
            return probe(std::string_view(k));
        else
            return probe(k);
    }
    size_t append(const Probe& p, K&& k, V&& v) {
        size_t pos = entries_.size();
        if (pos > 0xffffffffu) throw std::length_error("InsertionMap holds at most 2^32 entries");
        entries_.emplace_back(std::move(k), std::move(v));
        try {
            index_.insert_new(p, pos);
        } catch (...) {
            entries_.pop_back();
            throw;
        }
        return pos;
    }

    std::vector<Entry> entries_;
    SlotIndex<Probe> index_;
};

}  // namespace mv
