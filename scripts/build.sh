#!/usr/bin/env bash
# build.sh DIR [--preset NAME] [cmake options...]
#
# Configures and builds one build folder, DIR, through a preset of
# CMakePresets.json (default: "default"); the cmake options go to the
# configure step.
#   OXEL_JOBS   parallel jobs (default: all cores)
set -euo pipefail
. "$(dirname "$0")/lib/usage.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
case ${1:-} in
    '') usage "no build folder given" ;;
    -*) help_or_unknown "$1" ;;
esac
dir=$1
shift
preset=default
if [[ ${1:-} == --preset ]]; then
    preset=${2:?build.sh: --preset needs a name}
    shift 2
fi
jobs=${OXEL_JOBS:-$(nproc)}
(cd "$root" && cmake --preset "$preset" -B "$dir" "$@") >/dev/null
cmake --build "$dir" --parallel "$jobs"
