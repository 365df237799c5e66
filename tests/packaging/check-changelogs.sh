#!/usr/bin/env bash
# check-changelogs.sh VERSION REVISION CHANGELOG.md DEBIAN-CHANGELOG — both
# changelogs begin with this release: CHANGELOG.md's top entry is
# "## [VERSION] - YYYY-MM-DD", and the Debian changelog's top entry is for
# VERSION-REVISION and not dated before the release it packages.
set -euo pipefail
usage="usage: check-changelogs.sh VERSION REVISION CHANGELOG.md DEBIAN-CHANGELOG"
version=${1:?$usage}
revision=${2:?$usage}
upstream=${3:?$usage}
debian=${4:?$usage}

. "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"

top=$(grep -m 1 '^## ' "$upstream" || true)
release_date=""
if [[ $top =~ ^'## ['([^]]+)'] - '([0-9]{4}-[0-9]{2}-[0-9]{2})$ ]]; then
    [[ ${BASH_REMATCH[1]} == "$version" ]] ||
        fail "$upstream begins with version ${BASH_REMATCH[1]}, not the project's $version"
    release_date=${BASH_REMATCH[2]}
    date -u -d "$release_date" +%F >/dev/null 2>&1 || fail "$upstream: '$release_date' is not a date"
else
    fail "$upstream begins with '$top', not '## [VERSION] - YYYY-MM-DD'"
fi

first=$(head -n 1 "$debian")
[[ $first =~ ^oxel-tracker\ \(([^\)]+)\)\  ]] || fail "$debian begins with '$first', not 'oxel-tracker (VERSION) ...'"
[[ ${BASH_REMATCH[1]:-} == "$version-$revision" ]] ||
    fail "$debian begins with version ${BASH_REMATCH[1]:-none}, not $version-$revision"
# The trailer line of the top entry: " -- NAME <ADDRESS>  DATE".
trailer=$(grep -m 1 '^ -- ' "$debian" || true)
debian_date=${trailer##*>  }
debian_day=$(date -u -d "$debian_date" +%F 2>/dev/null) || fail "$debian: the top entry's date '$debian_date' is not a date"
if [[ -n $release_date && -n ${debian_day:-} && $debian_day < $release_date ]]; then
    fail "$debian's top entry ($debian_day) is dated before the release it packages ($release_date)"
fi

if ((failures)); then
    exit 1
fi
echo "changelogs: $upstream begins with $version ($release_date), $debian with $version-$revision ($debian_day)"
