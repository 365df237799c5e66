#!/usr/bin/env bash
# demo.sh [--device | --virtual | --guest] [--usb] [-- TRACKER-PROBE OPTIONS...]
#
# Installs what is needed, builds, and shows live poses through the plugin
# with tracker-probe, the small host in tools/tracker-probe:
#   - with an Oxel tracker attached: from the tracker, until Ctrl-C;
#   - without one: from the virtual tracker (tools/oxel-virtual-device),
#     directly where /dev/uhid is usable, otherwise inside the QEMU guest
#     (tools/guest/run-in-guest). It streams for a few seconds, recentres
#     once half-way and ends by itself.
#
#   --device    use the attached tracker; fail if there is none
#   --virtual   use the virtual tracker even when a real one is attached
#   --guest     the virtual tracker inside the guest even where /dev/uhid works
#   --usb       the virtual tracker as a USB HID gadget, on a real USB bus
#               (dummy_hcd in the guest; here, where configfs and a free
#               USB device controller are there) rather than through uhid
# OXEL_BUILD_DIR picks the build folder (default: build).
set -euo pipefail
. "$(dirname "$0")/lib/usage.sh"
usage_name=demo
root=$(cd "$(dirname "$0")/.." && pwd)
build=${OXEL_BUILD_DIR:-$root/build}
[[ $build = /* ]] || build=$root/$build

mode=auto
transport=uhid
while (($#)); do
    case $1 in
        --device) mode=device; shift ;;
        --virtual) mode=virtual; shift ;;
        --guest) mode=guest; shift ;;
        --usb) transport=usb; shift ;;
        --) shift; break ;;
        *) help_or_unknown "$1" ;;
    esac
done
probe_args=("$@")

say() { printf '\n== %s\n' "$*"; }
# wait_node_line: the wait for the virtual tracker's hidraw node.
. "$root/tests/support/checks.sh"

# What an interrupted demo leaves behind: the virtual tracker and the
# folders made here, stopped and removed however the script ends.
cleanup_pids=()
cleanup_dirs=()
cleanup() {
    local p
    for p in "${cleanup_pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${cleanup_pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "${cleanup_dirs[@]}"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Qt warns on every start when the session has no runtime folder (root over
# ssh, containers, the guest); give it one of its own.
if [[ -z ${XDG_RUNTIME_DIR:-} ]]; then
    XDG_RUNTIME_DIR=$(mktemp -d "${TMPDIR:-/tmp}/demo-runtime.XXXXXX")
    export XDG_RUNTIME_DIR
    cleanup_dirs+=("$XDG_RUNTIME_DIR")
fi

# The virtual tracker and the probe together: the device streams a synthetic
# head movement, the probe shows it and recentres once; the device's own log
# then shows the centring command arriving.
run_virtual() {
    local work dev_pid rc=0
    work=$(mktemp -d "${TMPDIR:-/tmp}/demo.XXXXXX")
    cleanup_dirs+=("$work")
    "$build/bin/oxel-virtual-device" --transport "$transport" --tag oxel-demo --motion head --rate 100 >"$work/device.log" 2>&1 &
    dev_pid=$!
    cleanup_pids+=("$dev_pid")
    local node
    if ! node=$(wait_node_line "$work/device.log" 15 "$dev_pid"); then
        echo "demo: the virtual tracker did not come up:" >&2
        cat "$work/device.log" >&2
        return 1
    fi
    echo "virtual tracker: $(head -n1 "$work/device.log"), at $node"
    # Where the kernel has it: under a USB controller's port, or uhid's
    # virtual device.
    echo "on the bus: $(readlink -f "/sys/class/hidraw/${node#/dev/}/device")"

    local args=(--duration 8 --recenter-after 4)
    # Without a terminal there is no live line; a few readable lines a second instead.
    [[ -t 1 ]] || args+=(--format text --rate 4)
    say "tracker-probe ${args[*]} ${probe_args[*]}"
    # One stream, so that status lines stay in order with the poses.
    "$build/bin/tracker-probe" "${args[@]}" "${probe_args[@]}" 2>&1 || rc=$?

    kill -TERM "$dev_pid" 2>/dev/null || true
    wait "$dev_pid" 2>/dev/null || true
    say "the virtual tracker's log"
    cat "$work/device.log"
    if grep -qx 'output 02 99' "$work/device.log" && grep -qx 'recentred' "$work/device.log"; then
        say "recentre round trip: the probe asked the plugin, the device received 02 99 and re-zeroed its orientation"
    else
        say "recentre round trip: the device did not receive the centring command"
        ((rc)) || rc=1
    fi
    return "$rc"
}

# Inside the guest the build is already there: only the demo itself runs.
if [[ -n ${OXEL_IN_GUEST:-} ]]; then
    run_virtual
    exit
fi

bash "$root/scripts/setup.sh"
say "building in $build"
bash "$root/scripts/build.sh" "$build"

attached=""
for d in /sys/bus/hid/devices/*:303A:822B.*; do
    [[ -e $d ]] || continue
    # The virtual tracker carries its tag in uniq; a real one does not.
    [[ $(cat "$d/uevent" 2>/dev/null) == *HID_UNIQ=oxel-* ]] && continue
    attached=$d
    break
done

if [[ $mode == device || ( $mode == auto && -n $attached ) ]]; then
    if [[ -z $attached ]]; then
        echo "demo: no Oxel tracker is attached (no HID device 303a:822b). Plug it in, or run the demo without --device for the virtual tracker." >&2
        exit 1
    fi
    say "an Oxel tracker is attached ($(basename "$attached")): live poses from it; Ctrl-C to stop"
    echo "(bash scripts/demo.sh --virtual shows the virtual tracker instead)"
    exec "$build/bin/tracker-probe" "${probe_args[@]}"
fi

uhid_usable() {
    [[ -e /dev/uhid ]] || { [[ $(id -u) -eq 0 ]] && modprobe uhid 2>/dev/null; } || return 1
    [[ -c /dev/uhid && -r /dev/uhid && -w /dev/uhid ]]
}

# A gadget needs configfs's gadget folder, writable, and a USB device
# controller; the virtual device says which is missing.
usb_usable() {
    [[ -d /sys/kernel/config/usb_gadget && -w /sys/kernel/config/usb_gadget ]] && compgen -G '/sys/class/udc/*' >/dev/null
}

if [[ $mode != guest && $transport == uhid ]] && uhid_usable; then
    say "no Oxel tracker attached: the virtual tracker through /dev/uhid, directly on this machine"
    echo "(with a tracker plugged in, bash scripts/demo.sh uses it; --guest runs this inside the QEMU guest)"
    run_virtual
    exit
fi
if [[ $mode != guest && $transport == usb ]] && usb_usable; then
    say "no Oxel tracker attached: the virtual tracker as a USB HID gadget, directly on this machine"
    echo "(with a tracker plugged in, bash scripts/demo.sh uses it; --guest runs this inside the QEMU guest)"
    run_virtual
    exit
fi

guest_args=()
if [[ $transport == usb ]]; then
    guest_args=(--usb)
    say "no Oxel tracker attached and no USB device controller for a gadget here: the virtual tracker on the QEMU guest's USB bus (dummy_hcd)"
else
    say "no Oxel tracker attached and /dev/uhid is not usable here: the virtual tracker inside the QEMU guest"
fi
echo "(with a tracker plugged in, bash scripts/demo.sh uses it instead)"
# The guest boots Debian's own kernel package, which needs the package lists.
if ! apt-cache show linux-image-amd64 >/dev/null 2>&1; then
    echo "Updating the package lists, so that the guest's kernel can be fetched."
    sudo=""
    [[ $(id -u) -eq 0 ]] || sudo=sudo
    $sudo apt-get update -q
fi
echo "The guest boots, runs the demo for about ten seconds and powers off; its output appears when it ends."
rc=0
"$root/tools/guest/run-in-guest" --timeout 300 -- bash "$root/scripts/demo.sh" "${guest_args[@]}" -- "${probe_args[@]}" || rc=$?
if ((rc == 77)); then
    echo "demo: the guest cannot run on this machine (see the reason above). Attach an Oxel tracker, or run the demo where /dev/uhid exists (the uhid kernel module)." >&2
fi
exit "$rc"
