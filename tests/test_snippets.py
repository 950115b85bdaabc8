import sys
import traceback
from pathlib import Path

import numpy as np
import pytest

import morvane as mv
from morvane._core.translator import (
    AwsTranslator,
    BqmTranslator,
    CqmTranslator,
    DwaveTranslator,
    IbmTranslator,
    NumpyTranslator,
    QctrlTranslator,
    ZibTranslator,
)

SNIPPETS = Path(__file__).resolve().parents[1] / "src" / "py_bindings" / "snippets"


def model():
    m = mv.Model()
    m.set_objective(1 * m.add_variable("x"))
    return m


# Each snippet's file, the module whose import fails in it, and a call that runs it.
CASES = [
    ("dwave_extract", "numpy", lambda: DwaveTranslator.to_zeltik(object())),
    ("numpy_extract", "numpy", lambda: NumpyTranslator.to_zeltik(np.zeros((1, 1)), np.zeros(1))),
    ("aws_extract", "numpy", lambda: AwsTranslator.to_zeltik({})),
    ("ibm_extract", "numpy", lambda: IbmTranslator.to_zeltik([], None)),
    ("qctrl_extract", "numpy", lambda: QctrlTranslator.to_zeltik({})),
    ("zib_extract", "morvane._core", lambda: ZibTranslator.to_zeltik(object(), env=mv.Environment())),
    ("cqm_to_model", "dimod", lambda: CqmTranslator.to_zeltik(object())),
    ("cqm_from_model", "dimod", lambda: CqmTranslator.from_zeltik(model())),
    ("bqm_to_model", "numpy", lambda: BqmTranslator.to_zeltik(object())),
    ("bqm_from_model", "dimod", lambda: BqmTranslator.from_zeltik(model())),
]


def test_every_snippet_file_is_covered():
    assert sorted(p.stem for p in SNIPPETS.glob("*.py")) == sorted(c[0] for c in CASES)


@pytest.mark.parametrize("snippet, blocked, call", CASES)
def test_snippet_runs_the_text_of_its_file(monkeypatch, snippet, blocked, call):
    # the module code the file compiles to under the name "<string>": same
    # lines, columns, names and nested functions as the code that ran
    expected = compile((SNIPPETS / f"{snippet}.py").read_bytes(), "<string>", "exec", dont_inherit=True)
    monkeypatch.setitem(sys.modules, blocked, None)
    with pytest.raises(ImportError) as info:
        call()
    ran = [f.f_code for f, _ in traceback.walk_tb(info.value.__traceback__) if f.f_code.co_filename == "<string>"]
    assert ran == [expected]
