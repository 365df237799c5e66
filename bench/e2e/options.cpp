/*
 * Turns the command line into an options value that tells the benchmark what to run. parse_options
 * declares the options, lets Qt's parser deal with --help and unknown options, then fills the
 * fields in turn, with fallbacks that depend on --quick. A value it turns down goes to fail(),
 * which does not return. reports_at is used afterwards: it turns a rate and the streaming time
 * into a report count, within the bounds parse_options set.
 */
#include "e2e/options.h"

#include "e2e/harness.h"

#include <QCommandLineParser>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <limits>

namespace oxel_bench {

// The product is cut to a whole number, raised to min_reports, then lowered to max_reports. With
// the defaults, 250/s for 1 s gives 250 and becomes 750, 1000/s stays 1000, and 20000/s becomes
// 6000. The largest product the option ranges allow, 100000 * 600, still fits 32 bits.
std::uint32_t options::reports_at(double rate) const
{
    return std::min(max_reports, std::max(min_reports, std::uint32_t(rate * seconds)));
}

options parse_options(const QCoreApplication& app)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Latency, lost reports and CPU of the Oxel tracker plugin against a bare hidapi reader, both\n"
        "reading the same virtual device made through /dev/uhid (run it in the guest: scripts/bench.sh)."));
    parser.addHelpOption();
    const QCommandLineOption rates_opt(QStringLiteral("rates"), QStringLiteral("Report rates to measure, comma-separated (default: 250,1000,2000,5000,10000,20000)."), QStringLiteral("list"));
    const QCommandLineOption pairs_opt(QStringLiteral("pairs"), QStringLiteral("Pairs of passes per rate with each of Qt's default message handler and a discarding one; the readers swap CPUs between the two passes of a pair (default: 5)."), QStringLiteral("n"));
    const QCommandLineOption seconds_opt(QStringLiteral("seconds"), QStringLiteral("Streaming time of each pass at the rate asked for (default: 1, and then at least 750 and at most 6000 reports are sent)."), QStringLiteral("s"));
    const QCommandLineOption cpu_opt(QStringLiteral("cpu-seconds"), QStringLiteral("Length of each CPU measurement (default: 2)."), QStringLiteral("s"));
    const QCommandLineOption cpu_pairs_opt(QStringLiteral("cpu-pairs"), QStringLiteral("Pairs of passes of the CPU measurement, the readers' CPUs swapped as above (default: 3)."), QStringLiteral("n"));
    const QCommandLineOption quick_opt(QStringLiteral("quick"), QStringLiteral("A short run that only shows everything runs: 1000/s, one pair of each kind, one CPU pass, a fraction of a second each, no warm-up."));
    const QCommandLineOption plugin_opt(QStringLiteral("plugin"), QStringLiteral("The plugin to load (default: the one built beside this program)."), QStringLiteral("path"));
    const QCommandLineOption debug_log_opt(QStringLiteral("debug-log"), QStringLiteral("Send stderr, where Qt's default message handler writes the plugin's report dumps, to this file; this program's own messages stay on the original stderr (default: everything on stderr)."), QStringLiteral("file"));
    parser.addOptions({rates_opt, pairs_opt, seconds_opt, cpu_opt, cpu_pairs_opt, quick_opt, plugin_opt, debug_log_opt});
    // process() ends the program itself after --help or on an unknown option, so the code below
    // sees a command line that parsed.
    parser.process(app);

    options o;
    const bool quick = o.quick = parser.isSet(quick_opt);
    const QString rate_list = parser.isSet(rates_opt) ? parser.value(rates_opt)
                              : quick                 ? QStringLiteral("1000")
                                                      : QStringLiteral("250,1000,2000,5000,10000,20000");
    // split() keeps empty items, so a doubled or trailing comma yields an item that is not a
    // number and is refused. Spaces around an item are trimmed; order and duplicates are kept.
    for (const QString& item : rate_list.split(QLatin1Char(',')))
    {
        bool ok = false;
        const double r = item.trimmed().toDouble(&ok);
        if (!ok || r < 1 || r > 100000)
            fail("--rates wants rates between 1 and 100000 per second, not '" + item.toStdString() + "'");
        o.rates.push_back(r);
    }
    // The fallback is returned without a range check; both bounds are inclusive. The text in what
    // completes the error message.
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
    // Read as doubles so that 2.5 reaches the whole-number check below and is refused, where a
    // plain conversion to int would make it 2.
    const double pairs_d = number_of(pairs_opt, quick ? 1 : 5, 1, 100, "a whole number from 1 to 100");
    const double cpu_pairs_d = number_of(cpu_pairs_opt, quick ? 1 : 3, 1, 100, "a whole number from 1 to 100");
    if (pairs_d != std::floor(pairs_d) || cpu_pairs_d != std::floor(cpu_pairs_d))
        fail("--pairs and --cpu-pairs want whole numbers");
    o.pairs = int(pairs_d);
    // Pairs become passes here: the default 3 gives 6. A quick run without --cpu-pairs makes a
    // single pass with no partner; with --cpu-pairs 2 it makes 4.
    o.cpu_passes = quick && !parser.isSet(cpu_pairs_opt) ? 1 : 2 * int(cpu_pairs_d);
    o.min_reports = quick ? 100 : 750;
    // The guest sends far fewer than 20000 a second; a pass of 20000 reports
    // would take many seconds there.
    o.max_reports = parser.isSet(seconds_opt) ? std::numeric_limits<std::uint32_t>::max() : 6000;

    // QStringLiteral needs a string literal, so OXEL_PLUGIN_PATH must be defined as one when this
    // is compiled.
    o.plugin_path = parser.isSet(plugin_opt) ? parser.value(plugin_opt) : QStringLiteral(OXEL_PLUGIN_PATH);
    if (parser.isSet(debug_log_opt))
        o.debug_log = parser.value(debug_log_opt).toStdString();
    return o;
}

} // namespace oxel_bench
