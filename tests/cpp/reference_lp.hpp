// Reference writers of LP text pieces, kept beside the tests: the tests build
// the expected wrapped lines and type-section order with these, and the
// writer must give the same text.
#pragma once

#include <string>
#include <vector>

#include "core/variable/vtype.hpp"

namespace mv::lp::ref {

// Greedy packing of tokens into lines of at most width characters (the
// joining blank is not counted in the test); a longer token stands alone.
inline std::vector<std::string> wrap_tokens(const std::vector<std::string>& tokens, size_t width) {
    std::vector<std::string> lines;
    std::string cur;
    for (const auto& t : tokens) {
        if (cur.size() + t.size() > width) {
            if (!cur.empty()) lines.push_back(std::move(cur));
            cur = t;
        } else {
            if (!cur.empty()) cur += ' ';
            cur += t;
        }
    }
    if (!cur.empty()) lines.push_back(std::move(cur));
    return lines;
}

// Objective ids, then constraint ids, each id once at its first occurrence.
inline std::vector<VarId> lp_type_section_ids(const std::vector<VarId>& objective_ids,
                                              const std::vector<VarId>& constraint_ids) {
    std::vector<VarId> out;
    std::vector<bool> seen;
    for (const auto* list : {&objective_ids, &constraint_ids})
        for (VarId v : *list) {
            if (seen.size() <= v) seen.resize(static_cast<size_t>(v) + 1, false);
            if (seen[v]) continue;
            seen[v] = true;
            out.push_back(v);
        }
    return out;
}

}  // namespace mv::lp::ref
