#!/usr/bin/env bash
# check-virtual-device.sh DEVICE-PROGRAM [TRANSPORT] — run inside the guest.
# Drives oxel-virtual-device through its documented interface against the
# kernel's hidraw node, on TRANSPORT (uhid, the default, or usb): the lines
# it prints, the bytes a reader gets, the centring command (twice: the
# second adds to the first), a clean stop on SIGHUP and on SIGTERM with the
# device gone and the timing log complete. On usb also: an error while
# streaming goes to stderr and fails the run, and no gadget is left behind.
# Other tests wait on these lines.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/checks.sh"
program=${1:?usage: check-virtual-device.sh DEVICE-PROGRAM [TRANSPORT]}
transport=${2:-uhid}
work=$(mktemp -d)
pid=""
trap '[[ -z $pid ]] || kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
gadgets=/sys/kernel/config/usb_gadget

case $transport in
    uhid) [[ -c /dev/uhid ]] || die "no /dev/uhid in the guest" ;;
    usb) [[ -d $gadgets ]] && compgen -G '/sys/class/udc/*' >/dev/null || die "no configfs gadgets or no USB device controller in the guest" ;;
    *) die "unknown transport $transport" ;;
esac

# Waits up to 30 s of the clock (emulation is slow, and a loaded host
# slower still) for COUNT (default 1) lines matching a pattern.
wait_line() {
    local pattern=$1 count=${2:-1} deadline=$((SECONDS + 30))
    while ((SECONDS < deadline)); do
        (($(grep -cE "$pattern" "$work/out") >= count)) && return 0
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    (($(grep -cE "$pattern" "$work/out") >= count))
}

# One report from fd 3, as hex bytes.
read_report() {
    timeout 30 dd bs=64 count=1 <&3 2>/dev/null | od -An -tx1 -v | tr -s ' \n' ' ' | sed 's/^ //; s/ $//'
}

# Raw values chosen so that each field's bytes differ: a field written at
# the wrong offset or in the wrong byte order shows.
cat >"$work/values" <<'EOF_VALUES'
# yaw pitch roll x y z
2147483647 -2147483648 1 -1 16909060 -16909060
EOF_VALUES
"$program" --transport "$transport" --tag guest-check --motion file --values "$work/values" --rate 50 --status 7 \
    --timing-log "$work/timing" >"$work/out" 2>"$work/err" &
pid=$!

wait_line '^created name=Oxel virtual tracker uniq=guest-check$' || fail "no 'created' line"
node=$(wait_node_line "$work/out" 30 "$pid") || die "no 'node' line: $(cat "$work/out" "$work/err")"
uevent=/sys/class/hidraw/${node#/dev/}/device/uevent
grep -qx 'HID_ID=0003:0000303A:0000822B' "$uevent" || fail "not a USB device 303a:822b: $(cat "$uevent")"
grep -qx 'HID_UNIQ=guest-check' "$uevent" || fail "uniq is not the tag"
grep -q 'opened' "$work/out" && fail "'opened' before any reader"

exec 3<>"$node"
wait_line '^opened$' || fail "no 'opened' line once the node was opened"

# One report per read; the first two, seq 1 and 2.
xyz="ff ff ff ff 04 03 02 01 fc fc fd fe"
expected_tail="ff ff ff 7f 00 00 00 80 01 00 00 00 $xyz"
for seq in 01 02; do
    got=$(read_report)
    want="01 $expected_tail $seq 00 00 00 07 00 00 00"
    [[ $got == "$want" ]] || fail "report seq $seq: got '$got', want '$want'"
done

printf '\x02\x99' >&3
wait_line '^output 02 99$' || fail "the centring report did not arrive as 'output 02 99'"
wait_line '^recentred$' || fail "no 'recentred' after the centring report"
printf '\x02\x42' >&3
wait_line '^output 02 42$' || fail "another output report was not printed"
[[ $(grep -c '^recentred$' "$work/out") == 1 ]] || fail "02 42 was taken for the centring command"

# After each centring command the orientation reads zero, the position as
# it was: the second adds to the first instead of undoing it. The node is
# opened afresh so that no report from before waits in its queue; the
# first report may still be one a gadget's endpoint held, so the second
# one counts.
centred="01 00 00 00 00 00 00 00 00 00 00 00 00 $xyz"
for round in 1 2; do
    exec 3>&-
    wait_line '^closed$' "$round" || fail "no 'closed' line after the reader closed (round $round)"
    exec 3<>"$node"
    wait_line '^opened$' $((round + 1)) || fail "no 'opened' line on opening again (round $round)"
    read_report >/dev/null
    got=$(read_report)
    [[ ${got:0:${#centred}} == "$centred" ]] || fail "after centring command $round: got '$got', want '$centred …'"
    if ((round == 1)); then
        printf '\x02\x99' >&3
        wait_line '^recentred$' 2 || fail "no 'recentred' after the second centring report"
    fi
done

exec 3>&-
wait_line '^closed$' 3 || fail "no 'closed' line after the reader closed"

# stops_cleanly SIGNAL: the running program, sent SIGNAL, ends with status
# 0 and its stop line, as a stop asked for must.
stops_cleanly() {
    local status=0
    kill -"$1" "$pid"
    wait "$pid" || status=$?
    pid=""
    [[ $status == 0 ]] || fail "exit status $status after SIG$1"
    grep -qE '^stopped after [0-9]+ reports$' "$work/out" || fail "no 'stopped' line after SIG$1"
}

# A closed terminal stops it as SIGTERM does: status 0, the stop line, the
# device gone and the timing log written out.
stops_cleanly HUP
[[ -e $node ]] && grep -qs 'HID_UNIQ=guest-check' "$uevent" && fail "the device outlived the program"

# The timing log: one "seq nanoseconds" line per report, in order.
awk 'NR != $1 || $2 <= last { bad = 1 } { last = $2 } END { exit bad || NR < 2 }' "$work/timing" ||
    fail "timing log out of order or short: $(head -5 "$work/timing")"

# SIGTERM, on a run of its own.
"$program" --transport "$transport" --tag guest-check-term >"$work/out" 2>"$work/err" &
pid=$!
node=$(wait_node_line "$work/out" 30 "$pid") || fail "no 'node' line on the second run"
stops_cleanly TERM

if [[ $transport == usb ]]; then
    compgen -G "$gadgets/oxel-virtual-*" >/dev/null && fail "a gadget was left behind: $(ls "$gadgets")"

    # Unbound behind its back while streaming: an error on stderr, none of
    # it on stdout, status 1, and the gadget removed all the same.
    "$program" --transport usb --tag guest-check-lost --rate 100 >"$work/out" 2>"$work/err" &
    pid=$!
    node=$(wait_node_line "$work/out" 30 "$pid") || fail "no 'node' line on the third run"
    exec 3<>"$node"
    wait_line '^opened$' || fail "no 'opened' line on the third run"
    read_report >/dev/null
    gadget=$(compgen -G "$gadgets/oxel-virtual-$pid-*" | head -n 1)
    [[ -n $gadget ]] || fail "no gadget of the program in $gadgets"
    echo >"$gadget/UDC"
    status=0
    timeout 30 tail --pid="$pid" -f /dev/null || true
    wait "$pid" || status=$?
    pid=""
    exec 3>&-
    [[ $status == 1 ]] || fail "exit status $status after the gadget was unbound, not 1"
    grep -q 'stopping' "$work/err" || fail "no error on stderr after the gadget was unbound: $(cat "$work/err")"
    grep -qiE 'error|refused|stopping' "$work/out" && fail "the error went to stdout: $(cat "$work/out")"
    [[ -n $gadget && -e $gadget ]] && fail "the gadget was left behind after the error"

    # A controller another gadget holds, and one that does not exist: a
    # clear error each, status 1, nothing of theirs left behind.
    "$program" --transport usb --controller dummy_udc.0 --tag guest-check-first >"$work/out" 2>"$work/err" &
    pid=$!
    wait_node_line "$work/out" 30 "$pid" >/dev/null || fail "no 'node' line for the first gadget on dummy_udc.0"
    for case in "dummy_udc.0|is in use by another gadget" "nosuch|no USB device controller named nosuch"; do
        status=0
        timeout 60 "$program" --transport usb --controller "${case%%|*}" --tag guest-check-second >"$work/out2" 2>"$work/err2" || status=$?
        [[ $status == 1 ]] || fail "--controller ${case%%|*}: exit status $status, not 1"
        grep -q "${case#*|}" "$work/err2" || fail "--controller ${case%%|*}: no '${case#*|}' in: $(cat "$work/err2")"
        (($(compgen -G "$gadgets/oxel-virtual-*" | wc -l) == 1)) || fail "--controller ${case%%|*}: gadgets left: $(ls "$gadgets")"
    done

    # SIGKILL leaves its gadget; the next run removes it.
    kill -KILL "$pid"
    wait "$pid" 2>/dev/null || true
    pid=""
    compgen -G "$gadgets/oxel-virtual-*" >/dev/null || fail "the killed run's gadget is not there to be cleaned up"
    "$program" --transport usb --tag guest-check-after-kill >"$work/out" 2>"$work/err" &
    pid=$!
    wait_node_line "$work/out" 30 "$pid" >/dev/null || fail "no 'node' line after a killed run: $(cat "$work/err")"
    (($(compgen -G "$gadgets/oxel-virtual-*" | wc -l) == 1)) || fail "the killed run's gadget was not removed: $(ls "$gadgets")"
    kill -TERM "$pid"
    wait "$pid" || fail "the run after a killed one did not stop cleanly"
    pid=""
    compgen -G "$gadgets/oxel-virtual-*" >/dev/null && fail "a gadget was left behind: $(ls "$gadgets")"
fi

if ((failures)); then
    echo "---- device output"; cat "$work/out" "$work/err"
    exit 1
fi
echo "virtual device on $transport: all checks passed"
