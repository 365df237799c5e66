// oxel-bench-e2e's command line.
#pragma once

#include <QCoreApplication>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace oxel_bench {

struct options
{
    bool quick = false;
    std::vector<double> rates;          // reports per second
    double seconds = 1;                 // streaming time of a latency pass
    std::uint32_t min_reports = 750, max_reports = 6000;
    int pairs = 5;                      // of each handler per rate
    int cpu_ms = 2000;                  // each CPU measurement
    int cpu_passes = 6;
    QString plugin_path;
    std::string debug_log;              // empty: Qt's output stays on stderr

    // Reports counted in each latency pass at this rate.
    std::uint32_t reports_at(double rate) const;
};

// Exits, saying why, on a bad option (and after --help).
options parse_options(const QCoreApplication& app);

} // namespace oxel_bench
