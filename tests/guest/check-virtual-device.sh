#!/usr/bin/env bash
# check-virtual-device.sh DEVICE-PROGRAM [TRANSPORT] — run inside the guest.
# Drives oxel-virtual-device through its documented interface against the
# kernel's hidraw node, on TRANSPORT (uhid, the default, or usb): the lines
# it prints, the bytes a reader gets, the centring command (twice: the
# second adds to the first), a clean stop on SIGHUP and on SIGTERM with the
# device gone and the timing log complete; a burst of output reports, each
# one told and in order; an event thread that sleeps until something
# happens; a closed pipe on stdout as a clean stop; a timing log that lost
# a write fails the run. On usb also: the same burst as SET_REPORT
# requests, stray reports on a composite tracker, two trackers with one
# tag each on its own node, an error while streaming (at any rate) goes to
# stderr with the same words and fails the run, the hint when no node
# comes, and no gadget is left behind, nor one whose PID was reused.
# Other tests wait on these lines.
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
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

# start_device TAG ARGS...: the program on this transport, its output in
# $work/out and $work/err, its PID in $pid.
start_device() {
    local tag=$1
    shift
    "$program" --transport "$transport" --tag "$tag" "$@" >"$work/out" 2>"$work/err" &
    pid=$!
}

# stop_device: SIGTERM, and the status it ended with must be 0.
stop_device() {
    local status=0
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" || status=$?
    pid=""
    [[ $status == 0 ]] || fail "exit status $status after SIGTERM, not 0: $(cat "$work/err")"
}

# burst NODE WHAT [MAY_LOSE]: writes 24 distinct output reports and the
# centring command, as fast as the writes return, and checks that each one
# the host wrote was told, in order, and re-zeroed the device. With
# MAY_LOSE (SET_REPORT requests), the kernel's HID function holds one
# request until it is read and the next overwrites it: what was told must
# still be in order, each once, the last one (the centring command) among
# it; the ones the kernel overwrote are shown.
burst() {
    local node=$1 what=$2 may_lose=${3:-0} want="" got count recentred
    recentred=$(grep -c "^recentred$" "$work/out" || true)
    for k in $(seq 0 23); do want+="$(printf '02 %02x' "$k")|"; done
    want+="02 99|"
    perl -e 'open(my $f, "+<", $ARGV[0]) or die "$ARGV[0]: $!\n"; binmode $f;
             for my $k (0 .. 23) { syswrite($f, pack("CC", 2, $k)) == 2 or die "write $k: $!\n" }
             syswrite($f, "\x02\x99") == 2 or die "write 02 99: $!\n"' "$node" ||
        { fail "$what: the host's writes failed"; return; }
    if ((may_lose)); then
        wait_line '^output 02 99$' || { fail "$what: the last output report was not told"; return; }
    else
        wait_line '^output 02 ' 25 || fail "$what: $(grep -c '^output 02 ' "$work/out") of 25 output reports told"
    fi
    wait_line '^recentred$' $((recentred + 1)) || fail "$what: the centring command at the end did not re-zero the device"
    got=$(sed -n 's/^output //p' "$work/out" | tr '\n' '|')
    count=$(grep -c "^output 02 " "$work/out" || true)
    if ((may_lose)); then
        # In order and each once: a subsequence of what was written.
        awk -v want="$want" -v got="$got" 'BEGIN { nw = split(want, w, "|"); ng = split(got, g, "|"); i = 1
            for (j = 1; j < ng; ++j) { while (i < nw && w[i] != g[j]) ++i; if (i >= nw) exit 1; ++i } }' ||
            fail "$what: told out of order or twice: $got"
        echo "$what: $count of 25 told; the kernel's HID function overwrote $((25 - count)) with the next SET_REPORT before the device could read it"
    else
        [[ $got == "$want" ]] || fail "$what: told '$got', want '$want'"
    fi
}

# Output reports in a burst, as the host wrote them.
start_device guest-burst --rate 50
node=$(wait_node_line "$work/out" 30 "$pid") || die "no 'node' line for the burst: $(cat "$work/err")"
exec 3<"$node"
wait_line '^opened$' || fail "no 'opened' line for the burst"
burst "$node" "a burst of output reports"
exec 3<&-
stop_device

# The event thread sleeps until something happens: a reader opening or
# closing the node, an output report, a stop. Counted in the times it went
# to sleep, so a slow guest passes as a fast one: three readers, one after
# the other, and a quiet second, are a handful of sleeps, where a thread
# that polls on a timer sleeps fifty times a second.
event_thread_sleeps() {
    local task
    for task in /proc/"$pid"/task/*; do
        [[ $(cat "$task/comm" 2>/dev/null) == oxel-vd-events ]] || continue
        sed -n 's/^voluntary_ctxt_switches:[[:space:]]*//p' "$task/status"
        return 0
    done
    return 1
}
start_device guest-quiet
node=$(wait_node_line "$work/out" 30 "$pid") || die "no 'node' line for the quiet device: $(cat "$work/err")"
if before=$(event_thread_sleeps); then
    for round in 1 2 3; do
        exec 3<"$node"
        wait_line '^opened$' "$round" || fail "no 'opened' line (quiet device, round $round)"
        exec 3<&-
        wait_line '^closed$' "$round" || fail "no 'closed' line (quiet device, round $round)"
    done
    sleep 1
    after=$(event_thread_sleeps)
    # Two events a round (the open, the close), a few lock waits besides.
    ((after - before <= 20)) || fail "the event thread slept $((after - before)) times over three readers and a quiet second: it polls"
    echo "event thread: $((after - before)) sleeps over three readers and a quiet second"
else
    fail "no thread named oxel-vd-events in the device"
fi
stop_device

# A reader of stdout that goes away: the next line meets a closed pipe,
# which stops the device as SIGTERM does, status 0, the device gone.
rm -f "$work/pipe-status"
( "$program" --transport "$transport" --tag guest-pipe 2>"$work/err"; echo $? >"$work/pipe-status" ) | head -n 1 >"$work/pipe-out" &
head_pid=$!
deadline=$((SECONDS + 60)) pipe_node=""
while [[ ! -s $work/pipe-status ]] && ((SECONDS < deadline)); do
    # Once head has gone, the node opened: the device has a line to write,
    # and nobody to read it.
    if [[ -z $pipe_node ]] && { [[ ! -e /proc/$head_pid ]] || [[ $(cut -d' ' -f3 "/proc/$head_pid/stat" 2>/dev/null) == Z ]]; }; then
        for uevent in /sys/class/hidraw/*/device/uevent; do
            grep -qx 'HID_UNIQ=guest-pipe' "$uevent" 2>/dev/null || continue
            f=${uevent%/device/uevent}
            pipe_node=/dev/${f##*/}
            { exec 4<"$pipe_node"; } 2>/dev/null || pipe_node=""
        done
    fi
    sleep 0.05
done
exec 4<&- 2>/dev/null || true
[[ $(cat "$work/pipe-out") == "created name=Oxel virtual tracker uniq=guest-pipe" ]] || fail "head did not get the 'created' line: $(cat "$work/pipe-out")"
[[ $(cat "$work/pipe-status" 2>/dev/null) == 0 ]] ||
    fail "with its reader gone, exit status $(cat "$work/pipe-status" 2>/dev/null || echo '(still running)'), not 0: $(cat "$work/err")"
grep -qs 'HID_UNIQ=guest-pipe' /sys/class/hidraw/*/device/uevent && fail "the device outlived its closed pipe"
if [[ $transport == usb ]]; then
    compgen -G "$gadgets/oxel-virtual-*" >/dev/null && fail "a closed pipe left a gadget behind: $(ls "$gadgets")"
fi

# A timing log that lost a write fails the run, even when the last flush
# works: a file system full while streaming, room again before the end.
small=$work/small
mkdir -p "$small"
if mount -t tmpfs -o size=64k tmpfs "$small"; then
    dd if=/dev/zero of="$small/filler" bs=4k 2>/dev/null || true
    start_device guest-full --rate 1000 --timing-log "$small/timing"
    node=$(wait_node_line "$work/out" 30 "$pid") || fail "no 'node' line for the full timing log"
    if [[ -n $node ]]; then
        exec 3<"$node"
        # 600 reports are several buffers of timing lines, each write refused.
        timeout 60 dd bs=64 count=600 <&3 >/dev/null 2>&1 || fail "the device did not stream 600 reports"
        rm -f "$small/filler"
        exec 3<&-
        wait_line '^closed$' || true
        status=0
        kill -TERM "$pid"
        wait "$pid" || status=$?
        pid=""
        [[ $status == 1 ]] || fail "a timing log that lost writes: exit status $status, not 1"
        grep -q 'the timing log was not written completely' "$work/err" || fail "no word of the timing log's lost writes: $(cat "$work/err")"
    fi
    umount "$small"
else
    fail "cannot mount a small tmpfs for the timing log"
fi

if [[ $transport == usb ]]; then
    compgen -G "$gadgets/oxel-virtual-*" >/dev/null && fail "a gadget was left behind: $(ls "$gadgets")"

    # Unbound behind its back while streaming, at a gentle rate and at the
    # highest, where the unbind meets a write under way: the same error on
    # stderr each time, none of it on stdout, status 1, and the gadget
    # removed all the same.
    for rate in 100 10000 10000 10000 10000; do
        "$program" --transport usb --tag guest-check-lost --rate "$rate" >"$work/out" 2>"$work/err" &
        pid=$!
        node=$(wait_node_line "$work/out" 30 "$pid") || fail "no 'node' line on the run at $rate/s"
        exec 3<"$node"
        wait_line '^opened$' || fail "no 'opened' line on the run at $rate/s"
        read_report >/dev/null
        gadget=$(compgen -G "$gadgets/oxel-virtual-$pid-*" | head -n 1)
        [[ -n $gadget ]] || fail "no gadget of the program in $gadgets"
        [[ -n $gadget ]] && echo >"$gadget/UDC"
        status=0
        timeout 30 tail --pid="$pid" -f /dev/null || true
        wait "$pid" || status=$?
        pid=""
        exec 3<&-
        [[ $status == 1 ]] || fail "exit status $status after the gadget was unbound at $rate/s, not 1"
        [[ $(tail -n 1 "$work/err") == "oxel-virtual-device: the device was taken off the bus from outside; stopping" ]] ||
            fail "unbound at $rate/s, stderr said: $(cat "$work/err")"
        grep -qiE 'error|refused|stopping' "$work/out" && fail "the error went to stdout: $(cat "$work/out")"
        [[ -n $gadget && -e $gadget ]] && fail "the gadget was left behind after the error"
    done

    # The same burst as SET_REPORT requests, with no OUT endpoint.
    start_device guest-burst-set-report --rate 50 --no-out-endpoint
    node=$(wait_node_line "$work/out" 30 "$pid") || die "no 'node' line for the SET_REPORT burst: $(cat "$work/err")"
    exec 3<"$node"
    wait_line '^opened$' || fail "no 'opened' line for the SET_REPORT burst"
    burst "$node" "a burst of SET_REPORT requests" 1
    exec 3<&-
    stop_device

    # Stray reports on a composite tracker reach the interface a tracker
    # reads, the first: its descriptor must declare them.
    start_device guest-composite --composite --stray-every 2 --rate 200
    node=$(wait_node_line "$work/out" 30 "$pid") || die "no 'node' line for the composite tracker: $(cat "$work/err")"
    exec 3<"$node"
    ids=""
    for n in $(seq 40); do
        id=$(read_report | cut -c1-2)
        [[ $ids == *"$id"* ]] || ids+="$id "
        [[ $ids == *01* && $ids == *03* && $ids == *04* ]] && break
    done
    exec 3<&-
    [[ $ids == *01* && $ids == *03* && $ids == *04* ]] || fail "--composite --stray-every: report IDs read from the first interface: $ids (want 01, 03 and 04)"
    stop_device

    # Two trackers with the default tag, one on each controller: each
    # follows its own node, and a reader of one opens that one alone.
    "$program" --transport usb --controller dummy_udc.0 >"$work/out" 2>"$work/err" &
    pid=$!
    "$program" --transport usb --controller dummy_udc.1 >"$work/out2" 2>"$work/err2" &
    pid2=$!
    node=$(wait_node_line "$work/out" 30 "$pid") || fail "no 'node' line for the first default tag"
    node2=$(wait_node_line "$work/out2" 30 "$pid2") || fail "no 'node' line for the second default tag"
    if [[ -n $node && -n $node2 ]]; then
        [[ $node != "$node2" ]] || fail "two trackers with the default tag both said $node"
        exec 3<"$node"
        wait_line '^opened$' || fail "the first tracker did not see its own node opened"
        exec 3<&-
        wait_line '^closed$' || fail "the first tracker did not see its own node closed"
        grep -q '^opened$' "$work/out2" && fail "the second tracker took the first one's reader for its own"
    fi
    kill -TERM "$pid2"
    wait "$pid2" || fail "the second default-tag tracker did not stop cleanly"
    stop_device

    # The gadget of a run whose PID now belongs to another process (this
    # shell, which did not start at tick 1) is an orphan all the same.
    leftover=$gadgets/oxel-virtual-$$-1-0
    mkdir "$leftover" || fail "cannot make a leftover gadget"
    start_device guest-reused
    wait_node_line "$work/out" 30 "$pid" >/dev/null || fail "no 'node' line beside a leftover gadget"
    [[ -e $leftover ]] && { fail "the gadget of a PID reused by another process was kept"; rmdir "$leftover"; }
    stop_device

    # No driver takes the device: the hint names what USB needs.
    echo 0 >/sys/bus/usb/drivers_autoprobe
    start_device guest-no-driver
    wait_line '^no hidraw node appeared' || fail "no word that no node appeared"
    grep -q '^no hidraw node appeared (.*usbhid.*)$' "$work/out" || fail "the hint leaves out usbhid: $(grep 'no hidraw' "$work/out")"
    stop_device
    echo 1 >/sys/bus/usb/drivers_autoprobe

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
