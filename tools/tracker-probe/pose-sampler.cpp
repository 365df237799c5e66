/*
 * Reads the pose at each timer tick, counts the reads that differ from the one before, and about
 * once a second turns the count into a rate.
 */
#include "pose-sampler.h"

#include <cmath>

pose_sampler::pose_sampler(ITracker* tracker_, QObject* parent)
    : QObject(parent), tracker(tracker_)
{
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(poll_interval_ms);
    connect(&timer, &QTimer::timeout, this, &pose_sampler::poll);
}

void pose_sampler::start()
{
    tracker->read_pose(pose.data());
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
    tracker->read_pose(next.data());
    if (next != pose)
    {
        pose = next;
        ++changes;
    }
    const qint64 elapsed = window.elapsed();
    if (elapsed >= 1000)
    {
        // Scaled by the real elapsed time, as ticks can come late: 250 changes in 1004 ms give
        // 249.
        rate = int(std::lround(changes * 1000.0 / double(elapsed)));
        changes = 0;
        window.restart();
        emit rate_measured(rate);
    }
}
