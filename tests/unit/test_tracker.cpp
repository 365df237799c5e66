#include "fake-hidapi.h"
#include "log-capture.h"
#include "pose-check.h"
#include "tracker-Oxel.h"

#include <QElapsedTimer>
#include <QTest>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace oxel_report;
namespace fake = fake_hidapi;
using namespace oxel_test;
using bytes = std::vector<unsigned char>;

namespace {

const std::string held_path = "/dev/hidraw7";

bytes pose_bytes(const raw_pose& r)
{
    const auto a = encode_pose_report(r);
    return bytes(a.begin(), a.end());
}

raw_pose sample_pose(qint32 base)
{
    raw_pose r;
    r.yaw = base + 1; r.pitch = base + 2; r.roll = base + 3;
    r.x = base + 4; r.y = base + 5; r.z = base + 6;
    r.seq = quint32(base); r.status = 0;
    return r;
}

const pose_array zeros = {};

// One device with the held path, and a started tracker reading it.
std::unique_ptr<tracker_oxel> started_tracker()
{
    fake::set_interfaces({{held_path}});
    auto t = std::make_unique<tracker_oxel>();
    const module_status st = t->start_tracker();
    if (!st.is_ok())
        qFatal("start failed: %s", qPrintable(st.message()));
    return t;
}

} // namespace

class test_tracker : public QObject
{
    Q_OBJECT

private slots:
    void init() { fake::reset(); }

    void start_failures_data();
    void start_failures();
    void candidate_listing();
    void opens_first_interface_only();
    void opens_by_identifiers_when_first_has_no_path();

    void pose_is_zero_until_first_report();
    void pose_only_from_full_pose_reports_data();
    void pose_only_from_full_pose_reports();
    void dump_every_hundredth_nonempty_read();
    void pose_never_torn();
    void read_errors_back_off();
    void stops_promptly();

    void recenter_without_start();
    void recenter_on_held_handle();
    void recenter_fallback();
    void recenter_fallback_all_refuse();
    void recenter_never_overlaps_or_starves();

    void destruction_data();
    void destruction();
    void meta_object();
    void dialog_leaves_tracker_untouched();
};

void test_tracker::start_failures_data()
{
    QTest::addColumn<int>("init_result");
    QTest::addColumn<bool>("has_interface");
    QTest::addColumn<bool>("has_path");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("open_by_ids");
    QTest::addColumn<int>("enumerations");

    QTest::newRow("hidapi fails to initialise") << -1 << true << true << "Failed to initialize HIDAPI." << 0 << 0;
    QTest::newRow("no device") << 0 << false << true << "Oxel HID device not found." << 0 << 2;
    QTest::newRow("path does not open, no fallback") << 0 << true << true << "Oxel HID interface could not be opened." << 0 << 2;
    QTest::newRow("identifiers do not open") << 0 << true << false << "Oxel HID interface could not be opened." << 1 << 2;
}

void test_tracker::start_failures()
{
    QFETCH(int, init_result);
    QFETCH(bool, has_interface);
    QFETCH(bool, has_path);
    QFETCH(QString, message);
    QFETCH(int, open_by_ids);
    QFETCH(int, enumerations);

    fake::set_init_result(init_result);
    if (has_interface)
        fake::set_interfaces({{has_path ? std::optional<std::string>(held_path) : std::nullopt}});
    fake::fail_open(held_path);
    fake::set_open_by_identifiers(false);

    log_capture log;
    {
        tracker_oxel t;
        const module_status st = t.start_tracker();
        QVERIFY(!st.is_ok());
        QCOMPARE(st.message(), message);
        QVERIFY(!t.isRunning());
        if (!has_interface)
            QCOMPARE(log.lines(), QStringList());
        QCOMPARE(pose_of(t), zeros);
    }
    const fake::counts n = fake::get_counts();
    QCOMPARE(n.open, open_by_ids);
    QCOMPARE(n.enumerate, enumerations);
    QCOMPARE(n.unfreed_enumerations, 0);
    QCOMPARE(n.open_handles, 0);
    QCOMPARE(n.reads, 0);
    QCOMPARE(n.exit, 1);
}

void test_tracker::candidate_listing()
{
    fake::set_interfaces({
        {std::string("/dev/hidraw3"), 0, 0xFF00, 0x1},
        {std::nullopt, 2, 0x0001, 0xAB},
        {std::string("/dev/%2x%1"), -1, 0xFFAB, 0x0},
        // Another product: not listed.
        {std::string("/dev/other"), 1, 0x1, 0x1, 0x303A, 0x1234},
    });
    log_capture log;
    {
        tracker_oxel t;
        QVERIFY(t.start_tracker().is_ok());
    }
    QCOMPARE(log.lines(), QStringList({
        "  [0] path=/dev/hidraw3  iface=0  usage_page=0xff00  usage=0x1",
        "  [1] path=<null>  iface=2  usage_page=0x1  usage=0xab",
        "  [2] path=/dev/%2x%1  iface=-1  usage_page=0xffab  usage=0x0",
    }));
}

void test_tracker::opens_first_interface_only()
{
    fake::set_interfaces({{std::string("/dev/hidraw3")}, {std::string("/dev/hidraw4")}});
    {
        tracker_oxel t;
        QVERIFY(t.start_tracker().is_ok());
        QVERIFY(t.isRunning());
        QCOMPARE(t.priority(), QThread::HighPriority);
        QCOMPARE(fake::opened(), std::vector<std::string>({"/dev/hidraw3"}));
        QCOMPARE(fake::nonblocking_calls(), std::vector<int>({0}));
    }
    QCOMPARE(fake::get_counts().open, 0);
}

void test_tracker::opens_by_identifiers_when_first_has_no_path()
{
    fake::set_interfaces({{std::nullopt}, {std::string("/dev/hidraw4")}});
    tracker_oxel t;
    QVERIFY(t.start_tracker().is_ok());
    QCOMPARE(fake::opened(), std::vector<std::string>({fake::by_identifiers}));
    QCOMPARE(fake::get_counts().open_path, 0);
}

void test_tracker::pose_is_zero_until_first_report()
{
    tracker_oxel never_started;
    QCOMPARE(pose_of(never_started), zeros);

    fake::push_reads(held_path, {fake::read_step::timed_out()});
    auto t = started_tracker();
    QTRY_VERIFY(fake::reader_waiting(held_path));
    QCOMPARE(pose_of(*t), zeros);
}

void test_tracker::pose_only_from_full_pose_reports_data()
{
    QTest::addColumn<QByteArray>("report");
    QTest::addColumn<bool>("is_pose");

    const bytes full = pose_bytes(sample_pose(5000));
    const QByteArray pose(reinterpret_cast<const char*>(full.data()), int(full.size()));
    QByteArray other_id = pose;
    other_id[0] = 2;

    QTest::newRow("pose report") << pose << true;
    QTest::newRow("report ID 2") << other_id << false;
    QTest::newRow("32 bytes starting with 1") << pose.left(32) << false;
    QTest::newRow("one byte") << pose.left(1) << false;
}

void test_tracker::pose_only_from_full_pose_reports()
{
    QFETCH(QByteArray, report);
    QFETCH(bool, is_pose);

    const raw_pose first = sample_pose(100);
    auto t = started_tracker();
    fake::push_reads(held_path, {fake::read_step::report(pose_bytes(first))});
    QTRY_VERIFY(same_bits(pose_of(*t), decoded(first)));

    fake::push_reads(held_path, {fake::read_step::report(bytes(report.begin(), report.end()))});
    QTRY_VERIFY(fake::reader_waiting(held_path));
    QVERIFY(same_bits(pose_of(*t), is_pose ? decoded(sample_pose(5000)) : decoded(first)));
}

void test_tracker::dump_every_hundredth_nonempty_read()
{
    raw_pose full = sample_pose(-7);
    full.seq = 4000000000u;
    full.status = 0x11;
    const bytes report = pose_bytes(full);

    // 99 non-empty reads of any size and report ID, with timeouts and an
    // error between them that must not count.
    std::vector<fake::read_step> steps;
    for (int i = 0; i < 98; ++i)
    {
        steps.push_back(fake::read_step::report(i == 0 ? report : bytes{2, 9, 9}));
        steps.push_back(fake::read_step::timed_out());
    }
    steps.push_back(fake::read_step::failed());
    steps.push_back(fake::read_step::report({3}));

    log_capture log;
    auto t = started_tracker();
    fake::push_reads(held_path, steps);
    QTRY_VERIFY(fake::reader_waiting(held_path));
    QCOMPARE(log.lines_starting("[Oxel HID]"), QStringList());

    // The 100th: a short report with another ID over the first one's bytes;
    // the dump shows the buffer as that read left it.
    fake::push_reads(held_path, {fake::read_step::report({9, 0xff, 0xff, 0xff, 0xff})});
    const QString first_dump =
        "[Oxel HID] res= 5 sizeof= 33 report_id= 9 yaw= -1 pitch= -5 roll= -4"
        " x= -3 y= -2 z= -1 seq= 4000000000 status= 17";
    QTRY_COMPARE(log.lines_starting("[Oxel HID]"), QStringList({first_dump}));

    std::vector<fake::read_step> next(99, fake::read_step::report({4}));
    next.push_back(fake::read_step::report(report));
    fake::push_reads(held_path, next);
    const QString second_dump =
        "[Oxel HID] res= 33 sizeof= 33 report_id= 1 yaw= -6 pitch= -5 roll= -4"
        " x= -3 y= -2 z= -1 seq= 4000000000 status= 17";
    QTRY_COMPARE(log.lines_starting("[Oxel HID]"), QStringList({first_dump, second_dump}));
}

void test_tracker::pose_never_torn()
{
    const raw_pose a = sample_pose(1000), b = sample_pose(-2000000);
    const bytes ra = pose_bytes(a), rb = pose_bytes(b);
    std::atomic<long> served{0};
    fake::set_read_source(held_path, [&](unsigned char* buf, std::size_t len, int) {
        const bytes& r = (served.fetch_add(1) & 1) ? rb : ra;
        std::memcpy(buf, r.data(), std::min(len, r.size()));
        return int(std::min(len, r.size()));
    });

    log_capture quiet; // the dump lines of a fast stream
    auto t = started_tracker();
    const auto pa = decoded(a), pb = decoded(b);
    std::atomic<int> torn{0};
    std::vector<std::thread> hosts;
    for (int i = 0; i < 4; ++i)
        hosts.emplace_back([&] {
            for (int k = 0; k < 20000; ++k)
            {
                const auto p = pose_of(*t);
                if (!same_bits(p, pa) && !same_bits(p, pb) && !same_bits(p, zeros))
                    ++torn;
            }
        });
    for (auto& h : hosts)
        h.join();
    t.reset();
    QCOMPARE(torn.load(), 0);
    QVERIFY(served.load() > 100);
}

void test_tracker::read_errors_back_off()
{
    auto t = started_tracker();
    fake::set_gone(held_path);
    QTRY_VERIFY(fake::get_counts().reads >= 2);
    const long long before = fake::get_counts().reads;
    QTest::qSleep(200);
    const long long failed_reads = fake::get_counts().reads - before;
    // With a 5 ms pause after each error, 200 ms hold about 40 reads; a
    // busy loop does hundreds of thousands.
    QVERIFY2(failed_reads <= 80, qPrintable(QString::number(failed_reads)));
    QVERIFY(failed_reads >= 5);
}

void test_tracker::stops_promptly()
{
    for (bool gone : {false, true})
    {
        fake::reset();
        auto t = started_tracker();
        fake::set_gone(held_path, gone);
        QTRY_VERIFY(fake::get_counts().reads >= 2);
        QElapsedTimer timer;
        timer.start();
        t.reset();
        // One read timeout, or one back-off, and then the join; a generous
        // bound still catches a reader that ignores the run flag.
        QVERIFY2(timer.elapsed() < 500, qPrintable(QString::number(timer.elapsed())));
        const fake::counts n = fake::get_counts();
        QCOMPARE(n.open_handles, 0);
        QCOMPARE(n.exit, 1);
    }
}

void test_tracker::recenter_without_start()
{
    fake::set_init_result(-1);
    tracker_oxel never_started;
    QVERIFY(!never_started.recenter());
    tracker_oxel failed;
    QVERIFY(!failed.start_tracker().is_ok());
    const fake::counts before = fake::get_counts();
    QVERIFY(!failed.recenter());
    const fake::counts after = fake::get_counts();
    QCOMPARE(after.writes, before.writes);
    QCOMPARE(after.enumerate, before.enumerate);
    QCOMPARE(after.open_path, before.open_path);
    QCOMPARE(after.writes, 0);
}

void test_tracker::recenter_on_held_handle()
{
    auto t = started_tracker();
    QVERIFY(t->recenter());
    const auto w = fake::writes();
    QCOMPARE(w.size(), size_t(1));
    QCOMPARE(w[0].handle, 1);
    QCOMPARE(w[0].bytes, bytes({0x02, 0x99}));
    QCOMPARE(fake::get_counts().enumerate, 2); // both at start, none here
}

void test_tracker::recenter_fallback()
{
    const std::string a = held_path, c = "/dev/hidraw8", d = "/dev/hidraw9", e = "/dev/hidraw10";
    fake::set_interfaces({{a}, {std::nullopt}, {c}, {d}, {e}});
    fake::fail_open(c);
    fake::push_write_results(a, {-1, 0}); // the held handle, then a fresh one on it
    tracker_oxel t;
    QVERIFY(t.start_tracker().is_ok());

    QVERIFY(t.recenter());

    const auto w = fake::writes();
    QCOMPARE(w.size(), size_t(3));
    const std::vector<std::pair<int, std::string>> expected = {{1, a}, {2, a}, {3, d}};
    for (size_t i = 0; i < w.size(); ++i)
    {
        QCOMPARE(w[i].handle, expected[i].first);
        QCOMPARE(w[i].key, expected[i].second);
        QCOMPARE(w[i].bytes, bytes({0x02, 0x99}));
    }
    // e is never opened: the first accepted write ends the search.
    QCOMPARE(fake::opened(), std::vector<std::string>({a, a, d}));
    const fake::counts n = fake::get_counts();
    QCOMPARE(n.close, 2);
    QCOMPARE(n.open_handles, 1);
    QCOMPARE(n.unfreed_enumerations, 0);
}

void test_tracker::recenter_fallback_all_refuse()
{
    fake::set_interfaces({{held_path}, {std::string("/dev/hidraw8")}});
    fake::push_write_results(held_path, {-1, -1});
    fake::push_write_results("/dev/hidraw8", {0});
    tracker_oxel t;
    QVERIFY(t.start_tracker().is_ok());
    QVERIFY(!t.recenter());
    QCOMPARE(fake::writes().size(), size_t(3));
    const fake::counts n = fake::get_counts();
    QCOMPARE(n.open_handles, 1);
    QCOMPARE(n.unfreed_enumerations, 0);
}

void test_tracker::recenter_never_overlaps_or_starves()
{
    // A device streaming faster than the reader can take it: every read
    // returns within microseconds and the reader wants the handle straight
    // back, long before a sleeping writer has woken up.
    const bytes report = pose_bytes(sample_pose(3));
    fake::set_read_source(held_path, [&](unsigned char* buf, std::size_t len, int) {
        QElapsedTimer busy;
        busy.start();
        while (busy.nsecsElapsed() < 2000) {}
        std::memcpy(buf, report.data(), std::min(len, report.size()));
        return int(std::min(len, report.size()));
    });
    auto t = started_tracker();
    QTRY_VERIFY(fake::get_counts().reads > 10);

    log_capture quiet; // the dump lines of a fast stream

    // Alone, a recentre waits for the read in progress and then gets the
    // handle: the reader does not take it again meanwhile. The count also
    // takes in reads begun while this thread was on its way into recenter,
    // so a rare recentre may see a few more.
    const int tries = 400;
    int slow = 0;
    long long worst = 0;
    for (int k = 0; k < tries; ++k)
    {
        const long long before = fake::get_counts().reads;
        QVERIFY(t->recenter());
        const long long waited = fake::writes().back().reads_before - before;
        worst = std::max(worst, waited);
        if (waited > 4)
            ++slow;
    }
    qInfo("reads while a recentre waited: worst %lld, more than 4 in %d of %d", worst, slow, tries);
    QVERIFY2(slow <= tries / 50, qPrintable(QString::number(slow)));

    // Several host threads at once: every write accepted, none overlapping a
    // read or another write.
    std::atomic<int> refused{0};
    std::vector<std::thread> hosts;
    for (int i = 0; i < 4; ++i)
        hosts.emplace_back([&] {
            for (int k = 0; k < 100; ++k)
                if (!t->recenter())
                    ++refused;
        });
    for (auto& h : hosts)
        h.join();
    t.reset();

    const fake::counts n = fake::get_counts();
    QCOMPARE(n.overlaps, 0);
    QCOMPARE(refused.load(), 0);
    QCOMPARE(n.writes, tries + 400);
}

void test_tracker::destruction_data()
{
    QTest::addColumn<int>("case_");
    QTest::newRow("never started") << 0;
    QTest::newRow("start failed") << 1;
    QTest::newRow("running") << 2;
}

void test_tracker::destruction()
{
    QFETCH(int, case_);
    if (case_ == 2)
        fake::set_interfaces({{held_path}});
    {
        tracker_oxel t;
        if (case_ > 0)
            QCOMPARE(t.start_tracker().is_ok(), case_ == 2);
    }
    const fake::counts n = fake::get_counts();
    QCOMPARE(n.exit, 1);
    QCOMPARE(n.init, case_ > 0 ? 1 : 0);
    QCOMPARE(n.close, case_ == 2 ? 1 : 0);
    QCOMPARE(n.open_handles, 0);
    QCOMPARE(n.unfreed_enumerations, 0);
}

void test_tracker::meta_object()
{
    tracker_oxel t;
    QCOMPARE(t.metaObject()->className(), "tracker_oxel");
    QCOMPARE(t.metaObject()->superClass(), &QThread::staticMetaObject);
    QCOMPARE(t.qt_metacast("tracker_oxel"), static_cast<void*>(&t));
    QCOMPARE(t.qt_metacast("ITracker"), static_cast<void*>(static_cast<ITracker*>(&t)));
    QCOMPARE(t.qt_metacast("QThread"), static_cast<void*>(static_cast<QThread*>(&t)));
    QCOMPARE(t.qt_metacast("tracker_oxel_dialog"), nullptr);
    QCOMPARE(t.metaObject()->methodCount(), QThread::staticMetaObject.methodCount());
    QCOMPARE(t.metaObject()->propertyCount(), QThread::staticMetaObject.propertyCount());
    QCOMPARE(fake::get_counts().init, 0);
}

void test_tracker::dialog_leaves_tracker_untouched()
{
    const raw_pose first = sample_pose(40), second = sample_pose(80);
    fake::push_reads(held_path, {fake::read_step::report(pose_bytes(first))});
    auto t = started_tracker();
    QTRY_VERIFY(fake::reader_waiting(held_path));
    const fake::counts before = fake::get_counts();
    const auto opened_before = fake::opened();

    {
        tracker_oxel_dialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QVERIFY(dialog.close());
    }

    QVERIFY(same_bits(pose_of(*t), decoded(first)));
    const fake::counts after = fake::get_counts();
    QCOMPARE(after.enumerate, before.enumerate);
    QCOMPARE(after.open_path + after.open, before.open_path + before.open);
    QCOMPARE(after.close, before.close);
    QCOMPARE(after.writes, before.writes);
    QCOMPARE(after.exit, before.exit);
    QCOMPARE(fake::opened(), opened_before);

    // And the reader still delivers.
    fake::push_reads(held_path, {fake::read_step::report(pose_bytes(second))});
    QTRY_VERIFY(same_bits(pose_of(*t), decoded(second)));
}

QTEST_MAIN(test_tracker)
#include "test_tracker.moc"
