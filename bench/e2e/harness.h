// The end-to-end benchmark's machinery: the virtual device, the two readers
// on it, the host's poller, the threads' CPUs, and one pass of each kind.
// It records what happened; e2e/results.h makes figures of it.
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

// What one reader did with reports 1..count, by seq; seqs past the counted
// range share the last slot (count + 1). Times are now_ns(), 0 for never.
struct reader_trace
{
    std::vector<std::int64_t> read_at;  // the reader first read that report
    std::vector<unsigned char> dumped;  // its read was one the plugin dumps after
    long long nonempty = 0;             // reads that returned a report
    std::vector<std::int64_t> seen;     // the host first held that pose
};

struct pass_trace
{
    std::string transport;
    double rate = 0, achieved = 0;
    log_mode mode = log_mode::qt_default;
    bool plugin_first = false, swapped = false;
    std::uint32_t count = 0;
    std::vector<std::int64_t> sent; // by seq, when it went to the kernel
    reader_trace bare, plugin;
    std::int64_t end = 0;           // the host stopped polling
    double delete_ms = 0;           // deleting the running tracker, streaming
    long long dumps_written = -1;   // counted by the discarding handler
};

pass_trace run_pass(const std::string& transport, double rate, std::uint32_t count, log_mode mode, bool plugin_first, bool swapped,
                    const std::string& tag);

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
