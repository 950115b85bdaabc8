// The storage of a constraint collection: constraints in insertion order,
// each under a unique key. A row's key is its constraint's name, stored once;
// the few rows whose name differs from their key (a replacement keeps the
// key) hold the key beside them. Lookups go through a hash index of
// positions; removal moves the last row into the freed place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

#include "core/constraints/constraint.hpp"
#include "utils/flat_table.hpp"
#include "utils/slot_index.hpp"

namespace mv {

class RowMap {
public:
    // One row as (key, constraint).
    using Entry = std::pair<std::string_view, Constraint&>;
    using ConstEntry = std::pair<std::string_view, const Constraint&>;

    class Entries;

    RowMap() = default;
    RowMap(const RowMap& o) : rows_(o.rows_), keys_(o.keys_), index_(o.index_) {}
    RowMap(RowMap&&) noexcept = default;
    // All or nothing: the copy is made before anything here changes.
    RowMap& operator=(const RowMap& o) {
        if (this != &o) *this = RowMap(o);
        return *this;
    }
    RowMap& operator=(RowMap&&) noexcept = default;

    size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    void reserve(size_t n) {
        rows_.reserve(n);
        index_.reserve(n);
    }

    std::optional<size_t> position(std::string_view k) const { return index_.find(probe(k)); }
    bool contains(std::string_view k) const { return position(k).has_value(); }
    Constraint* find(std::string_view k) {
        auto pos = position(k);
        return pos ? &rows_[*pos] : nullptr;
    }
    const Constraint* find(std::string_view k) const {
        auto pos = position(k);
        return pos ? &rows_[*pos] : nullptr;
    }

    // Inserts or replaces; a replaced key keeps its position. Returns the position.
    size_t insert(std::string_view k, Constraint v) {
        const Probe p = probe(k);
        if (auto pos = index_.find(p)) {
            replace(*pos, std::move(v));
            return *pos;
        }
        return append(p, k, std::move(v));
    }
    // One lookup: when k is absent, appends (k, make()) and returns its
    // position and true; otherwise the present position and false.
    template <class Make>
    std::pair<size_t, bool> try_insert(std::string_view k, Make&& make) {
        const Probe p = probe(k);
        if (auto pos = index_.find(p)) return {*pos, false};
        return {append(p, k, make()), true};
    }
    // The row at pos takes v; its key stays.
    void replace(size_t pos, Constraint v) {
        const std::string_view key = key_at(pos);
        if (v.name == key) {
            if (rows_[pos].key_held) {
                keys_.erase(static_cast<uint32_t>(pos));
            }
            rows_[pos] = std::move(v);
            rows_[pos].key_held = false;
            return;
        }
        if (!rows_[pos].key_held) {
            keys_.try_emplace(static_cast<uint32_t>(pos), rows_[pos].name);
        }
        rows_[pos] = std::move(v);
        rows_[pos].key_held = true;
    }

    // Removes k, moving the last row into its place. True when k was a key.
    bool swap_remove(std::string_view k) {
        // the index's room for the moved row's slot is taken first
        index_.make_room(1);
        auto found = index_.erase(probe(k));
        if (!found) return false;
        const size_t pos = *found, last = rows_.size() - 1;
        if (rows_[pos].key_held) keys_.erase(static_cast<uint32_t>(pos));
        if (pos != last) {
            index_.move(probe(key_at(last)), pos);
            if (rows_[last].key_held) {
                auto it = keys_.find(static_cast<uint32_t>(last));
                std::string key = std::move(it->second);
                keys_.erase(it);
                keys_.try_emplace(static_cast<uint32_t>(pos), std::move(key));
            }
            rows_[pos] = std::move(rows_[last]);
        }
        rows_.pop_back();
        return true;
    }

    // Takes rows as the storage of an empty map and indexes them in order:
    // settle(pos, row) first gives the row its key as its name, and may look
    // up the rows before it. On an exception the map is left empty.
    template <class Settle>
    void adopt(std::vector<Constraint>&& rows, Settle&& settle) {
        if (rows.size() > size_t{0xffffffffu} + 1) throw std::length_error("a collection holds at most 2^32 constraints");
        index_.reserve(rows.size());
        rows_ = std::move(rows);
        try {
            for (size_t pos = 0; pos < rows_.size(); ++pos) {
                settle(pos, rows_[pos]);
                rows_[pos].key_held = false;
                index_.insert_new(probe(rows_[pos].name.view()).hash, pos);
            }
        } catch (...) {
            rows_.clear();
            index_.clear();
            throw;
        }
    }

    std::string_view key_at(size_t pos) const {
        const Constraint& c = rows_[pos];
        return c.key_held ? std::string_view(keys_.find(static_cast<uint32_t>(pos))->second) : c.name.view();
    }
    Entry entry_at(size_t pos) { return {key_at(pos), rows_[pos]}; }
    ConstEntry entry_at(size_t pos) const { return {key_at(pos), rows_[pos]}; }
    Constraint& row_at(size_t pos) { return rows_[pos]; }
    const Constraint& row_at(size_t pos) const { return rows_[pos]; }

    Entries entries() const;

private:
    struct Probe {
        absl::string_view key;
        uint32_t hash;
        const RowMap* map;
        bool matches(size_t pos) const {
            const std::string_view k = map->key_at(pos);
            return absl::string_view(k.data(), k.size()) == key;
        }
    };
    Probe probe(std::string_view k) const {
        const absl::string_view v(k.data(), k.size());
        return Probe{v, slot_hash32(absl::Hash<absl::string_view>{}(v)), this};
    }
    size_t append(const Probe& p, std::string_view k, Constraint&& v) {
        const size_t pos = rows_.size();
        if (pos > 0xffffffffu) throw std::length_error("a collection holds at most 2^32 constraints");
        index_.make_room(1);
        const bool held = v.name != k;
        if (held) keys_.try_emplace(static_cast<uint32_t>(pos), std::string(k));
        try {
            rows_.push_back(std::move(v));
        } catch (...) {
            if (held) keys_.erase(static_cast<uint32_t>(pos));
            throw;
        }
        rows_.back().key_held = held;
        // a probe's view may point into the moved constraint's name: a fresh one
        index_.insert_new(p.hash, pos);
        return pos;
    }

    std::vector<Constraint> rows_;
    FlatMap<uint32_t, std::string> keys_;  // keys of the rows whose name differs
    SlotIndex<Probe> index_;
};

// The rows as (key, constraint) pairs, in order.
class RowMap::Entries {
public:
    class iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = ConstEntry;
        using difference_type = std::ptrdiff_t;
        using reference = ConstEntry;
        using pointer = void;

        iterator(const RowMap* m, size_t i) : m_(m), i_(i) {}
        ConstEntry operator*() const { return m_->entry_at(i_); }
        iterator& operator++() {
            ++i_;
            return *this;
        }
        iterator operator++(int) {
            iterator t = *this;
            ++i_;
            return t;
        }
        iterator& operator--() {
            --i_;
            return *this;
        }
        iterator& operator+=(difference_type n) {
            i_ = static_cast<size_t>(static_cast<difference_type>(i_) + n);
            return *this;
        }
        iterator operator+(difference_type n) const { return iterator(*this) += n; }
        difference_type operator-(const iterator& o) const {
            return static_cast<difference_type>(i_) - static_cast<difference_type>(o.i_);
        }
        ConstEntry operator[](difference_type n) const { return *(*this + n); }
        bool operator==(const iterator& o) const { return i_ == o.i_; }
        auto operator<=>(const iterator& o) const { return i_ <=> o.i_; }

    private:
        const RowMap* m_;
        size_t i_;
    };
    using const_iterator = iterator;

    explicit Entries(const RowMap* m) : m_(m) {}
    iterator begin() const { return {m_, 0}; }
    iterator end() const { return {m_, m_->size()}; }
    size_t size() const { return m_->size(); }
    bool empty() const { return m_->empty(); }
    ConstEntry operator[](size_t i) const { return m_->entry_at(i); }
    ConstEntry at(size_t i) const {
        if (i >= m_->size()) throw std::out_of_range("RowMap::Entries::at");
        return m_->entry_at(i);
    }
    ConstEntry front() const { return m_->entry_at(0); }
    ConstEntry back() const { return m_->entry_at(m_->size() - 1); }
    // The constraints' storage and its room, in constraints.
    const Constraint* data() const { return m_->rows_.data(); }
    size_t capacity() const { return m_->rows_.capacity(); }

private:
    const RowMap* m_;
};

inline RowMap::Entries RowMap::entries() const { return Entries(this); }


}  // namespace mv
