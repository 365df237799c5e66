#include "qt-application.h"

#include "terminal.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QRegularExpression>

#include <cstdlib>
#include <cstring>

namespace {

void say(const QString& line)
{
    console::instance().message(line);
}

bool quiet_plugin = false;
bool making_application = false;
QtMessageHandler qt_default_handler = nullptr;
// What Qt said of a display it could not reach while it made the application.
QString unreachable_display;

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
            say(QStringLiteral("tracker-probe: ") + platform::qt_platform_plugin_hint());
        }
        console::instance().hold_before_close();
        platform::remove_private_runtime_folder();
        run_abrupt_end_hooks();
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

} // namespace

QString why_no_qt_session(const command& c)
{
    if (c.opt.gui && !platform::display_available())
        return QStringLiteral("--gui needs a display, and neither DISPLAY nor WAYLAND_DISPLAY is set; "
                              "run it on the desktop, or leave out --gui for the live line.");
    return platform::missing_qt_platform_plugin({c.qt_values.value(QStringLiteral("platform")),
                                                 c.qt_values.value(QStringLiteral("platformpluginpath")), c.opt.gui});
}

// The window needs a GUI application; the command line must work without
// a display (over ssh, in a guest, in CI), though the plugin's icon is a
// pixmap, which needs a GUI application all the same.
qt_application::qt_application(int& argc, char** argv, const command& c)
{
    quiet_plugin = c.opt.quiet;
    qt_default_handler = qInstallMessageHandler(route_message);
    platform::make_private_runtime_folder();
    if (!c.opt.gui)
        qputenv("QT_QPA_PLATFORM", "minimal");
    making_application = true;
    if (c.opt.gui)
        app = std::make_unique<QApplication>(argc, argv);
    else
        app = std::make_unique<QGuiApplication>(argc, argv);
    making_application = false;
    QCoreApplication::setApplicationName(QStringLiteral("tracker-probe"));
}

qt_application::~qt_application()
{
    app.reset();
    platform::remove_private_runtime_folder();
}
