#!/usr/bin/env bash
# check-zip.sh ZIP VERSION OBJDUMP WINE PROBE QT-PLUGINS HOST-DLL...
# Checks the Windows zip as a user meets it: its name and contents, the
# plugin's imports, exports, version resource and lack of debug sections,
# the README and the licences; then sets up a host folder as the README
# says (tracker-probe.exe standing in for the host, with the DLLs the host
# brings, HOST-DLL..., beside it) and has the probe load the plugin from the
# unpacked zip under wine: the name, the icon and the start failure without
# a tracker. No other folder is on wine's DLL path, so the plugin loads
# with nothing but what the host brings.
set -euo pipefail
usage="usage: check-zip.sh ZIP VERSION OBJDUMP WINE PROBE QT-PLUGINS HOST-DLL..."
zip=${1:?$usage}
version=${2:?$usage}
objdump=${3:?$usage}
wine=${4:?$usage}
probe=${5:?$usage}
qt_plugins=${6:?$usage}
shift 6
host_dlls=("$@")

here=$(cd "$(dirname "$0")" && pwd)
. "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
command -v unzip >/dev/null || skip "unzip is not installed"
[[ -f $zip ]] || die "no zip at $zip: run cpack -G ZIP in the Windows build first"

top=oxel-tracker-$version-win64
[[ $(basename "$zip") == "$top.zip" ]] || fail "the zip is called $(basename "$zip"), not $top.zip"

# ---- contents
mapfile -t entries < <(unzip -Z1 "$zip" | grep -v '/$' | sort)
plugin_dll=pelmora-tracker-Oxel.dll
readme=README-Windows.txt
texts=("$readme" LICENSE.txt LICENSE-hidapi.txt NOTICE-Qt.txt)
expected=$(printf '%s\n' "$top/$plugin_dll" "${texts[@]/#/$top/}" | sort)
for e in "${entries[@]}"; do
    [[ $e == "$top"/* ]] || fail "$e is not inside the folder $top/"
    grep -q -x -F -- "$e" <<<"$expected" || fail "the zip holds $e, which it should not"
done
echo "zip: ${entries[*]}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unzip -q "$zip" -d "$work/unpacked"
dir=$work/unpacked/$top
for f in "$plugin_dll" "${texts[@]}"; do
    [[ -f $dir/$f ]] || die "the zip has no $f"
done

# ---- the DLL: 64-bit Windows, hidapi inside it, and everything it imports
# comes with the host or with Windows; it exports the three factories and
# nothing else (no hidapi function), carries no debug sections, and says
# what it is in its version resource.
imports() {
    "$objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p'
}
"$objdump" -f "$dir/$plugin_dll" | grep 'file format pei-x86-64' >/dev/null || fail "$plugin_dll is not a 64-bit Windows DLL"
declare -A from_host=()
for f in "${host_dlls[@]}"; do from_host[$(basename "${f,,}")]=1; done
mapfile -t plugin_imports < <(imports "$dir/$plugin_dll")
((${#plugin_imports[@]})) || fail "$plugin_dll imports nothing, which a Qt plugin cannot be"
for i in "${plugin_imports[@]}"; do
    lower=${i,,}
    [[ $lower != *hidapi* ]] || fail "$plugin_dll imports $i: hidapi should be inside it"
    if [[ -z ${from_host[$lower]:-} && ! -f /usr/lib/x86_64-linux-gnu/wine/x86_64-windows/$lower &&
            ! -f /usr/lib/wine/x86_64-windows/$lower && $lower != api-ms-win-* ]]; then
        fail "$plugin_dll imports $i, which neither the host nor Windows brings"
    fi
done
# The export table as gendef's .def file, read by the plugin_exports test's
# own check: objdump's text of it differs between binutils releases.
if ! gendef=$(command -v gendef); then
    fail "gendef is not installed (Debian package mingw-w64-tools), so $plugin_dll's exports were not read"
elif ! cmake -DGENDEF="$gendef" -DLIBRARY="$dir/$plugin_dll" "-DEXPECTED=GetConstructor;GetDialog;GetMetadata" \
        -P "$here/../check-exports.cmake" >"$work/exports.log" 2>&1; then
    fail "$plugin_dll does not export exactly GetConstructor GetDialog GetMetadata: $(tr -s ' \n' ' ' <"$work/exports.log")"
fi
debug=$("$objdump" -h "$dir/$plugin_dll" | awk '$2 ~ /^\.(debug|zdebug)/ { print $2 }' | paste -sd ' ')
[[ -z $debug ]] || fail "$plugin_dll carries debug sections: $debug"
# The resource's strings are UTF-16; each name is followed by its value.
strings -e l "$dir/$plugin_dll" >"$work/resource.txt"
for pair in "FileVersion|$version" "ProductVersion|$version" "ProductName|Oxel head tracker plugin" \
            "LegalCopyright|Copyright (c) 2026 the Oxel tracker authors. MIT License." "OriginalFilename|$plugin_dll"; do
    name=${pair%%|*} value=${pair#*|}
    grep -A1 -x -F "$name" "$work/resource.txt" | sed -n 2p | grep -x -F -- "$value" >/dev/null ||
        fail "$plugin_dll's version resource has no $name '$value'"
done
grep -A1 -x -F FileDescription "$work/resource.txt" | sed -n 2p | grep 'Oxel' >/dev/null ||
    fail "$plugin_dll's version resource has no FileDescription"

# ---- the texts: Windows line ends; the README within two screens of 80
# columns, beginning with the version, telling which hosts fit and what
# each start message means; the licences as the project and hidapi's
# source have them.
for t in "${texts[@]}"; do
    [[ $(grep -c $'\r$' "$dir/$t") == $(wc -l <"$dir/$t") ]] || fail "$t has lines without Windows line ends"
done
tr -d '\r' <"$dir/$readme" >"$work/readme.txt"
head -n 1 "$work/readme.txt" | grep -F "$version" >/dev/null || fail "$readme does not begin with the version"
lines=$(wc -l <"$work/readme.txt")
((lines <= 60)) || fail "$readme has $lines lines, more than two screens"
wide=$(awk 'length($0) > 79 { print NR }' "$work/readme.txt" | paste -sd ' ')
[[ -z $wide ]] || fail "$readme has lines wider than 79 columns: $wide"
for phrase in Windows '"Failed to initialize HIDAPI."' '"Oxel HID device not found."' '"Oxel HID interface could not be opened."' \
              libstdc++-6.dll posix-thread vcruntime140.dll msvcp140.dll MSVC "$plugin_dll" LICENSE.txt LICENSE-hidapi.txt NOTICE-Qt.txt; do
    grep -q -F -- "$phrase" "$work/readme.txt" || fail "$readme does not mention $phrase"
done
if grep -n -E 'bash |scripts/|cmake|ctest|apt |\.sh\b' "$work/readme.txt"; then
    fail "$readme carries developers' material (the lines above)"
fi
tr -d '\r' <"$dir/LICENSE.txt" | cmp -s - "$here/../../LICENSE" || fail "LICENSE.txt is not the project's LICENSE"
tr -d '\r' <"$dir/LICENSE-hidapi.txt" >"$work/hidapi-license.txt"
for phrase in "Copyright (c) 2010, Alan Ott, Signal 11 Software" "Redistribution and use in source and binary forms" "BSD-style"; do
    grep -q -F -- "$phrase" "$work/hidapi-license.txt" || fail "LICENSE-hidapi.txt lacks '$phrase'"
done
grep -q -F 'GNU Lesser General Public License, version 3' "$dir/NOTICE-Qt.txt" || fail "NOTICE-Qt.txt does not name the LGPL v3"

# ---- under wine, as a host loads it
if ! command -v "$wine" >/dev/null && [[ ! -x $wine ]]; then
    echo "SKIP: wine is not installed, so the plugin was not loaded"
    ((failures == 0)) || exit 1
    exit 77
fi
host=$work/host
mkdir -p "$host"
cp "$probe" "${host_dlls[@]}" "$host/"
winpath() {
    local p=${1//\//\\}
    echo "Z:$p"
}
rc=0
(
    cd "$host"
    export WINEPREFIX=$work/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    export WINEQT_PLUGIN_PATH
    WINEQT_PLUGIN_PATH=$(winpath "$qt_plugins")
    export WINEQT_FORCE_STDERR_LOGGING=1 WINEPATH=""
    timeout 300 "$wine" "$host/$(basename "$probe")" --duration 1 --quiet "$(winpath "$dir/$plugin_dll")" </dev/null
) >"$work/probe.out" 2>&1 || rc=$?
tr -d '\r' <"$work/probe.out" >"$work/probe.txt"
for line in "name:   Oxel Headtracker" "icon:   64x64"; do
    grep -q -F -x -- "$line" "$work/probe.txt" || fail "tracker-probe.exe did not print '$line'"
done
# Without a tracker the start fails with the plugin's message for a missing
# device, reached through the hidapi inside it: under wine too, where the
# shipped hidapi starts and enumerates through SetupDi.
grep -q -x -F 'start:  failed: Oxel HID device not found.' "$work/probe.txt" ||
    fail "tracker-probe.exe did not say 'start:  failed: Oxel HID device not found.' without a tracker: $(grep '^start:' "$work/probe.txt" || echo 'no start line')"
grep -q -F "$plugin_dll" "$work/probe.txt" || fail "tracker-probe.exe did not name the plugin it loaded"
[[ $rc == 1 ]] || fail "tracker-probe.exe without a tracker exited $rc, not 1"
echo "== tracker-probe.exe under wine (exit $rc)"
cat "$work/probe.txt"

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "zip $(basename "$zip"): ${#entries[@]} files as expected; the plugin loads from it under wine"
