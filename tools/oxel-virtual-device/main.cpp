// oxel-virtual-device: a virtual Oxel tracker on Linux, through /dev/uhid or
// as a USB HID gadget on a USB device controller (--transport usb).
//
// What it prints on stdout, one line each, flushed at once, so that a caller
// can wait for a line instead of sleeping:
//   created name=NAME uniq=TAG   the kernel has the device (again, after a replug)
//   node /dev/hidrawN            its hidraw node exists
//   opened / closed              a reader opened or closed the node
//   output 02 99                 an output report arrived, as hex bytes
//   recentred                    the centring command re-zeroed the orientation
//   unplugged after N reports    an injected unplug
//   stopped after N reports      Ctrl-C, SIGTERM or SIGHUP; the device is removed
// Errors go to stderr; the exit statuses are those --help lists. A reader
// of stdout that goes away (a closed pipe) stops it as SIGTERM does.
//
// --timing-log FILE writes "SEQ NANOSECONDS" for every pose report, the
// CLOCK_MONOTONIC time right after the report was handed to the kernel;
// the file is complete once the program has ended.

#include "virtual-device.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <limits>
#include <mutex>

namespace {

std::atomic<bool> stop_requested{false};
// The errno of a failed write to stdout; 0 while none failed.
std::atomic<int> stdout_error{0};

extern "C" void request_stop(int)
{
    stop_requested.store(true);
}

const char* const help_tail = R"(
Transports: uhid (the default) hands the reports to the kernel's HID core
directly: no USB device, interface number -1. usb writes a USB HID gadget
into configfs (/sys/kernel/config) and binds it to a USB device controller
(/sys/class/udc: dummy_hcd's, or a real one), so the reports travel the USB
core and usbhid as a real tracker's do. It needs root, configfs mounted,
libcomposite and usb_f_hid, and a free controller. Opening and closing are
seen only where the host is this machine (dummy_hcd); across a cable to
another host the device streams as soon as it is bound, one report at a
time as the host takes them. The gadget is removed on every way out but
SIGKILL; one left by a killed run is removed by the next.

Exit status: 0 after a clean stop (Ctrl-C, SIGTERM, SIGHUP, a reader of the
output that went away, or an unplug with no replug to follow), 1 when the
device cannot be made or fails while streaming, the output or the timing log
is not written completely, 2 for bad options.
)";

int fail(const QString& message)
{
    std::fprintf(stderr, "oxel-virtual-device: %s\nTry 'oxel-virtual-device --help'.\n", qPrintable(message));
    return 2;
}

// Longest wait an option may ask for: a year, far from where milliseconds
// turned into the clock's nanoseconds overflow 64 bits.
constexpr qint64 max_ms = 365LL * 24 * 60 * 60 * 1000;

bool read_count(const QCommandLineParser& p, const QString& name, qint64 min, qint64 max, qint64& out, QString& error)
{
    if (!p.isSet(name))
        return true;
    bool ok = false;
    const qint64 value = p.value(name).toLongLong(&ok);
    if (!ok || value < min || value > max)
    {
        error = QStringLiteral("--%1 wants a whole number from %2 to %3, not '%4'").arg(name).arg(min).arg(max).arg(p.value(name));
        return false;
    }
    out = value;
    return true;
}

// ---- the steps of main()

void declare_options(QCommandLineParser& p)
{
    p.setApplicationDescription(QStringLiteral(
        "Makes a virtual Oxel head tracker through /dev/uhid, or as a USB HID gadget, and streams poses to\n"
        "whoever opens it. uhid needs the uhid kernel module and write access to /dev/uhid (root, or a udev\n"
        "rule); usb is described below. Stop it with Ctrl-C; the device disappears with it."));
    p.addHelpOption();
    p.addVersionOption();
    const QList<QCommandLineOption> options = {
        {QStringLiteral("name"), QStringLiteral("Device name, at most 127 bytes (default: Oxel virtual tracker)."), QStringLiteral("text")},
        {QStringLiteral("tag"), QStringLiteral("Unique tag of 1 to 63 bytes, set as uniq (and phys on uhid; the serial number on usb), so a test finds its own device (default: oxel-virtual)."), QStringLiteral("text")},
        {QStringLiteral("motion"), QStringLiteral("still, head (smooth synthetic head motion, the default), sweep (every axis through its extremes) or file."), QStringLiteral("kind")},
        {QStringLiteral("values"), QStringLiteral("Raw values to replay in a loop, one report a line: yaw pitch roll x y z (implies --motion file). At most 16 MiB."), QStringLiteral("file")},
        {QStringLiteral("rate"), QStringLiteral("Pose reports per second, from 1 to 10000 (default: 250)."), QStringLiteral("hz")},
        {QStringLiteral("status"), QStringLiteral("Status word sent in every report (default: 0)."), QStringLiteral("n")},
        {QStringLiteral("stray-every"), QStringLiteral("After every n pose reports, send one report of another size or ID."), QStringLiteral("n")},
        {QStringLiteral("unplug-after-reports"), QStringLiteral("Unplug after n pose reports."), QStringLiteral("n")},
        {QStringLiteral("unplug-after-ms"), QStringLiteral("Unplug after streaming for ms milliseconds (at most a year)."), QStringLiteral("ms")},
        {QStringLiteral("replug-after-ms"), QStringLiteral("Plug back in ms milliseconds after each unplug (at most a year)."), QStringLiteral("ms")},
        {QStringLiteral("transport"), QStringLiteral("uhid (the default) or usb: how the device reaches the kernel."), QStringLiteral("kind")},
        {QStringLiteral("controller"), QStringLiteral("usb: the USB device controller to bind to, a name in /sys/class/udc (default: the first free one)."), QStringLiteral("udc")},
        {QStringLiteral("composite"), QStringLiteral("usb: two HID interfaces, the first input only, the second the tracker's own.")},
        {QStringLiteral("no-out-endpoint"), QStringLiteral("usb: no interrupt OUT endpoint; output reports arrive as SET_REPORT requests.")},
        {QStringLiteral("timing-log"), QStringLiteral("Write the seq and CLOCK_MONOTONIC nanoseconds of every report's write to file."), QStringLiteral("file")},
    };
    p.addOptions(options);
}

// The device's name, tag, transport and what only usb has; empty when the
// options make one, else why not.
QString read_identity(const QCommandLineParser& p, oxel_virtual::identity& id)
{
    if (p.isSet(QStringLiteral("name")))
        id.name = p.value(QStringLiteral("name")).toStdString();
    if (p.isSet(QStringLiteral("tag")))
        id.tag = p.value(QStringLiteral("tag")).toStdString();
    if (p.isSet(QStringLiteral("transport")) &&
        !oxel_virtual::parse_transport(p.value(QStringLiteral("transport")).toStdString(), id.kind))
        return QStringLiteral("unknown transport '%1': use uhid or usb").arg(p.value(QStringLiteral("transport")));
    if (p.isSet(QStringLiteral("controller")))
    {
        id.controller = p.value(QStringLiteral("controller")).toStdString();
        if (id.controller.empty() || id.controller.find('/') != std::string::npos || id.controller[0] == '.')
            return QStringLiteral("--controller wants a name in /sys/class/udc, not '%1'").arg(p.value(QStringLiteral("controller")));
    }
    id.composite = p.isSet(QStringLiteral("composite"));
    id.no_out_endpoint = p.isSet(QStringLiteral("no-out-endpoint"));
    if (id.kind != oxel_virtual::transport::usb)
        for (const char* usb_only : {"controller", "composite", "no-out-endpoint"})
            if (p.isSet(QLatin1String(usb_only)))
                return QStringLiteral("--%1 goes with --transport usb only").arg(QLatin1String(usb_only));
    if (const std::string error = oxel_virtual::identity_error(id); !error.empty())
        return QString::fromStdString(error);
    return {};
}

// The motion, the rate and the faults to inject (which the identity must
// declare); empty when the options make them, else why not.
QString read_stream_options(const QCommandLineParser& p, oxel_virtual::identity& id, oxel_virtual::stream_options& opts)
{
    if (p.isSet(QStringLiteral("motion")) &&
        !oxel_virtual::parse_motion(p.value(QStringLiteral("motion")).toStdString(), opts.kind))
        return QStringLiteral("unknown motion '%1': use still, head, sweep or file").arg(p.value(QStringLiteral("motion")));
    if (p.isSet(QStringLiteral("values")))
    {
        std::string error;
        opts.values = oxel_virtual::read_values_file(p.value(QStringLiteral("values")).toStdString(), error);
        if (!error.empty())
            return QString::fromStdString(error);
        if (p.isSet(QStringLiteral("motion")) && opts.kind != oxel_virtual::motion::file)
            return QStringLiteral("--values goes with --motion file only");
        opts.kind = oxel_virtual::motion::file;
    }
    else if (opts.kind == oxel_virtual::motion::file)
        return QStringLiteral("--motion file needs --values FILE");

    if (p.isSet(QStringLiteral("rate")))
    {
        bool ok = false;
        opts.rate_hz = p.value(QStringLiteral("rate")).toDouble(&ok);
        if (!ok || !(opts.rate_hz >= 1.0 && opts.rate_hz <= 10000.0))
            return QStringLiteral("--rate wants a number of reports per second from 1 to 10000, not '%1'").arg(p.value(QStringLiteral("rate")));
    }
    QString bad;
    qint64 status = 0, stray = 0, after_reports = 0, after_ms = 0, replug = -1;
    if (!read_count(p, QStringLiteral("status"), 0, 0xffffffffLL, status, bad) ||
        !read_count(p, QStringLiteral("stray-every"), 1, 1000000, stray, bad) ||
        !read_count(p, QStringLiteral("unplug-after-reports"), 1, std::numeric_limits<qint64>::max(), after_reports, bad) ||
        !read_count(p, QStringLiteral("unplug-after-ms"), 1, max_ms, after_ms, bad) ||
        !read_count(p, QStringLiteral("replug-after-ms"), 0, max_ms, replug, bad))
        return bad;
    if (replug >= 0 && !after_reports && !after_ms)
        return QStringLiteral("--replug-after-ms needs --unplug-after-reports or --unplug-after-ms");
    opts.status = quint32(status);
    opts.stray_every = int(stray);
    id.declare_stray_report = stray > 0;
    opts.unplug_after_reports = quint64(after_reports);
    opts.unplug_after_ms = after_ms;
    opts.replug_after_ms = replug;
    return {};
}

// --timing-log's file, opened, and the writes of its lines; null, with the
// message, where it cannot be written.
std::FILE* open_timing_log(const QCommandLineParser& p, oxel_virtual::stream_options& opts, QString& error)
{
    const QByteArray path = QFile::encodeName(p.value(QStringLiteral("timing-log")));
    std::FILE* timing = std::fopen(path.constData(), "w");
    if (!timing)
    {
        error = QStringLiteral("cannot write %1: %2").arg(p.value(QStringLiteral("timing-log")), QString::fromLocal8Bit(std::strerror(errno)));
        return nullptr;
    }
    opts.on_written = [timing](std::uint32_t seq, const timespec& t) {
        std::fprintf(timing, "%u %lld\n", seq, static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec);
    };
    return timing;
}

// Lines to stdout and errors to stderr, one at a time, flushed at once.
void print_lines(oxel_virtual::stream_options& opts, std::mutex& print_mutex)
{
    opts.log = [&print_mutex](const std::string& line) {
        std::lock_guard<std::mutex> l(print_mutex);
        const bool is_error = line.rfind("error: ", 0) == 0;
        std::FILE* out = is_error ? stderr : stdout;
        std::fprintf(out, "%s%s\n", is_error ? "oxel-virtual-device: " : "", is_error ? line.c_str() + 7 : line.c_str());
        // Whoever waits on these lines is gone or cannot get them: stop, as
        // a closed terminal stops it, and take the device away.
        if (std::fflush(out) != 0 && out == stdout && stdout_error.load() == 0)
        {
            stdout_error.store(errno ? errno : EIO);
            stop_requested.store(true);
        }
    };
}

void stop_on_signals()
{
    // A closed pipe on stdout is seen as EPIPE where the line is written,
    // not as a signal that ends the program with the device still there.
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction sa{};
    sa.sa_handler = request_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A closed terminal is a stop too: the device goes and the timing log
    // is written out.
    sigaction(SIGHUP, &sa, nullptr);
}

// The run's exit status once the device is gone: the tracker's own, or 1
// where its output or its timing log lost a write.
int finish(int rc, std::FILE* timing)
{
    if (const int err = stdout_error.load(); err != 0 && err != EPIPE)
    {
        std::fprintf(stderr, "oxel-virtual-device: cannot write to standard output: %s\n", std::strerror(err));
        rc = 1;
    }
    // A write that failed earlier is not undone by a flush that works at
    // the end: the error flag is sticky, fclose's result is the last one.
    if (timing)
    {
        const bool failed_before = std::ferror(timing) != 0;
        if (std::fclose(timing) != 0 || failed_before)
        {
            std::fprintf(stderr, "oxel-virtual-device: the timing log was not written completely\n");
            rc = 1;
        }
    }
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("oxel-virtual-device"));

    QCommandLineParser p;
    declare_options(p);
    if (!p.parse(QCoreApplication::arguments()))
        return fail(p.errorText());
    // --help-all is Qt's own, listed in --help: it must not start a device.
    if (p.isSet(QStringLiteral("help")) || p.isSet(QStringLiteral("help-all")))
    {
        std::fputs(qPrintable(p.helpText()), stdout);
        std::fputs(help_tail, stdout);
        return 0;
    }
    if (p.isSet(QStringLiteral("version")))
    {
        std::fputs("oxel-virtual-device " OXEL_VERSION "\n", stdout);
        return 0;
    }
    if (!p.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument '%1'").arg(p.positionalArguments().first()));

    oxel_virtual::identity id;
    oxel_virtual::stream_options opts;
    if (const QString error = read_identity(p, id); !error.isEmpty())
        return fail(error);
    if (const QString error = read_stream_options(p, id, opts); !error.isEmpty())
        return fail(error);
    std::FILE* timing = nullptr;
    if (p.isSet(QStringLiteral("timing-log")))
    {
        QString error;
        if (!(timing = open_timing_log(p, opts, error)))
            return fail(error);
    }
    std::mutex print_mutex;
    print_lines(opts, print_mutex);
    stop_on_signals();

    int rc;
    {
        oxel_virtual::virtual_tracker tracker(id, opts);
        rc = tracker.run(stop_requested);
    }
    return finish(rc, timing);
}
