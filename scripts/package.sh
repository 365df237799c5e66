#!/usr/bin/env bash
# package.sh [--zip] [BUILD-DIR [cmake options...]]
#
# Makes a package; the last line names it.
#   package.sh [BUILD-DIR [cmake options...]]        the Debian package
#   package.sh --zip [BUILD-DIR [cmake options...]]  the Windows zip
# The Debian package: BUILD-DIR (default: build-package) configured for
# /usr with Debian's build flags, built, and cpack -G DEB. The zip: BUILD-DIR
# (default: build-zip) cross-built for 64-bit Windows with mingw-w64, and
# cpack -G ZIP.
#
# SOURCE_DATE_EPOCH (unless the caller sets it) is the time of the last
# commit, or without git the date of the top entry of
# packaging/deb/changelog. Every time stamp in the Debian package is that
# time, and two builds of the same tree, in any folders, give the same
# package byte for byte.
set -euo pipefail
. "$(dirname "$0")/lib/usage.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
kind=deb
case ${1:-} in
    --zip) kind=zip; shift ;;
    -*) help_or_unknown "$1" ;;
esac
[[ ${1:-} != -* ]] || usage "unknown option $1"
dir=${1:-$root/build-$([[ $kind == deb ]] && echo package || echo zip)}
[[ $# -gt 0 ]] && shift
cd "$root"

need() {
    local missing=() tool
    for tool in "$@"; do
        command -v "${tool%%:*}" >/dev/null || missing+=("${tool%%:*} (Debian package ${tool##*:})")
    done
    if ((${#missing[@]})); then
        echo "package.sh: needs ${missing[*]}; bash scripts/setup.sh installs them" >&2
        exit 1
    fi
}

# The time the package's files carry: that of the source, not of the build.
source_date_epoch() {
    local when top
    # Only the project's own history counts, not that of a repository the
    # source happens to lie in.
    if top=$(git -C "$root" rev-parse --show-toplevel 2>/dev/null) && [[ $top -ef $root ]] &&
        when=$(git -C "$root" log -1 --format=%ct 2>/dev/null) && [[ $when =~ ^[0-9]+$ ]]; then
        echo "$when the last commit"
        return
    fi
    local changelog=$root/packaging/deb/changelog trailer
    trailer=$(grep -m 1 '^ -- ' "$changelog" 2>/dev/null || true)
    if when=$(date -u -d "${trailer##*>  }" +%s 2>/dev/null) && [[ -n $trailer ]]; then
        echo "$when the top entry of $changelog"
        return
    fi
    echo "package.sh: no time for the package's files: no git history, and no dated entry in $changelog" >&2
    exit 1
}
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
    read -r SOURCE_DATE_EPOCH from < <(source_date_epoch) || exit 1
    echo "package.sh: SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH, $from"
    export SOURCE_DATE_EPOCH
elif [[ ! $SOURCE_DATE_EPOCH =~ ^[0-9]+$ ]]; then
    echo "package.sh: SOURCE_DATE_EPOCH is '$SOURCE_DATE_EPOCH', not a number of seconds" >&2
    exit 1
else
    echo "package.sh: SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH, as given"
fi

configure_deb() {
    need cmake:cmake cpack:cmake dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev dpkg-buildflags:dpkg-dev
    # The flags Debian builds its own packages with: optimisation and
    # hardening. CMake reads no CPPFLAGS, so they go in front of the
    # compilers' flags.
    export DEB_BUILD_MAINT_OPTIONS=hardening=+all
    local cppflags cflags cxxflags ldflags
    cppflags=$(dpkg-buildflags --get CPPFLAGS)
    cflags=$(dpkg-buildflags --get CFLAGS)
    cxxflags=$(dpkg-buildflags --get CXXFLAGS)
    ldflags=$(dpkg-buildflags --get LDFLAGS)
    # The build folder's path stays out of the binaries, so that any folder
    # gives the same package. No debug information is made (-g0 after
    # Debian's -g): cpack would strip it, but the build ID is a hash over
    # the whole linked file, and moc's relative includes put the build
    # folder's depth into it. What the compiler writes of a path besides
    # (__FILE__) is mapped: the source folder by dpkg-buildflags, the build
    # folder, which may lie inside it, by a map of its own after that one.
    # The binaries are linked with their installed run paths at once: a
    # build folder's run path, rewritten at install, would leave its length
    # in them.
    mkdir -p "$dir"
    local map="-ffile-prefix-map=$(cd "$dir" && pwd)=."
    cflags+=" -g0 $map"
    cxxflags+=" -g0 $map"
    # The preset's build type adds no flags of its own but NDEBUG: Debian's
    # choose the optimisation.
    cmake --preset deb -B "$dir" \
        "-DCMAKE_C_FLAGS=$cppflags $cflags" "-DCMAKE_CXX_FLAGS=$cppflags $cxxflags" \
        "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags" "-DCMAKE_MODULE_LINKER_FLAGS=$ldflags" \
        "$@" >/dev/null
}

configure_zip() {
    need cmake:cmake cpack:cmake x86_64-w64-mingw32-g++-posix:g++-mingw-w64-x86-64-posix
    local toolchain=$root/cmake/mingw-w64-x86_64.cmake deps=$root/scripts/windows-deps.sh
    if [[ ! -f $toolchain || ! -f $deps ]]; then
        echo "package.sh: the zip needs the Windows cross-build ($toolchain, $deps)" >&2
        exit 1
    fi
    local prefix
    prefix=$(bash "$deps")
    # Configured against another prefix, the folder's cache keeps that
    # prefix's package folders: configured afresh.
    local cached fresh=()
    cached=$(sed -n 's/^OXEL_WINDOWS_PREFIX:[A-Z]*=//p' "$dir/CMakeCache.txt" 2>/dev/null || true)
    [[ -f $dir/CMakeCache.txt && $cached != "$prefix" ]] && fresh=(--fresh)
    OXEL_WINDOWS_PREFIX=$prefix cmake --preset zip -B "$dir" "${fresh[@]}" "$@" >/dev/null
}

"configure_$kind" "$@"
# What was built for another SOURCE_DATE_EPOCH carries that time (the
# resources compiled into the plugin hold their files' time): for the
# Debian package, which must come out the same every time, it is built
# again.
stamp=$dir/source-date-epoch
clean=()
[[ $kind == deb ]] && ! [[ -f $stamp && $(<"$stamp") == "$SOURCE_DATE_EPOCH" ]] && clean=(--clean-first)
rm -f "$stamp"
cmake --build "$dir" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "${clean[@]}"
echo "$SOURCE_DATE_EPOCH" >"$stamp"

# A package left from an earlier run would be taken for this one.
rm -f "$dir"/*."$kind"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
generator=$([[ $kind == deb ]] && echo DEB || echo ZIP)
if ! (cd "$dir" && cpack -G "$generator") >"$log" 2>&1; then
    cat "$log" >&2
    echo "package.sh: cpack failed" >&2
    exit 1
fi
made=$(sed -n "s/^CPack: - package: \(.*\.$kind\) generated\.\$/\1/p" "$log")
if [[ -z $made || ! -f $made ]]; then
    cat "$log" >&2
    echo "package.sh: cpack named no .$kind" >&2
    exit 1
fi
grep -i -E 'warning|error' "$log" >&2 || true
echo "package: $made"
