// Expression texts: the 80-column writer steps that str() and the model text
// use, and the debug form behind repr().
#pragma once

#include <string>
#include <string_view>

#include "core/expression/expr.hpp"
#include "core/writer/model_writer.hpp"
#include "utils/debug_fmt.hpp"

namespace mv {

// A line break first when the text would end past byte 80; the text is never split.
void append_text(ModelWriter& w, std::string_view text);
// A line break at or past byte 80, otherwise one blank.
void write_separator(ModelWriter& w);
// A token surrounded by blanks, breaking lines at the margin.
void write_token(ModelWriter& w, std::string_view token);
// The text before a term's variable names ("", "+ ", "-", "- ", "2.5 * ", "- 2.5 * ", ...).
std::string format_coefficient(bool first, double c);

// Each writer skips 0.0 coefficients (NaN is written) and clears first_term
// once it writes a term. Names are read under the environment's lock, one
// lock per name.
void write_linear_terms(ModelWriter& w, const LinearTerms& terms, const SharedEnvironment& env, bool& first_term);
void write_quadratic_terms(ModelWriter& w, const QuadraticTerms& terms, const SharedEnvironment& env, bool& first_term);
void write_higher_order_terms(ModelWriter& w, const HigherOrderTerms& terms, const SharedEnvironment& env,
                              bool& first_term);
// Higher-order, quadratic and linear terms, then the constant when not 0.0.
void write_expression(ModelWriter& w, const Expression& e);

// str() of an expression.
std::string expression_to_string(const Expression& e);
// The record "Expression" with environment_id, offset, linear, quadratic,
// higher_order, active and num_variables (repr() shows the pretty form).
std::string fmt_expression_debug(const Expression& e, const dbg::Fmt& f);
// The debug form of an active set: header, storage fields and the bit list.
std::string fmt_active_set_debug(const ActiveSet& s, const dbg::Fmt& f);

}  // namespace mv
