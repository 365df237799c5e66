/*
 * Writes the benchmark's results to stdout twice: as text tables with verdicts on the targets for
 * a person, then as comma-separated lines for scripts. print_report sets the order and derives the
 * CPU summary once, so that both halves show the same figures. The text half formats values
 * through small helpers that round to two decimals; the script half mostly describes its tables as
 * lists of columns and hands them to print_table. The figures arrive already computed, except the
 * dump lines, which are counted in the debug file while printing.
 */
#include "e2e/report.h"

#include "tracker-Oxel.h"

#include <QString>
#include <QStringList>

#include <cstdio>
#include <functional>

namespace oxel_bench {
namespace {

// Taken from the plugin, so the limit that print_targets applies to deletion follows the plugin's
// own timeout. The "5 ms" in the line printed there is plain text and has to be kept in step by
// hand.
constexpr int read_timeout_ms = tracker_oxel::read_timeout_ms;

// Middle value, then the range: 1.034, 0.98 and 1.1 give "1.03 [0.98-1.10]". That is 16
// characters, which fits the 18-wide ratio columns of the latency table.
std::string spread_text(const spread& s)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.2f [%.2f-%.2f]", s.mid, s.lo, s.hi);
    return buf;
}

// A negative share means the kernel gave no per-thread figure (cpu_pass starts at -1), so it must
// not be shown as a percentage. Zero is a real measurement and prints as "0.00 %".
std::string cpu_text(double pct)
{
    char buf[32];
    if (pct < 0)
        return "n/a";
    std::snprintf(buf, sizeof(buf), "%.2f %%", pct);
    return buf;
}

// With fewer than four vCPUs fair() is false and the first line says so, so that figures from a
// smoke test are not taken for a comparison.
void print_layout(const cpu_layout& layout)
{
    std::printf("Guest: %d vCPUs; %s%s\n", layout.vcpus, layout.describe().c_str(),
                layout.fair() ? "" : " (not enough CPUs for a fair comparison)");
    std::printf("Each pass: the plugin and the bare reader on one virtual device at once, one host poller polling both.\n"
                "Latency from the device's write until the host holds that pose or a newer one, every report counted,\n"
                "microseconds; medians over the passes. Ratios plugin / bare: each pair's (the geometric mean of its two\n"
                "passes' ratios, the readers' CPUs swapped between them), median over the pairs [lowest-highest].\n\n");
}

// Prints one table for each handler, picking that handler's rows out of the common list and
// keeping their order. A mode without rows still gets its heading and column names.
void print_latency_tables(const std::vector<row_summary>& rows, const std::string& debug_log)
{
    for (log_mode mode : {log_mode::qt_default, log_mode::discarded})
    {
        // The string built from debug_log is a temporary that lives until the end of this whole
        // statement, so its c_str() is valid during the call. Storing that pointer for later use
        // would leave it dangling.
        std::printf("Qt's debug output: %s\n", mode == log_mode::qt_default
                                                   ? (debug_log.empty() ? "Qt's default handler, to stderr"
                                                                        : ("Qt's default handler, to " + debug_log).c_str())
                                                   : "a handler that discards every message");
        // The widths here must match those in the row format below, column by column, or headings
        // and figures stop lining up.
        std::printf("%6s %6s %3s | %7s %7s | %7s %7s | %-18s %-18s %-18s | %7s | %11s | %13s | %s\n", "rate/s", "sent/s",
                    "n", "bare50", "bare99", "plug50", "plug99", "ratio median", "ratio p99", "p99 not dumped",
                    "dump +us", "lost b/p", "unseen b/p", "delete ms");
        for (const row_summary& r : rows)
        {
            if (r.mode != mode)
                continue;
            // The two counts are joined into one text first, bare before plugin, so that "3/0" can
            // be padded as a single column.
            char lost[32], unseen[32];
            std::snprintf(lost, sizeof(lost), "%llu/%llu", (unsigned long long)r.bare_lost, (unsigned long long)r.plugin_lost);
            std::snprintf(unseen, sizeof(unseen), "%llu/%llu", (unsigned long long)r.bare_unseen, (unsigned long long)r.plugin_unseen);
            std::printf("%6.0f %6.0f %3d | %7.1f %7.1f | %7.1f %7.1f | %-18s %-18s %-18s | %7.0f | %11s | %13s | %.2f (max %.2f)\n",
                        r.rate, r.achieved, r.passes, r.bare_p50, r.bare_p99, r.plugin_p50, r.plugin_p99,
                        spread_text(r.r50).c_str(), spread_text(r.r99).c_str(), spread_text(r.r99_not_dumped).c_str(),
                        r.dumped_extra_us, lost, unseen, r.delete_ms, r.delete_max_ms);
        }
        std::printf("\n");
    }
    std::printf("n: passes (half as many pairs); lost: reports the reader never read (counted at its hid_read_timeout), of %s reports per row;\n"
                "unseen: reports whose own pose the host never held (lost, or replaced by a newer one between two polls);\n"
                "dump +us: how much later than the bare reader's the host held a report the plugin dumped (median);\n"
                "p99 not dumped: both sides over the reports the plugin did not dump; delete: the running tracker, streaming.\n",
                rows.empty() ? "0" : std::to_string(rows.front().reports).c_str());
}

// Lists both handlers' rows together, hence the mode in the first column. A report that a reader
// never read has no read time and is left out of these figures, so losses show in the latency
// table's lost column and not here.
void print_read_figures(const std::vector<row_summary>& rows)
{
    std::printf("\nAt the reader's read, before any hand-off: median and p99 in microseconds, bare / plugin, and their\n"
                "ratios as above; plugin read first: share of reports whose read returned in the plugin's reader first:\n");
    for (const row_summary& r : rows)
        std::printf("  %-9s %6.0f/s: median %.0f / %.0f, ratio %s; p99 %.0f / %.0f, ratio %s; plugin read first %.0f %%\n",
                    mode_name(r.mode), r.rate, r.bare_read_p50, r.plugin_read_p50, spread_text(r.read_r50).c_str(),
                    r.bare_read_p99, r.plugin_read_p99, spread_text(r.read_r99).c_str(), r.plugin_read_first_pct);
}

// The percentages go through cpu_text, which turns an unmeasured one into "n/a"; the ratios are
// printed as they are. Whether the silent and unplugged ratios rest on real measurements is told
// by cpu.known, which print_targets consults.
void print_cpu(const cpu_summary& cpu)
{
    std::printf("\nReader thread CPU, share of one core, both readers at once (medians of %d passes; ratio plugin / bare\n"
                "by pairs as above):\n"
                "  silent device    plugin %s, bare %s, ratio %s\n"
                "  streaming 1000/s plugin %s, bare %s, ratio %s\n"
                "  after an unplug  plugin %s, bare %s, ratio %s\n"
                "  deleting the tracker after the unplug: %.2f ms\n",
                cpu.passes, cpu_text(cpu.silent).c_str(), cpu_text(cpu.bare_silent).c_str(), spread_text(cpu.silent_ratio).c_str(),
                cpu_text(cpu.streaming).c_str(), cpu_text(cpu.bare_streaming).c_str(), spread_text(cpu.streaming_ratio).c_str(),
                cpu_text(cpu.unplugged).c_str(), cpu_text(cpu.bare_unplugged).c_str(), spread_text(cpu.unplugged_ratio).c_str(),
                cpu.delete_unplugged_ms);
}

// Compares two independent counts of dumps. In the discarding passes the handler counted them
// itself; in the default ones they can only be counted as lines of the debug file, so that part is
// printed only when there is one.
void print_dumps(const dump_check& discarded, long long default_dumps, const std::string& debug_log)
{
    std::printf("\nReport dumps: %lld predicted from the plugin's reads and %lld written in the discarding passes",
                discarded.predicted, discarded.written);
    // The file is read at this moment, so the passes that write to it must be over before the
    // report is printed. It holds the output of all of them, which is why default_dumps has to
    // include warm-up and CPU passes too.
    if (!debug_log.empty())
        std::printf("; %lld predicted and %lld lines in %s in the default ones (warm-up and CPU passes included)",
                    default_dumps, count_dump_lines(debug_log), debug_log.c_str());
    std::printf(".\n");
}

// The targets, judged here only to be reported, on the default handler's
// passes: the plugin as it ships.
void print_targets(const std::vector<row_summary>& rows, const cpu_summary& cpu)
{
    // Each list collects the rates that missed one target, and an empty list means the target was
    // met.
    QStringList slow, lossy, slow_delete, slowest_delete;
    for (const row_summary& r : rows)
    {
        if (r.mode != log_mode::qt_default)
            continue;
        const QString rate = QString::number(r.rate, 'f', 0);
        // Either ratio is enough to list the rate: a median of 1.03 with a p99 of 1.08 is a miss.
        // Exactly 1.05 still meets the target.
        if (r.r50.mid > 1.05 || r.r99.mid > 1.05)
            slow << rate;
        // Taken from the single passes, because the row's totals can hide it: if the bare reader
        // loses 3 in one pass and the plugin 2 in another, the totals favour the plugin, yet the
        // plugin lost reports where the bare reader lost none.
        if (r.loss_beside_none)
            lossy << rate;
        // 1000 / rate is the report period in milliseconds: 4 ms at 250/s, 1 ms at 1000/s. It
        // comes from the rate asked for, not the rate achieved.
        if (r.delete_ms > read_timeout_ms + 1000.0 / r.rate)
            slow_delete << rate;
        // The same limit put to the slowest pass, which can miss it while the median meets it.
        // Each entry carries its own "/s" and time, so this list is joined directly below and not
        // passed to verdict.
        if (r.delete_max_ms > read_timeout_ms + 1000.0 / r.rate)
            slowest_delete << rate + QStringLiteral("/s (") + QString::number(r.delete_max_ms, 'f', 1) + QStringLiteral(" ms)");
    }
    // The latency target once more, for the discarding handler: a rate that misses above but not
    // here points to the cost of writing the debug output. Loss and deletion are not judged for
    // these rows.
    QStringList slow_discarded;
    for (const row_summary& r : rows)
        if (r.mode == log_mode::discarded && (r.r50.mid > 1.05 || r.r99.mid > 1.05))
            slow_discarded << QString::number(r.rate, 'f', 0);
    // An empty list gives "met"; 250 and 5000 give "missed at 250, 5000 /s".
    auto verdict = [](const QStringList& missed) {
        return missed.isEmpty() ? QStringLiteral("met") : QStringLiteral("missed at ") + missed.join(QStringLiteral(", ")) + QStringLiteral(" /s");
    };
    std::printf("\nTargets (reported, not asserted; medians of the per-pair ratios):\n");
    // qPrintable points into a temporary that is gone when the statement ends, so it is used
    // inside the call here and must not be kept in a variable.
    std::printf("  plugin latency within 1.05 x bare, median and p99: %s\n", qPrintable(verdict(slow)));
    std::printf("    (with Qt's debug output discarded:               %s)\n", qPrintable(verdict(slow_discarded)));
    std::printf("  no loss in a pass where the bare reader loses none: %s\n", qPrintable(verdict(lossy)));
    const spread& rs = cpu.silent_ratio;
    const spread& ru = cpu.unplugged_ratio;
    // Without per-thread figures the ratios mean nothing, and comparing them with a limit would
    // still yield "met" or "missed"; this flag puts "not measured" in their place. The streaming
    // ratio has no target.
    const bool cpu_known = cpu.known;
    std::printf("  CPU silent within 1.0 x bare (%.2f):              %s\n", rs.mid,
                cpu_known ? (rs.mid <= 1.0 ? "met" : "missed") : "not measured (no schedstat)");
    std::printf("  CPU after unplug within 1.5 x bare (%.2f):        %s\n", ru.mid,
                cpu_known ? (ru.mid <= 1.5 ? "met" : "missed") : "not measured (no schedstat)");
    std::printf("  delete within 5 ms plus one report period:        %s (median of the passes)\n", qPrintable(verdict(slow_delete)));
    std::printf("    (the slowest pass:                               %s)\n",
                slowest_delete.isEmpty() ? "met" : qPrintable(QStringLiteral("missed at ") + slowest_delete.join(QStringLiteral(", "))));
}

// One table for scripts: a header line naming the columns, then one line
// per item, each line starting with the table's name. Ratios carry six
// decimals, so that the summary rounds the measured value once rather than
// a value already rounded here. A column's name and
// its figure are written side by side so that they cannot drift apart.
template <class T>
struct column
{
    // Not owned: the pointer must outlive the table, which the string literals used below do.
    const char* name;
    // The text goes into the line unquoted, so it must contain no comma or line break, or the
    // fields after it would shift.
    std::function<std::string(const T&)> figure;
};

// The precision is passed as an argument: 1.2345678 with 6 decimals becomes "1.234568". Text that
// would not fit the buffer is cut, not overrun.
std::string fixed(double v, int decimals)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.*f", decimals, v);
    return buf;
}

// Narrower counts widen to 64 bits, so one function serves both a pass's count and a row's total.
std::string whole(std::uint64_t v)
{
    return std::to_string(v);
}

// Header and items walk the same column list in the same order, so each line has the same number
// of fields: "cpupass,plugin_first,swapped,..." is followed by lines such as "cpupass,0,1,...".
// Without items the header is still printed.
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

void print_rows_table(const std::vector<row_summary>& rows)
{
    using r = const row_summary&;
    // The names are an interface: scripts find these columns by name, so one can be added or moved
    // freely, but renaming one breaks its reader. The latency ratios come with their lowest and
    // highest pair; the ratios at the read carry the middle value only.
    const std::vector<column<row_summary>> columns = {
        {"mode", [](r x) { return std::string(mode_name(x.mode)); }},
        {"rate", [](r x) { return fixed(x.rate, 0); }},
        {"achieved_rate", [](r x) { return fixed(x.achieved, 0); }},
        {"passes", [](r x) { return std::to_string(x.passes); }},
        {"reports", [](r x) { return whole(x.reports); }},
        {"bare_p50_us", [](r x) { return fixed(x.bare_p50, 2); }},
        {"bare_p99_us", [](r x) { return fixed(x.bare_p99, 2); }},
        {"plugin_p50_us", [](r x) { return fixed(x.plugin_p50, 2); }},
        {"plugin_p99_us", [](r x) { return fixed(x.plugin_p99, 2); }},
        {"ratio_p50", [](r x) { return fixed(x.r50.mid, 6); }},
        {"ratio_p50_lo", [](r x) { return fixed(x.r50.lo, 6); }},
        {"ratio_p50_hi", [](r x) { return fixed(x.r50.hi, 6); }},
        {"ratio_p99", [](r x) { return fixed(x.r99.mid, 6); }},
        {"ratio_p99_lo", [](r x) { return fixed(x.r99.lo, 6); }},
        {"ratio_p99_hi", [](r x) { return fixed(x.r99.hi, 6); }},
        {"ratio_p99_not_dumped", [](r x) { return fixed(x.r99_not_dumped.mid, 6); }},
        {"ratio_p99_not_dumped_lo", [](r x) { return fixed(x.r99_not_dumped.lo, 6); }},
        {"ratio_p99_not_dumped_hi", [](r x) { return fixed(x.r99_not_dumped.hi, 6); }},
        {"bare_lost", [](r x) { return whole(x.bare_lost); }},
        {"plugin_lost", [](r x) { return whole(x.plugin_lost); }},
        {"bare_unseen", [](r x) { return whole(x.bare_unseen); }},
        {"plugin_unseen", [](r x) { return whole(x.plugin_unseen); }},
        {"stalled", [](r x) { return whole(x.stalled); }},
        {"dumped", [](r x) { return whole(x.dumped); }},
        {"dumped_extra_us", [](r x) { return fixed(x.dumped_extra_us, 1); }},
        {"read_ratio_p50", [](r x) { return fixed(x.read_r50.mid, 6); }},
        {"read_ratio_p99", [](r x) { return fixed(x.read_r99.mid, 6); }},
        {"plugin_read_first_pct", [](r x) { return fixed(x.plugin_read_first_pct, 1); }},
        {"delete_ms", [](r x) { return fixed(x.delete_ms, 3); }},
        {"delete_max_ms", [](r x) { return fixed(x.delete_max_ms, 3); }},
    };
    print_table("csv", columns, rows);
}

void print_passes_table(const std::vector<pass_result>& passes)
{
    using p = const pass_result&;
    // One line per pass, with both sides' figures and no ratios, so an odd row in the summary can
    // be traced to the pass behind it. The two flags print as 0 or 1.
    const std::vector<column<pass_result>> columns = {
        {"mode", [](p x) { return std::string(mode_name(x.mode)); }},
        {"rate", [](p x) { return fixed(x.rate, 0); }},
        {"achieved_rate", [](p x) { return fixed(x.achieved, 0); }},
        {"plugin_first", [](p x) { return std::to_string(int(x.plugin_first)); }},
        {"swapped", [](p x) { return std::to_string(int(x.swapped)); }},
        {"reports", [](p x) { return whole(x.count); }},
        {"bare_p50_us", [](p x) { return fixed(x.bare.p50, 2); }},
        {"bare_p99_us", [](p x) { return fixed(x.bare.p99, 2); }},
        {"bare_p99_not_dumped_us", [](p x) { return fixed(x.bare.p99_not_dumped, 2); }},
        {"bare_max_us", [](p x) { return fixed(x.bare.max, 2); }},
        {"plugin_p50_us", [](p x) { return fixed(x.plugin.p50, 2); }},
        {"plugin_p99_us", [](p x) { return fixed(x.plugin.p99, 2); }},
        {"plugin_p99_not_dumped_us", [](p x) { return fixed(x.plugin.p99_not_dumped, 2); }},
        {"plugin_max_us", [](p x) { return fixed(x.plugin.max, 2); }},
        {"bare_lost", [](p x) { return whole(x.bare.lost); }},
        {"plugin_lost", [](p x) { return whole(x.plugin.lost); }},
        {"bare_unseen", [](p x) { return whole(x.bare.unseen); }},
        {"plugin_unseen", [](p x) { return whole(x.plugin.unseen); }},
        {"dumped", [](p x) { return whole(x.dumped); }},
        {"delete_ms", [](p x) { return fixed(x.delete_ms, 3); }},
        {"bare_read_p50_us", [](p x) { return fixed(x.bare.read_p50, 2); }},
        {"bare_read_p99_us", [](p x) { return fixed(x.bare.read_p99, 2); }},
        {"plugin_read_p50_us", [](p x) { return fixed(x.plugin.read_p50, 2); }},
        {"plugin_read_p99_us", [](p x) { return fixed(x.plugin.read_p99, 2); }},
    };
    print_table("pass", columns, passes);
}

void print_cpu_lines(const cpu_summary& cpu)
{
    // These lines have no header: the second field names the figure. A percentage has one value, a
    // ratio three in the order middle, lowest, highest, as in
    // "cpu,silent_ratio,0.980000,0.950000,1.020000". Arguments match the format by position alone,
    // so a line added to one needs its values at the same place in the other. An unmeasured
    // percentage stays negative here and does not become "n/a".
    const spread &rs = cpu.silent_ratio, &rst = cpu.streaming_ratio, &ru = cpu.unplugged_ratio;
    std::printf("cpu,silent_pct,%.4f\ncpu,bare_silent_pct,%.4f\ncpu,silent_ratio,%.6f,%.6f,%.6f\n"
                "cpu,streaming_1000_pct,%.4f\ncpu,bare_streaming_1000_pct,%.4f\ncpu,streaming_1000_ratio,%.6f,%.6f,%.6f\n"
                "cpu,unplugged_pct,%.4f\ncpu,bare_unplugged_pct,%.4f\ncpu,unplugged_ratio,%.6f,%.6f,%.6f\n"
                "cpu,delete_unplugged_ms,%.3f\ncpu,passes,%d\n",
                cpu.silent, cpu.bare_silent, rs.mid, rs.lo, rs.hi,
                cpu.streaming, cpu.bare_streaming, rst.mid, rst.lo, rst.hi,
                cpu.unplugged, cpu.bare_unplugged, ru.mid, ru.lo, ru.hi,
                cpu.delete_unplugged_ms, cpu.passes);
}

void print_cpu_passes_table(const std::vector<cpu_pass>& passes)
{
    using c = const cpu_pass&;
    // The single CPU passes behind the medians; a share the kernel could not give appears as
    // -1.0000.
    const std::vector<column<cpu_pass>> columns = {
        {"plugin_first", [](c x) { return std::to_string(int(x.plugin_first)); }},
        {"swapped", [](c x) { return std::to_string(int(x.swapped)); }},
        {"silent_pct", [](c x) { return fixed(x.silent, 4); }},
        {"bare_silent_pct", [](c x) { return fixed(x.bare_silent, 4); }},
        {"streaming_1000_pct", [](c x) { return fixed(x.streaming, 4); }},
        {"bare_streaming_1000_pct", [](c x) { return fixed(x.bare_streaming, 4); }},
        {"unplugged_pct", [](c x) { return fixed(x.unplugged, 4); }},
        {"bare_unplugged_pct", [](c x) { return fixed(x.bare_unplugged, 4); }},
        {"delete_unplugged_ms", [](c x) { return fixed(x.delete_unplugged_ms, 3); }},
    };
    print_table("cpupass", columns, passes);
}

} // namespace

void print_report(const run_results& results, const cpu_layout& layout, const std::string& debug_log)
{
    const cpu_summary cpu = summarise_cpu(results.cpu);

    // For a reader
    print_layout(layout);
    print_latency_tables(results.rows, debug_log);
    print_read_figures(results.rows);
    print_cpu(cpu);
    print_dumps(check_discarded_dumps(results.passes), results.default_dumps, debug_log);
    print_targets(results.rows, cpu);

    // For scripts
    std::printf("guest,vcpus,%d\nguest,layout,%s\n", layout.vcpus, layout.describe().c_str());
    print_rows_table(results.rows);
    print_passes_table(results.passes);
    print_cpu_lines(cpu);
    print_cpu_passes_table(results.cpu);
    // stdout is fully buffered when it goes to a file or a pipe; flushing hands the whole report
    // over now, whatever the program does next.
    std::fflush(stdout);
}

} // namespace oxel_bench
