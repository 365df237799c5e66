// The record of which plugin call the main thread is in, read from other
// threads (the watch, a signal handler) while the calls come and go: every
// reading is one call's name with that same call's start.

#include "plugin-call.h"

#include <QTest>

#include <atomic>
#include <chrono>
#include <thread>

class test_plugin_call : public QObject
{
    Q_OBJECT

private slots:
    void nested_calls();
    void readings_under_churn();
};

// A call inside another (a destructor that calls back) and back out.
void test_plugin_call::nested_calls()
{
    QCOMPARE(plugin_call::current(), nullptr);
    QCOMPARE(plugin_call::running_ms(), 0);
    {
        plugin_call outer("tracker destructor");
        QCOMPARE(QByteArray(plugin_call::current()), QByteArray("tracker destructor"));
        std::uint64_t inner_id = 0;
        const std::uint64_t outer_id = plugin_call::now().id;
        {
            plugin_call inner("read_pose");
            QCOMPARE(QByteArray(plugin_call::current()), QByteArray("read_pose"));
            inner_id = plugin_call::now().id;
        }
        QVERIFY(inner_id != outer_id);
        QCOMPARE(QByteArray(plugin_call::current()), QByteArray("tracker destructor"));
        QCOMPARE(plugin_call::now().id, outer_id);
    }
    const plugin_call::snapshot none = plugin_call::now();
    QCOMPARE(none.name, nullptr);
    QCOMPARE(none.running_ms, 0);
    QCOMPARE(none.id, std::uint64_t(0));
}

// One thread makes short calls as fast as it can, as the main thread does
// at a high --rate; another reads. A call's name read with the start of
// none (0, the clock's epoch: the machine's uptime) or of another call
// would claim a call older than this test.
void test_plugin_call::readings_under_churn()
{
    const auto began = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    std::thread caller([&] {
        while (!stop.load())
        {
            plugin_call call("recenter");
            {
                plugin_call inner("read_pose");
            }
            ++calls;
        }
    });
    auto stop_caller = qScopeGuard([&] {
        stop = true;
        caller.join();
    });
    // Readings until the caller has made many calls in between; counted,
    // not timed.
    long readings = 0;
    long with_a_call = 0;
    while (calls.load() < 200000 || with_a_call < 100000)
    {
        const plugin_call::snapshot s = plugin_call::now();
        const std::int64_t alone = plugin_call::running_ms();
        const std::int64_t since_began =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count() + 2;
        ++readings;
        if (s.name)
            ++with_a_call;
        QVERIFY2(s.running_ms <= since_began && alone <= since_began,
                 qPrintable(QStringLiteral("reading %1: %2 running for %3 ms (alone: %4 ms), but the test began %5 ms ago")
                                .arg(readings)
                                .arg(QLatin1String(s.name ? s.name : "no call"))
                                .arg(s.running_ms)
                                .arg(alone)
                                .arg(since_began)));
        QVERIFY2(s.name ? s.id != 0 : s.running_ms == 0 && s.id == 0, qPrintable(QString::number(readings)));
    }
}

QTEST_GUILESS_MAIN(test_plugin_call)

#include "test_plugin_call.moc"
