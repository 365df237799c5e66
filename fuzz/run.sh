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

echo "== fuzz: replaying the seeds"
"$fuzzer" -runs=0 "$here/corpus" 2>&1 | tail -n 2

echo "== fuzz: $seconds s from $(ls "$here/corpus" | wc -l) seeds and $(ls "$corpus" | wc -l) earlier finds (log: $log)"
status=0
"$fuzzer" -max_total_time="$seconds" -max_len=1024 -timeout=60 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$@" "$corpus" "$here/corpus" >"$log" 2>&1 || status=$?
if [ $status -ne 0 ]; then
    tail -n 40 "$log"
    echo "== fuzz: FAILED (exit $status); the failing input is in $artifacts/" >&2
    exit $status
fi
executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1)
echo "== fuzz: passed: $executions executions in $seconds s ($rate/s), $coverage, corpus $(ls "$corpus" | wc -l) inputs"
