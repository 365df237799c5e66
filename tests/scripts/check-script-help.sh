#!/usr/bin/env bash
# check-script-help.sh ROOT — every script a user runs from the project at
# ROOT answers -h and --help with its usage on stdout and exit status 0, and
# an unknown option with a usage error on stderr and exit status 2, before it
# does anything else. Every scripts/*.sh must be in the table below, so a new
# script is held to it too.
#
# The scripts run with stand-ins for the tools that change the machine or
# take long (apt-get, sudo, cmake, qemu, wine, ...) first on PATH, and a
# HOME of their own: one that goes on past its options fails at its first
# such call instead of installing or building.
set -euo pipefail
root=$(cd "${1:?usage: check-script-help.sh ROOT}" && pwd)
. "$root/tests/support/checks.sh"

# Three lines a script: its path, how the first line of its --help begins
# (its synopsis, whole where it is short), and the first line of its error
# for --no-such-option.
table=$(cat <<'TABLE'
scripts/build.sh
build.sh DIR [--preset NAME] [cmake options...]
build.sh: unknown option --no-such-option (see --help)
scripts/package.sh
package.sh [--zip] [BUILD-DIR [cmake options...]]
package.sh: unknown option --no-such-option (see --help)
scripts/test.sh
test.sh [STAGE...]    only these stages (plain asan tsan fuzz windows package), in order
test.sh: unknown option --no-such-option (see --help)
scripts/setup.sh
setup.sh [LIST...]
setup: unknown option --no-such-option (see --help)
scripts/demo.sh
demo.sh [--device | --virtual | --guest]
demo: unknown option --no-such-option (see --help)
scripts/bench.sh
bench.sh [--quick] [--smp N] [--out DIR] [-- options for oxel-bench-e2e]
bench.sh: unknown option --no-such-option (see --help)
scripts/build-windows.sh
build-windows.sh
build-windows.sh: unknown option --no-such-option (see --help)
scripts/windows-deps.sh
windows-deps.sh
windows-deps.sh: unknown option --no-such-option (see --help)
scripts/hidapi-windows.sh
hidapi-windows.sh [--version]
hidapi-windows.sh: unknown option --no-such-option (see --help)
scripts/debian-source.sh
debian-source.sh SUITE PACKAGE VERSION SHA256 DIR
debian-source.sh: unknown option --no-such-option (see --help)
fuzz/run.sh
Fuzzes the tracker's report path:
run.sh: unknown option --no-such-option (see --help)
tools/guest/run-in-guest
run-in-guest [--cache DIR] [--timeout S] [--smp N] [--cpu MODEL]
run-in-guest: unknown option --no-such-option (see --help)
.ci/chroot
.ci/chroot SUITE [STAGE...]
ci-chroot: unknown option --no-such-option (see --help)
TABLE
)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/home" "$work/cwd"
for tool in apt-get apt sudo dpkg cmake ctest cpack ninja make dpkg-source qemu-system-x86_64 wine wine64 gnuplot; do
    printf '#!/bin/sh\necho "stand-in: %s was called" >&2\nexit 97\n' "$tool" >"$work/bin/$tool"
    chmod +x "$work/bin/$tool"
done

# run SCRIPT ARG: its stdout, stderr and status in $work/out, err, rc.
run() {
    local rc=0
    (cd "$work/cwd" && env PATH="$work/bin:$PATH" HOME="$work/home" XDG_CACHE_HOME="$work/home/.cache" \
        OXEL_WINDOWS_CACHE="$work/home/windows" OXEL_GUEST_CACHE="$work/home/guest" \
        timeout 60 bash "$root/$1" "$2" </dev/null >"$work/out" 2>"$work/err") || rc=$?
    echo "$rc" >"$work/rc"
}
shown() { sed -n '1,3s/^/    /p' "$1"; }

rows=0
while IFS= read -r script && IFS= read -r help_line && IFS= read -r error_line; do
    rows=$((rows + 1))
    [[ -f $root/$script ]] || { fail "$script: no such script"; continue; }
    run "$script" --help
    cp "$work/out" "$work/help"
    if [[ $(<"$work/rc") != 0 ]]; then
        fail "$script --help: exit status $(<"$work/rc"), not 0; stderr:"; shown "$work/err"
    elif [[ $(head -n 1 "$work/out") != "$help_line"* ]]; then
        fail "$script --help: its first line is '$(head -n 1 "$work/out")', which does not begin '$help_line'"
    elif (($(wc -l <"$work/out") < 2)); then
        fail "$script --help: the usage line alone, no more"
    else
        echo "ok: $script --help: $help_line"
    fi
    run "$script" -h
    if [[ $(<"$work/rc") != 0 ]] || ! cmp -s "$work/out" "$work/help"; then
        fail "$script -h: exit status $(<"$work/rc"), and not the output of --help:"; shown "$work/out"; shown "$work/err"
    else
        echo "ok: $script -h: as --help"
    fi
    run "$script" --no-such-option
    if [[ $(<"$work/rc") != 2 ]]; then
        fail "$script --no-such-option: exit status $(<"$work/rc"), not 2; stderr:"; shown "$work/err"
    elif [[ -s $work/out ]]; then
        fail "$script --no-such-option: printed on stdout:"; shown "$work/out"
    elif [[ $(head -n 1 "$work/err") != "$error_line" ]]; then
        fail "$script --no-such-option: its error is '$(head -n 1 "$work/err")', not '$error_line'"
    else
        echo "ok: $script --no-such-option: $error_line"
    fi
done <<<"$table"

for script in "$root"/scripts/*.sh; do
    rel=${script#"$root"/}
    grep -q -x -F "$rel" <<<"$table" || fail "$rel is not in this check's table: add its --help and its usage error"
done

((failures == 0)) || { echo "$failures check(s) failed"; exit 1; }
echo "scripts: all $rows answer --help, -h and an unknown option"
