/*
 * Reduces recorded passes to the figures that get reported. figures_of turns the timestamps of one
 * latency pass into latencies, losses and percentiles for each reader, and summarise_row merges
 * such passes into medians and plugin / bare ratios; summarise_cpu does the same for CPU passes.
 * Pairs are formed by position, elements 0 and 1, then 2 and 3, so the callers must keep the two
 * passes of a pair next to each other. The per-report vectors are indexed by seq, which starts at
 * 1, so slot 0 is unused.
 */
#include "e2e/results.h"

#include "tracker-Oxel.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace oxel_bench {
namespace {

// Larger than any real time, so std::min replaces it with the first one found. The traces mark
// "never" with 0, which would win each minimum.
constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();

// Latency of report k: until the host first holds pose k or a newer one.
std::vector<double> host_latencies_us(const std::vector<std::int64_t>& sent, const std::vector<std::int64_t>& seen,
                                      std::uint32_t count, std::int64_t end, std::uint32_t& stalled)
{
    std::vector<double> us(count + 1, 0.0);
    std::int64_t first_newer = never;
    stalled = 0;
    // Going backwards keeps first_newer at the earliest time any pose from k on was held. With
    // seen[1] = 500, seen[2] = 0 and seen[3] = 900, report 2 counts as held at 900 and report 1 at
    // 500. It starts at count + 1, the slot shared by later reports, since one of those also
    // supersedes report count.
    for (std::uint32_t k = count + 1; k >= 1; --k)
    {
        if (seen[k] != 0)
            first_newer = std::min(first_newer, seen[k]);
        if (k > count)
            continue;
        std::int64_t held = first_newer;
        // Neither this pose nor a newer one was ever held. The report stays in with the time to
        // the end of polling; dropping it would make a reader that stopped delivering look faster.
        if (held == never)
        {
            ++stalled;
            held = end; // a lower bound
        }
        us[k] = double(held - sent[k]) / 1000.0;
    }
    return us;
}

// Both sides are split by the plugin's dumps, the bare reader too, so that the two p99_not_dumped
// figures cover the same reports. Lost and unseen differ: a report can be read and then replaced
// before the host polls, which makes it unseen but not lost.
side_figures summarise(const std::vector<std::int64_t>& sent, const reader_trace& side,
                       const std::vector<unsigned char>& plugin_dumped, std::uint32_t count, std::int64_t end)
{
    side_figures f;
    const std::vector<double> us = host_latencies_us(sent, side.seen, count, end, f.stalled);
    std::vector<double> all, not_dumped, read_us;
    all.reserve(count);
    not_dumped.reserve(count);
    for (std::uint32_t k = 1; k <= count; ++k)
    {
        all.push_back(us[k]);
        if (!plugin_dumped[k])
            not_dumped.push_back(us[k]);
        if (side.read_at[k] == 0)
            ++f.lost;
        else
            read_us.push_back(double(side.read_at[k] - sent[k]) / 1000.0);
        if (side.seen[k] == 0)
            ++f.unseen;
    }
    f.p50 = percentile(all, 0.50);
    f.p99 = percentile(all, 0.99);
    f.max = all.empty() ? 0.0 : *std::max_element(all.begin(), all.end());
    f.p99_not_dumped = percentile(not_dumped, 0.99);
    f.read_p50 = percentile(read_us, 0.50);
    f.read_p99 = percentile(read_us, 0.99);
    return f;
}

// The two passes of a pair run the readers on swapped CPUs; the pair's
// ratio is the geometric mean of its passes' ratios, which cancels a
// difference in speed between the two vCPUs (under emulation each is a
// thread of the host's, and the host's load falls on them unevenly).
std::vector<double> pair_ratios(const std::vector<pass_result>& passes, double (*of)(const side_figures&))
{
    std::vector<double> out;
    // Ratios of 1.2 and 0.9 combine to sqrt(1.08), about 1.04. With an odd number of passes the
    // last has no partner and its own ratio stands for the pair, so 3 passes give 2 values.
    for (std::size_t i = 0; i < passes.size(); i += 2)
    {
        const double a = ratio(of(passes[i].plugin), of(passes[i].bare));
        if (i + 1 == passes.size())
        {
            out.push_back(a);
            break;
        }
        const double b = ratio(of(passes[i + 1].plugin), of(passes[i + 1].bare));
        out.push_back(std::sqrt(a * b));
    }
    return out;
}

} // namespace

pass_result figures_of(const pass_trace& pass)
{
    pass_result r;
    r.rate = pass.rate;
    r.achieved = pass.achieved;
    r.mode = pass.mode;
    r.plugin_first = pass.plugin_first;
    r.swapped = pass.swapped;
    r.count = pass.count;
    r.delete_ms = pass.delete_ms;
    r.dumps_written = pass.dumps_written;
    const std::uint32_t count = pass.count;
    const auto& sent = pass.sent;
    const auto& plugin_dumped = pass.plugin.dumped;
    // Whole division: reads left over after the last full interval cause no dump. Only reads that
    // returned a report count.
    r.dumps_predicted = pass.plugin.nonempty / tracker_oxel::dump_every_reads;
    r.bare = summarise(sent, pass.bare, plugin_dumped, count, pass.end);
    r.plugin = summarise(sent, pass.plugin, plugin_dumped, count, pass.end);

    // summarise keeps only percentiles, so the latencies are computed again to compare the two
    // readers report by report. It has already recorded the stalled counts, so the value here goes
    // unused.
    std::uint32_t stalled = 0;
    const std::vector<double> bare_us = host_latencies_us(sent, pass.bare.seen, count, pass.end, stalled);
    const std::vector<double> plugin_us = host_latencies_us(sent, pass.plugin.seen, count, pass.end, stalled);
    std::uint32_t both = 0, plugin_earlier = 0;
    for (std::uint32_t k = 1; k <= count; ++k)
    {
        if (plugin_dumped[k])
        {
            ++r.dumped;
            // Negative when the host held the plugin's pose first.
            r.dumped_extra_us.push_back(plugin_us[k] - bare_us[k]);
        }
        // Only reports that both readers read can be compared; equal times do not count as the
        // plugin being first.
        if (pass.plugin.read_at[k] && pass.bare.read_at[k])
        {
            ++both;
            plugin_earlier += pass.plugin.read_at[k] < pass.bare.read_at[k];
        }
    }
    r.plugin_read_first_pct = both ? 100.0 * plugin_earlier / both : 0.0;
    return r;
}

// Expects passes of one rate and one mode: both fields are overwritten on each turn, so the last
// pass decides them. Most figures are medians of per-pass values, while losses and counts are
// summed.
row_summary summarise_row(const std::vector<pass_result>& passes)
{
    row_summary s;
    std::vector<double> achieved, bp50, bp99, pp50, pp99, brp50, brp99, prp50, prp99, extra, del;
    double first = 0;
    for (const pass_result& p : passes)
    {
        s.rate = p.rate;
        s.mode = p.mode;
        achieved.push_back(p.achieved);
        bp50.push_back(p.bare.p50);
        bp99.push_back(p.bare.p99);
        pp50.push_back(p.plugin.p50);
        pp99.push_back(p.plugin.p99);
        brp50.push_back(p.bare.read_p50);
        brp99.push_back(p.bare.read_p99);
        prp50.push_back(p.plugin.read_p50);
        prp99.push_back(p.plugin.read_p99);
        // Pooled over all passes, so the median below is over single reports and not over passes.
        extra.insert(extra.end(), p.dumped_extra_us.begin(), p.dumped_extra_us.end());
        first += p.plugin_read_first_pct;
        del.push_back(p.delete_ms);
        s.reports += p.count;
        s.bare_lost += p.bare.lost;
        s.plugin_lost += p.plugin.lost;
        s.bare_unseen += p.bare.unseen;
        s.plugin_unseen += p.plugin.unseen;
        s.stalled += p.bare.stalled + p.plugin.stalled;
        s.dumped += p.dumped;
        if (p.bare.lost == 0 && p.plugin.lost > 0)
            s.loss_beside_none = true;
    }
    s.passes = int(passes.size());
    // Rounded up to count a last pass without a partner, as pair_ratios does.
    s.pairs = (s.passes + 1) / 2;
    s.achieved = median(achieved);
    s.bare_p50 = median(bp50);
    s.bare_p99 = median(bp99);
    s.plugin_p50 = median(pp50);
    s.plugin_p99 = median(pp99);
    s.bare_read_p50 = median(brp50);
    s.bare_read_p99 = median(brp99);
    s.plugin_read_p50 = median(prp50);
    s.plugin_read_p99 = median(prp99);
    // The ratios are formed within each pair before the median is taken, so r50.mid need not equal
    // plugin_p50 / bare_p50.
    s.r50 = spread_of(pair_ratios(passes, [](const side_figures& f) { return f.p50; }));
    s.r99 = spread_of(pair_ratios(passes, [](const side_figures& f) { return f.p99; }));
    s.r99_not_dumped = spread_of(pair_ratios(passes, [](const side_figures& f) { return f.p99_not_dumped; }));
    s.read_r50 = spread_of(pair_ratios(passes, [](const side_figures& f) { return f.read_p50; }));
    s.read_r99 = spread_of(pair_ratios(passes, [](const side_figures& f) { return f.read_p99; }));
    s.dumped_extra_us = median(extra);
    s.plugin_read_first_pct = passes.empty() ? 0.0 : first / double(passes.size());
    s.delete_ms = median(del);
    s.delete_max_ms = del.empty() ? 0.0 : *std::max_element(del.begin(), del.end());
    return s;
}

cpu_summary summarise_cpu(const std::vector<cpu_pass>& cpu)
{
    std::vector<double> c_silent, c_unplugged, c_streaming, c_bare_silent, c_bare_unplugged, c_bare_streaming,
        r_silent, r_unplugged, r_streaming, d_unplugged;
    for (const cpu_pass& c : cpu)
    {
        c_silent.push_back(c.silent);
        c_bare_silent.push_back(c.bare_silent);
        c_streaming.push_back(c.streaming);
        c_bare_streaming.push_back(c.bare_streaming);
        c_unplugged.push_back(c.unplugged);
        c_bare_unplugged.push_back(c.bare_unplugged);
        d_unplugged.push_back(c.delete_unplugged_ms);
    }
    for (std::size_t i = 0; i < cpu.size(); i += 2)
    {
        const cpu_pass& a = cpu[i];
        // A last pass without a partner is paired with itself, and sqrt(x * x) gives back its own
        // ratio.
        const cpu_pass& b = cpu[std::min(i + 1, cpu.size() - 1)];
        auto pair_ratio = [](double pa, double ba, double pb, double bb) { return std::sqrt(ratio(pa, ba) * ratio(pb, bb)); };
        r_silent.push_back(pair_ratio(a.silent, a.bare_silent, b.silent, b.bare_silent));
        r_streaming.push_back(pair_ratio(a.streaming, a.bare_streaming, b.streaming, b.bare_streaming));
        r_unplugged.push_back(pair_ratio(a.unplugged, a.bare_unplugged, b.unplugged, b.bare_unplugged));
    }
    // The bare shares are divisors and must be above zero; the plugin's may be zero. Streaming is
    // left out, so this flag says nothing about it.
    const bool cpu_known = std::all_of(cpu.begin(), cpu.end(), [](const cpu_pass& c) {
        return c.silent >= 0 && c.bare_silent > 0 && c.unplugged >= 0 && c.bare_unplugged > 0;
    });
    const spread rs = spread_of(r_silent), rst = spread_of(r_streaming), ru = spread_of(r_unplugged);
    cpu_summary s;
    s.passes = int(cpu.size());
    s.silent = median(c_silent);
    s.bare_silent = median(c_bare_silent);
    s.streaming = median(c_streaming);
    s.bare_streaming = median(c_bare_streaming);
    s.unplugged = median(c_unplugged);
    s.bare_unplugged = median(c_bare_unplugged);
    s.delete_unplugged_ms = median(d_unplugged);
    s.silent_ratio = rs;
    s.streaming_ratio = rst;
    s.unplugged_ratio = ru;
    s.known = cpu_known;
    return s;
}

dump_check check_discarded_dumps(const std::vector<pass_result>& passes)
{
    dump_check d;
    // dumps_written stays at -1 where no handler counted. Such a pass is left out of both sums,
    // since adding its prediction alone would look like missing dumps.
    for (const pass_result& p : passes)
        if (p.dumps_written >= 0)
        {
            d.predicted += p.dumps_predicted;
            d.written += p.dumps_written;
        }
    return d;
}

} // namespace oxel_bench
