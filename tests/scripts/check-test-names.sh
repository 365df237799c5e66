#!/usr/bin/env bash
# check-test-names.sh BUILD-DIR TESTING.md — every CTest test of the build
# folder is named in TESTING.md (in backticks, as `name`), so that the
# document's lists of tests and what they cover grow with the tests.
set -euo pipefail
build=${1:?usage: check-test-names.sh BUILD-DIR TESTING.md}
doc=${2:?usage: check-test-names.sh BUILD-DIR TESTING.md}
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/checks.sh"

# The tests as CTest reads them, from the CTestTestfile.cmake of the build
# folder and of the folders it names: asking ctest itself (-N) would
# overwrite the build folder's Testing/Temporary/LastTest.log, from which
# the test script reads the skips of the run this check is part of.
names=()
tests_of() {
    local file=$1/CTestTestfile.cmake line
    [[ -f $file ]] || return 0
    while IFS= read -r line; do
        if [[ $line =~ ^add_test\(\[=\[(.+)\]=\] || $line =~ ^add_test\(([^ \[]+)\  ]]; then
            names+=("${BASH_REMATCH[1]}")
        elif [[ $line =~ ^subdirs\(\"(.+)\"\)$ ]]; then
            local sub=${BASH_REMATCH[1]}
            [[ $sub == /* ]] || sub=$1/$sub
            tests_of "$sub"
        fi
    done <"$file"
}
tests_of "$build"
((${#names[@]})) || die "no test in $build (no CTestTestfile.cmake, or one without add_test)"
for name in "${names[@]}"; do
    grep -q -F -- "\`$name\`" "$doc" || fail "$name is a test of this build, but $(basename "$doc") does not name it"
done
((failures == 0)) || { echo "$failures test(s) not named"; exit 1; }
echo "all ${#names[@]} tests of $build are named in $(basename "$doc")"
