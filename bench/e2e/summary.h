// What the end-to-end benchmark prints: the summary for a reader (Markdown,
// summary.md as scripts/bench.sh keeps it), then the raw lines for scripts
// and the plot.
#pragma once

#include "e2e/harness.h"

#include <cstdint>
#include <string>
#include <vector>

namespace oxel_bench {

// Everything one run measured, in the order it ran.
struct run_results
{
    std::vector<std::string> transports;
    std::vector<pass_result> passes;
    std::vector<cpu_pass> cpu;
    long long default_dumps = 0; // predicted with Qt's default handler, warm-up and CPU passes included
    int vcpus = 0;               // of the guest; 0 when nothing ran
    std::string layout;          // which thread ran where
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

void print_summary(const run_results& results, const run_context& context);

// Lines starting "guest,", "csv," (a row of the summary's tables),
// "pass," (every pass) and "cpupass,", each kind after a header line that
// names its columns.
void print_raw_lines(const run_results& results);

} // namespace oxel_bench
