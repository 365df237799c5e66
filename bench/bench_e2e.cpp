// oxel-bench-e2e: the built plugin, loaded as the host loads it, beside a
// bare hidapi reader, both reading one virtual Oxel tracker at the same
// time, on each transport asked for. It needs a kernel that makes virtual
// HID devices, so scripts/bench.sh runs it inside the QEMU guest; elsewhere
// it exits 77 and says why.
//
// Each rate gets several short passes, half of them with Qt's default
// message handler (the report dump written out) and half with a handler
// that discards everything, in the order ABBA; the figures are the medians
// of the per-pair ratios, with their range. Then both readers' CPU through
// one device's life. It prints its own summary (the tables of summary.md)
// and then the raw figures for scripts.
//
//   e2e/harness    the device, the readers, the host's poller, one pass
//   e2e/summary    the figures of the passes, the summary, the raw lines

#include "e2e/harness.h"
#include "e2e/summary.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QStringList>

#include <hidapi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

using namespace oxel_bench;

namespace {

struct options
{
    bool quick = false;
    std::vector<std::string> transports;
    std::vector<double> rates;          // reports per second
    double seconds = 1;                 // streaming time of a latency pass
    std::uint32_t min_reports = 750, max_reports = 6000;
    int pairs = 5;                      // of each handler per rate
    int cpu_ms = 2000;                  // each CPU measurement
    int cpu_passes = 6;
    QString plugin_path;
    run_context context;

    std::uint32_t reports_at(double rate) const
    {
        return std::min(max_reports, std::max(min_reports, std::uint32_t(rate * seconds)));
    }
};

std::vector<std::string> split(const QString& list)
{
    std::vector<std::string> items;
    for (const QString& item : list.split(QLatin1Char(',')))
        items.push_back(item.trimmed().toStdString());
    return items;
}

options parse_options(const QCoreApplication& app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Latency, lost reports and CPU of the Oxel tracker plugin against a bare hidapi reader, both reading\n"
        "the same virtual device (run it in the guest: scripts/bench.sh). Prints the summary, then raw figures."));
    parser.addHelpOption();
    auto option = [&](const char* name, const char* help, const char* value = nullptr) {
        QCommandLineOption o(QString::fromLatin1(name), QString::fromUtf8(help));
        if (value)
            o.setValueName(QString::fromLatin1(value));
        parser.addOption(o);
        return o;
    };
    const auto transports_opt = option("transports", "Transports of the virtual device, comma-separated, each measured in the same passes' order: uhid (straight into the HID core) and usb (a USB HID gadget on a device controller, in the guest dummy_hcd's; default: both).", "list");
    const auto rates_opt = option("rates", "Report rates to measure, comma-separated (default: 250,1000,2000,5000,10000,20000).", "list");
    const auto pairs_opt = option("pairs", "Pairs of passes per rate with each of Qt's default message handler and a discarding one; the readers swap CPUs between the two passes of a pair (default: 5).", "n");
    const auto seconds_opt = option("seconds", "Streaming time of each pass at the rate asked for (default: 1, and then at least 750 and at most 6000 reports are sent).", "s");
    const auto cpu_opt = option("cpu-seconds", "Length of each CPU measurement (default: 2).", "s");
    const auto cpu_pairs_opt = option("cpu-pairs", "Pairs of passes of the CPU measurement, the readers' CPUs swapped as above (default: 3).", "n");
    const auto quick_opt = option("quick", "A short run that only shows everything runs: 1000/s, one pair of each kind, one CPU pass, a fraction of a second each, no warm-up.");
    const auto plugin_opt = option("plugin", "The plugin to load (default: the one built beside this program).", "path");
    const auto debug_log_opt = option("debug-log", "Send stderr, where Qt's default message handler writes the plugin's report dumps, to this file; this program's own messages stay on the original stderr (default: everything on stderr).", "file");
    const auto machine_opt = option("machine", "The machine the guest runs on, for the summary's first line (scripts/bench.sh gives it).", "text");
    const auto load_opt = option("host-load", "A file holding the load average of the machine the guest runs on: lines \"before L1 L5 L15\" (before the benchmarks started), \"now L1 L5 L15\" (kept fresh while it runs) and \"cores N\"; read when the passes end, to judge whether the machine was quiet enough (scripts/bench.sh writes it).", "file");
    const auto micro_opt = option("micro", "Google Benchmark's JSON output of oxel-bench-micro, for the summary's table of micro-benchmarks.", "file");
    const auto not_run_opt = option("not-run", "Measure nothing: write the summary (machine, load, micro-benchmarks) saying that the end-to-end part did not run, and why.", "reason");
    parser.process(app);

    options o;
    const bool quick = o.quick = parser.isSet(quick_opt);
    o.transports = parser.isSet(transports_opt) ? split(parser.value(transports_opt)) : known_transports();
    for (const std::string& t : o.transports)
        if (std::find(known_transports().begin(), known_transports().end(), t) == known_transports().end())
            fail("--transports wants uhid, usb or both, not '" + t + "'");
    const QString rate_list = parser.isSet(rates_opt) ? parser.value(rates_opt)
                              : quick                 ? QStringLiteral("1000")
                                                      : QStringLiteral("250,1000,2000,5000,10000,20000");
    for (const std::string& item : split(rate_list))
    {
        bool ok = false;
        const double r = QString::fromStdString(item).toDouble(&ok);
        if (!ok || r < 1 || r > 100000)
            fail("--rates wants rates between 1 and 100000 per second, not '" + item + "'");
        o.rates.push_back(r);
    }
    auto number_of = [&](const QCommandLineOption& opt, double fallback, double low, double high, const char* what) {
        if (!parser.isSet(opt))
            return fallback;
        bool ok = false;
        const double v = parser.value(opt).toDouble(&ok);
        if (!ok || v < low || v > high)
            fail("--" + opt.names().first().toStdString() + " wants " + what + ", not '" + parser.value(opt).toStdString() + "'");
        return v;
    };
    o.seconds = number_of(seconds_opt, quick ? 0.1 : 1.0, 0.01, 600, "seconds between 0.01 and 600");
    o.cpu_ms = int(number_of(cpu_opt, quick ? 0.1 : 2.0, 0.01, 600, "seconds between 0.01 and 600") * 1000);
    const double pairs_d = number_of(pairs_opt, quick ? 1 : 5, 1, 100, "a whole number from 1 to 100");
    const double cpu_pairs_d = number_of(cpu_pairs_opt, quick ? 1 : 3, 1, 100, "a whole number from 1 to 100");
    if (pairs_d != std::floor(pairs_d) || cpu_pairs_d != std::floor(cpu_pairs_d))
        fail("--pairs and --cpu-pairs want whole numbers");
    o.pairs = int(pairs_d);
    o.cpu_passes = quick && !parser.isSet(cpu_pairs_opt) ? 1 : 2 * int(cpu_pairs_d);
    o.min_reports = quick ? 100 : 750;
    // The guest sends far fewer than 20000 a second; a pass of 20000 reports
    // would take many seconds there.
    o.max_reports = parser.isSet(seconds_opt) ? std::numeric_limits<std::uint32_t>::max() : 6000;

    o.plugin_path = parser.isSet(plugin_opt) ? parser.value(plugin_opt) : QStringLiteral(OXEL_PLUGIN_PATH);
    run_context& c = o.context;
    c.debug_log = parser.value(debug_log_opt).toStdString();
    c.machine = parser.value(machine_opt).toStdString();
    c.load_file = parser.value(load_opt).toStdString();
    c.micro_json = parser.value(micro_opt).toStdString();
    c.not_run = parser.value(not_run_opt).toStdString();
    if (parser.isSet(not_run_opt) && c.not_run.empty())
        fail("--not-run wants a reason");
    return o;
}

// A pass of each kind whose figures are dropped: in the guest every page
// of code comes in over 9p the first time it runs, and those faults would
// land on the first row.
void warm_up(const std::string& transport, run_results& results)
{
    say("warming up on %s", transport.c_str());
    results.default_dumps += run_pass({transport, 1000, 200, log_mode::qt_default, false, false}, "oxel-bench-warm-0").dumps_predicted;
    run_pass({transport, 1000, 200, log_mode::discarded, true, true}, "oxel-bench-warm-1");
}

// Pairs in the order ABBA: default, discarded, discarded, default, ... so
// that a drift in the machine's load lands on both kinds alike. The
// readers swap CPUs within each pair, and the order of the swap and of
// opening the device alternates from pair to pair.
void measure_latency(const options& opt, const std::string& transport, double rate, int& pass_index,
                     run_results& results)
{
    const std::uint32_t count = opt.reports_at(rate);
    say("%s, %g reports/s: %d passes of %u reports", transport.c_str(), rate, 4 * opt.pairs, count);
    for (int pair = 0; pair < 2 * opt.pairs; ++pair)
    {
        const log_mode mode = ((pair + 1) / 2) % 2 == 0 ? log_mode::qt_default : log_mode::discarded;
        for (int half = 0; half < 2; ++half)
        {
            const bool swapped = (pair / 2 + half) % 2 == 1;
            const bool plugin_first = (pair + half) % 2 == 1;
            results.passes.push_back(
                run_pass({transport, rate, count, mode, plugin_first, swapped}, "oxel-bench-" + std::to_string(pass_index++)));
            if (mode == log_mode::qt_default)
                results.default_dumps += results.passes.back().dumps_predicted;
        }
    }
}

void measure_cpu(const options& opt, const std::string& transport, run_results& results)
{
    say("%s: CPU of both readers, %d passes of 3 x %d ms", transport.c_str(), opt.cpu_passes, opt.cpu_ms);
    for (int i = 0; i < opt.cpu_passes; ++i)
    {
        results.cpu.push_back(run_cpu({transport, (i / 2) % 2 == 1, i % 2 == 1}, opt.cpu_ms, "oxel-bench-cpu-" + std::to_string(i)));
        results.default_dumps += results.cpu.back().dumps_predicted;
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("oxel-bench-e2e"));
    options opt = parse_options(app);
    run_results results;

    for (const std::string& t : opt.transports)
    {
        const std::string why = transport_unavailable(t);
        if (!why.empty() && opt.context.not_run.empty())
            opt.context.not_run = why + "; run this in the guest: scripts/bench.sh";
    }
    if (!opt.context.not_run.empty())
    {
        std::fprintf(stderr, "SKIP: the end-to-end part did not run: %s\n", opt.context.not_run.c_str());
        print_summary(results, opt.context);
        return 77;
    }
    if (!opt.context.debug_log.empty())
        send_debug_output_to(opt.context.debug_log);
    set_up(opt.plugin_path);

    if (!opt.quick)
        for (const std::string& t : opt.transports)
            warm_up(t, results);
    // Rate by rate, each transport in turn, so that a drift in the machine's
    // load falls on every transport alike.
    int pass_index = 0;
    for (double rate : opt.rates)
        for (const std::string& t : opt.transports)
            measure_latency(opt, t, rate, pass_index, results);
    use_log_mode(log_mode::qt_default);
    for (const std::string& t : opt.transports)
        measure_cpu(opt, t, results);
    say("done");

    results.transports = opt.transports;
    results.vcpus = vcpus();
    results.layout = threads_layout();
    print_summary(results, opt.context);
    print_raw_lines(results);
    hid_exit();
    return 0;
}
