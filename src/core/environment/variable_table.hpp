// VariableTable: an environment's variable records, indexed by id. A record
// holds the name, the vtype and a byte of traits (16 bytes in all); a
// record's bounds are its vtype's defaults unless its traits say otherwise,
// and bound values that differ from the defaults sit in a side table. A
// record's environment id is the state's, or 0 for a slot freed since the
// environment was made (a trait).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/environment/block_allocator.hpp"
#include "core/environment/variable_name.hpp"
#include "core/variable/vtype.hpp"
#include "utils/flat_table.hpp"

namespace mv {

struct alignas(8) VariableRecord {
    VariableName name;
    Vtype vtype = Vtype::Ghost;
    // per side (lower: bits 0-1, upper: bits 2-3): kDefault, kUnbounded or
    // kValue; kEnvZero: the record's environment id is 0
    uint8_t traits = kEnvZero;

    static constexpr uint8_t kDefault = 0, kUnbounded = 1, kValue = 2;
    static constexpr uint8_t kSides = 0x0f;
    static constexpr uint8_t kEnvZero = 0x10;
};

static_assert(sizeof(VariableRecord) == 16);

// A ghost slot as remove_variable writes it (env id 0).
VariableRecord ghost_record();

class VariableTable {
public:
    using Records = std::vector<VariableRecord, BlockAllocator<VariableRecord>>;

    // How a record keeps a vtype's bounds: its side traits and the values of
    // its kValue sides.
    struct Kept {
        uint8_t sides = 0;
        double lower = 0.0;
        double upper = 0.0;
        bool side_table() const {
            return (sides & 3) == VariableRecord::kValue || ((sides >> 2) & 3) == VariableRecord::kValue;
        }
    };
    static Bounds default_bounds(Vtype vt) {
        switch (vt) {
            case Vtype::Binary: return Bounds{Bound::of(0.0), Bound::of(1.0)};
            case Vtype::Spin: return Bounds{Bound::of(-1.0), Bound::of(1.0)};
            case Vtype::Integer:
            case Vtype::Real: return Bounds{Bound::of(0.0), Bound::none()};
            case Vtype::Ghost: break;
        }
        return Bounds{Bound::none(), Bound::none()};
    }
    static Kept keep(Vtype vt, const Bounds& b);

    size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    size_t capacity() const { return records_.capacity(); }
    void reserve(size_t n) { records_.reserve(n); }
    // Room for n more ids with a value side.
    void reserve_sides(size_t n) { side_.reserve(side_.size() + n); }
    VariableRecord& operator[](size_t i) { return records_[i]; }
    const VariableRecord& operator[](size_t i) const { return records_[i]; }
    const VariableRecord& at(size_t i) const { return records_.at(i); }
    const VariableRecord* data() const { return records_.data(); }
    auto begin() const { return records_.begin(); }
    auto end() const { return records_.end(); }
    const Records& records() const { return records_; }

    // Appends a record whose bounds are its vtype's defaults.
    void push_back(VariableRecord&& rec) { records_.push_back(std::move(rec)); }
    template <class... Args>
    VariableRecord& emplace_back(Args&&... args) {
        return records_.emplace_back(std::forward<Args>(args)...);
    }
    // A copy whose record vector has this one's capacity.
    VariableTable clone_with_capacity() const {
        VariableTable out;
        out.records_.reserve(records_.capacity());
        out.records_.assign(records_.begin(), records_.end());
        out.side_ = side_;
        return out;
    }
    // New slots hold empty ghost records.
    void resize(size_t n) { records_.resize(n); }
    void clear() {
        records_.clear();
        side_.clear();
    }

    Bounds bounds(size_t i) const {
        const uint8_t t = records_[i].traits;
        Bounds b = default_bounds(records_[i].vtype);
        if (t & VariableRecord::kSides) [[unlikely]]
            apply_sides(i, t, b);
        return b;
    }
    // bounds() of a record of this table.
    Bounds bounds_of(const VariableRecord& rec) const { return bounds(static_cast<size_t>(&rec - records_.data())); }
    uint64_t env_id(size_t i, uint64_t state_id) const {
        return records_[i].traits & VariableRecord::kEnvZero ? 0 : state_id;
    }

    // Room for what set_live(_, _, k) adds to the side table; throws
    // std::bad_alloc, changing nothing.
    void make_room_for(const Kept& k) {
        if (k.side_table()) side_.make_room(1);
    }
    // Slot i takes vtype vt and bounds k, its environment id the state's;
    // after make_room_for(k), allocates nothing.
    void set_live(size_t i, Vtype vt, const Kept& k) noexcept;
    // set_live with the room made first (a failure changes nothing).
    void set_live(size_t i, Vtype vt, const Bounds& b) {
        const Kept k = keep(vt, b);
        make_room_for(k);
        set_live(i, vt, k);
    }
    // Slot i becomes a ghost: "GHOST_VAR", no bounds, environment id 0; its
    // name's buffer is kept. Allocates nothing.
    void make_ghost(size_t i) noexcept;
    // Every slot's environment id becomes the state's (a clone's table).
    void own_all() noexcept {
        for (auto& r : records_) r.traits &= static_cast<uint8_t>(~VariableRecord::kEnvZero);
    }

private:
    struct Values {
        double lower;
        double upper;
    };
    void apply_sides(size_t i, uint8_t t, Bounds& b) const;

    Records records_;
    FlatMap<uint32_t, Values> side_;  // per id with a kValue side
};

}  // namespace mv
