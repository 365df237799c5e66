#pragma once

// Polls a tracker's read_pose much faster than anyone displays it, so that
// the rate at which the pose changes can be shown: the host interface has
// no other way to tell how often new poses arrive.

#include "plugin-api.hpp"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <array>

using pose_values = std::array<double, pose_size>;

class pose_sampler : public QObject
{
    Q_OBJECT

public:
    explicit pose_sampler(ITracker* tracker, QObject* parent = nullptr);

    void start();
    void stop();
    // Only while stopped: the tracker a host replaced.
    void set_tracker(ITracker* replacement) { tracker = replacement; }
    pose_values latest() const { return pose; }
    // Pose changes seen over the last full second; -1 before the first one.
    int updates_per_second() const { return rate; }

    static constexpr int poll_interval_ms = 1;

signals:
    void rate_measured(int updates_per_second);

private:
    void poll();

    ITracker* tracker;
    QTimer timer;
    QElapsedTimer window;
    pose_values pose{};
    int changes = 0;
    int rate = -1;
};
