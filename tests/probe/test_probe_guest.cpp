// tracker-probe with the shipped plugin, the real hidapi and the kernel's
// hidraw driver, against a virtual tracker made through uhid: the poses it
// prints are the ones the device sent, --recenter-after reaches the device,
// and SIGTERM ends it with the device closed. When the start fails it says
// why: no tracker attached, or a node this user may not open. It needs
// /dev/uhid and root (to be another user), so CTest runs it inside the QEMU
// guest; elsewhere it reports a skip.

#include "device-node.h"
#include "pose-check.h"
#include "process-end.h"
#include "virtual-device-test-main.h"
#include "virtual-device.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace oxel_report;
using namespace oxel_test;
using oxel_virtual::virtual_device;

Q_DECLARE_METATYPE(oxel_report::raw_pose)

namespace {

// Emulated guests are slow and bursty, the more so on a loaded two-core
// machine: each wait is for a state and only ends one that never comes, so
// it gets a minute.
constexpr int wait_ms = 60000;
// A probe run with --duration 1 ends by itself; this bound only catches one
// that hangs, so it is minutes: in an emulated guest on a loaded two-core
// machine one run can take well over 30 s.
constexpr int probe_end_ms = 180000;
const std::chrono::milliseconds device_wait(wait_ms);

const QString probe_path = QStringLiteral(PROBE_PATH);
const QString plugin_path = QStringLiteral(OXEL_PLUGIN_PATH);
const QString api_path = QStringLiteral(PELMORA_API_PATH);

// An ordinary user: Debian's nobody, in no group of root's.
constexpr uid_t ordinary_uid = 65534;
constexpr gid_t ordinary_gid = 65534;

struct start_failure_run
{
    int code = -1;
    QString err;
};

// The probe, the plugin and the library they both load, copied into a
// folder that anyone may read: the build folder may lie where only its
// owner may enter (a clone in a home folder, which Debian makes 0700), and
// the ordinary user must reach the programs to run them.
class readable_copy
{
public:
    bool make(QString& why)
    {
        if (!dir.isValid())
        {
            why = QStringLiteral("no temporary folder: %1").arg(dir.errorString());
            return false;
        }
        const auto all_read = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                              QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
        if (!QFile::setPermissions(dir.path(), all_read))
        {
            why = QStringLiteral("cannot open %1 to others").arg(dir.path());
            return false;
        }
        for (const QString& from : {probe_path, plugin_path, api_path})
        {
            const QString to = dir.filePath(QFileInfo(from).fileName());
            if (!QFile::copy(from, to) || !QFile::setPermissions(to, all_read))
            {
                why = QStringLiteral("cannot copy %1 to %2").arg(from, to);
                return false;
            }
        }
        return true;
    }
    QString path(const QString& original) const { return dir.filePath(QFileInfo(original).fileName()); }
    // The copies' run path still names the build folder: the loader is
    // told where the copied library is.
    QString folder() const { return dir.path(); }

private:
    QTemporaryDir dir;
};
readable_copy* copies = nullptr;

// The probe started as root or as the ordinary user, from the readable
// copy, until it ends.
start_failure_run run_probe_as(bool ordinary_user)
{
    QProcess p;
    if (ordinary_user)
        p.setChildProcessModifier([] {
            // In the child, between fork and exec: only what is safe there.
            if (::setgroups(0, nullptr) != 0 || ::setgid(ordinary_gid) != 0 || ::setuid(ordinary_uid) != 0)
                ::_exit(126);
        });
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_LIBRARY_PATH"), copies->folder());
    p.setProcessEnvironment(env);
    p.start(copies->path(probe_path), {copies->path(plugin_path), QStringLiteral("--format"), QStringLiteral("csv"),
                                       QStringLiteral("--duration"), QStringLiteral("1")});
    const process_end end = wait_for_end(p, probe_end_ms);
    start_failure_run r;
    r.code = end.exited ? end.code : -1;
    r.err = QString::fromUtf8(p.readAllStandardError());
    if (!end.exited)
    {
        qWarning("%s", qPrintable(end.why));
        r.err = end.why + QLatin1Char('\n') + r.err;
    }
    return r;
}

// The probe, with its output collected as it comes.
class probe_run
{
public:
    explicit probe_run(QStringList args)
    {
        process.start(probe_path, QStringList{plugin_path, QStringLiteral("--format"), QStringLiteral("csv")} + args);
    }
    ~probe_run()
    {
        if (process.state() != QProcess::NotRunning)
        {
            process.kill();
            process.waitForFinished();
        }
    }

    void collect()
    {
        while (process.canReadLine())
            lines << QString::fromUtf8(process.readLine()).trimmed();
        err += QString::fromUtf8(process.readAllStandardError());
    }

    // True once a pose line carries exactly these values.
    bool printed(const pose_array& want)
    {
        collect();
        for (const QString& line : lines)
        {
            const QStringList f = line.split(QLatin1Char(','));
            if (f.size() != 1 + pose_size)
                continue;
            bool same = true;
            for (int i = 0; i < pose_size && same; ++i)
            {
                bool ok = false;
                same = f[i + 1].toDouble(&ok) == want[i] && ok;
            }
            if (same)
                return true;
        }
        return false;
    }

    QProcess process;
    QStringList lines;
    QString err;
};

} // namespace

class test_probe_guest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void no_tracker_attached();
    void node_of_root_alone_data();
    void node_of_root_alone();
    void streams_what_the_device_sends_data();
    void streams_what_the_device_sends();
    void recenter_after_reaches_the_device();
    void sigterm_ends_cleanly();

private:
    bool attach();

    std::unique_ptr<virtual_device> device;
    std::string node;
    readable_copy readable;
};

void test_probe_guest::initTestCase()
{
    if (::geteuid() != 0)
        QSKIP("the start failures are tried as root and as another user, which needs root");
    QString why;
    QVERIFY2(readable.make(why), qPrintable(why));
    copies = &readable;
}

// The tracker is attached once, after the run that must find none.
bool test_probe_guest::attach()
{
    if (device)
        return !node.empty();
    device = std::make_unique<virtual_device>(test_identity("probe-guest"));
    std::string why;
    node = plug_in(*device, device_wait, why);
    if (node.empty())
        qWarning("%s", why.c_str());
    return !node.empty();
}

void test_probe_guest::no_tracker_attached()
{
    QVERIFY(!device);
    const start_failure_run r = run_probe_as(false);
    QCOMPARE(r.code, 1);
    QVERIFY2(r.err.contains(QLatin1String("start:  failed: Oxel HID device not found.\n"
                                          "tracker-probe: the tracker did not start. No Oxel tracker is attached: "
                                          "no hidraw device has the USB id 303a:822b. Plug the tracker in, then run "
                                          "the probe again.\n")),
             qPrintable(r.err));
}

void test_probe_guest::node_of_root_alone_data()
{
    QTest::addColumn<bool>("ordinary_user");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("gid");
    QTest::addColumn<QString>("shown"); // owner, group and mode, as the probe says them
    // As the kernel makes it where no udev rule gives anyone else access.
    QTest::newRow("as root: it starts") << false << 0600 << 0 << QString();
    QTest::newRow("as an ordinary user: the probe says why not") << true << 0600 << 0
        << QStringLiteral("owner root, group root, mode crw-------");
    // Readable, not writable: the rule is still the fix.
    QTest::newRow("readable by all, writable by root alone") << true << 0644 << 0
        << QStringLiteral("owner root, group root, mode crw-r--r--");
    // Group 2 (Debian's bin) holds neither root nor nobody.
    const struct group* gr = ::getgrgid(2);
    QTest::newRow("owner and group differ") << true << 0660 << 2
        << QStringLiteral("owner root, group %1, mode crw-rw----").arg(gr ? QString::fromLocal8Bit(gr->gr_name) : QStringLiteral("2"));
}

void test_probe_guest::node_of_root_alone()
{
    QFETCH(bool, ordinary_user);
    QFETCH(int, mode);
    QFETCH(int, gid);
    QFETCH(QString, shown);
    QVERIFY2(attach(), "no hidraw node for the virtual tracker");
    QCOMPARE(::chown(node.c_str(), 0, gid_t(gid)), 0);
    QCOMPARE(::chmod(node.c_str(), mode_t(mode)), 0);
    const start_failure_run r = run_probe_as(ordinary_user);
    if (!ordinary_user)
    {
        QCOMPARE(r.code, 0);
        QVERIFY2(r.err.contains(QLatin1String("start:  ok")), qPrintable(r.err));
        QVERIFY2(!r.err.contains(QLatin1String("may not read and write")), qPrintable(r.err));
        return;
    }
    QCOMPARE(r.code, 1);
    const QString which = QStringLiteral("start:  failed: Oxel HID interface could not be opened.\n"
                                         "tracker-probe: the tracker did not start. The tracker is %1 "
                                         "(%2), and this user (nobody) may not read and write it. ")
                              .arg(QString::fromStdString(node), shown);
    QVERIFY2(r.err.contains(which), qPrintable(r.err));
    // Where the rule is depends on what this machine has installed; the
    // commands that apply it do not.
    for (const char* fix : {"70-oxel-tracker.rules", "udevadm control --reload-rules",
                            "udevadm trigger --subsystem-match=hidraw --action=change", "Then run the probe again."})
        QVERIFY2(r.err.contains(QLatin1String(fix)), qPrintable(QStringLiteral("no '%1' in:\n%2").arg(QLatin1String(fix), r.err)));
    QVERIFY2(!r.err.contains(QLatin1String("XDG_RUNTIME_DIR")), qPrintable(r.err));
}

void test_probe_guest::cleanupTestCase()
{
    device.reset();
}

void test_probe_guest::streams_what_the_device_sends_data()
{
    QTest::addColumn<raw_pose>("raw");
    // Each field's bytes differ, so a field read at the wrong offset or in
    // the wrong byte order shows.
    QTest::newRow("full scale, both signs") << raw_pose{2147483647, -2147483647, 0, -2147483648, 2147483647, 1, 1, 0};
    QTest::newRow("every byte different") << raw_pose{16909060, -16909060, 305419896, -305419896, 1, -1, 2, 0};
    QTest::newRow("small head movement") << raw_pose{119304647, -23860929, 5965232, 10737418, -5368709, 2684354, 3, 0};
}

void test_probe_guest::streams_what_the_device_sends()
{
    QFETCH(raw_pose, raw);
    QVERIFY2(attach(), "no hidraw node for the virtual tracker");
    probe_run probe({QStringLiteral("--rate"), QStringLiteral("100"), QStringLiteral("--quiet")});
    QVERIFY2(probe.process.waitForStarted(), qPrintable(probe.process.errorString()));
    QVERIFY2(device->wait_open(device_wait), "the probe did not open the virtual tracker");

    const pose_array want = decoded(raw);
    // The device streams until the probe shows the pose or time runs out.
    QElapsedTimer deadline;
    deadline.start();
    bool seen = false;
    while (!seen && deadline.elapsed() < wait_ms && probe.process.state() == QProcess::Running)
    {
        QVERIFY(device->send_pose(raw));
        probe.process.waitForReadyRead(20);
        seen = probe.printed(want);
    }
    QVERIFY2(seen, qPrintable(QStringLiteral("pose not printed; last lines:\n%1\nstderr:\n%2")
                                  .arg(probe.lines.mid(probe.lines.size() - 3).join(QLatin1Char('\n')), probe.err)));

    probe.process.terminate();
    QVERIFY(probe.process.waitForFinished(wait_ms));
    QCOMPARE(probe.process.exitCode(), 0);
    QVERIFY(device->wait_closed(device_wait));
}

void test_probe_guest::recenter_after_reaches_the_device()
{
    QVERIFY2(attach(), "no hidraw node for the virtual tracker");
    const std::size_t before = device->outputs().size();
    probe_run probe({QStringLiteral("--recenter-after"), QStringLiteral("0.5"), QStringLiteral("--duration"), QStringLiteral("60")});
    QVERIFY(probe.process.waitForStarted());
    QVERIFY2(device->wait_outputs(before + 1, device_wait), "no output report reached the device");
    const auto outputs = device->outputs();
    QCOMPARE(QString::fromStdString(oxel_virtual::hex(outputs[before])), QStringLiteral("02 99"));
    QTRY_VERIFY_WITH_TIMEOUT((probe.collect(), probe.err.contains(QLatin1String("recenter: accepted by the plugin"))), wait_ms);

    probe.process.terminate();
    QVERIFY(probe.process.waitForFinished(wait_ms));
    QCOMPARE(probe.process.exitCode(), 0);
}

void test_probe_guest::sigterm_ends_cleanly()
{
    QVERIFY2(attach(), "no hidraw node for the virtual tracker");
    probe_run probe({});
    QVERIFY(probe.process.waitForStarted());
    QVERIFY(device->wait_open(device_wait));
    QTRY_VERIFY_WITH_TIMEOUT((device->send_pose(raw_pose{}), probe.collect(), probe.lines.size() > 1), wait_ms);

    probe.process.terminate();
    QVERIFY(probe.process.waitForFinished(wait_ms));
    QCOMPARE(probe.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(probe.process.exitCode(), 0);
    QVERIFY2(device->wait_closed(device_wait), "the device was left open");
    probe.collect();
    QVERIFY2(probe.err.contains(QStringLiteral("[plugin]   [0] path=%1  iface=").arg(QString::fromStdString(node))), qPrintable(probe.err));
    QVERIFY2(probe.err.contains(QLatin1String("the tracker was deleted")), qPrintable(probe.err));
}

OXEL_VIRTUAL_DEVICE_TEST_MAIN(test_probe_guest, "this test runs inside the guest (ctest -L e2e)")

#include "test_probe_guest.moc"
