#!/usr/bin/env bash
# check-test-names.sh BUILD-DIR TESTING.md — every CTest test of the build
# folder is named in TESTING.md (in backticks, as `name`), so that the
# document's lists of tests and what they cover grow with the tests.
set -euo pipefail
build=${1:?usage: check-test-names.sh BUILD-DIR TESTING.md}
doc=${2:?usage: check-test-names.sh BUILD-DIR TESTING.md}
. "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"

[[ -d $build ]] || die "no build folder $build"
abs_build=$(cd "$build" && pwd)

# The tests as ctest lists them (ctest -N --show-only=json-v1). Asked from
# a folder of its own whose one CTestTestfile.cmake names the build folder,
# so that this listing, made while that folder's own test run goes on,
# writes its Testing/Temporary/LastTest.log there and not over the run's.
listing=$(mktemp -d)
trap 'rm -rf "$listing"' EXIT
# A bracket argument takes the path as it is, whatever it holds.
printf 'subdirs([==[%s]==])\n' "$abs_build" >"$listing/CTestTestfile.cmake"
listed=$(cd "$listing" && ctest -N --show-only=json-v1 |
    python3 -c 'import json, sys; print(*(t["name"] for t in json.load(sys.stdin)["tests"]), sep="\n")') ||
    die "ctest could not list the tests of $build"
names=()
[[ -z $listed ]] || mapfile -t names <<<"$listed"
((${#names[@]})) || die "no test in $build (no CTestTestfile.cmake, or one without add_test)"
for name in "${names[@]}"; do
    grep -q -F -- "\`$name\`" "$doc" || fail "$name is a test of this build, but $(basename "$doc") does not name it"
done
((failures == 0)) || { echo "$failures test(s) not named"; exit 1; }
echo "all ${#names[@]} tests of $build are named in $(basename "$doc")"
