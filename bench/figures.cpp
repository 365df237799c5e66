/*
 * Reduces samples to single figures, figures to a spread, and a spread to a verdict against a
 * bound. A machine's load is parsed and judged apart from that and reaches verdict_of only as the
 * caller's too_busy. The functions share no state. Empty input gives zeros or an empty list, so a
 * 0 can also mean that nothing was measured.
 */
#include "figures.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <sstream>

namespace oxel_bench {

double percentile(std::vector<double> samples, double p)
{
    if (samples.empty())
        return 0.0;
    // The cast is a floor only for p in 0..1, which the caller must keep to: ten samples at 0.99
    // give 8.91, so rank 8.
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
    return b > 0 ? a / b : 0.0;
}

std::vector<double> pair_ratios(const std::vector<double>& plugin, const std::vector<double>& bare)
{
    std::vector<double> out;
    const std::size_t n = std::min(plugin.size(), bare.size());
    for (std::size_t i = 0; i < n; i += 2)
    {
        const double a = ratio(plugin[i], bare[i]);
        // A ratio of 0 in either pass makes the whole pair 0.
        out.push_back(i + 1 == n ? a : std::sqrt(a * ratio(plugin[i + 1], bare[i + 1])));
    }
    return out;
}

verdict verdict_of(const spread& s, double bound, bool too_busy)
{
    if (s.hi <= bound)
        return verdict::met;
    // Any spread within the bound has returned by now, so a busy machine never undoes a met.
    if (s.lo > bound && !too_busy)
        return verdict::missed;
    return verdict::not_resolved;
}

const char* verdict_text(verdict v)
{
    switch (v)
    {
    case verdict::met:
        return "met";
    case verdict::missed:
        return "missed";
    case verdict::not_resolved:
        break;
    }
    return "not resolved on this machine";
}

double host_load::others(int vcpus) const
{
    return std::max(before[0], after[0] - vcpus);
}

bool host_load::too_high(int vcpus) const
{
    // Exactly full is not too high: 9 + 5 + 1 on 15 cores passes.
    return known && others(vcpus) + vcpus + 1 > cores;
}

host_load parse_host_load(const std::string& text)
{
    host_load l;
    std::istringstream in(text);
    std::string key;
    bool before = false, now = false;
    while (in >> key)
    {
        // A number that does not parse leaves the stream failed, which also ends the loop.
        if (key == "before")
            before = bool(in >> l.before[0] >> l.before[1] >> l.before[2]);
        else if (key == "now")
            now = bool(in >> l.after[0] >> l.after[1] >> l.after[2]);
        else if (key == "cores")
            in >> l.cores;
    }
    l.known = before && now && l.cores > 0;
    return l;
}

} // namespace oxel_bench
