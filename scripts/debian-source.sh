#!/usr/bin/env bash
# debian-source.sh SUITE PACKAGE VERSION SHA256 DIR
#
# Fetches and unpacks Debian's source package PACKAGE at exactly VERSION
# (Debian's version, revision included) from SUITE into DIR, and prints the
# unpacked source folder as the only line on stdout. SHA256 is the checksum
# of the package's .dsc: apt checks every file against the .dsc, and the
# .dsc is checked here against the checksum the caller pins, so what is
# built is the same on every machine however the archive changes.
# VERSION may instead be UPSTREAM-* (say 6.8.2+dfsg-*), the newest revision
# of that upstream version in SUITE, and SHA256 "-", no pin: then apt's own
# check against the suite's signed index is the only one, and that is said.
# DIR/fetched.txt names what was fetched and how it was checked.
#
# The fetch goes through an apt configuration of its own in DIR, so the
# machine's apt sources and lists stay untouched.
#   OXEL_DEBIAN_MIRROR   where Debian's sources come from
set -euo pipefail
. "$(dirname "$0")/lib/usage.sh"
case ${1:-} in
    -*) help_or_unknown "$1" ;;
esac
(($# == 5)) || usage "wants SUITE PACKAGE VERSION SHA256 DIR, not $# arguments"
suite=$1 package=$2 version=$3 want=$4 dir=$5
mirror=${OXEL_DEBIAN_MIRROR:-http://deb.debian.org/debian}
say() { echo "debian-source: $*" >&2; }

command -v dpkg-source >/dev/null || { say "dpkg-source is missing (Debian package dpkg-dev)"; exit 1; }
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
apt=$dir/apt
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources.list.d"
cat >"$apt/sources.list.d/debian-src.sources" <<EOF
Types: deb-src
URIs: $mirror
Suites: $suite
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt/sources.list.d"
      -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o APT::Sandbox::User=root -q)

say "fetching the $suite source package list from $mirror"
apt-get "${opts[@]}" update >&2
mapfile -t offered < <(apt-cache "${opts[@]}" showsrc "$package" | sed -n 's/^Version: //p')
if [[ $version == *-\* ]]; then
    newest=""
    for v in "${offered[@]}"; do
        # The pattern's upstream part is matched as it is written.
        [[ ${v%-*} == "${version%-\*}" ]] || continue
        if [[ -z $newest ]] || dpkg --compare-versions "$v" gt "$newest"; then newest=$v; fi
    done
    [[ -n $newest ]] || { say "Debian's $suite has no source package $package $version (it has: ${offered[*]:-none})"; exit 1; }
    version=$newest
elif ! printf '%s\n' "${offered[@]}" | grep -q -x -F -- "$version"; then
    say "Debian's $suite has no source package $package $version (it has: ${offered[*]:-none})"
    exit 1
fi
say "fetching $package $version"
# --download-only, so that the .dsc is checked before anything is unpacked.
(cd "$dir" && apt-get "${opts[@]}" source --download-only "$package=$version" >&2)
dsc=$dir/${package}_${version#*:}.dsc
[[ -f $dsc ]] || { say "apt fetched no $(basename "$dsc")"; exit 1; }
got=$(sha256sum "$dsc" | cut -d' ' -f1)
if [[ $want == - ]]; then
    checked="checked by apt against Debian $suite's signed index; no pinned checksum"
    say "$package $version: $checked (.dsc sha256 $got)"
elif [[ $got != "$want" ]]; then
    say "$(basename "$dsc") has sha256 $got, not the pinned $want: not using it"
    exit 1
else
    checked="pinned .dsc checksum"
fi
upstream=${version#*:}
upstream=${upstream%-*}
src=$dir/$package-$upstream
rm -rf "$src"
dpkg-source -x "$dsc" "$src" >&2
say "unpacked $package $version (.dsc sha256 $got)"
echo "$package $version from Debian $suite (.dsc sha256 $got, $checked)" >"$dir/fetched.txt"
echo "$src"
