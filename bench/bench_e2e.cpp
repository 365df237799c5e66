// oxel-bench-e2e: the built plugin, loaded as the host loads it, beside a
// bare hidapi reader, both reading one virtual Oxel tracker at the same
// time. It needs /dev/uhid, so scripts/bench.sh runs it inside the QEMU
// guest; elsewhere it exits 77 and says why.
//
// A hidraw node hands every input report to every open handle, so in each
// pass the two readers see the same reports at the same moment, and the
// machine's load at that moment lands on both. The bare reader does what
// the plugin's reader must do and nothing more: the same 33-byte read with
// the same timeout, the same decoding, and the pose stored under a mutex of
// the same kind. One host poller, on a CPU of its own, polls both the
// plugin's read_pose and the bare reader's slot, alternating which it asks
// first. Each rate gets several short passes, half of them with Qt's
// default message handler (the report dump written out) and half with a
// handler that discards everything, in the order ABBA; the figures are the
// medians of the per-pass ratios, with their range.
//
// Every report carries its number both as seq and as the raw x value, so
// the host side recognises each pose it is handed. The device side stamps
// CLOCK_MONOTONIC just before handing a report to the kernel. A report's
// latency ends when the host first holds that pose or a newer one: a
// report the host never saw (lost, or replaced by a newer one between two
// polls) still counts, with the time its successor arrived. hid_read_timeout
// is interposed (this program exports its own, which calls hidapi's), so
// each reader's reads are known directly: which reports it read and when,
// and which of them the plugin's every-hundredth-read dump was written for.
// Lines starting "csv,", "pass," and "cpu," carry the figures for scripts.

#include "oxel-report.h"
#include "plugin-api.hpp"
#include "tracker-Oxel.h"
#include "virtual-device.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QLibrary>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QThread>

#include <hidapi.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>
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
constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();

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

// The program's own messages. With --debug-log, stderr carries Qt's debug
// output and these go to a copy of the original stderr.
std::FILE* say_to = stderr;
const std::int64_t started_ns = now_ns();

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::fprintf(say_to, "oxel-bench-e2e: [%.1f s] ", double(now_ns() - started_ns) / 1e9);
    std::vfprintf(say_to, format, args);
    std::fputc('\n', say_to);
    va_end(args);
}

[[noreturn]] void fail(const std::string& message)
{
    say("%s", message.c_str());
    std::exit(1);
}

// ---- what each reader read, from the interposed hid_read_timeout

// One reader's reads in one pass: the time each report (by seq) was first
// read, and, counting non-empty reads as the plugin does, the reports whose
// read was a hundredth one, for which the plugin writes its dump before it
// stores the pose. Seqs past the counted range share the last slot.
struct read_log
{
    explicit read_log(std::uint32_t count) : count(count), read_at(count + 2, 0), dumped(count + 2, 0) {}

    void note(int res, const unsigned char* buf, std::int64_t t)
    {
        ++nonempty;
        if (!is_pose_report(buf, res))
            return;
        const quint32 seq = qFromLittleEndian<quint32>(buf + offset_seq);
        if (seq == 0)
            return;
        const std::uint32_t at = std::min<std::uint32_t>(seq, count + 1);
        if (read_at[at] == 0)
            read_at[at] = t;
        if (nonempty % tracker_oxel::dump_every_reads == 0)
            dumped[at] = 1;
    }

    const std::uint32_t count;
    std::vector<std::int64_t> read_at;
    std::vector<unsigned char> dumped;
    long long nonempty = 0;
};

using read_timeout_fn = int (*)(hid_device*, unsigned char*, size_t, int);
read_timeout_fn hidapi_read_timeout = nullptr;

// Set between passes, while no reader runs; the readers' threads start
// after and end before each change.
std::atomic<hid_device*> bare_handle{nullptr};
std::atomic<read_log*> bare_reads{nullptr}, plugin_reads{nullptr};

} // namespace

// The plugin, loaded later, binds to this definition (the link exports it);
// both readers pay for the same clock read and store.
extern "C" int hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds)
{
    const int res = hidapi_read_timeout(dev, data, length, milliseconds);
    if (res > 0)
    {
        read_log* log = dev == bare_handle.load(std::memory_order_relaxed) ? bare_reads.load(std::memory_order_acquire)
                                                                           : plugin_reads.load(std::memory_order_acquire);
        if (log)
            log->note(res, data, now_ns());
    }
    return res;
}

namespace {

// ---- where each thread runs

// Each busy thread gets a guest CPU of its own when there are enough: the
// device's sender (in whose system call the kernel wakes both readers), the
// plugin's reader, the bare reader and the host's poller, which never
// sleeps. Everything else (this main thread, the virtual device's event
// thread) gets a fifth CPU, or shares the sender's, which sleeps between
// reports. With fewer CPUs the poller shares the sender's and yields after
// every poll, and with two the readers share one: figures for a smoke test,
// not for comparison.
struct cpu_layout
{
    int vcpus = 1;
    int writer = -1, plugin_reader = -1, bare_reader = -1, poller = -1, rest = -1;
    bool poller_yields = false;

    static cpu_layout for_cpus(int n)
    {
        cpu_layout l;
        l.vcpus = n;
        if (n >= 5)
            l = {n, 0, 1, 2, 3, 4, false};
        else if (n == 4)
            l = {n, 0, 1, 2, 3, 0, false};
        else if (n == 3)
            l = {n, 0, 1, 2, 0, 0, true};
        else if (n == 2)
            l = {n, 0, 1, 1, 0, 0, true};
        else
            l.poller_yields = true;
        return l;
    }

    bool fair() const { return vcpus >= 4; }

    // The readers' CPUs, plugin's first; swapped in every other pass.
    std::pair<int, int> readers(bool swapped) const
    {
        return swapped ? std::make_pair(bare_reader, plugin_reader) : std::make_pair(plugin_reader, bare_reader);
    }

    std::string describe() const
    {
        if (writer < 0)
            return "one CPU, nothing pinned";
        auto at = [](int cpu) { return std::to_string(cpu); };
        return "device writer CPU " + at(writer) + ", the two readers CPUs " + at(plugin_reader) + " and " +
               at(bare_reader) + (plugin_reader != bare_reader ? " (swapped between the passes of a pair)" : "") +
               ", host poller CPU " + at(poller) + (poller_yields ? " (yielding)" : "") + ", everything else CPU " + at(rest);
    }
};

cpu_layout layout;

pid_t this_thread_id()
{
    return pid_t(syscall(SYS_gettid));
}

void pin(pid_t tid, int cpu)
{
    if (cpu < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(tid, sizeof(set), &set) != 0)
        say("cannot pin thread %d to CPU %d: %s", int(tid), cpu, std::strerror(errno));
}

// ---- the device

// A fresh virtual tracker for each pass, so that the plugin, which opens the
// first matching interface, never meets a leftover one.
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

    void wait_counted()
    {
        while (!counted_done.load())
            sleep_ms(2);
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
        return last_counted_ns > first_ns && count > 1 ? double(count - 1) * 1e9 / double(last_counted_ns - first_ns) : 0.0;
    }
    const std::vector<std::int64_t>& stamps() const { return sent_at; }
    bool refused() const { return kernel_refused; }

private:
    void run()
    {
        pin(this_thread_id(), layout.writer);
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

// ---- the bare reader

// The floor: the plugin's reader loop without the plugin. The same read with
// the same timeout, the same pause after a failed read, the same decoding,
// and the pose published into a slot under a QMutex, which the host's
// poller polls as it polls read_pose. No report dump, no lock around the
// read: those are the plugin's own costs.
class bare_reader
{
public:
    bare_reader(const std::string& node, int cpu) : cpu(cpu)
    {
        handle = hid_open_path(node.c_str());
        if (!handle)
            fail("hidapi cannot open " + node);
        hid_set_nonblocking(handle, 0);
        bare_handle.store(handle);
        worker = std::thread([this] { run(); });
        while (tid.load() == 0)
            sleep_ms(1);
    }

    // Joins the thread; its reads are all logged after this.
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
        bare_handle.store(nullptr);
    }

    pid_t thread_id() const { return tid.load(); }

    void read_pose(double* out)
    {
        QMutexLocker lock(&mutex);
        std::copy(std::begin(pose), std::end(pose), out);
    }

private:
    void run()
    {
        tid.store(this_thread_id());
        pin(tid.load(), cpu);
        unsigned char buf[pose_report_size] = {};
        while (!stop_flag.load())
        {
            const int res = hid_read_timeout(handle, buf, sizeof(buf), read_timeout_ms);
            if (res < 0)
            {
                QThread::msleep(read_timeout_ms);
                continue;
            }
            if (res == 0 || !is_pose_report(buf, res))
                continue;
            double next[pose_size];
            decode_pose(read_raw_pose(buf), next);
            QMutexLocker lock(&mutex);
            std::copy(std::begin(next), std::end(next), std::begin(pose));
        }
    }

    const int cpu;
    hid_device* handle = nullptr;
    QMutex mutex;
    double pose[pose_size] = {};
    std::atomic<bool> stop_flag{false};
    std::atomic<pid_t> tid{0};
    std::thread worker;
};

// ---- the plugin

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

started_plugin start_plugin(int cpu)
{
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
    pin(p.reader, cpu);
    return p;
}

double timed_delete(std::unique_ptr<ITracker>& tracker)
{
    const std::int64_t t0 = now_ns();
    tracker.reset();
    return double(now_ns() - t0) / 1e6;
}

// ---- Qt's debug output

enum class log_mode { qt_default, discarded };

const char* mode_name(log_mode m)
{
    return m == log_mode::qt_default ? "default" : "discarded";
}

// Drops every message; counts the report dumps, to check the reads the
// dumps were predicted for.
std::atomic<long long> dumps_discarded{0};

void discard_messages(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (message.startsWith(QLatin1String("[Oxel HID]")))
        dumps_discarded.fetch_add(1, std::memory_order_relaxed);
}

void use_log_mode(log_mode m)
{
    qInstallMessageHandler(m == log_mode::qt_default ? nullptr : discard_messages);
}

// ---- the host

std::uint32_t seq_of(const double* pose)
{
    const long long raw = std::llround(pose[TX] / position_scale * raw_full_scale);
    return raw > 0 ? std::uint32_t(raw) : 0;
}

// What the host saw of one reader: the time it first held each pose (seqs
// past the counted range share the last slot), and the newest seq so far.
struct host_view
{
    explicit host_view(std::uint32_t count) : count(count), seen(count + 2, 0) {}

    void look(const double* pose, std::int64_t t)
    {
        const std::uint32_t seq = seq_of(pose);
        if (seq == last)
            return;
        last = seq;
        if (seq == 0)
            return;
        const std::uint32_t at = std::min<std::uint32_t>(seq, count + 1);
        if (seen[at] == 0)
            seen[at] = t;
        if (seq > newest.load(std::memory_order_relaxed))
            newest.store(seq, std::memory_order_relaxed);
    }

    const std::uint32_t count;
    std::vector<std::int64_t> seen;
    std::uint32_t last = 0;
    std::atomic<std::uint32_t> newest{0};
};

// ---- figures of one pass

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0.0;
    const auto k = static_cast<std::size_t>(p * double(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(k), v.end());
    return v[k];
}

// Of a few figures: an even count gives the mean of the middle two.
double median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

struct side_figures
{
    double p50 = 0, p99 = 0, max = 0;
    double p99_not_dumped = 0;
    double read_p50 = 0, read_p99 = 0; // to the reader's read, not the host
    std::uint32_t lost = 0;    // never read by the reader
    std::uint32_t unseen = 0;  // that pose never in the host's hands
    std::uint32_t stalled = 0; // not even a newer pose by the end of the pass
};

// Latency of report k: until the host first holds pose k or a newer one.
std::vector<double> host_latencies_us(const std::vector<std::int64_t>& sent, const host_view& view,
                                      std::int64_t end, std::uint32_t& stalled)
{
    const std::uint32_t count = view.count;
    std::vector<double> us(count + 1, 0.0);
    std::int64_t first_newer = never;
    stalled = 0;
    for (std::uint32_t k = count + 1; k >= 1; --k)
    {
        if (view.seen[k] != 0)
            first_newer = std::min(first_newer, view.seen[k]);
        if (k > count)
            continue;
        std::int64_t held = first_newer;
        if (held == never)
        {
            ++stalled;
            held = end; // a lower bound
        }
        us[k] = double(held - sent[k]) / 1000.0;
    }
    return us;
}

side_figures summarise(const std::vector<std::int64_t>& sent, const host_view& view, const read_log& reads,
                       const read_log& plugin_log, std::int64_t end)
{
    side_figures f;
    const std::uint32_t count = view.count;
    const std::vector<double> us = host_latencies_us(sent, view, end, f.stalled);
    std::vector<double> all, not_dumped, read_us;
    all.reserve(count);
    not_dumped.reserve(count);
    for (std::uint32_t k = 1; k <= count; ++k)
    {
        all.push_back(us[k]);
        if (!plugin_log.dumped[k])
            not_dumped.push_back(us[k]);
        if (reads.read_at[k] == 0)
            ++f.lost;
        else
            read_us.push_back(double(reads.read_at[k] - sent[k]) / 1000.0);
        if (view.seen[k] == 0)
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

double ratio(double a, double b)
{
    return b > 0 ? a / b : 0.0;
}

struct pass_result
{
    double rate = 0, achieved = 0;
    log_mode mode = log_mode::qt_default;
    bool plugin_first = false, swapped = false;
    std::uint32_t count = 0;
    side_figures bare, plugin;
    std::uint32_t dumped = 0;            // counted reports the plugin dumped
    long long dumps_predicted = 0;       // from all its reads in the pass
    long long dumps_written = -1;        // counted by the discarding handler
    std::vector<double> dumped_extra_us; // plugin minus bare, per dumped report
    double plugin_read_first_pct = 0;    // of reports both read
    double delete_ms = 0;
};

// ---- one pass: both readers on one device, one host polling both

pass_result run_pass(double rate, std::uint32_t count, log_mode mode, bool plugin_first, bool swapped,
                     const std::string& tag)
{
    auto dev = make_device(tag);
    const std::string node = wait_node(*dev);

    read_log bare_log(count), plugin_log(count);
    bare_reads.store(&bare_log);
    plugin_reads.store(&plugin_log);
    use_log_mode(mode);
    const long long discarded_before = dumps_discarded.load();

    // Which handle opens first decides nothing the kernel promises, but the
    // order alternates anyway.
    const auto cpus = layout.readers(swapped);
    std::unique_ptr<bare_reader> bare;
    started_plugin plugin;
    if (!plugin_first)
        bare = std::make_unique<bare_reader>(node, cpus.second);
    plugin = start_plugin(cpus.first);
    if (plugin_first)
        bare = std::make_unique<bare_reader>(node, cpus.second);
    ITracker* tracker = plugin.tracker.get();

    host_view bare_view(count), plugin_view(count);
    std::atomic<bool> stop{false};
    std::thread host([&] {
        pin(this_thread_id(), layout.poller);
        double pose[pose_size];
        bool plugin_turn = false;
        while (!stop.load(std::memory_order_relaxed))
        {
            for (int i = 0; i < 2; ++i, plugin_turn = !plugin_turn)
            {
                if (plugin_turn)
                {
                    tracker->read_pose(pose);
                    plugin_view.look(pose, now_ns());
                }
                else
                {
                    bare->read_pose(pose);
                    bare_view.look(pose, now_ns());
                }
            }
            plugin_turn = !plugin_turn; // the other one first next time
            if (layout.poller_yields)
                sched_yield();
        }
    });
    sleep_ms(20); // both readers in their first read, the poller polling

    pacer p(*dev, rate, count);
    p.start();
    p.wait_counted();
    // Until both hosts hold the last counted pose or a newer one.
    const std::int64_t give_up = now_ns() + 2000000000LL;
    while ((bare_view.newest.load() < count || plugin_view.newest.load() < count) && now_ns() < give_up)
        sleep_ms(1);
    stop.store(true);
    host.join();
    const std::int64_t end = now_ns();

    pass_result r;
    r.delete_ms = timed_delete(plugin.tracker); // the device is still streaming
    bare->stop();
    p.stop();
    if (p.refused())
        fail("the kernel refused an input report");
    bare.reset();
    bare_reads.store(nullptr);
    plugin_reads.store(nullptr);
    if (plugin_log.nonempty == 0)
        fail("no read of the plugin's went through this program's hid_read_timeout; is it exported?");

    r.rate = rate;
    r.achieved = p.achieved_rate();
    r.mode = mode;
    r.plugin_first = plugin_first;
    r.swapped = swapped;
    r.count = count;
    const auto& sent = p.stamps();
    r.dumps_predicted = plugin_log.nonempty / tracker_oxel::dump_every_reads;
    r.bare = summarise(sent, bare_view, bare_log, plugin_log, end);
    r.plugin = summarise(sent, plugin_view, plugin_log, plugin_log, end);
    if (mode == log_mode::discarded)
        r.dumps_written = dumps_discarded.load() - discarded_before;

    std::uint32_t stalled = 0;
    const std::vector<double> bare_us = host_latencies_us(sent, bare_view, end, stalled);
    const std::vector<double> plugin_us = host_latencies_us(sent, plugin_view, end, stalled);
    std::uint32_t both = 0, plugin_earlier = 0;
    for (std::uint32_t k = 1; k <= count; ++k)
    {
        if (plugin_log.dumped[k])
        {
            ++r.dumped;
            r.dumped_extra_us.push_back(plugin_us[k] - bare_us[k]);
        }
        if (plugin_log.read_at[k] && bare_log.read_at[k])
        {
            ++both;
            plugin_earlier += plugin_log.read_at[k] < bare_log.read_at[k];
        }
    }
    r.plugin_read_first_pct = both ? 100.0 * plugin_earlier / both : 0.0;
    return r;
}

// ---- CPU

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

// Both threads over the same stretch of time, in per cent of one core.
void cpu_percent(pid_t a, pid_t b, int ms, double& pct_a, double& pct_b)
{
    const std::int64_t a0 = thread_cpu_ns(a), b0 = thread_cpu_ns(b), t0 = now_ns();
    sleep_ms(ms);
    const std::int64_t a1 = thread_cpu_ns(a), b1 = thread_cpu_ns(b), t1 = now_ns();
    const double span = double(t1 - t0);
    pct_a = a0 < 0 || a1 < 0 ? -1 : 100.0 * double(a1 - a0) / span;
    pct_b = b0 < 0 || b1 < 0 ? -1 : 100.0 * double(b1 - b0) / span;
}

struct cpu_pass
{
    double silent = -1, bare_silent = -1;
    double streaming = -1, bare_streaming = -1;
    double unplugged = -1, bare_unplugged = -1;
    double delete_unplugged_ms = 0;
    long long dumps_predicted = 0;
    bool plugin_first = false, swapped = false;
};

// Both readers through one device's life: attached but silent, streaming at
// 1000 reports per second, then unplugged.
cpu_pass run_cpu(int ms, bool plugin_first, bool swapped, const std::string& tag)
{
    cpu_pass r;
    r.plugin_first = plugin_first;
    r.swapped = swapped;
    use_log_mode(log_mode::qt_default);
    auto dev = make_device(tag);
    const std::string node = wait_node(*dev);
    read_log bare_log(0), plugin_log(0); // only counted, as in the other passes
    bare_reads.store(&bare_log);
    plugin_reads.store(&plugin_log);
    const auto cpus = layout.readers(swapped);
    std::unique_ptr<bare_reader> bare;
    started_plugin plugin;
    if (!plugin_first)
        bare = std::make_unique<bare_reader>(node, cpus.second);
    plugin = start_plugin(cpus.first);
    if (plugin_first)
        bare = std::make_unique<bare_reader>(node, cpus.second);
    sleep_ms(100);

    cpu_percent(plugin.reader, bare->thread_id(), ms, r.silent, r.bare_silent);
    {
        pacer p(*dev, 1000.0, 0);
        p.start();
        sleep_ms(100);
        cpu_percent(plugin.reader, bare->thread_id(), ms, r.streaming, r.bare_streaming);
    }
    dev->destroy();
    sleep_ms(100); // the kernel removes the node; every read fails from now on
    cpu_percent(plugin.reader, bare->thread_id(), ms, r.unplugged, r.bare_unplugged);
    r.delete_unplugged_ms = timed_delete(plugin.tracker);
    bare.reset();
    bare_reads.store(nullptr);
    plugin_reads.store(nullptr);
    r.dumps_predicted = plugin_log.nonempty / tracker_oxel::dump_every_reads;
    return r;
}

// ---- summaries over passes

struct spread
{
    double mid = 0, lo = 0, hi = 0;
};

spread spread_of(const std::vector<double>& v)
{
    spread s;
    if (v.empty())
        return s;
    s.mid = median(v);
    s.lo = *std::min_element(v.begin(), v.end());
    s.hi = *std::max_element(v.begin(), v.end());
    return s;
}

// The two passes of a pair run the readers on swapped CPUs; the pair's
// ratio is the geometric mean of its passes' ratios, which cancels a
// difference in speed between the two vCPUs (under emulation each is a
// thread of the host's, and the host's load falls on them unevenly).
std::vector<double> pair_ratios(const std::vector<pass_result>& passes, double (*of)(const side_figures&))
{
    std::vector<double> out;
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

struct row_summary
{
    double rate = 0;
    log_mode mode = log_mode::qt_default;
    int passes = 0, pairs = 0;
    double achieved = 0;
    double bare_p50 = 0, bare_p99 = 0, plugin_p50 = 0, plugin_p99 = 0;
    double bare_read_p50 = 0, bare_read_p99 = 0, plugin_read_p50 = 0, plugin_read_p99 = 0;
    spread r50, r99, r99_not_dumped, read_r50, read_r99;
    std::uint64_t reports = 0, bare_lost = 0, plugin_lost = 0, bare_unseen = 0, plugin_unseen = 0, stalled = 0;
    std::uint64_t dumped = 0;
    double dumped_extra_us = 0; // median over every dumped report
    double plugin_read_first_pct = 0;
    double delete_ms = 0, delete_max_ms = 0;
    bool loss_beside_none = false; // a pass where only the plugin lost reports
};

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

std::string spread_text(const spread& s)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.2f [%.2f-%.2f]", s.mid, s.lo, s.hi);
    return buf;
}

std::string cpu_text(double pct)
{
    char buf[32];
    if (pct < 0)
        return "n/a";
    std::snprintf(buf, sizeof(buf), "%.2f %%", pct);
    return buf;
}

// Lines of the debug log that are report dumps.
long long count_dump_lines(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    long long n = 0;
    while (std::getline(in, line))
        n += line.rfind("[Oxel HID]", 0) == 0;
    return n;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("oxel-bench-e2e"));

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
    auto number_of = [&](const QCommandLineOption& opt, double fallback, double low, double high, const char* what) {
        if (!parser.isSet(opt))
            return fallback;
        bool ok = false;
        const double v = parser.value(opt).toDouble(&ok);
        if (!ok || v < low || v > high)
            fail("--" + opt.names().first().toStdString() + " wants " + what + ", not '" + parser.value(opt).toStdString() + "'");
        return v;
    };
    const double seconds = number_of(seconds_opt, quick ? 0.1 : 1.0, 0.01, 600, "seconds between 0.01 and 600");
    const int cpu_ms = int(number_of(cpu_opt, quick ? 0.1 : 2.0, 0.01, 600, "seconds between 0.01 and 600") * 1000);
    const double pairs_d = number_of(pairs_opt, quick ? 1 : 5, 1, 100, "a whole number from 1 to 100");
    const double cpu_pairs_d = number_of(cpu_pairs_opt, quick ? 1 : 3, 1, 100, "a whole number from 1 to 100");
    if (pairs_d != std::floor(pairs_d) || cpu_pairs_d != std::floor(cpu_pairs_d))
        fail("--pairs and --cpu-pairs want whole numbers");
    const int pairs = int(pairs_d);
    const int cpu_passes = quick && !parser.isSet(cpu_pairs_opt) ? 1 : 2 * int(cpu_pairs_d);
    const std::uint32_t min_reports = quick ? 100 : 750;
    // The guest sends far fewer than 20000 a second; a pass of 20000 reports
    // would take many seconds there.
    const std::uint32_t max_reports = parser.isSet(seconds_opt) ? std::numeric_limits<std::uint32_t>::max() : 6000;

    if (access("/dev/uhid", W_OK) != 0)
    {
        std::printf("SKIP: /dev/uhid is not writable here (%s); run this in the guest: scripts/bench.sh\n", std::strerror(errno));
        return 77;
    }

    std::string debug_log;
    if (parser.isSet(debug_log_opt))
    {
        debug_log = parser.value(debug_log_opt).toStdString();
        const int keep = dup(STDERR_FILENO);
        const int log_fd = ::open(debug_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (keep < 0 || log_fd < 0)
            fail("cannot open " + debug_log + ": " + std::strerror(errno));
        say_to = fdopen(keep, "w");
        if (!say_to)
            fail(std::string("cannot keep stderr: ") + std::strerror(errno));
        std::setvbuf(say_to, nullptr, _IONBF, 0);
        dup2(log_fd, STDERR_FILENO);
        ::close(log_fd);
    }

    hidapi_read_timeout = reinterpret_cast<read_timeout_fn>(dlsym(RTLD_NEXT, "hid_read_timeout"));
    if (!hidapi_read_timeout)
        fail("cannot find hidapi's hid_read_timeout");
    if (hid_init() != 0)
        fail("hid_init failed");

    layout = cpu_layout::for_cpus(int(sysconf(_SC_NPROCESSORS_ONLN)));
    // Threads made from here on (the devices' event threads, the plugin's
    // reader before it is moved) start where this one runs.
    pin(this_thread_id(), layout.rest);
    if (!layout.fair())
        say("%d vCPUs: fewer than the four busy threads, so they share CPUs; figures for a smoke test only", layout.vcpus);

    const QString plugin_path = parser.isSet(plugin_opt) ? parser.value(plugin_opt) : QStringLiteral(OXEL_PLUGIN_PATH);
    QLibrary library(plugin_path);
    make_tracker = reinterpret_cast<tracker_constructor_fn>(library.resolve("GetConstructor"));
    if (!make_tracker)
        fail("cannot load the plugin: " + library.errorString().toStdString());

    // A pass of each kind whose figures are dropped: in the guest every page
    // of code comes in over 9p the first time it runs, and those faults
    // would land on the first row.
    long long default_dumps = 0;
    if (!quick)
    {
        say("warming up");
        default_dumps += run_pass(1000, 200, log_mode::qt_default, false, false, "oxel-bench-warm-0").dumps_predicted;
        run_pass(1000, 200, log_mode::discarded, true, true, "oxel-bench-warm-1");
    }

    // Pairs in the order ABBA: default, discarded, discarded, default, ... so
    // that a drift in the machine's load lands on both kinds alike. The
    // readers swap CPUs within each pair, and the order of the swap and of
    // opening the device alternates from pair to pair.
    std::vector<row_summary> rows;
    std::vector<pass_result> all_passes;
    int pass_index = 0;
    for (double rate : rates)
    {
        const auto count = std::min(max_reports, std::max(min_reports, std::uint32_t(rate * seconds)));
        say("%g reports/s: %d passes of %u reports", rate, 4 * pairs, count);
        std::vector<pass_result> by_mode[2];
        for (int pair = 0; pair < 2 * pairs; ++pair)
        {
            const log_mode mode = ((pair + 1) / 2) % 2 == 0 ? log_mode::qt_default : log_mode::discarded;
            for (int half = 0; half < 2; ++half)
            {
                const bool swapped = (pair / 2 + half) % 2 == 1;
                const bool plugin_first = (pair + half) % 2 == 1;
                pass_result r = run_pass(rate, count, mode, plugin_first, swapped, "oxel-bench-" + std::to_string(pass_index++));
                if (mode == log_mode::qt_default)
                    default_dumps += r.dumps_predicted;
                by_mode[mode == log_mode::qt_default ? 0 : 1].push_back(r);
                all_passes.push_back(std::move(r));
            }
        }
        rows.push_back(summarise_row(by_mode[0]));
        rows.push_back(summarise_row(by_mode[1]));
    }
    use_log_mode(log_mode::qt_default);

    say("CPU of both readers, %d passes of 3 x %d ms", cpu_passes, cpu_ms);
    std::vector<cpu_pass> cpu;
    for (int i = 0; i < cpu_passes; ++i)
    {
        cpu.push_back(run_cpu(cpu_ms, (i / 2) % 2 == 1, i % 2 == 1, "oxel-bench-cpu-" + std::to_string(i)));
        default_dumps += cpu.back().dumps_predicted;
    }

    say("done");

    // ---- the report
    std::printf("Guest: %d vCPUs; %s%s\n", layout.vcpus, layout.describe().c_str(),
                layout.fair() ? "" : " (not enough CPUs for a fair comparison)");
    std::printf("Each pass: the plugin and the bare reader on one virtual device at once, one host poller polling both.\n"
                "Latency from the device's write until the host holds that pose or a newer one, every report counted,\n"
                "microseconds; medians over the passes. Ratios plugin / bare: each pair's (the geometric mean of its two\n"
                "passes' ratios, the readers' CPUs swapped between them), median over the pairs [lowest-highest].\n\n");
    for (log_mode mode : {log_mode::qt_default, log_mode::discarded})
    {
        std::printf("Qt's debug output: %s\n", mode == log_mode::qt_default
                                                   ? (debug_log.empty() ? "Qt's default handler, to stderr"
                                                                        : ("Qt's default handler, to " + debug_log).c_str())
                                                   : "a handler that discards every message");
        std::printf("%6s %6s %3s | %7s %7s | %7s %7s | %-18s %-18s %-18s | %7s | %11s | %13s | %s\n", "rate/s", "sent/s",
                    "n", "bare50", "bare99", "plug50", "plug99", "ratio median", "ratio p99", "p99 not dumped",
                    "dump +us", "lost b/p", "unseen b/p", "delete ms");
        for (const row_summary& r : rows)
        {
            if (r.mode != mode)
                continue;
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
    std::printf("\nAt the reader's read, before any hand-off: median and p99 in microseconds, bare / plugin, and their\n"
                "ratios as above; plugin read first: share of reports whose read returned in the plugin's reader first:\n");
    for (const row_summary& r : rows)
        std::printf("  %-9s %6.0f/s: median %.0f / %.0f, ratio %s; p99 %.0f / %.0f, ratio %s; plugin read first %.0f %%\n",
                    mode_name(r.mode), r.rate, r.bare_read_p50, r.plugin_read_p50, spread_text(r.read_r50).c_str(),
                    r.bare_read_p99, r.plugin_read_p99, spread_text(r.read_r99).c_str(), r.plugin_read_first_pct);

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
        const cpu_pass& b = cpu[std::min(i + 1, cpu.size() - 1)];
        auto pair_ratio = [](double pa, double ba, double pb, double bb) { return std::sqrt(ratio(pa, ba) * ratio(pb, bb)); };
        r_silent.push_back(pair_ratio(a.silent, a.bare_silent, b.silent, b.bare_silent));
        r_streaming.push_back(pair_ratio(a.streaming, a.bare_streaming, b.streaming, b.bare_streaming));
        r_unplugged.push_back(pair_ratio(a.unplugged, a.bare_unplugged, b.unplugged, b.bare_unplugged));
    }
    const bool cpu_known = std::all_of(cpu.begin(), cpu.end(), [](const cpu_pass& c) {
        return c.silent >= 0 && c.bare_silent > 0 && c.unplugged >= 0 && c.bare_unplugged > 0;
    });
    const spread rs = spread_of(r_silent), rst = spread_of(r_streaming), ru = spread_of(r_unplugged);
    std::printf("\nReader thread CPU, share of one core, both readers at once (medians of %d passes; ratio plugin / bare\n"
                "by pairs as above):\n"
                "  silent device    plugin %s, bare %s, ratio %s\n"
                "  streaming 1000/s plugin %s, bare %s, ratio %s\n"
                "  after an unplug  plugin %s, bare %s, ratio %s\n"
                "  deleting the tracker after the unplug: %.2f ms\n",
                int(cpu.size()), cpu_text(median(c_silent)).c_str(), cpu_text(median(c_bare_silent)).c_str(), spread_text(rs).c_str(),
                cpu_text(median(c_streaming)).c_str(), cpu_text(median(c_bare_streaming)).c_str(), spread_text(rst).c_str(),
                cpu_text(median(c_unplugged)).c_str(), cpu_text(median(c_bare_unplugged)).c_str(), spread_text(ru).c_str(),
                median(d_unplugged));

    // The plugin's dumps, as predicted from its reads, against what was
    // written: a check that the reports called "dumped" are the right ones.
    long long discarded_predicted = 0, discarded_written = 0;
    for (const pass_result& p : all_passes)
        if (p.dumps_written >= 0)
        {
            discarded_predicted += p.dumps_predicted;
            discarded_written += p.dumps_written;
        }
    std::printf("\nReport dumps: %lld predicted from the plugin's reads and %lld written in the discarding passes",
                discarded_predicted, discarded_written);
    if (!debug_log.empty())
        std::printf("; %lld predicted and %lld lines in %s in the default ones (warm-up and CPU passes included)",
                    default_dumps, count_dump_lines(debug_log), debug_log.c_str());
    std::printf(".\n");

    // The targets, judged here only to be reported, on the default handler's
    // passes: the plugin as it ships.
    QStringList slow, lossy, slow_delete, slowest_delete;
    for (const row_summary& r : rows)
    {
        if (r.mode != log_mode::qt_default)
            continue;
        const QString rate = QString::number(r.rate, 'f', 0);
        if (r.r50.mid > 1.05 || r.r99.mid > 1.05)
            slow << rate;
        if (r.loss_beside_none)
            lossy << rate;
        if (r.delete_ms > read_timeout_ms + 1000.0 / r.rate)
            slow_delete << rate;
        if (r.delete_max_ms > read_timeout_ms + 1000.0 / r.rate)
            slowest_delete << rate + QStringLiteral("/s (") + QString::number(r.delete_max_ms, 'f', 1) + QStringLiteral(" ms)");
    }
    QStringList slow_discarded;
    for (const row_summary& r : rows)
        if (r.mode == log_mode::discarded && (r.r50.mid > 1.05 || r.r99.mid > 1.05))
            slow_discarded << QString::number(r.rate, 'f', 0);
    auto verdict = [](const QStringList& missed) {
        return missed.isEmpty() ? QStringLiteral("met") : QStringLiteral("missed at ") + missed.join(QStringLiteral(", ")) + QStringLiteral(" /s");
    };
    std::printf("\nTargets (reported, not asserted; medians of the per-pair ratios):\n");
    std::printf("  plugin latency within 1.05 x bare, median and p99: %s\n", qPrintable(verdict(slow)));
    std::printf("    (with Qt's debug output discarded:               %s)\n", qPrintable(verdict(slow_discarded)));
    std::printf("  no loss in a pass where the bare reader loses none: %s\n", qPrintable(verdict(lossy)));
    std::printf("  CPU silent within 1.0 x bare (%.2f):              %s\n", rs.mid,
                cpu_known ? (rs.mid <= 1.0 ? "met" : "missed") : "not measured (no schedstat)");
    std::printf("  CPU after unplug within 1.5 x bare (%.2f):        %s\n", ru.mid,
                cpu_known ? (ru.mid <= 1.5 ? "met" : "missed") : "not measured (no schedstat)");
    std::printf("  delete within 5 ms plus one report period:        %s (median of the passes)\n", qPrintable(verdict(slow_delete)));
    std::printf("    (the slowest pass:                               %s)\n",
                slowest_delete.isEmpty() ? "met" : qPrintable(QStringLiteral("missed at ") + slowest_delete.join(QStringLiteral(", "))));

    std::printf("guest,vcpus,%d\nguest,layout,%s\n", layout.vcpus, layout.describe().c_str());
    std::printf("csv,mode,rate,achieved_rate,passes,reports,bare_p50_us,bare_p99_us,plugin_p50_us,plugin_p99_us,"
                "ratio_p50,ratio_p50_lo,ratio_p50_hi,ratio_p99,ratio_p99_lo,ratio_p99_hi,"
                "ratio_p99_not_dumped,ratio_p99_not_dumped_lo,ratio_p99_not_dumped_hi,"
                "bare_lost,plugin_lost,bare_unseen,plugin_unseen,stalled,dumped,dumped_extra_us,"
                "read_ratio_p50,read_ratio_p99,plugin_read_first_pct,delete_ms,delete_max_ms\n");
    for (const row_summary& r : rows)
        std::printf("csv,%s,%.0f,%.0f,%d,%llu,%.2f,%.2f,%.2f,%.2f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,"
                    "%llu,%llu,%llu,%llu,%llu,%llu,%.1f,%.3f,%.3f,%.1f,%.3f,%.3f\n",
                    mode_name(r.mode), r.rate, r.achieved, r.passes, (unsigned long long)r.reports,
                    r.bare_p50, r.bare_p99, r.plugin_p50, r.plugin_p99,
                    r.r50.mid, r.r50.lo, r.r50.hi, r.r99.mid, r.r99.lo, r.r99.hi,
                    r.r99_not_dumped.mid, r.r99_not_dumped.lo, r.r99_not_dumped.hi,
                    (unsigned long long)r.bare_lost, (unsigned long long)r.plugin_lost,
                    (unsigned long long)r.bare_unseen, (unsigned long long)r.plugin_unseen,
                    (unsigned long long)r.stalled, (unsigned long long)r.dumped, r.dumped_extra_us,
                    r.read_r50.mid, r.read_r99.mid, r.plugin_read_first_pct, r.delete_ms, r.delete_max_ms);
    std::printf("pass,mode,rate,achieved_rate,plugin_first,swapped,reports,bare_p50_us,bare_p99_us,bare_p99_not_dumped_us,bare_max_us,"
                "plugin_p50_us,plugin_p99_us,plugin_p99_not_dumped_us,plugin_max_us,bare_lost,plugin_lost,bare_unseen,"
                "plugin_unseen,dumped,delete_ms,bare_read_p50_us,bare_read_p99_us,plugin_read_p50_us,plugin_read_p99_us\n");
    for (const pass_result& p : all_passes)
        std::printf("pass,%s,%.0f,%.0f,%d,%d,%u,%.2f,%.2f,%.2f,%.2f,%.2f,%.2f,%.2f,%.2f,%u,%u,%u,%u,%u,%.3f,%.2f,%.2f,%.2f,%.2f\n",
                    mode_name(p.mode), p.rate, p.achieved, int(p.plugin_first), int(p.swapped), p.count,
                    p.bare.p50, p.bare.p99, p.bare.p99_not_dumped, p.bare.max,
                    p.plugin.p50, p.plugin.p99, p.plugin.p99_not_dumped, p.plugin.max,
                    p.bare.lost, p.plugin.lost, p.bare.unseen, p.plugin.unseen, p.dumped, p.delete_ms,
                    p.bare.read_p50, p.bare.read_p99, p.plugin.read_p50, p.plugin.read_p99);
    std::printf("cpu,silent_pct,%.4f\ncpu,bare_silent_pct,%.4f\ncpu,silent_ratio,%.3f,%.3f,%.3f\n"
                "cpu,streaming_1000_pct,%.4f\ncpu,bare_streaming_1000_pct,%.4f\ncpu,streaming_1000_ratio,%.3f,%.3f,%.3f\n"
                "cpu,unplugged_pct,%.4f\ncpu,bare_unplugged_pct,%.4f\ncpu,unplugged_ratio,%.3f,%.3f,%.3f\n"
                "cpu,delete_unplugged_ms,%.3f\ncpu,passes,%d\n",
                median(c_silent), median(c_bare_silent), rs.mid, rs.lo, rs.hi,
                median(c_streaming), median(c_bare_streaming), rst.mid, rst.lo, rst.hi,
                median(c_unplugged), median(c_bare_unplugged), ru.mid, ru.lo, ru.hi,
                median(d_unplugged), int(cpu.size()));
    std::printf("cpupass,plugin_first,swapped,silent_pct,bare_silent_pct,streaming_1000_pct,bare_streaming_1000_pct,"
                "unplugged_pct,bare_unplugged_pct,delete_unplugged_ms\n");
    for (const cpu_pass& c : cpu)
        std::printf("cpupass,%d,%d,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.3f\n", int(c.plugin_first), int(c.swapped), c.silent,
                    c.bare_silent, c.streaming, c.bare_streaming, c.unplugged, c.bare_unplugged, c.delete_unplugged_ms);
    std::fflush(stdout);
    hid_exit();
    return 0;
}
