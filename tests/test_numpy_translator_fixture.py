"""NumpyTranslator.to_zeltik gives the recorded solutions and errors."""

import json

import pytest

from numpy_translator_cases import FIXTURE, cases, edge_cases, run_case, run_translate_case, translate_cases

RECORDED = json.loads(FIXTURE.read_text())


@pytest.mark.parametrize("name,kind,dtype,n_rows,n_vars,refuse", list(cases()), ids=lambda v: str(v))
@pytest.mark.parametrize("order", ["C", "F"])
def test_to_zeltik_matches_fixture(name, kind, dtype, n_rows, n_vars, refuse, order):
    assert run_case(kind, dtype, n_rows, n_vars, refuse, order) == RECORDED[name]


@pytest.mark.parametrize("name,call", list(edge_cases()), ids=lambda v: v if isinstance(v, str) else "")
def test_edge_cases_match_fixture(name, call):
    assert call() == RECORDED[name]


@pytest.mark.parametrize("name,kind,order,short,refused,n_rows", list(translate_cases()), ids=lambda v: str(v))
def test_translate_checks_fail_in_row_order(name, kind, order, short, refused, n_rows):
    # the first row with a missing count, index or energy, or a refused value, decides the error
    assert run_translate_case(kind, order, short, refused, n_rows) == RECORDED[name]
