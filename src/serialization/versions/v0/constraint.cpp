#include "serialization/versions/v0/constraint.hpp"

#include <algorithm>
#include <limits>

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

ConstraintsMessage::ConstraintsMessage(const ConstraintCollection& cs, bool sorted_higher_order) : cs_(&cs) {
    using namespace wire;
    lhs_.reserve(cs.size());
    size_t size = 0;
    for (const auto& [key, c] : cs.entries()) {
        lhs_.emplace_back(c.lhs, sorted_higher_order);
        size += element_size(1, lhs_.back().size()) + element_size(4, c.name.size());
    }
    // comparator codes are single bytes
    size += delimited_field_size(2, cs.size() * 8) + delimited_field_size(3, cs.size());
    size_ = size;
}

template <class W>
void ConstraintsMessage::write(W& w) const {
    const auto& entries = cs_->entries();
    for (const auto& lhs : lhs_) {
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
    return constraint_collection_from_list(std::move(list));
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

Result<bool> read_constraints_streamed(PayloadStream& s, uint64_t end, StreamedConstraints& p,
                                       std::optional<Error>& stop) {
    p.lhs.clear();
    p.rhs.clear();
    p.comparators.clear();
    p.names.clear();
    while (s.pos() < end) {
        MV_TRY(poll_interrupt());
        MV_TRY(s.fill(1));
        if (s.avail() == 0) return end == kStreamEnd;  // a message that runs to the stream's end
        const size_t nr = p.rhs.size(), nc = p.comparators.size();
        const int got = MV_TRY(read_field(s, end, [&](wire::Reader& r) -> int {
            uint32_t f;
            WireType wt;
            if (!r.key(f, wt)) return 0;
            switch (f) {
                case 1: {
                    std::span<const uint8_t> body;
                    if (!r.read_bytes(wt, body)) return 0;
                    auto u = decode_expression_unbound(body);
                    if (!u) {
                        stop = std::move(u.error());
                        return -1;
                    }
                    p.lhs.push_back(std::move(u.value()));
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
                case 4: return r.read_string_list(wt, p.names) ? 1 : 0;
                default: return r.skip(f, wt) ? 1 : 0;
            }
        }));
        if (got <= 0) return false;
    }
    return true;
}

Result<std::optional<ConstraintCollection>> collection_from_streamed(StreamedConstraints& p,
                                                                     const SharedEnvironment& env,
                                                                     const EnvironmentSlots& slots) {
    const size_t n = std::min({p.lhs.size(), p.rhs.size(), p.comparators.size(), p.names.size()});
    for (size_t i = 0; i < n; ++i) {
        if (p.lhs[i].bound > slots.size) return std::optional<ConstraintCollection>();
        const uint32_t code = p.comparators[i];
        if (!comparator_from_code(code)) return err::decode("undefined comparator '" + std::to_string(code) + "'");
        if (p.names[i] != UNNAMED_CONSTRAINT_NAME)
            if (auto reason = check_constraint_name(std::string_view(p.names[i]))) return err::decode(std::move(*reason));
    }
    // each left side goes into its constraint and on into the collection: no list of them all
    auto take = [&](size_t i) {
        Expression lhs = std::move(p.lhs.front().e);
        p.lhs.pop_front();
        lhs.env = env;
        std::optional<std::string> name;
        if (p.names[i] != UNNAMED_CONSTRAINT_NAME) name = std::move(p.names[i]);
        return new_constraint(std::move(lhs), *comparator_from_code(p.comparators[i]), std::move(name), p.rhs[i])
            .unwrap();
    };
    std::optional<ConstraintCollection> cs;
    try {
        cs = constraint_collection_from(n, take);
    } catch (const std::bad_alloc&) {
        return err::allocation_error("a list of " + std::to_string(n) + " constraints",
                                     static_cast<double>(n) * sizeof(Constraint));
    }
    p.lhs.clear();
    return cs;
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
    Unwrapped u = MV_TRY(unwrap_envelopes(data));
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
