#!/usr/bin/env bash
# Makes the Windows (mingw-w64, x86_64) prefix with Qt and hidapi that the
# cross-build links against, once per machine, and prints its path.
#
#   OXEL_WINDOWS_DEPS    folder holding prefix/ (default:
#                        ${XDG_CACHE_HOME:-~/.cache}/oxel-windows/<versions>)
#   OXEL_WINDOWS_SHARED  folder with a prebuilt archive of the same prefix
#                        (default: ../shared/windows beside the project)
#   OXEL_WINDOWS_FROM_SOURCE=1  ignore the archive, build from Debian's sources
#   OXEL_WINDOWS_JOBS    parallel jobs for the Qt build (default: all cores)
#   OXEL_DEBIAN_MIRROR   where Debian's sources come from
#
# The prefix comes from the archive when it is there and its checksum
# matches; otherwise qtbase and hidapi are built from Debian's source
# packages, fetched through an apt configuration of this script's own, so
# the machine's apt sources stay untouched. Progress goes to stderr; the
# prefix's path is the only line on stdout.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

qt_version=6.4.2
hidapi_version=0.13.1
key=mingw64-qt${qt_version}-hidapi${hidapi_version}
cache=${OXEL_WINDOWS_DEPS:-${XDG_CACHE_HOME:-$HOME/.cache}/oxel-windows/$key}
shared=${OXEL_WINDOWS_SHARED:-$root/../shared/windows}
archive=$shared/$key.tar.xz
jobs=${OXEL_WINDOWS_JOBS:-$(nproc)}
mirror=${OXEL_DEBIAN_MIRROR:-http://deb.debian.org/debian}
toolchain=$root/cmake/mingw-w64-x86_64.cmake
prefix=$cache/prefix
stamp=$prefix/.oxel-windows-deps

say() { echo "windows-deps: $*" >&2; }

complete() {
    [ -f "$stamp" ] &&
        [ -f "$prefix/lib/cmake/Qt6/Qt6Config.cmake" ] &&
        [ -f "$prefix/lib/cmake/hidapi/hidapi-config.cmake" ] &&
        [ -f "$prefix/bin/Qt6Core.dll" ] &&
        [ -f "$prefix/plugins/platforms/qoffscreen.dll" ]
}

mkdir -p "$cache"
# Two builds starting at once on one machine make the prefix once.
exec 9>"$cache/.lock"
flock 9

if complete; then
    say "using $prefix ($(head -n 1 "$stamp"))"
    echo "$prefix"
    exit 0
fi
rm -rf "$prefix"

from_archive() {
    [ "${OXEL_WINDOWS_FROM_SOURCE:-0}" != 1 ] || return 1
    if [ ! -f "$archive" ] || [ ! -f "$archive.sha256" ]; then
        say "no prebuilt archive at $archive"
        return 1
    fi
    local want got
    want=$(awk '{print $1; exit}' "$archive.sha256")
    got=$(sha256sum "$archive" | awk '{print $1}')
    if [ "$want" != "$got" ]; then
        say "$archive does not match its checksum ($got, expected $want); not using it"
        return 1
    fi
    say "unpacking $archive"
    local tmp=$cache/unpack.tmp
    rm -rf "$tmp"
    mkdir -p "$tmp"
    tar -xJf "$archive" -C "$tmp"
    if [ ! -d "$tmp/prefix" ]; then
        say "$archive holds no prefix/ folder; not using it"
        rm -rf "$tmp"
        return 1
    fi
    mv "$tmp/prefix" "$prefix"
    rm -rf "$tmp"
    echo "prebuilt archive sha256=$got" >"$stamp"
}

# Debian's source packages, through a private apt configuration.
fetch_sources() {
    local work=$1 apt=$1/apt
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/sources.list.d"
    cat >"$apt/sources.list.d/debian-src.sources" <<EOF
Types: deb-src
URIs: $mirror
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    local -a opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt/sources.list.d"
        -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o APT::Sandbox::User=root -q)
    say "fetching the source package lists from $mirror"
    apt-get "${opts[@]}" update >&2
    local pkg upstream version
    for pkg in qt6-base:$qt_version hidapi:$hidapi_version; do
        upstream=${pkg#*:}
        pkg=${pkg%%:*}
        version=$(apt-cache "${opts[@]}" showsrc "$pkg" | sed -n 's/^Version: //p' | grep -E "^([0-9]+:)?$upstream[+-]" | sort -V | tail -n 1 || true)
        if [ -z "$version" ]; then
            say "no source package $pkg $upstream found for bookworm at $mirror (see apt's messages above)"
            return 1
        fi
        say "fetching $pkg $version"
        (cd "$work" && apt-get "${opts[@]}" source "$pkg=$version" >&2)
        echo "$pkg $version" >>"$work/versions"
    done
}

build_from_source() {
    local work=$cache/work
    rm -rf "$work"
    mkdir -p "$work"
    : >"$work/versions"
    fetch_sources "$work"
    local start=$SECONDS

    say "building hidapi $hidapi_version"
    cmake -S "$work/hidapi-$hidapi_version" -B "$work/build-hidapi" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DBUILD_SHARED_LIBS=ON -DHIDAPI_BUILD_HIDTEST=OFF >&2
    cmake --build "$work/build-hidapi" --parallel "$jobs" >&2
    cmake --install "$work/build-hidapi" >&2

    # Core, Gui, Widgets and Test with the windows, offscreen and minimal
    # platform plugins. tabletevent is off because the +dfsg tarball lacks
    # wintab.h; direct2d stays on because the windows platform plugin links
    # the DirectWrite font database that only the direct2d build provides.
    # The offscreen plugin needs FreeType, bundled like the other libraries.
    say "configuring qtbase $qt_version"
    cmake -S "$work/qt6-base-$qt_version+dfsg" -B "$work/build-qtbase" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
        -DQT_BUILD_TOOLS_WHEN_CROSSCOMPILING=OFF \
        -DFEATURE_dbus=OFF -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_opengl=OFF -DINPUT_opengl=no \
        -DFEATURE_vulkan=OFF -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF \
        -DFEATURE_icu=OFF -DFEATURE_pkg_config=OFF -DFEATURE_zstd=OFF -DFEATURE_jpeg=OFF \
        -DFEATURE_androiddeployqt=OFF -DFEATURE_tabletevent=OFF -DFEATURE_direct2d=ON \
        -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_png=OFF \
        -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_doubleconversion=OFF \
        -DFEATURE_freetype=ON -DFEATURE_system_freetype=OFF >&2
    say "building qtbase with $jobs jobs"
    cmake --build "$work/build-qtbase" --parallel "$jobs" >&2
    cmake --install "$work/build-qtbase" >&2

    {
        echo "built from Debian sources: $(paste -sd ' ' "$work/versions" | sed 's/ \([a-z]\)/, \1/g')"
        echo "build time: $((SECONDS - start)) s with $jobs jobs"
    } >"$stamp"
    say "$(tail -n 1 "$stamp")"
    [ "${OXEL_WINDOWS_KEEP_WORK:-0}" = 1 ] || rm -rf "$work"
}

if ! from_archive; then
    say "building the prefix from Debian's sources into $prefix (minutes; done once per machine)"
    build_from_source
fi
if ! complete; then
    say "the prefix at $prefix is incomplete"
    exit 1
fi
say "ready: $prefix ($(head -n 1 "$stamp"))"
echo "$prefix"
