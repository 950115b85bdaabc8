"""Model.evaluate gives the recorded values, flags, feasibility and best rows."""

import json

import pytest

from evaluate_cases import FIXTURE, build, cases, digest

RECORDED = json.loads(FIXTURE.read_text())


@pytest.mark.parametrize("name,kind,n_samples,seed", list(cases()), ids=lambda v: str(v))
def test_evaluate_matches_fixture(name, kind, n_samples, seed):
    assert digest(*build(kind, n_samples, seed)) == RECORDED[name]
