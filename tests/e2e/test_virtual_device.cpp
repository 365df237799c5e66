// The virtual device's motions, value files and fault reports, which need
// no kernel: a device that never reaches an extreme, jumps between reports
// or misreads a file would make the end-to-end tests and the benchmarks
// prove less than they claim.

#include "virtual-device.h"

#include <QTemporaryDir>
#include <QTest>

#include <fstream>
#include <limits>

using namespace oxel_virtual;
using oxel_report::raw_pose;

namespace {

// Calls motion_pose, read_values_file and stray_report directly and checks the values they return,
// so the tests share no state and can run in any order. Poses are compared through axes, which
// flattens one into yaw, pitch, roll, x, y, z order; the seq and status fields are left out of
// every such comparison. The values file tests are driven by a data table whose rows describe both
// accepted and rejected content.
std::array<qint32, 6> axes(const raw_pose& p)
{
    return {p.yaw, p.pitch, p.roll, p.x, p.y, p.z};
}

} // namespace

class test_virtual_device : public QObject
{
    Q_OBJECT

private slots:
    void sweep_reaches_both_extremes_of_every_axis();
    void head_motion_moves_smoothly();
    void file_motion_replays_in_a_loop();
    void values_file_data();
    void values_file();
    void stray_reports();
};

void test_virtual_device::sweep_reaches_both_extremes_of_every_axis()
{
    constexpr qint32 max = std::numeric_limits<qint32>::max();
    constexpr qint32 min = std::numeric_limits<qint32>::min();
    std::array<bool, 6> saw_max{}, saw_min{};
    // One full cycle is well under 2000 reports.
    for (std::uint64_t n = 0; n < 2000; ++n)
    {
        const auto a = axes(motion_pose(motion::sweep, n, 0.0, {}));
        int moving = 0;
        for (std::size_t i = 0; i < a.size(); ++i)
        {
            // Adds 0 or 1, so a report with all axes at zero passes too.
            moving += a[i] != 0;
            saw_max[i] = saw_max[i] || a[i] == max;
            // The exact minimum is required: a sweep that turned round at -2147483647 would fail
            // here.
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
    // Raw units in one degree. With 2147483647 standing for 180 degrees, that is about 11.9
    // million.
    const double one_degree = oxel_report::raw_full_scale / oxel_report::angle_scale;
    // 64 bits wide because hi - lo can reach 4294967295, which a qint32 cannot hold. The opposite
    // extremes they start from make the first sample replace both.
    std::array<qint64, 6> lo, hi;
    lo.fill(std::numeric_limits<qint64>::max());
    hi.fill(std::numeric_limits<qint64>::min());
    auto previous = axes(motion_pose(motion::head, 0, 0.0, {}));
    // Report 0 only seeds previous. The loop covers reports 1 to 14999, 4 ms apart.
    for (std::uint64_t n = 1; n < std::uint64_t(60 * rate); ++n)
    {
        const auto a = axes(motion_pose(motion::head, n, double(n) / rate, {}));
        for (std::size_t i = 0; i < a.size(); ++i)
        {
            // Widened before subtracting, since two qint32 values of opposite sign can differ by
            // more than a qint32 holds.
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
    // Five reports over two values wrap twice, at reports 2 and 4. The time passed stays 0.0, so
    // the report number alone must select the value.
    const raw_pose expected[] = {a, b, a, b, a};
    for (std::uint64_t n = 0; n < std::size(expected); ++n)
        QCOMPARE(axes(motion_pose(motion::file, n, 0.0, values)), axes(expected[n]));
}

// error_has is only a part of the expected message. Where it holds a number between colons, that
// is the line at fault, counted from 1.
void test_virtual_device::values_file_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("count");        // -1: rejected
    QTest::addColumn<QString>("error_has");

    QTest::newRow("values with comments and blank lines")
        << QByteArray("# yaw pitch roll x y z\n\n1 2 3 4 5 6\r\n  -2147483648 2147483647 0 0 0 -1\n") << 2 << QString();
    QTest::newRow("five values") << QByteArray("1 2 3 4 5\n") << -1 << QStringLiteral(":1: expected six");
    QTest::newRow("seven values") << QByteArray("1 2 3 4 5 6 7\n") << -1 << QStringLiteral(":1: expected six");
    // One past the qint32 maximum. The valid first line must not rescue the file: the result still
    // has to be empty.
    QTest::newRow("past the top of 32 bits, second line")
        << QByteArray("0 0 0 0 0 0\n2147483648 0 0 0 0 0\n") << -1 << QStringLiteral(":2: expected six");
    QTest::newRow("below the bottom of 32 bits") << QByteArray("-2147483649 0 0 0 0 0\n") << -1 << QStringLiteral(":1:");
    QTest::newRow("not a number") << QByteArray("1 2 three 4 5 6\n") << -1 << QStringLiteral(":1:");
    QTest::newRow("only comments") << QByteArray("# nothing\n") << -1 << QStringLiteral("no values");
    // Empty content tells values_file to create no file at all, so a row for an existing but empty
    // file cannot be written this way.
    QTest::newRow("no such file") << QByteArray() << -1 << QStringLiteral("cannot read ");
}

void test_virtual_device::values_file()
{
    QFETCH(QByteArray, content);
    QFETCH(int, count);
    QFETCH(QString, error_has);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string path = dir.filePath(QStringLiteral("values")).toStdString();
    if (!content.isEmpty())
    {
        // Binary mode keeps the \r\n of the first row as it stands.
        std::ofstream out(path, std::ios::binary);
        out.write(content.constData(), content.size());
    }
    std::string error;
    const auto values = read_values_file(path, error);
    if (count < 0)
    {
        QVERIFY(values.empty());
        QVERIFY2(QString::fromStdString(error).contains(error_has), error.c_str());
        return;
    }
    QVERIFY2(error.empty(), error.c_str());
    QCOMPARE(int(values.size()), count);
    // These indexes and numbers belong to the one accepted row; another accepted row would need
    // its own expectations.
    QCOMPARE(values[1].yaw, std::numeric_limits<qint32>::min());
    QCOMPARE(values[1].pitch, std::numeric_limits<qint32>::max());
    QCOMPARE(values[1].z, -1);
    // The fourth number on the line is x, which pins the column order.
    QCOMPARE(values[0].x, 4);
}

void test_virtual_device::stray_reports()
{
    // Neither may pass for a pose, or the end-to-end tests prove nothing.
    const bytes full = stray_report(0), shorter = stray_report(1);
    QCOMPARE(int(full.size()), oxel_report::pose_report_size);
    QCOMPARE(full[0], stray_full_report_id);
    QVERIFY(!oxel_report::is_pose_report(full.data(), int(full.size())));
    QCOMPARE(int(shorter.size()), stray_short_report_size);
    QCOMPARE(shorter[0], stray_short_report_id);
    QVERIFY(!oxel_report::is_pose_report(shorter.data(), int(shorter.size())));
    // Number 2 gives the same bytes as number 0.
    QCOMPARE(QString::fromStdString(hex(stray_report(2))), QString::fromStdString(hex(full)));
    QCOMPARE(QString::fromStdString(hex({0x02, 0x99})), QStringLiteral("02 99"));
}

QTEST_GUILESS_MAIN(test_virtual_device)
#include "test_virtual_device.moc"
