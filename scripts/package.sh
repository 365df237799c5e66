#!/usr/bin/env bash
# Makes the Debian package: package.sh [BUILD-DIR [cmake options...]]
# Configures BUILD-DIR (default: build-package) for /usr with Debian's
# build flags, builds it and runs cpack; the last line names the .deb.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-package}
[[ $# -gt 0 ]] && shift

missing=()
for tool in cmake cpack dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev dpkg-buildflags:dpkg-dev; do
    command -v "${tool%%:*}" >/dev/null || missing+=("${tool%%:*} (Debian package ${tool##*:})")
done
if ((${#missing[@]})); then
    echo "package.sh: needs ${missing[*]}; bash scripts/setup.sh installs them" >&2
    exit 1
fi

# The flags Debian builds its own packages with: optimisation, debug
# information (stripped into nothing by cpack), and hardening. CMake reads
# no CPPFLAGS, so they go in front of the compilers' flags.
cd "$root"
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cppflags=$(dpkg-buildflags --get CPPFLAGS)
cflags=$(dpkg-buildflags --get CFLAGS)
cxxflags=$(dpkg-buildflags --get CXXFLAGS)
ldflags=$(dpkg-buildflags --get LDFLAGS)

# The package needs no tests. In /usr, pelmora-api sits in the system's
# library folder, so the installed files need no run path.
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOXEL_WARNINGS_AS_ERRORS=ON \
    -DCMAKE_INSTALL_PREFIX=/usr -DOXEL_BUILD_TESTS=OFF -DCMAKE_SKIP_INSTALL_RPATH=ON \
    "-DCMAKE_STRIP=$root/packaging/deb/strip" \
    "-DCMAKE_C_FLAGS=$cppflags $cflags" "-DCMAKE_CXX_FLAGS=$cppflags $cxxflags" \
    "-DCMAKE_EXE_LINKER_FLAGS=$ldflags" "-DCMAKE_SHARED_LINKER_FLAGS=$ldflags" "-DCMAKE_MODULE_LINKER_FLAGS=$ldflags" \
    "$@" >/dev/null
cmake --build "$dir" --parallel "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

# A package left from an earlier run would be taken for this one.
rm -f "$dir"/*.deb
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! (cd "$dir" && cpack -G DEB) >"$log" 2>&1; then
    cat "$log" >&2
    echo "package.sh: cpack failed" >&2
    exit 1
fi
deb=$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' "$log")
if [[ -z $deb || ! -f $deb ]]; then
    cat "$log" >&2
    echo "package.sh: cpack named no .deb" >&2
    exit 1
fi
grep -i -E 'warning|error' "$log" >&2 || true
echo "package: $deb"
