#!/usr/bin/env bash
# wine-tree.sh [--path] [DIR]
#
# Makes, once per machine, the Debian 13 (trixie) tree whose wine (10) the
# wine end-to-end tests run beside this machine's own, and prints its path.
# The guest enters it with chroot (check-wine-e2e.sh --root). The tree is
# `debootstrap --variant=minbase trixie` plus the packages wine and wine64,
# and a wine prefix inside it, made here by the tree's own wine (the guest
# has too little writable space to make one, and takes minutes where this
# machine takes seconds): winebus's SDL off, so that its hidraw backend
# runs, and the null graphics driver. The tree is DIR/trixie-KEY, KEY a
# hash of this script and prepare-wine-prefix.sh: another recipe makes
# another tree, so a run of another version of the project never takes
# away a tree a guest is reading (older ones stay until removed by hand;
# the script names them). A tree left half made (a failed or killed run)
# is made again; two runs at once make it once (a lock). The paths of
# wine, its server and the prefix inside the tree are the ones
# tests/wine/CMakeLists.txt gives the tests.
#
#   DIR                default: $OXEL_WINE_TREES, else
#                      ${XDG_CACHE_HOME:-~/.cache}/oxel-wine
#   --path             print the tree's path without making it, and exit
#   OXEL_DEBIAN_MIRROR where Debian's packages come from
#                      (default http://deb.debian.org/debian)
#
# Needs root (debootstrap, chroot) and debootstrap; without them it says so
# and exits 77, as a skip; but where the guest tests are strict (CI=true or
# OXEL_GUEST_STRICT=1, as tools/guest/run-in-guest), it fails: the wine 10
# tests would not run. Its cost: see docs/building-windows.md.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

usage() { echo "wine-tree.sh: $* (usage: wine-tree.sh [--path] [DIR])" >&2; exit 2; }
path_only=0
while (($#)); do
    case $1 in
        --path) path_only=1; shift ;;
        -h|--help) sed -n '2,/^set -euo/{/^set -euo/d;s/^# \{0,1\}//;p}' "$0"; exit 0 ;;
        -*) usage "unknown option $1" ;;
        *) break ;;
    esac
done
(($# <= 1)) || usage "takes one folder at most"
trees=${1:-${OXEL_WINE_TREES:-${XDG_CACHE_HOME:-$HOME/.cache}/oxel-wine}}
mirror=${OXEL_DEBIAN_MIRROR:-http://deb.debian.org/debian}
say() { echo "wine-tree: $*" >&2; }

# Inside the tree. Debian's wine puts its 64-bit loader and server here.
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
prefix=/var/lib/oxel-wine/e2e-prefix
# What a complete tree holds; anything else is a tree to make again. The
# stamp's first line is the recipe's key, the second the tree's wine.
stamp=.oxel-wine-tree
key=$(cat "$here/wine-tree.sh" "$here/prepare-wine-prefix.sh" | sha256sum | cut -c1-12)
tree=$trees/trixie-$key
if ((path_only)); then
    echo "$tree"
    exit 0
fi
complete() {
    [[ -f $1/$stamp && $(head -n 1 "$1/$stamp") == "$key" && -x $1$wine && -x $1$wineserver &&
       -f $1$prefix/.oxel-prefix && -f $1$prefix/system.reg ]]
}

case ${OXEL_GUEST_STRICT:-} in
    1) strict=1 ;;
    0) strict=0 ;;
    *) strict=$([[ ${CI:-} == true ]] && echo 1 || echo 0) ;;
esac
cannot() {
    if ((strict)); then
        echo "FAIL: $*; strict (CI=true or OXEL_GUEST_STRICT=1), so the wine 10 tests cannot be left out"
        exit 1
    fi
    echo "SKIP: $*"
    exit 77
}
[[ $(id -u) == 0 ]] || cannot "making the Debian 13 tree with wine 10 needs root (debootstrap, chroot)"
command -v debootstrap >/dev/null || cannot "debootstrap is not installed (Debian package debootstrap)"
command -v unshare >/dev/null || cannot "unshare is not installed (Debian package util-linux)"

mkdir -p "$trees"
exec 9>"$tree.lock"
flock 9
if ! complete "$tree"; then
    new=$tree.new
    rm -rf "$tree" "$new"
    started=$SECONDS
    say "making a Debian 13 (trixie) tree with wine in $tree (once per machine: about a minute and 1.9 GB here, more with a slow mirror)"
    # A mount namespace of its own: whatever is mounted in the tree while
    # it is made goes when this ends, however it ends.
    if ! unshare --mount --propagation private bash -s "$new" "$mirror" "$here/prepare-wine-prefix.sh" \
            "$wine" "$wineserver" "$prefix" "$stamp" "$key" >"$tree.log" 2>&1 <<'EOF'; then
set -euo pipefail
new=$1 mirror=$2 prepare=$3 wine=$4 wineserver=$5 prefix=$6 stamp=$7 key=$8
echo "== debootstrap"
debootstrap --variant=minbase trixie "$new" "$mirror"
mount -t proc proc "$new/proc"
mount -t sysfs sys "$new/sys"
mount --rbind /dev "$new/dev"
mount -t tmpfs tmpfs "$new/tmp"
echo "== wine"
chroot "$new" apt-get update
chroot "$new" apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=900 wine wine64
chroot "$new" apt-get clean
echo "== the prefix"
chroot "$new" /bin/bash -s -- --wine "$wine" --wineserver "$wineserver" "$prefix" <"$prepare"
{ echo "$key"; chroot "$new" "$wine" --version; } >"$new/$stamp"
EOF
        tail -n 30 "$tree.log" >&2
        say "could not make the tree (the whole log: $tree.log)"
        exit 1
    fi
    complete "$new" || { say "the tree in $new is incomplete (the log: $tree.log)"; exit 1; }
    mv "$new" "$tree"
    say "made $tree in $((SECONDS - started)) s ($(du -sh "$tree" | cut -f1)), $(tail -n 1 "$tree/$stamp")"
fi
flock -u 9
for old in "$trees"/trixie-*/; do
    old=${old%/}
    [[ $old == "$tree" || ! -f $old/$stamp ]] ||
        say "an older tree, $old ($(du -sh "$old" | cut -f1)), is no longer used by this version; remove it when no test reads it"
done
say "ready: $tree, $(tail -n 1 "$tree/$stamp")"
echo "$tree"
