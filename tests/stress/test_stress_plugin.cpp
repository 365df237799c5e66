// The built plugin loaded, used and unloaded over and over, as a host does
// when the user switches trackers: every load must register the icon anew,
// every unload must take it and the whole library back out, and nothing may
// pile up between cycles.

#include "hang-guard.h"
#include "loaded-plugin.h"
#include "plugin-api.hpp"
#include "process-counts.h"

#include <QFile>
#include <QTest>

#include <memory>

namespace {

const QString icon_path = QStringLiteral(":/oxel.png");

bool plugin_mapped()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    if (!maps.open(QIODevice::ReadOnly))
        qFatal("cannot read /proc/self/maps: %s", qPrintable(maps.errorString()));
    return maps.readAll().contains("libpelmora-tracker-Oxel.so");
}

} // namespace

class test_stress_plugin : public QObject
{
    Q_OBJECT

private slots:
    void load_use_unload_cycles();

private:
    void one_cycle(int cycle);
};

void test_stress_plugin::one_cycle(int cycle)
{
    hang_guard guard("plugin cycle " + std::to_string(cycle), std::chrono::seconds(60));
    QVERIFY(!QFile::exists(icon_path));
    QVERIFY(!plugin_mapped());

    oxel_test::loaded_plugin plugin;
    const QString loaded = plugin.load(QStringLiteral(OXEL_PLUGIN_PATH));
    QVERIFY2(loaded.isEmpty(), qPrintable(loaded));
    QVERIFY(QFile::exists(icon_path));

    {
        std::unique_ptr<Metadata_> metadata(plugin.make_metadata());
        QCOMPARE(metadata->display_name(), QStringLiteral("Oxel Headtracker"));
        const QIcon icon = metadata->icon();
        QCOMPARE(icon.pixmap(64, 64).size(), QSize(64, 64));
    }
    {
        // With the real hidapi: no tracker is attached here, and the start
        // fails the way it does for a user without one.
        std::unique_ptr<ITracker> tracker(plugin.make_tracker());
        const module_status st = tracker->start_tracker();
        QVERIFY2(!st.is_ok(), "an Oxel tracker is attached; this test expects none");
        QCOMPARE(st.message(), QStringLiteral("Oxel HID device not found."));
        double pose[6] = {1, 1, 1, 1, 1, 1};
        tracker->read_pose(pose);
        QVERIFY(!tracker->recenter());
    }
    {
        std::unique_ptr<ITrackerDialog> dialog(plugin.make_dialog());
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Oxel Headtracker"));
        QCOMPARE(dialog->findChildren<QWidget*>().size(), 2);
    }

    const QString unloaded = plugin.unload();
    QVERIFY2(unloaded.isEmpty(), qPrintable(unloaded));
    QVERIFY(!QFile::exists(icon_path));
    QVERIFY2(!plugin_mapped(), "the library stayed in memory after its last unload");
}

void test_stress_plugin::load_use_unload_cycles()
{
    const int cycles = 100;
    // The first cycle sets up what Qt and hidapi keep for the process (the
    // platform plugin, fonts, udev); from then on every cycle must leave the
    // process as it found it.
    one_cycle(0);
    if (QTest::currentTestFailed())
        return;
    const int descriptors = open_descriptors();
    const int threads = process_threads();

    for (int cycle = 1; cycle < cycles; ++cycle)
    {
        one_cycle(cycle);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(open_descriptors(), descriptors);
    }
    QTRY_COMPARE_WITH_TIMEOUT(process_threads(), threads, 10000);
    qInfo("%d load-use-unload cycles; %d descriptors and %d threads open throughout", cycles, descriptors, threads);
}

QTEST_MAIN(test_stress_plugin)
#include "test_stress_plugin.moc"
