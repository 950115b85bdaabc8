"""The import paths users type, and the stubs: present beside the package, true to
the runtime (stubtest) and precise enough for `mypy --strict` and basedpyright's
strict mode on real code."""

import importlib
import os
import runpy
import subprocess
import sys
from pathlib import Path

import pytest

import morvane
import morvane._core

from typed_roads import roads

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = Path(morvane.__file__).parent
SUBMODULES = ["translator", "transformations", "errors", "utils"]


def run(*args, cwd=ROOT):
    return subprocess.run([sys.executable, *args], cwd=cwd, capture_output=True, text=True, timeout=600)


@pytest.mark.parametrize("name", SUBMODULES)
def test_submodule_paths_are_the_core_modules(name):
    module = importlib.import_module(f"morvane.{name}")
    assert module is getattr(morvane._core, name) is getattr(morvane, name)
    assert sys.modules[f"morvane.{name}"] is module


def test_core_module_keys_unchanged():
    core_keys = sorted(k for k in sys.modules if k.startswith("morvane._core"))
    assert core_keys == ["morvane._core", "morvane._core.errors", "morvane._core.translator", "morvane._core.utils"]


def test_from_imports_in_a_fresh_interpreter():
    code = (
        "from morvane.translator import LpTranslator\n"
        "from morvane.errors import DecodeError\n"
        "from morvane.utils import quicksum\n"
        "from morvane.transformations import BinarySpinPass\n"
        "import morvane._core as c\n"
        "assert LpTranslator is c.translator.LpTranslator and DecodeError is c.errors.DecodeError\n"
        "assert quicksum is c.utils.quicksum and BinarySpinPass is c.transformations.BinarySpinPass\n"
    )
    result = run("-c", code)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("name", SUBMODULES)
def test_submodule_sources_name_the_same_objects(name):
    # the .py beside each submodule's stub is never imported (the registered
    # module wins); run on its own it gives the same names and objects
    module = getattr(morvane, name)
    namespace = runpy.run_path(str(PACKAGE / f"{name}.py"))
    assert namespace["__all__"] == list(module.__all__)
    assert [n for n in module.__all__ if namespace[n] is not getattr(module, n)] == []


def test_stubs_and_marker_beside_the_package():
    expected = ["py.typed", "__init__.pyi", "_core/__init__.pyi"]
    expected += [f"{name}.pyi" for name in SUBMODULES] + [f"{name}.py" for name in SUBMODULES]
    expected += [f"_core/{name}.pyi" for name in SUBMODULES if name != "transformations"]
    assert [p for p in expected if not (PACKAGE / p).is_file()] == []


def test_stubtest_passes():
    result = run("-m", "mypy.stubtest", "morvane")
    assert result.returncode == 0, result.stdout + result.stderr


EXAMPLES = sorted(str(p.relative_to(ROOT)) for p in (ROOT / "examples").glob("*.py"))


# the installed stubs themselves, then their use; misuses in tests/typed_roads.py
# carry `# type: ignore[code]`, and an ignore no longer needed fails
# (warn_unused_ignores)
@pytest.mark.parametrize("targets", [["-p", "morvane"], [*EXAMPLES, "tests/typed_roads.py"]], ids=["stubs", "use"])
def test_mypy_strict(targets):
    cache = ROOT / "build" / f"mypy-cache-{sys.version_info[0]}.{sys.version_info[1]}"
    result = run("-m", "mypy", "--config-file", "pyproject.toml", "--cache-dir", str(cache), *targets)
    assert result.returncode == 0, result.stdout + result.stderr


PYRIGHT_TARGETS = [*EXAMPLES, "tests/typed_roads.py"]


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="a static check; node under the sanitizer's preload")
def test_basedpyright_strict():
    # strict mode from [tool.basedpyright]; --warnings fails on warnings too
    result = run("-m", "basedpyright", "--pythonpath", sys.executable, "--warnings", *PYRIGHT_TARGETS)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "0 errors, 0 warnings" in result.stdout


def test_typed_roads_run(tmp_path):
    roads(tmp_path)
