#!/usr/bin/env bash
# build-hidapi-wine.sh — the test-only hidapi for the wine end-to-end test.
#
# Cross-builds Debian's hidapi 0.13.1 source for 64-bit Windows with
# hidapi-wine-enumeration.patch applied, once per machine (and again when
# the patch changes), and prints the folder holding bin/libhidapi.dll as the
# only line on stdout. The shipped DLLs keep the unpatched hidapi; only the
# wine test puts this one beside its copy of the plugin.
#
#   OXEL_WINE_HIDAPI     the folder (default: ${XDG_CACHE_HOME:-~/.cache}/
#                        oxel-windows/hidapi<version>-wine-<patch hash>)
#   OXEL_DEBIAN_MIRROR   where Debian's sources come from
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

hidapi_version=0.13.1
patch=$here/hidapi-wine-enumeration.patch
toolchain=$root/cmake/mingw-w64-x86_64.cmake
mirror=${OXEL_DEBIAN_MIRROR:-http://deb.debian.org/debian}
patch_key=$(sha256sum "$patch" | cut -c1-12)
out=${OXEL_WINE_HIDAPI:-${XDG_CACHE_HOME:-$HOME/.cache}/oxel-windows/hidapi$hidapi_version-wine-$patch_key}
stamp=$out/.oxel-hidapi-wine

say() { echo "build-hidapi-wine: $*" >&2; }

[[ -f $toolchain ]] || { say "no toolchain file at $toolchain"; exit 1; }
command -v x86_64-w64-mingw32-gcc-posix >/dev/null || { say "the mingw-w64 compiler is not installed (Debian package gcc-mingw-w64-x86-64-posix)"; exit 1; }

mkdir -p "$(dirname "$out")"
exec 9>"$out.lock"
flock 9
if [[ -f $stamp && -f $out/bin/libhidapi.dll ]]; then
    say "using $out ($(head -n 1 "$stamp"))"
    echo "$out"
    exit 0
fi

work=$(mktemp -d "$out.work.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Debian's source package through an apt configuration of our own, so the
# machine's apt sources stay untouched.
apt=$work/apt
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources.list.d"
cat >"$apt/sources.list.d/debian-src.sources" <<EOF
Types: deb-src
URIs: $mirror
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt/sources.list.d"
      -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o APT::Sandbox::User=root -q)
say "fetching the source package list from $mirror"
apt-get "${opts[@]}" update >&2
version=$(apt-cache "${opts[@]}" showsrc hidapi | sed -n 's/^Version: //p' |
          grep -E "^([0-9]+:)?$hidapi_version[+-]" | sort -V | tail -n 1 || true)
[[ -n $version ]] || { say "Debian's bookworm has no source package hidapi $hidapi_version"; exit 1; }
say "fetching hidapi $version"
(cd "$work" && apt-get "${opts[@]}" source "hidapi=$version" >&2)
src=$work/hidapi-$hidapi_version
patch -d "$src" -p1 --forward --quiet <"$patch" >&2

rm -rf "$out"
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$out" -DBUILD_SHARED_LIBS=ON -DHIDAPI_BUILD_HIDTEST=OFF >&2
cmake --build "$work/build" >&2
cmake --install "$work/build" >&2
printf 'hidapi %s from Debian with %s (sha256 %s)\n' "$version" "$(basename "$patch")" "$patch_key" >"$stamp"
say "built $out"
echo "$out"
