// The pipeline value: a named list of passes run as one pass, with the names
// it needs from earlier passes and the names it provides to later ones.
#pragma once

#include <string>
#include <vector>

#include "transformations/pass_manager/pass_entry.hpp"
#include "utils/flat_table.hpp"

namespace mv {

using NameSet = FlatSet<std::string>;

struct Pipeline {
    std::vector<PassEntry> passes;
    NameSet required;
    NameSet satisfied;
    std::string name;
};

// Accounts one more entry in the two sets: its requirements not yet
// satisfied become required; a transformation's invalidated names leave the
// satisfied set, a nested pipeline's satisfied names join it, and so does the
// entry's own name.
void pipeline_account(NameSet& required, NameSet& satisfied, const PassEntry& entry);
// Accounts the entry, then appends it.
void pipeline_add(Pipeline& p, PassEntry entry);

std::vector<std::string> name_set_list(const NameSet& s);

// The passes over the model (taken over) and a copy of the cache.
Result<IR> pipeline_run(const Pipeline& p, Model model, const AnalysisCache& cache, const std::vector<PassEntry>& top);
// The passes paired with the pipeline's own log entries.
Result<Solution> pipeline_backwards(const Pipeline& p, Solution solution, const IR& ir,
                                    const std::vector<LogElement>& components);
// The line text of each pass, joined by "\n".
std::string pipeline_describe(const std::vector<PassEntry>& passes);
// "🛢️ {name}\n  " and the description, each inner line indented by two blanks.
std::string pipeline_display(const std::string& name, const std::string& describe);

// The pipeline operations over a pipeline value held here; a kind adds its
// debug text, its Python form and its copy.
class PipelineValueOps : public PipelineOps {
public:
    explicit PipelineValueOps(Pipeline p) : p_(std::move(p)) {}
    std::string name() const override { return p_.name; }
    std::vector<std::string> required() const override { return name_set_list(p_.required); }
    Result<IR> run(Model model, const AnalysisCache& cache, const std::vector<PassEntry>& top) const override {
        return pipeline_run(p_, std::move(model), cache, top);
    }
    Result<Solution> backwards(Solution solution, const IR& ir,
                               const std::vector<LogElement>& components) const override {
        return pipeline_backwards(p_, std::move(solution), ir, components);
    }
    void clear() override { p_.passes.clear(); }
    Result<void> add(PassEntry entry) override {
        pipeline_add(p_, std::move(entry));
        return {};
    }
    std::vector<std::string> satisfies() const override { return name_set_list(p_.satisfied); }
    std::string describe() const override { return pipeline_describe(p_.passes); }
    size_t len() const override { return p_.passes.size(); }
    std::vector<PassEntry> passes() const override { return p_.passes; }

protected:
    Pipeline p_;
};

}  // namespace mv
