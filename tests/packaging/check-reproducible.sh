#!/usr/bin/env bash
# check-reproducible.sh FIRST-BUILD-DIR SECOND-BUILD-DIR — the Debian package
# that scripts/package.sh made in FIRST-BUILD-DIR, made again from the same
# source tree into SECOND-BUILD-DIR (emptied first), later and in another
# folder, must be the same file byte for byte. Every time stamp in it must
# be the source's: the last commit's time, or without git the date of the
# top entry of packaging/deb/changelog. Where the two differ, the test shows
# which members and files do.
set -euo pipefail
first_dir=${1:?usage: check-reproducible.sh FIRST-BUILD-DIR SECOND-BUILD-DIR}
second_dir=${2:?usage: check-reproducible.sh FIRST-BUILD-DIR SECOND-BUILD-DIR}
root=$(cd "$(dirname "$0")/../.." && pwd)
for tool in dpkg-deb sha256sum ar tar; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

one_deb() {
    shopt -s nullglob
    local debs=("$1"/*.deb)
    shopt -u nullglob
    ((${#debs[@]} == 1)) || { echo "FAIL: want exactly one .deb in $1, found ${#debs[@]}" >&2; return 1; }
    readlink -f "${debs[0]}"
}
first=$(one_deb "$first_dir")

# The time the test expects, found out here rather than taken from the
# script under test.
if top=$(git -C "$root" rev-parse --show-toplevel 2>/dev/null) && [[ $top -ef $root ]] &&
    when=$(git -C "$root" log -1 --format=%ct 2>/dev/null) && [[ $when =~ ^[0-9]+$ ]]; then
    expected=$when
else
    trailer=$(grep -m 1 '^ -- ' "$root/packaging/deb/changelog")
    expected=$(date -u -d "${trailer##*>  }" +%s)
fi

rm -rf "$second_dir"
echo "== scripts/package.sh $second_dir"
# Without the caller's SOURCE_DATE_EPOCH: the script finds its own.
env -u SOURCE_DATE_EPOCH bash "$root/scripts/package.sh" "$second_dir" | tail -n 2
second=$(one_deb "$second_dir")

sum_first=$(sha256sum "$first" | cut -d ' ' -f 1)
sum_second=$(sha256sum "$second" | cut -d ' ' -f 1)
echo "sha256 $sum_first  $first"
echo "sha256 $sum_second  $second"

. "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Time stamps: the ar members' (shown to the minute) and every entry's of
# the data archive, all in UTC.
want_member=$(TZ=UTC date -d "@$expected" '+%b %-d %H:%M %Y')
while read -r _ _ _ month day clock year member; do
    [[ "$month $day $clock $year" == "$want_member" ]] ||
        fail "the package's member $member is dated $month $day $clock $year, not $want_member"
done < <(TZ=UTC ar tv "$first")
want=$(TZ=UTC date -d "@$expected" '+%F %T')
while read -r _ _ _ day clock name _; do
    [[ "$day $clock" == "$want" ]] || fail "$name is dated $day $clock, not $want"
done < <(dpkg-deb --fsys-tarfile "$first" | TZ=UTC tar -t --full-time -v)

if [[ $sum_first != "$sum_second" ]]; then
    fail "two packages from the same tree differ"
    for n in 1 2; do
        deb=$([[ $n == 1 ]] && echo "$first" || echo "$second")
        mkdir -p "$work/$n/data" "$work/$n/control"
        (cd "$work/$n" && ar x "$deb" && ar tv "$deb" >members)
        dpkg-deb --fsys-tarfile "$deb" | TZ=UTC tar -t --full-time -v >"$work/$n/listing"
        dpkg-deb -x "$deb" "$work/$n/data"
        dpkg-deb -e "$deb" "$work/$n/control"
        (cd "$work/$n" && find data control -type f -print0 | sort -z | xargs -0 sha256sum >sums)
    done
    for what in members listing sums; do
        diff -u --label "first $what" --label "second $what" "$work/1/$what" "$work/2/$what" || true
    done
fi

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "reproducible: both builds give $sum_first, every time stamp $want UTC"
