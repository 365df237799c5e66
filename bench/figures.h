// Figures over a benchmark's samples, shared by the micro-benchmarks and the
// end-to-end benchmark so that "p99" means the same in every table.
#pragma once

#include <string>
#include <vector>

namespace oxel_bench {

// The sample at rank floor(p * (n - 1)) in ascending order, with no
// interpolation between neighbours: always a value that was measured. 0 for
// no samples.
double percentile(std::vector<double> samples, double p);

// For a few figures (one per pass): an even count gives the mean of the
// middle two. 0 for none.
double median(std::vector<double> figures);

// A median with the lowest and highest figure beside it.
struct spread
{
    double mid = 0, lo = 0, hi = 0;
};

spread spread_of(const std::vector<double>& figures);

// a / b, or 0 where b is not a positive figure.
double ratio(double a, double b);

// Pairs of passes whose two halves ran the readers on swapped CPUs: each
// pair's ratio is the geometric mean of its two passes' ratios, which
// cancels a difference in speed between the two CPUs. An odd last pass
// stands alone. Ratios given as (plugin, bare) figures, one per pass.
std::vector<double> pair_ratios(const std::vector<double>& plugin, const std::vector<double>& bare);

// A target "at most bound" against figures that scatter: met when the whole
// spread is within it, missed when the whole spread is past it, and not
// resolved when the spread crosses it. A machine too busy to judge turns a
// miss into "not resolved": the miss may be the machine's.
enum class verdict { met, missed, not_resolved };

verdict verdict_of(const spread& s, double bound, bool too_busy);
const char* verdict_text(verdict v);

// The load average (1, 5, 15 min) of the machine a guest runs on, before
// the benchmarks started and after the guest's passes, as scripts/bench.sh
// writes it: lines "before L1 L5 L15", "now L1 L5 L15" and "cores N".
// The guest's vCPUs, busy under idle=poll, are in the load after its passes
// and not before; what is left is other programs'. Too high to judge when
// those and the guest (its vCPUs and qemu's own thread) want more cores
// than there are: then a vCPU waits for a core now and then, one reader
// stalls while the other does not, and a miss may be the machine's.
struct host_load
{
    bool known = false;
    double before[3] = {}, after[3] = {};
    int cores = 0;

    double others(int vcpus) const;
    bool too_high(int vcpus) const;
};

// Known only when all three lines are there and whole.
host_load parse_host_load(const std::string& text);

} // namespace oxel_bench
