#!/usr/bin/env bash
# setup-wine-e2e.sh OPTIONS — run on the host before the wine guest test.
#
# Brings what the guest needs, each part made once and then reused:
#   - the Linux programs the guest runs (virtual tracker, pose checker),
#     built in the Linux build folder, which is configured if it is not yet;
#   - the Windows probe, the plugin as the zip holds it (taken out of the
#     zip, byte for byte), the share-check build of the plugin for the one
#     case that needs Windows' share check (windows-sharing.c),
#     pelmora-api.dll and the device holder (hold-device.exe) in one folder, with every DLL they load from the
#     Qt and mingw folders and Qt's minimal and offscreen platform plugins beside them, as
#     an installed Windows program has them: the guest copies that folder to
#     its own memory, since wine does not load big native DLLs correctly from
#     the guest's 9p view of this machine (Qt6Core.dll fails to initialise);
#   - the wine prefix (prepare-wine-prefix.sh).
#
#   --linux-build DIR      the Linux build folder
#   --stage DIR            the folder for the Windows files
#   --prefix DIR           the wine prefix
#   --wine P --wineserver P   wine's programs
#   --zip ZIP              the zip (package_zip_build makes it)
#   --probe F --share-check-plugin F --api F --holder F   the Windows build's files
#   --dll-dirs D1:D2...    where the DLLs they load are found
#   --qt-plugins DIR       Qt's plugin folder (holding platforms/)
#   --objdump PROGRAM      the mingw objdump, to read the DLLs' imports
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

usage() { echo "usage: setup-wine-e2e.sh --linux-build DIR --stage DIR --prefix DIR --wine P --wineserver P --zip ZIP --probe F --share-check-plugin F --api F --holder F --dll-dirs DIRS --qt-plugins DIR --objdump P" >&2; exit 2; }
linux_build="" stage="" prefix="" wine="" wineserver="" zip="" probe="" share_check="" api="" holder="" dll_dirs="" qt_plugins="" objdump=""
while (($#)); do
    case $1 in
        --linux-build) linux_build=${2:-}; shift 2 || usage ;;
        --stage) stage=${2:-}; shift 2 || usage ;;
        --prefix) prefix=${2:-}; shift 2 || usage ;;
        --wine) wine=${2:-}; shift 2 || usage ;;
        --wineserver) wineserver=${2:-}; shift 2 || usage ;;
        --probe) probe=${2:-}; shift 2 || usage ;;
        --zip) zip=${2:-}; shift 2 || usage ;;
        --share-check-plugin) share_check=${2:-}; shift 2 || usage ;;
        --api) api=${2:-}; shift 2 || usage ;;
        --holder) holder=${2:-}; shift 2 || usage ;;
        --dll-dirs) dll_dirs=${2:-}; shift 2 || usage ;;
        --qt-plugins) qt_plugins=${2:-}; shift 2 || usage ;;
        --objdump) objdump=${2:-}; shift 2 || usage ;;
        *) usage ;;
    esac
done
for v in linux_build stage prefix wine wineserver zip probe share_check api holder dll_dirs qt_plugins objdump; do
    [[ -n ${!v} ]] || usage
done
say() { echo "setup-wine-e2e: $*"; }

if [[ ! -f $linux_build/CMakeCache.txt ]]; then
    say "configuring the Linux build in $linux_build"
    (cd "$root" && cmake --preset default -B "$linux_build") >/dev/null
fi
cmake --build "$linux_build" --target oxel-virtual-device wine-pose-check

[[ -f $zip ]] || { say "no zip at $zip (package_zip_build makes it)"; exit 1; }
command -v unzip >/dev/null || { say "unzip is not installed"; exit 1; }
plugin_entry=$(unzip -Z1 "$zip" | grep -x '[^/]*/pelmora-tracker-Oxel\.dll') ||
    { say "$zip holds no pelmora-tracker-Oxel.dll in its folder"; exit 1; }
rm -rf "$stage"
mkdir -p "$stage/platforms"
cp "$probe" "$share_check" "$api" "$holder" "$stage/"
unzip -q -j "$zip" "$plugin_entry" -d "$stage"
# The probe's command line runs on the minimal platform, its window on the
# Windows one, and offscreen is what the other Windows tests use.
cp "$qt_plugins/platforms/qminimal.dll" "$qt_plugins/platforms/qoffscreen.dll" "$stage/platforms/"

# Every DLL the staged files import that one of the folders has, and the
# DLLs those import in turn; the rest are wine's own. hidapi is inside the
# plugin.
IFS=: read -r -a dirs <<<"$dll_dirs"
pending=("$stage"/*.exe "$stage"/*.dll "$stage"/platforms/*.dll)
while ((${#pending[@]})); do
    file=${pending[0]}
    pending=("${pending[@]:1}")
    while read -r dll; do
        [[ -e $stage/$dll ]] && continue
        for d in "${dirs[@]}"; do
            if [[ -f $d/$dll ]]; then
                cp "$d/$dll" "$stage/"
                pending+=("$stage/$dll")
                break
            fi
        done
    done < <("$objdump" -p "$file" | sed -n 's/^[[:space:]]*DLL Name: //p')
done
for f in pelmora-tracker-Oxel.dll "$(basename "$share_check")"; do
    if "$objdump" -p "$stage/$f" | grep -i 'DLL Name: .*hidapi'; then
        say "the staged $f imports a hidapi DLL rather than holding hidapi"
        exit 1
    fi
done
say "the zip's plugin: sha256 $(sha256sum "$stage/pelmora-tracker-Oxel.dll" | cut -d' ' -f1)" 
say "staged in $stage: $(cd "$stage" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')"

bash "$here/prepare-wine-prefix.sh" --wine "$wine" --wineserver "$wineserver" "$prefix"
