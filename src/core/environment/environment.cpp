#include "core/environment/environment.hpp"
#include "core/environment/environment_locked.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include "utils/errors.hpp"
#include "utils/panic.hpp"

namespace mv {

namespace {

std::atomic<uint64_t> g_environment_counter{0};

constexpr std::string_view kShortIdAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

constexpr bool is_ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The bytes a name may hold after its first.
constexpr std::array<bool, 256> kNameBytes = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) {
        auto b = static_cast<unsigned char>(c);
        t[b] = is_ascii_letter(b) || (b >= '0' && b <= '9') || b == '_' || b == ',';
    }
    return t;
}();

// Whether check_name passes name, without building its text.
inline bool name_is_valid(std::string_view name) {
    if (name.empty() || !is_ascii_letter(static_cast<unsigned char>(name[0]))) return false;
    // the first byte is a letter; the rest are tested without a branch each
    bool ok = true;
    for (size_t i = 1; i < name.size(); ++i) ok &= kNameBytes[static_cast<unsigned char>(name[i])];
    return ok;
}

// Bytes, not characters: every byte of a non-ASCII character is >= 0x80 and
// fails both tests, as the character itself would.
std::optional<std::string> check_name(std::string_view name) {
    if (name.empty() || !is_ascii_letter(static_cast<unsigned char>(name[0])))
        return "Variable names must start with an alphabetic character.";
    for (unsigned char c : name) {
        if (!kNameBytes[c]) return "Variable names must only contain alphanumeric characters or '_' or ','.";
    }
    return std::nullopt;
}

// Whether slot i holds a live variable: the lookup maps its name to i, that
// is, an entry holds i (each entry's record carries its name, and names are
// unique in the lookup).
bool slot_is_live(const EnvironmentState& st, uint64_t i) {
    return i < st.variables.size() && st.variables_lookup.holds_id(i);
}

// ghost[i] is true when id i stands on ghost_vars.
std::vector<bool> ghost_mask(const EnvironmentState& st) {
    std::vector<bool> mask(st.variables.size(), false);
    for (uint64_t g : st.ghost_vars)
        if (g < mask.size()) mask[g] = true;
    return mask;
}

// The record of a ref, or null when the id is beyond the table or the slot is a ghost.
const VariableRecord* live_record(const EnvironmentState& st, VarId id) {
    if (id >= st.variables.size()) return nullptr;
    const VariableRecord& rec = st.variables[id];
    return rec.vtype == Vtype::Ghost ? nullptr : &rec;
}

// Slot i of a against slot j of b.
bool records_equal(const EnvironmentState& a, size_t i, const EnvironmentState& b, size_t j, bool with_env_id) {
    const VariableRecord& x = a.variables[i];
    const VariableRecord& y = b.variables[j];
    return x.name == y.name && x.vtype == y.vtype && bounds_equal(a.variables.bounds(i), b.variables.bounds(j)) &&
           (!with_env_id || a.variables.env_id(i, a.id) == b.variables.env_id(j, b.id));
}

// Same entries, whatever their order.
bool lookups_equal(const EnvironmentState& a, const EnvironmentState& b) {
    if (a.variables_lookup.size() != b.variables_lookup.size()) return false;
    for (VarId id : a.variables_lookup.ids()) {
        const VarId* other = b.variables_lookup.find(a.variables[id].name, b.variables);
        if (!other || *other != id) return false;
    }
    return true;
}

}  // namespace

uint64_t next_environment_id() { return g_environment_counter.fetch_add(1, std::memory_order_relaxed); }

std::string short_id_code(uint64_t n) {
    const uint64_t base = kShortIdAlphabet.size();
    char buf[16];
    size_t len = 0;
    do {
        buf[len++] = kShortIdAlphabet[n % base];
        n /= base;
    } while (n);
    std::string out;
    out.reserve(len);
    while (len) out.push_back(buf[--len]);
    return out;
}

SharedEnvironment new_environment() {
    EnvironmentState st;
    st.id = next_environment_id();
    return SharedEnvironment::make(std::move(st));
}

SharedEnvironment make_shared_environment(EnvironmentState state) { return SharedEnvironment::make(std::move(state)); }

namespace {

// Builds a record where it is emplaced (through the conversion, without a
// move of the name).
struct RecordMaker {
    std::string_view name;
    Vtype vtype;
    uint8_t sides;
    operator VariableRecord() const { return VariableRecord{VariableName(name), vtype, sides}; }
};

// add_variable_id on a state under a writer's lock that has not begun
// changing: every allocation comes before the first change.
Result<VarId> add_locked(EnvironmentState* st, std::string_view name, std::optional<Vtype> vtype,
                         const std::optional<LazyBounds>& bounds) {
    // A taken name is refused before the name and bounds checks; the lookup
    // that finds it is the one that reserves a new name's slot.
    const bool valid_name = name_is_valid(name);
    Vtype vt = vtype.value_or(Vtype::Binary);
    std::optional<Bounds> resolved = resolve_bounds(vt, bounds);
    if (!valid_name || !resolved) {
        if (st->variables_lookup.contains(name, st->variables)) return err::variable_already_exists(std::string(name));
        if (!valid_name) return err::variable_names(*check_name(name));
        return err::variable_bounds_for_vtype(vtype_name(vt));
    }

    // bounds that are the vtype's defaults need no look
    const VariableTable::Kept kept = bounds ? VariableTable::keep(vt, *resolved) : VariableTable::Kept{};

    // The freed id taken back is the last one that lies inside the table on
    // a free slot; the ones after it are dropped, but only once the name is
    // known to be new (a taken name leaves the freed ids as they are).
    const size_t keep = freed_ids_kept(*st);
    const bool reuse = keep != 0;
    VarId id = var_id_from_index(reuse ? st->ghost_vars[keep - 1] : st->variables.size());
    const bool grow = !reuse && st->variables.size() == st->variables.capacity();
    NameIndex<VariableTable>& lookup = st->variables_lookup;
    if (st->ghost_vars.empty()) {
        if (grow) st->variables.reserve(std::max<size_t>(16, st->variables.size() * 2));
        st->variables.make_room_for(kept);
        if (name.size() <= VariableName::kInline) {
            // Building such a name allocates nothing, so the record is built
            // in its place after the lookup.
            if (!lookup.try_insert(name, id, st->variables)) return err::variable_already_exists(std::string(name));
            st->variables.emplace_back(RecordMaker{name, vt, 0});
        } else {
            VariableRecord rec{VariableName(name), vt, 0};
            if (!lookup.try_insert(name, id, st->variables)) return err::variable_already_exists(std::string(name));
            // nothing below allocates or throws
            st->variables.push_back(std::move(rec));
        }
        if (kept.sides) [[unlikely]]
            st->variables.set_live(id, vt, kept);
        st->varcount += 1;
        return id;
    }
    // A taken name is told first, by the insertion's own lookup when the index
    // needs no allocation for it; what comes after that check allocates now,
    // and a failure takes the entry back out, the freed ids dropped as far as
    // before the insertion.
    if (!lookup.ready_for(id) && lookup.contains(name, st->variables))
        return err::variable_already_exists(std::string(name));
    bool inserted;
    try {
        st->variables.make_room_for(kept);
        inserted = lookup.try_insert(name, id, st->variables);  // throws only when not ready
    } catch (...) {
        st->ghost_vars.resize(keep);
        throw;
    }
    if (!inserted) return err::variable_already_exists(std::string(name));
    if (reuse) {
        // The name is written into the freed slot, which stays a ghost when
        // that fails (assign changes nothing then).
        VariableRecord& slot = st->variables[id];
        try {
            slot.name.assign(name);
        } catch (...) {
            lookup.remove_id(id);
            st->ghost_vars.resize(keep);
            throw;
        }
        // nothing below allocates or throws
        st->variables.set_live(id, vt, kept);
        // the freed ids from the one taken on
        st->ghost_vars.erase(st->ghost_vars.begin() + static_cast<ptrdiff_t>(keep - 1), st->ghost_vars.end());
        st->varcount += 1;
        return id;
    }
    std::optional<VariableRecord> rec;
    try {
        if (grow) st->variables.reserve(std::max<size_t>(16, st->variables.size() * 2));
        rec.emplace(VariableRecord{VariableName(name), vt, 0});
    } catch (...) {
        lookup.remove_id(id);
        st->ghost_vars.resize(keep);
        throw;
    }
    st->ghost_vars.resize(keep);
    // Nothing below allocates or throws, so the state is never left half
    // changed: the guard need not be told that the change begins.
    st->variables.push_back(std::move(*rec));
    st->variables.set_live(id, vt, kept);
    st->varcount += 1;
    return id;
}

// remove_variable under a writer's lock.
void remove_locked(SharedEnvironment::Guard& st, VarId i) {
    // Only the id check and the freed list's growth can fail: a failure there
    // poisons the cell, as for a writer that is changing from the start.
    if (i >= st->variables.size() || st->ghost_vars.size() == st->ghost_vars.capacity()) st.changing();
    at(st->variables, i);
    // A slot that is already free stays as it is.
    if (!st->variables_lookup.remove_id(i)) return;
    st->varcount -= 1;
    st->variables.make_ghost(i);
    st->ghost_vars.push_back(i);
}

}  // namespace

Result<VarId> add_variable_id(const SharedEnvironment& env, std::string_view name, std::optional<Vtype> vtype,
                              const std::optional<LazyBounds>& bounds) {
    auto st = env.lock_write();
    return add_locked(&*st, name, vtype, bounds);
}

Result<VarId> add_variable_locked(EnvironmentState* st, std::string_view name, std::optional<Vtype> vtype,
                                  const std::optional<LazyBounds>& bounds) {
    return add_locked(st, name, vtype, bounds);
}

void remove_variable_locked(SharedEnvironment::Guard& st, VarId id) { remove_locked(st, id); }

bool variable_name_is_valid(std::string_view name) { return name_is_valid(name); }

bool variable_slot_is_live(const EnvironmentState& st, uint64_t id) { return slot_is_live(st, id); }

void reserve_variables(const SharedEnvironment& env, size_t n, size_t with_values) {
    auto st = env.lock_write();
    const size_t want = st->variables.size() + n;
    if (want > st->variables.capacity()) st->variables.reserve(want);
    st->variables_lookup.reserve(want);
    st->variables.reserve_sides(with_values);
}

Result<VariableRef> add_variable(const SharedEnvironment& env, std::string_view name, std::optional<Vtype> vtype,
                                 const std::optional<LazyBounds>& bounds) {
    VarId id = MV_TRY(add_variable_id(env, name, vtype, bounds));
    return VariableRef{env, id};
}

Result<VariableRef> add_variable_with_fallback(const SharedEnvironment& env, std::string_view name,
                                               std::optional<Vtype> vtype, const std::optional<LazyBounds>& bounds) {
    Result<VariableRef> first = add_variable(env, name, vtype, bounds);
    if (first.ok() || first.error().cls != ExcClass::VariableExistsError)
        return first;
    VarId existing;
    {
        auto st = env.lock_read();
        const VarId* id = st->variables_lookup.find(name, st->variables);
        if (!id) panic("no entry found for key");
        existing = *id;
    }
    std::string renamed(name);
    renamed += '_';
    renamed += short_id_code(existing);
    return add_variable(env, renamed, vtype, bounds);
}

void remove_variable(const SharedEnvironment& env, const VariableRef& var) {
    auto st = env.lock_write();
    remove_locked(st, var.id);
}

SharedEnvironment deep_clone_environment(const SharedEnvironment& env) {
    auto src = env.lock_read();
    EnvironmentState copy;
    copy.id = next_environment_id();
    copy.variables = collect_cloned_variable_records(src->variables);
    copy.variables_lookup = src->variables_lookup;
    copy.varcount = src->varcount;
    copy.ghost_vars = src->ghost_vars;
    return SharedEnvironment::make(std::move(copy));
}

std::optional<VariableRef> get_variable(const SharedEnvironment& env, std::string_view name) {
    auto st = env.lock_read();
    const VarId* id = st->variables_lookup.find(name, st->variables);
    if (!id) return std::nullopt;
    return VariableRef{env, *id};
}

VarId variable_id_by_name(const SharedEnvironment& env, std::string_view name) {
    auto st = env.lock_read();
    const VarId* id = st->variables_lookup.find(name, st->variables);
    if (!id) panic("no entry found for key");
    return *id;
}

std::vector<std::string> live_variable_names(const SharedEnvironment& env) {
    auto st = env.lock_read();
    return collect_non_ghost_variable_names(*st);
}

std::vector<VariableRef> variable_refs(const SharedEnvironment& env) {
    auto st = env.lock_read();
    return collect_non_ghost_variable_refs(env, *st, 0);
}

// The lookup holds exactly the live names.
bool environment_contains(const SharedEnvironment& env, std::string_view name) {
    auto st = env.lock_read();
    return st->variables_lookup.contains(name, st->variables);
}

uint32_t num_variables(const SharedEnvironment& env) { return env.lock_read()->varcount; }

uint64_t environment_id(const SharedEnvironment& env) { return env.lock_read()->id; }

std::string variable_name_by_id(const SharedEnvironment& env, VarId id) {
    auto st = env.lock_read();
    return at(st->variables, id).name.str();
}

Vtype variable_vtype_by_id(const SharedEnvironment& env, VarId id) {
    auto st = env.lock_read();
    return at(st->variables, id).vtype;
}

Vtype locked_variable_vtype(const SharedEnvironment& env, VarId id) {
    const EnvironmentState& st = env.peek();
    if (id < st.variables.size()) return st.variables[id].vtype;
    return at(env.lock_read()->variables, id).vtype;  // panics
}

std::optional<std::string> variable_name_by_ref(const VariableRef& var) {
    auto st = var.env.lock_read();
    const VariableRecord* rec = live_record(*st, var.id);
    if (!rec) return std::nullopt;
    return rec->name.str();
}

std::optional<Vtype> variable_vtype_by_ref(const VariableRef& var) {
    auto st = var.env.lock_read();
    const VariableRecord* rec = live_record(*st, var.id);
    if (!rec) return std::nullopt;
    return rec->vtype;
}

std::optional<Bounds> variable_bounds_by_ref(const VariableRef& var) {
    auto st = var.env.lock_read();
    if (!live_record(*st, var.id)) return std::nullopt;
    return st->variables.bounds(var.id);
}

void fmt_variable_ref(const VariableRef& var, std::string& out) {
    auto st = var.env.lock_read();
    at(st->variables, var.id);
    out += fmt_variable_record_debug(*st, var.id, dbg::kPlain);
}

void display_variable_ref(const VariableRef& var, std::string& out) {
    auto st = var.env.lock_read();
    at(st->variables, var.id);
    out += fmt_variable_record(*st, var.id);
}

bool variables_equal(const VariableRef& x, const VariableRef& y) {
    if (x.env.same(y.env)) {
        auto st = x.env.lock_read();
        at(st->variables, x.id);
        at(st->variables, y.id);
        return records_equal(*st, x.id, *st, y.id, true);
    }
    {
        auto sx = x.env.lock_read();
        auto sy = y.env.lock_read();
        if (sx->id != sy->id) return false;
    }
    auto sx = x.env.lock_read();
    at(sx->variables, x.id);
    auto sy = y.env.lock_read();
    at(sy->variables, y.id);
    return records_equal(*sx, x.id, *sy, y.id, true);
}

bool environments_equal(const SharedEnvironment& a, const SharedEnvironment& b) {
    if (a.same(b)) return true;
    auto sa = a.lock_read();
    auto sb = b.lock_read();
    if (sa->id != sb->id) return false;
    if (sa->variables.size() != sb->variables.size()) return false;
    for (size_t i = 0; i < sa->variables.size(); ++i)
        if (!records_equal(*sa, i, *sb, i, true)) return false;
    return lookups_equal(*sa, *sb) && sa->varcount == sb->varcount &&
           sa->ghost_vars == sb->ghost_vars;
}

bool environments_equal_contents(const SharedEnvironment& a, const SharedEnvironment& b) {
    if (a.same(b)) return true;
    auto sa = a.lock_read();
    auto sb = b.lock_read();
    auto ra = collect_non_ghost_variables(*sa);
    auto rb = collect_non_ghost_variables(*sb);
    if (ra.size() != rb.size()) return false;
    for (size_t i = 0; i < ra.size(); ++i)
        if (!records_equal(*sa, static_cast<size_t>(ra[i] - sa->variables.data()), *sb,
                           static_cast<size_t>(rb[i] - sb->variables.data()), false))
            return false;
    return lookups_equal(*sa, *sb) && sa->varcount == sb->varcount;
}

void fmt_environment(const EnvironmentState& state, std::string& out) {
    ModelWriter w;
    std::string header = "Environment " + std::to_string(state.id);
    if (header.size() > kModelWriterWidth) write_newline(w);
    w.out += header;
    w.column += header.size();
    w.indent = 2;
    write_newline(w);
    bool first = true;
    for (const std::string& name : collect_non_ghost_variable_names(state)) {
        if (first) {
            first = false;
        } else {
            if (w.column >= kModelWriterWidth) write_newline(w);
            w.out += ',';
            w.column += 1;
            if (w.column >= kModelWriterWidth) {
                write_newline(w);
            } else {
                w.out += ' ';
                w.column += 1;
            }
        }
        if (w.column + name.size() > kModelWriterWidth) write_newline(w);
        w.out += name;
        w.column += name.size();
    }
    out += w.out;
}

std::string fmt_debug_var_id(VarId id, const dbg::Fmt& f) { return f.tuple("VarId", {std::to_string(id)}); }

std::string fmt_variable_record_debug(const EnvironmentState& state, size_t id, const dbg::Fmt& f) {
    const VariableRecord& rec = state.variables[id];
    return f.record("Variable", {{"name", dbg::str_debug(rec.name)},
                                 {"vtype", std::string(vtype_name(rec.vtype))},
                                 {"bounds", bounds_debug(state.variables.bounds(id), f)},
                                 {"env_id", std::to_string(state.variables.env_id(id, state.id))}});
}

std::string fmt_variable_record(const EnvironmentState& state, size_t id) {
    const VariableRecord& rec = state.variables[id];
    const Bounds b = state.variables.bounds(id);
    std::string out = rec.name.str();
    out += ": ";
    out += vtype_name(rec.vtype);
    if ((rec.vtype == Vtype::Integer || rec.vtype == Vtype::Real) && (b.lower.has_value() || b.upper.has_value())) {
        out += " { ";
        if (b.lower.has_value()) {
            out += "lower: ";
            out += dbg::float_display(b.lower.value);
        }
        if (b.upper.has_value()) {
            if (b.lower.has_value()) out += ", ";
            out += "upper: ";
            out += dbg::float_display(b.upper.value);
        }
        out += " }";
    }
    return out;
}

std::string fmt_environment_debug(const EnvironmentState& state, const dbg::Fmt& f) {
    std::vector<std::string> vars;
    vars.reserve(state.variables.size());
    for (size_t i = 0; i < state.variables.size(); ++i) vars.push_back(fmt_variable_record_debug(state, i, f));
    std::vector<std::pair<std::string, std::string>> lookup;
    lookup.reserve(state.variables_lookup.size());
    for (VarId id : state.variables_lookup.ids())
        lookup.emplace_back(dbg::str_debug(state.variables[id].name), fmt_debug_var_id(id, f));
    std::vector<std::string> ghosts;
    ghosts.reserve(state.ghost_vars.size());
    for (uint64_t g : state.ghost_vars) ghosts.push_back(std::to_string(g));
    return f.record("Environment", {{"id", std::to_string(state.id)},
                                    {"variables", f.list(vars)},
                                    {"variables_lookup", f.map(lookup)},
                                    {"varcount", fmt_debug_var_id(state.varcount, f)},
                                    {"ghost_vars", f.list(ghosts)}});
}

std::vector<std::string> collect_non_ghost_variable_names(const EnvironmentState& state) {
    auto mask = ghost_mask(state);
    std::vector<std::string> out;
    for (size_t i = 0; i < state.variables.size(); ++i)
        if (!mask[i]) out.push_back(state.variables[i].name.str());
    return out;
}

std::vector<const VariableRecord*> collect_non_ghost_variables(const EnvironmentState& state) {
    auto mask = ghost_mask(state);
    std::vector<const VariableRecord*> out;
    for (size_t i = 0; i < state.variables.size(); ++i)
        if (!mask[i]) out.push_back(&state.variables[i]);
    return out;
}

std::vector<VariableRef> collect_non_ghost_variable_refs(const SharedEnvironment& env, const EnvironmentState& state,
                                                         uint64_t first_id) {
    auto mask = ghost_mask(state);
    std::vector<VariableRef> out;
    for (uint64_t i = first_id; i < state.variables.size(); ++i)
        if (!mask[i]) out.push_back(VariableRef{env, var_id_from_index(i)});
    return out;
}

VariableTable collect_cloned_variable_records(const VariableTable& records) {
    // the source's capacity: a copy that grows as its source did does not
    // move every record at its first new variable
    VariableTable out = records.clone_with_capacity();
    out.own_all();
    return out;
}

}  // namespace mv
