"""Named variable creation and quicksum, beside PyOptInterface.

    python bench/bench_creation.py            # times, best of 3, in one process
    python bench/bench_creation.py --count    # instructions per iteration (callgrind,
                                              # difference between two loop sizes)

PyOptInterface (`pip install pyoptinterface`) is the peer when installed; its
variables carry no name (VariableIndex(i)).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

import morvane as mv
from morvane._core.utils import quicksum

try:
    import pyoptinterface as poi
except ImportError:  # the peer is optional
    poi = None


def names_only(n):
    for i in range(n):
        f"x{i}"


def create_named(n):
    env = mv.Environment()
    V = mv.Variable
    for i in range(n):
        V(f"x{i}", env=env)


def create_and_sum(n):
    env = mv.Environment()
    V = mv.Variable
    xs = [V(f"x{i}", env=env) for i in range(n)]
    return quicksum(c * x for c, x in zip(range(n), xs))


def sum_prepared(n):
    env = mv.Environment()
    xs = [mv.Variable(f"x{i}", env=env) for i in range(n)]
    cs = [0.5 + i for i in range(n)]

    def run():
        return quicksum(c * x for c, x in zip(cs, xs))

    return run


def peer_create(n):
    V = poi.VariableIndex
    for i in range(n):
        V(i)


def peer_create_and_sum(n):
    V = poi.VariableIndex
    xs = [V(i) for i in range(n)]
    return poi.quicksum(c * x for c, x in zip(range(n), xs))


def peer_sum_prepared(n):
    xs = [poi.VariableIndex(i) for i in range(n)]
    cs = [0.5 + i for i in range(n)]

    def run():
        return poi.quicksum(c * x for c, x in zip(cs, xs))

    return run


# name -> (task over n, peer task over n or None); a task that returns a
# callable is set up untimed and the callable is timed.
ROWS = {
    "fstring": (names_only, None),
    "create": (create_named, peer_create),
    "create+quicksum": (create_and_sum, peer_create_and_sum),
    "quicksum": (sum_prepared, peer_sum_prepared),
}


def best_of(task, n, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        r = task(n)
        if callable(r):
            t0 = time.perf_counter()
            r()
        best = min(best, time.perf_counter() - t0)
        del r
    return best


def run_times(n, only):
    print(f"n = {n}")
    for name, (task, peer) in ROWS.items():
        if only and only not in name:
            continue
        t = best_of(task, n)
        line = f"{name:18s} {t * 1e9 / n:8.1f} ns/item"
        if peer and poi:
            tp = best_of(peer, n)
            line += f"   PyOptInterface {tp * 1e9 / n:8.1f} ns/item   ratio {t / tp:5.2f}"
        print(line)


def count_one(row, which, n, out):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, __file__,
                    "--child", row, which, str(n)], env=env, check=True, capture_output=True)
    for line in open(out):
        if line.startswith("summary:") or line.startswith("totals:"):
            return int(line.split()[1])
    raise RuntimeError("no totals in " + out)


def run_counts(n, only):
    if not shutil.which("valgrind"):
        sys.exit("valgrind is not installed")
    with tempfile.TemporaryDirectory() as d:
        for name, (task, peer) in ROWS.items():
            if only and only not in name:
                continue
            cols = []
            for which, t in (("own", task), ("peer", peer)):
                if t is None or (which == "peer" and poi is None):
                    continue
                a = count_one(name, which, n, os.path.join(d, "a"))
                b = count_one(name, which, 6 * n, os.path.join(d, "b"))
                if callable(t(1)):  # the set-up's own count is taken off
                    a -= count_one(name, which + "-setup", n, os.path.join(d, "a"))
                    b -= count_one(name, which + "-setup", 6 * n, os.path.join(d, "b"))
                cols.append(f"{'PyOptInterface ' if which == 'peer' else ''}{(b - a) / (5 * n):8.0f}")
            print(f"{name:18s} " + "   ".join(cols) + " instructions/item")


def child(row, which, n):
    task, peer = ROWS[row]
    r = (task if which.startswith("own") else peer)(n)
    if callable(r) and not which.endswith("-setup"):
        r()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], int(sys.argv[4]))
        sys.exit(0)
    p = argparse.ArgumentParser()
    p.add_argument("--n", type=int, default=None)
    p.add_argument("--only", default="")
    p.add_argument("--count", action="store_true")
    args = p.parse_args()
    if args.count:
        run_counts(args.n or 10_000, args.only)
    else:
        run_times(args.n or 1_000_000, args.only)
