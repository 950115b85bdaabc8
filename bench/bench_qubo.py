"""QUBO and BQM translation of a dense binary QUBO, beside dimod's own conversions.

    python bench/bench_qubo.py
    MORVANE_BENCH_SCALE=0.1 python bench/bench_qubo.py   # a quick smoke run

dimod is a development requirement, so it runs from the same interpreter. Each
figure is the best of MORVANE_BENCH_REPEATS runs (3 by default).
"""

from __future__ import annotations

import os
import time

# The same single-threaded numerical libraries for both tools.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402

try:
    import dimod
except ImportError:  # pragma: no cover - dimod is in requirements-dev.txt
    dimod = None

from morvane._core.translator import BqmTranslator, QuboTranslator  # noqa: E402

SCALE = float(os.environ.get("MORVANE_BENCH_SCALE", "1"))
REPEATS = int(os.environ.get("MORVANE_BENCH_REPEATS", "3"))
N = max(2, round(2000 * SCALE))


def best(fn):
    times = []
    result = None
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
        if times[-1] > 5.0:
            break
    return min(times), result


def main():
    rng = np.random.default_rng(7)
    matrix = rng.uniform(-1.0, 1.0, (N, N))
    print(f"dense binary QUBO, {N} variables ({N * (N - 1) // 2} pairs), best of {REPEATS}")

    t_q_to, model = best(lambda: QuboTranslator.to_zeltik(matrix))
    t_q_from, qubo = best(lambda: QuboTranslator.from_zeltik(model))
    t_q_matrix, back = best(lambda: qubo.matrix)
    t_b_from, bqm = (best(lambda: BqmTranslator.from_zeltik(model)) if dimod else (None, None))
    t_b_to, _ = (best(lambda: BqmTranslator.to_zeltik(bqm)) if dimod else (None, None))
    t_b_round, _ = (best(lambda: BqmTranslator.from_zeltik(BqmTranslator.to_zeltik(bqm))) if dimod else (None, None))
    assert back.shape == (N, N)

    if dimod:
        t_d_make, dbqm = best(lambda: dimod.BinaryQuadraticModel(matrix, "BINARY"))
        t_d_vectors, _ = best(lambda: dbqm.to_numpy_vectors())
        t_d_round, _ = best(lambda: dimod.BinaryQuadraticModel(matrix, "BINARY").to_numpy_vectors())
    else:
        t_d_make = t_d_vectors = t_d_round = None

    rows = [
        ("QuboTranslator.to_zeltik (matrix -> model)", t_q_to, "BinaryQuadraticModel(M, 'BINARY')", t_d_make),
        ("QuboTranslator.from_zeltik (model -> Qubo)", t_q_from, "bqm.to_numpy_vectors()", t_d_vectors),
        ("Qubo.matrix (new array)", t_q_matrix, None, None),
        ("BqmTranslator.from_zeltik (model -> BQM)", t_b_from, "BinaryQuadraticModel(M, 'BINARY')", t_d_make),
        ("BqmTranslator.to_zeltik (BQM -> model)", t_b_to, "bqm.to_numpy_vectors()", t_d_vectors),
        ("BqmTranslator.to_zeltik (BQM -> model)", t_b_to, "BQM(M, 'BINARY').to_numpy_vectors()", t_d_round),
        ("BqmTranslator round trip (to + from_zeltik)", t_b_round, "BQM(M, 'BINARY').to_numpy_vectors()", t_d_round),
    ]

    def ms(t):
        return "n/a" if t is None else f"{t * 1e3:9.1f} ms"

    print(f"{'morvane':46} {'time':>12}   {'dimod':36} {'time':>12}  ratio")
    for name, t, peer, tp in rows:
        ratio = f"{t / tp:6.2f}x" if t is not None and tp else ""
        print(f"{name:46} {ms(t):>12}   {peer or '':36} {ms(tp) if peer else '':>12}  {ratio}")
    if not dimod:
        print("dimod is not installed: the BQM rows and the dimod figures are skipped")


if __name__ == "__main__":
    main()
