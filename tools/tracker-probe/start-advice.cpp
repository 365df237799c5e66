/*
 * Builds the text shown after a failed start. For the Oxel plugin outside Windows, start_advice
 * scans the hidraw entries for the tracker's ids, then stats and briefly opens each matching
 * device node. The result picks one of three texts: no node found, all nodes usable, or at least
 * one not usable; only the last goes on to look for the udev rule. Nothing is cached between
 * calls, so a second attempt sees the devices as they are by then. Other plugins, and Windows, get
 * general text without a device being touched.
 */
#include "start-advice.h"

#include "oxel-report.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// A bare clause with no capital or full stop, because callers splice it in after "then".
QString retry_text(retry_by retry)
{
    return retry == retry_by::running_again ? QStringLiteral("run the probe again")
                                            : QStringLiteral("press Start again");
}

#ifndef Q_OS_WIN

const char* const rule_file = "70-oxel-tracker.rules";
const char* const udev_commands = "sudo udevadm control --reload-rules && "
                                  "sudo udevadm trigger --subsystem-match=hidraw --action=change";

// When stat fails, owner and group stay empty and usable stays false; oxel_advice tells such a
// node by its empty owner.
struct hidraw_node
{
    QString path;
    QString owner, group;
    QString mode; // as ls(1) shows it: crw-rw----
    bool usable = false;
};

QString user_name(uid_t uid)
{
    // The entry points into storage that a later lookup may overwrite, so the name is copied out
    // at once. An id without an entry, as can happen in a container, is shown as its number.
    const passwd* pw = getpwuid(uid);
    return pw ? QString::fromLocal8Bit(pw->pw_name) : QString::number(uid);
}

QString group_name(gid_t gid)
{
    const group* gr = getgrgid(gid);
    return gr ? QString::fromLocal8Bit(gr->gr_name) : QString::number(gid);
}

QString mode_text(mode_t mode)
{
    QString s = S_ISCHR(mode) ? QStringLiteral("c") : QStringLiteral("-");
    const char* letters = "rwxrwxrwx";
    // 0400 is the owner's read bit, and each shift moves one letter to the right: 0660 on a
    // character device gives crw-rw----.
    for (int bit = 0; bit < 9; ++bit)
        s += (mode & (0400 >> bit)) ? QLatin1Char(letters[bit]) : QLatin1Char('-');
    return s;
}

// The kernel's HID id is BUS:VENDOR:PRODUCT with eight hex digits each; a
// tracker on USB (bus 0003) and a virtual one alike carry the tracker's ids.
bool is_oxel(const QString& uevent_path)
{
    QFile f(uevent_path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : f.readAll().split('\n'))
    {
        if (!line.startsWith("HID_ID="))
            continue;
        // Seven characters is the length of "HID_ID=". The first such line decides the result,
        // whether it matches or not.
        const QList<QByteArray> id = line.mid(7).trimmed().split(':');
        bool vendor_ok = false, product_ok = false;
        // toUInt returns 0 for text that is not hex, so the ok flags keep a malformed field from
        // passing as an id of 0. Comparing numbers makes the leading zeros and the case of the
        // digits irrelevant.
        return id.size() == 3 && id[1].toUInt(&vendor_ok, 16) == OXEL_VENDOR_ID && vendor_ok &&
               id[2].toUInt(&product_ok, 16) == OXEL_PRODUCT_ID && product_ok;
    }
    return false;
}

QList<hidraw_node> oxel_nodes(const hidraw_places& places)
{
    QList<hidraw_node> nodes;
    // A folder that does not exist gives an empty list, which ends up as the "No Oxel tracker is
    // attached" advice.
    QStringList names = QDir(places.sysfs).entryList({QStringLiteral("hidraw*")}, QDir::AllEntries | QDir::System);
    // hidraw2 before hidraw10.
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        // The numbers have no leading zeros, so a shorter name is a smaller number; names of equal
        // length compare correctly as text.
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    for (const QString& name : names)
    {
        if (!is_oxel(places.sysfs + QLatin1Char('/') + name + QStringLiteral("/device/uevent")))
            continue;
        hidraw_node node;
        node.path = places.dev + QLatin1Char('/') + name;
        const QByteArray local = QFile::encodeName(node.path);
        struct stat st{};
        if (::stat(local.constData(), &st) != 0)
        {
            // The node stays in the list, so that the advice names it instead of claiming that no
            // tracker is attached.
            node.mode = QStringLiteral("missing");
            nodes << node;
            continue;
        }
        node.owner = user_name(st.st_uid);
        node.group = group_name(st.st_gid);
        node.mode = mode_text(st.st_mode);
        // Opening says it best: groups and access lists (udev's uaccess)
        // count as the kernel counts them.
        const int fd = ::open(local.constData(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
        // Read and write are asked for together, so a node that opens only for reading counts as
        // not usable.
        node.usable = fd >= 0;
        if (fd >= 0)
            ::close(fd);
        nodes << node;
    }
    return nodes;
}

// Where the rule is, and what it takes to make udev apply it.
QString udev_fix()
{
    // The first folder that holds the rule is the one named in the advice. Only the file's
    // existence is checked, not its contents.
    const QStringList read_by_udev{QStringLiteral("/etc/udev/rules.d"), QStringLiteral("/usr/lib/udev/rules.d"),
                                   QStringLiteral("/lib/udev/rules.d")};
    for (const QString& dir : read_by_udev)
    {
        const QString rule = dir + QLatin1Char('/') + QLatin1String(rule_file);
        if (QFileInfo::exists(rule))
            return QStringLiteral("The udev rule %1 gives the user at the seat access, but it has not been applied to "
                                  "this device yet: run %2 (or unplug the tracker and plug it in again). "
                                  "The access is for the user logged in at the machine, not over ssh.")
                .arg(rule, QLatin1String(udev_commands));
    }
    // Installed from source under another prefix, beside this program.
    if (QCoreApplication::instance())
    {
        // A program in /opt/probe/bin looks in /opt/probe/lib/udev/rules.d. applicationDirPath
        // needs an application object, hence the check around this.
        const QString beside = QDir::cleanPath(QCoreApplication::applicationDirPath() +
                                               QStringLiteral("/../lib/udev/rules.d/") + QLatin1String(rule_file));
        if (QFileInfo::exists(beside))
            return QStringLiteral("The udev rule that gives the user at the seat access is installed as %1, where "
                                  "udev does not read it: copy it to /etc/udev/rules.d/, then run %2.")
                .arg(beside, QLatin1String(udev_commands));
    }
    return QStringLiteral("The udev rule that gives the user at the seat access is not installed: install the "
                          "oxel-tracker package, or copy packaging/%1 from the source to /etc/udev/rules.d/, "
                          "then run %2.")
        .arg(QLatin1String(rule_file), QLatin1String(udev_commands));
}

QString oxel_advice(retry_by retry, const hidraw_places& places)
{
    const QList<hidraw_node> nodes = oxel_nodes(places);
    // The ids are padded to four hex digits, so 0x1a2 reads 01a2. Each chained arg fills the
    // lowest marker left, so the order of the calls matters.
    if (nodes.isEmpty())
        return QStringLiteral("No Oxel tracker is attached: no hidraw device has the USB id %1:%2. "
                              "Plug the tracker in, then %3.")
            .arg(OXEL_VENDOR_ID, 4, 16, QLatin1Char('0'))
            .arg(OXEL_PRODUCT_ID, 4, 16, QLatin1Char('0'))
            .arg(retry_text(retry));
    QStringList shown;
    // One node that cannot be opened is enough to turn the advice to permissions, even if another
    // one opens.
    bool all_usable = true;
    for (const hidraw_node& n : nodes)
    {
        shown << (n.owner.isEmpty() ? QStringLiteral("%1 (%2)").arg(n.path, n.mode)
                                    : QStringLiteral("%1 (owner %2, group %3, mode %4)").arg(n.path, n.owner, n.group, n.mode));
        all_usable = all_usable && n.usable;
    }
    const QString which = nodes.size() == 1 ? QStringLiteral("The tracker is %1").arg(shown.first())
                                            : QStringLiteral("The tracker's nodes are %1").arg(shown.join(QStringLiteral(", ")));
    // The effective user is named because access is checked against it: under sudo that is root,
    // not the user who logged in.
    const QString user = user_name(geteuid());
    if (all_usable)
        return QStringLiteral("%1, and this user (%2) may read and write it; the plugin still could not open it. "
                              "Unplug the tracker and plug it in again, then %3.")
            .arg(which, user, retry_text(retry));
    // All four texts go in with a single arg call, so a percent sign inside a path or name is not
    // taken for a marker. udev_fix ends its own sentence, hence the capital in "Then".
    return QStringLiteral("%1, and this user (%2) may not read and write it. %3 Then %4.")
        .arg(which, user, udev_fix(), retry_text(retry));
}

#endif

} // namespace

QString start_advice(bool oxel_plugin, retry_by retry, [[maybe_unused]] const hidraw_places& places)
{
    // After "the tracker did not start." on the command line, "it" reads
    // well; in the window the advice stands alone.
    const QString it = retry == retry_by::running_again ? QStringLiteral("it") : QStringLiteral("the tracker");
#ifdef Q_OS_WIN
    Q_UNUSED(oxel_plugin);
    return QStringLiteral("Check that %1 is plugged in and that no other program holds it, then %2.")
        .arg(it, retry_text(retry));
#else
    // Only this branch reads places, so another folder pair given by the caller has no effect on
    // the general advice below.
    if (oxel_plugin)
        return oxel_advice(retry, places);
    return QStringLiteral("Check that %1 is plugged in and that you may open it (for a USB HID tracker: "
                          "read and write access to its /dev/hidraw node), then %2.")
        .arg(it, retry_text(retry));
#endif
}
