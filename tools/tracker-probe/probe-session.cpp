// A probe session: the plugin loaded, named and its tracker started as a
// host does, then the pose shown in the window or on the console until the
// user, --duration, a signal or a lost output stops it.

#include "probe-session.h"

#include "plugin-call.h"
#include "plugin-loader.h"
#include "pose-format.h"
#include "pose-sampler.h"
#include "probe-window.h"
#include "start-advice.h"
#include "terminal.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QPushButton>
#include <QTimer>

#include <cmath>
#include <memory>

namespace {

void say(const QString& line)
{
    console::instance().message(line);
}

int failure(const QString& message)
{
    say(QStringLiteral("tracker-probe: ") + message);
    return exit_not_started;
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
        not_found += QLatin1Char(' ') + platform::reinstall_hint();
    return QString();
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
    QObject::connect(&keys, &key_reader::terminal_gone, &keys, [] {
        say(QStringLiteral("tracker-probe: the terminal went away; stopping."));
        QCoreApplication::exit(exit_ok);
    });
    // Back in the foreground: the shell has written its lines where the
    // live line was.
    QObject::connect(&keys, &key_reader::resumed, &keys, [&out] { out.redraw_live(); });

    QTimer sample_timer;
    // Whoever read the output has gone (`| head`): stop as if asked to. Any
    // other failure (a full disk, no output at all) loses poses: a failure
    // of its own, whatever else stops the probe in the same moment; said
    // at the end.
    bool output_done = false;
    auto check_output = [&] {
        if (!out.output_lost() || output_done)
            return;
        output_done = true;
        sample_timer.stop();
        if (out.reader_gone())
            say(QStringLiteral("tracker-probe: the output was closed; stopping."));
        QCoreApplication::exit(out.reader_gone() ? exit_ok : exit_output_failed);
    };
    if (!live && format == QLatin1String("csv"))
    {
        out.data(csv_header());
        check_output();
    }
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
        check_output();
    });

    sampler.start();
    clock.start();
    if (!output_done)
        sample_timer.start(std::max(1, int(std::lround(1000.0 / opt.rate))));
    if (opt.recenter_after)
        QTimer::singleShot(int(*opt.recenter_after * 1000), Qt::PreciseTimer, &sample_timer, recenter);
    if (opt.duration)
        QTimer::singleShot(int(*opt.duration * 1000), Qt::PreciseTimer, &sample_timer, [] { QCoreApplication::exit(exit_ok); });

    // The event loop's exit() does nothing before it runs: a header that
    // could not be written ends the session before it begins.
    int rc = output_done ? exit_ok : QCoreApplication::exec();
    sample_timer.stop();
    sampler.stop();
    out.end_live();
    host.tracker.reset();
    say(QStringLiteral("stopped after %1 s; the tracker was deleted.").arg(double(clock.elapsed()) / 1000.0, 0, 'f', 1));
    if (out.output_lost() && !out.reader_gone())
    {
        say(QStringLiteral("tracker-probe: the poses could not be written to the output: %1.").arg(out.output_error()));
        rc = exit_output_failed;
    }
    return rc;
}

} // namespace

int run_probe(const options& opt)
{
    // From the start: a plugin may hang in its first call already.
    stop_signals stops;
    QObject::connect(&stops, &stop_signals::stop_requested, &stops, [](int) { QCoreApplication::exit(exit_ok); });
    const stuck_call_watch watch([](const char* call, std::int64_t ms) {
        say(QStringLiteral("tracker-probe: the plugin's %1 has not returned after %2 s. %3")
                .arg(QLatin1String(call))
                .arg(ms / 1000)
                .arg(platform::stuck_call_hint()));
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

