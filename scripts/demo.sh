#!/usr/bin/env bash
# Installs what is needed, builds, and loads the built plugin the way the host
# does: prints its name and what starting the tracker reports.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh
bash scripts/build.sh build
exec build/bin/plugin-check "$@"
