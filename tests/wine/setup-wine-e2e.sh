#!/usr/bin/env bash
# setup-wine-e2e.sh OPTIONS — run on the host before the wine guest test.
#
# Brings what the guest needs, each part made once and then reused:
#   - the Linux programs the guest runs (virtual tracker, pose checker),
#     built in the Linux build folder, which is configured if it is not yet;
#   - the Windows probe, the plugin linked to the test-only hidapi
#     (build-hidapi-wine.sh), pelmora-api.dll and the device holder
#     (hold-device.exe) in one folder, with every DLL they load from the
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
#   --probe F --plugin F --api F --holder F   the Windows build's files
#   --dll-dirs D1:D2...    where the DLLs they load are found
#   --qt-plugins DIR       Qt's plugin folder (holding platforms/)
#   --objdump PROGRAM      the mingw objdump, to read the DLLs' imports
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

usage() { echo "usage: setup-wine-e2e.sh --linux-build DIR --stage DIR --prefix DIR --wine P --wineserver P --probe F --plugin F --api F --holder F --dll-dirs DIRS --qt-plugins DIR --objdump P" >&2; exit 2; }
linux_build="" stage="" prefix="" wine="" wineserver="" probe="" plugin="" api="" holder="" dll_dirs="" qt_plugins="" objdump=""
while (($#)); do
    case $1 in
        --linux-build) linux_build=${2:-}; shift 2 || usage ;;
        --stage) stage=${2:-}; shift 2 || usage ;;
        --prefix) prefix=${2:-}; shift 2 || usage ;;
        --wine) wine=${2:-}; shift 2 || usage ;;
        --wineserver) wineserver=${2:-}; shift 2 || usage ;;
        --probe) probe=${2:-}; shift 2 || usage ;;
        --plugin) plugin=${2:-}; shift 2 || usage ;;
        --api) api=${2:-}; shift 2 || usage ;;
        --holder) holder=${2:-}; shift 2 || usage ;;
        --dll-dirs) dll_dirs=${2:-}; shift 2 || usage ;;
        --qt-plugins) qt_plugins=${2:-}; shift 2 || usage ;;
        --objdump) objdump=${2:-}; shift 2 || usage ;;
        *) usage ;;
    esac
done
for v in linux_build stage prefix wine wineserver probe plugin api holder dll_dirs qt_plugins objdump; do
    [[ -n ${!v} ]] || usage
done
say() { echo "setup-wine-e2e: $*"; }

if [[ ! -f $linux_build/CMakeCache.txt ]]; then
    say "configuring the Linux build in $linux_build"
    (cd "$root" && cmake --preset default -B "$linux_build") >/dev/null
fi
cmake --build "$linux_build" --target oxel-virtual-device wine-pose-check

rm -rf "$stage"
mkdir -p "$stage/platforms"
cp "$probe" "$plugin" "$api" "$holder" "$stage/"
# The probe's command line runs on the minimal platform, its window on the
# Windows one, and offscreen is what the other Windows tests use.
cp "$qt_plugins/platforms/qminimal.dll" "$qt_plugins/platforms/qoffscreen.dll" "$stage/platforms/"

# Every DLL the staged files import that one of the folders has, and the
# DLLs those import in turn; the rest are wine's own. hidapi is inside the
# plugin, the test-only one.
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
if "$objdump" -p "$stage/$(basename "$plugin")" | grep -i 'DLL Name: .*hidapi'; then
    say "the staged plugin imports a hidapi DLL rather than holding the test-only hidapi"
    exit 1
fi
say "staged in $stage: $(cd "$stage" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')"

bash "$here/prepare-wine-prefix.sh" --wine "$wine" --wineserver "$wineserver" "$prefix"
