// Small builders shared by the core tests of models and solutions.
#pragma once

#include <optional>
#include <string>

#include "check.hpp"
#include "core/constraints/collection.hpp"
#include "core/environment/environment.hpp"
#include "core/expression/expr.hpp"
#include "utils/panic.hpp"

namespace mvtest {

// A refusal is thrown as a Failure that names the variable, so the running case is reported as
// failed and the next one still runs.
inline mv::VariableRef var(const mv::SharedEnvironment& env, const std::string& name, mv::Vtype vt = mv::Vtype::Binary,
                           std::optional<mv::LazyBounds> b = std::nullopt) {
    auto r = mv::add_variable(env, name, vt, b);
    if (!r.ok()) throw Failure{"add_variable(" + name + ") failed: " + r.error().msg};
    return std::move(r).value();
}

inline mv::Expression lin(const mv::VariableRef& x, double c = 1.0) {
    return mv::expression_from_variable(x.env, x.id, c);
}

// Adds into its own copy of a, so an expression the caller passes by name stays as it was and can
// be used again.
inline mv::Expression sum(mv::Expression a, const mv::Expression& b) {
    mv::add_assign_expression(a, b).unwrap();
    return a;
}

inline mv::Expression prod(const mv::Expression& a, const mv::Expression& b) {
    return mv::multiply_expressions(a, b).unwrap();
}

// The optional name comes last here, unlike in new_constraint, so that a test can leave it out.
inline mv::Constraint con(mv::Expression lhs, mv::Comparator cmp, double rhs,
                          std::optional<std::string> name = std::nullopt) {
    return mv::new_constraint(std::move(lhs), cmp, std::move(name), rhs).unwrap();
}

}  // namespace mvtest
