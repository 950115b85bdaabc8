"""The NaN of an evaluated row is the NaN that row alone gives, wherever it
sits in the blocks that evaluation works in."""

import numpy as np
import pytest

import morvane as mv

NAMES = ["a", "b", "c", "d", "e"]


def total_order_key(v):
    """IEEE total order of a double as an integer (-NaN below every number)."""
    i = int(np.float64(v).view(np.int64))
    return i if i >= 0 else -(i & 0x7FFFFFFFFFFFFFFF) - 1


def samples(n):
    """Rows that mix a NaN cell (either sign), inf * 0 and plain numbers."""
    rng = np.random.default_rng(n)
    pool = np.array([np.nan, -np.nan, np.inf, -np.inf, 0.0, 1.0, -2.5, 3.0])
    return [pool[rng.integers(0, len(pool), n)] for _ in NAMES]


def solution(cols, sense=None):
    return mv.Solution._build([mv.Vtype.Real] * len(NAMES), variable_names=NAMES, real_cols=cols, sense=sense)


@pytest.mark.parametrize("sense", [mv.Sense.Min, mv.Sense.Max])
@pytest.mark.parametrize("n", [63, 64, 65, 130])
def test_rows_keep_the_nan_of_one_sample(n, sense):
    m = mv.Model(env=mv.Environment(), sense=sense)
    a, b, c, d, e = (m.add_variable(x, mv.Vtype.Real, mv.Unbounded, mv.Unbounded) for x in NAMES)
    objective = 2.0 * a * b * d + 3.0 * c * b * d + a - 1.5 * e * c * a * d + 0.5 * a * e + b - float("nan") * e
    m.set_objective(objective)
    cols = samples(n)
    ev = m.evaluate(solution(cols, sense))
    values = np.asarray(ev.obj_values, dtype=np.float64)
    whole = np.asarray(objective.evaluate(solution(cols)), dtype=np.float64)
    one = np.array([objective.evaluate(solution([col[i:i + 1] for col in cols]))[0] for i in range(n)])
    assert np.isnan(one).any() and np.signbit(one[np.isnan(one)]).any() and (~np.signbit(one[np.isnan(one)])).any()
    assert values.view(np.uint64).tolist() == one.view(np.uint64).tolist()
    assert whole.view(np.uint64).tolist() == one.view(np.uint64).tolist()
    for i in (0, n // 2, n - 1):
        sample_value = m.evaluate_sample(ev.samples[i]).obj_value
        assert np.float64(sample_value).view(np.uint64) == one[i:i + 1].view(np.uint64)[0]
    keys = [total_order_key(v) for v in one]
    best = min(keys) if sense == mv.Sense.Min else max(keys)
    assert ev.best_sample_idx is not None
    assert total_order_key(values[ev.best_sample_idx]) == best
