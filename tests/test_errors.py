import os
import subprocess
import sys

import pytest

import morvane._core as core
from morvane._core import errors

ORDER = [
    "DecodeError", "DifferentEnvsError", "ModelNotQuadraticError", "ModelNotUnconstrainedError",
    "ModelSenseNotMinimizeError", "ModelVtypeError", "VariableNamesError", "MultipleActiveEnvironmentsError",
    "NoActiveEnvironmentFoundError", "VariableExistsError", "VariableNotExistingError", "VariableOutOfRangeError",
    "VariableCreationError", "VariablesFromDifferentEnvsError", "SolutionTranslationError",
    "SampleIncorrectLengthError", "SampleUnexpectedVariableError", "SampleIncompatibleVtypeError",
    "IllegalConstraintNameError", "TranslationError", "ComputationError", "EvaluationError",
    "DuplicateConstraintNameError", "CompilationError", "StartCannotBeInferredError", "NoConstraintForKeyError",
    "SampleColCreationError", "InternalPanicError",
]

BASES = {
    "ModelNotQuadraticError": "TranslationError",
    "ModelNotUnconstrainedError": "TranslationError",
    "ModelSenseNotMinimizeError": "TranslationError",
    "ModelVtypeError": "TranslationError",
    "VariableNamesError": "TranslationError",
    "SampleIncorrectLengthError": "SolutionTranslationError",
    "SampleUnexpectedVariableError": "SolutionTranslationError",
    "SampleIncompatibleVtypeError": "SolutionTranslationError",
    "CompilationError": RuntimeError,
    "InternalPanicError": RuntimeError,
    "SampleColCreationError": RuntimeError,
    "StartCannotBeInferredError": TypeError,
    "NoConstraintForKeyError": IndexError,
}


def test_names_and_order():
    assert errors.__all__[:28] == ORDER
    assert len(errors.__all__) == 29
    assert "CompressionError" in errors.__all__


@pytest.mark.parametrize("name", ORDER + ["CompressionError"])
def test_class_shape(name):
    cls = getattr(errors, name)
    assert cls.__module__ == "morvane._core.errors"
    assert cls.__name__ == name and cls.__qualname__ == name
    base = BASES.get(name, Exception)
    if isinstance(base, str):
        base = getattr(errors, base)
    assert cls.__bases__ == (base,)


def test_docs():
    assert errors.SolutionTranslationError.__doc__ is None
    assert errors.DecodeError.__doc__ == (
        "Raised when decoding or deserialization of binary data fails.\n\n"
        "This can occur if the encoded data is corrupted, incompatible, or not generated\nby `.encode()`.")
    doc = errors.VariableOutOfRangeError.__doc__.split("\n")
    assert len(doc) == 10
    assert doc[-1] == "    - A raw index or tuple refers to a non-existent variable ID"
    assert errors.EvaluationError.__doc__ == "Raised when an error occured during evaluation of a model."
    assert errors.CompressionError.__doc__ == "Raised when an error occurred during the compression step of encoding."


def test_catching_by_builtin_base():
    with pytest.raises(IndexError):
        raise errors.NoConstraintForKeyError("x")
    with pytest.raises(TypeError):
        raise errors.StartCannotBeInferredError("x")
    assert not issubclass(errors.VariablesFromDifferentEnvsError, errors.DifferentEnvsError)


def test_internal_panic_reaches_python():
    ghost = getattr(core.Vtype, "__Ghost")
    with pytest.raises(errors.InternalPanicError) as info:
        ghost.name
    msg = str(info.value)
    assert msg.startswith("internal panic: you should not be able to interact with __Ghost variables in Python.\n\n")
    assert "\npanicked at " in msg
    assert info.type is errors.InternalPanicError
    # the module keeps working after a panic
    assert core.Vtype.Real.name == "Real"


# A pass whose name fails with ever longer messages under several
# address-space limits: some reports run out of memory part way. Each panic still ends in
# InternalPanicError or MemoryError, and the thread reports later panics.
REPORT_OUT_OF_MEMORY = """
import resource
import morvane as mv
import morvane._core as core
from morvane import errors, transformations as tr

class Named(tr.AnalysisPass):
    size = 0

    @property
    def name(self):
        raise ValueError("v" * self.size)

    def run(self, model, cache):
        return None

def address_space():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()

m = mv.Model("m")
p = Named()
pm = tr.PassManager([p])
outcomes = set()
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
base = address_space()
try:
    for room in (512, 640, 768, 1024):
        resource.setrlimit(resource.RLIMIT_AS, (base + (room << 20), hard))
        for size in range(40, 400, 40):
            p.size = size << 20
            try:
                pm.run(m)
            except (errors.InternalPanicError, MemoryError) as e:
                outcomes.add(type(e).__name__)
finally:
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
p.size = 3
try:
    pm.run(m)
except errors.InternalPanicError as e:
    assert str(e).startswith("internal panic: no 'name' method: "), str(e)[:200]
    assert "vvv" in str(e) and "\\npanicked at " in str(e)
try:
    getattr(core.Vtype, "__Ghost").name
except errors.InternalPanicError as e:
    assert str(e).startswith("internal panic: you should not be able to interact with __Ghost")
print(" ".join(sorted(outcomes)), tr.PassManager([]).run(m).model.name)
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves its own memory")
def test_a_panic_whose_report_runs_out_of_memory_leaves_later_panics_reported():
    out = subprocess.run([sys.executable, "-c", REPORT_OUT_OF_MEMORY], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True, timeout=300)
    assert out.returncode == 0
    words = out.stdout.split()
    assert words[-1] == "m" and set(words[:-1]) <= {"InternalPanicError", "MemoryError"} and words[:-1]
