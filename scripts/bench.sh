#!/usr/bin/env bash
# bench.sh [--quick] [--smp N] [--out DIR] [-- options for oxel-bench-e2e]
#
# Installs what is needed, builds build-bench/, runs the micro-benchmarks
# here and the end-to-end benchmark in the QEMU guest (booted with
# idle=poll), which writes the summary, then draws the plot. gnuplot-nox,
# for the plot, is installed when it can be; without it there is no plot
# and nothing else changes.
#
#   --quick     a short run (seconds, not minutes) that only shows it all runs
#   --smp N     the guest's vCPUs (default 5: one each for the device's
#               sender, the plugin's reader, the bare reader and the host's
#               poller, and one for everything else; fewer share CPUs)
#   --out DIR   where the results go (default: build-bench/bench-results):
#               micro.json, e2e.txt, e2e.log, e2e.csv, summary.md, latency.png
#               (and host-load, this machine's load average during the run)
#   --help      this text
#
# oxel-bench-e2e --help lists its own options (rates, pairs of passes, ...).
# Benchmarks report figures; nothing here fails on a figure, but a
# benchmark that cannot run to its end is a failure.
set -euo pipefail
. "$(dirname "$0")/lib/usage.sh"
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
        --) shift; e2e_args=("$@"); break ;;
        *) help_or_unknown "$1" ;;
    esac
done
[[ $smp =~ ^[0-9]+$ && $smp -ge 1 && $smp -le 64 ]] || { echo "bench.sh: --smp wants a count from 1 to 64" >&2; exit 2; }
out=${out:-$build/bench-results}
mkdir -p "$out"
out=$(cd "$out" && pwd)

cd "$root"
bash scripts/setup.sh base
# Only here is the plot drawn, so the plotter is not among every build's
# packages; where it cannot be installed there is just no plot.
command -v gnuplot >/dev/null || bash scripts/setup.sh bench >"$out/setup-bench.log" 2>&1 || true
echo "bench: building $build"
bash scripts/build.sh "$build"

micro_args=()
((quick)) && micro_args+=(--benchmark_min_time=0.05)
((quick)) && e2e_args=(--quick "${e2e_args[@]}")

# The load before anything of the benchmark's own runs; the guest reads the
# file again when its passes end, kept fresh until then.
load_file=$out/host-load
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
write_load() { printf 'before %s\nnow %s\ncores %s\n' "$load_before" "$(cut -d' ' -f1-3 /proc/loadavg)" "$(nproc)" >"$load_file"; }
write_load
echo "bench: load average $load_before (1, 5, 15 min) on $(nproc) cores before the benchmarks"
(while sleep 2; do write_load; done) &
sampler=$!
trap 'kill "$sampler" 2>/dev/null || true' EXIT

echo "bench: micro-benchmarks (scripted hidapi, this machine)"
"$build/bin/oxel-bench-micro" "${micro_args[@]}" --benchmark_out="$out/micro.json" --benchmark_out_format=json

if grep -qwE 'vmx|svm' /proc/cpuinfo && [[ -r /dev/kvm && -w /dev/kvm ]]; then
    guest_cpu="KVM"
else
    guest_cpu="pure emulation (TCG)"
fi
machine="$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1), $(nproc) cores, Linux $(uname -r); guest asked for $smp vCPUs, $guest_cpu, idle=poll"
summary_args=(--machine "$machine" --host-load "$load_file" --micro "$out/micro.json")

echo "bench: end to end in the guest, $smp vCPUs (ten to fifteen minutes under emulation for both transports; its output comes when it ends)"
set +e
# Qt's default message handler writes the plugin's report dumps to stderr,
# which the program sends to a file on the guest's own tmpfs, as a host's
# log file on a local disk: the guest's stderr reaches this machine through
# a 9p share, far slower than any disk.
tools/guest/run-in-guest --smp "$smp" --idle-poll --timeout 3000 -- \
    "$build/bin/oxel-bench-e2e" --debug-log /tmp/oxel-bench-qt-debug.log "${summary_args[@]}" "${e2e_args[@]}" \
    >"$out/e2e.txt" 2>"$out/e2e.log"
e2e_rc=$?
set -e
kill "$sampler" 2>/dev/null || true

failed=
skipped=
case $e2e_rc in
    0)  sed '/^---- raw figures/,$d' "$out/e2e.txt" >"$out/summary.md"
        grep '^csv,' "$out/e2e.txt" | cut -d, -f2- >"$out/e2e.csv"
        if command -v gnuplot >/dev/null; then
            transports=$(tail -n +2 "$out/e2e.csv" | cut -d, -f1 | awk '!seen[$0]++' | paste -sd' ')
            vcpus=$(sed -n 's/^guest,vcpus,//p' "$out/e2e.txt")
            if gnuplot -c bench/latency.gp "$out/e2e.csv" "$out/latency.png" "$transports" \
                "one guest boot: $vcpus vCPUs, $guest_cpu, idle=poll"; then
                echo "bench: plot written to $out/latency.png"
            else
                failed="gnuplot could not draw the plot (see above)"
            fi
        else
            echo "bench: no gnuplot (Debian package gnuplot-nox), so no plot"
        fi ;;
    *)  if ((e2e_rc == 77)); then
            reason=$(grep -h -m1 'SKIP' "$out/e2e.log" "$out/e2e.txt" | sed 's/.*SKIP: //')
        else
            cat "$out/e2e.log" >&2
            reason="the end-to-end benchmark failed (status $e2e_rc; see e2e.log)"
            failed=$reason
        fi
        skipped=" (the end-to-end part did not run: $reason)"
        "$build/bin/oxel-bench-e2e" "${summary_args[@]}" --not-run "$reason" >"$out/summary.md" 2>/dev/null || true ;;
esac

echo
cat "$out/summary.md"
echo
if [[ -n $failed ]]; then
    echo "bench: $failed; results so far in $out" >&2
    exit 1
fi
echo "bench: results in $out$skipped"
