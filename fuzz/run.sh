#!/usr/bin/env bash
# Fuzzes the tracker's report path: run.sh BUILD_DIR [SECONDS] [libFuzzer options...]
# BUILD_DIR is a clang build configured with -DOXEL_FUZZ=ON. Every committed
# seed is replayed first; then the fuzzer runs for SECONDS (default 60) from
# the seeds and from what earlier runs in BUILD_DIR found. A crash, a
# sanitizer report or a broken check stops it with the failing input saved
# under BUILD_DIR/fuzz-artifacts/.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -lt 1 ] || [ "$1" = "-h" ] || [ "$1" = "--help" ]; then
    sed -n '2,7s/^# \{0,1\}//p' "$0"
    exit $(( $# < 1 ? 2 : 0 ))
fi
build=$(cd "$1" && pwd)
seconds=${2:-60}
shift $(( $# >= 2 ? 2 : 1 ))
case $seconds in
    ''|*[!0-9]*) echo "run.sh: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;;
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
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# libFuzzer's own failure status is 77, which test runners read as a skip.
common=(-error_exitcode=1 -timeout=60 -artifact_prefix="$artifacts/")
failed() {
    tail -n 40 "$log"
    echo "== fuzz: FAILED $1; the failing input is in $artifacts/" >&2
    exit 1
}

echo "== fuzz: replaying the $(ls "$here/corpus" | wc -l) seeds"
"$fuzzer" "${common[@]}" -runs=0 "$here/corpus" >"$log" 2>&1 || failed "on a seed"

echo "== fuzz: $seconds s from the seeds and $(ls "$corpus" | wc -l) earlier finds (log: $log)"
"$fuzzer" "${common[@]}" -max_total_time="$seconds" -max_len=1024 -print_final_stats=1 \
    "$@" "$corpus" "$here/corpus" >"$log" 2>&1 || failed "while fuzzing"
executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
# With -fork the parent prints no final stats, only "#N: cov: ..." lines.
[ -n "$executions" ] || executions=$(grep -oE '^#[0-9]+:' "$log" | tail -n 1 | tr -d '#:')
rate=$(( ${executions:-0} / (seconds > 0 ? seconds : 1) ))
coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1)
echo "== fuzz: passed: $executions executions in $seconds s ($rate/s), $coverage, corpus $(ls "$corpus" | wc -l) inputs"
