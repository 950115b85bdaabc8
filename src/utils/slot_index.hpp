// SlotIndex: the hash part of a table whose entries live elsewhere in a
// vector. A slot holds an entry's position and 32 bits of its key's hash, so
// the index is rehashed without reading a key. A lookup goes through a probe
// that carries the key's 32-bit hash and tells whether the entry at a
// position holds that key: `bool matches(size_t pos) const`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <absl/hash/hash.h>

#include "utils/flat_table.hpp"

namespace mv {

// The 32 bits of a full hash that a slot keeps.
inline uint32_t slot_hash32(size_t h) { return static_cast<uint32_t>(h ^ (h >> 32)); }

template <class Probe>
class SlotIndex {
public:
    SlotIndex() = default;
    SlotIndex(const SlotIndex&) = default;
    SlotIndex(SlotIndex&&) noexcept = default;
    // A copy with room for n slots in all.
    SlotIndex(const SlotIndex& o, size_t n) : set_(o.set_, n) {}
    SlotIndex& operator=(const SlotIndex&) = default;
    SlotIndex& operator=(SlotIndex&&) noexcept = default;

    size_t size() const { return set_.size(); }
    void reserve(size_t n) { set_.reserve(n); }
    void clear() { set_.clear(); }
    // Room for n more insertions before anything changes.
    void make_room(size_t n) { set_.make_room(n); }
    // Insertions taken before the set grows.
    size_t room() const { return set_.room(); }

    std::optional<size_t> find(const Probe& p) const {
        auto it = set_.find(p);
        if (it == set_.end()) return std::nullopt;
        return pos_of(*it);
    }
    // Adds a slot for a key no entry holds yet.
    void insert_new(const Probe& p, size_t pos) { set_.insert(slot(p.hash, pos)); }
    // insert_new for the key hash given.
    void insert_new(uint32_t hash, size_t pos) { set_.insert(slot(hash, pos)); }
    // One probe: adds a slot at pos when no entry matches p; true when added.
    bool insert(const Probe& p, size_t pos) {
        return set_.insert_lazy(p, [&] { return slot(p.hash, pos); }).second;
    }
    // Removes the slot of the entry p matches; its position, or none.
    std::optional<size_t> erase(const Probe& p) {
        auto it = set_.find(p);
        if (it == set_.end()) return std::nullopt;
        size_t pos = pos_of(*it);
        set_.erase(it);
        return pos;
    }
    // Points the slot of the entry p matches at pos instead; the room for
    // the new slot must have been made before the erase that freed pos.
    void move(const Probe& p, size_t pos) {
        auto it = set_.find(p);
        uint32_t h = static_cast<uint32_t>(*it >> 32);
        set_.erase(it);
        set_.insert(slot(h, pos));
    }

    // Removes the slot of the entry at pos whose key hashes to hash; none
    // must be missing. Reads no key.
    void erase_slot(uint32_t hash, size_t pos) { set_.erase(set_.find(slot(hash, pos))); }
    // Points the slot of the entry at from (key hash given) at to instead, in
    // place: a slot's place in the set follows its hash alone. Reads no key
    // and allocates nothing.
    void repoint(uint32_t hash, size_t from, size_t to) {
        auto it = set_.find(slot(hash, from));
        const_cast<uint64_t&>(*it) = slot(hash, to);
    }

private:
    static uint64_t slot(uint32_t hash, size_t pos) { return (uint64_t{hash} << 32) | pos; }
    static size_t pos_of(uint64_t slot) { return static_cast<size_t>(slot & 0xffffffffu); }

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
            return static_cast<uint32_t>(slot >> 32) == p.hash && p.matches(pos_of(slot));
        }
        bool operator()(const Probe& p, uint64_t slot) const { return (*this)(slot, p); }
    };

    // grows in place: a slot is placed by the hash it holds
    FlatSet<uint64_t, SlotHash, SlotEq, flat_detail::StashAllocator<uint64_t>> set_;
};

}  // namespace mv
