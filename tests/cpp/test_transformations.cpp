/*
 * Checks the pass pipeline, from the dependency check through the run loop, the analysis cache and
 * the backwards mapping, and then the max-bias and binary-spin passes. Stub passes leave marks in
 * model and variable names, so the order of calls and any skipped pass can be read from the
 * result. Passes run in list order and fill a cache and a log; the mapping later walks passes and
 * log back together. Seeded random models go through the binary-spin pass twice, by a fast walk
 * and step by step, and the two outcomes have to agree down to the bits of the floats compared.
 */
#include <cmath>
#include <cstring>
#include <limits>

#include "check.hpp"
#include "quad_rows.hpp"
#include "helpers.hpp"
#include "core/model/model.hpp"
#include "transformations/execution/execution.hpp"
#include "transformations/passes/analysis/max_bias.hpp"
#include "transformations/passes/transformation/binary_spin.hpp"
#include "utils/errors.hpp"
#include "utils/panic.hpp"

using namespace mv;
using mvtest::lin;
using mvtest::sum;
using mvtest::var;

namespace {

// Stub passes with given names, requirements and invalidations.
class StubTransformation final : public TransformationPassOps {
public:
    // The action and the optional analysis are returned as given, whatever run does to the model,
    // so a test can combine them freely, DidNothing with an analysis included.
    StubTransformation(std::string name, std::vector<std::string> req, std::vector<std::string> inv,
                       ActionType action = ActionType::DidTransform, std::optional<AnalysisValue> analysis = {})
        : name_(std::move(name)), req_(std::move(req)), inv_(std::move(inv)), action_(action),
          analysis_(std::move(analysis)) {}
    std::string debug_text() const override { return "Stub"; }
    // A fixed pass type unrelated to the stub; the tests tell stubs apart by name().
    AnyPass to_any_pass() const override { return MaxBiasAnalysis{}; }
    std::string name() const override { return name_; }
    std::vector<std::string> required() const override { return req_; }
    std::unique_ptr<TransformationPassOps> clone_box() const override {
        return std::make_unique<StubTransformation>(*this);
    }
    std::vector<std::string> invalidates() const override { return inv_; }
    // Appending the name makes the final model name a trace of the runs in order, such as m+t1+t2.
    // The model comes in by value and is moved out again.
    Result<TransformationOutcome> run(Model model, const AnalysisCache&) const override {
        model.name += "+" + name_;
        return TransformationOutcome{std::move(model), action_, analysis_};
    }
    // Pushing the name records the order of the backwards calls, and a pass that is skipped leaves
    // no entry.
    Result<Solution> backwards(Solution s, const AnalysisCache&) const override {
        s.variable_names.push_back(name_);
        return s;
    }

private:
    std::string name_;
    std::vector<std::string> req_, inv_;
    ActionType action_;
    std::optional<AnalysisValue> analysis_;
};

class StubAnalysis final : public AnalysisPassOps {
public:
    // Three outcomes can be set: a MaxBias value, success without a value, or an error. The error
    // wins, because run tests fail_ before value_.
    StubAnalysis(std::string name, std::vector<std::string> req, std::optional<double> value = 1.0,
                 bool fail = false)
        : name_(std::move(name)), req_(std::move(req)), value_(value), fail_(fail) {}
    std::string debug_text() const override { return "StubAnalysis"; }
    AnyPass to_any_pass() const override { return MaxBiasAnalysis{}; }
    std::string name() const override { return name_; }
    std::vector<std::string> required() const override { return req_; }
    std::unique_ptr<AnalysisPassOps> clone_box() const override { return std::make_unique<StubAnalysis>(*this); }
    Result<std::optional<AnalysisValue>> run(const Model&, const AnalysisCache&) const override {
        if (fail_) return err::runtime_error("broken");
        // A success that carries nothing; the run loop logs it as DidNothing and stores no cache
        // entry.
        if (!value_) return std::optional<AnalysisValue>{};
        return std::optional<AnalysisValue>(MaxBias{*value_});
    }

private:
    std::string name_;
    std::vector<std::string> req_;
    std::optional<double> value_;
    bool fail_;
};

// The pointer is converted to the base type before PassEntry sees it, so the entry is built from
// an analysis pointer; transformation() does the same for the other kind.
PassEntry analysis(std::string name, std::vector<std::string> req = {}, std::optional<double> value = 1.0,
                   bool fail = false) {
    return PassEntry(std::unique_ptr<AnalysisPassOps>(
        std::make_unique<StubAnalysis>(std::move(name), std::move(req), value, fail)));
}
PassEntry transformation(std::string name, std::vector<std::string> req = {}, std::vector<std::string> inv = {},
                         ActionType action = ActionType::DidTransform, std::optional<AnalysisValue> a = {}) {
    return PassEntry(std::unique_ptr<TransformationPassOps>(
        std::make_unique<StubTransformation>(std::move(name), std::move(req), std::move(inv), action, std::move(a))));
}

// An empty string stands for a passed check, which lets success and failure be compared with the
// same CHECK_EQ.
std::string check_message(const std::vector<PassEntry>& passes) {
    Result<void> r = check_requirements(passes);
    return r.ok() ? std::string() : r.error().msg;
}

// The elements of an initializer_list are const, so the vector copies the entries and PassEntry
// has to be copyable.
std::vector<PassEntry> list(std::initializer_list<PassEntry> l) { return std::vector<PassEntry>(l); }

// The key must be present and hold a MaxBias, since find gives a null pointer for an absent key
// and std::get throws on another type.
double max_bias_of(const AnalysisCache& c, const char* key) { return std::get<MaxBias>(*c.find(key)).val; }

}  // namespace

TEST_CASE("requirement check: earlier providers, own name, invalidation") {
    // The order in the list decides: the same two passes fail in the next check, where b comes
    // first.
    CHECK_EQ(check_message(list({analysis("a"), analysis("b", {"a"})})), std::string());
    CHECK_EQ(check_message(list({analysis("b", {"a"}), analysis("a")})),
             std::string("Dependency issue: Pass 'b' requires 'a', which is not satisfied."));
    // a pass may require its own name only when an earlier pass provided it
    CHECK_EQ(check_message(list({analysis("a", {"a"})})),
             std::string("Dependency issue: Pass 'a' requires 'a', which is not satisfied."));
    CHECK_EQ(check_message(list({analysis("a"), analysis("a", {"a"})})), std::string());
    // a transformation invalidating "a" hides it until it is provided again
    CHECK_EQ(check_message(list({analysis("a"), transformation("t", {}, {"a"}), analysis("b", {"a"})})),
             std::string("Dependency issue: Pass 'b' requires 'a', which is not satisfied."));
    CHECK_EQ(check_message(list({analysis("a"), transformation("t", {}, {"a"}), analysis("a"), analysis("b", {"a"})})),
             std::string());
    // invalidating its own name: the transformation does not provide it
    CHECK_EQ(check_message(list({transformation("t", {}, {"t"}), analysis("b", {"t"})})),
             std::string("Dependency issue: Pass 'b' requires 't', which is not satisfied."));
    // requirements in their order: the first missing one is named
    CHECK_EQ(check_message(list({analysis("a"), analysis("b", {"a", "x", "y"})})),
             std::string("Dependency issue: Pass 'b' requires 'x', which is not satisfied."));
}

TEST_CASE("execution loop: actions, cache entries and the log") {
    SharedEnvironment env = new_environment();
    Model m = new_model_in_environment(std::string("m"), std::nullopt, env);
    auto passes = list({
        analysis("a", {}, 2.0),
        transformation("t1"),
        transformation("t2", {}, {}, ActionType::DidTransform, AnalysisValue(MaxBias{5.0})),
        transformation("t3", {}, {}, ActionType::DidNothing, AnalysisValue(MaxBias{9.0})),
        analysis("none", {}, std::nullopt),
        analysis("a", {}, 3.0),
    });
    // t2 returns DidTransform together with an analysis and is logged as DidAnalysisTransform; the
    // analysis without a value is logged as DidNothing.
    IR ir = run_pass_manager(passes, m).unwrap();
    std::vector<ActionType> kinds;
    for (const auto& e : ir.log) kinds.push_back(e.kind);
    CHECK(kinds == (std::vector<ActionType>{ActionType::DidAnalysis, ActionType::DidTransform,
                                            ActionType::DidAnalysisTransform, ActionType::DidNothing,
                                            ActionType::DidNothing, ActionType::DidAnalysis}));
    // DidNothing still hands back its model, and its analysis is dropped
    CHECK_EQ(ir.model.name, std::string("m+t1+t2+t3"));
    // Six passes leave two entries, a and t2. The second run of a replaces 2.0 with 3.0 but keeps
    // the first place.
    CHECK_EQ(ir.cache.size(), size_t{2});
    CHECK_EQ(ir.cache.entries()[0].first, std::string("a"));
    CHECK_EQ(max_bias_of(ir.cache, "a"), 3.0);
    CHECK_EQ(max_bias_of(ir.cache, "t2"), 5.0);
    CHECK(ir.input.has_value());
    CHECK_EQ(ir.input->name, std::string("m"));
    // The kept input has an environment of its own, so later changes to the variables of m do not
    // show in it.
    CHECK(!ir.input->environment.same(m.environment));
    for (const auto& e : ir.log) CHECK(e.timing.start <= e.timing.end && !e.timing.qpu);
}

TEST_CASE("execution loop: the first failure ends the run") {
    Model m = new_model(std::string("m"), 0);
    auto passes = list({analysis("a"), transformation("t"), analysis("bad", {}, 1.0, true), analysis("z")});
    Result<IR> r = run_pass_manager(passes, m);
    CHECK(!r.ok());
    // The loop puts the pass kind and name before the pass's own message; the failed requirement
    // check below comes back without such a prefix.
    CHECK_EQ(r.error().msg, std::string("Error in analysis pass 'bad': broken"));
    Result<IR> dep = run_pass_manager(list({analysis("b", {"a"})}), m);
    CHECK_EQ(dep.error().msg, std::string("Dependency issue: Pass 'b' requires 'a', which is not satisfied."));
}

TEST_CASE("execution loop: an unexpected action is a panic") {
    Model m = new_model(std::string("m"), 0);
    bool panicked = false;
    try {
        (void)run_pass_manager(list({transformation("t", {}, {}, ActionType::DidPipeline)}), m);
    } catch (const Panic& p) {
        // The payload is tested before it is read, so a panic without a text makes the check fail
        // instead of the read.
        panicked = p.payload() && *p.payload() == "unexpected action type from TransformationPass!";
    }
    CHECK(panicked);
}

TEST_CASE("backwards mapping: reverse order, skipped passes, only the first n pairs") {
    Model m = new_model(std::string("m"), 0);
    auto passes = list({transformation("t1"), transformation("t2", {}, {}, ActionType::DidNothing), analysis("a"),
                        transformation("t3")});
    IR ir = run_pass_manager(passes, m).unwrap();
    // Walking from the back, t3 and t1 push their names. t2 was logged as DidNothing and is passed
    // over, and the analysis has nothing to map.
    Solution s = map_backwards(passes, Solution{}, ir).unwrap();
    CHECK(s.variable_names == (std::vector<std::string>{"t3", "t1"}));
    // The fifth pass has no log entry to pair with, so it is not called.
    passes.push_back(transformation("late"));
    Solution s2 = map_backwards(passes, Solution{}, ir).unwrap();
    CHECK(s2.variable_names == (std::vector<std::string>{"t3", "t1"}));
    // Here the log is the shorter list, one entry against five passes, so only t1 is mapped.
    IR short_ir = run_pass_manager(list({transformation("t1")}), m).unwrap();
    Solution s3 = map_backwards(passes, Solution{}, short_ir).unwrap();
    CHECK(s3.variable_names == (std::vector<std::string>{"t1"}));
}

TEST_CASE("analysis cache: replaced values keep their place, merge, listing") {
    AnalysisCache c;
    c.insert("max-bias", MaxBias{1.0});
    c.insert("a", IfElseInfo{true});
    c.insert("max-bias", MaxBias{2.0});
    CHECK_EQ(c.size(), size_t{2});
    CHECK_EQ(c.entries()[0].first, std::string("max-bias"));
    CHECK_EQ(max_bias_of(c, "max-bias"), 2.0);
    // Stands in for the formatter of Python values; none is stored in this cache, so py must not
    // appear in the listing.
    auto no_py = [](const PyAnalysisValue&) -> Result<std::string> { return std::string("py"); };
    // The longest key has 8 characters, so a gets 7 blanks of padding before the separator.
    CHECK_EQ(fmt_analysis_cache(c, no_py).unwrap(),
             std::string("max-bias : MaxBias(val=2.0)\na        : IfElseInfo(fulfilled_condition=true)"));
    AnalysisCache other;
    other.insert("b", MaxBias{0.5});
    other.insert("a", IfElseInfo{false});
    // Merging replaces the value of a in its place, index 1, and appends the new key b at the end.
    c.merge(other);
    CHECK_EQ(c.size(), size_t{3});
    CHECK_EQ(c.entries()[1].first, std::string("a"));
    CHECK_EQ(c.entries()[2].first, std::string("b"));
    CHECK(!std::get<IfElseInfo>(*c.find("a")).fulfilled_condition);
    CHECK(c.find("zzz") == nullptr);
    CHECK_EQ(fmt_analysis_cache(AnalysisCache{}, no_py).unwrap(), std::string());
}

TEST_CASE("analysis cache listing: padding counts bytes for the width and code points for the key") {
    AnalysisCache c;
    c.insert("\xc3\xa9t\xc3\xa9", MaxBias{1.0});  // 5 bytes, 3 code points
    c.insert("a", MaxBias{0.0});
    auto no_py = [](const PyAnalysisValue&) -> Result<std::string> { return std::string("py"); };
    // The width is 5, the byte length of the longest key. Its 3 code points get 2 blanks of
    // padding and a gets 4, each followed by the blank of the separator.
    CHECK_EQ(fmt_analysis_cache(c, no_py).unwrap(),
             std::string("\xc3\xa9t\xc3\xa9   : MaxBias(val=1.0)\na     : MaxBias(val=0.0)"));
    AnalysisCache wide;
    // The key length sets the padding width, and one this large ends in a panic, not in an error
    // value.
    wide.insert(std::string(65535, 'k'), MaxBias{1.0});
    bool panicked = false;
    try {
        (void)fmt_analysis_cache(wide, no_py);
    } catch (const Panic& p) {
        panicked = p.payload() && *p.payload() == "Formatting argument out of range";
    }
    CHECK(panicked);
}

TEST_CASE("max bias: offsets ignored, NaN never wins, every part counts") {
    SharedEnvironment env = new_environment();
    auto x = var(env, "x", Vtype::Integer), y = var(env, "y", Vtype::Integer), z = var(env, "z", Vtype::Integer);
    // The only coefficient is NaN and the offset is 100, yet the result is 0.0, since neither may
    // become the maximum.
    Expression e = lin(x, std::numeric_limits<double>::quiet_NaN());
    e.offset = 100.0;
    CHECK_EQ(objective_max_bias(e), 0.0);
    // Magnitudes are compared: -4.0 counts as 4 although the NaN is still there, and -6.5 on the
    // three-variable term then beats it.
    add_quadratic_term(e, x.id, y.id, -4.0);
    CHECK_EQ(objective_max_bias(e), 4.0);
    std::vector<VarId> ids{x.id, y.id, z.id};
    add_higher_order_term(e, ids, -6.5);
    CHECK_EQ(objective_max_bias(e), 6.5);
    CHECK_EQ(objective_max_bias(Expression(env, 3.0)), 0.0);
    CHECK_EQ(fmt_max_bias(MaxBias{1e16}), std::string("MaxBias(val=1e16)"));
}

TEST_CASE("binary-spin backwards: names restored, columns converted, others left alone") {
    // The map goes from old names to new ones, and the backwards step uses it in the other
    // direction. s_x looks like a converted name but has no entry, so it stays.
    BinarySpinInfo info;
    info.map.insert("a", "s_a");
    info.map.insert("b", "s_b");
    info.old_vtype = Vtype::Binary;
    info.new_vtype = Vtype::Spin;
    Solution s;
    s.variable_names = {"s_a", "other", "s_b", "s_x"};
    // Columns pair with names by position, not by id: these are s_a, other and s_b. The column
    // with id 3 further down sits at position 0 and is still converted as x_s.
    s.samples.push_back(SampleColumn{0, std::vector<int8_t>{1, -1, 1}});
    s.samples.push_back(SampleColumn{1, std::vector<int8_t>{-1, -1, 1}});
    s.samples.push_back(SampleColumn{7, std::vector<double>{0.5, 1, 2}});  // not a spin column: left alone
    s.n_samples = 3;
    Solution out = binary_spin_backwards(std::move(s), info);
    CHECK(out.variable_names == (std::vector<std::string>{"a", "other", "b", "s_x"}));
    // Spin to binary is (1 - s) / 2, so 1, -1, 1 becomes 0, 1, 0, and the element type changes
    // from int8_t to uint8_t.
    CHECK(std::get<std::vector<uint8_t>>(out.samples[0].data) == (std::vector<uint8_t>{0, 1, 0}));
    CHECK_EQ(out.samples[0].varid, VarId{0});
    CHECK(std::get<std::vector<int8_t>>(out.samples[1].data) == (std::vector<int8_t>{-1, -1, 1}));
    CHECK(std::holds_alternative<std::vector<double>>(out.samples[2].data));

    BinarySpinInfo back;
    back.map.insert("s", "x_s");
    back.old_vtype = Vtype::Spin;
    back.new_vtype = Vtype::Binary;
    Solution b;
    b.variable_names = {"x_s"};
    b.samples.push_back(SampleColumn{3, std::vector<uint8_t>{0, 1}});
    Solution bout = binary_spin_backwards(std::move(b), back);
    CHECK(bout.variable_names == (std::vector<std::string>{"s"}));
    // The reverse is 1 - 2x, so 0, 1 becomes 1, -1.
    CHECK(std::get<std::vector<int8_t>>(bout.samples[0].data) == (std::vector<int8_t>{1, -1}));
}

TEST_CASE("binary-spin run: new variables reuse the freed ids, the map keeps conversion order") {
    SharedEnvironment env = new_environment();
    Model m = new_model_in_environment(std::string("m"), std::nullopt, env);
    // The ids follow this order, 0, 1 and 2, and the id checks below rely on it.
    auto a = var(env, "a"), b = var(env, "b"), i = var(env, "i", Vtype::Integer);
    m.objective = lin(a, 2.0);
    BinarySpinOps ops(BinarySpinPass{Vtype::Spin, std::string("q")});
    TransformationOutcome out = ops.run(m, AnalysisCache{}).unwrap();
    CHECK(out.action == ActionType::DidTransform);
    const auto& info = std::get<BinarySpinInfo>(*out.analysis);
    CHECK_EQ(info.map.entry_at(0).second, std::string("q_a"));
    CHECK_EQ(info.map.entry_at(1).second, std::string("q_b"));
    // q_a takes the new id 3, q_b the id 0 freed by a
    CHECK_EQ(variable_id_by_name(out.model.environment, "q_a"), VarId{3});
    // a still holds its id while q_a is made, so q_a needs a fresh one; once a is removed, q_b can
    // take 0.
    CHECK_EQ(variable_id_by_name(out.model.environment, "q_b"), VarId{0});
    // The integer variable is not converted and keeps its id, so terms that refer to it stay
    // valid.
    CHECK_EQ(variable_id_by_name(out.model.environment, "i"), i.id);
    (void)b;
}

TEST_CASE("binary-spin run: a term on a removed slot fails before any variable is made") {
    SharedEnvironment env = new_environment();
    Model m = new_model_in_environment(std::string("m"), std::nullopt, env);
    auto a = var(env, "a"), b = var(env, "b");
    // The term on b is added while b is alive and outlives it: removing the variable frees id 1
    // but leaves the objective as it is.
    m.objective = sum(lin(a, 1.0), lin(b, 2.0));
    remove_variable(env, b);
    BinarySpinOps ops(BinarySpinPass{Vtype::Spin, std::nullopt});
    auto r = ops.run(std::move(m), AnalysisCache{});
    CHECK(!r.ok());
    CHECK_EQ(r.error().msg, std::string("model holds a term of a removed variable (id 1)"));
    // env is the environment the model was built in, so a variable made before the failure would
    // show up here or would have used up the free slot 1.
    CHECK(live_variable_names(env) == std::vector<std::string>{"a"});
    CHECK(env.peek().ghost_vars == std::vector<uint64_t>{1});
    CHECK(variable_vtype_by_id(env, a.id) == Vtype::Binary);
}

TEST_CASE("a lock held for a call is released unpoisoned, a panic included") {
    SharedModel cell = new_shared_model(new_model(std::string("m"), 0));
    bool panicked = false;
    try {
        // The return type is written out because the body only panics; without a return statement
        // it would be deduced as void.
        with_lock_unpoisoned(cell, [&](Model& m) -> int {
            CHECK(cell.is_locked());
            panic("inside");
        });
    } catch (const Panic&) {
        panicked = true;
    }
    CHECK(panicked);
    CHECK(!cell.is_locked());
    CHECK(!cell.is_poisoned());
    // Locking again and reading the name shows that the cell can still be used after the panic.
    CHECK_EQ(with_lock_unpoisoned(cell, [](Model& m) { return m.name; }), std::string("m"));
}

namespace {

// Comparing bits tells -0.0 from 0.0, which == does not. Copying with memcpy is a defined way to
// read the representation, while a read through a cast pointer would break the aliasing rules.
uint64_t bits(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Bit for bit, except that any NaN matches any NaN: the sign a sum of two
// NaNs keeps depends on which operand the compiler puts first.
bool same_float(double x, double y) { return std::isnan(x) ? std::isnan(y) : bits(x) == bits(y); }

// Every field of two expressions, floats as same_float compares them.
std::string exact_diff(const Expression& a, const Expression& b) {
    // The result names the first difference, or is empty when none is found. Sizes are compared
    // before the loops use positions of a to index b, so the order of the tests matters.
    if (!same_float(a.offset, b.offset)) return "offset";
    if (a.linear.entries.size() != b.linear.entries.size()) return "linear size";
    for (size_t i = 0; i < a.linear.entries.size(); ++i)
        if (a.linear.entries[i].id != b.linear.entries[i].id ||
            !same_float(a.linear.entries[i].coef, b.linear.entries[i].coef))
            return "linear entry " + std::to_string(i);
    // Presence counts by itself: an empty quadratic part does not equal a missing one. After this
    // test b.quadratic can be read whenever a.quadratic is set.
    if (a.quadratic.has_value() != b.quadratic.has_value()) return "quadratic presence";
    if (a.quadratic) {
        const auto ra = row_list(*a.quadratic);
        const auto rb = row_list(*b.quadratic);
        if (ra.size() != rb.size()) return "quadratic rows";
        for (size_t i = 0; i < ra.size(); ++i) {
            if (ra[i].row != rb[i].row || ra[i].entries.size() != rb[i].entries.size()) return "quadratic row";
            for (size_t j = 0; j < ra[i].entries.size(); ++j)
                if (ra[i].entries[j].col != rb[i].entries[j].col ||
                    !same_float(ra[i].entries[j].coef, rb[i].entries[j].coef))
                    return "quadratic entry";
        }
    }
    if (a.higher_order.has_value() != b.higher_order.has_value()) return "higher-order presence";
    if (a.num_variables() != b.num_variables()) return "num_variables";
    if (a.active.len() != b.active.len()) return "active length";
    // Active bits are compared apart from the entries, because a variable can be active while its
    // coefficient is zero.
    for (size_t i = 0; i < a.active.len(); ++i)
        if (a.active.test(i) != b.active.test(i)) return "active bit " + std::to_string(i);
    return "";
}

// A random model over binaries, spins and integers: zero, NaN and infinite
// coefficients, zero entries, integer squares and linear constraints.
Model random_model(uint64_t seed) {
    // A linear congruential generator that relies on unsigned overflow wrapping modulo 2^64, so
    // the sequence for a seed is the same on any platform.
    uint64_t st = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    auto next = [&]() {
        st = st * 6364136223846793005ULL + 1442695040888963407ULL;
        // The low bits of such a generator repeat with short periods; the shift drops them and
        // keeps 31 bits, which matters for uses like next() % 3.
        return st >> 33;
    };
    auto coef = [&]() -> double {
        switch (next() % 12) {
            case 0: return 0.0;
            case 1: return -0.0;
            // Only seeds divisible by 5 can draw NaN, and only those divisible by 7 infinity. Both
            // swallow what is added to them, so the other seeds keep finite sums in which a wrong
            // coefficient stays visible.
            case 2: return seed % 5 == 0 ? std::numeric_limits<double>::quiet_NaN() : 1.0;
            case 3: return seed % 7 == 0 ? std::numeric_limits<double>::infinity() : -3.0;
            // About -10.03 to 10.03 in steps of 1/997. Most of these have no exact binary form, so
            // a different order of additions can show in the last bits.
            default: return (static_cast<double>(next() % 20001) - 10000.0) / 997.0;
        }
    };
    SharedEnvironment env = new_environment();
    Model m = new_model_in_environment(std::string("r"), std::nullopt, env);
    // 3 to 22 variables; the test that puts a term of three variables on the objective needs at
    // least three.
    const size_t n = 3 + next() % 20;
    std::vector<VariableRef> vs;
    for (size_t i = 0; i < n; ++i) {
        Vtype vt = static_cast<Vtype>(next() % 3);
        vs.push_back(var(env, "v" + std::to_string(i), vt));
    }
    Expression& e = m.objective;
    e = Expression(env, coef());
    for (const auto& v : vs)
        if (next() % 3) {
            mark_variable_active(e, v.id);
            // The entry is made even when the drawn coefficient is zero, so stored zeros take part
            // in the comparison.
            linear_coefficient_entry(e.linear, v.id) = coef();
        }
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i; j < n; ++j) {
            if (next() % 3 == 0) continue;
            if (i == j && vs[i].id != vs[j].id) continue;
            // Squares are drawn for integer variables only, which the pass does not convert. A
            // square of a binary or spin variable would take the objective out of the form the
            // fast walk follows; a later test adds one on purpose.
            if (i == j && variable_vtype_by_id(env, vs[i].id) != Vtype::Integer) continue;
            mark_variable_active(e, vs[i].id);
            mark_variable_active(e, vs[j].id);
            // Made with the first term, so an objective that draws no pair has no quadratic part
            // at all.
            if (!e.quadratic) e.quadratic.emplace();
            quadratic_coefficient_entry(*e.quadratic, vs[i].id, vs[j].id) = coef();
        }
    for (int k = 0; k < 2; ++k) {
        Expression lhs(env);
        // Each variable joins about half of the time, so a left-hand side can miss some variables
        // or be empty.
        for (const auto& v : vs)
            if (next() % 2) lhs = sum(std::move(lhs), lin(v, coef()));
        insert_constraint(m.constraints, mvtest::con(lhs, Comparator::Le, 1.0)).unwrap();
    }
    return m;
}

}  // namespace

TEST_CASE("binary-spin: the fast objective walk equals one substitution after the other") {
    for (uint64_t seed = 1; seed <= 600; ++seed) {
        Model m = random_model(seed);
        for (Vtype target : {Vtype::Spin, Vtype::Binary}) {
            BinarySpinPass pass{target, std::nullopt};
            // The last argument selects the fast walk; false gives the reference, one substitution
            // after the other. Each run needs its own deep clone, because the pass makes and
            // removes variables in the environment and a second run on a shared one would start
            // from the first one's result.
            auto fast = run_binary_spin(deep_clone_model(m), pass, true);
            auto slow = run_binary_spin(deep_clone_model(m), pass, false);
            CHECK(fast.ok() && slow.ok());
            const TransformationOutcome& f = fast.value();
            const TransformationOutcome& s = slow.value();
            CHECK(f.action == s.action);
            std::string d = exact_diff(f.model.objective, s.model.objective);
            // Thrown by hand so that the message carries the seed, from which random_model
            // rebuilds the failing model.
            if (!d.empty()) throw mvtest::Failure{"seed " + std::to_string(seed) + ": " + d};
            // Making or freeing variables in another order would hand out other ids, even where
            // the expressions mean the same.
            CHECK(environments_equal_contents(f.model.environment, s.model.environment));
            for (size_t i = 0; i < m.constraints.size(); ++i)
                CHECK(exact_diff(f.model.constraints.entries()[i].second.lhs,
                                 s.model.constraints.entries()[i].second.lhs)
                          .empty());
        }
    }
}

namespace {

// Constraints over a model's variables with quadratic terms: zero entries,
// pairs whose substitution cancels a linear coefficient, integer squares;
// now and then a binary square or a higher-order term, so that one side is
// substituted at every step while the others follow only their variables.
void add_quadratic_constraints(Model& m, uint64_t seed) {
    // The starting state uses other constants than random_model, so one seed gives the two
    // functions different sequences.
    uint64_t st = seed * 2862933555777941757ULL + 3037000493ULL;
    auto next = [&]() {
        st = st * 6364136223846793005ULL + 1442695040888963407ULL;
        return st >> 33;
    };
    // These are zeros and signed powers of two, so halving, doubling and small sums are exact and
    // a cancellation lands on exactly zero.
    const double coefs[] = {0.0, -0.0, 1.0, -1.0, 2.0, -2.0, 0.5, -0.5, 4.0};
    auto coef = [&]() { return coefs[next() % 9]; };
    const SharedEnvironment& env = m.environment;
    std::vector<VariableRef> vs = variable_refs(env);
    const size_t count = 1 + next() % 12;
    for (size_t k = 0; k < count; ++k) {
        Expression e(env, coef());
        const size_t terms = 1 + next() % 6;
        for (size_t i = 0; i < terms; ++i) {
            const VarId u = vs[next() % vs.size()].id, v = vs[next() % vs.size()].id;
            const double c = coef();
            mark_variable_active(e, u);
            // The same variable may be drawn again, so coefficients add up in its entry and can
            // cancel to a stored zero.
            linear_coefficient_entry(e.linear, u) += coef();
            // Integer squares go through, while a square of a binary or spin variable is kept
            // about once in eight draws. In the other cases just the linear part added above
            // remains of this term.
            if (u == v && variable_vtype_by_id(env, u) != Vtype::Integer && next() % 8 != 0) continue;
            mark_variable_active(e, v);
            if (!e.quadratic) e.quadratic.emplace();
            quadratic_coefficient_entry(*e.quadratic, u, v) += c;
            // a = 0.5 or 1.0 times c lands on v's slot when u goes
            if (next() % 2) {
                // With c = 2, x = (1 - s) / 2 turns 2*x*v into v - s*v, so 0.5*c = 1 lands on v
                // and the 1 subtracted here cancels it. For s = 1 - 2x the product c*s*v leaves
                // the whole c on v, which the factor 1.0 matches.
                mark_variable_active(e, v);
                linear_coefficient_entry(e.linear, v) -= (next() % 2 ? 0.5 : 1.0) * c;
            }
        }
        if (next() % 10 == 0) {
            // The draws are independent, so a variable can occur two or three times in the term.
            const VarId ids[3] = {vs[next() % vs.size()].id, vs[next() % vs.size()].id, vs[next() % vs.size()].id};
            add_higher_order_term(e, ids, coef());
        }
        insert_constraint(m.constraints, mvtest::con(e, Comparator::Le, 1.0)).unwrap();
    }
}

}  // namespace

TEST_CASE("binary-spin: left-hand sides followed only at their variables' steps equal every step's substitution") {
    for (uint64_t seed = 1; seed <= 400; ++seed) {
        Model m = random_model(seed);
        add_quadratic_constraints(m, seed);
        // an objective outside the step form: substituted at every step
        std::vector<VariableRef> vs = variable_refs(m.environment);
        // Seeds divisible by 3 get a term of three variables, and those with remainder 1 a square
        // if the first variable is not an integer. The others keep the objective in the step form,
        // so constraint sides are tested next to both kinds.
        if (seed % 3 == 0) {
            const VarId ids[3] = {vs[0].id, vs[1].id, vs[2].id};
            add_higher_order_term(m.objective, ids, 1.5);
        } else if (seed % 3 == 1 && variable_vtype_by_id(m.environment, vs[0].id) != Vtype::Integer) {
            mark_variable_active(m.objective, vs[0].id);
            if (!m.objective.quadratic) m.objective.quadratic.emplace();
            quadratic_coefficient_entry(*m.objective.quadratic, vs[0].id, vs[0].id) += 2.0;  // a square kept as such
        }
        for (Vtype target : {Vtype::Spin, Vtype::Binary}) {
            BinarySpinPass pass{target, std::nullopt};
            auto fast = run_binary_spin(deep_clone_model(m), pass, true);
            auto slow = run_binary_spin(deep_clone_model(m), pass, false);
            CHECK(fast.ok() && slow.ok());
            const TransformationOutcome& f = fast.value();
            const TransformationOutcome& s = slow.value();
            CHECK(f.action == s.action);
            CHECK(exact_diff(f.model.objective, s.model.objective).empty());
            CHECK(environments_equal_contents(f.model.environment, s.model.environment));
            for (size_t i = 0; i < m.constraints.size(); ++i) {
                std::string d = exact_diff(f.model.constraints.entries()[i].second.lhs,
                                           s.model.constraints.entries()[i].second.lhs);
                // Seed and side index together identify the left-hand side that differs.
                if (!d.empty())
                    throw mvtest::Failure{"seed " + std::to_string(seed) + " side " + std::to_string(i) + ": " + d};
                // exact_diff does not look at largest, so it is compared here: a side followed
                // only at some of the steps must end with the same value as one substituted at
                // each step.
                CHECK(f.model.constraints.entries()[i].second.lhs.linear.largest ==
                      s.model.constraints.entries()[i].second.lhs.linear.largest);
            }
        }
    }
}
