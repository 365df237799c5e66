#include "e2e/summary.h"

#include "figures.h"
#include "tracker-Oxel.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>

namespace oxel_bench {
namespace {

std::string text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string text(const char* format, ...)
{
    char buf[1024];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    return buf;
}

// ---- the figures of one pass

constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();

// Latency of report k: until the host first holds pose k or a newer one.
std::vector<double> host_latencies_us(const pass_trace& pass, const reader_trace& side, std::uint32_t& stalled)
{
    std::vector<double> us(pass.count + 1, 0.0);
    std::int64_t first_newer = never;
    stalled = 0;
    for (std::uint32_t k = pass.count + 1; k >= 1; --k)
    {
        if (side.seen[k] != 0)
            first_newer = std::min(first_newer, side.seen[k]);
        if (k > pass.count)
            continue;
        std::int64_t held = first_newer;
        if (held == never)
        {
            ++stalled;
            held = pass.end; // a lower bound
        }
        us[k] = double(held - pass.sent[k]) / 1000.0;
    }
    return us;
}

side_figures summarise(const pass_trace& pass, const reader_trace& side, std::vector<double>& us)
{
    side_figures f;
    us = host_latencies_us(pass, side, f.stalled);
    std::vector<double> all, not_dumped, read_us;
    for (std::uint32_t k = 1; k <= pass.count; ++k)
    {
        all.push_back(us[k]);
        if (!pass.plugin.dumped[k])
            not_dumped.push_back(us[k]);
        if (side.read_at[k] == 0)
            ++f.lost;
        else
            read_us.push_back(double(side.read_at[k] - pass.sent[k]) / 1000.0);
        f.unseen += side.seen[k] == 0;
    }
    f.p50 = percentile(all, 0.50);
    f.p99 = percentile(all, 0.99);
    f.max = percentile(all, 1.0);
    f.p99_not_dumped = percentile(not_dumped, 0.99);
    f.read_p50 = percentile(read_us, 0.50);
    f.read_p99 = percentile(read_us, 0.99);
    return f;
}

} // namespace

pass_result figures_of(const pass_trace& pass)
{
    pass_result r;
    r.transport = pass.transport;
    r.rate = pass.rate;
    r.achieved = pass.achieved;
    r.mode = pass.mode;
    r.plugin_first = pass.plugin_first;
    r.swapped = pass.swapped;
    r.count = pass.count;
    r.delete_ms = pass.delete_ms;
    r.dumps_written = pass.dumps_written;
    r.dumps_predicted = pass.plugin.nonempty / tracker_oxel::dump_every_reads;
    std::vector<double> bare_us, plugin_us;
    r.bare = summarise(pass, pass.bare, bare_us);
    r.plugin = summarise(pass, pass.plugin, plugin_us);
    std::uint32_t both = 0, plugin_earlier = 0;
    for (std::uint32_t k = 1; k <= pass.count; ++k)
    {
        if (pass.plugin.dumped[k])
        {
            ++r.dumped;
            r.dumped_extra_us.push_back(plugin_us[k] - bare_us[k]);
        }
        if (pass.plugin.read_at[k] && pass.bare.read_at[k])
        {
            ++both;
            plugin_earlier += pass.plugin.read_at[k] < pass.bare.read_at[k];
        }
    }
    r.plugin_read_first_pct = both ? 100.0 * plugin_earlier / both : 0.0;
    return r;
}

namespace {

// ---- the passes of one transport, rate and handler: a row

struct row
{
    std::string transport;
    double rate = 0;
    log_mode mode = log_mode::qt_default;
    std::vector<const pass_result*> passes;

    int count() const { return int(passes.size()); }
    std::vector<double> each(const std::function<double(const pass_result&)>& of) const
    {
        std::vector<double> v;
        for (const pass_result* p : passes)
            v.push_back(of(*p));
        return v;
    }
    double median_of(const std::function<double(const pass_result&)>& of) const { return median(each(of)); }
    double total_of(const std::function<double(const pass_result&)>& of) const
    {
        double total = 0;
        for (const pass_result* p : passes)
            total += of(*p);
        return total;
    }
    std::uint64_t sum_of(const std::function<double(const pass_result&)>& of) const { return std::uint64_t(total_of(of)); }
    double mean_of(const std::function<double(const pass_result&)>& of) const { return passes.empty() ? 0.0 : total_of(of) / count(); }
    // Plugin / bare, a ratio for each pair of passes.
    spread ratio(double side_figures::*figure) const
    {
        return spread_of(pair_ratios(each([&](const pass_result& p) { return p.plugin.*figure; }),
                                     each([&](const pass_result& p) { return p.bare.*figure; })));
    }
    double dumped_extra_us() const
    {
        std::vector<double> all;
        for (const pass_result* p : passes)
            all.insert(all.end(), p->dumped_extra_us.begin(), p->dumped_extra_us.end());
        return median(all);
    }
    spread delete_ms() const { return spread_of(each([](const pass_result& p) { return p.delete_ms; })); }
    bool loss_beside_none() const
    {
        return std::any_of(passes.begin(), passes.end(), [](const pass_result* p) { return p->bare.lost == 0 && p->plugin.lost > 0; });
    }
};

std::vector<row> rows_of(const std::vector<pass_result>& passes)
{
    std::vector<row> rows;
    for (const pass_result& p : passes)
    {
        auto it = std::find_if(rows.begin(), rows.end(), [&](const row& r) {
            return r.transport == p.transport && r.rate == p.rate && r.mode == p.mode;
        });
        if (it == rows.end())
            it = rows.insert(rows.end(), row{p.transport, p.rate, p.mode, {}});
        it->passes.push_back(&p);
    }
    return rows;
}

const row* find_row(const std::vector<row>& rows, const std::string& transport, double rate, log_mode mode)
{
    for (const row& r : rows)
        if (r.transport == transport && r.rate == rate && r.mode == mode)
            return &r;
    return nullptr;
}

std::vector<std::string> transports_of(const std::vector<row>& rows, const std::vector<cpu_pass>& cpu)
{
    std::vector<std::string> names;
    auto add = [&](const std::string& t) {
        if (std::find(names.begin(), names.end(), t) == names.end())
            names.push_back(t);
    };
    for (const row& r : rows)
        add(r.transport);
    for (const cpu_pass& c : cpu)
        add(c.transport);
    return names;
}

// ---- the machine's load

// The load average of the machine the guest runs on. The guest's vCPUs,
// busy under idle=poll, are in the load after its passes, not in the load
// before the benchmarks started; what is left is other programs'. Too high to judge when those and
// the guest (its vCPUs and qemu's own thread) want more cores than there
// are: then a vCPU waits for a core now and then, one reader stalls while
// the other does not, and a miss may be the machine's.
struct host_load
{
    bool known = false;
    double before[3] = {}, after[3] = {};
    int cores = 0;

    double others(int vcpus) const { return std::max(before[0], after[0] - vcpus); }
    bool too_high(int vcpus) const { return known && others(vcpus) + vcpus + 1 > cores; }
};

// The file is rewritten in place while the guest runs: a read that meets it
// half written tries again.
host_load read_host_load(const std::string& path)
{
    host_load l;
    for (int attempt = 0; attempt < 20 && !l.known && !path.empty(); ++attempt)
    {
        if (attempt)
            sleep_ms(100);
        std::ifstream in(path);
        std::string key;
        bool before = false, now = false;
        while (in >> key)
        {
            if (key == "before")
                before = bool(in >> l.before[0] >> l.before[1] >> l.before[2]);
            else if (key == "now")
                now = bool(in >> l.after[0] >> l.after[1] >> l.after[2]);
            else if (key == "cores")
                in >> l.cores;
        }
        l.known = before && now && l.cores > 0;
    }
    return l;
}

std::string load_text(const host_load& l, int vcpus, const std::string& path)
{
    if (!l.known)
        return path.empty() ? "Load: not recorded (no --host-load); the verdicts take the machine as quiet."
                            : "Load: " + path + " could not be read; the verdicts take the machine as quiet.";
    const double others = l.others(vcpus);
    return text("Load average (1, 5, 15 min) of the machine the guest runs on: %.2f %.2f %.2f before the "
                "benchmarks started, %.2f %.2f %.2f when its passes ended%s; other programs' load %.1f on %d cores: ",
                l.before[0], l.before[1], l.before[2], l.after[0], l.after[1], l.after[2],
                vcpus ? text(" (its %d busy vCPUs among them)", vcpus).c_str() : "", others, l.cores) +
           (l.too_high(vcpus)
                ? text("**too high to judge**: with the guest's %d vCPUs and qemu's own thread that wants more than the "
                       "cores there are, so a figure past its target reads \"not resolved on this machine\", not \"missed\".",
                       vcpus)
                : std::string(vcpus ? "quiet enough to judge (the guest's vCPUs and qemu's own thread had cores of their own)."
                                    : "quiet enough to judge."));
}

// ---- the summary's parts

std::string spread_text(const spread& s)
{
    return text("%.2f (%.2f–%.2f)", s.mid, s.lo, s.hi);
}

std::string cpu_pct(double pct)
{
    return pct < 0 ? std::string("n/a") : text("%.2f %%", pct);
}

void print_latency_tables(const std::vector<row>& rows, const std::string& debug_log)
{
    std::printf("Qt's default message handler (the report dump written to %s), the plugin as it ships:\n\n"
                "| transport | rate/s | sent/s | passes | bare: median / p99 | plugin: median / p99 | ratio median | ratio p99 | ratio p99, reports not dumped | lost: bare / plugin | unseen: bare / plugin | delete: median / max |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|---|\n",
                debug_log.empty() ? "stderr" : "a file");
    for (const row& r : rows)
    {
        if (r.mode != log_mode::qt_default)
            continue;
        const spread del = r.delete_ms();
        std::printf("| %s | %.0f | %.0f | %d | %.0f / %.0f µs | %.0f / %.0f µs | %s | %s | %s | %llu / %llu | %llu / %llu | %.1f / %.1f ms |\n",
                    r.transport.c_str(), r.rate, r.median_of([](const pass_result& p) { return p.achieved; }), r.count(),
                    r.median_of([](const pass_result& p) { return p.bare.p50; }), r.median_of([](const pass_result& p) { return p.bare.p99; }),
                    r.median_of([](const pass_result& p) { return p.plugin.p50; }), r.median_of([](const pass_result& p) { return p.plugin.p99; }),
                    spread_text(r.ratio(&side_figures::p50)).c_str(), spread_text(r.ratio(&side_figures::p99)).c_str(),
                    spread_text(r.ratio(&side_figures::p99_not_dumped)).c_str(),
                    (unsigned long long)r.sum_of([](const pass_result& p) { return p.bare.lost; }),
                    (unsigned long long)r.sum_of([](const pass_result& p) { return p.plugin.lost; }),
                    (unsigned long long)r.sum_of([](const pass_result& p) { return p.bare.unseen; }),
                    (unsigned long long)r.sum_of([](const pass_result& p) { return p.plugin.unseen; }), del.mid, del.hi);
    }
    std::printf("\nThe dump's cost: the same ratios with Qt's default handler and with one that discards every message "
                "(passes interleaved), and how much later than the bare reader's the host held the reports the plugin "
                "dumped (median):\n\n"
                "| transport | rate/s | ratio median: default | discarded | ratio p99: default | discarded | p99 not dumped: default | discarded | dumped report later by: default / discarded | lost (discarded): bare / plugin |\n"
                "|---|---|---|---|---|---|---|---|---|---|\n");
    for (const row& d : rows)
    {
        const row* x = d.mode == log_mode::qt_default ? find_row(rows, d.transport, d.rate, log_mode::discarded) : nullptr;
        if (!x)
            continue;
        std::printf("| %s | %.0f | %s | %s | %s | %s | %s | %s | %.0f / %.0f µs | %llu / %llu |\n", d.transport.c_str(), d.rate,
                    spread_text(d.ratio(&side_figures::p50)).c_str(), spread_text(x->ratio(&side_figures::p50)).c_str(),
                    spread_text(d.ratio(&side_figures::p99)).c_str(), spread_text(x->ratio(&side_figures::p99)).c_str(),
                    spread_text(d.ratio(&side_figures::p99_not_dumped)).c_str(),
                    spread_text(x->ratio(&side_figures::p99_not_dumped)).c_str(), d.dumped_extra_us(), x->dumped_extra_us(),
                    (unsigned long long)x->sum_of([](const pass_result& p) { return p.bare.lost; }),
                    (unsigned long long)x->sum_of([](const pass_result& p) { return p.plugin.lost; }));
    }
    std::printf("\nAt each reader's own read, before any hand-off (medians of the passes, ratios as above); \"plugin "
                "read first\": the share of the reports both read whose read returned in the plugin's reader first:\n\n"
                "| transport | handler | rate/s | read median: bare / plugin | ratio | read p99: bare / plugin | ratio | plugin read first |\n"
                "|---|---|---|---|---|---|---|---|\n");
    for (const row& r : rows)
        std::printf("| %s | %s | %.0f | %.0f / %.0f µs | %s | %.0f / %.0f µs | %s | %.0f %% |\n", r.transport.c_str(),
                    mode_name(r.mode), r.rate, r.median_of([](const pass_result& p) { return p.bare.read_p50; }),
                    r.median_of([](const pass_result& p) { return p.plugin.read_p50; }),
                    spread_text(r.ratio(&side_figures::read_p50)).c_str(),
                    r.median_of([](const pass_result& p) { return p.bare.read_p99; }),
                    r.median_of([](const pass_result& p) { return p.plugin.read_p99; }),
                    spread_text(r.ratio(&side_figures::read_p99)).c_str(),
                    r.mean_of([](const pass_result& p) { return p.plugin_read_first_pct; }));
    std::printf("\n\"lost\": reports the reader never read (counted at its hid_read_timeout; %llu reports per row); "
                "\"unseen\": reports whose own pose the host never held (lost, or replaced by a newer one between two "
                "polls); \"delete\": deleting the running tracker while the device streams.\n",
                rows.empty() ? 0ULL : (unsigned long long)rows.front().sum_of([](const pass_result& p) { return p.count; }));
}

// Medians of a transport's CPU passes and the plugin / bare ratios by pairs.
struct cpu_figures
{
    int passes = 0;
    bool known = false; // every pass had the kernel's per-thread figures
    double plugin[3] = {}, bare[3] = {}, delete_ms = 0;
    spread ratio[3];
};

cpu_figures cpu_of(const std::vector<cpu_pass>& all, const std::string& transport)
{
    cpu_figures f;
    std::vector<double> plugin[3], bare[3], del;
    f.known = true;
    for (const cpu_pass& c : all)
    {
        if (c.transport != transport)
            continue;
        const double p[3] = {c.silent, c.streaming, c.unplugged}, b[3] = {c.bare_silent, c.bare_streaming, c.bare_unplugged};
        for (int i = 0; i < 3; ++i)
        {
            plugin[i].push_back(p[i]);
            bare[i].push_back(b[i]);
        }
        del.push_back(c.delete_unplugged_ms);
        f.known = f.known && c.silent >= 0 && c.bare_silent > 0 && c.unplugged >= 0 && c.bare_unplugged > 0;
        ++f.passes;
    }
    for (int i = 0; i < 3; ++i)
    {
        f.plugin[i] = median(plugin[i]);
        f.bare[i] = median(bare[i]);
        f.ratio[i] = spread_of(pair_ratios(plugin[i], bare[i]));
    }
    f.delete_ms = median(del);
    f.known = f.known && f.passes > 0;
    return f;
}

void print_cpu(const cpu_figures& c, const std::string& transport)
{
    std::printf("\nReader thread CPU on %s, share of one core, both readers on one device at once (%d passes, medians; "
                "ratio plugin / bare: median of the pairs, with its range): silent device %s against the bare reader's "
                "%s, ratio %s; streaming 1000/s %s against %s, ratio %s; after an unplug %s against %s, ratio %s. "
                "Deleting the tracker after the unplug took %.1f ms.\n",
                transport.c_str(), c.passes, cpu_pct(c.plugin[0]).c_str(), cpu_pct(c.bare[0]).c_str(), spread_text(c.ratio[0]).c_str(),
                cpu_pct(c.plugin[1]).c_str(), cpu_pct(c.bare[1]).c_str(), spread_text(c.ratio[1]).c_str(),
                cpu_pct(c.plugin[2]).c_str(), cpu_pct(c.bare[2]).c_str(), spread_text(c.ratio[2]).c_str(), c.delete_ms);
}

long long count_dump_lines(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    long long n = 0;
    while (std::getline(in, line))
        n += line.rfind("[Oxel HID]", 0) == 0;
    return n;
}

void print_dumps(const run_results& results, const std::string& debug_log)
{
    long long predicted = 0, written = 0;
    for (const pass_result& p : results.passes)
        if (p.dumps_written >= 0)
        {
            predicted += p.dumps_predicted;
            written += p.dumps_written;
        }
    std::printf("\nReport dumps: %lld predicted from the plugin's reads and %lld written in the discarding passes", predicted, written);
    if (!debug_log.empty())
        std::printf("; %lld predicted and %lld lines in %s in the default ones (warm-up and CPU passes included)",
                    results.default_dumps, count_dump_lines(debug_log), debug_log.c_str());
    std::printf(".\n");
}

// Google Benchmark's JSON: one object per benchmark in "benchmarks", its
// counters beside its times (ns, the unit oxel-bench-micro keeps).
using micro_figures = std::map<std::string, QJsonObject>;

micro_figures read_micro(const std::string& path, std::string& error)
{
    micro_figures m;
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly))
    {
        error = "cannot read " + path + ": " + file.errorString().toStdString();
        return m;
    }
    QJsonParseError parse_error;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parse_error);
    if (doc.isNull())
        error = path + " is not JSON: " + parse_error.errorString().toStdString();
    for (const QJsonValue& b : doc.object().value(QStringLiteral("benchmarks")).toArray())
        m[b.toObject().value(QStringLiteral("name")).toString().toStdString()] = b.toObject();
    return m;
}

double micro(const micro_figures& m, const std::string& name, const char* key)
{
    const auto it = m.find(name);
    return it == m.end() ? 0.0 : it->second.value(QLatin1String(key)).toDouble();
}

void print_micro(const micro_figures& m)
{
    const std::string uncontended = "BM_read_pose_timed/reader:0/real_time/threads:1";
    std::printf("\n| micro-benchmark (scripted hidapi, this machine) | figure |\n|---|---|\n"
                "| decode one report | %.1f ns |\n| the fake hidapi read alone | %.1f ns |\n"
                "| reader loop at full speed | %.2f M reports/s (%.0f ns a report) |\n"
                "| two clock reads (in every per-call figure) | %.0f ns |\n| read_pose, uncontended: mean | %.1f ns |\n"
                "| read_pose, uncontended: median / p99 per call | %.0f / %.0f ns |\n",
                micro(m, "BM_decode_report", "real_time"), micro(m, "BM_fake_read_alone", "real_time"),
                micro(m, "BM_reader_loop/manual_time", "reports_per_second") / 1e6,
                micro(m, "BM_reader_loop/manual_time", "ns_per_report"), micro(m, "BM_clock_pair", "p50_ns"),
                micro(m, "BM_read_pose_uncontended", "real_time"), micro(m, uncontended, "p50_ns"), micro(m, uncontended, "p99_ns"));
    for (int pollers : {1, 4, 8})
    {
        const std::string name = "BM_read_pose_timed/reader:1/real_time/threads:" + std::to_string(pollers);
        std::printf("| read_pose, reader storing at full speed, %d poller%s: median / p99 | %.0f / %.0f ns |\n", pollers,
                    pollers > 1 ? "s" : "", micro(m, name, "p50_ns"), micro(m, name, "p99_ns"));
    }
}

// ---- the targets

// Fewer than three pairs show too little of the scatter to call a miss.
constexpr int fewest_pairs_to_judge = 3;

// One target over the rates: each rate's verdict, with the spread where it
// is not met.
std::string by_rate(const std::vector<row>& rows, const std::string& transport, log_mode mode, double bound_of_rate(double),
                    const std::function<spread(const row&)>& figures, bool too_busy)
{
    std::map<verdict, std::string> at;
    for (const row& r : rows)
    {
        if (r.transport != transport || r.mode != mode)
            continue;
        const spread s = figures(r);
        const verdict v = verdict_of(s, bound_of_rate(r.rate), too_busy || r.count() < 2 * fewest_pairs_to_judge);
        std::string& list = at[v];
        list += (list.empty() ? "" : ", ") + text("%.0f/s", r.rate) + (v == verdict::met ? "" : ": " + spread_text(s));
    }
    std::string out;
    for (const auto& [v, list] : at)
        out += (out.empty() ? "" : "; ") + std::string(verdict_text(v)) + " at " + list;
    return out.empty() ? "not measured" : out;
}

double latency_bound(double)
{
    return 1.05;
}

// One read timeout, the most the reader may be in its read when told to
// stop, plus the handling of the one report that may have just arrived.
double delete_bound(double rate)
{
    return tracker_oxel::read_timeout_ms + 1000.0 / rate;
}

void print_targets(const std::vector<row>& rows, const run_results& results, const micro_figures& micro_m, bool too_busy)
{
    std::printf("\nTargets, reported and never asserted. Each verdict comes from the spread of the pairs (of the passes "
                "for loss and delete): met when the whole spread is within the target, missed when the whole spread "
                "is past it, \"not resolved on this machine\" when the spread crosses it, and also when the whole "
                "spread is past it but %s.\n\n",
                too_busy ? "the machine was too busy to judge" : text("it holds fewer than %d pairs", fewest_pairs_to_judge).c_str());
    for (const std::string& t : transports_of(rows, results.cpu))
    {
        const char* s = t.c_str();
        for (log_mode mode : {log_mode::qt_default, log_mode::discarded})
        {
            const char* handler = mode == log_mode::qt_default ? "" : ", Qt's debug output discarded";
            std::printf("- %s: plugin latency median within 1.05 × bare%s: %s\n", s, handler,
                        by_rate(rows, t, mode, latency_bound, [](const row& r) { return r.ratio(&side_figures::p50); }, too_busy).c_str());
            std::printf("- %s: plugin latency p99 within 1.05 × bare%s: %s\n", s, handler,
                        by_rate(rows, t, mode, latency_bound, [](const row& r) { return r.ratio(&side_figures::p99); }, too_busy).c_str());
        }
        std::string lossy;
        for (const row& r : rows)
            if (r.transport == t && r.mode == log_mode::qt_default && r.loss_beside_none())
                lossy += (lossy.empty() ? " at " : ", ") + text("%.0f/s", r.rate);
        std::printf("- %s: no loss in a pass where the bare reader loses none: %s%s\n", s,
                    lossy.empty() ? "met" : verdict_text(too_busy ? verdict::not_resolved : verdict::missed), lossy.c_str());
        const cpu_figures c = cpu_of(results.cpu, t);
        const bool few = too_busy || c.passes < 2 * fewest_pairs_to_judge;
        std::printf("- %s: reader CPU silent within 1.0 × bare: %s: %s\n", s,
                    c.known ? verdict_text(verdict_of(c.ratio[0], 1.0, few)) : "not measured", spread_text(c.ratio[0]).c_str());
        std::printf("- %s: reader CPU after an unplug within 1.5 × bare: %s: %s\n", s,
                    c.known ? verdict_text(verdict_of(c.ratio[2], 1.5, few)) : "not measured", spread_text(c.ratio[2]).c_str());
        std::printf("- %s: deleting a running tracker within 5 ms plus one report period (median, lowest–highest pass): %s\n", s,
                    by_rate(rows, t, log_mode::qt_default, delete_bound, [](const row& r) { return r.delete_ms(); }, too_busy).c_str());
    }
    if (!micro_m.empty())
    {
        const double mean = micro(micro_m, "BM_read_pose_uncontended", "real_time");
        std::printf("- read_pose under 100 ns uncontended (mean %.1f ns): %s\n", mean, verdict_text(verdict_of({mean, mean, mean}, 100, too_busy)));
    }
}

// ---- raw lines: a header naming the columns, then one line per item, each
// starting with the table's name; a column's name and figure side by side so
// that they cannot drift apart. Ratios carry six decimals, so that whoever
// reads them rounds the measured value once.

template <class T>
struct column
{
    const char* name;
    std::function<std::string(const T&)> figure;
};

template <class T>
void print_table(const char* table, const std::vector<column<T>>& columns, const std::vector<T>& items)
{
    std::string line = table;
    for (const column<T>& c : columns)
        line += std::string(",") + c.name;
    std::printf("%s\n", line.c_str());
    for (const T& item : items)
    {
        line = table;
        for (const column<T>& c : columns)
            line += "," + c.figure(item);
        std::printf("%s\n", line.c_str());
    }
}

std::function<std::string(const row&)> row_ratio(double side_figures::*figure, double spread::*part)
{
    return [=](const row& r) { return text("%.6f", r.ratio(figure).*part); };
}

std::function<std::string(const row&)> row_median(double (*of)(const pass_result&), int decimals = 2)
{
    return [=](const row& r) { return text("%.*f", decimals, r.median_of(of)); };
}

std::function<std::string(const row&)> row_sum(double (*of)(const pass_result&))
{
    return [=](const row& r) { return std::to_string(r.sum_of(of)); };
}

} // namespace

void print_summary(const run_results& results, const cpu_layout& layout, const run_context& context)
{
    const host_load load = read_host_load(context.load_file);
    const bool too_busy = load.too_high(layout.vcpus);
    const std::time_t now = std::time(nullptr);
    char when[32];
    std::strftime(when, sizeof(when), "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    const std::string guest = context.not_run.empty()
                                  ? text("guest: %d vCPUs, %s", layout.vcpus, layout.describe().c_str())
                                  : std::string("the guest did not run");
    std::printf("Machine: %s; %s; %s\n\n%s\n\n", context.machine.empty() ? "not given (--machine)" : context.machine.c_str(),
                guest.c_str(), when, load_text(load, layout.vcpus, context.load_file).c_str());

    const std::vector<row> rows = rows_of(results.passes);
    if (!context.not_run.empty())
        std::printf("End-to-end part not run: %s\n", context.not_run.c_str());
    else
    {
        print_latency_tables(rows, context.debug_log);
        for (const std::string& t : transports_of(rows, results.cpu))
            print_cpu(cpu_of(results.cpu, t), t);
        print_dumps(results, context.debug_log);
    }
    micro_figures micro_m;
    if (!context.micro_json.empty())
    {
        std::string error;
        micro_m = read_micro(context.micro_json, error);
        if (!error.empty())
            std::printf("\nMicro-benchmarks: %s\n", error.c_str());
        else
            print_micro(micro_m);
    }
    print_targets(rows, results, micro_m, too_busy);
    std::fflush(stdout);
}

void print_raw_lines(const run_results& results, const cpu_layout& layout)
{
    std::printf("\n---- raw figures: each kind's first line names its columns\n"
                "guest,vcpus,%d\nguest,layout,%s\n", layout.vcpus, layout.describe().c_str());
    using p = const pass_result&;
    print_table<row>("csv", {
        {"transport", [](const row& r) { return r.transport; }},
        {"mode", [](const row& r) { return std::string(mode_name(r.mode)); }},
        {"rate", [](const row& r) { return text("%.0f", r.rate); }},
        {"achieved_rate", row_median([](p x) { return x.achieved; }, 0)},
        {"passes", [](const row& r) { return std::to_string(r.count()); }},
        {"reports", row_sum([](p x) { return double(x.count); })},
        {"bare_p50_us", row_median([](p x) { return x.bare.p50; })},
        {"bare_p99_us", row_median([](p x) { return x.bare.p99; })},
        {"plugin_p50_us", row_median([](p x) { return x.plugin.p50; })},
        {"plugin_p99_us", row_median([](p x) { return x.plugin.p99; })},
        {"ratio_p50", row_ratio(&side_figures::p50, &spread::mid)},
        {"ratio_p50_lo", row_ratio(&side_figures::p50, &spread::lo)},
        {"ratio_p50_hi", row_ratio(&side_figures::p50, &spread::hi)},
        {"ratio_p99", row_ratio(&side_figures::p99, &spread::mid)},
        {"ratio_p99_lo", row_ratio(&side_figures::p99, &spread::lo)},
        {"ratio_p99_hi", row_ratio(&side_figures::p99, &spread::hi)},
        {"ratio_p99_not_dumped", row_ratio(&side_figures::p99_not_dumped, &spread::mid)},
        {"ratio_p99_not_dumped_lo", row_ratio(&side_figures::p99_not_dumped, &spread::lo)},
        {"ratio_p99_not_dumped_hi", row_ratio(&side_figures::p99_not_dumped, &spread::hi)},
        {"bare_lost", row_sum([](p x) { return double(x.bare.lost); })},
        {"plugin_lost", row_sum([](p x) { return double(x.plugin.lost); })},
        {"bare_unseen", row_sum([](p x) { return double(x.bare.unseen); })},
        {"plugin_unseen", row_sum([](p x) { return double(x.plugin.unseen); })},
        {"stalled", row_sum([](p x) { return double(x.bare.stalled + x.plugin.stalled); })},
        {"dumped", row_sum([](p x) { return double(x.dumped); })},
        {"dumped_extra_us", [](const row& r) { return text("%.1f", r.dumped_extra_us()); }},
        {"read_ratio_p50", row_ratio(&side_figures::read_p50, &spread::mid)},
        {"read_ratio_p99", row_ratio(&side_figures::read_p99, &spread::mid)},
        {"plugin_read_first_pct", [](const row& r) { return text("%.1f", r.mean_of([](p x) { return x.plugin_read_first_pct; })); }},
        {"delete_ms", [](const row& r) { return text("%.3f", r.delete_ms().mid); }},
        {"delete_max_ms", [](const row& r) { return text("%.3f", r.delete_ms().hi); }},
    }, rows_of(results.passes));
    auto fixed = [](int decimals, double (*of)(p)) {
        return std::function<std::string(p)>([=](p x) { return text("%.*f", decimals, of(x)); });
    };
    print_table<pass_result>("pass", {
        {"transport", [](p x) { return x.transport; }},
        {"mode", [](p x) { return std::string(mode_name(x.mode)); }},
        {"rate", fixed(0, [](p x) { return x.rate; })},
        {"achieved_rate", fixed(0, [](p x) { return x.achieved; })},
        {"plugin_first", fixed(0, [](p x) { return double(x.plugin_first); })},
        {"swapped", fixed(0, [](p x) { return double(x.swapped); })},
        {"reports", fixed(0, [](p x) { return double(x.count); })},
        {"bare_p50_us", fixed(2, [](p x) { return x.bare.p50; })},
        {"bare_p99_us", fixed(2, [](p x) { return x.bare.p99; })},
        {"bare_p99_not_dumped_us", fixed(2, [](p x) { return x.bare.p99_not_dumped; })},
        {"bare_max_us", fixed(2, [](p x) { return x.bare.max; })},
        {"plugin_p50_us", fixed(2, [](p x) { return x.plugin.p50; })},
        {"plugin_p99_us", fixed(2, [](p x) { return x.plugin.p99; })},
        {"plugin_p99_not_dumped_us", fixed(2, [](p x) { return x.plugin.p99_not_dumped; })},
        {"plugin_max_us", fixed(2, [](p x) { return x.plugin.max; })},
        {"bare_lost", fixed(0, [](p x) { return double(x.bare.lost); })},
        {"plugin_lost", fixed(0, [](p x) { return double(x.plugin.lost); })},
        {"bare_unseen", fixed(0, [](p x) { return double(x.bare.unseen); })},
        {"plugin_unseen", fixed(0, [](p x) { return double(x.plugin.unseen); })},
        {"dumped", fixed(0, [](p x) { return double(x.dumped); })},
        {"delete_ms", fixed(3, [](p x) { return x.delete_ms; })},
        {"bare_read_p50_us", fixed(2, [](p x) { return x.bare.read_p50; })},
        {"bare_read_p99_us", fixed(2, [](p x) { return x.bare.read_p99; })},
        {"plugin_read_p50_us", fixed(2, [](p x) { return x.plugin.read_p50; })},
        {"plugin_read_p99_us", fixed(2, [](p x) { return x.plugin.read_p99; })},
    }, results.passes);
    using c = const cpu_pass&;
    auto cpu = [](int decimals, double (*of)(c)) {
        return std::function<std::string(c)>([=](c x) { return text("%.*f", decimals, of(x)); });
    };
    print_table<cpu_pass>("cpupass", {
        {"transport", [](c x) { return x.transport; }},
        {"plugin_first", cpu(0, [](c x) { return double(x.plugin_first); })},
        {"swapped", cpu(0, [](c x) { return double(x.swapped); })},
        {"silent_pct", cpu(4, [](c x) { return x.silent; })},
        {"bare_silent_pct", cpu(4, [](c x) { return x.bare_silent; })},
        {"streaming_1000_pct", cpu(4, [](c x) { return x.streaming; })},
        {"bare_streaming_1000_pct", cpu(4, [](c x) { return x.bare_streaming; })},
        {"unplugged_pct", cpu(4, [](c x) { return x.unplugged; })},
        {"bare_unplugged_pct", cpu(4, [](c x) { return x.bare_unplugged; })},
        {"delete_unplugged_ms", cpu(3, [](c x) { return x.delete_unplugged_ms; })},
    }, results.cpu);
    std::fflush(stdout);
}

} // namespace oxel_bench
