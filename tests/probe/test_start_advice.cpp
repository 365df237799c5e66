// The probe's advice when the Oxel tracker does not start, against a small
// fixture tree of sysfs entries and device nodes rather than the machine's
// own: no tracker, another device only, a node this user may not open (root's
// alone, readable but not writable, owner and group differing), one it may,
// one whose node is missing, and several. The cases as another user run in a
// child process that has become nobody, which needs root; elsewhere they
// report a skip. The guest test (test_probe_guest) checks the same advice
// with a real hidraw node.

#include "start-advice.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// An ordinary user: Debian's nobody, in no group of root's.
constexpr uid_t ordinary_uid = 65534;
constexpr gid_t ordinary_gid = 65534;
// Owner and group of a node that differ, neither of them nobody's.
constexpr uid_t other_owner = 1;
constexpr gid_t other_group = 2;

QString user_called(uid_t uid)
{
    const passwd* pw = getpwuid(uid);
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString::number(uid);
}

QString group_called(gid_t gid)
{
    const struct group* gr = getgrgid(gid);
    return gr ? QString::fromLocal8Bit(gr->gr_name) : QString::number(gid);
}

struct fixture_node
{
    QString name;     // hidraw0
    QByteArray hid_id; // the uevent's HID_ID
    bool node = true; // whether /dev has it
    mode_t mode = 0600;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The advice as this process, or as nobody in a child (empty and a failed
// check when the child could not say).
QString advice_as(bool ordinary_user, retry_by retry, const hidraw_places& places)
{
    if (!ordinary_user)
        return start_advice(true, retry, places);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return QString();
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close(pipe_fds[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(ordinary_gid) != 0 || ::setuid(ordinary_uid) != 0)
            ::_exit(126);
        const QByteArray text = start_advice(true, retry, places).toUtf8();
        const bool written = ::write(pipe_fds[1], text.constData(), std::size_t(text.size())) == text.size();
        ::_exit(written ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    QByteArray text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof(buffer))) != 0;)
    {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        text.append(buffer, n);
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? QString::fromUtf8(text) : QString();
}

const QByteArray oxel_usb = "0003:0000303A:0000822B";

} // namespace

Q_DECLARE_METATYPE(QList<fixture_node>)
Q_DECLARE_METATYPE(retry_by)

class test_start_advice : public QObject
{
    Q_OBJECT

private slots:
    void advice_data();
    void advice();
    void other_plugins();
};

void test_start_advice::advice_data()
{
    QTest::addColumn<QList<fixture_node>>("nodes");
    QTest::addColumn<bool>("ordinary_user");
    QTest::addColumn<retry_by>("retry");
    // @dev stands for the fixture's device folder; the text must begin so.
    QTest::addColumn<QString>("begins");
    // true: the udev rule's fix follows; false: the text is all of it.
    QTest::addColumn<bool>("with_fix");

    const retry_by again = retry_by::running_again;
    const QString none = QStringLiteral("No Oxel tracker is attached: no hidraw device has the USB id 303a:822b. "
                                        "Plug the tracker in, then run the probe again.");
    const QString nobody = user_called(ordinary_uid);
    QTest::newRow("no hidraw device at all") << QList<fixture_node>{} << false << again << none << false;
    QTest::newRow("another device only")
        << QList<fixture_node>{{QStringLiteral("hidraw0"), "0003:0000046D:0000C52B"}} << false << again << none << false;
    QTest::newRow("the same ids on another vendor's field order")
        << QList<fixture_node>{{QStringLiteral("hidraw0"), "0003:0000822B:0000303A"}} << false << again << none << false;
    QTest::newRow("root's alone, as nobody")
        << QList<fixture_node>{{QStringLiteral("hidraw0"), oxel_usb, true, 0600, 0, 0}} << true << again
        << QStringLiteral("The tracker is @dev/hidraw0 (owner root, group root, mode -rw-------), and this user (%1) "
                          "may not read and write it. ").arg(nobody)
        << true;
    // Readable by everyone, writable by root alone: the rule is still the fix.
    QTest::newRow("readable, not writable, as nobody")
        << QList<fixture_node>{{QStringLiteral("hidraw0"), oxel_usb, true, 0644, 0, 0}} << true << again
        << QStringLiteral("The tracker is @dev/hidraw0 (owner root, group root, mode -rw-r--r--), and this user (%1) "
                          "may not read and write it. ").arg(nobody)
        << true;
    QTest::newRow("owner and group differ, as nobody")
        << QList<fixture_node>{{QStringLiteral("hidraw3"), oxel_usb, true, 0660, other_owner, other_group}} << true << again
        << QStringLiteral("The tracker is @dev/hidraw3 (owner %1, group %2, mode -rw-rw----), and this user (%3) "
                          "may not read and write it. ")
               .arg(user_called(other_owner), group_called(other_group), nobody)
        << true;
    QTest::newRow("usable, as root: the plugin's own trouble")
        << QList<fixture_node>{{QStringLiteral("hidraw0"), oxel_usb, true, 0600, 0, 0}} << false << again
        << QStringLiteral("The tracker is @dev/hidraw0 (owner root, group root, mode -rw-------), and this user (root) "
                          "may read and write it; the plugin still could not open it. Unplug the tracker and plug it "
                          "in again, then run the probe again.")
        << false;
    QTest::newRow("in sysfs, no node in /dev")
        << QList<fixture_node>{{QStringLiteral("hidraw0"), oxel_usb, false}} << false << again
        << QStringLiteral("The tracker is @dev/hidraw0 (missing), and this user (root) may not read and write it. ")
        << true;
    QTest::newRow("two nodes, in number order, from the window")
        << QList<fixture_node>{{QStringLiteral("hidraw10"), oxel_usb, true, 0600, 0, 0},
                               {QStringLiteral("hidraw2"), oxel_usb, true, 0644, 0, 0},
                               {QStringLiteral("hidraw1"), "0003:0000046D:0000C52B", true, 0666, 0, 0}}
        << true << retry_by::start_again_button
        << QStringLiteral("The tracker's nodes are @dev/hidraw2 (owner root, group root, mode -rw-r--r--), "
                          "@dev/hidraw10 (owner root, group root, mode -rw-------), and this user (%1) may not read "
                          "and write it. ").arg(nobody)
        << true;
}

void test_start_advice::advice()
{
    QFETCH(QList<fixture_node>, nodes);
    QFETCH(bool, ordinary_user);
    QFETCH(retry_by, retry);
    QFETCH(QString, begins);
    QFETCH(bool, with_fix);

    bool needs_root = ordinary_user;
    for (const fixture_node& n : nodes)
        needs_root = needs_root || n.uid != ::geteuid() || n.gid != ::getegid();
    if (needs_root && ::geteuid() != 0)
        QSKIP("nodes of other owners, and the advice as another user, need root");
    if (!ordinary_user && begins.contains(QLatin1String("this user (root)")) && ::geteuid() != 0)
        QSKIP("the advice as root needs root");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Another user must reach the fixture.
    QVERIFY(QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                                  QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    const hidraw_places places{dir.filePath(QStringLiteral("sys/class/hidraw")), dir.filePath(QStringLiteral("dev"))};
    QVERIFY(QDir().mkpath(places.sysfs));
    QVERIFY(QDir().mkpath(places.dev));
    for (const fixture_node& n : nodes)
    {
        const QString device = places.sysfs + QLatin1Char('/') + n.name + QStringLiteral("/device");
        QVERIFY(QDir().mkpath(device));
        QFile uevent(device + QStringLiteral("/uevent"));
        QVERIFY(uevent.open(QIODevice::WriteOnly));
        uevent.write("DRIVER=hid-generic\nHID_ID=" + n.hid_id + "\nHID_NAME=Fixture\n");
        uevent.close();
        if (!n.node)
            continue;
        // A plain file stands in for the character device: its owner, group
        // and mode are what the advice reads, and opening it what it tries.
        const QByteArray node = QFile::encodeName(places.dev + QLatin1Char('/') + n.name);
        QFile f(QFile::decodeName(node));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        QCOMPARE(::chmod(node.constData(), n.mode), 0);
        if (n.uid != ::geteuid() || n.gid != ::getegid())
            QCOMPARE(::chown(node.constData(), n.uid, n.gid), 0);
    }

    const QString text = advice_as(ordinary_user, retry, places);
    const QString expected = QString(begins).replace(QLatin1String("@dev"), places.dev);
    QVERIFY2(text.startsWith(expected), qPrintable(QStringLiteral("wanted it to begin\n%1\nbut it is\n%2").arg(expected, text)));
    if (!with_fix)
    {
        QCOMPARE(text, expected);
        return;
    }
    // Where the rule is depends on what this machine has installed; the
    // commands that apply it, and how to try again, do not.
    const QString retry_text = retry == retry_by::running_again ? QStringLiteral("Then run the probe again.")
                                                                : QStringLiteral("Then press Start again.");
    for (const QString& fix : {QStringLiteral("70-oxel-tracker.rules"),
                               QStringLiteral("sudo udevadm control --reload-rules && sudo udevadm trigger "
                                              "--subsystem-match=hidraw --action=change")})
        QVERIFY2(text.contains(fix), qPrintable(QStringLiteral("no '%1' in:\n%2").arg(fix, text)));
    QVERIFY2(text.endsWith(retry_text), qPrintable(text));
}

// A plugin that is not the Oxel one gets the general advice, whatever the
// hidraw nodes say.
void test_start_advice::other_plugins()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const hidraw_places places{dir.filePath(QStringLiteral("sys")), dir.filePath(QStringLiteral("dev"))};
    QCOMPARE(start_advice(false, retry_by::running_again, places),
             QStringLiteral("Check that it is plugged in and that you may open it (for a USB HID tracker: read and "
                            "write access to its /dev/hidraw node), then run the probe again."));
    QCOMPARE(start_advice(false, retry_by::start_again_button, places),
             QStringLiteral("Check that the tracker is plugged in and that you may open it (for a USB HID tracker: "
                            "read and write access to its /dev/hidraw node), then press Start again."));
}

QTEST_APPLESS_MAIN(test_start_advice)

#include "test_start_advice.moc"
