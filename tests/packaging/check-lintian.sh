#!/usr/bin/env bash
# check-lintian.sh PACKAGE-BUILD-DIR ACCEPTED — runs lintian on the .deb
# that scripts/package.sh made in PACKAGE-BUILD-DIR. Errors fail; so does
# every warning whose tag ACCEPTED does not list, and every listed tag that
# lintian no longer reports (the list, and docs/testing.md with it, would be
# stale).
set -euo pipefail
build=${1:?usage: check-lintian.sh PACKAGE-BUILD-DIR ACCEPTED}
accepted_file=${2:?usage: check-lintian.sh PACKAGE-BUILD-DIR ACCEPTED}
command -v lintian >/dev/null || { echo "SKIP: lintian is not installed (Debian package lintian)"; exit 77; }
shopt -s nullglob
debs=("$build"/*.deb)
((${#debs[@]} == 1)) || { echo "FAIL: want exactly one .deb in $build (from scripts/package.sh), found ${#debs[@]}"; exit 1; }

out=$(mktemp)
trap 'rm -f "$out"' EXIT
# With --fail-on none, lintian's exit status says only whether it ran;
# the tags are read from its report.
failures=0
if ! lintian --fail-on none --display-experimental --display-info --pedantic "${debs[0]}" >"$out" 2>&1; then
    cat "$out"
    echo "FAIL: lintian did not run"
    exit 1
fi
cat "$out"

mapfile -t accepted < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' -e 's/[[:space:]]//g' "$accepted_file")
declare -A is_accepted=() seen=()
for tag in "${accepted[@]}"; do is_accepted[$tag]=1; done

while read -r level _ tag _; do
    case $level in
    E:)
        echo "FAIL: lintian error $tag"
        failures=$((failures + 1))
        ;;
    W:)
        seen[$tag]=1
        if [[ -z ${is_accepted[$tag]:-} ]]; then
            echo "FAIL: lintian warning $tag is not among the accepted ones in $accepted_file"
            failures=$((failures + 1))
        fi
        ;;
    esac
done < <(grep -E '^[EW]: ' "$out")
for tag in "${accepted[@]}"; do
    if [[ -z ${seen[$tag]:-} ]]; then
        echo "FAIL: lintian no longer warns $tag: take it out of $accepted_file and docs/testing.md"
        failures=$((failures + 1))
    fi
done
((failures == 0)) || exit 1
echo "lintian: no errors; the warnings are the ${#accepted[@]} accepted ones"
