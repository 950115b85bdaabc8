// add_and_remove_variables: a run of renamings under one writer's lock.
#include <algorithm>

#include "core/environment/environment_locked.hpp"
#include "utils/errors.hpp"
#include "utils/panic.hpp"

namespace mv {

namespace {

// add_variable_locked(name, vt, no bounds) and then remove_variable_locked(old_id) as one
// step on the name index where a freed id is taken back without allocating;
// the other cases go the two calls' way. hash is the name's
// NameIndex::hash_of, resolved resolve_bounds(vt, none).
Result<VarId> replace_locked(SharedEnvironment::Guard& g, std::string_view name, uint32_t hash, Vtype vt,
                             const std::optional<Bounds>& resolved, VarId old_id) {
    EnvironmentState* st = &*g;
    auto separately = [&]() -> Result<VarId> {
        VarId id = MV_TRY(add_variable_locked(st, name, vt, std::nullopt));
        remove_variable_locked(g, old_id);
        return id;
    };
    if (st->ghost_vars.empty() || !variable_name_is_valid(name)) return separately();
    if (!resolved) return separately();
    // the freed id add_variable_locked takes back
    const size_t keep = freed_ids_kept(*st);
    if (keep == 0) return separately();
    const VarId id = var_id_from_index(st->ghost_vars[keep - 1]);
    if (id == old_id || name.size() > st->variables[id].name.capacity()) return separately();
    switch (st->variables_lookup.try_replace(name, hash, id, old_id, st->variables)) {
        case NameIndex<VariableTable>::Replace::Unable:
            return separately();
        case NameIndex<VariableTable>::Replace::Taken:
            return err::variable_already_exists(std::string(name));
        case NameIndex<VariableTable>::Replace::Done:
            break;
    }
    // nothing below allocates or throws (bounds given by no argument are the
    // vtype's defaults, which take no room)
    st->variables[id].name.overwrite(name);
    st->variables.set_live(id, vt, VariableTable::Kept{});
    st->ghost_vars.erase(st->ghost_vars.begin() + static_cast<ptrdiff_t>(keep - 1), st->ghost_vars.end());
    st->variables.make_ghost(old_id);
    st->ghost_vars.push_back(old_id);  // within the capacity: one id was taken off
    return id;
}

// add_and_remove_variables in one pass, for renames whose new names differ
// from each other and from every live name (the caller vouches for that), so
// that no step is refused: the first step takes the freed id
// add_variable_locked would take (or a new one), each later step the id the step before freed.
// False, changing nothing, where a step would go another way (an invalid
// name, a name longer than its slot's buffer, an old id that is not live or
// out of order).
// (kept out of its caller: inlined, its size would cost the creation path
// the inlining of its own callees)
[[gnu::noinline]] bool pass_along_locked(EnvironmentState* st, const std::vector<std::pair<std::string, std::string>>& renames,
                       const std::vector<uint32_t>& hashes, const std::vector<VarId>& old_ids, Vtype vt,
                       const std::optional<Bounds>& resolved, std::vector<VarId>& new_ids) {
    const size_t n = renames.size();
    if (n == 0 || !resolved || hashes.size() != n || old_ids.size() != n) return false;
    for (const auto& r : renames)
        if (!variable_name_is_valid(r.second)) return false;
    const size_t keep = freed_ids_kept(*st);
    const bool reuse = keep != 0;
    if (!reuse && st->variables.size() > UINT32_MAX) return false;
    const VarId first = static_cast<VarId>(reuse ? st->ghost_vars[keep - 1] : st->variables.size());
    for (size_t i = 0; i < n; ++i) {
        const VarId old_id = old_ids[i];
        if (old_id >= st->variables.size() || (i != 0 && old_id <= old_ids[i - 1])) return false;
        // the slot the name goes to: the old id of the step before, or the first
        const size_t room = i != 0 ? st->variables[old_ids[i - 1]].name.capacity()
                            : reuse ? st->variables[first].name.capacity()
                                    : SIZE_MAX;
        if (renames[i].second.size() > room) return false;
    }
    // every allocation before the first change
    std::optional<VariableRecord> added;
    if (!reuse) {
        if (st->variables.size() == st->variables.capacity())
            st->variables.reserve(std::max<size_t>(16, st->variables.size() * 2));
        added.emplace(VariableRecord{VariableName(renames[0].second), vt, 0});
    }
    const size_t ghosts = reuse ? keep - 1 : 0;
    st->ghost_vars.reserve(ghosts + 1);
    new_ids.reserve(new_ids.size() + n);
    if (!st->variables_lookup.pass_entries_along(old_ids, first, hashes)) return false;
    // nothing below allocates or throws
    auto write = [&](size_t id, std::string_view name) {
        st->variables[id].name.overwrite(name);
        st->variables.set_live(id, vt, VariableTable::Kept{});
    };
    if (reuse)
        write(first, renames[0].second);
    else
        st->variables.push_back(std::move(*added));
    new_ids.push_back(first);
    for (size_t i = 1; i < n; ++i) {
        write(old_ids[i - 1], renames[i].second);
        new_ids.push_back(old_ids[i - 1]);
    }
    st->variables.make_ghost(old_ids[n - 1]);
    st->ghost_vars.resize(ghosts);
    st->ghost_vars.push_back(old_ids[n - 1]);
    return true;
}

}  // namespace

Result<void> add_and_remove_variables(const SharedEnvironment& env,
                                      const std::vector<std::pair<std::string, std::string>>& renames,
                                      const std::vector<uint32_t>& hashes, const std::vector<VarId>& old_ids,
                                      Vtype vtype, bool fresh, std::vector<VarId>& new_ids) {
    auto st = env.lock_write();
    const std::optional<Bounds> resolved = resolve_bounds(vtype, std::nullopt);
    if (fresh && pass_along_locked(&*st, renames, hashes, old_ids, vtype, resolved, new_ids)) return {};
    const size_t n = renames.size();
    const size_t checked = std::min({n, hashes.size(), old_ids.size()});  // past it, at() panics
    new_ids.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t hash = i < checked ? hashes[i] : at(hashes, i);
        const VarId old_id = i < checked ? old_ids[i] : at(old_ids, i);
        new_ids.push_back(MV_TRY(replace_locked(st, renames[i].second, hash, vtype, resolved, old_id)));
    }
    return {};
}

}  // namespace mv
