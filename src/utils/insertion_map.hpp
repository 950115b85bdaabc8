// InsertionMap: a hash map that iterates in insertion order, so equal inputs
// give equal outputs run after run. Removal moves the last entry into the
// freed place.
#pragma once

#include <cstddef>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mv {

template <class K, class V, class Hash = std::hash<K>>
class InsertionMap {
public:
    using Entry = std::pair<K, V>;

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

    std::optional<size_t> position(const K& k) const {
        auto it = index_.find(k);
        if (it == index_.end()) return std::nullopt;
        return it->second;
    }
    bool contains(const K& k) const { return index_.count(k) != 0; }
    V* find(const K& k) {
        auto it = index_.find(k);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    const V* find(const K& k) const {
        auto it = index_.find(k);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }

    // Inserts or replaces; a replaced key keeps its position. Returns the position.
    size_t insert(K k, V v) {
        auto it = index_.find(k);
        if (it != index_.end()) {
            entries_[it->second].second = std::move(v);
            return it->second;
        }
        size_t pos = entries_.size();
        index_.emplace(k, pos);
        entries_.emplace_back(std::move(k), std::move(v));
        return pos;
    }

    // Removes k, moving the last entry into its place. Returns the removed value.
    std::optional<V> swap_remove(const K& k) {
        auto it = index_.find(k);
        if (it == index_.end()) return std::nullopt;
        size_t pos = it->second;
        index_.erase(it);
        V out = std::move(entries_[pos].second);
        size_t last = entries_.size() - 1;
        if (pos != last) {
            entries_[pos] = std::move(entries_[last]);
            index_[entries_[pos].first] = pos;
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
    std::vector<Entry> entries_;
    std::unordered_map<K, size_t, Hash> index_;
};

}  // namespace mv
