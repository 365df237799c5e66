/*
 * Reduces samples to single figures; percentile and median reorder only their own by-value copies,
 * and spread_of takes its middle from median.
 */
#include "figures.h"

#include <algorithm>
#include <cstddef>

namespace oxel_bench {

double percentile(std::vector<double> samples, double p)
{
    if (samples.empty())
        return 0.0;
    // The cast drops the fraction: ten samples at p = 0.99 give 8.91, hence rank 8. Needs p within
    // 0..1.
    const auto k = static_cast<std::size_t>(p * double(samples.size() - 1));
    std::nth_element(samples.begin(), samples.begin() + std::ptrdiff_t(k), samples.end());
    return samples[k];
}

double median(std::vector<double> figures)
{
    if (figures.empty())
        return 0.0;
    std::sort(figures.begin(), figures.end());
    const std::size_t n = figures.size();
    return n % 2 ? figures[n / 2] : (figures[n / 2 - 1] + figures[n / 2]) / 2.0;
}

spread spread_of(const std::vector<double>& figures)
{
    spread s;
    if (figures.empty())
        return s;
    s.mid = median(figures);
    s.lo = *std::min_element(figures.begin(), figures.end());
    s.hi = *std::max_element(figures.begin(), figures.end());
    return s;
}

double ratio(double a, double b)
{
    // A NaN divisor fails this test too, and gives 0.
    return b > 0 ? a / b : 0.0;
}

} // namespace oxel_bench
