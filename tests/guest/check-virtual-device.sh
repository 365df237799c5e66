#!/usr/bin/env bash
# check-virtual-device.sh DEVICE-PROGRAM — run inside the guest.
# Drives oxel-virtual-device through its documented interface against the
# kernel's hidraw node: the lines it prints, the bytes a reader gets, the
# centring command and a clean stop. Other tests wait on these lines.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/checks.sh"
program=${1:?usage: check-virtual-device.sh DEVICE-PROGRAM}
work=$(mktemp -d)
pid=""
trap '[[ -z $pid ]] || kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT

[[ -c /dev/uhid ]] || { echo "FAIL: no /dev/uhid in the guest"; exit 1; }

# Waits up to 30 s of the clock (emulation is slow, and a loaded host
# slower still) for a line matching a pattern.
wait_line() {
    local pattern=$1 deadline=$((SECONDS + 30))
    while ((SECONDS < deadline)); do
        grep -qE "$pattern" "$work/out" && return 0
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    grep -qE "$pattern" "$work/out"
}

# Raw values chosen so that each field's bytes differ: a field written at
# the wrong offset or in the wrong byte order shows.
cat >"$work/values" <<'EOF'
# yaw pitch roll x y z
2147483647 -2147483648 1 -1 16909060 -16909060
EOF
"$program" --tag guest-check --motion file --values "$work/values" --rate 50 --status 7 \
    --timing-log "$work/timing" >"$work/out" 2>"$work/err" &
pid=$!

wait_line '^created name=Oxel virtual tracker uniq=guest-check$' || fail "no 'created' line"
node=$(wait_node_line "$work/out" 30 "$pid") || fail "no 'node' line"
uevent=/sys/class/hidraw/${node#/dev/}/device/uevent
grep -qx 'HID_ID=0003:0000303A:0000822B' "$uevent" || fail "not a USB device 303a:822b: $(cat "$uevent")"
grep -qx 'HID_UNIQ=guest-check' "$uevent" || fail "uniq is not the tag"
grep -q 'opened' "$work/out" && fail "'opened' before any reader"

exec 3<>"$node"
wait_line '^opened$' || fail "no 'opened' line once the node was opened"

# One report per read; the first two, seq 1 and 2.
expected_tail="ff ff ff 7f 00 00 00 80 01 00 00 00 ff ff ff ff 04 03 02 01 fc fc fd fe"
for seq in 01 02; do
    got=$(timeout 30 dd bs=64 count=1 <&3 2>/dev/null | od -An -tx1 -v | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')
    want="01 $expected_tail $seq 00 00 00 07 00 00 00"
    [[ $got == "$want" ]] || fail "report seq $seq: got '$got', want '$want'"
done

printf '\x02\x99' >&3
wait_line '^output 02 99$' || fail "the centring report did not arrive as 'output 02 99'"
wait_line '^recentred$' || fail "no 'recentred' after the centring report"
printf '\x02\x42' >&3
wait_line '^output 02 42$' || fail "another output report was not printed"
[[ $(grep -c '^recentred$' "$work/out") == 1 ]] || fail "02 42 was taken for the centring command"

exec 3>&-
wait_line '^closed$' || fail "no 'closed' line after the reader closed"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[[ $status == 0 ]] || fail "exit status $status after SIGTERM"
grep -qE '^stopped after [0-9]+ reports$' "$work/out" || fail "no 'stopped' line"
[[ -e $node ]] && grep -qs 'HID_UNIQ=guest-check' "$uevent" && fail "the device outlived the program"

# The timing log: one "seq nanoseconds" line per report, in order.
awk 'NR != $1 || $2 <= last { bad = 1 } { last = $2 } END { exit bad || NR < 2 }' "$work/timing" ||
    fail "timing log out of order or short: $(head -5 "$work/timing")"

if ((failures)); then
    echo "---- device output"; cat "$work/out" "$work/err"
    exit 1
fi
echo "virtual device: all checks passed"
