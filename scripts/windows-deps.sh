#!/usr/bin/env bash
# windows-deps.sh
#
# Makes the Windows (mingw-w64, x86_64) prefix with Qt and hidapi that the
# cross-build links against, once per machine, and prints its path.
#
#   OXEL_WINDOWS_CACHE   the cache folder (default:
#                        ${XDG_CACHE_HOME:-~/.cache}/oxel-windows)
#   OXEL_WINDOWS_DEPS    folder holding prefix/ (default: <cache>/<versions>)
#   OXEL_WINDOWS_SHARED  folder with a prebuilt archive of Qt
#                        (default: ../shared/windows beside the project)
#   OXEL_WINDOWS_FROM_SOURCE=1  ignore the archive, build Qt from Debian's source
#   OXEL_WINDOWS_JOBS    parallel jobs for the Qt build (default: all cores)
#   OXEL_WINDOWS_KEEP_WORK=1  keep Qt's source and build folders
#   OXEL_DEBIAN_MIRROR   where Debian's sources come from
#
# Qt's version is that of this machine's own Qt tools (moc, rcc and uic of
# qt6-base-dev-tools), which the cross-build runs and which read only
# their own version's sources: 6.4.2 on Debian 12, 6.8.2 on Debian 13. It
# comes from the archive when there is one of that version and its
# checksum matches; otherwise qtbase is built from this release's Debian
# source package (scripts/debian-source.sh) and kept in the cache, so that
# it is built once. hidapi is always ours: Debian's source with our
# patches, a static library (scripts/hidapi-windows.sh), whatever hidapi
# the archive holds. Progress goes to stderr; the prefix's path is the only
# line on stdout.
set -euo pipefail
. "$(dirname "$0")/lib/usage.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
case ${1:-} in
    -*) help_or_unknown "$1" ;;
    ?*) usage "takes no arguments, not '$1'" ;;
esac

say() { echo "windows-deps: $*" >&2; }

# The host's Qt tools: their Debian source version, and the upstream one.
host_qt=$(dpkg-query -W -f='${source:Version}' qt6-base-dev-tools 2>/dev/null || true)
[[ -n $host_qt ]] || { say "Qt's tools are not installed (Debian package qt6-base-dev-tools)"; exit 1; }
qt_version=${host_qt#*:}
qt_version=${qt_version%-*}
qt_version=${qt_version%%+*}
qt_suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[[ -n $qt_suite ]] || { say "/etc/os-release names no release (VERSION_CODENAME), so Qt's source cannot be fetched"; exit 1; }
# The .dsc checksums of the sources built before, by Debian version: a
# build of one of these is the same on every machine. Another version
# (a newer point release) is checked by apt alone, against the release's
# signed index, and the build says so.
declare -A qt_pinned=(
    [6.4.2+dfsg-10]=1b4b5c8610a553d4211fa81e268b1a3b0a6339ae5444fdb7e60d7616da651970
    [6.8.2+dfsg-9+deb13u2]=fd3d4e1ad5bb96dbdaf212f9edabf4dfc08b4f39b321e9325e9b5ab83826f1f8
)
# What building qtbase from source costs, in core-minutes, measured (user
# and system time of a whole run; 6.8.2: 502 s with 6 jobs).
declare -A qt_core_minutes=([6.4.2]=48 [6.8.2]=48)
base=${OXEL_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/oxel-windows}
qt_cache=$base/mingw64-qt$qt_version
shared=${OXEL_WINDOWS_SHARED:-$root/../shared/windows}
# The archive was made with hidapi 0.13.1 as a DLL beside Qt; that hidapi
# is taken out and ours put in.
archive=$shared/mingw64-qt$qt_version-hidapi0.13.1.tar.xz
jobs=${OXEL_WINDOWS_JOBS:-$(nproc)}
toolchain=$root/cmake/mingw-w64-x86_64.cmake
qt_prefix=$qt_cache/prefix
qt_stamp=$qt_prefix/.oxel-windows-qt

qt_complete() {
    [ -f "$qt_stamp" ] &&
        [ -f "$qt_prefix/lib/cmake/Qt6/Qt6Config.cmake" ] &&
        [ -f "$qt_prefix/bin/Qt6Core.dll" ] &&
        [ -f "$qt_prefix/plugins/platforms/qoffscreen.dll" ]
}

# Copies ninja's output on stdin to the log $2 and shows a line every 5 %
# of the build as it comes, with the time so far and an estimate of the
# rest. Read by the shell: mawk, Debian's awk, reads a pipe in blocks and
# so held every line back until the build had ended.
progress() {
    local what=$1 log=$2 line n total pct shown=0 el left msg out t0=$SECONDS
    exec {out}>"$log"
    while IFS= read -r line; do
        printf '%s\n' "$line" >&"$out"
        [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]] || continue
        n=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
        ((total > 0)) || continue
        pct=$((n * 100 / total))
        ((pct >= shown + 5 || n == total)) || continue
        shown=$((pct - pct % 5))
        el=$((SECONDS - t0))
        msg=$(printf '%s %3d %% (%d of %d steps), %d:%02d so far' "$what" "$pct" "$n" "$total" $((el / 60)) $((el % 60)))
        if ((n < total && el >= 60)); then
            left=$(((el * (total - n) / n + 30) / 60))
            ((left > 0)) && msg+=", about $left min left" || msg+=", under a minute left"
        fi
        say "$msg"
    done
    exec {out}>&-
}

# Qt: the prebuilt archive, or Debian's source.
mkdir -p "$qt_cache"
exec 9>"$qt_cache/.lock"
flock 9

qt_from_archive() {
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
    say "unpacking Qt from $archive"
    local tmp=$qt_cache/unpack.tmp
    rm -rf "$tmp"
    mkdir -p "$tmp"
    tar -xJf "$archive" -C "$tmp"
    if [ ! -d "$tmp/prefix" ]; then
        say "$archive holds no prefix/ folder; not using it"
        rm -rf "$tmp"
        return 1
    fi
    rm -rf "$tmp"/prefix/bin/libhidapi*.dll "$tmp"/prefix/lib/libhidapi* "$tmp"/prefix/lib/cmake/hidapi \
        "$tmp"/prefix/lib/pkgconfig/hidapi.pc "$tmp"/prefix/include/hidapi
    mv "$tmp/prefix" "$qt_prefix"
    rm -rf "$tmp"
    echo "Qt $qt_version from the prebuilt archive (sha256 $got)" >"$qt_stamp"
}

qt_from_source() {
    local work=$qt_cache/work
    # The host's own source version when it is one pinned; else the newest
    # revision of the same upstream version in the release, which apt
    # checks against the release's signed index.
    local want=$host_qt pin=${qt_pinned[$host_qt]:-}
    if [[ -z $pin ]]; then
        want="${host_qt%-*}-*"
        pin=-
    fi
    local core_minutes=${qt_core_minutes[$qt_version]:-50}
    local minutes=$(((core_minutes + jobs - 1) / jobs + 2)) two=$((core_minutes / 2 + 2))
    ((jobs >= 2)) || minutes=$((core_minutes + 2))
    say "no usable prebuilt Qt $qt_version: building qtbase $qt_version for Windows from Debian $qt_suite's source,"
    say "the version of this machine's Qt tools ($host_qt). This is done once per machine (kept in"
    say "$qt_prefix) and takes about $minutes minutes with $jobs jobs ($two minutes on 2 cores):"
    say "fetching the source, configuring, then the build steps; progress follows every 5 %."
    say "OXEL_WINDOWS_JOBS sets the jobs."
    rm -rf "$work"
    mkdir -p "$work"
    local start=$SECONDS src
    src=$(bash "$root/scripts/debian-source.sh" "$qt_suite" qt6-base "$want" "$pin" "$work/source")

    # Core, Gui, Widgets and Test with the windows, offscreen and minimal
    # platform plugins. tabletevent is off because the +dfsg tarball lacks
    # wintab.h; direct2d stays on because the windows platform plugin links
    # the DirectWrite font database that only the direct2d build provides.
    # The offscreen plugin needs FreeType, bundled like the other libraries.
    say "configuring qtbase $qt_version (about a minute)"
    if ! cmake -S "$src" -B "$work/build-qtbase" -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$qt_prefix" \
        -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
        -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
        -DQT_BUILD_TOOLS_WHEN_CROSSCOMPILING=OFF \
        -DFEATURE_dbus=OFF -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_opengl=OFF -DINPUT_opengl=no \
        -DFEATURE_vulkan=OFF -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF \
        -DFEATURE_icu=OFF -DFEATURE_pkg_config=OFF -DFEATURE_zstd=OFF -DFEATURE_jpeg=OFF \
        -DFEATURE_androiddeployqt=OFF -DFEATURE_tabletevent=OFF -DFEATURE_direct2d=ON \
        -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_png=OFF \
        -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_doubleconversion=OFF \
        -DFEATURE_freetype=ON -DFEATURE_system_freetype=OFF >"$work/configure.log" 2>&1; then
        tail -n 40 "$work/configure.log" >&2
        say "configuring qtbase failed (the whole log: $work/configure.log)"
        return 1
    fi
    say "building qtbase with $jobs jobs"
    if ! cmake --build "$work/build-qtbase" --parallel "$jobs" 2>&1 | progress qtbase "$work/build.log"; then
        tail -n 40 "$work/build.log" >&2
        say "building qtbase failed (the whole log: $work/build.log)"
        return 1
    fi
    cmake --install "$work/build-qtbase" >"$work/install.log" 2>&1 || { tail -n 20 "$work/install.log" >&2; return 1; }
    echo "Qt for Windows built from $(cat "$work/source/fetched.txt") in $((SECONDS - start)) s with $jobs jobs" >"$qt_stamp"
    say "$(cat "$qt_stamp")"
    [ "${OXEL_WINDOWS_KEEP_WORK:-0}" = 1 ] || rm -rf "$work"
}

if ! qt_complete; then
    rm -rf "$qt_prefix"
    qt_from_archive || qt_from_source
    qt_complete || { say "the Qt prefix at $qt_prefix is incomplete"; exit 1; }
fi
flock -u 9

# hidapi: ours, whatever the archive had.
hidapi=$(bash "$root/scripts/hidapi-windows.sh")

# Both in one prefix, Qt's files linked rather than copied; a new hidapi
# makes a new prefix, so builds that use the old one keep working.
key=mingw64-qt$qt_version-$(basename "$hidapi")
cache=${OXEL_WINDOWS_DEPS:-$base/$key}
prefix=$cache/prefix
stamp=$prefix/.oxel-windows-deps
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ ! -f "$stamp" ] || [ ! -f "$prefix/lib/libhidapi.a" ]; then
    rm -rf "$prefix" "$prefix.tmp"
    cp -al "$qt_prefix" "$prefix.tmp" 2>/dev/null || cp -a "$qt_prefix" "$prefix.tmp"
    rm -f "$prefix.tmp/.oxel-windows-qt"
    cp -a "$hidapi/." "$prefix.tmp/"
    { cat "$qt_stamp"; cat "$hidapi/share/hidapi/built-from.txt"; } >"$prefix.tmp/.oxel-windows-deps"
    mv "$prefix.tmp" "$prefix"
fi
say "ready: $prefix"
sed 's/^/windows-deps:   /' "$stamp" >&2
echo "$prefix"
