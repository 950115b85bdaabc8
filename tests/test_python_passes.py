import gc
import subprocess
import sys
import types

import pytest

import morvane as mv
from morvane import errors, transformations as tr

from helpers import Analysis as Named, binary_model

AT = tr.ActionType


def a_cache():
    return tr.PassManager().run(binary_model()).cache


class Transform(tr.TransformationPass):
    """Renames the model in place; backwards records its call."""

    name = "t"

    def __init__(self, result=lambda model: (model, AT.DidTransform), backwards=lambda sol: sol):
        self.result, self.back, self.calls = result, backwards, []

    def run(self, model, cache):
        model.name = "renamed"
        return self.result(model)

    def backwards(self, solution, cache):
        self.calls.append(cache)
        return self.back(solution)


# ---------------------------------------------------------------------------
# Base classes


@pytest.mark.parametrize("cls", [tr.TransformationPass, tr.AnalysisPass, tr.MetaAnalysisPass])
def test_bases_ignore_arguments_and_have_placeholders(cls):
    for p in (cls(), cls(1, 2, key="x")):
        assert type(p) is cls
        with pytest.raises(NotImplementedError, match=r"^'name' property is not implemented\.$"):
            p.name
        assert p.requires == [] and p.requires is not p.requires
        assert not isinstance(p, tr.BasePass)
    assert cls.__module__ == "builtins"
    assert cls.__text_signature__ == "(*args, **kwargs)" and cls.__doc__ == ""
    assert cls.__bases__ == (object,)


def test_only_transformation_passes_have_invalidates_and_backwards():
    assert tr.TransformationPass().invalidates == []
    for cls in (tr.AnalysisPass, tr.MetaAnalysisPass):
        assert not hasattr(cls(), "invalidates") and not hasattr(cls(), "backwards")
    assert tr.BasePass.__doc__ in (None, "") and tr.BasePass.__bases__ == (object,)
    for p in (tr.ChangeSensePass(mv.Sense.Max), tr.MaxBiasAnalysis()):
        assert not isinstance(p, tr.BasePass)


def test_subclass_constructor_with_its_own_parameters():
    class P(tr.AnalysisPass):
        def __init__(self, a, *, b):
            self.a, self.b = a, b

    p = P(1, b=2)
    assert (p.a, p.b) == (1, 2) and isinstance(p, tr.AnalysisPass)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: tr.TransformationPass().run(3, None), "argument 'model': "),
        (lambda c: tr.TransformationPass().run(binary_model(), 3), "argument 'cache': "),
        (lambda c: tr.TransformationPass().backwards(3, c), "argument 'solution': "),
        (lambda c: tr.AnalysisPass().run(None, c), "argument 'model': "),
        (lambda c: tr.MetaAnalysisPass().run("abc", c), "argument 'pipeline': Can't extract `str` to `Vec`"),
        (lambda c: tr.MetaAnalysisPass().run([3], c), "argument 'pipeline': failed to extract enum AnyPass"),
    ],
)
def test_placeholder_arguments_are_converted_first(call, message):
    with pytest.raises(TypeError) as e:
        call(a_cache())
    assert str(e.value).startswith(message)


@pytest.mark.parametrize(
    "call, what",
    [
        (lambda m, c, s: tr.TransformationPass().run(m, c), "run"),
        (lambda m, c, s: tr.TransformationPass().backwards(s, c), "backwards"),
        (lambda m, c, s: tr.AnalysisPass().run(model=m, cache=c), "run"),
        (lambda m, c, s: tr.MetaAnalysisPass().run([tr.MaxBiasAnalysis()], c), "run"),
    ],
)
def test_placeholder_methods_raise(call, what):
    m = binary_model()
    s = mv.Solution.from_dict({"x": 1}, model=m)
    with pytest.raises(NotImplementedError, match=rf"^'{what}' method is not implemented\.$"):
        call(m, a_cache(), s)


def test_subclass_calling_the_base_run():
    class P(tr.AnalysisPass):
        name = "p"

        def run(self, model, cache):
            return super().run(model, cache)

    with pytest.raises(errors.CompilationError) as e:
        tr.PassManager([P()]).run(binary_model())
    assert str(e.value) == (
        "Compilation Error: Error in analysis pass 'p': NotImplementedError: 'run' method is not implemented."
    )


# ---------------------------------------------------------------------------
# Validity checks and attribute reads


def only(base, **members):
    return type("Mine", (base,), members)


RUN = lambda self, a, b: None  # noqa: E731


@pytest.mark.parametrize(
    "cls, message",
    [
        (only(tr.AnalysisPass, run=RUN), "Mine is not a valid AnalysisPass: must override 'name'"),
        (only(tr.AnalysisPass), "Mine is not a valid AnalysisPass: must override 'name'"),
        (only(tr.AnalysisPass, name="n"), "Mine is not a valid AnalysisPass: must override 'run'"),
        (only(tr.MetaAnalysisPass, name="n"), "Mine is not a valid MetaAnalysisPass: must override 'run'"),
        (only(tr.TransformationPass, name="n", run=RUN),
         "Mine is not a valid TransformationPass: must override 'backwards'"),
    ],
)
def test_validity_checks(cls, message):
    pm = tr.PassManager()
    for store in (pm.add, lambda p: tr.PassManager([p]), lambda p: tr.Pipeline([p]), tr.Pipeline([]).add):
        with pytest.raises(RuntimeError) as e:
            store(cls())
        assert str(e.value) == message
    assert str(pm) == "PassManager\n"


def test_override_in_an_intermediate_class_counts():
    Mid = only(tr.AnalysisPass, name="mid")
    Leaf = type("Leaf", (Mid,), {"run": RUN})
    assert str(tr.PassManager([Leaf()])) == "PassManager\n\U0001f50e mid"


def test_instance_name_cannot_be_set():
    class P(tr.AnalysisPass):
        def __init__(self):
            self.name = "x"

        def run(self, model, cache):
            return None

    with pytest.raises(AttributeError):
        P()


@pytest.mark.parametrize(
    "attr, value, text",
    [
        ("requires", "abc", "no 'requires' method: "),
        ("requires", {"a"}, "no 'requires' method: "),
        ("requires", [1], "no 'requires' method: "),
        ("name", 3, "no 'name' method: "),
    ],
)
def test_bad_attributes_panic_on_use(attr, value, text):
    P = type("P", (tr.AnalysisPass,), {"name": "p", "run": RUN, attr: value})
    pm = tr.PassManager([P()])  # not checked when stored
    with pytest.raises(errors.InternalPanicError) as e:
        pm.run(binary_model())
    assert str(e.value).startswith("internal panic: " + text)


def test_bad_invalidates_panics_and_a_name_method_is_not_called():
    P = only(tr.TransformationPass, name="p", run=RUN, backwards=RUN, invalidates="a")
    with pytest.raises(errors.InternalPanicError, match="no 'invalidates' method: "):
        tr.PassManager([P()]).run(binary_model())
    Q = only(tr.AnalysisPass, run=RUN, name=lambda self: "q")
    with pytest.raises(errors.InternalPanicError, match="no 'name' method: "):
        tr.PassManager([Q()]).run(binary_model())


def test_requires_as_a_tuple_keeps_its_order():
    pm = tr.PassManager([Named("p", requires=("a", "b"))])
    with pytest.raises(errors.CompilationError) as e:
        pm.run(binary_model())
    assert str(e.value) == "Compilation Error: Dependency issue: Pass 'p' requires 'a', which is not satisfied."


# ---------------------------------------------------------------------------
# Analysis and meta-analysis passes


@pytest.mark.parametrize("value", [0, False, "", object()])
def test_analysis_results_are_stored_as_the_same_object(value):
    seen = []

    class Reader(tr.AnalysisPass):
        name = "reader"

        def run(self, model, cache):
            seen.append(cache.get("count"))
            return None

    ir = tr.PassManager([Named("count", result=value), Reader()]).run(binary_model())
    assert seen[0] is value and ir.cache.get("count") is value and ir.cache["count"] is value
    assert [int(e.kind) for e in ir.execution_log] == [1, 5]
    assert ir.cache.get("reader") is None


def test_analysis_sees_a_copy_of_the_model_on_the_shared_environment():
    kept = []

    class Meddler(tr.AnalysisPass):
        name = "meddler"

        def run(self, model, cache):
            kept.append(model)
            model.name = "other"
            model.set_sense(mv.Sense.Max)
            model.set_objective(model.objective * 7)
            model.add_variable("fresh")
            return None

    m = binary_model()
    ir = tr.PassManager([Meddler()]).run(m)
    assert ir.model.name == "m" and ir.model.sense == mv.Sense.Min
    assert str(ir.model.objective) == str(m.objective)
    assert "fresh" in ir.model.environment and "fresh" not in m.environment
    assert kept[0].name == "other"  # the pass may keep its copy


def test_analysis_failure_text():
    class Count(tr.AnalysisPass):
        name = "count"

        def run(self, model, cache):
            raise ValueError("boom")

    with pytest.raises(errors.CompilationError) as e:
        tr.PassManager([Count()]).run(binary_model())
    assert str(e.value) == "Compilation Error: Error in analysis pass 'count': ValueError: boom"


def test_exception_whose_str_fails():
    class Bad(Exception):
        def __str__(self):
            raise RuntimeError

    class P(tr.AnalysisPass):
        name = "p"

        def run(self, model, cache):
            raise Bad()

    with pytest.raises(errors.CompilationError) as e:
        tr.PassManager([P()]).run(binary_model())
    assert str(e.value).endswith("Error in analysis pass 'p': test_exception_whose_str_fails.<locals>.Bad: "
                                 "<exception str() failed>")


def test_passes_of_short_lived_classes_leave_no_memory_behind():
    # Every new class is read by attribute name; the interpreter's attribute
    # cache must not keep one name object per class it sees.
    m = binary_model()

    def once():
        class P(tr.AnalysisPass):
            name = "p"

            def run(self, model, cache):
                return None

        tr.PassManager([P(), tr.Pipeline([P()])]).run(m)

    for _ in range(200):
        once()
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(3000):
        once()
    gc.collect()
    assert sys.getallocatedblocks() - before < 300


@pytest.mark.refcycle  # seen -> passes -> inner pipeline -> meta -> Meta.run -> seen
def test_meta_pass_finds_itself_and_pipelines_show_as_themselves():
    seen = []

    class Meta(tr.MetaAnalysisPass):
        name = "meta"

        def run(self, passes, cache):
            seen.append(passes)
            return len(passes)

    meta, mb = Meta(), tr.MaxBiasAnalysis()
    inner = tr.Pipeline([meta], name="inner")
    ir = tr.PassManager([mb, meta, inner]).run(binary_model())
    top, nested = seen
    assert top[1] is meta and top[2] is inner and nested[2] is inner
    assert isinstance(top[0], tr.MaxBiasAnalysis) and top[0] is not mb
    assert ir.cache.get("meta") == 3


def test_one_pass_object_shared_by_two_managers():
    class Counter(tr.AnalysisPass):
        name = "c"
        runs = 0

        def run(self, model, cache):
            self.runs += 1
            return self.runs

    c = Counter()
    a, b = tr.PassManager([c]), tr.PassManager([c])
    a.run(binary_model())
    assert b.run(binary_model()).cache.get("c") == 2


# ---------------------------------------------------------------------------
# Transformation passes and their outcomes


@pytest.mark.parametrize(
    "result",
    [
        lambda m: tr.TransformationOutcome(m, AT.DidTransform),
        lambda m: (m, AT.DidTransform),
        lambda m: (m, AT.DidTransform, None),
        lambda m: types.SimpleNamespace(model=m, action=AT.DidTransform, analysis=None),
    ],
)
def test_accepted_outcome_shapes(result):
    m = binary_model()
    ir = tr.PassManager([Transform(result)]).run(m)
    assert ir.model.name == "renamed" and m.name == "m"
    assert [int(e.kind) for e in ir.execution_log] == [0]
    assert ir.cache.get("t") is None


def test_outcome_with_analysis_and_did_nothing():
    marker = {"k": 1}
    ir = tr.PassManager([Transform(lambda m: (m, AT.DidTransform, marker))]).run(binary_model())
    assert ir.cache.get("t") is marker and int(ir.execution_log[0].kind) == 2
    ir = tr.PassManager([Transform(lambda m: (m, AT.DidNothing, marker))]).run(binary_model())
    assert ir.cache.get("t") is None and int(ir.execution_log[0].kind) == 5
    assert ir.model.name == "renamed"  # the returned model is taken whatever the action


def test_a_new_model_from_a_copy_while_keeping_the_old_one():
    kept = []

    def result(m):
        kept.append(m)
        return (m.deep_clone(), AT.DidTransform)

    ir = tr.PassManager([Transform(result)]).run(binary_model())
    assert ir.model.name == "renamed"


def variant_lines(structured, tuple2, tuple3):
    return (
        "TypeError: failed to extract enum PyTransformationOutcome ('Structured | Tuple2 | Tuple3')"
        f"\n- variant Structured (Structured): TypeError: failed to extract field "
        f"PyTransformationOutcome::Structured.0, caused by {structured}"
        f"\n- variant Tuple2 (Tuple2): {tuple2}\n- variant Tuple3 (Tuple3): {tuple3}"
    )


@pytest.mark.parametrize(
    "result, message",
    [
        (
            lambda m: [m, AT.DidTransform],
            variant_lines(
                "AttributeError: 'list' object has no attribute 'model'",
                "TypeError: 'list' object cannot be converted to 'PyTuple'",
                "TypeError: 'list' object cannot be converted to 'PyTuple'",
            ),
        ),
        (
            lambda m: (m, AT.DidTransform, None, None),
            variant_lines(
                "AttributeError: 'tuple' object has no attribute 'model'",
                "ValueError: expected tuple of length 2, but got tuple of length 4",
                "ValueError: expected tuple of length 3, but got tuple of length 4",
            ),
        ),
        (
            lambda m: type("Own", (), {"model": m, "action": AT.DidTransform})(),
            variant_lines(
                "AttributeError: 'Own' object has no attribute 'analysis'",
                "TypeError: 'Own' object cannot be converted to 'PyTuple'",
                "TypeError: 'Own' object cannot be converted to 'PyTuple'",
            ),
        ),
        (
            lambda m: (m, 0),
            variant_lines(
                "AttributeError: 'tuple' object has no attribute 'model'",
                "TypeError: failed to extract field PyTransformationOutcome::Tuple2.1, caused by "
                "TypeError: 'int' object cannot be converted to 'ActionType'",
                "ValueError: expected tuple of length 3, but got tuple of length 2",
            ),
        ),
        (
            lambda m: type("Own", (), {"model": 1, "action": AT.DidTransform, "analysis": None})(),
            variant_lines(
                "TypeError: failed to extract field StructuredPyTransformationOutcome.model, caused by "
                "TypeError: 'int' object cannot be converted to 'Model'",
                "TypeError: 'Own' object cannot be converted to 'PyTuple'",
                "TypeError: 'Own' object cannot be converted to 'PyTuple'",
            ),
        ),
    ],
)
def test_refused_outcomes(result, message):
    m = binary_model()
    with pytest.raises(errors.CompilationError) as e:
        tr.PassManager([Transform(result)]).run(m)
    assert str(e.value) == "Compilation Error: Error in transformation pass 't': " + message
    assert m.name == "m"


@pytest.mark.parametrize(
    "keep",
    [
        lambda t, m: setattr(t, "kept", m),
        lambda t, m: setattr(t, "kept", m.objective),
        lambda t, m: setattr(t, "kept", m.constraints),
        lambda t, m: setattr(t, "kept", tr.TransformationOutcome.nothing(m)),
    ],
)
def test_model_reference_leaked(keep):
    t = Transform()
    t.result = lambda m: (keep(t, m), (m, AT.DidTransform))[1]
    m = binary_model()
    with pytest.raises(errors.CompilationError) as e:
        tr.PassManager([t]).run(m)
    assert str(e.value) == (
        "Compilation Error: Error in transformation pass 't': Model reference leaked out of transformation scope."
    )
    m.name = "usable"  # the caller's model is not locked


def test_unexpected_action_is_an_internal_panic():
    m = binary_model()
    with pytest.raises(errors.InternalPanicError) as e:
        tr.PassManager([Transform(lambda m: (m, AT.DidAnalysis))]).run(m)
    assert "unexpected action type from TransformationPass!" in str(e.value)
    m.name = "usable"


def test_transformation_raising():
    def result(m):
        raise KeyError("k")

    with pytest.raises(errors.CompilationError) as e:
        tr.PassManager([Transform(result)]).run(binary_model())
    assert str(e.value) == "Compilation Error: Error in transformation pass 't': KeyError: 'k'"


def test_backwards_through_a_python_pass():
    t = Transform(backwards=lambda s: s)
    pm = tr.PassManager([t, tr.MaxBiasAnalysis()])
    ir = pm.run(binary_model())
    sol = mv.Solution.from_dict({"x": 1}, model=ir.model)
    back = pm.backwards(sol, ir)
    assert back.variable_names == ["x"] and list(back.obj_values) == [5.0]
    assert len(t.calls) == 1 and t.calls[0].max_bias().val == 3.0  # the whole run's cache


@pytest.mark.parametrize(
    "back, text",
    [
        (lambda s: (_ for _ in ()).throw(ValueError("boom")), "ValueError: boom"),
        (lambda s: 3, "TypeError: 'int' object cannot be converted to 'Solution'"),
        (lambda s: (KEPT.append(s), s)[1], "Solution reference leaked out of backwards scope."),
        (lambda s: (KEPT.append(s.samples), s)[1], "Solution reference leaked out of backwards scope."),
    ],
)
def test_backwards_failures_are_internal_panics(back, text):
    KEPT.clear()
    pm = tr.PassManager([Transform(backwards=back)])
    ir = pm.run(binary_model())
    sol = mv.Solution.from_dict({"x": 1}, model=ir.model)
    with pytest.raises(errors.InternalPanicError) as e:
        pm.backwards(sol, ir)
    msg = str(e.value)
    assert msg.startswith("internal panic: ") and '"t"' in msg and text in msg
    assert sol.variable_names == ["x"]  # the caller's solution is usable
    KEPT.clear()


KEPT = []


def test_did_nothing_is_not_mapped_back():
    t = Transform(lambda m: (m, AT.DidNothing), backwards=lambda s: 1 / 0)
    pm = tr.PassManager([t])
    ir = pm.run(binary_model())
    back = pm.backwards(mv.Solution.from_dict({"x": 0}, model=ir.model), ir)
    assert back.variable_names == ["x"] and t.calls == []


# ---------------------------------------------------------------------------
# TransformationOutcome


def test_outcome_class():
    m = binary_model()
    o = tr.TransformationOutcome(m, AT.DidTransform)
    assert o.analysis is None and int(o.action) == 0
    o.model.name = "through"
    assert m.name == "through" and o.model is not o.model
    marker = object()
    o.analysis = marker
    assert o.analysis is marker
    o.analysis = None
    assert o.analysis is None
    o.action = AT.DidNothing
    assert int(o.action) == 5 and o.action is not o.action
    other = binary_model()
    o.model = other
    assert o.model.name == "m" and o.model == other
    n = tr.TransformationOutcome.nothing(model=m)
    assert int(n.action) == 5 and n.analysis is None
    k = tr.TransformationOutcome(model=m, action=AT.DidTransform, analysis=marker)
    assert k.analysis is marker
    assert tr.TransformationOutcome.__module__ == "builtins"
    assert tr.TransformationOutcome.__text_signature__ == "(model, action, analysis=None)"
    with pytest.raises(TypeError):
        type("Sub", (tr.TransformationOutcome,), {})


@pytest.mark.parametrize("attr", ["model", "action", "analysis"])
def test_outcome_attributes_cannot_be_deleted(attr):
    o = tr.TransformationOutcome(binary_model(), AT.DidTransform)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(o, attr)


@pytest.mark.parametrize(
    "call, prefix",
    [
        (lambda m: tr.TransformationOutcome(1, AT.DidTransform), "argument 'model': "),
        (lambda m: tr.TransformationOutcome(m, 0), "argument 'action': "),
        (lambda m: tr.TransformationOutcome.nothing("m"), "argument 'model': "),
        (lambda m: setattr(tr.TransformationOutcome(m, AT.DidTransform), "model", 1), "argument 'model': "),
        (lambda m: setattr(tr.TransformationOutcome(m, AT.DidTransform), "action", 1), "argument 'action': "),
    ],
)
def test_outcome_argument_errors(call, prefix):
    with pytest.raises(TypeError) as e:
        call(binary_model())
    assert str(e.value).startswith(prefix)


def test_metadata_of_the_returned_model_is_dropped():
    def result(m):
        m._metadata["k"] = "v"
        return (m, AT.DidTransform)

    ir = tr.PassManager([Transform(result)]).run(binary_model())
    assert len(ir.model._metadata) == 0


# ---------------------------------------------------------------------------
# Passes that run their own manager again

REENTER = """
import sys
import morvane as mv
from morvane import errors, transformations as tr

class Reenter(tr.TransformationPass):
    name = "r"

    def __init__(self, levels):
        self.levels, self.depth = levels, 0

    def run(self, model, cache):
        if MODE == "run" and self.depth < self.levels:
            self.depth += 1
            try:
                pm.run(model)
            finally:
                self.depth -= 1
        return model, tr.ActionType.DidTransform

    def backwards(self, solution, cache):
        if self.depth >= self.levels:
            return solution
        self.depth += 1
        try:
            return pm.backwards(solution, ir)
        finally:
            self.depth -= 1

def model():
    m = mv.Model("m")
    x = m.add_variable("x")
    m.set_objective(3 * x + 2)
    return m

MODE = sys.argv[1]
p = Reenter(10**6)
pm = tr.PassManager([p])
ir = tr.PassManager([Reenter(0)]).run(model())
sol = mv.Solution.from_dict({"x": 1}, model=ir.model)
try:
    pm.run(model()) if MODE == "run" else pm.backwards(sol, ir)
except Exception as e:
    text = str(e)
    print(type(e).__name__, "RecursionError: maximum recursion depth exceeded while running a pass manager" in text)
# a few levels still work afterwards
p.levels = 3
out = pm.run(model()) if MODE == "run" else pm.backwards(sol, ir)
print(out.model.name if MODE == "run" else out.obj_values.tolist())
"""


@pytest.mark.parametrize("mode, error, result", [
    ("run", "CompilationError", "m"),
    ("backwards", "InternalPanicError", "[5.0]"),
])
def test_a_pass_running_its_manager_again_without_end_fails_cleanly(mode, error, result):
    out = subprocess.run([sys.executable, "-c", REENTER, mode], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True, timeout=120)
    assert out.returncode == 0
    assert out.stdout.splitlines() == [f"{error} True", result]
