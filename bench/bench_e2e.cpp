// oxel-bench-e2e: the built plugin, loaded as the host loads it, against a
// virtual Oxel tracker, beside a bare hidapi read loop on the same kind of
// device in the same run. It needs /dev/uhid, so scripts/bench.sh runs it
// inside the QEMU guest; elsewhere it exits 77 and says why.
//
// Every report carries its number both as seq and as the raw x value, so
// the host side recognises each pose it is handed. The device side stamps
// CLOCK_MONOTONIC just before handing a report to the kernel; the bare
// reader stamps right after hid_read_timeout returns it, the host side
// right after read_pose first returns its pose. Lines starting "csv," carry
// the same figures for scripts.

#include "oxel-report.h"
#include "plugin-api.hpp"
#include "tracker-Oxel.h"
#include "virtual-device.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QLibrary>
#include <QStringList>

#include <hidapi.h>

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace oxel_report;
using oxel_virtual::virtual_device;
using std::chrono::milliseconds;

namespace {

constexpr int read_timeout_ms = tracker_oxel::read_timeout_ms;
const milliseconds device_wait(10000); // emulated guests are slow to make nodes

std::int64_t now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void sleep_until_ns(std::int64_t when)
{
    timespec t{};
    t.tv_sec = when / 1000000000;
    t.tv_nsec = when % 1000000000;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR)
    {
    }
}

void sleep_ms(int ms)
{
    sleep_until_ns(now_ns() + std::int64_t(ms) * 1000000);
}

// The plugin dumps every hundredth report it reads, seq included: the n-th
// dump shows seq 100 n plus the reports the kernel dropped before the
// reader got to them. That tells reports lost on the way to the plugin's
// reader from those the host's polling never saw because a newer pose had
// replaced them. The messages are not printed: they would bury the figures.
std::mutex dumps_mutex;
std::vector<std::uint32_t> dumped_seqs; // guarded by dumps_mutex

void note_dumps(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (!message.startsWith(QLatin1String("[Oxel HID]")))
        return;
    const int at = message.indexOf(QLatin1String("seq= "));
    if (at < 0)
        return;
    const QString rest = message.mid(at + 5);
    const std::uint32_t seq = rest.left(rest.indexOf(QLatin1Char(' '))).toUInt();
    std::lock_guard<std::mutex> l(dumps_mutex);
    dumped_seqs.push_back(seq);
}

// Reports 1..count the plugin's reader never read, as far as its dumps tell
// (the reports after its last dump in that range are not counted).
std::uint32_t reader_lost(std::uint32_t count)
{
    std::lock_guard<std::mutex> l(dumps_mutex);
    std::uint32_t lost = 0;
    for (std::size_t j = 0; j < dumped_seqs.size(); ++j)
    {
        const auto reads = std::uint32_t(j + 1) * std::uint32_t(tracker_oxel::dump_every_reads);
        if (dumped_seqs[j] <= count && dumped_seqs[j] >= reads)
            lost = dumped_seqs[j] - reads;
    }
    return lost;
}

// The guest has two CPUs: the reader under test has the second to itself,
// for the bare reader and the plugin alike, and the device's sender has the
// first. Left to the scheduler, each run gets a placement of its own, and a
// wake-up on the same CPU or across CPUs differs by more than what is being
// measured. The host's poller, which never sleeps, shares the sender's CPU
// and yields after every poll, so that the sender keeps the rate it has in
// the bare run; a poller beside the reader delays every wake-up of the
// reader, and one at a low priority misses whole milliseconds.
constexpr int device_cpu = 0;
constexpr int reader_cpu = 1;

void pin(pid_t tid, int cpu)
{
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(tid, sizeof(set), &set) != 0)
        std::fprintf(stderr, "oxel-bench-e2e: cannot pin thread %d to CPU %d: %s\n", int(tid), cpu, std::strerror(errno));
}

pid_t this_thread_id()
{
    return pid_t(syscall(SYS_gettid));
}

[[noreturn]] void fail(const std::string& message)
{
    std::fprintf(stderr, "oxel-bench-e2e: %s\n", message.c_str());
    std::exit(1);
}

// A fresh virtual tracker for each measurement, so that the plugin, which
// opens the first matching interface, never meets a leftover one.
std::unique_ptr<virtual_device> make_device(const std::string& tag)
{
    oxel_virtual::identity id;
    id.name = "Oxel benchmark tracker";
    id.tag = tag;
    auto dev = std::make_unique<virtual_device>(id);
    const std::string error = dev->create();
    if (!error.empty())
        fail("cannot make the virtual device: " + error);
    return dev;
}

std::string wait_node(const virtual_device& dev)
{
    const std::string node = dev.wait_node(device_wait);
    if (node.empty())
        fail("no hidraw node appeared for the virtual device");
    return node;
}

// Sends reports 1..count at the given rate, stamping each just before it
// goes to the kernel, then keeps the stream going with higher numbers until
// told to stop, so that whatever follows meets a device still streaming.
class pacer
{
public:
    pacer(virtual_device& dev, double rate, std::uint32_t count)
        : dev(dev), period_ns(std::int64_t(1e9 / rate)), count(count), sent_at(count + 1, 0)
    {
    }

    void start()
    {
        worker = std::thread([this] { run(); });
    }

    // Waits for reports 1..count to have been sent.
    void wait_counted()
    {
        while (!counted_done.load())
            sleep_ms(5);
    }

    void stop()
    {
        stop_flag.store(true);
        if (worker.joinable())
            worker.join();
    }

    ~pacer() { stop(); }

    double achieved_rate() const
    {
        return last_counted_ns > first_ns ? double(count - 1) * 1e9 / double(last_counted_ns - first_ns) : 0.0;
    }
    const std::vector<std::int64_t>& stamps() const { return sent_at; }
    bool refused() const { return kernel_refused; }

private:
    void run()
    {
        pin(this_thread_id(), device_cpu);
        first_ns = now_ns();
        for (std::uint64_t seq = 1; !stop_flag.load(); ++seq)
        {
            // Absolute deadlines: a late report does not push back the rest.
            sleep_until_ns(first_ns + std::int64_t(seq - 1) * period_ns);
            raw_pose p;
            p.x = p.y = p.z = qint32(seq & 0x7fffffff);
            p.seq = quint32(seq);
            const std::int64_t t = now_ns();
            if (!dev.send_pose(p))
            {
                kernel_refused = true;
                counted_done.store(true);
                return;
            }
            if (seq <= count)
            {
                sent_at[seq] = t;
                if (seq == count)
                {
                    last_counted_ns = t;
                    counted_done.store(true);
                }
            }
        }
        counted_done.store(true);
    }

    virtual_device& dev;
    const std::int64_t period_ns;
    const std::uint32_t count;
    std::vector<std::int64_t> sent_at; // by seq; 0 for not sent
    std::int64_t first_ns = 0, last_counted_ns = 0;
    bool kernel_refused = false;
    std::atomic<bool> stop_flag{false}, counted_done{false};
    std::thread worker;
};

struct latency
{
    double p50_us = 0, p99_us = 0, max_us = 0;
    std::uint32_t received = 0, lost = 0;
};

double percentile(std::vector<double>& v, double p)
{
    const auto k = static_cast<std::size_t>(p * double(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(k), v.end());
    return v[k];
}

latency summarise(const std::vector<std::int64_t>& sent, const std::vector<std::int64_t>& seen)
{
    latency l;
    std::vector<double> us;
    for (std::size_t seq = 1; seq < sent.size(); ++seq)
    {
        if (sent[seq] == 0)
            continue;
        if (seen[seq] == 0)
        {
            ++l.lost;
            continue;
        }
        us.push_back(double(seen[seq] - sent[seq]) / 1000.0);
    }
    l.received = std::uint32_t(us.size());
    if (!us.empty())
    {
        l.max_us = *std::max_element(us.begin(), us.end());
        l.p50_us = percentile(us, 0.50);
        l.p99_us = percentile(us, 0.99);
    }
    return l;
}

// The floor: one 33-byte hid_read_timeout with the plugin's timeout, again
// and again, and nothing else but noting when each report came.
class bare_reader
{
public:
    bare_reader(const std::string& node, std::uint32_t count) : seen(count + 1, 0)
    {
        if (hid_init() != 0)
            fail("hid_init failed");
        handle = hid_open_path(node.c_str());
        if (!handle)
            fail("hidapi cannot open " + node);
        hid_set_nonblocking(handle, 0);
        worker = std::thread([this] { run(); });
        while (tid.load() == 0)
            sleep_ms(1);
    }

    // Joins the thread; seen() is complete after this.
    void stop()
    {
        stop_flag.store(true);
        if (worker.joinable())
            worker.join();
    }

    ~bare_reader()
    {
        stop();
        hid_close(handle);
        hid_exit();
    }

    pid_t thread_id() const { return tid.load(); }
    const std::vector<std::int64_t>& seen_at() const { return seen; }

private:
    void run()
    {
        tid.store(this_thread_id());
        pin(tid.load(), reader_cpu);
        const auto count = std::uint32_t(seen.size() - 1);
        unsigned char buf[pose_report_size];
        while (!stop_flag.load())
        {
            const int res = hid_read_timeout(handle, buf, sizeof(buf), read_timeout_ms);
            if (res == pose_report_size && buf[offset_report_id] == pose_report_id)
            {
                const std::int64_t t = now_ns();
                const quint32 seq = qFromLittleEndian<quint32>(buf + offset_seq);
                if (seq >= 1 && seq <= count && seen[seq] == 0)
                    seen[seq] = t;
            }
        }
    }

    hid_device* handle = nullptr;
    std::vector<std::int64_t> seen; // by seq, written by the thread only
    std::atomic<bool> stop_flag{false};
    std::atomic<pid_t> tid{0};
    std::thread worker;
};

struct bare_run
{
    latency lat;
    double achieved_rate = 0;
};

bare_run run_bare(double rate, std::uint32_t count, int run_index)
{
    auto dev = make_device("oxel-bench-bare-" + std::to_string(run_index));
    bare_reader reader(wait_node(*dev), count);
    if (!dev->wait_open(device_wait))
        fail("the virtual device never saw its node opened");

    pacer p(*dev, rate, count);
    p.start();
    p.wait_counted();
    sleep_ms(50); // the last reports' way through
    reader.stop();
    p.stop();
    if (p.refused())
        fail("the kernel refused an input report");
    return {summarise(p.stamps(), reader.seen_at()), p.achieved_rate()};
}

struct plugin_run
{
    latency lat;
    std::uint32_t reader_lost = 0;
    double achieved_rate = 0;
    double delete_ms = 0;
};

tracker_constructor_fn make_tracker = nullptr;

std::set<pid_t> thread_ids()
{
    std::set<pid_t> ids;
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& t : tasks)
        ids.insert(pid_t(t.toInt()));
    return ids;
}

struct started_plugin
{
    std::unique_ptr<ITracker> tracker;
    pid_t reader = 0; // the plugin's reader thread
};

started_plugin start_plugin()
{
    {
        std::lock_guard<std::mutex> l(dumps_mutex);
        dumped_seqs.clear();
    }
    started_plugin p;
    const std::set<pid_t> before = thread_ids();
    p.tracker.reset(make_tracker());
    const module_status status = p.tracker->start_tracker();
    if (!status.is_ok())
        fail("the plugin did not start: " + status.message().toStdString());
    std::vector<pid_t> added;
    for (pid_t id : thread_ids())
        if (!before.count(id))
            added.push_back(id);
    if (added.size() != 1)
        fail("expected the plugin to add one thread, it added " + std::to_string(added.size()));
    p.reader = added.front();
    pin(p.reader, reader_cpu);
    return p;
}

double timed_delete(std::unique_ptr<ITracker>& tracker)
{
    const std::int64_t t0 = now_ns();
    tracker.reset();
    return double(now_ns() - t0) / 1e6;
}

std::uint32_t seq_of(const double* pose)
{
    const long long raw = std::llround(pose[TX] / position_scale * raw_full_scale);
    return raw > 0 ? std::uint32_t(raw) : 0;
}

plugin_run run_plugin(double rate, std::uint32_t count, int run_index)
{
    auto dev = make_device("oxel-bench-plugin-" + std::to_string(run_index));
    wait_node(*dev);
    started_plugin plugin = start_plugin();
    std::unique_ptr<ITracker>& tracker = plugin.tracker;
    if (!dev->wait_open(device_wait))
        fail("the plugin never opened the virtual device");

    // The host: polls read_pose as fast as it can and notes when each pose
    // first shows.
    std::vector<std::int64_t> seen(count + 1, 0);
    std::atomic<bool> stop{false};
    std::thread host([&] {
        pin(this_thread_id(), device_cpu);
        double pose[pose_size];
        std::uint32_t last = 0;
        while (!stop.load())
        {
            tracker->read_pose(pose);
            const std::int64_t t = now_ns();
            const std::uint32_t seq = seq_of(pose);
            if (seq != last && seq >= 1 && seq <= count && seen[seq] == 0)
                seen[seq] = t;
            last = seq;
            sched_yield();
        }
    });

    pacer p(*dev, rate, count);
    p.start();
    p.wait_counted();
    sleep_ms(50);
    stop.store(true);
    host.join();

    plugin_run r;
    r.delete_ms = timed_delete(tracker); // the device is still streaming
    p.stop();
    if (p.refused())
        fail("the kernel refused an input report");
    r.lat = summarise(p.stamps(), seen);
    r.achieved_rate = p.achieved_rate();
    r.reader_lost = reader_lost(count);
    return r;
}

// CPU time of one of our threads in nanoseconds; -1 when the kernel keeps
// no per-thread scheduler statistics.
std::int64_t thread_cpu_ns(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    long long on_cpu = -1;
    if (!(in >> on_cpu))
        return -1;
    return on_cpu;
}

double cpu_percent(pid_t tid, int ms)
{
    const std::int64_t c0 = thread_cpu_ns(tid), t0 = now_ns();
    sleep_ms(ms);
    const std::int64_t c1 = thread_cpu_ns(tid), t1 = now_ns();
    if (c0 < 0 || c1 < 0)
        return -1;
    return 100.0 * double(c1 - c0) / double(t1 - t0);
}

struct cpu_run
{
    double silent = -1, streaming = -1, unplugged = -1;
    double bare_silent = -1; // the bare reader on a silent device
    double delete_unplugged_ms = 0;
};

// One tracker through a device's life: attached but silent, streaming at
// 1000 reports per second, then unplugged.
cpu_run run_cpu(int ms)
{
    cpu_run r;
    auto dev = make_device("oxel-bench-cpu");
    wait_node(*dev);
    started_plugin plugin = start_plugin();
    if (!dev->wait_open(device_wait))
        fail("the plugin never opened the virtual device");
    const pid_t reader = plugin.reader;

    r.silent = cpu_percent(reader, ms);
    {
        pacer p(*dev, 1000.0, 0);
        p.start();
        sleep_ms(100);
        r.streaming = cpu_percent(reader, ms);
    }
    dev->destroy();
    sleep_ms(100); // the kernel removes the node; the reader's reads fail from now on
    r.unplugged = cpu_percent(reader, ms);
    r.delete_unplugged_ms = timed_delete(plugin.tracker);

    auto bare_dev = make_device("oxel-bench-cpu-bare");
    bare_reader bare(wait_node(*bare_dev), 0);
    if (!bare_dev->wait_open(device_wait))
        fail("the virtual device never saw its node opened");
    r.bare_silent = cpu_percent(bare.thread_id(), ms);
    return r;
}

struct rate_row
{
    double rate = 0, bare_sent = 0, plugin_sent = 0;
    latency bare, plugin;
    std::uint32_t reader_lost = 0;
    double delete_ms = 0;
};

double ratio(double a, double b)
{
    return b > 0 ? a / b : 0.0;
}

QString cpu_text(double pct)
{
    return pct < 0 ? QStringLiteral("n/a") : QString::number(pct, 'f', 3) + QStringLiteral(" %");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("oxel-bench-e2e"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Latency, lost reports and CPU of the Oxel tracker plugin against a bare hidapi reader,\n"
        "on virtual devices made through /dev/uhid (run it in the guest: scripts/bench.sh)."));
    parser.addHelpOption();
    const QCommandLineOption rates_opt(QStringLiteral("rates"), QStringLiteral("Report rates to measure, comma-separated (default: 250,1000,2000,5000,10000,20000)."), QStringLiteral("list"));
    const QCommandLineOption seconds_opt(QStringLiteral("seconds"), QStringLiteral("Streaming time per reader and rate (default: 3; at least 1500 reports are sent)."), QStringLiteral("s"));
    const QCommandLineOption cpu_opt(QStringLiteral("cpu-seconds"), QStringLiteral("Length of each CPU measurement (default: 3)."), QStringLiteral("s"));
    const QCommandLineOption quick_opt(QStringLiteral("quick"), QStringLiteral("A short pass that only shows everything runs: 1000/s, a fraction of a second each."));
    const QCommandLineOption plugin_opt(QStringLiteral("plugin"), QStringLiteral("The plugin to load (default: the one built beside this program)."), QStringLiteral("path"));
    parser.addOptions({rates_opt, seconds_opt, cpu_opt, quick_opt, plugin_opt});
    parser.process(app);

    const bool quick = parser.isSet(quick_opt);
    std::vector<double> rates;
    const QString rate_list = parser.isSet(rates_opt) ? parser.value(rates_opt)
                              : quick                 ? QStringLiteral("1000")
                                                      : QStringLiteral("250,1000,2000,5000,10000,20000");
    for (const QString& item : rate_list.split(QLatin1Char(',')))
    {
        bool ok = false;
        const double r = item.trimmed().toDouble(&ok);
        if (!ok || r < 1 || r > 100000)
            fail("--rates wants rates between 1 and 100000 per second, not '" + item.toStdString() + "'");
        rates.push_back(r);
    }
    auto seconds_of = [&](const QCommandLineOption& opt, double fallback) {
        if (!parser.isSet(opt))
            return fallback;
        bool ok = false;
        const double s = parser.value(opt).toDouble(&ok);
        if (!ok || s <= 0 || s > 600)
            fail("--" + opt.names().first().toStdString() + " wants seconds between 0 and 600, not '" + parser.value(opt).toStdString() + "'");
        return s;
    };
    const double seconds = seconds_of(seconds_opt, quick ? 0.3 : 3.0);
    const int cpu_ms = int(seconds_of(cpu_opt, quick ? 0.3 : 3.0) * 1000);
    const std::uint32_t min_reports = quick ? 100 : 1500;

    if (access("/dev/uhid", W_OK) != 0)
    {
        std::printf("SKIP: /dev/uhid is not writable here (%s); run this in the guest: scripts/bench.sh\n", std::strerror(errno));
        return 77;
    }

    const QString plugin_path = parser.isSet(plugin_opt) ? parser.value(plugin_opt) : QStringLiteral(OXEL_PLUGIN_PATH);
    qInstallMessageHandler(note_dumps);
    QLibrary library(plugin_path);
    make_tracker = reinterpret_cast<tracker_constructor_fn>(library.resolve("GetConstructor"));
    if (!make_tracker)
        fail("cannot load the plugin: " + library.errorString().toStdString());

    // A pass whose figures are dropped: in the guest every page of code comes
    // in over 9p the first time it runs, and those faults would land on the
    // first row: its deletion, for one, took ten times the others'.
    std::fprintf(stderr, "oxel-bench-e2e: warming up\n");
    run_bare(1000, 200, -1);
    run_plugin(1000, 200, -1);

    std::vector<rate_row> rows;
    int run_index = 0;
    for (double rate : rates)
    {
        const auto count = std::max(min_reports, std::uint32_t(rate * seconds));
        std::fprintf(stderr, "oxel-bench-e2e: %g reports/s, %u reports to each reader\n", rate, count);
        rate_row row;
        row.rate = rate;
        const bare_run b = run_bare(rate, count, run_index);
        const plugin_run p = run_plugin(rate, count, run_index);
        ++run_index;
        row.bare = b.lat;
        row.bare_sent = b.achieved_rate;
        row.plugin = p.lat;
        row.plugin_sent = p.achieved_rate;
        row.reader_lost = p.reader_lost;
        row.delete_ms = p.delete_ms;
        if (row.bare.received == 0 || row.plugin.received == 0)
            fail("a reader received no report at all at " + std::to_string(int(rate)) + "/s");
        rows.push_back(row);
    }
    std::fprintf(stderr, "oxel-bench-e2e: CPU of the reader thread, %d ms each\n", cpu_ms);
    const cpu_run cpu = run_cpu(cpu_ms);

    std::printf("Latency from the device's write to the pose in the host's hands, microseconds\n");
    std::printf("%6s | %-37s | %-45s | %-13s | %s\n", "", "bare hidapi reader", "plugin (read_pose)", "plugin / bare", "delete");
    std::printf("%6s | %6s %7s %7s %8s %5s | %6s %7s %7s %8s %5s %7s | %6s %6s | %s\n",
                "rate/s", "sent/s", "median", "p99", "max", "lost", "sent/s", "median", "p99", "max", "lost", "unseen",
                "median", "p99", "ms");
    for (const rate_row& r : rows)
    {
        std::printf("%6.0f | %6.0f %7.1f %7.1f %8.1f %5u | %6.0f %7.1f %7.1f %8.1f %5u %7u | %6.2f %6.2f | %.2f\n",
                    r.rate, r.bare_sent, r.bare.p50_us, r.bare.p99_us, r.bare.max_us, r.bare.lost,
                    r.plugin_sent, r.plugin.p50_us, r.plugin.p99_us, r.plugin.max_us, r.reader_lost, r.plugin.lost,
                    ratio(r.plugin.p50_us, r.bare.p50_us), ratio(r.plugin.p99_us, r.bare.p99_us), r.delete_ms);
    }
    std::printf("lost: never read by the reader (for the plugin, from its report dumps); unseen: never returned by\n"
                "read_pose, because lost or replaced by a newer pose between two polls of the host.\n");
    std::printf("Reader thread CPU (share of one core): silent %s (the bare reader: %s), streaming 1000/s %s, after unplug %s;\n"
                "delete after unplug %.2f ms\n",
                qPrintable(cpu_text(cpu.silent)), qPrintable(cpu_text(cpu.bare_silent)), qPrintable(cpu_text(cpu.streaming)),
                qPrintable(cpu_text(cpu.unplugged)), cpu.delete_unplugged_ms);

    // The targets, judged here only to be reported.
    QStringList slow, lossy, slow_delete;
    for (const rate_row& r : rows)
    {
        const QString rate = QString::number(r.rate, 'f', 0);
        if (ratio(r.plugin.p50_us, r.bare.p50_us) > 1.05 || ratio(r.plugin.p99_us, r.bare.p99_us) > 1.05)
            slow << rate;
        if (r.bare.lost == 0 && r.reader_lost > 0)
            lossy << rate;
        if (r.delete_ms > read_timeout_ms + 1000.0 / r.rate)
            slow_delete << rate;
    }
    auto verdict = [](const QStringList& missed) {
        return missed.isEmpty() ? QStringLiteral("met") : QStringLiteral("missed at ") + missed.join(QStringLiteral(", ")) + QStringLiteral(" /s");
    };
    const bool cpu_known = cpu.silent >= 0 && cpu.unplugged >= 0;
    const bool cpu_met = cpu_known && cpu.silent < 0.2 && cpu.unplugged < 0.2;
    std::printf("Targets (reported, not asserted):\n");
    std::printf("  plugin latency within 1.05 x bare, median and p99: %s\n", qPrintable(verdict(slow)));
    std::printf("  no loss where the bare reader loses none:          %s\n", qPrintable(verdict(lossy)));
    std::printf("  CPU under 0.2 %% silent and after unplug:           %s\n",
                cpu_known ? (cpu_met ? "met" : "missed") : "not measured (no schedstat)");
    std::printf("  delete within 5 ms plus one report period:        %s\n", qPrintable(verdict(slow_delete)));

    std::printf("csv,rate,bare_sent_rate,bare_p50_us,bare_p99_us,bare_max_us,bare_lost,"
                "plugin_sent_rate,plugin_p50_us,plugin_p99_us,plugin_max_us,plugin_lost,plugin_unseen,"
                "ratio_p50,ratio_p99,delete_ms\n");
    for (const rate_row& r : rows)
        std::printf("csv,%.0f,%.0f,%.2f,%.2f,%.2f,%u,%.0f,%.2f,%.2f,%.2f,%u,%u,%.3f,%.3f,%.3f\n",
                    r.rate, r.bare_sent, r.bare.p50_us, r.bare.p99_us, r.bare.max_us, r.bare.lost,
                    r.plugin_sent, r.plugin.p50_us, r.plugin.p99_us, r.plugin.max_us, r.reader_lost, r.plugin.lost,
                    ratio(r.plugin.p50_us, r.bare.p50_us), ratio(r.plugin.p99_us, r.bare.p99_us), r.delete_ms);
    std::printf("cpu,silent_pct,%.4f\ncpu,bare_silent_pct,%.4f\ncpu,streaming_1000_pct,%.4f\ncpu,unplugged_pct,%.4f\n"
                "cpu,delete_unplugged_ms,%.3f\n",
                cpu.silent, cpu.bare_silent, cpu.streaming, cpu.unplugged, cpu.delete_unplugged_ms);
    return 0;
}
