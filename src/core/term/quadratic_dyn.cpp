#include "core/term/quadratic_dyn.hpp"

#include <algorithm>

namespace mv {

namespace {
const QuadNeighborhood kEmptyRow{};

auto row_lower(QuadRows& rows, VarId row) {
    return std::lower_bound(rows.begin(), rows.end(), row, [](const QuadNeighborhood& r, VarId x) { return r.row < x; });
}
auto row_lower(const QuadRows& rows, VarId row) {
    return std::lower_bound(rows.begin(), rows.end(), row, [](const QuadNeighborhood& r, VarId x) { return r.row < x; });
}
auto col_lower(const QuadRowEntries& v, VarId col) {
    return std::lower_bound(v.begin(), v.end(), col, [](const QuadEntry& e, VarId x) { return e.col < x; });
}

// All entries of one row must equal their counterparts, absent ones reading 0.0.
bool rows_match(const QuadRowEntries& a, const QuadRowEntries& b) {
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (j == b.size() || (i < a.size() && a[i].col < b[j].col)) {
            if (!(a[i].coef == 0.0)) return false;
            ++i;
        } else if (i == a.size() || b[j].col < a[i].col) {
            if (!(b[j].coef == 0.0)) return false;
            ++j;
        } else {
            if (!(a[i].coef == b[j].coef)) return false;
            ++i;
            ++j;
        }
    }
    return true;
}
}  // namespace

namespace {
struct FreeBlocks {
    static constexpr size_t kKeep = 16;
    void* blocks[kKeep];
    size_t n = 0;
    ~FreeBlocks() {
        while (n) ::operator delete(blocks[--n]);
    }
};
thread_local FreeBlocks free_blocks;
}  // namespace

void* QuadraticTerms::operator new(size_t n) {
    FreeBlocks& f = free_blocks;
    if (n == sizeof(QuadraticTerms) && f.n) return f.blocks[--f.n];
    return ::operator new(n);
}

void QuadraticTerms::operator delete(void* p, size_t n) noexcept {
    FreeBlocks& f = free_blocks;
    if (n == sizeof(QuadraticTerms) && f.n < FreeBlocks::kKeep) {
        f.blocks[f.n++] = p;
        return;
    }
    ::operator delete(p);
}

size_t QuadraticTerms::num_entries() const {
    size_t n = 0;
    for (const auto& r : rows) n += r.entries.size();
    return n;
}

bool QuadraticTerms::has_entries() const {
    for (const auto& r : rows)
        if (!r.entries.empty()) return true;
    return false;
}

QuadNeighborhood& quadratic_row_entry(QuadraticTerms& q, VarId row) {
    auto& rows = q.rows;
    if (rows.empty() || row > rows.back().row) {
        rows.push_back(QuadNeighborhood{{}, row});
        return rows.back();
    }
    if (rows.back().row == row) return rows.back();
    auto it = row_lower(rows, row);
    if (it->row == row) return *it;
    return *rows.insert(it, QuadNeighborhood{{}, row});
}

CoefRef quadratic_coefficient_entry(QuadraticTerms& q, VarId u, VarId v) {
    VarId r = std::min(u, v), c = std::max(u, v);
    auto& e = quadratic_row_entry(q, r).entries;
    if (e.empty() || c > e.back().col) {
        e.push_back({0.0, c});
        return CoefRef::of(e.back());
    }
    if (e.back().col == c) return CoefRef::of(e.back());
    auto it = std::lower_bound(e.begin(), e.end(), c, [](const QuadEntry& x, VarId y) { return x.col < y; });
    if (it->col == c) return CoefRef::of(*it);
    return CoefRef::of(*e.insert(it, QuadEntry{0.0, c}));
}

const QuadNeighborhood& find_quadratic_row(const QuadraticTerms& q, VarId row) {
    auto it = row_lower(q.rows, row);
    if (it == q.rows.end() || it->row != row) return kEmptyRow;
    return *it;
}

const QuadEntry* find_quadratic_slot(const QuadraticTerms& q, VarId u, VarId v) {
    VarId r = std::min(u, v), c = std::max(u, v);
    const auto& e = find_quadratic_row(q, r).entries;
    auto it = col_lower(e, c);
    if (it == e.end() || it->col != c) return nullptr;
    return it;
}

double quadratic_coefficient(const QuadraticTerms& q, VarId u, VarId v) {
    const QuadEntry* p = find_quadratic_slot(q, u, v);
    return p ? p->coef : 0.0;
}

QuadraticTerms negate_quadratic_terms(QuadraticTerms q) {
    for (auto& r : q.rows)
        for (auto& e : r.entries) e.coef = -e.coef;
    return q;
}

bool quadratic_rows_equal(const QuadraticTerms& a, const QuadraticTerms& b) {
    if (a.rows.size() != b.rows.size()) return false;
    static const QuadRowEntries kNone{};
    size_t i = 0, j = 0;
    while (i < a.rows.size() || j < b.rows.size()) {
        if (j == b.rows.size() || (i < a.rows.size() && a.rows[i].row < b.rows[j].row)) {
            if (!rows_match(a.rows[i].entries, kNone)) return false;
            ++i;
        } else if (i == a.rows.size() || b.rows[j].row < a.rows[i].row) {
            if (!rows_match(kNone, b.rows[j].entries)) return false;
            ++j;
        } else {
            if (!rows_match(a.rows[i].entries, b.rows[j].entries)) return false;
            ++i;
            ++j;
        }
    }
    return true;
}

}  // namespace mv
