// The probe's live line for a console of a given width: whole fields or
// none, never a number cut in two, and the rate kept while any axis shows.

#include "pose-format.h"

#include <QTest>

// Checks one fixed pose against the exact text expected at each console width. live_line_data
// supplies width, rate and line, and live_line runs once for each row. The rows sit on both sides
// of the widths where the text changes, so an off-by-one in the fitting rule shows up as a wrong
// layout.
class test_probe_format : public QObject
{
    Q_OBJECT

private slots:
    void live_line_data();
    void live_line();
};

void test_probe_format::live_line_data()
{
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("rate");
    QTest::addColumn<QString>("line");

    const QString full = QStringLiteral("x +100.00  y  -50.25  z   +0.00 units   yaw +123.45°  pitch  -90.00°  roll +180.00°    30 updates/s");
    const QString compact = QStringLiteral("x +100.00 y  -50.25 z   +0.00 yaw +123.45° pitch  -90.00° roll +180.00°   30/s");
    QTest::newRow("width unknown: the full line") << 0 << 30 << full;
    QTest::newRow("wide console") << 200 << 30 << full;
    QTest::newRow("one column to spare") << 100 << 30 << full;
    // A line must be shorter than the row, not equal to it. The full text has 99 characters, so it
    // fits 100 columns but not 99. The compact one has 78, so at 78 columns roll is dropped.
    QTest::newRow("the full line would fill the row") << 99 << 30 << compact;
    QTest::newRow("80 columns: all six and the rate") << 80 << 30 << compact;
    QTest::newRow("78 columns: roll goes, the rate stays") << 78 << 30
        << QStringLiteral("x +100.00 y  -50.25 z   +0.00 yaw +123.45° pitch  -90.00°   30/s");
    QTest::newRow("rate not known yet") << 80 << -1
        << QStringLiteral("x +100.00 y  -50.25 z   +0.00 yaw +123.45° pitch  -90.00° roll +180.00°   --/s");
    QTest::newRow("40 columns: position only") << 40 << 30 << QStringLiteral("x +100.00 y  -50.25 z   +0.00   30/s");
    // Nine characters for x, a space and six for the rate make 16, which needs 17 columns.
    QTest::newRow("17 columns: x alone") << 17 << 1000 << QStringLiteral("x +100.00 1000/s");
    QTest::newRow("16 columns: the rate alone") << 16 << 1000 << QStringLiteral("1000/s");
    QTest::newRow("too narrow for anything") << 6 << 1000 << QString();
}

void test_probe_format::live_line()
{
    QFETCH(int, columns);
    QFETCH(int, rate);
    QFETCH(QString, line);
    const pose_values pose{100.0, -50.25, 0.001, 123.45, -90.0, 180.0};
    // The leading :: is needed because this slot has the same name and would hide the function
    // under test.
    QCOMPARE(::live_line(pose, rate, columns), line);
}

QTEST_APPLESS_MAIN(test_probe_format)

#include "test_probe_format.moc"
