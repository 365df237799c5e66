// The virtual device's motions, value files, fault reports and option
// checks, which need no kernel: a device that never reaches an extreme,
// jumps between reports or misreads a file would make the end-to-end tests
// and the benchmarks prove less than they claim. The program checks its
// options before it opens /dev/uhid, so those run here too.

#include "pose-reports.h"
#include "process-end.h"
#include "virtual-device.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <fstream>
#include <limits>

using namespace oxel_virtual;
using oxel_report::raw_pose;

// Qt's meta type system has to know raw_pose before it can be a column type in addColumn and
// QFETCH. The macro specialises a Qt template, so it stands at global scope, outside the unnamed
// namespace.
Q_DECLARE_METATYPE(oxel_report::raw_pose)

namespace {

// Flattens a pose so that tests can loop over its axes: indexes 0 to 2 are the orientation, 3 to 5
// the position. seq and status are left out, so two poses that differ only in those compare equal
// through this function.
std::array<qint32, 6> axes(const raw_pose& p)
{
    return {p.yaw, p.pitch, p.roll, p.x, p.y, p.z};
}

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot whose name ends in _data
// fills a table first, and the slot of the same name without the ending then runs once for each
// row. A failed QVERIFY or QCOMPARE returns from the slot at once, which ends that row but not the
// ones after it.
class test_virtual_device : public QObject
{
    Q_OBJECT

private slots:
    void sweep_reaches_both_extremes_of_every_axis();
    void head_motion_moves_smoothly();
    void file_motion_replays_in_a_loop();
    void values_file_data();
    void values_file();
    void endless_values_file();
    void stray_reports();
    void report_descriptors_data();
    void report_descriptors();
    void pose_report_bytes_data();
    void pose_report_bytes();
    void recognises_the_centring_command_data();
    void recognises_the_centring_command();
    void centring_re_zeroes_the_orientation_data();
    void centring_re_zeroes_the_orientation();
    void schedule_after_a_stall();
    void identity_limits_data();
    void identity_limits();
    void program_refuses_bad_options_data();
    void program_refuses_bad_options();
    void help_starts_no_device_data();
    void help_starts_no_device();
    void program_says_why_a_transport_cannot_run_data();
    void program_says_why_a_transport_cannot_run();
};

void test_virtual_device::sweep_reaches_both_extremes_of_every_axis()
{
    constexpr qint32 max = std::numeric_limits<qint32>::max();
    constexpr qint32 min = std::numeric_limits<qint32>::min();
    // The empty braces set every flag to false. Without them the arrays would start with
    // indeterminate values and an axis could count as seen without having moved.
    std::array<bool, 6> saw_max{}, saw_min{};
    // One full cycle is well under 2000 reports.
    for (std::uint64_t n = 0; n < 2000; ++n)
    {
        // The time stays at 0.0 and the list of values is empty, so the sweep has to get its
        // position from the report number alone.
        const auto a = axes(motion_pose(motion::sweep, n, 0.0, {}));
        int moving = 0;
        for (std::size_t i = 0; i < a.size(); ++i)
        {
            // The comparison adds 1 for each axis away from zero. A report with all six at zero
            // passes too, so the sweep may rest between one axis and the next.
            moving += a[i] != 0;
            // The match is exact: a sweep that stopped one count short of either end of the 32-bit
            // range would leave its flag false and fail below.
            saw_max[i] = saw_max[i] || a[i] == max;
            saw_min[i] = saw_min[i] || a[i] == min;
        }
        QVERIFY2(moving <= 1, qPrintable(QStringLiteral("more than one axis moves at report %1").arg(n)));
    }
    for (std::size_t i = 0; i < saw_max.size(); ++i)
    {
        QVERIFY2(saw_max[i], qPrintable(QStringLiteral("axis %1 never reaches its maximum").arg(i)));
        QVERIFY2(saw_min[i], qPrintable(QStringLiteral("axis %1 never reaches its minimum").arg(i)));
    }
}

void test_virtual_device::head_motion_moves_smoothly()
{
    // At 250 reports a second for a minute: every axis moves, none jumps.
    constexpr double rate = 250.0;
    // The raw range up to 2147483647 stands for 180 degrees, so a degree is about 11930465 counts.
    // The same count serves as the limit for x, y and z, where it is just a step size.
    const double one_degree = 2147483647.0 / 180.0;
    // The bounds are 64 bits wide because the distance between two 32-bit values can reach
    // 4294967295, which does not fit in 32 bits. Each starts at the opposite end of its range, so
    // the first pose in the loop replaces both.
    std::array<qint64, 6> lo, hi;
    lo.fill(std::numeric_limits<qint64>::max());
    hi.fill(std::numeric_limits<qint64>::min());
    auto previous = axes(motion_pose(motion::head, 0, 0.0, {}));
    // Report 0 is already in previous, so the loop starts at 1. It ends at report 14999, which is
    // 59.996 seconds into the motion.
    for (std::uint64_t n = 1; n < std::uint64_t(60 * rate); ++n)
    {
        const auto a = axes(motion_pose(motion::head, n, double(n) / rate, {}));
        for (std::size_t i = 0; i < a.size(); ++i)
        {
            // One side is widened before the subtraction, so a jump from one end of the range to
            // the other shows as a huge step and does not overflow. Less than a degree per report
            // means less than 250 degrees a second at this rate.
            QVERIFY2(std::abs(qint64(a[i]) - previous[i]) < one_degree,
                     qPrintable(QStringLiteral("axis %1 jumps at report %2").arg(i).arg(n)));
            lo[i] = std::min<qint64>(lo[i], a[i]);
            hi[i] = std::max<qint64>(hi[i], a[i]);
        }
        previous = a;
    }
    for (std::size_t i = 0; i < lo.size(); ++i)
        QVERIFY2(hi[i] - lo[i] > 5 * one_degree, qPrintable(QStringLiteral("axis %1 hardly moves").arg(i)));
}

void test_virtual_device::file_motion_replays_in_a_loop()
{
    raw_pose a, b;
    a.yaw = 1; a.z = -1;
    b.pitch = std::numeric_limits<qint32>::min(); b.x = std::numeric_limits<qint32>::max();
    const std::vector<raw_pose> values = {a, b};
    const raw_pose expected[] = {a, b, a, b, a};
    // Five reports over two values wrap round twice: reports 0, 2 and 4 give the first pose, 1 and
    // 3 the second. The time is held at 0.0, so only the report number selects the pose.
    for (std::uint64_t n = 0; n < std::size(expected); ++n)
        QCOMPARE(axes(motion_pose(motion::file, n, 0.0, values)), axes(expected[n]));
}

void test_virtual_device::values_file_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<qint64>("max_bytes");
    QTest::addColumn<int>("count");        // -1: rejected
    QTest::addColumn<QString>("error_has");

    const qint64 limit = qint64(values_file_max_bytes);
    // Two poses among what the reader has to skip or tolerate: a comment, a blank line, a line
    // that ends in CR LF and one that starts with spaces. The second pose holds both ends of the
    // 32-bit range.
    const QByteArray good("# yaw pitch roll x y z\n\n1 2 3 4 5 6\r\n  -2147483648 2147483647 0 0 0 -1\n");
    QTest::newRow("values with comments and blank lines") << good << limit << 2 << QString();
    QTest::newRow("last line without a line break") << good.chopped(1) << limit << 2 << QString();
    // The limit is inclusive. A file of exactly max_bytes is read, and the next row lowers the
    // limit by one byte so that the same content is refused, with the limit quoted in the error.
    QTest::newRow("as large as allowed") << good << qint64(good.size()) << 2 << QString();
    QTest::newRow("a byte larger than allowed") << good << qint64(good.size() - 1) << -1
                                                << QStringLiteral("larger than %1 bytes").arg(good.size() - 1);
    // Errors name the line, counted from 1. The row with 2147483648, one more than a signed 32-bit
    // value holds, puts it on the second line and so expects :2: there.
    QTest::newRow("five values") << QByteArray("1 2 3 4 5\n") << limit << -1 << QStringLiteral(":1: expected six");
    QTest::newRow("seven values") << QByteArray("1 2 3 4 5 6 7\n") << limit << -1 << QStringLiteral(":1: expected six");
    QTest::newRow("past the top of 32 bits, second line")
        << QByteArray("0 0 0 0 0 0\n2147483648 0 0 0 0 0\n") << limit << -1 << QStringLiteral(":2: expected six");
    QTest::newRow("below the bottom of 32 bits") << QByteArray("-2147483649 0 0 0 0 0\n") << limit << -1 << QStringLiteral(":1:");
    QTest::newRow("not a number") << QByteArray("1 2 three 4 5 6\n") << limit << -1 << QStringLiteral(":1:");
    // A file that parses but holds no pose is an error as well, so a caller never gets an empty
    // list without a reason.
    QTest::newRow("only comments") << QByteArray("# nothing\n") << limit << -1 << QStringLiteral("no values");
    // Empty content tells the test to create no file at all, so this row is about a missing file
    // and not an empty one.
    QTest::newRow("no such file") << QByteArray() << limit << -1 << QStringLiteral("cannot read ");
}

void test_virtual_device::values_file()
{
    QFETCH(QByteArray, content);
    QFETCH(qint64, max_bytes);
    QFETCH(int, count);
    QFETCH(QString, error_has);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string path = dir.filePath(QStringLiteral("values")).toStdString();
    // The inner scope closes the stream, which flushes the content to disk before read_values_file
    // opens the same path. Binary mode keeps the CR LF as written.
    if (!content.isEmpty())
    {
        std::ofstream out(path, std::ios::binary);
        out.write(content.constData(), content.size());
    }
    std::string error;
    const auto values = read_values_file(path, error, std::size_t(max_bytes));
    if (count < 0)
    {
        QVERIFY(values.empty());
        QVERIFY2(QString::fromStdString(error).contains(error_has), error.c_str());
        return;
    }
    QVERIFY2(error.empty(), error.c_str());
    // The count is checked before values[1] is touched, as indexing past the end would be
    // undefined. The fixed numbers below hold because every accepted row uses the same two poses;
    // a new accepted row has to keep them or bring its own expectations.
    QCOMPARE(int(values.size()), count);
    QCOMPARE(values[1].yaw, std::numeric_limits<qint32>::min());
    QCOMPARE(values[1].pitch, std::numeric_limits<qint32>::max());
    QCOMPARE(values[1].z, -1);
    QCOMPARE(values[0].x, 4);
}

void test_virtual_device::endless_values_file()
{
    // A source without an end or a line break is refused once past the
    // limit, instead of being read into memory for as long as it lasts.
    std::string error;
    // The limit argument is left out, so this also checks that the default one applies and is the
    // number quoted in the error.
    const auto values = read_values_file("/dev/zero", error);
    QVERIFY(values.empty());
    QVERIFY2(QString::fromStdString(error).contains(QStringLiteral("larger than %1 bytes").arg(values_file_max_bytes)),
             error.c_str());
}

void test_virtual_device::stray_reports()
{
    // Neither may pass for a pose, or the end-to-end tests prove nothing.
    // A pose report's length with ID 3 and the six values 0x11111111; then
    // report 4, nine bytes in all.
    const bytes full = stray_report(0), shorter = stray_report(1);
    QCOMPARE(QString::fromStdString(hex(full)),
             QStringLiteral("03 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11"
                            " 11 11 11 11 11 11 11 11 00 00 00 00 00 00 00 00"));
    QCOMPARE(QString::fromStdString(hex(shorter)), QStringLiteral("04 5a 5a 5a 5a 5a 5a 5a 5a"));
    // The two kinds alternate with the index: 0 and 2 give the full-length report, 1 the shorter
    // one.
    QCOMPARE(QString::fromStdString(hex(stray_report(2))), QString::fromStdString(hex(full)));
    // Pins down the text form that the other comparisons in these tests rely on: two lower-case
    // digits a byte, a leading zero kept, one space between bytes and none at the end.
    QCOMPARE(QString::fromStdString(hex({0x02, 0x99})), QStringLiteral("02 99"));
}

void test_virtual_device::report_descriptors_data()
{
    QTest::addColumn<QString>("got");
    QTest::addColumn<QString>("expected");
    // Vendor page 0xFF00, usage 1; input report 1 of 32 bytes after the ID;
    // output report 2 of one byte; the fault injection's reports 3 (32 bytes)
    // and 4 (8 bytes); a composite's first interface declares input alone.
    const QString head = QStringLiteral("06 00 ff 09 01 a1 01 15 00 26 ff 00 75 08 85 01 09 02 95 20 81 02");
    const QString output = QStringLiteral(" 85 02 09 03 95 01 91 02");
    const QString stray = QStringLiteral(" 85 03 09 04 95 20 81 02 85 04 09 05 95 08 81 02");
    const QString end = QStringLiteral(" c0");
    const auto text = [](const bytes& b) { return QString::fromStdString(hex(b)); };
    QTest::newRow("the tracker") << text(report_descriptor(false)) << head + output + end;
    QTest::newRow("with the stray reports") << text(report_descriptor(true)) << head + output + stray + end;
    QTest::newRow("a composite's input-only interface") << text(input_only_report_descriptor(false)) << head + end;
    // The interface a tracker reads must declare the strays, or the kernel
    // drops them before any reader sees one.
    QTest::newRow("a composite's input-only interface, with the stray reports")
        << text(input_only_report_descriptor(true)) << head + stray + end;
}

void test_virtual_device::report_descriptors()
{
    QFETCH(QString, got);
    QFETCH(QString, expected);
    QCOMPARE(got, expected);
}

void test_virtual_device::pose_report_bytes_data()
{
    QTest::addColumn<raw_pose>("pose");
    QTest::addColumn<QByteArray>("expected");
    // The raw values of rows of the shared table, spelled out again here:
    // the device must lay them out as those bytes.
    const auto row = [](int table_row, std::array<qint64, 8> v) {
        raw_pose p;
        p.yaw = qint32(v[0]); p.pitch = qint32(v[1]); p.roll = qint32(v[2]);
        p.x = qint32(v[3]); p.y = qint32(v[4]); p.z = qint32(v[5]);
        p.seq = quint32(v[6]); p.status = quint32(v[7]);
        const auto& c = oxel_test::pose_reports[table_row];
        QTest::newRow(c.name) << p << QByteArray::fromHex(c.hex);
    };
    row(0, {0, 0, 0, 0, 0, 0, 0, 0});
    row(1, {1000000, -2000000, 3000000, -4000000, 5000000, -6000000, 7, 8});
    row(2, {2147483647, -2147483647, -2147483648LL, -2147483648LL, 2147483647, -2147483647, 4294967295LL, 2147483648LL});
    // The four bytes of seq all differ, and so do those of status, so a swapped byte order or two
    // exchanged fields would show. The small values with alternating signs do the same for the six
    // axes.
    row(3, {1, -1, 2, -2, 3, -3, 0x01020304, 0xa0b0c0d0LL});
    row(5, {1073741824, -1073741824, 2139160321, 16711935, -16777216, 305419896, 1, 4294967294LL});
}

void test_virtual_device::pose_report_bytes()
{
    QFETCH(raw_pose, pose);
    QFETCH(QByteArray, expected);
    const bytes got = pose_report(pose);
    // Both sides are turned into hex text, so a failure prints the bytes in a form that can be
    // compared by eye.
    QCOMPARE(QString::fromStdString(hex(got)), QString::fromStdString(hex(bytes(expected.begin(), expected.end()))));
}

// Only the exact two bytes count, in that order and with nothing after them. Each of the other
// rows breaks one part of this: the second byte, the first byte, the order, or the length, down to
// a report with no bytes at all.
void test_virtual_device::recognises_the_centring_command_data()
{
    QTest::addColumn<QByteArray>("report");
    QTest::addColumn<bool>("recentres");
    QTest::newRow("02 99") << QByteArray::fromHex("0299") << true;
    QTest::newRow("02 98") << QByteArray::fromHex("0298") << false;
    QTest::newRow("01 99") << QByteArray::fromHex("0199") << false;
    QTest::newRow("99 02") << QByteArray::fromHex("9902") << false;
    QTest::newRow("02 alone") << QByteArray::fromHex("02") << false;
    QTest::newRow("02 99 00") << QByteArray::fromHex("029900") << false;
    QTest::newRow("nothing") << QByteArray() << false;
}

void test_virtual_device::recognises_the_centring_command()
{
    QFETCH(QByteArray, report);
    QFETCH(bool, recentres);
    QCOMPARE(is_recenter_command(bytes(report.begin(), report.end())), recentres);
}

namespace {

// Takes 64-bit numbers so that the rows can write both ends of the 32-bit range without narrowing
// inside the braces. Every number given has to fit in 32 bits. seq and status keep the defaults of
// raw_pose.
raw_pose pose_of(std::array<qint64, 6> v)
{
    raw_pose p;
    p.yaw = qint32(v[0]); p.pitch = qint32(v[1]); p.roll = qint32(v[2]);
    p.x = qint32(v[3]); p.y = qint32(v[4]); p.z = qint32(v[5]);
    return p;
}

// What the device does, in turn: send the motion's pose (and check what goes
// out), or take a centring command.
struct centring_step
{
    // When this is true the step is a centring command, and motion and sent are not looked at.
    bool recentre = false;
    std::array<qint64, 6> motion{}, sent{};
};

} // namespace

// Has to come after centring_step is complete and before the first addColumn that uses the vector,
// and at global scope like the one for raw_pose.
Q_DECLARE_METATYPE(std::vector<centring_step>)

void test_virtual_device::centring_re_zeroes_the_orientation_data()
{
    QTest::addColumn<std::vector<centring_step>>("steps");
    const auto send = [](std::array<qint64, 6> motion, std::array<qint64, 6> sent) {
        return centring_step{false, motion, sent};
    };
    const centring_step recentre{true, {}, {}};
    // Used by the row held to 32 bits. After centring at yaw max, pitch min and roll max, a yaw of
    // min would be sent as -4294967295 and is held at min; a pitch of max would be 4294967295 and
    // is held at max. Roll goes from 0 to -2147483647, which still fits.
    constexpr qint64 max = 2147483647, min = -2147483648LL;

    QTest::newRow("no centring: the motion as it is")
        << std::vector<centring_step>{send({1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6})};
    // The centring stores 100, -200 and 300 as offsets. The next different pose then gives 150 -
    // 100 = 50, -100 + 200 = 100 and 300 - 300 = 0, while x, y and z pass through unchanged.
    QTest::newRow("once: orientation zero where it was, position untouched")
        << std::vector<centring_step>{send({100, -200, 300, 7, 8, 9}, {100, -200, 300, 7, 8, 9}), recentre,
                                      send({100, -200, 300, 7, 8, 9}, {0, 0, 0, 7, 8, 9}),
                                      send({150, -100, 300, 1, 2, 3}, {50, 100, 0, 1, 2, 3})};
    // The second takes off what the first left: the head at 250 after a
    // centring at 100 was sent as 150, and that becomes straight ahead.
    QTest::newRow("twice: the second adds to the first")
        << std::vector<centring_step>{send({100, 10, -10, 0, 0, 0}, {100, 10, -10, 0, 0, 0}), recentre,
                                      send({250, 40, -50, 0, 0, 0}, {150, 30, -40, 0, 0, 0}), recentre,
                                      send({250, 40, -50, 0, 0, 0}, {0, 0, 0, 0, 0, 0}),
                                      send({260, 41, -49, 0, 0, 0}, {10, 1, 1, 0, 0, 0})};
    QTest::newRow("before any pose: nothing to take off")
        << std::vector<centring_step>{recentre, send({5, 6, 7, 8, 9, 10}, {5, 6, 7, 8, 9, 10})};
    // Centred at the top of the range, the bottom of it would be 2^32 - 1
    // away: held at the bottom, never wrapped.
    QTest::newRow("held to 32 bits")
        << std::vector<centring_step>{send({max, min, max, max, min, 0}, {max, min, max, max, min, 0}), recentre,
                                      send({min, max, 0, max, min, 0}, {min, max, -max, max, min, 0})};
}

// One offsets object lives through all steps of a row, so centrings add up. In the row with two,
// yaw is centred at 100, so 250 goes out as 150; the second centring adds that 150 to make 250,
// and a later 260 goes out as 10.
void test_virtual_device::centring_re_zeroes_the_orientation()
{
    QFETCH(std::vector<centring_step>, steps);
    orientation_offsets offsets;
    int n = 0;
    for (const centring_step& step : steps)
    {
        // Centring steps are counted too, so the number in a failure message is the position in
        // the row's list, starting from 1.
        ++n;
        if (step.recentre)
        {
            // The command carries no pose of its own: it works from the last one that went through
            // apply(). That is why the order of the steps matters, and why a centring before any
            // pose changes nothing.
            offsets.recentre();
            continue;
        }
        const raw_pose sent = offsets.apply(pose_of(step.motion));
        QVERIFY2(axes(sent) == axes(pose_of(step.sent)),
                 qPrintable(QStringLiteral("step %1: sent %2 %3 %4 %5 %6 %7")
                                .arg(n).arg(sent.yaw).arg(sent.pitch).arg(sent.roll).arg(sent.x).arg(sent.y).arg(sent.z)));
    }
}

void test_virtual_device::schedule_after_a_stall()
{
    // 250 reports a second: one every 4 ms.
    using std::chrono::milliseconds;
    // An arbitrary fixed moment. The schedule only works with the times it is handed, so the test
    // needs no sleeping and gives the same result on a slow machine.
    const report_schedule::clock::time_point t0{std::chrono::seconds(1000)};
    report_schedule schedule(250.0);
    schedule.start(t0);
    for (int k = 0; k < 3; ++k)
    {
        // next() only tells when the coming report is due; advance() moves on by one period. The
        // first report is due at the start time itself, so after three rounds the next one is due
        // at 12 ms.
        QCOMPARE(schedule.next(), t0 + milliseconds(4 * k));
        schedule.advance();
    }
    // A report late by 3 ms keeps the ones after it on time.
    QCOMPARE(schedule.next(), t0 + milliseconds(12));
    schedule.advance();
    QCOMPARE(schedule.next(), t0 + milliseconds(16));

    // The host took no report for two seconds: from then on one every 4 ms,
    // not the 500 missed ones at once.
    const auto resumed = t0 + milliseconds(2016);
    schedule.stalled(resumed);
    int due_at_once = 0;
    // Counts the reports that would go out at the moment of resuming. With the backlog kept it
    // would be 501, those due at 16, 20 and so on up to 2016 ms. The bound of 1000 ends the loop
    // even if next() never got past that moment.
    while (schedule.next() <= resumed && due_at_once < 1000)
    {
        schedule.advance();
        ++due_at_once;
    }
    // The one report is the one due at the moment of resuming itself; the steady rhythm then
    // continues from there and not from the old times.
    QCOMPARE(due_at_once, 1);
    QCOMPARE(schedule.next(), resumed + milliseconds(4));
}

void test_virtual_device::identity_limits_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("tag");
    QTest::addColumn<QString>("error_has"); // empty: accepted

    const QString name = QStringLiteral("Oxel virtual tracker"), tag = QStringLiteral("oxel-virtual");
    QTest::newRow("the defaults") << name << tag << QString();
    QTest::newRow("name of 127 bytes") << QString(127, QLatin1Char('n')) << tag << QString();
    QTest::newRow("name of 128 bytes") << QString(128, QLatin1Char('n')) << tag << QStringLiteral("longer than 127 bytes");
    // The limit counts bytes and not characters: each of these takes two bytes in UTF-8, so 64 of
    // them make 128, one too many.
    QTest::newRow("name of 64 two-byte characters") << QString(64, QChar(0xe9)) << tag << QStringLiteral("longer than 127 bytes");
    // An empty name is accepted, while an empty tag is refused further down.
    QTest::newRow("empty name") << QString() << tag << QString();
    QTest::newRow("name with a line break") << QStringLiteral("Oxel\nvirtual") << tag << QStringLiteral("control character");
    QTest::newRow("tag of 63 bytes") << name << QString(63, QLatin1Char('t')) << QString();
    QTest::newRow("tag of 64 bytes") << name << QString(64, QLatin1Char('t')) << QStringLiteral("1 to 63 bytes");
    QTest::newRow("empty tag") << name << QString() << QStringLiteral("1 to 63 bytes");
    QTest::newRow("tag with a line break") << name << QStringLiteral("a\nb") << QStringLiteral("control character");
    QTest::newRow("tag with a tab") << name << QStringLiteral("a\tb") << QStringLiteral("control character");
}

void test_virtual_device::identity_limits()
{
    QFETCH(QString, name);
    QFETCH(QString, tag);
    QFETCH(QString, error_has);
    identity id;
    id.name = name.toStdString();
    id.tag = tag.toStdString();
    const QString error = QString::fromStdString(identity_error(id));
    // identity_error returns an empty text for an identity it accepts, so an empty expectation
    // here means that no error may be reported.
    if (error_has.isEmpty())
        QVERIFY2(error.isEmpty(), qPrintable(error));
    else
        QVERIFY2(error.contains(error_has), qPrintable(error));
}

void test_virtual_device::program_refuses_bad_options_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("error_has");

    const auto row = [](const char* what, QStringList args, const QString& error_has) {
        QTest::newRow(what) << args << error_has;
    };
    // 9223372036855 ms is past what the clock's nanoseconds can hold.
    row("unplug after more ms than the clock holds", {"--unplug-after-ms", "9223372036855"},
        QStringLiteral("--unplug-after-ms wants a whole number from 1 to 31536000000"));
    // The unplug time given along with it is valid, so only the replug time can cause the refusal.
    // Its range starts at 0, where that of the unplug time starts at 1.
    row("replug after more ms than the clock holds", {"--unplug-after-ms", "10", "--replug-after-ms", "9223372036855"},
        QStringLiteral("--replug-after-ms wants a whole number from 0 to 31536000000"));
    // The upper limit is 365 days of 86400000 ms, which makes 31536000000; this is one more.
    row("unplug after a year and a millisecond", {"--unplug-after-ms", "31536000001"},
        QStringLiteral("--unplug-after-ms wants"));
    row("ms past 64 bits", {"--unplug-after-ms", "99999999999999999999"}, QStringLiteral("--unplug-after-ms wants"));
    row("negative replug", {"--unplug-after-ms", "10", "--replug-after-ms", "-1"}, QStringLiteral("--replug-after-ms wants"));
    row("unplug after no reports", {"--unplug-after-reports", "0"}, QStringLiteral("--unplug-after-reports wants"));
    row("status past 32 bits", {"--status", "4294967296"}, QStringLiteral("--status wants a whole number from 0 to 4294967295"));
    row("stray every 0", {"--stray-every", "0"}, QStringLiteral("--stray-every wants"));
    row("stray every 1000001", {"--stray-every", "1000001"}, QStringLiteral("--stray-every wants"));
    // Many number parsers accept nan, and every ordered comparison with it is false. A range check
    // that only asks whether the value is too low or too high would therefore let it through.
    row("rate not a number", {"--rate", "nan"}, QStringLiteral("--rate wants a number of reports per second from 1 to 10000, not 'nan'"));
    row("rate too high", {"--rate", "10001"}, QStringLiteral("--rate wants a number of reports per second from 1 to 10000, not '10001'"));
    row("name too long", {"--name", QString(128, QLatin1Char('n'))}, QStringLiteral("longer than 127 bytes"));
    row("empty tag", {"--tag", ""}, QStringLiteral("1 to 63 bytes"));
    row("tag too long", {"--tag", QString(64, QLatin1Char('t'))}, QStringLiteral("1 to 63 bytes"));
    row("tag with a line break", {"--tag", "a\nb"}, QStringLiteral("control character"));
    row("values from an endless source", {"--values", "/dev/zero"},
        QStringLiteral("larger than %1 bytes").arg(values_file_max_bytes));
    row("unknown motion", {"--motion", "wobble"}, QStringLiteral("unknown motion"));
    row("stray argument", {"extra"}, QStringLiteral("unexpected argument"));
    row("unknown transport", {"--transport", "serial"}, QStringLiteral("unknown transport 'serial'"));
    // No transport is named here, so the row also shows that the default one does not count as
    // usb.
    row("a composite tracker on uhid", {"--composite"}, QStringLiteral("--composite goes with --transport usb only"));
    row("no OUT endpoint on uhid", {"--transport", "uhid", "--no-out-endpoint"},
        QStringLiteral("--no-out-endpoint goes with --transport usb only"));
    row("a controller on uhid", {"--controller", "dummy_udc.0"}, QStringLiteral("--controller goes with --transport usb only"));
    // The name is looked up under /sys/class/udc, and one with ../ in it would lead out of that
    // directory.
    row("a controller that is a path", {"--transport", "usb", "--controller", "../x"},
        QStringLiteral("--controller wants a name in /sys/class/udc, not '../x'"));
    row("an empty controller", {"--transport", "usb", "--controller", ""}, QStringLiteral("--controller wants a name"));
}

void test_virtual_device::program_refuses_bad_options()
{
    QFETCH(QStringList, args);
    QFETCH(QString, error_has);

    QProcess program;
    program.start(QStringLiteral(OXEL_VIRTUAL_DEVICE_PATH), args);
    QVERIFY2(program.waitForStarted(), qPrintable(program.errorString()));
    // Generous: the limit on an endless values file is 16 MiB of reading.
    const oxel_test::process_end end = oxel_test::wait_for_end(program, 60000);
    // Read after the program has ended, so the text is complete, and before the checks, so that
    // each failure message can include it.
    const QString err = QString::fromLocal8Bit(program.readAllStandardError());
    QVERIFY2(end.exited, qPrintable(end.why + QLatin1Char('\n') + err));
    // 2 is a usage error; 1 would mean the options passed and the device
    // could not be made.
    QVERIFY2(end.code == 2, qPrintable(QStringLiteral("exit %1: %2").arg(end.code).arg(err)));
    QVERIFY2(err.contains(error_has), qPrintable(err));
    // Refused before any transport was tried.
    QVERIFY2(!err.contains(QLatin1String("/dev/uhid")) && !err.contains(QLatin1String("/sys/kernel/config")) &&
                 !err.contains(QLatin1String("no USB device controller")),
             qPrintable(err));
    // The complaint belongs on standard error alone; a script that reads standard output gets
    // nothing from a refused run.
    QCOMPARE(program.readAllStandardOutput(), QByteArray());
}

void test_virtual_device::help_starts_no_device_data()
{
    QTest::addColumn<QString>("option");
    QTest::newRow("--help") << QStringLiteral("--help");
    QTest::newRow("-h") << QStringLiteral("-h");
    // Listed in --help by Qt itself.
    QTest::newRow("--help-all") << QStringLiteral("--help-all");
}

// Asking for help has to end the program by itself with status 0, the text on standard output and
// nothing on standard error. A program that went on to run a device would not end, so the time
// limit is part of the check.
void test_virtual_device::help_starts_no_device()
{
    QFETCH(QString, option);
    QProcess program;
    program.start(QStringLiteral(OXEL_VIRTUAL_DEVICE_PATH), {option});
    QVERIFY2(program.waitForStarted(), qPrintable(program.errorString()));
    const oxel_test::process_end end = oxel_test::wait_for_end(program, 30000);
    QVERIFY2(end.exited, qPrintable(end.why + QStringLiteral(" (still running after 30 s would mean it started a device)")));
    const QString out = QString::fromLocal8Bit(program.readAllStandardOutput());
    const QString err = QString::fromLocal8Bit(program.readAllStandardError());
    QVERIFY2(end.code == 0, qPrintable(QStringLiteral("exit %1: %2").arg(end.code).arg(err)));
    QCOMPARE(err, QString());
    QVERIFY2(out.contains(QLatin1String("--transport <kind>")) && out.contains(QLatin1String("\nExit status: 0 ")),
             qPrintable(out));
    QVERIFY2(!out.contains(QLatin1String("created")) && !out.contains(QLatin1String("node /dev/")), qPrintable(out));
}

void test_virtual_device::program_says_why_a_transport_cannot_run_data()
{
    QTest::addColumn<QString>("transport");
    // Which obstacle comes up depends on the machine that runs the test, such as a module not
    // loaded or a lack of permission. Any one of the listed reasons is enough.
    QTest::addColumn<QStringList>("reasons"); // one of them, in the last line of stderr
    QTest::newRow("uhid") << QStringLiteral("uhid")
                          << QStringList{QStringLiteral("/dev/uhid does not exist: load the uhid kernel module"),
                                         QStringLiteral("no permission to open /dev/uhid")};
    QTest::newRow("usb") << QStringLiteral("usb")
                         << QStringList{QStringLiteral("configfs is not mounted at /sys/kernel/config"),
                                        QStringLiteral("load libcomposite"),
                                        QStringLiteral("no permission to write /sys/kernel/config/usb_gadget"),
                                        QStringLiteral("no USB device controller in /sys/class/udc")};
}

void test_virtual_device::program_says_why_a_transport_cannot_run()
{
    QFETCH(QString, transport);
    QFETCH(QStringList, reasons);
    {
        oxel_virtual::transport kind{};
        QVERIFY(parse_transport(transport.toStdString(), kind));
        // An empty answer means the device could be made here. The program would then run it
        // instead of failing, so there is no reason to check; QSKIP returns from the slot and
        // skips this row only.
        if (transport_unavailable(kind).empty())
            QSKIP("this machine can make the device on this transport; the guest tests run it");
    }
    QProcess program;
    program.start(QStringLiteral(OXEL_VIRTUAL_DEVICE_PATH), {QStringLiteral("--transport"), transport});
    QVERIFY2(program.waitForStarted(), qPrintable(program.errorString()));
    const oxel_test::process_end end = oxel_test::wait_for_end(program, 30000);
    QVERIFY2(end.exited, qPrintable(end.why));
    // Leaving out empty parts drops the piece after the final line break, so last() is the last
    // line with text in it.
    const QStringList err = QString::fromLocal8Bit(program.readAllStandardError()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // Status 1 and not 2: the options were fine, but the device could not be made.
    QCOMPARE(end.code, 1);
    // Has to come before last(), which must not be called on an empty list.
    QVERIFY(!err.isEmpty());
    QVERIFY2(std::any_of(reasons.begin(), reasons.end(), [&](const QString& r) { return err.last().contains(r); }),
             qPrintable(err.join(QLatin1Char('|'))));
    QCOMPARE(program.readAllStandardOutput(), QByteArray());
}

// Makes a main() with a QCoreApplication, so the tests run without a display. The moc output is
// included after it because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_GUILESS_MAIN(test_virtual_device)
#include "test_virtual_device.moc"
