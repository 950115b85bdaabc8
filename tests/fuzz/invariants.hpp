// Checks of the record invariants that every decoded object must satisfy, and
// the shared round-trip steps of the decode targets. A violation aborts.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "core/constraints/collection.hpp"
#include "core/environment/environment.hpp"
#include "core/expression/expr.hpp"
#include "core/model/model.hpp"
#include "serialization/versionizable.hpp"
#include "serialization/versions/v0/expression.hpp"

namespace fuzz {

// Prints the text of the failed condition to stderr and aborts. A false return value could be
// ignored by a caller, while an abort ends the run at the input that caused it.
[[noreturn]] inline void violated(const char* what) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
}
// The condition is evaluated exactly once and in every build type, unlike assert under NDEBUG;
// check_environment relies on this for its increment. The do/while makes the macro a single
// statement, so it can be the body of an unbraced for.
#define FUZZ_REQUIRE(cond) \
    do {                   \
        if (!(cond)) ::fuzz::violated(#cond); \
    } while (0)

inline void check_environment(const mv::EnvironmentState& st) {
    const size_t n = st.variables.size();
    // Counts how often each slot appears in ghost_vars. The range check must come before the
    // increment, which indexes by g, and a duplicate fails when its count reaches 2.
    std::vector<int> on_free(n, 0);
    for (uint64_t g : st.ghost_vars) {
        FUZZ_REQUIRE(g < n);
        FUZZ_REQUIRE(++on_free[g] == 1);
    }
    uint64_t live = 0;
    for (size_t i = 0; i < n; ++i) {
        const auto& rec = st.variables[i];
        const mv::VarId* id = st.variables_lookup.find(rec.name, st.variables);
        // A ghost's old name may be found again as long as it leads to another slot, so the index
        // is compared and not just the presence of the name.
        const bool in_lookup = id && *id == i;
        if (rec.vtype == mv::Vtype::Ghost) {
            FUZZ_REQUIRE(on_free[i] == 1);
            FUZZ_REQUIRE(!in_lookup);
        } else {
            FUZZ_REQUIRE(on_free[i] == 0);
            FUZZ_REQUIRE(in_lookup);
            ++live;
        }
    }
    FUZZ_REQUIRE(live == st.varcount);
    // Each live slot was found under its own name, so equal sizes leave no room for stale entries.
    // With three slots and the middle one a ghost, ghost_vars is {1} and both totals are 2.
    FUZZ_REQUIRE(st.variables_lookup.size() == live);
}

// A decoder's refusal: bad bytes, a broken zstd stream, or more output than
// the machine holds.
inline bool refused(const mv::Error& e) {
    return e.cls == mv::ExcClass::DecodeError || e.cls == mv::ExcClass::OSError || e.cls == mv::ExcClass::MemoryError;
}

// Active ids lie in the table; every id a term names is a slot of the table.
inline void check_expression(const mv::Expression& e, const mv::EnvironmentSlots& slots) {
    const uint64_t table_size = slots.size;
    uint64_t count = 0;
    e.active.for_each([&](size_t i) {
        FUZZ_REQUIRE(i < table_size);
        FUZZ_REQUIRE(i < e.active.len());
        ++count;
    });
    FUZZ_REQUIRE(count == e.num_variables());
    // Starting at -1 lets id 0 pass the strict order check, which also rejects duplicates.
    int64_t prev = -1;
    for (const auto& l : e.linear.entries) {
        FUZZ_REQUIRE(static_cast<int64_t>(l.id) > prev);
        FUZZ_REQUIRE(slots.holds(l.id));
        FUZZ_REQUIRE(e.active.test(l.id));
        prev = l.id;
    }
    // After the loop prev is the last id, or -1 when there are no linear terms. Ids 0, 2, 5 need
    // largest to be 5.
    FUZZ_REQUIRE(e.linear.largest == prev);
    if (e.quadratic) {
        int64_t prev_row = -1;
        for (const auto row : e.quadratic->rows()) {
            FUZZ_REQUIRE(static_cast<int64_t>(row.row) > prev_row);
            FUZZ_REQUIRE(row.row < table_size);
            prev_row = row.row;
            int64_t prev_col = -1;
            for (const auto& q : row.entries) {
                // Pairs are kept in the upper triangle: a product of ids 2 and 1 belongs in row 1,
                // column 2, and a square lies on the diagonal.
                FUZZ_REQUIRE(q.col >= row.row);
                FUZZ_REQUIRE(static_cast<int64_t>(q.col) > prev_col);
                FUZZ_REQUIRE(slots.holds(row.row) && slots.holds(q.col));
                FUZZ_REQUIRE(e.active.test(row.row) && e.active.test(q.col));
                prev_col = q.col;
            }
        }
    }
    if (e.higher_order) {
        const auto& h = *e.higher_order;
        std::vector<std::vector<mv::VarId>> keys;
        for (size_t i = 0; i < h.size(); ++i) {
            auto key = h.key(i);
            FUZZ_REQUIRE(key.size() >= 3);
            // Repeated ids are allowed, so a square times a third variable can have the key {2, 2,
            // 3}.
            FUZZ_REQUIRE(std::is_sorted(key.begin(), key.end()));
            for (mv::VarId id : key) FUZZ_REQUIRE(slots.holds(id) && e.active.test(id));
            FUZZ_REQUIRE(h.find(key) != nullptr);
            keys.emplace_back(key.begin(), key.end());
        }
        // The terms may be stored in any order; sorting a copy of the keys puts duplicates side by
        // side for adjacent_find.
        std::sort(keys.begin(), keys.end());
        FUZZ_REQUIRE(std::adjacent_find(keys.begin(), keys.end()) == keys.end());
    }
}

// The result of try_lock is dereferenced at once, so env must still be alive. That temporary ends
// with the return statement.
inline mv::EnvironmentSlots slots_of(const mv::SharedEnvironment& env) {
    return mv::EnvironmentSlots::of(*env.try_lock());
}

inline void check_constraints(const mv::ConstraintCollection& cs, const mv::SharedEnvironment& env) {
    const mv::EnvironmentSlots n = slots_of(env);
    for (const auto& [key, c] : cs.entries()) {
        FUZZ_REQUIRE(key == c.name);
        // Terms hold bare ids, which mean something only relative to one environment, so one slot
        // view serves all constraints.
        FUZZ_REQUIRE(c.lhs.env.same(env));
        FUZZ_REQUIRE(cs.map.position(key).has_value());
        check_expression(c.lhs, n);
    }
}

inline void check_model(const mv::Model& m) {
    // The environment comes first because the expression checks below rely on its slots.
    check_environment(*m.environment.try_lock());
    FUZZ_REQUIRE(m.objective.env.same(m.environment));
    check_expression(m.objective, slots_of(m.environment));
    check_constraints(m.constraints, m.environment);
}

// The span does not own its bytes, so s must outlive it.
inline std::span<const uint8_t> bytes_of(const std::string& s) { return mv::byte_view(s); }

}  // namespace fuzz
