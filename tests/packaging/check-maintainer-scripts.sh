#!/usr/bin/env bash
# check-maintainer-scripts.sh POSTINST POSTRM — runs the package's
# maintainer scripts with /bin/sh, as dpkg does, against a stand-in udevadm
# on PATH that records its calls and fails where a case says so. Whatever
# udev does, a script must exit 0 and say what happened; it calls udevadm
# only when udev answers, and only for the actions that change the rules
# udev sees.
set -euo pipefail
postinst=${1:?usage: check-maintainer-scripts.sh POSTINST POSTRM}
postrm=${2:?usage: check-maintainer-scripts.sh POSTINST POSTRM}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/empty"
# The stand-in fails the call whose arguments match $FAIL_ON, with a
# message as udevadm gives one.
cat >"$work/bin/udevadm" <<'STANDIN'
#!/bin/sh
echo "$*" >>"$CALLS"
case "$*" in
"$FAIL_ON")
    echo "Failed to $1: stand-in failure" >&2
    exit 1
    ;;
esac
exit 0
STANDIN
chmod +x "$work/bin/udevadm"
# The chroot tests answer as $ISCHROOT and $DETECT_CHROOT say (unset: not
# in a chroot).
printf '#!/bin/sh\nexit "${ISCHROOT:-1}"\n' >"$work/bin/ischroot"
printf '#!/bin/sh\n[ "$1" = --chroot ] || exit 9\nexit "${DETECT_CHROOT:-1}"\n' >"$work/bin/systemd-detect-virt"
chmod +x "$work/bin/ischroot" "$work/bin/systemd-detect-virt"
# Where ischroot is missing, systemd-detect-virt alone answers.
mkdir "$work/no-ischroot"
ln -s "$work/bin/udevadm" "$work/bin/systemd-detect-virt" "$work/no-ischroot/"

ping="control --ping"
reload="control --reload-rules"
trigger="trigger --subsystem-match=hidraw --action=change"

failures=0
cases=0
# check NAME SCRIPT ACTION PATH FAIL_ON EXPECTED-CALLS OUTPUT-PATTERN [VAR=VALUE...]
check() {
    local name=$1 script=$2 action=$3 path=$4 fail_on=$5 want_calls=$6 pattern=$7
    shift 7
    cases=$((cases + 1))
    : >"$work/calls"
    local rc=0
    env -i PATH="$path" CALLS="$work/calls" FAIL_ON="$fail_on" "$@" /bin/sh "$script" "$action" >"$work/out" 2>&1 || rc=$?
    local calls
    calls=$(paste -sd ';' "$work/calls")
    local bad=""
    [[ $rc == 0 ]] || bad+=" exit status $rc;"
    [[ $calls == "$want_calls" ]] || bad+=" udevadm calls '$calls', want '$want_calls';"
    if [[ -n $pattern ]]; then
        grep -q -E -- "$pattern" "$work/out" || bad+=" output does not match '$pattern';"
    else
        [[ -s $work/out ]] && bad+=" says something where it has nothing to do;"
    fi
    if [[ -n $bad ]]; then
        echo "FAIL: $name:$bad"
        sed 's/^/    /' "$work/out"
        failures=$((failures + 1))
    else
        echo "ok: $name: $(head -n 1 "$work/out")"
    fi
}

for script in "$postinst" "$postrm"; do
    sh -n "$script" || { echo "FAIL: $script is not valid sh"; failures=$((failures + 1)); }
done

# What each script may say of an attached tracker once udev has reread the
# rules, and when it could not. Installed, the rule opens an attached
# tracker at once; removed, udev keeps the tag it gave, so the tracker stays
# open until it is unplugged, and the postrm must not claim otherwise.
after_postinst='; an attached tracker is open to the user at the seat now$'
later_postinst='; an attached tracker is open to the user at the seat once it is plugged in again$'
after_postrm='; a tracker plugged in from now on is not opened to users, but an attached one stays open to the user at the seat until it is unplugged$'
later_postrm='; an attached tracker stays open to the user at the seat until it is unplugged$'
for pair in "postinst:$postinst:configure" "postrm:$postrm:remove" "postrm:$postrm:abort-install"; do
    IFS=: read -r which script action <<<"$pair"
    label="$which $action"
    after_var=after_$which later_var=later_$which
    after=${!after_var} later=${!later_var}
    check "$label, all goes well" "$script" "$action" "$work/bin" "" "$ping;$reload;$trigger" \
        "^oxel-tracker: udev reloaded its rules and re-examined the hidraw devices$after"
    check "$label, no udevadm" "$script" "$action" "$work/empty" "" "" \
        "^oxel-tracker: udevadm is not installed, .*$later"
    check "$label, udev not running" "$script" "$action" "$work/bin" "$ping" "$ping" \
        "^oxel-tracker: udev is not running here .*$later"
    check "$label, reload fails" "$script" "$action" "$work/bin" "$reload" "$ping;$reload" \
        "^oxel-tracker: udevadm control --reload-rules failed \\(Failed to control: stand-in failure\\)$later"
    check "$label, trigger fails" "$script" "$action" "$work/bin" "$trigger" "$ping;$reload;$trigger" \
        "^oxel-tracker: udev reloaded its rules, but udevadm trigger failed \\(Failed to trigger: stand-in failure\\)$later"
    # In a chroot udevadm answers every call with success and does
    # nothing: it is not called, and the script says why.
    chroot_said="^oxel-tracker: this is a chroot, where udevadm ignores every request, so udev was not asked to reload its rules$later"
    check "$label, in a chroot (ischroot)" "$script" "$action" "$work/bin" "" "" "$chroot_said" ISCHROOT=0
    check "$label, in a chroot (ischroot cannot tell, systemd-detect-virt --chroot can)" "$script" "$action" \
        "$work/bin" "" "" "$chroot_said" ISCHROOT=2 DETECT_CHROOT=0
    check "$label, in a chroot (no ischroot, systemd-detect-virt --chroot)" "$script" "$action" \
        "$work/no-ischroot" "" "" "$chroot_said" DETECT_CHROOT=0
    check "$label, ischroot says no, systemd-detect-virt is not asked" "$script" "$action" "$work/bin" "" \
        "$ping;$reload;$trigger" "^oxel-tracker: udev reloaded its rules and re-examined the hidraw devices$after" \
        ISCHROOT=1 DETECT_CHROOT=0
done
# Upgrades run the new postinst's configure, which reloads; the old
# package's postrm and the error unwinding have nothing to add.
for action in abort-upgrade abort-remove abort-deconfigure; do
    check "postinst $action" "$postinst" "$action" "$work/bin" "" "" ""
done
for action in purge upgrade failed-upgrade abort-upgrade disappear; do
    check "postrm $action" "$postrm" "$action" "$work/bin" "" "" ""
done

if ((failures)); then
    echo "$failures of $cases cases failed"
    exit 1
fi
echo "maintainer scripts: all $cases cases passed"
