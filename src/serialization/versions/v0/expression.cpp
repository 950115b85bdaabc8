/*
 * Turns an expression into its wire message and reads such messages back. Writing has two phases:
 * the ExpressionMessage constructor measures the packed lists, then write emits the fields with
 * those stored lengths, so the expression must outlive the message and stay unchanged in between.
 * Reading parses bytes into a SerExpression, and expression_from_message then checks it against a
 * slot count and builds the active set and the linear, quadratic and higher-order parts.
 * Compressed input is first tried as a stream; if that does not read, the payload is unwrapped
 * whole and parsed from the start.
 */
#include "serialization/versions/v0/expression.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "serialization/payload_stream.hpp"
#include "serialization/utils.hpp"
#include "serialization/versionizable.hpp"
#include "utils/errors.hpp"
#include "utils/interrupt.hpp"
#include "utils/panic.hpp"

namespace mv {

using wire::WireType;

namespace {

// The position in this array is the field number used in the read and write code, so index 0 is a
// filler and a new field must go at the index equal to its number.
constexpr std::string_view kFieldNames[] = {"",
                                            "num_variables",
                                            "active",
                                            "offset",
                                            "linear",
                                            "quad_size",
                                            "quad_neighborhood_indices",
                                            "quad_neighborhoods",
                                            "quad_neighborhoods_values",
                                            "quad_neighborhoods_len",
                                            "ho_size",
                                            "ho_values",
                                            "ho_indices",
                                            "ho_lens"};

// The dense linear list's length: empty for n = 0, else max(n, largest id + 1).
uint64_t dense_linear_len(const LinearTerms& l, uint64_t n) {
    if (n == 0) return 0;
    uint64_t len = n;
    // The sign test keeps a negative largest from turning into a huge unsigned length. With n = 3
    // and largest = 5 the list has 6 entries, with largest = 1 it has 3.
    if (l.largest >= 0) len = std::max(len, static_cast<uint64_t>(l.largest) + 1);
    // The last stored entry counts as well, since write subtracts the position after it from this
    // length and the unsigned difference would wrap if the list ended sooner.
    if (!l.entries.empty()) len = std::max(len, static_cast<uint64_t>(l.entries.back().id) + 1);
    return len;
}

}  // namespace

// ---------------------------------------------------------------------------
// Writing from the record

ExpressionMessage::ExpressionMessage(const Expression& e, bool sorted_higher_order) : e_(&e) {
    using namespace wire;
    num_variables_ = checked_u32(e.num_variables());
    n_ = e.active.len();
    linear_len_ = dense_linear_len(e.linear, n_);
    // This sum has to follow write field by field: the total is what size() reports, and an
    // enclosing message puts it in its own length header before these bytes are written.
    size_t size = uint_field_size(1, num_variables_) + delimited_field_size(2, n_) + double_field_size(3, e.offset) +
                  delimited_field_size(4, linear_len_ * 8);
    if (e.quadratic) {
        quad_size_ = checked_u32(n_);
        for (const auto row : e.quadratic->rows()) {
            // Empty rows are left out here and in write, in both the row list and the length list,
            // so that the two stay aligned. A row 2 with columns 2 and 200 adds one byte for the
            // row id, one for its length, 1 + 2 bytes of column varints and two entries, which
            // later count as 16 bytes of values.
            if (row.entries.empty()) continue;
            quad_rows_len_ += varint_size(row.row);
            quad_lens_len_ += varint_size(checked_u32(row.entries.size()));
            for (const auto& q : row.entries) quad_cols_len_ += varint_size(q.col);
            quad_entries_ += row.entries.size();
        }
        size += uint_field_size(5, quad_size_) + delimited_field_size(6, quad_rows_len_) +
                delimited_field_size(7, quad_cols_len_) + delimited_field_size(8, quad_entries_ * 8) +
                delimited_field_size(9, quad_lens_len_);
    }
    if (e.higher_order) {
        const HigherOrderTerms& h = *e.higher_order;
        ho_size_ = checked_u32(h.size());
        for (size_t i = 0; i < h.size(); ++i) {
            auto key = h.key(i);
            ho_lens_len_ += varint_size(checked_u32(key.size()));
            for (VarId id : key) ho_ids_len_ += varint_size(id);
        }
        // Sorting permutes indices and leaves the term map alone. An empty ho_order_ means map
        // order, which is also right for zero or one term. The byte lengths summed above do not
        // depend on the order.
        if (sorted_higher_order && h.size() > 1) {
            ho_order_.resize(h.size());
            for (size_t i = 0; i < h.size(); ++i) ho_order_[i] = static_cast<uint32_t>(i);
            std::sort(ho_order_.begin(), ho_order_.end(), [&](uint32_t a, uint32_t b) {
                auto ka = h.key(a), kb = h.key(b);
                // Keys compare id by id and a prefix comes first: {1,2,3}, then {1,2,3,4}, then
                // {1,3,4}.
                return std::lexicographical_compare(ka.begin(), ka.end(), kb.begin(), kb.end());
            });
        }
        size += uint_field_size(10, ho_size_) + delimited_field_size(11, h.size() * 8) +
                delimited_field_size(12, ho_ids_len_) + delimited_field_size(13, ho_lens_len_);
    }
    size_ = size;
}

// Packed lists of length zero are left out together with their header. The lengths come from the
// constructor and are not checked again here, so a change to what one of these loops emits needs
// the same change there.
template <class W>
void ExpressionMessage::write(W& w) const {
    const Expression& e = *e_;
    w.uint_field(1, num_variables_);
    // the dense lists go out in ascending order: each run of zeros in one call
    if (n_) {
        w.delimited_header(2, n_);
        size_t at = 0;
        static constexpr uint8_t kOne = 1;
        // The subtraction relies on positions arriving in ascending order. For n_ = 5 with 1 and 3
        // active the calls are one zero, a one, one zero, a one, and a last zero after the loop.
        e.active.for_each([&](size_t i) {
            w.zeros(i - at);
            w.raw(&kOne, 1);
            at = i + 1;
        });
        w.zeros(n_ - at);
    }
    w.double_field(3, e.offset);
    if (linear_len_) {
        w.delimited_header(4, linear_len_ * 8);
        size_t at = 0;
        // Entries must be in ascending id order without repeats, or the gap would wrap. With ids 1
        // and 4 and a length of 5 this gives 8 zero bytes, a coefficient, 16 zero bytes and a
        // coefficient, 40 bytes in total.
        for (const auto& l : e.linear.entries) {
            w.zeros(8 * (static_cast<size_t>(l.id) - at));
            w.fixed64(l.coef);
            at = static_cast<size_t>(l.id) + 1;
        }
        w.zeros(8 * (linear_len_ - at));
    }
    if (e.quadratic) {
        // On reading, a nonzero value here is what makes the quadratic lists count;
        // expression_from_message ignores them when it is 0. Field 10 plays the same part for the
        // higher-order lists.
        w.uint_field(5, quad_size_);
        // The rows are walked once per list because each packed list must be contiguous on the
        // wire. The same order in every walk pairs the k-th column with the k-th value and lets
        // the row lengths cut both lists.
        const auto rows = e.quadratic->rows();
        if (quad_rows_len_) {
            w.delimited_header(6, quad_rows_len_);
            for (const auto& row : rows)
                if (!row.entries.empty()) w.varint(row.row);
        }
        if (quad_cols_len_) {
            w.delimited_header(7, quad_cols_len_);
            for (const auto& row : rows)
                for (const auto& q : row.entries) w.varint(q.col);
        }
        if (quad_entries_) {
            w.delimited_header(8, quad_entries_ * 8);
            for (const auto& row : rows)
                for (const auto& q : row.entries) w.fixed64(q.coef);
        }
        if (quad_lens_len_) {
            w.delimited_header(9, quad_lens_len_);
            for (const auto& row : rows)
                if (!row.entries.empty()) w.varint(row.entries.size());
        }
    }
    if (e.higher_order) {
        const HigherOrderTerms& h = *e.higher_order;
        w.uint_field(10, ho_size_);
        const size_t t = h.size();
        // Maps an output position to a term index. The three lists below must all go through it,
        // otherwise coefficients, ids and lengths would belong to different terms once the order
        // is sorted.
        auto term = [&](size_t j) { return ho_order_.empty() ? j : static_cast<size_t>(ho_order_[j]); };
        if (t) {
            w.delimited_header(11, t * 8);
            for (size_t j = 0; j < t; ++j) w.fixed64(h.coef(term(j)));
        }
        if (ho_ids_len_) {
            w.delimited_header(12, ho_ids_len_);
            for (size_t j = 0; j < t; ++j)
                for (VarId id : h.key(term(j))) w.varint(id);
        }
        if (ho_lens_len_) {
            w.delimited_header(13, ho_lens_len_);
            for (size_t j = 0; j < t; ++j) w.varint(h.key(term(j)).size());
        }
    }
}

// The template's body is in this source file, so a further writer type needs its own instantiation
// here or its callers will not link.
template void ExpressionMessage::write(wire::Writer&) const;
template void ExpressionMessage::write(wire::StreamWriter&) const;

// ---------------------------------------------------------------------------
// Reading

Result<SerExpression> read_expression_message(std::span<const uint8_t> bytes) {
    SerExpression m;
    wire::Reader r(bytes);
    // The callback answers 1 for a field it took, 0 for a number it does not know and -1 for a
    // known field that failed to read. The error itself is then taken from the reader.
    bool ok = wire::parse_fields(r, "SerExpression", kFieldNames, [&](uint32_t f, WireType wt, wire::Reader& rd) {
        bool good;
        switch (f) {
            case 1: good = rd.read_u32(wt, m.num_variables); break;
            case 2: good = rd.read_sparse_bool_list(wt, m.active_len, m.active_set); break;
            case 3: good = rd.read_double(wt, m.offset); break;
            case 4: good = rd.read_sparse_double_list(wt, m.linear_len, m.linear_ids, m.linear_values); break;
            case 5: good = rd.read_u32(wt, m.quad_size); break;
            case 6: good = rd.read_u32_list(wt, m.quad_neighborhood_indices); break;
            case 7: good = rd.read_u32_list(wt, m.quad_neighborhoods); break;
            case 8: good = rd.read_double_list(wt, m.quad_neighborhoods_values); break;
            case 9: good = rd.read_u32_list(wt, m.quad_neighborhoods_len); break;
            case 10: good = rd.read_u32(wt, m.ho_size); break;
            case 11: good = rd.read_double_list(wt, m.ho_values); break;
            case 12: good = rd.read_u32_list(wt, m.ho_indices); break;
            case 13: good = rd.read_u32_list(wt, m.ho_lens); break;
            default: return 0;
        }
        return good ? 1 : -1;
    });
    if (!ok) return protocol_error(r.error());
    return m;
}

namespace {

// One quadratic term with its row repeated, used when the message's rows have to be regrouped. By
// the time it is stored, row is the smaller id, and a squared variable has row equal to col.
struct QuadTriple {
    VarId row, col;
    double coef;
};

Error term_id_error(uint64_t id, const EnvironmentSlots& slots) {
    return err::decode(ser::variable_out_of_range(id, slots.size));
}

// Quadratic rows of the message: sorted by row, columns sorted, each pair once
// (a later entry replaces an earlier one), stored under (min, max).
Result<QuadraticTerms> quadratic_from_message(const SerExpression& m, const EnvironmentSlots& slots) {
    const uint64_t table_size = slots.size;
    QuadraticTerms q;
    // A row needs both an id and a length, so the shorter list sets the count: three lengths with
    // two row ids give two rows.
    const size_t rows = std::min(m.quad_neighborhoods_len.size(), m.quad_neighborhood_indices.size());
    const auto& cols = m.quad_neighborhoods;
    const auto& vals = m.quad_neighborhoods_values;
    // First pass: fit and range checks, and whether the rows are already canonical.
    size_t k = 0;
    bool canonical = true;
    // Starting at -1 in a signed 64-bit type lets id 0 pass as the first row, and the comparison
    // with a 32-bit id needs no wrapping.
    int64_t prev_row = -1;
    for (size_t j = 0; j < rows; ++j) {
        // The weight grows with the row's length, so one long row counts for as much work as many
        // short ones.
        MV_TRY(poll_interrupt(1 + m.quad_neighborhoods_len[j]));
        const VarId row = m.quad_neighborhood_indices[j];
        const uint32_t len = m.quad_neighborhoods_len[j];
        if (row >= table_size) return err::decode(ser::variable_out_of_range(row, table_size));
        // An empty row also rules out the direct copy, which would store it as a row without
        // entries; the sorted path drops it because it yields no triples.
        if (len == 0 || static_cast<int64_t>(row) <= prev_row) canonical = false;
        prev_row = row;
        int64_t prev_col = -1;
        // k runs on across rows through the shared column and value lists. Because both bounds are
        // tested here for each term, the later passes index the lists without testing again.
        for (uint32_t t = 0; t < len; ++t, ++k) {
            if (k >= cols.size()) return err::decode(ser::index_out_of_range(cols.size(), k));
            if (k >= vals.size()) return err::decode(ser::index_out_of_range(vals.size(), k));
            const VarId col = cols[k];
            if (!slots.holds(col)) return term_id_error(col, slots);
            // Row 3 with columns 3, 5 is canonical. Columns 5, 3 are out of order, 5, 5 repeat a
            // pair, and a column 2 belongs under row 2, so these need the sort.
            if (col < row || static_cast<int64_t>(col) <= prev_col) canonical = false;
            prev_col = col;
        }
    }
    // Rows already in final form are copied straight across, which saves the triples and the sort.
    // The first pass has proved that rows and columns strictly ascend and that no column lies
    // below its row.
    if (canonical) {
        q.unpacked().reserve(rows);
        k = 0;
        for (size_t j = 0; j < rows; ++j) {
            QuadNeighborhood& nb = q.unpacked().emplace_back();
            nb.row = m.quad_neighborhood_indices[j];
            const uint32_t len = m.quad_neighborhoods_len[j];
            nb.entries.reserve(len);
            for (uint32_t t = 0; t < len; ++t, ++k) nb.entries.push_back(QuadEntry{vals[k], cols[k]});
        }
        return q;
    }
    std::vector<QuadTriple> triples;
    // The term count comes from the message, so running out of memory here is reported as an error
    // that names the count instead of leaving the function as an exception.
    try {
        triples.reserve(k);
    } catch (const std::bad_alloc&) {
        return err::allocation_error("a list of " + std::to_string(k) + " quadratic terms",
                                     static_cast<double>(k) * sizeof(QuadTriple));
    }
    k = 0;
    for (size_t j = 0; j < rows; ++j) {
        const VarId row = m.quad_neighborhood_indices[j];
        const uint32_t len = m.quad_neighborhoods_len[j];
        for (uint32_t t = 0; t < len; ++t, ++k)
            triples.push_back(QuadTriple{std::min(row, cols[k]), std::max(row, cols[k]), vals[k]});
    }
    // Stability is what makes a later entry win: equal pairs stay in message order. Row 5, column
    // 2 with 1.0 followed by row 2, column 5 with 4.0 both become (2, 5), and the loop below keeps
    // 4.0.
    std::stable_sort(triples.begin(), triples.end(), [](const QuadTriple& a, const QuadTriple& b) {
        return a.row != b.row ? a.row < b.row : a.col < b.col;
    });
    for (size_t i = 0; i < triples.size(); ++i) {
        const QuadTriple& t = triples[i];
        // the last of equal pairs stands
        if (i + 1 < triples.size() && triples[i + 1].row == t.row && triples[i + 1].col == t.col) continue;
        // The triples are sorted by row, so comparing with the last row built is enough to tell
        // when a new one starts.
        if (q.unpacked().empty() || q.unpacked().back().row != t.row) q.unpacked().emplace_back().row = t.row;
        q.unpacked().back().entries.push_back(QuadEntry{t.coef, t.col});
    }
    return q;
}

// Walks one flat id list, cutting off ho_lens[j] ids for term j; p is the start of the next key.
// Lengths 3 and 4 take ids 0 to 2 and 3 to 6.
Result<HigherOrderTerms> higher_order_from_message(const SerExpression& m, const EnvironmentSlots& slots) {
    HigherOrderTerms h;
    const size_t terms = std::min(m.ho_values.size(), m.ho_lens.size());
    const auto& ids = m.ho_indices;
    uint64_t p = 0;
    std::vector<VarId> key;
    for (size_t j = 0; j < terms; ++j) {
        MV_TRY(poll_interrupt());
        // The sum is formed in 64 bits, and p has already been held to the list's size by the
        // previous round's check, so a large 32-bit length cannot wrap it.
        const uint64_t end = p + m.ho_lens[j];
        if (end > ids.size()) return err::decode(ser::range_end_out_of_range(end, ids.size()));
        // a higher-order key holds three ids or more
        if (end - p < 3) return err::decode("higher-order term with fewer than three variables");
        key.assign(ids.begin() + static_cast<ptrdiff_t>(p), ids.begin() + static_cast<ptrdiff_t>(end));
        for (VarId id : key)
            if (!slots.holds(id)) return term_id_error(id, slots);
        // Sorting gives a set of ids one key whatever order the message has them in. Terms {4,1,2}
        // with 1.0 and then {1,2,4} with 3.0 therefore share an entry, and the later value
        // replaces the earlier one.
        std::sort(key.begin(), key.end());
        h.entry(key) = m.ho_values[j];
        p = end;
    }
    return h;
}

Error inactive_term(VarId id) {
    return err::decode("variable id " + std::to_string(id) + " has a term but is not active");
}

// Runs over the finished expression, after both the active set and the terms are in place. The
// first offending id ends the walk and is the one named in the error.
Result<void> check_terms_active(const Expression& e) {
    for (const auto& l : e.linear.entries)
        if (!e.active.test(l.id)) return inactive_term(l.id);
    if (e.quadratic)
        for (const auto row : e.quadratic->rows())
            for (const auto& q : row.entries) {
                if (!e.active.test(row.row)) return inactive_term(row.row);
                if (!e.active.test(q.col)) return inactive_term(q.col);
            }
    if (e.higher_order)
        for (size_t i = 0; i < e.higher_order->size(); ++i)
            for (VarId id : e.higher_order->key(i))
                if (!e.active.test(id)) return inactive_term(id);
    return {};
}

}  // namespace

// The active set comes first because the closing check needs it. A failure at any step returns the
// error and drops the half-built expression, so callers see a whole result or none.
Result<Expression> expression_from_message(const SerExpression& m, SharedEnvironment env,
                                           const EnvironmentSlots& slots) {
    const uint64_t table_size = slots.size;
    Expression e(std::move(env), m.offset);
    // active set, built in one pass
    std::vector<uint32_t> set_ids;
    set_ids.reserve(m.active_set.size());
    for (uint64_t i : m.active_set) {
        if (i >= table_size) return err::decode(ser::variable_out_of_range(i, table_size));
        set_ids.push_back(static_cast<uint32_t>(i));
    }
    const uint64_t set_bits = set_ids.size();
    // The declared list length goes in along with the ids because trailing inactive positions are
    // not among them: a list of 5 with positions 0 and 2 set has two ids but length 5.
    e.active = ActiveSet::from_sorted(set_ids, m.active_len);
    if (set_bits != m.num_variables)
        return err::decode("num_variables " + std::to_string(m.num_variables) + " does not match the " +
                           std::to_string(set_bits) + " active variables");
    // linear part: every value other than 0.0 (NaN kept), ascending ids
    for (size_t k = 0; k < m.linear_ids.size(); ++k) {
        const uint64_t i = m.linear_ids[k];
        if (!slots.holds(i)) return term_id_error(i, slots);
        e.linear.entries.push_back(LinearEntry{m.linear_values[k], static_cast<VarId>(i)});
        // The ids ascend, so after the loop this holds the greatest one. Writing uses it to decide
        // how far the dense linear list reaches.
        e.linear.largest = static_cast<int64_t>(i);
    }
    if (m.quad_size != 0) {
        e.quadratic = MV_TRY(quadratic_from_message(m, slots));
        // The rows were filled in through unpacked(), so packing waits until the whole quadratic
        // part has been built.
        e.quadratic->pack();
    }
    if (m.ho_size != 0) e.higher_order = MV_TRY(higher_order_from_message(m, slots));
    // Every variable with a term is active: the writer sizes the linear and
    // quadratic parts by the active set and would drop the others.
    MV_TRY(check_terms_active(e));
    return e;
}

EnvironmentSlots EnvironmentSlots::of(const EnvironmentState& st) { return EnvironmentSlots{st.variables.size()}; }

namespace {

// One past the greatest id the message names, 0 if it names none. The active and linear positions
// ascend, so their last element is enough; the other lists have no such order and are scanned. Ids
// in lists that a zero quad_size or ho_size switches off count too, so the bound can exceed what
// the expression uses; the model decoder then takes its slower route.
uint64_t id_bound(const SerExpression& m) {
    uint64_t b = 0;
    if (!m.active_set.empty()) b = m.active_set.back() + 1;
    if (!m.linear_ids.empty()) b = std::max(b, m.linear_ids.back() + 1);
    for (const auto* ids : {&m.quad_neighborhood_indices, &m.quad_neighborhoods, &m.ho_indices})
        for (uint32_t id : *ids) b = std::max<uint64_t>(b, uint64_t{id} + 1);
    return b;
}

}  // namespace

Result<UnboundExpression> decode_expression_unbound(std::span<const uint8_t> bytes) {
    SerExpression m = MV_TRY(read_expression_message(bytes));
    const uint64_t bound = id_bound(m);
    // With this size each 32-bit id in the message passes the slot check. The range check is put
    // off: the caller compares the returned bound with the real slot count later.
    const EnvironmentSlots any{std::numeric_limits<uint64_t>::max()};
    Expression e = MV_TRY(expression_from_message(m, SharedEnvironment(), any));
    return UnboundExpression{std::move(e), bound};
}

// For callers that already hold the slot count, such as the model decoder, which binds its
// objective to an environment it has just built.
Result<Expression> decode_expression_in(std::span<const uint8_t> bytes, SharedEnvironment env,
                                        const EnvironmentSlots& slots) {
    SerExpression m = MV_TRY(read_expression_message(bytes));
    return expression_from_message(m, std::move(env), slots);
}

Result<Expression> decode_expression(std::span<const uint8_t> bytes, SharedEnvironment env) {
    // The read guard is a temporary that ends with this statement. The count is copied out while
    // it is held, and before env is moved into the next call.
    const EnvironmentSlots slots = EnvironmentSlots::of(*env.lock_read());
    return decode_expression_in(bytes, std::move(env), slots);
}

Result<std::string> encode_expression(const Expression& e, bool compress, std::optional<int32_t> level, ImageRoom* into) {
    return encode_enveloped(ExpressionMessage(e), compress, level, 0, into);
}

namespace {

// Expression messages read from zstd frames through a window: each field as
// it comes, and a long dense list a piece at a time, so that its runs of
// zeros are never held. Whatever does not read the simple way (a list of
// multi-byte varints or of a length that is not a whole number of doubles, a
// damaged field, a broken stream) leaves the outcome to the plain path; a
// pending interruption is passed up.

constexpr size_t kDensePiece = size_t{1} << 20;

// The n bytes of a packed dense list at the stream's position, its zeros
// skipped a word at a time; false when it does not read the simple way.
Result<bool> read_dense_streamed(PayloadStream& s, uint64_t n, bool doubles, uint64_t& len, std::vector<uint64_t>& ids,
                                 std::vector<double>& values) {
    // A list of doubles must be a multiple of 8 bytes long, so this is settled before any of it is
    // consumed.
    if (doubles && n % 8) return false;
    while (n) {
        MV_TRY(s.fill(static_cast<size_t>(std::min<uint64_t>(n, kDensePiece))));
        // The window may hold bytes of the next field beyond n, or fewer than were asked for, so
        // the smaller count is used. With 20 bytes available and 24 left, rounding down takes 16
        // and leaves 4 for the next round; if the stream ends there, k becomes 0 and the read
        // fails.
        size_t k = static_cast<size_t>(std::min<uint64_t>(s.avail(), n));
        if (doubles) k -= k % 8;
        if (k == 0) return false;
        const uint8_t* p = s.data();
        const uint8_t* end = p + k;
        if (doubles) {
            while (p < end) {
                wire::skip_zero_quads(p, end, len);
                if (p >= end) break;
                double d;
                // The bytes are copied because a packed list may start at any address, and reading
                // a double through the pointer would need alignment.
                std::memcpy(&d, p, 8);
                p += 8;
                // The test is still needed after the skip: -0.0 equals 0.0 but is not made of zero
                // bits, so it arrives here and is left out. NaN differs from 0.0 and is kept.
                if (d != 0.0) {
                    ids.push_back(len);
                    values.push_back(d);
                }
                ++len;
            }
        } else {
            while (p < end) {
                wire::skip_zero_octets(p, end, len);
                if (p >= end) break;
                // A set top bit means the varint goes on in the next byte, so one byte would no
                // longer be one list element. What was collected so far is discarded by the
                // caller.
                if (*p >= 0x80) return false;
                if (*p) ids.push_back(len);
                ++p;
                ++len;
            }
        }
        // Consuming comes after the whole piece has been decoded, since p points into the stream's
        // window until then.
        s.consume(k);
        n -= k;
    }
    return true;
}

// The fields of read_expression_message; false when the stream does not read.
Result<bool> read_expression_streamed(PayloadStream& s, SerExpression& m) {
    // Stands in for the values argument when the active list is read, which records positions
    // alone.
    std::vector<double> unused;
    for (;;) {
        // Sixteen bytes leave room for a field key and a length varint of up to 10 bytes. An empty
        // window after filling means the message ended cleanly between two fields.
        MV_TRY(s.fill(16));
        if (s.avail() == 0) return true;
        {
            // a long dense list: read in pieces
            wire::Reader peek({s.data(), s.avail()});
            uint32_t f;
            WireType wt;
            uint64_t n;
            // The peek reader works on the window without moving the stream, so a field that does
            // not match is read again from its key below. A list no longer than one piece takes
            // that ordinary route as well.
            if (peek.key(f, wt) && (f == 2 || f == 4) && wt == WireType::LengthDelimited && peek.varint(n) &&
                n > kDensePiece) {
                // Drops just the header that was peeked at. For an active list of 2097152 bytes
                // that is one key byte and a four-byte length, leaving the stream at the first
                // list element.
                s.consume(s.avail() - peek.remaining());
                const bool ok = f == 2 ? MV_TRY(read_dense_streamed(s, n, false, m.active_len, m.active_set, unused))
                                       : MV_TRY(read_dense_streamed(s, n, true, m.linear_len, m.linear_ids,
                                                                    m.linear_values));
                if (!ok) return false;
                continue;
            }
        }
        // A callback that returns 0 leaves m as it found it: scalars go through a local and lists
        // are cut back to their old size. Without that, another attempt at the same field would
        // add its values twice.
        const int got = MV_TRY(read_field(s, kStreamEnd, [&](wire::Reader& r) -> int {
            uint32_t f;
            WireType wt;
            if (!r.key(f, wt)) return 0;
            auto u32 = [&](uint32_t& out) {
                uint32_t v;
                if (!r.read_u32(wt, v)) return 0;
                out = v;
                return 1;
            };
            auto list = [&](std::vector<uint32_t>& out) {
                const size_t n0 = out.size();
                if (r.read_u32_list(wt, out)) return 1;
                out.resize(n0);
                return 0;
            };
            auto doubles = [&](std::vector<double>& out) {
                const size_t n0 = out.size();
                if (r.read_double_list(wt, out)) return 1;
                out.resize(n0);
                return 0;
            };
            switch (f) {
                case 1: return u32(m.num_variables);
                case 2: {
                    // The length and the positions describe the same list, so both are saved and
                    // put back together.
                    const uint64_t len0 = m.active_len;
                    const size_t n0 = m.active_set.size();
                    if (r.read_sparse_bool_list(wt, m.active_len, m.active_set)) return 1;
                    m.active_len = len0;
                    m.active_set.resize(n0);
                    return 0;
                }
                case 3: {
                    double d;
                    if (!r.read_double(wt, d)) return 0;
                    m.offset = d;
                    return 1;
                }
                case 4: {
                    const uint64_t len0 = m.linear_len;
                    const size_t n0 = m.linear_ids.size();
                    if (r.read_sparse_double_list(wt, m.linear_len, m.linear_ids, m.linear_values)) return 1;
                    m.linear_len = len0;
                    m.linear_ids.resize(n0);
                    m.linear_values.resize(n0);
                    return 0;
                }
                case 5: return u32(m.quad_size);
                case 6: return list(m.quad_neighborhood_indices);
                case 7: return list(m.quad_neighborhoods);
                case 8: return doubles(m.quad_neighborhoods_values);
                case 9: return list(m.quad_neighborhoods_len);
                case 10: return u32(m.ho_size);
                case 11: return doubles(m.ho_values);
                case 12: return list(m.ho_indices);
                case 13: return list(m.ho_lens);
                default: return r.skip(f, wt) ? 1 : 0;
            }
        }));
        // Failure leaves earlier fields in m, so the caller must throw the message away rather
        // than use part of it.
        if (got <= 0) return false;
    }
}

// The message of zstd frames read as a stream, or nullopt for the plain path.
Result<std::optional<SerExpression>> expression_message_streamed(std::span<const uint8_t> frames) {
    std::optional<PayloadStream> s = PayloadStream::frames(frames);
    if (!s) return std::optional<SerExpression>();
    std::optional<SerExpression> m(std::in_place);
    try {
        auto read = read_expression_streamed(*s, *m);
        if (!read) {
            // An error with py set is a pending interruption and must reach the caller. Other
            // errors are dropped, because the plain path decodes the same bytes again and reports
            // its own.
            if (read.error().py) return std::move(read.error());
            return std::optional<SerExpression>();
        }
        if (!read.value()) return std::optional<SerExpression>();
    } catch (const std::bad_alloc&) {
        return std::optional<SerExpression>();  // the plain path says what it cannot allocate
    }
    return std::move(m);
}

}  // namespace

Result<Expression> decode_expression_bytes(std::span<const uint8_t> data, SharedEnvironment env) {
    {
        // The inner scope ends before the plain path starts, so a failed streamed attempt has
        // given back its memory before the payload is unwrapped whole.
        VersionedData v = MV_TRY(decode_versioned_envelope(data));
        const CompressedFields c = read_compressed_envelope(v.data);
        // (a payload held whole is read in place by the plain path)
        if (c.compressed) {
            std::optional<SerExpression> m = MV_TRY(expression_message_streamed(c.data));
            if (m) {
                const EnvironmentSlots slots = EnvironmentSlots::of(*env.lock_read());
                // Once the message has been read, conversion errors are final and are not retried.
                // env is moved on this returning path alone, so it is still intact for the plain
                // path below.
                return expression_from_message(*m, std::move(env), slots);
            }
        }
    }
    // Starts again from the original input and takes nothing over from the streamed attempt.
    Unwrapped u = MV_TRY(unwrap_envelopes_as_streamed(data));
    return decode_expression(u.payload.bytes(), std::move(env));
}

}  // namespace mv
