#!/usr/bin/env bash
# Builds the package and runs every test: the core's C++ tests, pytest, then
# (without pytest arguments) 30 s of the API fuzzer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

build=build/cpp-tests
.venv/bin/cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVANE_CPP_TESTS=ON \
    -DPython_EXECUTABLE="$(pwd)/.venv/bin/python" >/dev/null
.venv/bin/cmake --build "$build" --target core_tests >/dev/null
"$build/core_tests"

# a short run of every fuzz target (scripts/fuzz.sh 600 for a long one)
scripts/fuzz.sh "${FUZZ_SECONDS:-3}"

.venv/bin/python -m pytest -q tests "$@"

# A short seeded run of the API fuzzer, on full runs only (no pytest arguments).
if [ $# -eq 0 ]; then
    .venv/bin/python tests/fuzz/api_fuzz.py --seed 1 --seconds 30
fi
