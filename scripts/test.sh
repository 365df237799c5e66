#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the plain build, then
# the sanitizer builds (address+undefined, thread) on the unit and stress
# tests, then a bounded fuzzing run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh

# Totals over every ctest run, for the closing line.
total_run=0
total_skipped=0

ctest_in() {
    local dir=$1
    shift
    echo "== tests in $dir $*"
    local log
    log=$(mktemp)
    ctest --test-dir "$dir" --output-on-failure --timeout 600 "$@" | tee "$log"
    local run skipped
    run=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$log" | tail -n 1)
    skipped=$(grep -c '(Skipped)$' "$log" || true)
    rm -f "$log"
    total_run=$((total_run + ${run:-0}))
    total_skipped=$((total_skipped + skipped))
}

bash scripts/build.sh build
ctest_in build

bash scripts/build.sh build-asan -DOXEL_SANITIZE=address
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest_in build-asan -L 'unit|stress'

bash scripts/build.sh build-tsan -DOXEL_SANITIZE=thread
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" ctest_in build-tsan -L 'unit|stress'

# The fuzzer: a clang build of its own holding only what the fuzz target
# needs, then a bounded run from the committed seeds.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOXEL_WARNINGS_AS_ERRORS=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DOXEL_FUZZ=ON -DOXEL_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz --target fuzz_report_path --parallel "$(nproc)"
bash fuzz/run.sh build-fuzz 60

echo "all tests passed"
# Reached only when every run passed: set -e stops at the first failure.
echo "tests: $((total_run - total_skipped)) passed, 0 failed, $total_skipped skipped"
