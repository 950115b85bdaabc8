import math
import threading

import pytest

import morvane as mv
from morvane import errors, transformations as tr

from helpers import binary_model, random_small_model

Vt = mv.Vtype
Sense = mv.Sense
AT = tr.ActionType

GEAR = "\u2699\ufe0f "
GLASS = "\U0001f50e "

ANY_PASS_KINDS = [
    ("PyAnalysisPass", "AnalysisPass"),
    ("PyTransformationPass", "TransformationPass"),
    ("PyPipeline", "Pipeline"),
    ("PyMetaAnalysisPass", "MetaAnalysisPass"),
    ("ChangeSense", "ChangeSensePass"),
    ("MaxBias", "MaxBiasAnalysis"),
    ("BinarySpin", "BinarySpinPass"),
    ("IfElse", "IfElsePass"),
]


def any_pass_message(type_name):
    kinds = " | ".join(k for k, _ in ANY_PASS_KINDS)
    lines = [f"failed to extract enum AnyPass ('{kinds}')"]
    for kind, cls in ANY_PASS_KINDS:
        lines.append(
            f"- variant {kind} ({kind}): TypeError: failed to extract field AnyPass::{kind}.0, "
            f"caused by TypeError: '{type_name}' object cannot be converted to '{cls}'"
        )
    return "\n".join(lines)


def kinds(ir):
    return [int(e.kind) for e in ir.execution_log]


# ---------------------------------------------------------------------------
# Classification and the PassManager texts


@pytest.mark.parametrize(
    "make, line, debug",
    [
        (lambda: tr.ChangeSensePass(Sense.Max), GEAR + "change-sense", "Transformation(ChangeSensePass { sense: Max })"),
        (
            lambda: tr.BinarySpinPass(Vt.Binary, 'p"q'),
            GEAR + "binary-spin",
            'Transformation(BinarySpinPass { vtype: Binary, prefix: Some("p\\"q") })',
        ),
        (lambda: tr.MaxBiasAnalysis(), GLASS + "max-bias", "Analysis(MaxBiasAnalysis)"),
    ],
)
def test_builtin_kinds(make, line, debug):
    pm = tr.PassManager([make()])
    assert str(pm) == "PassManager\n" + line
    assert repr(pm) == "PassManager { passes: [" + debug + "] }"
    pm.add(make())
    assert str(pm) == "PassManager\n" + line + "\n" + line


def test_empty_manager_texts():
    for pm in (tr.PassManager(), tr.PassManager(None), tr.PassManager([])):
        assert str(pm) == "PassManager\n"
        assert repr(pm) == "PassManager { passes: [] }"


def test_listing_in_order():
    pm = tr.PassManager([tr.ChangeSensePass(Sense.Max), tr.MaxBiasAnalysis()])
    assert str(pm) == "PassManager\n" + GEAR + "change-sense\n" + GLASS + "max-bias"


def test_int_as_pass_lists_every_kind():
    with pytest.raises(TypeError) as e:
        tr.PassManager([1])
    assert str(e.value) == "argument 'passes': " + any_pass_message("int")
    pm = tr.PassManager()
    with pytest.raises(TypeError) as e:
        pm.add(1)
    assert str(e.value) == "argument 'pass': " + any_pass_message("int")
    assert str(pm) == "PassManager\n"


@pytest.mark.parametrize("passes", ["max-bias", 5])
def test_passes_must_be_a_sequence(passes):
    with pytest.raises(TypeError, match="^argument 'passes': "):
        tr.PassManager(passes)


def test_str_as_passes():
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        tr.PassManager("abc")


def test_one_bad_element_makes_no_manager():
    with pytest.raises(TypeError, match="^argument 'passes': failed to extract enum AnyPass"):
        tr.PassManager([tr.MaxBiasAnalysis(), "x"])


def test_text_signatures():
    assert tr.PassManager.__text_signature__ == "(passes=None)"
    assert tr.PassManager.add.__text_signature__ == "($self, pass)"
    assert tr.PassManager.run.__text_signature__ == "($self, model)"
    assert tr.PassManager.backwards.__text_signature__ == "($self, solution, ir)"
    assert tr.ChangeSensePass.__text_signature__ == "(sense)"
    assert tr.BinarySpinPass.__text_signature__ == "(vtype, prefix)"
    assert tr.MaxBiasAnalysis.__text_signature__ == "()"


# ---------------------------------------------------------------------------
# The pass classes


def test_change_sense_pass_members():
    p = tr.ChangeSensePass(Sense.Max)
    assert p.name == "change-sense"
    assert p.sense == Sense.Max
    assert p.requires == [] and p.invalidates == []
    assert p.requires is not p.requires
    assert repr(p) == 'ChangeSensePass(sense=Max, name="change-sense")'
    assert repr(tr.ChangeSensePass(sense=Sense.Min)) == 'ChangeSensePass(sense=Min, name="change-sense")'
    with pytest.raises(TypeError, match="^argument 'sense': 'int' object cannot be converted to 'Sense'"):
        tr.ChangeSensePass(1)


def test_binary_spin_pass_members():
    p = tr.BinarySpinPass(Vt.Spin, None)
    assert p.name == "binary-spin"
    assert p.vtype == Vt.Spin
    assert p.prefix is None
    assert p.requires == [] and p.invalidates == []
    assert repr(p) == 'BinarySpinPass(vtype=Spin, prefix=None, name="binary-spin")'
    q = tr.BinarySpinPass(vtype=Vt.Integer, prefix="a\tb")
    assert q.prefix == "a\tb"
    assert repr(q) == 'BinarySpinPass(vtype=Integer, prefix=Some("a\\tb"), name="binary-spin")'
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'prefix'"):
        tr.BinarySpinPass(Vt.Spin)
    with pytest.raises(TypeError, match="^argument 'prefix': "):
        tr.BinarySpinPass(Vt.Spin, 3)
    with pytest.raises(TypeError, match="^argument 'vtype': "):
        tr.BinarySpinPass("Spin", None)


def test_max_bias_analysis_members():
    p = tr.MaxBiasAnalysis()
    assert p.name == "max-bias"
    assert p.requires == []
    assert not hasattr(p, "invalidates")
    assert repr(p) == 'MaxBiasAnalysis(name="max-bias")'
    assert tr.MaxBiasAnalysis.__module__ == "builtins"


# ---------------------------------------------------------------------------
# Forward runs


def test_change_sense_transforms():
    m = binary_model(lambda x: 2 * x - 3)
    ir = tr.PassManager([tr.ChangeSensePass(Sense.Max)]).run(m)
    out = ir.model
    assert out.sense == Sense.Max
    assert str(out.objective) == "-2 * x + 3"
    assert kinds(ir) == [int(AT.DidTransform)]
    assert m.sense == Sense.Min and str(m.objective) == "2 * x - 3"


def test_change_sense_does_nothing_on_the_target_sense():
    m = binary_model()
    ir = tr.PassManager([tr.ChangeSensePass(Sense.Min)]).run(m)
    assert kinds(ir) == [int(AT.DidNothing)]
    assert str(ir.model.objective) == "3 * x + 2"
    assert repr(ir.cache) == ""


def test_empty_manager_gives_the_input():
    m = binary_model()
    ir = tr.PassManager().run(m)
    assert ir.model.equal_contents(m)
    assert ir.model.environment != m.environment  # a deep copy
    assert str(ir.model) == str(m)
    assert ir.execution_log == [] and repr(ir.cache) == ""


def test_binary_spin_on_objective():
    m = binary_model()
    x = m.get_variable("x")
    ir = tr.PassManager([tr.BinarySpinPass(Vt.Spin, None)]).run(m)
    out = ir.model
    assert str(out.objective) == "-1.5 * s_x + 3.5"
    assert [v.name for v in out.variables()] == ["s_x"]
    assert out.get_variable("s_x").vtype == Vt.Spin
    with pytest.raises(errors.VariableNotExistingError):
        out.get_variable("x")
    # the input is untouched
    assert m.get_variable("x").vtype == Vt.Binary and x.name == "x"
    assert kinds(ir) == [int(AT.DidAnalysisTransform)]
    info = ir.cache.binary_spin_info()
    assert info.map == {"x": "s_x"}
    assert info.old_vtype == Vt.Binary and info.new_vtype == Vt.Spin
    assert repr(info) == 'BinarySpinInfo(map={"x": "s_x"}, old_vtype=Binary, new_vtype=Spin)'


def test_binary_spin_on_constraint():
    m = mv.Model("m")
    s = m.add_variable("s", Vt.Spin)
    m.add_constraint(s <= 0, "c")
    ir = tr.PassManager([tr.BinarySpinPass(Vt.Binary, None)]).run(m)
    c = ir.model.constraints["c"]
    assert str(c.lhs) == "-2 * x_s + 1"
    assert c.rhs == 0
    assert ir.cache.binary_spin_info().map == {"s": "x_s"}


def test_binary_spin_short_id_name_and_unused_variables():
    env = mv.Environment()
    m = mv.Model("m", env=env)
    a = m.add_variable("a", Vt.Spin)  # id 0
    m.add_variable("x_a", Vt.Spin)
    m.add_variable("b", Vt.Spin)  # in no expression
    m.set_objective(2 * a)
    # the short code of id 0, as the fallback naming writes it
    probe = mv.Model("probe")
    probe.add_variable("a")
    code = probe.add_variable_with_fallback("a").name[len("a_"):]
    ir = tr.PassManager([tr.BinarySpinPass(Vt.Binary, None)]).run(m)
    mapping = ir.cache.binary_spin_info().map
    assert mapping["a"] == "x_a_" + code
    assert mapping["b"] == "x_b"
    assert mapping["x_a"] == "x_x_a"
    assert list(mapping) == ["a", "x_a", "b"]
    assert {v.name for v in ir.model.variables()} == set(mapping.values())


def test_binary_spin_does_nothing_without_candidates():
    m = mv.Model("m")
    i = m.add_variable("i", Vt.Integer)
    s = m.add_variable("s", Vt.Spin)
    m.set_objective(i + s)
    ir = tr.PassManager([tr.BinarySpinPass(Vt.Spin, None)]).run(m)
    assert kinds(ir) == [int(AT.DidNothing)]
    assert ir.cache.binary_spin_info() is None
    assert str(ir.model.objective) == str(m.objective)


@pytest.mark.parametrize(
    "vtype, prefix, message",
    [
        (Vt.Real, None, "Vtype 'Real' not supported."),
        (Vt.Integer, "p", "Vtype 'Integer' not supported."),
        (Vt.Spin, "", "variable creation failed: Variable names must start with an alphabetic character."),
        (Vt.Spin, "1", "variable creation failed: Variable names must start with an alphabetic character."),
    ],
)
def test_binary_spin_failures(vtype, prefix, message):
    m = binary_model()
    with pytest.raises(errors.CompilationError) as e:
        tr.PassManager([tr.BinarySpinPass(vtype, prefix)]).run(m)
    assert str(e.value) == "Compilation Error: Error in transformation pass 'binary-spin': " + message
    assert m.get_variable("x").vtype == Vt.Binary


def model_with_removed_slots(vtype, objective, lhss):
    """A model over x0..x3 whose objective and constraints c0, c1, .. are built
    before x1 and x3 are substituted away, so they keep terms on the freed slots."""
    m = mv.Model("m")
    x = [m.add_variable(f"x{i}", vtype) for i in range(4)]
    obj = objective(x)
    sides = [lhs(x) for lhs in lhss]
    m.substitute(x[1], x[0])
    m.substitute(x[3], x[2])
    m.set_objective(obj)
    for i, side in enumerate(sides):
        m.add_constraint(side <= 1, f"c{i}")
    return m


@pytest.mark.parametrize(
    "vtype, objective, lhss, ghost",
    [
        (Vt.Binary, lambda x: 2 * x[0] * x[1] + x[1] + 1, [], 1),
        (Vt.Binary, lambda x: x[1] * x[2], [], 1),  # a quadratic term alone
        (Vt.Binary, lambda x: x[0] * x[2] * x[3], [], 3),  # a higher-order term alone
        (Vt.Binary, lambda x: x[0] + x[2], [lambda x: x[0], lambda x: x[2] - 4 * x[3]], 3),
        (Vt.Binary, lambda x: x[0] + x[3], [lambda x: 1 * x[1]], 3),  # the objective first
        (Vt.Binary, lambda x: 1 * x[0], [lambda x: x[2] * x[3], lambda x: 1 * x[1]], 3),  # constraints in order
        (Vt.Spin, lambda x: x[0] * x[1] + x[2], [], 1),
        # terms that cancelled still mark the slot: evaluating the model would need its value
        (Vt.Binary, lambda x: 2 * x[0] * x[1] - 2 * x[0] * x[1] + x[1] - x[1] + 1, [], 1),
    ],
)
def test_binary_spin_refuses_terms_of_removed_variables(vtype, objective, lhss, ghost):
    m = model_with_removed_slots(vtype, objective, lhss)
    before = str(m)
    target = Vt.Spin if vtype == Vt.Binary else Vt.Binary
    with pytest.raises(errors.CompilationError) as e:
        tr.PassManager([tr.BinarySpinPass(target, None)]).run(m)
    assert str(e.value) == (
        "Compilation Error: Error in transformation pass 'binary-spin': "
        f"model holds a term of a removed variable (id {ghost})"
    )
    assert str(m) == before
    assert [v.name for v in m.variables()] == ["x0", "x2"]
    assert m.get_variable("x0").vtype == vtype


def test_binary_spin_with_nothing_to_convert_ignores_removed_terms():
    m = model_with_removed_slots(Vt.Integer, lambda x: x[0] * x[1] + x[3], [lambda x: 2 * x[1]])
    ir = tr.PassManager([tr.BinarySpinPass(Vt.Spin, None)]).run(m)
    assert kinds(ir) == [int(AT.DidNothing)]
    assert str(ir.model) == str(m)


def test_binary_spin_reuses_a_freed_slot_of_a_clean_model():
    m = model_with_removed_slots(Vt.Binary, lambda x: 1 * x[0], [])
    x0 = m.get_variable("x0")
    m.set_objective(3 * x0 + 2)
    m.add_constraint(x0 <= 0, "c")
    pm = tr.PassManager([tr.BinarySpinPass(Vt.Spin, None)])
    ir = pm.run(m)
    assert kinds(ir) == [int(AT.DidAnalysisTransform)]
    assert str(ir.model.objective) == "-1.5 * s_x0 + 3.5"
    assert str(ir.model.constraints["c"].lhs) == "-0.5 * s_x0 + 0.5"
    assert ir.cache.binary_spin_info().map == {"x0": "s_x0", "x2": "s_x2"}
    sol = ir.model.evaluate(mv.Solution.from_dicts([{"s_x0": 1, "s_x2": -1}, {"s_x0": -1, "s_x2": 1}],
                                                   model=ir.model))
    back = pm.backwards(sol, ir)
    assert [s.to_dict() for s in back.samples] == [{"x0": 0, "x2": 1}, {"x0": 1, "x2": 0}]
    assert list(back.obj_values) == [2.0, 5.0]


def test_failing_pass_ends_the_run():
    m = binary_model()
    pm = tr.PassManager([tr.MaxBiasAnalysis(), tr.BinarySpinPass(Vt.Real, None), tr.ChangeSensePass(Sense.Max)])
    with pytest.raises(errors.CompilationError, match="^Compilation Error: Error in transformation pass 'binary-spin'"):
        pm.run(m)
    # the caller's model is unlocked and unchanged
    assert m.sense == Sense.Min and str(m.objective) == "3 * x + 2"


def test_same_named_passes_replace_in_place():
    m = binary_model()
    ir = tr.PassManager([tr.MaxBiasAnalysis(), tr.BinarySpinPass(Vt.Spin, None), tr.MaxBiasAnalysis()]).run(m)
    assert repr(ir.cache).splitlines() == [
        "max-bias    : MaxBias(val=1.5)",
        'binary-spin : BinarySpinInfo(map={"x": "s_x"}, old_vtype=Binary, new_vtype=Spin)',
    ]
    assert ir.cache.max_bias().val == 1.5
    assert kinds(ir) == [int(AT.DidAnalysis), int(AT.DidAnalysisTransform), int(AT.DidAnalysis)]


def nan_objective(x, y, z):
    return float("nan") * x - 2 * y


@pytest.mark.parametrize(
    "objective, val, text",
    [
        (lambda x, y, z: 3 * x - 7 * x * y + 0.5 * x * y * z + 100, 7.0, "MaxBias(val=7.0)"),
        (lambda x, y, z: 0 * x + 4, 0.0, "MaxBias(val=0.0)"),
        (nan_objective, 2.0, "MaxBias(val=2.0)"),
        (lambda x, y, z: float("nan") * x, 0.0, "MaxBias(val=0.0)"),
        (lambda x, y, z: 1e20 * x * y + y, 1e20, "MaxBias(val=1e20)"),
        (lambda x, y, z: 2.5e-5 * x - 1e-6 * y, 2.5e-5, "MaxBias(val=2.5e-5)"),
        (lambda x, y, z: -float("inf") * x, math.inf, "MaxBias(val=inf)"),
    ],
)
def test_max_bias_values(objective, val, text):
    m = mv.Model("m")
    x, y, z = (m.add_variable(n, Vt.Integer) for n in "xyz")
    m.set_objective(objective(x, y, z))
    m.add_constraint(50 * x <= 3, "big")  # constraints play no part
    ir = tr.PassManager([tr.MaxBiasAnalysis()]).run(m)
    mb = ir.cache.max_bias()
    assert mb.val == val
    assert repr(mb) == text
    assert repr(ir.cache) == "max-bias : " + text
    assert kinds(ir) == [int(AT.DidAnalysis)]


# ---------------------------------------------------------------------------
# Backwards


def run_three(m):
    pm = tr.PassManager([tr.ChangeSensePass(Sense.Max), tr.BinarySpinPass(Vt.Spin, None), tr.MaxBiasAnalysis()])
    return pm, pm.run(m)


def test_backwards_maps_spins_and_objective_values():
    m = binary_model()
    pm, ir = run_three(m)
    sol = ir.model.evaluate(mv.Solution.from_dicts([{"s_x": 1}, {"s_x": -1}], model=ir.model))
    assert list(sol.obj_values) == [-2.0, -5.0]
    back = pm.backwards(sol, ir)
    assert back.variable_names == ["x"]
    assert [s.to_dict() for s in back.samples] == [{"x": 0}, {"x": 1}]
    # raw energies: the flipped objective values; objective values: the input model's
    assert list(back.raw_energies) == [2.0, 5.0]
    assert list(back.obj_values) == [2.0, 5.0]
    # ranked on the Min input model, not by the Max of the solution given
    assert back.sense == Sense.Min and back.best_sample_idx == 0
    # the given solution is unchanged
    assert sol.variable_names == ["s_x"] and list(sol.obj_values) == [-2.0, -5.0]


def test_backwards_keeps_raw_energies():
    m = binary_model()
    pm, ir = run_three(m)
    sol = mv.Solution.from_dict({"s_x": -1}, model=ir.model, energy=42.0)
    back = pm.backwards(sol, ir)
    assert list(back.raw_energies) == [42.0]
    assert list(back.obj_values) == [5.0]


def test_backwards_of_a_binary_target():
    m = mv.Model("m")
    a = m.add_variable("a", Vt.Spin)
    m.set_objective(4 * a)
    pm = tr.PassManager([tr.BinarySpinPass(Vt.Binary, None)])
    ir = pm.run(m)
    sol = mv.Solution.from_dicts([{"x_a": 0}, {"x_a": 1}], model=ir.model)
    back = pm.backwards(sol, ir)
    assert [s.to_dict() for s in back.samples] == [{"a": 1}, {"a": -1}]
    assert list(back.obj_values) == [4.0, -4.0]


def test_backwards_with_mismatched_solution():
    m = binary_model()
    pm, ir = run_three(m)
    other = mv.Model("o")
    other.add_variable("q")
    sol = mv.Solution.from_dict({"q": 1}, model=other)
    with pytest.raises(errors.InternalPanicError) as e:
        pm.backwards(sol, ir)
    assert str(e.value).startswith(
        "internal panic: called `Result::unwrap()` on an `Err` value: SolutionAndModelVariablesMismatch("
        'VariableOcc { only_in_sol: Some(["q"]), only_in_env: Some(["x"]) })\n'
    )
    env = mv.Environment()
    mv.Variable("x", env=env)
    mv.Variable("q", env=env)
    with pytest.raises(errors.InternalPanicError) as e:
        pm.backwards(mv.Solution.from_dict({"x": 0, "q": 1}, env=env), ir)
    assert "VariableOcc { only_in_sol: Some([\"q\"]), only_in_env: None }" in str(e.value)
    # the solution's cell was released unpoisoned
    assert sol.variable_names == ["q"]
    assert list(other.evaluate(sol).obj_values) == [0.0]


def test_two_runs_are_independent():
    m = binary_model()
    pm, ir1 = run_three(m)
    ir2 = pm.run(m)
    assert str(m.objective) == "3 * x + 2" and m.sense == Sense.Min
    assert m.get_variable("x").vtype == Vt.Binary
    ir1.model.add_variable("extra")
    assert [v.name for v in ir2.model.variables()] == ["s_x"]
    assert repr(ir1.cache) == repr(ir2.cache)


def test_backwards_after_add_pairs_the_first_passes():
    m = binary_model()
    pm = tr.PassManager([tr.BinarySpinPass(Vt.Spin, None)])
    ir = pm.run(m)
    pm.add(tr.ChangeSensePass(Sense.Max))
    sol = ir.model.evaluate(mv.Solution.from_dict({"s_x": 1}, model=ir.model))
    back = pm.backwards(sol, ir)
    # the change-sense pass added later is not paired: no flip of the values
    assert list(back.raw_energies) == [2.0]
    assert back.variable_names == ["x"]


def test_backwards_without_objective_values():
    m = binary_model()
    pm, ir = run_three(m)
    sol = mv.Solution.from_dict({"s_x": 1}, env=ir.model.environment)
    back = pm.backwards(sol, ir)
    assert back.raw_energies is None
    assert list(back.obj_values) == [2.0]


PASS_ROAD = [
    pytest.param(vtype, sense, constrained, constant, seed,
                 id=f"{vtype}-{sense}-{'constrained' if constrained else 'free'}-{'const' if constant else 'noconst'}-{seed}")
    for vtype in (Vt.Binary, Vt.Spin)
    for sense in (Sense.Max, Sense.Min)
    for constrained in (False, True)
    for constant in (False, True)
    for seed in (1, 2)
]


@pytest.mark.parametrize("vtype, sense, constrained, constant, seed", PASS_ROAD)
def test_dimod_pass_road_best_row_is_the_optimum(vtype, sense, constrained, constant, seed):
    """Min for the samplers, sampled exhaustively, mapped back and ranked on the input model."""
    dimod = pytest.importorskip("dimod")
    from morvane._core.translator import BqmTranslator, CqmTranslator, DwaveTranslator

    spec = random_small_model(seed, vtype, sense, constrained, constant)
    passes = [tr.ChangeSensePass(Sense.Min)]
    if constrained and vtype == Vt.Spin:
        passes.insert(0, tr.BinarySpinPass(Vt.Binary, None))  # the CQM road takes no spins
    pm = tr.PassManager(passes)
    ir = pm.run(spec.model())
    if constrained:
        ss = dimod.ExactCQMSolver().sample_cqm(CqmTranslator.from_zeltik(ir.model))
    else:
        ss = dimod.ExactSolver().sample(BqmTranslator.from_zeltik(ir.model))
    back = pm.backwards(DwaveTranslator.to_zeltik(ss, env=ir.model.environment), ir)
    assert len(back) == 2 ** len(spec.linear)
    assert back.sense == sense
    best = back.best()
    assert best.feasible and best.obj_value == spec.optimum()
    assert spec.at(best.sample.to_dict()) == (spec.optimum(), True)


# ---------------------------------------------------------------------------
# Texts and copies


def test_log_elements():
    m = binary_model()
    _, ir = run_three(m)
    log = ir.execution_log
    assert [repr(e) for e in log] == [
        'Log("change-sense", action=DidTransform, components=None)',
        'Log("binary-spin", action=DidAnalysisTransform, components=None)',
        'Log("max-bias", action=DidAnalysis, components=None)',
    ]
    assert [e.pass_name for e in log] == ["change-sense", "binary-spin", "max-bias"]
    assert all(e.components is None for e in log)
    t = log[0].timing
    assert t.start <= t.end and t.qpu is None
    assert ir.execution_log is not log and ir.execution_log[0] is not log[0]


@pytest.mark.parametrize(
    "name, value",
    [("DidTransform", 0), ("DidAnalysis", 1), ("DidAnalysisTransform", 2), ("DidIfElse", 3), ("DidPipeline", 4),
     ("DidNothing", 5)],
)
def test_action_types(name, value):
    a = getattr(AT, name)
    assert a is getattr(AT, name)
    assert int(a) == value
    assert repr(a) == "ActionType." + name
    assert AT.__module__ == "morvane._core"
    assert not hasattr(mv, "ActionType")


def test_action_types_compare_by_identity():
    _, ir = run_three(binary_model())
    kind = ir.execution_log[0].kind
    assert (kind == AT.DidTransform) is False
    assert int(kind) == int(AT.DidTransform)
    assert ir.execution_log[0].kind is not kind
    with pytest.raises(TypeError):
        tr.ActionType()


def test_cache_access():
    _, ir = run_three(binary_model())
    cache = ir.cache
    assert cache.get("nothing") is None
    assert cache["nothing"] is None
    assert cache.if_else_info() is None
    a, b = cache.get("max-bias"), cache["max-bias"]
    assert a is not b and a.val == b.val == 1.5
    assert cache.get("binary-spin").map == {"x": "s_x"}
    assert ir.cache is not cache and repr(ir.cache) == repr(cache)
    with pytest.raises(TypeError, match="^argument 'key': "):
        cache.get(1)
    assert tr.AnalysisCache.__module__ == "builtins"
    assert tr.AnalysisCache.__doc__ is None


def test_ir_model_copies_share_the_environment():
    m = binary_model()
    _, ir = run_three(m)
    a, b = ir.model, ir.model
    assert a is not b
    a.set_objective(a.get_variable("s_x") * 7)
    assert str(b.objective) == "1.5 * s_x - 3.5"
    assert str(ir.model.objective) == "1.5 * s_x - 3.5"
    a.add_variable("fresh")
    assert "fresh" in [v.name for v in ir.model.variables()]
    assert a.environment == b.environment


def test_module_paths():
    assert tr.PassManager.__module__ == "morvane._core.transformations"
    assert tr.IR.__module__ == "morvane._core.transformations"
    assert tr.LogElement.__module__ == "morvane._core.transformations"
    assert tr.MaxBias.__module__ == "morvane._core.transformations"
    assert tr.BinarySpinInfo.__module__ == "morvane._core.transformations"
    assert tr.ChangeSensePass.__module__ == "builtins"
    for cls in (tr.IR, tr.LogElement, tr.MaxBias, tr.BinarySpinInfo, tr.AnalysisCache):
        with pytest.raises(TypeError):
            cls()


# ---------------------------------------------------------------------------
# Threads


def test_pass_manager_is_bound_to_its_thread():
    pm = tr.PassManager([tr.MaxBiasAnalysis()])
    m = binary_model()
    caught = []

    def worker():
        for call in (lambda: pm.run(m), lambda: str(pm), lambda: pm.add(tr.MaxBiasAnalysis())):
            try:
                call()
                caught.append(None)
            except BaseException as e:  # the binding layer's panic exception
                caught.append(e)

    t = threading.Thread(target=worker)
    t.start()
    t.join()
    assert len(caught) == 3
    for e in caught:
        assert e is not None and not isinstance(e, Exception)
        assert "PyPassManager is unsendable, but sent to another thread" in str(e)
    # the owning thread still uses it, and the model is not locked
    assert str(pm) == "PassManager\n" + GLASS + "max-bias"
    assert pm.run(m).cache.max_bias().val == 3.0
