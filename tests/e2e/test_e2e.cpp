// The built plugin, loaded as the host loads it, with the real hidapi and the
// kernel's hidraw driver, against virtual devices on the run's transport
// (uhid, or a USB HID gadget on dummy_hcd: see virtual-device-test-main.h). It needs
// the kernel's side of that transport, so CTest runs it inside the QEMU
// guest, once per transport; elsewhere it reports a skip.

#include "device-node.h"
#include "hang-guard.h"
#include "loaded-plugin.h"
#include "log-capture.h"
#include "pose-check.h"
#include "pose-reports.h"
#include "virtual-device-test-main.h"
#include "plugin-api.hpp"
#include "virtual-device.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTest>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

using namespace oxel_report;
using namespace oxel_test;
using oxel_virtual::virtual_device;
using std::chrono::milliseconds;

Q_DECLARE_METATYPE(oxel_report::raw_pose)

namespace {

// Emulated guests are slow and bursty: waits get seconds, not milliseconds.
constexpr int wait_ms = 10000;
const milliseconds device_wait(wait_ms);

QString describe(const pose_array& p)
{
    QStringList parts;
    for (double v : p)
        parts << QString::number(v, 'g', 17);
    return parts.join(QLatin1Char(' '));
}

raw_pose marker(qint32 k)
{
    raw_pose r;
    r.yaw = k * 1000 + 1; r.pitch = k * 1000 + 2; r.roll = k * 1000 + 3;
    r.x = -(k * 1000 + 4); r.y = -(k * 1000 + 5); r.z = -(k * 1000 + 6);
    return r;
}

// The interface number hidapi gives the device's n-th interface: uhid's
// device has no USB interface at all, a gadget's are numbered from 0.
int interface_number(int n)
{
    return test_transport() == oxel_virtual::transport::usb ? n : -1;
}

QString listing_line(int index, const std::string& node, int interface = 0)
{
    return QStringLiteral("  [%1] path=%2  iface=%3  usage_page=0xff00  usage=0x1")
        .arg(index)
        .arg(QString::fromStdString(node))
        .arg(interface_number(interface));
}

// The hidraw nodes this process holds, in order.
QStringList held_hidraw_nodes()
{
    QStringList held;
    for (const auto& d : oxel_test::held_hidraw_descriptors())
        held << d.second;
    held.sort();
    return held;
}

QString pose_text(const std::array<double, 6>& p)
{
    QStringList parts;
    for (double v : p)
        parts << QString::number(v, 'g', 17);
    return parts.join(QLatin1Char(' '));
}

// The reader thread as the kernel accounts for it: CPU time, and how often
// it went to sleep of its own accord. QThread names its thread after the
// class.
struct thread_use
{
    qint64 cpu_ns = 0;
    qint64 sleeps = 0; // voluntary context switches
};

bool reader_use(thread_use& out, QString& why)
{
    QStringList names;
    for (const QString& tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
    {
        const QString task = QStringLiteral("/proc/self/task/%1/").arg(tid);
        QFile comm(task + QStringLiteral("comm"));
        if (!comm.open(QIODevice::ReadOnly))
            continue;
        const QString name = QString::fromUtf8(comm.readAll()).trimmed();
        names << name;
        if (name != QLatin1String("tracker_oxel"))
            continue;
        QFile stat(task + QStringLiteral("schedstat"));
        QFile status(task + QStringLiteral("status"));
        if (!stat.open(QIODevice::ReadOnly) || !status.open(QIODevice::ReadOnly))
            break;
        bool cpu_ok = false, sleeps_ok = false;
        out.cpu_ns = QString::fromUtf8(stat.readAll()).section(QLatin1Char(' '), 0, 0).toLongLong(&cpu_ok);
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("voluntary_ctxt_switches:"))
                out.sleeps = line.mid(line.indexOf(':') + 1).trimmed().toLongLong(&sleeps_ok);
        if (cpu_ok && sleeps_ok)
            return true;
        why = QStringLiteral("cannot read the reader's schedstat and status");
        return false;
    }
    why = QStringLiteral("no readable thread named tracker_oxel among: ") + names.join(QLatin1Char(','));
    return false;
}

// Sends ever-changing poses from a thread of its own until stopped.
class pose_stream
{
public:
    explicit pose_stream(virtual_device& d) : device(d), thread([this] { run(); }) {}
    ~pose_stream() { stop(); }
    void stop()
    {
        running.store(false);
        if (thread.joinable())
            thread.join();
    }
    raw_pose last() const
    {
        std::lock_guard<std::mutex> l(mutex);
        return last_sent;
    }
    int sent() const { return count.load(); }

private:
    void run()
    {
        for (qint32 k = 1; running.load(); ++k)
        {
            raw_pose p = marker(k);
            p.seq = quint32(k);
            if (!device.send_pose(p))
                return;
            {
                std::lock_guard<std::mutex> l(mutex);
                last_sent = p;
            }
            ++count;
            std::this_thread::sleep_for(milliseconds(2));
        }
    }

    virtual_device& device;
    std::atomic<bool> running{true};
    std::atomic<int> count{0};
    mutable std::mutex mutex;
    raw_pose last_sent{};
    std::thread thread;
};

} // namespace

class test_e2e : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void start_data();
    void start();
    void poses_data();
    void poses();
    void report_rows();
    void stray_reports_and_dump();
    void recenter_data();
    void recenter();
    void unplug_mid_stream();
    void replug_under_a_new_node_data();
    void replug_under_a_new_node();
    void recenter_during_unplug();
    void recenter_fallback_stays_on_its_tracker();

private:
    std::unique_ptr<virtual_device> plug(const std::string& tag, std::string& node, bool strays = false);
    std::unique_ptr<virtual_device> plug(oxel_virtual::identity id, std::string& node);
    std::unique_ptr<ITracker> started(virtual_device& device);

    loaded_plugin plugin;
};

void test_e2e::initTestCase()
{
    const QString error = plugin.load(QStringLiteral(OXEL_PLUGIN_PATH));
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void test_e2e::cleanupTestCase()
{
    const QString error = plugin.unload();
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

// A device with the tag, and its hidraw node; null (with the reason logged)
// if either cannot be had.
std::unique_ptr<virtual_device> test_e2e::plug(const std::string& tag, std::string& node, bool strays)
{
    oxel_virtual::identity id = test_identity(tag);
    id.declare_stray_report = strays;
    return plug(id, node);
}

std::unique_ptr<virtual_device> test_e2e::plug(oxel_virtual::identity id, std::string& node)
{
    auto device = std::make_unique<virtual_device>(id);
    std::string why;
    node = plug_in(*device, device_wait, why);
    if (node.empty())
    {
        qWarning("%s", why.c_str());
        return nullptr;
    }
    return device;
}

// A tracker started on the one device there is, with the device opened.
std::unique_ptr<ITracker> test_e2e::started(virtual_device& device)
{
    std::unique_ptr<ITracker> tracker(plugin.make_tracker());
    const module_status st = tracker->start_tracker();
    if (!st.is_ok())
    {
        qWarning("start failed: %s", qPrintable(st.message()));
        return nullptr;
    }
    if (!device.wait_open(device_wait))
    {
        qWarning("the tracker started but the device was never opened");
        return nullptr;
    }
    return tracker;
}

void test_e2e::start_data()
{
    QTest::addColumn<int>("devices");
    QTest::addColumn<bool>("composite");
    QTest::newRow("no device") << 0 << false;
    QTest::newRow("one device") << 1 << false;
    QTest::newRow("two devices, first one opened") << 2 << false;
    // Only a USB device has interfaces to have two of.
    if (test_transport() == oxel_virtual::transport::usb)
        QTest::newRow("a composite tracker, its first interface opened") << 1 << true;
}

void test_e2e::start()
{
    QFETCH(int, devices);
    QFETCH(bool, composite);
    std::vector<std::unique_ptr<virtual_device>> plugged;
    std::vector<std::string> nodes;
    for (int i = 0; i < devices; ++i)
    {
        std::string node;
        oxel_virtual::identity id = test_identity("e2e-start-" + std::to_string(i));
        id.composite = composite;
        plugged.push_back(plug(id, node));
        QVERIFY(plugged.back());
        nodes.push_back(node);
    }
    if (composite)
    {
        const std::vector<std::string> both = plugged.front()->wait_nodes(device_wait);
        QCOMPARE(both.size(), std::size_t(2));
        QCOMPARE(both.front(), nodes.front());

        log_capture log;
        std::unique_ptr<ITracker> tracker(plugin.make_tracker());
        const module_status st = tracker->start_tracker();
        QVERIFY2(st.is_ok(), qPrintable(st.message()));
        // Both interfaces listed, numbered as the kernel numbers them; the
        // first, which has no output report, is the one opened.
        QCOMPARE(log.lines_starting(QStringLiteral("  [")),
                 QStringList({listing_line(0, both[0], 0), listing_line(1, both[1], 1)}));
        QVERIFY(plugged.front()->wait_open(device_wait));
        QCOMPARE(held_hidraw_nodes(), QStringList{QString::fromStdString(both[0])});
        tracker.reset();
        QVERIFY(plugged.front()->wait_closed(device_wait));
        QCOMPARE(held_hidraw_nodes(), QStringList());
        return;
    }

    log_capture log;
    std::unique_ptr<ITracker> tracker(plugin.make_tracker());
    const module_status st = tracker->start_tracker();
    const QStringList listing = log.lines_starting(QStringLiteral("  ["));

    if (devices == 0)
    {
        QVERIFY(!st.is_ok());
        QCOMPARE(st.message(), QStringLiteral("Oxel HID device not found."));
        QCOMPARE(log.lines(), QStringList());
        return;
    }
    QVERIFY2(st.is_ok(), qPrintable(st.message()));
    QCOMPARE(listing.size(), devices);

    // The listing's order is hidapi's; each line must be one of ours,
    // exactly as hidapi describes a uhid device.
    std::vector<int> owner;
    for (int index = 0; index < devices; ++index)
    {
        owner.push_back(-1);
        for (int i = 0; i < devices; ++i)
            if (listing[index] == listing_line(index, nodes[std::size_t(i)]))
                owner.back() = i;
        QVERIFY2(owner.back() >= 0, qPrintable(QStringLiteral("not one of ours: ") + listing[index]));
    }
    QVERIFY2(devices < 2 || owner[0] != owner[1], qPrintable(listing.join(QLatin1Char('|'))));
    const int first = owner[0];
    QVERIFY(first >= 0);
    QVERIFY2(plugged[std::size_t(first)]->wait_open(device_wait), "the first listed device was not opened");
    for (int i = 0; i < devices; ++i)
        if (i != first)
            QVERIFY2(!plugged[std::size_t(i)]->is_open(), "a device other than the first was opened");

    tracker.reset();
    QVERIFY(plugged[std::size_t(first)]->wait_closed(device_wait));
}

void test_e2e::poses_data()
{
    QTest::addColumn<raw_pose>("raw");
    QTest::addColumn<double>("yaw");

    const auto all = [](qint32 v) {
        raw_pose r;
        r.yaw = r.pitch = r.roll = r.x = r.y = r.z = v;
        return r;
    };
    QTest::newRow("full scale") << all(2147483647) << 180.0;
    QTest::newRow("negative full scale") << all(-2147483647) << -180.0;
    QTest::newRow("most negative raw, not clamped") << all(-2147483647 - 1) << -180.00000008381903;
    QTest::newRow("zero") << all(0) << 0.0;
    QTest::newRow("one") << all(1) << 8.381903175442434e-08;
    raw_pose mixed;
    mixed.yaw = -2147483647 - 1; mixed.pitch = 2147483647; mixed.roll = 1;
    mixed.x = 0; mixed.y = -1; mixed.z = 1073741824;
    mixed.seq = 0xffffffffu; mixed.status = 0xdeadbeefu;
    QTest::newRow("every axis different, seq and status set") << mixed << -180.00000008381903;
}

void test_e2e::poses()
{
    QFETCH(raw_pose, raw);
    QFETCH(double, yaw);

    std::string node;
    auto device = plug("e2e-poses", node);
    QVERIFY(device);
    auto tracker = started(*device);
    QVERIFY(tracker);

    // A different pose first, so that a row equal to the initial zeros
    // still shows the report arrived.
    const raw_pose before = marker(7);
    QVERIFY(device->send_pose(before));
    QTRY_VERIFY_WITH_TIMEOUT(same_bits(pose_of(*tracker), decoded(before)), wait_ms);

    QVERIFY(device->send_pose(raw));
    const pose_array want = decoded(raw);
    QTRY_VERIFY2_WITH_TIMEOUT(same_bits(pose_of(*tracker), want),
                              qPrintable(QStringLiteral("got %1, want %2").arg(describe(pose_of(*tracker)), describe(want))),
                              wait_ms);
    QCOMPARE(std::memcmp(&pose_of(*tracker)[Yaw], &yaw, sizeof yaw), 0);
}

void test_e2e::report_rows()
{
    // The shared table's rows as the device sends them, byte for byte, each
    // with the pose it must come to: the wire format on its own terms.
    std::string node;
    auto device = plug("e2e-rows", node);
    QVERIFY(device);
    auto tracker = started(*device);
    QVERIFY(tracker);
    for (std::size_t i = 0; i < pose_report_count; ++i)
    {
        // A row of another pose first, so that each row shows it arrived.
        const pose_report_case& other = pose_reports[(i + 1) % pose_report_count];
        const pose_report_case& c = pose_reports[i];
        QVERIFY(device->send(bytes_of(other.hex)));
        QTRY_VERIFY_WITH_TIMEOUT(same_bits(pose_of(*tracker), other.pose), wait_ms);
        QVERIFY(device->send(bytes_of(c.hex)));
        QTRY_VERIFY2_WITH_TIMEOUT(same_bits(pose_of(*tracker), c.pose),
                                  qPrintable(QStringLiteral("%1: got %2, want %3")
                                                 .arg(QLatin1String(c.name), describe(pose_of(*tracker)), pose_text(c.pose))),
                                  wait_ms);
    }
}

void test_e2e::stray_reports_and_dump()
{
    std::string node;
    auto device = plug("e2e-strays", node, true);
    QVERIFY(device);
    log_capture log;
    auto tracker = started(*device);
    QVERIFY(tracker);
    const QString dump_prefix = QStringLiteral("[Oxel HID]");

    raw_pose last_marker;
    raw_pose final_pose;
    final_pose.yaw = -2147483647 - 1; final_pose.pitch = 2147483647; final_pose.roll = 0;
    final_pose.x = 1; final_pose.y = -1; final_pose.z = 123456789;
    final_pose.seq = 200; final_pose.status = 7;

    // Every read counts towards the dump, whatever its size or ID. Markers
    // (poses) go between batches of strays, so no more than 20 reports wait
    // in the kernel's queue and each batch is known to have been read.
    for (int k = 1; k <= 200; ++k)
    {
        if (k == 100)
            QVERIFY(device->send(oxel_virtual::stray_report(0)));
        else if (k == 200)
            QVERIFY(device->send_pose(final_pose));
        else if (k == 1 || k % 20 == 0 || k % 100 == 99)
        {
            last_marker = marker(k);
            last_marker.seq = quint32(k);
            QVERIFY(device->send_pose(last_marker));
            QTRY_VERIFY_WITH_TIMEOUT(same_bits(pose_of(*tracker), decoded(last_marker)), wait_ms);
        }
        else
            QVERIFY(device->send(oxel_virtual::stray_report(unsigned(k))));

        if (k == 99)
            QCOMPARE(log.lines_starting(dump_prefix), QStringList());
        if (k == 100)
        {
            QTRY_COMPARE_WITH_TIMEOUT(log.lines_starting(dump_prefix).size(), 1, wait_ms);
            QCOMPARE(log.lines_starting(dump_prefix).first(),
                     QStringLiteral("[Oxel HID] res= 33 sizeof= 33 report_id= 3 yaw= 286331153 pitch= 286331153 "
                                    "roll= 286331153 x= 286331153 y= 286331153 z= 286331153 seq= 0 status= 0"));
            QVERIFY2(same_bits(pose_of(*tracker), decoded(last_marker)), "a stray report changed the pose");
        }
        if (k == 199)
            QCOMPARE(log.lines_starting(dump_prefix).size(), 1);
    }
    QTRY_COMPARE_WITH_TIMEOUT(log.lines_starting(dump_prefix).size(), 2, wait_ms);
    QCOMPARE(log.lines_starting(dump_prefix).last(),
             QStringLiteral("[Oxel HID] res= 33 sizeof= 33 report_id= 1 yaw= -2147483648 pitch= 2147483647 "
                            "roll= 0 x= 1 y= -1 z= 123456789 seq= 200 status= 7"));
    QTRY_VERIFY_WITH_TIMEOUT(same_bits(pose_of(*tracker), decoded(final_pose)), wait_ms);
}

void test_e2e::recenter_data()
{
    QTest::addColumn<bool>("no_out_endpoint");
    if (test_transport() == oxel_virtual::transport::usb)
    {
        QTest::newRow("by the interrupt OUT endpoint") << false;
        QTest::newRow("by SET_REPORT, with no OUT endpoint") << true;
    }
    else
        QTest::newRow("as an output report") << false;
}

void test_e2e::recenter()
{
    QFETCH(bool, no_out_endpoint);
    std::string node;
    oxel_virtual::identity id = test_identity("e2e-recenter");
    id.no_out_endpoint = no_out_endpoint;
    auto device = plug(id, node);
    QVERIFY(device);
    auto tracker = started(*device);
    QVERIFY(tracker);
    // The write goes out while the reader is busy with a stream.
    pose_stream stream(*device);
    QTRY_VERIFY_WITH_TIMEOUT(stream.sent() > 10, wait_ms);

    QVERIFY(tracker->recenter());
    QVERIFY(device->wait_outputs(1, device_wait));
    stream.stop();
    const auto received = device->outputs();
    QCOMPARE(received.size(), std::size_t(1));
    QCOMPARE(QString::fromStdString(oxel_virtual::hex(received.front())), QStringLiteral("02 99"));
}

void test_e2e::unplug_mid_stream()
{
    std::string node;
    auto device = plug("e2e-unplug", node);
    QVERIFY(device);
    auto tracker = started(*device);
    QVERIFY(tracker);

    auto stream = std::make_unique<pose_stream>(*device);
    QTRY_VERIFY_WITH_TIMEOUT(stream->sent() > 50, wait_ms);
    stream->stop();
    const pose_array last = decoded(stream->last());
    QTRY_VERIFY_WITH_TIMEOUT(same_bits(pose_of(*tracker), last), wait_ms);

    QCOMPARE(QString::fromStdString(device->unplug()), QString());
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(QString::fromStdString(node)), wait_ms);

    // Every read fails at once now. A reader that pauses after each failure
    // goes to sleep once per failed read and uses a few microseconds for
    // each; one that spins on them never sleeps and takes a whole core. CPU
    // time per sleep, over at least a hundred of them, tells the two apart
    // however the machine stalls, where CPU time per wall-clock second does
    // not.
    thread_use before, now;
    QString why;
    QVERIFY2(reader_use(before, why), qPrintable(why));
    const auto sampled = [&] {
        if (!reader_use(now, why))
            return true;
        return now.sleeps - before.sleeps >= 100 || now.cpu_ns - before.cpu_ns >= 2000000000LL;
    };
    // A reader that neither sleeps nor runs (blocked for good) ends the wait
    // with neither and passes here; the deletion below then shows it.
    const QDeadlineTimer deadline(3 * wait_ms);
    while (!sampled() && !deadline.hasExpired())
        QTest::qWait(20);
    QVERIFY2(reader_use(now, why), qPrintable(why));
    const qint64 sleeps = now.sleeps - before.sleeps;
    const qint64 cpu_us = (now.cpu_ns - before.cpu_ns) / 1000;
    const qint64 us_per_sleep = cpu_us / std::max<qint64>(1, sleeps);
    qInfo("after the unplug the reader slept %lld times on %lld us of CPU: %lld us each",
          static_cast<long long>(sleeps), static_cast<long long>(cpu_us), static_cast<long long>(us_per_sleep));
    // The pause is one read timeout, 5 ms. A pausing reader uses tens of
    // microseconds for each natively and about half a millisecond in an
    // emulated guest; a spinning one shows seconds, however loaded the
    // machine. At 10 ms for each the reader would take two thirds of a core.
    QVERIFY2(us_per_sleep < 10000, qPrintable(QStringLiteral("%1 us of CPU per sleep over %2 sleeps: the reader spins on failed reads")
                                                  .arg(us_per_sleep).arg(sleeps)));

    QVERIFY2(same_bits(pose_of(*tracker), last), qPrintable(describe(pose_of(*tracker))));

    // Deleting must end despite the failing reads; how long it takes on a
    // loaded machine is no test's business, but a hang names itself.
    QElapsedTimer timer;
    timer.start();
    {
        hang_guard guard("deleting the tracker after an unplug", std::chrono::seconds(60));
        tracker.reset();
    }
    qInfo("deleting the tracker after the unplug took %lld ms", static_cast<long long>(timer.elapsed()));
}

namespace {

// The gadget in configfs whose serial number is the tag, made by this
// process; empty if there is none.
QString own_gadget(const std::string& tag)
{
    const QDir root(QStringLiteral("/sys/kernel/config/usb_gadget"));
    const QString mine = QStringLiteral("oxel-virtual-%1-*").arg(QCoreApplication::applicationPid());
    for (const QString& name : root.entryList({mine}, QDir::Dirs))
    {
        QFile serial(root.filePath(name + QStringLiteral("/strings/0x409/serialnumber")));
        if (serial.open(QIODevice::ReadOnly) && serial.readAll().trimmed() == QByteArray::fromStdString(tag))
            return root.filePath(name);
    }
    return {};
}

} // namespace

void test_e2e::replug_under_a_new_node_data()
{
    QTest::addColumn<bool>("from_outside");
    QTest::newRow("unplugged by the device") << false;
    // Only a gadget can be taken off its bus by someone else: its UDC
    // written empty, as an administrator would. The device must then know
    // it is off the bus, and plugging it back in must really bind it.
    if (test_transport() == oxel_virtual::transport::usb)
        QTest::newRow("unbound from outside") << true;
}

void test_e2e::replug_under_a_new_node()
{
    QFETCH(bool, from_outside);
    std::string node;
    auto device = plug(from_outside ? "e2e-replug-outside" : "e2e-replug", node);
    QVERIFY(device);
    auto tracker = started(*device);
    QVERIFY(tracker);
    const pose_report_case& held = pose_reports[1];
    QVERIFY(device->send(bytes_of(held.hex)));
    QTRY_VERIFY_WITH_TIMEOUT(same_bits(pose_of(*tracker), held.pose), wait_ms);

    if (from_outside)
    {
        const QString gadget = own_gadget(device->id().tag);
        QVERIFY2(!gadget.isEmpty(), "no gadget of this process with the tag as its serial number");
        QFile udc(gadget + QStringLiteral("/UDC"));
        QVERIFY2(udc.open(QIODevice::WriteOnly) && udc.write("\n") == 1, qPrintable(udc.errorString()));
        udc.close();
        QTRY_VERIFY_WITH_TIMEOUT(!device->plugged(), wait_ms);
    }
    else
        QCOMPARE(QString::fromStdString(device->unplug()), QString());
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(QString::fromStdString(node)), wait_ms);
    QCOMPARE(QString::fromStdString(device->replug()), QString());
    QVERIFY(device->plugged());
    // The tracker still holds the old node, so the kernel gives the device
    // another one.
    const std::string again = device->wait_node(device_wait);
    QVERIFY2(!again.empty(), "no node after plugging back in");
    QVERIFY2(again != node, again.c_str());

    // The tracker does not follow the device: its pose stays as it was
    // until the host deletes it and starts another.
    // Sent to nobody: a gadget's report waits in its endpoint for the next
    // reader, uhid's is dropped.
    const pose_report_case& later = pose_reports[2];
    device->send(bytes_of(later.hex));
    QVERIFY2(same_bits(pose_of(*tracker), held.pose), qPrintable(describe(pose_of(*tracker))));
    QVERIFY(!device->is_open());
    {
        hang_guard guard("deleting the tracker after a replug", std::chrono::seconds(60));
        tracker.reset();
    }
    auto fresh = started(*device);
    QVERIFY(fresh);
    QVERIFY(device->send(bytes_of(later.hex)));
    QTRY_VERIFY_WITH_TIMEOUT(same_bits(pose_of(*fresh), later.pose), wait_ms);
}

void test_e2e::recenter_during_unplug()
{
    std::string node;
    auto device = plug("e2e-recenter-unplug", node);
    QVERIFY(device);
    auto tracker = started(*device);
    QVERIFY(tracker);
    auto stream = std::make_unique<pose_stream>(*device);
    QTRY_VERIFY_WITH_TIMEOUT(stream->sent() > 10, wait_ms);

    // Centring requests race the reader's failing reads and the device going.
    std::atomic<bool> go_on{true};
    std::atomic<int> calls{0};
    std::thread centring([&] {
        while (go_on.load())
        {
            tracker->recenter();
            ++calls;
        }
    });
    const auto stop_centring = [&] {
        go_on.store(false);
        if (centring.joinable())
            centring.join();
    };
    const auto on_failure = qScopeGuard(stop_centring);
    QTRY_VERIFY_WITH_TIMEOUT(calls.load() > 5, wait_ms);
    stream->stop();
    device->destroy();
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(QString::fromStdString(node)), wait_ms);
    const int at_unplug = calls.load();
    QTRY_VERIFY_WITH_TIMEOUT(calls.load() > at_unplug + 5, wait_ms);
    stop_centring();

    QVERIFY2(!tracker->recenter(), "recenter() accepted with no device left");
    const auto received = device->outputs();
    QVERIFY(!received.empty());
    for (const auto& report : received)
        QCOMPARE(QString::fromStdString(oxel_virtual::hex(report)), QStringLiteral("02 99"));
}

void test_e2e::recenter_fallback_stays_on_its_tracker()
{
    // Two trackers, each its own device with its own serial number (on usb,
    // each on a device controller of its own).
    std::string node_a, node_b;
    auto a = plug("e2e-fallback-a", node_a);
    QVERIFY(a);
    auto b = plug("e2e-fallback-b", node_b);
    QVERIFY(b);
    log_capture quiet;
    std::unique_ptr<ITracker> tracker(plugin.make_tracker());
    const module_status st = tracker->start_tracker();
    QVERIFY2(st.is_ok(), qPrintable(st.message()));
    QTRY_VERIFY_WITH_TIMEOUT(a->is_open() || b->is_open(), wait_ms);
    virtual_device& held = a->is_open() ? *a : *b;
    virtual_device& other = a->is_open() ? *b : *a;
    const std::string held_node = &held == a.get() ? node_a : node_b;
    QVERIFY(!other.is_open());

    // The held one unplugged: its interface refuses the write, and the
    // fallback must not take the other tracker for it.
    QCOMPARE(QString::fromStdString(held.unplug()), QString());
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(QString::fromStdString(held_node)), wait_ms);
    const bool accepted = tracker->recenter();
    {
        hang_guard guard("deleting the tracker after the fallback", std::chrono::seconds(60));
        tracker.reset();
    }
    // Output reports reach the device in the order they were written: once
    // a report of the test's own has arrived, any the fallback wrote to the
    // other tracker has too.
    QFile other_node(QString::fromStdString(&held == a.get() ? node_b : node_a));
    QVERIFY2(other_node.open(QIODevice::ReadWrite | QIODevice::Unbuffered), qPrintable(other_node.errorString()));
    QCOMPARE(other_node.write(QByteArray::fromHex("0242")), qint64(2));
    QVERIFY(other.wait_outputs(1, device_wait));
    other_node.close();
    QStringList reached;
    for (const auto& report : other.outputs())
        reached << QString::fromStdString(oxel_virtual::hex(report));
    QVERIFY2(reached.last() == QLatin1String("02 42"), qPrintable(reached.join(QLatin1Char('|'))));
    QVERIFY2(reached.size() == 1, qPrintable(QStringLiteral("the other tracker was written to: ") + reached.join(QLatin1Char('|'))));
    QVERIFY2(!accepted, "recenter() accepted with the held tracker unplugged");
}

OXEL_VIRTUAL_DEVICE_TEST_MAIN(test_e2e, "these tests run inside the guest (ctest -L e2e)")

#include "test_e2e.moc"
