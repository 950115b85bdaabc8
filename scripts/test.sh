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

# The sdist and python3's wheel (it reuses the build tree of setup.sh); the newest
# CPython's wheel builds from the sdist beside pytest and the API fuzzer, in a
# process group of its own, and lands in dist/ whole.
scripts/wheel.sh --python3
export MORVANE_WHEEL_DIR=$PWD/dist
setsid -w scripts/wheel.sh --newest >build/wheel-newest.log 2>&1 &
newest_build=$!
tmp=""
cleanup() {
    [ -z "$newest_build" ] || kill -- -"$newest_build" 2>/dev/null || true
    [ -z "$tmp" ] || rm -rf "$tmp"
}
trap cleanup EXIT

.venv/bin/python -m pytest -q tests "$@"

# A short seeded run of the API fuzzer, on full runs only (no pytest arguments).
if [ $# -eq 0 ]; then
    .venv/bin/python tests/fuzz/api_fuzz.py --seed 1 --seconds 30
fi

status=0
wait "$newest_build" || status=$?
newest_build=""
grep -v "^WARNING: Location" build/wheel-newest.log || true
[ "$status" -eq 0 ] || { echo "scripts/wheel.sh --newest failed ($status)" >&2; exit 1; }

# The installed wheel, as a user meets it: a venv outside the checkout holding
# the wheel and the test requirements, run from a folder where neither the
# checkout nor its build trees are on the path.
py=$(scripts/newest_python.sh)
[ -n "$py" ] || py=python3
tag=$("$py" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
wheel=$(ls "$MORVANE_WHEEL_DIR"/morvane-*-"$tag"-"$tag"-*.whl)
root=$PWD
tmp=$(mktemp -d "${TMPDIR:-/tmp}/morvane-wheel.XXXXXX")
echo "== the installed wheel $(basename "$wheel") ($py)"
"$py" -m venv "$tmp/venv"
"$tmp/venv/bin/python" -m pip install -q --no-compile -r requirements-dev.txt "$wheel"
cd "$tmp"
venv/bin/python "$root/scripts/check_wheel.py" --installed
venv/bin/python "$root/examples/quickstart.py" >/dev/null
venv/bin/python -m pytest -q -p no:cacheprovider "$root/tests" "$@"
