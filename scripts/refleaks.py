"""Runs test modules repeatedly in one debug interpreter and fails on growth.

Each module runs `--runs` times through pytest.main; after each run the total
reference count (sys.gettotalrefcount) and the number of allocated memory
blocks are taken after a full collection, and compared with pytest's own
noise, measured first on a trivial module. The tests of a leaking module are
then measured one by one.

A module leaks when its memory blocks grow: blocks fluctuate by a few dozen
between runs, so their growth over all measured runs together must exceed
the spread seen on the trivial module (or the module's own swing between runs,
when larger), and the median run must grow too. A module that shows growth is
measured again over twice the runs, and leaks only when it grows there too
(caches that fill slowly, such as third-party modules' own, settle by then).
Growth of the reference total alone is reported but does not fail: numpy's wheels are built for the release
interpreter, and every numpy array or integer scalar adds a few references to
the debug interpreter's total that numpy never takes back (while no memory
stays allocated). A leaked object always keeps its block.

Tests marked `refcycle` build reference cycles through model metadata on
purpose (they are never freed) and are deselected.
"""
from __future__ import annotations

import argparse
import contextlib
import gc
import io
import os
import sys
import tempfile

import pytest

WARMUP = 4  # caches of pytest and of the tests fill over the first runs
REF_MARGIN = 16
BLOCK_MARGIN = 10
ARGS = ["-q", "-p", "no:cacheprovider", "-m", "not refcycle", "-W", "ignore"]


def totals():
    for _ in range(3):
        gc.collect()
    return sys.gettotalrefcount(), sys.getallocatedblocks()


def run_pytest(target, plugins=()):
    out = io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
        rc = pytest.main([target, *ARGS], plugins=list(plugins))
    return rc, out.getvalue()


def growth(target, runs):
    """Per-run growth of references and blocks over the measured runs."""
    samples, last_rc, text = [], 0, ""
    for _ in range(runs):
        last_rc, text = run_pytest(target)
        samples.append(totals())
    refs = [b[0] - a[0] for a, b in zip(samples[WARMUP - 1:], samples[WARMUP:])]
    blocks = [b[1] - a[1] for a, b in zip(samples[WARMUP - 1:], samples[WARMUP:])]
    return refs, blocks, last_rc, text


class Collector:
    def __init__(self):
        self.ids = []

    def pytest_collection_modifyitems(self, items):
        self.ids = [item.nodeid for item in items]


def leaks(refs, blocks, noise):
    # Growth over all runs beyond the spread (pytest's, or this module's own
    # swing between runs when larger), and in a typical run.
    median = sorted(blocks)[len(blocks) // 2]
    spread = max(noise[1], max(blocks) - min(blocks))
    return sum(blocks) > spread + BLOCK_MARGIN and median > BLOCK_MARGIN


def refs_grow(refs, noise):
    return min(refs) > noise[0] + REF_MARGIN


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("modules", nargs="*")
    ap.add_argument("--runs", type=int, default=10)
    args = ap.parse_args()
    if not hasattr(sys, "gettotalrefcount"):
        sys.exit("refleaks: needs a debug interpreter (python3.11-dbg)")
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    modules = args.modules or sorted(
        os.path.join(root, "tests", f) for f in os.listdir(os.path.join(root, "tests"))
        if f.startswith("test_") and f.endswith(".py"))

    with tempfile.TemporaryDirectory() as tmp:
        control = os.path.join(tmp, "test_control.py")
        with open(control, "w") as f:
            f.write("import pytest\n\n@pytest.mark.parametrize('n', range(20))\n"
                    "def test_nothing(n):\n    assert [n] * 3\n")
        refs, blocks, _, _ = growth(control, args.runs)
    levels = [sum(blocks[:i]) for i in range(len(blocks) + 1)]
    noise = (max(0, max(refs)), max(levels) - min(levels))
    print(f"pytest noise: {noise[0]} references per run, blocks spread {noise[1]}")

    failed = False
    for module in modules:
        refs, blocks, rc, text = growth(module, args.runs)
        name = os.path.relpath(module, root)
        bad = leaks(refs, blocks, noise)
        if bad and rc in (0, 5):
            print(f"     {name}: blocks {blocks}, measured again")
            refs, blocks, rc, text = growth(module, 2 * args.runs)
            bad = leaks(refs, blocks, noise)
        note = "  (references only: numpy's uncounted ones)" if not bad and refs_grow(refs, noise) else ""
        print(f"{'LEAK' if bad else 'ok  '} {name}: references {refs}, blocks {blocks}{note}")
        if rc not in (0, 5):
            failed = True
            print(f"     tests failed under the debug interpreter:\n{text[-3000:]}")
        if not bad:
            continue
        failed = True
        col = Collector()
        with contextlib.redirect_stdout(io.StringIO()):
            pytest.main([module, "--collect-only", *ARGS], plugins=[col])
        for nodeid in col.ids:
            target = os.path.join(root, nodeid)
            r, b, _, _ = growth(target, args.runs)
            if leaks(r, b, noise):
                print(f"     {nodeid}: references {r}, blocks {b}")
    print("refleaks: " + ("FAILED" if failed else "no growth"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
