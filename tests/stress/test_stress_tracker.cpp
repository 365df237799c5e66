// The tracker's own code against the scripted fake, pushed harder than the
// unit tests do: many lifetimes in a row, and many host threads at once
// while the device streams as fast as the reader takes reports.

#include "fake-hidapi.h"
#include "hang-guard.h"
#include "log-capture.h"
#include "pose-check.h"
#include "pose-reports.h"
#include "process-counts.h"
#include "tracker-Oxel.h"

#include <QDeadlineTimer>
#include <QTest>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace fake = fake_hidapi;
using namespace oxel_test;
using oxel_report::raw_pose;
using pose_t = pose_array;
using report_t = std::vector<unsigned char>;

namespace {

const std::string held_path = "/dev/hidraw7";
// How long a wait for a state waits before it gives up: a loaded machine
// may take seconds over what an idle one does at once.
constexpr int state_wait_ms = 10000;
constexpr auto step_deadline = std::chrono::seconds(30);

raw_pose raw_of(qint32 k)
{
    raw_pose r;
    r.yaw = k * 3; r.pitch = -k * 5; r.roll = k * 7;
    r.x = k * 11; r.y = -k * 13; r.z = k * 17;
    r.seq = quint32(k);
    return r;
}

// A pose report laid out here, as the device sends it, rather than by the
// plugin's header: report ID 1, then yaw pitch roll x y z seq status, each
// four bytes little-endian.
report_t report_of(const raw_pose& r)
{
    report_t b(33);
    b[0] = 0x01;
    const auto put = [&b](std::size_t offset, quint32 v) {
        for (std::size_t i = 0; i < 4; ++i)
            b[offset + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    put(1, quint32(r.yaw));
    put(5, quint32(r.pitch));
    put(9, quint32(r.roll));
    put(13, quint32(r.x));
    put(17, quint32(r.y));
    put(21, quint32(r.z));
    put(25, r.seq);
    put(29, r.status);
    return b;
}

// A device that always has the next report ready: each read returns at once
// with the next of these, round and round.
fake::read_source stream_of(std::vector<report_t> reports, std::atomic<long>& served)
{
    return [reports = std::move(reports), &served](unsigned char* buf, std::size_t len, int) {
        const report_t& r = reports[std::size_t(served.fetch_add(1)) % reports.size()];
        const std::size_t n = std::min(len, r.size());
        std::memcpy(buf, r.data(), n);
        return int(n);
    };
}

} // namespace

class test_stress_tracker : public QObject
{
    Q_OBJECT

private slots:
    void init() { fake::reset(); }

    void reports_laid_out_as_sent();
    void create_start_delete_cycles();
    void host_threads_while_streaming();
};

// The layout the cycles stream is the literal table's: a field at the wrong
// place or in the wrong byte order would show here, not as a pose the
// tracker never reaches.
void test_stress_tracker::reports_laid_out_as_sent()
{
    raw_pose own;
    own.yaw = 1000000; own.pitch = -2000000; own.roll = 3000000;
    own.x = -4000000; own.y = 5000000; own.z = -6000000;
    own.seq = 7; own.status = 8;
    QCOMPARE(report_of(own), bytes_of(pose_reports[1].hex));
    raw_pose full;
    full.yaw = 2147483647; full.pitch = -2147483647; full.roll = -2147483647 - 1;
    full.x = -2147483647 - 1; full.y = 2147483647; full.z = -2147483647;
    full.seq = 4294967295u; full.status = 2147483648u;
    QCOMPARE(report_of(full), bytes_of(pose_reports[2].hex));
}

void test_stress_tracker::create_start_delete_cycles()
{
    const int cycles = 1000;
    log_capture quiet; // the report dumps of a fast stream
    fake::set_interfaces({{held_path}});
    const int threads_before = process_threads();
    long served_total = 0;

    for (int cycle = 0; cycle < cycles; ++cycle)
    {
        // A pose of its own for every cycle: a tracker that saw an older
        // tracker's report, or kept one, would show it.
        const raw_pose raw = raw_of(cycle + 1);
        const pose_t expected = decoded(raw);
        std::atomic<long> served{0};
        fake::set_read_source(held_path, stream_of({report_of(raw)}, served));

        hang_guard guard("cycle " + std::to_string(cycle), step_deadline);
        auto tracker = std::make_unique<tracker_oxel>();
        QVERIFY(same_bits(pose_of(*tracker), pose_t{}));
        const module_status st = tracker->start_tracker();
        QVERIFY2(st.is_ok(), qPrintable(st.message()));

        const QDeadlineTimer deadline{std::chrono::milliseconds(step_deadline)};
        while (!same_bits(pose_of(*tracker), expected) && !deadline.hasExpired())
            std::this_thread::yield();
        QVERIFY2(same_bits(pose_of(*tracker), expected), qPrintable(QString("cycle %1: no pose").arg(cycle)));

        tracker.reset();
        const fake::counts n = fake::get_counts();
        QCOMPARE(n.open_handles, 0);
        QCOMPARE(n.unfreed_enumerations, 0);
        QCOMPARE(n.init, cycle + 1);
        QCOMPARE(n.exit, cycle + 1);
        // Nothing reads once the tracker is gone.
        const long after_delete = served.load();
        served_total += after_delete;
        QCOMPARE(fake::get_counts().reads, n.reads);
        QCOMPARE(served.load(), after_delete);
    }

    // A finished thread may take a moment to leave the kernel's list.
    QTRY_COMPARE_WITH_TIMEOUT(process_threads(), threads_before, state_wait_ms);
    QCOMPARE(fake::get_counts().overlaps, 0);
    QCOMPARE(fake::get_counts().global_overlaps, 0);
    qInfo("%d create-start-delete cycles, %ld reports read", cycles, served_total);
}

void test_stress_tracker::host_threads_while_streaming()
{
    constexpr int host_threads = 8;
    constexpr int rounds = 20000;        // read_pose calls per thread, at least
    // The hosts go on until the reader has streamed this many reports among
    // their calls: a reader the hosts starve shows as a hang.
    constexpr long min_streamed = 2000;
    constexpr int recenter_every = 100;  // so 200 recentres per thread

    // The literal reports, a value of its own in every field of each and
    // full scale both ways among them: a pose put together from two reports
    // matches none of them.
    std::vector<report_t> reports;
    std::vector<pose_t> poses{pose_t{}};
    for (const pose_report_case& c : pose_reports)
    {
        reports.push_back(bytes_of(c.hex));
        poses.push_back(c.pose);
    }
    std::atomic<long> served{0};
    fake::set_read_source(held_path, stream_of(reports, served));
    fake::set_interfaces({{held_path}});

    log_capture quiet;
    auto tracker = std::make_unique<tracker_oxel>();
    QVERIFY(tracker->start_tracker().is_ok());
    QTRY_VERIFY_WITH_TIMEOUT(served.load() > 100, state_wait_ms);
    const long served_before_hosts = served.load();

    std::atomic<int> torn{0}, refused{0}, centred{0};
    {
        hang_guard guard("host threads calling read_pose and recenter", std::chrono::seconds(120));
        std::vector<std::thread> hosts;
        for (int h = 0; h < host_threads; ++h)
            hosts.emplace_back([&] {
                for (int k = 1; k <= rounds || served.load() - served_before_hosts < min_streamed; ++k)
                {
                    const pose_t p = pose_of(*tracker);
                    if (std::none_of(poses.begin(), poses.end(), [&](const pose_t& q) { return same_bits(p, q); }))
                        ++torn;
                    if (k % recenter_every)
                        continue;
                    ++centred;
                    if (!tracker->recenter())
                        ++refused;
                }
            });
        for (auto& t : hosts)
            t.join();
    }
    const long streamed = served.load() - served_before_hosts;
    tracker.reset();

    // The calls on the held handle in the order they began: the reader read
    // between any two writes, however the threads were scheduled, since it
    // always wanted the handle back at once.
    const auto calls = fake::calls_on(1);
    long long writes_in_a_row = 0, longest_reads = 0, reads = -1; // -1: before the first write
    for (std::size_t i = 0; i < calls.size(); ++i)
    {
        if (calls[i].kind == fake::call_record::read)
        {
            if (reads >= 0)
                ++reads;
            continue;
        }
        longest_reads = std::max(longest_reads, reads);
        reads = 0;
        if (i > 0 && calls[i - 1].kind == fake::call_record::write)
            ++writes_in_a_row;
    }
    qInfo("%d host threads: at least %d read_pose and %d recenter calls each, %ld reports streamed meanwhile;"
          " most reads between two writes %lld",
          host_threads, rounds, rounds / recenter_every, streamed, longest_reads);

    QCOMPARE(torn.load(), 0);
    QCOMPARE(refused.load(), 0);
    const fake::counts n = fake::get_counts();
    QCOMPARE(n.overlaps, 0);
    QCOMPARE(n.global_overlaps, 0);
    QCOMPARE(n.writes, centred.load());
    QVERIFY(n.writes >= host_threads * (rounds / recenter_every));
    QCOMPARE(n.unrecorded_calls, 0);
    QCOMPARE(writes_in_a_row, 0);
}

QTEST_GUILESS_MAIN(test_stress_tracker)
#include "test_stress_tracker.moc"
