// tracker-probe: a small host for tracker plugins. It loads a plugin the way
// the host does, starts its tracker and shows the live pose, so that a user
// can tell whether the tracker works before blaming the game or the host.

#include "plugin-loader.h"
#include "pose-format.h"
#include "pose-sampler.h"
#include "probe-window.h"
#include "start-advice.h"
#include "terminal.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QLibraryInfo>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#ifdef Q_OS_WIN
#include <windows.h>

#include <shellapi.h>
#endif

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

// The longest run --duration takes: QTimer counts milliseconds in an int.
constexpr double max_seconds = 1e6;

#ifdef Q_OS_WIN
const char* const help_examples = R"(
Examples:
  tracker-probe
      the live line from the Oxel plugin beside tracker-probe.exe
  tracker-probe --gui
      the same in a window
  tracker-probe --recenter-after 2 --duration 5
      recentre once, stop after five seconds
  tracker-probe --format csv --rate 100 > poses.csv
  tracker-probe --format jsonl --quiet > poses.jsonl
      JSON lines, without the plugin's log
  tracker-probe C:\path\to\pelmora-tracker-Other.dll
      any tracker plugin
)";
const char* const other_stops = "Ctrl-Break or closing the console";
#else
const char* const help_examples = R"(
Examples:
  tracker-probe
      the live line from the Oxel plugin beside the probe
  tracker-probe --gui
      the same in a window
  tracker-probe --recenter-after 2 --duration 5
      recentre once, stop after five seconds
  tracker-probe --format csv --rate 100 > poses.csv
  tracker-probe --format jsonl --quiet | head
      JSON lines, without the plugin's log
  tracker-probe path/to/libpelmora-tracker-Other.so
      any tracker plugin
)";
const char* const other_stops = "SIGTERM";
#endif

const char* const help_about = R"(
Streams the pose: on a terminal, one live line refreshed in place; otherwise
one line per sample (--format). Positions are in the host's unit (full scale
+-200), angles in degrees (+-180); updates/s counts how often the pose changed.
On a terminal, press c to recenter and q (or Ctrl-C) to stop. Status lines go
to stderr, pose lines to stdout; the plugin's debug lines go to stderr
prefixed with "[plugin] ".
)";

const char* const help_exit =
    "Exit status: 0 when stopped (--duration, q, Ctrl-C, %1, closing the window, or the reader of the output "
    "going away), 1 when the tracker did not start, the window cannot be shown or Qt's platform plugin cannot "
    "be loaded, 2 for bad options, 3 when the plugin file does not exist, 4 when it does not load, 5 when it "
    "lacks one of GetConstructor, GetDialog, GetMetadata.";

// Lines of at most 79 columns, so that an 80-column console never wraps them.
QString wrapped(const QString& paragraph)
{
    QString text, line;
    for (const QString& word : paragraph.split(QLatin1Char(' '), Qt::SkipEmptyParts))
    {
        if (!line.isEmpty() && line.size() + 1 + word.size() > 79)
        {
            text += line + QLatin1Char('\n');
            line.clear();
        }
        line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
    }
    return text + line + QLatin1Char('\n');
}

// Qt's own options, which the application takes from the command line: the
// probe's options are read before there is one, and leave these to it.
struct qt_option
{
    const char* name;
    const char* value; // null: the option takes none
    const char* description;
};
const qt_option qt_options[] = {
    {"platform", "name[:options]", "Qt's platform plugin (without --gui: minimal)."},
    {"platformpluginpath", "path", "Where Qt looks for its platform plugins."},
    {"platformtheme", "theme", "Qt's platform theme."},
    {"plugin", "plugin", "One more Qt plugin to load; may be given again."},
    {"qwindowgeometry", "geometry", "The window's geometry, such as 460x300+50+50."},
    {"qwindowicon", "icon", "The window's icon."},
    {"qwindowtitle", "title", "The window's title."},
    {"reverse", nullptr, "Lay the window out from right to left."},
    {"session", "session", "Restore an earlier session."},
    {"style", "style", "The widgets' style, such as Fusion."},
    {"stylesheet", "file", "A Qt style sheet for the window."},
    {"widgetcount", nullptr, "At the end, say how many widgets were left."},
#ifndef Q_OS_WIN
    {"display", "display", "The X display to use instead of $DISPLAY."},
#endif
};

const qt_option* find_qt_option(const QString& arg)
{
    if (!arg.startsWith(QLatin1Char('-')) || arg == QLatin1String("-") || arg == QLatin1String("--"))
        return nullptr;
    const QString name = arg.mid(arg.startsWith(QLatin1String("--")) ? 2 : 1).section(QLatin1Char('='), 0, 0);
    for (const qt_option& o : qt_options)
        if (name == QLatin1String(o.name))
            return &o;
    return nullptr;
}

struct options
{
    QString plugin; // empty: the Oxel plugin beside the probe
    bool gui = false;
    bool quiet = false;
    std::optional<QString> format; // text, csv or jsonl
    double rate = 30.0;
    std::optional<double> duration;
    std::optional<double> recenter_after;
};

// What the command line asks for: a session with these options, or an exit
// status at once (help, version, a usage error).
struct command
{
    options opt;
    std::optional<int> exit_now;
    // Qt's options as given (the last of each), for the checks made before
    // Qt sees them.
    QHash<QString, QString> qt_values;
};

void say(const QString& line)
{
    console::instance().message(line);
}

int usage_error(const QString& message)
{
    say(QStringLiteral("tracker-probe: %1\nTry 'tracker-probe --help'.").arg(message));
    return exit_usage;
}

// A failure that is not the options' fault: said plainly, without the
// pointer to --help.
int failure(const QString& message)
{
    say(QStringLiteral("tracker-probe: ") + message);
    return exit_not_started;
}

// The arguments as the user typed them: on Windows from the wide command
// line, since argv is in the ANSI code page and loses what it cannot show.
QStringList command_line(int argc, char** argv)
{
    QStringList args;
#ifdef Q_OS_WIN
    Q_UNUSED(argc);
    Q_UNUSED(argv);
    int n = 0;
    if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n))
    {
        for (int i = 0; i < n; ++i)
            args << QString::fromWCharArray(wide[i]);
        LocalFree(wide);
    }
#else
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
#endif
    return args;
}

QString help_text(const QCommandLineParser& p, bool with_qt_options)
{
    QString text = p.helpText();
    // Without an application Qt does not know the program's name.
    const qsizetype end = text.indexOf(QLatin1Char('\n'));
    text.replace(0, end, QStringLiteral("Usage: tracker-probe [options] [plugin]"));
    if (with_qt_options)
    {
        text += QStringLiteral("\nQt's options, handed to Qt:\n");
        for (const qt_option& o : qt_options)
        {
            const QString name = QStringLiteral("  -%1%2").arg(QLatin1String(o.name),
                                                             o.value ? QStringLiteral(" <%1>").arg(QLatin1String(o.value)) : QString());
            // In line with Qt's own column for the descriptions above.
            constexpr int column = 24;
            text += name.size() < column ? name.leftJustified(column) + QLatin1String(o.description) + QLatin1Char('\n')
                                         : name + QStringLiteral("\n%1%2\n").arg(QString(column, QLatin1Char(' ')), QLatin1String(o.description));
        }
    }
    text += QString::fromUtf8(help_about) + QString::fromUtf8(help_examples) + QLatin1Char('\n') +
            wrapped(QString::fromUtf8(help_exit).arg(QLatin1String(other_stops)));
    return text;
}

bool read_seconds(const QCommandLineParser& p, const QString& name, double min, bool min_allowed,
                  std::optional<double>& out, QString& error)
{
    if (!p.isSet(name))
        return true;
    bool ok = false;
    const double v = p.value(name).toDouble(&ok);
    if (ok && std::isfinite(v) && v > max_seconds)
    {
        error = QStringLiteral("--%1 wants at most %2 seconds (about 11 days), not '%3'")
                    .arg(name, QString::number(max_seconds, 'f', 0), p.value(name));
        return false;
    }
    if (!ok || !std::isfinite(v) || v < min || (!min_allowed && v == min))
    {
        error = QStringLiteral("--%1 wants a number of seconds %2 0, not '%3'")
                    .arg(name, min_allowed ? QStringLiteral("of at least") : QStringLiteral("above"), p.value(name));
        return false;
    }
    out = v;
    return true;
}

// Reads the options before any application exists, so that help, the
// version and usage errors need neither a display nor Qt's platform plugins.
command read_options(QStringList args)
{
    command c;
    QStringList for_parser;
    bool after_dashes = false;
    for (qsizetype i = 0; i < args.size(); ++i)
    {
        const QString& a = args[i];
        if (i > 0 && !after_dashes)
        {
            if (a == QLatin1String("--"))
                after_dashes = true;
#ifdef Q_OS_WIN
            else if (a == QLatin1String("/?"))
            {
                for_parser << QStringLiteral("--help");
                continue;
            }
#endif
            else if (const qt_option* o = find_qt_option(a))
            {
                QString value = a.section(QLatin1Char('='), 1);
                if (o->value && !a.contains(QLatin1Char('=')) && i + 1 < args.size())
                    value = args[++i];
                c.qt_values.insert(QLatin1String(o->name), value);
                continue;
            }
        }
        for_parser << a;
    }

    QCommandLineParser p;
    p.setApplicationDescription(QStringLiteral(
        "Loads a tracker plugin the way the host does, starts its tracker and\nshows the live pose."));
    p.addHelpOption();
    p.addVersionOption();
    p.addPositionalArgument(QStringLiteral("plugin"),
                            QStringLiteral("The plugin library (default: the Oxel plugin beside this program)."),
                            QStringLiteral("[plugin]"));
    p.addOptions({
        {QStringLiteral("gui"), QStringLiteral("Show the pose in a window, with Recenter and Settings buttons.")},
        {QStringLiteral("format"), QStringLiteral("One line per sample: text, csv or jsonl (default on a terminal: a live line; otherwise csv)."), QStringLiteral("format")},
        {QStringLiteral("rate"), QStringLiteral("Samples per second, from 1 to 1000 (default: 30)."), QStringLiteral("hz")},
        {QStringLiteral("duration"), QStringLiteral("Stop after this many seconds (at most 1000000)."), QStringLiteral("s")},
        {QStringLiteral("recenter-after"), QStringLiteral("Ask the plugin to recenter once, this many seconds after the start."), QStringLiteral("s")},
        {QStringLiteral("quiet"), QStringLiteral("Hide the plugin's debug lines.")},
    });
    if (!p.parse(for_parser))
    {
        c.exit_now = usage_error(p.errorText());
        return c;
    }
    // Help and the version come out through the probe's own writer rather
    // than QCommandLineParser's, which on Windows uses the ANSI code page,
    // or a message box when there is no console.
    if (p.isSet(QStringLiteral("help")) || p.isSet(QStringLiteral("help-all")))
    {
        console::instance().text(help_text(p, p.isSet(QStringLiteral("help-all"))));
        c.exit_now = exit_ok;
        return c;
    }
    if (p.isSet(QStringLiteral("version")))
    {
        console::instance().text(QStringLiteral("tracker-probe " TRACKER_PROBE_VERSION "\n"));
        c.exit_now = exit_ok;
        return c;
    }

    options& opt = c.opt;
    auto refuse = [&c](const QString& message) {
        c.exit_now = usage_error(message);
        return c;
    };
    opt.gui = p.isSet(QStringLiteral("gui"));
    opt.quiet = p.isSet(QStringLiteral("quiet"));
    const QStringList positional = p.positionalArguments();
    if (positional.size() > 1)
        return refuse(QStringLiteral("one plugin at a time, not %1 ('%2' and '%3')")
                          .arg(positional.size())
                          .arg(QDir::toNativeSeparators(positional[0]), QDir::toNativeSeparators(positional[1])));
    if (!positional.isEmpty() && positional.first().isEmpty())
        return refuse(QStringLiteral("the plugin path is empty: give the path of a plugin library, "
                                     "or leave it out for the Oxel plugin beside the probe"));
    if (!positional.isEmpty())
        opt.plugin = positional.first();
    if (p.isSet(QStringLiteral("format")))
    {
        const QString f = p.value(QStringLiteral("format"));
        if (f != QLatin1String("text") && f != QLatin1String("csv") && f != QLatin1String("jsonl"))
            return refuse(QStringLiteral("unknown format '%1': use text, csv or jsonl").arg(f));
        opt.format = f;
    }
    if (p.isSet(QStringLiteral("rate")))
    {
        bool ok = false;
        opt.rate = p.value(QStringLiteral("rate")).toDouble(&ok);
        if (!ok || !(opt.rate >= 1.0 && opt.rate <= 1000.0))
            return refuse(QStringLiteral("--rate wants samples per second from 1 to 1000, not '%1'")
                              .arg(p.value(QStringLiteral("rate"))));
    }
    QString error;
    if (!read_seconds(p, QStringLiteral("duration"), 0.0, false, opt.duration, error) ||
        !read_seconds(p, QStringLiteral("recenter-after"), 0.0, true, opt.recenter_after, error))
        return refuse(error);
    if (opt.gui && opt.format)
        return refuse(QStringLiteral("--format is for the command line; the window shows the pose itself"));
    return c;
}

QString default_plugin()
{
    const QDir here(QCoreApplication::applicationDirPath());
    const QString beside = here.filePath(QStringLiteral(OXEL_PLUGIN_FILE));
    const QString installed = QDir::cleanPath(here.filePath(QStringLiteral(OXEL_PLUGIN_FROM_BIN "/" OXEL_PLUGIN_FILE)));
    return QFileInfo::exists(beside) || !QFileInfo::exists(installed) ? beside : installed;
}

bool quiet_plugin = false;
bool making_application = false;
QtMessageHandler qt_default_handler = nullptr;

void route_message(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtFatalMsg && making_application)
    {
        // Qt gives up when no platform plugin loads: on Windows with a
        // message box or a fail-fast exception. Say why, and end with a status.
        say(QStringLiteral("tracker-probe: Qt could not load its platform plugin: %1").arg(text.section(QLatin1Char('\n'), 0, 0)));
#ifdef Q_OS_WIN
        say(QStringLiteral("tracker-probe: Qt looks for it in the platforms folder beside tracker-probe.exe "
                           "(qwindows.dll for the window, qminimal.dll for the command line)."));
#else
        say(QStringLiteral("tracker-probe: check that Qt's platform plugins are installed "
                           "(Debian package libqt6gui6), or name one with -platform."));
#endif
        console::instance().hold_before_close();
        std::_Exit(exit_not_started);
    }
    // The plugin logs debug lines through the default category; everything
    // else, Qt's own warnings included, keeps Qt's handling.
    const bool from_plugin = type == QtDebugMsg && (!context.category || std::strcmp(context.category, "default") == 0);
    if (!from_plugin && qt_default_handler)
    {
        qt_default_handler(type, context, text);
        return;
    }
    if (!from_plugin)
        say(text);
    else if (!quiet_plugin)
        say(QStringLiteral("[plugin] ") + text);
}

// Qt wants a runtime folder of the user's; as root without a login session
// (over su, in a guest, in CI) there is none, and Qt warns before using
// one of its own. A private one for this run keeps the output clean.
std::unique_ptr<QTemporaryDir> private_runtime_dir()
{
#ifdef Q_OS_WIN
    return nullptr;
#else
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        return nullptr;
    auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/tracker-probe-runtime-XXXXXX"));
    if (!dir->isValid())
        return nullptr;
    // QTemporaryDir makes it readable by its owner alone, as Qt wants.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir->path()));
    return dir;
#endif
}

#ifdef Q_OS_WIN
// Qt for Windows shows a message box, and then fails fast, when its platform
// plugin does not load; with no console window to own it the box waits
// unseen. So the plugin is looked for first, where Qt looks: the folder
// QT_QPA_PLATFORM_PLUGIN_PATH or -platformpluginpath names, else the
// platforms folder under Qt's plugin folders (Qt's own, QT_PLUGIN_PATH's and
// the program's folder). Empty when it is there.
QString missing_platform_plugin(const command& c)
{
    QString name = c.qt_values.value(QStringLiteral("platform"));
    if (name.isEmpty())
        name = c.opt.gui ? qEnvironmentVariable("QT_QPA_PLATFORM", QStringLiteral("windows")) : QStringLiteral("minimal");
    name = name.section(QLatin1Char(':'), 0, 0);
    if (name.isEmpty())
        name = QStringLiteral("windows");

    wchar_t exe[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    const QString program_dir = QFileInfo(QString::fromWCharArray(exe, int(n))).absolutePath();
    QStringList folders;
    for (const QString& direct : {c.qt_values.value(QStringLiteral("platformpluginpath")),
                                  qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH")})
        if (!direct.isEmpty())
            folders << direct;
    QStringList plugin_roots = qEnvironmentVariable("QT_PLUGIN_PATH").split(QLatin1Char(';'), Qt::SkipEmptyParts);
    plugin_roots << QLibraryInfo::path(QLibraryInfo::PluginsPath) << program_dir;
    for (const QString& root : plugin_roots)
        folders << root + QStringLiteral("/platforms");
    for (const QString& folder : folders)
        if (!QDir(folder).entryList({QStringLiteral("*%1*.dll").arg(name)}, QDir::Files).isEmpty())
            return QString();
    return QStringLiteral("Qt could not load its platform plugin: q%1.dll is in none of the folders Qt looks in "
                          "(the platforms folder beside tracker-probe.exe, or under QT_PLUGIN_PATH).")
        .arg(name);
}
#endif

// The window needs a GUI application; the command line must work without
// a display (over ssh, in a guest, in CI), though the plugin's icon is a
// pixmap, which needs a GUI application all the same.
std::unique_ptr<QGuiApplication> make_application(int& argc, char** argv, bool gui)
{
    if (!gui)
        qputenv("QT_QPA_PLATFORM", "minimal");
    making_application = true;
    std::unique_ptr<QGuiApplication> app;
    if (gui)
        app = std::make_unique<QApplication>(argc, argv);
    else
        app = std::make_unique<QGuiApplication>(argc, argv);
    making_application = false;
    QCoreApplication::setApplicationName(QStringLiteral("tracker-probe"));
    return app;
}

bool display_available()
{
#ifdef Q_OS_WIN
    // A Windows desktop session always has its display.
    return true;
#else
    // Qt aborts when it cannot reach a display; say so plainly instead.
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
#endif
}

// The host's side of one tracker: made by the plugin's factory, started,
// and deleted through its virtual destructor before the next is made (the
// plugin's hidapi state is process-wide).
class tracker_host
{
public:
    explicit tracker_host(tracker_plugin& p) : plugin(p)
    {
        oxel = QFileInfo(plugin.path).fileName() == QLatin1String(OXEL_PLUGIN_FILE);
    }

    // False when the factory gave no tracker (said already).
    bool start()
    {
        tracker.reset();
        tracker.reset(plugin.make_tracker());
        if (!tracker)
        {
            say(QStringLiteral("tracker-probe: %1: GetConstructor returned no tracker; the plugin is broken.")
                    .arg(QDir::toNativeSeparators(plugin.path)));
            return false;
        }
        const module_status status = tracker->start_tracker();
        started = status.is_ok();
        message = status.message();
        say(started ? QStringLiteral("start:  ok") : QStringLiteral("start:  failed: %1").arg(message));
        return true;
    }

    QString advice(retry_by retry) const { return start_advice(oxel, retry); }

    probe_start outcome() const
    {
        return {tracker.get(), started, message, started ? QString() : advice(retry_by::start_again_button)};
    }

    tracker_plugin& plugin;
    std::unique_ptr<ITracker> tracker;
    bool oxel = false;
    bool started = false;
    QString message;
};

int window_session(const options& opt, tracker_host& host, const QString& name, const QIcon& icon)
{
    probe_target target;
    target.name = name;
    target.icon = icon;
    target.path = host.plugin.path;
    target.start = host.outcome();
    target.make_dialog = host.plugin.make_dialog;
    target.start_again = [&host] {
        if (!host.start())
            return probe_start{nullptr, false, QStringLiteral("GetConstructor returned no tracker."),
                               QStringLiteral("The plugin is broken.")};
        return host.outcome();
    };
    probe_window window(target);
    window.show();
    if (opt.duration)
        QTimer::singleShot(int(*opt.duration * 1000), Qt::PreciseTimer, &window, [] { QCoreApplication::exit(exit_ok); });
    auto* recenter_button = window.findChild<QPushButton*>(QStringLiteral("recenter"));
    if (opt.recenter_after && recenter_button && recenter_button->isEnabled())
        QTimer::singleShot(int(*opt.recenter_after * 1000), Qt::PreciseTimer, recenter_button, &QPushButton::click);
    int rc = QCoreApplication::exec();
    if (rc == exit_ok && !host.started)
        rc = exit_not_started;
    return rc;
}

int console_session(const options& opt, tracker_host& host)
{
    if (!host.started)
        return failure(QStringLiteral("the tracker did not start. ") + host.advice(retry_by::running_again));

    console& out = console::instance();
    ITracker* tracker = host.tracker.get();
    const bool live = !opt.format && stdout_is_terminal();
    const QString format = opt.format.value_or(QStringLiteral("csv"));
    out.set_live_mode(live);

    key_reader keys;
    pose_sampler sampler(tracker);
    QElapsedTimer clock;

    auto recenter = [tracker] {
        say(tracker->recenter() ? QStringLiteral("recenter: accepted by the plugin")
                                : QStringLiteral("recenter: not accepted (the plugin's recenter() returned false)"));
    };
    if (live && keys.active())
        say(QStringLiteral("Press c to recenter, q or Ctrl-C to stop."));
    else if (live)
        say(QStringLiteral("Ctrl-C to stop."));
    QObject::connect(&keys, &key_reader::key, &keys, [&](char c) {
        if (c == 'c' || c == 'C')
            recenter();
        else if (c == 'q' || c == 'Q')
            QCoreApplication::exit(exit_ok);
    });

    if (!live && format == QLatin1String("csv"))
        out.data(csv_header());
    QTimer sample_timer;
    sample_timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&sample_timer, &QTimer::timeout, &sample_timer, [&] {
        const pose_values pose = sampler.latest();
        const double t = double(clock.nsecsElapsed()) / 1e9;
        if (live)
            out.show_live(live_line(pose, sampler.updates_per_second(), out.columns()));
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
        QTimer::singleShot(int(*opt.recenter_after * 1000), Qt::PreciseTimer, &sample_timer, recenter);
    if (opt.duration)
        QTimer::singleShot(int(*opt.duration * 1000), Qt::PreciseTimer, &sample_timer, [] { QCoreApplication::exit(exit_ok); });

    const int rc = QCoreApplication::exec();
    sample_timer.stop();
    sampler.stop();
    out.end_live();
    host.tracker.reset();
    say(QStringLiteral("stopped after %1 s; the tracker was deleted.").arg(double(clock.elapsed()) / 1000.0, 0, 'f', 1));
    return rc;
}

// Loads the plugin, shows what it is and starts its tracker, then hands over
// to the window or the console.
int run(const options& opt)
{
    load_result loaded = load_tracker_plugin(opt.plugin.isEmpty() ? default_plugin() : opt.plugin);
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
    const QString shown_path = QDir::toNativeSeparators(plugin.path);

    // The host owns what the factories return and deletes it through the
    // interfaces' virtual destructors, tracker first.
    std::unique_ptr<Metadata_> metadata(plugin.make_metadata());
    if (!metadata)
    {
        say(QStringLiteral("tracker-probe: %1: GetMetadata returned no object; the plugin is broken.").arg(shown_path));
        return exit_not_started;
    }
    const QString name = metadata->display_name();
    const QIcon icon = metadata->icon();
    const QList<QSize> sizes = icon.availableSizes();
    say(QStringLiteral("plugin: %1").arg(shown_path));
    say(QStringLiteral("name:   %1").arg(name));
    say(icon.isNull() || sizes.isEmpty()
            ? QStringLiteral("icon:   none (the plugin's icon is empty)")
            : QStringLiteral("icon:   %1x%2").arg(sizes.first().width()).arg(sizes.first().height()));

    tracker_host host(plugin);
    if (!host.start())
        return exit_not_started;

    stop_signals stops;
    QObject::connect(&stops, &stop_signals::stop_requested, &stops, [](int) { QCoreApplication::exit(exit_ok); });
    const int rc = opt.gui ? window_session(opt, host, name, icon) : console_session(opt, host);
    host.tracker.reset();
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything writes: the console also decides what a closed
    // output does.
    console& out = console::instance();

    const command c = read_options(command_line(argc, argv));
    int rc = c.exit_now.value_or(exit_ok);
    if (!c.exit_now && c.opt.gui && !display_available())
        rc = failure(QStringLiteral("--gui needs a display, and neither DISPLAY nor WAYLAND_DISPLAY is set; "
                                    "run it on the desktop, or leave out --gui for the live line."));
#ifdef Q_OS_WIN
    else if (const QString missing = c.exit_now ? QString() : missing_platform_plugin(c); !missing.isEmpty())
        rc = failure(missing);
#endif
    else if (!c.exit_now)
    {
        quiet_plugin = c.opt.quiet;
        qt_default_handler = qInstallMessageHandler(route_message);
        const std::unique_ptr<QTemporaryDir> runtime_dir = private_runtime_dir();
        const std::unique_ptr<QGuiApplication> app = make_application(argc, argv, c.opt.gui);
        rc = run(c.opt);
    }
    if (rc != exit_ok)
        out.hold_before_close();
    return rc;
}
