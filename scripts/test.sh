#!/usr/bin/env bash
# test.sh [STAGE...]    only these stages (plain asan tsan fuzz windows package), in order
#
# Installs what is needed, builds, and runs every test in stages: the plain
# build (all labels, guests side by side where there are cores for them),
# the sanitizer builds (address+undefined, thread) on the unit and stress
# tests, and a bounded fuzzing run. Every stage runs even after another has
# failed; each prints a header and its time, and the run ends with one line
# totalling every test, exiting non-zero if anything failed or did not run.
# Just before that line it names every case that a passing test skipped,
# then every skipped test with its reason. Under CI (CI=true, as .ci/run has
# it) a guest test that cannot run fails rather than skips: the guest
# runner (tools/guest/run-in-guest) says so itself.
# As root, the package stage installs the Debian package on this machine and
# purges it again; without root it skips.
set -uo pipefail
. "$(dirname "$0")/lib/usage.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root" || exit 1

all_stages=(plain asan tsan fuzz windows package)
stages=("$@")
((${#stages[@]})) || stages=("${all_stages[@]}")
for s in "${stages[@]}"; do
    case $s in
        -*) help_or_unknown "$s" ;;
    esac
done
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
skipped_tests=()  # "stage: test: reason"
skipped_cases=()  # "stage: test: the case's SKIP line"
stage=

# A ctest run's results as scripts/lib/ctest-junit.py reads them from the
# JUnit file the run wrote: the counts, then its skipped tests and cases.
ctest_results() {
    python3 "$root/scripts/lib/ctest-junit.py" "$1"
}

# Whole output of every test in the JUnit file, passed or failed, so that no
# SKIP line is cut off (ctest keeps only the first KiB of a passing test's).
ctest_full_output=(--test-output-size-passed $((1 << 30)) --test-output-size-failed $((1 << 30)))

# Adds the counts of a ctest run, read from its JUnit file, to the totals.
# A run that left no readable file (it could not start, or was cut short)
# or ran no test counts as one failure.
count_ctest_log() {
    local junit=$1 what=$2
    local results kind passed failed skipped
    if ! results=$(ctest_results "$junit"); then
        echo "test.sh: ctest in $what gave no results; counted as a failure"
        total_failed=$((total_failed + 1))
        return 1
    fi
    IFS=$'\t' read -r kind passed failed skipped <<<"${results%%$'\n'*}"
    ((passed + failed + skipped > 0)) || { echo "test.sh: ctest in $what ran no test; counted as a failure"; total_failed=$((total_failed + 1)); return 1; }
    total_passed=$((total_passed + passed))
    total_failed=$((total_failed + failed))
    total_skipped=$((total_skipped + skipped))
    ((failed == 0))
}

# Notes the skips of the ctest run just made in a build folder, whose
# results are in its JUnit file, for the closing lines: the tests that
# skipped with their reasons (the first line of a test's output that says
# SKIP: run-in-guest's, the uhid check's), and the "SKIP   : " cases that
# Qt Test skipped inside the tests that ran.
note_skips() {
    local dir=$1 junit=$2
    local kind name text
    while IFS=$'\t' read -r kind name text; do
        case $kind in
            skipped) skipped_tests+=("$stage: $name: ${text:-its output gives no reason}") ;;
            case) skipped_cases+=("$stage: $name: $text") ;;
        esac
    done < <(ctest_results "$junit" 2>/dev/null)
}

# ctest in the build folder DIR with the arguments given (a test preset,
# or --test-dir DIR and a filter), the run's time limit, jobs and guest
# slots added. A ctest that exits non-zero where its results show no
# failure has failed all the same.
ctest_in() {
    local dir=$1
    shift
    local junit=$work/ctest.xml rc=0 status=0
    rm -f "$junit"
    ctest "$@" --timeout 900 -j "$jobs" --resource-spec-file "$resources" \
        --output-junit "$junit" "${ctest_full_output[@]}" 2>&1 || status=$?
    count_ctest_log "$junit" "$dir" || rc=1
    note_skips "$dir" "$junit"
    if ((status != 0 && rc == 0)); then
        echo "test.sh: ctest in $dir exited $status though no test failed; counted as a failure"
        total_failed=$((total_failed + 1))
        rc=1
    fi
    return $rc
}

build_or_fail() {
    if ! bash scripts/build.sh "$@"; then
        echo "test.sh: the build in $1 failed"
        total_failed=$((total_failed + 1))
        return 1
    fi
}

# The build folders and the tests' filters and sanitizer options are the
# presets' (CMakePresets.json).
stage_plain() {
    build_or_fail build && ctest_in build --preset default
}

stage_asan() {
    build_or_fail build-asan --preset asan && ctest_in build-asan --preset asan
}

stage_tsan() {
    build_or_fail build-tsan --preset tsan && ctest_in build-tsan --preset tsan
}

# The fuzzer: a clang build of its own holding only what the fuzz target
# needs, then a bounded run from the committed seeds; it counts as one test.
stage_fuzz() {
    if cmake --preset fuzz >/dev/null && cmake --build --preset fuzz --parallel "$jobs" &&
        bash fuzz/run.sh build-fuzz 60; then
        total_passed=$((total_passed + 1))
    else
        total_failed=$((total_failed + 1))
        return 1
    fi
}

# The 64-bit Windows plugin, probe and tests, cross-built with mingw-w64 and
# run under wine.
stage_windows() {
    local junit=$work/windows.xml
    OXEL_WINDOWS_JOBS=$jobs OXEL_WINDOWS_JUNIT=$junit bash scripts/build-windows.sh 2>&1
    local rc=$?
    count_ctest_log "$junit" build-windows || return 1
    note_skips build-windows "$junit"
    ((rc == 0)) || { echo "test.sh: build-windows.sh failed after its tests"; total_failed=$((total_failed + 1)); return 1; }
}

# The Debian package, installed on this machine, checked and purged: alone,
# since guest tests see this machine's /usr.
stage_package() {
    build_or_fail build && ctest_in build --test-dir build --output-on-failure -L package
}

for s in "${stages[@]}"; do
    stage=$s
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
if ((${#skipped_cases[@]})); then
    echo "cases skipped inside passing tests (stage: test: case and reason):"
    printf '  %s\n' "${skipped_cases[@]}"
fi
if ((${#skipped_tests[@]})); then
    echo "skipped tests (stage: test: reason):"
    printf '  %s\n' "${skipped_tests[@]}"
fi
echo "tests: $total_passed passed, $total_failed failed, $total_skipped skipped"
((total_failed == 0))
