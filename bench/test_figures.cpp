/*
 * Checks the figure functions mostly against tables of worked cases, from empty input to values
 * that sit exactly on a boundary. Qt Test runs a slot once for each row that its _data partner
 * adds, and QFETCH reads the row's columns back by name, so names and types must agree between the
 * two. Lists travel through the rows as QList and become vectors in values() just before the call.
 * Nothing is kept between slots, so each can run alone.
 */
#include "figures.h"

#include <QList>
#include <QTest>

#include <cmath>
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
    // Qt Test finds tests through the meta-object as private slots: a method declared outside this
    // section is not run, and a _data name that differs from its test's leaves that test without
    // rows.
    void percentile_picks_a_measured_sample_data();
    void percentile_picks_a_measured_sample();
    void percentile_leaves_the_samples_alone();
    void median_of_a_few_data();
    void median_of_a_few();
    void spread_of_a_few();
    void ratio_of_figures_data();
    void ratio_of_figures();
    void pair_ratios_of_passes_data();
    void pair_ratios_of_passes();
    void verdict_from_the_spread_data();
    void verdict_from_the_spread();
    void host_load_file_data();
    void host_load_file();
    void load_too_high_to_judge_data();
    void load_too_high_to_judge();
};

void test_bench_figures::percentile_picks_a_measured_sample_data()
{
    QTest::addColumn<QList<double>>("samples");
    QTest::addColumn<double>("p");
    QTest::addColumn<double>("expected");

    const QList<double> tens = {70, 10, 100, 40, 90, 20, 60, 30, 80, 50}; // ranks 0..9
    QList<double> hundred; // 1..100, not in order
    // 37 and 100 share no factor, so i * 37 % 100 takes each value from 0 to 99 once: 1, 38, 75,
    // 12 and so on after adding 1. Rank r therefore holds r + 1.
    for (int i = 0; i < 100; ++i)
        hundred << double((i * 37) % 100 + 1);

    QTest::newRow("no samples") << QList<double>{} << 0.5 << 0.0;
    QTest::newRow("one sample, median") << QList<double>{7} << 0.5 << 7.0;
    QTest::newRow("one sample, p99") << QList<double>{7} << 0.99 << 7.0;
    QTest::newRow("ten, lowest") << tens << 0.0 << 10.0;
    QTest::newRow("ten, median is rank 4, not the mean of 50 and 60") << tens << 0.5 << 50.0;
    // 0.9 * 9 is 8.1, cut to 8.
    QTest::newRow("ten, p90 is rank 8") << tens << 0.9 << 90.0;
    // 0.99 * 9 is 8.91, still 8: with so few samples only p = 1 reaches the highest.
    QTest::newRow("ten, p99 is rank 8 too, not the highest") << tens << 0.99 << 90.0;
    QTest::newRow("ten, highest") << tens << 1.0 << 100.0;
    QTest::newRow("hundred, median is rank 49") << hundred << 0.5 << 50.0;
    // 0.99 * 99 is 98.01. The product lies just above a whole number, so rounding in the double
    // cannot drop it to 97.
    QTest::newRow("hundred, p99 is rank 98") << hundred << 0.99 << 99.0;
    QTest::newRow("hundred, highest") << hundred << 1.0 << 100.0;
    QTest::newRow("two, median is the lower") << QList<double>{9, 3} << 0.5 << 3.0;
    // In order -3, -3, 0, 7: 0.5 * 3 is 1.5, so rank 1, the second of the equal samples.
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
    // Unsorted on purpose: percentile reorders its own copy, and if it took a reference instead,
    // the comparison with samples below would catch it.
    const std::vector<double> samples = {5, 1, 4, 2, 3};
    std::vector<double> passed = samples;
    COMPARE_EXACTLY(percentile(passed, 0.5), 3.0);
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
    // In order 1, 2, 8, 9, so (2 + 8) / 2. Without sorting, the middle two would be 1 and 2 and
    // give 1.5.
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
    const spread none = spread_of({});
    COMPARE_EXACTLY(none.mid, 0.0);
    COMPARE_EXACTLY(none.lo, 0.0);
    COMPARE_EXACTLY(none.hi, 0.0);

    // In order 0.5, 1, 1.5, 3: the middle is (1 + 1.5) / 2. The lowest and highest are neither
    // first nor last here, so taking the ends of the list would fail.
    const spread s = spread_of({1.5, 0.5, 3, 1});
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
    // Plain division would give -3, which would pass as a figure below any positive bound.
    QTest::newRow("over an unmeasured -1") << 3.0 << -1.0 << 0.0;
}

void test_bench_figures::ratio_of_figures()
{
    QFETCH(double, a);
    QFETCH(double, b);
    QFETCH(double, expected);
    COMPARE_EXACTLY(ratio(a, b), expected);
}

void test_bench_figures::pair_ratios_of_passes_data()
{
    QTest::addColumn<QList<double>>("plugin");
    QTest::addColumn<QList<double>>("bare");
    QTest::addColumn<QList<double>>("expected");

    QTest::newRow("none") << QList<double>{} << QList<double>{} << QList<double>{};
    // 2 and 0.5 are the two CPUs' bias in opposite directions: it cancels.
    QTest::newRow("one pair, swapped CPUs cancel") << QList<double>{4, 1} << QList<double>{2, 2} << QList<double>{1};
    // The root of 9 * 1 is 3, where an arithmetic mean would give 5.
    QTest::newRow("geometric, not arithmetic mean") << QList<double>{9, 1} << QList<double>{1, 1} << QList<double>{3};
    QTest::newRow("two pairs in order") << QList<double>{2, 2, 8, 2} << QList<double>{1, 1, 1, 1}
                                        << QList<double>{2, 4};
    // The ratios are 2, 4 and 2.5. The expected root is computed with the same operation as in
    // pair_ratios, so exact comparison holds though the root of 8 has no exact double.
    QTest::newRow("an odd last pass stands alone") << QList<double>{2, 8, 5} << QList<double>{1, 2, 2}
                                                   << QList<double>{std::sqrt(2.0 * 4.0), 2.5};
    // The ratios are 0 and 3, and the product carries the 0 through instead of letting the
    // measured pass speak for both.
    QTest::newRow("an unmeasured bare figure gives 0") << QList<double>{3, 3} << QList<double>{0, 1} << QList<double>{0};
}

void test_bench_figures::pair_ratios_of_passes()
{
    QFETCH(QList<double>, plugin);
    QFETCH(QList<double>, bare);
    QFETCH(QList<double>, expected);
    const std::vector<double> got = pair_ratios(values(plugin), values(bare));
    // Must come before the loop: QCOMPARE leaves the function on a mismatch, so got is not indexed
    // past its end.
    QCOMPARE(int(got.size()), int(expected.size()));
    for (int i = 0; i < expected.size(); ++i)
        COMPARE_EXACTLY(got[std::size_t(i)], expected[i]);
}

void test_bench_figures::verdict_from_the_spread_data()
{
    QTest::addColumn<double>("lo");
    QTest::addColumn<double>("hi");
    QTest::addColumn<bool>("too_busy");
    QTest::addColumn<QString>("expected");

    const QString met = QStringLiteral("met"), missed = QStringLiteral("missed"),
                  open = QStringLiteral("not resolved on this machine");
    // Against a bound of 1.05, as the latency targets are.
    QTest::newRow("all pairs within") << 0.90 << 1.04 << false << met;
    // The row and the call use the same literal 1.05, so both are the same double and equality is
    // reliable.
    QTest::newRow("highest pair on the bound is within") << 0.90 << 1.05 << false << met;
    QTest::newRow("spread crosses the bound") << 0.95 << 1.20 << false << open;
    // A miss needs lo strictly above the bound, so a pair exactly on it counts as within.
    QTest::newRow("lowest pair on the bound crosses") << 1.05 << 1.20 << false << open;
    QTest::newRow("all pairs past") << 1.06 << 1.40 << false << missed;
    QTest::newRow("all past on a busy machine") << 1.06 << 1.40 << true << open;
    QTest::newRow("met stays met on a busy machine") << 0.90 << 1.00 << true << met;
    QTest::newRow("crossing on a busy machine") << 0.95 << 1.20 << true << open;
}

void test_bench_figures::verdict_from_the_spread()
{
    QFETCH(double, lo);
    QFETCH(double, hi);
    QFETCH(bool, too_busy);
    QFETCH(QString, expected);
    // Members in order mid, lo, hi. verdict_of does not read mid, so the midpoint is only a
    // plausible filler.
    const spread s{(lo + hi) / 2, lo, hi};
    QCOMPARE(QString::fromLatin1(verdict_text(verdict_of(s, 1.05, too_busy))), expected);
}

void test_bench_figures::host_load_file_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("known");

    QTest::newRow("whole") << "before 1.50 2.25 3.00\nnow 9.50 8.00 7.25\ncores 15\n" << true;
    // Each line is recognised by its first word, so the order carries no meaning.
    QTest::newRow("any order") << "cores 15\nnow 9.50 8.00 7.25\nbefore 1.50 2.25 3.00\n" << true;
    QTest::newRow("empty, as while it is rewritten") << "" << false;
    // The second number is missing, so reading now fails and known stays false although before was
    // whole.
    QTest::newRow("cut short in the now line") << "before 1.50 2.25 3.00\nnow 9.50" << false;
    // cores keeps its initial 0, which is not accepted as a count.
    QTest::newRow("no cores") << "before 1.50 2.25 3.00\nnow 9.50 8.00 7.25\n" << false;
    QTest::newRow("no before") << "now 9.50 8.00 7.25\ncores 15\n" << false;
}

void test_bench_figures::host_load_file()
{
    QFETCH(QString, text);
    QFETCH(bool, known);
    const host_load l = parse_host_load(text.toStdString());
    QCOMPARE(l.known, known);
    // After a failed parse the fields may be partly filled, so only known is checked then.
    if (!known)
        return;
    COMPARE_EXACTLY(l.before[0], 1.5);
    COMPARE_EXACTLY(l.before[1], 2.25);
    COMPARE_EXACTLY(l.before[2], 3.0);
    COMPARE_EXACTLY(l.after[0], 9.5);
    COMPARE_EXACTLY(l.after[1], 8.0);
    COMPARE_EXACTLY(l.after[2], 7.25);
    QCOMPARE(l.cores, 15);
}

void test_bench_figures::load_too_high_to_judge_data()
{
    QTest::addColumn<double>("before");
    QTest::addColumn<double>("after");
    QTest::addColumn<int>("vcpus");
    QTest::addColumn<double>("others");
    QTest::addColumn<bool>("too_high");

    // 15 cores, a guest of 5 vCPUs and qemu's own thread: 9 cores left.
    QTest::newRow("quiet before and after") << 2.0 << 7.0 << 5 << 2.0 << false;
    // The larger of 4 and 14 - 5 is 9, and 9 + 5 + 1 equals the 15 cores: full, but not over.
    QTest::newRow("the guest's own vCPUs are taken off after") << 4.0 << 14.0 << 5 << 9.0 << false;
    // Half a point more gives 9.5 + 6 = 15.5, just past the cores.
    QTest::newRow("others rose during the run") << 4.0 << 14.5 << 5 << 9.5 << true;
    // After the run only 7 - 5 = 2 is left, so the load from before decides.
    QTest::newRow("busy before") << 9.5 << 7.0 << 5 << 9.5 << true;
    // 13.79 is no exact double, but it is returned unchanged as the larger value, so exact
    // comparison still holds.
    QTest::newRow("as busy as the committed old run") << 13.79 << 10.79 << 5 << 13.79 << true;
    // With no vCPUs nothing is taken off, and one core is still counted for qemu: 8 + 0 + 1.
    QTest::newRow("no guest ran") << 8.0 << 6.0 << 0 << 8.0 << false;
}

void test_bench_figures::load_too_high_to_judge()
{
    QFETCH(double, before);
    QFETCH(double, after);
    QFETCH(int, vcpus);
    QFETCH(double, others);
    QFETCH(bool, too_high);
    host_load l;
    l.known = true;
    l.before[0] = before;
    l.after[0] = after;
    l.cores = 15;
    COMPARE_EXACTLY(l.others(vcpus), others);
    QCOMPARE(l.too_high(vcpus), too_high);
    // The same numbers again with only known cleared, so the rows that were too high show that the
    // flag alone decides.
    l.known = false;
    QVERIFY2(!l.too_high(vcpus), "an unknown load is never called too high");
}

// Runs the tests without creating an application object. The include after it is needed because
// the Q_OBJECT class is defined in this source file, so its generated code must be compiled here
// too.
QTEST_APPLESS_MAIN(test_bench_figures)
#include "test_figures.moc"
