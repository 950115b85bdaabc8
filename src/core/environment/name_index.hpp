// NameIndex: the environment's lookup from a live variable's name to its id.
// The names live once, in the record table (table[id].name); the index keeps
// the ids in insertion order (a removal moves the last entry into the freed
// place) and a flat hash set of slots, each the position of an entry and 32
// bits of its name's hash, so the set is rehashed without reading a name.
// Every call that compares names takes the record table; an entry's record
// must carry its name from the first lookup after its insertion until its
// removal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

#include "utils/flat_table.hpp"

namespace mv {

template <class Table>
class NameIndex {
public:
    using Id = uint32_t;

    size_t size() const { return ids_.size(); }
    bool empty() const { return ids_.empty(); }
    void reserve(size_t n) {
        ids_.reserve(n);
        index_.reserve(n);
    }
    void clear() {
        ids_.clear();
        index_.clear();
    }
    // The ids in entry order.
    const std::vector<Id>& ids() const { return ids_; }

    const Id* find(std::string_view name, const Table& table) const {
        auto it = index_.find(probe(name, table));
        return it == index_.end() ? nullptr : &ids_[pos_of(*it)];
    }
    bool contains(std::string_view name, const Table& table) const { return find(name, table) != nullptr; }

    // One lookup: when name is absent, appends id under it and returns true.
    // table[id] need not carry the name yet: it is compared from the next call on.
    bool try_insert(std::string_view name, Id id, const Table& table) {
        Probe p = probe(name, table);
        size_t pos = ids_.size();
        if (pos > 0xffffffffu) throw std::length_error("NameIndex holds at most 2^32 entries");
        ids_.push_back(id);
        bool fresh;
        try {
            fresh = index_.insert_lazy(p, [&] { return (uint64_t{p.hash} << 32) | pos; }).second;
        } catch (...) {
            ids_.pop_back();
            throw;
        }
        if (!fresh) ids_.pop_back();
        return fresh;
    }

    // Removes name, moving the last entry into its place. False when absent.
    bool swap_remove(std::string_view name, const Table& table) {
        // the set's room for the moved entry's slot is taken first
        index_.make_room(1);
        auto it = index_.find(probe(name, table));
        if (it == index_.end()) return false;
        size_t pos = pos_of(*it);
        index_.erase(it);
        size_t last = ids_.size() - 1;
        if (pos != last) {
            auto moved = index_.find(probe(table[ids_[last]].name, table));
            uint64_t h = *moved >> 32;
            index_.erase(moved);
            ids_[pos] = ids_[last];
            index_.insert((h << 32) | pos);
        }
        ids_.pop_back();
        return true;
    }

private:
    // A lookup: the name, its 32-bit hash and where the entries' names are.
    struct Probe {
        absl::string_view name;
        uint32_t hash;
        const std::vector<Id>* ids;
        const Table* table;
    };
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
            if (static_cast<uint32_t>(slot >> 32) != p.hash) return false;
            const auto& name = (*p.table)[(*p.ids)[pos_of(slot)]].name;
            return absl::string_view(name.data(), name.size()) == p.name;
        }
        bool operator()(const Probe& p, uint64_t slot) const { return (*this)(slot, p); }
    };

    static size_t pos_of(uint64_t slot) { return static_cast<size_t>(slot & 0xffffffffu); }
    Probe probe(std::string_view name, const Table& table) const {
        absl::string_view v(name.data(), name.size());
        size_t h = absl::Hash<absl::string_view>{}(v);
        return Probe{v, static_cast<uint32_t>(h ^ (h >> 32)), &ids_, &table};
    }

    std::vector<Id> ids_;
    FlatSet<uint64_t, SlotHash, SlotEq> index_;
};

}  // namespace mv
