// oxel-bench-e2e: the built plugin, loaded as the host loads it, beside a
// bare hidapi reader, both reading one virtual Oxel tracker at the same
// time. It needs /dev/uhid, so scripts/bench.sh runs it inside the QEMU
// guest; elsewhere it exits 77 and says why.
//
// Each rate gets several short passes, half of them with Qt's default
// message handler (the report dump written out) and half with a handler
// that discards everything, in the order ABBA; the figures are the medians
// of the per-pass ratios, with their range. Then both readers' CPU through
// one device's life.
//
//   e2e/options    the command line
//   e2e/harness    the device, the readers, the host's poller, one pass
//   e2e/results    the figures of a pass, of a rate, of the CPU passes
//   e2e/report     the tables and targets, and the lines for scripts

#include "e2e/harness.h"
#include "e2e/options.h"
#include "e2e/report.h"
#include "e2e/results.h"

#include <QCoreApplication>

#include <hidapi.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

using namespace oxel_bench;

namespace {

// A pass of each kind whose figures are dropped: in the guest every page
// of code comes in over 9p the first time it runs, and those faults would
// land on the first row.
void warm_up(run_results& results)
{
    say("warming up");
    results.default_dumps +=
        figures_of(run_pass(1000, 200, log_mode::qt_default, false, false, "oxel-bench-warm-0")).dumps_predicted;
    run_pass(1000, 200, log_mode::discarded, true, true, "oxel-bench-warm-1");
}

// Pairs in the order ABBA: default, discarded, discarded, default, ... so
// that a drift in the machine's load lands on both kinds alike. The
// readers swap CPUs within each pair, and the order of the swap and of
// opening the device alternates from pair to pair.
void measure_latency(const options& opt, double rate, int& pass_index, run_results& results)
{
    const std::uint32_t count = opt.reports_at(rate);
    say("%g reports/s: %d passes of %u reports", rate, 4 * opt.pairs, count);
    std::vector<pass_result> by_mode[2];
    for (int pair = 0; pair < 2 * opt.pairs; ++pair)
    {
        const log_mode mode = ((pair + 1) / 2) % 2 == 0 ? log_mode::qt_default : log_mode::discarded;
        for (int half = 0; half < 2; ++half)
        {
            const bool swapped = (pair / 2 + half) % 2 == 1;
            const bool plugin_first = (pair + half) % 2 == 1;
            pass_result r =
                figures_of(run_pass(rate, count, mode, plugin_first, swapped, "oxel-bench-" + std::to_string(pass_index++)));
            if (mode == log_mode::qt_default)
                results.default_dumps += r.dumps_predicted;
            by_mode[mode == log_mode::qt_default ? 0 : 1].push_back(r);
            results.passes.push_back(std::move(r));
        }
    }
    results.rows.push_back(summarise_row(by_mode[0]));
    results.rows.push_back(summarise_row(by_mode[1]));
}

void measure_cpu(const options& opt, run_results& results)
{
    say("CPU of both readers, %d passes of 3 x %d ms", opt.cpu_passes, opt.cpu_ms);
    for (int i = 0; i < opt.cpu_passes; ++i)
    {
        results.cpu.push_back(run_cpu(opt.cpu_ms, (i / 2) % 2 == 1, i % 2 == 1, "oxel-bench-cpu-" + std::to_string(i)));
        results.default_dumps += results.cpu.back().dumps_predicted;
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("oxel-bench-e2e"));
    const options opt = parse_options(app);

    const std::string no_uhid = uhid_unavailable();
    if (!no_uhid.empty())
    {
        std::printf("SKIP: /dev/uhid is not writable here (%s); run this in the guest: scripts/bench.sh\n", no_uhid.c_str());
        return 77;
    }
    if (!opt.debug_log.empty())
        send_debug_output_to(opt.debug_log);
    set_up(opt.plugin_path);

    run_results results;
    if (!opt.quick)
        warm_up(results);
    int pass_index = 0;
    for (double rate : opt.rates)
        measure_latency(opt, rate, pass_index, results);
    use_log_mode(log_mode::qt_default);
    measure_cpu(opt, results);
    say("done");

    print_report(results, threads_layout(), opt.debug_log);
    hid_exit();
    return 0;
}
