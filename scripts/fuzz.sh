#!/usr/bin/env bash
# Builds every tests/fuzz/fuzz_*.cpp with libFuzzer (clang, address and
# undefined-behaviour sanitizers) and runs each target for the given number of
# seconds (default 60), starting from its seeds in tests/fuzz/corpus/<name>/.
# Names after the seconds run only those targets (scripts/fuzz.sh 600 model).
# A crash stops the script; its input is left in build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
shift || true
only=("$@")

CXX=${FUZZ_CXX:-}
if [ -z "$CXX" ]; then
    for c in clang++-16 clang++-17 clang++-18 clang++-15 clang++; do
        if command -v "$c" >/dev/null; then CXX=$(command -v "$c"); break; fi
    done
fi
[ -n "$CXX" ] || { echo "fuzz.sh: no clang++ found (scripts/setup.sh --test installs it)" >&2; exit 1; }

CMAKE=cmake
[ -x .venv/bin/cmake ] && CMAKE=.venv/bin/cmake
GEN=()
if [ -x .venv/bin/ninja ] || command -v ninja >/dev/null; then GEN=(-G Ninja); fi
[ -x .venv/bin/ninja ] && export PATH="$PWD/.venv/bin:$PATH"

build=build/fuzz
"$CMAKE" -S tests/fuzz -B "$build" "${GEN[@]}" -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
"$CMAKE" --build "$build" >/dev/null

mkdir -p "$build/artifacts"
status=0
for src in tests/fuzz/fuzz_*.cpp; do
    name=$(basename "$src" .cpp)
    short=${name#fuzz_}
    if [ ${#only[@]} -gt 0 ] && [[ " ${only[*]} " != *" $short "* ]]; then continue; fi
    seeds=tests/fuzz/corpus/$short
    work=$build/work/$short
    mkdir -p "$work" "$seeds"
    echo "fuzz: $name for ${secs}s"
    if ! "$build/$name" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2560 -print_final_stats=0 \
        -artifact_prefix="$build/artifacts/${short}-" "$work" "$seeds" >"$build/$short.log" 2>&1; then
        echo "fuzz: $name failed; see $build/$short.log and $build/artifacts/" >&2
        tail -n 40 "$build/$short.log" >&2
        status=1
    fi
done
exit $status
