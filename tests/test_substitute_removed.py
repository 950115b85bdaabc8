"""Substitutions whose replacement cancels the target out: the target is
removed from the environment, and no entry of it (zero ones included) may stay
behind in the objective or a left-hand side."""
import json
import os
import subprocess
import sys

import pytest

import morvane as mv


def variables():
    env = mv.Environment()
    x, y, z = (mv.Variable(n, vtype=mv.Vtype.Real, env=env) for n in "xyz")
    return env, x, y, z


# replacements of z that do not hold z, though z - z leaves its zero entries
REPLACEMENTS = {
    "z - z": lambda x, y, z: z - z,
    "x + z - z": lambda x, y, z: x + z - z,
    "constant": lambda x, y, z: z - z + 3,
    "zero times z": lambda x, y, z: 0.0 * z + y,
    "cancelling product": lambda x, y, z: x * z - z * x + y,
    "cancelling square": lambda x, y, z: z * z - z * z + 2,
    "cancelling higher order": lambda x, y, z: x * y * z - z * y * x + x,
    "cancelling cube": lambda x, y, z: z * z * z - z * z * z,
}

# sides that hold z in every part
SIDES = {
    "linear": lambda x, y, z: 2 * z + x + 1,
    "quadratic": lambda x, y, z: x * z + z * z + y,
    "higher order": lambda x, y, z: x * y * z + z + 4,
}


def model_with(side, where):
    env, x, y, z = variables()
    m = mv.Model("m", env=env)
    e = SIDES[side](x, y, z)
    if where == "objective":
        m.set_objective(e)
        m.add_constraint(x + y <= 1, "other")
    else:
        m.set_objective(x + 2 * y)
        m.add_constraint(e <= 5, "c")
    return m, x, y, z


def sides_of(m):
    return [m.objective] + [c.lhs for c in m.constraints]


def check_whole(m, removed=("z",)):
    assert all("Ghost" not in str(t) for t in m.vtypes())
    names = [v.name for side in sides_of(m) for v in side.variables()]
    assert not set(names) & set(removed)
    assert "Ghost" not in str(m.get_specs())
    assert m.get_specs().max_num_variables == len({v.name for side in sides_of(m) for v in side.variables()})
    d = mv.Model.decode(m.encode())
    assert d.vtypes() == m.vtypes()
    assert str(d.objective) == str(m.objective)
    assert d.objective.equal_contents(m.objective)
    again = mv.Model.decode(d.encode())
    assert again.equal_contents(d) and again.encode() == d.encode()
    return d


@pytest.mark.parametrize("where", ["objective", "row"])
@pytest.mark.parametrize("side", list(SIDES))
@pytest.mark.parametrize("rep", list(REPLACEMENTS))
def test_cancelled_target_leaves_no_entry(rep, side, where):
    m, x, y, z = model_with(side, where)
    replacement = REPLACEMENTS[rep](x, y, z)
    expected = [str(s.substitute(z, replacement)) for s in sides_of(m)]
    m.substitute(z, replacement)
    assert [str(s) for s in sides_of(m)] == expected
    assert "z" not in [v.name for v in m.environment.variables()]
    check_whole(m)
    # a second substitution rebuilds every side that held z
    m.substitute(x, x)
    check_whole(m)
    m.substitute(y, x + 1)
    d = check_whole(m, removed=("z", "y"))
    d.substitute(d.get_variable("x"), d.get_variable("x"))
    check_whole(d, removed=("z", "y"))


@pytest.mark.parametrize("where", ["objective", "row"])
@pytest.mark.parametrize("side", ["linear", "quadratic", "higher order"])
@pytest.mark.parametrize("rep", ["z - z + y", "x * z - z * x + y", "x * y * z - z * y * x + y"])
def test_cancelled_target_under_an_infinite_coefficient(rep, side, where):
    # 0 * inf leaves NaN entries of the target, which go with it
    env, x, y, z = variables()
    inf = float("inf")
    e = {"linear": inf * z + x, "quadratic": inf * (x * z) + y, "higher order": inf * (x * y * z) + x}[side]
    m = mv.Model("m", env=env)
    if where == "objective":
        m.set_objective(e)
    else:
        m.add_constraint(e <= 1, "c")
    m.substitute(z, eval(rep))
    m.substitute(x, x)
    assert m.vtypes() == [mv.Vtype.Real]
    assert {v.name for s in sides_of(m) for v in s.variables()} == {"x", "y"}
    d = mv.Model.decode(m.encode())
    assert d.vtypes() == [mv.Vtype.Real] and str(d.objective) == str(m.objective)


def test_issue_example():
    env = mv.Environment()
    x = mv.Variable("x", env=env)
    z = mv.Variable("z", env=env)
    m = mv.Model("m", env=env)
    m.set_objective(1 * z)
    m.substitute(z, z - z)
    m.substitute(x, x)
    assert m.vtypes() == []
    assert m.objective.num_variables == 0
    assert "__Ghost" not in str(m.get_specs())
    d = mv.Model.decode(m.encode())
    assert d.vtypes() == [] and d.equal_contents(m)


@pytest.mark.parametrize("rep", list(REPLACEMENTS))
def test_expression_substitute_keeps_no_entry_of_the_target(rep):
    env, x, y, z = variables()
    e = 2 * z + x * z + x * y * z + 1
    r = e.substitute(z, REPLACEMENTS[rep](x, y, z))
    assert z not in r.variables()
    # the target is still live here: a rebuild must not bring it back
    again = r.substitute(x, x)
    assert z not in again.variables()
    assert again.num_variables == len(again.variables())
    d = mv.Expression.decode(r.encode(), env)
    assert d.is_equal(r) and z not in d.variables()


def test_replacement_that_holds_the_target_keeps_it():
    env, x, y, z = variables()
    m = mv.Model("m", env=env)
    m.set_objective(2 * z + x)
    m.substitute(z, z + z - z)
    assert str(m.objective) == "x + 2 * z"
    assert {v.name for v in m.objective.variables()} == {"x", "z"}
    check_whole(m, removed=())


@pytest.mark.parametrize("vtype", [mv.Vtype.Binary, mv.Vtype.Spin])
def test_binary_spin_pass_after_a_cancelling_substitution(vtype):
    from morvane import transformations as tr

    env = mv.Environment()
    other = mv.Vtype.Spin if vtype == mv.Vtype.Binary else mv.Vtype.Binary
    a, b, z = (mv.Variable(n, vtype=other, env=env) for n in ("a", "b", "z"))
    m = mv.Model("m", env=env)
    m.set_objective(a * z + 2 * z + b)
    m.add_constraint(a + z - b <= 1, "c")
    m.substitute(z, a + z - z)
    out = tr.PassManager([tr.BinarySpinPass(vtype, None)]).run(m).model
    check_whole(out, removed=("z", "a", "b"))
    assert out.vtypes() == [vtype]


# --- out of memory in the middle of a substitution

SQUEEZED = """
import json, random, re, resource
import morvane as mv
from morvane._core.utils import quicksum

INF = resource.RLIM_INFINITY
HOLD = []


def in_use():
    return int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()


def squeeze(extra, top=3 << 20):
    # bytearrays take every free byte under the limit, then extra bytes are given back
    resource.setrlimit(resource.RLIMIT_AS, (in_use() + top, INF))
    for size in (1 << 20, 1 << 16, 1 << 12, 1 << 10):
        try:
            while True:
                HOLD.append(bytearray(size))
        except MemoryError:
            pass
    freed = 0
    while freed < extra and HOLD:
        freed += len(HOLD.pop())


def unsqueeze():
    HOLD.clear()
    resource.setrlimit(resource.RLIMIT_AS, (INF, INF))


rng = random.Random(5)
m = mv.Model("big")
x = [m.add_variable(f"x{i}") for i in range(3000)]
pairs = set()
while len(pairs) < 60000:
    pairs.add(tuple(sorted(rng.sample(range(3000), 2))))
m.set_objective(quicksum(x[i] * x[j] for i, j in sorted(pairs)) + 3 * x[7] + 1)
for k in range(4):
    m.add_constraint(x[7 + k] * x[100 + k] + x[k] <= 1, f"r{k}")
m.add_constraint(x[7] + x[8] - x[9] >= 0, "h")
rep = x[8] + 2 * x[9]
view = m.objective
owned = mv.Expression.decode(view.encode(), m.environment)
reference = m.deep_clone()
reference.substitute(reference.get_variable("x7"), reference.get_variable("x8") + 2 * reference.get_variable("x9"))
expected = {"model": None, "view": str(view.substitute(x[7], rep)), "owned": str(owned.substitute(x[7], rep))}
calls = {
    "model": lambda: m.substitute(x[7], rep),
    "view": lambda: view.substitute(x[7], rep),
    "owned": lambda: owned.substitute(x[7], rep),
}
state = lambda: (m.encode(compress=False), owned.encode(compress=False), m.vtypes(), view.num_variables)
before = state()

road = ROAD
failed, unsized, changed = set(), [], 0
steps = list(range(0, 256 << 10, 8 << 10)) + list(range(256 << 10, 3 << 20, 32 << 10))
for extra in steps:
    squeeze(extra)
    try:
        out = calls[road]()
    except MemoryError as e:
        unsqueeze()
        text = str(e)
        if not re.fullmatch(r"cannot allocate .* \\(\\d+(\\.\\d)? [kMG]?B\\)", text):
            unsized.append(text)
        failed.add(text)
        changed += state() != before
        continue
    unsqueeze()
    break
else:
    raise SystemExit("no step had room enough")
if road == "model":
    done = m.equal_contents(reference) and "x7" not in [v.name for v in m.environment.variables()]
    m.substitute(x[8], x[10] + 1)
    done = done and "x8" not in [v.name for v in m.objective.variables()]
else:
    done = str(out) == expected[road] and state() == before
    done = done and str(calls[road]()) == expected[road]
print(json.dumps({"failures": len(failed), "unsized": unsized, "changed": changed, "done": done}))
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves its own memory")
@pytest.mark.parametrize("road", ["model", "view", "owned"])
def test_substitution_out_of_memory_changes_nothing(road):
    code = SQUEEZED.replace("ROAD", repr(road))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    result = json.loads(out.stdout)
    # several allocations of the road failed in turn, each named with its size,
    # and none left a trace
    assert result["failures"] >= 3, result
    assert result == {**result, "unsized": [], "changed": 0, "done": True}
