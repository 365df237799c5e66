// tracker-probe: a small host for tracker plugins. It loads a plugin the way
// the host does, starts its tracker and shows the live pose, so that a user
// can tell whether the tracker works before blaming the game or the host.

#include "plugin-call.h"
#include "plugin-loader.h"
#include "pose-format.h"
#include "pose-sampler.h"
#include "probe-options.h"
#include "probe-window.h"
#include "start-advice.h"
#include "terminal.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QPushButton>
#include <QRegularExpression>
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
#else
#include <unistd.h>
#endif

namespace {

void say(const QString& line)
{
    console::instance().message(line);
}

// A failure that is not the options' fault: said plainly, without the
// pointer to --help.
int failure(const QString& message, int status = exit_not_started)
{
    say(QStringLiteral("tracker-probe: ") + message);
    return status;
}

// Where the probe looks for the Oxel plugin when none is named: beside it
// (a build folder, the Windows zip), then, installed, in the host's plugin
// folder. Empty when it is in none of them, with the message saying where
// it looked.
QString default_plugin(QString& not_found)
{
    const QDir here(QCoreApplication::applicationDirPath());
    QStringList places{here.filePath(QStringLiteral(OXEL_PLUGIN_FILE))};
    const QString installed = QDir::cleanPath(here.filePath(QStringLiteral(OXEL_PLUGIN_FROM_BIN "/" OXEL_PLUGIN_FILE)));
    if (!places.contains(installed))
        places << installed;
    for (const QString& place : places)
        if (QFileInfo::exists(place))
            return place;
    QStringList shown;
    for (const QString& place : places)
        shown << QDir::toNativeSeparators(place);
    not_found = QStringLiteral("no Oxel plugin: it is in none of the places the probe looks in (%1).")
                    .arg(shown.join(QStringLiteral(", ")));
    // A build folder of the source tree has its cache one folder up from
    // bin/; only there is building the advice.
    const QString build = QDir::cleanPath(here.filePath(QStringLiteral("..")));
    if (QFileInfo::exists(build + QStringLiteral("/CMakeCache.txt")))
        not_found += QStringLiteral(" This probe runs from the build folder %1: build the plugin there "
                                    "(cmake --build %1), or give a plugin's path as the first argument.")
                         .arg(QDir::toNativeSeparators(build));
    else
#ifdef Q_OS_WIN
        not_found += QStringLiteral(" Put " OXEL_PLUGIN_FILE " beside tracker-probe.exe, as the zip has it, "
                                    "or give a plugin's path as the first argument.");
#else
        not_found += QStringLiteral(" Install the package that brought tracker-probe again, "
                                    "or give a plugin's path as the first argument.");
#endif
    return QString();
}

bool quiet_plugin = false;
bool making_application = false;
QtMessageHandler qt_default_handler = nullptr;
// What Qt said of a display it could not reach while it made the application.
QString unreachable_display;

// The private runtime folder (below), removed on every way out: by its
// destructor, or by the abrupt-end hook, which may only call rmdir(). Qt
// leaves it empty for the platforms the probe uses.
std::unique_ptr<QTemporaryDir> runtime_dir;
char runtime_dir_path[4096] = {};

#ifndef Q_OS_WIN
void remove_runtime_dir_abruptly()
{
    if (runtime_dir_path[0])
        ::rmdir(runtime_dir_path);
}
#endif

// Ends the process from a place where main cannot return.
void remove_runtime_dir()
{
    runtime_dir.reset();
    runtime_dir_path[0] = '\0';
}

[[noreturn]] void end_now(int status)
{
    remove_runtime_dir();
    run_abrupt_end_hooks();
    std::_Exit(status);
}

void route_message(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (making_application && type == QtWarningMsg)
    {
        // The X and Wayland plugins say so before Qt gives up on them.
        static const QRegularExpression x11(QStringLiteral("could not connect to display (\\S*)"));
        if (const QRegularExpressionMatch m = x11.match(text); m.hasMatch())
            unreachable_display = QStringLiteral("the X display %1 (DISPLAY)").arg(m.captured(1));
        else if (text.contains(QLatin1String("Failed to create wl_display")))
            unreachable_display = QStringLiteral("the Wayland display %1 (WAYLAND_DISPLAY)")
                                      .arg(qEnvironmentVariable("WAYLAND_DISPLAY", QStringLiteral("wayland-0")));
    }
    if (type == QtFatalMsg && making_application)
    {
        // Qt gives up when no platform plugin loads: on Windows with a
        // message box or a fail-fast exception. Say why, and end with a status.
        if (!unreachable_display.isEmpty())
            say(QStringLiteral("tracker-probe: %1 could not be reached: run the probe on that desktop, name "
                               "another display, or leave out --gui for the live line.")
                    .arg(unreachable_display));
        else
        {
            say(QStringLiteral("tracker-probe: Qt could not load its platform plugin: %1").arg(text.section(QLatin1Char('\n'), 0, 0)));
#ifdef Q_OS_WIN
            say(QStringLiteral("tracker-probe: Qt looks for it in the platforms folder beside tracker-probe.exe "
                               "(qwindows.dll for the window, qminimal.dll for the command line)."));
#else
            say(QStringLiteral("tracker-probe: check that Qt's platform plugins are installed "
                               "(Debian package libqt6gui6), or name one with -platform."));
#endif
        }
        console::instance().hold_before_close();
        end_now(exit_not_started);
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
void make_private_runtime_dir()
{
#ifndef Q_OS_WIN
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        return;
    auto dir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/tracker-probe-runtime-XXXXXX"));
    const QByteArray path = QFile::encodeName(dir->path());
    if (!dir->isValid() || std::size_t(path.size()) >= sizeof(runtime_dir_path))
        return;
    // QTemporaryDir makes it readable by its owner alone, as Qt wants.
    qputenv("XDG_RUNTIME_DIR", path);
    std::memcpy(runtime_dir_path, path.constData(), std::size_t(path.size()) + 1);
    runtime_dir = std::move(dir);
    at_abrupt_end(remove_runtime_dir_abruptly);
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

// What the factories return, deleted as the host deletes it: through the
// interface's virtual destructor, a plugin call like any other.
struct tracker_deleter
{
    void operator()(ITracker* t) const
    {
        plugin_call call("tracker destructor");
        delete t;
    }
};
struct metadata_deleter
{
    void operator()(Metadata_* m) const
    {
        plugin_call call("metadata destructor");
        delete m;
    }
};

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
        {
            plugin_call call("GetConstructor");
            tracker.reset(plugin.make_tracker());
        }
        if (!tracker)
        {
            say(QStringLiteral("tracker-probe: %1: GetConstructor returned no tracker; the plugin is broken.")
                    .arg(QDir::toNativeSeparators(plugin.path)));
            return false;
        }
        const module_status status = [this] {
            plugin_call call("start_tracker");
            return tracker->start_tracker();
        }();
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
    std::unique_ptr<ITracker, tracker_deleter> tracker;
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
        bool accepted = false;
        {
            plugin_call call("recenter");
            accepted = tracker->recenter();
        }
        say(accepted ? QStringLiteral("recenter: accepted by the plugin")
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
        // Any other failure (a full disk, no output at all) loses poses: a
        // failure of its own.
        if (out.output_lost() && sample_timer.isActive())
        {
            sample_timer.stop();
            if (out.reader_gone())
            {
                say(QStringLiteral("tracker-probe: the output was closed; stopping."));
                QCoreApplication::exit(exit_ok);
            }
            else
            {
                say(QStringLiteral("tracker-probe: the poses cannot be written to the output: %1; stopping.")
                        .arg(out.output_error()));
                QCoreApplication::exit(exit_output_failed);
            }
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
    // From the start: a plugin may hang in its first call already.
    stop_signals stops;
    QObject::connect(&stops, &stop_signals::stop_requested, &stops, [](int) { QCoreApplication::exit(exit_ok); });
    const stuck_call_watch watch([](const char* call, std::int64_t ms) {
        say(QStringLiteral("tracker-probe: the plugin's %1 has not returned after %2 s. %3")
                .arg(QLatin1String(call))
                .arg(ms / 1000)
#ifdef Q_OS_WIN
                .arg(QStringLiteral("Ctrl-C twice ends the probe at once.")));
#else
                .arg(QStringLiteral("Ctrl-C twice, or SIGTERM, ends the probe at once.")));
#endif
    });

    QString path = opt.plugin;
    if (path.isEmpty())
    {
        QString not_found;
        path = default_plugin(not_found);
        if (path.isEmpty())
        {
            say(QStringLiteral("tracker-probe: ") + not_found);
            return exit_missing_file;
        }
    }
    load_result loaded = load_tracker_plugin(path);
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
    std::unique_ptr<Metadata_, metadata_deleter> metadata;
    {
        plugin_call call("GetMetadata");
        metadata.reset(plugin.make_metadata());
    }
    if (!metadata)
    {
        say(QStringLiteral("tracker-probe: %1: GetMetadata returned no object; the plugin is broken.").arg(shown_path));
        return exit_not_started;
    }
    QString name;
    QIcon icon;
    {
        plugin_call call("display_name");
        name = metadata->display_name();
    }
    {
        plugin_call call("icon");
        icon = metadata->icon();
    }
    const QList<QSize> sizes = icon.availableSizes();
    say(QStringLiteral("plugin: %1").arg(shown_path));
    say(QStringLiteral("name:   %1").arg(name));
    say(icon.isNull() || sizes.isEmpty()
            ? QStringLiteral("icon:   none (the plugin's icon is empty)")
            : QStringLiteral("icon:   %1x%2").arg(sizes.first().width()).arg(sizes.first().height()));

    tracker_host host(plugin);
    if (!host.start())
        return exit_not_started;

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
    // Help or the version that could not be written.
    if (c.exit_now && rc == exit_ok && out.output_lost() && !out.reader_gone())
        rc = failure(QStringLiteral("cannot write to the output: %1.").arg(out.output_error()), exit_output_failed);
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
        make_private_runtime_dir();
        {
            const std::unique_ptr<QGuiApplication> app = make_application(argc, argv, c.opt.gui);
            rc = run(c.opt);
        }
        remove_runtime_dir();
    }
    if (rc != exit_ok)
        out.hold_before_close();
    return rc;
}
