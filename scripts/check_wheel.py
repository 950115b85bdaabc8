"""Checks the wheels of morvane: their files, their platform tag and the shared
libraries their module loads.

    python scripts/check_wheel.py dist/*.whl    # each wheel, unpacked into a temporary folder
    python scripts/check_wheel.py --installed   # the morvane this interpreter imports

A wheel passes when it holds every file of python/morvane (the stubs and
py.typed among them) and the module built for its Python tag, carries the
platform tag of [tool.morvane.wheel] in pyproject.toml, and `ldd` resolves
every library of its module inside the wheel's morvane.libs/ or to a library
that every manylinux system has. Prints one line per fault and exits 1 on any.
"""

import os
import re
import subprocess
import sys
import tempfile
import tomllib
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PACKAGE = ROOT / "python" / "morvane"
LIBS = "morvane.libs"
# files a wheel must hold even if they went missing from python/morvane
REQUIRED = ["morvane/__init__.py", "morvane/__init__.pyi", "morvane/py.typed", "morvane/_core/__init__.pyi"]
# the libraries manylinux leaves to the system (glibc's, libstdc++, libgcc_s, the loader)
ALLOWED = {
    "linux-vdso.so.1", "ld-linux-x86-64.so.2", "libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2",
    "librt.so.1", "libstdc++.so.6", "libgcc_s.so.1",
}
WHEEL_NAME = re.compile(r"^(?P<name>[^-]+)-(?P<version>[^-]+)-(?P<python>[^-]+)-(?P<abi>[^-]+)-(?P<plat>[^-]+)\.whl$")


def platform_tag() -> str:
    with open(ROOT / "pyproject.toml", "rb") as f:
        return tomllib.load(f)["tool"]["morvane"]["wheel"]["plat"]


def package_files() -> list[str]:
    """Every file of python/morvane as a wheel names it, with REQUIRED."""
    found = {f"morvane/{p.relative_to(PACKAGE).as_posix()}" for p in PACKAGE.rglob("*")
             if p.is_file() and "__pycache__" not in p.parts and p.suffix != ".pyc"}
    return sorted(found | set(REQUIRED))


def module_pattern(python_tag: str) -> re.Pattern[str]:
    """The file name of the module for a tag such as cp313."""
    return re.compile(rf"_core\.cpython-{re.escape(python_tag[2:])}-[^/]*\.so")


def ldd_faults(module: Path, libs: Path) -> list[str]:
    """The libraries ldd resolves for module neither inside libs nor to ALLOWED."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "LD_LIBRARY_PATH")}
    out = subprocess.run(["ldd", str(module)], capture_output=True, text=True, env=env)
    if out.returncode != 0:
        return [f"ldd {module.name} failed: {out.stderr.strip()}"]
    faults = []
    for line in out.stdout.splitlines():
        line = line.strip()
        name, arrow, place = line.partition(" => ")
        if not arrow:  # the vDSO and the loader: "name (0x...)"
            name = place = line.split(" (")[0]
        place = place.split(" (")[0]
        if place == "not found":
            faults.append(f"{module.name}: {name} not found")
        elif Path(place).resolve().parent == libs.resolve():
            continue
        elif os.path.basename(name) not in ALLOWED:
            faults.append(f"{module.name}: {name} resolves outside {LIBS}/ ({place})")
    return faults


def installed_faults(package: Path) -> list[str]:
    """The faults of an installed (or unpacked) package folder: missing files and ldd."""
    site = package.parent
    faults = [f"{name} missing" for name in package_files() if not (site / name).is_file()]
    modules = sorted(package.glob("_core.*.so"))
    if len(modules) != 1:
        return faults + [f"expected one module in {package}, found {[m.name for m in modules]}"]
    return faults + ldd_faults(modules[0], site / LIBS)


def wheel_faults(wheel: Path) -> list[str]:
    """The faults of a wheel file: its name and tag, its files and, unpacked, ldd."""
    m = WHEEL_NAME.match(wheel.name)
    if not m:
        return [f"{wheel.name}: not a wheel name"]
    faults = []
    if m["plat"] != platform_tag():
        faults.append(f"{wheel.name}: platform tag {m['plat']}, not {platform_tag()}")
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
        faults += [f"{wheel.name}: {name} missing" for name in package_files() if name not in names]
        if not any(module_pattern(m["python"]).fullmatch(n.removeprefix("morvane/")) for n in names):
            faults.append(f"{wheel.name}: no module for {m['python']}")
        with tempfile.TemporaryDirectory() as tmp:
            z.extractall(tmp)
            for n in z.infolist():  # zipfile drops the modes: the libraries must be loadable
                mode = n.external_attr >> 16
                if mode:
                    os.chmod(Path(tmp, n.filename), mode & 0o7777)
            modules = sorted(Path(tmp, "morvane").glob("_core.*.so"))
            for module in modules:
                faults += [f"{wheel.name}: {f}" for f in ldd_faults(module, Path(tmp, LIBS))]
    return faults


def main(argv: list[str]) -> int:
    if argv == ["--installed"]:
        import morvane
        package = Path(morvane.__file__).resolve().parent
        if package.is_relative_to(ROOT):
            faults = [f"morvane is imported from the checkout ({package}), not from an installed wheel"]
        else:
            faults = installed_faults(package)
        what = str(package)
    elif argv and not any(a.startswith("-") for a in argv):
        faults = [f for a in argv for f in wheel_faults(Path(a))]
        what = ", ".join(Path(a).name for a in argv)
    else:
        print(__doc__, file=sys.stderr)
        return 2
    for f in faults:
        print(f"check_wheel: {f}", file=sys.stderr)
    if faults:
        return 1
    print(f"check_wheel: {what}: files, tag and libraries as required")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
