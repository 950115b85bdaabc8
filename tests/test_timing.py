import datetime as dt
import math
import re

import pytest

import morvane as mv

RFC = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z"


def timing():
    return mv.Timer.start().stop()


def test_no_constructors():
    for cls in (mv.Timer, mv.Timing):
        with pytest.raises(TypeError):
            cls()


def test_stop_keeps_the_timer_and_gives_new_timings():
    t = mv.Timer.start()
    a, b = t.stop(), t.stop()
    assert a.start == b.start and a.end <= b.end
    assert a.qpu is None and b.qpu is None
    assert a.start.tzinfo is dt.timezone.utc
    assert abs(a.start - dt.datetime.now(dt.timezone.utc)) < dt.timedelta(minutes=1)
    assert isinstance(a.total, dt.timedelta) and a.total >= dt.timedelta(0)
    assert a.total_seconds >= 0.0
    assert re.fullmatch(rf"Timing\(start={RFC}, end={RFC}, qpu=None\)", repr(a))


@pytest.mark.parametrize("value, stored", [(0.5, 0.5), (-0.0, 0.0), (1, 1.0), (None, None)])
def test_qpu_setter_accepts(value, stored):
    t = timing()
    t.qpu = value
    assert t.qpu == stored


def test_qpu_setter_refusals_and_add_qpu():
    t = timing()
    t.qpu = float("nan")
    assert math.isnan(t.qpu)
    assert t != t  # NaN qpu is unequal to itself
    with pytest.raises(ValueError, match="^QPU time must not be negative.$"):
        t.qpu = -1e-300
    assert math.isnan(t.qpu)
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del t.qpu
    with pytest.raises(TypeError, match="argument 'value'"):
        t.qpu = "x"
    t.qpu = None
    t.add_qpu(0.5)
    t.add_qpu(0.25)
    with pytest.raises(ValueError, match="^QPU time must not be negative.$"):
        t.add_qpu(-0.1)
    assert t.qpu == 0.75
    assert repr(t).endswith(", qpu=0.75)")
    t.qpu = 1.0
    assert repr(t).endswith(", qpu=1)")


def test_equality_without_hash_or_order():
    t = timing()
    assert t == t and not (t != t)
    assert (t == 1) is False and t != 1
    with pytest.raises(TypeError):
        hash(t)
    with pytest.raises(TypeError):
        t < t
    u = timing()
    u.qpu = 2.0
    assert t != u
