#include "oxel-report.h"
#include "pose-reports.h"
#include "report-shapes.h"

#include <QTest>

#include <cstring>

using namespace oxel_report;
using oxel_test::pose_reports;

namespace {

// QCOMPARE on doubles allows a small relative error; comparing the representation shows a
// difference in the last place, and also tells -0.0 from 0.0.
quint64 bits(double v)
{
    quint64 b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Where each field sits in the report, as the device documents it: the test's
// own copy, so that a decoder reading the wrong place cannot agree with it.
struct field_place
{
    const char* name;
    int pose_index; // x y z yaw pitch roll
    int offset;
    double full_scale;
};
constexpr field_place places[] = {
    {"x", 0, 13, 200.0}, {"y", 1, 17, 200.0}, {"z", 2, 21, 200.0},
    {"yaw", 3, 1, 180.0}, {"pitch", 4, 5, 180.0}, {"roll", 5, 9, 180.0},
};

// Shifts rather than copies, so the result does not depend on the host's byte order: 0x01020304 is
// stored as 04 03 02 01.
void put_le32(unsigned char* at, quint32 v)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>(v >> (8 * i));
}

QByteArray to_bytes(const std::vector<unsigned char>& b)
{
    // The explicit length keeps zero bytes, which would otherwise end the data early.
    return QByteArray(reinterpret_cast<const char*>(b.data()), int(b.size()));
}

} // namespace

class test_decode : public QObject
{
    Q_OBJECT

private slots:
    void decodes_literal_reports_data();
    void decodes_literal_reports();
    void scales_each_axis_data();
    void scales_each_axis();
    void accepts_only_full_pose_reports_data();
    void accepts_only_full_pose_reports();
    void round_trips_every_field();
};

void test_decode::decodes_literal_reports_data()
{
    QTest::addColumn<QByteArray>("report");
    QTest::addColumn<int>("row");
    for (int i = 0; i < int(oxel_test::pose_report_count); ++i)
        QTest::newRow(pose_reports[i].name) << to_bytes(oxel_test::bytes_of(pose_reports[i].hex)) << i;
}

void test_decode::decodes_literal_reports()
{
    QFETCH(QByteArray, report);
    QFETCH(int, row);
    const oxel_test::pose_report_case& c = pose_reports[row];
    // Checked before decoding because read_raw_pose is given only a pointer and cannot know how
    // many bytes lie behind it.
    QCOMPARE(report.size(), 33);
    const auto* buf = reinterpret_cast<const unsigned char*>(report.constData());
    QVERIFY(is_pose_report(buf, int(report.size())));

    const raw_pose r = read_raw_pose(buf);
    QCOMPARE(r.seq, c.seq);
    QCOMPARE(r.status, c.status);
    double pose[pose_size];
    decode_pose(r, pose);
    // 17 significant digits tell any two different doubles apart, so even a mismatch in the last
    // bit is visible in the message.
    for (int i = 0; i < 6; ++i)
        QVERIFY2(bits(pose[i]) == bits(c.pose[i]),
                 qPrintable(QStringLiteral("pose[%1]: %2, expected %3")
                                .arg(i)
                                .arg(pose[i], 0, 'g', 17)
                                .arg(c.pose[i], 0, 'g', 17)));
}

void test_decode::scales_each_axis_data()
{
    QTest::addColumn<int>("axis");
    QTest::addColumn<qint32>("raw");
    QTest::addColumn<double>("expected");

    for (const field_place& a : places)
    {
        // The exact comparison holds because the table stores this very literal. It selects the
        // first expected value of each pair for yaw, pitch and roll, the second for x, y and z.
        const bool angle = a.full_scale == 180.0;
        const double full = a.full_scale;
        auto row = [&](const char* what, qint32 raw, double expected) {
            QTest::addRow("%s %s", a.name, what) << a.pose_index << raw << expected;
        };
        row("at positive full scale", 2147483647, full);
        row("at negative full scale", -2147483647, -full);
        row("past negative full scale, unclamped", std::numeric_limits<qint32>::min(),
            angle ? -180.00000008381903 : -200.00000009313226);
        row("at zero", 0, 0.0);
        row("at one count", 1, angle ? 8.381903175442434e-08 : 9.313225750491594e-08);
        row("at minus one count", -1, angle ? -8.381903175442434e-08 : -9.313225750491594e-08);
        // Full scale is an odd number, so 1073741824 lies half a count above the middle: 0.5 /
        // 2147483647 * 180 is about 4.19e-8, the excess over 90.
        row("at half scale", 1073741824, angle ? 90.00000004190952 : 100.00000004656613);
        // Odd counts, where dividing first and multiplying first round to
        // different doubles: the results are those of dividing first.
        row("at an odd count below a degree", 4194307, angle ? 0.35156275162080436 : 0.3906252795786715);
        row("at an odd count mid-range", 100000081, angle ? 8.381909964784008 : 9.313233294204453);
        row("at a negative odd count", -100000081, angle ? -8.381909964784008 : -9.313233294204453);
        row("at an odd count just short of full scale", 2147483321, angle ? 179.99997267499563 : 199.99996963888404);
        // Multiplying by a precomputed 1 / 2147483647.0 instead of dividing
        // rounds otherwise for about one raw value in 280; these are two.
        row("where a reciprocal would round otherwise", 1000000128, angle ? 83.81904248326042 : 93.13226942584491);
        row("where a reciprocal would round otherwise, negative", -2000000256,
            angle ? -167.63808496652084 : -186.26453885168982);
    }
}

void test_decode::scales_each_axis()
{
    QFETCH(int, axis);
    QFETCH(qint32, raw);
    QFETCH(double, expected);

    // Every other field carries a distinct value, to catch a swapped offset:
    // 11 in yaw, 12 in pitch, and so on.
    unsigned char buf[33] = {};
    buf[0] = 1;
    qint32 field[6];
    for (const field_place& p : places)
    {
        // (offset - 1) / 4 numbers the fields in wire order: x at byte 13 gives 11 + 3 = 14, and z
        // at byte 21 gives 16.
        field[p.pose_index] = p.pose_index == axis ? raw : 11 + (p.offset - 1) / 4;
        put_le32(buf + p.offset, quint32(field[p.pose_index]));
    }
    // These words follow z directly: a z read four bytes too late would come out as -1 count where
    // 16 is expected.
    put_le32(buf + 25, 0xffffffffu); // seq
    put_le32(buf + 29, 0x80000000u); // status
    QVERIFY(is_pose_report(buf, int(sizeof buf)));

    double pose[pose_size];
    decode_pose(read_raw_pose(buf), pose);

    QVERIFY2(bits(pose[axis]) == bits(expected),
             qPrintable(QStringLiteral("%1, expected %2").arg(pose[axis], 0, 'g', 17).arg(expected, 0, 'g', 17)));
    for (const field_place& p : places)
    {
        if (p.pose_index == axis)
            continue;
        // Divides before multiplying, as the literal rows do; the other order can round to a
        // different double and fail the bit comparison.
        QCOMPARE(bits(pose[p.pose_index]), bits(double(field[p.pose_index]) / 2147483647.0 * p.full_scale));
    }
}

// The decoder's column of the table: a buffer longer than 33 bytes is not a
// pose report, whatever its first 33 hold.
void test_decode::accepts_only_full_pose_reports_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("accepted");

    const std::vector<unsigned char> pose = oxel_test::bytes_of(pose_reports[0].hex);
    for (const oxel_test::report_shape_case& c : oxel_test::report_shapes)
        QTest::newRow(c.name) << to_bytes(oxel_test::shaped(c, pose)) << c.decoder_takes;
}

void test_decode::accepts_only_full_pose_reports()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, accepted);
    QCOMPARE(is_pose_report(reinterpret_cast<const unsigned char*>(bytes.constData()), int(bytes.size())), accepted);
}

void test_decode::round_trips_every_field()
{
    // Mixes negative values, both ends of qint32 and a word with its top bit set, where a mistake
    // in sign or width shows.
    raw_pose r;
    r.yaw = -2; r.pitch = std::numeric_limits<qint32>::min(); r.roll = std::numeric_limits<qint32>::max();
    r.x = 0x01020304; r.y = -0x01020304; r.z = 7;
    r.seq = 0xdeadbeef; r.status = 0x00c0ffee;
    const auto buf = encode_pose_report(r);

    // Little-endian on the wire, whatever the host's byte order: x at byte
    // 13, seq at byte 25.
    QCOMPARE(int(buf[13]), 0x04);
    QCOMPARE(int(buf[16]), 0x01);
    QCOMPARE(int(buf[25]), 0xef);

    // Reading back proves only that encoder and decoder agree: had both used the wrong byte order,
    // this would still pass, hence the byte checks before it.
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
    // Both are local arrays, so sizeof covers every double in them and not just a pointer.
    QCOMPARE(std::memcmp(a, b, sizeof a), 0);
}

QTEST_APPLESS_MAIN(test_decode)
#include "test_decode.moc"
