"""Seeded sample arrays for the NumpyTranslator.to_zeltik fixture (make with
`python tests/numpy_translator_cases.py`, which rewrites
tests/fixtures/numpy_translator.json)."""

import hashlib
import json
import pathlib

import numpy as np

import morvane as mv

FIXTURE = pathlib.Path(__file__).parent / "fixtures" / "numpy_translator.json"
KINDS = ("int", "bin", "spin", "real", "mixed")


def environment(kind, n_vars):
    env = mv.Environment()
    m = mv.Model(env=env)
    vt = {"int": mv.Vtype.Integer, "bin": mv.Vtype.Binary, "spin": mv.Vtype.Spin, "real": mv.Vtype.Real}
    order = [mv.Vtype.Integer, mv.Vtype.Binary, mv.Vtype.Real, mv.Vtype.Spin]
    for i in range(n_vars):
        t = vt[kind] if kind in vt else order[i % 4]
        m.add_variable(f"x{i}", t, *((-100, 100) if t == mv.Vtype.Integer else ()))
    return env


def samples(kind, dtype, n_rows, n_vars, seed, refuse):
    """A seeded array of n_rows samples with duplicates (refuse: one value no column takes)."""
    rng = np.random.default_rng(seed)
    lo, hi = {"bin": (0, 2), "spin": (-1, 2)}.get(kind, (-3, 4))
    base = rng.integers(lo, hi, size=(max(1, n_rows // 3), n_vars))
    rows = base[rng.integers(0, len(base), n_rows)]
    if kind == "spin":
        rows[rows == 0] = 1
    a = rows.astype(dtype)
    if dtype == np.float64 and kind in ("real", "int"):
        a[rng.random(a.shape) < 0.05] += 0.5
    if dtype == np.float64 and kind == "real" and n_rows > 2:
        a[1, 0] = np.nan
        a[2, 0] = -np.inf
    if dtype == np.int64 and kind == "int" and n_rows > 2:
        a[0, 0] = 2**62 + 1
        a[1, 1] = -(2**63)
    if refuse and n_rows > 1:
        big = {"bin": 256, "spin": 128}.get(kind, 300)
        a[n_rows // 2, n_vars - 1] = min(big, np.iinfo(dtype).max) if a.dtype.kind in "iu" else big
        if kind in ("int", "real", "mixed") and dtype == np.float64:
            a[n_rows // 2, 0] = 2.0**63 if kind == "int" else np.nan
    return a


def outcome(env, result, energies, **kw):
    try:
        s = mv.translator.NumpyTranslator.to_zeltik(result, energies, env=env, **kw)
    except Exception as e:  # noqa: BLE001 - the fixture records the error
        return {"error": f"{type(e).__name__}: {str(e).splitlines()[0]}"}
    return {"encoded": hashlib.sha256(s.encode()).hexdigest(), "rows": len(s.counts)}


def cases():
    for kind in KINDS:
        for dtype in (np.int64, np.float64, np.int32, np.uint8):
            for n_rows, n_vars in ((1, 3), (9, 4), (40, 7), (100, 130)):
                for refuse in (False, True):
                    yield f"{kind}-{np.dtype(dtype).name}-{n_rows}x{n_vars}-{int(refuse)}", kind, dtype, n_rows, n_vars, refuse


def run_case(kind, dtype, n_rows, n_vars, refuse, order="C"):
    env = environment(kind, n_vars)
    a = samples(kind, dtype, n_rows, n_vars, n_rows * 31 + n_vars, refuse)
    if order == "F":
        a = np.asfortranarray(a)
    energies = np.random.default_rng(n_rows).uniform(-1, 1, n_rows)
    return outcome(env, a, energies)


def edge_cases():
    """(name, call) of the edge cases: wrong widths, short energies, other inputs."""
    def env():
        return environment("int", 3)

    a = samples("int", np.int64, 9, 3, 4, False)
    e = np.arange(9, dtype=np.float64)
    to_zeltik = mv.translator.NumpyTranslator.to_zeltik
    yield "wrong-width", lambda: outcome(environment("int", 4), a, e)
    yield "short-energies", lambda: outcome(env(), a, e[:2])
    yield "int-energies", lambda: outcome(env(), a, np.arange(9))
    yield "list-energies", lambda: outcome(env(), a, [0.0] * 9)
    yield "list-result", lambda: outcome(env(), a.tolist(), e)
    yield "empty", lambda: outcome(env(), np.zeros((0, 3), dtype=np.int64), np.zeros(0))
    yield "no-columns", lambda: outcome(env(), np.zeros((4, 0), dtype=np.int64), e[:4])
    yield "three-dims", lambda: outcome(env(), a.reshape(3, 3, 3), e)
    yield "strided", lambda: outcome(env(), a[::2], e)
    del to_zeltik


def translate_outcome(env, sol_agg, indices, counts, energies):
    try:
        s = mv.translator.NumpyTranslator.translate(sol_agg, indices, counts, energies, None, env)
    except Exception as e:  # noqa: BLE001 - the fixture records the error
        return {"error": f"{type(e).__name__}: {str(e).splitlines()[0]}"}
    return {"encoded": hashlib.sha256(s.encode()).hexdigest(), "rows": len(s.counts)}


def translate_cases():
    """(name, kind, order, short, refused, n_rows): translate with the counts, the
    indices or the energies too short from row `short` on and a refused value
    at row `refused` (None: none), in C and Fortran order."""
    n_rows = 5000
    for kind in ("mixed", "bin", "spin"):
        for order in ("C", "F"):
            for short in (None, ("counts", 0), ("counts", 3), ("indices", 2200), ("energies", 4999)):
                for refused in (None, 0, 3, 2200, 4999):
                    yield (f"translate-{kind}-{order}-{short and '-'.join(map(str, short))}-{refused}",
                           kind, order, short, refused, n_rows)


def run_translate_case(kind, order, short, refused, n_rows):
    n_vars = 9
    env = environment(kind, n_vars)
    rng = np.random.default_rng(n_rows + n_vars)
    a = rng.integers(0, 2, size=(n_rows, n_vars)).astype(np.float64)
    spin_cols = [j for j in range(n_vars) if kind == "spin" or (kind == "mixed" and j % 4 == 3)]
    a[:, spin_cols] = np.where(a[:, spin_cols] == 0, -1, a[:, spin_cols])
    a += rng.uniform(0, 0.9, a.shape) * np.sign(a)
    if refused is not None:
        a[refused, 1 + 4 * (refused % 2) if kind == "mixed" else (refused * 7) % n_vars] = 3.5
    indices = rng.permutation(n_rows).astype(np.uint64)
    counts = rng.integers(1, 5, n_rows).astype(np.uint64)
    energies = rng.normal(size=n_rows)
    if short:
        what, at = short
        if what == "counts":
            counts = counts[:at]
        elif what == "indices":
            indices = indices[:at]
        else:
            indices[at] = n_rows + 7
    if order == "F":
        a = np.asfortranarray(a)
    return translate_outcome(env, a, indices, counts, energies)


def record():
    out = {name: run_case(*args) for name, *args in cases()}
    for name, call in edge_cases():
        out[name] = call()
    for name, *args in translate_cases():
        out[name] = run_translate_case(*args)
    FIXTURE.write_text(json.dumps(out, indent=1, sort_keys=True) + "\n")


if __name__ == "__main__":
    record()
