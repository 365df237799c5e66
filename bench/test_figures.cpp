/*
 * Checks the benchmark figures against small sets worked out by hand. Qt Test runs each _data slot
 * first to fill a table, then calls the slot of the same name once per row, where QFETCH reads the
 * columns by the names and types given to addColumn. Rows hold QList samples, which values() turns
 * into the vectors the functions take. The spread and the untouched-samples checks have no table
 * and state their figures inline.
 */
#include "figures.h"

#include <QList>
#include <QTest>

#include <vector>

using namespace oxel_bench;

namespace {

std::vector<double> values(const QList<double>& list)
{
    return std::vector<double>(list.begin(), list.end());
}

// The figures here are whole numbers or halves, exact in a double: compared
// exactly, not within QCOMPARE's tolerance.
#define COMPARE_EXACTLY(actual, expected)                                                                   \
    do                                                                                                      \
    {                                                                                                       \
        const double got_ = (actual), want_ = (expected);                                                   \
        QVERIFY2(got_ == want_, qPrintable(QStringLiteral("got %1, expected %2").arg(got_).arg(want_)));    \
    } while (false)

} // namespace

class test_bench_figures : public QObject
{
    Q_OBJECT

private slots:
    void percentile_picks_a_measured_sample_data();
    void percentile_picks_a_measured_sample();
    void percentile_leaves_the_samples_alone();
    void median_of_a_few_data();
    void median_of_a_few();
    void spread_of_a_few();
    void ratio_of_figures_data();
    void ratio_of_figures();
};

void test_bench_figures::percentile_picks_a_measured_sample_data()
{
    QTest::addColumn<QList<double>>("samples");
    QTest::addColumn<double>("p");
    QTest::addColumn<double>("expected");

    const QList<double> tens = {70, 10, 100, 40, 90, 20, 60, 30, 80, 50}; // ranks 0..9
    QList<double> hundred; // 1..100, not in order
    // 37 shares no factor with 100, so the remainders hit each of 0..99 once: the list starts 1,
    // 38, 75, 12 and holds no repeats.
    for (int i = 0; i < 100; ++i)
        hundred << double((i * 37) % 100 + 1);

    QTest::newRow("no samples") << QList<double>{} << 0.5 << 0.0;
    QTest::newRow("one sample, median") << QList<double>{7} << 0.5 << 7.0;
    QTest::newRow("one sample, p99") << QList<double>{7} << 0.99 << 7.0;
    QTest::newRow("ten, lowest") << tens << 0.0 << 10.0;
    QTest::newRow("ten, median is rank 4, not the mean of 50 and 60") << tens << 0.5 << 50.0;
    // 0.9 * 9 is 8.1, cut to 8.
    QTest::newRow("ten, p90 is rank 8") << tens << 0.9 << 90.0;
    QTest::newRow("ten, p99 is rank 8 too, not the highest") << tens << 0.99 << 90.0;
    QTest::newRow("ten, highest") << tens << 1.0 << 100.0;
    // 0.5 * 99 is 49.5, cut to 49; the values start at 1, so rank 49 holds 50.
    QTest::newRow("hundred, median is rank 49") << hundred << 0.5 << 50.0;
    QTest::newRow("hundred, p99 is rank 98") << hundred << 0.99 << 99.0;
    QTest::newRow("hundred, highest") << hundred << 1.0 << 100.0;
    // 0.5 * 1 is cut to rank 0, so the answer is 3 and not the mean, 6.
    QTest::newRow("two, median is the lower") << QList<double>{9, 3} << 0.5 << 3.0;
    // In order: -3, -3, 0, 7. Rank 1 (from 1.5) is the second -3, so a repeat must keep its own
    // rank.
    QTest::newRow("repeats and negatives") << QList<double>{7, -3, 0, -3} << 0.5 << -3.0;
    QTest::newRow("fractions") << QList<double>{2.5, 0.25, 1.5} << 0.5 << 1.5;
}

void test_bench_figures::percentile_picks_a_measured_sample()
{
    QFETCH(QList<double>, samples);
    QFETCH(double, p);
    QFETCH(double, expected);
    COMPARE_EXACTLY(percentile(values(samples), p), expected);
}

// The micro-benchmarks take p50 and p99 of one set of samples in turn.
void test_bench_figures::percentile_leaves_the_samples_alone()
{
    const std::vector<double> samples = {5, 1, 4, 2, 3};
    std::vector<double> passed = samples;
    COMPARE_EXACTLY(percentile(passed, 0.5), 3.0);
    // Holds because percentile sorts a copy; taking its argument by reference would let
    // nth_element reorder this vector.
    QVERIFY(passed == samples);
    COMPARE_EXACTLY(percentile(passed, 1.0), 5.0);
}

void test_bench_figures::median_of_a_few_data()
{
    QTest::addColumn<QList<double>>("figures");
    QTest::addColumn<double>("expected");

    QTest::newRow("none") << QList<double>{} << 0.0;
    QTest::newRow("one") << QList<double>{4} << 4.0;
    QTest::newRow("odd count, the middle one") << QList<double>{9, 1, 5} << 5.0;
    // In order: 1, 2, 8, 9, and (2 + 8) / 2 is 5. Unsorted input shows that median sorts before it
    // picks.
    QTest::newRow("even count, mean of the middle two") << QList<double>{8, 1, 2, 9} << 5.0;
    QTest::newRow("even count, a half") << QList<double>{1, 2} << 1.5;
}

void test_bench_figures::median_of_a_few()
{
    QFETCH(QList<double>, figures);
    QFETCH(double, expected);
    COMPARE_EXACTLY(median(values(figures)), expected);
}

void test_bench_figures::spread_of_a_few()
{
    // No figures leave the spread at its zero initialisers, and min_element's end iterator is
    // never dereferenced.
    const spread none = spread_of({});
    COMPARE_EXACTLY(none.mid, 0.0);
    COMPARE_EXACTLY(none.lo, 0.0);
    COMPARE_EXACTLY(none.hi, 0.0);

    const spread s = spread_of({1.5, 0.5, 3, 1});
    // In order: 0.5, 1, 1.5, 3, so the middle is (1 + 1.5) / 2.
    COMPARE_EXACTLY(s.mid, 1.25);
    COMPARE_EXACTLY(s.lo, 0.5);
    COMPARE_EXACTLY(s.hi, 3.0);
}

void test_bench_figures::ratio_of_figures_data()
{
    QTest::addColumn<double>("a");
    QTest::addColumn<double>("b");
    QTest::addColumn<double>("expected");

    QTest::newRow("plain") << 3.0 << 2.0 << 1.5;
    QTest::newRow("zero over a figure") << 0.0 << 2.0 << 0.0;
    QTest::newRow("over zero, no figure") << 3.0 << 0.0 << 0.0;
    // Plain division would give -3 here.
    QTest::newRow("over an unmeasured -1") << 3.0 << -1.0 << 0.0;
}

void test_bench_figures::ratio_of_figures()
{
    QFETCH(double, a);
    QFETCH(double, b);
    QFETCH(double, expected);
    COMPARE_EXACTLY(ratio(a, b), expected);
}

// Runs the slots without creating an application object. The moc output is included below because
// the Q_OBJECT class is defined in this source file.
QTEST_APPLESS_MAIN(test_bench_figures)
#include "test_figures.moc"
