// tracker-probe: a small host for tracker plugins. It loads a plugin the way
// the host does, starts its tracker and shows the live pose, so that a user
// can tell whether the tracker works before blaming the game or the host.

#include "plugin-loader.h"
#include "pose-format.h"
#include "pose-sampler.h"
#include "probe-window.h"
#include "terminal.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPushButton>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace {

// Exit statuses, as --help lists them.
enum exit_code : int {
    exit_ok = 0,
    exit_not_started = 1, // also: any other failure that is not the options' fault
    exit_usage = 2,
    exit_missing_file = 3,
    exit_not_loadable = 4,
    exit_missing_export = 5,
};

const char* const help_tail = R"(
Streams the pose: on a terminal, one live line refreshed in place; otherwise
one line per sample (--format). Positions are in the host's unit (full scale
+-200), angles in degrees (+-180); updates/s counts how often the pose changed.
On a terminal, press c to recenter and q (or Ctrl-C) to stop. Status lines go
to stderr, pose lines to stdout; the plugin's debug lines go to stderr
prefixed with "[plugin] ".

Examples:
  tracker-probe                                   live line from the Oxel plugin beside the probe
  tracker-probe --gui                             the same in a window
  tracker-probe --recenter-after 2 --duration 5   recentre once, stop after five seconds
  tracker-probe --format csv --rate 100 > poses.csv
  tracker-probe --format jsonl --quiet | head     JSON lines, without the plugin's log
  tracker-probe path/to/%1   any tracker plugin

Exit status: 0 when stopped (--duration, q, Ctrl-C, %2, closing the window,
or the reader of the output going away), 1 when the tracker did not start or
the window cannot be shown, 2 for bad options, 3 when the plugin file does
not exist, 4 when it does not load, 5 when it lacks one of GetConstructor,
GetDialog, GetMetadata.
)";

#ifdef Q_OS_WIN
const char* const other_plugin_example = "pelmora-tracker-Other.dll";
const char* const other_stops = "Ctrl-Break or closing the console";
#else
const char* const other_plugin_example = "libpelmora-tracker-Other.so";
const char* const other_stops = "SIGTERM";
#endif

struct options
{
    QString plugin;
    bool gui = false;
    bool quiet = false;
    std::optional<QString> format; // text, csv or jsonl
    double rate = 30.0;
    std::optional<double> duration;
    std::optional<double> recenter_after;
};

int usage_error(const QString& message)
{
    std::fprintf(stderr, "tracker-probe: %s\nTry 'tracker-probe --help'.\n", qPrintable(message));
    return exit_usage;
}

bool read_seconds(const QCommandLineParser& p, const QString& name, double min, bool min_allowed,
                  std::optional<double>& out, QString& error)
{
    if (!p.isSet(name))
        return true;
    bool ok = false;
    const double v = p.value(name).toDouble(&ok);
    if (!ok || !std::isfinite(v) || v < min || (!min_allowed && v == min) || v > 1e6)
    {
        error = QStringLiteral("--%1 wants a number of seconds %2 0, not '%3'")
                    .arg(name, min_allowed ? QStringLiteral("of at least") : QStringLiteral("above"), p.value(name));
        return false;
    }
    out = v;
    return true;
}

QString default_plugin()
{
    const QDir here(QCoreApplication::applicationDirPath());
    const QString beside = here.filePath(QStringLiteral(OXEL_PLUGIN_FILE));
    const QString installed = QDir::cleanPath(here.filePath(QStringLiteral(OXEL_PLUGIN_FROM_BIN "/" OXEL_PLUGIN_FILE)));
    return QFileInfo::exists(beside) || !QFileInfo::exists(installed) ? beside : installed;
}

bool quiet_plugin = false;
QtMessageHandler qt_default_handler = nullptr;

void route_message(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    // The plugin logs debug lines through the default category; everything
    // else, Qt's own warnings included, keeps Qt's handling.
    const bool from_plugin = type == QtDebugMsg && (!context.category || std::strcmp(context.category, "default") == 0);
    if (!from_plugin && qt_default_handler)
    {
        qt_default_handler(type, context, text);
        return;
    }
    if (!from_plugin)
        console::instance().message(text);
    else if (!quiet_plugin)
        console::instance().message(QStringLiteral("[plugin] ") + text);
}

void say(const QString& line)
{
    console::instance().message(line);
}

// A failure that is not the options' fault: said plainly, without the
// pointer to --help.
int failure(const QString& message)
{
    say(QStringLiteral("tracker-probe: ") + message);
    return exit_not_started;
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything writes: the console also decides what a closed
    // output does.
    console& out = console::instance();

    // The window needs a GUI application; the command line must work
    // without a display (over ssh, in a guest, in CI).
    bool want_gui = false;
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        want_gui = want_gui || std::strcmp(argv[i], "--gui") == 0;
#ifdef Q_OS_WIN
    // A Windows desktop session always has its display.
    const bool have_display = true;
#else
    // Qt aborts when it cannot reach a display; say so plainly instead.
    const bool have_display = !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
                              !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
#endif
    want_gui = want_gui && have_display;
    // The plugin's icon is a pixmap, which needs a GUI application even
    // when no window is shown.
    if (!want_gui)
        qputenv("QT_QPA_PLATFORM", "minimal");
    std::unique_ptr<QGuiApplication> app;
    if (want_gui)
        app = std::make_unique<QApplication>(argc, argv);
    else
        app = std::make_unique<QGuiApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tracker-probe"));

    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "Loads a tracker plugin the way the host does, starts its tracker and shows the live pose."));
    p.addHelpOption();
    p.addVersionOption();
    p.addPositionalArgument(QStringLiteral("plugin"),
                            QStringLiteral("The plugin library (default: the Oxel plugin beside this program)."),
                            QStringLiteral("[plugin]"));
    p.addOptions({
        {QStringLiteral("gui"), QStringLiteral("Show the pose in a window, with Recenter and Settings buttons.")},
        {QStringLiteral("format"), QStringLiteral("One line per sample: text, csv or jsonl (default on a terminal: a live line; otherwise csv)."), QStringLiteral("format")},
        {QStringLiteral("rate"), QStringLiteral("Samples per second, from 1 to 1000 (default: 30)."), QStringLiteral("hz")},
        {QStringLiteral("duration"), QStringLiteral("Stop after this many seconds."), QStringLiteral("s")},
        {QStringLiteral("recenter-after"), QStringLiteral("Ask the plugin to recenter once, this many seconds after the start."), QStringLiteral("s")},
        {QStringLiteral("quiet"), QStringLiteral("Hide the plugin's debug lines.")},
    });
    if (!p.parse(QCoreApplication::arguments()))
        return usage_error(p.errorText());
    if (p.isSet(QStringLiteral("help")))
    {
        std::fputs(qPrintable(p.helpText()), stdout);
        std::fputs(qPrintable(QString::fromUtf8(help_tail).arg(QLatin1String(other_plugin_example), QLatin1String(other_stops))), stdout);
        return exit_ok;
    }
    if (p.isSet(QStringLiteral("version")))
    {
        // Written here rather than by QCommandLineParser, which on Windows
        // shows a message box instead when the program has no console.
        std::fputs("tracker-probe " TRACKER_PROBE_VERSION "\n", stdout);
        return exit_ok;
    }
    if (p.isSet(QStringLiteral("version")))
    {
        // Written here rather than by QCommandLineParser, which on Windows
        // shows a message box instead when the program has no console.
        std::fputs("tracker-probe " TRACKER_PROBE_VERSION "\n", stdout);
        return exit_ok;
    }

    options opt;
    opt.gui = p.isSet(QStringLiteral("gui"));
    opt.quiet = p.isSet(QStringLiteral("quiet"));
    const QStringList positional = p.positionalArguments();
    if (positional.size() > 1)
        return usage_error(QStringLiteral("one plugin at a time, not %1 ('%2' and '%3')")
                               .arg(positional.size()).arg(positional[0], positional[1]));
    if (!positional.isEmpty() && positional.first().isEmpty())
        return usage_error(QStringLiteral("the plugin path is empty: give the path of a plugin library, "
                                          "or leave it out for the Oxel plugin beside the probe"));
    opt.plugin = positional.isEmpty() ? default_plugin() : positional.first();
    if (p.isSet(QStringLiteral("format")))
    {
        const QString f = p.value(QStringLiteral("format"));
        if (f != QLatin1String("text") && f != QLatin1String("csv") && f != QLatin1String("jsonl"))
            return usage_error(QStringLiteral("unknown format '%1': use text, csv or jsonl").arg(f));
        opt.format = f;
    }
    if (p.isSet(QStringLiteral("rate")))
    {
        bool ok = false;
        opt.rate = p.value(QStringLiteral("rate")).toDouble(&ok);
        if (!ok || !(opt.rate >= 1.0 && opt.rate <= 1000.0))
            return usage_error(QStringLiteral("--rate wants samples per second from 1 to 1000, not '%1'")
                                   .arg(p.value(QStringLiteral("rate"))));
    }
    QString error;
    if (!read_seconds(p, QStringLiteral("duration"), 0.0, false, opt.duration, error) ||
        !read_seconds(p, QStringLiteral("recenter-after"), 0.0, true, opt.recenter_after, error))
        return usage_error(error);
    if (opt.gui && opt.format)
        return usage_error(QStringLiteral("--format is for the command line; the window shows the pose itself"));
    // The options are right; the session lacks what they need.
    if (opt.gui && !want_gui)
        return failure(QStringLiteral("--gui needs a display, and neither DISPLAY nor WAYLAND_DISPLAY is set; "
                                      "run it on the desktop, or leave out --gui for the live line."));

    quiet_plugin = opt.quiet;
    qt_default_handler = qInstallMessageHandler(route_message);

    load_result loaded = load_tracker_plugin(opt.plugin);
    if (!loaded.plugin)
    {
        say(QStringLiteral("tracker-probe: ") + loaded.message);
        switch (loaded.error)
        {
        case load_error::missing_file: return exit_missing_file;
        case load_error::not_loadable: return exit_not_loadable;
        default: return exit_missing_export;
        }
    }
    tracker_plugin& plugin = *loaded.plugin;

    // The host owns what the factories return and deletes it through the
    // interfaces' virtual destructors, tracker first.
    std::unique_ptr<Metadata_> metadata(plugin.make_metadata());
    if (!metadata)
    {
        say(QStringLiteral("tracker-probe: %1: GetMetadata returned no object; the plugin is broken.").arg(plugin.path));
        return exit_not_started;
    }
    const QString name = metadata->display_name();
    const QIcon icon = metadata->icon();
    const QList<QSize> sizes = icon.availableSizes();
    say(QStringLiteral("plugin: %1").arg(plugin.path));
    say(QStringLiteral("name:   %1").arg(name));
    say(icon.isNull() || sizes.isEmpty()
            ? QStringLiteral("icon:   none (the plugin's icon is empty)")
            : QStringLiteral("icon:   %1x%2").arg(sizes.first().width()).arg(sizes.first().height()));

    std::unique_ptr<ITracker> tracker(plugin.make_tracker());
    if (!tracker)
    {
        say(QStringLiteral("tracker-probe: %1: GetConstructor returned no tracker; the plugin is broken.").arg(plugin.path));
        return exit_not_started;
    }
    const module_status status = tracker->start_tracker();
    if (status.is_ok())
        say(QStringLiteral("start:  ok"));
    else
        say(QStringLiteral("start:  failed: %1").arg(status.message()));

    stop_signals stops;
    int rc = exit_ok;
    QObject::connect(&stops, &stop_signals::stop_requested, app.get(), [](int) { QCoreApplication::exit(exit_ok); });

    if (opt.gui)
    {
        probe_target target;
        target.name = name;
        target.icon = icon;
        target.path = plugin.path;
        target.tracker = tracker.get();
        target.started = status.is_ok();
        target.start_message = status.message();
        target.make_dialog = plugin.make_dialog;
        probe_window window(target);
        window.show();
        if (opt.duration)
            QTimer::singleShot(int(*opt.duration * 1000), Qt::PreciseTimer, app.get(), [] { QCoreApplication::exit(exit_ok); });
        auto* recenter_button = window.findChild<QPushButton*>(QStringLiteral("recenter"));
        if (opt.recenter_after && recenter_button && recenter_button->isEnabled())
            QTimer::singleShot(int(*opt.recenter_after * 1000), Qt::PreciseTimer, recenter_button, &QPushButton::click);
        rc = app->exec();
        if (rc == exit_ok && !status.is_ok())
            rc = exit_not_started;
        tracker.reset();
        return rc;
    }

    if (!status.is_ok())
    {
#ifdef Q_OS_WIN
        say(QStringLiteral("tracker-probe: the tracker did not start. Check that it is plugged in and that no "
                           "other program holds it, then run the probe again."));
#else
        say(QStringLiteral("tracker-probe: the tracker did not start. Check that it is plugged in and that you "
                           "may open it (for a USB HID tracker: read and write access to its /dev/hidraw "
                           "node), then run the probe again."));
#endif
        return exit_not_started;
    }

    const bool live = !opt.format && stdout_is_terminal();
    const QString format = opt.format.value_or(QStringLiteral("csv"));
    out.set_live_mode(live);

    key_reader keys;
    pose_sampler sampler(tracker.get());
    QElapsedTimer clock;

    auto recenter = [&] {
        say(tracker->recenter() ? QStringLiteral("recenter: accepted by the plugin")
                                : QStringLiteral("recenter: not accepted (the plugin's recenter() returned false)"));
    };
    if (live && keys.active())
        say(QStringLiteral("Press c to recenter, q or Ctrl-C to stop."));
    else if (live)
        say(QStringLiteral("Ctrl-C to stop."));
    QObject::connect(&keys, &key_reader::key, app.get(), [&](char c) {
        if (c == 'c' || c == 'C')
            recenter();
        else if (c == 'q' || c == 'Q')
            QCoreApplication::exit(exit_ok);
    });

    if (!live && format == QLatin1String("csv"))
        out.data(csv_header());
    QTimer sample_timer;
    sample_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&sample_timer, &QTimer::timeout, app.get(), [&] {
        const pose_values pose = sampler.latest();
        const double t = double(clock.nsecsElapsed()) / 1e9;
        if (live)
            out.show_live(text_line(pose, sampler.updates_per_second()));
        else if (format == QLatin1String("csv"))
            out.data(csv_line(t, pose));
        else if (format == QLatin1String("jsonl"))
            out.data(jsonl_line(t, pose));
        else
            out.data(text_line(pose, sampler.updates_per_second()));
        // Whoever read the output has gone (`| head`): stop as if asked to.
        if (out.output_lost() && sample_timer.isActive())
        {
            sample_timer.stop();
            say(QStringLiteral("tracker-probe: the output was closed; stopping."));
            QCoreApplication::exit(exit_ok);
        }
    });

    sampler.start();
    clock.start();
    sample_timer.start(std::max(1, int(std::lround(1000.0 / opt.rate))));
    if (opt.recenter_after)
        QTimer::singleShot(int(*opt.recenter_after * 1000), Qt::PreciseTimer, app.get(), recenter);
    if (opt.duration)
        QTimer::singleShot(int(*opt.duration * 1000), Qt::PreciseTimer, app.get(), [] { QCoreApplication::exit(exit_ok); });

    rc = app->exec();
    sample_timer.stop();
    sampler.stop();
    out.end_live();
    tracker.reset();
    say(QStringLiteral("stopped after %1 s; the tracker was deleted.").arg(double(clock.elapsed()) / 1000.0, 0, 'f', 1));
    return rc;
}
