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
    try:
        import _interpreters as interp  # 3.13 and later
    except ImportError:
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


# Every class: where it is found, its __module__, whether Python may derive
# from it, and the text signature of its constructor.
CLASS_TABLE = [
    ("core", "Vtype", "morvane._core", False, None),
    ("core", "Comparator", "morvane._core", False, None),
    ("core", "Sense", "morvane._core", False, None),
    ("core", "ValueSource", "morvane._core", False, None),
    ("core", "ConstraintType", "morvane._core", False, None),
    ("core", "Environment", "morvane._core", False, "()"),
    ("core", "Expression", "morvane._core", False, "(env=None)"),
    ("core", "ExpressionIterator", "morvane._core", False, None),
    ("core", "Constant", "morvane._core", False, None),
    ("core", "Linear", "morvane._core", False, None),
    ("core", "Quadratic", "morvane._core", False, None),
    ("core", "HigherOrder", "morvane._core", False, None),
    ("core", "Model", "morvane._core", True, "(name=None, sense=None, env=None)"),
    ("core", "ModelSpecs", "morvane._core", True,
     "(sense=None, vtypes=None, constraints=None, max_degree=None, max_constraint_degree=None, "
     "max_num_variables=None)"),
    ("core", "ModelMetadata", "morvane._core", True, "()"),
    ("core", "Variable", "morvane._core", True, "(name, vtype=None, bounds=None, env=None)"),
    ("core", "Bounds", "morvane._core", False, "(lower=..., upper=...)"),
    ("core", "Constraint", "morvane._core", False, "(lhs, rhs, comparator, name=None)"),
    ("core", "ConstraintCollection", "morvane._core", True, "()"),
    ("core", "ResultView", "morvane._core", False, None),
    ("core", "Result", "morvane._core", False, None),
    ("core", "ResultIterator", "morvane._core", False, None),
    ("core", "SamplesIterator", "morvane._core", False, None),
    ("core", "SampleIterator", "morvane._core", False, None),
    ("core", "Samples", "morvane._core", False, None),
    ("core", "Sample", "morvane._core", False, "(assignments, vars)"),
    ("core", "Solution", "morvane._core", False, None),
    ("core", "Timing", "morvane._core", False, None),
    ("core", "Timer", "morvane._core", False, None),
    ("core", "Unbounded", "morvane._core", False, "()"),
    ("translator", "Qubo", "morvane._core.translator", False, None),
    ("translator", "QuboTranslator", "morvane._core.translator", False, None),
    ("translator", "BqmTranslator", "morvane._core.translator", False, None),
    ("translator", "CqmTranslator", "morvane._core.translator", False, None),
    ("translator", "DwaveTranslator", "morvane._core.translator", False, None),
    ("translator", "QctrlTranslator", "morvane._core.translator", False, None),
    ("translator", "LpTranslator", "morvane._core.translator", False, None),
    ("translator", "IbmTranslator", "morvane._core.translator", False, None),
    ("translator", "ZibTranslator", "morvane._core.translator", False, None),
    ("translator", "AwsTranslator", "morvane._core.translator", False, None),
    ("translator", "NumpyTranslator", "morvane._core.translator", False, None),
    ("transformations", "AnalysisPass", "builtins", True, "(*args, **kwargs)"),
    ("transformations", "TransformationPass", "builtins", True, "(*args, **kwargs)"),
    ("transformations", "Pipeline", "builtins", False, "(passes, name=None)"),
    ("transformations", "MetaAnalysisPass", "builtins", True, "(*args, **kwargs)"),
    ("transformations", "AnalysisCache", "builtins", False, None),
    ("transformations", "PassManager", "morvane._core.transformations", False, "(passes=None)"),
    ("transformations", "ActionType", "morvane._core", False, None),
    ("transformations", "MaxBias", "morvane._core.transformations", False, None),
    ("transformations", "IR", "morvane._core.transformations", False, None),
    ("transformations", "LogElement", "morvane._core.transformations", False, None),
    ("transformations", "BinarySpinInfo", "morvane._core.transformations", False, None),
    ("transformations", "TransformationOutcome", "builtins", False, "(model, action, analysis=None)"),
    ("transformations", "BasePass", "builtins", True, None),
    ("transformations", "ChangeSensePass", "builtins", False, "(sense)"),
    ("transformations", "MaxBiasAnalysis", "builtins", False, "()"),
    ("transformations", "BinarySpinPass", "builtins", False, "(vtype, prefix)"),
    ("transformations", "IfElsePass", "builtins", False, "(requires, condition, then, otherwise, name=None)"),
]

TPFLAGS_MAPPING = 1 << 6
TPFLAGS_SEQUENCE = 1 << 5
TPFLAGS_IMMUTABLETYPE = 1 << 8
TPFLAGS_BASETYPE = 1 << 10
TPFLAGS_HAVE_GC = 1 << 14


@pytest.mark.parametrize("where, name, module, subclassable, signature", CLASS_TABLE,
                         ids=[row[1] for row in CLASS_TABLE])
def test_class_table(where, name, module, subclassable, signature):
    cls = getattr({"core": core, "translator": translator, "transformations": transformations}[where], name)
    assert (cls.__module__, cls.__name__, cls.__qualname__) == (module, name, name)
    assert cls.__mro__ == (cls, object)
    assert cls.__text_signature__ == signature
    assert bool(cls.__flags__ & TPFLAGS_BASETYPE) == subclassable
    for flag in (TPFLAGS_MAPPING, TPFLAGS_SEQUENCE, TPFLAGS_IMMUTABLETYPE, TPFLAGS_HAVE_GC):
        assert not cls.__flags__ & flag
    assert cls.__dictoffset__ == 0 and cls.__weakrefoffset__ == 0


def test_class_in_no_module():
    cls = type(core.ConstraintCollection().items())
    assert (cls.__module__, cls.__name__) == ("morvane._core", "ConstraintCollectionIterator")
    assert cls.__doc__.startswith("Iterate over the name, constraint tuples of a constraint collection.")
    assert cls.__text_signature__ is None
