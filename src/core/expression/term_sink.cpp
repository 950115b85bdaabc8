#include "core/expression/term_sink.hpp"

#include <algorithm>

#include "utils/panic.hpp"

namespace mv {

namespace {

// Stable LSD radix sort on an unsigned key of up to `passes` 11-bit digits.
// Digits that are equal in every element are skipped.
template <class Vec, class KeyFn>
void radix_sort(Vec& a, int passes, KeyFn key) {
    using T = typename Vec::value_type;
    const size_t n = a.size();
    if (n < 256) {
        std::stable_sort(a.begin(), a.end(), [&](const T& x, const T& y) { return key(x) < key(y); });
        return;
    }
    constexpr int kBits = 11;
    constexpr size_t kRadix = size_t{1} << kBits;
    std::vector<size_t> hist(static_cast<size_t>(passes) * kRadix, 0);
    for (const T& x : a) {
        uint64_t k = key(x);
        for (int p = 0; p < passes; ++p) ++hist[static_cast<size_t>(p) * kRadix + ((k >> (p * kBits)) & (kRadix - 1))];
    }
    std::vector<T> tmp(n);
    T* src = a.data();
    T* dst = tmp.data();
    for (int p = 0; p < passes; ++p) {
        size_t* h = &hist[static_cast<size_t>(p) * kRadix];
        bool trivial = false;
        for (size_t b = 0; b < kRadix; ++b) {
            if (h[b] == 0) continue;
            trivial = h[b] == n;
            break;
        }
        if (trivial) continue;
        size_t sum = 0;
        for (size_t b = 0; b < kRadix; ++b) {
            size_t c = h[b];
            h[b] = sum;
            sum += c;
        }
        for (size_t i = 0; i < n; ++i) {
            uint64_t d = (key(src[i]) >> (p * kBits)) & (kRadix - 1);
            dst[h[d]++] = src[i];
        }
        std::swap(src, dst);
    }
    if (src != a.data()) std::copy(src, src + n, a.data());
}

VarId row_of(uint64_t key) { return static_cast<VarId>(key >> 32); }
VarId col_of(uint64_t key) { return static_cast<VarId>(key & 0xffffffffu); }

// Number of distinct values of proj over a sorted range, stopping at limit.
template <class It, class Proj>
size_t count_groups(It b, It e, Proj proj, size_t limit) {
    size_t g = 0;
    for (It i = b; i != e && g <= limit;) {
        auto v = proj(*i);
        ++g;
        while (i != e && proj(*i) == v) ++i;
    }
    return g;
}

// Adds the column contributions [b, e) of one row (sorted by column) into entries.
void merge_columns(QuadRowEntries& entries, const TermSink::Quad* b, const TermSink::Quad* e) {
    if (entries.empty() || col_of(b->key) > entries.back().col) {
        for (const auto* i = b; i != e; ++i) {
            VarId c = col_of(i->key);
            if (entries.empty() || entries.back().col != c) entries.push_back({0.0, c});
            entries.back().coef += i->c;
        }
        return;
    }
    size_t groups = count_groups(b, e, [](const TermSink::Quad& q) { return col_of(q.key); }, 8);
    if (groups <= 8) {
        for (const auto* i = b; i != e;) {
            VarId c = col_of(i->key);
            auto it = std::lower_bound(entries.begin(), entries.end(), c,
                                       [](const QuadEntry& x, VarId y) { return x.col < y; });
            if (it == entries.end() || it->col != c) it = entries.insert(it, QuadEntry{0.0, c});
            for (; i != e && col_of(i->key) == c; ++i) it->coef += i->c;
        }
        return;
    }
    QuadRowEntries out;
    out.reserve(entries.size() + static_cast<size_t>(e - b));
    size_t k = 0;
    for (const auto* i = b; i != e;) {
        VarId c = col_of(i->key);
        while (k < entries.size() && entries[k].col < c) out.push_back(entries[k++]);
        double s = 0.0;
        if (k < entries.size() && entries[k].col == c) s = entries[k++].coef;
        for (; i != e && col_of(i->key) == c; ++i) s += i->c;
        out.push_back({s, c});
    }
    while (k < entries.size()) out.push_back(entries[k++]);
    entries = std::move(out);
}

QuadNeighborhood new_row(const TermSink::Quad* b, const TermSink::Quad* e) {
    QuadNeighborhood r;
    r.row = row_of(b->key);
    merge_columns(r.entries, b, e);
    return r;
}

}  // namespace

void reduce_ids(const SharedEnvironment& env, std::span<const VarId> ids, std::vector<VarId>& out) {
    out.assign(ids.begin(), ids.end());
    if (out.size() <= 8) {
        for (size_t i = 1; i < out.size(); ++i)
            for (size_t j = i; j > 0 && out[j - 1] > out[j]; --j) std::swap(out[j - 1], out[j]);
    } else {
        std::sort(out.begin(), out.end());
    }
    size_t n = out.size(), w = 0;
    for (size_t i = 0; i < n;) {
        VarId id = out[i];
        size_t j = i;
        while (j < n && out[j] == id) ++j;
        size_t cnt = j - i;
        if (cnt == 1) {
            out[w++] = id;
        } else {
            Vtype t = vtype_of(env, id);
            if (t == Vtype::Binary) {
                out[w++] = id;
            } else if (t == Vtype::Spin) {
                if (cnt & 1) out[w++] = id;
            } else {
                for (size_t k = 0; k < cnt; ++k) out[w++] = id;
            }
        }
        i = j;
    }
    out.resize(w);
}

void TermSink::quadratic_term(VarId u, VarId v, double c) {
    mark_variable_active(e_, u);
    mark_variable_active(e_, v);
    if (!e_.quadratic) e_.quadratic.emplace();
    if (u == v) {
        Vtype t = vtype_of(e_.env, u);
        if (t == Vtype::Spin) {
            e_.offset += c;
            return;
        }
        if (t == Vtype::Binary) {
            if (c != 0.0) linear(u, c);
            return;
        }
    }
    if (c == 0.0) return;
    quadratic_slot(std::min(u, v), std::max(u, v), c);
}

void TermSink::higher_order_term(std::span<const VarId> ids, double c) {
    mark_variables_active(e_, ids);
    if (!e_.higher_order) e_.higher_order.emplace();
    reduced_product(ids, c);
}

void TermSink::reduced_product(std::span<const VarId> ids, double c) {
    reduce_ids(e_.env, ids, scratch_);
    switch (scratch_.size()) {
        case 0:
            e_.offset += c;
            break;
        case 1:
            if (c != 0.0) linear(scratch_[0], c);
            break;
        case 2:
            quadratic_term(scratch_[0], scratch_[1], c);
            break;
        default:
            e_.higher_order->entry(scratch_) += c;
    }
}

void TermSink::flush() {
    if (!lin_.empty()) {
        if (!lin_sorted_) radix_sort(lin_, 3, [](const Lin& x) -> uint64_t { return x.id; });
        LinearTerms& L = e_.linear;
        auto& v = L.entries;
        VarId last = lin_.back().id;
        if (v.empty() || lin_.front().id > v.back().id) {
            v.reserve(v.size() + lin_.size());
            size_t base = v.size();
            for (const Lin& x : lin_) {
                if (v.size() == base || v.back().id != x.id) v.push_back({0.0, x.id});
                v.back().coef += x.c;
            }
            L.largest = last;
        } else if (count_groups(lin_.begin(), lin_.end(), [](const Lin& x) { return x.id; }, 32) <= 32) {
            for (size_t i = 0; i < lin_.size();) {
                VarId id = lin_[i].id;
                CoefRef s = linear_coefficient_entry(L, id);
                for (; i < lin_.size() && lin_[i].id == id; ++i) s += lin_[i].c;
            }
        } else {
            bool past_end = last > v.back().id;
            LinearEntries::Vec out;
            out.reserve(v.size() + lin_.size());
            size_t k = 0;
            for (size_t i = 0; i < lin_.size();) {
                VarId id = lin_[i].id;
                while (k < v.size() && v[k].id < id) out.push_back(v[k++]);
                double s = 0.0;
                if (k < v.size() && v[k].id == id) s = v[k++].coef;
                for (; i < lin_.size() && lin_[i].id == id; ++i) s += lin_[i].c;
                out.push_back({s, id});
            }
            while (k < v.size()) out.push_back(v[k++]);
            v = std::move(out);
            if (past_end) L.largest = last;
        }
        lin_.clear();
        lin_sorted_ = true;
    }
    if (!quad_.empty()) {
        if (!quad_sorted_) radix_sort(quad_, 6, [](const Quad& x) { return x.key; });
        if (!e_.quadratic) panic("quadratic contributions without a quadratic part");
        auto& rows = e_.quadratic->unpacked();
        const Quad* b = quad_.data();
        const Quad* end = b + quad_.size();
        auto next_row = [&](const Quad* i) {
            VarId r = row_of(i->key);
            while (i != end && row_of(i->key) == r) ++i;
            return i;
        };
        if (rows.empty() || row_of(b->key) > rows.back().row) {
            for (const Quad* i = b; i != end;) {
                const Quad* j = next_row(i);
                rows.push_back(new_row(i, j));
                i = j;
            }
        } else if (count_groups(quad_.begin(), quad_.end(), [](const Quad& q) { return row_of(q.key); }, 32) <= 32) {
            for (const Quad* i = b; i != end;) {
                const Quad* j = next_row(i);
                merge_columns(quadratic_row_entry(*e_.quadratic, row_of(i->key)).entries, i, j);
                i = j;
            }
        } else {
            QuadRows out;
            out.reserve(rows.size() + 64);
            size_t k = 0;
            for (const Quad* i = b; i != end;) {
                const Quad* j = next_row(i);
                VarId r = row_of(i->key);
                while (k < rows.size() && rows[k].row < r) out.push_back(std::move(rows[k++]));
                if (k < rows.size() && rows[k].row == r) {
                    out.push_back(std::move(rows[k++]));
                    merge_columns(out.back().entries, i, j);
                } else {
                    out.push_back(new_row(i, j));
                }
                i = j;
            }
            while (k < rows.size()) out.push_back(std::move(rows[k++]));
            rows = std::move(out);
        }
        quad_.clear();
        quad_sorted_ = true;
    }
}

}  // namespace mv
