// The end-to-end benchmark's machinery: the virtual device, the two readers
// on it, the host's poller, the threads' CPUs, and one pass of each kind,
// which gives the figures of what happened in it.
#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

namespace oxel_bench {

std::int64_t now_ns(); // CLOCK_MONOTONIC
void sleep_ms(int ms);

// The program's own messages, on stderr; fail() exits with status 1.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fail(const std::string& message);

// Sends stderr, where Qt's default message handler writes the plugin's
// report dumps, to a file; say() goes on writing to the original stderr.
void send_debug_output_to(const std::string& path);

// The kernel paths a virtual tracker can take to the HID core, by name, and
// why this program cannot make one on a transport here (empty if it can).
const std::vector<std::string>& known_transports();
std::string transport_unavailable(const std::string& transport);

// hidapi, reached through this program's hid_read_timeout; the threads'
// CPUs for the CPUs online; the plugin. Fails, saying why, if any is
// missing.
void set_up(const QString& plugin_path);

// The CPUs online and which thread runs where, once set_up() has run.
int vcpus();
std::string threads_layout();

enum class log_mode { qt_default, discarded };

const char* mode_name(log_mode m);
void use_log_mode(log_mode m);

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

// One latency pass: both readers on one device, one host polling both.
struct pass_result
{
    // What to run: the readers' CPUs swapped or not, the plugin's handle
    // opened first or not, count reports at rate a second.
    std::string transport;
    double rate = 0;
    std::uint32_t count = 0;
    log_mode mode = log_mode::qt_default;
    bool plugin_first = false, swapped = false;

    double achieved = 0;
    side_figures bare{}, plugin{};
    std::uint32_t dumped = 0;            // counted reports the plugin dumped
    long long dumps_predicted = 0;       // from all its reads in the pass
    long long dumps_written = -1;        // counted by the discarding handler
    std::vector<double> dumped_extra_us{}; // plugin minus bare, per dumped report
    double plugin_read_first_pct = 0;    // of reports both read
    double delete_ms = 0;                // deleting the running tracker, streaming
};

pass_result run_pass(pass_result plan, const std::string& tag);

// One CPU pass: both readers through one device's life, for ms in each
// phase, and the virtual device's own threads (its event and output
// threads, and while streaming the thread that sends) beside them. Per cent
// of one core; -1 where the kernel keeps no per-thread figures.
enum cpu_phase { silent, streaming_1000, unplugged, cpu_phases };

struct cpu_pass
{
    std::string transport;
    bool plugin_first = false, swapped = false;

    double plugin[cpu_phases] = {-1, -1, -1}, bare[cpu_phases] = {-1, -1, -1};
    // The device before any reader opened it, then in the silent and the
    // streaming phases.
    double device_idle = -1, device_silent = -1, device_streaming = -1;
    double delete_unplugged_ms = 0;
    long long dumps_predicted = 0;
};

cpu_pass run_cpu(cpu_pass plan, int ms, const std::string& tag);

} // namespace oxel_bench
