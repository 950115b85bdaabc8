#!/usr/bin/env bash
# Builds the package and runs every test: the core's C++ tests (in Release, the
# build type that ships, and in Debug with the standard library's assertions),
# the wheels and the sdist (scripts/wheel.sh), pytest, then (without pytest
# arguments) 30 s of the API fuzzer; then the repaired wheel of the newest
# CPython 3.12+ found (scripts/newest_python.sh; else python3's) is installed into
# a fresh venv outside the checkout, where the example, the check of the installed
# module's libraries (scripts/check_wheel.py --installed) and pytest run again.
# Both pytest runs get the wheels' folder as MORVANE_WHEEL_DIR.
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

# the wheels and the sdist; python3's wheel reuses the build tree of setup.sh
scripts/wheel.sh
export MORVANE_WHEEL_DIR=$PWD/dist

.venv/bin/python -m pytest -q tests "$@"

# A short seeded run of the API fuzzer, on full runs only (no pytest arguments).
if [ $# -eq 0 ]; then
    .venv/bin/python tests/fuzz/api_fuzz.py --seed 1 --seconds 30
fi

# The installed wheel, as a user meets it: a venv outside the checkout holding
# the wheel and the test requirements, run from a folder where neither the
# checkout nor its build trees are on the path.
py=$(scripts/newest_python.sh)
[ -n "$py" ] || py=python3
tag=$("$py" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
wheel=$(ls "$MORVANE_WHEEL_DIR"/morvane-*-"$tag"-"$tag"-*.whl)
root=$PWD
tmp=$(mktemp -d "${TMPDIR:-/tmp}/morvane-wheel.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
echo "== the installed wheel $(basename "$wheel") ($py)"
"$py" -m venv "$tmp/venv"
"$tmp/venv/bin/python" -m pip install -q --no-compile -r requirements-dev.txt "$wheel"
cd "$tmp"
venv/bin/python "$root/scripts/check_wheel.py" --installed
venv/bin/python "$root/examples/quickstart.py" >/dev/null
venv/bin/python -m pytest -q -p no:cacheprovider "$root/tests" "$@"
