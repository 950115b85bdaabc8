/*
 * Keeps a pipeline's required and satisfied names up to date as passes are appended, and leaves
 * running and mapping back to the shared execution functions. The result of accounting depends on
 * the order in which entries are added.
 */
#include "transformations/passes/special/pipeline.hpp"

#include "transformations/execution/execution.hpp"

namespace mv {

void pipeline_account(NameSet& required, NameSet& satisfied, const PassEntry& entry) {
    // Checked before the sets change below, so an entry cannot meet its own requirement. With "a"
    // satisfied, an entry needing "a" and "b" adds only "b".
    for (std::string& r : entry.required())
        if (!satisfied.contains(r)) required.insert(std::move(r));
    if (const auto* t = std::get_if<std::unique_ptr<TransformationPassOps>>(&entry.pass)) {
        for (const std::string& inv : (*t)->invalidates()) satisfied.erase(inv);
    } else if (const auto* pl = std::get_if<std::unique_ptr<PipelineOps>>(&entry.pass)) {
        for (std::string& s : (*pl)->satisfies()) satisfied.insert(std::move(s));
    }
    // Comes after the erasing, so a transformation that invalidates its own name still ends up
    // satisfied.
    satisfied.insert(entry.name());
}

void pipeline_add(Pipeline& p, PassEntry entry) {
    // Must precede the push, which moves the entry away.
    pipeline_account(p.required, p.satisfied, entry);
    p.passes.push_back(std::move(entry));
}

std::vector<std::string> name_set_list(const NameSet& s) { return std::vector<std::string>(s.begin(), s.end()); }

Result<IR> pipeline_run(const Pipeline& p, Model model, const AnalysisCache& cache, const std::vector<PassEntry>& top) {
    return execute_passes(p.passes, std::move(model), cache, top);
}

Result<Solution> pipeline_backwards(const Pipeline& p, Solution solution, const IR& ir,
                                    const std::vector<LogElement>& components) {
    return map_backwards(p.passes, std::move(solution), ir, &components);
}

std::string pipeline_describe(const std::vector<PassEntry>& passes) {
    std::string out;
    for (size_t i = 0; i < passes.size(); ++i) {
        if (i) out += '\n';
        out += pass_line_text(passes[i]);
    }
    return out;
}

std::string pipeline_display(const std::string& name, const std::string& describe) {
    // The trailing blanks indent the first line; the loop indents those after each newline.
    std::string out = "\U0001F6E2\uFE0F " + name + "\n  ";
    out.reserve(out.size() + describe.size() + 16);
    for (char c : describe) {
        out += c;
        if (c == '\n') out += "  ";
    }
    return out;
}

}  // namespace mv
