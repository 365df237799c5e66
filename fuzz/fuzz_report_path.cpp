// Drives the tracker's whole report path from fuzzer bytes: a real
// tracker_oxel with its reader thread, started against the scripted hidapi
// fake, is fed reads of any length and report ID, timeouts and errors, while
// the "host" calls read_pose and recenter in between. Any pose the host sees
// must be the decoding of a valid report, in the order they were sent.
//
// Input: one byte choosing the interfaces, then operations, one byte each
// followed by their arguments (see the switch below). A short input simply
// ends the operations.

#include "fake-hidapi.h"
#include "pose-check.h"
#include "tracker-Oxel.h"

#include <QCoreApplication>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#if defined(__linux__)
#include <filesystem>
#include <fstream>
#endif
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace oxel_report;
namespace fake = fake_hidapi;
using namespace oxel_test;
using pose_t = pose_array;

namespace {

// Each error costs the reader a 5 ms back-off, against well under a
// millisecond for a whole input without one: errors are kept rare, and past
// one an input only slows the fuzzer down without reaching new code.
constexpr int max_errors_per_input = 1;
constexpr uint8_t error_one_in = 16;
constexpr int max_read_length = 64;

std::atomic<long> dump_lines{0};

void count_dumps(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtDebugMsg && message.startsWith(QLatin1String("[Oxel HID]")))
        ++dump_lines;
    else if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_report_path: %s\n", what);
    std::abort();
}

struct input
{
    const uint8_t* data;
    size_t size;
    size_t at = 0;

    bool empty() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    std::vector<unsigned char> bytes(size_t n)
    {
        n = std::min(n, size - std::min(at, size));
        std::vector<unsigned char> out(data + at, data + at + n);
        at += n;
        return out;
    }
};

void wait_until_consumed(const std::string& key)
{
    // Generous: the fuzzer may run on a loaded machine. Past this the reader
    // has stopped taking reports, which is itself the fault to report.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fake::reader_waiting(key))
    {
        if (std::chrono::steady_clock::now() > deadline)
            fail("the reader stopped taking reads");
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

#if defined(__linux__)
// The reader's thread as the kernel sees it, by the name Qt gives a QThread
// (its class name). QThread::wait returns before that thread has run its
// exit code, and that code is where Qt and glib free what they keep per
// thread: Qt's thread data, and the slice allocator's per-thread cache that
// glib makes when Qt gives the thread its main context. A leak check that
// runs meanwhile finds those blocks held by no thread it still scans and
// reports them, now and then, whatever the input. A thread stays in
// /proc/self/task until its exit code has run, so waiting for it to go
// leaves the leak check only what is really left behind. The name, not a
// count of threads: a sanitizer's runtime may start a thread of its own
// beside the first one the process makes.
size_t reader_threads()
{
    std::error_code ec;
    size_t n = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec))
    {
        std::ifstream comm(it->path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "tracker_oxel")
            ++n;
    }
    return n;
}

void wait_for_reader_thread_end()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (reader_threads() > 0)
    {
        if (std::chrono::steady_clock::now() > deadline)
            fail("the reader thread outlived its tracker");
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}
#endif

// Poses the device has sent, in order; [0] is the all-zero pose a tracker
// starts with.
struct sent_poses
{
    std::vector<pose_t> poses{pose_t{}};
    size_t last_seen = 0;

    void add(const std::vector<unsigned char>& report)
    {
        poses.push_back(decoded_report(report.data()));
    }
    // The host never sees an older pose after a newer one, nor one that no
    // valid report carried.
    void check_seen(const pose_t& p)
    {
        for (size_t i = last_seen; i < poses.size(); ++i)
            if (same_bits(poses[i], p))
            {
                last_seen = i;
                return;
            }
        fail("read_pose gave a pose that no later valid report carried");
    }
    void check_latest(const pose_t& p)
    {
        if (!same_bits(poses.back(), p))
            fail("read_pose does not give the last valid report once all reads are handled");
        last_seen = poses.size() - 1;
    }
};

void check_recenter(ITracker& t, const std::string& key)
{
    const size_t before = fake::writes().size();
    // recenter waits for the read in progress, which on an idle script lasts
    // its whole 5 ms timeout; timeouts pushed meanwhile end it early, as a
    // streaming device's next report would, and change no pose.
    std::atomic<bool> done{false};
    std::thread waker([&] {
        while (!done.load())
        {
            fake::push_reads(key, {fake::read_step::timed_out()});
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    const bool accepted = t.recenter();
    done = true;
    waker.join();
    const auto w = fake::writes();
    bool any = false;
    for (size_t i = before; i < w.size(); ++i)
    {
        if (w[i].bytes != std::vector<unsigned char>{0x02, 0x99})
            fail("recenter wrote something other than the centring report");
        any = any || w[i].result > 0;
    }
    if (w.size() == before || accepted != any)
        fail("recenter's result does not match the writes it made");
}

const int write_results[] = {2, 0, -1, 1};

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static QCoreApplication app(*argc, *argv);
    qInstallMessageHandler(count_dumps);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fake::reset();
    dump_lines = 0;
    input in{data, size};

    // Interfaces: one to three; the first may lack a path (opened by
    // identifiers) and the second may refuse to open (recenter's fallback).
    const uint8_t layout = in.byte();
    const int interfaces = 1 + layout % 3;
    std::vector<fake::interface_entry> list;
    for (int i = 0; i < interfaces; ++i)
        list.push_back({std::string("/dev/hidraw") + char('0' + i)});
    if (layout & 0x10)
        list[0].path = std::nullopt;
    if ((layout & 0x20) && interfaces > 1)
        fake::fail_open(*list[1].path);
    fake::set_interfaces(list);

    auto tracker = std::make_unique<tracker_oxel>();
    if (!tracker->start_tracker().is_ok())
        fail("start failed with an interface that opens");
    const std::string key = fake::opened().at(0);

    sent_poses sent;
    std::vector<unsigned char> last_data;
    long nonempty = 0;
    int errors = 0;
    auto push_data = [&](std::vector<unsigned char> report, int copies) {
        // The fake cuts a long report to the reader's buffer, as hidraw
        // does, so a long one starting with the pose ID is a pose too.
        if (report.size() >= 33 && report[0] == 1)
            for (int i = 0; i < copies; ++i)
                sent.add(report);
        // A read of no bytes is what a timeout returns; the fake's data step
        // wants at least one byte.
        const fake::read_step step = report.empty() ? fake::read_step::timed_out() : fake::read_step::report(report);
        if (!report.empty())
            nonempty += copies;
        fake::push_reads(key, std::vector<fake::read_step>(size_t(copies), step));
        last_data = std::move(report);
    };

    while (!in.empty())
    {
        switch (in.byte() % 8)
        {
        case 0: // a read of any length
            push_data(in.bytes(in.byte() % (max_read_length + 1)), 1);
            break;
        case 1: { // a full-size pose report
            // Full size from the start, zeros where the input runs out.
            std::vector<unsigned char> report(pose_report_size, 0);
            report[0] = pose_report_id;
            const auto fields = in.bytes(pose_report_size - 1);
            std::copy(fields.begin(), fields.end(), report.begin() + 1);
            push_data(std::move(report), 1);
            break;
        }
        case 2:
            fake::push_reads(key, {fake::read_step::timed_out()});
            break;
        case 3: // an error, now and then; otherwise a timeout
            if (in.byte() % error_one_in == 0 && ++errors <= max_errors_per_input)
                fake::push_reads(key, {fake::read_step::failed()});
            else
                fake::push_reads(key, {fake::read_step::timed_out()});
            break;
        case 4:
            sent.check_seen(pose_of(*tracker));
            break;
        case 5:
            wait_until_consumed(key);
            sent.check_latest(pose_of(*tracker));
            break;
        case 6: { // recenter; the held handle and a fallback handle answer as told
            const uint8_t answers = in.byte();
            fake::push_write_results(key, {write_results[answers % 4]});
            if (interfaces > 1)
                fake::push_write_results(*list.back().path, {write_results[(answers >> 2) % 4]});
            check_recenter(*tracker, key);
            break;
        }
        case 7: // the last read again, many times: reaches the periodic dump
            push_data(last_data, 1 + in.byte());
            break;
        }
    }

    wait_until_consumed(key);
    sent.check_latest(pose_of(*tracker));
    if (dump_lines.load() != nonempty / 100)
        fail("the report dump is not written once every hundred non-empty reads");
    // A reader asleep in its 5 ms read would hold up every input's teardown:
    // from here on reads return at once, and a pushed timeout wakes the one
    // in progress.
    fake::set_read_source(key, [](unsigned char*, std::size_t, int) { return 0; });
    fake::push_reads(key, {fake::read_step::timed_out()});
    tracker.reset();
#if defined(__linux__)
    wait_for_reader_thread_end();
#endif

    const fake::counts n = fake::get_counts();
    if (n.open_handles != 0 || n.unfreed_enumerations != 0)
        fail("a handle or an enumeration outlived the tracker");
    if (n.init != 1 || n.exit != 1)
        fail("hid_init and hid_exit are not paired");
    if (n.overlaps != 0)
        fail("two calls overlapped on one handle");
    return 0;
}
