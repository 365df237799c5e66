// tracker-probe: a small host for tracker plugins. It loads a plugin the way
// the host does, starts its tracker and shows the live pose, so that a user
// can tell whether the tracker works before blaming the game or the host.
//
// The story in main(): the options are read before Qt exists, so that help,
// the version and usage errors need no display; then Qt's application is
// made and the session runs (probe-session.cpp). Each platform's console is
// behind terminal.h.

#include "probe-options.h"
#include "probe-session.h"
#include "qt-application.h"
#include "terminal.h"

int main(int argc, char** argv)
{
    // Before anything writes: the console also decides what a closed
    // output does.
    console& out = console::instance();

    const command c = read_options(command_line(argc, argv));
    int rc = exit_ok;
    if (c.exit_now)
        rc = *c.exit_now;
    else if (const QString why = why_no_qt_session(c); !why.isEmpty())
    {
        out.message(QStringLiteral("tracker-probe: ") + why);
        rc = exit_not_started;
    }
    else
    {
        const qt_application qt(argc, argv, c);
        rc = run_probe(c.opt);
    }

    // Help or the version that could not be written.
    if (c.exit_now && rc == exit_ok && out.output_lost() && !out.reader_gone())
    {
        out.message(QStringLiteral("tracker-probe: cannot write to the output: %1.").arg(out.output_error()));
        rc = exit_output_failed;
    }
    if (rc != exit_ok)
        out.hold_before_close();
    return rc;
}
