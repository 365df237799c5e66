#!/usr/bin/env bash
# hidapi-windows.sh [--version]
#
# The one recipe for hidapi on Windows: Debian's hidapi source, with the
# patches in hidapi-windows/ in order, cross-built with mingw-w64 as a
# static library, once per machine and set of patches. Prints the folder it
# is installed in as the only line on stdout: include/hidapi/,
# lib/libhidapi.a, lib/cmake/hidapi/ and share/hidapi/ (hidapi's licence
# texts and the list of what was built). The shipped plugin links it
# (scripts/windows-deps.sh), and so does every test of the Windows build:
# there is no other hidapi for Windows. A hidapi built without one of the
# patches (such as the one in the shared prebuilt archive) is never used.
#
#   OXEL_WINDOWS_CACHE   where builds are kept (default:
#                        ${XDG_CACHE_HOME:-~/.cache}/oxel-windows)
#   OXEL_DEBIAN_MIRROR   where Debian's sources come from
#   --version            print the version of hidapi it builds, and exit
set -euo pipefail
. "$(dirname "$0")/lib/usage.sh"
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

# hidapi's version for Windows, here and nowhere else. Debian's bookworm
# source: a stable suite, so the pinned .dsc stays fetchable. Its Windows
# read stall is mended by upstream's own change (0001).
hidapi_suite=bookworm
hidapi_debian_version=0.13.1-1
hidapi_dsc_sha256=92ddd3bada49c1f58eef14fdd9172d0ac15abcfe216777890fae325ca4513ab0
hidapi_version=${hidapi_debian_version%-*}

case ${1:-} in
    --version) echo "$hidapi_version"; exit 0 ;;
    -*) help_or_unknown "$1" ;;
    ?*) usage "takes no arguments, not '$1'" ;;
esac

say() { echo "hidapi-windows: $*" >&2; }
toolchain=$root/cmake/mingw-w64-x86_64.cmake
patches=("$here"/hidapi-windows/*.patch)
command -v x86_64-w64-mingw32-gcc-posix >/dev/null ||
    { say "the mingw-w64 compiler is not installed (Debian package gcc-mingw-w64-x86-64-posix)"; exit 1; }

# Anything that changes what is built changes the folder: the recipe, the
# toolchain file and the patches, in their order.
key=$(cat "$0" "$toolchain" "${patches[@]}" | sha256sum | cut -c1-12)
cache=${OXEL_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/oxel-windows}
out=$cache/hidapi$hidapi_version-static-$key
stamp=$out/share/hidapi/built-from.txt

mkdir -p "$cache"
exec 8>"$out.lock"
flock 8
if [[ -f $stamp && -f $out/lib/libhidapi.a && -f $out/lib/cmake/hidapi/hidapi-config.cmake ]]; then
    say "using $out"
    echo "$out"
    exit 0
fi

work=$(mktemp -d "$out.work.XXXXXX")
trap 'rm -rf "$work"' EXIT
src=$(bash "$here/debian-source.sh" "$hidapi_suite" hidapi "$hidapi_debian_version" "$hidapi_dsc_sha256" "$work/source")
for p in "${patches[@]}"; do
    say "applying $(basename "$p")"
    patch -d "$src" -p1 --forward --quiet <"$p" >&2
done

rm -rf "$out"
# Release with no debug information: the library ends up inside a shipped
# DLL. HID_API_NO_EXPORT_DEFINE keeps hidapi's functions out of the
# exports of the DLL that links it.
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS=-DHID_API_NO_EXPORT_DEFINE -DCMAKE_INSTALL_PREFIX="$out" \
    -DBUILD_SHARED_LIBS=OFF -DHIDAPI_BUILD_HIDTEST=OFF >&2
cmake --build "$work/build" >&2
cmake --install "$work/build" >&2
mkdir -p "$out/share/hidapi"
cp "$src"/LICENSE.txt "$src"/LICENSE-bsd.txt "$src"/LICENSE-orig.txt "$src"/LICENSE-gpl3.txt "$out/share/hidapi/"
{
    echo "hidapi $hidapi_debian_version from Debian $hidapi_suite (.dsc sha256 $hidapi_dsc_sha256), static, with:"
    for p in "${patches[@]}"; do echo "  $(basename "$p") (sha256 $(sha256sum "$p" | cut -c1-12))"; done
} >"$stamp"
say "built $out"
echo "$out"
