// InsertionMap: a hash map that iterates in insertion order, so equal inputs
// give equal outputs run after run. The entries live in a vector; a flat hash
// index maps each key to its position. Removal moves the last entry into the
// freed place. Text keys are looked up by view, without building a string.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/strings/string_view.h>

namespace mv {

namespace detail {
// The key a lookup takes: a view for text keys, the key itself otherwise.
template <class K>
using LookupKey = std::conditional_t<std::is_same_v<K, std::string>, std::string_view, const K&>;

template <class K>
auto index_key(LookupKey<K> k) {
    if constexpr (std::is_same_v<K, std::string>)
        return absl::string_view(k.data(), k.size());
    else
        return k;
}
}  // namespace detail

template <class K, class V, class Hash = absl::container_internal::hash_default_hash<K>>
class InsertionMap {
public:
    using Entry = std::pair<K, V>;
    using Key = detail::LookupKey<K>;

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
        auto it = index_.find(detail::index_key<K>(k));
        if (it == index_.end()) return std::nullopt;
        return it->second;
    }
    bool contains(Key k) const { return index_.contains(detail::index_key<K>(k)); }
    V* find(Key k) {
        auto it = index_.find(detail::index_key<K>(k));
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    const V* find(Key k) const {
        auto it = index_.find(detail::index_key<K>(k));
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }

    // Inserts or replaces; a replaced key keeps its position. Returns the position.
    size_t insert(K k, V v) {
        auto [it, fresh] = index_.try_emplace(k, entries_.size());
        if (!fresh) {
            entries_[it->second].second = std::move(v);
            return it->second;
        }
        try {
            entries_.emplace_back(std::move(k), std::move(v));
        } catch (...) {
            index_.erase(it);
            throw;
        }
        return it->second;
    }

    // One lookup: when k is absent, appends (k, make()) and returns its
    // position and true; otherwise the present position and false.
    template <class Make>
    std::pair<size_t, bool> try_insert(Key k, Make&& make) {
        auto [it, fresh] = index_.try_emplace(detail::index_key<K>(k), entries_.size());
        if (!fresh) return {it->second, false};
        try {
            entries_.emplace_back(K(k), make());
        } catch (...) {
            index_.erase(it);
            throw;
        }
        return {it->second, true};
    }

    // Removes k, moving the last entry into its place. Returns the removed value.
    std::optional<V> swap_remove(Key k) {
        auto it = index_.find(detail::index_key<K>(k));
        if (it == index_.end()) return std::nullopt;
        size_t pos = it->second;
        index_.erase(it);
        V out = std::move(entries_[pos].second);
        size_t last = entries_.size() - 1;
        if (pos != last) {
            entries_[pos] = std::move(entries_[last]);
            index_.find(index_view(entries_[pos].first))->second = pos;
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
    static auto index_view(const K& k) {
        if constexpr (std::is_same_v<K, std::string>)
            return absl::string_view(k.data(), k.size());
        else
            return k;
    }

    std::vector<Entry> entries_;
    absl::flat_hash_map<K, size_t, Hash> index_;
};

}  // namespace mv
