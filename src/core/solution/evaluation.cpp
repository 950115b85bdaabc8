#include "core/solution/evaluation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>
#include <functional>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "utils/hashing.hpp"
#include "utils/panic.hpp"

namespace mv {

LiveVariables live_variables(const SharedEnvironment& env) {
    auto st = env.lock_read();
    LiveVariables out;
    out.slots = st->variables.size();
    const auto recs = collect_non_ghost_variables(*st);
    out.vars.reserve(recs.size());
    out.names.reserve(recs.size());
    for (const VariableRecord* rec : recs) {
        const uint64_t id = static_cast<uint64_t>(rec - st->variables.data());
        out.vars.push_back(LiveVariable{var_id_from_index(id), st->variables.bounds(id)});
        out.names.push_back(rec->name);
    }
    return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> variable_name_differences(
    const std::vector<std::string>& a, const std::vector<std::string>& b) {
    TextViewSet sa(a.begin(), a.end()), sb(b.begin(), b.end());
    std::pair<std::vector<std::string>, std::vector<std::string>> out;
    TextViewSet seen;
    for (const auto& n : a)
        if (!sb.count(n) && seen.insert(n).second) out.first.push_back(n);
    seen.clear();
    for (const auto& n : b)
        if (!sa.count(n) && seen.insert(n).second) out.second.push_back(n);
    return out;
}

namespace {
std::optional<err::VariableOcc> name_mismatch(const std::vector<std::string>& names,
                                              const std::vector<std::string>& env) {
    if (names == env) return std::nullopt;
    auto [only_sol, only_env] = variable_name_differences(names, env);
    if (only_sol.empty() && only_env.empty()) return std::nullopt;
    err::VariableOcc occ;
    if (!only_sol.empty()) occ.only_in_sol = std::move(only_sol);
    if (!only_env.empty()) occ.only_in_env = std::move(only_env);
    return occ;
}

Error lookup_error(std::string msg) { return err::plain(ExcClass::EvaluationError, std::move(msg)); }
}  // namespace

Result<void> compare_solution_variable_names(const std::vector<std::string>& sol, const std::vector<std::string>& env) {
    if (auto occ = name_mismatch(sol, env)) return err::evaluation_solution_mismatch(*occ);
    return {};
}

Result<void> compare_sample_variable_names(const std::vector<std::string>& sample,
                                           const std::vector<std::string>& env) {
    if (auto occ = name_mismatch(sample, env)) return err::evaluation_sample_mismatch(*occ);
    return {};
}

Result<PositionMap> map_env_variables_to_columns(const NameMap& names, const LiveVariables& live) {
    PositionMap pm(static_cast<size_t>(live.slots), kRemovedSlot);
    for (size_t j = 0; j < live.vars.size(); ++j) {
        auto it = names.find(live.names[j]);
        if (it == names.end()) return lookup_error("no entry found for key: '" + live.names[j] + "'");
        pm[live.vars[j].id] = it->second;
    }
    return pm;
}

namespace {
[[gnu::always_inline]] inline bool satisfies(Comparator c, double v, double rhs) {
    switch (c) {
        case Comparator::Eq: return v == rhs;
        case Comparator::Le: return v < rhs || v == rhs;
        case Comparator::Ge: return v > rhs || v == rhs;
    }
    return false;
}

[[gnu::always_inline]] inline bool within(const Bounds& b, double x) {
    if (b.lower.has_value() && !(x >= b.lower.value)) return false;
    if (b.upper.has_value() && !(x <= b.upper.value)) return false;
    return true;
}
}  // namespace

bool constraint_satisfied(Comparator c, double v, double rhs) { return satisfies(c, v, rhs); }

bool bounds_satisfied(const Bounds& b, double x) { return within(b, x); }

namespace {

// The columns an evaluation reads. slot[id] is the place of variable id's
// values in the block (kRemovedSlot for a removed variable's slot, kUnread
// for a live variable no term reads); column[k] is the column (or the owned
// sample's position) behind place k.
inline constexpr uint32_t kUnread = UINT32_MAX - 1;

struct ReadColumns {
    PositionMap slot;
    std::vector<uint32_t> column;

    explicit ReadColumns(const PositionMap& pm) : slot(pm.size(), kUnread), pm_(pm) {
        for (size_t id = 0; id < pm.size(); ++id)
            if (pm[id] == kRemovedSlot) slot[id] = kRemovedSlot;
    }

    void read(VarId id) {
        if (id >= slot.size() || slot[id] != kUnread) return;
        slot[id] = static_cast<uint32_t>(column.size());
        column.push_back(pm_[id]);
    }
    void read(const Expression& e) {
        for (const LinearEntry& t : e.linear.entries) read(t.id);
        if (e.quadratic)
            for (const auto row : e.quadratic->rows()) {
                read(row.row);
                for (const QuadEntry& t : row.entries) read(t.col);
            }
        if (e.higher_order) {
            const HigherOrderTerms& h = *e.higher_order;
            for (size_t i = 0; i < h.size(); ++i)
                for (VarId id : h.key(i)) read(id);
        }
    }
    // Every live variable in id order, then the terms of the model.
    void read(const Model& m, const LiveVariables& live, bool bounds) {
        if (bounds)
            for (const LiveVariable& v : live.vars) read(v.id);
        read(m.objective);
        for (const auto& entry : m.constraints.entries()) read(entry.second.lhs);
    }

private:
    const PositionMap& pm_;
};

// Rows per block: up to kRowBlock, fewer while the block's values outgrow
// kBlockBytes, down to kMinRowBlock (four cache lines of each column). The
// values of the terms of the constraint kRowsAhead places on are asked for
// while a constraint is evaluated.
constexpr size_t kRowBlock = 64;
constexpr size_t kMinRowBlock = 32;
constexpr size_t kBlockBytes = size_t{1} << 20;
constexpr size_t kRowsAhead = 2;

// Scratch of n values, not zeroed. A large one is mapped on its own, in
// huge pages where the system grants them: a fresh block is then faulted in
// a few times instead of once per page, and the scattered reads of the terms
// miss the TLB less.
template <class T>
class Scratch {
public:
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() { reset(); }

    // Throws std::bad_alloc.
    void allocate(size_t n) {
        reset();
        const size_t bytes = n * sizeof(T);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        if (bytes >= kMapBytes) {
            const size_t len = (bytes + 2 * kHuge - 1) / kHuge * kHuge;
            void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            map_ = p;
            map_len_ = len;
            const uintptr_t a = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) / kHuge * kHuge;
            madvise(reinterpret_cast<void*>(a), bytes, MADV_HUGEPAGE);
            data_ = reinterpret_cast<T*>(a);
            return;
        }
#endif
        heap_.reset(new T[n]);
        data_ = heap_.get();
    }
    void reset() {
#if defined(__linux__)
        if (map_) munmap(map_, map_len_);
#endif
        map_ = nullptr;
        map_len_ = 0;
        heap_.reset();
        data_ = nullptr;
    }
    T* get() const { return data_; }
    T& operator[](size_t i) const { return data_[i]; }

private:
    static constexpr size_t kHuge = size_t{2} << 20;
    static constexpr size_t kMapBytes = size_t{4} << 20;
    T* data_ = nullptr;
    std::unique_ptr<T[]> heap_;
    void* map_ = nullptr;
    size_t map_len_ = 0;
};

// The values of the read columns over a block of up to `stride` rows:
// x[k * stride + r] for place k and row r. Rows past `rows` are zero; a
// column without a value at one of the rows is flagged and fails when a term
// reads it.
// While every value of the read columns is a float exactly (binary, spin,
// integers up to 2^24 in size, reals without NaN that a float holds), a
// block too large for the cache as doubles keeps them as floats in xf: half
// the memory, and the same products once widened back. From the first value
// that is not, blocks hold doubles.
struct ValueBlock {
    size_t stride = 0;
    size_t rows = 0;
    Scratch<double> x;
    Scratch<float> xf;
    bool narrow = false;     // this block's values are in xf
    bool may_narrow = true;  // no value so far needed a double
    std::vector<uint8_t> missing;
    bool any_missing = false;
    std::function<Error(uint32_t)> missing_error;  // by column

    // Room for the places of `columns`; MemoryError naming the scratch.
    Result<void> allocate(size_t places, size_t stride_rows) {
        stride = stride_rows;
        may_narrow = places * stride * sizeof(double) > kBlockBytes;
        try {
            x.allocate(places * stride);
            xf.allocate(places * stride);
            missing.assign(places, 0);
        } catch (const std::bad_alloc&) {
            x.reset();
            xf.reset();
            missing = {};
            return err::allocation_error("an evaluation scratch of " + std::to_string(stride) + " x " +
                                             std::to_string(places) + " values",
                                         static_cast<double>(places) * static_cast<double>(stride) * sizeof(double));
        }
        return {};
    }

    // Rows [r0, r0 + n) of the read columns of s; a column shorter than
    // `needed` rows counts as missing (so that the blocks of rows that report
    // an empty cell do not depend on the block size).
    void fill(const Solution& s, const std::vector<uint32_t>& columns, uint64_t r0, size_t n, uint64_t needed) {
        rows = n;
        narrow = may_narrow && fill_as(xf.get(), s, columns, r0, n, needed);
        if (!narrow) {
            may_narrow = false;
            fill_as(x.get(), s, columns, r0, n, needed);
        }
    }

private:
    // False (part written) at the first value that T does not hold exactly.
    template <class T>
    bool fill_as(T* out, const Solution& s, const std::vector<uint32_t>& columns, uint64_t r0, size_t n,
                 uint64_t needed) {
        any_missing = false;
        constexpr size_t kAhead = 8;
        for (size_t k = 0; k < columns.size(); ++k) {
            if (k + kAhead < columns.size() && columns[k + kAhead] < s.samples.size())
                std::visit([&](const auto& v) { if (r0 < v.size()) __builtin_prefetch(v.data() + r0); },
                           s.samples[columns[k + kAhead]].data);
            T* dst = out + k * stride;
            const uint32_t p = columns[k];
            if (p >= s.samples.size()) {
                missing[k] = 1;
                any_missing = true;
                continue;
            }
            const bool held = std::visit(
                [&](const auto& v) {
                    using V = typename std::decay_t<decltype(v)>::value_type;
                    const size_t have = v.size() > r0 ? std::min<size_t>(v.size() - r0, n) : 0;
                    bool exact = true;
                    for (size_t r = 0; r < have; ++r) {
                        const double d = static_cast<double>(v[r0 + r]);
                        if constexpr (std::is_same_v<T, float> && sizeof(V) > 1) {
                            if (!(std::fabs(d) <= std::numeric_limits<float>::max())) return false;
                            dst[r] = static_cast<float>(d);
                            exact &= static_cast<double>(dst[r]) == d;
                        } else {
                            dst[r] = static_cast<T>(d);
                        }
                    }
                    for (size_t r = have; r < stride; ++r) dst[r] = 0;
                    missing[k] = v.size() < needed;
                    any_missing |= v.size() < needed;
                    return exact;
                },
                s.samples[p].data);
            if (!held) return false;
        }
        return true;
    }

public:
};


// subject names what holds the terms in the removed-slot error ("model").
class BlockEvaluator {
public:
    BlockEvaluator(const ReadColumns& rc, const ValueBlock& vb, const char* subject)
        : slot_(rc.slot), column_(rc.column), vb_(vb), subject_(subject) {
        // places in id order (every variable read, none removed): no lookup
        identity_ = true;
        for (size_t id = 0; identity_ && id < slot_.size(); ++id) identity_ = slot_[id] == id;
    }

    // The values of a variable over the block as T (float for a narrow
    // block, double otherwise), or null when it has none.
    template <class T = double>
    [[gnu::always_inline]] const T* find(VarId id) const {
        if (id >= slot_.size()) return nullptr;
        const uint32_t k = identity_ ? id : slot_[id];
        if (k >= column_.size() || (vb_.any_missing && vb_.missing[k])) return nullptr;
        if constexpr (std::is_same_v<T, float>)
            return vb_.xf.get() + static_cast<size_t>(k) * vb_.stride;
        else
            return vb_.x.get() + static_cast<size_t>(k) * vb_.stride;
    }

    bool removed(VarId id) const { return id < slot_.size() && slot_[id] == kRemovedSlot; }
    bool narrow() const { return vb_.narrow; }

    // Asks for the block's values of the linear terms of e ahead of use.
    void prefetch(const Expression& e) const {
        if (vb_.narrow)
            prefetch_as<float>(e);
        else
            prefetch_as<double>(e);
    }

    // Why find(id) found nothing.
    Error missing(VarId id) const {
        if (id >= slot_.size()) return lookup_error("no entry found for key: " + fmt_debug_var_id(id));
        const uint32_t k = slot_[id];
        if (k == kRemovedSlot) return lookup_error(err::removed_term_text(subject_, id));
        if (k >= column_.size()) panic("evaluation read a variable it had not planned to read");
        return vb_.missing_error(column_[k]);
    }

    // The values of e over the block's rows into acc (stride entries).
    // The rows evaluated: the block's rows rounded up to a width of the
    // kernels (a short last block costs what its rows need), at most the stride.
    size_t width() const {
        if (vb_.stride < kMinKernel || vb_.rows > vb_.stride / 2) return vb_.stride;
        size_t w = kMinKernel;
        while (w < vb_.rows) w *= 2;
        return w;
    }

    Result<void> evaluate(const Expression& e, double* __restrict acc) const {
        return vb_.narrow ? evaluate_as<float, false>(e, acc) : evaluate_as<double, false>(e, acc);
    }

    // As evaluate, for values that are kept: a row that came out NaN is
    // evaluated again with the NaN of each operation chosen as one row alone
    // chooses it (a product keeps its left NaN, a sum the NaN of the term
    // added), so that its sign does not depend on the row's place in the
    // block. Flags need no such care: a NaN satisfies nothing either way.
    Result<void> evaluate_kept(const Expression& e, double* __restrict acc) const {
        MV_TRY(evaluate(e, acc));
        const size_t B = width();
        bool nan = false;
        for (size_t r = 0; r < B; ++r) nan |= acc[r] != acc[r];
        if (!nan) return {};
        return vb_.narrow ? evaluate_as<float, true>(e, acc) : evaluate_as<double, true>(e, acc);
    }

private:
    template <class T>
    void prefetch_as(const Expression& e) const {
        const size_t lines = (width() * sizeof(T) + 63) / 64;
        for (const LinearEntry& t : e.linear.entries)
            if (const T* p = find<T>(t.id))
                for (size_t l = 0; l < lines; ++l) __builtin_prefetch(p + l * (64 / sizeof(T)));
    }

    template <class T, bool Exact>
    Result<void> evaluate_as(const Expression& e, double* __restrict acc) const {
        if constexpr (Exact) return evaluate_rows<0, T, true>(e, acc);
        switch (width()) {
            case 64: return evaluate_rows<64, T, false>(e, acc);
            case 32: return evaluate_rows<32, T, false>(e, acc);
            case 16: return evaluate_rows<16, T, false>(e, acc);
            case 8: return evaluate_rows<8, T, false>(e, acc);
            case 1: return evaluate_rows<1, T, false>(e, acc);
            default: return evaluate_rows<0, T, false>(e, acc);
        }
    }

    // a * b and acc + t; with Exact, a NaN operand decides the NaN of the
    // result whatever the instructions the compiler picks.
    template <bool Exact>
    [[gnu::always_inline]] static double mul(double a, double b) {
        if constexpr (Exact)
            if (a != a) return a;
        return a * b;
    }
    template <bool Exact>
    [[gnu::always_inline]] static double add(double acc, double t) {
        if constexpr (Exact)
            if (t != t) return t;
        return acc + t;
    }

    // W rows, or the block's width for W = 0; values held as T, each
    // widened to the double it stands for.
    template <size_t W, class T, bool Exact>
    Result<void> evaluate_rows(const Expression& e, double* __restrict acc) const {
        const size_t B = W ? W : Exact ? width() : vb_.stride;
        for (size_t r = 0; r < B; ++r) acc[r] = e.offset;
        // the values of the term kAhead places on are asked for early
        constexpr size_t kAhead = 8;
        const auto& linear = e.linear.entries;
        auto ahead = linear.begin();
        for (size_t i = 0; i < kAhead && ahead != linear.end(); ++i) ++ahead;
        for (const LinearEntry& t : linear) {
            if (ahead != linear.end()) {
                if (const T* p = find<T>(ahead->id)) __builtin_prefetch(p);
                ++ahead;
            }
            const double c = t.coef;
            const T* __restrict xv = find<T>(t.id);
            if (!xv) {
                if (c == 0.0 && removed(t.id)) continue;
                return missing(t.id);
            }
            for (size_t r = 0; r < B; ++r) acc[r] = add<Exact>(acc[r], mul<Exact>(c, static_cast<double>(xv[r])));
        }
        if (e.quadratic) {
            for (const auto row : e.quadratic->rows()) {
                const T* __restrict xa = find<T>(row.row);
                for (const QuadEntry& t : row.entries) {
                    const double c = t.coef;
                    const T* __restrict xb = xa ? find<T>(t.col) : nullptr;
                    if (!xb) {
                        if (c == 0.0 && (removed(row.row) || removed(t.col))) continue;
                        return missing(xa ? t.col : row.row);
                    }
                    for (size_t r = 0; r < B; ++r)
                        acc[r] = add<Exact>(acc[r], mul<Exact>(mul<Exact>(c, static_cast<double>(xb[r])),
                                                               static_cast<double>(xa[r])));
                }
            }
        }
        if (e.higher_order) {
            const HigherOrderTerms& h = *e.higher_order;
            double prod[kRowBlock];
            for (size_t i = 0; i < h.size(); ++i) {
                const double c = h.coef(i);
                for (size_t r = 0; r < B; ++r) prod[r] = 1.0;
                bool skip = false;
                for (VarId id : h.key(i)) {
                    const T* __restrict xv = find<T>(id);
                    if (!xv) {
                        if (c == 0.0 && names_removed_slot(h.key(i))) {
                            skip = true;
                            break;
                        }
                        return missing(id);
                    }
                    for (size_t r = 0; r < B; ++r) prod[r] = mul<Exact>(prod[r], static_cast<double>(xv[r]));
                }
                if (skip) continue;
                for (size_t r = 0; r < B; ++r) acc[r] = add<Exact>(acc[r], mul<Exact>(c, prod[r]));
            }
        }
        return {};
    }

    template <class Ids>
    bool names_removed_slot(const Ids& ids) const {
        for (VarId id : ids)
            if (removed(id)) return true;
        return false;
    }

    static constexpr size_t kMinKernel = 8;

    const PositionMap& slot_;
    bool identity_ = false;
    const std::vector<uint32_t>& column_;
    const ValueBlock& vb_;
    const char* subject_;
};

Error empty_cell_error(uint32_t p) {
    return lookup_error("sample column " + std::to_string(p) + " has no value at the evaluated row");
}

// The live variables and the position of each in a list of names, after the
// name check of the kind. When the list is the live names in id order (the
// usual case) both come from one walk over the environment, without copying
// a name; otherwise as the name check and the name map give them.
struct NamesPlan {
    LiveVariables live;  // names only when the lists differ
    PositionMap pm;
};

enum class NameCheck { Solution, Sample, None };

Result<NamesPlan> plan_for_names(const SharedEnvironment& env, const std::vector<std::string>& names,
                                 NameCheck check) {
    NamesPlan plan;
    {
        auto st = env.lock_read();
        const auto recs = collect_non_ghost_variables(*st);
        bool same = recs.size() == names.size();
        for (size_t j = 0; same && j < recs.size(); ++j) same = recs[j]->name == names[j];
        if (same) {
            plan.live.slots = st->variables.size();
            plan.pm.assign(static_cast<size_t>(plan.live.slots), kRemovedSlot);
            plan.live.vars.reserve(recs.size());
            for (size_t j = 0; j < recs.size(); ++j) {
                const VarId id = var_id_from_index(static_cast<uint64_t>(recs[j] - st->variables.data()));
                plan.live.vars.push_back(LiveVariable{id, st->variables.bounds(id)});
                plan.pm[id] = checked_u32(j);
            }
            return plan;
        }
    }
    plan.live = live_variables(env);
    if (check == NameCheck::Solution) MV_TRY(compare_solution_variable_names(names, plan.live.names));
    if (check == NameCheck::Sample) MV_TRY(compare_sample_variable_names(names, plan.live.names));
    plan.pm = MV_TRY(map_env_variables_to_columns(map_names_to_positions(names), plan.live));
    return plan;
}

// The rows a column needs for the block at r0: to the end of its group of
// kRowBlock rows (an empty cell fails in the first block of its group).
uint64_t checked_rows(uint64_t r0, uint64_t n_rows) { return std::min<uint64_t>(n_rows, (r0 / kRowBlock + 1) * kRowBlock); }

// Rows per block for `places` read columns.
size_t block_rows(uint64_t n_rows, size_t places) {
    size_t b = kRowBlock;
    while (b > kMinRowBlock && places * b * sizeof(double) > kBlockBytes) b /= 2;
    return static_cast<size_t>(std::min<uint64_t>(b, n_rows));
}

}  // namespace

Result<std::vector<double>> evaluate_expression_on_solution(const Expression& e, const SharedEnvironment& env,
                                                            const Solution& s) {
    NamesPlan plan = MV_TRY(plan_for_names(env, s.variable_names, NameCheck::Solution));
    std::vector<double> out;
    try {
        out.resize(s.n_samples);
    } catch (const std::bad_alloc&) {
        return err::allocation_error("an evaluation result of " + std::to_string(s.n_samples) + " values",
                                     static_cast<double>(s.n_samples) * sizeof(double));
    }
    if (s.n_samples == 0) return out;
    ReadColumns rc(plan.pm);
    rc.read(e);
    ValueBlock vb;
    MV_TRY(vb.allocate(rc.column.size(), block_rows(s.n_samples, rc.column.size())));
    vb.missing_error = empty_cell_error;
    BlockEvaluator ev(rc, vb, "expression");
    alignas(64) double acc[kRowBlock];
    for (uint64_t r0 = 0; r0 < s.n_samples; r0 += vb.stride) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(vb.stride, s.n_samples - r0));
        vb.fill(s, rc.column, r0, n, checked_rows(r0, s.n_samples));
        MV_TRY(ev.evaluate_kept(e, acc));
        std::copy(acc, acc + n, out.begin() + static_cast<ptrdiff_t>(r0));
    }
    return out;
}

namespace {

// Objective, constraint flags and bound flags of the n rows of one block,
// into rows r0 .. r0 + n - 1 of the flag tables.
Result<void> evaluate_model_block(const Model& m, const LiveVariables& live, const BlockEvaluator& ev, size_t n,
                                  double* obj, FlagTable& cons, FlagTable& bounds, uint64_t r0) {
    alignas(64) double acc[kRowBlock];
    MV_TRY(ev.evaluate_kept(m.objective, acc));
    std::copy(acc, acc + n, obj);
    // flags gathered 64 to a word per row, then stored word by word
    uint64_t words[kRowBlock];
    const auto& entries = m.constraints.entries();
    for (size_t k0 = 0; k0 < entries.size(); k0 += 64) {
        const size_t k1 = std::min<size_t>(k0 + 64, entries.size());
        std::fill(words, words + n, 0);
        for (size_t k = k0; k < k1; ++k) {
            const Constraint& c = entries[k].second;
            if (k + kRowsAhead < entries.size()) ev.prefetch(entries[k + kRowsAhead].second.lhs);
            MV_TRY(ev.evaluate(c.lhs, acc));
            const unsigned b = static_cast<unsigned>(k - k0);
            const double rhs = c.rhs;
            switch (c.comparator) {
                case Comparator::Eq:
                    for (size_t r = 0; r < n; ++r) words[r] |= uint64_t{satisfies(Comparator::Eq, acc[r], rhs)} << b;
                    break;
                case Comparator::Le:
                    for (size_t r = 0; r < n; ++r) words[r] |= uint64_t{satisfies(Comparator::Le, acc[r], rhs)} << b;
                    break;
                case Comparator::Ge:
                    for (size_t r = 0; r < n; ++r) words[r] |= uint64_t{satisfies(Comparator::Ge, acc[r], rhs)} << b;
                    break;
            }
        }
        for (size_t r = 0; r < n; ++r) cons.or_bits(r0 + r, k0, words[r], k1 - k0);
    }
    for (size_t j0 = 0; j0 < live.vars.size(); j0 += 64) {
        const size_t j1 = std::min<size_t>(j0 + 64, live.vars.size());
        std::fill(words, words + n, 0);
        for (size_t j = j0; j < j1; ++j) {
            const LiveVariable& v = live.vars[j];
            const unsigned b = static_cast<unsigned>(j - j0);
            if (ev.narrow()) {
                const float* xv = ev.find<float>(v.id);
                if (!xv) return ev.missing(v.id);
                for (size_t r = 0; r < n; ++r) words[r] |= uint64_t{within(v.bounds, xv[r])} << b;
            } else {
                const double* xv = ev.find<double>(v.id);
                if (!xv) return ev.missing(v.id);
                for (size_t r = 0; r < n; ++r) words[r] |= uint64_t{within(v.bounds, xv[r])} << b;
            }
        }
        for (size_t r = 0; r < n; ++r) bounds.or_bits(r0 + r, j0, words[r], j1 - j0);
    }
    return {};
}

}  // namespace

Result<void> evaluate_solution(const Model& m, Solution& s) {
    NamesPlan plan = MV_TRY(plan_for_names(m.environment, s.variable_names, NameCheck::Solution));
    const uint64_t n_rows = s.n_samples;
    const uint64_t n_cons = m.constraints.entries().size(), n_vars = plan.live.vars.size();
    std::vector<double> obj;
    FlagTable cons, bounds;
    try {
        obj.resize(n_rows);
        cons = FlagTable::zeros(n_rows, n_cons);
        bounds = FlagTable::zeros(n_rows, n_vars);
    } catch (const std::bad_alloc&) {
        const double rows = static_cast<double>(n_rows);
        return err::allocation_error("the evaluation results of " + std::to_string(n_rows) + " rows",
                                     rows * sizeof(double) + rows * static_cast<double>(n_cons + n_vars) / 8.0);
    }
    if (n_rows > 0) {
        ReadColumns rc(plan.pm);
        rc.read(m, plan.live, true);
        ValueBlock vb;
        MV_TRY(vb.allocate(rc.column.size(), block_rows(n_rows, rc.column.size())));
        vb.missing_error = empty_cell_error;
        BlockEvaluator ev(rc, vb, "model");
        for (uint64_t r0 = 0; r0 < n_rows; r0 += vb.stride) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(vb.stride, n_rows - r0));
            vb.fill(s, rc.column, r0, n, checked_rows(r0, n_rows));
            MV_TRY(evaluate_model_block(m, plan.live, ev, n, obj.data() + r0, cons, bounds, r0));
        }
    }
    set_evaluation_results(s, m.sense, std::move(obj), std::move(cons), std::move(bounds));
    return {};
}

namespace {

// A one-row block over an owned sample (columns: positions of its names).
Result<void> fill_owned(ValueBlock& vb, const ReadColumns& rc, const SampleOwned& s) {
    MV_TRY(vb.allocate(rc.column.size(), 1));
    vb.rows = 1;
    for (size_t k = 0; k < rc.column.size(); ++k) {
        const uint32_t p = rc.column[k];
        if (p < s.actual.size()) {
            vb.x[k] = sample_value_as_f64(s.actual[p]);
        } else {
            vb.missing[k] = 1;
            vb.any_missing = true;
        }
    }
    const uint64_t have = s.actual.size();
    vb.missing_error = [have](uint32_t p) { return lookup_error(index_len_error(have, p).msg); };
    return {};
}

// A one-row block over row `row` of a solution.
Result<void> fill_row(ValueBlock& vb, const ReadColumns& rc, const Solution& s, uint64_t row) {
    MV_TRY(vb.allocate(rc.column.size(), 1));
    vb.missing_error = empty_cell_error;
    vb.fill(s, rc.column, row, 1, row + 1);
    return {};
}

Result<OwnedResult> evaluate_one(const Model& m, const LiveVariables& live, const ReadColumns& rc,
                                 const ValueBlock& vb, SampleOwned sample) {
    BlockEvaluator ev(rc, vb, "model");
    double obj = 0.0;
    FlagTable cons = FlagTable::zeros(1, m.constraints.entries().size());
    FlagTable bounds = FlagTable::zeros(1, live.vars.size());
    MV_TRY(evaluate_model_block(m, live, ev, 1, &obj, cons, bounds, 0));
    OwnedResult r;
    r.sample = std::move(sample);
    r.obj_value = obj;
    r.constraint_satisfaction = cons.row(0);
    r.variable_bounds_satisfaction = bounds.row(0);
    r.feasible = cons.row_all(0) && bounds.row_all(0);
    return r;
}

Result<ConstraintCollection> violated_in_block(const Model& m, const ReadColumns& rc, const ValueBlock& vb) {
    BlockEvaluator ev(rc, vb, "model");
    ConstraintCollection out;
    double v = 0.0;
    for (const auto& [key, c] : m.constraints.entries()) {
        MV_TRY(ev.evaluate(c.lhs, &v));
        if (!constraint_satisfied(c.comparator, v, c.rhs)) out.map.insert(key, clone_constraint(c));
    }
    return out;
}

}  // namespace

Result<OwnedResult> evaluate_sample_owned(const Model& m, const SampleOwned& sample) {
    NamesPlan plan = MV_TRY(plan_for_names(m.environment, sample.variable_names, NameCheck::Sample));
    ReadColumns rc(plan.pm);
    rc.read(m, plan.live, true);
    ValueBlock vb;
    MV_TRY(fill_owned(vb, rc, sample));
    return evaluate_one(m, plan.live, rc, vb, sample);
}

Result<OwnedResult> evaluate_sample_row(const Model& m, const Solution& s, uint64_t row) {
    MV_TRY(check_row(s, row));
    NamesPlan plan = MV_TRY(plan_for_names(m.environment, s.variable_names, NameCheck::Sample));
    const LiveVariables& live = plan.live;
    ReadColumns rc(plan.pm);
    rc.read(m, live, true);
    ValueBlock vb;
    MV_TRY(fill_row(vb, rc, s, row));
    SampleOwned copy;
    copy.variable_names = s.variable_names;
    for (size_t p = 0; p < s.samples.size(); ++p) {
        SampleValue v = get_sample_cell(s, row, p);
        if (v.empty()) break;
        copy.actual.push_back(v);
    }
    for (const auto& c : s.samples) copy.var_indices.push_back(c.varid);
    return evaluate_one(m, live, rc, vb, std::move(copy));
}

Result<ConstraintCollection> violated_constraints_owned(const Model& m, const SampleOwned& sample) {
    NamesPlan plan = MV_TRY(plan_for_names(m.environment, sample.variable_names, NameCheck::None));
    ReadColumns rc(plan.pm);
    rc.read(m, plan.live, false);
    ValueBlock vb;
    MV_TRY(fill_owned(vb, rc, sample));
    return violated_in_block(m, rc, vb);
}

Result<ConstraintCollection> violated_constraints_row(const Model& m, const Solution& s, uint64_t row) {
    MV_TRY(check_row(s, row));
    NamesPlan plan = MV_TRY(plan_for_names(m.environment, s.variable_names, NameCheck::None));
    ReadColumns rc(plan.pm);
    rc.read(m, plan.live, false);
    ValueBlock vb;
    MV_TRY(fill_row(vb, rc, s, row));
    return violated_in_block(m, rc, vb);
}

}  // namespace mv
