// Higher-order terms: coefficients keyed by the ascending ids of a product of
// three or more factors (an integer or real id repeated once per power). The
// map keeps insertion order. Keys live in one id arena; their text form, the
// ids in decimal joined by "-", is derived where it is shown.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/variable/vtype.hpp"

namespace mv {

class HigherOrderTerms {
public:
    size_t size() const { return slots_.size(); }
    bool empty() const { return slots_.empty(); }
    void reserve(size_t n);
    // Room for nkeys more keys holding nids ids in all, grown geometrically:
    // until then entry() allocates nothing and cannot fail.
    void reserve_more(size_t nkeys, size_t nids);

    std::span<const VarId> key(size_t i) const { return {ids_.data() + slots_[i].off, slots_[i].len}; }
    double coef(size_t i) const { return slots_[i].coef; }
    double& coef(size_t i) { return slots_[i].coef; }

    // Lookups by canonical key (ascending ids).
    const double* find(std::span<const VarId> key) const;
    // The slot of key, inserted with 0.0 at the end when absent. The reference
    // lives until the next insertion.
    double& entry(std::span<const VarId> key);

    // Drops the terms whose coefficient equals 0.0, keeping the order of the rest.
    void prune_zeros();
    // Flips the sign of every coefficient.
    void negate();
    // The largest number of ids in a key (0 for an empty map).
    size_t max_degree() const;

private:
    struct Slot {
        uint64_t off;
        uint64_t hash;
        double coef;
        uint32_t len;
    };
    static uint64_t hash_key(std::span<const VarId> key);
    int64_t find_index(std::span<const VarId> key, uint64_t h) const;
    void rehash(size_t cap);

    std::vector<VarId> ids_;
    std::vector<Slot> slots_;
    std::vector<uint32_t> table_;  // open addressing: slot index + 1, 0 when free
};

// "2-5-9": the ids sorted ascending (numeric order), in decimal, joined by "-".
std::string higher_order_key_of(std::span<const VarId> ids);
// The key text of ids that are already ascending.
std::string higher_order_key_text(std::span<const VarId> key);
// The ids of a key text in key order; a piece that is not an unsigned 32-bit
// decimal number (digits, optionally after one "+") panics.
std::vector<VarId> parse_term_key(std::string_view key);

// Every key of either map has equal coefficients on both sides (absent = 0.0).
bool higher_order_terms_equal(const HigherOrderTerms& a, const HigherOrderTerms& b);
// The largest number of ids in a key; an empty map panics.
size_t higher_order_degree(const HigherOrderTerms& h);

}  // namespace mv
