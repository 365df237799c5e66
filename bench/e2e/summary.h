// The end-to-end benchmark's figures and what it prints: the summary for a
// reader (Markdown, summary.md as scripts/bench.sh keeps it), then the raw
// lines for scripts and the plot. Latency, in microseconds, runs from the
// device's write until the host first holds that pose or a newer one: a
// report the host never saw (lost, or replaced by a newer one between two
// polls) still counts, with the time its successor arrived.
#pragma once

#include "e2e/harness.h"

#include <cstdint>
#include <string>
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
    std::string transport;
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

// Everything one run measured, in the order it ran.
struct run_results
{
    std::vector<pass_result> passes;
    std::vector<cpu_pass> cpu;
    long long default_dumps = 0; // predicted with Qt's default handler, warm-up and CPU passes included
};

// What the summary says besides the figures.
struct run_context
{
    std::string machine;    // the machine the guest runs on, one line
    std::string load_file;  // see --host-load; empty: the load is not known
    std::string micro_json; // oxel-bench-micro's output; empty: none
    std::string debug_log;  // where Qt's default handler wrote; empty: stderr
    std::string not_run;    // why nothing was measured; empty when it was
};

void print_summary(const run_results& results, const cpu_layout& layout, const run_context& context);

// Lines starting "guest,", "csv," (a row of the summary's tables),
// "pass," (every pass) and "cpupass,", each kind after a header line that
// names its columns.
void print_raw_lines(const run_results& results, const cpu_layout& layout);

} // namespace oxel_bench
