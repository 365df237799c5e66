// Micro-benchmarks of the plugin's own code against the scripted hidapi:
// decoding, the reader loop at full speed, and read_pose with and without a
// reader storing beside it. Per-call figures (p50_ns, p99_ns) are taken with
// two clock reads around each call; clock_pair shows what those reads cost.

#include "fake-hidapi.h"
#include "figures.h"
#include "oxel-report.h"
#include "tracker-Oxel.h"

#include <benchmark/benchmark.h>

#include <QtGlobal>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace oxel_report;
using oxel_bench::percentile;
using clock_type = std::chrono::steady_clock;

namespace {

const std::string fake_path = "/dev/fake-oxel";

std::array<unsigned char, pose_report_size> sample_report(quint32 seq)
{
    raw_pose r;
    r.yaw = 123456789; r.pitch = -987654321; r.roll = 2147483647;
    r.x = -2147483647 - 1; r.y = 42; r.z = -42;
    r.seq = seq;
    return encode_pose_report(r);
}

// Counts what the fake has served, so a benchmark can tell how fast the
// reader consumed reports without touching the plugin.
std::atomic<long long> served{0};

// A device that always has a report ready: the reader runs as fast as the
// plugin and the fake let it.
void script_full_speed_device()
{
    fake_hidapi::reset();
    fake_hidapi::set_interfaces({fake_hidapi::interface_entry{fake_path}});
    fake_hidapi::set_read_source(fake_path, [report = sample_report(1)](unsigned char* buf, std::size_t length, int) {
        const std::size_t n = std::min(length, report.size());
        std::memcpy(buf, report.data(), n);
        served.fetch_add(1, std::memory_order_relaxed);
        return static_cast<int>(n);
    });
}

// The report dump every hundred reads is part of the reader's cost, but
// printing it would swamp the benchmark's own output.
void drop_messages(QtMsgType, const QMessageLogContext&, const QString&) {}

std::unique_ptr<tracker_oxel> start_full_speed_tracker(benchmark::State& state)
{
    script_full_speed_device();
    auto tracker = std::make_unique<tracker_oxel>();
    if (!tracker->start_tracker().is_ok())
    {
        state.SkipWithError("the tracker did not start against the scripted device");
        return nullptr;
    }
    return tracker;
}

void BM_decode_report(benchmark::State& state)
{
    auto report = sample_report(7);
    double pose[pose_size];
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(report.data());
        if (is_pose_report(report.data(), int(report.size())))
            decode_pose(read_raw_pose(report.data()), pose);
        benchmark::DoNotOptimize(pose);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_decode_report);

// The floor under the reader loop: the fake's own cost per read.
void BM_fake_read_alone(benchmark::State& state)
{
    script_full_speed_device();
    hid_device* dev = hid_open_path(fake_path.c_str());
    unsigned char buf[pose_report_size];
    for (auto _ : state)
        benchmark::DoNotOptimize(hid_read_timeout(dev, buf, sizeof(buf), tracker_oxel::read_timeout_ms));
    hid_close(dev);
    state.counters["reads_per_second"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_fake_read_alone);

// Reports the reader thread takes in per second of wall time, measured from
// the fake's count over each slice.
void BM_reader_loop(benchmark::State& state)
{
    const QtMessageHandler previous = qInstallMessageHandler(drop_messages);
    auto tracker = start_full_speed_tracker(state);
    long long total = 0;
    double seconds = 0;
    for (auto _ : state)
    {
        if (!tracker)
            break;
        const long long before = served.load();
        const auto t0 = clock_type::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const long long after = served.load();
        const std::chrono::duration<double> slice = clock_type::now() - t0;
        state.SetIterationTime(slice.count());
        total += after - before;
        seconds += slice.count();
    }
    tracker.reset();
    qInstallMessageHandler(previous);
    if (seconds > 0 && total == 0)
        state.SkipWithError("the reader took no report from the scripted device");
    state.counters["reports_per_second"] = benchmark::Counter(seconds > 0 ? double(total) / seconds : 0.0);
    state.counters["ns_per_report"] = benchmark::Counter(total > 0 ? seconds * 1e9 / double(total) : 0.0);
}
BENCHMARK(BM_reader_loop)->UseManualTime();

void BM_clock_pair(benchmark::State& state)
{
    std::vector<double> samples;
    samples.reserve(1 << 20);
    for (auto _ : state)
    {
        const auto t0 = clock_type::now();
        const auto t1 = clock_type::now();
        if (samples.size() < samples.capacity())
            samples.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
    state.counters["p50_ns"] = percentile(samples, 0.50);
    state.counters["p99_ns"] = percentile(samples, 0.99);
}
BENCHMARK(BM_clock_pair);

// No reader beside it: the cost of the lock and the copy alone.
void BM_read_pose_uncontended(benchmark::State& state)
{
    fake_hidapi::reset();
    tracker_oxel tracker;
    double pose[pose_size];
    for (auto _ : state)
    {
        tracker.read_pose(pose);
        benchmark::DoNotOptimize(pose);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_read_pose_uncontended);

// Shared by the threads of one run of BM_read_pose_timed; set up before
// they start and torn down after they have all stopped.
std::unique_ptr<tracker_oxel> shared_tracker;
bool shared_reader_started = false;
constexpr int max_threads = 8;
std::array<std::vector<double>, max_threads> thread_samples;

void setup_read_pose(const benchmark::State& state)
{
    qInstallMessageHandler(drop_messages);
    fake_hidapi::reset();
    shared_tracker = std::make_unique<tracker_oxel>();
    shared_reader_started = false;
    if (state.range(0) != 0)
    {
        script_full_speed_device();
        shared_reader_started = shared_tracker->start_tracker().is_ok();
    }
    for (auto& v : thread_samples)
    {
        v.clear();
        v.reserve(1 << 20);
    }
}

void teardown_read_pose(const benchmark::State&)
{
    shared_tracker.reset();
    qInstallMessageHandler(nullptr); // Qt's own handler again
}

// Argument 0: nothing else running; 1: the reader storing at full speed.
void BM_read_pose_timed(benchmark::State& state)
{
    auto& samples = thread_samples[std::size_t(state.thread_index())];
    if (state.range(0) != 0 && !shared_reader_started)
        state.SkipWithError("the tracker did not start against the scripted device");
    double pose[pose_size];
    for (auto _ : state)
    {
        const auto t0 = clock_type::now();
        shared_tracker->read_pose(pose);
        const auto t1 = clock_type::now();
        benchmark::DoNotOptimize(pose);
        if (samples.size() < samples.capacity())
            samples.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    }
    // Every thread has left its loop here; thread 0 speaks for all of them.
    if (state.thread_index() == 0)
    {
        std::vector<double> all;
        for (int i = 0; i < state.threads(); ++i)
            all.insert(all.end(), thread_samples[std::size_t(i)].begin(), thread_samples[std::size_t(i)].end());
        state.counters["p50_ns"] = percentile(all, 0.50);
        state.counters["p99_ns"] = percentile(all, 0.99);
        state.counters["max_ns"] = all.empty() ? 0.0 : *std::max_element(all.begin(), all.end());
    }
}
BENCHMARK(BM_read_pose_timed)->Setup(setup_read_pose)->Teardown(teardown_read_pose)->UseRealTime()
    ->ArgName("reader")->Arg(0)->Threads(1);
BENCHMARK(BM_read_pose_timed)->Setup(setup_read_pose)->Teardown(teardown_read_pose)->UseRealTime()
    ->ArgName("reader")->Arg(1)->Threads(1)->Threads(4)->Threads(8);

} // namespace

BENCHMARK_MAIN();
