#!/usr/bin/env bash
# build-windows.sh
#
# Cross-builds the 64-bit Windows plugin, probe and tests with mingw-w64 and
# runs the tests under wine, in build-windows/, configured and tested
# through the mingw presets alone. Installs the Debian packages it needs,
# and makes the Windows Qt and hidapi once per machine
# (scripts/windows-deps.sh: Qt from the shared prebuilt archive when there
# is a valid one, else from Debian's source, which takes about 24 minutes
# on 2 cores the first time; hidapi always from Debian's source with our
# patches, scripts/hidapi-windows.sh).
#   OXEL_WINDOWS_JOBS  parallel jobs (default: all cores)
#   OXEL_WINDOWS_JUNIT the tests' results, each with its whole output, into
#                      this JUnit file (ctest --output-junit), for test.sh
# See windows-deps.sh for where the dependencies come from and go.
set -euo pipefail
. "$(dirname "$0")/lib/usage.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
case ${1:-} in
    -*) help_or_unknown "$1" ;;
esac
# The mingw preset's own folder.
build=$root/build-windows
(($# == 0)) || usage "takes no arguments; it builds in $build, the mingw preset's folder"
jobs=${OXEL_WINDOWS_JOBS:-$(nproc)}
export OXEL_WINDOWS_JOBS=$jobs

bash "$root/scripts/setup.sh" base windows

OXEL_WINDOWS_PREFIX=$(bash "$root/scripts/windows-deps.sh")
export OXEL_WINDOWS_PREFIX

# A folder configured against another prefix keeps that prefix's package
# folders in its cache and would build against them: configured afresh.
fresh=()
cached=$(sed -n 's/^OXEL_WINDOWS_PREFIX:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
if [[ -f $build/CMakeCache.txt && $cached != "$OXEL_WINDOWS_PREFIX" ]]; then
    echo "build-windows: the prefix has moved from ${cached:-none} to $OXEL_WINDOWS_PREFIX; configuring $build afresh"
    fresh=(--fresh)
fi
(cd "$root" && cmake --preset mingw "${fresh[@]}") >/dev/null
cmake --build "$build" --parallel "$jobs"

# The build's wine prefix, made on the first run; then one wine server for
# the whole run, so that each test does not start its own, stopped however
# the run ends. A server still running would make -p a no-op, so the last
# one must have ended first. Wine's services outlive the program that
# started them and keep its output open: they start here, not in a test.
wine_start() {
    "$build/wine-run" "$@" </dev/null >>"$build/wine-start.log" 2>&1 || { cat "$build/wine-start.log" >&2; exit 1; }
}
: >"$build/wine-start.log"
wine_start cmd /c exit 0
wine_start --server -w
stop_wine() { "$build/wine-run" --server -k 2>/dev/null || true; }
trap stop_wine EXIT
wine_start --server -p
wine_start cmd /c exit 0
junit=()
[[ -z ${OXEL_WINDOWS_JUNIT:-} ]] ||
    junit=(--output-junit "$OXEL_WINDOWS_JUNIT" --test-output-size-passed $((1 << 30)) --test-output-size-failed $((1 << 30)))
(cd "$root" && ctest --preset mingw "${junit[@]}")
# A test program passes with some of its cases skipped; say which and why.
skips=$(grep -h '^SKIP   : ' "$build/Testing/Temporary/LastTest.log" || true)
if [ -n "$skips" ]; then
    echo "build-windows: cases skipped under wine, with their reasons:"
    echo "$skips"
fi
