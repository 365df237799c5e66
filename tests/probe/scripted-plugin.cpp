// A tracker plugin whose behaviour the probe's tests set through the
// environment, so that the probe's host side can be tested without a device.
// Built twice: complete, and without GetDialog (OMIT_GET_DIALOG); on Windows
// also needing a DLL of its own (NEEDS_MISSING_DEPENDENCY).
//   PROBE_SCRIPT_START_ERROR  start_tracker fails with this message
//   PROBE_SCRIPT_POSE         six comma-separated values read_pose hands out
//                             (nan, inf and -inf among them if need be)
//   PROBE_SCRIPT_RECENTER     "refuse" makes recenter return false
//   PROBE_SCRIPT_NULL         GetMetadata, GetConstructor or GetDialog
//                             returns null
//   PROBE_SCRIPT_HANG         start_tracker, read_pose, recenter or
//                             destructor: the first such call says
//                             "<call> holds" and returns only once the file
//                             PROBE_SCRIPT_RELEASE names exists (the test
//                             makes it), so no test waits on a clock; also
//                             "load" (the library's initialiser, while the
//                             host loads it) and "post-routine" (a routine
//                             the plugin leaves to run when the host's Qt
//                             application is destroyed)
//   PROBE_SCRIPT_CRASH        the same calls: the first one raises the signal
//                             PROBE_SCRIPT_SIGNAL names (SEGV, BUS, FPE,
//                             ILL or ABRT; default SEGV), or STACK: it
//                             recurses until the stack overflows
//   PROBE_SCRIPT_CRASH_THREAD "own": the crash happens on a thread of the
//                             plugin's own, named scripted-crash, while the
//                             call waits for that thread

#include "plugin-api.hpp"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QPixmap>
#include <QStringList>
#include <QThread>

#include <array>
#include <csignal>

#ifdef NEEDS_MISSING_DEPENDENCY
extern "C" __declspec(dllimport) int probe_missing_dependency_answer();
#endif

namespace {

bool scripted_as(const char* variable, const char* call)
{
    return qEnvironmentVariable(variable) == QLatin1String(call);
}

int crash_signal()
{
    const QString name = qEnvironmentVariable("PROBE_SCRIPT_SIGNAL");
#ifdef SIGBUS
    if (name == QLatin1String("BUS"))
        return SIGBUS;
#endif
    if (name == QLatin1String("FPE"))
        return SIGFPE;
    if (name == QLatin1String("ILL"))
        return SIGILL;
    if (name == QLatin1String("ABRT"))
        return SIGABRT;
    return SIGSEGV;
}

// Deep enough to overflow any thread's stack; the depth is read through a
// volatile so that the compiler can neither prove the recursion endless
// nor make it a loop.
int overflow(volatile int* depth)
{
    volatile char frame[512];
    frame[0] = char(*depth);
    ++*depth;
    if (*depth < 0)
        return frame[0];
    return overflow(depth) + frame[0];
}

void crash()
{
    if (qEnvironmentVariable("PROBE_SCRIPT_SIGNAL") == QLatin1String("STACK"))
    {
        volatile int depth = 0;
        overflow(&depth);
        return;
    }
    std::raise(crash_signal());
}

// What the environment scripts for this call, the first time it is made.
void act(const char* call)
{
    static QStringList done;
    if (done.contains(QLatin1String(call)))
        return;
    if (scripted_as("PROBE_SCRIPT_CRASH", call))
    {
        done << QLatin1String(call);
        qDebug().noquote() << call << "crashes";
        if (qEnvironmentVariable("PROBE_SCRIPT_CRASH_THREAD") == QLatin1String("own"))
        {
            QThread* own = QThread::create(crash);
            own->setObjectName(QStringLiteral("scripted-crash"));
            own->start();
            own->wait();
            delete own;
            return;
        }
        crash();
    }
    if (scripted_as("PROBE_SCRIPT_HANG", call))
    {
        done << QLatin1String(call);
        const QString release = qEnvironmentVariable("PROBE_SCRIPT_RELEASE");
        qDebug().noquote() << call << "holds";
        // Polled, so that it works alike everywhere the probe runs; how long
        // it holds is the test's to say.
        while (release.isEmpty() || !QFileInfo::exists(release))
            QThread::msleep(10);
        qDebug().noquote() << call << "released";
    }
}

void hang_in_post_routine()
{
    act("post-routine");
}

// The library's initialiser, run while the host loads it.
[[maybe_unused]] const bool loaded = [] {
    act("load");
    if (scripted_as("PROBE_SCRIPT_HANG", "post-routine"))
        qAddPostRoutine(hang_in_post_routine);
    return true;
}();

class scripted_tracker : public ITracker
{
public:
    ~scripted_tracker() override
    {
        act("destructor");
        qDebug() << "scripted tracker deleted";
    }

    module_status start_tracker() override
    {
        act("start_tracker");
        const QString error = qEnvironmentVariable("PROBE_SCRIPT_START_ERROR");
        if (!error.isEmpty())
            return ITracker::error(error);
        const QStringList values = qEnvironmentVariable("PROBE_SCRIPT_POSE").split(QLatin1Char(','));
        if (values.size() == int(pose.size()))
            for (std::size_t i = 0; i < pose.size(); ++i)
                pose[i] = values[int(i)].toDouble();
        qDebug() << "scripted tracker started";
        return ITracker::status_ok();
    }

    void read_pose(double* data) override
    {
        act("read_pose");
        std::copy(pose.begin(), pose.end(), data);
    }

    bool recenter() override
    {
        qDebug() << "recenter requested";
        act("recenter");
        return qEnvironmentVariable("PROBE_SCRIPT_RECENTER") != QLatin1String("refuse");
    }

private:
    std::array<double, 6> pose{};
};

class scripted_dialog : public ITrackerDialog
{
};

class scripted_metadata : public Metadata
{
public:
    QString display_name() override
    {
#ifdef NEEDS_MISSING_DEPENDENCY
        // A use of the DLL, so that the linker keeps it in the import table.
        if (probe_missing_dependency_answer() != 42)
            return QString();
#endif
        return QStringLiteral("Scripted Tracker");
    }
    QIcon icon() override
    {
        QPixmap pixmap(32, 32);
        pixmap.fill(Qt::darkCyan);
        return QIcon(pixmap);
    }
};

} // namespace

extern "C" {
Q_DECL_EXPORT ITracker* GetConstructor()
{
    return scripted_as("PROBE_SCRIPT_NULL", "GetConstructor") ? nullptr : new scripted_tracker;
}
#ifndef OMIT_GET_DIALOG
Q_DECL_EXPORT ITrackerDialog* GetDialog()
{
    return scripted_as("PROBE_SCRIPT_NULL", "GetDialog") ? nullptr : new scripted_dialog;
}
#endif
Q_DECL_EXPORT Metadata_* GetMetadata()
{
    return scripted_as("PROBE_SCRIPT_NULL", "GetMetadata") ? nullptr : new scripted_metadata;
}
}
