# The end-to-end tables of summary.md: awk -f csv.awk -f e2e-tables.awk e2e.csv
BEGIN { program = "e2e-tables.awk" }
function sp(mid, lo, hi) { return sprintf("%.2f (%.2f–%.2f)", mid, lo, hi) }
# A ratio's median over the pairs, with its lowest and highest.
function spread(name) { return sp(v(name), v(name "_lo"), v(name "_hi")) }
FNR == 1 { next }
v("mode") == "default" {
    def[++n] = sprintf("| %d | %d | %d | %.0f / %.0f µs | %.0f / %.0f µs | %s | %s | %s | %d / %d | %d / %d | %.1f / %.1f ms |",
        v("rate"), v("achieved_rate"), v("passes"), v("bare_p50_us"), v("bare_p99_us"), v("plugin_p50_us"), v("plugin_p99_us"),
        spread("ratio_p50"), spread("ratio_p99"), spread("ratio_p99_not_dumped"),
        v("bare_lost"), v("plugin_lost"), v("bare_unseen"), v("plugin_unseen"), v("delete_ms"), v("delete_max_ms"))
    r = v("rate")
    d50[r] = spread("ratio_p50"); d99[r] = spread("ratio_p99"); dnd[r] = spread("ratio_p99_not_dumped"); dex[r] = v("dumped_extra_us")
    rate[n] = r
}
v("mode") == "discarded" {
    r = v("rate")
    x50[r] = spread("ratio_p50"); x99[r] = spread("ratio_p99"); xnd[r] = spread("ratio_p99_not_dumped"); xex[r] = v("dumped_extra_us")
    xlost[r] = sprintf("%d / %d", v("bare_lost"), v("plugin_lost"))
}
END {
    print "Qt's default message handler (the report dump written to a file), the plugin as it ships:"
    print ""
    print "| rate/s | sent/s | passes | bare: median / p99 | plugin: median / p99 | ratio median | ratio p99 | ratio p99, reports not dumped | lost: bare / plugin | unseen: bare / plugin | delete: median / max |"
    print "|---|---|---|---|---|---|---|---|---|---|---|"
    for (i = 1; i <= n; i++) print def[i]
    print ""
    print "The dump's cost: the same ratios with Qt's default handler and with one that discards every message (passes interleaved), and how much later than the bare reader's the host held the reports the plugin dumped (median):"
    print ""
    print "| rate/s | ratio median: default | discarded | ratio p99: default | discarded | p99 not dumped: default | discarded | dumped report later by: default / discarded | lost (discarded): bare / plugin |"
    print "|---|---|---|---|---|---|---|---|---|"
    for (i = 1; i <= n; i++) {
        r = rate[i]
        printf "| %d | %s | %s | %s | %s | %s | %s | %.0f / %.0f µs | %s |\n", r, d50[r], x50[r], d99[r], x99[r], dnd[r], xnd[r], dex[r], xex[r], xlost[r]
    }
}
