/*
 * Polls the tracker on a timer and counts the reads that differ from the one before; about once a
 * second the count becomes a rate and is emitted. start() takes the first pose itself, so that the
 * first poll has something to compare with.
 */
#include "pose-sampler.h"

#include "plugin-call.h"

#include <cmath>

namespace {

// A NaN that stays NaN is no change, though NaN != NaN.
bool same_pose(const pose_values& a, const pose_values& b)
{
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i] || (std::isnan(a[i]) && std::isnan(b[i]))))
            return false;
    return true;
}

} // namespace

pose_sampler::pose_sampler(ITracker* tracker_, QObject* parent)
    : QObject(parent), tracker(tracker_)
{
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(poll_interval_ms);
    connect(&timer, &QTimer::timeout, this, &pose_sampler::poll);
}

void pose_sampler::start()
{
    {
        plugin_call call("read_pose");
        tracker->read_pose(pose.data());
    }
    changes = 0;
    window.start();
    timer.start();
}

void pose_sampler::stop()
{
    timer.stop();
}

void pose_sampler::poll()
{
    pose_values next;
    {
        plugin_call call("read_pose");
        tracker->read_pose(next.data());
    }
    if (!same_pose(next, pose))
    {
        pose = next;
        ++changes;
    }
    const qint64 elapsed = window.elapsed();
    if (elapsed >= 1000)
    {
        // The window ends at the first poll past a second, so the count is scaled by its real
        // length: 50 changes in 1250 ms give 40.
        rate = int(std::lround(changes * 1000.0 / double(elapsed)));
        changes = 0;
        window.restart();
        emit rate_measured(rate);
    }
}
