// A hidraw node hands every input report to every open handle, so in each
// pass the two readers see the same reports at the same moment, and the
// machine's load at that moment lands on both. The bare reader does what
// the plugin's reader must do and nothing more: the same 33-byte read with
// the same timeout, the same decoding, and the pose stored under a mutex of
// the same kind. One host poller, on a CPU of its own, polls both the
// plugin's read_pose and the bare reader's slot, alternating which it asks
// first.
//
// Every report carries its number both as seq and as the raw x value, so
// the host side recognises each pose it is handed. The device side stamps
// CLOCK_MONOTONIC just before handing a report to the kernel.
// hid_read_timeout is interposed (this program exports its own, which calls
// hidapi's), so each reader's reads are known directly: which reports it
// read and when, and which of them the plugin's every-hundredth-read dump
// was written for.

#include "e2e/harness.h"

#include "figures.h"

#include "loaded-plugin.h"
#include "oxel-report.h"
#include "plugin-api.hpp"
#include "tracker-Oxel.h"
#include "virtual-device.h"

#include <QDir>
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
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <thread>

using namespace oxel_report;
using oxel_virtual::virtual_device;
using std::chrono::milliseconds;

namespace oxel_bench {
namespace {

constexpr int read_timeout_ms = tracker_oxel::read_timeout_ms;
const milliseconds device_wait(10000); // emulated guests are slow to make nodes

void sleep_until_ns(std::int64_t when)
{
    timespec t{};
    t.tv_sec = when / 1000000000;
    t.tv_nsec = when % 1000000000;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR)
    {
    }
}

// The program's own messages. With --debug-log, stderr carries Qt's debug
// output and these go to a copy of the original stderr.
std::FILE* say_to = stderr;
const std::int64_t started_ns = now_ns();

} // namespace

std::int64_t now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void sleep_ms(int ms)
{
    sleep_until_ns(now_ns() + std::int64_t(ms) * 1000000);
}

void say(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::fprintf(say_to, "oxel-bench-e2e: [%.1f s] ", double(now_ns() - started_ns) / 1e9);
    std::vfprintf(say_to, format, args);
    std::fputc('\n', say_to);
    va_end(args);
}

void fail(const std::string& message)
{
    say("%s", message.c_str());
    std::exit(1);
}

void send_debug_output_to(const std::string& path)
{
    const int keep = dup(STDERR_FILENO);
    const int log_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (keep < 0 || log_fd < 0)
        fail("cannot open " + path + ": " + std::strerror(errno));
    say_to = fdopen(keep, "w");
    if (!say_to)
        fail(std::string("cannot keep stderr: ") + std::strerror(errno));
    std::setvbuf(say_to, nullptr, _IONBF, 0);
    dup2(log_fd, STDERR_FILENO);
    ::close(log_fd);
}

const std::vector<std::string>& known_transports()
{
    static const std::vector<std::string> names = {"uhid", "usb"};
    return names;
}

std::string transport_unavailable(const std::string& transport)
{
    oxel_virtual::transport kind{};
    if (!oxel_virtual::parse_transport(transport, kind))
        return "no transport named " + transport;
    const std::string why = oxel_virtual::transport_unavailable(kind);
    return why.empty() ? why : transport + ": " + why;
}

namespace {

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

// The plugin, loaded later, binds to this definition (the link exports it,
// and C linkage makes it hidapi's name, namespace or not); both readers pay
// for the same clock read and store.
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

// ---- where each thread runs

namespace {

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
    bool poller_yields = true;

    // The readers' CPUs, plugin's first; swapped in every other pass.
    std::pair<int, int> readers(bool swapped) const
    {
        return swapped ? std::make_pair(bare_reader, plugin_reader) : std::make_pair(plugin_reader, bare_reader);
    }
};

cpu_layout layout_for(int n)
{
    if (n >= 5)
        return {n, 0, 1, 2, 3, 4, false};
    if (n == 4)
        return {n, 0, 1, 2, 3, 0, false};
    if (n == 3)
        return {n, 0, 1, 2, 0, 0, true};
    if (n == 2)
        return {n, 0, 1, 1, 0, 0, true};
    return {};
}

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
std::unique_ptr<virtual_device> make_device(const std::string& transport, const std::string& tag)
{
    oxel_virtual::identity id;
    if (!oxel_virtual::parse_transport(transport, id.kind))
        fail("no transport named " + transport);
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
        : dev(dev), period_ns(std::int64_t(1e9 / rate)), count(count), sent_at(count + 1, 0), worker([this] { run(); })
    {
    }

    ~pacer() { stop(); }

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

    double achieved_rate() const
    {
        return last_counted_ns > first_ns && count > 1 ? double(count - 1) * 1e9 / double(last_counted_ns - first_ns) : 0.0;
    }

    virtual_device& dev;
    std::atomic<pid_t> tid{0}; // the sending thread, once it runs
    const std::int64_t period_ns;
    const std::uint32_t count;
    std::vector<std::int64_t> sent_at; // by seq; 0 for not sent
    std::int64_t first_ns = 0, last_counted_ns = 0;
    bool refused = false; // by the kernel
    std::atomic<bool> stop_flag{false}, counted_done{false};

private:
    void run()
    {
        pin(this_thread_id(), layout.writer);
        tid.store(this_thread_id());
        first_ns = now_ns();
        for (std::uint64_t seq = 1; !stop_flag.load() && !refused; ++seq)
        {
            // Absolute deadlines: a late report does not push back the rest.
            sleep_until_ns(first_ns + std::int64_t(seq - 1) * period_ns);
            raw_pose p;
            p.x = p.y = p.z = qint32(seq & 0x7fffffff);
            p.seq = quint32(seq);
            const std::int64_t t = now_ns();
            refused = !dev.send_pose(p);
            if (seq <= count && !refused)
                sent_at[seq] = t;
            if (seq == count)
                last_counted_ns = t;
            if (seq == count || refused)
                counted_done.store(true);
        }
        counted_done.store(true);
    }

    std::thread worker; // last: it starts once the rest is made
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

// Both readers on one node, the plugin's on cpus.first and the bare one on
// cpus.second. Which handle opens first decides nothing the kernel
// promises, but the order alternates anyway.
started_plugin start_both(const std::string& node, std::pair<int, int> cpus, bool plugin_first,
                          std::unique_ptr<bare_reader>& bare)
{
    if (!plugin_first)
        bare = std::make_unique<bare_reader>(node, cpus.second);
    started_plugin plugin = start_plugin(cpus.first);
    if (plugin_first)
        bare = std::make_unique<bare_reader>(node, cpus.second);
    return plugin;
}

double timed_delete(std::unique_ptr<ITracker>& tracker)
{
    const std::int64_t t0 = now_ns();
    tracker.reset();
    return double(now_ns() - t0) / 1e6;
}

// ---- Qt's debug output

// Drops every message; counts the report dumps, to check the reads the
// dumps were predicted for.
std::atomic<long long> dumps_discarded{0};

void discard_messages(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (message.startsWith(QLatin1String("[Oxel HID]")))
        dumps_discarded.fetch_add(1, std::memory_order_relaxed);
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

// ---- the figures of one pass

constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();

// Latency of report k: until the host first holds pose k or a newer one.
std::vector<double> host_latencies_us(const std::vector<std::int64_t>& sent, const host_view& view, std::int64_t end,
                                      std::uint32_t& stalled)
{
    std::vector<double> us(view.count + 1, 0.0);
    std::int64_t first_newer = never;
    stalled = 0;
    for (std::uint32_t k = view.count + 1; k >= 1; --k)
    {
        if (view.seen[k] != 0)
            first_newer = std::min(first_newer, view.seen[k]);
        if (k > view.count)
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

side_figures figures_of(const std::vector<std::int64_t>& sent, const read_log& reads, const host_view& view,
                        const read_log& plugin_reads, std::int64_t end, std::vector<double>& us)
{
    side_figures f;
    us = host_latencies_us(sent, view, end, f.stalled);
    std::vector<double> all, not_dumped, read_us;
    for (std::uint32_t k = 1; k <= view.count; ++k)
    {
        all.push_back(us[k]);
        if (!plugin_reads.dumped[k])
            not_dumped.push_back(us[k]);
        if (reads.read_at[k] == 0)
            ++f.lost;
        else
            read_us.push_back(double(reads.read_at[k] - sent[k]) / 1000.0);
        f.unseen += view.seen[k] == 0;
    }
    f.p50 = percentile(all, 0.50);
    f.p99 = percentile(all, 0.99);
    f.max = percentile(all, 1.0);
    f.p99_not_dumped = percentile(not_dumped, 0.99);
    f.read_p50 = percentile(read_us, 0.50);
    f.read_p99 = percentile(read_us, 0.99);
    return f;
}

void figure_pass(pass_result& r, const std::vector<std::int64_t>& sent, const read_log& bare_log, const host_view& bare_view,
                 const read_log& plugin_log, const host_view& plugin_view, std::int64_t end)
{
    r.dumps_predicted = plugin_log.nonempty / tracker_oxel::dump_every_reads;
    std::vector<double> bare_us, plugin_us;
    r.bare = figures_of(sent, bare_log, bare_view, plugin_log, end, bare_us);
    r.plugin = figures_of(sent, plugin_log, plugin_view, plugin_log, end, plugin_us);
    std::uint32_t both = 0, plugin_earlier = 0;
    for (std::uint32_t k = 1; k <= r.count; ++k)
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
}

} // namespace

int vcpus()
{
    return layout.vcpus;
}

std::string threads_layout()
{
    if (layout.writer < 0)
        return "one CPU, nothing pinned";
    auto at = [](int cpu) { return std::to_string(cpu); };
    return "device writer CPU " + at(layout.writer) + ", the two readers CPUs " + at(layout.plugin_reader) + " and " +
           at(layout.bare_reader) + (layout.plugin_reader != layout.bare_reader ? " (swapped between the passes of a pair)" : "") +
           ", host poller CPU " + at(layout.poller) + (layout.poller_yields ? " (yielding)" : "") + ", everything else CPU " +
           at(layout.rest) + (layout.vcpus >= 4 ? "" : " (too few CPUs for a fair comparison)");
}

void set_up(const QString& plugin_path)
{
    hidapi_read_timeout = reinterpret_cast<read_timeout_fn>(dlsym(RTLD_NEXT, "hid_read_timeout"));
    if (!hidapi_read_timeout)
        fail("cannot find hidapi's hid_read_timeout");
    if (hid_init() != 0)
        fail("hid_init failed");

    layout = layout_for(int(sysconf(_SC_NPROCESSORS_ONLN)));
    // Threads made from here on (the devices' event threads, the plugin's
    // reader before it is moved) start where this one runs.
    pin(this_thread_id(), layout.rest);
    if (layout.vcpus < 4)
        say("%d vCPUs: fewer than the four busy threads, so they share CPUs; figures for a smoke test only", layout.vcpus);

    // Never unloaded: the plugin's code runs until the program ends.
    static oxel_test::loaded_plugin plugin;
    const QString error = plugin.load(plugin_path);
    if (!error.isEmpty())
        fail(error.toStdString());
    make_tracker = plugin.make_tracker;
}

const char* mode_name(log_mode m)
{
    return m == log_mode::qt_default ? "default" : "discarded";
}

void use_log_mode(log_mode m)
{
    qInstallMessageHandler(m == log_mode::qt_default ? nullptr : discard_messages);
}

// ---- one pass: both readers on one device, one host polling both

pass_result run_pass(pass_result r, const std::string& tag)
{
    const std::uint32_t count = r.count;
    auto dev = make_device(r.transport, tag);
    const std::string node = wait_node(*dev);

    read_log bare_log(count), plugin_log(count);
    bare_reads.store(&bare_log);
    plugin_reads.store(&plugin_log);
    use_log_mode(r.mode);
    const long long discarded_before = dumps_discarded.load();

    std::unique_ptr<bare_reader> bare;
    started_plugin plugin = start_both(node, layout.readers(r.swapped), r.plugin_first, bare);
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

    pacer p(*dev, r.rate, count);
    p.wait_counted();
    // Until both hosts hold the last counted pose or a newer one.
    const std::int64_t give_up = now_ns() + 2000000000LL;
    while ((bare_view.newest.load() < count || plugin_view.newest.load() < count) && now_ns() < give_up)
        sleep_ms(1);
    stop.store(true);
    host.join();
    const std::int64_t end = now_ns();

    r.delete_ms = timed_delete(plugin.tracker); // the device is still streaming
    bare->stop();
    p.stop();
    if (p.refused)
        fail("the kernel refused an input report");
    bare.reset();
    bare_reads.store(nullptr);
    plugin_reads.store(nullptr);
    if (plugin_log.nonempty == 0)
        fail("no read of the plugin's went through this program's hid_read_timeout; is it exported?");

    r.achieved = p.achieved_rate();
    if (r.mode == log_mode::discarded)
        r.dumps_written = dumps_discarded.load() - discarded_before;
    figure_pass(r, p.sent_at, bare_log, bare_view, plugin_log, plugin_view, end);
    return r;
}

// ---- CPU

namespace {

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

// Groups of threads over the same stretch of time, each group's CPU in per
// cent of one core; -1 for a group of which a thread has no figures.
std::vector<double> cpu_percent(const std::vector<std::vector<pid_t>>& groups, int ms)
{
    const auto sum = [](const std::vector<pid_t>& tids) {
        std::int64_t total = 0;
        for (pid_t t : tids)
        {
            const std::int64_t ns = thread_cpu_ns(t);
            if (ns < 0)
                return std::int64_t(-1);
            total += ns;
        }
        return total;
    };
    std::vector<std::int64_t> start;
    for (const auto& g : groups)
        start.push_back(sum(g));
    const std::int64_t t0 = now_ns();
    sleep_ms(ms);
    std::vector<double> pct;
    for (std::size_t i = 0; i < groups.size(); ++i)
    {
        const std::int64_t end = sum(groups[i]);
        pct.push_back(start[i] < 0 || end < 0 ? -1 : 100.0 * double(end - start[i]) / double(now_ns() - t0));
    }
    return pct;
}

// The virtual device's own threads in this process, which it names.
std::vector<pid_t> device_threads()
{
    std::vector<pid_t> tids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "oxel-vd-events" || name == "oxel-vd-outputs")
            tids.push_back(pid_t(std::stol(task.path().filename().string())));
    }
    return tids;
}

} // namespace

// Both readers through one device's life: attached but silent, streaming at
// 1000 reports per second, then unplugged.
cpu_pass run_cpu(cpu_pass r, int ms, const std::string& tag)
{
    use_log_mode(log_mode::qt_default);
    auto dev = make_device(r.transport, tag);
    const std::string node = wait_node(*dev);
    read_log bare_log(0), plugin_log(0); // only counted, as in the other passes
    bare_reads.store(&bare_log);
    plugin_reads.store(&plugin_log);
    sleep_ms(100);
    const std::vector<pid_t> device = device_threads();
    if (device.empty())
        fail("no thread of the virtual device's in /proc/self/task (oxel-vd-events)");
    r.device_idle = cpu_percent({device}, ms)[0];

    std::unique_ptr<bare_reader> bare;
    started_plugin plugin = start_both(node, layout.readers(r.swapped), r.plugin_first, bare);
    sleep_ms(100);

    auto pct = cpu_percent({{plugin.reader}, {bare->thread_id()}, device}, ms);
    r.plugin[silent] = pct[0], r.bare[silent] = pct[1], r.device_silent = pct[2];
    {
        pacer p(*dev, 1000.0, 0);
        sleep_ms(100);
        std::vector<pid_t> sending = device;
        sending.push_back(p.tid.load());
        pct = cpu_percent({{plugin.reader}, {bare->thread_id()}, sending}, ms);
        r.plugin[streaming_1000] = pct[0], r.bare[streaming_1000] = pct[1], r.device_streaming = pct[2];
    }
    dev->destroy();
    sleep_ms(100); // the kernel removes the node; every read fails from now on
    pct = cpu_percent({{plugin.reader}, {bare->thread_id()}}, ms);
    r.plugin[unplugged] = pct[0], r.bare[unplugged] = pct[1];
    r.delete_unplugged_ms = timed_delete(plugin.tracker);
    bare.reset();
    bare_reads.store(nullptr);
    plugin_reads.store(nullptr);
    r.dumps_predicted = plugin_log.nonempty / tracker_oxel::dump_every_reads;
    return r;
}

} // namespace oxel_bench
