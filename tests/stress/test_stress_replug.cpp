// The shipped plugin with the real hidapi against a virtual tracker that is
// unplugged while a tracker reads it and plugged back in, over and over. The
// host's part is played as a host plays it: after an unplug it deletes the
// tracker it had and starts a fresh one once the device is back. Needs the
// kernel's side of the run's transport (uhid, or a USB gadget on
// dummy_hcd), so CTest runs it inside the QEMU guest; elsewhere it skips.

#include "device-node.h"
#include "hang-guard.h"
#include "loaded-plugin.h"
#include "log-capture.h"
#include "pose-check.h"
#include "pose-reports.h"
#include "process-counts.h"
#include "virtual-device-test-main.h"
#include "plugin-api.hpp"
#include "virtual-device.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <array>
#include <cstring>
#include <memory>

using namespace oxel_report;
using namespace oxel_test;
using oxel_virtual::virtual_device;

namespace {

// Emulated guests are slow and bursty: waits get seconds.
constexpr int wait_ms = 20000;
const std::chrono::milliseconds device_wait(wait_ms);

// Every descriptor this process holds on a hidraw node, as "fd -> node".
QStringList hidraw_descriptors()
{
    QStringList held;
    for (const auto& d : oxel_test::held_hidraw_descriptors())
        held << d.first + QStringLiteral(" -> ") + d.second;
    return held;
}

} // namespace

class test_stress_replug : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void unplug_replug_cycles();

private:
    void one_cycle(virtual_device& device, int cycle);

    loaded_plugin plugin;
};

void test_stress_replug::initTestCase()
{
    const QString error = plugin.load(QStringLiteral(OXEL_PLUGIN_PATH));
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void test_stress_replug::cleanupTestCase()
{
    const QString error = plugin.unload();
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void test_stress_replug::one_cycle(virtual_device& device, int cycle)
{
    hang_guard guard("unplug-replug cycle " + std::to_string(cycle), std::chrono::seconds(120));

    std::string why;
    const std::string node = plug_in(device, device_wait, why);
    QVERIFY2(!node.empty(), why.c_str());

    std::unique_ptr<ITracker> tracker(plugin.make_tracker());
    const module_status st = tracker->start_tracker();
    QVERIFY2(st.is_ok(), qPrintable(st.message()));
    QVERIFY2(device.wait_open(device_wait), "the tracker started but never opened the device");

    // A row of the shared table, as bytes, until the tracker has its pose;
    // never the first row, all zeros, which a fresh tracker has anyway.
    const pose_report_case& row = pose_reports[1 + std::size_t(cycle) % (pose_report_count - 1)];
    const pose_array expected = row.pose;
    QTRY_VERIFY_WITH_TIMEOUT((device.send(bytes_of(row.hex)), same_bits(pose_of(*tracker), expected)), wait_ms);

    // Unplugged under the running reader: the tracker keeps the last pose
    // and stays usable until the host deletes it.
    device.destroy();
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(QString::fromStdString(node)), wait_ms);
    QVERIFY(!tracker->recenter());
    QVERIFY(same_bits(pose_of(*tracker), expected));
    tracker.reset();

    const QStringList held = hidraw_descriptors();
    QVERIFY2(held.isEmpty(), qPrintable(QStringLiteral("cycle %1 left open: %2").arg(cycle).arg(held.join(", "))));
}

void test_stress_replug::unplug_replug_cycles()
{
    const int cycles = 50;
    log_capture quiet; // the candidate listing of every start
    virtual_device device(test_identity("stress-replug"));

    // The first cycle lets hidapi and udev set up what they keep for the
    // process; every later one must leave the process as it found it.
    one_cycle(device, 0);
    if (QTest::currentTestFailed())
        return;
    const int descriptors = open_descriptors();
    const int threads = process_threads();
    for (int cycle = 1; cycle < cycles; ++cycle)
    {
        one_cycle(device, cycle);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(open_descriptors(), descriptors);
    }
    // No more threads than after the first cycle. Fewer is no leak: a thread
    // just joined (the device's, the reader's) can still be listed in /proc
    // for a moment, and under load that moment fell on the first count.
    QTRY_VERIFY2_WITH_TIMEOUT(process_threads() <= threads,
                              qPrintable(QStringLiteral("%1 threads, %2 after the first cycle").arg(process_threads()).arg(threads)),
                              wait_ms);
    qInfo("%d unplug-replug cycles, each with a fresh tracker; %d descriptors and %d threads open throughout",
          cycles, descriptors, threads);
}

OXEL_VIRTUAL_DEVICE_TEST_MAIN(test_stress_replug, "this test runs inside the guest (ctest -L guest)")

#include "test_stress_replug.moc"
