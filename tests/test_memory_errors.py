"""Running out of memory is a MemoryError that leaves the objects involved usable.

Each case runs in a child process under an address-space limit: it builds its
objects, makes the call that cannot get its memory, lifts the limit again and
uses the same objects (and those bound to the same environment) once more.
"""
import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                                reason="the sanitizer reserves its own memory")

PRELUDE = """
import resource
import numpy as np
import morvane as mv
from morvane import translator as tr

INF = resource.RLIM_INFINITY


def in_use():
    return int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()


def squeeze(extra=4 << 20):
    resource.setrlimit(resource.RLIMIT_AS, (in_use() + extra, INF))


def unsqueeze():
    resource.setrlimit(resource.RLIMIT_AS, (INF, INF))


def huge_solution():
    # a few bytes that claim 2**40 rows and no columns
    message = b"\\x08" + bytes([0x80] * 5 + [0x20]) + b"\\x1a\\x08Minimize"
    inner = b"\\x12" + bytes([len(message)]) + message
    return mv.Solution.decode(b"\\x08\\x01\\x12" + bytes([len(inner)]) + inner)


def env_with_x():
    env = mv.Environment()
    x = mv.Variable("x", env=env)
    return env, x


def env_usable(env, x):
    y = mv.Variable("y" + str(env.num_variables), env=env)
    m = mv.Model(env=env)
    m.set_objective(2 * x * y + 1)
    return x.name == "x" and str(m.objective) == str(2 * x * y + 1) and env.get_variable("x") == x


class Record:
    def __init__(self, sample, counts, energy):
        self.sample, self.num_occurrences, self.energy = sample, counts, energy


class SampleSet:
    # what DwaveTranslator.to_zeltik reads of a sample set
    def __init__(self, sample, counts, energy):
        self.variables = []
        self.record = Record(sample, counts, energy)

    def aggregate(self):
        return self


def large_model():
    # a dense objective: about half a million quadratic terms
    return tr.QuboTranslator.to_zeltik(np.ones((1000, 1000)), name="dense")


def model_usable(model, before):
    x = model.get_variable("x_0")
    model.add_constraint(x <= 1, "c")
    return model.num_variables == 1000 and model.num_constraints == 1 and before == model.objective
"""

ROWS = "np.zeros((2**40, 0), dtype=np.int64)"
NO_U64 = "np.zeros(0, dtype=np.uint64)"
NO_I64 = "np.zeros(0, dtype=np.int64)"
NO_F64 = "np.zeros(0)"

# (setup, the call that runs out of memory, squeeze argument, check afterwards)
CASES = {
    "solution samples tolist": (
        "s = huge_solution()",
        "s.samples.tolist()",
        "4 << 30",
        "len(s) == 2**40 and mv.Solution.decode(s.encode()) == s and len(s.samples) == 2**40",
    ),
    "solution repr": (
        "s = huge_solution()",
        "repr(s)",
        "4 << 30",
        "len(s) == 2**40 and mv.Solution.decode(s.encode()) == s",
    ),
    "NumpyTranslator.translate": (
        "env, x = env_with_x()",
        f"tr.NumpyTranslator.translate(np.zeros((2**40, 0)), {NO_U64}, {NO_U64}, {NO_F64}, None, env)",
        "4 << 30",
        "env_usable(env, x)",
    ),
    "DwaveTranslator.translate": (
        "env, x = env_with_x()",
        f"tr.DwaveTranslator.translate({ROWS}, [], {NO_I64}, {NO_F64}, env=env)",
        "4 << 30",
        "env_usable(env, x)",
    ),
    "DwaveTranslator.to_zeltik": (
        "env, x = env_with_x()",
        f"tr.DwaveTranslator.to_zeltik(SampleSet({ROWS}, {NO_I64}, {NO_F64}), env=env)",
        "4 << 30",
        "env_usable(env, x)",
    ),
    "model repr": (
        "m = large_model(); before = m.objective",
        "repr(m)",
        "",
        "model_usable(m, before) and repr(m).startswith('Model')",
    ),
    "model str": (
        "m = large_model(); before = m.objective",
        "str(m)",
        "",
        "model_usable(m, before) and len(str(m)) > 4 << 20",
    ),
    "model encode": (
        "m = large_model(); before = m.objective",
        "m.encode(compress=False)",
        "",
        "model_usable(m, before) and mv.Model.decode(m.encode()).num_variables == 1000",
    ),
    "model deep_clone": (
        "m = large_model(); before = m.objective",
        "m.deep_clone()",
        "",
        "model_usable(m, before) and m.deep_clone().equal_contents(m)",
    ),
    "objective view times a number": (
        "m = large_model(); before = m.objective",
        "m.objective * 2.0",
        "",
        "model_usable(m, before) and (m.objective * 2.0).num_variables == 1000",
    ),
    "objective view plus a variable": (
        "m = large_model(); before = m.objective; x = m.get_variable('x_1')",
        "m.objective + x",
        "",
        "model_usable(m, before) and (m.objective + x).num_variables == 1000",
    ),
    "LP writer": (
        "m = large_model(); before = m.objective",
        "tr.LpTranslator.from_zeltik(m)",
        "",
        "model_usable(m, before) and 'x_0' in tr.LpTranslator.from_zeltik(m)",
    ),
}


def run_child(setup, call, extra, check):
    body = f"""
{setup}
squeeze({extra})
try:
    {call}
except MemoryError:
    unsqueeze()
    print("MemoryError", {check})
else:
    print("no error")
"""
    return subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], capture_output=True, text=True,
                          timeout=300)


@pytest.mark.parametrize("case", list(CASES))
def test_out_of_memory_leaves_objects_usable(case):
    out = run_child(*CASES[case])
    assert out.stdout.split() == ["MemoryError", "True"], out.stderr[-3000:]
    assert out.returncode == 0


QUBO_TOO_LARGE = """
m = mv.Model("big")
xs = [m.add_variable(f"x{i}") for i in range(200000)]
m.set_objective(3 * xs[0] * xs[1] + xs[7])
# room for the model's arrays, not for its matrix, whatever the machine's overcommit
squeeze(1 << 30)
try:
    tr.QuboTranslator.from_zeltik(m)
except MemoryError as e:
    unsqueeze()
    print(type(e).__name__, "|", e)
    small = mv.Model("small")
    a, b = small.add_variable("a"), small.add_variable("b")
    small.set_objective(2 * a * b + a)
    print(str(m.objective), m.num_variables, tr.QuboTranslator.from_zeltik(small).matrix.tolist())
else:
    print("no error")
"""


def test_qubo_matrix_that_cannot_be_allocated_names_its_size():
    out = subprocess.run([sys.executable, "-c", PRELUDE + QUBO_TOO_LARGE], capture_output=True, text=True,
                         timeout=300)
    assert out.stdout.splitlines() == [
        "MemoryError | cannot allocate a 200000 x 200000 QUBO matrix (320.0 GB)",
        "3 * x0 * x1 + x7 3 [[1.0, 1.0], [1.0, 0.0]]",
    ], out.stderr[-3000:]
    assert out.returncode == 0


PLAIN_IMAGE_TOO_LARGE = """
m = mv.Model("wide")
xs = [m.add_variable(f"x{i}") for i in range(3000)]
for i in range(3000):
    m.add_constraint(xs[i] + xs[(i * 7 + 1) % 3000] <= 1)
size = len(m.encode(compress=False))
squeeze(room(size))
try:
    m.encode(compress=False)
except MemoryError as e:
    unsqueeze()
    print(type(e).__name__, "|", e)
else:
    unsqueeze()
    print("no error")
print(len(m.encode(compress=False)) == size, mv.Model.decode(m.encode()).num_constraints)
"""


# room for neither the image nor its bytes object: refused by size; room for
# one image: it is written into its bytes object, not held twice
@pytest.mark.parametrize("room, fits", [("8 << 20", False), ("size + (8 << 20)", True)])
def test_plain_image_that_cannot_be_allocated_names_its_size(room, fits):
    code = PRELUDE + f"room = lambda size: {room}\n" + PLAIN_IMAGE_TOO_LARGE
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    lines = out.stdout.splitlines()
    assert len(lines) == 2, (out.stdout, out.stderr[-3000:])
    if fits:
        assert lines[0] == "no error"
    else:
        assert lines[0].startswith("MemoryError | cannot allocate the encoded data (") and lines[0].endswith(" MB)")
    assert lines[1] == "True 3000"
    assert out.returncode == 0
