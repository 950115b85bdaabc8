/*
 * Finds and inserts coefficients by id sequence. The hash of a key picks a starting place in a
 * power-of-two table, and linear probing leads from there to a slot, which names a range of the
 * shared id vector. Probing relies on the table being at most half full, so insertion and both
 * reserving calls enlarge it by that rule, and pruning rebuilds it. The free functions turn keys
 * into text and back, and compare whole maps through the same lookup.
 */
#include "core/term/higher_order.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "utils/hashing.hpp"
#include "utils/panic.hpp"

namespace mv {

uint64_t HigherOrderTerms::hash_key(std::span<const VarId> key) {
    return hash_ids(key);
}

void HigherOrderTerms::reserve(size_t n) {
    slots_.reserve(n);
    size_t cap = 16;
    while (cap < 2 * n) cap *= 2;
    if (cap > table_.size()) rehash(cap);
}

namespace {
template <class V>
void grow_to(V& v, size_t n) {
    // At least doubling keeps a run of small requests cheap: reserving just n each time could move
    // the contents at every call.
    if (n > v.capacity()) v.reserve(std::max(n, 2 * v.capacity()));
}
}  // namespace

void HigherOrderTerms::reserve_more(size_t nkeys, size_t nids) {
    if (nkeys == 0) return;
    size_t want = slots_.size() + nkeys;
    // The table stores slot index + 1 in 32 bits, with 0 for a free place, which bounds the number
    // of slots.
    if (want >= UINT32_MAX - 1) throw std::bad_alloc();
    grow_to(slots_, want);
    grow_to(ids_, ids_.size() + nids);
    // Two places per key, counting the keys to come: 10 held and 7 more want 34 places, so 16
    // doubles to 64, and entry() then has no need to rehash for them.
    size_t cap = table_.empty() ? 16 : table_.size();
    while (cap < 2 * want) cap *= 2;
    if (cap > table_.size()) rehash(cap);
}

void HigherOrderTerms::rehash(size_t cap) {
    // A place depends on the mask, so a new size means placing each slot again, from its stored
    // hash. Keys need no comparing, as the slots hold distinct ones. cap must be a power of two
    // larger than the number of slots.
    table_.assign(cap, 0);
    size_t mask = cap - 1;
    for (size_t i = 0; i < slots_.size(); ++i) {
        size_t p = slots_[i].hash & mask;
        while (table_[p]) p = (p + 1) & mask;
        table_[p] = static_cast<uint32_t>(i + 1);
    }
}

int64_t HigherOrderTerms::find_index(std::span<const VarId> key, uint64_t h) const {
    if (table_.empty()) return -1;
    size_t mask = table_.size() - 1;
    size_t p = h & mask;
    // A free place ends the search, and there is one because at most half are taken. Hash and
    // length are tested first, so the ids are compared only for a likely match.
    while (uint32_t t = table_[p]) {
        const Slot& s = slots_[t - 1];
        if (s.hash == h && s.len == key.size() &&
            std::memcmp(ids_.data() + s.off, key.data(), key.size() * sizeof(VarId)) == 0)
            return t - 1;
        p = (p + 1) & mask;
    }
    return -1;
}

const double* HigherOrderTerms::find(std::span<const VarId> key) const {
    int64_t i = find_index(key, hash_key(key));
    return i < 0 ? nullptr : &slots_[static_cast<size_t>(i)].coef;
}

double& HigherOrderTerms::entry(std::span<const VarId> key) {
    uint64_t h = hash_key(key);
    int64_t i = find_index(key, h);
    if (i >= 0) return slots_[static_cast<size_t>(i)].coef;
    if (key.size() > UINT32_MAX || slots_.size() >= UINT32_MAX - 1) throw std::bad_alloc();
    // With 8 keys in 16 places, a ninth would need 18, so the table goes to 32. This comes before
    // the probing below, which uses the new mask.
    if ((slots_.size() + 1) * 2 > table_.size()) rehash(table_.empty() ? 16 : table_.size() * 2);
    uint64_t off = ids_.size();
    ids_.insert(ids_.end(), key.begin(), key.end());
    slots_.push_back(Slot{off, h, 0.0, static_cast<uint32_t>(key.size())});
    size_t mask = table_.size() - 1;
    size_t p = h & mask;
    while (table_[p]) p = (p + 1) & mask;
    table_[p] = static_cast<uint32_t>(slots_.size());
    return slots_.back().coef;
}

void HigherOrderTerms::prune_zeros() {
    bool any = false;
    // -0.0 compares equal to 0.0 and is dropped too; NaN stays.
    for (const auto& s : slots_)
        if (s.coef == 0.0) {
            any = true;
            break;
        }
    if (!any) return;
    std::vector<VarId> ids;
    std::vector<Slot> slots;
    for (const auto& s : slots_) {
        if (s.coef == 0.0) continue;
        Slot n = s;
        // Hash and length carry over, but the offset follows the compacted ids: when a first key
        // of 3 ids is dropped, the next key moves from offset 3 to 0.
        n.off = ids.size();
        ids.insert(ids.end(), ids_.begin() + static_cast<ptrdiff_t>(s.off),
                   ids_.begin() + static_cast<ptrdiff_t>(s.off + s.len));
        slots.push_back(n);
    }
    ids_ = std::move(ids);
    slots_ = std::move(slots);
    size_t cap = 16;
    while (cap < 2 * slots_.size()) cap *= 2;
    // Needed even at an unchanged table size, since the slot indexes have shifted.
    rehash(cap);
}

void HigherOrderTerms::negate() {
    for (auto& s : slots_) s.coef = -s.coef;
}

size_t HigherOrderTerms::max_degree() const {
    size_t m = 0;
    for (const auto& s : slots_) m = std::max<size_t>(m, s.len);
    return m;
}

std::string higher_order_key_text(std::span<const VarId> key) {
    std::string out;
    out.reserve(key.size() * 4);
    char buf[16];
    for (size_t i = 0; i < key.size(); ++i) {
        if (i) out += '-';
        // The largest 32-bit id has 10 digits, so the buffer cannot run out.
        auto r = std::to_chars(buf, buf + sizeof buf, key[i]);
        out.append(buf, r.ptr);
    }
    return out;
}

std::string higher_order_key_of(std::span<const VarId> ids) {
    std::vector<VarId> sorted(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end());
    return higher_order_key_text(sorted);
}

std::vector<VarId> parse_term_key(std::string_view key) {
    std::vector<VarId> out;
    size_t start = 0;
    while (true) {
        size_t end = key.find('-', start);
        std::string_view piece = key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
        uint32_t v = 0;
        bool ok = !piece.empty() && std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (ok) {
            auto r = std::from_chars(piece.data(), piece.data() + piece.size(), v);
            ok = r.ec == std::errc() && r.ptr == piece.data() + piece.size();
        }
        // An empty piece fails too, so "", "2-" and "2--5" panic, as does 4294967296, which
        // overflows in from_chars.
        if (!ok) panic("called `Option::unwrap()` on a `None` value");
        out.push_back(v);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return out;
}

bool higher_order_terms_equal(const HigherOrderTerms& a, const HigherOrderTerms& b) {
    for (size_t i = 0; i < a.size(); ++i) {
        const double* o = b.find(a.key(i));
        // The negated == makes a NaN coefficient count as a difference.
        if (!(a.coef(i) == (o ? *o : 0.0))) return false;
    }
    // The first pass cannot see keys that b alone holds; such a key passes here only with a zero
    // coefficient.
    for (size_t i = 0; i < b.size(); ++i) {
        const double* o = a.find(b.key(i));
        if (!(b.coef(i) == (o ? *o : 0.0))) return false;
    }
    return true;
}

size_t higher_order_degree(const HigherOrderTerms& h) {
    if (h.empty()) panic("called `Option::unwrap()` on a `None` value");
    return h.max_degree();
}

}  // namespace mv
