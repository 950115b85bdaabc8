/*
 * Turns the bytes of a version 0 solution message into a Solution in two passes. The first,
 * read_message, parses the wire fields into a plain SerSolutionV0 without relating them to each
 * other. The second, solution_from_message, makes the columns from the type bytes, deals the
 * row-by-row values out to them through one cursor per value list, then derives feasibility and,
 * if no sense was stored, the sense. It moves lists out of the message, so a message can be
 * converted only once.
 */
#include "serialization/versions/v0/sol.hpp"

#include "core/model/sense.hpp"
#include "serialization/utils.hpp"
#include "serialization/varint_lists.hpp"
#include "serialization/versionizable.hpp"
#include "serialization/versions/v0/timing.hpp"
#include "utils/errors.hpp"

namespace mv {

using wire::WireType;

namespace {

// Indexed by field number, so slot 0 is filler; the order must match the cases in read_message.
constexpr std::string_view kFieldNames[] = {
    "",           "num_samples",   "sample_len",   "sample_types",   "bins",           "spins",
    "ints",       "reals",         "counts",       "obj_values",     "has_obj_value",  "raw_energies",
    "has_raw_energy", "best_sample_idx", "timing", "variable_names", "constraints",    "variable_bounds",
    "sense"};
constexpr std::string_view kOptBoolVecFields[] = {"", "vector"};
constexpr std::string_view kBoolVecFields[] = {"", "values"};

// The rows of one flag table as its entries arrive, held only while every
// entry has its vector.
struct FlagRows {
    FlagTable table;
    // Turns false at the first entry without a vector and stays so. With no entries at all it is
    // still true, which gives an empty table rather than none.
    bool complete = true;
};

// The message as it arrived, with defaults for absent fields. The spans own nothing, so the bytes
// they view must outlive the message.
struct SerSolutionV0 {
    uint64_t num_samples = 0;
    uint32_t sample_len = 0;
    std::span<const uint8_t> sample_types, bins;
    std::vector<int64_t> spins;  // as read; the low 32 bits are the value
    std::vector<int64_t> ints;
    std::vector<double> reals, obj_values, raw_energies;
    std::vector<uint64_t> counts;
    std::vector<uint8_t> has_obj_value, has_raw_energy;
    std::optional<uint64_t> best_sample_idx;
    std::optional<std::span<const uint8_t>> timing;
    std::vector<std::string> variable_names;
    FlagRows constraints, variable_bounds;
    std::optional<std::string> sense;
};

// The callback answers 1 for a field it read, -1 for one that failed to read and 0 for a number it
// does not handle; the other callbacks here do the same.
bool read_bool_vec(wire::Reader& r, std::vector<uint8_t>& values) {
    return wire::parse_fields(r, "BoolVec", kBoolVecFields, [&](uint32_t f, WireType wt, wire::Reader& rd) {
        if (f != 1) return 0;
        return rd.read_bool_list(wt, values) ? 1 : -1;
    });
}

// One OptBoolVec entry into flags: a `vector` field makes the flags present,
// and a second one appends to them.
bool read_opt_bool_vec(wire::Reader& r, bool& present, std::vector<uint8_t>& flags) {
    return wire::parse_fields(r, "OptBoolVec", kOptBoolVecFields, [&](uint32_t f, WireType wt, wire::Reader& rd) {
        if (f != 1) return 0;
        // Set before the inner message is read, so a vector with no flags still counts as present
        // and gives an empty row.
        present = true;
        return rd.read_message(wt, [&](wire::Reader& inner) { return read_bool_vec(inner, flags); }) ? 1 : -1;
    });
}

Result<SerSolutionV0> read_message(std::span<const uint8_t> bytes) {
    SerSolutionV0 m;
    wire::Reader r(bytes);
    std::vector<uint8_t> flags;  // one entry's flags at a time
    auto entry = [&flags](wire::Reader& rd, WireType wt, FlagRows& rows) {
        bool present = false;
        flags.clear();
        if (!rd.read_message(wt, [&](wire::Reader& inner) { return read_opt_bool_vec(inner, present, flags); }))
            return false;
        rows.complete = rows.complete && present;
        if (rows.complete) rows.table.push_row(flags);
        return true;
    };
    bool ok = wire::parse_fields(r, "SerSolution", kFieldNames, [&](uint32_t f, WireType wt, wire::Reader& rd) {
        bool good;
        switch (f) {
            case 1: good = rd.read_u64(wt, m.num_samples); break;
            case 2: good = rd.read_u32(wt, m.sample_len); break;
            case 3: good = rd.read_bytes(wt, m.sample_types); break;
            case 4: good = rd.read_bytes(wt, m.bins); break;
            case 5: good = wire::read_varint_list(rd, wt, m.spins); break;
            case 6: good = wire::read_varint_list(rd, wt, m.ints); break;
            case 7: good = rd.read_double_list(wt, m.reals); break;
            case 8: good = wire::read_varint_list(rd, wt, m.counts); break;
            case 9: good = rd.read_double_list(wt, m.obj_values); break;
            case 10: good = rd.read_bool_list(wt, m.has_obj_value); break;
            case 11: good = rd.read_double_list(wt, m.raw_energies); break;
            case 12: good = rd.read_bool_list(wt, m.has_raw_energy); break;
            case 13: {
                uint64_t v;
                good = rd.read_u64(wt, v);
                if (good) m.best_sample_idx = v;
                break;
            }
            case 14: {
                std::span<const uint8_t> t;
                good = rd.read_bytes(wt, t);
                if (good) m.timing = t;
                break;
            }
            case 15: good = rd.read_string_list(wt, m.variable_names); break;
            case 16: good = entry(rd, wt, m.constraints); break;
            case 17: good = entry(rd, wt, m.variable_bounds); break;
            case 18: {
                std::string s;
                good = rd.read_string(wt, s);
                if (good) m.sense = std::move(s);
                break;
            }
            default: return 0;
        }
        return good ? 1 : -1;
    });
    if (!ok) return protocol_error(r.error());
    return m;
}

Error missing_entry(uint64_t len, uint64_t index) { return err::decode(ser::index_out_of_range(len, index)); }

// A value list read front to back.
template <class T>
struct Cursor {
    std::span<const T> values;
    size_t at = 0;
    Result<T> next() {
        if (at >= values.size()) return missing_entry(values.size(), at);
        return values[at++];
    }
};

Error misfit(int64_t v, Vtype kind) {
    return err::decode("sample value " + std::to_string(v) + " does not fit a " + std::string(vtype_name(kind)) +
                       " column");
}

// True for an empty list too, so values that come without presence flags are kept.
bool all_set(const std::vector<uint8_t>& flags) {
    for (uint8_t f : flags)
        if (!f) return false;
    return true;
}

Result<Solution> solution_from_message(SerSolutionV0& m) {
    Solution s;
    const uint64_t n = m.num_samples;
    s.n_samples = n;

    // columns, one per type byte below 4, each at its position
    std::vector<size_t> column_of(m.sample_types.size(), SIZE_MAX);
    // Type bytes 0 to 3 are Vtype values and 4 marks a position without a column. Types 0, 4, 2
    // give two columns with varids 0 and 2, and column_of holds 0, SIZE_MAX, 1.
    for (size_t j = 0; j < m.sample_types.size(); ++j) {
        const uint8_t t = m.sample_types[j];
        if (t > 4) return err::decode("issue");
        if (j > UINT32_MAX) return err::decode("value out of range for Index");
        if (t == 4) continue;
        column_of[j] = s.samples.size();
        s.samples.push_back(make_column(static_cast<Vtype>(t), static_cast<VarId>(j)));
    }
    s.counts = std::move(m.counts);

    if (n > 0 && m.sample_len > 0) {
        // the positions of a row that take a value; rows repeat them, so the
        // walk ends when a list runs out, never later than its last value
        const size_t within = std::min<size_t>(m.sample_len, m.sample_types.size());
        std::vector<size_t> taking;
        for (size_t i = 0; i < within; ++i)
            if (m.sample_types[i] != 4) taking.push_back(i);
        // Each list is shared by all columns of its kind and read in row order: with two binary
        // columns and bins 1 0 0 1, the first column gets 1, 0 and the second 0, 1.
        Cursor<uint8_t> bins{m.bins};
        Cursor<int64_t> spins{m.spins}, ints{m.ints};
        Cursor<double> reals{m.reals};
        // With nothing to take, each row would be the same, so one pass is enough to reach the
        // length check at its end, however large num_samples is.
        const uint64_t rows = taking.empty() ? 1 : n;
        for (uint64_t r = 0; r < rows; ++r) {
            for (size_t i : taking) {
                SampleColumn& c = s.samples[column_of[i]];
                switch (c.kind()) {
                    case Vtype::Binary: {
                        const uint8_t v = MV_TRY(bins.next());
                        if (!push_u8_to_column(c, v).ok()) return misfit(v, Vtype::Binary);
                        break;
                    }
                    case Vtype::Spin: {
                        // Only the low 32 bits count, so 4294967295 and -1 both give -1. The range
                        // check comes first because the cast to int8_t would turn 255 into -1 and
                        // let it through.
                        const auto v = static_cast<int32_t>(static_cast<uint32_t>(MV_TRY(spins.next())));
                        if (v < -128 || v > 127) return err::decode("out of range integral type conversion attempted");
                        if (!push_i8_to_column(c, static_cast<int8_t>(v)).ok()) return misfit(v, Vtype::Spin);
                        break;
                    }
                    case Vtype::Integer: std::get<2>(c.data).push_back(MV_TRY(ints.next())); break;
                    default: std::get<3>(c.data).push_back(MV_TRY(reals.next())); break;
                }
            }
            // A row longer than the type list fails here, after the first row's values were taken,
            // so a list that runs out in that row is reported instead.
            if (m.sample_len > m.sample_types.size())
                return missing_entry(m.sample_types.size(), m.sample_types.size());
        }
    }
    // Catches columns at positions from sample_len on, which no row filled: three type bytes of 0
    // with sample_len 2 and 5 samples leave the third column with 0 values.
    for (const SampleColumn& c : s.samples)
        if (c.size() != n)
            return err::decode("column " + std::to_string(c.varid) + " holds " + std::to_string(c.size()) +
                               " values for " + std::to_string(n) + " samples");

    // The result has no way to mark a gap in these lists, so one false flag drops the whole list.
    if (all_set(m.has_obj_value)) s.obj_values = std::move(m.obj_values);
    if (all_set(m.has_raw_energy)) s.raw_energies = std::move(m.raw_energies);
    s.best_sample_idx = m.best_sample_idx;
    if (m.timing) s.timing = MV_TRY(decode_timing(*m.timing));
    s.variable_names = std::move(m.variable_names);
    if (m.constraints.complete) s.constraints = std::move(m.constraints.table);
    if (m.variable_bounds.complete) s.variable_bounds = std::move(m.variable_bounds.table);
    // Feasibility needs both tables here; with one missing it is not set. Rows beyond the shorter
    // table get no verdict.
    if (s.constraints && s.variable_bounds) {
        const uint64_t rows = std::min(s.constraints->rows(), s.variable_bounds->rows());
        std::vector<bool> feasible(rows);
        for (uint64_t i = 0; i < rows; ++i) feasible[i] = s.constraints->row_all(i) && s.variable_bounds->row_all(i);
        s.feasible = std::move(feasible);
    }

    if (m.sense) {
        auto sense = parse_sense(*m.sense);
        if (!sense) return err::decode(std::string(kSenseParseFailure));
        s.sense = *sense;
    } else if (s.best_sample_idx && s.obj_values) {
        // Without a stored sense it is inferred from the best sample. Min stands unless a feasible
        // row has a value that is not at or above the best one. Values 3 and 5 with both rows
        // feasible give Max for best index 1 and Min for best index 0.
        const auto& obj = *s.obj_values;
        const uint64_t best = *s.best_sample_idx;
        if (best >= obj.size()) return missing_entry(obj.size(), best);
        const double x = obj[best];
        s.sense = Sense::Min;
        if (s.feasible) {
            const size_t rows = std::min(s.feasible->size(), obj.size());
            // Being negated, the comparison also leads to Max when either side is NaN.
            for (size_t j = 0; j < rows; ++j)
                if ((*s.feasible)[j] && !(obj[j] >= x)) {
                    s.sense = Sense::Max;
                    break;
                }
        }
    }
    return s;
}

}  // namespace

Result<Solution> decode_solution_v0(std::span<const uint8_t> bytes) {
    SerSolutionV0 m = MV_TRY(read_message(bytes));
    return solution_from_message(m);
}

}  // namespace mv
