#!/usr/bin/env bash
# bench.sh [--quick] [--smp N] [--out DIR] [-- options for oxel-bench-e2e]
#
# Installs what is needed (gnuplot-nox too, for the plot), builds
# build-bench/, runs the micro-benchmarks here and the end-to-end benchmark
# in the QEMU guest (booted with idle=poll), then prints one summary and
# writes the plot.
#
#   --quick     a short run (seconds, not minutes) that only shows it all runs
#   --smp N     the guest's vCPUs (default 5: one each for the device's
#               sender, the plugin's reader, the bare reader and the host's
#               poller, and one for everything else; fewer share CPUs)
#   --out DIR   where the results go (default: build-bench/bench-results):
#               micro.json, e2e.txt, e2e.log, e2e.csv, summary.md, latency.png
#   --help      this text
#
# oxel-bench-e2e --help lists its own options (rates, pairs of passes, ...).
# Benchmarks report figures; nothing here fails on a figure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
out=
quick=0
smp=5
e2e_args=()
while (($#)); do
    case $1 in
        --quick) quick=1; shift ;;
        --smp) smp=${2:?--smp needs a count}; shift 2 ;;
        --out) out=${2:?--out needs a folder}; shift 2 ;;
        -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
        --) shift; e2e_args=("$@"); break ;;
        *) echo "bench.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    esac
done
[[ $smp =~ ^[0-9]+$ && $smp -ge 1 && $smp -le 64 ]] || { echo "bench.sh: --smp wants a count from 1 to 64" >&2; exit 2; }
out=${out:-$build/bench-results}
mkdir -p "$out"
out=$(cd "$out" && pwd)

cd "$root"
# Only here is the plot drawn, so the plotter is not among every build's
# packages; without it there is just no plot.
bash scripts/setup.sh base
bash scripts/setup.sh bench || echo "bench: could not install the plotter; there will be no plot" >&2
echo "bench: building $build"
bash scripts/build.sh "$build"

micro_args=()
((quick)) && micro_args+=(--benchmark_min_time=0.05)
((quick)) && e2e_args=(--quick "${e2e_args[@]}")

echo "bench: micro-benchmarks (scripted hidapi, this machine)"
"$build/bin/oxel-bench-micro" "${micro_args[@]}" --benchmark_out="$out/micro.json" --benchmark_out_format=json

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "bench: end to end in the guest, $smp vCPUs (some five minutes under emulation; its output comes when it ends)"
set +e
# Qt's default message handler writes the plugin's report dumps to stderr,
# which the program sends to a file on the guest's own tmpfs, as a host's
# log file on a local disk: the guest's stderr reaches this machine through
# a 9p share, far slower than any disk.
tools/guest/run-in-guest --smp "$smp" --idle-poll --timeout 3000 -- \
    "$build/bin/oxel-bench-e2e" --debug-log /tmp/oxel-bench-qt-debug.log "${e2e_args[@]}" >"$out/e2e.txt" 2>"$out/e2e.log"
e2e_rc=$?
set -e
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
case $e2e_rc in
    0) ;;
    77) echo "bench: end-to-end part skipped: $(grep -m1 SKIP "$out/e2e.log" "$out/e2e.txt" | cut -d: -f2-)" ;;
    *) cat "$out/e2e.log" >&2; echo "bench: the end-to-end benchmark failed (status $e2e_rc)" >&2 ;;
esac

# ---- the machine
if grep -qwE 'vmx|svm' /proc/cpuinfo && [[ -r /dev/kvm && -w /dev/kvm ]]; then
    guest_cpu="KVM"
else
    guest_cpu="pure emulation (TCG)"
fi

# ---- the summary's parts, each drawn by its own program in bench/summary/
summary=$root/bench/summary
micro_table=$(awk -f "$summary/micro-table.awk" "$out/micro.json")
micro_targets=$(grep '^TARGET' <<<"$micro_table" | sed 's/^TARGET//')
micro_table=$(grep -v '^TARGET' <<<"$micro_table")

e2e_table="(end-to-end part not run)"
e2e_vcpus="?"
if ((e2e_rc == 0)); then
    e2e_vcpus=$(sed -n 's/^guest,vcpus,//p' "$out/e2e.txt")
    grep '^csv,' "$out/e2e.txt" | cut -d, -f2- >"$out/e2e.csv"
    e2e_table=$(awk -f "$summary/csv.awk" -f "$summary/e2e-tables.awk" "$out/e2e.csv")
    cpu_line=$(awk -F, -f "$summary/cpu-line.awk" "$out/e2e.txt")
    targets=$(sed -n '/^Targets/,/^guest,/p' "$out/e2e.txt" | sed '$d')
    dumps_line=$(grep -m1 '^Report dumps:' "$out/e2e.txt" || true)
    e2e_table+=$'\n\n'"$cpu_line"$'\n\n'"$dumps_line"
    if command -v gnuplot >/dev/null; then
        for mode in default discarded; do
            awk -v mode="$mode" -f "$summary/csv.awk" -f "$summary/mode-rows.awk" "$out/e2e.csv" >"$out/e2e-$mode.dat"
        done
        gnuplot -c "$summary/latency.gp" "$out" "$e2e_vcpus" "$guest_cpu"
        rm -f "$out/e2e-default.dat" "$out/e2e-discarded.dat"
        echo "bench: plot written to $out/latency.png"
    else
        echo "bench: gnuplot is missing (Debian package gnuplot-nox); no plot" >&2
    fi
fi
machine="$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1), $(nproc) cores, Linux $(uname -r), load average (1, 5, 15 min) $load_before before the guest and $load_after after it; guest: $e2e_vcpus vCPUs (asked for $smp), $guest_cpu, idle=poll; $(date -u '+%Y-%m-%d %H:%M UTC')"

{
    echo "Machine: $machine"
    echo
    echo "$e2e_table"
    echo
    echo "$micro_table"
    echo
    echo '```'
    echo "${targets:-Targets (reported, not asserted):}"
    echo "$micro_targets"
    echo '```'
} >"$out/summary.md"

echo
cat "$out/summary.md"
echo
echo "bench: results in $out"
