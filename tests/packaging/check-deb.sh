#!/usr/bin/env bash
# check-deb.sh PACKAGE-BUILD-DIR VERSION HOST-LIKE-SAME HOST-LIKE-OTHER —
# installs the Debian package that scripts/package.sh made in
# PACKAGE-BUILD-DIR on this machine, checks it as a user meets it, and
# purges it again.
#
# The package must install exactly the files its build's package-layout.txt
# lists (relative to /usr), all owned by it; carry VERSION and the machine's
# architecture; depend on the packages of the libraries its binaries link;
# and its tracker-probe must load its plugin. Its stand-in pelmora-api must
# stay private: in the package's own folder, off the loader's path, with no
# trigger to put it there, found by tracker-probe through its run path,
# while the plugin needs it by name alone and has no run path. The two
# HOST-LIKE programs (tests/packaging/host-like) stand where a real host does,
# each with a copy of the interface library of its own: loading the
# installed plugin, neither may ever map the stand-in. After the purge
# nothing of the package may be left.
#
# The test changes the machine, so it runs as root only, one run at a time
# (a lock shared by every build folder), and only where neither the package
# nor any of its files is on the machine already: it never overwrites or
# removes a file that it did not install. Whatever happens, it purges what
# it installed; a run killed outright (a ctest timeout) leaves a marker, and
# the next run purges that install first.
set -euo pipefail
usage="usage: check-deb.sh PACKAGE-BUILD-DIR VERSION HOST-LIKE-SAME HOST-LIKE-OTHER"
build=${1:?$usage}
version=${2:?$usage}
host_like_same=${3:?$usage}
host_like_other=${4:?$usage}

. "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"

[[ $(id -u) == 0 ]] || skip "needs root: the test installs the package with dpkg -i and purges it"
for tool in dpkg dpkg-deb dpkg-query flock readelf ldd ldconfig; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done

shopt -s nullglob
debs=("$build"/*.deb)
shopt -u nullglob
((${#debs[@]} == 1)) || die "want exactly one .deb in $build (from scripts/package.sh), found ${#debs[@]}"
deb=${debs[0]}
layout=$build/packaging/package-layout.txt
[[ -f $layout ]] || die "no $layout beside the package"

lockdir=/run/lock
[[ -d $lockdir && -w $lockdir ]] || lockdir=/tmp
exec 9>"$lockdir/oxel-tracker-package-test.lock"
flock 9

pkg=$(dpkg-deb -f "$deb" Package)
pkg_version=$(dpkg-deb -f "$deb" Version)
marker=/var/tmp/$pkg-package-test.installed
work=$(mktemp -d)

status() {
    dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || echo not-installed
}

# dpkg refuses to start while apt or another dpkg holds its lock; that is
# waited out, any other failure is the result.
run_dpkg() {
    local out=$work/dpkg.out
    while :; do
        if dpkg "$@" >"$out" 2>&1; then
            cat "$out"
            return 0
        fi
        grep -q -E 'lock was locked by another process|is locked by another process' "$out" || break
        sleep 2
    done
    cat "$out"
    return 1
}

# Set once this run has installed the package, or taken over an install
# that an earlier run left: only then is it this run's to purge.
ours=""
cleanup() {
    local rc=$?
    trap - EXIT
    if [[ -n $ours && $(status) != not-installed ]]; then
        echo "cleanup: dpkg --purge $pkg"
        run_dpkg --purge "$pkg" >/dev/null || echo "cleanup: dpkg --purge $pkg failed; remove the package by hand"
    fi
    [[ -n $ours && $(status) == not-installed ]] && rm -f "$marker"
    rm -rf "$work"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- the machine as found
if [[ $(status) != not-installed ]]; then
    [[ -f $marker ]] || skip "$pkg $(dpkg-query -W -f='${Version}' "$pkg") is on this machine ($(status)), not installed by this test, which would purge it"
    echo "note: $pkg is left from a run of this test that was stopped ($(cat "$marker")); purging it first"
    ours=1
    run_dpkg --purge "$pkg" >/dev/null || die "could not purge the $pkg left by an earlier run"
fi
rm -f "$marker"
ours=""

files=()
dirs=()
while IFS= read -r entry; do
    path=${entry#.}
    if [[ $path == */ ]]; then
        path=${path%/}
        [[ -n $path ]] && dirs+=("$path")
    else
        files+=("$path")
    fi
done < <(dpkg-deb --fsys-tarfile "$deb" | tar -t)
((${#files[@]})) || die "$deb holds no files"

clash=()
for f in "${files[@]}"; do
    [[ -e $f || -L $f ]] && clash+=("$f")
done
((${#clash[@]} == 0)) ||
    skip "files of the package are on this machine without it (a source install?): ${clash[*]}; the test would overwrite and then remove them"
declare -A dir_before=()
for d in "${dirs[@]}"; do
    [[ -d $d ]] && dir_before[$d]=1
done

for uevent in /sys/class/hidraw/*/device/uevent; do
    [[ -f $uevent ]] || continue
    grep -q -i -E '^HID_ID=[0-9a-f]+:0000303A:0000822B$' "$uevent" &&
        skip "an Oxel tracker is attached ($uevent), and the test checks the message for a missing one"
done

# ---- the package itself
[[ $pkg_version == "$version"-* ]] || fail "the package's version is $pkg_version, not $version with a Debian revision"
arch=$(dpkg --print-architecture)
[[ $(dpkg-deb -f "$deb" Architecture) == "$arch" ]] ||
    fail "the package is for $(dpkg-deb -f "$deb" Architecture), this machine is $arch"
# Nothing of it goes where the loader or a compiler looks on its own, so
# the package has no reason for an ldconfig trigger.
for f in "${files[@]}"; do
    [[ $f =~ ^/usr/include/|^/lib|^/usr/lib/([^/]+/)?lib[^/]*\.so ]] &&
        fail "the package installs $f, where the compiler or the loader finds it unasked"
done
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -x -E '(\./)?triggers' >/dev/null && fail "the package has a triggers file"
dpkg-deb -f "$deb" Description | grep 'stand-in for tracker-probe' >/dev/null ||
    fail "the package's description does not say what its pelmora-api is for"

# ---- install
echo "$pkg_version from $deb, installed by $0 at $(date -u +%FT%TZ)" >"$marker"
ours=1
echo "== dpkg -i $deb"
run_dpkg -i "$deb" | tee "$work/install.out" || die "dpkg -i failed"
[[ $(status) == installed ]] || die "after dpkg -i, $pkg is '$(status)', not installed"
grep -q "^$pkg: " "$work/install.out" || fail "the postinst said nothing about udev"

mapfile -t listed < <(dpkg -L "$pkg" | grep -v -x '/\.')
mapfile -t shipped < <(printf '%s\n' "${files[@]}" "${dirs[@]}" | sort)
[[ $(printf '%s\n' "${listed[@]}" | sort) == "$(printf '%s\n' "${shipped[@]}")" ]] ||
    fail "dpkg -L $pkg differs from the package's contents"

mapfile -t expected < <(sed -e '/^$/d' -e 's|^|/usr/|' "$layout")
for f in "${expected[@]}"; do
    if [[ ! -f $f ]]; then
        fail "$f is not installed"
        continue
    fi
    owner=$(dpkg -S "$f" 2>/dev/null || true)
    [[ $owner == "$pkg: $f" || $owner == "$pkg:$arch: $f" ]] || fail "$f is not owned by $pkg (dpkg -S: '${owner:-nothing}')"
done
declare -A in_layout=()
for f in "${expected[@]}"; do in_layout[$f]=1; done
for f in "${files[@]}"; do
    [[ -n ${in_layout[$f]:-} ]] || fail "the package installs $f, which its layout does not list"
done

# Depends names the packages of the libraries the binaries link, those the
# package brings itself aside.
declare -A own_soname=() needed_by=()
elves=()
for f in "${files[@]}"; do
    [[ $(head -c 4 "$f" | od -An -c | tr -d ' ') == 177ELF ]] || continue
    elves+=("$f")
    soname=$(readelf -d "$f" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [[ -n $soname ]] && own_soname[$soname]=1
done
for f in "${elves[@]}"; do
    while IFS= read -r lib; do
        [[ -n ${own_soname[$lib]:-} ]] || needed_by[$lib]=$f
    done < <(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done
declare -A lib_packages=()
for lib in "${!needed_by[@]}"; do
    resolved=$(ldd "${needed_by[$lib]}" 2>/dev/null | sed -n "s|^[[:space:]]*$lib => \(/[^ ]*\) .*|\1|p" || true)
    [[ -n $resolved ]] || { fail "${needed_by[$lib]} does not find $lib"; continue; }
    owner=""
    real=$(readlink -f "$resolved")
    for candidate in "$resolved" "$real" "/usr$resolved" "${resolved#/usr}" "${real#/usr}"; do
        owner=$(dpkg -S "$candidate" 2>/dev/null | sed -n '1s/^\([^:]*\)[:].*/\1/p') && [[ -n $owner ]] && break
    done
    [[ -n $owner ]] || { fail "no package owns $resolved ($lib)"; continue; }
    lib_packages[$owner]=1
done
depends=$(dpkg-deb -f "$deb" Depends)
declare -A depended=()
IFS=',' read -r -a clauses <<<"$depends"
for clause in "${clauses[@]}"; do
    hit=""
    IFS='|' read -r -a alternatives <<<"$clause"
    for alternative in "${alternatives[@]}"; do
        name=$(sed -e 's/(.*)//' -e 's/:.*//' -e 's/[[:space:]]//g' <<<"$alternative")
        depended[$name]=1
        [[ -n ${lib_packages[$name]:-} ]] && hit=1
    done
    [[ -n $hit ]] || fail "Depends names '${clause# }', which owns no library the binaries link"
done
for p in "${!lib_packages[@]}"; do
    [[ -n ${depended[$p]:-} ]] || fail "Depends lacks $p, whose library the binaries link"
done
echo "Depends: $depends"

# ---- the installed programs, run as a user would, with nothing from here
plugin=$(printf '%s\n' "${expected[@]}" | grep '/libpelmora-tracker-Oxel\.so$' || true)
api=$(printf '%s\n' "${expected[@]}" | grep '/libpelmora-api\.so$' || true)
[[ -n $plugin && -n $api ]] || die "the layout names no plugin or no pelmora-api"
user_env=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$work" LANG=C.UTF-8)
[[ -n ${XDG_RUNTIME_DIR:-} ]] && user_env+=(XDG_RUNTIME_DIR="$XDG_RUNTIME_DIR")

# The stand-in: in a folder named for the package, which the loader does
# not search (ldconfig lists the folders it does).
api_dir=$(dirname "$api")
[[ $(basename "$api_dir") == "$pkg" ]] || fail "$api is not in a folder of the package's own"
ldconfig -v -N -X 2>/dev/null | sed -n 's|^\(/[^:]*\):.*|\1|p' >"$work/loader-dirs"
[[ -s $work/loader-dirs ]] || fail "ldconfig -v listed no folders"
while IFS= read -r d; do
    [[ $(readlink -f "$d") == "$(readlink -f "$api_dir")" ]] && fail "the loader searches $api_dir, where the stand-in is"
done <"$work/loader-dirs"
# The plugin needs it by name, with no run path of its own; the probe finds
# the installed stand-in through its run path.
plugin_dynamic=$(readelf -d "$plugin")
grep -q -E '\(NEEDED\).*\[libpelmora-api\.so\]' <<<"$plugin_dynamic" ||
    fail "the installed plugin does not need libpelmora-api.so by name"
grep -E '\((RPATH|RUNPATH)\)' <<<"$plugin_dynamic" && fail "the installed plugin carries a run path"
loads=$(ldd /usr/bin/tracker-probe 2>/dev/null | sed -n 's|^[[:space:]]*libpelmora-api\.so => \(/[^ ]*\) .*|\1|p' || true)
[[ -n $loads && $(readlink -f "$loads") == "$(readlink -f "$api")" ]] ||
    fail "the installed tracker-probe does not load the installed $api (ldd: '${loads:-not found}')"

# Hosts with an interface library of their own. The one under the name the
# plugin needs loads it, and its copy serves the plugin; the one whose copy
# has another soname cannot load it, rather than have the stand-in pulled
# in beside its own. Neither ever maps the stand-in.
host_like() {
    local key=$1 label=$2 program=$3 out=$work/host-like-$1.out rc=0
    "${user_env[@]}" timeout 120 "$program" "$plugin" "$api" </dev/null >"$out" 2>"$out.err" || rc=$?
    echo "== host-like program, $label ($program, exit $rc)"
    cat "$out"
    if [[ $rc != 0 ]]; then
        fail "the host-like program, $label, exited $rc: $(cat "$out.err")"
        return
    fi
    local own mapped
    own=$(sed -n 's/^own-api: //p' "$out")
    [[ -n $own && $(readlink -f "$own") == "$(readlink -f "$(dirname "$program")/../lib")"/* ]] ||
        fail "the host-like program, $label, takes its interface from '$own', not from its own folder"
    for line in "stand-in before: no" "stand-in after: no"; do
        grep -q -F -x -- "$line" "$out" || fail "the host-like program, $label, did not print '$line'"
    done
    mapped=$(sed -n 's/^mapped: //p' "$out")
    [[ $(wc -l <<<"$mapped") == 1 && -n $own && $(readlink -f "$mapped") == "$(readlink -f "$own")" ]] ||
        fail "the host-like program, $label, has these interface libraries mapped, not its own alone: ${mapped//$'\n'/, }"
}
host_like same "its libpelmora-api.so under the name the plugin needs" "$host_like_same"
for line in "load: ok" "name: Oxel Headtracker" "start: failed: Oxel HID device not found."; do
    grep -q -F -x -- "$line" "$work/host-like-same.out" ||
        fail "the host-like program with its own libpelmora-api.so did not print '$line'"
done
host_like other "its interface library under another soname" "$host_like_other"
grep -q -E '^load: failed: .*libpelmora-api\.so: cannot open shared object file' "$work/host-like-other.out" ||
    fail "the host-like program whose library has another soname did not fail to load the plugin for want of libpelmora-api.so"

rc=0
"${user_env[@]}" timeout 120 /usr/bin/tracker-probe --duration 1 --quiet </dev/null >"$work/probe.out" 2>&1 || rc=$?
for line in "plugin: $plugin" "name:   Oxel Headtracker" "icon:   64x64" "start:  failed: Oxel HID device not found."; do
    grep -q -F -x -- "$line" "$work/probe.out" || fail "tracker-probe did not print '$line'"
done
[[ $rc == 1 ]] || fail "tracker-probe without a tracker exited $rc, not 1"
echo "== tracker-probe (exit $rc)"
cat "$work/probe.out"

rc=0
probe_version=$("${user_env[@]}" timeout 60 /usr/bin/tracker-probe --version 2>/dev/null </dev/null) || rc=$?
[[ $rc == 0 && $probe_version == "tracker-probe $version" ]] ||
    fail "tracker-probe --version printed '$probe_version' (exit $rc), not 'tracker-probe $version'"
echo "== tracker-probe --version: $probe_version"
rc=0
device_version=$("${user_env[@]}" timeout 60 /usr/bin/oxel-virtual-device --version 2>/dev/null </dev/null) || rc=$?
[[ $rc == 0 && $device_version == "oxel-virtual-device $version" ]] ||
    fail "oxel-virtual-device --version printed '$device_version' (exit $rc), not 'oxel-virtual-device $version'"
echo "== oxel-virtual-device --version: $device_version"

# ---- purge, and nothing left
echo "== dpkg --purge $pkg"
run_dpkg --purge "$pkg" | tee "$work/purge.out" || fail "dpkg --purge failed"
[[ $(status) == not-installed ]] || die "after dpkg --purge, $pkg is '$(status)'"
grep -q "^$pkg: " "$work/purge.out" || fail "the postrm said nothing about udev"
for f in "${files[@]}"; do
    [[ -e $f || -L $f ]] && fail "$f is left after the purge"
done
for d in "${dirs[@]}"; do
    [[ -z ${dir_before[$d]:-} && -d $d ]] && fail "the folder $d, made by the package, is left after the purge"
done
shopt -s nullglob
leftovers=(/var/lib/dpkg/info/"$pkg".* /var/lib/dpkg/info/"$pkg":*)
shopt -u nullglob
((${#leftovers[@]} == 0)) || fail "dpkg still holds ${leftovers[*]}"

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "package $pkg $pkg_version: installed, $((${#files[@]})) files as laid out, probe ran, purged without a trace"
