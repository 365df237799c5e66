# The micro-benchmarks' table of summary.md from Google Benchmark's JSON (one
# key a line), and lines starting TARGET for the targets' block:
#   awk -f micro-table.awk micro.json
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
}
