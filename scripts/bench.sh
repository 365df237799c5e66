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
e2e_vcpus="?"
if ((e2e_rc == 0)); then
    e2e_vcpus=$(sed -n 's/^guest,vcpus,//p' "$out/e2e.txt")
    grep '^csv,' "$out/e2e.txt" | cut -d, -f2- >"$out/e2e.csv"
    # Columns of e2e.csv: 1 mode, 2 rate, 3 achieved rate, 4 passes,
    # 5 reports, 6-9 bare and plugin median and p99, 10-12 median ratio
    # with its lowest and highest, 13-15 p99 ratio, 16-18 p99 ratio over
    # the reports not dumped, 19-22 lost and unseen (bare, plugin),
    # 23 stalled, 24 dumped, 25 a dumped report's extra delay, 26-28 at the
    # reader's read, 29-30 delete median and max.
    e2e_table=$(awk -F, '
        function sp(mid, lo, hi) { return sprintf("%.2f (%.2f–%.2f)", mid, lo, hi) }
        NR == 1 { next }
        $1 == "default" {
            def[++n] = sprintf("| %d | %d | %d | %.0f / %.0f µs | %.0f / %.0f µs | %s | %s | %s | %d / %d | %d / %d | %.1f / %.1f ms |",
                $2, $3, $4, $6, $7, $8, $9, sp($10, $11, $12), sp($13, $14, $15), sp($16, $17, $18),
                $19, $20, $21, $22, $29, $30)
            d50[$2] = sp($10, $11, $12); d99[$2] = sp($13, $14, $15); dnd[$2] = sp($16, $17, $18); dex[$2] = $25
            rate[n] = $2
        }
        $1 == "discarded" {
            x50[$2] = sp($10, $11, $12); x99[$2] = sp($13, $14, $15); xnd[$2] = sp($16, $17, $18); xex[$2] = $25
            xlost[$2] = sprintf("%d / %d", $19, $20)
        }
        END {
            print "Qt'"'"'s default message handler (the report dump written to a file), the plugin as it ships:"
            print ""
            print "| rate/s | sent/s | passes | bare: median / p99 | plugin: median / p99 | ratio median | ratio p99 | ratio p99, reports not dumped | lost: bare / plugin | unseen: bare / plugin | delete: median / max |"
            print "|---|---|---|---|---|---|---|---|---|---|---|"
            for (i = 1; i <= n; i++) print def[i]
            print ""
            print "The dump'"'"'s cost: the same ratios with Qt'"'"'s default handler and with one that discards every message (passes interleaved), and how much later than the bare reader'"'"'s the host held the reports the plugin dumped (median):"
            print ""
            print "| rate/s | ratio median: default | discarded | ratio p99: default | discarded | p99 not dumped: default | discarded | dumped report later by: default / discarded | lost (discarded): bare / plugin |"
            print "|---|---|---|---|---|---|---|---|---|"
            for (i = 1; i <= n; i++) {
                r = rate[i]
                printf "| %d | %s | %s | %s | %s | %s | %s | %.0f / %.0f µs | %s |\n", r, d50[r], x50[r], d99[r], x99[r], dnd[r], xnd[r], dex[r], xex[r], xlost[r]
            }
        }' "$out/e2e.csv")
    cpu_line=$(awk -F, '/^cpu,/ { v[$2] = $3; lo[$2] = $4; hi[$2] = $5 }
        function sp(k) { return sprintf("%.2f (%.2f–%.2f)", v[k], lo[k], hi[k]) }
        END { printf "Reader thread CPU, share of one core, both readers on one device at once (%d passes, medians; ratio plugin / bare: median of the pairs, with its range): silent device %.2f %% against the bare reader'"'"'s %.2f %%, ratio %s; streaming 1000/s %.2f %% against %.2f %%, ratio %s; after an unplug %.2f %% against %.2f %%, ratio %s. Deleting the tracker after the unplug took %.1f ms.",
              v["passes"], v["silent_pct"], v["bare_silent_pct"], sp("silent_ratio"),
              v["streaming_1000_pct"], v["bare_streaming_1000_pct"], sp("streaming_1000_ratio"),
              v["unplugged_pct"], v["bare_unplugged_pct"], sp("unplugged_ratio"), v["delete_unplugged_ms"] }' "$out/e2e.txt")
    targets=$(sed -n '/^Targets/,/^guest,/p' "$out/e2e.txt" | sed '$d')
    dumps_line=$(grep -m1 '^Report dumps:' "$out/e2e.txt" || true)
    e2e_table+=$'\n\n'"$cpu_line"$'\n\n'"$dumps_line"
    if command -v gnuplot >/dev/null; then
        awk -F, '$1 == "default"' "$out/e2e.csv" >"$out/e2e-default.dat"
        awk -F, '$1 == "discarded"' "$out/e2e.csv" >"$out/e2e-discarded.dat"
        gnuplot <<GNUPLOT
set terminal pngcairo size 1000,900 font "DejaVu Sans,10"
set output "$out/latency.png"
set datafile separator ","
set multiplot layout 2,1 title "Plugin beside a bare hidapi reader, both on one virtual device at once\n(one guest boot: $e2e_vcpus vCPUs, ${guest_cpu}, idle=poll)"
set xrange [-0.5:*]
set offsets 0, 0.5, 0, 0
set grid
set key outside right top
set xlabel "reports per second asked for, and sent" offset 0,-0.8
set bmargin 5
set title "Latency from the device's write until the host holds that pose or a newer one (Qt's default handler; medians of the passes)"
set ylabel "latency (µs)"
set logscale y
label(r, a) = sprintf("%d/s\nsent %d", r, a)
plot "$out/e2e-default.dat" using 0:6:xticlabels(label(\$2, \$3)) with linespoints lw 2 pt 7 lc rgb "#1f77b4" title "bare, median", \
     "" using 0:7 with linespoints lw 2 pt 7 dt 2 lc rgb "#1f77b4" title "bare, p99", \
     "" using 0:8 with linespoints lw 2 pt 5 lc rgb "#d62728" title "plugin, median", \
     "" using 0:9 with linespoints lw 2 pt 5 dt 2 lc rgb "#d62728" title "plugin, p99"
unset logscale y
set title "Plugin / bare: median of the per-pair ratios, bars from the lowest to the highest pair (clipped at 3)"
set ylabel "ratio"
set yrange [0:3]
plot 1.05 with lines lc rgb "#888888" dt 3 title "target 1.05", \
     "$out/e2e-default.dat" using (\$0-0.15):10:11:12:xticlabels(label(\$2, \$3)) with yerrorbars lw 2 pt 7 lc rgb "#d62728" title "median, default handler", \
     "" using (\$0-0.05):13:14:15 with yerrorbars lw 2 pt 5 lc rgb "#ff9896" title "p99, default handler", \
     "$out/e2e-discarded.dat" using (\$0+0.05):10:11:12 with yerrorbars lw 2 pt 7 lc rgb "#2ca02c" title "median, output discarded", \
     "" using (\$0+0.15):13:14:15 with yerrorbars lw 2 pt 5 lc rgb "#98df8a" title "p99, output discarded", \
     "$out/e2e-default.dat" using (\$0-0.05):16 with points pt 9 ps 1.5 lc rgb "#9467bd" title "p99 not dumped, default"
unset multiplot
GNUPLOT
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
