#include "core/term/linear_dyn.hpp"

#include <algorithm>

namespace mv {

namespace {
template <class V>
auto lower(const V& v, VarId id) {
    return std::lower_bound(v.begin(), v.end(), id, [](const LinearEntry& e, VarId x) { return e.id < x; });
}
}  // namespace

double& linear_coefficient_entry(LinearTerms& l, VarId id) {
    auto& v = l.entries;
    if (v.empty() || id > v.back().id) {
        v.push_back({0.0, id});
        l.largest = id;
        return v.back().coef;
    }
    if (v.back().id == id) return v.back().coef;
    auto it = std::lower_bound(v.begin(), v.end(), id, [](const LinearEntry& e, VarId x) { return e.id < x; });
    if (it->id == id) return it->coef;
    return v.insert(it, LinearEntry{0.0, id})->coef;
}

double linear_coefficient(const LinearTerms& l, VarId id) {
    int64_t p = linear_position(l, id);
    return p < 0 ? 0.0 : l.entries[static_cast<size_t>(p)].coef;
}

int64_t linear_position(const LinearTerms& l, VarId id) {
    const auto& v = l.entries;
    if (v.empty() || id > v.back().id) return -1;
    auto it = lower(v, id);
    if (it == v.end() || it->id != id) return -1;
    return it - v.begin();
}

std::vector<double> linear_to_dense(const LinearTerms& l, uint64_t n) {
    if (n == 0) return {};
    uint64_t len = n;
    if (l.largest >= 0 && static_cast<uint64_t>(l.largest) + 1 > len) len = static_cast<uint64_t>(l.largest) + 1;
    for (const auto& e : l.entries)
        if (static_cast<uint64_t>(e.id) + 1 > len) len = static_cast<uint64_t>(e.id) + 1;
    std::vector<double> out(len, 0.0);
    for (const auto& e : l.entries) out[e.id] = e.coef;
    return out;
}

LinearTerms linear_terms_of_two(VarId a, VarId b, double ca, double cb) {
    LinearTerms l;
    if (a < b) {
        l.entries = {{ca, a}, {cb, b}};
        l.largest = b;
    } else if (a > b) {
        l.entries = {{cb, b}, {ca, a}};
        l.largest = a;
    } else {
        l.entries = {{ca + cb, a}};
        l.largest = a;
    }
    return l;
}

LinearTerms negate_linear_terms(LinearTerms l) {
    for (auto& e : l.entries) e.coef = -e.coef;
    return l;
}

}  // namespace mv
