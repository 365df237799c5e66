#!/usr/bin/env bash
# check-wine-e2e.sh OPTIONS — run inside the guest (run-in-guest --cpu max,-smap).
#
# The Windows plugin reading a kernel HID device through wine's own HID
# stack: the virtual tracker makes a uhid device (or, with --transport usb,
# a USB HID gadget on dummy_hcd that usbhid drives), wine's winebus sees its
# hidraw node, and the Windows probe loads the Windows plugin, which reaches
# the device through hidclass, hid.dll and hidapi's Windows backend. The
# plugin is the zip's: the file the probe loaded must have the sha256 of
# the zip's pelmora-tracker-Oxel.dll. Checks that while another program
# holds the device without sharing it the start fails with the plugin's
# message for an interface it cannot open (the share-check build, as wine
# grants every open); that then the start succeeds and the listing names
# the device; that every pose
# the probe prints is this build's Linux decode of a line the device sent,
# bit for bit; that the recentre is accepted and reaches the device as
# 02 99; and that after an unplug the probe neither crashes nor spins, its
# pose frozen, and ends cleanly on Ctrl-C.
#
#   --device PROGRAM   the Linux oxel-virtual-device
#   --checker PROGRAM  the Linux wine-pose-check
#   --wine PROGRAM --wineserver PROGRAM   wine's (64-bit)
#   --prefix DIR       the wine prefix made by prepare-wine-prefix.sh
#   --root TREE        run wine chrooted in TREE (another Debian's): --wine,
#                      --wineserver and --prefix are then paths inside it.
#                      The device and the checker run outside, on the
#                      guest's own root.
#   --tree-of DIR      --root with the tree wine-tree.sh keeps in DIR
#   --stage DIR        the Windows files as setup-wine-e2e.sh staged them:
#                      the probe, the zip's plugin, the share-check build,
#                      hold-device.exe, every DLL they load, platforms/
#   --zip ZIP          the zip whose plugin the probe must load
#   --transport KIND   the virtual tracker's: uhid (the default) or usb
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"

usage() { echo "usage: check-wine-e2e.sh --device P --checker P --wine P --wineserver P --prefix DIR [--root TREE | --tree-of DIR] --stage DIR --zip ZIP [--transport KIND]" >&2; exit 2; }
device="" checker="" wine="" wineserver="" prefix="" root="" stage="" zip="" transport=uhid
while (($#)); do
    case $1 in
        --device) device=${2:-}; shift 2 || usage ;;
        --checker) checker=${2:-}; shift 2 || usage ;;
        --wine) wine=${2:-}; shift 2 || usage ;;
        --wineserver) wineserver=${2:-}; shift 2 || usage ;;
        --prefix) prefix=${2:-}; shift 2 || usage ;;
        --root) root=${2:-}; shift 2 || usage ;;
        --tree-of) root=$(bash "$(dirname "${BASH_SOURCE[0]}")/wine-tree.sh" --path "${2:-}") || usage; shift 2 || usage ;;
        --stage) stage=${2:-}; shift 2 || usage ;;
        --zip) zip=${2:-}; shift 2 || usage ;;
        --transport) transport=${2:-}; shift 2 || usage ;;
        *) usage ;;
    esac
done
[[ -n $device && -n $checker && -n $wine && -n $wineserver && -n $prefix && -n $stage && -n $zip ]] || usage

[[ ${OXEL_IN_GUEST:-} == 1 ]] || skip "this script runs inside the guest (tools/guest/run-in-guest)"
case $transport in
    uhid) [[ -c /dev/uhid ]] || { echo "FAIL: no /dev/uhid in the guest"; exit 1; } ;;
    usb) compgen -G '/sys/class/udc/*' >/dev/null || { echo "FAIL: no USB device controller in the guest"; exit 1; } ;;
    *) usage ;;
esac
udevd=/usr/lib/systemd/systemd-udevd
[[ -x $udevd ]] || skip "no udev in the guest, so wine would not see the device go"
if [[ -n $root ]]; then
    [[ -f $root/etc/os-release ]] || skip "no tree at $root (wine10_e2e_setup, wine-tree.sh, makes it; it needs root)"
fi
for f in "$device" "$checker" "$root$wine" "$root$wineserver"; do [[ -x $f ]] || { echo "FAIL: $f is missing"; exit 1; }; done
for f in tracker-probe.exe pelmora-tracker-Oxel.dll pelmora-tracker-Oxel-share-check.dll pelmora-api.dll hold-device.exe Qt6Core.dll platforms/qminimal.dll; do
    [[ -f $stage/$f ]] || { echo "FAIL: $stage/$f is missing"; exit 1; }
done
[[ -f $root$prefix/system.reg ]] || { echo "FAIL: no wine prefix at $root$prefix"; exit 1; }
[[ -f $zip ]] || { echo "FAIL: no zip at $zip"; exit 1; }
zip_sha=$(unzip -p "$zip" '*/pelmora-tracker-Oxel.dll' | sha256sum | cut -d' ' -f1) ||
    { echo "FAIL: cannot read pelmora-tracker-Oxel.dll in $zip"; exit 1; }

# wine runs as wine_cmd, its server as wineserver_cmd: chroot execs them,
# so a process started in the background is wine itself. Paths given to
# wine are as it sees them ($inner); the same files are $work from here.
wine_cmd=("$wine") wineserver_cmd=("$wineserver")
if [[ -n $root ]]; then
    # What wine needs of a system in the tree: /proc, /sys (without it
    # winebus finds no hidraw node), the devices, and a /tmp of its own in
    # the guest's memory.
    mount -t proc proc "$root/proc"
    mount -t sysfs sys "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs tmpfs "$root/tmp"
    inner=$(mktemp -d -p "$root/tmp") inner=/tmp/${inner##*/}
    work=$root$inner
    wine_cmd=(chroot "$root" "$wine") wineserver_cmd=(chroot "$root" "$wineserver")
else
    work=$(mktemp -d) inner=$work
fi
device_pid="" probe_pid="" holder_pid=""
cleanup() {
    [[ -n $probe_pid ]] && kill -KILL "$probe_pid" 2>/dev/null
    [[ -n $holder_pid ]] && kill -KILL "$holder_pid" 2>/dev/null
    [[ -n $device_pid ]] && kill -TERM "$device_pid" 2>/dev/null
    "${wineserver_cmd[@]}" -k 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

started=$SECONDS
step() { printf '[%3d s] %s\n' $((SECONDS - started)) "$*"; }

# Every wait ends as soon as its state is there, and allows ten minutes: a
# guest on a loaded two-core machine runs many times slower than one with
# cores to spare, and wine's first start alone takes a minute there.
slack=600

# Waits up to $1 seconds for the command in the rest of the arguments to
# succeed.
wait_for() {
    local limit=$1
    shift
    local until=$((SECONDS + limit))
    until "$@"; do
        ((SECONDS < until)) || return 1
        sleep 0.2
    done
}
has_line() { grep -qE "$2" "$1"; }
alive() { kill -0 "$1" 2>/dev/null; }
pose_pattern='^[0-9]+\.[0-9]{3}(,[^,]*){6}.?$'
pose_lines() { grep -cE "$pose_pattern" "$work/probe.log" || true; }
grown_to() { (($(pose_lines) >= $1)); }
# CPU ticks of the probe, all threads and each thread, from the guest's
# kernel: wine runs every Windows thread as a thread of the process.
process_ticks() { awk '{ print $14 + $15 }' "/proc/$probe_pid/stat"; }
thread_ticks() { for t in /proc/"$probe_pid"/task/*/stat; do awk '{ print FILENAME, $14 + $15 }' "$t"; done 2>/dev/null; }
# Over the next $1 samples: window_from/to (sample numbers), window_wall_ms,
# window_cpu_ms (the process) and window_top_ms (its busiest thread).
measure_window() {
    local hz before_p after_p t0 t1
    hz=$(getconf CLK_TCK)
    window_from=$(pose_lines)
    before_p=$(process_ticks)
    thread_ticks >"$work/threads.before"
    t0=$(date +%s%N)
    wait_for "$slack" grown_to $((window_from + $1)) || return 1
    after_p=$(process_ticks)
    thread_ticks >"$work/threads.after"
    t1=$(date +%s%N)
    window_to=$(pose_lines)
    window_wall_ms=$(((t1 - t0) / 1000000))
    window_cpu_ms=$(((after_p - before_p) * 1000 / hz))
    window_top_ms=$(awk -v hz="$hz" 'NR == FNR { b[$1] = $2; next } { d = $2 - b[$1]; if (d > m) m = d } END { print int(m * 1000 / hz) }' \
        "$work/threads.before" "$work/threads.after")
}
pose_window() {
    grep -E "$pose_pattern" "$work/probe.log" | sed -n "$((window_from + 1)),${window_to}p" | tr -d '\r'
}

# Raw values chosen so that each field's bytes differ (a field read at the
# wrong offset or in the wrong byte order shows), with full scale in both
# signs, and each line's orientation distinct and not zero, so that the
# line the recentre re-zeroed on can be told.
cat >"$work/values" <<'EOF'
2147483647 -2147483648 1 -1 16909060 -16909060
119304647 -23860929 5965232 10737418 -5368709 2684354
-2147483647 305419896 -305419896 2147483647 -2147483648 1
16909060 -16909060 -1 -305419896 1 305419896
EOF

# The Windows program as installed: every native DLL beside the probe, so
# none comes from a folder on WINEPATH, and Qt's platform plugin from the
# probe's own folder. In the guest's memory, since wine loads big DLLs
# wrongly from its 9p view of the host.
cp -r "$stage" "$work/win"
export WINEPREFIX=$prefix WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset WINEPATH WINEQT_PLUGIN_PATH

# udev first, so that wine's hidraw backend hears the device come and go;
# in a tree, its libudev reads udev's state where udevd writes it.
"$udevd" --daemon >/dev/null 2>&1
if [[ -n $root ]]; then
    mkdir -p /run/udev "$root/run/udev"
    mount --bind /run/udev "$root/run/udev"
fi
# One wine server for the whole run; services start with the first program.
"${wineserver_cmd[@]}" -p

"$device" --transport "$transport" --tag wine-e2e --values "$work/values" --rate 20 >"$work/device.log" 2>&1 &
device_pid=$!
node=$(wait_node_line "$work/device.log" "$slack") || { cat "$work/device.log"; echo "FAIL: the virtual tracker made no hidraw node"; exit 1; }
step "virtual tracker at $node"

# Whether wine has the node open. The virtual tracker says "opened" when a
# reader opens it: on uhid the kernel tells it, on USB it looks for the
# node's path among every process's open files, where a process chrooted
# in the tree shows it as $root$node. So in a tree this looks there itself;
# and on USB, where the device would not stream to a reader it cannot see
# (usbhid polls only while the node is open), the test holds the node open
# from here, never reading it: hidraw gives each reader every report, so
# wine's reads are not touched.
wine_opened() {
    if [[ -n $root ]]; then
        local fd
        for fd in /proc/[0-9]*/fd/*; do
            [[ $(readlink "$fd" 2>/dev/null) == "$root$node" ]] && return 0
        done
        return 1
    fi
    has_line "$work/device.log" '^opened$'
}
if [[ -n $root && $transport == usb ]]; then
    exec 5<"$node"
fi

# wine's services start with the first program, its winebus then opens the
# hidraw node, and the device is installed a little later: a program that
# came too early finds nothing and stops, and is started again once winebus
# has the node, until it finds the device.
probe_args=("$inner/win/pelmora-tracker-Oxel.dll" --format csv --rate 50 --recenter-after 1)
attempt=0
deadline=""
start_failed() {
    [[ -f $work/probe.log ]] && { echo "---- probe (attempt $attempt)"; cat "$work/probe.log"; }
    [[ -f $work/holder.log ]] && { echo "---- holder (attempt $attempt)"; cat "$work/holder.log"; }
    echo "---- virtual tracker"; cat "$work/device.log"
    echo "FAIL: $*"
    exit 1
}
# Called after a try that found no device: waits a little before the next,
# and fails once wine has had the node for $slack s.
not_installed_yet() {
    if [[ -z $deadline ]]; then
        wait_for "$slack" wine_opened || start_failed "wine's winebus never opened $node"
        deadline=$((SECONDS + slack))
    fi
    ((SECONDS < deadline)) || start_failed "wine did not install the device within $slack s of opening $node"
    sleep 1
}

# Held by another program that shares it with no one (as other tracker
# software may hold it), the device can be opened only without access: the
# start must fail with the plugin's message, not succeed with a handle that
# never reads. The holder keeps it until its input closes. (wine grants
# every open; the test plugin's share check refuses as Windows does.)
mkfifo "$work/holder.in"
while :; do
    attempt=$((attempt + 1))
    "${wine_cmd[@]}" "$inner/win/hold-device.exe" 303a 822b <"$work/holder.in" >"$work/holder.log" 2>&1 &
    holder_pid=$!
    exec 7>"$work/holder.in"
    wait_for "$slack" eval 'has_line "$work/holder.log" "^held " || ! alive "$holder_pid"' || true
    has_line "$work/holder.log" '^held ' && break
    exec 7>&-
    holder_rc=0
    wait "$holder_pid" || holder_rc=$?
    holder_pid=""
    [[ $holder_rc == 3 ]] || start_failed "hold-device.exe could not hold the device (exit $holder_rc)"
    not_installed_yet
done
step "device held by another program without sharing (holder attempt $attempt)"
held_rc=0
# Bounded, since a start that wrongly succeeds would stream from then on.
timeout "$slack" "${wine_cmd[@]}" "$inner/win/tracker-probe.exe" "$inner/win/pelmora-tracker-Oxel-share-check.dll" --format csv --duration 5 \
    >"$work/held.log" 2>&1 </dev/null || held_rc=$?
has_line "$work/held.log" '^start:  failed: Oxel HID interface could not be opened\..?$' ||
    fail "with the device held, the start did not fail with \"Oxel HID interface could not be opened.\": $(grep '^start: ' "$work/held.log" || echo 'no start line')"
[[ $held_rc == 1 ]] || fail "with the device held, the probe exited $held_rc, not 1"
step "held: $(grep '^start: ' "$work/held.log" | tr -d '\r') (exit $held_rc)"
exec 7>&-
holder_rc=0
wait "$holder_pid" || holder_rc=$?
holder_pid=""
[[ $holder_rc == 0 ]] && has_line "$work/holder.log" '^released' || fail "hold-device.exe did not release the device (exit $holder_rc)"

attempt=0
while :; do
    attempt=$((attempt + 1))
    "${wine_cmd[@]}" "$inner/win/tracker-probe.exe" "${probe_args[@]}" >"$work/probe.log" 2>&1 &
    probe_pid=$!
    wait_for "$slack" eval 'has_line "$work/probe.log" "^start: " || ! alive "$probe_pid"' || true
    has_line "$work/probe.log" '^start:  ok' && break
    # Stopped by itself after a failed start, or stuck before any.
    wait_for "$slack" eval '! alive "$probe_pid"' || kill -KILL "$probe_pid"
    wait "$probe_pid" || true
    probe_pid=""
    has_line "$work/probe.log" '^start:  failed: Oxel HID device not found\.' || start_failed "the Windows probe did not start the tracker"
    not_installed_yet
done
step "tracker started (probe attempt $attempt)"

# The plugin that started is the zip's, byte for byte: the file the probe
# names as loaded, and every file of that name wine has mapped into the
# probe's memory (there must be one; paths as this side sees them), hash
# as the zip's entry.
step "start line: $(grep '^start: ' "$work/probe.log" | tr -d '\r')"
loaded=$(sed -n 's/^plugin: //p' "$work/probe.log" | tr -d '\r' | head -n 1)
loaded_path=${loaded#[A-Za-z]:} loaded_path=$root${loaded_path//\\//}
[[ -f $loaded_path ]] || fail "the probe's plugin line names ${loaded:-nothing}, which is no file here"
loaded_sha=$(sha256sum "$loaded_path" 2>/dev/null | cut -d' ' -f1) || true
[[ $loaded_sha == "$zip_sha" ]] || fail "the probe loaded $loaded_path, sha256 ${loaded_sha:-none}, not the zip's $zip_sha"
mapped=$(awk '$6 ~ /pelmora-tracker-Oxel[^\/]*\.dll$/ { print $6 }' "/proc/$probe_pid/maps" | sort -u) ||
    fail "cannot read the probe's memory map (/proc/$probe_pid/maps)"
[[ -n $mapped ]] || fail "wine has no pelmora-tracker-Oxel*.dll mapped into the probe's memory"
for m in $mapped; do
    [[ -f $m ]] || m=$root$m
    [[ $(sha256sum "$m" | cut -d' ' -f1) == "$zip_sha" ]] || fail "the probe has $m mapped, which is not the zip's plugin"
done
step "loaded $loaded: sha256 $loaded_sha, the zip's ($zip_sha); mapped: $mapped"

# The listing: the one candidate, by the path wine gives it, with the tag
# as its serial number and the vendor page of the device's descriptor; on
# USB wine knows the interface, 0.
iface='-?[0-9]+' mi=''
[[ $transport == usb ]] && iface='0' mi='(&mi_00)?'
listing='^\[plugin\]   \[0\] path=\\\\\?\\hid#vid_303a&pid_822b'"$mi"'#[^ ]*wine-e2e[^ ]*  iface='"$iface"'  usage_page=0xff00  usage=0x1.?$'
has_line "$work/probe.log" "$listing" || fail "the candidate listing does not name the virtual tracker"
step "listed: $(grep -E '^\[plugin\]   \[[0-9]+\] ' "$work/probe.log" | tr -d '\r' | tr '\n' ' ')"

# Poses: wait until every values line has come through, failing at once on
# a wrong one.
check_poses() {
    local rc=0
    "$checker" "$work/values" "$work/probe.log" >"$work/check.out" 2>&1 || rc=$?
    [[ $rc == 3 ]] && return 1
    return 0
}
pose_rc=0
if wait_for "$slack" check_poses; then
    "$checker" "$work/values" "$work/probe.log" >"$work/check.out" 2>&1 || pose_rc=$?
else
    pose_rc=3
fi
cat "$work/check.out"
case $pose_rc in
    0) step "every values line decoded exactly; the first poses:"
       # (awk reads to the end: no broken pipe under pipefail)
       grep -E "$pose_pattern" "$work/probe.log" | tr -d '\r' |
           awk -F, 'shown < 3 && ($2 != 0 || $3 != 0 || $4 != 0 || $5 != 0 || $6 != 0 || $7 != 0) { print "        " $0; shown++ }' ;;
    3) fail "not every values line came through within $slack s" ;;
    *) fail "the probe printed a pose that is not the decode of a line the device sent" ;;
esac

wait_for "$slack" has_line "$work/probe.log" '^recenter: ' || fail "the probe did not recentre"
has_line "$work/probe.log" '^recenter: accepted by the plugin.?$' || fail "the recentre was not accepted: $(grep '^recenter: ' "$work/probe.log")"
wait_for "$slack" has_line "$work/device.log" '^output 02 99$' || fail "the centring report did not reach the device as 'output 02 99'"
wait_for "$slack" has_line "$work/device.log" '^recentred$' || fail "the device did not take the centring command"
[[ $(grep -c '^output ' "$work/device.log") == 1 ]] || fail "the device got other output reports: $(grep '^output ' "$work/device.log" | tr '\n' ' ')"
step "recentre accepted and received"

measure_window 100 || fail "the probe stopped printing while the device streamed"
step "streaming: probe CPU ${window_cpu_ms} ms, busiest thread ${window_top_ms} ms, in ${window_wall_ms} ms"
streaming_top_ms=$window_top_ms streaming_wall_ms=$window_wall_ms

# Unplug: the device goes, the probe stays, its pose frozen.
exec 5<&-
kill -TERM "$device_pid"
device_rc=0
wait "$device_pid" || device_rc=$?
device_pid=""
[[ $device_rc == 0 ]] || fail "the virtual tracker exited with $device_rc"
wait_for "$slack" test ! -e "$node" || fail "$node outlived the device"
step "unplugged"

# Reports already queued may still arrive; after 25 more samples the pose
# must hold still for another 100, with the probe not eating the CPU.
wait_for "$slack" grown_to $(($(pose_lines) + 25)) || fail "the probe stopped printing after the unplug"
measure_window 100 || fail "the probe stopped printing after the unplug"
distinct=$(pose_window | cut -d, -f2- | sort -u | wc -l)
[[ $distinct == 1 ]] || fail "the pose changed after the unplug: $distinct different poses in samples $((window_from + 1)) to $window_to"
step "after the unplug: pose frozen over $((window_to - window_from)) samples; probe CPU ${window_cpu_ms} ms, busiest thread ${window_top_ms} ms, in ${window_wall_ms} ms"
# A reader spinning on failed reads keeps its core busy the whole time.
# Streaming, the busiest thread takes a quarter to a third of a core here,
# more on a loaded machine, where everything in the guest runs slower; so a
# spin is a busiest thread above 80 % and half as busy again as it was
# while the device streamed, moments before under the same load.
if ((window_top_ms * 5 > window_wall_ms * 4 &&
     window_top_ms * streaming_wall_ms * 2 > streaming_top_ms * window_wall_ms * 3)); then
    fail "a thread of the probe used ${window_top_ms} ms of CPU in ${window_wall_ms} ms after the unplug, against ${streaming_top_ms} ms in ${streaming_wall_ms} ms before"
fi

# Ctrl-C: wine turns SIGINT into the console's Ctrl-C event.
alive "$probe_pid" || fail "the probe died after the unplug"
kill -INT "$probe_pid"
probe_rc=0
if wait_for "$slack" eval '! alive "$probe_pid"'; then
    wait "$probe_pid" || probe_rc=$?
    probe_pid=""
    [[ $probe_rc == 0 ]] || fail "the probe exited with $probe_rc after Ctrl-C"
    has_line "$work/probe.log" '^stopped after [0-9.]+ s; the tracker was deleted\..?$' || fail "no 'stopped' line after Ctrl-C"
else
    fail "the probe did not end within $slack s of Ctrl-C"
fi
# The whole log once more, the frozen poses and the last lines included.
if ! "$checker" "$work/values" "$work/probe.log" >"$work/check.out" 2>&1; then
    cat "$work/check.out"
    fail "the probe's whole log does not pass the pose check"
fi
step "probe ended cleanly"

if ((failures)); then
    echo "---- probe while the device was held, its messages"; grep -vE "$pose_pattern" "$work/held.log" || true
    echo "---- probe, its messages"; grep -vE "$pose_pattern" "$work/probe.log" || true
    echo "---- probe, its last poses"; grep -E "$pose_pattern" "$work/probe.log" | tail -n 5
    echo "---- virtual tracker"; cat "$work/device.log"
    exit 1
fi
echo "wine end to end on $transport: all checks passed in $((SECONDS - started)) s"
