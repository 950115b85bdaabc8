/*
 * Builds a model's one-line text: the objective is turned into an expression tree, folded and
 * rendered, then placed after name and sense and before the constraints, in entries() order.
 */
#include "translator/model/lp/model_repr.hpp"

#include "core/constraints/constraint.hpp"
#include "translator/model/lp/exprtree.hpp"

namespace mv::lp {

std::string model_repr_text(const Model& m) {
    LpTreeParts parts = expression_to_lp_tree(m.objective);
    fold_lp_tree_parts(parts);
    std::string objective;
    // Square brackets are left out of the objective's text; other characters pass unchanged.
    for (char c : render_lp_tree_parts(parts))
        if (c != '[' && c != ']') objective += c;
    std::string out = "Model(name=";
    out += m.name;
    out += ", sense=";
    out += m.sense == Sense::Max ? "Maximize" : "Minimize";
    out += ", objective=";
    out += objective;
    out += ", constraints=[";
    bool first = true;
    for (const auto& [key, c] : m.constraints.entries()) {
        if (!first) out += ", ";
        first = false;
        out += fmt_constraint(c);
    }
    out += "])";
    return out;
}

}  // namespace mv::lp
