// Figures over a benchmark's samples, shared by the micro-benchmarks and the
// end-to-end benchmark so that "p99" means the same in every table.
#pragma once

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

} // namespace oxel_bench
