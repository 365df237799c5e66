// A tracker plugin whose behaviour the probe's tests set through the
// environment, so that the probe's host side can be tested without a device.
// Built twice: complete, and without GetDialog (OMIT_GET_DIALOG); on Windows
// also needing a DLL of its own (NEEDS_MISSING_DEPENDENCY).
//   PROBE_SCRIPT_START_ERROR  start_tracker fails with this message
//   PROBE_SCRIPT_POSE         six comma-separated values read_pose hands out
//   PROBE_SCRIPT_RECENTER     "refuse" makes recenter return false

#include "plugin-api.hpp"

#include <QDebug>
#include <QPixmap>
#include <QStringList>

#include <array>

#ifdef NEEDS_MISSING_DEPENDENCY
extern "C" __declspec(dllimport) int probe_missing_dependency_answer();
#endif

namespace {

class scripted_tracker : public ITracker
{
public:
    ~scripted_tracker() override { qDebug() << "scripted tracker deleted"; }

    module_status start_tracker() override
    {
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

    void read_pose(double* data) override { std::copy(pose.begin(), pose.end(), data); }

    bool recenter() override
    {
        qDebug() << "recenter requested";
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
    return new scripted_tracker;
}
#ifndef OMIT_GET_DIALOG
Q_DECL_EXPORT ITrackerDialog* GetDialog()
{
    return new scripted_dialog;
}
#endif
Q_DECL_EXPORT Metadata_* GetMetadata()
{
    return new scripted_metadata;
}
}
