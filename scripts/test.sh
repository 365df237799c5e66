#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test in stages: the plain
# build (all labels, guests side by side where there are cores for them),
# the sanitizer builds (address+undefined, thread) on the unit and stress
# tests, and a bounded fuzzing run. Every stage runs even after another has
# failed; each prints a header and its time, and the run ends with one line
# totalling every test, exiting non-zero if anything failed or did not run.
#
#   test.sh [STAGE...]    only these stages (plain asan tsan fuzz package), in order
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

all_stages=(plain asan tsan fuzz package)
stages=("$@")
((${#stages[@]})) || stages=("${all_stages[@]}")
for s in "${stages[@]}"; do
    [[ " ${all_stages[*]} " == *" $s "* ]] || { echo "test.sh: unknown stage '$s' (stages: ${all_stages[*]})" >&2; exit 2; }
done

if ! bash scripts/setup.sh; then
    echo "tests: 0 passed, 1 failed, 0 skipped"
    exit 1
fi

jobs=$(nproc)
# Each guest takes two vCPUs: one guest per two cores, and at least one.
guest_slots=$((jobs / 2 > 0 ? jobs / 2 : 1))
work=$(mktemp -d "${TMPDIR:-/tmp}/oxel-tests.XXXXXX")
trap 'rm -rf "$work"' EXIT
resources=$work/resources.json
printf '{"version":{"major":1,"minor":0},"local":[{"guest":[{"id":"0","slots":%d}]}]}\n' "$guest_slots" >"$resources"

# Qt wants a private runtime folder; without one every test prints a warning.
if [[ -z ${XDG_RUNTIME_DIR:-} ]]; then
    export XDG_RUNTIME_DIR=$work/runtime
    mkdir -m 700 "$XDG_RUNTIME_DIR"
fi

total_passed=0
total_failed=0
total_skipped=0
summary=()

# Adds the counts of a ctest run, read from its output, to the totals. A run
# that ends without ctest's summary line (it could not start, or found no
# tests) counts as one failure.
count_ctest_log() {
    local log=$1 what=$2
    local line total failed skipped
    line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+$' "$log" | tail -n 1)
    if [[ -z $line ]]; then
        echo "test.sh: ctest in $what gave no summary; counted as a failure"
        total_failed=$((total_failed + 1))
        return 1
    fi
    total=${line##* }
    failed=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
    skipped=$(grep -c '(Skipped)$' "$log" || true)
    ((total > 0)) || { echo "test.sh: ctest in $what ran no test; counted as a failure"; total_failed=$((total_failed + 1)); return 1; }
    total_passed=$((total_passed + total - failed - skipped))
    total_failed=$((total_failed + failed))
    total_skipped=$((total_skipped + skipped))
    ((failed == 0))
}

ctest_in() {
    local dir=$1
    shift
    local log=$work/ctest.log
    ctest --test-dir "$dir" --output-on-failure --timeout 900 -j "$jobs" \
        --resource-spec-file "$resources" "$@" 2>&1 | tee "$log"
    count_ctest_log "$log" "$dir"
}

build_or_fail() {
    if ! bash scripts/build.sh "$@"; then
        echo "test.sh: the build in $1 failed"
        total_failed=$((total_failed + 1))
        return 1
    fi
}

stage_plain() {
    build_or_fail build && ctest_in build -LE package
}

stage_asan() {
    build_or_fail build-asan -DOXEL_SANITIZE=address &&
        ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
            ctest_in build-asan -L 'unit|stress'
}

stage_tsan() {
    build_or_fail build-tsan -DOXEL_SANITIZE=thread &&
        TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
            ctest_in build-tsan -L 'unit|stress'
}

# The fuzzer: a clang build of its own holding only what the fuzz target
# needs, then a bounded run from the committed seeds; it counts as one test.
stage_fuzz() {
    if cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOXEL_WARNINGS_AS_ERRORS=ON \
            -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DOXEL_FUZZ=ON -DOXEL_BUILD_TESTS=OFF >/dev/null &&
        cmake --build build-fuzz --target fuzz_report_path --parallel "$jobs" &&
        bash fuzz/run.sh build-fuzz 60; then
        total_passed=$((total_passed + 1))
    else
        total_failed=$((total_failed + 1))
        return 1
    fi
}

# The Debian package, installed on this machine, checked and purged: alone,
# since guest tests see this machine's /usr.
stage_package() {
    build_or_fail build && ctest_in build -L package
}

for s in "${stages[@]}"; do
    echo
    echo "==== stage $s"
    started=$SECONDS
    if "stage_$s"; then result=passed; else result=FAILED; fi
    took=$((SECONDS - started))
    line=$(printf '%-8s %-7s %4d s' "$s" "$result" "$took")
    echo "==== stage $line"
    summary+=("$line")
done

echo
echo "==== stages"
printf '  %s\n' "${summary[@]}"
echo "tests: $total_passed passed, $total_failed failed, $total_skipped skipped"
((total_failed == 0))
