#!/usr/bin/env bash
# check-udev-rule.sh RULE DEVICE-PROGRAM [TRANSPORT] — run inside the guest (as root).
# Plugs in a virtual Oxel tracker (on TRANSPORT: uhid, the default, or usb,
# a USB HID gadget on dummy_hcd) and asks udev what it would do with its
# hidraw node, first with the system's rules alone, then with RULE added:
# only with the rule does the node carry the "uaccess" tag, which logind
# turns into an ACL for the user at the seat. The HID device above the node
# must not be tagged: users need the node, nothing else.
set -euo pipefail
rule=${1:?usage: check-udev-rule.sh RULE DEVICE-PROGRAM}
program=${2:?usage: check-udev-rule.sh RULE DEVICE-PROGRAM [TRANSPORT]}
transport=${3:-uhid}
. "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
command -v udevadm >/dev/null || skip "udevadm is not installed (Debian package udev)"
case $transport in
    uhid) [[ -c /dev/uhid ]] || skip "no /dev/uhid; this check runs inside the guest (ctest -L guest)" ;;
    usb) compgen -G '/sys/class/udc/*' >/dev/null || skip "no USB device controller; this check runs inside the guest (ctest -L guest)" ;;
    *) die "unknown transport $transport" ;;
esac
[[ $(id -u) == 0 ]] || skip "needs root to add a rule to /etc/udev/rules.d"

work=$(mktemp -d)
installed=/etc/udev/rules.d/$(basename "$rule")
pid=""
trap '[[ -z $pid ]] || kill "$pid" 2>/dev/null || true; rm -f "$installed"; rm -rf "$work"' EXIT

"$program" --transport "$transport" --tag udev-rule-check --motion still >"$work/out" 2>&1 &
pid=$!
node=$(wait_node_line "$work/out" 20 "$pid") || { echo "FAIL: the virtual device gave no hidraw node:"; cat "$work/out"; exit 1; }
sys=/sys/class/hidraw/${node#/dev/}
hid=$(readlink -f "$sys/device")

# The tags udev would give a device on "add", as ":a:b:" or nothing: the
# TAGS property among the KEY=VALUE lines of the event, which udev 252
# (Debian 12) prints at the line's start, udev 257 (Debian 13) indented
# under "Properties:".
tags_of() {
    udevadm test --action=add "$1" 2>"$work/test.log" | sed -n 's/^[[:space:]]*TAGS=//p'
}

before=$(tags_of "$sys")
[[ :$before: == *:uaccess:* ]] &&
    fail "the system's rules already tag $node with uaccess, so this check cannot see the rule's effect"

mkdir -p /etc/udev/rules.d
cp "$rule" "$installed"
after=$(tags_of "$sys")
grep -F "$installed" "$work/test.log" >/dev/null || fail "udevadm did not read $installed"
[[ :$after: == *:uaccess:* ]] || fail "with the rule, $node is not tagged uaccess (tags: '${after}')"
parent=$(tags_of "$hid")
[[ :$parent: == *:uaccess:* ]] && fail "the HID device $(basename "$hid") is tagged uaccess too"

echo "virtual tracker: $hid"
echo "  $node, system rules only: TAGS=${before:-(none)}"
echo "  $node, with $(basename "$rule"): TAGS=${after:-(none)}"
echo "  the HID device itself: TAGS=${parent:-(none)}"
echo "  node as created, before any session applies the ACL: $(stat -c '%A %U:%G' "$node")"

if ((failures)); then
    echo "---- udevadm test log"; cat "$work/test.log"
    exit 1
fi
echo "udev rule: all checks passed"
