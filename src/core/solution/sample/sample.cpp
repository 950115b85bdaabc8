/*
 * Builds owned samples from raw assignments or solution rows, looks up their values by variable
 * name, and writes samples as wrapped text. solution_row_values is the common row read behind the
 * copies, the name pairs and the text. Names may repeat: value lookups and name pairs let the last
 * value win, while position_of_name gives the first position.
 */
#include "core/solution/sample/sample.hpp"

#include "core/expression/expr_writer.hpp"
#include "utils/errors.hpp"
#include "utils/hashing.hpp"

namespace mv {

// Names and ids are taken for all variables but values only for the shorter of both lists, so
// actual can be shorter than variable_names. A variable type without a sample form is an error
// only if an assignment reaches it.
Result<SampleOwned> make_owned_sample(const std::vector<int32_t>& assignments, const std::vector<SampleVarInfo>& vars) {
    SampleOwned s;
    s.variable_names.reserve(vars.size());
    s.var_indices.reserve(vars.size());
    for (const auto& v : vars) {
        s.variable_names.push_back(v.name);
        s.var_indices.push_back(v.id);
    }
    const size_t n = std::min(assignments.size(), vars.size());
    s.actual.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const int32_t a = assignments[i];
        switch (vars[i].vtype) {
            // Values of zero or below become 0, so -1 reads as 0.
            case Vtype::Binary: s.actual.push_back(SampleValue::binary(a > 0 ? 1 : 0)); break;
            // Keeps only the low byte and reads it as signed, so -1 goes through 255 back to -1.
            case Vtype::Spin: s.actual.push_back(SampleValue::spin(static_cast<int8_t>(static_cast<uint8_t>(a)))); break;
            case Vtype::Integer: s.actual.push_back(SampleValue::integer(a)); break;
            default:
                return err::type_error("a sample cannot hold a value of the " + std::string(vtype_name(vars[i].vtype)) +
                                       " variable '" + vars[i].name + "'");
        }
    }
    return s;
}

Result<void> check_row(const Solution& s, uint64_t row) {
    if (row >= s.n_samples)
        return err::index_error("row " + std::to_string(row) + " out of bounds for a solution of " +
                                std::to_string(s.n_samples) + " samples");
    return {};
}

// Gives one value per column, in column order, and fails on the first gap. The row is not compared
// with n_samples here; callers that need that call check_row first.
Result<std::vector<SampleValue>> solution_row_values(const Solution& s, uint64_t row) {
    std::vector<SampleValue> out;
    out.reserve(s.samples.size());
    for (uint64_t p = 0; p < s.samples.size(); ++p) {
        SampleValue v = get_sample_cell(s, row, p);
        if (v.empty())
            return err::index_error("column " + std::to_string(p) + " has no value at row " + std::to_string(row));
        out.push_back(v);
    }
    return out;
}

namespace {
void write_char(ModelWriter& w, char c) {
    // Breaks the line before the character, so one that would start at or past the width moves to
    // the next line.
    if (w.column >= kModelWriterWidth) write_newline(w);
    w.out += c;
    w.column += 1;
}
}  // namespace

void write_sample_list(ModelWriter& w, std::span<const SampleValue> values) {
    write_char(w, '[');
    for (size_t k = 0; k < values.size(); ++k) {
        if (k > 0) {
            write_char(w, ',');
            write_separator(w);
        }
        append_text(w, fmt_sample_value(values[k]));
    }
    write_char(w, ']');
}

std::string sample_list_text(std::span<const SampleValue> values) {
    ModelWriter w;
    write_sample_list(w, values);
    return std::move(w.out);
}

Result<std::string> samples_text(const Solution& s) {
    ModelWriter w;
    write_char(w, '{');
    w.indent += 2;
    write_newline(w);
    // The smaller count keeps the read of s.counts below in range.
    const uint64_t rows = std::min<uint64_t>(s.n_samples, s.counts.size());
    for (uint64_t r = 0; r < rows; ++r) {
        if (r > 0) write_newline(w);
        // Raised only after the line has begun, so the sample starts at the outer indent and just
        // its wrapped lines go deeper; it is lowered again before the next sample.
        w.indent += 2;
        auto vals = MV_TRY(solution_row_values(s, r));
        write_sample_list(w, vals);
        write_char(w, ':');
        write_separator(w);
        append_text(w, std::to_string(s.counts[r]) + ",");
        w.indent -= 2;
    }
    w.indent -= 2;
    write_newline(w);
    write_char(w, '}');
    return std::move(w.out);
}

SampleValue owned_value_by_name(const SampleOwned& s, std::string_view name) {
    const NamePositions& at = s.positions_of_names();
    // Walks from the last position of the name to earlier ones and skips those without a value.
    // For names a, b, a with two values, position 2 has none, so a gives the value at 0.
    for (uint64_t p = at.last(name); p != NamePositions::kNone; p = at.previous(p))
        if (p < s.actual.size()) return s.actual[p];
    return SampleValue::none();
}

SampleValue row_value_by_name(const Solution& s, uint64_t row, std::string_view name) {
    // An unknown row gives an empty value here, not the error of check_row, so callers cannot tell
    // it from an unknown name.
    if (row >= s.n_samples) return SampleValue::none();
    const NamePositions& at = s.positions_of_names();
    for (uint64_t p = at.last(name); p != NamePositions::kNone; p = at.previous(p)) {
        SampleValue v = get_sample_cell(s, row, p);
        if (!v.empty()) return v;
    }
    return SampleValue::none();
}

std::optional<uint64_t> position_of_name(const NamePositions& names, std::string_view name) {
    const uint64_t p = names.first(name);
    if (p == NamePositions::kNone) return std::nullopt;
    return p;
}

Error unknown_variable_name_error(std::string_view name) {
    return err::value_error("unknown variable name: '" + std::string(name) + "'");
}

namespace {
// Keeps each name at its first place but with its last value: a, b, a with 1, 2, 3 gives (a, 3),
// (b, 2). The map stores the index in out, which try_emplace receives before the pair is appended.
template <class GetValue>
std::vector<std::pair<std::string, SampleValue>> pairs_by_name(const std::vector<std::string>& names, size_t n,
                                                               GetValue&& get) {
    std::vector<std::pair<std::string, SampleValue>> out;
    TextViewMap<size_t> at;
    out.reserve(n);
    at.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        auto [it, fresh] = at.try_emplace(names[i], out.size());
        if (fresh)
            out.emplace_back(names[i], get(i));
        else
            out[it->second].second = get(i);
    }
    return out;
}
}  // namespace

std::vector<std::pair<std::string, SampleValue>> owned_values_by_name(const SampleOwned& s) {
    // Names beyond the values have nothing to pair with and are left out.
    const size_t n = std::min(s.variable_names.size(), s.actual.size());
    return pairs_by_name(s.variable_names, n, [&](size_t i) { return s.actual[i]; });
}

Result<std::vector<std::pair<std::string, SampleValue>>> row_values_by_name(const Solution& s, uint64_t row) {
    MV_TRY(check_row(s, row));
    // Reads the whole row, so a gap in one column fails the call, whereas row_value_by_name passes
    // over it.
    auto vals = MV_TRY(solution_row_values(s, row));
    const size_t n = std::min(s.variable_names.size(), vals.size());
    return pairs_by_name(s.variable_names, n, [&](size_t i) { return vals[i]; });
}

// Copies names and values, so the sample does not depend on the solution afterwards. The ids come
// from the columns, not from the name list.
Result<SampleOwned> owned_sample_of_row(const Solution& s, uint64_t row) {
    SampleOwned o;
    o.actual = MV_TRY(solution_row_values(s, row));
    o.variable_names = s.variable_names;
    o.var_indices.reserve(s.samples.size());
    for (const auto& c : s.samples) o.var_indices.push_back(c.varid);
    return o;
}

std::string fmt_sample_owned_debug(const SampleOwned& s, const dbg::Fmt& f) {
    std::vector<std::string> names, vals, ids;
    for (const auto& n : s.variable_names) names.push_back(dbg::str_debug(n));
    for (const auto& v : s.actual) vals.push_back(fmt_sample_value_debug(v, f));
    for (VarId id : s.var_indices) ids.push_back(fmt_debug_var_id(id, f));
    return f.record("SampleOwned", {{"variable_names", f.list(names)}, {"actual", f.list(vals)}, {"var_indices", f.list(ids)}});
}

}  // namespace mv
