// Passes written in Python and Pipeline objects behind the pass engine's
// interfaces: attribute reads and validity checks of a pass object, the
// adapters that run them, the if-else condition and the nesting guard.
#include <cstdio>

#include "py_bindings/py_model.hpp"
#include "py_bindings/py_pass_adapters.hpp"
#include "py_bindings/py_sol.hpp"
#include "py_records/py_passes.hpp"
#include "transformations/passes/special/pipeline.hpp"
#include "utils/debug_fmt.hpp"

namespace mv::py {

namespace {

// Twenty-three bytes hold the longest result with its terminator: "Py(0x", sixteen hex digits of a
// 64-bit address, ")" and the null, so the 40-byte buffer never truncates. Address 0x7f10 gives
// "Py(0x7f10)".
std::string py_address(const void* p) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "Py(0x%llx)", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return buf;
}

// The message of a failure inside a pass: a raised Python exception as
// "QualName: str(exc)", any other error with its class name in front.
std::string failure_text(const Error& e) {
    if (e.py) return render_python_error(static_cast<PyObject*>(e.py.get()));
    return error_text(e);
}
// A stop passes through unchanged, so callers further up can still recognise it with is_stop. Any
// other error is flattened to a runtime error that carries its text.
Error failure(const Error& e) {
    if (is_stop(e)) return e;
    return err::runtime_error(failure_text(e));
}

Result<PyRef> cache_object(const AnalysisCache& cache) { return create_analysis_cache_object(cache); }

// --- attribute reads of a pass object (a failure is a panic)

std::string read_name(PyObject* obj) {
    // The guard is declared first and so destroyed last: v gives up its reference while the lock
    // is still held.
    GilGuard g;
    Result<PyRef> v = get_attr(obj, "name");
    // A failed attribute read is carried into s, so a missing attribute and a value that is not a
    // string share one failure branch.
    Result<std::string> s = v.ok() ? extract_str(v.value().get()) : Result<std::string>(v.error());
    if (!s.ok()) {
        // The interface returns a plain string and has no room for an error. A stop therefore
        // leaves as an exception, and anything else is a panic.
        if (is_stop(s.error())) throw_stop(std::move(s).error());
        panic("no 'name' method: " + error_text(s.error()));
    }
    return std::move(s).value();
}

// Works like read_name for a list of strings. attr is both the attribute that is read and the name
// quoted in the panic text, so a failed read of "requires" reports no 'requires' method. One
// element that is not a string fails the whole read.
std::vector<std::string> read_names(PyObject* obj, const char* attr) {
    GilGuard g;
    Result<PyRef> v = get_attr(obj, attr);
    Result<std::vector<std::string>> s =
        v.ok() ? extract_list<std::string>(v.value().get(), extract_str) : Result<std::vector<std::string>>(v.error());
    if (!s.ok()) {
        if (is_stop(s.error())) throw_stop(std::move(s).error());
        panic(std::string("no '") + attr + "' method: " + error_text(s.error()));
    }
    return std::move(s).value();
}

// --- validity checks

Result<void> validate_pass(PyObject* obj, ClassId base, std::initializer_list<const char*> members) {
    // An override is detected by object identity: when looking a member up on the pass's class
    // gives the very object that the base class gives, the member was inherited. A class that
    // defines run but not name gets past "run" and fails on "name". The members are checked in the
    // order listed and the first one not overridden is reported.
    GilGuard g;
    PyObject* b = reinterpret_cast<PyObject*>(type_object_or_panic(base));
    // The lookup goes through the class and not the instance. An instance would evaluate the name
    // property and would create a new bound method on each read, so the identity test below would
    // not work. It also means that a function stored on the instance does not count as an
    // override.
    PyRef cls = MV_TRY(get_attr(obj, "__class__"));
    PyRef cls_name = MV_TRY(get_attr(cls.get(), "__name__"));
    std::string name = MV_TRY(extract_str(cls_name.get()));
    for (const char* m : members) {
        PyRef mine = MV_TRY(get_attr(cls.get(), m));
        PyRef theirs = MV_TRY(get_attr(b, m));
        if (mine.get() == theirs.get())
            return err::runtime_error(name + " is not a valid " + class_info(base).name + ": must override '" + m + "'");
    }
    return {};
}

// --- the adapters

class PyTransformationPassAdapter final : public TransformationPassOps {
public:
    // The adapter keeps the Python pass in obj_ and caches nothing from it: name, requires and
    // invalidates are read from the object on each call, so a property that computes its value
    // runs again each time.
    explicit PyTransformationPassAdapter(PyObject* o) : obj_(o) {}
    std::string debug_text() const override { return py_address(obj_.get()); }
    AnyPass to_any_pass() const override {
        GilGuard g;
        // The kind stored here is what py_pass_entry switches on to build the same type of adapter
        // again around the same object.
        return PyHeldPass{PyPassKind::Transformation, hold_py(obj_.get())};
    }
    std::string name() const override { return read_name(obj_.get()); }
    std::vector<std::string> required() const override { return read_names(obj_.get(), "requires"); }
    // Copies the adapter through its copy constructor. The Python pass is not asked to copy
    // itself, so state kept on the pass object is not duplicated by this call.
    std::unique_ptr<TransformationPassOps> clone_box() const override {
        return std::make_unique<PyTransformationPassAdapter>(*this);
    }
    std::vector<std::string> invalidates() const override { return read_names(obj_.get(), "invalidates"); }
    Result<TransformationOutcome> run(Model model, const AnalysisCache& cache) const override;
    Result<Solution> backwards(Solution solution, const AnalysisCache& cache) const override;

private:
    HeldObject obj_;
};

// Differs from the transformation adapter in what run may do: the model comes in as const and the
// result is an optional value, so there is no changed model to hand back and no ownership check
// afterwards.
class PyAnalysisPassAdapter final : public AnalysisPassOps {
public:
    explicit PyAnalysisPassAdapter(PyObject* o) : obj_(o) {}
    std::string debug_text() const override { return py_address(obj_.get()); }
    AnyPass to_any_pass() const override {
        GilGuard g;
        return PyHeldPass{PyPassKind::Analysis, hold_py(obj_.get())};
    }
    std::string name() const override { return read_name(obj_.get()); }
    std::vector<std::string> required() const override { return read_names(obj_.get(), "requires"); }
    std::unique_ptr<AnalysisPassOps> clone_box() const override { return std::make_unique<PyAnalysisPassAdapter>(*this); }
    Result<std::optional<AnalysisValue>> run(const Model& model, const AnalysisCache& cache) const override;

private:
    HeldObject obj_;
};

// The pass run here is given the list of passes in place of a model; the rest follows the analysis
// adapter.
class PyMetaAnalysisAdapter final : public MetaAnalysisPassOps {
public:
    explicit PyMetaAnalysisAdapter(PyObject* o) : obj_(o) {}
    std::string debug_text() const override { return py_address(obj_.get()); }
    AnyPass to_any_pass() const override {
        GilGuard g;
        return PyHeldPass{PyPassKind::MetaAnalysis, hold_py(obj_.get())};
    }
    std::string name() const override { return read_name(obj_.get()); }
    std::vector<std::string> required() const override { return read_names(obj_.get(), "requires"); }
    std::unique_ptr<MetaAnalysisPassOps> clone_box() const override {
        return std::make_unique<PyMetaAnalysisAdapter>(*this);
    }
    Result<std::optional<AnalysisValue>> run(const std::vector<PassEntry>& passes,
                                             const AnalysisCache& cache) const override;

private:
    HeldObject obj_;
};

// None: nothing to record; any other object is kept as it is.
std::optional<AnalysisValue> analysis_result(PyObject* r) {
    // The caller must hold the interpreter lock. The result is held again here because the
    // reference it arrived in ends with the caller's run.
    if (r == Py_None) return std::nullopt;
    return AnalysisValue(PyAnalysisValue{hold_py(r)});
}

Result<std::optional<AnalysisValue>> PyAnalysisPassAdapter::run(const Model& model, const AnalysisCache& cache) const {
    GilGuard g;
    // The fields are copied; the environment is shared.
    Model copy = model;
    // Errors from wrapping the model or the cache are returned as they are; errors from the pass's
    // own run go through failure and become runtime errors.
    PyRef m = MV_TRY(create_model_object(new_model_value(std::move(copy))));
    PyRef c = MV_TRY(cache_object(cache));
    Result<PyRef> r = call_method(obj_.get(), "run", m.get(), c.get());
    if (!r.ok()) return failure(r.error());
    return analysis_result(r.value().get());
}

Result<std::optional<AnalysisValue>> PyMetaAnalysisAdapter::run(const std::vector<PassEntry>& passes,
                                                                const AnalysisCache& cache) const {
    // The passes are described before this function takes the lock, since the Python adapters take
    // it themselves in to_any_pass. The vector has to stay alive until build_list is done, because
    // the lambda refers to its elements.
    std::vector<AnyPass> described;
    described.reserve(passes.size());
    for (const PassEntry& p : passes) described.push_back(p.to_any_pass());
    GilGuard g;
    PyRef c = MV_TRY(cache_object(cache));
    PyRef list = MV_TRY(build_list(described.size(), [&](size_t i) { return any_pass_to_object(described[i]); }));
    Result<PyRef> r = call_method(obj_.get(), "run", list.get(), c.get());
    if (!r.ok()) return failure(r.error());
    return analysis_result(r.value().get());
}

// --- reading what a transformation pass returned

struct PyOutcome {
    // Shares the model's cell with the Python model object it was read from. That object must be
    // gone before into_transformation_outcome can take the model out.
    ModelValue model;
    ActionType action = ActionType::DidNothing;
    PyRef analysis;  // empty: no analysis
};

// "failed to extract field {field}" with the conversion error as its cause.
std::string field_failure(const std::string& field, const Error& cause) {
    return "TypeError: failed to extract field " + field + ", caused by " + error_text(cause);
}

// Each reader gives the kind's failure text.
struct OutcomeRead {
    // Set on success. When it is empty, failure holds the text that
    // extract_py_transformation_outcome puts into its combined message.
    std::optional<PyOutcome> value;
    std::string failure;
};

// An outcome's attribute read that failed; an interruption is the run's.
std::string attr_failure_text(const Error& e) {
    // The readers turn errors into text and then the next form is tried. Throwing here keeps a
    // stop from being buried in that text and the run from carrying on.
    if (is_stop(e)) throw_stop(e);
    return error_text(e);
}

// Accepts any object with readable model, action and analysis attributes; its class is not
// checked. The fields are read in that order and the first failure ends the read. A missing
// attribute is reported directly under Structured.0, while a value of the wrong type adds a second
// level that names the field.
OutcomeRead read_structured(PyObject* o) {
    auto fail = [](std::string record_text) {
        return OutcomeRead{std::nullopt, "TypeError: failed to extract field PyTransformationOutcome::Structured.0, caused by " +
                                             record_text};
    };
    PyOutcome out;
    Result<PyRef> mr = get_attr(o, "model");
    if (!mr.ok()) return fail(attr_failure_text(mr.error()));
    PyRef m = std::move(mr).value();
    Result<ModelValue> mv = extract_model_value(m.get());
    if (!mv.ok()) return fail(field_failure("StructuredPyTransformationOutcome.model", mv.error()));
    out.model = std::move(mv).value();
    Result<PyRef> ar = get_attr(o, "action");
    if (!ar.ok()) return fail(attr_failure_text(ar.error()));
    PyRef a = std::move(ar).value();
    Result<ActionType> act = extract_copy<ActionType>(a.get(), ClassId::ActionType);
    if (!act.ok()) return fail(field_failure("StructuredPyTransformationOutcome.action", act.error()));
    out.action = act.value();
    Result<PyRef> anr = get_attr(o, "analysis");
    if (!anr.ok()) return fail(attr_failure_text(anr.error()));
    PyRef an = std::move(anr).value();
    // The attribute has to exist even when there is no analysis. None leaves out.analysis empty,
    // which is how the absence is recorded.
    if (an.get() != Py_None) out.analysis = an;
    return OutcomeRead{std::move(out), {}};
}

// Reads (model, action) for n == 2 and (model, action, analysis) for n == 3. Subclasses of tuple
// are accepted, but the length must match exactly. The caller keeps the tuple alive, since the
// items are used as borrowed references.
OutcomeRead read_tuple(PyObject* o, Py_ssize_t n) {
    if (!PyTuple_Check(o)) return OutcomeRead{std::nullopt, error_text(type_check_failure(o, "PyTuple"))};
    if (PyTuple_GET_SIZE(o) != n)
        return OutcomeRead{std::nullopt, "ValueError: expected tuple of length " + std::to_string(n) +
                                             ", but got tuple of length " + std::to_string(PyTuple_GET_SIZE(o))};
    const std::string kind = "PyTransformationOutcome::Tuple" + std::to_string(n);
    PyOutcome out;
    Result<ModelValue> mv = extract_model_value(PyTuple_GET_ITEM(o, 0));
    if (!mv.ok()) return OutcomeRead{std::nullopt, field_failure(kind + ".0", mv.error())};
    out.model = std::move(mv).value();
    Result<ActionType> act = extract_copy<ActionType>(PyTuple_GET_ITEM(o, 1), ClassId::ActionType);
    if (!act.ok()) return OutcomeRead{std::nullopt, field_failure(kind + ".1", act.error())};
    out.action = act.value();
    // Testing n first keeps index 2 from being read in a pair. The item is borrowed from the
    // tuple, so a reference of our own is taken to outlive it. (m, a, None) gives the same outcome
    // as (m, a).
    if (n == 3 && PyTuple_GET_ITEM(o, 2) != Py_None) out.analysis = PyRef::borrow(PyTuple_GET_ITEM(o, 2));
    return OutcomeRead{std::move(out), {}};
}

// The forms are tried in a fixed order and the first that fits wins, so a named tuple with the
// three attributes is read as structured. A plain triple fails the attribute read, then fails as a
// pair with "expected tuple of length 2, but got tuple of length 3", and is accepted by the third
// attempt. The failure texts are kept because the final error lists all three.
Result<PyOutcome> extract_py_transformation_outcome(PyObject* o) {
    OutcomeRead s = read_structured(o);
    if (s.value) return std::move(*s.value);
    OutcomeRead t2 = read_tuple(o, 2);
    if (t2.value) return std::move(*t2.value);
    OutcomeRead t3 = read_tuple(o, 3);
    if (t3.value) return std::move(*t3.value);
    return err::type_error("failed to extract enum PyTransformationOutcome ('Structured | Tuple2 | Tuple3')"
                           "\n- variant Structured (Structured): " +
                           s.failure + "\n- variant Tuple2 (Tuple2): " + t2.failure +
                           "\n- variant Tuple3 (Tuple3): " + t3.failure);
}

constexpr const char* kModelLeaked = "Model reference leaked out of transformation scope.";
constexpr const char* kSolutionLeaked = "Solution reference leaked out of backwards scope.";

// Takes the model out of its cell; fails when anything else still holds it.
Result<TransformationOutcome> into_transformation_outcome(PyOutcome o) {
    std::optional<Model> m = std::move(o.model.model).take_if_sole();
    GilGuard g;  // the metadata and the analysis are Python-held
    // o is a parameter and outlives the guard, so its Python-held members are emptied here while
    // the lock is held. The leak branch clears the analysis for the same reason.
    o.model.metadata = MetadataStore();
    if (!m) {
        o.analysis = PyRef();
        return err::runtime_error(kModelLeaked);
    }
    if (!o.analysis) return TransformationOutcome{std::move(*m), o.action, std::nullopt};
    PyAnalysisValue analysis{hold_py(o.analysis.get())};
    o.analysis = PyRef();
    return TransformationOutcome{std::move(*m), o.action, AnalysisValue(std::move(analysis))};
}

// The Python work sits in a lambda so that its local references, including the returned object
// that may itself hold the model, are gone before the model is taken out of its cell. A pass that
// stores the model on itself and returns it still leaves a second holder, and the run fails with
// kModelLeaked.
Result<TransformationOutcome> PyTransformationPassAdapter::run(Model model, const AnalysisCache& cache) const {
    Result<PyOutcome> read = [&]() -> Result<PyOutcome> {
        GilGuard g;
        PyRef m = MV_TRY(create_model_object(new_model_value(std::move(model))));
        PyRef c = MV_TRY(cache_object(cache));
        Result<PyRef> r = call_method(obj_.get(), "run", m.get(), c.get());
        // Our own references are dropped as soon as the call is over. If m were kept, it would
        // count as another holder of the model.
        m = PyRef();
        c = PyRef();
        if (!r.ok()) return failure(r.error());
        Result<PyOutcome> o = extract_py_transformation_outcome(r.value().get());
        if (!o.ok()) return failure(o.error());
        return o;
    }();
    if (!read.ok()) return std::move(read).error();
    return into_transformation_outcome(std::move(read).value());
}

// Unlike run, this reports an ordinary failure as a panic that names the pass; a stop is the one
// error returned to the caller.
Result<Solution> PyTransformationPassAdapter::backwards(Solution solution, const AnalysisCache& cache) const {
    auto stop = [&](const std::string& message) {
        // The name is read from the Python object again, so this can itself panic if the name
        // property fails.
        std::string n = name();
        panic("called `Result::unwrap()` on an `Err` value: TransformationPassError { name: " + dbg::str_debug(n) +
              ", message: " + dbg::str_debug(message) + " }");
    };
    // Has the same shape as in run: the wrapper, the cache and the returned object must be
    // released before take_if_sole can succeed on the solution.
    Result<SharedSolution> back = [&]() -> Result<SharedSolution> {
        GilGuard g;
        PyRef s = MV_TRY(create_solution_object(std::move(solution)));
        PyRef c = MV_TRY(cache_object(cache));
        Result<PyRef> r = call_method(obj_.get(), "backwards", s.get(), c.get());
        s = PyRef();
        c = PyRef();
        if (!r.ok()) return failure(r.error());
        Result<SharedSolution> h = extract_solution_value(r.value().get());
        if (!h.ok()) return failure(h.error());
        return h;
    }();
    if (!back.ok()) {
        if (is_stop(back.error())) return std::move(back).error();
        stop(back.error().msg);
    }
    std::optional<Solution> out = std::move(back).value().take_if_sole();
    // A solution that is still referenced elsewhere, for example stored on the pass by its
    // backwards method, cannot be moved out and ends in the same panic.
    if (!out) stop(kSolutionLeaked);
    return std::move(*out);
}

// --- Pipeline objects

// Each nested pipeline run or mapping counts as one level of the interpreter's
// recursion check, and the nesting itself is capped, so pipelines nested
// thousands deep fail with RecursionError instead of overflowing the stack.
// (At the limit the error's own str() may fail too, hence the fixed text of a
// failed run.)
constexpr const char* kTooDeep = "RecursionError: maximum recursion depth exceeded while running a pipeline";
// Depths 0 to 99 may enter, so 100 levels can be active on a thread and the next one is refused.
constexpr int kMaxPipelineNesting = 100;
// Shared by run and backwards of all adapters on a thread; other threads count separately.
thread_local int t_pipeline_nesting = 0;

// The leading space matters: the text is appended directly to "maximum recursion depth exceeded".
constexpr const char* kPipelineWhere = " while running a pipeline";

// The pipeline operations over a Python Pipeline object: each reads a
// snapshot of the object's current value.
class PyPipelineAdapter final : public PipelineOps {
    // Copies the Pipeline under a short borrow and calls f on the copy after the borrow has ended.
    // A pass that changes the same Pipeline object while it runs therefore does not meet a borrow
    // held here, and its change shows from the next snapshot on. f must return by value, because
    // the copy is destroyed on return. The lock is held until f is done, for a whole run included.
    template <class F>
    auto snapshot(F&& f) const -> decltype(f(std::declval<const Pipeline&>())) {
        GilGuard g;
        Pipeline copy = [&] {
            auto b = borrow_ref<Pipeline>(obj_.get(), ClassId::Pipeline);
            if (!b.ok()) panic("called `Result::unwrap()` on an `Err` value: " + b.error().msg);
            return Pipeline(*b.value());
        }();
        return f(copy);
    }

public:
    explicit PyPipelineAdapter(PyObject* o) : obj_(o) {}
    // A borrowed pointer for identity checks, valid while the adapter lives.
    PyObject* object() const { return obj_.get(); }
    std::string debug_text() const override { return py_address(obj_.get()); }
    AnyPass to_any_pass() const override {
        GilGuard g;
        return PyHeldPass{PyPassKind::Pipeline, hold_py(obj_.get())};
    }
    std::unique_ptr<PipelineOps> clone_box() const override { return std::make_unique<PyPipelineAdapter>(*this); }
    std::string name() const override {
        return snapshot([](const Pipeline& p) { return p.name; });
    }
    std::vector<std::string> required() const override {
        return snapshot([](const Pipeline& p) { return name_set_list(p.required); });
    }
    Result<IR> run(Model model, const AnalysisCache& cache, const std::vector<PassEntry>& top) const override {
        // The guard is taken before the snapshot, so a level that is refused copies nothing, and
        // it stays in place until the nested run has returned.
        NestingGuard nested(t_pipeline_nesting, kMaxPipelineNesting, kPipelineWhere);
        if (!nested.entered()) return err::runtime_error(kTooDeep);
        return snapshot([&](const Pipeline& p) { return pipeline_run(p, std::move(model), cache, top); });
    }
    Result<Solution> backwards(Solution solution, const IR& ir,
                               const std::vector<LogElement>& components) const override {
        NestingGuard nested(t_pipeline_nesting, kMaxPipelineNesting, kPipelineWhere);
        // Here the caught RecursionError itself is returned, not the fixed text that run uses.
        if (!nested.entered()) return nested.error();
        return snapshot(
            [&](const Pipeline& p) { return pipeline_backwards(p, std::move(solution), ir, components); });
    }
    // clear and add borrow the live object for writing; on a snapshot the change would be lost
    // with the copy.
    void clear() override {
        GilGuard g;
        auto b = borrow_mut<Pipeline>(obj_.get(), ClassId::Pipeline);
        if (!b.ok()) panic("called `Result::unwrap()` on an `Err` value: " + b.error().msg);
        b.value()->passes.clear();
    }
    Result<void> add(PassEntry entry) override {
        GilGuard g;
        // A borrow that fails is returned as an error here, while clear, which returns nothing,
        // panics.
        auto b = MV_TRY(borrow_mut<Pipeline>(obj_.get(), ClassId::Pipeline));
        pipeline_add(*b, std::move(entry));
        return {};
    }
    std::vector<std::string> satisfies() const override {
        return snapshot([](const Pipeline& p) { return name_set_list(p.satisfied); });
    }
    std::string describe() const override {
        return snapshot([](const Pipeline& p) { return pipeline_describe(p.passes); });
    }
    size_t len() const override {
        return snapshot([](const Pipeline& p) { return p.passes.size(); });
    }
    // The list is a copy, so changing it does not change the Pipeline object.
    std::vector<PassEntry> passes() const override {
        return snapshot([](const Pipeline& p) { return p.passes; });
    }

private:
    HeldObject obj_;
};

// --- if-else conditions


// A Python callable called with a copy of the cache; it must return a Python
// or NumPy bool.
class PyCondition final : public IfElseCondition {
public:
    explicit PyCondition(PyObject* f) : f_(f) {}
    Result<bool> evaluate(const AnalysisCache& cache) const override {
        GilGuard g;
        PyRef c = MV_TRY(cache_object(cache));
        // The call gives null when the callable raises. The pending exception is then fetched and
        // turned into text by failure.
        PyRef r = PyRef::steal(PyObject_CallOneArg(f_.get(), c.get()));
        if (!r) return failure(fetch_pyerr());
        Result<bool> b = extract_bool(r.get());
        if (!b.ok()) return failure(b.error());
        return b.value();
    }
    std::string debug_text() const override { return "PyCallback(" + py_address(f_.get()) + ")"; }

private:
    HeldObject f_;
};

}  // namespace

// The fixed cap is tested before the interpreter's own check, and the depth is raised only when
// both let the call in. A refused guard leaves the counter as it was and keeps the exception in
// error_ instead of leaving it pending. depth is kept by address, so it must outlive the guard.
NestingGuard::NestingGuard(int& depth, int max_depth, const char* where) {
    GilGuard g;
    if (depth >= max_depth) {
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        error_ = fetch_pyerr();
        return;
    }
    // Returns zero on success; otherwise a RecursionError is pending and must be fetched.
    entered_ = Py_EnterRecursiveCall(where) == 0;
    if (!entered_) {
        error_ = fetch_pyerr();
        return;
    }
    depth_ = &depth;
    ++depth;
}

// Undoes both steps, and only for a guard that got in: a refused one must neither lower the
// counter nor leave a recursive call it never entered. Being a destructor, it also restores the
// depth when a stop is thrown through a run.
NestingGuard::~NestingGuard() {
    if (!entered_) return;
    GilGuard g;
    --*depth_;
    Py_LeaveRecursiveCall();
}

// Builds the adapter that matches the kind, after checking that a user-written pass overrides what
// its base leaves unimplemented. requires and invalidates are not in the lists because the bases
// already answer them with empty lists.
Result<PassEntry> py_pass_entry(const PyHeldPass& p) {
    PyObject* o = static_cast<PyObject*>(p.object.get());
    switch (p.kind) {
        case PyPassKind::Analysis:
            MV_TRY(validate_pass(o, ClassId::AnalysisPass, {"name", "run"}));
            return PassEntry(std::unique_ptr<AnalysisPassOps>(std::make_unique<PyAnalysisPassAdapter>(o)));
        case PyPassKind::Transformation:
            MV_TRY(validate_pass(o, ClassId::TransformationPass, {"name", "run", "backwards"}));
            return PassEntry(
                std::unique_ptr<TransformationPassOps>(std::make_unique<PyTransformationPassAdapter>(o)));
        case PyPassKind::Pipeline:
            // Pipeline implements its own members, so there is nothing that has to be overridden.
            return PassEntry(std::unique_ptr<PipelineOps>(std::make_unique<PyPipelineAdapter>(o)));
        case PyPassKind::MetaAnalysis:
            MV_TRY(validate_pass(o, ClassId::MetaAnalysisPass, {"name", "run"}));
            return PassEntry(std::unique_ptr<MetaAnalysisPassOps>(std::make_unique<PyMetaAnalysisAdapter>(o)));
    }
    // Each case above returns, so this is reached only by a value outside the enumeration.
    panic("unknown pass kind");
}


std::unique_ptr<PipelineOps> make_py_pipeline_adapter(PyObject* o) { return std::make_unique<PyPipelineAdapter>(o); }

// The returned pointer is borrowed from the adapter: it is valid as long as ops is, and the caller
// must not release it.
PyObject* py_pipeline_object(const PipelineOps& ops) {
    const auto* held = dynamic_cast<const PyPipelineAdapter*>(&ops);
    return held ? held->object() : nullptr;
}

std::shared_ptr<const IfElseCondition> make_py_condition(PyObject* f) { return std::make_shared<PyCondition>(f); }

}  // namespace mv::py
