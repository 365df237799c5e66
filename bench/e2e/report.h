// The end-to-end benchmark's output on stdout: tables and targets for a
// reader, then lines starting "guest,", "csv,", "pass,", "cpu," and
// "cpupass," for scripts (scripts/bench.sh reads the "csv," table by its
// header's column names).
#pragma once

#include "e2e/results.h"

#include <string>

namespace oxel_bench {

// debug_log: where Qt's default handler wrote, empty for stderr.
void print_report(const run_results& results, const cpu_layout& layout, const std::string& debug_log);

} // namespace oxel_bench
