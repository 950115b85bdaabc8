// The if-else pass: runs one of two pipelines, chosen by a condition on the
// analysis cache, and maps solutions back through the branch that ran.
#pragma once

#include <string>
#include <string_view>

#include "transformations/pass_manager/pass_entry.hpp"

namespace mv {

struct IfElseRun {
    IR ir;  // the branch's run result
    IfElseInfo info;
};

// Failure texts: "Compilation Error: {condition's text}" or
// "Compilation Error: {branch's failure}".
Result<IfElseRun> run_if_else(const IfElsePass& p, Model model, const AnalysisCache& cache,
                              const std::vector<PassEntry>& top);
// Through the branch the pass's record names; no record of that kind under
// the pass's name leaves the solution unchanged.
Result<Solution> if_else_backwards(const IfElsePass& p, Solution solution, const IR& ir,
                                   const std::vector<LogElement>& components);
// "❔ {name} (empty)", or the two branches side by side under a header.
std::string if_else_display(const IfElsePass& p);

// Terminal columns of UTF-8 text: wide and full-width characters count two,
// combining marks and format characters none.
size_t display_width(std::string_view s);
// s followed by blanks up to display width w; never cut.
std::string pad_to_width(std::string s, long long w);

}  // namespace mv
