#include "fake-hidapi.h"
#include "hang-guard.h"
#include "host-thread.h"
#include "log-capture.h"
#include "pose-check.h"
#include "pose-reports.h"
#include "report-shapes.h"
#include "tracker-Oxel.h"

#include <QDeadlineTimer>
#include <QTest>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#ifdef Q_OS_LINUX
#include <dlfcn.h>
#endif

namespace fake = fake_hidapi;
using namespace oxel_test;
using bytes = std::vector<unsigned char>;
using steady = std::chrono::steady_clock;
using outcome = host_thread::outcome;

namespace {

const std::string held_path = "/dev/hidraw7";
// How long a wait for a state waits before it gives up: a loaded machine
// may take seconds over what an idle one does at once.
constexpr int state_wait_ms = 10000;

// Rows of the literal report table, by what they hold.
enum report_row { all_zero = 0, own_values, full_scale, few_counts, reciprocal_row, half_scale };

bytes report_bytes(report_row row)
{
    return bytes_of(pose_reports[row].hex);
}

pose_array pose_in(report_row row)
{
    return pose_reports[row].pose;
}

const pose_array zeros = {};
// Output report 2, the centring command 0x99.
const bytes recenter_bytes = {0x02, 0x99};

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

// The calls on one handle from the from-th on, as letters: r read, w write.
QByteArray call_kinds(int handle, std::size_t from = 0)
{
    QByteArray kinds;
    const auto calls = fake::calls_on(handle);
    for (std::size_t i = from; i < calls.size(); ++i)
        kinds += calls[i].kind == fake::call_record::write ? 'w' : 'r';
    return kinds;
}

// On the way out of a test, before the host threads declared ahead of it
// are joined: a held call would keep them waiting for ever.
struct holds_lifted
{
    holds_lifted() = default;
    holds_lifted(const holds_lifted&) = delete;
    holds_lifted& operator=(const holds_lifted&) = delete;
    ~holds_lifted() { fake::lift_holds(); }
};

const char* outcome_name(outcome o)
{
    switch (o)
    {
    case outcome::returned: return "returned";
    case outcome::blocked: return "blocked";
    case outcome::undecided: return "neither returned nor blocked";
    }
    return "?";
}

} // namespace

#ifdef Q_OS_LINUX
// The tracker's objects are linked into this test, so its calls to
// QThread::start and QThread::wait bind to these definitions, which pass
// them on to Qt's own. Unarmed they change nothing.
namespace qthread_hooks {
// start() returns to start_tracker only once this thread has begun a read
// or ended: whatever start_tracker does after start() comes too late for
// the reader's first look at the run flag. (Holding inside pthread_create
// instead would hang: QThread::start keeps a mutex of its own locked around
// it, which the new thread takes before it runs anything.)
std::atomic<QThread*> hold_after_start{nullptr};
// When this thread's wait() is entered, with the run flag already cleared.
std::atomic<QThread*> note_wait{nullptr};
std::atomic<steady::rep> wait_entered{0};
} // namespace qthread_hooks

void QThread::start(Priority priority)
{
    using real_t = void (*)(QThread*, Priority);
    static const auto real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "_ZN7QThread5startENS_8PriorityE"));
    if (!real)
        qFatal("QThread::start not found: %s", dlerror());
    real(this, priority);
    if (qthread_hooks::hold_after_start.load() != this)
        return;
    const QDeadlineTimer deadline{std::chrono::milliseconds(fake::state_timeout)};
    while (fake::get_counts().reads == 0 && !isFinished() && !deadline.hasExpired())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

bool QThread::wait(QDeadlineTimer deadline)
{
    using real_t = bool (*)(QThread*, QDeadlineTimer);
    static const auto real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "_ZN7QThread4waitE14QDeadlineTimer"));
    if (!real)
        qFatal("QThread::wait not found: %s", dlerror());
    if (qthread_hooks::note_wait.load() == this)
        qthread_hooks::wait_entered.store(steady::now().time_since_epoch().count());
    return real(this, deadline);
}
constexpr bool have_qthread_hooks = true;
#else
constexpr bool have_qthread_hooks = false;
#endif

struct recenter_case
{
    std::vector<fake::interface_entry> interfaces; // the first is opened at start
    std::vector<std::string> unopenable;
    std::vector<std::pair<std::string, std::vector<int>>> write_results;
    // What is listed once started, when it is not what was listed before.
    std::optional<std::vector<fake::interface_entry>> listed_later;
    bool accepted = false;
    std::vector<std::string> written; // the key of every write, in order
};
Q_DECLARE_METATYPE(recenter_case)

class test_tracker : public QObject
{
    Q_OBJECT

private slots:
    void init() { fake::reset(); }
    void cleanup();

    void start_failures_data();
    void start_failures();
    void candidate_listing();
    void opens_first_interface_only();
    void opens_by_identifiers_when_first_has_no_path();
    void second_start_data();
    void second_start();
    void run_flag_set_before_reader_starts();

    void pose_is_zero_until_first_report();
    void literal_reports_data();
    void literal_reports();
    void pose_only_from_whole_pose_reports_data();
    void pose_only_from_whole_pose_reports();
    void dump_every_hundredth_nonempty_read();
    void pose_never_torn();
    void read_errors_back_off();
    void stops_promptly_data();
    void stops_promptly();

    void recenter_without_start();
    void recenter_data();
    void recenter();
    void recenter_waits_for_start();
    void recenter_waits_for_read_under_way();
    void reader_reads_between_queued_writes();
    void recenter_from_many_threads();
    void hidapi_global_calls_never_overlap_data();
    void hidapi_global_calls_never_overlap();

    void destruction_data();
    void destruction();
    void meta_object();
    void dialog_leaves_tracker_untouched();
};

// Every test fails on a breach of hidapi's contract, whatever it checks
// itself.
void test_tracker::cleanup()
{
    fake::lift_holds();
    const std::vector<std::string> breaches = fake::take_breaches();
    QString text;
    for (const std::string& b : breaches)
        text += QStringLiteral("\n  ") + QString::fromStdString(b);
    QVERIFY2(breaches.empty(), qPrintable(QStringLiteral("hidapi's contract broken:") + text));
}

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

void test_tracker::second_start_data()
{
    QTest::addColumn<bool>("first_works");
    QTest::newRow("on a started tracker: refused, the first session goes on") << true;
    QTest::newRow("after a failed start: tried again") << false;
}

void test_tracker::second_start()
{
    QFETCH(bool, first_works);
    fake::set_interfaces({{held_path}, {std::string("/dev/hidraw8")}});
    fake::set_init_result(first_works ? 0 : -1);
    log_capture log;
    auto t = std::make_unique<tracker_oxel>();
    QCOMPARE(t->start_tracker().is_ok(), first_works);
    fake::set_init_result(0);
    if (first_works)
    {
        fake::push_reads(held_path, {fake::read_step::report(report_bytes(own_values))});
        QTRY_VERIFY_WITH_TIMEOUT(same_bits(pose_of(*t), pose_in(own_values)), state_wait_ms);
    }
    const fake::counts before = fake::get_counts();
    const QStringList lines_before = log.lines();

    const module_status st = t->start_tracker();

    const fake::counts after = fake::get_counts();
    if (first_works)
    {
        QVERIFY(!st.is_ok());
        QCOMPARE(st.message(), QStringLiteral("Oxel tracker is already started."));
        // Nothing touched: no listing, no second handle.
        QCOMPARE(log.lines(), lines_before);
        QCOMPARE(after.init, before.init);
        QCOMPARE(after.enumerate, before.enumerate);
        QCOMPARE(after.open_path + after.open, before.open_path + before.open);
        QCOMPARE(after.set_nonblocking, before.set_nonblocking);
        QCOMPARE(after.close, before.close);
        QCOMPARE(fake::opened(), std::vector<std::string>({held_path}));
    }
    else
    {
        QVERIFY2(st.is_ok(), qPrintable(st.message()));
        QCOMPARE(after.init, 2);
        QCOMPARE(fake::opened(), std::vector<std::string>({held_path}));
    }

    // One session, reading and centring on the one handle.
    QVERIFY(t->isRunning());
    fake::push_reads(held_path, {fake::read_step::report(report_bytes(full_scale))});
    QTRY_VERIFY_WITH_TIMEOUT(same_bits(pose_of(*t), pose_in(full_scale)), state_wait_ms);
    QVERIFY(t->recenter());
    QCOMPARE(fake::writes().back().handle, 1);

    t.reset();
    const fake::counts n = fake::get_counts();
    QCOMPARE(n.open_handles, 0);
    QCOMPARE(n.close, 1);
    QCOMPARE(n.exit, 1);
    QCOMPARE(n.unfreed_enumerations, 0);
    QCOMPARE(n.overlaps, 0);
}

void test_tracker::run_flag_set_before_reader_starts()
{
    if (!have_qthread_hooks)
        QSKIP("holding start_tracker right after QThread::start needs ELF symbol interposition (Linux)");
    // Held there, start_tracker has done all it does before start(); a
    // reader started before the run flag was set sees it false and ends
    // without a read, every time.
    fake::set_interfaces({{held_path}});
    tracker_oxel t;
#ifdef Q_OS_LINUX
    qthread_hooks::hold_after_start.store(&t);
#endif
    const module_status st = t.start_tracker();
#ifdef Q_OS_LINUX
    qthread_hooks::hold_after_start.store(nullptr);
#endif
    QVERIFY2(st.is_ok(), qPrintable(st.message()));
    QVERIFY2(fake::get_counts().reads > 0, "the reader ended without a read: the run flag was set after it started");
    QVERIFY(t.isRunning());
}

void test_tracker::pose_is_zero_until_first_report()
{
    tracker_oxel never_started;
    QCOMPARE(pose_of(never_started), zeros);

    fake::push_reads(held_path, {fake::read_step::timed_out()});
    auto t = started_tracker();
    QTRY_VERIFY_WITH_TIMEOUT(fake::reader_waiting(held_path), state_wait_ms);
    QCOMPARE(pose_of(*t), zeros);
}

void test_tracker::literal_reports_data()
{
    QTest::addColumn<int>("row");
    for (int i = 0; i < int(pose_report_count); ++i)
        QTest::newRow(pose_reports[i].name) << i;
}

// Each report of the table, sent a hundred times: the host reads its pose,
// bit for bit, and the hundredth read writes its dump line.
void test_tracker::literal_reports()
{
    QFETCH(int, row);
    const pose_report_case& c = pose_reports[row];
    log_capture log;
    auto t = started_tracker();
    fake::push_reads(held_path, std::vector<fake::read_step>(100, fake::read_step::report(bytes_of(c.hex))));
    QTRY_VERIFY_WITH_TIMEOUT(fake::reader_waiting(held_path), state_wait_ms);
    const pose_array got = pose_of(*t);
    for (int i = 0; i < 6; ++i)
        QVERIFY2(std::memcmp(&got[i], &c.pose[i], sizeof(double)) == 0,
                 qPrintable(QStringLiteral("pose[%1]: %2, expected %3")
                                .arg(i)
                                .arg(got[i], 0, 'g', 17)
                                .arg(c.pose[i], 0, 'g', 17)));
    const QStringList dumps = log.lines_starting("[Oxel HID]");
    QCOMPARE(dumps.size(), 1);
    // seq and status reach the host through nothing but the dump: the line
    // the tracker wrote carries the table's own numbers for them.
    const QString& dump = dumps.front();
    QCOMPARE(dump.mid(dump.indexOf(QStringLiteral(" seq= "))),
             QStringLiteral(" seq= %1 status= %2").arg(c.seq).arg(c.status));
    QCOMPARE(dump, QString::fromLatin1(c.dump));
}

// The reader's column of the table: it asks for 33 bytes, so a longer
// report with ID 1 comes cut to a pose report.
void test_tracker::pose_only_from_whole_pose_reports_data()
{
    QTest::addColumn<QByteArray>("report");
    QTest::addColumn<bool>("is_pose");

    const bytes full = report_bytes(half_scale);
    for (const report_shape_case& c : report_shapes)
    {
        const bytes b = shaped(c, full);
        QTest::newRow(c.name) << QByteArray(reinterpret_cast<const char*>(b.data()), int(b.size())) << c.reader_takes;
    }
}

void test_tracker::pose_only_from_whole_pose_reports()
{
    QFETCH(QByteArray, report);
    QFETCH(bool, is_pose);

    auto t = started_tracker();
    fake::push_reads(held_path, {fake::read_step::report(report_bytes(own_values))});
    QTRY_VERIFY_WITH_TIMEOUT(same_bits(pose_of(*t), pose_in(own_values)), state_wait_ms);

    fake::push_reads(held_path, {fake::read_step::report(bytes(report.begin(), report.end()))});
    QTRY_VERIFY_WITH_TIMEOUT(fake::reader_waiting(held_path), state_wait_ms);
    QVERIFY(same_bits(pose_of(*t), is_pose ? pose_in(half_scale) : pose_in(own_values)));

    // Every read asks for one pose report's length, with the short timeout
    // that lets the reader see a cleared run flag at once.
    t.reset();
    const auto calls = fake::calls_on(1);
    QVERIFY(calls.size() >= 2);
    for (const fake::call_record& c : calls)
    {
        QCOMPARE(c.kind, fake::call_record::read);
        QCOMPARE(c.length, std::size_t(33));
        QCOMPARE(c.timeout_ms, 5);
    }
}

void test_tracker::dump_every_hundredth_nonempty_read()
{
    const bytes report = report_bytes(reciprocal_row);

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
    QTRY_VERIFY_WITH_TIMEOUT(fake::reader_waiting(held_path), state_wait_ms);
    QCOMPARE(log.lines_starting("[Oxel HID]"), QStringList());

    // The 100th: a short report with another ID over the first one's bytes;
    // the dump shows the buffer as that read left it.
    fake::push_reads(held_path, {fake::read_step::report({9, 0xff, 0xff, 0xff, 0xff})});
    const QString first_dump =
        "[Oxel HID] res= 5 sizeof= 33 report_id= 9 yaw= -1 pitch= -2000000256 roll= 200000160"
        " x= -1000000640 y= 600000128 z= 300000064 seq= 4000000000 status= 17";
    QTRY_COMPARE_WITH_TIMEOUT(log.lines_starting("[Oxel HID]"), QStringList({first_dump}), state_wait_ms);

    std::vector<fake::read_step> next(99, fake::read_step::report({4}));
    next.push_back(fake::read_step::report(report));
    fake::push_reads(held_path, next);
    const QString second_dump =
        "[Oxel HID] res= 33 sizeof= 33 report_id= 1 yaw= 1000000128 pitch= -2000000256 roll= 200000160"
        " x= -1000000640 y= 600000128 z= 300000064 seq= 4000000000 status= 17";
    QTRY_COMPARE_WITH_TIMEOUT(log.lines_starting("[Oxel HID]"), QStringList({first_dump, second_dump}), state_wait_ms);
}

void test_tracker::pose_never_torn()
{
    const bytes ra = report_bytes(own_values), rb = report_bytes(full_scale);
    std::atomic<long> served{0};
    fake::set_read_source(held_path, [&](unsigned char* buf, std::size_t len, int) {
        const bytes& r = (served.fetch_add(1) & 1) ? rb : ra;
        std::memcpy(buf, r.data(), std::min(len, r.size()));
        return int(std::min(len, r.size()));
    });

    log_capture quiet; // the dump lines of a fast stream
    auto t = started_tracker();
    const pose_array pa = pose_in(own_values), pb = pose_in(full_scale);
    // The hosts go on until the reader has stored this many poses among
    // their calls, however the threads happen to be scheduled.
    constexpr long min_served = 1000;
    const long served_before = served.load();
    std::atomic<int> torn{0};
    {
        hang_guard guard("host threads reading poses while the reader streams", std::chrono::seconds(120));
        std::vector<std::thread> hosts;
        for (int i = 0; i < 4; ++i)
            hosts.emplace_back([&] {
                for (int k = 0; k < 20000 || served.load() - served_before < min_served; ++k)
                {
                    const auto p = pose_of(*t);
                    if (!same_bits(p, pa) && !same_bits(p, pb) && !same_bits(p, zeros))
                        ++torn;
                }
            });
        for (auto& h : hosts)
            h.join();
    }
    t.reset();
    QCOMPARE(torn.load(), 0);
}

void test_tracker::read_errors_back_off()
{
    auto t = started_tracker();
    fake::set_gone(held_path);
    auto failed_reads = [] {
        std::vector<fake::call_record> failed;
        for (const fake::call_record& c : fake::calls_on(1))
            if (c.kind == fake::call_record::read && c.returned && c.result < 0)
                failed.push_back(c);
        return failed;
    };
    QTRY_VERIFY_WITH_TIMEOUT(failed_reads().size() >= 6, state_wait_ms);
    t.reset();

    // An unplugged device fails every read at once; the reader pauses after
    // each failure rather than spinning. Measured between the fake's own
    // stamps, a stall can only lengthen a gap.
    const auto failed = failed_reads();
    const auto back_off = std::chrono::milliseconds(5);
    for (std::size_t i = 1; i < failed.size(); ++i)
    {
        const auto gap = failed[i].begun - failed[i - 1].ended;
        QVERIFY2(gap >= back_off,
                 qPrintable(QString("failed reads %1 and %2: %3 us apart")
                                .arg(i - 1)
                                .arg(i)
                                .arg(std::chrono::duration_cast<std::chrono::microseconds>(gap).count())));
    }
}

// What the device does while the running tracker is deleted.
enum class device_doing { reads_time_out, reads_fail, reports_stream, read_under_way };
Q_DECLARE_METATYPE(device_doing)

void test_tracker::stops_promptly_data()
{
    QTest::addColumn<device_doing>("device");
    QTest::addColumn<int>("most_reads_after_stop");
    using d = device_doing;
    // Free-running, the reader may have decided on one more read just as
    // the flag is cleared.
    QTest::newRow("reads time out") << d::reads_time_out << 1;
    QTest::newRow("reads fail, the reader pauses") << d::reads_fail << 1;
    QTest::newRow("reports stream") << d::reports_stream << 1;
    // Held inside a read while the flag is cleared, it tests the flag once
    // that read returns and begins none.
    QTest::newRow("a read under way") << d::read_under_way << 0;
}

void test_tracker::stops_promptly()
{
    if (!have_qthread_hooks)
        QSKIP("seeing when the destructor starts to wait needs ELF symbol interposition (Linux)");
    QFETCH(device_doing, device);
    QFETCH(int, most_reads_after_stop);
    const bytes report = report_bytes(few_counts);
    if (device == device_doing::reads_fail)
        fake::set_gone(held_path);
    if (device == device_doing::reports_stream)
        fake::set_read_source(held_path, [&](unsigned char* buf, std::size_t len, int) {
            std::memcpy(buf, report.data(), std::min(len, report.size()));
            return int(std::min(len, report.size()));
        });
    log_capture quiet;
    auto t = started_tracker();
    if (device == device_doing::read_under_way)
    {
        fake::hold_reads(held_path);
        QVERIFY(fake::wait_read_held());
    }
    else
        QTRY_VERIFY_WITH_TIMEOUT(fake::get_counts().reads >= 2, state_wait_ms);
#ifdef Q_OS_LINUX
    qthread_hooks::wait_entered.store(0);
    qthread_hooks::note_wait.store(t.get());
#endif
    {
        hang_guard guard("deleting a running tracker", std::chrono::seconds(60));
        std::optional<host_thread> deleting;
        const holds_lifted lift;
        deleting.emplace([&] { t.reset(); });
#ifdef Q_OS_LINUX
        QTRY_VERIFY_WITH_TIMEOUT(qthread_hooks::wait_entered.load() != 0, state_wait_ms);
#endif
    }
#ifdef Q_OS_LINUX
    qthread_hooks::note_wait.store(nullptr);
    const steady::rep stop = qthread_hooks::wait_entered.load();
#else
    const steady::rep stop = 0;
#endif
    QVERIFY(stop != 0);
    QVERIFY(!t);
    // The flag is cleared before the wait begins, and the reader tests it
    // before every read.
    int after_stop = 0;
    for (const fake::call_record& c : fake::calls_on(1))
        if (c.begun.time_since_epoch().count() > stop)
            ++after_stop;
    QVERIFY2(after_stop <= most_reads_after_stop, qPrintable(QString::number(after_stop)));
    const fake::counts n = fake::get_counts();
    QCOMPARE(n.unrecorded_calls, 0);
    QCOMPARE(n.open_handles, 0);
    QCOMPARE(n.exit, 1);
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

void test_tracker::recenter_data()
{
    QTest::addColumn<recenter_case>("c");
    const std::string a = held_path, b = "/dev/hidraw8", c = "/dev/hidraw9", d = "/dev/hidraw10", e = "/dev/hidraw11";
    using listed = std::vector<fake::interface_entry>;

    QTest::newRow("held handle accepts") << recenter_case{{{a}, {b}}, {}, {}, {}, true, {a}};
    QTest::newRow("held handle writes one byte: accepted")
        << recenter_case{{{a}, {b}}, {}, {{a, {1}}}, {}, true, {a}};
    QTest::newRow("held handle returns 0: a fresh handle on it accepts")
        << recenter_case{{{a}, {b}}, {}, {{a, {0}}}, {}, true, {a, a}};
    // The fallback skips the entry without a path and the one that does not
    // open, and stops at the first accepted write: e is never opened.
    QTest::newRow("held handle fails: the first of the others that opens and accepts")
        << recenter_case{{{a}, {std::nullopt}, {c}, {d}, {e}}, {c}, {{a, {-1, 0}}}, {}, true, {a, a, d}};
    QTest::newRow("every interface refuses")
        << recenter_case{{{a}, {b}}, {}, {{a, {-1, -1}}, {b, {0}}}, {}, false, {a, a, b}};
    QTest::newRow("held handle fails and nothing is listed any more")
        << recenter_case{{{a}}, {}, {{a, {-1}}}, listed{}, false, {a}};

    // The fallback keeps to the interfaces of the device the held one
    // belongs to, known by its serial number: another tracker plugged in
    // beside it is never re-zeroed in its place.
    const auto serial = [](const std::string& path, std::optional<std::wstring> number) {
        fake::interface_entry e{path};
        e.serial_number = std::move(number);
        return e;
    };
    const std::wstring one = L"OX-0001", two = L"OX-0002";
    QTest::newRow("two trackers, the held one unplugged: the other gets nothing")
        << recenter_case{{serial(a, one), serial(b, two)}, {}, {{a, {-1}}}, listed{serial(b, two)}, false, {a}};
    QTest::newRow("two trackers, the held one refuses: the other gets nothing")
        << recenter_case{{serial(a, one), serial(b, two)}, {}, {{a, {-1, -1}}}, {}, false, {a, a}};
    QTest::newRow("one tracker, two interfaces: the second takes it")
        << recenter_case{{serial(a, one), serial(b, one)}, {}, {{a, {-1, -1}}}, {}, true, {a, a, b}};
    QTest::newRow("two trackers listed in turn: the held one's second interface takes it")
        << recenter_case{{serial(a, one), serial(b, two), serial(c, one)}, {}, {{a, {-1, -1}}}, {}, true, {a, a, c}};
    // An entry that reports no serial number cannot be shown to be the held
    // tracker's.
    QTest::newRow("held tracker has a serial number, an entry none: skipped")
        << recenter_case{{serial(a, one), serial(b, std::nullopt), serial(c, one)}, {}, {{a, {-1, -1}}}, {}, true, {a, a, c}};
    // A device that reports no serial number cannot be told from another:
    // every interface listed is tried, as before.
    QTest::newRow("held tracker without a serial number: every interface")
        << recenter_case{{serial(a, std::nullopt), serial(b, two)}, {}, {{a, {-1, -1}}}, {}, true, {a, a, b}};
    QTest::newRow("held tracker with an empty serial number: every interface")
        << recenter_case{{serial(a, L""), serial(b, two)}, {}, {{a, {-1, -1}}}, {}, true, {a, a, b}};
}

void test_tracker::recenter()
{
    QFETCH(recenter_case, c);
    fake::set_interfaces(c.interfaces);
    for (const std::string& path : c.unopenable)
        fake::fail_open(path);
    for (const auto& results : c.write_results)
        fake::push_write_results(results.first, results.second);
    tracker_oxel t;
    QVERIFY(t.start_tracker().is_ok());
    if (c.listed_later)
        fake::set_interfaces(*c.listed_later);

    QCOMPARE(t.recenter(), c.accepted);

    // The held handle first; after it, every write is on a handle opened for
    // it and closed at once; the held one stays.
    const auto w = fake::writes();
    QCOMPARE(w.size(), c.written.size());
    for (std::size_t i = 0; i < w.size(); ++i)
    {
        QCOMPARE(w[i].handle, int(i) + 1);
        QCOMPARE(QString::fromStdString(w[i].key), QString::fromStdString(c.written[i]));
        QCOMPARE(w[i].bytes, recenter_bytes);
    }
    std::vector<std::string> opened = {*c.interfaces.front().path};
    opened.insert(opened.end(), c.written.begin() + 1, c.written.end());
    QCOMPARE(fake::opened(), opened);
    const bool fell_back = c.written.size() > 1 || !c.accepted;
    const fake::counts n = fake::get_counts();
    QCOMPARE(n.enumerate, 2 + (fell_back ? 1 : 0));
    QCOMPARE(n.close, int(c.written.size()) - 1);
    QCOMPARE(n.open_handles, 1);
    QCOMPARE(n.unfreed_enumerations, 0);
}

void test_tracker::recenter_waits_for_start()
{
    if (!can_see_blocked_threads)
        QSKIP("seeing a host thread blocked needs Linux's /proc");
    // A host thread may centre at any time, also while another is starting
    // the tracker: it waits for the device to be open, then writes on it.
    fake::set_interfaces({{held_path}});
    tracker_oxel t;
    fake::hold_global_call("hid_init");
    bool started = false, accepted = false;
    std::optional<host_thread> starter, centring;
    const holds_lifted lift;
    starter.emplace([&] { started = t.start_tracker().is_ok(); });
    QVERIFY(fake::wait_global_call_held());
    centring.emplace([&] { accepted = t.recenter(); });
    const outcome during_start = centring->wait_returned_or_blocked();
    fake::release_global_call();
    starter->join();
    centring->join();

    QVERIFY2(during_start == outcome::blocked, outcome_name(during_start));
    QVERIFY(started);
    QVERIFY(accepted);
    const auto w = fake::writes();
    QCOMPARE(w.size(), std::size_t(1));
    QCOMPARE(w[0].handle, 1);
}

void test_tracker::recenter_waits_for_read_under_way()
{
    if (!can_see_blocked_threads)
        QSKIP("seeing a host thread blocked needs Linux's /proc");
    auto t = started_tracker();
    bool accepted = false;
    std::optional<host_thread> centring;
    const holds_lifted lift;
    fake::hold_reads(held_path);
    QVERIFY(fake::wait_read_held());
    const std::size_t held = fake::calls_on(1).size() - 1;

    // Queued behind the read under way, the write comes next, before the
    // reader's next read.
    centring.emplace([&] { accepted = t->recenter(); });
    const outcome during_read = centring->wait_returned_or_blocked();
    fake::release_read();
    const bool next_read_held = fake::wait_read_held();
    const QByteArray kinds = call_kinds(1, held);
    fake::lift_holds();
    centring->join();

    QVERIFY2(during_read == outcome::blocked, outcome_name(during_read));
    QVERIFY(next_read_held);
    QCOMPARE(kinds, QByteArray("rwr"));
    QVERIFY(accepted);
    QCOMPARE(fake::get_counts().overlaps, 0);
}

void test_tracker::reader_reads_between_queued_writes()
{
    if (!can_see_blocked_threads)
        QSKIP("seeing a host thread blocked needs Linux's /proc");
    auto t = started_tracker();
    bool accepted[2] = {false, false};
    std::optional<host_thread> centring[2];
    const holds_lifted lift;
    fake::hold_reads(held_path);
    QVERIFY(fake::wait_read_held());
    const std::size_t held = fake::calls_on(1).size() - 1;

    // Two writes queued behind the read under way: one of them goes next,
    // then the reader gets its read before the other.
    outcome queued[2];
    for (int i = 0; i < 2; ++i)
    {
        centring[i].emplace([&, i] { accepted[i] = t->recenter(); });
        queued[i] = centring[i]->wait_returned_or_blocked();
    }
    fake::release_read();
    const bool second_read_held = fake::wait_read_held();
    const QByteArray after_first = call_kinds(1, held);
    fake::release_read();
    const bool third_read_held = fake::wait_read_held();
    const QByteArray after_second = call_kinds(1, held);
    fake::lift_holds();
    for (auto& c : centring)
        c->join();

    for (outcome q : queued)
        QVERIFY2(q == outcome::blocked, outcome_name(q));
    QVERIFY(second_read_held && third_read_held);
    QCOMPARE(after_first, QByteArray("rwr"));
    QCOMPARE(after_second, QByteArray("rwrwr"));
    QVERIFY(accepted[0] && accepted[1]);
    QCOMPARE(fake::get_counts().overlaps, 0);
}

void test_tracker::recenter_from_many_threads()
{
    // A device streaming faster than the reader can take it: every read
    // returns within microseconds and the reader wants the handle straight
    // back.
    const bytes report = report_bytes(few_counts);
    fake::set_read_source(held_path, [&](unsigned char* buf, std::size_t len, int) {
        const auto until = steady::now() + std::chrono::microseconds(2);
        while (steady::now() < until) {}
        std::memcpy(buf, report.data(), std::min(len, report.size()));
        return int(std::min(len, report.size()));
    });
    auto t = started_tracker();
    QTRY_VERIFY_WITH_TIMEOUT(fake::get_counts().reads > 10, state_wait_ms);
    // Made while the reader logs its dumps: the capture must take that.
    log_capture quiet;

    constexpr int threads = 4, per_thread = 100;
    std::atomic<int> refused{0};
    {
        hang_guard guard("host threads centring while the reader streams", std::chrono::seconds(120));
        std::vector<std::thread> hosts;
        for (int i = 0; i < threads; ++i)
            hosts.emplace_back([&] {
                for (int k = 0; k < per_thread; ++k)
                    if (!t->recenter())
                        ++refused;
            });
        for (auto& h : hosts)
            h.join();
    }
    t.reset();

    // Every write accepted, none overlapping a read or another write, and
    // the reader read between any two of them.
    const fake::counts n = fake::get_counts();
    QCOMPARE(n.overlaps, 0);
    QCOMPARE(refused.load(), 0);
    QCOMPARE(n.writes, threads * per_thread);
    QCOMPARE(n.unrecorded_calls, 0);
    const QByteArray kinds = call_kinds(1);
    QCOMPARE(kinds.count('w'), threads * per_thread);
    QVERIFY2(!kinds.contains("ww"), "two writes in a row while the reader wanted its turn");
}

// The sites that call into hidapi's process-wide state, as a host drives
// them: a recentre that falls back to the listed interfaces, a start (the
// candidate listing among its calls) and a tracker's deletion.
enum class call_site { fallback, start, destructor };
Q_DECLARE_METATYPE(call_site)

void test_tracker::hidapi_global_calls_never_overlap_data()
{
    QTest::addColumn<QString>("held_call");
    QTest::addColumn<int>("calls_before"); // of that function, let through first
    QTest::addColumn<call_site>("held_site");
    QTest::addColumn<call_site>("beside");

    const auto row = [](const char* name, const char* call, int before, call_site held, call_site beside) {
        QTest::newRow(name) << QString::fromLatin1(call) << before << held << beside;
    };
    using c = call_site;
    row("listing's enumeration held, a fallback beside", "hid_enumerate", 0, c::start, c::fallback);
    row("listing's free held, a fallback beside", "hid_free_enumeration", 0, c::start, c::fallback);
    row("start's init held, a fallback beside", "hid_init", 0, c::start, c::fallback);
    row("start's enumeration held, a deletion beside", "hid_enumerate", 1, c::start, c::destructor);
    row("start's open held, a fallback beside", "hid_open_path", 0, c::start, c::fallback);
    row("fallback's enumeration held, a start beside", "hid_enumerate", 0, c::fallback, c::start);
    row("fallback's enumeration held, another fallback beside", "hid_enumerate", 0, c::fallback, c::fallback);
    row("fallback's open held, a start beside", "hid_open_path", 0, c::fallback, c::start);
    row("fallback's close held, a start beside", "hid_close", 0, c::fallback, c::start);
    row("fallback's free held, a start beside", "hid_free_enumeration", 0, c::fallback, c::start);
    row("deletion's close held, a start beside", "hid_close", 0, c::destructor, c::start);
    row("deletion's exit held, a start beside", "hid_exit", 0, c::destructor, c::start);
}

void test_tracker::hidapi_global_calls_never_overlap()
{
    if (!can_see_blocked_threads)
        QSKIP("seeing a host thread blocked needs Linux's /proc");
    QFETCH(QString, held_call);
    QFETCH(int, calls_before);
    QFETCH(call_site, held_site);
    QFETCH(call_site, beside);
    // One site is held inside a process-wide call; another site's call now
    // would be a second thread inside hidapi's process-wide state, which the
    // fake records. So the other site must wait for the held one.
    // Declared first, deleted last, however the test ends: when the first
    // tracker's deletion calls hid_exit, this one holds no handle.
    std::unique_ptr<tracker_oxel> second;
    auto t = started_tracker();
    fake::set_interfaces({{held_path}, {std::string("/dev/hidraw8")}});
    // The held handle refuses, as after an unplug, so a recentre enumerates
    // and opens the interfaces itself: the held path no longer opens, the
    // other one takes the write. A second tracker's start fails at its open
    // of the held path: it calls what a start calls and holds no handle,
    // which a tracker's deletion beside it would find open at hid_exit.
    fake::fail_open(held_path);
    fake::push_write_results(held_path, {-1, -1});
    second = std::make_unique<tracker_oxel>();

    struct site_result
    {
        bool done = false;
        QString what;
    };
    const auto run = [&](call_site site, site_result& r) {
        switch (site)
        {
        case call_site::fallback:
            r.done = t->recenter();
            r.what = r.done ? "recentred" : "the recentre was refused";
            break;
        case call_site::start:
        {
            const module_status st = second->start_tracker();
            r.done = !st.is_ok() && st.message() == QLatin1String("Oxel HID interface could not be opened.");
            r.what = st.is_ok() ? QStringLiteral("started") : st.message();
            break;
        }
        case call_site::destructor:
            t.reset();
            r.done = true;
            r.what = "deleted";
            break;
        }
    };

    site_result held_result, beside_result;
    std::optional<host_thread> held, other;
    const holds_lifted lift;
    fake::hold_global_call(held_call.toStdString(), calls_before);
    held.emplace([&] { run(held_site, held_result); });
    QVERIFY2(fake::wait_global_call_held(), qPrintable(held_call + " was never called"));
    other.emplace([&] { run(beside, beside_result); });
    const outcome while_held = other->wait_returned_or_blocked();
    fake::release_global_call();
    held->join();
    other->join();

    // Any overlap is a breach, which cleanup() reports in full.
    QCOMPARE(fake::get_counts().global_overlaps, 0);
    QVERIFY2(while_held == outcome::blocked, outcome_name(while_held));
    QVERIFY2(held_result.done, qPrintable(held_result.what));
    QVERIFY2(beside_result.done, qPrintable(beside_result.what));

    t.reset();
    second.reset();
    QCOMPARE(fake::get_counts().open_handles, 0);
    QCOMPARE(fake::get_counts().unfreed_enumerations, 0);
}

// How far the tracker got before it is deleted.
enum class tracker_state { never_started, start_failed, running };
Q_DECLARE_METATYPE(tracker_state)

void test_tracker::destruction_data()
{
    QTest::addColumn<tracker_state>("state");
    QTest::newRow("never started") << tracker_state::never_started;
    QTest::newRow("start failed") << tracker_state::start_failed;
    QTest::newRow("running") << tracker_state::running;
}

void test_tracker::destruction()
{
    QFETCH(tracker_state, state);
    const bool started = state != tracker_state::never_started;
    const bool running = state == tracker_state::running;
    if (running)
        fake::set_interfaces({{held_path}});
    {
        tracker_oxel t;
        if (started)
            QCOMPARE(t.start_tracker().is_ok(), running);
    }
    const fake::counts n = fake::get_counts();
    QCOMPARE(n.exit, 1);
    QCOMPARE(n.init, started ? 1 : 0);
    QCOMPARE(n.close, running ? 1 : 0);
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
    fake::push_reads(held_path, {fake::read_step::report(report_bytes(own_values))});
    auto t = started_tracker();
    QTRY_VERIFY_WITH_TIMEOUT(fake::reader_waiting(held_path), state_wait_ms);
    const fake::counts before = fake::get_counts();
    const auto opened_before = fake::opened();

    {
        tracker_oxel_dialog dialog;
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog, state_wait_ms));
        QVERIFY(dialog.close());
    }

    QVERIFY(same_bits(pose_of(*t), pose_in(own_values)));
    const fake::counts after = fake::get_counts();
    QCOMPARE(after.enumerate, before.enumerate);
    QCOMPARE(after.open_path + after.open, before.open_path + before.open);
    QCOMPARE(after.close, before.close);
    QCOMPARE(after.writes, before.writes);
    QCOMPARE(after.exit, before.exit);
    QCOMPARE(fake::opened(), opened_before);

    // And the reader still delivers.
    fake::push_reads(held_path, {fake::read_step::report(report_bytes(full_scale))});
    QTRY_VERIFY_WITH_TIMEOUT(same_bits(pose_of(*t), pose_in(full_scale)), state_wait_ms);
}

QTEST_MAIN(test_tracker)
#include "test_tracker.moc"
