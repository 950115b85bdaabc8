/*
 * Gives the different kinds of pass one common handling: copying, naming, requirements and text. A
 * PassEntry holds either an IfElsePass by value or an owning pointer to a pass interface, so its
 * methods visit the variant and branch on that difference. Copies clone what the pointers own. The
 * text functions build on these methods for error messages, the listing and the debug form, and
 * builtin_pass_entry wraps the built-in passes in the matching interface.
 */
#include "transformations/pass_manager/pass_entry.hpp"

#include <array>
#include <cstdio>

#include "transformations/passes/analysis/max_bias.hpp"
#include "transformations/passes/transformation/binary_spin.hpp"
#include "transformations/passes/transformation/change_sense.hpp"
#include "utils/debug_fmt.hpp"
#include "utils/panic.hpp"

namespace mv {

namespace {

// Indexed by the numeric value of PassKind in pass_kind_name, so the order must follow that enum.
constexpr std::array<std::string_view, 5> kPassKindNames = {"Transformation", "Analysis", "IfElse", "Pipeline",
                                                            "MetaAnalysis"};

std::string address_text(const void* p) {
    char buf[32];
    // The longest 64-bit result is 22 characters plus the terminator, which fits the 32 bytes.
    std::snprintf(buf, sizeof buf, "Py(0x%llx)", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return buf;
}

// Recurses through the branches' own debug_text, so nested passes appear in full; a missing branch
// prints as None. The condition is shown by address because it is an object held behind a pointer.
std::string if_else_debug_text(const IfElsePass& p) {
    std::vector<std::string> req;
    for (const auto& r : p.required) req.push_back(dbg::str_debug(r));
    std::string out = "IfElsePass { requires: " + dbg::kPlain.list(req);
    out += ", condition: PyCallback(" + address_text(p.condition.get()) + ")";
    out += ", then: " + (p.then ? p.then->debug_text() : std::string("None"));
    out += ", otherwise: " + (p.otherwise ? p.otherwise->debug_text() : std::string("None"));
    out += ", name: " + dbg::str_debug(p.name) + " }";
    return out;
}

}  // namespace

std::string fmt_log_element(const LogElement& e) {
    std::string out = "Log(\"" + e.pass_name + "\", action=";
    out += action_type_name(e.kind);
    out += ", components=";
    // Gives the number of nested entries, not their contents: two components print as Some(2). An
    // empty but present list prints as Some(0), distinct from None.
    out += e.components ? "Some(" + std::to_string(e.components->size()) + ")" : std::string("None");
    out += ")";
    return out;
}

std::string transformation_pass_error_text(const PassError& e) {
    return "Error in transformation pass '" + e.name + "': " + e.message;
}
std::string analysis_pass_error_text(const PassError& e) {
    return "Error in analysis pass '" + e.name + "': " + e.message;
}
std::string meta_analysis_pass_error_text(const PassError& e) {
    return "Error in meta-analysis pass '" + e.name + "': " + e.message;
}
std::string if_else_pass_error_text(const std::string& message) { return "Error in if-else pass: " + message; }

// The branches are cloned, so the copy owns its own passes and a null branch stays null.
IfElsePass::IfElsePass(const IfElsePass& o)
    : required(o.required),
      name(o.name),
      condition(o.condition),
      then(o.then ? o.then->clone_box() : nullptr),
      otherwise(o.otherwise ? o.otherwise->clone_box() : nullptr) {}

IfElsePass& IfElsePass::operator=(const IfElsePass& o) {
    // Copies into a temporary first, then moves it in, so an exception while cloning leaves the
    // target unchanged. This relies on a move assignment operator: without one the line would call
    // this same operator again.
    if (this != &o) *this = IfElsePass(o);
    return *this;
}

// The lambda names the variant as its return type because its two branches return different types.
// Pointer alternatives must not be null, so an entry that has been moved from cannot be copied.
PassEntry::PassEntry(const PassEntry& o)
    : pass(std::visit(
          [](const auto& p) -> decltype(pass) {
              using T = std::decay_t<decltype(p)>;
              if constexpr (std::is_same_v<T, IfElsePass>)
                  return IfElsePass(p);
              else
                  return p->clone_box();
          },
          o.pass)) {}

PassEntry& PassEntry::operator=(const PassEntry& o) {
    if (this != &o) *this = PassEntry(o);
    return *this;
}

std::string PassEntry::name() const {
    return std::visit(
        [](const auto& p) -> std::string {
            using T = std::decay_t<decltype(p)>;
            // An if-else pass is stored by value and has its name as a field; the other kinds
            // answer through their interface. This name is also the key under which execution
            // caches a pass's result.
            if constexpr (std::is_same_v<T, IfElsePass>)
                return p.name;
            else
                return p->name();
        },
        pass);
}

std::vector<std::string> PassEntry::required() const {
    return std::visit(
        [](const auto& p) -> std::vector<std::string> {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, IfElsePass>)
                return p.required;
            else
                return p->required();
        },
        pass);
}

std::string PassEntry::debug_text() const {
    std::string inner = std::visit(
        [](const auto& p) -> std::string {
            using T = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<T, IfElsePass>)
                return if_else_debug_text(p);
            else
                return p->debug_text();
        },
        pass);
    // Wraps the inner text in the kind, as in Analysis(...), so the same inner text stays
    // distinguishable between kinds.
    return std::string(pass_kind_name(kind())) + "(" + inner + ")";
}

std::string_view pass_kind_name(PassKind k) { return at(kPassKindNames, static_cast<size_t>(k)); }

std::string pass_line_text(const PassEntry& p) {
    switch (p.kind()) {
        case PassKind::Transformation:
            return "\u2699\uFE0F " + p.name();
        case PassKind::Analysis:
            return "\U0001F50E " + p.name();
        case PassKind::MetaAnalysis:
            return "\U0001F9E0 " + p.name();
        case PassKind::Pipeline: {
            const auto& pl = *std::get<std::unique_ptr<PipelineOps>>(p.pass);
            std::string out = "\U0001F6E2\uFE0F " + p.name() + "\n  ";
            // Indents the nested description by two spaces: after the opening line break, a
            // description of "a\nb" puts both a and b on indented lines. A trailing line break
            // would leave two spaces at the end.
            for (char c : pl.describe()) {
                out += c;
                if (c == '\n') out += "  ";
            }
            return out;
        }
        case PassKind::IfElse:
            break;
    }
    // Built with the if-else pass; no entry of this kind can be made yet.
    panic("if-else passes cannot be listed yet");
}

std::string fmt_pass_listing(const std::vector<PassEntry>& passes) {
    std::string out = "PassManager\n";
    for (size_t i = 0; i < passes.size(); ++i) {
        // The separator goes before each entry but the first, so there is no trailing line break
        // after the last pass. An empty list gives just the heading and its line break.
        if (i) out += "\n";
        out += pass_line_text(passes[i]);
    }
    return out;
}

std::string fmt_pass_manager_debug(const std::vector<PassEntry>& passes) {
    std::string out = "PassManager { passes: [";
    for (size_t i = 0; i < passes.size(); ++i) {
        if (i) out += ", ";
        out += passes[i].debug_text();
    }
    return out + "] }";
}

// The pass is copied into its adapter, and the explicit conversion to the base pointer selects the
// variant alternative. Execution relies on that alternative when it fetches the pass by type, so a
// new built-in pass must be wrapped in the interface it implements.
PassEntry builtin_pass_entry(const ChangeSensePass& p) {
    return PassEntry(std::unique_ptr<TransformationPassOps>(std::make_unique<ChangeSenseOps>(p)));
}
PassEntry builtin_pass_entry(const MaxBiasAnalysis& p) {
    return PassEntry(std::unique_ptr<AnalysisPassOps>(std::make_unique<MaxBiasOps>(p)));
}
PassEntry builtin_pass_entry(const BinarySpinPass& p) {
    return PassEntry(std::unique_ptr<TransformationPassOps>(std::make_unique<BinarySpinOps>(p)));
}

}  // namespace mv
