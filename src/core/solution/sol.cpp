/*
 * Fills, reads, compares, filters and prints a solution stored column by column. Columns start
 * empty, the push functions append one value per column after a fit test, and the row pushes then
 * add the count and raise n_samples. Evaluation results arrive later in one call, which derives
 * the feasible flags and the best row from them; filtering builds a new record and derives the
 * best row again, because row numbers shift. Column lengths, flag tables and value lists can
 * differ in length, so most reads are bounded by the list at hand rather than by n_samples.
 * Non-const access to a column may copy it first when another record shares it.
 */
#include "core/solution/sol.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/expression/expr_writer.hpp"
#include "core/solution/sample/sample.hpp"
#include "utils/errors.hpp"
#include "utils/panic.hpp"

namespace mv {

// The emplaced alternative must match the numeric code of the kind, because SampleColumn::kind()
// casts the variant index straight back to a Vtype. Ghost has no alternative and panics, so
// callers filter it out first, as push_empty_column does.
SampleColumn make_column(Vtype kind, VarId varid, size_t capacity) {
    SampleColumn c;
    c.varid = varid;
    switch (kind) {
        case Vtype::Binary: c.data.emplace<0>().reserve(capacity); break;
        case Vtype::Spin: c.data.emplace<1>().reserve(capacity); break;
        case Vtype::Integer: c.data.emplace<2>().reserve(capacity); break;
        case Vtype::Real: c.data.emplace<3>().reserve(capacity); break;
        case Vtype::Ghost: panic("no column for a removed variable");
    }
    return c;
}

// A cell without a value gives an empty string here, so a caller that needs a visible marker has
// to test empty() itself, as the debug form below does.
std::string fmt_sample_value(const SampleValue& v) {
    switch (v.tag) {
        case Vtype::Binary:
        case Vtype::Spin:
        case Vtype::Integer: return std::to_string(v.i);
        case Vtype::Real: return dbg::float_debug(v.r);
        case Vtype::Ghost: break;
    }
    return {};
}

std::string fmt_sample_value_debug(const SampleValue& v, const dbg::Fmt& f) {
    if (v.empty()) return "None";
    return f.tuple(vtype_name(v.tag), {fmt_sample_value(v)});
}

// --- pushes

namespace {
Error misfit() { return err::sample_incompatible_vtype(); }

// Stores v when it lies in the column's domain.
Result<void> push_int(SampleColumn& c, int64_t v) {
    switch (c.kind()) {
        case Vtype::Binary:
            if (v != 0 && v != 1) return misfit();
            std::get<0>(c.data).push_back(static_cast<uint8_t>(v));
            return {};
        case Vtype::Spin:
            if (v != 1 && v != -1) return misfit();
            std::get<1>(c.data).push_back(static_cast<int8_t>(v));
            return {};
        case Vtype::Integer: std::get<2>(c.data).push_back(v); return {};
        case Vtype::Real: std::get<3>(c.data).push_back(static_cast<double>(v)); return {};
        case Vtype::Ghost: break;
    }
    return misfit();
}

// This is 2^63, which a double holds exactly. INT64_MAX is not representable as a double, so the
// upper bound is written as a strict comparison with this value.
constexpr double kTwo63 = 9223372036854775808.0;
}  // namespace

// The range test comes before the cast because converting a double outside the target's range, or
// NaN, to an integer is undefined behaviour. The tests are written as a negated "inside" condition
// so that NaN, which fails every comparison, is refused. A Real column takes any double, NaN
// included.
Result<void> push_f64_to_column(SampleColumn& c, double x) {
    switch (c.kind()) {
        case Vtype::Binary:
            // The open interval admits what truncates to 0..255, and push_int then keeps 0 and 1.
            // So -0.5 is stored as 0 and 1.9 as 1, while 2.5 becomes 2 and is refused.
            if (!(x > -1.0 && x < 256.0)) return misfit();
            return push_int(c, static_cast<int64_t>(x));
        case Vtype::Spin:
            // Same scheme for the int8_t range: -1.7 truncates to -1 and fits, while 0.5 truncates
            // to 0, which is no spin value, and is refused by push_int.
            if (!(x > -129.0 && x < 128.0)) return misfit();
            return push_int(c, static_cast<int64_t>(x));
        case Vtype::Integer:
            // The lower bound is inclusive since -2^63 is itself a valid int64_t; the upper bound
            // is exclusive since 2^63 is one too many.
            if (!(x >= -kTwo63 && x < kTwo63)) return misfit();
            return push_int(c, static_cast<int64_t>(x));
        case Vtype::Real: std::get<3>(c.data).push_back(x); return {};
        case Vtype::Ghost: break;
    }
    return misfit();
}

Result<void> push_u8_to_column(SampleColumn& c, uint8_t x) { return push_int(c, x); }
Result<void> push_i8_to_column(SampleColumn& c, int8_t x) { return push_int(c, x); }
Result<void> push_i64_to_column(SampleColumn& c, int64_t x) { return push_int(c, x); }
Result<void> push_u64_to_column(SampleColumn& c, uint64_t x) {
    // From 2^63 up the cast to int64_t would turn the value negative, so these values bypass
    // push_int. A Real column stores them as the nearest double and the other kinds refuse them.
    if (x >= (uint64_t{1} << 63)) {
        if (c.kind() != Vtype::Real) return misfit();
        std::get<3>(c.data).push_back(static_cast<double>(x));
        return {};
    }
    return push_int(c, static_cast<int64_t>(x));
}

// Meant for columns whose vectors were filled without the push functions. Integer and Real columns
// pass without a scan because each value of their storage type is allowed; an empty column passes
// too.
bool column_values_in_domain(const SampleColumn& c) {
    if (auto* b = std::get_if<0>(&c.data)) {
        for (uint8_t v : *b)
            if (v > 1) return false;
    } else if (auto* s = std::get_if<1>(&c.data)) {
        for (int8_t v : *s)
            if (v != 1 && v != -1) return false;
    }
    return true;
}

void push_empty_column(Solution& s, VarId varid, Vtype vtype, size_t capacity) {
    // Returning here keeps a removed variable from reaching make_column, which panics on it.
    if (vtype == Vtype::Ghost) return;
    s.samples.push_back(make_column(vtype, varid, capacity));
}

void create_columns_from_environment(Solution& s, const SharedEnvironment& env, size_t capacity) {
    // The lock is held for the whole loop because the records are pointers into the environment's
    // variable table, and the id is worked out from their address.
    auto st = env.lock_read();
    for (const VariableRecord* rec : collect_non_ghost_variables(*st)) {
        // A variable's id is its index in the table, recovered by pointer subtraction. Removed
        // variables leave gaps: with index 1 removed out of three, the columns get the ids made
        // from 0 and 2.
        const uint64_t id = static_cast<uint64_t>(rec - st->variables.data());
        push_empty_column(s, var_id_from_index(id), rec->vtype, capacity);
    }
}

namespace {
// The length is tested before the first push, so a wrong count touches nothing. Later failures are
// not rolled back. Indexing the non-const samples makes a column the record's own before it is
// appended to, so copies of the solution do not see the new value.
Result<void> push_row_values(Solution& s, const std::vector<double>& values) {
    if (values.size() != s.samples.size()) return err::sample_incorrect_length();
    for (size_t i = 0; i < values.size(); ++i)
        if (!push_f64_to_column(s.samples[i], values[i]).ok()) return err::sample_incompatible_vtype();
    return {};
}
}  // namespace

// The count and n_samples move only after all values were accepted, so a refused row is never
// counted, even if some columns already grew.
Result<void> push_sample_row(Solution& s, const std::vector<double>& values, uint64_t count) {
    MV_TRY(push_row_values(s, values));
    s.counts.push_back(count);
    s.n_samples += 1;
    return {};
}

Result<void> push_sample_row_with_energy(Solution& s, const std::vector<double>& values, uint64_t count, double energy) {
    MV_TRY(push_row_values(s, values));
    s.counts.push_back(count);
    // The energy list is created by the first row that brings an energy. Energies line up with row
    // numbers only if the list already holds one entry for each earlier row.
    if (!s.raw_energies) s.raw_energies.emplace();
    s.raw_energies->push_back(energy);
    s.n_samples += 1;
    return {};
}

// The row is checked against the length of this column, not against n_samples, so columns of
// unequal length read as empty past their own end instead of out of bounds.
SampleValue get_sample_cell(const Solution& s, uint64_t row, uint64_t column) {
    if (column >= s.samples.size()) return SampleValue::none();
    const ColData& d = s.samples[column].data;
    switch (d.index()) {
        case 0: {
            const auto& v = std::get<0>(d);
            return row < v.size() ? SampleValue::binary(v[row]) : SampleValue::none();
        }
        case 1: {
            const auto& v = std::get<1>(d);
            return row < v.size() ? SampleValue::spin(v[row]) : SampleValue::none();
        }
        case 2: {
            const auto& v = std::get<2>(d);
            return row < v.size() ? SampleValue::integer(v[row]) : SampleValue::none();
        }
        default: {
            const auto& v = std::get<3>(d);
            return row < v.size() ? SampleValue::real(v[row]) : SampleValue::none();
        }
    }
}

// Repeats are chained backwards. For the names a, b, a, a the map holds a with first 0 and last 3,
// and previous_ becomes none, none, 0, 2, so walking from last visits 3, 2, 0. The chain is
// allocated at the first repeat, which keeps lists of distinct names cheap.
NamePositions::NamePositions(const std::vector<std::string>& names) : data_(names.data()), size_(names.size()) {
    at_.reserve(names.size());
    for (uint64_t p = 0; p < names.size(); ++p) {
        auto [it, fresh] = at_.try_emplace(names[p], Span{p, p});
        if (fresh) continue;
        if (previous_.empty()) previous_.assign(names.size(), kNone);
        previous_[p] = it->second.last;
        it->second.last = p;
    }
}

uint64_t NamePositions::first(std::string_view name) const {
    auto it = at_.find(name);
    return it == at_.end() ? kNone : it->second.first;
}

uint64_t NamePositions::last(std::string_view name) const {
    auto it = at_.find(name);
    return it == at_.end() ? kNone : it->second.last;
}

// The returned reference stays valid until drop() or until a call with a different list replaces
// the index, so it must not be kept across a change of the names.
const NamePositions& NamePositionsCache::get(const std::vector<std::string>& names) const {
    const NamePositions* have = index_.load(std::memory_order_acquire);
    if (have && have->made_from(names)) return *have;
    auto fresh = std::make_unique<const NamePositions>(names);
    // A failed exchange reloads have, with the ordering needed to read an index published by
    // another thread. If that index fits this list it is returned and the one built here is freed
    // by its unique_ptr; otherwise, also after a spurious failure, the exchange is tried again.
    while (!index_.compare_exchange_weak(have, fresh.get(), std::memory_order_acq_rel))
        if (have && have->made_from(names)) return *have;  // another reader's
    delete have;  // none, or one made from an earlier list
    return *fresh.release();
}

NameMap map_names_to_positions(const std::vector<std::string>& names) {
    NameMap m;
    m.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) m[names[i]] = checked_u32(i);
    return m;
}

// --- equality

namespace {
// Elements are compared one by one even when both sides share storage, because a NaN is unequal to
// itself. A solution holding a NaN therefore differs from its own copy, and a shortcut on equal
// addresses would change that.
template <class T>
bool doubles_equal(const std::vector<T>& a, const std::vector<T>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) return false;
    return true;
}

template <class T>
bool optional_equal(const std::optional<T>& a, const std::optional<T>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || doubles_equal(*a, *b);
}

bool flag_tables_equal(const std::optional<FlagTable>& a, const std::optional<FlagTable>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || *a == *b;
}
}  // namespace

void SampleColumns::own_all() {
    std::vector<std::pair<size_t, Handle>> copies;
    // Only columns shared with another record are copied, and they are remembered by index. The
    // second loop just moves pointers and cannot fail, which is what makes the whole step all or
    // nothing.
    for (size_t i = 0; i < handles_.size(); ++i)
        if (shared(i)) copies.emplace_back(i, std::make_shared<SampleColumn>(*handles_[i]));
    for (auto& [i, h] : copies) handles_[i] = std::move(h);
    std::atomic_thread_fence(std::memory_order_acquire);  // after the last other owners' reads
}

bool sample_columns_equal(const SampleColumns& a, const SampleColumns& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The kinds must be known to match before the visit below, since std::get throws when the
        // other column holds a different alternative. Column order counts: the same columns in
        // another order are unequal.
        if (a[i].data.index() != b[i].data.index() || a[i].varid != b[i].varid) return false;
        const bool eq = std::visit(
            [&](const auto& va) {
                using V = std::decay_t<decltype(va)>;
                return doubles_equal(va, std::get<V>(b[i].data));
            },
            a[i].data);
        if (!eq) return false;
    }
    return true;
}

bool solutions_equal(const Solution& a, const Solution& b) {
    if (!sample_columns_equal(a.samples, b.samples)) return false;
    if (a.counts != b.counts) return false;
    if (!optional_equal(a.obj_values, b.obj_values)) return false;
    if (!optional_equal(a.raw_energies, b.raw_energies)) return false;
    if (!flag_tables_equal(a.constraints, b.constraints)) return false;
    if (!flag_tables_equal(a.variable_bounds, b.variable_bounds)) return false;
    if (a.feasible != b.feasible) return false;
    if (a.best_sample_idx != b.best_sample_idx) return false;
    if (a.timing.has_value() != b.timing.has_value()) return false;
    if (a.timing && !timings_equal(*a.timing, *b.timing)) return false;
    if (a.n_samples != b.n_samples) return false;
    return a.variable_names == b.variable_names;
}

// Non-negative doubles already sort correctly as signed integers. For negative ones the shift
// yields a mask of all bits but the sign, and flipping those reverses their order. So 0.0 maps to
// 0 and -0.0 to -1, just below it; a NaN with a clear sign bit sorts above infinity, one with the
// bit set below minus infinity.
int64_t total_order_key(double x) {
    int64_t s = std::bit_cast<int64_t>(x);
    return s ^ static_cast<int64_t>(static_cast<uint64_t>(s >> 63) >> 1);
}

// --- evaluation results and filters

void set_evaluation_results(Solution& s, Sense sense, std::vector<double> obj_values, FlagTable constraints,
                            FlagTable variable_bounds) {
    s.sense = sense;
    // A row needs flags in both tables to be judged, so the shorter table sets the length of the
    // feasible list. The flags are read here, before the tables are moved into the solution.
    const uint64_t rows = std::min(constraints.rows(), variable_bounds.rows());
    std::vector<bool> feasible(rows);
    for (uint64_t i = 0; i < rows; ++i) feasible[i] = constraints.row_all(i) && variable_bounds.row_all(i);
    s.obj_values = std::move(obj_values);
    s.constraints = std::move(constraints);
    s.variable_bounds = std::move(variable_bounds);
    // The parameter has been moved from by now, so the objective values must be read through the
    // solution.
    const auto& obj = *s.obj_values;
    const size_t end = std::min(rows, obj.size());
    std::optional<uint64_t> best;
    for (size_t i = 0; i < end; ++i) {
        if (!feasible[i]) continue;
        if (!best) {
            best = i;
            continue;
        }
        const int64_t vi = total_order_key(obj[i]), vb = total_order_key(obj[*best]);
        // Ties fall differently by sense: Max takes the later row, Min keeps the earlier one. With
        // all rows feasible, objectives 3, 5, 5 under Max pick row 2, and 2, 1, 1 under Min pick
        // row 1. Comparing keys instead of doubles gives NaN and signed zeros a fixed place.
        if (sense == Sense::Max ? vi >= vb : vi < vb) best = i;
    }
    s.best_sample_idx = best;
    s.feasible = std::move(feasible);
}

namespace {
// Stops at the shorter of values and mask, so a short list loses its tail without failing: values
// 7, 8 with the mask true, false, true give just 7. In the overloads below an absent list stays
// absent, which differs from a present list with no rows left.
template <class T>
std::vector<T> keep_rows(const std::vector<T>& v, const std::vector<bool>& mask) {
    std::vector<T> out;
    const size_t n = std::min(v.size(), mask.size());
    for (size_t i = 0; i < n; ++i)
        if (mask[i]) out.push_back(v[i]);
    return out;
}
template <class T>
std::optional<std::vector<T>> keep_rows(const std::optional<std::vector<T>>& v, const std::vector<bool>& mask) {
    if (!v) return std::nullopt;
    return keep_rows(*v, mask);
}
std::optional<FlagTable> keep_rows(const std::optional<FlagTable>& t, const std::vector<bool>& mask) {
    if (!t) return std::nullopt;
    FlagTable out;
    const uint64_t n = std::min<uint64_t>(t->rows(), mask.size());
    for (uint64_t i = 0; i < n; ++i)
        if (mask[i]) out.push_row_of(*t, i);
    return out;
}
}  // namespace

Result<Solution> filter_solution_by_mask(const Solution& s, const std::vector<bool>& mask) {
    if (mask.size() != s.n_samples)
        return err::computation("Filter sample should only be called internally and provide mask with correct len");
    Solution out;
    out.samples.reserve(s.samples.size());
    // The source is const, so walking its columns copies no shared storage; the kept values go
    // into new vectors of the same type, which preserves the column's kind.
    for (const SampleColumn& c : s.samples) {
        SampleColumn k;
        k.varid = c.varid;
        k.data = std::visit([&](const auto& v) -> ColData { return keep_rows(v, mask); }, c.data);
        out.samples.push_back(std::move(k));
    }
    out.counts = keep_rows(s.counts, mask);
    out.obj_values = keep_rows(s.obj_values, mask);
    out.raw_energies = keep_rows(s.raw_energies, mask);
    out.feasible = keep_rows(s.feasible, mask);
    out.constraints = keep_rows(s.constraints, mask);
    out.variable_bounds = keep_rows(s.variable_bounds, mask);
    out.variable_names = s.variable_names;
    out.timing = s.timing;
    out.sense = s.sense;
    // The new row count is the number of kept counts, so it relies on counts having one entry per
    // row.
    out.n_samples = out.counts.size();
    // The old best index refers to the old rows and may have been filtered out, so it is searched
    // anew among the kept feasible rows. Without feasibility or objective values it stays unset.
    // Plain comparisons are used here, so on a tie the earliest row stays for both senses, and a
    // NaN in first place is not displaced.
    if (out.feasible && out.obj_values) {
        const auto& obj = *out.obj_values;
        const size_t end = std::min(obj.size(), out.feasible->size());
        std::optional<uint64_t> best;
        for (size_t i = 0; i < end; ++i) {
            if (!(*out.feasible)[i]) continue;
            if (!best)
                best = i;
            else if (s.sense == Sense::Max ? obj[i] > obj[*best] : obj[i] < obj[*best])
                best = i;
        }
        out.best_sample_idx = best;
    }
    return out;
}

// The predicate receives the unfiltered solution and the original row number. The new record is
// built only after all rows were answered, so a failure leaves nothing half made.
Result<Solution> filter_solution_with_predicate(const Solution& s, const FilterPredicate& pred) {
    std::vector<bool> mask;
    mask.reserve(s.n_samples);
    for (uint64_t r = 0; r < s.n_samples; ++r) {
        Result<bool> keep = pred(s, r);
        if (!keep.ok()) return std::move(keep).error();
        mask.push_back(keep.value());
    }
    return filter_solution_by_mask(s, mask);
}

Result<Solution> filter_feasible_solution(const Solution& s) {
    if (!s.feasible) return err::computation("no feasible information on solution, evalaute first.");
    // The feasible list must have n_samples entries, or the mask check refuses it.
    return filter_solution_by_mask(s, *s.feasible);
}

// --- texts

Error index_out_of_bounds_error(std::string_view what) {
    return err::index_error("Index " + std::string(what) + " out of bounds");
}
Error negative_number_error(int64_t v) {
    return err::value_error("Expected a non-negative number, received: " + std::to_string(v));
}
Error index_len_error(uint64_t len, uint64_t index) {
    return err::index_error("index out of range: the len is " + std::to_string(len) + " but the index is " +
                            std::to_string(index));
}

// Reads the row strictly: a missing cell is an error here, whereas get_sample_cell would return an
// empty value.
Result<std::string> fmt_solution_row(const Solution& s, uint64_t row) {
    auto vals = MV_TRY(solution_row_values(s, row));
    ModelWriter w;
    write_sample_list(w, vals);
    return std::move(w.out);
}

namespace {
// Absent and empty lists stay distinguishable in the text: "None" against "[]". This form uses the
// display floats and True/False, while the debug helpers further down use the debug floats and
// true/false.
void join_floats(std::string& out, const std::optional<std::vector<double>>& v) {
    if (!v) {
        out += "None";
        return;
    }
    out += '[';
    for (size_t i = 0; i < v->size(); ++i) {
        if (i) out += ", ";
        out += dbg::float_display((*v)[i]);
    }
    out += ']';
}
void join_flags(std::string& out, const std::vector<bool>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        out += v[i] ? "True" : "False";
    }
    out += ']';
}
void join_flag_table(std::string& out, const std::optional<FlagTable>& t) {
    if (!t) {
        out += "None";
        return;
    }
    out += '[';
    for (uint64_t i = 0; i < t->rows(); ++i) {
        if (i) out += ", ";
        join_flags(out, t->row(i));
    }
    out += ']';
}
}  // namespace

Result<std::string> fmt_solution_repr(const Solution& s) {
    std::string out = "Solution(samples=[";
    // At least "{}, " a row: a row count no memory can print fails at once.
    if (s.n_samples > out.max_size() / 4) throw std::length_error("solution text too long");
    // The limit checked above also keeps this product from wrapping. It is a lower estimate, and
    // the string grows beyond it as needed.
    out.reserve(s.n_samples * 4);
    for (uint64_t r = 0; r < s.n_samples; ++r) {
        if (r) out += ", ";
        // The first row with a missing cell ends the whole text with that row's error; no partial
        // text is returned.
        out += MV_TRY(fmt_solution_row(s, r));
    }
    out += "], obj_values=";
    join_floats(out, s.obj_values);
    out += ", raw_energies=";
    join_floats(out, s.raw_energies);
    out += ", counts=[";
    for (size_t i = 0; i < s.counts.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(s.counts[i]);
    }
    out += "], constraints=";
    join_flag_table(out, s.constraints);
    out += ", variable_bounds=";
    join_flag_table(out, s.variable_bounds);
    out += ", feasible=";
    if (s.feasible)
        join_flags(out, *s.feasible);
    else
        out += "None";
    out += ", best_sample_idx=";
    out += s.best_sample_idx ? std::to_string(*s.best_sample_idx) : "None";
    out += ", runtime=";
    if (s.timing)
        out += MV_TRY(fmt_timing_repr(*s.timing));
    else
        out += "None";
    out += ", n_samples=" + std::to_string(s.n_samples) + ", variable_names=[";
    for (size_t i = 0; i < s.variable_names.size(); ++i) {
        if (i) out += ", ";
        // Names are written as they are, without quotes or escapes, so a name containing a comma
        // cannot be told apart from two names in this text. The debug form passes them through
        // str_debug instead.
        out += s.variable_names[i];
    }
    out += "], sense=";
    out += sense_display(s.sense);
    out += ')';
    return out;
}

namespace {
template <class T, class F>
std::string list_debug(const std::vector<T>& v, const dbg::Fmt& f, F&& item) {
    std::vector<std::string> elems;
    elems.reserve(v.size());
    for (const auto& x : v) elems.push_back(item(x));
    return f.list(elems);
}
std::string bool_text(bool b) { return b ? "true" : "false"; }
std::string flags_debug(const std::vector<bool>& v, const dbg::Fmt& f) {
    std::vector<std::string> elems;
    for (bool b : v) elems.push_back(bool_text(b));
    return f.list(elems);
}
std::string opt_floats_debug(const std::optional<std::vector<double>>& v, const dbg::Fmt& f) {
    if (!v) return "None";
    return f.some(list_debug(*v, f, [](double x) { return dbg::float_debug(x); }));
}
std::string opt_table_debug(const std::optional<FlagTable>& t, const dbg::Fmt& f) {
    if (!t) return "None";
    std::vector<std::string> rows;
    for (uint64_t i = 0; i < t->rows(); ++i) rows.push_back(flags_debug(t->row(i), f));
    return f.some(f.list(rows));
}
}  // namespace

// The visit formats values by storage type, so Binary, Spin and Integer all print as plain
// integers and the surrounding tuple name is what tells the kinds apart.
std::string fmt_column_debug(const SampleColumn& c, const dbg::Fmt& f) {
    std::string data = std::visit(
        [&](const auto& v) {
            using T = typename std::decay_t<decltype(v)>::value_type;
            return list_debug(v, f, [](T x) {
                if constexpr (std::is_same_v<T, double>)
                    return dbg::float_debug(x);
                else
                    return std::to_string(static_cast<int64_t>(x));
            });
        },
        c.data);
    std::string elem = f.record("ColElement", {{"varid", fmt_debug_var_id(c.varid, f)}, {"data", std::move(data)}});
    return f.tuple(vtype_name(c.kind()), {std::move(elem)});
}

// Prints whole columns rather than rows, so unlike fmt_solution_repr it has no missing-cell error
// and can show a record whose columns differ in length.
std::string fmt_solution_debug(const Solution& s, const dbg::Fmt& f) {
    std::vector<std::string> cols;
    for (const auto& c : s.samples) cols.push_back(fmt_column_debug(c, f));
    std::vector<std::string> counts;
    for (uint64_t c : s.counts) counts.push_back(std::to_string(c));
    std::vector<std::string> names;
    for (const auto& n : s.variable_names) names.push_back(dbg::str_debug(n));
    return f.record(
        "Solution",
        {{"samples", f.list(cols)},
         {"counts", f.list(counts)},
         {"raw_energies", opt_floats_debug(s.raw_energies, f)},
         {"obj_values", opt_floats_debug(s.obj_values, f)},
         {"constraints", opt_table_debug(s.constraints, f)},
         {"variable_bounds", opt_table_debug(s.variable_bounds, f)},
         {"feasible", s.feasible ? f.some(flags_debug(*s.feasible, f)) : std::string("None")},
         {"best_sample_idx", s.best_sample_idx ? f.some(std::to_string(*s.best_sample_idx)) : std::string("None")},
         {"timing", s.timing ? f.some(fmt_timing_debug(*s.timing, f)) : std::string("None")},
         {"n_samples", std::to_string(s.n_samples)},
         {"variable_names", f.list(names)},
         {"sense", std::string(sense_debug(s.sense))}});
}

}  // namespace mv
