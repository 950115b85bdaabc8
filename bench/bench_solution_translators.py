"""Solution translators against dimod: 10^4 distinct reads of 2,000 binaries.

    python bench/bench_solution_translators.py
    MORVANE_BENCH_SCALE=0.1 python bench/bench_solution_translators.py   # a quick smoke run
    python bench/bench_solution_translators.py --wide 1000000            # + 100 x 10^6 int64 samples

With --wide N, NumpyTranslator.to_zeltik also runs on a 100 x N int64 sample
array (0.8 GB at N = 10^6; 10 integer values 0..10, distinct rows, then half of
them repeated) in a fresh process each, beside the Model.evaluate of a model of
N ten-term rows over those N variables that the solution feeds, with
the peak resident memory of the call over its start.

Times DwaveTranslator.to_zeltik (aggregation included) and DwaveTranslator.translate
on the sample set's arrays against building the sample set with
dimod.SampleSet.from_samples, and NumpyTranslator.to_zeltik (numpy.unique included)
on the same array. dimod is a dev requirement; it runs from this interpreter.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import threading
import time

import dimod
import numpy as np

import morvane as mv
from morvane._core.translator import DwaveTranslator, NumpyTranslator

SCALE = float(os.environ.get("MORVANE_BENCH_SCALE", "1"))
READS = max(1, int(10_000 * SCALE))
VARS = 2_000
REPEAT = 3


def best_of(fn):
    best = float("inf")
    for _ in range(REPEAT):
        t = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t)
    return best, result


def main():
    rng = np.random.default_rng(7)
    samples = rng.integers(0, 2, size=(READS, VARS), dtype=np.int8)
    energies = rng.normal(size=READS)
    labels = [f"x{i}" for i in range(VARS)]
    env = mv.Environment()
    for name in labels[::-1]:  # the environment's order differs from the sample set's
        mv.Variable(name, mv.Vtype.Binary, env=env)

    t_dimod, ss = best_of(lambda: dimod.SampleSet.from_samples((samples, labels), "BINARY", energy=energies))
    t_to_zeltik, sol = best_of(lambda: DwaveTranslator.to_zeltik(ss, env=env))
    rec = ss.record
    arrays = (rec.sample.astype(np.int64), list(ss.variables), rec.num_occurrences.astype(np.int64),
              rec.energy.astype(np.float64))
    t_translate, sol2 = best_of(lambda: DwaveTranslator.translate(*arrays, None, env))
    t_numpy, sol3 = best_of(lambda: NumpyTranslator.to_zeltik(samples, energies, env=env))
    assert len(sol) == len(sol2) == len(sol3) == READS

    print(f"{READS} distinct reads x {VARS} binaries (best of {REPEAT})")
    rows = [
        ("dimod.SampleSet.from_samples", t_dimod),
        ("DwaveTranslator.to_zeltik", t_to_zeltik),
        ("DwaveTranslator.translate", t_translate),
        ("NumpyTranslator.to_zeltik", t_numpy),
    ]
    for name, t in rows:
        print(f"  {name:<30} {t * 1e3:9.1f} ms   {t / t_dimod:5.2f} x from_samples")


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def high_water():
    """The process's peak resident bytes (VmHWM)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise OSError("no VmHWM")


def timed_with_peak(fn):
    """(seconds, peak resident bytes over the start, result) of fn(). The peak
    mark is reset first (/proc/self/clear_refs); where that is refused, a
    thread samples the resident size, which misses peaks inside calls that
    hold the interpreter lock."""
    start = rss()
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        t = time.perf_counter()
        result = fn()
        secs = time.perf_counter() - t
        return secs, high_water() - start, result
    except OSError:
        pass
    peak, done = [start], threading.Event()

    def watch():
        while not done.is_set():
            peak[0] = max(peak[0], rss())
            done.wait(0.002)

    th = threading.Thread(target=watch)
    th.start()
    t = time.perf_counter()
    try:
        result = fn()
    finally:
        secs = time.perf_counter() - t
        done.set()
        th.join()
    return secs, max(peak[0], rss()) - start, result


def wide_child(n_vars, repeated):
    from morvane._core.utils import quicksum

    rng = np.random.default_rng(11)
    samples = rng.integers(0, 11, size=(100, n_vars), dtype=np.int64)
    if repeated:
        samples[50:] = samples[:50]
    energies = rng.normal(size=100)
    env = mv.Environment()
    m = mv.Model(env=env)
    xs = [m.add_variable(f"x{i}", mv.Vtype.Integer, 0, 10) for i in range(n_vars)]
    cols, coefs = rng.integers(0, n_vars, size=(n_vars, 10)), rng.uniform(-1, 1, size=(n_vars, 10))
    for k, (cs, vs) in enumerate(zip(coefs.tolist(), cols.tolist())):
        m.add_constraint(quicksum(c * xs[v] for c, v in zip(cs, vs)) <= 50.0, f"c{k}")
    t_np, peak, sol = timed_with_peak(lambda: NumpyTranslator.to_zeltik(samples, energies, env=env))
    t = time.perf_counter()
    ev = m.evaluate(sol)
    t_ev = time.perf_counter() - t
    assert len(ev.obj_values) == len(sol.counts)
    print(json.dumps([t_np, peak, samples.nbytes, t_ev, len(sol.counts)]))


def wide(n_vars):
    print(f"\n100 x {n_vars} int64 samples (fresh process each)")
    for repeated in (False, True):
        r = subprocess.run([sys.executable, __file__, "--wide-child", str(n_vars), str(int(repeated))],
                           capture_output=True, text=True)
        if r.returncode != 0:
            print("  failed:", r.stderr.strip().splitlines()[-1:])
            continue
        t_np, peak, nbytes, t_ev, rows = json.loads(r.stdout.strip().splitlines()[-1])
        what = "half the rows repeated" if repeated else "distinct rows"
        print(f"  {what}: NumpyTranslator.to_zeltik {t_np:7.2f} s, {peak / 1e9:5.2f} GB over its start "
              f"(input + that = {(nbytes + peak) / nbytes:4.2f} x the {nbytes / 1e9:.2f} GB input); "
              f"Model.evaluate of its {rows} rows {t_ev:7.2f} s")


if __name__ == "__main__":
    if len(sys.argv) > 3 and sys.argv[1] == "--wide-child":
        wide_child(int(sys.argv[2]), sys.argv[3] == "1")
    else:
        main()
        if len(sys.argv) > 2 and sys.argv[1] == "--wide":
            wide(int(sys.argv[2]))
