/*
 * Turns an environment's state into its wire message and back. Writing takes two passes over the
 * records: the EnvironmentMessage constructor measures the lists, then write emits them using
 * those lengths, so the state must stay alive and unchanged in between. Reading parses the bytes
 * into parallel lists whose names are still views into the input, then environment_from_message
 * walks these lists three times: to count, to refuse repeats and to install. The functions at the
 * end add the envelope, the read lock and the shared environment around these two paths.
 */
#include "serialization/versions/v0/environment.hpp"

#include "serialization/utils.hpp"
#include "serialization/versionizable.hpp"
#include "utils/hashing.hpp"
#include "utils/errors.hpp"
#include "utils/interrupt.hpp"
#include "utils/panic.hpp"

namespace mv {

using wire::WireType;

namespace {

// Indexed by field number, so the order must agree with the cases in read_environment_message; a
// new field needs an entry here as well as a case there.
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

// First of the four bound fields of Integer (11) and Real (15).
constexpr uint32_t bound_field_base(int t) { return t == 2 ? 11 : 15; }

}  // namespace

// The result indexes t_ and is added to 3 and 7 to get the field numbers of the id and name lists.
// environment_from_message casts it back to Vtype, so the enumerators must keep the values 0 to 3
// in this order.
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

// ---------------------------------------------------------------------------
// Writing from the state

EnvironmentMessage::EnvironmentMessage(const EnvironmentState& st, bool for_hash) : st_(&st), for_hash_(for_hash) {
    using namespace wire;
    // A list's length goes out ahead of its contents, so every payload is measured first. Ids are
    // varints and differ in size: slot 5 takes one byte, slot 300 takes two.
    const auto& recs = st.variables;
    for (size_t i = 0; i < recs.size(); ++i) {
        const uint32_t slot = checked_u32(i);
        const int t = type_index(recs[i].vtype);
        // A ghost adds just its slot id; it has no name or bounds in the message.
        if (t < 0) {
            ghosts_len_ += varint_size(slot);
            continue;
        }
        PerType& p = t_[t];
        ++p.count;
        p.ids_len += varint_size(slot);
        // Each name is an element with its own key, so names_size already covers the keys, while
        // ids_len is the bare payload of one delimited field.
        p.names_size += element_size(7 + t, recs[i].name.size());
        p.lower_values += recs.bounds(i).lower.has_value();
        p.upper_values += recs.bounds(i).upper.has_value();
    }
    // This sum has to follow write field by field, with an empty list counting as nothing, because
    // write leaves out its header.
    size_t size = uint_field_size(2, st.varcount);
    for (int t = 0; t < 4; ++t) size += delimited_field_size(3 + t, t_[t].ids_len);
    for (int t = 0; t < 4; ++t) size += t_[t].names_size;
    for (int t = 2; t < 4; ++t) {
        const uint32_t f = bound_field_base(t);
        // A flag is the varint 0 or 1, one byte, so the variable count is also the byte length; a
        // bound value takes eight. Three integers of which two have a lower bound give 3 bytes in
        // field 11 and 16 in field 13.
        size += delimited_field_size(f, t_[t].count) + delimited_field_size(f + 1, t_[t].count) +
                delimited_field_size(f + 2, t_[t].lower_values * 8) + delimited_field_size(f + 3, t_[t].upper_values * 8);
    }
    if (!for_hash) size += uint_field_size(19, recs.size()) + delimited_field_size(20, ghosts_len_);
    size_ = size;
}

// Filters the records again for each list instead of collecting them first, which costs repeated
// passes but no extra storage.
template <class W>
void EnvironmentMessage::write(W& w) const {
    const auto& recs = st_->variables;
    w.uint_field(2, st_->varcount);
    for (int t = 0; t < 4; ++t) {
        if (!t_[t].ids_len) continue;
        w.delimited_header(3 + t, t_[t].ids_len);
        // Ids go out in slot order, and the name and bound loops below visit the records in the
        // same order. That shared order is the sole link between entry j of one list and entry j
        // of another.
        for (size_t i = 0; i < recs.size(); ++i)
            if (type_index(recs[i].vtype) == t) w.varint(i);
    }
    for (int t = 0; t < 4; ++t)
        for (const auto& rec : recs)
            if (type_index(rec.vtype) == t) w.element(7 + t, rec.name);
    // Flags cover every variable of the type, values just the flagged ones. Lower bounds of 0,
    // none and 5 are written as flags 1, 0, 1 and values 0, 5.
    for (int t = 2; t < 4; ++t) {
        const PerType& p = t_[t];
        const uint32_t f = bound_field_base(t);
        if (p.count) {
            w.delimited_header(f, p.count);
            for (const auto& rec : recs)
                if (type_index(rec.vtype) == t) w.varint(recs.bounds_of(rec).lower.has_value() ? 1 : 0);
            w.delimited_header(f + 1, p.count);
            for (const auto& rec : recs)
                if (type_index(rec.vtype) == t) w.varint(recs.bounds_of(rec).upper.has_value() ? 1 : 0);
        }
        if (p.lower_values) {
            w.delimited_header(f + 2, p.lower_values * 8);
            for (const auto& rec : recs)
                if (type_index(rec.vtype) == t && recs.bounds_of(rec).lower.has_value()) w.fixed64(recs.bounds_of(rec).lower.get());
        }
        if (p.upper_values) {
            w.delimited_header(f + 3, p.upper_values * 8);
            for (const auto& rec : recs)
                if (type_index(rec.vtype) == t && recs.bounds_of(rec).upper.has_value()) w.fixed64(recs.bounds_of(rec).upper.get());
        }
    }
    // The constructor leaves the same two fields out of size_ under the same condition; the two
    // tests must change together.
    if (for_hash_) return;
    w.uint_field(19, recs.size());
    if (ghosts_len_) {
        w.delimited_header(20, ghosts_len_);
        // Ghosts are listed by ascending slot, found from the records and not from ghost_vars.
        for (size_t i = 0; i < recs.size(); ++i)
            if (recs[i].vtype == Vtype::Ghost) w.varint(i);
    }
}

// The template's body is in this source file alone, so each writer type needs an instantiation
// here or its callers fail to link.
template void EnvironmentMessage::write(wire::Writer&) const;
template void EnvironmentMessage::write(wire::StreamWriter&) const;

// ---------------------------------------------------------------------------
// Reading

namespace {

// The elements of the name lists (fields 7 to 10) in bytes, counted up to
// where the message stops reading, so that each list is given its room once.
void reserve_name_lists(std::span<const uint8_t> bytes, SerEnvironment& m) {
    size_t count[4] = {};
    wire::Reader r(bytes);
    while (!r.at_end()) {
        uint32_t f;
        WireType wt;
        // A malformed field just ends the count; the real parse afterwards meets it again and
        // reports the error.
        if (!r.key(f, wt) || !r.skip(f, wt)) break;
        if (f >= 7 && f <= 10 && wt == WireType::LengthDelimited) ++count[f - 7];
    }
    m.binary_names.reserve(count[0]);
    m.spin_names.reserve(count[1]);
    m.integer_names.reserve(count[2]);
    m.real_names.reserve(count[3]);
}

}  // namespace

Result<SerEnvironment> read_environment_message(std::span<const uint8_t> bytes) {
    SerEnvironment m;
    try {
        reserve_name_lists(bytes, m);
    } catch (const std::bad_alloc&) {
        // Starting afresh also gives back the room of those lists that were reserved before the
        // allocation failed.
        m = SerEnvironment();  // the lists then grow as they are read
    }
    wire::Reader r(bytes);
    bool ok = wire::parse_fields(r, "SerEnvironment", kFieldNames, [&](uint32_t f, WireType wt, wire::Reader& rd) {
        bool good;
        // The callback answers 1 for a field it has read, -1 for one that failed to read, and 0
        // for a number that has no case here.
        switch (f) {
            case 2: good = rd.read_u32(wt, m.varcount); break;
            case 3: good = rd.read_u32_list(wt, m.binary); break;
            case 4: good = rd.read_u32_list(wt, m.spin); break;
            case 5: good = rd.read_u32_list(wt, m.integer); break;
            case 6: good = rd.read_u32_list(wt, m.real); break;
            case 7: good = rd.read_text_list(wt, m.binary_names); break;
            case 8: good = rd.read_text_list(wt, m.spin_names); break;
            case 9: good = rd.read_text_list(wt, m.integer_names); break;
            case 10: good = rd.read_text_list(wt, m.real_names); break;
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

// The side's bound: a value from the next unused entry of values when flagged.
Result<Bound> next_bound(const std::vector<uint8_t>& flags, const std::vector<double>& values, size_t j, size_t& next) {
    if (j >= flags.size()) return err::decode(ser::index_out_of_range(flags.size(), j));
    // An unflagged side uses up no value, so next can lag behind j. With flags 1, 0, 1 and values
    // 2, 7, entry 0 gets 2, entry 1 gets none and entry 2 gets 7.
    if (!flags[j]) return Bound::none();
    if (next >= values.size()) return err::decode(ser::index_out_of_range(values.size(), next));
    return Bound::of(values[next++]);
}

// Walks the listed slots in the order they are installed (ghosts, Binary,
// Spin, Integer, Real): f(slot, type or -1 for a ghost, position in its list,
// bounds). An entry whose name or bound is missing fails before f sees it.
template <class F>
Result<void> for_each_listed(const SerEnvironment& m, F&& f) {
    const std::vector<uint32_t>* ids[4] = {&m.binary, &m.spin, &m.integer, &m.real};
    const std::vector<std::string_view>* names[4] = {&m.binary_names, &m.spin_names, &m.integer_names, &m.real_names};
    for (uint32_t s : m.ghosts) MV_TRY(f(s, -1, 0, Bounds{}));
    for (int t = 0; t < 2; ++t) {
        // The message has no bound fields for these two types; their ranges are fixed at 0 to 1
        // for Binary and -1 to 1 for Spin.
        const Bounds b{Bound::of(t == 0 ? 0.0 : -1.0), Bound::of(1.0)};
        for (size_t j = 0; j < ids[t]->size(); ++j) {
            MV_TRY(poll_interrupt());
            if (j >= names[t]->size()) return err::decode(ser::index_out_of_range(names[t]->size(), j));
            MV_TRY(f((*ids[t])[j], t, static_cast<uint32_t>(j), b));
        }
    }
    for (int t = 2; t < 4; ++t) {
        const auto& bl = t == 2 ? m.integer_bounds_bounded_lower : m.real_bounds_bounded_lower;
        const auto& bu = t == 2 ? m.integer_bounds_bounded_upper : m.real_bounds_bounded_upper;
        const auto& vl = t == 2 ? m.integer_bounds_lower : m.real_bounds_lower;
        const auto& vu = t == 2 ? m.integer_bounds_upper : m.real_bounds_upper;
        // Lower and upper values are used up at different rates, so each side has its own cursor,
        // and both start over for the next type.
        size_t next_lower = 0, next_upper = 0;
        for (size_t j = 0; j < ids[t]->size(); ++j) {
            MV_TRY(poll_interrupt());
            Bounds b;
            b.lower = MV_TRY(next_bound(bl, vl, j, next_lower));
            b.upper = MV_TRY(next_bound(bu, vu, j, next_upper));
            if (j >= names[t]->size()) return err::decode(ser::index_out_of_range(names[t]->size(), j));
            MV_TRY(f((*ids[t])[j], t, static_cast<uint32_t>(j), b));
        }
    }
    return {};
}

// Does no range check: type must be 0 to 3, and pos must come from a for_each_listed callback,
// which is reached after pos was checked against the name list.
std::string_view listed_name(const SerEnvironment& m, int type, uint32_t pos) {
    const std::vector<std::string_view>* names[4] = {&m.binary_names, &m.spin_names, &m.integer_names, &m.real_names};
    return (*names[type])[pos];
}

}  // namespace

Result<EnvironmentState> environment_from_message(const SerEnvironment& m) {
    // Drawn before the checks below, so a message that is refused still uses up an id.
    const uint64_t id = next_environment_id();
    // When variables_len is absent or zero, varcount stands in as the number of slots.
    const uint64_t slots = m.variables_len ? m.variables_len : m.varcount;

    // Every entry complete and its slot in range.
    uint64_t listed = 0;
    // This walk allocates no table, so a huge slot count in a short message is refused cheaply.
    // With 3 slots, the ids 0, 2, 5 fail at 5.
    MV_TRY(for_each_listed(m, [&](uint32_t s, int, uint32_t, const Bounds&) -> Result<void> {
        if (s >= slots) return err::decode(ser::index_out_of_range(slots, s));
        ++listed;
        return {};
    }));
    // As many entries as slots, so that what is allocated below is bounded by
    // the message's own entries.
    if (listed != slots)
        return err::decode("the message lists " + std::to_string(listed) + " variables for " + std::to_string(slots) +
                           " slots");
    // Every slot and every live name once, refused before the table is made;
    // the name set grows with the names taken, so a repeat stops it early.
    EnvironmentState st;
    st.id = id;
    {
        // With every id below slots and exactly slots entries, ruling out repeats proves that each
        // slot is filled: for 3 slots the ids 0, 1, 1 pass the count but fail here. The enclosing
        // block frees the marks and the name set before the table is allocated.
        std::vector<bool> seen;
        try {
            seen.assign(listed, false);
        } catch (const std::bad_alloc&) {
            return err::allocation_error("the slot marks of " + std::to_string(listed) + " variables",
                                         static_cast<double>(listed) / 8);
        }
        TextViewSet names;
        MV_TRY(for_each_listed(m, [&](uint32_t s, int t, uint32_t pos, const Bounds&) -> Result<void> {
            if (seen[s]) return err::decode("slot " + std::to_string(s) + " is listed more than once");
            seen[s] = true;
            // Ghosts have a slot to mark but no name to compare.
            if (t < 0) return {};
            const std::string_view name = listed_name(m, t, pos);
            if (!names.insert(name).second)
                return err::decode("variable name '" + std::string(name) + "' is listed more than once");
            return {};
        }));
    }
    try {
        st.variables.resize(listed);
        // Only live variables enter the lookup. The subtraction cannot wrap, since the first walk
        // counted every ghost in listed.
        st.variables_lookup.reserve(listed - m.ghosts.size());
    } catch (const std::bad_alloc&) {
        return err::allocation_error("an environment of " + std::to_string(listed) + " variables",
                                     static_cast<double>(listed) * sizeof(VariableRecord));
    }
    // Writes by slot, not by list position, so the table is complete only once all the lists have
    // been walked. An interruption can still end this walk early, and the partly filled state is
    // then dropped.
    MV_TRY(for_each_listed(m, [&](uint32_t s, int t, uint32_t pos, const Bounds& b) -> Result<void> {
        VariableRecord& rec = st.variables[s];
        if (t < 0) {
            rec = ghost_record();
            return {};
        }
        rec.name = listed_name(m, t, pos);
        st.variables.set_live(s, static_cast<Vtype>(t), b);
        // Counted from the entries installed; the message's own varcount is not copied into the
        // state.
        st.varcount += 1;
        // every name is new: the repeats were refused above
        st.variables_lookup.try_insert(rec.name, s, st.variables);
        return {};
    }));
    // the last ghost listed is the first slot reused
    st.ghost_vars.assign(m.ghosts.begin(), m.ghosts.end());
    return st;
}

Result<EnvironmentState> decode_environment(std::span<const uint8_t> bytes) {
    SerEnvironment m = MV_TRY(read_environment_message(bytes));
    return environment_from_message(m);
}

Result<std::string> encode_environment_state(const EnvironmentState& st, bool compress, std::optional<int32_t> level) {
    // The message is built without for_hash, so the slot count and the ghosts are included and
    // variables keep their slot ids through a round trip.
    return encode_enveloped(EnvironmentMessage(st), compress, level, 0);
}

Result<std::string> encode_environment(const SharedEnvironment& env, bool compress, std::optional<int32_t> level) {
    // The lock is held until the return, so the measuring pass and the writing pass see the same
    // state.
    auto st = env.lock_read();
    return encode_environment_state(*st, compress, level);
}

Result<SharedEnvironment> decode_environment_bytes(std::span<const uint8_t> data) {
    Unwrapped u = MV_TRY(unwrap_envelopes(data));
    // u has to live until the state is built, because the parsed names are views into its payload.
    EnvironmentState st = MV_TRY(decode_environment(u.payload.bytes()));
    return make_shared_environment(std::move(st));
}

}  // namespace mv
