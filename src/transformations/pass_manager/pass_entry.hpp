// Pass kinds: the operation tables every stored pass implements, the stored
// pass entry, the values a pass is described by (AnyPass), the execution log,
// the result of a run and the pass error texts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/model/model.hpp"
#include "core/model/sense.hpp"
#include "core/solution/sol.hpp"
#include "core/solution/timing.hpp"
#include "transformations/pass_manager/analysis.hpp"

namespace mv {

// --- pass values of the built-in kinds

struct ChangeSensePass {
    Sense sense = Sense::Min;
};
struct MaxBiasAnalysis {};
struct BinarySpinPass {
    Vtype vtype = Vtype::Spin;
    std::optional<std::string> prefix;
};

// A pass held as a Python object (a pass written in Python or a pipeline).
// Opaque here: the binding layer makes the handle, whose copies share one
// reference released under the interpreter lock.
enum class PyPassKind : uint8_t { Analysis, Transformation, Pipeline, MetaAnalysis };
struct PyHeldPass {
    PyPassKind kind;
    std::shared_ptr<void> object;
};

// A pass as Python hands it in. The if-else kind joins with the if-else pass.
using AnyPass = std::variant<PyHeldPass, ChangeSensePass, MaxBiasAnalysis, BinarySpinPass>;

// --- the execution log and the result of a run

struct LogElement {
    std::string pass_name;
    Timing timing;
    ActionType kind = ActionType::DidNothing;
    // The nested log of a pipeline or if-else pass.
    std::optional<std::vector<LogElement>> components;
};

// "Log("name", action=DidAnalysis, components=None)"
std::string fmt_log_element(const LogElement& e);

struct IR {
    Model model;
    std::optional<Model> input;  // the untouched copy that backwards evaluates on
    AnalysisCache cache;
    std::vector<LogElement> log;
};

struct TransformationOutcome {
    Model model;
    ActionType action = ActionType::DidNothing;
    std::optional<AnalysisValue> analysis;
};

// --- pass errors: the pass name and the message

struct PassError {
    std::string name;
    std::string message;
};
// "Error in transformation pass '{name}': {message}"
std::string transformation_pass_error_text(const PassError& e);
std::string analysis_pass_error_text(const PassError& e);
std::string meta_analysis_pass_error_text(const PassError& e);
// "Error in if-else pass: {message}"
std::string if_else_pass_error_text(const std::string& message);

// --- operation tables

struct PassEntry;

class PassOps {
public:
    virtual ~PassOps() = default;
    virtual std::string debug_text() const = 0;
    virtual AnyPass to_any_pass() const = 0;
    virtual std::string name() const = 0;
    virtual std::vector<std::string> required() const = 0;
};

class TransformationPassOps : public PassOps {
public:
    virtual std::unique_ptr<TransformationPassOps> clone_box() const = 0;
    virtual std::vector<std::string> invalidates() const = 0;
    // The model is taken over; the error's text is the pass's message.
    virtual Result<TransformationOutcome> run(Model model, const AnalysisCache& cache) const = 0;
    virtual Result<Solution> backwards(Solution solution, const AnalysisCache& cache) const = 0;
    virtual PassError wrap_error(const Error& e) const { return {name(), e.msg}; }
};

class AnalysisPassOps : public PassOps {
public:
    virtual std::unique_ptr<AnalysisPassOps> clone_box() const = 0;
    // None: nothing to record.
    virtual Result<std::optional<AnalysisValue>> run(const Model& model, const AnalysisCache& cache) const = 0;
    virtual PassError wrap_error(const Error& e) const { return {name(), e.msg}; }
};

class MetaAnalysisPassOps : public PassOps {
public:
    virtual std::unique_ptr<MetaAnalysisPassOps> clone_box() const = 0;
    // Receives the top-level pass list of the run instead of the model.
    virtual Result<std::optional<AnalysisValue>> run(const std::vector<PassEntry>& passes,
                                                     const AnalysisCache& cache) const = 0;
    virtual PassError wrap_error(const Error& e) const { return {name(), e.msg}; }
};

class PipelineOps : public PassOps {
public:
    virtual std::unique_ptr<PipelineOps> clone_box() const = 0;
    // The pipeline's run result (no input copy); the error's text is final.
    virtual Result<IR> run(Model model, const AnalysisCache& cache, const std::vector<PassEntry>& top) const = 0;
    virtual Result<Solution> backwards(Solution solution, const IR& ir,
                                       const std::vector<LogElement>& components) const = 0;
    virtual void clear() = 0;
    virtual Result<void> add(PassEntry entry) = 0;
    virtual std::vector<std::string> satisfies() const = 0;
    // One line per pass, joined by "\n".
    virtual std::string describe() const = 0;
    virtual size_t len() const = 0;
    virtual std::vector<PassEntry> passes() const = 0;
};

// --- a stored pass

enum class PassKind : uint8_t { Transformation, Analysis, IfElse, Pipeline, MetaAnalysis };

// The if-else pass value; its condition and branches come with the if-else
// pass itself. Held inline in an entry.
struct IfElsePass {
    std::vector<std::string> required;
    std::string name;
    std::shared_ptr<void> condition;
    std::unique_ptr<PipelineOps> then;
    std::unique_ptr<PipelineOps> otherwise;

    IfElsePass() = default;
    IfElsePass(const IfElsePass& o);
    IfElsePass& operator=(const IfElsePass& o);
    IfElsePass(IfElsePass&&) noexcept = default;
    IfElsePass& operator=(IfElsePass&&) noexcept = default;
};

struct PassEntry {
    std::variant<std::unique_ptr<TransformationPassOps>, std::unique_ptr<AnalysisPassOps>, IfElsePass,
                 std::unique_ptr<PipelineOps>, std::unique_ptr<MetaAnalysisPassOps>>
        pass;

    PassEntry(std::unique_ptr<TransformationPassOps> p) : pass(std::move(p)) {}
    PassEntry(std::unique_ptr<AnalysisPassOps> p) : pass(std::move(p)) {}
    PassEntry(IfElsePass p) : pass(std::move(p)) {}
    PassEntry(std::unique_ptr<PipelineOps> p) : pass(std::move(p)) {}
    PassEntry(std::unique_ptr<MetaAnalysisPassOps> p) : pass(std::move(p)) {}
    PassEntry(const PassEntry& o);
    PassEntry& operator=(const PassEntry& o);
    PassEntry(PassEntry&&) noexcept = default;
    PassEntry& operator=(PassEntry&&) noexcept = default;

    PassKind kind() const { return static_cast<PassKind>(pass.index()); }
    // The held pass's name and requirements.
    std::string name() const;
    std::vector<std::string> required() const;
    // "Transformation(ChangeSensePass { sense: Max })"
    std::string debug_text() const;
};

// "Transformation" .. "MetaAnalysis"
std::string_view pass_kind_name(PassKind k);

// The line of a pass in a pass listing: a kind sign and the name; a pipeline
// adds its own listing, each line indented by two blanks.
std::string pass_line_text(const PassEntry& p);
// "PassManager\n" and the lines of the passes joined by "\n".
std::string fmt_pass_listing(const std::vector<PassEntry>& passes);
// "PassManager { passes: [Transformation(...), ...] }"
std::string fmt_pass_manager_debug(const std::vector<PassEntry>& passes);

// A built-in pass value as its stored entry (a Python-held pass is converted
// by the binding layer).
PassEntry builtin_pass_entry(const ChangeSensePass& p);
PassEntry builtin_pass_entry(const MaxBiasAnalysis& p);
PassEntry builtin_pass_entry(const BinarySpinPass& p);

}  // namespace mv
