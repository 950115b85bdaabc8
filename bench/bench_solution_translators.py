"""Solution translators against dimod: 10^4 distinct reads of 2,000 binaries.

    python bench/bench_solution_translators.py
    MORVANE_BENCH_SCALE=0.1 python bench/bench_solution_translators.py   # a quick smoke run

Times DwaveTranslator.to_zeltik (aggregation included) and DwaveTranslator.translate
on the sample set's arrays against building the sample set with
dimod.SampleSet.from_samples, and NumpyTranslator.to_zeltik (numpy.unique included)
on the same array. dimod is a dev requirement; it runs from this interpreter.
"""

from __future__ import annotations

import os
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


if __name__ == "__main__":
    main()
