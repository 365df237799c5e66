#!/usr/bin/env bash
# test-zip.sh ZIP VERSION OBJDUMP WINE PROBE QT-PLUGINS HOST-DLL...
# Checks the Windows zip as a user meets it: its name and contents, the
# plugin's imports, the README text; then sets up a host folder as the
# README says (tracker-probe.exe standing in for the host, with the DLLs
# the host brings, HOST-DLL..., and the zip's hidapi DLL beside it) and has
# the probe load the plugin from the unpacked zip under wine: the name, the
# icon and the start failure without a tracker. No other folder is on
# wine's DLL path, so the plugin loads only with the zip's hidapi DLL.
set -euo pipefail
usage="usage: test-zip.sh ZIP VERSION OBJDUMP WINE PROBE QT-PLUGINS HOST-DLL..."
zip=${1:?$usage}
version=${2:?$usage}
objdump=${3:?$usage}
wine=${4:?$usage}
probe=${5:?$usage}
qt_plugins=${6:?$usage}
shift 6
host_dlls=("$@")

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
die() {
    echo "FAIL: $*"
    exit 1
}
command -v unzip >/dev/null || { echo "SKIP: unzip is not installed"; exit 77; }
[[ -f $zip ]] || die "no zip at $zip: run cpack -G ZIP in the Windows build first"

top=oxel-tracker-$version-win64
[[ $(basename "$zip") == "$top.zip" ]] || fail "the zip is called $(basename "$zip"), not $top.zip"

# ---- contents
mapfile -t entries < <(unzip -Z1 "$zip" | grep -v '/$' | sort)
plugin_dll=pelmora-tracker-Oxel.dll
readme=README-Windows.txt
hidapi_dll=""
for e in "${entries[@]}"; do
    [[ $e == "$top"/* ]] || fail "$e is not inside the folder $top/"
    name=${e#"$top"/}
    case $name in
    "$plugin_dll" | "$readme") ;;
    *hidapi*.dll) [[ -z $hidapi_dll ]] && hidapi_dll=$name || fail "a second hidapi DLL: $name" ;;
    *) fail "the zip holds $e, which it should not" ;;
    esac
done
echo "zip: ${entries[*]}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unzip -q "$zip" -d "$work/unpacked"
dir=$work/unpacked/$top
[[ -f $dir/$plugin_dll ]] || die "the zip has no $plugin_dll"
[[ -n $hidapi_dll ]] || die "the zip has no hidapi DLL"
[[ -f $dir/$readme ]] || die "the zip has no $readme"

# ---- the DLLs: 64-bit Windows, and the plugin imports the very hidapi DLL
# the zip brings; everything else it imports comes with the host or with
# Windows.
imports() {
    "$objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p'
}
for dll in "$plugin_dll" "$hidapi_dll"; do
    "$objdump" -f "$dir/$dll" | grep -q 'file format pei-x86-64' || fail "$dll is not a 64-bit Windows DLL"
done
declare -A from_host=()
for f in "${host_dlls[@]}"; do from_host[$(basename "${f,,}")]=1; done
mapfile -t plugin_imports < <(imports "$dir/$plugin_dll")
found_hidapi=""
for i in "${plugin_imports[@]}"; do
    lower=${i,,}
    if [[ $lower == "${hidapi_dll,,}" ]]; then
        found_hidapi=1
    elif [[ -z ${from_host[$lower]:-} && ! -f /usr/lib/x86_64-linux-gnu/wine/x86_64-windows/$lower &&
            ! -f /usr/lib/wine/x86_64-windows/$lower && $lower != api-ms-win-* ]]; then
        fail "$plugin_dll imports $i, which neither the zip, the host nor Windows brings"
    fi
done
[[ -n $found_hidapi ]] || fail "$plugin_dll does not import $hidapi_dll (it imports: ${plugin_imports[*]})"

# ---- the text: the README's Windows part with Windows line ends
head -n 1 "$dir/$readme" | grep -q -F "$version" || fail "$readme does not begin with the version"
grep -q 'Windows' "$dir/$readme" || fail "$readme says nothing about Windows"
[[ $(grep -c $'\r$' "$dir/$readme") == $(wc -l <"$dir/$readme") ]] || fail "$readme has lines without Windows line ends"

# ---- under wine, as a host loads it
if ! command -v "$wine" >/dev/null && [[ ! -x $wine ]]; then
    echo "SKIP: wine is not installed, so the plugin was not loaded"
    ((failures == 0)) || exit 1
    exit 77
fi
host=$work/host
mkdir -p "$host"
cp "$probe" "${host_dlls[@]}" "$host/"
cp "$dir/$hidapi_dll" "$host/"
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
# device; wine's hid.dll may lack what hidapi looks up at start, and then it
# is the message for hidapi failing to start. Either is the plugin's own,
# reached through the zip's hidapi DLL.
grep -q -x -E 'start:  failed: (Oxel HID device not found\.|Failed to initialize HIDAPI\.)' "$work/probe.txt" ||
    fail "tracker-probe.exe did not report the plugin's start failure without a tracker"
grep -q -F "$plugin_dll" "$work/probe.txt" || fail "tracker-probe.exe did not name the plugin it loaded"
[[ $rc == 1 ]] || fail "tracker-probe.exe without a tracker exited $rc, not 1"
echo "== tracker-probe.exe under wine (exit $rc)"
cat "$work/probe.txt"

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "zip $(basename "$zip"): ${#entries[@]} files as expected; the plugin loads from it under wine"
