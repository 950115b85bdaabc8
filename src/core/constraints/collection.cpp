#include "core/constraints/collection.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "utils/errors.hpp"
#include "utils/panic.hpp"

namespace mv {

std::string constraint_key_text(const ConstraintKey& key) {
    return key.kind == ConstraintKey::Kind::Int ? std::to_string(key.index) : key.name;
}

namespace {

// "c" + k for the first k >= start whose key is free.
// The first k >= start whose key "c" + k is free.
uint64_t free_automatic_key(const ConstraintCollection& cs, uint64_t start) {
    for (uint64_t k = start;; ++k)
        if (!cs.map.contains("c" + std::to_string(k))) return k;
}

// j for a key written "c" + std::to_string(j).
std::optional<uint64_t> automatic_key_number(std::string_view key) {
    if (key.size() < 2 || key.size() > 21 || key[0] != 'c') return std::nullopt;
    std::string_view digits = key.substr(1);
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
    uint64_t j = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), j);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return j;
}

// The entry's position, or the lookup failure.
Result<size_t> find_position(const ConstraintCollection& cs, const ConstraintKey& key) {
    if (key.kind == ConstraintKey::Kind::Int) {
        if (key.index >= cs.size()) return err::constraint_index_out_of_bounds(key.index, cs.size());
        return static_cast<size_t>(key.index);
    }
    auto pos = cs.map.position(key.name);
    if (!pos) return err::constraint_key_not_found(key.name);
    return *pos;
}

// The key of an unnamed constraint: the first free "c" + k with k >= count;
// "c" + count .. "c" + (k - 1) are keys, and so is "c" + k once inserted
// (the floor to set then is k + 1).
std::string automatic_key(const ConstraintCollection& cs, uint64_t& floor) {
    uint64_t k = std::max<uint64_t>(cs.size(), cs.auto_key_floor);
    std::string key;
    for (;; ++k) {
        key = "c" + std::to_string(k);
        if (!cs.map.contains(key)) break;
    }
    floor = k + 1;
    return key;
}

// A stored row holds no spare room.
Constraint stored_form(Constraint&& c) {
    fit_stored(c.lhs);
    return std::move(c);
}

}  // namespace

Result<void> insert_constraint(ConstraintCollection& cs, const Constraint& c) {
    if (is_unnamed(c)) {
        uint64_t floor;
        std::string key = automatic_key(cs, floor);
        Constraint copy = clone_constraint(c);
        copy.name = key;
        cs.map.insert(std::move(key), stored_form(std::move(copy)));
        cs.auto_key_floor = floor;
        return {};
    }
    bool fresh = cs.map.try_insert(c.name, [&] { return stored_form(clone_constraint(c)); }).second;
    if (!fresh) return err::duplicate_constraint_name(c.name);
    return {};
}

Result<void> insert_constraint(ConstraintCollection& cs, Constraint&& c) {
    if (is_unnamed(c)) {
        uint64_t floor;
        std::string key = automatic_key(cs, floor);
        c.name = key;
        cs.map.insert(std::move(key), stored_form(std::move(c)));
        cs.auto_key_floor = floor;
        return {};
    }
    // the key is its own string: the constraint's name moves with it
    std::string key = c.name;
    bool fresh = cs.map.try_insert(key, [&] { return stored_form(std::move(c)); }).second;
    if (!fresh) return err::duplicate_constraint_name(std::move(key));
    return {};
}

ConstraintCollection constraint_collection_from_list(std::vector<Constraint> list) {
    return constraint_collection_from(list.size(), [&](size_t i) { return std::move(list[i]); });
}

namespace {

// The key of the i-th decoded constraint, set as its name. Keys "c" + j
// below `searched` that an earlier search passed are taken (nothing is
// removed here), so a later search starts past them: the searches stay
// linear over the whole list.
void settle_decoded_key(const ConstraintCollection& cs, Constraint& c, size_t i, uint64_t& searched) {
    if (is_unnamed(c)) c.name = "c" + std::to_string(i);
    if (cs.map.contains(c.name)) {
        uint64_t k = free_automatic_key(cs, std::max<uint64_t>(i, searched));
        c.name = "c" + std::to_string(k);
        searched = k + 1;
    }
}

}  // namespace

ConstraintCollection constraint_collection_from(size_t n, const std::function<Constraint(size_t)>& take) {
    ConstraintCollection cs;
    cs.map.reserve(n);
    uint64_t searched = 0;
    for (size_t i = 0; i < n; ++i) {
        Constraint c = take(i);
        settle_decoded_key(cs, c, i, searched);
        std::string key = c.name;
        cs.map.insert(std::move(key), stored_form(std::move(c)));
    }
    return cs;
}

ConstraintCollection constraint_collection_of_rows(std::vector<Constraint>&& rows) {
    ConstraintCollection cs;
    uint64_t searched = 0;
    cs.map.adopt(std::move(rows), [&](size_t i, Constraint& c) {
        settle_decoded_key(cs, c, i, searched);
        c = stored_form(std::move(c));
    });
    return cs;
}

Result<Constraint> get_constraint_by_key(const ConstraintCollection& cs, const ConstraintKey& key) {
    size_t pos = MV_TRY(find_position(cs, key));
    return clone_constraint(cs.map.entry_at(pos).second);
}

Result<void> replace_constraint_by_key(ConstraintCollection& cs, const ConstraintKey& key, Constraint c) {
    size_t pos = MV_TRY(find_position(cs, key));
    cs.map.replace(pos, stored_form(std::move(c)));
    return {};
}

void remove_constraint_by_key(ConstraintCollection& cs, const ConstraintKey& key) {
    auto pos = find_position(cs, key);
    if (!pos.ok()) return;
    std::string k(cs.map.entry_at(pos.value()).first);
    // made before the removal, which cannot fail after it began
    const uint64_t count = cs.size() - 1;
    const std::string count_key = "c" + std::to_string(count);
    cs.map.swap_remove(k);
    // The floor stays good when "c" + the new count is still a key: it then
    // drops to the removed key's number when that lay below it. Otherwise the
    // search starts at the count again, and that key is free.
    const uint64_t floor = cs.auto_key_floor;
    if (floor <= count + 1 || !cs.map.contains(count_key)) {
        cs.auto_key_floor = 0;
        return;
    }
    if (auto j = automatic_key_number(k); j && *j > count && *j < floor) cs.auto_key_floor = *j;
}

bool constraint_maps_equal(const ConstraintCollection& a, const ConstraintCollection& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, c] : a.entries()) {
        const Constraint* other = b.map.find(key);
        if (!other || !constraints_equal(c, *other)) return false;
    }
    return true;
}

bool constraint_collections_equal(const ConstraintCollection& a, const ConstraintCollection& b) {
    EnvironmentContentsMemo envs;
    return constraint_collections_equal(a, b, envs);
}

bool constraint_collections_equal(const ConstraintCollection& a, const ConstraintCollection& b,
                                  EnvironmentContentsMemo& envs) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, c] : a.entries()) {
        const Constraint* other = b.map.find(key);
        if (!other || !constraints_equal_contents(c, *other, envs)) return false;
    }
    return true;
}

std::vector<Comparator> collect_distinct_comparators(const ConstraintCollection& cs) {
    std::vector<Comparator> out;
    bool seen[3] = {false, false, false};
    for (const auto& entry : cs.entries()) {
        auto i = static_cast<size_t>(entry.second.comparator);
        if (i >= 3) panic("invalid comparator");
        if (seen[i]) continue;
        seen[i] = true;
        out.push_back(entry.second.comparator);
    }
    return out;
}

std::vector<std::pair<std::string, Constraint>> clone_constraint_entries(const ConstraintCollection& cs) {
    std::vector<std::pair<std::string, Constraint>> out;
    out.reserve(cs.size());
    for (const auto& [key, c] : cs.entries()) out.emplace_back(key, clone_constraint(c));
    return out;
}

void write_constraint_collection(ModelWriter& w, const ConstraintCollection& cs) {
    bool first = true;
    for (const auto& [key, c] : cs.entries()) {
        if (!first) write_newline(w);
        first = false;
        append_text(w, std::string(key) + ": ");
        w.indent += 2;
        write_constraint(w, c);
        w.indent -= 2;
    }
}

std::string fmt_constraint_collection(const ConstraintCollection& cs) {
    ModelWriter w;
    write_constraint_collection(w, cs);
    return std::move(w.out);
}

}  // namespace mv
