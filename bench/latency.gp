# The latency plot: gnuplot -c latency.gp E2E_CSV PNG TRANSPORTS TITLE
# E2E_CSV is scripts/bench.sh's e2e.csv (the "csv," rows of oxel-bench-e2e,
# header first); TRANSPORTS the transports in it, space-separated, one
# column of panels each. Columns are taken by their names in the header.
csv = ARG1
transports = ARG3
set terminal pngcairo size (600 + 400 * words(transports)),900 font "DejaVu Sans,10"
set output ARG2
set datafile separator ","
set datafile columnheaders
rows(t, mode) = sprintf("< grep -E '^(transport|%s,%s),' '%s'", t, mode, csv)
label(r, a) = sprintf("%d/s\nsent %d", r, a)
set multiplot layout 2,words(transports) columnsfirst title "Plugin beside a bare hidapi reader, both on one virtual device at once\n(".ARG4.")"
set xrange [-0.5:*]
set offsets 0, 0.5, 0, 0
set grid
set key top left font ",8"
set xlabel "reports per second asked for, and sent" offset 0,-0.8
set bmargin 5
do for [i = 1:words(transports)] {
    t = word(transports, i)
    set title t.": latency until the host holds that pose or a newer one\n(Qt's default handler; medians of the passes)"
    set ylabel "latency (µs)"
    set logscale y
    unset yrange
    plot rows(t, "default") using 0:"bare_p50_us":xticlabels(label(column("rate"), column("achieved_rate"))) with linespoints lw 2 pt 7 lc rgb "#1f77b4" title "bare, median", \
         "" using 0:"bare_p99_us" with linespoints lw 2 pt 7 dt 2 lc rgb "#1f77b4" title "bare, p99", \
         "" using 0:"plugin_p50_us" with linespoints lw 2 pt 5 lc rgb "#d62728" title "plugin, median", \
         "" using 0:"plugin_p99_us" with linespoints lw 2 pt 5 dt 2 lc rgb "#d62728" title "plugin, p99"
    unset logscale y
    set title t.": plugin / bare, median of the per-pair ratios,\nbars from the lowest to the highest pair (clipped at 3)"
    set ylabel "ratio"
    set yrange [0:3]
    plot 1.05 with lines lc rgb "#888888" dt 3 title "target 1.05", \
         rows(t, "default") using ($0-0.15):"ratio_p50":"ratio_p50_lo":"ratio_p50_hi":xticlabels(label(column("rate"), column("achieved_rate"))) with yerrorbars lw 2 pt 7 lc rgb "#d62728" title "median, default handler", \
         "" using ($0-0.05):"ratio_p99":"ratio_p99_lo":"ratio_p99_hi" with yerrorbars lw 2 pt 5 lc rgb "#ff9896" title "p99, default handler", \
         rows(t, "discarded") using ($0+0.05):"ratio_p50":"ratio_p50_lo":"ratio_p50_hi" with yerrorbars lw 2 pt 7 lc rgb "#2ca02c" title "median, output discarded", \
         "" using ($0+0.15):"ratio_p99":"ratio_p99_lo":"ratio_p99_hi" with yerrorbars lw 2 pt 5 lc rgb "#98df8a" title "p99, output discarded", \
         rows(t, "default") using ($0-0.05):"ratio_p99_not_dumped" with points pt 9 ps 1.5 lc rgb "#9467bd" title "p99 not dumped, default"
}
unset multiplot
