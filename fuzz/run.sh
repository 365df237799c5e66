#!/usr/bin/env bash
# Fuzzes the tracker's report path:
#   run.sh BUILD_DIR [SECONDS] [--workers[=N]] [libFuzzer options...]
# BUILD_DIR is a clang build configured with -DOXEL_FUZZ=ON. Every committed
# seed is replayed first; then the fuzzer runs for SECONDS (default 60) from
# the seeds and from what earlier runs found, all kept in one corpus,
# BUILD_DIR/fuzz-corpus/. --workers fuzzes in N processes side by side (one
# per core without =N). A crash, a sanitizer report, a leak or a broken check
# stops the whole run with the failing input saved under
# BUILD_DIR/fuzz-artifacts/. The run ends with the runs it made, the coverage
# reached and what it found.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../scripts/lib/usage.sh"
(($#)) || { print_usage "$0"; exit 2; }
case $1 in
    -*) help_or_unknown "$1" ;;
esac
build=$(cd "$1" && pwd)
shift
seconds=60
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
    seconds=$1
    shift
fi
case $seconds in
    ''|*[!0-9]*) echo "run.sh: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac

# libFuzzer's own ways to parallelise count for --workers: -jobs gives each
# worker a log and a count of its own, -fork one corpus and one count.
workers=1
options=()
for arg in "$@"; do
    case $arg in
        --workers) workers=$(nproc) ;;
        --workers=*|-jobs=*|-workers=*|-fork=*) workers=${arg#*=} ;;
        *) options+=("$arg") ;;
    esac
done
case $workers in
    ''|*[!0-9]*|0) echo "run.sh: the number of workers must be a whole number above 0, not '$workers'" >&2; exit 2 ;;
esac

fuzzer=$build/bin/fuzz_report_path
if [ ! -x "$fuzzer" ]; then
    echo "run.sh: no $fuzzer; configure $build with clang and -DOXEL_FUZZ=ON first" >&2
    exit 2
fi

corpus=$build/fuzz-corpus
artifacts=$build/fuzz-artifacts
mkdir -p "$corpus" "$artifacts"
log=$build/fuzz-last-run.log
started=$build/fuzz-last-run.started
touch "$started"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# libFuzzer's own failure status is 77, which test runners read as a skip.
common=(-error_exitcode=1 -timeout=60 -artifact_prefix="$artifacts/")

# Runs, coverage and corpus from the log. In-process the last status line
# ("#N<tab>NEW cov: ..."), with the final count of runs; under -fork the
# parent's lines ("#N: cov: ... corp: N ..."), where N counts every worker's
# runs.
runs=0 cov=0 ft=0
read_log() {
    local last
    last=$(grep -E '^#[0-9]+[:[:space:]].*cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1 || true)
    if [ -n "$last" ]; then
        runs=$(sed -E 's/^#([0-9]+).*/\1/' <<<"$last")
        cov=$(sed -E 's/.*cov: ([0-9]+).*/\1/' <<<"$last")
        ft=$(sed -E 's/.* ft: ([0-9]+).*/\1/' <<<"$last")
    fi
    local done_runs
    done_runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    if [ "$workers" -eq 1 ] && [ -n "$done_runs" ]; then runs=$done_runs; fi
}
finds() {
    find "$artifacts" -type f -newer "$started" -printf '%f\n' | sort
}
corpus_size() {
    find "$corpus" -type f | wc -l
}

failed() {
    # Under -fork the worker's report follows this line, amid its progress
    # lines; in-process the report ends the log.
    if grep -q '^INFO: log from the inner process:' "$log"; then
        sed -n '/^INFO: log from the inner process:/,$p' "$log" |
            grep -vE '^#[0-9]+[[:space:]]|^[[:space:]]+NEW_FUNC|^INFO: ' | head -n 80
    else
        tail -n 40 "$log"
    fi
    read_log
    local found
    found=$(finds | paste -sd ' ')
    echo "== fuzz: FAILED $1 after $runs runs; saved: ${found:-nothing} (in $artifacts/)" >&2
    exit 1
}

echo "== fuzz: replaying the $(ls "$here/corpus" | wc -l) seeds"
"$fuzzer" "${common[@]}" -runs=0 "$here/corpus" >"$log" 2>&1 || failed "on a seed"

before=$(corpus_size)
parallel=()
if [ "$workers" -gt 1 ]; then
    # Every finding stops the run, timeouts and running out of memory too.
    parallel=(-fork="$workers" -ignore_crashes=0 -ignore_timeouts=0 -ignore_ooms=0)
fi
echo "== fuzz: $seconds s in $workers worker(s) from the seeds and $before earlier finds (log: $log)"
begun=$SECONDS
"$fuzzer" "${common[@]}" "${parallel[@]}" -max_total_time="$seconds" -max_len=1024 -print_final_stats=1 \
    "${options[@]}" "$corpus" "$here/corpus" >"$log" 2>&1 || failed "while fuzzing"
read_log
# Options such as -runs may end the run early.
took=$(( SECONDS - begun ))
rate=$(( runs / (took > 0 ? took : 1) ))
after=$(corpus_size)
found=$(finds | paste -sd ' ')
# Options that let the run go on past a finding still fail it here.
[ -z "$found" ] || failed "with findings"
echo "== fuzz: passed: $runs runs in $took s ($rate/s) in $workers worker(s), cov: $cov ft: $ft," \
    "corpus $after inputs ($(( after - before )) new), found nothing"
