#!/usr/bin/env bash
# Builds the module for Debian's debug interpreter (python3.11-dbg) and runs
# each test module several times in one process, failing when references or
# memory blocks grow per run (see scripts/refleaks.py).
#
#   scripts/refleaks.sh                        every tests/test_*.py
#   scripts/refleaks.sh tests/test_model.py    chosen modules
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

command -v python3.11-dbg >/dev/null || apt_install python3.11-dbg
[ -x .venv/bin/python ] || scripts/setup.sh  # the system libraries

root=$(pwd)
dir=build/refleaks
venv=$dir/venv
if [ ! -x "$venv/bin/python" ]; then
    python3.11-dbg -m venv "$venv"
fi
"$venv/bin/python" -m pip install -q -r requirements-dev.txt

# The debug headers must come first, and as a plain -I: gcc resolves symlinked
# system headers, which would pick the release pyconfig.h next to Python.h.
"$venv/bin/cmake" -S . -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="-I/usr/include/python3.11d -fno-canonical-system-headers" \
    -DPython_EXECUTABLE="$root/$venv/bin/python" >/dev/null
"$venv/bin/cmake" --build "$dir/build" --target _core >/dev/null
if ! nm -D "$dir/build"/_core*.so | grep _Py_RefTotal >/dev/null; then
    echo "refleaks: the module was not built against the debug headers" >&2
    exit 1
fi

stage_package "$dir/build" "$dir/pkg"
PYTHONPATH="$root/$dir/pkg" "$venv/bin/python" scripts/refleaks.py "$@"
