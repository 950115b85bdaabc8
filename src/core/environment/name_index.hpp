// NameIndex: the environment's lookup from a live variable's name to its id.
// The names live once, in the record table (table[id].name); the index keeps
// the ids in insertion order (a removal moves the last entry into the freed
// place) and a SlotIndex over them. Every call that compares names takes the
// record table; an entry's record must carry its name from the first lookup
// after its insertion until its removal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

#include "utils/slot_index.hpp"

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
        if (n > reserved_.n) reserved_.n = n;
    }
    void clear() {
        ids_.clear();
        index_.clear();
        reserved_.n = 0;
    }
    // The ids in entry order.
    const std::vector<Id>& ids() const { return ids_; }

    const Id* find(std::string_view name, const Table& table) const {
        auto pos = index_.find(probe(name, table));
        return pos ? &ids_[*pos] : nullptr;
    }
    bool contains(std::string_view name, const Table& table) const { return find(name, table) != nullptr; }

    // One lookup: when name is absent, appends id under it and returns true.
    // table[id] need not carry the name yet: it is compared from the next call on.
    bool try_insert(std::string_view name, Id id, const Table& table) {
        Probe p = probe(name, table);
        size_t pos = ids_.size();
        if (pos >= reserved_.n) grow_ahead(pos);
        if (pos > 0xffffffffu) throw std::length_error("NameIndex holds at most 2^32 entries");
        ids_.push_back(id);
        bool fresh;
        try {
            fresh = index_.insert(p, pos);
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
        auto found = index_.erase(probe(name, table));
        if (!found) return false;
        size_t pos = *found;
        size_t last = ids_.size() - 1;
        if (pos != last) {
            index_.move(probe(table[ids_[last]].name, table), pos);
            ids_[pos] = ids_[last];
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
        bool matches(size_t pos) const {
            const auto& n = (*table)[(*ids)[pos]].name;
            return absl::string_view(n.data(), n.size()) == name;
        }
    };

    Probe probe(std::string_view name, const Table& table) const {
        absl::string_view v(name.data(), name.size());
        return Probe{v, slot_hash32(absl::Hash<absl::string_view>{}(v)), &ids_, &table};
    }

    // The index grows four times over when it fills up (each growth rehashes
    // every entry); where that much cannot be had, it grows by the set's own
    // step at the insertion. A copy starts without the count.
    void grow_ahead(size_t size) {
        const size_t want = 4 * size + 16;
        try {
            index_.reserve(want);
        } catch (const std::bad_alloc&) {
            return;
        }
        reserved_.n = want;
    }
    struct Reserved {
        size_t n = 0;
        Reserved() = default;
        Reserved(const Reserved&) {}
        Reserved& operator=(const Reserved&) {
            n = 0;
            return *this;
        }
    };

    std::vector<Id> ids_;
    SlotIndex<Probe> index_;
    Reserved reserved_;
};

}  // namespace mv
