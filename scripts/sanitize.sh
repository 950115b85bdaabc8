#!/usr/bin/env bash
# Builds the module and the core's C++ tests with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs both suites (and a short API fuzz run).
#
#   scripts/sanitize.sh                 core tests, pytest, 60 s of fuzzing
#   scripts/sanitize.sh --core          core tests only
#   API_FUZZ_SECONDS=300 scripts/sanitize.sh
#   scripts/sanitize.sh -- -x tests/test_model.py   (arguments after -- go to pytest)
#
# Sanitizer reports go to build/sanitize/logs/ (pytest captures stderr); the
# script fails when a suite fails or any report was written.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

core_only=0
pytest_args=()
while [ $# -gt 0 ]; do
    case "$1" in
        --core) core_only=1 ;;
        --) shift; pytest_args=("$@"); break ;;
        *) echo "unknown argument: $1" >&2; exit 2 ;;
    esac
    shift
done

[ -x .venv/bin/pytest ] || scripts/setup.sh --test

root=$(pwd)
build=build/sanitize
logs=$root/$build/logs
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -g -O1"
.venv/bin/cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVANE_CPP_TESTS=ON \
    -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DPython_EXECUTABLE="$root/.venv/bin/python" >/dev/null
targets=(core_tests)
[ "$core_only" -eq 1 ] || targets+=(_core)
.venv/bin/cmake --build "$build" --target "${targets[@]}" >/dev/null

rm -rf "$logs"
mkdir -p "$logs"
# Large allocations must fail as bad_alloc (MemoryError), not abort.
common="allocator_may_return_null=1:handle_abort=1:print_summary=1"
status=0

echo "== core tests (ASan + UBSan)"
ASAN_OPTIONS="$common:detect_leaks=1:log_path=$logs/core-asan" \
UBSAN_OPTIONS="print_stacktrace=1:log_path=$logs/core-ubsan" \
    "$build/core_tests" >"$logs/core_tests.out" 2>&1 || status=1
tail -n 1 "$logs/core_tests.out"

if [ "$core_only" -eq 0 ]; then
    # The interpreter is not instrumented: preload the runtime (and libstdc++,
    # so the runtime finds the real __cxa_throw), and let the system allocator
    # serve Python objects so ASan sees them.
    preload="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
    stage_package "$build" "$build/pkg"
    run_py() {
        local tag=$1
        shift
        PYTHONPATH="$root/$build/pkg" PYTHONMALLOC=malloc LD_PRELOAD="$preload" \
        ASAN_OPTIONS="$common:detect_leaks=0:log_path=$logs/$tag-asan" \
        UBSAN_OPTIONS="print_stacktrace=1:log_path=$logs/$tag-ubsan" \
            .venv/bin/python "$@"
    }
    echo "== pytest (ASan + UBSan)"
    run_py pytest -m pytest -q -p no:cacheprovider tests "${pytest_args[@]}" || status=1
    echo "== API fuzz, ${API_FUZZ_SECONDS:-60} s (ASan + UBSan)"
    run_py fuzz tests/fuzz/api_fuzz.py --seed 1 --seconds "${API_FUZZ_SECONDS:-60}" --quiet || status=1
fi

if compgen -G "$logs/*-asan*" >/dev/null || compgen -G "$logs/*-ubsan*" >/dev/null; then
    echo "sanitizer reports:"
    ls -1 "$logs"/*-asan* "$logs"/*-ubsan* 2>/dev/null
    head -n 40 "$logs"/*-asan* "$logs"/*-ubsan* 2>/dev/null
    status=1
fi
[ "$status" -eq 0 ] && echo "sanitize: clean" || echo "sanitize: FAILED (logs in $build/logs)"
exit "$status"
