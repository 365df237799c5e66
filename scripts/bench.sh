#!/usr/bin/env bash
# bench.sh [--quick] [--out DIR] [-- options for oxel-bench-e2e]
#
# Installs what is needed, builds build-bench/, runs the micro-benchmarks
# here and the end-to-end benchmark in the QEMU guest (booted with
# idle=poll), then prints one summary and writes the latency plot.
#
#   --quick     a short pass (seconds, not minutes) that only shows it all runs
#   --out DIR   where the results go (default: build-bench/bench-results):
#               micro.json, e2e.txt, e2e.csv, summary.md and latency.png
#   --help      this text
#
# Benchmarks report figures; nothing here fails on a figure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
out=
quick=0
e2e_args=()
while (($#)); do
    case $1 in
        --quick) quick=1; shift ;;
        --out) out=${2:?--out needs a folder}; shift 2 ;;
        -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
        --) shift; e2e_args=("$@"); break ;;
        *) echo "bench.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    esac
done
out=${out:-$build/bench-results}
mkdir -p "$out"
out=$(cd "$out" && pwd)

cd "$root"
bash scripts/setup.sh
echo "bench: building $build"
bash scripts/build.sh "$build"

micro_args=()
((quick)) && micro_args+=(--benchmark_min_time=0.05)
((quick)) && e2e_args=(--quick "${e2e_args[@]}")

echo "bench: micro-benchmarks (scripted hidapi, this machine)"
"$build/bin/oxel-bench-micro" "${micro_args[@]}" --benchmark_out="$out/micro.json" --benchmark_out_format=json

echo "bench: end to end in the guest (a few minutes under emulation)"
set +e
tests/guest/run-in-guest --idle-poll --timeout 1200 -- \
    "$build/bin/oxel-bench-e2e" "${e2e_args[@]}" >"$out/e2e.txt" 2>"$out/e2e.log"
e2e_rc=$?
set -e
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
machine="$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1), $(nproc) cores, Linux $(uname -r); guest: 2 vCPUs, $guest_cpu, idle=poll; $(date -u '+%Y-%m-%d %H:%M UTC')"

# ---- the micro-benchmarks' figures, from Google Benchmark's JSON (one key a line)
micro_table=$(awk '
    /"name":/ { gsub(/[",]/, "", $2); name = $2 }
    /"(real_time|p50_ns|p99_ns|reports_per_second|ns_per_report)":/ {
        key = $1; gsub(/[":]/, "", key); v = $2; gsub(/,/, "", v); fig[name, key] = v + 0
    }
    function row(what, figure) { printf "| %s | %s |\n", what, figure }
    END {
        print "| micro-benchmark (scripted hidapi) | figure |"
        print "|---|---|"
        row("decode one report", sprintf("%.1f ns", fig["BM_decode_report", "real_time"]))
        row("the fake hidapi read alone", sprintf("%.1f ns", fig["BM_fake_read_alone", "real_time"]))
        row("reader loop at full speed", sprintf("%.2f M reports/s (%.0f ns a report)",
            fig["BM_reader_loop/manual_time", "reports_per_second"] / 1e6, fig["BM_reader_loop/manual_time", "ns_per_report"]))
        row("two clock reads (in every per-call figure)", sprintf("%.0f ns", fig["BM_clock_pair", "p50_ns"]))
        row("read_pose, uncontended: mean", sprintf("%.1f ns", fig["BM_read_pose_uncontended", "real_time"]))
        n = "BM_read_pose_timed/reader:0/real_time/threads:1"
        row("read_pose, uncontended: median / p99 per call", sprintf("%.0f / %.0f ns", fig[n, "p50_ns"], fig[n, "p99_ns"]))
        n = "BM_read_pose_timed/reader:1/real_time/threads:4"
        printf "TARGET   read_pose under 100 ns uncontended (mean %.1f ns):            %s\n",
            fig["BM_read_pose_uncontended", "real_time"], fig["BM_read_pose_uncontended", "real_time"] < 100 ? "met" : "missed"
        printf "TARGET   read_pose p99 under 2 us with 4 pollers (p99 %.0f ns):      %s\n",
            fig[n, "p99_ns"], fig[n, "p99_ns"] < 2000 ? "met" : "missed"
        split("1 4 8", t, " ")
        for (i = 1; i <= 3; i++) {
            n = "BM_read_pose_timed/reader:1/real_time/threads:" t[i]
            row(sprintf("read_pose, reader storing at full speed, %d poller%s: median / p99", t[i], t[i] > 1 ? "s" : ""),
                sprintf("%.0f / %.0f ns", fig[n, "p50_ns"], fig[n, "p99_ns"]))
        }
    }' "$out/micro.json")
micro_targets=$(grep '^TARGET' <<<"$micro_table" | sed 's/^TARGET//')
micro_table=$(grep -v '^TARGET' <<<"$micro_table")

# ---- the end-to-end figures
e2e_table="(end-to-end part not run)"
if ((e2e_rc == 0)); then
    grep '^csv,' "$out/e2e.txt" | cut -d, -f2- >"$out/e2e.csv"
    e2e_table=$(awk -F, '
        NR == 1 {
            print "| rate/s | bare: sent/s | median | p99 | max | lost | plugin: sent/s | median | p99 | max | lost | unseen | ratio median | ratio p99 | delete |"
            print "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"
            next
        }
        { printf "| %d | %d | %.0f µs | %.0f µs | %.0f µs | %d | %d | %.0f µs | %.0f µs | %.0f µs | %d | %d | %.2f | %.2f | %.1f ms |\n",
                 $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15 }' "$out/e2e.csv")
    cpu_line=$(awk -F, '/^cpu,/ { v[$2] = $3 }
        END { printf "Reader thread CPU, share of one core: silent %.2f %% (the bare reader: %.2f %%), streaming 1000/s %.2f %%, after an unplug %.2f %%; deleting it after the unplug took %.1f ms.",
              v["silent_pct"], v["bare_silent_pct"], v["streaming_1000_pct"], v["unplugged_pct"], v["delete_unplugged_ms"] }' "$out/e2e.txt")
    targets=$(sed -n '/^Targets/,/^csv,/p' "$out/e2e.txt" | sed '$d')
    e2e_table+=$'\n\n'"$cpu_line"
    if command -v gnuplot >/dev/null; then
        gnuplot <<GNUPLOT
set terminal pngcairo size 900,560 font "DejaVu Sans,10"
set output "$out/latency.png"
set datafile separator ","
set title "Latency from the device's write to the host, plugin beside the bare hidapi reader\n(one guest boot; ${guest_cpu}, idle=poll)"
set xlabel "reports per second"
set ylabel "latency (µs)"
set logscale xy
set key top left
set grid
set xtics ("250" 250, "1000" 1000, "2000" 2000, "5000" 5000, "10000" 10000, "20000" 20000)
plot "$out/e2e.csv" every ::1 using 1:3 with linespoints lw 2 pt 7 lc rgb "#1f77b4" title "bare reader, median", \
     "" every ::1 using 1:4 with linespoints lw 2 pt 7 dt 2 lc rgb "#1f77b4" title "bare reader, p99", \
     "" every ::1 using 1:8 with linespoints lw 2 pt 5 lc rgb "#d62728" title "plugin, median", \
     "" every ::1 using 1:9 with linespoints lw 2 pt 5 dt 2 lc rgb "#d62728" title "plugin, p99"
GNUPLOT
        echo "bench: plot written to $out/latency.png"
    else
        echo "bench: gnuplot is missing (Debian package gnuplot-nox); no plot" >&2
    fi
fi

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
