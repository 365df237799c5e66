#!/usr/bin/env bash
# The guest runner's strictness: what it does with a guest that cannot run,
# a command that skips, and a command that passes with cases skipped, with
# and without --strict. Under CI the runner is strict, and a missing
# end-to-end test must fail the run rather than read as a skip or a pass.
#   check-runner-strict.sh RUN-IN-GUEST
set -uo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"
runner=${1:?usage: check-runner-strict.sh RUN-IN-GUEST}
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed"

work=$(mktemp -d "${TMPDIR:-/tmp}/runner-strict.XXXXXX")
trap 'rm -rf "$work"' EXIT
# A PATH with every program of this machine but qemu.
mkdir "$work/bin"
for f in /usr/bin/* /usr/sbin/*; do
    case ${f##*/} in qemu-system-*) continue ;; esac
    [[ -e $work/bin/${f##*/} ]] || ln -s "$f" "$work/bin/${f##*/}"
done

# name | environment | runner options | guest command | status wanted
cases=(
    "no qemu, not strict|PATH=$work/bin OXEL_GUEST_STRICT=0||true|77"
    "no qemu, strict|PATH=$work/bin OXEL_GUEST_STRICT=0|--strict|true|1"
    "no qemu, under CI|PATH=$work/bin CI=true||true|1"
    "no qemu, strictness turned off under CI|PATH=$work/bin CI=true OXEL_GUEST_STRICT=0||true|77"
    "command skips, not strict|OXEL_GUEST_STRICT=0||exit 77|77"
    "command skips, strict|OXEL_GUEST_STRICT=0|--strict|exit 77|1"
    "case skipped, not strict|OXEL_GUEST_STRICT=0||echo 'SKIP   : t::c() no node'|0"
    "case skipped, strict|OXEL_GUEST_STRICT=0|--strict|echo 'SKIP   : t::c() no node'|1"
    "command passes, strict|OXEL_GUEST_STRICT=0|--strict|echo 'PASS   : t::c()'|0"
    "command fails, strict|OXEL_GUEST_STRICT=0|--strict|exit 3|3"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name envs opts cmd want <<<"$c"
    # shellcheck disable=SC2086 # the table's words are split on purpose
    env -u CI $envs bash "$runner" --timeout 300 $opts -- sh -c "$cmd" >"$work/out" 2>&1
    got=$?
    if ((got == want)); then
        echo "ok: $name: exit $got"
    else
        fail "$name: exit $got, not $want; it said:"
        sed 's/^/    /' "$work/out"
    fi
done
((failures == 0)) || { echo "$failures check(s) failed"; exit 1; }
echo "all ${#cases[@]} checks passed"
