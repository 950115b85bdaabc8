// Constraints: the record (terms, comparator, number, name), the comparator
// enumeration, the constraint-name rule and the constraint's texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/expression/expr.hpp"
#include "core/expression/expr_writer.hpp"
#include "core/writer/model_writer.hpp"
#include "utils/debug_fmt.hpp"
#include "utils/result.hpp"
#include "utils/shared.hpp"
#include "core/environment/variable_name.hpp"

namespace mv {

enum class Comparator : uint8_t { Eq = 0, Le = 1, Ge = 2 };

// "==", "<=", ">="
std::string_view comparator_symbol(Comparator c);
// "Eq", "Le", "Ge"
std::string_view comparator_name(Comparator c);
// A value 0..2 as a Comparator; anything else is none.
std::optional<Comparator> comparator_from_value(uint64_t v);

// The name of every constraint made without one. No legal name equals it.
inline constexpr std::string_view UNNAMED_CONSTRAINT_NAME = "<NN>";

struct Constraint {
    Expression lhs;  // its offset is 0.0 whenever it was finite when made
    double rhs = 0.0;
    Comparator comparator = Comparator::Eq;
    // Inside a collection: the row's key differs from the name and is held
    // beside it (see RowMap). Copies taken out never carry it.
    bool key_held = false;
    VariableName name;  // or UNNAMED_CONSTRAINT_NAME; short names inline
};

// The cell behind a Python Constraint.
using SharedConstraint = Shared<Constraint>;

inline bool is_unnamed(const Constraint& c) { return c.name == UNNAMED_CONSTRAINT_NAME; }

// The name rule: none when the name is accepted (an absent name always is),
// otherwise the reason.
std::optional<std::string> check_constraint_name(std::optional<std::string_view> name);

// The only constructor. Checks the name first; then the lhs constant k moves
// over: the stored offset becomes k - k and the rhs rhs - k. Fails with
// illegal_constraint_name.
Result<Constraint> new_constraint(Expression lhs, Comparator comparator, std::optional<std::string> name, double rhs);

// Renames under the name rule; on a refusal the constraint keeps its name and
// the reason is returned.
std::optional<std::string> set_constraint_name(Constraint& c, std::string name);

// A deep copy: the lhs terms are copied, the environment handle shared.
Constraint clone_constraint(const Constraint& c);

// Value equality: comparator, rhs as doubles (NaN equals nothing), lhs by
// expressions_equal. Names play no part.
bool constraints_equal(const Constraint& a, const Constraint& b);
// Content equality: lhs by expressions_equal_contents, rhs, comparator and
// the stored names byte for byte.
bool constraints_equal_contents(const Constraint& a, const Constraint& b);
bool constraints_equal_contents(const Constraint& a, const Constraint& b, EnvironmentContentsMemo& envs);

// The lhs, the comparator as a token and the rhs in the plain number form.
void write_constraint(ModelWriter& w, const Constraint& c);
// write_constraint on a fresh writer.
std::string fmt_constraint(const Constraint& c);
// "Constraint { lhs: .., rhs: .., comparator: Le, name: "<NN>" }"
std::string fmt_constraint_debug(const Constraint& c, const dbg::Fmt& f);

}  // namespace mv
