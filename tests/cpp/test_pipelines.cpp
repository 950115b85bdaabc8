/*
 * Runs small passes with visible effects through pipelines and if-else passes, and checks the
 * resulting name sets, cache, log and display text. pipeline_add builds up a pipeline's required
 * and satisfied names as entries go in. run_pass_manager takes a model through the passes and
 * returns an IR with the new model, the cache and the log. map_backwards then needs the same
 * passes and that IR, since the cache record tells which branch was run. The display tests run no
 * pass; they lay text out by columns rather than bytes.
 */
#include "check.hpp"
#include "core/model/model.hpp"
#include "transformations/execution/execution.hpp"
#include "transformations/passes/special/if_else.hpp"
#include "transformations/passes/special/pipeline.hpp"
#include "utils/errors.hpp"

using namespace mv;

namespace {

// An analysis storing a MaxBias of a given value; a transformation that
// appends its name to the model's name and, backwards, to the solution's
// names.
class Analysis final : public AnalysisPassOps {
public:
    Analysis(std::string name, std::vector<std::string> req, double v) : name_(std::move(name)), req_(std::move(req)), v_(v) {}
    std::string debug_text() const override { return "A"; }
    AnyPass to_any_pass() const override { return MaxBiasAnalysis{}; }
    std::string name() const override { return name_; }
    std::vector<std::string> required() const override { return req_; }
    std::unique_ptr<AnalysisPassOps> clone_box() const override { return std::make_unique<Analysis>(*this); }
    // The model and the cache are ignored. The stored value tells apart two analyses that share a
    // name, such as 1.0 and 7.0 under "x" below.
    Result<std::optional<AnalysisValue>> run(const Model&, const AnalysisCache&) const override {
        return std::optional<AnalysisValue>(MaxBias{v_});
    }

private:
    std::string name_;
    std::vector<std::string> req_;
    double v_;
};

class Transformation final : public TransformationPassOps {
public:
    Transformation(std::string name, std::vector<std::string> inv) : name_(std::move(name)), inv_(std::move(inv)) {}
    std::string debug_text() const override { return "T"; }
    AnyPass to_any_pass() const override { return MaxBiasAnalysis{}; }
    std::string name() const override { return name_; }
    std::vector<std::string> required() const override { return {}; }
    std::unique_ptr<TransformationPassOps> clone_box() const override { return std::make_unique<Transformation>(*this); }
    std::vector<std::string> invalidates() const override { return inv_; }
    // Appending leaves a trace of which transformations ran and in what order: "m" becomes "m+tt"
    // after tt.
    Result<TransformationOutcome> run(Model model, const AnalysisCache&) const override {
        model.name += "+" + name_;
        return TransformationOutcome{std::move(model), ActionType::DidTransform, std::nullopt};
    }
    Result<Solution> backwards(Solution s, const AnalysisCache&) const override {
        s.variable_names.push_back(name_);
        return s;
    }

private:
    std::string name_;
    std::vector<std::string> inv_;
};

// A pipeline held by value.
class Held final : public PipelineValueOps {
public:
    using PipelineValueOps::PipelineValueOps;
    std::string debug_text() const override { return "P"; }
    AnyPass to_any_pass() const override { return MaxBiasAnalysis{}; }
    // Wraps p_ again through the inherited constructor, so the clone holds its own pipeline value.
    std::unique_ptr<PipelineOps> clone_box() const override { return std::make_unique<Held>(p_); }
};

// The pointer is converted to the base type first, and that type tells PassEntry which kind of
// pass it holds.
PassEntry analysis(std::string name, std::vector<std::string> req = {}, double v = 1.0) {
    return PassEntry(std::unique_ptr<AnalysisPassOps>(std::make_unique<Analysis>(std::move(name), std::move(req), v)));
}
PassEntry transformation(std::string name, std::vector<std::string> inv = {}) {
    return PassEntry(std::unique_ptr<TransformationPassOps>(std::make_unique<Transformation>(std::move(name), std::move(inv))));
}
// Entries are added in the given order, which matters: a name counts as provided only for the
// entries after it.
Pipeline pipeline(std::string name, std::vector<PassEntry> passes) {
    Pipeline p;
    p.name = std::move(name);
    for (PassEntry& e : passes) pipeline_add(p, std::move(e));
    return p;
}
std::unique_ptr<PipelineOps> held(std::string name, std::vector<PassEntry> passes) {
    return std::make_unique<Held>(pipeline(std::move(name), std::move(passes)));
}
// The fold pushes from left to right and moves temporaries in. A braced list would have to copy
// the entries, as the elements of an initializer list are const.
template <class... E>
std::vector<PassEntry> entries(E&&... e) {
    std::vector<PassEntry> v;
    (v.push_back(std::forward<E>(e)), ...);
    return v;
}

class Failing final : public IfElseCondition {
public:
    Result<bool> evaluate(const AnalysisCache&) const override { return err::runtime_error("ValueError: no"); }
    std::string debug_text() const override { return "F"; }
};

// True only once an earlier pass has left a record named "x", so the choice depends on what ran
// before the if-else.
bool has_x(const AnalysisCache& c) { return c.find("x") != nullptr; }
bool never(const AnalysisCache&) { return false; }

IfElsePass if_else(std::string name, std::unique_ptr<PipelineOps> t, std::unique_ptr<PipelineOps> o,
                   std::shared_ptr<const IfElseCondition> cond) {
    IfElsePass p;
    p.name = std::move(name);
    p.then = std::move(t);
    p.otherwise = std::move(o);
    p.condition = std::move(cond);
    return p;
}

// Keeps the cache's own order, so a test can check where a record stands as well as whether it
// exists.
std::vector<std::string> keys(const AnalysisCache& c) {
    std::vector<std::string> k;
    for (const auto& e : c.entries()) k.push_back(e.first);
    return k;
}

}  // namespace

TEST_CASE("pipeline sets: required only grows, invalidation, own name kept") {
    // Here a is already provided when b asks for it, so nothing is required from outside.
    Pipeline a = pipeline("p", entries(analysis("a"), analysis("b", {"a"})));
    CHECK(a.required.empty() && a.satisfied == (NameSet{"a", "b"}));
    // In the reverse order b asks before a is there. Adding a afterwards puts it in satisfied but
    // does not take it out of required.
    Pipeline b = pipeline("p", entries(analysis("b", {"a"}), analysis("a")));
    CHECK(b.required == (NameSet{"a"}) && b.satisfied == (NameSet{"a", "b"}));
    // The satisfied set goes from {a} to {t} when t drops a, so b no longer finds a and it becomes
    // required from outside.
    Pipeline c = pipeline("p", entries(analysis("a"), transformation("t", {"a"}), analysis("b", {"a"})));
    CHECK(c.required == (NameSet{"a"}) && c.satisfied == (NameSet{"t", "b"}));
    // the entry's own name is inserted after its invalidations
    Pipeline d = pipeline("p", entries(transformation("t", {"t"}), analysis("b", {"t"})));
    // With the order reversed, t would erase its own name and b's need for it would end up in
    // required.
    CHECK(d.required.empty() && d.satisfied == (NameSet{"t", "b"}));
    // a nested pipeline brings its required names, its provided names and its name
    Pipeline outer = pipeline("o", entries(PassEntry(held("inner", entries(analysis("x", {"x"}), analysis("y"))))));
    // The inner x needs its own name before it has run, so x is in both sets, and the outer
    // pipeline takes over both.
    CHECK(outer.required == (NameSet{"x"}) && outer.satisfied == (NameSet{"x", "y", "inner"}));
}

TEST_CASE("if-else in the loop: record before the branch's entries, components, backwards of the branch run") {
    Model m = new_model(std::string("m"), 0);
    // The then branch stores "x" a second time, with 7.0 in place of 1.0, so the cache shows
    // whether a later record wins.
    auto t = held("then", entries(analysis("x", {}, 7.0), transformation("tt"), analysis("y")));
    auto o = held("else", entries(transformation("ot")));
    auto passes = entries(analysis("x", {}, 1.0),
                          PassEntry(if_else("ie", std::move(t), std::move(o), std::make_shared<NativeCondition>(has_x))));
    IR ir = run_pass_manager(passes, m).unwrap();
    // "x" keeps its first place although its value is replaced, and "ie" stands before "y" because
    // the condition's outcome is recorded before the branch runs.
    CHECK(keys(ir.cache) == (std::vector<std::string>{"x", "ie", "y"}));
    CHECK_EQ(std::get<MaxBias>(*ir.cache.find("x")).val, 7.0);
    CHECK(std::get<IfElseInfo>(*ir.cache.find("ie")).fulfilled_condition);
    CHECK_EQ(ir.model.name, std::string("m+tt"));
    // The log has one entry for each top-level pass: the analysis and the if-else. The 3 passes of
    // the branch appear as components of the second entry.
    CHECK(ir.log.size() == 2 && ir.log[1].kind == ActionType::DidIfElse && ir.log[1].components->size() == 3);
    // Going back through the recorded branch adds "tt" alone: the analyses have nothing to undo,
    // and "ot" would mean that the wrong branch was taken.
    Solution s = map_backwards(passes, Solution{}, ir).unwrap();
    CHECK(s.variable_names == (std::vector<std::string>{"tt"}));

    auto never_passes = entries(PassEntry(if_else("ie", held("then", entries(transformation("tt"))),
                                                  held("else", entries(transformation("ot"))),
                                                  std::make_shared<NativeCondition>(never))));
    IR ir2 = run_pass_manager(never_passes, m).unwrap();
    CHECK_EQ(ir2.model.name, std::string("m+ot"));
    CHECK(map_backwards(never_passes, Solution{}, ir2).unwrap().variable_names == (std::vector<std::string>{"ot"}));
    // a later record under the pass's name of another kind: nothing is mapped back
    ir2.cache.insert("ie", MaxBias{1.0});
    // Without an IfElseInfo under "ie" the branch taken is unknown, so the solution comes back
    // unchanged instead of being mapped through a guess.
    CHECK(map_backwards(never_passes, Solution{}, ir2).unwrap().variable_names.empty());
}

TEST_CASE("if-else failures are texts") {
    Model m = new_model(std::string("m"), 0);
    // Both branches are empty, so the error can only come from the condition. It supplies the tail
    // "ValueError: no", and the rest is put in front on the way out.
    auto cond = entries(PassEntry(if_else("ie", held("t", {}), held("o", {}), std::make_shared<Failing>())));
    CHECK_EQ(run_pass_manager(cond, m).error().msg,
             std::string("Error in if-else pass: Compilation Error: ValueError: no"));
}

TEST_CASE("display width: wide characters two, marks and selectors none") {
    CHECK_EQ(display_width("abc"), size_t{3});
    CHECK_EQ(display_width("\U0001F50E "), size_t{3});
    // The gear counts 1, the variation selector 0 and the space 1.
    CHECK_EQ(display_width("\u2699\uFE0F "), size_t{2});
    // Symbols differ in width: 2 + 2 for the question mark and the cross, 1 + 1 for the check mark
    // and the line.
    CHECK_EQ(display_width("\u2754\u274C\u2714\u2500"), size_t{6});
    CHECK_EQ(display_width("\u4E2D"), size_t{2});
    CHECK_EQ(display_width("e\u0301"), size_t{1});
    // Padding counts columns: the character fills 2 of the 4, so two spaces follow, whatever its
    // length in bytes.
    CHECK_EQ(pad_to_width("\u4E2D", 4), std::string("\u4E2D  "));
    CHECK_EQ(pad_to_width("abcdef", 4), std::string("abcdef"));
    // A negative width must add nothing; taken as an unsigned count it would ask for a huge
    // padding.
    CHECK_EQ(pad_to_width("ab", -1), std::string("ab"));
}

TEST_CASE("if-else tree: header over the columns, prefixes, no negative counts") {
    auto cond = std::make_shared<NativeCondition>(never);
    IfElsePass empty = if_else("ie", held("t", {}), held("o", {}), cond);
    // With no entries in either branch the tree shrinks to one line, without columns or branch
    // names.
    CHECK_EQ(if_else_display(empty), std::string("\u2754 ie (empty)"));
    IfElsePass p = if_else("ie", held("t", entries(analysis("abc"))), held("o", entries(analysis("a"), analysis("b"))), cond);
    // W = 8 bytes ("🔎 abc"), 6 columns: 12 dashes, headers padded to 7 and 8 columns
    const std::string dashes = [] {
        std::string d;
        // The line character takes three bytes in UTF-8, so it is appended as a string; the repeat
        // constructor of std::string takes a single char.
        for (int i = 0; i < 12; ++i) d += "\u2500";
        return d;
    }();
    // The left cells are 8 columns wide with 2 between the branches, so the 6 columns of "abc"
    // with its icon get 2 + 2 spaces. The connector follows the row, not the branch: "abc" is the
    // last entry of its branch but gets the tee, and the last row has a corner beside a blank
    // cell.
    std::string expected = "\u2754 ie " + dashes + "\u2510\n" +
                           "   \u2514 \u2714  t" + std::string(3 + 5, ' ') + "\u274C o" + std::string(4, ' ') + "\n" +
                           "        \u251C \U0001F50E abc" + std::string(2 + 2, ' ') + "\u251C \U0001F50E a\n" +
                           "        \u2514 " + std::string(8 + 2, ' ') + "\u2514 \U0001F50E b";
    CHECK_EQ(if_else_display(p), expected);
    // The name is longer than the columns below it, so no dashes fit before the corner. The empty
    // left branch gets no connector in the entry row.
    IfElsePass lopsided = if_else("a-long-name", held("t", {}), held("o", entries(analysis("a"))), cond);
    CHECK_EQ(if_else_display(lopsided),
             std::string("\u2754 a-long-name \u2510\n   \u2514 \u2714  t     \u274C o\n           \u2514 \U0001F50E a"));
}
