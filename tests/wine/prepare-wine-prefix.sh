#!/usr/bin/env bash
# prepare-wine-prefix.sh PREFIX — run on the host, before the guest boots.
#
# Makes the wine prefix the guest test runs in, once: wineboot, and winebus
# told to leave SDL alone, since wine 8.0 starts its hidraw backend only
# when SDL is off. Made in the guest, a prefix takes about 96 s and 695 MB,
# more than the guest's writable layer holds; here it is about 10 s, and the
# guest reads it through its overlay. A prefix made by another wine version
# is made again. Exits 77, saying why, when wine is not installed.
set -euo pipefail
prefix=${1:?usage: prepare-wine-prefix.sh PREFIX}

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
[[ -x $wine && -x $wineserver ]] || { echo "prepare-wine-prefix: SKIP: wine64 is not installed (Debian packages wine and wine64)"; exit 77; }

stamp=$prefix/.oxel-prefix
want="$("$wine" --version) winebus Enable SDL=0"
mkdir -p "$(dirname "$prefix")"
exec 9>"$prefix.lock"
flock 9
if [[ -f $stamp && $(<"$stamp") == "$want" ]]; then
    echo "prepare-wine-prefix: $prefix is ready ($want)"
    exit 0
fi

rm -rf "$prefix"
export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=-all
# No Mono or Gecko installers, no desktop menu entries.
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"
started=$SECONDS
# A server of our own for the prefix, ended below so that the registry is
# on disk before the guest copies it.
"$wine" wineboot --init
"$wine" reg add 'HKLM\System\CurrentControlSet\Services\winebus' /v 'Enable SDL' /t REG_DWORD /d 0 /f
"$wineserver" -w
awk 'tolower($0) ~ /^\[system\\\\currentcontrolset\\\\services\\\\winebus\]/ { inside = 1; next }
     /^\[/ { inside = 0 }
     inside && $0 == "\"Enable SDL\"=dword:00000000" { found = 1 }
     END { exit !found }' "$prefix/system.reg" ||
    { echo "prepare-wine-prefix: the winebus key did not reach $prefix/system.reg"; exit 1; }
printf '%s\n' "$want" >"$stamp"
echo "prepare-wine-prefix: made $prefix in $((SECONDS - started)) s ($(du -sh "$prefix" | cut -f1))"
