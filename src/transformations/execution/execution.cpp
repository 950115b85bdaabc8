/*
 * Runs a list of passes forward over a model and later carries a solution back through the same
 * list. run_pass_manager clones the model and checks requirements, then execute_passes moves the
 * model from pass to pass while analysis values gather in a cache and the log gains one entry per
 * pass. On the return trip map_backwards reads that log to see which passes acted and calls their
 * backwards steps in reverse order, and backwards_pass_manager evaluates the result on the cloned
 * input. Passes and log are matched by index, so the list must be the one that produced the log.
 */
#include "transformations/execution/execution.hpp"

#include "core/solution/evaluation.hpp"
#include "transformations/passes/special/if_else.hpp"
#include "utils/debug_fmt.hpp"
#include "utils/errors.hpp"
#include "utils/hashing.hpp"
#include "utils/panic.hpp"

namespace mv {

namespace {

Error failure(std::string text) { return err::runtime_error(std::move(text)); }

// A pass's failure as the run's; an interruption passes on unchanged.
template <class F>
Error pass_failure(const Error& e, F&& text) {
    // Returned before text() is called, so an interruption keeps its class and no wrapped message
    // is built for it.
    if (is_stop(e)) return e;
    return failure(text());
}

// The debug form of a failed evaluation: the name mismatch as a record, any
// other failure by its text.
std::string evaluation_failure_debug(const Error& e, const Solution& s, const Model& input) {
    if (e.cls != ExcClass::EvaluationError) return e.msg;
    auto [only_sol, only_env] = variable_name_differences(s.variable_names, live_variable_names(input.environment));
    // evaluation checks the names first: other failures leave them equal
    if (only_sol.empty() && only_env.empty()) return e.msg;
    // An empty side prints as None, a filled one as Some around the quoted names. A solution with
    // an extra x and an environment with no extras gives Some for the first field and None for the
    // second.
    auto side = [](const std::vector<std::string>& names) {
        if (names.empty()) return std::string("None");
        std::vector<std::string> quoted;
        for (const auto& n : names) quoted.push_back(dbg::str_debug(n));
        return dbg::kPlain.some(dbg::kPlain.list(quoted));
    };
    std::string occ = dbg::kPlain.record("VariableOcc", {{"only_in_sol", side(only_sol)}, {"only_in_env", side(only_env)}});
    return dbg::kPlain.tuple("SolutionAndModelVariablesMismatch", {occ});
}

}  // namespace

Result<void> check_requirements(const std::vector<PassEntry>& passes) {
    TextSet provided;
    for (const PassEntry& p : passes) {
        const std::string name = p.name();
        // Tested before the pass's own name goes in, so a pass cannot satisfy its own requirement.
        // With A followed by B, which requires A, the check succeeds; in the order B, A it fails
        // at B because provided is still empty.
        for (const std::string& r : p.required())
            if (!provided.count(r))
                return failure("Dependency issue: Pass '" + name + "' requires '" + r + "', which is not satisfied.");
        provided.insert(name);
        if (const auto* t = std::get_if<std::unique_ptr<TransformationPassOps>>(&p.pass)) {
            // Runs after the pass's name was inserted, so a transformation that lists itself ends
            // up not provided. A later pass that requires an erased name needs some pass in
            // between to provide it again.
            for (const std::string& inv : (*t)->invalidates()) provided.erase(inv);
        } else if (const auto* pl = std::get_if<std::unique_ptr<PipelineOps>>(&p.pass)) {
            // A pipeline also provides the names it reports here, besides its own. An if-else pass
            // reaches neither branch and adds just its name.
            for (std::string& s : (*pl)->satisfies()) provided.insert(std::move(s));
        }
    }
    return {};
}

Result<IR> execute_passes(const std::vector<PassEntry>& passes, Model model, AnalysisCache cache,
                          const std::vector<PassEntry>& top) {
    std::vector<LogElement> log;
    log.reserve(passes.size());
    for (const PassEntry& p : passes) {
        const WallClockTime start = wall_clock_now();
        // Stays as it is when an analysis returns no value: nothing is cached then, but the pass
        // still gets a log entry.
        ActionType kind = ActionType::DidNothing;
        std::optional<std::vector<LogElement>> components;
        switch (p.kind()) {
            case PassKind::Transformation: {
                const auto& t = *std::get<std::unique_ptr<TransformationPassOps>>(p.pass);
                Result<TransformationOutcome> r = t.run(std::move(model), cache);
                if (!r.ok())
                    return pass_failure(r.error(), [&] { return transformation_pass_error_text(t.wrap_error(r.error())); });
                TransformationOutcome out = std::move(r).value();
                // Taken back whatever the action is, because the model was moved into the pass and
                // the local one must be refilled before the next pass.
                model = std::move(out.model);
                if (out.action == ActionType::DidTransform) {
                    // The combined kind is derived here from the presence of an analysis value. A
                    // pass itself may report just DidTransform or DidNothing; another action ends
                    // in the panic below.
                    if (out.analysis) {
                        cache.insert(t.name(), std::move(*out.analysis));
                        kind = ActionType::DidAnalysisTransform;
                    } else {
                        kind = ActionType::DidTransform;
                    }
                } else if (out.action == ActionType::DidNothing) {
                    kind = ActionType::DidNothing;
                } else {
                    panic("unexpected action type from TransformationPass!");
                }
                break;
            }
            case PassKind::Analysis: {
                const auto& a = *std::get<std::unique_ptr<AnalysisPassOps>>(p.pass);
                Result<std::optional<AnalysisValue>> r = a.run(model, cache);
                if (!r.ok())
                    return pass_failure(r.error(), [&] { return analysis_pass_error_text(a.wrap_error(r.error())); });
                if (r.value()) {
                    cache.insert(a.name(), std::move(*r.value()));
                    kind = ActionType::DidAnalysis;
                }
                break;
            }
            case PassKind::MetaAnalysis: {
                const auto& a = *std::get<std::unique_ptr<MetaAnalysisPassOps>>(p.pass);
                // Gets the outermost pass list rather than the model, so a meta-analysis nested in
                // a pipeline is still handed top, not the list it sits in.
                Result<std::optional<AnalysisValue>> r = a.run(top, cache);
                if (!r.ok())
                    return pass_failure(r.error(), [&] { return meta_analysis_pass_error_text(a.wrap_error(r.error())); });
                if (r.value()) {
                    cache.insert(a.name(), std::move(*r.value()));
                    kind = ActionType::DidAnalysis;
                }
                break;
            }
            case PassKind::Pipeline: {
                const auto& pl = *std::get<std::unique_ptr<PipelineOps>>(p.pass);
                Result<IR> r = pl.run(std::move(model), cache, top);
                // The inner message is kept without a prefix for the pipeline, though the error
                // becomes a runtime error unless it is an interruption.
                if (!r.ok()) return pass_failure(r.error(), [&] { return r.error().msg; });
                IR inner = std::move(r).value();
                model = std::move(inner.model);
                // Entries returned by the pipeline replace those with the same key, so later
                // passes see the newer values. Its log is kept apart as components, which leaves
                // one outer entry for the whole pipeline.
                cache.merge(std::move(inner.cache));
                components = std::move(inner.log);
                kind = ActionType::DidPipeline;
                break;
            }
            case PassKind::IfElse: {
                const IfElsePass& ie = std::get<IfElsePass>(p.pass);
                Result<IfElseRun> r = run_if_else(ie, std::move(model), cache, top);
                if (!r.ok()) return pass_failure(r.error(), [&] { return if_else_pass_error_text(r.error().msg); });
                IfElseRun inner = std::move(r).value();
                model = std::move(inner.ir.model);
                // Stored before the merge, so the condition's outcome comes ahead of keys the
                // branch adds. A branch entry under the same name would replace this value.
                cache.insert(ie.name, inner.info);
                cache.merge(std::move(inner.ir.cache));
                components = std::move(inner.ir.log);
                kind = ActionType::DidIfElse;
                break;
            }
        }
        const WallClockTime end = wall_clock_now();
        // Reached for passes that did nothing too, which keeps log index i equal to pass index i,
        // as map_backwards needs. A failing pass returns earlier, and the log gathered so far is
        // dropped with it.
        log.push_back(LogElement{p.name(), Timing{start, end, std::nullopt}, kind, std::move(components)});
    }
    return IR{std::move(model), std::nullopt, std::move(cache), std::move(log)};
}

Result<IR> run_pass_manager(const std::vector<PassEntry>& passes, Model model) {
    // Cloned before the model is moved into the run, since the passes may change it and the later
    // evaluation needs the model as it was given.
    Model input = deep_clone_model(model);
    MV_TRY(check_requirements(passes));
    // The list is passed twice: once to run, once as the top list for meta-analyses and nested
    // passes.
    IR ir = MV_TRY(execute_passes(passes, std::move(model), AnalysisCache{}, passes));
    ir.input = std::move(input);
    return ir;
}

Result<Solution> map_backwards(const std::vector<PassEntry>& passes, Solution solution, const IR& ir,
                               const std::vector<LogElement>* components) {
    const std::vector<LogElement>& log = components ? *components : ir.log;
    const size_t n = std::min(passes.size(), log.size());
    // Later passes saw the output of earlier ones, so they are mapped back first: with n = 3 the
    // indexes are 2, 1, 0. The test comes before the decrement takes effect in the body, so n = 0
    // runs nothing and the unsigned index is not used after wrapping.
    for (size_t i = n; i-- > 0;) {
        const PassEntry& p = passes[i];
        const LogElement& entry = log[i];
        switch (p.kind()) {
            case PassKind::Transformation:
                // A transformation logged as DidNothing left no change to map back, so the
                // solution skips it.
                if (entry.kind == ActionType::DidTransform || entry.kind == ActionType::DidAnalysisTransform)
                    solution = MV_TRY(
                        std::get<std::unique_ptr<TransformationPassOps>>(p.pass)->backwards(std::move(solution), ir.cache));
                break;
            case PassKind::Pipeline:
                // The nested log is handed on because the pipeline's inner passes have no entries
                // in the outer one.
                if (entry.kind == ActionType::DidPipeline && entry.components)
                    solution = MV_TRY(std::get<std::unique_ptr<PipelineOps>>(p.pass)->backwards(std::move(solution), ir,
                                                                                                *entry.components));
                break;
            case PassKind::IfElse:
                if (entry.kind == ActionType::DidIfElse && entry.components)
                    solution = MV_TRY(if_else_backwards(std::get<IfElsePass>(p.pass), std::move(solution), ir,
                                                        *entry.components));
                break;
            case PassKind::Analysis:
            case PassKind::MetaAnalysis:
                break;
        }
    }
    return solution;
}

Result<Solution> backwards_pass_manager(const std::vector<PassEntry>& passes, Solution solution, const IR& ir) {
    solution = MV_TRY(map_backwards(passes, std::move(solution), ir));
    // Filled before the evaluation below, from the objective values the mapped solution brings
    // along. Raw energies already present are kept, and a solution without samples gets none.
    if (solution.obj_values && solution.n_samples > 0 && !solution.raw_energies)
        solution.raw_energies = *solution.obj_values;
    // An IR straight from execute_passes has no input copy; its solution is returned without
    // evaluation.
    if (ir.input) {
        Result<void> r = evaluate_solution(*ir.input, solution);
        if (!r.ok())
            panic("called `Result::unwrap()` on an `Err` value: " + evaluation_failure_debug(r.error(), solution, *ir.input));
    }
    return solution;
}

}  // namespace mv
