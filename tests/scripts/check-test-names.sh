#!/usr/bin/env bash
# check-test-names.sh BUILD-DIR TESTING.md — every CTest test of the build
# folder is named in TESTING.md (in backticks, as `name`), so that the
# document's lists of tests and what they cover grow with the tests.
set -euo pipefail
build=${1:?usage: check-test-names.sh BUILD-DIR TESTING.md}
doc=${2:?usage: check-test-names.sh BUILD-DIR TESTING.md}
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/checks.sh"

mapfile -t names < <(ctest --test-dir "$build" -N | sed -nE 's/^ *Test +#[0-9]+: //p')
((${#names[@]})) || die "ctest -N lists no test in $build"
for name in "${names[@]}"; do
    grep -q -F -- "\`$name\`" "$doc" || fail "$name is a test of this build, but $(basename "$doc") does not name it"
done
((failures == 0)) || { echo "$failures test(s) not named"; exit 1; }
echo "all ${#names[@]} tests of $build are named in $(basename "$doc")"
