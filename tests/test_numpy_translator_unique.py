"""NumpyTranslator.to_zeltik merges and orders rows as numpy.unique(axis=0) does,
for every integer type, wide tables and rows that differ only late."""

import numpy as np
import pytest

import morvane as mv
from morvane.translator import AwsTranslator, NumpyTranslator

DTYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64]


def reference(result, energies, env):
    sol_agg, indices, num_occ = np.unique(result, return_index=True, return_counts=True, axis=0)
    return AwsTranslator.translate(sol_agg.astype(np.float64, order="C"), indices.astype(np.uint64, order="C"),
                                   num_occ.astype(np.uint64, order="C"), energies.astype(np.float64, order="C"),
                                   None, env)


def table(dtype, n_rows, n_cols, seed):
    rng = np.random.default_rng(seed)
    info = np.iinfo(dtype)
    base = rng.integers(info.min, info.max, size=(max(1, n_rows // 3), n_cols), dtype=dtype, endpoint=True)
    base[:, : n_cols // 2] = rng.integers(0, 2, size=(len(base), n_cols // 2)).astype(dtype)
    a = base[rng.integers(0, len(base), n_rows)]
    if n_rows > 3:
        a[1] = a[2]
        a[1, -1] = info.min if a[2, -1] != info.min else info.max  # equal but for the last column
        a[3, :] = info.max
    return a


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("n_rows,n_cols", [(1, 64), (2, 65), (37, 200), (300, 64), (12, 20_000), (5, 40)])
def test_rows_as_numpy_unique_gives_them(dtype, n_rows, n_cols):
    env = mv.Environment()
    m = mv.Model(env=env)
    for i in range(n_cols):
        m.add_variable(f"x{i}", mv.Vtype.Real, mv.Unbounded, mv.Unbounded)
    a = table(dtype, n_rows, n_cols, n_rows * 7 + n_cols)
    energies = np.random.default_rng(n_rows).normal(size=n_rows)
    got = NumpyTranslator.to_zeltik(a, energies, env=env)
    assert got.encode() == reference(a, energies, env).encode()
    # the same through a strided view and a Fortran copy of the table
    assert NumpyTranslator.to_zeltik(np.asfortranarray(a), energies, env=env).encode() == got.encode()
    wide = np.repeat(a, 2, axis=1)[:, ::2]
    assert NumpyTranslator.to_zeltik(wide, energies, env=env).encode() == got.encode()
