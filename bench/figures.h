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

} // namespace oxel_bench
