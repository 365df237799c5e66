#!/usr/bin/env bash
# prepare-wine-prefix.sh --wine PROGRAM --wineserver PROGRAM PREFIX
# Run on the host, before the guest boots.
#
# Makes the wine prefix the guest test runs in, once: wineboot; winebus told
# to leave SDL alone, since wine 8.0 starts its hidraw backend only when SDL
# is off; and wine's null graphics driver, since the guest has no display
# and looking for one costs every program seconds. Made in the guest, a
# prefix takes about 96 s and 695 MB, more than the guest's writable layer
# holds; here it takes about 10 s, and the guest reads it through its
# overlay. A prefix made by another wine version or with other settings is
# made again.
set -euo pipefail

usage() { echo "usage: prepare-wine-prefix.sh --wine PROGRAM --wineserver PROGRAM PREFIX" >&2; exit 2; }
wine="" wineserver=""
while (($#)); do
    case $1 in
        --wine) wine=${2:-}; shift 2 || usage ;;
        --wineserver) wineserver=${2:-}; shift 2 || usage ;;
        -*) usage ;;
        *) break ;;
    esac
done
(($# == 1)) && [[ -n $wine && -n $wineserver ]] || usage
prefix=$1
say() { echo "prepare-wine-prefix: $*"; }

settings=("HKLM\\System\\CurrentControlSet\\Services\\winebus|Enable SDL|REG_DWORD|0"
          "HKCU\\Software\\Wine\\Drivers|Graphics|REG_SZ|null")
stamp=$prefix/.oxel-prefix
want="$("$wine" --version); $(printf '%s; ' "${settings[@]}")"
mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9
if [[ -f $stamp && $(<"$stamp") == "$want" ]]; then
    say "$prefix is ready"
    exit 0
fi

rm -rf "$prefix"
export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko installers, no desktop menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
started=$SECONDS
"$wine" wineboot --init </dev/null >"$prefix.log" 2>&1 || { cat "$prefix.log"; say "wineboot failed"; exit 1; }
for s in "${settings[@]}"; do
    IFS='|' read -r key name type data <<<"$s"
    "$wine" reg add "$key" /v "$name" /t "$type" /d "$data" /f </dev/null >>"$prefix.log" 2>&1 ||
        { cat "$prefix.log"; say "could not set $key\\$name"; exit 1; }
done
# The prefix's own server and the processes wineboot started end here, so
# that the registry is on disk before the guest reads it.
"$wineserver" -k || true
"$wineserver" -w
grep -q '^"Enable SDL"=dword:00000000$' "$prefix/system.reg" && grep -q '^"Graphics"="null"$' "$prefix/user.reg" ||
    { say "the settings did not reach the registry files in $prefix"; exit 1; }
printf '%s\n' "$want" >"$stamp"
rm -f "$prefix.log"
say "made $prefix in $((SECONDS - started)) s ($(du -sh "$prefix" | cut -f1))"
