// The probe's live line for a console of a given width: whole fields or
// none, never a number cut in two, and the rate kept while any axis shows;
// values of every kind in a field of fixed width; and the plain formats'
// time column.

#include "pose-format.h"

#include <QTest>

#include <limits>

// Checks the text built by the pose formatting functions against exact strings, mostly from
// tables. Qt Test fills a table by calling the slot whose name ends in _data, then runs the slot
// of the same name without that ending once per row. A row carries the inputs and the expected
// text, so a new case is usually just a new row. The slots share no state; the one without a table
// holds its own values.
class test_probe_format : public QObject
{
    Q_OBJECT

private slots:
    void live_line_data();
    void live_line();
    void axis_value_data();
    void axis_value();
    void odd_values_keep_the_line();
    void time_column_data();
    void time_column();
};

void test_probe_format::live_line_data()
{
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("rate");
    QTest::addColumn<QString>("line");

    // 99 characters long. A line must be shorter than the console is wide, so 100 columns take
    // this one and 99 do not. Width 0 sets no limit.
    const QString full = QStringLiteral("x +100.00  y  -50.25  z   +0.00 units   yaw +123.45°  pitch  -90.00°  roll +180.00°    30 updates/s");
    // 78 characters: 71 for the six fields, then a space and the rate padded to six.
    const QString compact = QStringLiteral("x +100.00 y  -50.25 z   +0.00 yaw +123.45° pitch  -90.00° roll +180.00°   30/s");
    QTest::newRow("width unknown: the full line") << 0 << 30 << full;
    QTest::newRow("wide console") << 200 << 30 << full;
    QTest::newRow("one column to spare") << 100 << 30 << full;
    QTest::newRow("the full line would fill the row") << 99 << 30 << compact;
    QTest::newRow("80 columns: all six and the rate") << 80 << 30 << compact;
    // The compact line needs 79 columns here. Dropping roll and its space takes 14 characters off
    // and leaves 64.
    QTest::newRow("78 columns: roll goes, the rate stays") << 78 << 30
        << QStringLiteral("x +100.00 y  -50.25 z   +0.00 yaw +123.45° pitch  -90.00°   30/s");
    // A negative rate prints as dashes padded like a number, so the length stays 78.
    QTest::newRow("rate not known yet") << 80 << -1
        << QStringLiteral("x +100.00 y  -50.25 z   +0.00 yaw +123.45° pitch  -90.00° roll +180.00°   --/s");
    // Position and rate take 36 characters; yaw would make it 49.
    QTest::newRow("40 columns: position only") << 40 << 30 << QStringLiteral("x +100.00 y  -50.25 z   +0.00   30/s");
    // x and the rate take 16 characters, so one column less loses x.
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
    // The leading :: is needed: inside the class, the slot of the same name hides the free
    // function.
    QCOMPARE(::live_line(pose, rate, columns), line);
}

void test_probe_format::axis_value_data()
{
    // Axes 3 to 5 are angles: their degree sign comes after the seven characters of the number,
    // not out of them.
    QTest::addColumn<int>("axis");
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("shown");
    const double inf = std::numeric_limits<double>::infinity();
    QTest::newRow("in scale") << 0 << 12.345 << QStringLiteral(" +12.35");
    QTest::newRow("full scale, negative") << 0 << -200.0 << QStringLiteral("-200.00");
    // Rounds to zero, which must not keep the minus sign.
    QTest::newRow("just below zero") << 3 << -0.004 << QStringLiteral(u"  +0.00°");
    QTest::newRow("the widest fixed-point value") << 3 << -999.994 << QStringLiteral(u"-999.99°");
    // Two decimals would give +1000.00, eight characters.
    QTest::newRow("rounds up past the width: a decimal less") << 0 << 999.996 << QStringLiteral("+1000.0");
    // Even one decimal, +12345.7, is too wide.
    QTest::newRow("out of scale: no decimals") << 0 << 12345.678 << QStringLiteral(" +12346");
    QTest::newRow("the widest whole number") << 3 << -999999.4 << QStringLiteral(u"-999999°");
    // +9999999 would take eight characters.
    QTest::newRow("past it: the exponent") << 0 << 9999999.0 << QStringLiteral(" +1e+07");
    QTest::newRow("huge") << 0 << 1e308 << QStringLiteral("+1e+308");
    QTest::newRow("huge, negative") << 5 << -1e308 << QStringLiteral(u"-1e+308°");
    QTest::newRow("NaN") << 0 << std::numeric_limits<double>::quiet_NaN() << QStringLiteral("    nan");
    QTest::newRow("infinity") << 4 << inf << QStringLiteral(u"   +inf°");
    QTest::newRow("minus infinity") << 1 << -inf << QStringLiteral("   -inf");
}

void test_probe_format::axis_value()
{
    QFETCH(int, axis);
    QFETCH(double, value);
    QFETCH(QString, shown);
    QCOMPARE(format_axis_value(axis, value), shown);
}

// The live line must keep its layout whatever a foreign plugin hands out:
// it is redrawn in place and fitted to the console's width.
void test_probe_format::odd_values_keep_the_line()
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const pose_values odd{nan, inf, -inf, 1e308, -1e308, 5e-324};
    QCOMPARE(text_line(odd, 0),
             QStringLiteral(u"x     nan  y    +inf  z    -inf units   yaw +1e+308°  pitch -1e+308°  roll   +0.00°     0 updates/s"));
    // An all-zero pose gives the normal length to compare with.
    QCOMPARE(text_line(odd, 0).size(), text_line(pose_values{}, 0).size());
    QCOMPARE(::live_line(odd, 30, 80),
             QStringLiteral(u"x     nan y    +inf z    -inf yaw +1e+308° pitch -1e+308° roll   +0.00°   30/s"));
}

void test_probe_format::time_column_data()
{
    QTest::addColumn<double>("t");
    QTest::addColumn<QString>("shown");
    // At 1000 samples a second, each sample keeps a time of its own.
    QTest::newRow("one millisecond") << 0.001 << QStringLiteral("0.001");
    QTest::newRow("the next") << 0.002 << QStringLiteral("0.002");
    QTest::newRow("whole seconds keep their decimals") << 2.0 << QStringLiteral("2.000");
    QTest::newRow("rounded to the millisecond") << 12.3456 << QStringLiteral("12.346");
    QTest::newRow("at --duration's bound") << 1000000.0 << QStringLiteral("1000000.000");
}

void test_probe_format::time_column()
{
    QFETCH(double, t);
    QFETCH(QString, shown);
    const pose_values pose{1.5, 0, 0, 0, 0, 0};
    // Only the time has fixed decimals; pose values print as short as 1.5 and 0.
    QCOMPARE(csv_line(t, pose), shown + QStringLiteral(",1.5,0,0,0,0,0"));
    QCOMPARE(jsonl_line(t, pose),
             QStringLiteral("{\"t\":%1,\"x\":1.5,\"y\":0,\"z\":0,\"yaw\":0,\"pitch\":0,\"roll\":0}").arg(shown));
}

QTEST_APPLESS_MAIN(test_probe_format)

#include "test_probe_format.moc"
