"""Ctrl-C (KeyboardInterrupt) and SystemExit stop a call wherever they land: the
caller gets the exception itself and the object is left as it was."""
import contextlib
import os
import signal
import subprocess

import pytest

import morvane as mv
from morvane import errors, transformations as tr
from morvane._core.utils import quicksum

from helpers import binary_model

AT = tr.ActionType
STOPS = [KeyboardInterrupt, SystemExit]


@contextlib.contextmanager
def sigint_after(seconds):
    """SIGINT to this process from a child after the given time."""
    # a child of a non-interactive shell may start with SIGINT ignored
    old = signal.signal(signal.SIGINT, signal.default_int_handler)
    child = subprocess.Popen(["sh", "-c", f"sleep {seconds}; kill -INT {os.getpid()}"])
    try:
        yield
    finally:
        child.wait()
        signal.signal(signal.SIGINT, old)


def raiser(exc):
    def f(*args):
        raise exc("stop")
    return f


def spin_model():
    """Binaries with dense quadratic rows: a binary-spin run long enough to be interrupted."""
    m = mv.Model("spin")
    xs = [m.add_variable(f"x{i}", mv.Vtype.Binary) for i in range(400)]
    m.set_objective(quicksum(xs))
    for r in range(60):
        m.add_constraint(quicksum(xs[i] * xs[(i + r + 1) % 400] for i in range(400)) <= 10, f"c{r}")
    return m


# ---------------------------------------------------------------------------
# SIGINT while the core runs


def test_sigint_in_a_built_in_pass_inside_the_manager():
    m = spin_model()
    before = m.encode()
    pm = tr.PassManager([tr.BinarySpinPass(mv.Vtype.Spin, None)])
    with pytest.raises(KeyboardInterrupt), sigint_after(0.2):
        while True:  # each run takes a good part of a second; the signal lands inside one
            pm.run(m)
    assert m.encode() == before


def test_sigint_in_a_filter_predicate():
    m = binary_model()
    s = m.evaluate(mv.Solution.from_dicts([{"x": i % 2} for i in range(50)], model=m))
    before = s.encode()

    def slow(row):
        while True:
            pass

    with pytest.raises(KeyboardInterrupt), sigint_after(0.2):
        s.filter(slow)
    assert s.encode() == before


# ---------------------------------------------------------------------------
# Raised by a Python callback the core calls


class Transform(tr.TransformationPass):
    name = "t"

    def __init__(self, run=None, backwards=None):
        self._run, self._back = run, backwards

    def run(self, model, cache):
        if self._run:
            self._run()
        return model, AT.DidTransform

    def backwards(self, solution, cache):
        if self._back:
            self._back()
        return solution


class Analysis(tr.AnalysisPass):
    name = "a"

    def __init__(self, run):
        self._run = run

    def run(self, model, cache):
        return self._run()


class Meta(tr.MetaAnalysisPass):
    name = "meta"

    def __init__(self, run):
        self._run = run

    def run(self, passes, cache):
        return self._run()


class BadName(tr.AnalysisPass):
    def __init__(self, exc):
        self.exc = exc

    @property
    def name(self):
        raise self.exc("stop")

    def run(self, model, cache):
        return None


class BadRepr:
    def __init__(self, exc):
        self.exc = exc

    def __repr__(self):
        raise self.exc("stop")


PASS_LISTS = {
    "transformation": lambda f: [Transform(run=f)],
    "analysis": lambda f: [Analysis(f)],
    "meta-analysis": lambda f: [Meta(f)],
    "pipeline": lambda f: [tr.Pipeline([tr.Pipeline([Transform(run=f)])])],
    "if-else condition": lambda f: [tr.IfElsePass([], f, tr.Pipeline([]), tr.Pipeline([]))],
    "if-else branch": lambda f: [tr.IfElsePass([], lambda c: True, tr.Pipeline([Analysis(f)]), tr.Pipeline([]))],
}


@pytest.mark.parametrize("exc", STOPS)
@pytest.mark.parametrize("kind", PASS_LISTS)
def test_stop_raised_in_a_python_pass(kind, exc):
    m = binary_model()
    before = m.encode()
    pm = tr.PassManager(PASS_LISTS[kind](raiser(exc)))
    with pytest.raises(exc, match="^stop$"):
        pm.run(m)
    assert m.encode() == before


@pytest.mark.parametrize("exc", STOPS)
@pytest.mark.parametrize("use", [
    lambda p: tr.PassManager([p]).run(binary_model()),
    lambda p: str(tr.PassManager([p])),
    lambda p: tr.Pipeline([p]),  # members of Pipeline run outside a guarded call
], ids=["run", "listing", "pipeline"])
def test_stop_raised_by_a_pass_name(use, exc):
    with pytest.raises(exc, match="^stop$"):
        use(BadName(exc))


@pytest.mark.parametrize("exc", STOPS)
def test_stop_raised_in_a_python_backwards(exc):
    calls = []
    t = Transform(backwards=lambda: calls and raiser(exc)())
    pm = tr.PassManager([t])
    ir = pm.run(binary_model())
    sol = mv.Solution.from_dict({"x": 1}, model=ir.model)
    before = sol.encode()
    calls.append(1)
    with pytest.raises(exc, match="^stop$"):
        pm.backwards(sol, ir)
    assert sol.encode() == before


@pytest.mark.parametrize("exc", STOPS)
def test_stop_raised_by_an_analysis_value_repr(exc):
    ir = tr.PassManager([Analysis(lambda: BadRepr(exc))]).run(binary_model())
    with pytest.raises(exc, match="^stop$"):
        repr(ir.cache)


@pytest.mark.parametrize("exc", STOPS)
def test_stop_raised_in_a_filter_predicate(exc):
    m = binary_model()
    s = m.evaluate(mv.Solution.from_dicts([{"x": 0}, {"x": 1}], model=m))
    before = s.encode()
    with pytest.raises(exc, match="^stop$"):
        s.filter(raiser(exc))
    assert s.encode() == before


def test_other_failures_keep_their_wrapping():
    with pytest.raises(errors.CompilationError,
                       match="^Compilation Error: Error in transformation pass 't': ValueError: stop$"):
        tr.PassManager([Transform(run=raiser(ValueError))]).run(binary_model())
    m = binary_model()
    s = m.evaluate(mv.Solution.from_dicts([{"x": 0}], model=m))
    with pytest.raises(errors.ComputationError, match="^Encountered error in computation: ValueError: stop$"):
        s.filter(raiser(ValueError))


# ---------------------------------------------------------------------------
# Operand and key conversion


def number(exc):
    """An operand whose float() and index() raise exc."""
    class N:
        def __float__(self):
            raise exc("stop")

        def __index__(self):
            raise exc("stop")
    return N()


def variable():
    m = mv.Model()
    return m, m.add_variable("x", mv.Vtype.Integer)


OPERATIONS = {
    "x + N": lambda x, n: x + n,
    "x * N": lambda x, n: x * n,
    "x - N": lambda x, n: x - n,
    "N - x": lambda x, n: n - x,
    "N + x": lambda x, n: n + x,
    "(x + 1) * N": lambda x, n: (x + 1) * n,
    "N - (x + 1)": lambda x, n: n - (x + 1),
    "x <= N": lambda x, n: x <= n,
    "(x + 1) == N": lambda x, n: (x + 1) == n,
    "x ** N": lambda x, n: x ** n,
    "(x + 1) ** N": lambda x, n: (x + 1) ** n,
    "quicksum": lambda x, n: quicksum([x, n]),
    "bounds": lambda x, n: mv.Bounds(lower=n),
}


@pytest.mark.parametrize("exc", STOPS)
@pytest.mark.parametrize("op", OPERATIONS)
def test_stop_raised_by_an_operand(op, exc):
    m, x = variable()
    with pytest.raises(exc, match="^stop$"):
        OPERATIONS[op](x, number(exc))


@pytest.mark.parametrize("exc", STOPS)
def test_stop_raised_by_an_in_place_operand(exc):
    m, x = variable()
    e = 2 * x + 1
    before = e.encode()
    for apply in (lambda e, n: e.__iadd__(n), lambda e, n: e.__imul__(n), lambda e, n: e.__isub__(n)):
        with pytest.raises(exc, match="^stop$"):
            apply(e, number(exc))
        assert e.encode() == before


def test_unconvertible_operand_stays_a_type_error():
    m, x = variable()
    with pytest.raises(TypeError, match="^unsupported type for operation$"):
        (x + 1) * number(ValueError)


@pytest.mark.parametrize("exc", STOPS)
def test_stop_raised_by_a_key(exc):
    m, x = variable()
    m.add_constraint(x <= 1, "c")
    before = m.encode()
    s = m.evaluate(mv.Solution.from_dicts([{"x": 1}], model=m))
    keyed = {
        "constraints": m.constraints,
        "solution": s,
        "samples": s.samples,
        "sample": s.samples[0],
    }
    for name, obj in keyed.items():
        with pytest.raises(exc, match="^stop$"):
            obj[number(exc)]
    with pytest.raises(exc, match="^stop$"):
        s.samples[0, number(exc)]
    assert m.encode() == before


def test_unconvertible_key_stays_a_type_error():
    m, x = variable()
    m.add_constraint(x <= 1, "c")
    with pytest.raises(TypeError, match="(?s)failed to extract enum ConstraintKey .*caused by ValueError: stop"):
        m.constraints[number(ValueError)]
