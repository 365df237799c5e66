// The end-to-end benchmark's machinery: the virtual device, the two readers
// on it, the host's poller, the threads' CPUs, and one pass of each kind.
// Each pass gives the figures of what happened in it.
#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace oxel_bench {

// ---- time and the program's own messages

std::int64_t now_ns(); // CLOCK_MONOTONIC
void sleep_ms(int ms);

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fail(const std::string& message);

// Sends stderr, where Qt's default message handler writes the plugin's
// report dumps, to a file; say() goes on writing to the original stderr.
void send_debug_output_to(const std::string& path);

// The kernel paths a virtual tracker can take to the HID core, by name.
const std::vector<std::string>& known_transports();

// Why this program cannot make virtual devices on that transport here;
// empty if it can.
std::string transport_unavailable(const std::string& transport);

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

    static cpu_layout for_cpus(int n);
    bool fair() const { return vcpus >= 4; }
    // The readers' CPUs, plugin's first; swapped in every other pass.
    std::pair<int, int> readers(bool swapped) const;
    std::string describe() const;
};

const cpu_layout& threads_layout();

// hidapi, reached through this program's hid_read_timeout; the threads'
// CPUs for the CPUs online; the plugin. Fails, saying why, if any is
// missing.
void set_up(const QString& plugin_path);

// ---- Qt's debug output

enum class log_mode { qt_default, discarded };

const char* mode_name(log_mode m);
void use_log_mode(log_mode m);

// ---- one latency pass: both readers on one device, one host polling both

// Latency, in microseconds, runs from the device's write until the host
// first holds that pose or a newer one: a report the host never saw (lost,
// or replaced by a newer one between two polls) still counts, with the time
// its successor arrived.
struct side_figures
{
    double p50 = 0, p99 = 0, max = 0;
    double p99_not_dumped = 0;
    double read_p50 = 0, read_p99 = 0; // to the reader's read, not the host
    std::uint32_t lost = 0;    // never read by the reader
    std::uint32_t unseen = 0;  // that pose never in the host's hands
    std::uint32_t stalled = 0; // not even a newer pose by the end of the pass
};

struct pass_result
{
    std::string transport;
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

pass_result run_pass(const std::string& transport, double rate, std::uint32_t count, log_mode mode, bool plugin_first,
                     bool swapped, const std::string& tag);

// ---- one CPU pass: both readers through one device's life

// Per cent of one core; -1 where the kernel keeps no per-thread figures.
struct cpu_pass
{
    std::string transport;
    double silent = -1, bare_silent = -1;
    double streaming = -1, bare_streaming = -1;
    double unplugged = -1, bare_unplugged = -1;
    double delete_unplugged_ms = 0;
    long long dumps_predicted = 0;
    bool plugin_first = false, swapped = false;
};

cpu_pass run_cpu(const std::string& transport, int ms, bool plugin_first, bool swapped, const std::string& tag);

} // namespace oxel_bench
