#include "serialization/versions/v0/environment.hpp"

#include "serialization/utils.hpp"
#include "serialization/versionizable.hpp"
#include "utils/errors.hpp"
#include "utils/interrupt.hpp"
#include "utils/panic.hpp"

namespace mv {

using wire::WireType;

namespace {

constexpr std::string_view kFieldNames[] = {"",
                                            "",
                                            "varcount",
                                            "binary",
                                            "spin",
                                            "integer",
                                            "real",
                                            "binary_names",
                                            "spin_names",
                                            "integer_names",
                                            "real_names",
                                            "integer_bounds_bounded_lower",
                                            "integer_bounds_bounded_upper",
                                            "integer_bounds_lower",
                                            "integer_bounds_upper",
                                            "real_bounds_bounded_lower",
                                            "real_bounds_bounded_upper",
                                            "real_bounds_lower",
                                            "real_bounds_upper",
                                            "variables_len",
                                            "ghosts"};

template <class T>
std::span<const T> sp(const std::vector<T>& v) {
    return {v.data(), v.size()};
}

// Type lists in field order: Binary, Spin, Integer, Real.
int type_index(Vtype t) {
    switch (t) {
        case Vtype::Binary: return 0;
        case Vtype::Spin: return 1;
        case Vtype::Integer: return 2;
        case Vtype::Real: return 3;
        case Vtype::Ghost: return -1;
    }
    return -1;
}

// First of the four bound fields of Integer (11) and Real (15).
constexpr uint32_t bound_field_base(int t) { return t == 2 ? 11 : 15; }

}  // namespace

// ---------------------------------------------------------------------------
// SerEnvironment, field by field

size_t SerEnvironment::size() const {
    using namespace wire;
    return uint_field_size(2, varcount) + delimited_field_size(3, varints_len(sp(binary))) +
           delimited_field_size(4, varints_len(sp(spin))) + delimited_field_size(5, varints_len(sp(integer))) +
           delimited_field_size(6, varints_len(sp(real))) + elements_size(7, binary_names) +
           elements_size(8, spin_names) + elements_size(9, integer_names) + elements_size(10, real_names) +
           delimited_field_size(11, integer_bounds_bounded_lower.size()) +
           delimited_field_size(12, integer_bounds_bounded_upper.size()) +
           delimited_field_size(13, integer_bounds_lower.size() * 8) +
           delimited_field_size(14, integer_bounds_upper.size() * 8) +
           delimited_field_size(15, real_bounds_bounded_lower.size()) +
           delimited_field_size(16, real_bounds_bounded_upper.size()) +
           delimited_field_size(17, real_bounds_lower.size() * 8) +
           delimited_field_size(18, real_bounds_upper.size() * 8) + uint_field_size(19, variables_len) +
           delimited_field_size(20, varints_len(sp(ghosts)));
}

void SerEnvironment::write(wire::Writer& w) const {
    w.uint_field(2, varcount);
    w.packed_varints(3, sp(binary));
    w.packed_varints(4, sp(spin));
    w.packed_varints(5, sp(integer));
    w.packed_varints(6, sp(real));
    w.elements(7, binary_names);
    w.elements(8, spin_names);
    w.elements(9, integer_names);
    w.elements(10, real_names);
    w.packed_varints(11, sp(integer_bounds_bounded_lower));
    w.packed_varints(12, sp(integer_bounds_bounded_upper));
    w.packed_doubles(13, sp(integer_bounds_lower));
    w.packed_doubles(14, sp(integer_bounds_upper));
    w.packed_varints(15, sp(real_bounds_bounded_lower));
    w.packed_varints(16, sp(real_bounds_bounded_upper));
    w.packed_doubles(17, sp(real_bounds_lower));
    w.packed_doubles(18, sp(real_bounds_upper));
    w.uint_field(19, variables_len);
    w.packed_varints(20, sp(ghosts));
}

// ---------------------------------------------------------------------------
// Writing from the state

EnvironmentMessage::EnvironmentMessage(const EnvironmentState& st, bool for_hash) : st_(&st), for_hash_(for_hash) {
    using namespace wire;
    const auto& recs = st.variables;
    for (size_t i = 0; i < recs.size(); ++i) {
        const uint32_t slot = checked_u32(i);
        const int t = type_index(recs[i].vtype);
        if (t < 0) {
            ghosts_len_ += varint_size(slot);
            continue;
        }
        PerType& p = t_[t];
        ++p.count;
        p.ids_len += varint_size(slot);
        p.names_size += element_size(7 + t, recs[i].name.size());
        p.lower_values += recs[i].bounds.lower.has_value();
        p.upper_values += recs[i].bounds.upper.has_value();
    }
    size_t size = uint_field_size(2, st.varcount);
    for (int t = 0; t < 4; ++t) size += delimited_field_size(3 + t, t_[t].ids_len);
    for (int t = 0; t < 4; ++t) size += t_[t].names_size;
    for (int t = 2; t < 4; ++t) {
        const uint32_t f = bound_field_base(t);
        size += delimited_field_size(f, t_[t].count) + delimited_field_size(f + 1, t_[t].count) +
                delimited_field_size(f + 2, t_[t].lower_values * 8) + delimited_field_size(f + 3, t_[t].upper_values * 8);
    }
    if (!for_hash) size += uint_field_size(19, recs.size()) + delimited_field_size(20, ghosts_len_);
    size_ = size;
}

void EnvironmentMessage::write(wire::Writer& w) const {
    const auto& recs = st_->variables;
    w.uint_field(2, st_->varcount);
    for (int t = 0; t < 4; ++t) {
        if (!t_[t].ids_len) continue;
        w.delimited_header(3 + t, t_[t].ids_len);
        for (size_t i = 0; i < recs.size(); ++i)
            if (type_index(recs[i].vtype) == t) w.varint(i);
    }
    for (int t = 0; t < 4; ++t)
        for (const auto& rec : recs)
            if (type_index(rec.vtype) == t) w.element(7 + t, rec.name);
    for (int t = 2; t < 4; ++t) {
        const PerType& p = t_[t];
        const uint32_t f = bound_field_base(t);
        if (p.count) {
            w.delimited_header(f, p.count);
            for (const auto& rec : recs)
                if (type_index(rec.vtype) == t) w.varint(rec.bounds.lower.has_value() ? 1 : 0);
            w.delimited_header(f + 1, p.count);
            for (const auto& rec : recs)
                if (type_index(rec.vtype) == t) w.varint(rec.bounds.upper.has_value() ? 1 : 0);
        }
        if (p.lower_values) {
            w.delimited_header(f + 2, p.lower_values * 8);
            for (const auto& rec : recs)
                if (type_index(rec.vtype) == t && rec.bounds.lower.has_value()) w.fixed64(rec.bounds.lower.get());
        }
        if (p.upper_values) {
            w.delimited_header(f + 3, p.upper_values * 8);
            for (const auto& rec : recs)
                if (type_index(rec.vtype) == t && rec.bounds.upper.has_value()) w.fixed64(rec.bounds.upper.get());
        }
    }
    if (for_hash_) return;
    w.uint_field(19, recs.size());
    if (ghosts_len_) {
        w.delimited_header(20, ghosts_len_);
        for (size_t i = 0; i < recs.size(); ++i)
            if (recs[i].vtype == Vtype::Ghost) w.varint(i);
    }
}

SerEnvironment environment_to_message(const EnvironmentState& st) {
    SerEnvironment m;
    std::vector<uint32_t>* ids[4] = {&m.binary, &m.spin, &m.integer, &m.real};
    std::vector<std::string>* names[4] = {&m.binary_names, &m.spin_names, &m.integer_names, &m.real_names};
    for (size_t i = 0; i < st.variables.size(); ++i) {
        const VariableRecord& rec = st.variables[i];
        const uint32_t slot = checked_u32(i);
        const int t = type_index(rec.vtype);
        if (t < 0) {
            m.ghosts.push_back(slot);
            continue;
        }
        ids[t]->push_back(slot);
        names[t]->push_back(rec.name);
        if (t < 2) continue;
        auto& bl = t == 2 ? m.integer_bounds_bounded_lower : m.real_bounds_bounded_lower;
        auto& bu = t == 2 ? m.integer_bounds_bounded_upper : m.real_bounds_bounded_upper;
        auto& vl = t == 2 ? m.integer_bounds_lower : m.real_bounds_lower;
        auto& vu = t == 2 ? m.integer_bounds_upper : m.real_bounds_upper;
        bl.push_back(rec.bounds.lower.has_value());
        bu.push_back(rec.bounds.upper.has_value());
        if (rec.bounds.lower.has_value()) vl.push_back(rec.bounds.lower.get());
        if (rec.bounds.upper.has_value()) vu.push_back(rec.bounds.upper.get());
    }
    m.varcount = st.varcount;
    m.variables_len = st.variables.size();
    return m;
}

std::string encode_environment_message(const EnvironmentState& st) { return write_message(EnvironmentMessage(st)); }

// ---------------------------------------------------------------------------
// Reading

Result<SerEnvironment> read_environment_message(std::span<const uint8_t> bytes) {
    SerEnvironment m;
    wire::Reader r(bytes);
    bool ok = wire::parse_fields(r, "SerEnvironment", kFieldNames, [&](uint32_t f, WireType wt, wire::Reader& rd) {
        bool good;
        switch (f) {
            case 2: good = rd.read_u32(wt, m.varcount); break;
            case 3: good = rd.read_u32_list(wt, m.binary); break;
            case 4: good = rd.read_u32_list(wt, m.spin); break;
            case 5: good = rd.read_u32_list(wt, m.integer); break;
            case 6: good = rd.read_u32_list(wt, m.real); break;
            case 7: good = rd.read_string_list(wt, m.binary_names); break;
            case 8: good = rd.read_string_list(wt, m.spin_names); break;
            case 9: good = rd.read_string_list(wt, m.integer_names); break;
            case 10: good = rd.read_string_list(wt, m.real_names); break;
            case 11: good = rd.read_bool_list(wt, m.integer_bounds_bounded_lower); break;
            case 12: good = rd.read_bool_list(wt, m.integer_bounds_bounded_upper); break;
            case 13: good = rd.read_double_list(wt, m.integer_bounds_lower); break;
            case 14: good = rd.read_double_list(wt, m.integer_bounds_upper); break;
            case 15: good = rd.read_bool_list(wt, m.real_bounds_bounded_lower); break;
            case 16: good = rd.read_bool_list(wt, m.real_bounds_bounded_upper); break;
            case 17: good = rd.read_double_list(wt, m.real_bounds_lower); break;
            case 18: good = rd.read_double_list(wt, m.real_bounds_upper); break;
            case 19: good = rd.read_u64(wt, m.variables_len); break;
            case 20: good = rd.read_u32_list(wt, m.ghosts); break;
            default: return 0;
        }
        return good ? 1 : -1;
    });
    if (!ok) return protocol_error(r.error());
    return m;
}

namespace {

// One listed slot: its type (-1 ghost), the position in its list and its bounds.
struct Listed {
    uint32_t slot;
    int type;
    uint32_t pos;
    Bounds bounds;
};

// The side's bound: a value from the next unused entry of values when flagged.
Result<Bound> next_bound(const std::vector<uint8_t>& flags, const std::vector<double>& values, size_t j, size_t& next) {
    if (j >= flags.size()) return err::decode(ser::index_out_of_range(flags.size(), j));
    if (!flags[j]) return Bound::none();
    if (next >= values.size()) return err::decode(ser::index_out_of_range(values.size(), next));
    return Bound::of(values[next++]);
}

}  // namespace

Result<EnvironmentState> environment_from_message(const SerEnvironment& m) {
    const uint64_t id = next_environment_id();
    const uint64_t slots = m.variables_len ? m.variables_len : m.varcount;
    const std::vector<uint32_t>* ids[4] = {&m.binary, &m.spin, &m.integer, &m.real};
    const std::vector<std::string>* names[4] = {&m.binary_names, &m.spin_names, &m.integer_names, &m.real_names};

    std::vector<Listed> listed;
    listed.reserve(m.ghosts.size() + m.binary.size() + m.spin.size() + m.integer.size() + m.real.size());
    auto check_slot = [&](uint32_t s) -> Result<void> {
        if (s >= slots) return err::decode(ser::index_out_of_range(slots, s));
        return {};
    };
    for (uint32_t s : m.ghosts) {
        MV_TRY(check_slot(s));
        listed.push_back(Listed{s, -1, 0, Bounds{}});
    }
    for (int t = 0; t < 2; ++t) {
        const double lo = t == 0 ? 0.0 : -1.0;
        for (size_t j = 0; j < ids[t]->size(); ++j) {
            MV_TRY(poll_interrupt());
            if (j >= names[t]->size()) return err::decode(ser::index_out_of_range(names[t]->size(), j));
            const uint32_t s = (*ids[t])[j];
            MV_TRY(check_slot(s));
            listed.push_back(Listed{s, t, static_cast<uint32_t>(j), Bounds{Bound::of(lo), Bound::of(1.0)}});
        }
    }
    for (int t = 2; t < 4; ++t) {
        const auto& bl = t == 2 ? m.integer_bounds_bounded_lower : m.real_bounds_bounded_lower;
        const auto& bu = t == 2 ? m.integer_bounds_bounded_upper : m.real_bounds_bounded_upper;
        const auto& vl = t == 2 ? m.integer_bounds_lower : m.real_bounds_lower;
        const auto& vu = t == 2 ? m.integer_bounds_upper : m.real_bounds_upper;
        size_t next_lower = 0, next_upper = 0;
        for (size_t j = 0; j < ids[t]->size(); ++j) {
            MV_TRY(poll_interrupt());
            Bounds b;
            b.lower = MV_TRY(next_bound(bl, vl, j, next_lower));
            b.upper = MV_TRY(next_bound(bu, vu, j, next_upper));
            if (j >= names[t]->size()) return err::decode(ser::index_out_of_range(names[t]->size(), j));
            const uint32_t s = (*ids[t])[j];
            MV_TRY(check_slot(s));
            listed.push_back(Listed{s, t, static_cast<uint32_t>(j), b});
        }
    }

    // Every slot exactly once: as many entries as slots, none twice. Only then
    // is the table allocated, its size bounded by the input.
    if (listed.size() != slots)
        return err::decode("the message lists " + std::to_string(listed.size()) + " variables for " +
                           std::to_string(slots) + " slots");
    EnvironmentState st;
    st.id = id;
    st.variables.resize(listed.size());
    std::vector<uint8_t> seen(listed.size(), 0);
    st.variables_lookup.reserve(listed.size() - m.ghosts.size());
    for (const Listed& l : listed) {
        if (seen[l.slot]) return err::decode("slot " + std::to_string(l.slot) + " is listed more than once");
        seen[l.slot] = 1;
        VariableRecord& rec = st.variables[l.slot];
        if (l.type < 0) {
            rec = ghost_record();
            continue;
        }
        const std::string& name = (*names[l.type])[l.pos];
        if (st.variables_lookup.contains(name))
            return err::decode("variable name '" + name + "' is listed more than once");
        rec.name = name;
        rec.vtype = static_cast<Vtype>(l.type);
        rec.bounds = l.bounds;
        rec.env_id = id;
        st.variables_lookup.insert(name, l.slot);
        st.varcount += 1;
    }
    // the last ghost listed is the first slot reused
    st.ghost_vars.assign(m.ghosts.begin(), m.ghosts.end());
    return st;
}

Result<EnvironmentState> decode_environment(std::span<const uint8_t> bytes) {
    SerEnvironment m = MV_TRY(read_environment_message(bytes));
    return environment_from_message(m);
}

Result<std::string> encode_environment_state(const EnvironmentState& st, bool compress, std::optional<int32_t> level) {
    return encode_enveloped(EnvironmentMessage(st), compress, level, 0);
}

Result<std::string> encode_environment(const SharedEnvironment& env, bool compress, std::optional<int32_t> level) {
    auto st = env.try_lock();
    return encode_environment_state(*st, compress, level);
}

Result<SharedEnvironment> decode_environment_bytes(std::span<const uint8_t> data) {
    Unwrapped u = MV_TRY(unwrap_envelopes(data));
    EnvironmentState st = MV_TRY(decode_environment(u.payload.bytes()));
    return make_shared_environment(std::move(st));
}

}  // namespace mv
