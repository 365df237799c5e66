#!/usr/bin/env bash
# Configures and builds one build folder through a preset of
# CMakePresets.json (default: "default"), in the folder given:
#   build.sh DIR [--preset NAME] [cmake options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:?usage: build.sh DIR [--preset NAME] [cmake options...]}
shift
preset=default
if [[ ${1:-} == --preset ]]; then
    preset=${2:?build.sh: --preset needs a name}
    shift 2
fi
jobs=${OXEL_JOBS:-$(nproc)}
(cd "$root" && cmake --preset "$preset" -B "$dir" "$@") >/dev/null
cmake --build "$dir" --parallel "$jobs"
