"""Solution encoding benchmark against dimod.

    python bench/bench_solution_encoding.py            # installs dimod on first use
    python bench/bench_solution_encoding.py --no-install
    MORVANE_BENCH_SCALE=0.1 python bench/bench_solution_encoding.py   # a quick smoke run

A solution of 10,000 samples x 2,000 binary variables (with counts and
energies) is encoded and decoded by morvane, uncompressed and at zstd level 3;
dimod pickles and unpickles a SampleSet of the same data (with
pickle.HIGHEST_PROTOCOL). dimod runs from a virtual environment of its own and
is never a test dependency. Every workload runs in a fresh process with a time
limit; only the marked step is timed, building the data is not. The sizes of
the encodings are printed after the times.
"""

from __future__ import annotations

import argparse
import json
import os
import pickle
import subprocess
import sys
import time

import peers

TIME_LIMIT = float(os.environ.get("MORVANE_BENCH_TIME_LIMIT", "900"))

HOW = {
    "morvane": "Solution.encode(compress=...) / Solution.decode(bytes)",
    "dimod": "pickle.dumps(SampleSet) / pickle.loads (highest protocol; dimod has no compressed form)",
}

WORKLOADS = [
    ("encode_10k_x_2000", "encode a solution of 10,000 samples x 2,000 binaries, uncompressed"),
    ("decode_10k_x_2000", "decode it again"),
    ("encode_zstd_10k_x_2000", "encode the same solution at zstd level 3 (dimod: the same pickle)"),
    ("decode_zstd_10k_x_2000", "decode the compressed bytes (dimod: the same unpickling)"),
]

size = peers.size


def data():
    import numpy as np

    rng = np.random.default_rng(11)
    rows, cols = size(10_000), size(2_000)
    samples = rng.integers(0, 2, size=(rows, cols), dtype=np.uint8)
    energies = rng.uniform(-100, 100, rows)
    counts = rng.integers(1, 50, rows)
    return samples, energies, counts


def morvane_solution():
    import morvane as mv

    samples, energies, counts = data()
    cols = samples.shape[1]
    return mv.Solution._build([mv.Vtype.Binary] * cols, [f"x{i}" for i in range(cols)],
                              binary_cols=samples.T.tolist(), raw_energies=energies.tolist(),
                              counts=counts.tolist())


def dimod_sampleset():
    import dimod

    samples, energies, counts = data()
    labels = [f"x{i}" for i in range(samples.shape[1])]
    return dimod.SampleSet.from_samples((samples, labels), vartype="BINARY", energy=energies,
                                        num_occurrences=counts)


def run_morvane(name):
    import morvane as mv

    s = morvane_solution()
    compress = "zstd" in name
    if name.startswith("encode"):
        t = time.perf_counter()
        s.encode(compress=compress)
        return time.perf_counter() - t
    blob = s.encode(compress=compress)
    t = time.perf_counter()
    back = mv.Solution.decode(blob)
    secs = time.perf_counter() - t
    assert len(back) == len(s)
    return secs


def run_dimod(name):
    ss = dimod_sampleset()
    if name.startswith("encode"):
        t = time.perf_counter()
        pickle.dumps(ss, protocol=pickle.HIGHEST_PROTOCOL)
        return time.perf_counter() - t
    blob = pickle.dumps(ss, protocol=pickle.HIGHEST_PROTOCOL)
    t = time.perf_counter()
    back = pickle.loads(blob)
    secs = time.perf_counter() - t
    assert len(back) == len(ss)
    return secs


RUNNERS = {"morvane": run_morvane, "dimod": run_dimod}


def sizes_child(tool):
    if tool == "morvane":
        s = morvane_solution()
        out = {"uncompressed": len(s.encode(compress=False)), "zstd level 3": len(s.encode())}
    else:
        out = {"pickle": len(pickle.dumps(dimod_sampleset(), protocol=pickle.HIGHEST_PROTOCOL))}
    print(json.dumps(out))


def print_sizes(tools, peer_python):
    print("Bytes:")
    for tool in tools:
        python = sys.executable if tool == "morvane" else peer_python
        r = subprocess.run([python, __file__, "--sizes", tool], capture_output=True, text=True,
                           timeout=TIME_LIMIT, env=peers.CHILD_ENV)
        if r.returncode != 0:
            print(f"  {tool:8s} failed: {(r.stderr.strip().splitlines() or ['?'])[-1]}")
            continue
        for what, n in json.loads(r.stdout.strip().splitlines()[-1]).items():
            print(f"  {tool:8s} {what:14s} {n:12,d} bytes")


def main():
    ap = peers.arg_parser(__doc__, "do not install dimod")
    ap.add_argument("--sizes", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        peers.child_main(RUNNERS, *args.child)
        return
    if args.sizes:
        sizes_child(args.sizes)
        return

    python, problems = peers.ensure_venv(not args.no_install, {"dimod": "dimod", "numpy": "numpy"})
    tools = ["morvane"] + ([] if problems else ["dimod"])
    if problems:
        problems = {"dimod": "; ".join(problems.values())}
    peers.run_table(__file__, HOW, WORKLOADS, tools, python, problems, args.only, TIME_LIMIT)
    print_sizes(tools, python)


if __name__ == "__main__":
    main()
