#!/usr/bin/env bash
# Builds the package and runs every test: the core's C++ tests (in Release, the
# build type that ships, and in Debug with the standard library's assertions),
# pytest, then (without pytest arguments) 30 s of the API fuzzer; then the
# package is built and pytest run again under the newest CPython 3.12+ found
# (scripts/newest_python.sh), in a venv of its own (.venv-<version>).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test

for type in Release Debug; do
    build=build/cpp-tests/$type
    flags=""
    [ "$type" = Debug ] && flags="-D_GLIBCXX_ASSERTIONS"
    .venv/bin/cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DCMAKE_CXX_FLAGS="$flags" \
        -DMORVANE_PYTHON_MODULE=OFF -DMORVANE_CPP_TESTS=ON >/dev/null
    .venv/bin/cmake --build "$build" --target core_tests >/dev/null
    echo "== core tests ($type)"
    "$build/core_tests"
done

# a short run of every fuzz target (scripts/fuzz.sh 600 for a long one)
scripts/fuzz.sh "${FUZZ_SECONDS:-3}"

.venv/bin/python -m pytest -q tests "$@"

# A short seeded run of the API fuzzer, on full runs only (no pytest arguments).
if [ $# -eq 0 ]; then
    .venv/bin/python tests/fuzz/api_fuzz.py --seed 1 --seconds 30
fi

# The same suite under the newest CPython 3.12+ the machine has.
newest=$(scripts/newest_python.sh)
if [ -z "$newest" ]; then
    echo "== no CPython 3.12 or later found: skipping the second pytest run"
    exit 0
fi
version=$("$newest" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
venv=.venv-$version
echo "== pytest on CPython $version ($newest)"
[ -x "$venv/bin/python" ] || "$newest" -m venv "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip >/dev/null
"$venv/bin/python" -m pip install -q -r requirements-dev.txt
"$venv/bin/python" -m pip install -q --no-build-isolation .
"$venv/bin/python" -m pytest -q tests "$@"
