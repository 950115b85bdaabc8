import os
import subprocess
import sys
import textwrap

import pytest

import morvane
import morvane._core as core
from morvane._core import errors, transformations, translator, utils

CORE_CLASSES = [
    "Vtype", "Comparator", "Sense", "ValueSource", "ConstraintType", "Environment", "Expression",
    "ExpressionIterator", "Constant", "Linear", "Quadratic", "HigherOrder", "Model", "ModelSpecs",
    "ModelMetadata", "Variable", "Bounds", "Constraint", "ConstraintCollection", "ResultView", "Result",
    "ResultIterator", "SamplesIterator", "SampleIterator", "Samples", "Sample", "Solution", "Timing",
    "Timer", "Unbounded",
]
TRANSLATOR_CLASSES = [
    "Qubo", "QuboTranslator", "BqmTranslator", "CqmTranslator", "DwaveTranslator", "QctrlTranslator",
    "LpTranslator", "IbmTranslator", "ZibTranslator", "AwsTranslator", "NumpyTranslator",
]
TRANSFORMATION_CLASSES = [
    "AnalysisPass", "TransformationPass", "Pipeline", "MetaAnalysisPass", "AnalysisCache", "PassManager",
    "ActionType", "MaxBias", "IR", "LogElement", "BinarySpinInfo", "TransformationOutcome", "BasePass",
    "ChangeSensePass", "MaxBiasAnalysis", "BinarySpinPass", "IfElsePass",
]


def test_versions_and_all():
    assert core.__version__ == "1.1.3-rc.1"
    assert core.__morvane_version__ == "1.1.3-rc.1"
    assert core.__zeltik_model_version__ == "0.3.2"
    assert core.__doc__ == ""
    expected = ["__version__", "__zeltik_model_version__", "__morvane_version__", *CORE_CLASSES,
                "translator", "transformations", "errors", "utils"]
    assert core.__all__ == expected
    assert len(core.__all__) == 37
    assert translator.__all__ == TRANSLATOR_CLASSES
    assert transformations.__all__ == TRANSFORMATION_CLASSES


def test_submodules():
    assert sys.modules["morvane._core.translator"] is translator
    assert sys.modules["morvane._core.errors"] is errors
    assert sys.modules["morvane._core.utils"] is utils
    assert sys.modules["morvane.transformations"] is transformations
    assert "morvane._core.transformations" not in sys.modules
    for mod, name in [(translator, "translator"), (transformations, "transformations"), (errors, "errors"),
                      (utils, "utils")]:
        assert mod.__name__ == name
        assert mod.__doc__ is None


def test_classes_in_no_module():
    for mod in (core, translator, transformations, errors, utils):
        assert not hasattr(mod, "ConstraintCollectionIterator")
        assert not hasattr(mod, "IfElseInfo")
    assert not hasattr(core, "quicksum")
    assert not hasattr(core, "ActionType")
    assert transformations.ActionType.__module__ == "morvane._core"


@pytest.mark.parametrize(
    "cls, module",
    [
        (core.Vtype, "morvane._core"),
        (translator.Qubo, "morvane._core.translator"),
        (transformations.PassManager, "morvane._core.transformations"),
        (transformations.Pipeline, "builtins"),
        (transformations.BasePass, "builtins"),
        (transformations.IR, "morvane._core.transformations"),
    ],
)
def test_class_module(cls, module):
    assert cls.__module__ == module
    assert cls.__qualname__ == cls.__name__


@pytest.mark.parametrize(
    "cls, signature",
    [
        (core.Variable, "(name, vtype=None, bounds=None, env=None)"),
        (core.Environment, "()"),
        (core.Bounds, "(lower=..., upper=...)"),
        (core.ModelSpecs, "(sense=None, vtypes=None, constraints=None, max_degree=None, "
                          "max_constraint_degree=None, max_num_variables=None)"),
        (transformations.IfElsePass, "(requires, condition, then, otherwise, name=None)"),
        (core.Vtype, None),
        (core.Solution, None),
    ],
)
def test_text_signatures(cls, signature):
    assert cls.__text_signature__ == signature


def test_docs():
    assert core.Constraint.__doc__.startswith("A symbolic constraint formed by comparing an expression to a constant.")
    assert core.Solution.__doc__.startswith("The solution object that is obtained by running an algorihtm.")
    assert core.Samples.__doc__.startswith(
        "A samples object is simply a set-like object that contains every different sample\nof a solution.")
    for cls in (transformations.AnalysisCache, core.ValueSource, core.ConstraintType, transformations.IR):
        assert cls.__doc__ is None
    # a constructor without a text of its own: the documentation is the signature alone
    assert core.ModelMetadata.__doc__ in (None, "")
    assert core.ModelMetadata.__text_signature__ == "()"


def test_classes_derive_from_object_only():
    assert core.Vtype.__mro__ == (core.Vtype, object)
    assert not issubclass(transformations.TransformationPass, transformations.BasePass)


@pytest.mark.parametrize(
    "base",
    [core.Model, core.Variable, core.ModelSpecs, core.ModelMetadata, core.ConstraintCollection,
     transformations.AnalysisPass, transformations.TransformationPass, transformations.MetaAnalysisPass,
     transformations.BasePass],
)
def test_subclassable(base):
    type("Sub", (base,), {})


@pytest.mark.parametrize("base", [core.Solution, core.Expression, core.Vtype, translator.Qubo])
def test_final(base):
    with pytest.raises(TypeError):
        type("Sub", (base,), {})


@pytest.mark.parametrize("cls", [core.Solution, core.Linear, translator.QuboTranslator])
def test_no_constructor(cls):
    with pytest.raises(TypeError):
        cls()


def test_attributes():
    with pytest.raises(AttributeError):
        core.Vtype.Binary.extra = 1
    core.Timer.extra_attribute = 1
    assert core.Timer.extra_attribute == 1
    del core.Timer.extra_attribute


def test_second_interpreter_refused(tmp_path):
    interp = pytest.importorskip("_xxsubinterpreters")
    out = tmp_path / "result.txt"
    iid = interp.create()
    try:
        interp.run_string(iid, textwrap.dedent(f"""
            try:
                import morvane._core
                r = "imported"
            except ImportError:
                r = "ImportError"
            open({str(out)!r}, "w").write(r)
        """))
    finally:
        interp.destroy(iid)
    assert out.read_text() == "ImportError"


def test_fresh_process_import():
    code = "import morvane._core as c; print(len(c.__all__), len(c.errors.__all__))"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env={**os.environ})
    assert out.stdout.split() == ["37", "29"]
    assert morvane.__version__ == "1.1.3-rc.1"
