import threading

import numpy as np
import pytest

import morvane as mv
from morvane import errors, transformations as tr

from helpers import Analysis as A, binary_model

AT = tr.ActionType
GEAR = "\u2699\ufe0f "
GLASS = "\U0001f50e "
DRUM = "\U0001f6e2\ufe0f "


class T(tr.TransformationPass):
    """A transformation that renames the model and records its backwards calls."""

    def __init__(self, name, invalidates=(), calls=None):
        self._name, self._invalidates = name, list(invalidates)
        self.calls = [] if calls is None else calls

    @property
    def name(self):
        return self._name

    @property
    def invalidates(self):
        return self._invalidates

    def run(self, model, cache):
        model.name = model.name + "+" + self._name
        return model, AT.DidTransform

    def backwards(self, solution, cache):
        self.calls.append(self._name)
        return solution


def kinds(log):
    return [int(e.kind) for e in log]


def number(name, prefix):
    assert name.startswith(prefix)
    return int(name[len(prefix):])


# ---------------------------------------------------------------------------
# Pipeline: names, sets, contents


def test_class_texts():
    assert tr.Pipeline.__text_signature__ == "(passes, name=None)"
    assert tr.Pipeline.__module__ == "builtins"
    with pytest.raises(TypeError):
        type("Sub", (tr.Pipeline,), {})


def test_default_names_use_up_numbers():
    n = number(tr.Pipeline([]).name, "pipeline-")
    assert tr.Pipeline([], name="x").name == "x"
    assert tr.Pipeline([], None).name == f"pipeline-{n + 2}"
    # failed constructions do not move the counter
    with pytest.raises(TypeError, match="^argument 'passes': Can't extract `str` to `Vec`$"):
        tr.Pipeline("ab")
    with pytest.raises(TypeError, match="^argument 'name': "):
        tr.Pipeline([], name=3)
    with pytest.raises(TypeError, match="^argument 'passes': failed to extract enum AnyPass"):
        tr.Pipeline([1])
    with pytest.raises(RuntimeError, match="must override 'name'"):
        tr.Pipeline([type("Bad", (tr.AnalysisPass,), {"run": lambda s, m, c: None})()])
    assert tr.Pipeline(passes=[]).name == f"pipeline-{n + 3}"


@pytest.mark.parametrize(
    "make, requires, satisfies",
    [
        (lambda: [A("a"), A("b", ["a"])], [], {"a", "b"}),
        (lambda: [A("b", ["a"]), A("a")], ["a"], {"a", "b"}),
        (lambda: [A("a"), T("t", ["a"]), A("b", ["a"])], ["a"], {"t", "b"}),
        # a transformation that invalidates its own name still provides it here
        (lambda: [T("t", ["t"]), A("b", ["t"])], [], {"t", "b"}),
        (lambda: [tr.Pipeline([A("x", ["x"]), A("y")], name="inner")], ["x"], {"x", "y", "inner"}),
        (lambda: [A("a", ["r", "r"])], ["r"], {"a"}),
    ],
)
def test_sets(make, requires, satisfies):
    built = tr.Pipeline(make())
    added = tr.Pipeline([])
    for p in make():
        added.add(p)
    for p in (built, added):
        assert p.requires == requires and isinstance(p.requires, list)
        assert p.satisfies == satisfies and isinstance(p.satisfies, set)


def test_own_name_invalidated_in_a_manager_is_not_provided():
    passes = [T("t", ["t"]), A("b", ["t"])]
    tr.PassManager([tr.Pipeline(passes)]).run(binary_model())
    with pytest.raises(errors.CompilationError) as e:
        tr.PassManager(passes).run(binary_model())
    assert str(e.value) == "Compilation Error: Dependency issue: Pass 'b' requires 't', which is not satisfied."


def test_clear_keeps_the_sets():
    p = tr.Pipeline([A("b", ["a"]), A("a")])
    assert p.clear() is None
    assert len(p) == 0 and p.passes == [] and repr(p) == DRUM + p.name + "\n  "
    assert p.requires == ["a"] and p.satisfies == {"a", "b"}


def test_passes_identity():
    py, inner, mb = A("a"), tr.Pipeline([], name="in"), tr.MaxBiasAnalysis()
    p = tr.Pipeline([py, inner, mb])
    first, second = p.passes, p.passes
    assert first[0] is py and first[1] is inner
    assert isinstance(first[2], tr.MaxBiasAnalysis) and first[2] is not mb and first[2] is not second[2]
    assert len(p) == 3


def test_display_nests():
    inner = tr.Pipeline([tr.ChangeSensePass(mv.Sense.Max), A("a")], name="inner")
    outer = tr.Pipeline([A("z"), inner], name="outer")
    text = DRUM + "outer\n  " + GLASS + "z\n  " + DRUM + "inner\n    " + GEAR + "change-sense\n    " + GLASS + "a"
    assert repr(outer) == str(outer) == text
    assert str(tr.PassManager([outer])) == "PassManager\n" + text
    assert repr(tr.PassManager([outer])) == f"PassManager {{ passes: [Pipeline(Py({hex(id(outer))}))] }}"


def test_pass_added_after_storing_runs_next_time():
    p = tr.Pipeline([A("a")], name="p")
    pm = tr.PassManager([p])
    assert kinds(pm.run(binary_model()).execution_log[0].components) == [1]
    p.add(tr.ChangeSensePass(mv.Sense.Max))
    ir = pm.run(binary_model())
    assert kinds(ir.execution_log[0].components) == [1, 0] and ir.model.sense == mv.Sense.Max
    assert str(pm) == "PassManager\n" + DRUM + "p\n  " + GLASS + "a\n  " + GEAR + "change-sense"


def test_pipeline_sets_in_a_manager():
    provider = tr.Pipeline([A("a")], name="prov")
    tr.PassManager([provider, A("b", ["a", "prov"])]).run(binary_model())
    needy = tr.Pipeline([A("b", ["a"])], name="needy")
    with pytest.raises(errors.CompilationError) as e:
        tr.PassManager([needy, provider]).run(binary_model())
    assert str(e.value) == "Compilation Error: Dependency issue: Pass 'needy' requires 'a', which is not satisfied."


def test_failure_inside_a_pipeline_has_no_prefix():
    class Boom(tr.AnalysisPass):
        name = "boom"

        def run(self, model, cache):
            raise ValueError("x")

    with pytest.raises(errors.CompilationError) as e:
        tr.PassManager([tr.Pipeline([tr.Pipeline([Boom()])])]).run(binary_model())
    assert str(e.value) == "Compilation Error: Error in analysis pass 'boom': ValueError: x"


def test_builtin_passes_forward_backward_and_components():
    def passes():
        return [tr.ChangeSensePass(mv.Sense.Max), tr.BinarySpinPass(mv.Vtype.Spin, None), tr.MaxBiasAnalysis()]

    flat = tr.PassManager(passes())
    nested = tr.PassManager([tr.Pipeline(passes()[:2], name="p"), passes()[2]])
    a, b = flat.run(binary_model()), nested.run(binary_model())
    assert kinds(b.execution_log) == [4, 1]
    assert kinds(b.execution_log[0].components) == kinds(a.execution_log)[:2]
    assert repr(b.cache) == repr(a.cache) and str(b.model) == str(a.model)
    sa = a.model.evaluate(mv.Solution.from_dicts([{"s_x": 1}, {"s_x": -1}], model=a.model))
    sb = b.model.evaluate(mv.Solution.from_dicts([{"s_x": 1}, {"s_x": -1}], model=b.model))
    ba, bb = flat.backwards(sa, a), nested.backwards(sb, b)
    assert bb.variable_names == ["x"]
    assert [s.to_dict() for s in bb.samples] == [s.to_dict() for s in ba.samples] == [{"x": 0}, {"x": 1}]
    assert list(bb.raw_energies) == list(ba.raw_energies) and list(bb.obj_values) == [2.0, 5.0]


def test_nested_backwards_receive_the_whole_run_cache_in_reverse_order():
    calls = []
    p = tr.Pipeline([T("t1", calls=calls), tr.Pipeline([T("t2", calls=calls)]), T("t3", calls=calls)])
    pm = tr.PassManager([T("t0", calls=calls), p])
    ir = pm.run(binary_model())
    assert ir.model.name == "m+t0+t1+t2+t3"
    pm.backwards(mv.Solution.from_dict({"x": 1}, model=ir.model), ir)
    assert calls == ["t3", "t2", "t1", "t0"]


# ---------------------------------------------------------------------------
# Cycles, threads, panics


def test_cycles_are_refused():
    p = tr.Pipeline([A("a")], name="p")
    with pytest.raises(ValueError, match="^pipeline 'p' cannot contain itself$"):
        p.add(p)
    q = tr.Pipeline([tr.Pipeline([p])], name="q")
    with pytest.raises(ValueError, match="^pipeline 'p' cannot contain itself$"):
        p.add(q)
    ie = tr.IfElsePass([], lambda c: True, tr.Pipeline([]), q)
    with pytest.raises(ValueError, match="^pipeline 'p' cannot contain itself$"):
        p.add(ie)
    assert len(p) == 1 and p.satisfies == {"a"}
    # a pipeline may hold the same other pipeline twice
    r = tr.Pipeline([q, q])
    assert len(r) == 2
    assert str(tr.PassManager([r])).count(DRUM + "p\n") == 2


def test_pipeline_is_bound_to_its_thread():
    p = tr.Pipeline([A("a")], name="p")
    caught = []

    def worker():
        for call in (lambda: len(p), lambda: p.add(A("b")), lambda: p.passes):
            try:
                call()
                caught.append(None)
            except BaseException as e:  # the binding layer's panic exception
                caught.append(e)
        try:
            # an adapter's snapshot inside a guarded call
            tr.PassManager([p]).run(binary_model())
        except errors.InternalPanicError as e:
            caught.append(e)

    t = threading.Thread(target=worker)
    t.start()
    t.join()
    assert len(caught) == 4
    for e in caught[:3]:
        assert e is not None and not isinstance(e, Exception)
    for e in caught:
        assert "PyPipeline is unsendable, but sent to another thread" in str(e)
    assert len(p) == 1 and p.satisfies == {"a"}


def test_panic_in_a_pipeline_member_is_the_panic_exception():
    bad = type("Bad", (tr.AnalysisPass,), {"name": "bad", "requires": "a", "run": lambda s, m, c: None})
    with pytest.raises(BaseException) as e:
        tr.Pipeline([bad()])
    assert not isinstance(e.value, Exception) and "no 'requires' method: " in str(e.value)


# ---------------------------------------------------------------------------
# IfElsePass


def branches(t=(), o=()):
    return tr.Pipeline(list(t), name="then"), tr.Pipeline(list(o), name="else")


def first_name(ie):
    return repr(tr.PassManager([ie])).split('name: "')[-1].split('"')[0]


def test_if_else_names_and_requires():
    assert tr.IfElsePass.__text_signature__ == "(requires, condition, then, otherwise, name=None)"
    t, o = branches([A("x", ["b"])], [A("y", ["b"])])
    first = tr.IfElsePass(["a"], lambda c: True, t, o)
    n = number(str(tr.PassManager([first])).split("\n")[1].split(" ")[1], "if-else-")
    tr.IfElsePass([], lambda c: True, t, o, name="named")
    with pytest.raises(TypeError):
        tr.IfElsePass([], 3, t, o)
    second = tr.IfElsePass([], lambda c: True, t, o)
    assert f"name: \"if-else-{n + 1}\"" in repr(tr.PassManager([second]))
    assert 'requires: ["a", "b", "b"]' in repr(tr.PassManager([first]))
    info = tr.PassManager([A("a"), A("b"), first]).run(binary_model()).cache.get(first_name(first))
    with pytest.raises(TypeError):
        type(info)()


@pytest.mark.parametrize(
    "args, message",
    [
        (("a", lambda c: True, "T", "O"), "argument 'requires': Can't extract `str` to `Vec`"),
        (([], 3, "T", "O"), "argument 'condition': Condition must be callable"),
        (([], lambda c: True, 3, "O"), "argument 'then': 'int' object cannot be converted to 'Pipeline'"),
        (([], lambda c: True, "T", None), "argument 'otherwise': 'NoneType' object cannot be converted to 'Pipeline'"),
        (([], lambda c: True, "T", "O", 3), "argument 'name': "),
    ],
)
def test_if_else_argument_errors(args, message):
    t, o = branches()
    args = tuple(t if a == "T" else o if a == "O" else a for a in args)
    with pytest.raises(TypeError) as e:
        tr.IfElsePass(*args)
    assert str(e.value).startswith(message)


@pytest.mark.parametrize("value, taken", [(True, True), (False, False), (np.bool_(True), True), (np.bool_(False), False)])
def test_condition_picks_the_branch(value, taken):
    seen = []

    def condition(cache):
        seen.append(cache)
        return value

    calls = []
    t, o = branches([T("tt", calls=calls), A("ta")], [T("ot", calls=calls)])
    ie = tr.IfElsePass(["pre"], condition, t, o, name="choice")
    pm = tr.PassManager([A("pre", result="p"), ie])
    ir = pm.run(binary_model())
    assert seen[0].get("pre") == "p"
    info = ir.cache.get("choice")
    assert type(info).__name__ == "IfElseInfo" and info.fulfilled_condition is taken
    assert repr(info) == f"IfElseInfo(fulfilled_condition={str(taken).lower()})"
    entry = ir.execution_log[1]
    assert int(entry.kind) == 3 and entry.pass_name == "choice"
    if taken:
        assert kinds(entry.components) == [0, 1] and ir.model.name == "m+tt"
        assert list(repr(ir.cache).split("\n")) == ["pre    : 'p'", "choice : IfElseInfo(fulfilled_condition=true)",
                                                    "ta     : 1"]
    else:
        assert kinds(entry.components) == [0] and ir.model.name == "m+ot" and ir.cache.get("ta") is None
    pm.backwards(mv.Solution.from_dict({"x": 1}, model=ir.model), ir)
    assert calls == (["tt"] if taken else ["ot"])


def test_condition_gets_a_copy():
    def condition(cache):
        return cache.get("pre") == "p"

    ie = tr.IfElsePass([], condition, *branches(), name="if-else-info")
    ir = tr.PassManager([A("pre", result="p"), ie]).run(binary_model())
    assert ir.cache.if_else_info().fulfilled_condition is True
    assert int(ir.execution_log[1].kind) == 3 and ir.execution_log[1].components == []


@pytest.mark.parametrize(
    "condition, text",
    [
        (lambda c: 1, "Compilation Error: TypeError: 'int' object cannot be converted to 'PyBool'"),
        (lambda c: None, "Compilation Error: TypeError: 'NoneType' object cannot be converted to 'PyBool'"),
        (lambda c: (_ for _ in ()).throw(ValueError("no")), "Compilation Error: ValueError: no"),
    ],
)
def test_condition_failures(condition, text):
    m = binary_model()
    with pytest.raises(errors.CompilationError) as e:
        tr.PassManager([tr.IfElsePass([], condition, *branches())]).run(m)
    assert str(e.value) == "Compilation Error: Error in if-else pass: " + text
    m.name = "usable"


def test_branch_failure_text():
    class Boom(tr.AnalysisPass):
        name = "boom"

        def run(self, model, cache):
            raise ValueError("x")

    ie = tr.IfElsePass([], lambda c: False, *branches([], [Boom()]))
    with pytest.raises(errors.CompilationError) as e:
        tr.PassManager([ie]).run(binary_model())
    assert str(e.value) == (
        "Compilation Error: Error in if-else pass: Compilation Error: Error in analysis pass 'boom': ValueError: x"
    )


def test_if_else_provides_only_its_name():
    ie = tr.IfElsePass([], lambda c: True, *branches([A("inner")]), name="ie")
    tr.PassManager([ie, A("b", ["ie"])]).run(binary_model())
    with pytest.raises(errors.CompilationError, match="requires 'inner'"):
        tr.PassManager([ie, A("b", ["inner"])]).run(binary_model())
    p = tr.Pipeline([ie])
    assert p.satisfies == {"ie"}


def test_record_replaced_later_decides_the_mapping():
    calls = []
    ie = tr.IfElsePass([], lambda c: True, *branches([T("tt", calls=calls)], [T("ot", calls=calls)]), name="ie")
    pm = tr.PassManager([ie, A("ie", result="other")])
    ir = pm.run(binary_model())
    pm.backwards(mv.Solution.from_dict({"x": 1}, model=ir.model), ir)
    assert calls == []


def test_if_else_copies_share_branches_and_condition():
    t, o = branches()
    ie = tr.IfElsePass([], lambda c: True, t, o, name="ie")
    p = tr.Pipeline([ie])
    copy = p.passes[0]
    assert isinstance(copy, tr.IfElsePass) and copy is not ie
    t.add(A("late"))
    ir = tr.PassManager([copy]).run(binary_model())
    assert ir.cache.get("late") == 1


def test_if_else_is_bound_to_its_thread():
    ie = tr.IfElsePass([], lambda c: True, *branches())
    caught = []

    def worker():
        try:
            tr.PassManager([ie])
        except BaseException as e:
            caught.append(e)

    t = threading.Thread(target=worker)
    t.start()
    t.join()
    assert len(caught) == 1 and not isinstance(caught[0], Exception)
    assert "PyIfElsePass is unsendable, but sent to another thread" in str(caught[0])


# ---------------------------------------------------------------------------
# The if-else tree


def test_display_of_empty_branches():
    ie = tr.IfElsePass([], lambda c: True, *branches(), name="ie")
    assert str(tr.PassManager([ie])) == "PassManager\n\u2754 ie (empty)"
    ir = tr.PassManager([ie]).run(binary_model())
    assert ir.model.name == "m" and list(repr(ir.cache).split("\n")) == ["ie : IfElseInfo(fulfilled_condition=true)"]


def test_display_one_line_beside_two():
    ie = tr.IfElsePass(
        [], lambda c: True,
        tr.Pipeline([tr.ChangeSensePass(mv.Sense.Max)], name="t"),
        tr.Pipeline([tr.MaxBiasAnalysis(), tr.ChangeSensePass(mv.Sense.Min)], name="o"),
        name="ie",
    )
    cs = GEAR + "change-sense"  # 19 bytes, 14 columns
    assert len(cs.encode()) == 19
    expected = "\n".join([
        "\u2754 ie " + "\u2500" * 23 + "\u2510",
        "   \u2514 \u2714  t" + " " * 14 + "     \u274c o" + " " * 15,
        "        \u251c " + cs + " " * 5 + "  \u251c " + GLASS + "max-bias",
        "        \u2514 " + " " * 19 + "  \u2514 " + cs,
    ])
    assert str(tr.PassManager([ie])) == "PassManager\n" + expected
    # inside a pipeline every line after the first is indented
    p = tr.Pipeline([ie], name="p")
    assert repr(p) == DRUM + "p\n  " + expected.replace("\n", "\n  ")


def test_display_with_an_empty_then_branch_and_a_long_name():
    ie = tr.IfElsePass([], lambda c: True, tr.Pipeline([], name="t"), tr.Pipeline([tr.MaxBiasAnalysis()], name="o"),
                       name="a-rather-long-name")
    assert str(tr.PassManager([ie])) == "\n".join([
        "PassManager",
        "\u2754 a-rather-long-name \u2510",
        "   \u2514 \u2714  t     \u274c o",
        "           \u2514 " + GLASS + "max-bias",
    ])


def test_debug_texts_of_python_held_passes():
    def cond(cache):
        return True

    t, o = branches()
    a = A("a")
    ie = tr.IfElsePass(["r"], cond, t, o, name='i"e')
    assert repr(tr.PassManager([a, ie])) == (
        f"PassManager {{ passes: [Analysis(Py({hex(id(a))})), IfElse(IfElsePass {{ requires: [\"r\"], "
        f"condition: PyCallback(Py({hex(id(cond))})), then: Py({hex(id(t))}), otherwise: Py({hex(id(o))}), "
        f"name: \"i\\\"e\" }})] }}"
    )


def test_deeply_nested_pipelines_fail_with_recursion_error():
    inner = tr.Pipeline([tr.ChangeSensePass(mv.Sense.Max)], name="p")
    p = inner
    for _ in range(3000):
        p = tr.Pipeline([p], name="p")
    text = "RecursionError: maximum recursion depth exceeded while running a pipeline"
    with pytest.raises(errors.CompilationError) as e:
        tr.PassManager([p]).run(binary_model())
    assert str(e.value) == "Compilation Error: " + text
    ie = tr.IfElsePass([], lambda c: True, p, tr.Pipeline([]))
    with pytest.raises(errors.CompilationError) as e:
        tr.PassManager([ie]).run(binary_model())
    assert str(e.value) == "Compilation Error: Error in if-else pass: Compilation Error: " + text
    # mapping back counts its nesting the same way: a mapping through 51 pipelines
    # started from a pass 60 pipelines deep passes the cap
    p = inner
    for _ in range(50):
        p = tr.Pipeline([p], name="p")
    pm = tr.PassManager([p])
    ir = pm.run(binary_model())
    sol = mv.Solution.from_dict({"x": 1}, model=ir.model)
    seen = []

    class MapBack(T):
        def run(self, model, cache):
            try:
                pm.backwards(sol, ir)
            except RecursionError as exc:
                seen.append(str(exc))
            return model, AT.DidNothing

    outer = tr.Pipeline([MapBack("back")], name="p")
    for _ in range(59):
        outer = tr.Pipeline([outer], name="p")
    tr.PassManager([outer]).run(binary_model())
    assert seen == ["maximum recursion depth exceeded while running a pipeline"]
    assert list(pm.backwards(sol, ir).obj_values) == [5.0]
    assert sol.variable_names == ["x"]
