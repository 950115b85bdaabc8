// NameIndex: the environment's lookup from a live variable's name to its id.
// The names live once, in the record table (table[id].name); the index keeps
// the ids in insertion order (a removal moves the last entry into the freed
// place) with each name's 32-bit hash, a SlotIndex over them and, per id,
// the place of its entry. Every call that compares names takes the record
// table; an entry's record must carry its name from the first lookup after
// its insertion until its removal. A removal by id reads no name.
#pragma once

#include <algorithm>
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

    NameIndex() = default;
    // A copy keeps the source's reservation, so it does not rehash again at
    // its first insertion.
    NameIndex(const NameIndex& o)
        : ids_(o.ids_),
          hashes_(o.hashes_),
          place_(o.place_),
          index_(o.index_, std::max(o.reserved_.n, o.ids_.size())),
          reserved_{std::max(o.reserved_.n, o.ids_.size())} {}
    NameIndex(NameIndex&&) noexcept = default;
    NameIndex& operator=(const NameIndex& o) {
        if (this != &o) *this = NameIndex(o);
        return *this;
    }
    NameIndex& operator=(NameIndex&&) noexcept = default;

    size_t size() const { return ids_.size(); }
    bool empty() const { return ids_.empty(); }
    void reserve(size_t n) {
        ids_.reserve(n);
        hashes_.reserve(n);
        index_.reserve(n);
        if (n > reserved_.n) reserved_.n = n;
    }
    void clear() {
        ids_.clear();
        hashes_.clear();
        place_.clear();
        index_.clear();
        reserved_.n = 0;
    }
    // The ids in entry order.
    const std::vector<Id>& ids() const { return ids_; }

    // The 32-bit hash under which a name is filed.
    static uint32_t hash_of(std::string_view name) {
        return slot_hash32(absl::Hash<absl::string_view>{}(absl::string_view(name.data(), name.size())));
    }
    // The filed hash of the name of id's entry; id must hold one.
    uint32_t hash_of_id(uint64_t id) const { return hashes_[place_[id]]; }

    const Id* find(std::string_view name, const Table& table) const {
        auto pos = index_.find(probe(name, table));
        return pos ? &ids_[*pos] : nullptr;
    }
    // find with the name's hash_of given.
    const Id* find(std::string_view name, uint32_t hash, const Table& table) const {
        auto pos = index_.find(probe(name, hash, table));
        return pos ? &ids_[*pos] : nullptr;
    }
    bool contains(std::string_view name, const Table& table) const { return find(name, table) != nullptr; }
    // Whether some entry holds id.
    bool holds_id(uint64_t id) const { return id < place_.size() && place_[id] != kNone; }

    // One lookup: when name is absent, appends id under it and returns true.
    // table[id] need not carry the name yet: it is compared from the next call
    // on. id must not be held by another entry.
    bool try_insert(std::string_view name, Id id, const Table& table) {
        Probe p = probe(name, table);
        size_t pos = ids_.size();
        if (pos >= reserved_.n) grow_ahead(pos);
        if (pos > 0xffffffffu - 1) throw std::length_error("NameIndex holds at most 2^32 entries");
        // every allocation before the insertion
        if (pos == ids_.capacity() || pos == hashes_.capacity()) {
            const size_t want = std::max<size_t>(16, 2 * pos);
            ids_.reserve(want);
            hashes_.reserve(want);
        }
        if (id >= place_.size()) place_.resize(std::max<size_t>(size_t{id} + 1, 2 * place_.size()), kNone);
        if (!index_.insert(p, pos)) return false;
        ids_.push_back(id);
        hashes_.push_back(p.hash);
        place_[id] = static_cast<uint32_t>(pos);
        return true;
    }

    // Whether try_insert(_, id, _) would allocate nothing.
    bool ready_for(uint64_t id) const {
        const size_t pos = ids_.size();
        return pos < reserved_.n && index_.room() != 0 && pos < ids_.capacity() && pos < hashes_.capacity() &&
               id < place_.size();
    }

    enum class Replace { Done, Taken, Unable };
    // One lookup: when name is absent, old_id's entry passes to new_id under
    // name, in the same place (Done): what try_insert(name, new_id) and then
    // remove_id(old_id) leave. Taken when name is present, Unable when the
    // step cannot be made so (old_id holds no entry, new_id does, new_id has
    // no place yet, the index needs room, or the two names' 32-bit hashes
    // agree); both change nothing. Allocates nothing.
    Replace try_replace(std::string_view name, Id new_id, uint64_t old_id, const Table& table) {
        return try_replace(name, hash_of(name), new_id, old_id, table);
    }
    // try_replace with the name's hash_of given.
    Replace try_replace(std::string_view name, uint32_t hash, Id new_id, uint64_t old_id, const Table& table) {
        if (!holds_id(old_id) || holds_id(new_id) || new_id >= place_.size() || index_.room() == 0)
            return Replace::Unable;
        const Probe p = probe(name, hash, table);
        const size_t pos = place_[old_id];
        if (p.hash == hashes_[pos]) return Replace::Unable;
        if (!index_.insert(p, pos)) return Replace::Taken;
        index_.erase_slot(hashes_[pos], pos);
        ids_[pos] = new_id;
        hashes_[pos] = p.hash;
        place_[new_id] = static_cast<uint32_t>(pos);
        place_[old_id] = kNone;
        return Replace::Done;
    }

    // The entries of old_ids pass, each in its place, to the ids first,
    // old_ids[0], .., old_ids[n - 2], under new names whose hashes are
    // hashes[k]: what try_insert(name_k, new_k) and then remove_id(old_ids[k])
    // for each k in turn leave when the new names differ from each other and
    // from every name held before, which the caller vouches for (no name is
    // read). False, changing nothing, unless the sizes agree, every old id
    // holds an entry, they ascend and first holds none. The new slot index is
    // built beside the old one, so a failed allocation changes nothing.
    bool pass_entries_along(const std::vector<Id>& old_ids, Id first, const std::vector<uint32_t>& hashes) {
        const size_t n = old_ids.size();
        if (n == 0 || hashes.size() != n || holds_id(first)) return false;
        for (size_t k = 0; k < n; ++k)
            if (!holds_id(old_ids[k]) || (k != 0 && old_ids[k] <= old_ids[k - 1])) return false;
        // every allocation first
        if (first >= place_.size()) place_.resize(std::max<size_t>(size_t{first} + 1, 2 * place_.size()), kNone);
        std::vector<uint32_t> after(hashes_);
        for (size_t k = 0; k < n; ++k) after[place_[old_ids[k]]] = hashes[k];
        SlotIndex<Probe> fresh;
        fresh.reserve(std::max(reserved_.n, ids_.size()));
        for (size_t pos = 0; pos < after.size(); ++pos) fresh.insert_new(after[pos], pos);
        // nothing below allocates or throws
        index_ = std::move(fresh);
        Id to = first;
        for (size_t k = 0; k < n; ++k) {
            const Id from = old_ids[k];
            const uint32_t pos = place_[from];
            ids_[pos] = to;
            hashes_[pos] = hashes[k];
            place_[from] = kNone;
            place_[to] = pos;
            to = from;
        }
        return true;
    }

    // Removes id's entry, moving the last entry into its place. False when no
    // entry holds id. Allocates nothing.
    bool remove_id(uint64_t id) {
        if (!holds_id(id)) return false;
        const size_t pos = place_[id];
        const size_t last = ids_.size() - 1;
        index_.erase_slot(hashes_[pos], pos);
        if (pos != last) {
            index_.repoint(hashes_[last], last, pos);
            ids_[pos] = ids_[last];
            hashes_[pos] = hashes_[last];
            place_[ids_[pos]] = static_cast<uint32_t>(pos);
        }
        ids_.pop_back();
        hashes_.pop_back();
        place_[id] = kNone;
        return true;
    }

    // Removes name, moving the last entry into its place. False when absent.
    bool swap_remove(std::string_view name, const Table& table) {
        const Id* id = find(name, table);
        return id && remove_id(*id);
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

    // (the name's hash inlined on every path, creation's included)
    [[gnu::flatten]] Probe probe(std::string_view name, const Table& table) const {
        absl::string_view v(name.data(), name.size());
        return Probe{v, slot_hash32(absl::Hash<absl::string_view>{}(v)), &ids_, &table};
    }
    Probe probe(std::string_view name, uint32_t hash, const Table& table) const {
        return Probe{absl::string_view(name.data(), name.size()), hash, &ids_, &table};
    }

    // The index grows four times over when it fills up (each growth rehashes
    // every entry); where that much cannot be had, it grows by the set's own
    // step at the insertion.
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
    };

    static constexpr uint32_t kNone = 0xffffffffu;

    std::vector<Id> ids_;
    std::vector<uint32_t> hashes_;  // per entry: its name's 32-bit hash
    std::vector<uint32_t> place_;   // per id: its entry's position, or kNone
    SlotIndex<Probe> index_;
    Reserved reserved_;
};

}  // namespace mv
