// tracker-probe: a small host for tracker plugins. It loads a plugin the way
// the host does, starts its tracker and shows the live pose, so that a user
// can tell whether the tracker works before blaming the game or the host.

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
#endif

namespace {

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
