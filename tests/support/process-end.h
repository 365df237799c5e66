#pragma once

// How a test's child process ended. A process that could not start, did
// not end in time or crashed has no exit status to compare; the test gets
// QProcess's own reason instead (errorString(): "execve: Permission
// denied", "Process crashed"), so that a failure says what happened rather
// than "-1".

#include <QProcess>
#include <QString>

namespace oxel_test {

struct process_end
{
    bool exited = false; // it ran and exited; code is its exit status
    int code = -1;
    QString why; // otherwise: what happened instead, in words

    // For a test's failure message: the exit status, or why there is none.
    QString what() const { return exited ? QStringLiteral("exit status %1").arg(code) : why; }
};

// Waits up to ms milliseconds for p, started or failing to start, to end;
// one still running then is killed.
inline process_end wait_for_end(QProcess& p, int ms)
{
    process_end e;
    const QString name = p.program();
    if (p.state() == QProcess::Starting)
        p.waitForStarted(ms);
    if (p.error() == QProcess::FailedToStart)
    {
        e.why = QStringLiteral("%1 could not start: %2").arg(name, p.errorString());
        return e;
    }
    if (p.state() != QProcess::NotRunning && !p.waitForFinished(ms))
    {
        const QString reason = p.error() == QProcess::UnknownError ? QStringLiteral("still running") : p.errorString();
        p.kill();
        p.waitForFinished();
        e.why = QStringLiteral("%1 did not end within %2 ms (%3); killed").arg(name).arg(ms).arg(reason);
        return e;
    }
    if (p.exitStatus() != QProcess::NormalExit)
    {
        e.why = QStringLiteral("%1 did not exit: %2").arg(name, p.errorString());
        return e;
    }
    e.exited = true;
    e.code = p.exitCode();
    return e;
}

} // namespace oxel_test
