"""Bytes a model keeps per row and per objective term: RSS after the step (gc and
malloc_trim) minus RSS before it, divided by the items, and beside it the bytes
of malloc's chunks in use (which the heap's fragmentation does not blur; the
objective cases measure the model's own copy of an expression built before). Each case runs in a
fresh process under an address-space limit; the LP case gives the peak over
the text's size.

    PYTHONPATH=build/pkg python bench/row_memory.py [case ...]
"""
import json
import os
import resource
import subprocess
import sys
import tempfile

CHILD = r"""
import ctypes, gc, json, random, resource, sys, time
import morvane as mv
from morvane import translator as tr
from morvane._core.utils import quicksum

libc = ctypes.CDLL("libc.so.6")

class MallInfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]

libc.mallinfo2.restype = MallInfo2

def rss():
    gc.collect()
    libc.malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

def heap():
    # bytes in malloc's chunks in use: what the step holds, whatever pages it landed on
    gc.collect()
    i = libc.mallinfo2()
    return i.uordblks + i.hblkhd

case, n_vars, n_items, k = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
# lp_read reads the file lp_write wrote, argv[5]
rng = random.Random(7)
m = mv.Model("bench")
xs = [m.add_variable(f"x{i}", mv.Vtype.Integer, lower=0, upper=10) for i in range(n_vars)]
if case == "lp_write":
    # the file for lp_read, written by a process of its own
    for r in range(n_items):
        coefs = [rng.choice([1.0, -2.0, 3.5, 0.25]) * xs[i] for i in rng.sample(range(n_vars), k)]
        m.add_constraint(quicksum(coefs) <= rng.randint(1, 9), f"row_{r}")
    with open(sys.argv[5], "w") as f:
        f.write(tr.LpTranslator.from_zeltik(m))
    sys.exit()
if case == "lp_read":
    with open(sys.argv[5]) as f:
        text = f.read()
    del m, xs
    gc.collect()
    before = rss()
    t = time.perf_counter()
    back = tr.LpTranslator.to_zeltik(text)
    dt = time.perf_counter() - t
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(json.dumps({"peak_over_text": (peak - before) / len(text), "kept_over_text": (rss() - before) / len(text),
                      "text_mb": len(text) / 2**20, "seconds": dt}))
    sys.exit()
before, heap_before = rss(), heap()
t = time.perf_counter()
if case == "rows":
    for r in range(n_items):
        m.add_constraint(quicksum([xs[i] for i in rng.sample(range(n_vars), k)]) <= 1)
elif case == "rows_collection":
    cs = mv.ConstraintCollection()
    for r in range(n_items):
        cs.add_constraint(quicksum([xs[i] for i in rng.sample(range(n_vars), k)]) <= 1)
    m.constraints = cs
    del cs
elif case in ("linear_objective", "quadratic_objective"):
    # the bytes of the model's own copy of an expression built beforehand
    if case == "linear_objective":
        e = quicksum([1.5 * xs[i] for i in range(n_vars)])
    else:
        e = mv.Expression.const(0.0, m.environment)
        for r in range(n_items):
            i, j = rng.randrange(n_vars), rng.randrange(n_vars)
            e += 1.5 * xs[i] * xs[j]
    n_items = sum(1 for _ in e.linear_items()) + sum(1 for _ in e.quadratic_items())
    before, heap_before = rss(), heap()
    t = time.perf_counter()
    m.objective = e
dt = time.perf_counter() - t
print(json.dumps({"bytes_per_item": (rss() - before) / n_items, "heap_per_item": (heap() - heap_before) / n_items,
                  "items": n_items, "seconds": dt}))
"""

# name: (child case, variables, items, terms per row)
CASES = {
    "row3": ("rows", 100_000, 200_000, 3),
    "row10": ("rows", 100_000, 200_000, 10),
    "row100": ("rows", 100_000, 20_000, 100),
    "row3_collection": ("rows_collection", 100_000, 200_000, 3),
    "linear_term": ("linear_objective", 1_000_000, 0, 0),
    "quadratic_term": ("quadratic_objective", 10_000, 1_000_000, 0),
    "lp_read": ("lp_read", 100_000, 100_000, 3),
    "lp_read10": ("lp_read", 100_000, 100_000, 10),
}

LIMIT = 6 << 30


def limit():
    resource.setrlimit(resource.RLIMIT_AS, (LIMIT, LIMIT))


def run(name):
    case, n_vars, n_items, k = CASES[name]
    args = [str(n_vars), str(n_items), str(k)]
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "model.lp")
        if case == "lp_read":
            subprocess.run([sys.executable, "-c", CHILD, "lp_write", *args, path], check=True, preexec_fn=limit)
        out = subprocess.run([sys.executable, "-c", CHILD, case, *args, path], capture_output=True, text=True,
                             preexec_fn=limit)
    if out.returncode:
        return {"error": out.stderr.strip().splitlines()[-1:]}
    return json.loads(out.stdout)


if __name__ == "__main__":
    for name in sys.argv[1:] or CASES:
        r = run(name)
        shown = ", ".join(f"{k} {v:.2f}" if isinstance(v, float) else f"{k} {v}" for k, v in r.items())
        print(f"{name:16s} {shown}", flush=True)
