/*
 * Converts between a quadratic model and two array forms: BQM arrays, with a dense linear part and
 * coordinate lists of pairs, and a dense n x n QUBO matrix. On the way out, model_to_bqm_arrays
 * renumbers the live variables to consecutive positions and qubo_from_bqm_arrays spreads that
 * result over a symmetric matrix. On the way back, qubo_to_model and bqm_arrays_to_model add the
 * variables to a new model in position order, so that a position serves as the variable id. Both
 * then build quadratic rows keyed by the smaller id, with columns ascending.
 */
#include "translator/model/matrix_translator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "utils/errors.hpp"
#include "utils/panic.hpp"

namespace mv {

namespace {

constexpr const char* kNotBinaryOrSpin = "vtype is not binary or spin";

// The live variables' names and type, and the position of each id (-1: not live).
struct LiveLayout {
    std::vector<std::string> names;
    // Indexed by variable id, with one element per slot, so it can be longer than names. With
    // slots 0, 1, 2 and slot 1 removed it is {0, -1, 1}.
    std::vector<int32_t> position;
    // Stays Binary when there is no live variable.
    Vtype vtype = Vtype::Binary;
};

// The read lock is held for the whole scan and the names are copied, so the result stays usable
// after the lock is released. The first live variable sets the type; every later one must match
// it.
Result<LiveLayout> live_layout(const SharedEnvironment& env) {
    auto g = env.lock_read();
    const EnvironmentState& state = *g;
    LiveLayout out;
    out.position.assign(state.variables.size(), -1);
    auto records = collect_non_ghost_variables(state);
    // Positions are stored as int32_t, so a larger count would wrap into negative values and read
    // as not live.
    if (records.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        panic("too many variables for a matrix: " + std::to_string(records.size()));
    out.names.reserve(records.size());
    for (size_t k = 0; k < records.size(); ++k) {
        const VariableRecord& rec = *records[k];
        if (k == 0) {
            if (rec.vtype != Vtype::Binary && rec.vtype != Vtype::Spin) return err::model_vtype(kNotBinaryOrSpin);
            out.vtype = rec.vtype;
        } else if (rec.vtype != out.vtype) {
            return err::model_vtype("variables have different vtypes");
        }
        out.names.push_back(rec.name);
        // The records point into state.variables, so the pointer difference is the variable's
        // slot, which is its id.
        out.position[static_cast<size_t>(records[k] - state.variables.data())] = static_cast<int32_t>(k);
    }
    return out;
}

}  // namespace

// Rejects higher-order terms, constraints and maximization before it looks at any variable, then
// rewrites each term from ids to positions. An example with ids 0 and 2 live: a term 5*x0*x2
// becomes row 0, column 1, value 5.
Result<BqmArrays> model_to_bqm_arrays(const Model& m) {
    const Expression& obj = m.objective;
    // A higher-order part that exists but holds no terms is accepted.
    if (obj.higher_order && !obj.higher_order->empty()) return err::model_not_quadratic();
    if (m.constraints.size() != 0) return err::model_not_unconstrained();
    if (m.sense == Sense::Max) return err::model_sense_not_minimize();
    LiveLayout layout = MV_TRY(live_layout(m.environment));

    // -1 for an id that is not live
    auto pos = [&](VarId id) -> int32_t {
        return id < layout.position.size() ? layout.position[id] : -1;
    };
    // A term on a removed variable's slot: none when its coefficient is 0.0.
    auto removed = [&](VarId id) { return id < layout.position.size() && layout.position[id] < 0; };
    // Tells apart an id whose slot was removed from one beyond the slot table, which gets the
    // general type message.
    auto not_live = [&](VarId id) {
        if (removed(id))
            return err::model_vtype(err::removed_term_text("model", id));
        return err::model_vtype(kNotBinaryOrSpin);
    };
    BqmArrays a;
    a.name = m.name;
    a.offset = obj.offset;
    a.vtype = layout.vtype;
    a.linear.assign(layout.names.size(), 0.0);
    for (const LinearEntry& e : obj.linear.entries) {
        int32_t p = pos(e.id);
        if (p < 0) {
            // A zero coefficient on a removed variable has no effect on the objective and is
            // dropped; a nonzero one would lose part of the objective, so it is an error.
            if (e.coef == 0.0 && removed(e.id)) continue;
            return not_live(e.id);
        }
        a.linear[static_cast<size_t>(p)] += e.coef;
    }
    if (obj.quadratic) {
        // An upper bound for the lists: squares and dropped zero terms take no place in them.
        size_t count = obj.quadratic->num_entries();
        a.rows.reserve(count);
        a.cols.reserve(count);
        a.quad.reserve(count);
        for (const auto row : obj.quadratic->rows()) {
            if (row.entries.size() == 0) continue;
            const int32_t r = pos(row.row);
            for (const QuadEntry& e : row.entries) {
                // A row that is not live forces c to -1 as well, so the one test below covers both
                // ends of the pair.
                const int32_t c = r < 0 ? -1 : pos(e.col);
                if (c < 0) {
                    if (e.coef == 0.0 && (removed(row.row) || removed(e.col))) continue;
                    return not_live(r < 0 ? row.row : e.col);
                }
                if (r == c) {
                    // x*x of a binary is x, of a spin 1
                    if (layout.vtype == Vtype::Binary)
                        a.linear[static_cast<size_t>(r)] += e.coef;
                    else
                        a.offset += e.coef;
                    continue;
                }
                a.rows.push_back(r);
                a.cols.push_back(c);
                a.quad.push_back(e.coef);
            }
        }
    }
    a.names = std::move(layout.names);
    return a;
}

// nullopt means the allocation failed; a count of 0 succeeds with an empty object that owns no
// memory.
std::optional<ZeroedDoubles> ZeroedDoubles::allocate(size_t count) {
    ZeroedDoubles out;
    if (count == 0) return out;
    void* p = std::calloc(count, sizeof(double));
    if (!p) return std::nullopt;
#if defined(__linux__)
    // Huge pages where the system gives them on request: a scattered write
    // then faults once per 2 MiB, not once per 4 KiB page.
    const size_t bytes = count * sizeof(double);
    if (bytes >= (size_t{1} << 22)) {
        const auto start = reinterpret_cast<uintptr_t>(p);
        // madvise needs a page-aligned start, so the address is rounded up and the length cut by
        // the same amount: a start of 0x1010 becomes 0x2000 and 4080 bytes are left out. The
        // call's result is ignored because it is only advice, and the memory is usable without it.
        const uintptr_t aligned = (start + 4095) & ~uintptr_t{4095};
        madvise(reinterpret_cast<void*>(aligned), bytes - (aligned - start), MADV_HUGEPAGE);
    }
#endif
    out.data_.reset(static_cast<double*>(p));
    out.size_ = count;
    return out;
}

// The memory comes from calloc, so it has to go back through free, not delete[].
void ZeroedDoubles::Free::operator()(double* p) const { std::free(p); }

Result<Qubo> qubo_from_bqm_arrays(BqmArrays a) {
    const size_t n = a.linear.size();
    Qubo q;
    q.n = checked_u32(n);
    // Each pair comes once with its row below its column; an entry is
    // written on both sides of the diagonal, so the matrix is symmetric.
    // An entry of +0.0 is not written: calloc's pages already hold it.
    q.written.reserve(n + 2 * a.quad.size());
    auto m = ZeroedDoubles::allocate(n * n);
    if (!m)
        return err::allocation_error("a " + std::to_string(n) + " x " + std::to_string(n) + " QUBO matrix",
                                     static_cast<double>(n) * static_cast<double>(n) * sizeof(double));
    q.matrix = std::move(*m);
    double* out = q.matrix.data();
    // -0.0 compares equal to 0.0 but has its sign bit set, so it differs from the zero fill and
    // must be written.
    auto plus_zero = [](double v) { return v == 0.0 && !std::signbit(v); };
    auto put = [&](size_t pos, double v) {
        // The old value is tested too, so that a zero can still replace a nonzero value already
        // stored.
        if (plus_zero(v) && plus_zero(out[pos])) return;
        out[pos] = v;
        q.written.push_back(pos);
    };
    for (size_t k = 0; k < n; ++k) put(k * n + k, a.linear[k]);
    for (size_t k = 0; k < a.quad.size(); ++k) {
        size_t r = static_cast<size_t>(a.rows[k]), c = static_cast<size_t>(a.cols[k]);
        // Squares must already be folded into the linear part or the offset: an equal row and
        // column would hit the diagonal and overwrite its linear value.
        if (r >= c) panic("BQM arrays out of order at entry " + std::to_string(k));
        // Both mirrored cells count in the full matrix product, so each gets half. With n = 2, a
        // pair (0, 1) of value 3 puts 1.5 at positions 1 and 2.
        const double v = a.quad[k] * 0.5;
        put(r * n + c, v);
        put(c * n + r, v);
    }
    q.name = std::move(a.name);
    q.variable_names = std::move(a.names);
    q.offset = a.offset;
    q.vtype = a.vtype;
    return q;
}

// Expects an objective without terms and q holding n * n values in row order; it does not check
// that size itself. The matrix need not be symmetric, since mirrored cells are summed: {1, 2, 3,
// 4} for two binaries gives x0 + 4*x1 + 5*x0*x1.
void fill_qubo_objective(Expression& e, Vtype vtype, std::span<const double> q, uint32_t n) {
    if (e.quadratic ? e.quadratic->has_entries() : false) panic("QUBO fill of an objective that has terms");
    if (!e.linear.entries.empty() || e.higher_order) panic("QUBO fill of an objective that has terms");
    if (!e.quadratic) e.quadratic.emplace();
    const size_t nn = n;
    if (nn) e.active.grow(nn);
    // Every variable is marked, even one whose row and column are all zero.
    for (size_t i = 0; i < nn; ++i) mark_variable_active(e, static_cast<VarId>(i));
    auto& rows = e.quadratic->unpacked();
    for (size_t i = 0; i < nn; ++i) {
        const double* row = q.data() + i * nn;
        const double d = row[i];
        // Null until the row gets its first entry, so a row without terms is never created. It is
        // reset for each i because a later push_back on rows may move the earlier ones.
        QuadNeighborhood* r = nullptr;
        auto push = [&](double c, size_t col) {
            if (!r) {
                rows.push_back(QuadNeighborhood{{}, static_cast<VarId>(i)});
                r = &rows.back();
            }
            r->entries.push_back({c, static_cast<VarId>(col)});
        };
        // x_i * x_i by type: x_i, 1, or a square term (kept even at 0.0)
        if (vtype == Vtype::Binary)
            linear_coefficient_entry(e.linear, static_cast<VarId>(i)) += d;
        else if (vtype == Vtype::Spin)
            e.offset += d;
        else
            push(d, i);
        // Starting right of the diagonal visits each pair once and appends the columns in
        // ascending order, after the square term if there is one.
        for (size_t j = i + 1; j < nn; ++j) {
            double s = row[j] + q[j * nn + i];
            // Mirrored values that cancel, such as 2 and -2, leave no term.
            if (s != 0.0) push(s, j);
        }
    }
}

// A wrong number of names is returned as an error, while a wrong number of values panics. Without
// a type the variables are binary, and without names they are called x_0, x_1 and so on.
Result<Model> qubo_to_model(std::optional<std::string> name, std::optional<Vtype> vtype, std::span<const double> values,
                            uint32_t n, std::optional<double> offset,
                            const std::optional<std::vector<std::string>>& names) {
    if (names && names->size() != n)
        return err::variable_names("Number of variable names must match the number of variables");
    // The cast makes the product 64 bits wide where size_t is; in 32 bits, n = 65536 would give 0.
    if (values.size() != static_cast<size_t>(n) * n) panic("QUBO values do not fill an n x n matrix");
    const Vtype vt = vtype.value_or(Vtype::Binary);
    Model m = new_model(std::move(name), 0);
    for (uint32_t i = 0; i < n; ++i) {
        std::string var_name = names ? (*names)[i] : "x_" + std::to_string(i);
        MV_TRY(add_variable(m.environment, var_name, vt, std::nullopt));
    }
    fill_qubo_objective(m.objective, vt, values, n);
    // Added, not assigned, because the diagonal of a spin matrix has already gone into the offset.
    if (offset) m.objective.offset += *offset;
    return m;
}

// Works in two passes over the pairs: the first checks positions, folds squares and counts entries
// per row, the second places the entries. Each row is then sorted and merged. Pairs may come in
// any order, either way round and repeated.
Result<Model> bqm_arrays_to_model(const std::vector<std::string>& names, Vtype vtype, std::span<const double> linears,
                                  std::span<const uint64_t> linear_indices, double offset,
                                  std::span<const double> quads, std::span<const uint64_t> quads_rows,
                                  std::span<const uint64_t> quads_cols, std::optional<std::string> name) {
    Model m = new_model(std::move(name), 0);
    for (const std::string& var : names) MV_TRY(add_variable(m.environment, var, vtype, std::nullopt));
    auto id_at = [&](uint64_t p) -> VarId {
        if (p >= names.size())
            panic("BQM position " + std::to_string(p) + " is out of range for " + std::to_string(names.size()) +
                  " variables");
        return static_cast<VarId>(p);
    };
    Expression& obj = m.objective;
    obj.offset += offset;
    // The shorter of the two spans sets the number of terms; anything past it is ignored.
    const size_t nl = std::min(linears.size(), linear_indices.size());
    for (size_t k = 0; k < nl; ++k) {
        VarId i = id_at(linear_indices[k]);
        // A zero coefficient still makes the variable active, though it adds no linear term.
        obj.active.set(i);
        if (linears[k] != 0.0) linear_add(obj.linear, i, linears[k]);
    }
    const size_t nq = std::min({quads.size(), quads_rows.size(), quads_cols.size()});
    if (nq == 0) return m;
    // The same terms as add_quadratic_term one by one, built row by row: pairs
    // are grouped by their smaller id straight into rows of their exact size,
    // each row stably sorted by column, equal pairs summed in input order.
    obj.quadratic.emplace();
    std::vector<size_t> count(names.size(), 0);
    // once every variable is active (the linear part names them all) the
    // pairs add nothing to the set
    const bool all_active = obj.active.count() == names.size();
    for (size_t k = 0; k < nq; ++k) {
        VarId r = id_at(quads_rows[k]), c = id_at(quads_cols[k]);
        if (!all_active) {
            obj.active.set(r);
            obj.active.set(c);
        }
        const double v = quads[k];
        if (r == c) {
            // x*x of a binary is x, of a spin 1
            if (vtype == Vtype::Spin)
                obj.offset += v;
            else if (v != 0.0)
                linear_add(obj.linear, r, v);
            continue;
        }
        // Repeats are counted separately here and merged later. The condition must agree with the
        // one in the placing pass, or that pass would run past a row's end or leave places
        // unfilled.
        if (v != 0.0) ++count[std::min(r, c)];
    }
    auto& rows = obj.quadratic->unpacked();
    size_t nonempty = 0;
    for (size_t n : count) nonempty += n != 0;
    if (nonempty == 0) return m;
    rows.reserve(nonempty);
    for (size_t row = 0; row < names.size(); ++row) {
        if (count[row] == 0) continue;
        rows.push_back(QuadNeighborhood{{}, static_cast<VarId>(row)});
        rows.back().entries.resize_for_overwrite(count[row]);
    }
    // the next free place of each row id (rows no longer move)
    std::vector<QuadEntry*> next(names.size(), nullptr);
    for (QuadNeighborhood& nb : rows) next[nb.row] = nb.entries.data();
    for (size_t k = 0; k < nq; ++k) {
        // No range check is needed here, since id_at has already checked these same positions in
        // the counting pass.
        VarId r = static_cast<VarId>(quads_rows[k]), c = static_cast<VarId>(quads_cols[k]);
        if (r == c || quads[k] == 0.0) continue;
        *next[std::min(r, c)]++ = QuadEntry{quads[k], std::max(r, c)};
    }
    auto by_col = [](const QuadEntry& a, const QuadEntry& b) { return a.col < b.col; };
    // Uses >= so that a repeated column is found as well as a descending one; either sends the row
    // to the sort and merge.
    const auto not_below = [](const QuadEntry& a, const QuadEntry& b) { return a.col >= b.col; };
    for (QuadNeighborhood& nb : rows) {
        QuadEntry* first = nb.entries.begin();
        QuadEntry* last = nb.entries.end();
        if (std::adjacent_find(first, last, not_below) == last) continue;  // ascending, no repeats
        // Stability keeps equal columns in input order, which matters because a floating-point sum
        // can depend on the order of its addends.
        std::stable_sort(first, last, by_col);
        // sum runs of one column in place
        QuadEntry* out = first;
        // Each run reads at least one entry and writes one, so out never overtakes it. Row 0 with
        // (column 2, 1.0), (1, 4.0), (2, 0.5) sorts to columns 1, 2, 2 and ends as (1, 4.0), (2,
        // 1.5). A run that sums to 0.0 keeps its entry.
        for (QuadEntry* it = first; it != last;) {
            const VarId col = it->col;
            double sum = 0.0;
            for (; it != last && it->col == col; ++it) sum += it->coef;
            *out++ = QuadEntry{sum, col};
        }
        nb.entries.resize_for_overwrite(static_cast<size_t>(out - first));
    }
    return m;
}

}  // namespace mv
