#include "serialization/versions/v0/constraint.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

#include "serialization/versionizable.hpp"
#include "utils/errors.hpp"
#include "utils/interrupt.hpp"
#include "utils/panic.hpp"

namespace mv {

using wire::WireType;

namespace {

constexpr std::string_view kFieldNames[] = {"", "lhsides", "rhsides", "comparators", "names"};

}  // namespace

uint32_t comparator_code(Comparator c) {
    switch (c) {
        case Comparator::Le: return 0;
        case Comparator::Eq: return 1;
        case Comparator::Ge: return 2;
    }
    panic("invalid comparator");
}

std::optional<Comparator> comparator_from_code(uint32_t code) {
    switch (code) {
        case 0: return Comparator::Le;
        case 1: return Comparator::Eq;
        case 2: return Comparator::Ge;
        default: return std::nullopt;
    }
}

ConstraintsMessage::ConstraintsMessage(const ConstraintCollection& cs, bool sorted_higher_order)
    : cs_(&cs), sorted_(sorted_higher_order) {
    using namespace wire;
    // each left side's message is made again as it is written: nothing is held per row
    size_t size = 0;
    for (const auto& [key, c] : cs.entries())
        size += element_size(1, ExpressionMessage(c.lhs, sorted_higher_order).size()) + element_size(4, c.name.size());
    // comparator codes are single bytes
    size += delimited_field_size(2, cs.size() * 8) + delimited_field_size(3, cs.size());
    size_ = size;
}

template <class W>
void ConstraintsMessage::write(W& w) const {
    const auto& entries = cs_->entries();
    for (const auto& entry : entries) {
        const ExpressionMessage lhs(entry.second.lhs, sorted_);
        w.delimited_header(1, lhs.size());
        lhs.write(w);
    }
    if (entries.empty()) return;
    w.delimited_header(2, entries.size() * 8);
    for (const auto& entry : entries) w.fixed64(entry.second.rhs);
    w.delimited_header(3, entries.size());
    for (const auto& entry : entries) w.varint(comparator_code(entry.second.comparator));
    for (const auto& entry : entries) w.element(4, entry.second.name);
}

template void ConstraintsMessage::write(wire::Writer&) const;
template void ConstraintsMessage::write(wire::StreamWriter&) const;

Result<SerConstraints> read_constraints_message(std::span<const uint8_t> bytes) {
    SerConstraints m;
    wire::Reader r(bytes);
    bool ok = wire::parse_fields(r, "SerConstraints", kFieldNames, [&](uint32_t f, WireType wt, wire::Reader& rd) {
        bool good;
        switch (f) {
            case 1: good = rd.read_bytes_list(wt, m.lhsides); break;
            case 2: good = rd.read_double_list(wt, m.rhsides); break;
            case 3: good = rd.read_u32_list(wt, m.comparators); break;
            case 4: good = rd.read_string_list(wt, m.names); break;
            default: return 0;
        }
        return good ? 1 : -1;
    });
    if (!ok) return protocol_error(r.error());
    return m;
}

Result<ConstraintCollection> constraints_from_message(const SerConstraints& m, const SharedEnvironment& env,
                                                      const EnvironmentSlots& slots) {
    const size_t n = std::min({m.lhsides.size(), m.rhsides.size(), m.comparators.size(), m.names.size()});
    std::vector<Constraint> list;
    try {
        list.reserve(n);
    } catch (const std::bad_alloc&) {
        return err::allocation_error("a list of " + std::to_string(n) + " constraints",
                                     static_cast<double>(n) * sizeof(Constraint));
    }
    for (size_t i = 0; i < n; ++i) {
        MV_TRY(poll_interrupt());
        Expression lhs = MV_TRY(decode_expression_in(m.lhsides[i], env, slots));
        const uint32_t code = m.comparators[i];
        auto cmp = comparator_from_code(code);
        if (!cmp) return err::decode("undefined comparator '" + std::to_string(code) + "'");
        std::optional<std::string> name;
        if (m.names[i] != UNNAMED_CONSTRAINT_NAME) name = m.names[i];
        if (auto reason = check_constraint_name(name ? std::optional<std::string_view>(*name) : std::nullopt))
            return err::decode(std::move(*reason));
        list.push_back(new_constraint(std::move(lhs), *cmp, std::move(name), m.rhsides[i]).unwrap());
    }
    return constraint_collection_of_rows(std::move(list));
}

Result<ConstraintCollection> decode_constraints_in(std::span<const uint8_t> bytes, const SharedEnvironment& env,
                                                   const EnvironmentSlots& slots) {
    SerConstraints m = MV_TRY(read_constraints_message(bytes));
    return constraints_from_message(m, env, slots);
}

Result<ConstraintCollection> decode_constraints(std::span<const uint8_t> bytes, const SharedEnvironment& env) {
    const EnvironmentSlots slots = EnvironmentSlots::of(*env.lock_read());
    return decode_constraints_in(bytes, env, slots);
}

namespace {

// Bytes each row takes beyond its left side at the least: its right side,
// comparator code and name.
constexpr uint64_t kRowTail = 11;

// The row at index i (at most one past the last), made when new. The room
// grows geometrically, never past kRowGrowth times the rows there are. With
// left (the bytes left in the message; 0 when unknown) it aims at the rows
// that many bytes hold at the left sides' size so far, through rooms of that
// aim over a power of kRowGrowth: the last growth then moves a small part of
// the rows, and the room it frees is small. Otherwise the room doubles.
constexpr size_t kRowGrowth = 8;

Constraint& row_at(StreamedConstraints& p, size_t i, uint64_t left) {
    std::vector<Constraint>& rows = p.rows;
    if (i < rows.size()) return rows[i];
    const size_t n = rows.size();
    if (n == rows.capacity()) {
        size_t cap = std::max<size_t>(2 * n, 8);
        if (n >= 8 && left && p.lhs) {
            const double per_row = static_cast<double>(p.lhs_bytes) / static_cast<double>(p.lhs) + kRowTail;
            double aim = static_cast<double>(p.lhs) + static_cast<double>(left) / per_row;
            aim += aim / 64 + 8;  // room for rows a little smaller than so far
            const double top = static_cast<double>(kRowGrowth * n);
            if (aim > static_cast<double>(n)) {
                while (aim > top) aim /= kRowGrowth;
                cap = std::max(n + 1, static_cast<size_t>(aim));
            }
        }
        rows.reserve(cap);
    }
    return rows.emplace_back();
}

}  // namespace

Result<bool> read_constraints_streamed(PayloadStream& s, uint64_t end, StreamedConstraints& p,
                                       std::optional<Error>& stop) {
    p = StreamedConstraints();
    uint64_t top = 0;  // the largest bound so far
    while (s.pos() < end) {
        MV_TRY(poll_interrupt());
        MV_TRY(s.fill(1));
        if (s.avail() == 0) return end == kStreamEnd;  // a message that runs to the stream's end
        const uint64_t at = s.pos();
        const uint64_t left = end == kStreamEnd ? 0 : end - at;
        const size_t nr = p.rhs.size(), nc = p.comparators.size();
        bool lhs = false;
        const int got = MV_TRY(read_field(s, end, [&](wire::Reader& r) -> int {
            uint32_t f;
            WireType wt;
            if (!r.key(f, wt)) return 0;
            std::span<const uint8_t> body;
            switch (f) {
                case 1: {
                    if (!r.read_bytes(wt, body)) return 0;
                    auto u = decode_expression_unbound(body);
                    if (!u) {
                        stop = std::move(u.error());
                        return -1;
                    }
                    // stored form now, while the decoding's scratch is the last thing freed,
                    // so the collection does not build the row again
                    fit_stored(u.value().e);
                    row_at(p, p.lhs, left).lhs = std::move(u.value().e);
                    if (u.value().bound > top) {
                        top = u.value().bound;
                        p.bounds.emplace_back(p.lhs, top);
                    }
                    ++p.lhs;
                    lhs = true;
                    return 1;
                }
                case 2:
                    if (r.read_double_list(wt, p.rhs)) return 1;
                    p.rhs.resize(nr);
                    return 0;
                case 3:
                    if (r.read_u32_list(wt, p.comparators)) return 1;
                    p.comparators.resize(nc);
                    return 0;
                case 4: {
                    if (!r.read_bytes(wt, body) || !wire::valid_utf8(body.data(), body.size())) return 0;
                    const std::string_view name(reinterpret_cast<const char*>(body.data()), body.size());
                    row_at(p, p.names, left).name = name;
                    if (!p.bad_name && name != UNNAMED_CONSTRAINT_NAME)
                        if (auto reason = check_constraint_name(name)) p.bad_name.emplace(p.names, std::move(*reason));
                    ++p.names;
                    return 1;
                }
                default: return r.skip(f, wt) ? 1 : 0;
            }
        }));
        if (got <= 0) return false;
        if (lhs) p.lhs_bytes += s.pos() - at;
    }
    return true;
}

Result<std::optional<ConstraintCollection>> collection_from_streamed(StreamedConstraints& p,
                                                                     const SharedEnvironment& env,
                                                                     const EnvironmentSlots& slots) {
    using Out = std::optional<ConstraintCollection>;
    const size_t n = std::min({p.lhs, p.rhs.size(), p.comparators.size(), p.names});
    // The plain path checks row by row: a left side past the slots, then the
    // comparator, then the name. The first row that fails one decides.
    size_t first = n;
    for (const auto& [row, bound] : p.bounds) {
        if (bound <= slots.size) continue;
        first = std::min(first, row);
        break;
    }
    const bool past_slots = first < n;
    std::optional<uint32_t> bad_code;
    for (size_t i = 0; i < first; ++i) {
        if (comparator_from_code(p.comparators[i])) continue;
        bad_code = p.comparators[i];
        first = i;
        break;
    }
    if (p.bad_name && p.bad_name->first < first) return err::decode(std::move(p.bad_name->second));
    if (bad_code) return err::decode("undefined comparator '" + std::to_string(*bad_code) + "'");
    if (past_slots) return Out();
    // each row becomes its constraint where it stands, and the rows the collection
    std::vector<Constraint> rows = std::move(p.rows);
    rows.erase(rows.begin() + static_cast<ptrdiff_t>(n), rows.end());
    try {
        for (size_t i = 0; i < n; ++i) {
            Constraint& row = rows[i];
            Expression lhs = std::move(row.lhs);
            lhs.env = env;
            std::optional<std::string> name;
            if (row.name != UNNAMED_CONSTRAINT_NAME) name.emplace(row.name.view());
            row = new_constraint(std::move(lhs), *comparator_from_code(p.comparators[i]), std::move(name), p.rhs[i])
                      .unwrap();
        }
        return Out(constraint_collection_of_rows(std::move(rows)));
    } catch (const std::bad_alloc&) {
        return err::allocation_error("a list of " + std::to_string(n) + " constraints",
                                     static_cast<double>(n) * sizeof(Constraint));
    }
}

namespace {

// The collection of a payload read as a stream, or nullopt when the plain
// path is to decode the input from the start (nothing is drawn from env
// before the whole payload has been read). A pending interruption is passed
// up.
Result<std::optional<ConstraintCollection>> decode_constraints_streamed(PayloadStream& s,
                                                                        const SharedEnvironment& env) {
    using Out = std::optional<ConstraintCollection>;
    StreamedConstraints p;
    std::optional<Error> stop;
    try {
        auto read = read_constraints_streamed(s, kStreamEnd, p, stop);
        if (!read) {
            if (read.error().py) return std::move(read.error());
            return Out();
        }
        if (!read.value()) {
            if (stop && stop->py) return std::move(*stop);
            return Out();
        }
    } catch (const std::bad_alloc&) {
        return Out();  // the plain path says what it cannot allocate
    }
    s.release();
    const EnvironmentSlots slots = EnvironmentSlots::of(*env.lock_read());
    return collection_from_streamed(p, env, slots);
}

}  // namespace

Result<std::string> encode_constraint_collection(const ConstraintCollection& cs, bool compress,
                                                 std::optional<int32_t> level, ImageRoom* into) {
    return encode_enveloped(ConstraintsMessage(cs), compress, level, 0, into);
}

Result<ConstraintCollection> decode_constraint_collection_bytes(std::span<const uint8_t> data,
                                                                const SharedEnvironment& env) {
    {
        VersionedData v = MV_TRY(decode_versioned_envelope(data));
        const CompressedFields c = read_compressed_envelope(v.data);
        std::optional<ConstraintCollection> cs;
        if (!c.compressed) {
            PayloadStream s(c.data);
            cs = MV_TRY(decode_constraints_streamed(s, env));
        } else if (std::optional<PayloadStream> s = PayloadStream::frames(c.data)) {
            cs = MV_TRY(decode_constraints_streamed(*s, env));
        }
        if (cs) return std::move(*cs);
    }
    Unwrapped u = MV_TRY(unwrap_envelopes_as_streamed(data));
    return decode_constraints(u.payload.bytes(), env);
}

Result<void> check_constraints_environment(const ConstraintCollection& cs, const SharedEnvironment& env) {
    for (const auto& entry : cs.entries())
        if (!same_env_id(entry.second.lhs.env, env)) return err::variables_from_different_envs();
    return {};
}

Result<std::optional<SharedEnvironment>> constraints_environment(const ConstraintCollection& cs) {
    if (cs.empty()) return std::optional<SharedEnvironment>();
    const SharedEnvironment& env = cs.entries().front().second.lhs.env;
    MV_TRY(check_constraints_environment(cs, env));
    return std::optional<SharedEnvironment>(env);
}

}  // namespace mv
