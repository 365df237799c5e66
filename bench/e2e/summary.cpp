/*
 * Turns what one run measured into the text on stdout: a summary of tables and verdicts for a
 * reader, and raw lines for scripts. Both printers take the same run results and group the latency
 * passes into rows by transport, rate and handler, so a table and the raw lines cannot disagree on
 * a figure. CPU passes are grouped by transport alone, as they are printed. The summary also reads
 * three files of its own, the machine's load, Qt's debug log and the micro-benchmarks' JSON, and
 * the load decides whether a figure past its target may count as a miss. Nothing here measures or
 * changes the results.
 */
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
#include <iterator>
#include <map>

namespace oxel_bench {
namespace {

// Formats like printf into a string. The buffer holds 1023 characters and a terminator, and
// vsnprintf cuts off what is longer, so text of unbounded length, such as a path, is better joined
// with + as load_text does. The attribute makes the compiler check the arguments against the
// format, and it has to stand on a declaration of its own before the definition.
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

// ---- the passes of one transport, rate and handler, and their figures

struct row
{
    // These three are the row's key: rows_of() files a pass here when all of them are equal.
    std::string transport;
    double rate = 0;
    log_mode mode = log_mode::qt_default;
    // Borrowed from the vector given to rows_of(), in the order the passes ran. That vector must
    // outlive the row and must not grow meanwhile.
    std::vector<const pass_result*> passes;

    // Medians over the passes, filled in by figure(), as are all the fields below; until then they
    // are zero.
    double achieved = 0, bare_p50 = 0, bare_p99 = 0, plugin_p50 = 0, plugin_p99 = 0;
    double bare_read_p50 = 0, bare_read_p99 = 0, plugin_read_p50 = 0, plugin_read_p99 = 0;
    // A ratio is taken within each pair of passes first and summarised after, so its middle need
    // not equal the quotient of the two medians printed beside it.
    spread r50, r99, r99_not_dumped, read_r50, read_r99; // plugin / bare, by pairs
    spread delete_ms;                                     // by passes
    // Totals over the row's passes, not medians; stalled adds both readers together.
    std::uint64_t reports = 0, bare_lost = 0, plugin_lost = 0, bare_unseen = 0, plugin_unseen = 0, stalled = 0, dumped = 0;
    double dumped_extra_us = 0;       // median over every dumped report
    double plugin_read_first_pct = 0; // mean over the passes
    bool loss_beside_none = false;    // a pass where only the plugin lost reports
};

// Fills in a row's figures from its passes. The small helpers each take one figure from every pass
// in turn, so the values stay in pass order, which the pairing of the ratios rests on. It must run
// once per row, after the last pass has been added, because the share of first reads is added onto
// the field's initial zero.
void figure(row& r)
{
    // Every figure becomes a double here, counts too, so that one helper serves them all.
    auto each = [&](auto of) {
        std::vector<double> v;
        for (const pass_result* p : r.passes)
            v.push_back(double(of(*p)));
        return v;
    };
    // The counts go through double and back. They are 32-bit in each pass, which a double holds
    // exactly, so nothing is rounded before the 64-bit total.
    auto sum = [&](auto of) {
        std::uint64_t n = 0;
        for (double v : each(of))
            n += std::uint64_t(v);
        return n;
    };
    // Two member pointers pick the value: who chooses the bare reader or the plugin, f the figure
    // within that side.
    auto side = [&](side_figures pass_result::*who, auto side_figures::*f) {
        return each([=](const pass_result& p) { return (p.*who).*f; });
    };
    // Always plugin over bare, so a value above 1 means the plugin was slower.
    auto ratio = [&](double side_figures::*f) {
        return spread_of(pair_ratios(side(&pass_result::plugin, f), side(&pass_result::bare, f)));
    };
    const auto bare = &pass_result::bare, plugin = &pass_result::plugin;
    r.achieved = median(each([](const pass_result& p) { return p.achieved; }));
    r.bare_p50 = median(side(bare, &side_figures::p50));
    r.bare_p99 = median(side(bare, &side_figures::p99));
    r.plugin_p50 = median(side(plugin, &side_figures::p50));
    r.plugin_p99 = median(side(plugin, &side_figures::p99));
    r.bare_read_p50 = median(side(bare, &side_figures::read_p50));
    r.bare_read_p99 = median(side(bare, &side_figures::read_p99));
    r.plugin_read_p50 = median(side(plugin, &side_figures::read_p50));
    r.plugin_read_p99 = median(side(plugin, &side_figures::read_p99));
    r.r50 = ratio(&side_figures::p50);
    r.r99 = ratio(&side_figures::p99);
    r.r99_not_dumped = ratio(&side_figures::p99_not_dumped);
    r.read_r50 = ratio(&side_figures::read_p50);
    r.read_r99 = ratio(&side_figures::read_p99);
    r.delete_ms = spread_of(each([](const pass_result& p) { return p.delete_ms; }));
    r.reports = sum([](const pass_result& p) { return p.count; });
    r.bare_lost = sum([](const pass_result& p) { return p.bare.lost; });
    r.plugin_lost = sum([](const pass_result& p) { return p.plugin.lost; });
    r.bare_unseen = sum([](const pass_result& p) { return p.bare.unseen; });
    r.plugin_unseen = sum([](const pass_result& p) { return p.plugin.unseen; });
    r.stalled = sum([](const pass_result& p) { return p.bare.stalled + p.plugin.stalled; });
    r.dumped = sum([](const pass_result& p) { return p.dumped; });
    // The dumped reports of all passes are pooled before the median, so a pass with more dumps
    // weighs more. With 10 and 12 µs in one pass and 50 µs in another, the row shows 12 µs.
    std::vector<double> extra;
    for (const pass_result* p : r.passes)
    {
        extra.insert(extra.end(), p->dumped_extra_us.begin(), p->dumped_extra_us.end());
        // Adding each pass's share divided by the number of passes gives the mean: 40, 60, 50 and
        // 50 per cent add 10, 15, 12.5 and 12.5 and make 50.
        r.plugin_read_first_pct += p->plugin_read_first_pct / double(r.passes.size());
        // Judged pass by pass, since the totals would hide it: a pass with 0 lost by the bare
        // reader and 3 by the plugin sets the flag, and one with 1 and 3 does not, because the
        // device or the kernel may have cost both readers.
        r.loss_beside_none = r.loss_beside_none || (p->bare.lost == 0 && p->plugin.lost > 0);
    }
    r.dumped_extra_us = median(extra);
}

// Groups the passes by transport, rate and handler, with the rows in the order their first pass
// ran and the passes in theirs, even when the passes of two rows were interleaved. The rows point
// into the argument, so it must not be a temporary.
std::vector<row> rows_of(const std::vector<pass_result>& passes)
{
    std::vector<row> rows;
    for (const pass_result& p : passes)
    {
        // Comparing the rates with == is enough, as long as passes meant for one row carry the
        // identical value; a rate that had been computed in two ways could split a row in two.
        auto it = std::find_if(rows.begin(), rows.end(), [&](const row& r) {
            return r.transport == p.transport && r.rate == p.rate && r.mode == p.mode;
        });
        if (it == rows.end())
        {
            rows.emplace_back();
            // Adding a row may move the vector's storage and leaves the old iterator invalid, so
            // it is taken again from the new end.
            it = rows.end() - 1;
            it->transport = p.transport;
            it->rate = p.rate;
            it->mode = p.mode;
        }
        it->passes.push_back(&p);
    }
    // The figures wait until every pass is in its row, since medians and ratios need the complete
    // set.
    for (row& r : rows)
        figure(r);
    return rows;
}

// ---- the machine's load

// The file is rewritten in place while the guest runs: a read that meets it
// half written tries again.
host_load read_host_load(const std::string& path)
{
    host_load l;
    // With an empty path the loop never runs and the load stays as it was constructed. Otherwise
    // it tries at most 20 times with 100 ms between two tries, so a file that never becomes
    // readable delays the summary by about 1.9 s.
    for (int attempt = 0; attempt < 20 && !l.known && !path.empty(); ++attempt)
    {
        if (attempt)
            sleep_ms(100);
        std::ifstream in(path);
        l = parse_host_load(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    return l;
}

// Puts the load into a sentence, ending with whether the machine was quiet enough to judge. vcpus
// of zero selects the wording for a run without a guest, where there are no vCPUs to mention or to
// allow for.
std::string load_text(const host_load& l, int vcpus, const std::string& path)
{
    if (!l.known)
        return path.empty() ? "Load: not recorded (no --host-load); the verdicts take the machine as quiet."
                            : "Load: " + path + " could not be read; the verdicts take the machine as quiet.";
    const double others = l.others(vcpus);
    // The inner text() results are temporaries whose c_str() is handed to the outer call. They
    // live until the whole expression ends, which is long enough; storing such a pointer in a
    // variable first would leave it dangling.
    return text("Load average (1, 5, 15 min) of the machine the guest runs on: %.2f %.2f %.2f before the "
                "benchmarks started, %.2f %.2f %.2f %s; other programs' load %.1f on %d cores: ",
                l.before[0], l.before[1], l.before[2], l.after[0], l.after[1], l.after[2],
                vcpus ? text("when the guest's passes ended (its %d busy vCPUs among them)", vcpus).c_str() : "after",
                others, l.cores) +
           (l.too_high(vcpus)
                ? text("**too high to judge**: %s wanted more than the %d cores, so a figure past its target reads \"not "
                       "resolved on this machine\", not \"missed\".",
                       vcpus ? text("other programs, the guest's %d vCPUs and qemu's own thread", vcpus).c_str()
                             : "other programs",
                       l.cores)
                : std::string(vcpus ? "quiet enough to judge (the guest's vCPUs and qemu's own thread had cores of their own)."
                                    : "quiet enough to judge."));
}

// ---- the summary's parts

std::string spread_text(const spread& s)
{
    // The middle, then the lowest and highest value, for example "1.02 (0.98–1.07)".
    return text("%.2f (%.2f–%.2f)", s.mid, s.lo, s.hi);
}

// The harness marks a share it could not measure with -1, and that prints as n/a and not as a
// negative percentage.
std::string cpu_pct(double pct)
{
    return pct < 0 ? std::string("n/a") : text("%.2f %%", pct);
}

// Finds the row with the same transport and rate as the given one but with the wanted handler, or
// nullptr if no such pass ran. The pointer is into rows and lasts as long as that vector is left
// alone.
const row* find_row(const std::vector<row>& rows, const row& like, log_mode mode)
{
    for (const row& r : rows)
        if (r.transport == like.transport && r.rate == like.rate && r.mode == mode)
            return &r;
    return nullptr;
}

// Prints three tables: the default handler's latencies, the same ratios beside those of the
// discarding handler, and the times at the readers' own reads. In each, the heading, the rule
// below it and the row format are separate strings with the same number of cells, so a new column
// has to go into all three.
void print_latency_tables(const std::vector<row>& rows, const std::string& debug_log)
{
    std::printf("Qt's default message handler (the report dump written to %s), the plugin as it ships:\n\n"
                "| transport | rate/s | sent/s | passes | bare: median / p99 | plugin: median / p99 | ratio median | ratio p99 | ratio p99, reports not dumped | lost: bare / plugin | unseen: bare / plugin | delete: median / max |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|---|\n",
                debug_log.empty() ? "stderr" : "a file");
    // Only the default handler's rows go in this table, since that is how the plugin ships. The
    // casts to unsigned long long are there because std::uint64_t may be a different type of the
    // same size, which %llu does not accept.
    for (const row& r : rows)
        if (r.mode == log_mode::qt_default)
            std::printf("| %s | %.0f | %.0f | %zu | %.0f / %.0f µs | %.0f / %.0f µs | %s | %s | %s | %llu / %llu | %llu / %llu | %.1f / %.1f ms |\n",
                        r.transport.c_str(), r.rate, r.achieved, r.passes.size(), r.bare_p50, r.bare_p99, r.plugin_p50,
                        r.plugin_p99, spread_text(r.r50).c_str(), spread_text(r.r99).c_str(),
                        spread_text(r.r99_not_dumped).c_str(), (unsigned long long)r.bare_lost, (unsigned long long)r.plugin_lost,
                        (unsigned long long)r.bare_unseen, (unsigned long long)r.plugin_unseen, r.delete_ms.mid, r.delete_ms.hi);
    std::printf("\nThe dump's cost: the same ratios with Qt's default handler and with one that discards every message "
                "(passes interleaved), and how much later than the bare reader's the host held the reports the plugin "
                "dumped (median):\n\n"
                "| transport | rate/s | ratio median: default | discarded | ratio p99: default | discarded | p99 not dumped: default | discarded | dumped report later by: default / discarded | lost (discarded): bare / plugin |\n"
                "|---|---|---|---|---|---|---|---|---|---|\n");
    // A line needs both handlers' rows: d is the default one and x its discarding counterpart. A
    // rate that was run with only one of them gets no line.
    for (const row& d : rows)
        if (const row* x = d.mode == log_mode::qt_default ? find_row(rows, d, log_mode::discarded) : nullptr)
            std::printf("| %s | %.0f | %s | %s | %s | %s | %s | %s | %.0f / %.0f µs | %llu / %llu |\n", d.transport.c_str(),
                        d.rate, spread_text(d.r50).c_str(), spread_text(x->r50).c_str(), spread_text(d.r99).c_str(),
                        spread_text(x->r99).c_str(), spread_text(d.r99_not_dumped).c_str(),
                        spread_text(x->r99_not_dumped).c_str(), d.dumped_extra_us, x->dumped_extra_us,
                        (unsigned long long)x->bare_lost, (unsigned long long)x->plugin_lost);
    std::printf("\nAt each reader's own read, before any hand-off (medians of the passes, ratios as above); \"plugin "
                "read first\": the share of the reports both read whose read returned in the plugin's reader first:\n\n"
                "| transport | handler | rate/s | read median: bare / plugin | ratio | read p99: bare / plugin | ratio | plugin read first |\n"
                "|---|---|---|---|---|---|---|---|\n");
    // Both handlers' rows are listed here, which is why this table has a handler column.
    for (const row& r : rows)
        std::printf("| %s | %s | %.0f | %.0f / %.0f µs | %s | %.0f / %.0f µs | %s | %.0f %% |\n", r.transport.c_str(),
                    mode_name(r.mode), r.rate, r.bare_read_p50, r.plugin_read_p50, spread_text(r.read_r50).c_str(),
                    r.bare_read_p99, r.plugin_read_p99, spread_text(r.read_r99).c_str(), r.plugin_read_first_pct);
    std::printf("\n\"lost\": reports the reader never read (counted at its hid_read_timeout; %llu reports per row); "
                "\"unseen\": reports whose own pose the host never held (lost, or replaced by a newer one between two "
                "polls); \"delete\": deleting the running tracker while the device streams.\n",
                rows.empty() ? 0ULL : (unsigned long long)rows.front().reports);
}

// Medians of a transport's CPU passes and the plugin / bare ratios by pairs.
struct cpu_figures
{
    // Passes of the one transport asked for, not of the whole run.
    int passes = 0;
    bool known = true; // every pass had the kernel's per-thread figures
    double plugin[cpu_phases] = {}, bare[cpu_phases] = {}, delete_ms = 0;
    spread ratio[cpu_phases];
};

// Gathers one transport's CPU passes, phase by phase. Shares marked -1 are not filtered out of the
// medians or the ratios; known tells the caller whether the ratios may be judged.
cpu_figures cpu_of(const std::vector<cpu_pass>& all, const std::string& transport)
{
    cpu_figures f;
    std::vector<double> plugin[cpu_phases], bare[cpu_phases], del;
    for (const cpu_pass& c : all)
        if (c.transport == transport)
        {
            for (int i = 0; i < cpu_phases; ++i)
            {
                plugin[i].push_back(c.plugin[i]);
                bare[i].push_back(c.bare[i]);
                // The plugin may have used no measurable time at all, but the bare reader's share
                // is what the ratio divides by, so it has to be above zero. One pass that fails
                // this in any phase makes the whole transport unknown.
                f.known = f.known && c.plugin[i] >= 0 && c.bare[i] > 0;
            }
            del.push_back(c.delete_unplugged_ms);
            ++f.passes;
        }
    for (int i = 0; i < cpu_phases; ++i)
    {
        f.plugin[i] = median(plugin[i]);
        f.bare[i] = median(bare[i]);
        f.ratio[i] = spread_of(pair_ratios(plugin[i], bare[i]));
    }
    f.delete_ms = median(del);
    // Without this a transport with no CPU passes would stay known, since the loop never got the
    // chance to clear the flag.
    f.known = f.known && f.passes > 0;
    return f;
}

void print_cpu(const cpu_figures& c, const std::string& transport)
{
    std::printf("\nReader thread CPU on %s, share of one core, both readers on one device at once (%d passes, medians; "
                "ratio plugin / bare: median of the pairs, with its range):", transport.c_str(), c.passes);
    // In the order of cpu_phase, which indexes this array and the figures alike.
    const char* phase[cpu_phases] = {"silent device", "streaming 1000/s", "after an unplug"};
    for (int i = 0; i < cpu_phases; ++i)
        std::printf(" %s %s against %s%s, ratio %s;", phase[i], cpu_pct(c.plugin[i]).c_str(), i ? "" : "the bare reader's ",
                    cpu_pct(c.bare[i]).c_str(), spread_text(c.ratio[i]).c_str());
    std::printf(" deleting the tracker after the unplug took %.1f ms.\n", c.delete_ms);
}

// The virtual device's own CPU on each transport, phase by phase, and usb's
// against uhid's: pass i of one against pass i of the other (the same plan),
// each figure held to at least 0.01 % of a core, below which a 2 s window
// tells nothing, so that two idle threads compare as equal.
constexpr int device_phases = 3;
// In the order device_cpu() numbers its phases: 0 is idle, 1 silent, 2 streaming.
const char* const device_phase_names[device_phases] = {"idle, no reader", "readers open, nothing sent", "streaming 1000/s"};

// One value per CPU pass of the transport, in the order they ran. A share that was not measured
// keeps its place as -1, so that position i still means the same pass when device_ratio() sets two
// transports side by side.
std::vector<double> device_cpu(const std::vector<cpu_pass>& all, const std::string& transport, int phase)
{
    std::vector<double> out;
    for (const cpu_pass& c : all)
        if (c.transport == transport)
            out.push_back(phase == 0 ? c.device_idle : phase == 1 ? c.device_silent : c.device_streaming);
    return out;
}

spread device_ratio(const std::vector<cpu_pass>& all, int phase)
{
    const std::vector<double> usb = device_cpu(all, "usb", phase), uhid = device_cpu(all, "uhid", phase);
    std::vector<double> ratios;
    // Passes beyond the shorter list have no partner and are left out, as is a pair where either
    // side was not measured. With the floor, 0.004 against 0.002 % becomes 0.01 against 0.01, a
    // ratio of 1 and not 2, while 0.03 against 0.004 % gives 3.
    for (std::size_t i = 0; i < usb.size() && i < uhid.size(); ++i)
        if (usb[i] >= 0 && uhid[i] >= 0)
            ratios.push_back(ratio(std::max(usb[i], 0.01), std::max(uhid[i], 0.01)));
    return spread_of(ratios);
}

// The comparison between transports needs passes of both, and is left out of the table and of the
// targets otherwise.
bool both_transports(const std::vector<std::string>& transports)
{
    return std::count(transports.begin(), transports.end(), "uhid") && std::count(transports.begin(), transports.end(), "usb");
}

void print_device_cpu(const run_results& results)
{
    std::printf("\nThe virtual device's own CPU, share of one core (its event and output threads; streaming, with the "
                "thread that sends), medians of the CPU passes:\n\n| transport |");
    for (const char* name : device_phase_names)
        std::printf(" %s |", name);
    // Four cells: the transport and the three device phases. The rule is written out, so it has to
    // follow device_phases if that changes.
    std::printf("\n|---|---|---|---|\n");
    for (const std::string& t : results.transports)
    {
        std::printf("| %s |", t.c_str());
        for (int i = 0; i < device_phases; ++i)
            std::printf(" %s |", cpu_pct(median(device_cpu(results.cpu, t, i))).c_str());
        std::printf("\n");
    }
    if (both_transports(results.transports))
    {
        std::printf("| usb / uhid |");
        for (int i = 0; i < device_phases; ++i)
            std::printf(" %s |", spread_text(device_ratio(results.cpu, i)).c_str());
        std::printf("\n");
    }
}

// Counts the lines that begin with the plugin's dump prefix. Other messages in the log, and the
// prefix in the middle of a line, do not count. A file that cannot be opened gives 0.
long long count_dump_lines(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    long long n = 0;
    // rfind with position 0 can match only at the start of the line, so it does not search the
    // rest.
    while (std::getline(in, line))
        n += line.rfind("[Oxel HID]", 0) == 0;
    return n;
}

// Sets the dumps predicted from the plugin's reads against those really written, which shows
// whether the reports taken for dumped ones were the right ones. For the default handler this
// needs the log file, as what went to stderr cannot be counted afterwards.
void print_dumps(const run_results& results, const std::string& debug_log)
{
    long long predicted = 0, written = 0;
    // dumps_written stays -1 in a pass without the counting handler. Such a pass is left out of
    // both sums, or the two would cover different passes.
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

// Reads the JSON into a map by benchmark name. On failure it sets error and returns an empty map;
// error is left untouched on success, so the caller passes an empty string. If a name occurs
// twice, the later object replaces the earlier one.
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
    // A document that failed to parse has an empty object, so the loop then finds nothing and
    // needs no check of its own.
    for (const QJsonValue& b : doc.object().value(QStringLiteral("benchmarks")).toArray())
        m[b.toObject().value(QStringLiteral("name")).toString().toStdString()] = b.toObject();
    return m;
}

// One number of one benchmark, by its JSON key. A name or key that is not in the file yields 0,
// not an error, so a renamed benchmark shows up as a zero in the table.
double micro(const micro_figures& m, const std::string& name, const char* key)
{
    const auto it = m.find(name);
    return it == m.end() ? 0.0 : it->second.value(QLatin1String(key)).toDouble();
}

// The names looked up here must match the JSON letter for letter, including the suffixes Google
// Benchmark adds for arguments, real or manual time and threads.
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
    // The thread counts are part of the benchmark names, so each of these must be one the
    // micro-benchmark was run with.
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
std::string by_rate(const std::vector<row>& rows, const std::string& transport, log_mode mode,
                    double (*bound_of_rate)(double), spread row::*figures, bool too_busy)
{
    // Keyed by the verdict, so rates that share one are listed together, and the groups come out
    // in the order of the enum.
    std::map<verdict, std::string> at;
    for (const row& r : rows)
    {
        if (r.transport != transport || r.mode != mode)
            continue;
        const spread& s = r.*figures;
        // A pair is two passes, so a row needs six for the three pairs. With fewer, or on a busy
        // machine, a spread wholly past the bound reads as not resolved; one wholly within it can
        // still be met.
        const verdict v = verdict_of(s, bound_of_rate(r.rate), too_busy || r.passes.size() < 2 * fewest_pairs_to_judge);
        std::string& list = at[v];
        // Rates that met the target are listed bare and the others with their figures, for example
        // "1000/s: 1.09 (1.02–1.15)".
        list += (list.empty() ? "" : ", ") + text("%.0f/s", r.rate) + (v == verdict::met ? "" : ": " + spread_text(s));
    }
    std::string out;
    for (const auto& [v, list] : at)
        out += (out.empty() ? "" : "; ") + std::string(verdict_text(v)) + " at " + list;
    return out.empty() ? "not measured" : out;
}

// The same at every rate; the unused parameter gives it the signature by_rate() expects, which
// delete_bound() needs.
double latency_bound(double)
{
    return 1.05;
}

// One read timeout, the most the reader may be in its read when told to
// stop, plus the handling of the one report that may have just arrived.
double delete_bound(double rate)
{
    // The report's share is one period in milliseconds: 1 ms at 1000 reports a second, 4 ms at
    // 250.
    return tracker_oxel::read_timeout_ms + 1000.0 / rate;
}

// Prints one line per target and transport, then the comparison of the device on both transports
// and the micro-benchmark's target. The bounds are given twice, in the printed words and in the
// value that is judged, and the two have to be changed together.
void print_targets(const std::vector<row>& rows, const run_results& results, const micro_figures& micro_m, bool too_busy)
{
    std::printf("\nTargets, reported and never asserted. Each verdict comes from the spread of the pairs (of the passes "
                "for loss and delete): met when the whole spread is within the target, missed when the whole spread "
                "is past it, \"not resolved on this machine\" when the spread crosses it, and also when the whole "
                "spread is past it but %s.\n\n",
                too_busy ? "the machine was too busy to judge" : text("it holds fewer than %d pairs", fewest_pairs_to_judge).c_str());
    for (const std::string& t : results.transports)
    {
        const char* s = t.c_str();
        // The latency targets are judged with both handlers, to show how much of a miss is due to
        // the dump; loss and deletion below are judged with the default one only.
        for (log_mode mode : {log_mode::qt_default, log_mode::discarded})
        {
            const char* handler = mode == log_mode::qt_default ? "" : ", Qt's debug output discarded";
            std::printf("- %s: plugin latency median within 1.05 × bare%s: %s\n", s, handler,
                        by_rate(rows, t, mode, latency_bound, &row::r50, too_busy).c_str());
            std::printf("- %s: plugin latency p99 within 1.05 × bare%s: %s\n", s, handler,
                        by_rate(rows, t, mode, latency_bound, &row::r99, too_busy).c_str());
        }
        // Collects the rates with such a loss, beginning with " at ", so that it can follow the
        // verdict directly and adds nothing when empty.
        std::string lossy;
        for (const row& r : rows)
            if (r.transport == t && r.mode == log_mode::qt_default && r.loss_beside_none)
                lossy += (lossy.empty() ? " at " : ", ") + text("%.0f/s", r.rate);
        // Loss is a yes or no without a spread, so the verdict is chosen here: met without any,
        // otherwise missed, or not resolved when the machine was too busy to blame the plugin.
        std::printf("- %s: no loss in a pass where the bare reader loses none: %s%s\n", s,
                    lossy.empty() ? "met" : verdict_text(too_busy ? verdict::not_resolved : verdict::missed), lossy.c_str());
        const cpu_figures c = cpu_of(results.cpu, t);
        // The CPU passes pair up like the latency passes, hence the same minimum of six.
        const bool few = too_busy || c.passes < 2 * fewest_pairs_to_judge;
        std::printf("- %s: reader CPU silent within 1.0 × bare: %s: %s\n", s,
                    c.known ? verdict_text(verdict_of(c.ratio[silent], 1.0, few)) : "not measured", spread_text(c.ratio[silent]).c_str());
        std::printf("- %s: reader CPU after an unplug within 1.5 × bare: %s: %s\n", s,
                    c.known ? verdict_text(verdict_of(c.ratio[unplugged], 1.5, few)) : "not measured", spread_text(c.ratio[unplugged]).c_str());
        std::printf("- %s: deleting a running tracker within 5 ms plus one report period (median, lowest–highest pass): %s\n", s,
                    by_rate(rows, t, log_mode::qt_default, delete_bound, &row::delete_ms, too_busy).c_str());
    }
    if (both_transports(results.transports))
        for (int i = 0; i < device_phases; ++i)
        {
            const spread r = device_ratio(results.cpu, i);
            const bool few = too_busy || int(device_cpu(results.cpu, "usb", i).size()) < 2 * fewest_pairs_to_judge;
            std::printf("- virtual device CPU on usb within 1.5 × uhid, %s: %s: %s\n", device_phase_names[i],
                        verdict_text(verdict_of(r, 1.5, few)), spread_text(r).c_str());
        }
    // The map is empty when no JSON was given or it could not be read, and then there is no figure
    // to judge.
    if (!micro_m.empty())
    {
        const double mean = micro(micro_m, "BM_read_pose_uncontended", "real_time");
        // A single mean stands for lowest, middle and highest. Such a spread has no width and
        // cannot cross the bound, so only a busy machine can leave it unresolved.
        std::printf("- read_pose under 100 ns uncontended (mean %.1f ns): %s\n", mean, verdict_text(verdict_of({mean, mean, mean}, 100, too_busy)));
    }
}

// ---- raw lines: a header naming the columns, then one line per item, each
// starting with the table's name. Each figure is written beside its
// column's name, so that the two cannot drift apart. Ratios carry six
// decimals, so that whoever reads them rounds the measured value once.

using fields = std::vector<std::pair<const char*, std::string>>;

// Prints a heading and one line per item from the same function, which returns name and value side
// by side. It has to return the same names in the same order for every item. Values are joined as
// they are, without quoting, so a comma inside one would shift the columns after it.
template <class T, class F>
void print_table(const char* table, const std::vector<T>& items, F fields_of)
{
    std::string line = table;
    // The names come from a default-constructed item whose values are ignored. The heading is
    // therefore printed even without items, and fields_of must cope with an empty T.
    for (const auto& f : fields_of(T{}))
        line += std::string(",") + f.first;
    std::printf("%s\n", line.c_str());
    for (const T& item : items)
    {
        line = table;
        for (const auto& f : fields_of(item))
            line += "," + f.second;
        std::printf("%s\n", line.c_str());
    }
}

// Fixed notation with the given number of decimals: 1.5 with the default becomes "1.50".
std::string fixed(double v, int decimals = 2)
{
    return text("%.*f", decimals, v);
}

} // namespace

// Prints the summary for a reader. The load is read first because the verdicts at the end depend
// on it. If the guest did not run, its tables give way to the reason, while the micro-benchmarks
// and the targets are still printed.
void print_summary(const run_results& results, const run_context& context)
{
    const host_load load = read_host_load(context.load_file);
    const bool too_busy = load.too_high(results.vcpus);
    const std::time_t now = std::time(nullptr);
    char when[32];
    std::strftime(when, sizeof(when), "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
    // A non-empty not_run holds the reason the end-to-end part was skipped, and there is then no
    // vCPU count or layout to show.
    const std::string guest = context.not_run.empty()
                                  ? text("guest: %d vCPUs, %s", results.vcpus, results.layout.c_str())
                                  : std::string("the guest did not run");
    std::printf("Machine: %s; %s; %s\n\n%s\n\n", context.machine.empty() ? "not given (--machine)" : context.machine.c_str(),
                guest.c_str(), when, load_text(load, results.vcpus, context.load_file).c_str());

    // These rows point into results.passes, which the caller keeps alive throughout.
    const std::vector<row> rows = rows_of(results.passes);
    if (!context.not_run.empty())
        std::printf("End-to-end part not run: %s\n", context.not_run.c_str());
    else
    {
        print_latency_tables(rows, context.debug_log);
        for (const std::string& t : results.transports)
            print_cpu(cpu_of(results.cpu, t), t);
        print_device_cpu(results);
        print_dumps(results, context.debug_log);
    }
    // Stays empty without a JSON file or after a failed read, which print_targets() takes as
    // nothing to judge.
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
    // Output to a pipe or file is buffered, so this hands the summary on before the program does
    // anything else.
    std::fflush(stdout);
}

// Prints the lines for scripts: the guest's two, then the rows, the latency passes and the CPU
// passes. The rows are worked out again from the passes, so this does not need print_summary() to
// have run.
void print_raw_lines(const run_results& results)
{
    std::printf("\n---- raw figures: each kind's first line names its columns\n"
                "guest,vcpus,%d\nguest,layout,%s\n", results.vcpus, results.layout.c_str());
    // The temporary vector of rows lives until print_table() returns. The column names are what
    // the script looks up, so a column may move but not be renamed without changing the script
    // too.
    print_table("csv", rows_of(results.passes), [](const row& r) {
        return fields{{"transport", r.transport}, {"mode", mode_name(r.mode)}, {"rate", fixed(r.rate, 0)},
                      {"achieved_rate", fixed(r.achieved, 0)}, {"passes", std::to_string(r.passes.size())},
                      {"reports", std::to_string(r.reports)}, {"bare_p50_us", fixed(r.bare_p50)},
                      {"bare_p99_us", fixed(r.bare_p99)}, {"plugin_p50_us", fixed(r.plugin_p50)},
                      {"plugin_p99_us", fixed(r.plugin_p99)}, {"ratio_p50", fixed(r.r50.mid, 6)},
                      {"ratio_p50_lo", fixed(r.r50.lo, 6)}, {"ratio_p50_hi", fixed(r.r50.hi, 6)},
                      {"ratio_p99", fixed(r.r99.mid, 6)}, {"ratio_p99_lo", fixed(r.r99.lo, 6)},
                      {"ratio_p99_hi", fixed(r.r99.hi, 6)}, {"ratio_p99_not_dumped", fixed(r.r99_not_dumped.mid, 6)},
                      {"ratio_p99_not_dumped_lo", fixed(r.r99_not_dumped.lo, 6)},
                      {"ratio_p99_not_dumped_hi", fixed(r.r99_not_dumped.hi, 6)}, {"bare_lost", std::to_string(r.bare_lost)},
                      {"plugin_lost", std::to_string(r.plugin_lost)}, {"bare_unseen", std::to_string(r.bare_unseen)},
                      {"plugin_unseen", std::to_string(r.plugin_unseen)}, {"stalled", std::to_string(r.stalled)},
                      {"dumped", std::to_string(r.dumped)}, {"dumped_extra_us", fixed(r.dumped_extra_us, 1)},
                      {"read_ratio_p50", fixed(r.read_r50.mid, 6)}, {"read_ratio_p99", fixed(r.read_r99.mid, 6)},
                      {"plugin_read_first_pct", fixed(r.plugin_read_first_pct, 1)},
                      {"delete_ms", fixed(r.delete_ms.mid, 3)}, {"delete_max_ms", fixed(r.delete_ms.hi, 3)}};
    });
    // One line per pass, unsummarised, in the order they ran. The two flags print as 0 or 1.
    print_table("pass", results.passes, [](const pass_result& x) {
        return fields{{"transport", x.transport}, {"mode", mode_name(x.mode)}, {"rate", fixed(x.rate, 0)},
                      {"achieved_rate", fixed(x.achieved, 0)}, {"plugin_first", std::to_string(x.plugin_first)},
                      {"swapped", std::to_string(x.swapped)}, {"reports", std::to_string(x.count)},
                      {"bare_p50_us", fixed(x.bare.p50)}, {"bare_p99_us", fixed(x.bare.p99)},
                      {"bare_p99_not_dumped_us", fixed(x.bare.p99_not_dumped)}, {"bare_max_us", fixed(x.bare.max)},
                      {"plugin_p50_us", fixed(x.plugin.p50)}, {"plugin_p99_us", fixed(x.plugin.p99)},
                      {"plugin_p99_not_dumped_us", fixed(x.plugin.p99_not_dumped)}, {"plugin_max_us", fixed(x.plugin.max)},
                      {"bare_lost", std::to_string(x.bare.lost)}, {"plugin_lost", std::to_string(x.plugin.lost)},
                      {"bare_unseen", std::to_string(x.bare.unseen)}, {"plugin_unseen", std::to_string(x.plugin.unseen)},
                      {"dumped", std::to_string(x.dumped)}, {"delete_ms", fixed(x.delete_ms, 3)},
                      {"bare_read_p50_us", fixed(x.bare.read_p50)}, {"bare_read_p99_us", fixed(x.bare.read_p99)},
                      {"plugin_read_p50_us", fixed(x.plugin.read_p50)}, {"plugin_read_p99_us", fixed(x.plugin.read_p99)}};
    });
    // Shares carry four decimals because an idle thread uses only hundredths of a per cent or
    // less. One that was not measured stays visible as -1.0000.
    print_table("cpupass", results.cpu, [](const cpu_pass& x) {
        fields f{{"transport", x.transport}, {"plugin_first", std::to_string(x.plugin_first)},
                 {"swapped", std::to_string(x.swapped)}};
        // Both arrays of names follow the order of cpu_phase, as the loop uses one index for the
        // names and the figures.
        const char* plugin[cpu_phases] = {"silent_pct", "streaming_1000_pct", "unplugged_pct"};
        const char* bare[cpu_phases] = {"bare_silent_pct", "bare_streaming_1000_pct", "bare_unplugged_pct"};
        for (int i = 0; i < cpu_phases; ++i)
            f.insert(f.end(), {{plugin[i], fixed(x.plugin[i], 4)}, {bare[i], fixed(x.bare[i], 4)}});
        f.insert(f.end(), {{"device_idle_pct", fixed(x.device_idle, 4)}, {"device_silent_pct", fixed(x.device_silent, 4)},
                           {"device_streaming_1000_pct", fixed(x.device_streaming, 4)}});
        f.push_back({"delete_unplugged_ms", fixed(x.delete_unplugged_ms, 3)});
        return f;
    });
    std::fflush(stdout);
}

} // namespace oxel_bench
