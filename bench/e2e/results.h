// The end-to-end benchmark's figures: of one pass, of the passes at one
// rate (a row), and of the CPU passes. Latency, in microseconds, runs from
// the device's write until the host first holds that pose or a newer one:
// a report the host never saw (lost, or replaced by a newer one between two
// polls) still counts, with the time its successor arrived.
#pragma once

#include "e2e/harness.h"
#include "figures.h"

#include <cstdint>
#include <vector>

namespace oxel_bench {

struct side_figures
{
    double p50 = 0, p99 = 0, max = 0;
    double p99_not_dumped = 0;
    double read_p50 = 0, read_p99 = 0; // to the reader's read, not the host
    std::uint32_t lost = 0;    // never read by the reader
    std::uint32_t unseen = 0;  // that pose never in the host's hands
    std::uint32_t stalled = 0; // not even a newer pose by the end of the pass
};

struct pass_result
{
    double rate = 0, achieved = 0;
    log_mode mode = log_mode::qt_default;
    bool plugin_first = false, swapped = false;
    std::uint32_t count = 0;
    side_figures bare, plugin;
    std::uint32_t dumped = 0;            // counted reports the plugin dumped
    long long dumps_predicted = 0;       // from all its reads in the pass
    long long dumps_written = -1;        // counted by the discarding handler
    std::vector<double> dumped_extra_us; // plugin minus bare, per dumped report
    double plugin_read_first_pct = 0;    // of reports both read
    double delete_ms = 0;
};

pass_result figures_of(const pass_trace& pass);

// The passes at one rate with one kind of message handler. Ratios are
// plugin / bare, one per pair of passes, as spreads over the pairs.
struct row_summary
{
    double rate = 0;
    log_mode mode = log_mode::qt_default;
    int passes = 0, pairs = 0;
    double achieved = 0;
    double bare_p50 = 0, bare_p99 = 0, plugin_p50 = 0, plugin_p99 = 0;
    double bare_read_p50 = 0, bare_read_p99 = 0, plugin_read_p50 = 0, plugin_read_p99 = 0;
    spread r50, r99, r99_not_dumped, read_r50, read_r99;
    std::uint64_t reports = 0, bare_lost = 0, plugin_lost = 0, bare_unseen = 0, plugin_unseen = 0, stalled = 0;
    std::uint64_t dumped = 0;
    double dumped_extra_us = 0; // median over every dumped report
    double plugin_read_first_pct = 0;
    double delete_ms = 0, delete_max_ms = 0;
    bool loss_beside_none = false; // a pass where only the plugin lost reports
};

row_summary summarise_row(const std::vector<pass_result>& passes);

// Medians over the CPU passes, per cent of one core (-1: not measured), and
// the ratios plugin / bare by pairs of passes.
struct cpu_summary
{
    int passes = 0;
    double silent = 0, bare_silent = 0, streaming = 0, bare_streaming = 0, unplugged = 0, bare_unplugged = 0;
    double delete_unplugged_ms = 0;
    spread silent_ratio, streaming_ratio, unplugged_ratio;
    bool known = false; // every pass had the kernel's per-thread figures
};

cpu_summary summarise_cpu(const std::vector<cpu_pass>& passes);

// The plugin's dumps in the discarding passes: as predicted from its reads
// and as counted by the handler. They agree when the reports called
// "dumped" are the right ones.
struct dump_check
{
    long long predicted = 0, written = 0;
};

dump_check check_discarded_dumps(const std::vector<pass_result>& passes);

// Everything one run measured, in the order it ran.
struct run_results
{
    std::vector<row_summary> rows; // each rate's default handler row, then its discarding one
    std::vector<pass_result> passes;
    std::vector<cpu_pass> cpu;
    long long default_dumps = 0; // predicted with Qt's default handler, warm-up and CPU passes included
};

} // namespace oxel_bench
