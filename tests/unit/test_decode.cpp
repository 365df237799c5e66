#include "oxel-report.h"

#include <QTest>

#include <cstring>

using namespace oxel_report;

namespace {

quint64 bits(double v)
{
    quint64 b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

} // namespace

class test_decode : public QObject
{
    Q_OBJECT

private slots:
    void scales_each_axis_data();
    void scales_each_axis();
    void accepts_only_full_pose_reports_data();
    void accepts_only_full_pose_reports();
    void round_trips_every_field();
};

void test_decode::scales_each_axis_data()
{
    QTest::addColumn<int>("axis");
    QTest::addColumn<qint32>("raw");
    QTest::addColumn<double>("expected");

    const struct { const char* name; int axis; } axes[] = {
        {"x", TX}, {"y", TY}, {"z", TZ}, {"yaw", Yaw}, {"pitch", Pitch}, {"roll", Roll},
    };
    for (const auto& a : axes)
    {
        const bool angle = a.axis >= Yaw;
        const double full = angle ? 180.0 : 200.0;
        auto row = [&](const char* what, qint32 raw, double expected) {
            QTest::addRow("%s %s", a.name, what) << a.axis << raw << expected;
        };
        row("at positive full scale", 2147483647, full);
        row("at negative full scale", -2147483647, -full);
        row("past negative full scale, unclamped", std::numeric_limits<qint32>::min(),
            angle ? -180.00000008381903 : -200.00000009313226);
        row("at zero", 0, 0.0);
        row("at one count", 1, angle ? 8.381903175442434e-08 : 9.313225750491594e-08);
        row("at minus one count", -1, angle ? -8.381903175442434e-08 : -9.313225750491594e-08);
        row("at half scale", 1073741824, angle ? 90.00000004190952 : 100.00000004656613);
        // Odd counts, where dividing first and multiplying first round to
        // different doubles: the results are those of dividing first.
        row("at an odd count below a degree", 4194307, angle ? 0.35156275162080436 : 0.3906252795786715);
        row("at an odd count mid-range", 100000081, angle ? 8.381909964784008 : 9.313233294204453);
        row("at a negative odd count", -100000081, angle ? -8.381909964784008 : -9.313233294204453);
        row("at an odd count just short of full scale", 2147483321, angle ? 179.99997267499563 : 199.99996963888404);
    }
}

void test_decode::scales_each_axis()
{
    QFETCH(int, axis);
    QFETCH(qint32, raw);
    QFETCH(double, expected);

    // Every other field carries a distinct value, to catch a swapped offset.
    raw_pose r;
    r.yaw = 11; r.pitch = 12; r.roll = 13; r.x = 14; r.y = 15; r.z = 16;
    r.seq = 0xffffffffu; r.status = 0x80000000u;
    qint32* field[pose_size] = {&r.x, &r.y, &r.z, &r.yaw, &r.pitch, &r.roll};
    *field[axis] = raw;

    const auto buf = encode_pose_report(r);
    QVERIFY(is_pose_report(buf.data(), int(buf.size())));

    double pose[pose_size];
    decode_pose(read_raw_pose(buf.data()), pose);

    QCOMPARE(bits(pose[axis]), bits(expected));
    for (int i = 0; i < pose_size; ++i)
    {
        if (i == axis)
            continue;
        const double full = i >= Yaw ? 180.0 : 200.0;
        QCOMPARE(bits(pose[i]), bits(double(*field[i]) / 2147483647.0 * full));
    }
}

void test_decode::accepts_only_full_pose_reports_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("accepted");

    QByteArray pose(pose_report_size, '\0');
    pose[0] = 1;
    QByteArray other_id = pose;
    other_id[0] = 2;
    QByteArray id_zero = pose;
    id_zero[0] = 0;

    QTest::newRow("pose report") << pose << true;
    QTest::newRow("report ID 2") << other_id << false;
    QTest::newRow("report ID 0") << id_zero << false;
    QTest::newRow("report too short") << pose.left(32) << false;
    QTest::newRow("one byte") << pose.left(1) << false;
    QTest::newRow("report too long") << (pose + '\0') << false;
}

void test_decode::accepts_only_full_pose_reports()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, accepted);
    QCOMPARE(is_pose_report(reinterpret_cast<const unsigned char*>(bytes.constData()), int(bytes.size())), accepted);
}

void test_decode::round_trips_every_field()
{
    raw_pose r;
    r.yaw = -2; r.pitch = std::numeric_limits<qint32>::min(); r.roll = std::numeric_limits<qint32>::max();
    r.x = 0x01020304; r.y = -0x01020304; r.z = 7;
    r.seq = 0xdeadbeef; r.status = 0x00c0ffee;
    const auto buf = encode_pose_report(r);

    // Little-endian on the wire, whatever the host's byte order.
    QCOMPARE(int(buf[offset_x]), 0x04);
    QCOMPARE(int(buf[offset_x + 3]), 0x01);
    QCOMPARE(int(buf[offset_seq]), 0xef);

    const raw_pose back = read_raw_pose(buf.data());
    QCOMPARE(back.yaw, r.yaw);
    QCOMPARE(back.pitch, r.pitch);
    QCOMPARE(back.roll, r.roll);
    QCOMPARE(back.x, r.x);
    QCOMPARE(back.y, r.y);
    QCOMPARE(back.z, r.z);
    QCOMPARE(back.seq, r.seq);
    QCOMPARE(back.status, r.status);

    // seq and status never reach the pose.
    raw_pose other = r;
    other.seq = 1;
    other.status = 2;
    double a[pose_size], b[pose_size];
    decode_pose(r, a);
    decode_pose(other, b);
    QCOMPARE(std::memcmp(a, b, sizeof a), 0);
}

QTEST_APPLESS_MAIN(test_decode)
#include "test_decode.moc"
