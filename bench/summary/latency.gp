# The latency plot: gnuplot -c latency.gp DIR VCPUS GUEST_CPU
# DIR holds e2e-default.dat and e2e-discarded.dat (mode-rows.awk's rows of
# e2e.csv, header first) and gets latency.png; VCPUS and GUEST_CPU name the
# guest in the title. Columns are taken by their names in the header.
dir = ARG1
set terminal pngcairo size 1000,900 font "DejaVu Sans,10"
set output dir."/latency.png"
set datafile separator ","
set datafile columnheaders
default = dir."/e2e-default.dat"
discarded = dir."/e2e-discarded.dat"
set multiplot layout 2,1 title "Plugin beside a bare hidapi reader, both on one virtual device at once\n(one guest boot: ".ARG2." vCPUs, ".ARG3.", idle=poll)"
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
plot default using 0:"bare_p50_us":xticlabels(label(column("rate"), column("achieved_rate"))) with linespoints lw 2 pt 7 lc rgb "#1f77b4" title "bare, median", \
     "" using 0:"bare_p99_us" with linespoints lw 2 pt 7 dt 2 lc rgb "#1f77b4" title "bare, p99", \
     "" using 0:"plugin_p50_us" with linespoints lw 2 pt 5 lc rgb "#d62728" title "plugin, median", \
     "" using 0:"plugin_p99_us" with linespoints lw 2 pt 5 dt 2 lc rgb "#d62728" title "plugin, p99"
unset logscale y
set title "Plugin / bare: median of the per-pair ratios, bars from the lowest to the highest pair (clipped at 3)"
set ylabel "ratio"
set yrange [0:3]
plot 1.05 with lines lc rgb "#888888" dt 3 title "target 1.05", \
     default using ($0-0.15):"ratio_p50":"ratio_p50_lo":"ratio_p50_hi":xticlabels(label(column("rate"), column("achieved_rate"))) with yerrorbars lw 2 pt 7 lc rgb "#d62728" title "median, default handler", \
     "" using ($0-0.05):"ratio_p99":"ratio_p99_lo":"ratio_p99_hi" with yerrorbars lw 2 pt 5 lc rgb "#ff9896" title "p99, default handler", \
     discarded using ($0+0.05):"ratio_p50":"ratio_p50_lo":"ratio_p50_hi" with yerrorbars lw 2 pt 7 lc rgb "#2ca02c" title "median, output discarded", \
     "" using ($0+0.15):"ratio_p99":"ratio_p99_lo":"ratio_p99_hi" with yerrorbars lw 2 pt 5 lc rgb "#98df8a" title "p99, output discarded", \
     default using ($0-0.05):"ratio_p99_not_dumped" with points pt 9 ps 1.5 lc rgb "#9467bd" title "p99 not dumped, default"
unset multiplot
