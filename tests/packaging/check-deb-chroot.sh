#!/usr/bin/env bash
# check-deb-chroot.sh PACKAGE-BUILD-DIR — in the QEMU guest, which runs its
# command in a chroot over a throw-away copy of this machine's root:
# dpkg -i and dpkg -r of the package that scripts/package.sh made. There
# udevadm answers every request with "Running in chroot, ignoring request."
# and success, so the postinst and the postrm must say that udev was not
# asked, and never that it reloaded its rules.
set -euo pipefail
build=${1:?usage: check-deb-chroot.sh PACKAGE-BUILD-DIR}
. "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"

[[ -e /proc/1/root ]] || skip "no /proc here"
[[ -n ${OXEL_IN_GUEST:-} ]] || skip "this check runs inside the guest (ctest -L package), whose command runs in a chroot"
[[ $(id -u) == 0 ]] || die "the guest runs its command as root, but this is uid $(id -u)"
shopt -s nullglob
debs=("$build"/*.deb)
shopt -u nullglob
((${#debs[@]} == 1)) || die "want exactly one .deb in $build (from scripts/package.sh), found ${#debs[@]}"
deb=${debs[0]}
pkg=$(dpkg-deb -f "$deb" Package)
# dpkg runs ldconfig and start-stop-daemon from the system folders, which
# an ordinary user's PATH, passed on into the guest, lacks.
export PATH=/usr/local/sbin:/usr/sbin:/sbin:$PATH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The premise: this is a chroot as Debian's tools see it, and udevadm, where
# the guest has it, takes nothing.
rc=0
ischroot || rc=$?
[[ $rc == 0 ]] || die "ischroot says this is no chroot (exit $rc): the check would prove nothing"
if command -v udevadm >/dev/null; then
    ping=$(udevadm control --ping 2>&1) || true
    echo "udevadm control --ping here: ${ping:-no output}"
fi

# dpkg keeps its database in a folder of this test's own: reading this
# machine's (over a thousand file lists, and man-db's trigger after) takes
# minutes under emulation on a loaded machine, and the maintainer scripts
# do not look at it. The libraries the package depends on are there, but
# not in that database.
admin=$work/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
touch "$admin/status" "$admin/available"

said="^$pkg: this is a chroot, where udevadm ignores every request, so udev was not asked to reload its rules; "
lied="udev reloaded its rules"
for step in "--force-depends -i $deb" "-r $pkg"; do
    echo "== dpkg $step"
    rc=0
    # shellcheck disable=SC2086
    dpkg --admindir="$admin" $step >"$work/out" 2>&1 || rc=$?
    cat "$work/out"
    [[ $rc == 0 ]] || { fail "dpkg $step exited $rc"; continue; }
    grep -q -E -- "$said" "$work/out" || fail "dpkg $step: the maintainer script did not say that udev was not asked in a chroot"
    grep -q -F -- "$lied" "$work/out" && fail "dpkg $step: the maintainer script says '$lied' in a chroot"
done

((failures == 0)) || { echo "$failures check(s) failed"; exit 1; }
echo "in a chroot: dpkg -i and dpkg -r of $pkg say that udev was not asked"
