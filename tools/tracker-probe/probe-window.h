#pragma once

// The probe's window: the plugin's icon and name, a bar and a value for each
// of the six axes, Recenter and Settings buttons, and a status line. Child
// widgets carry object names (value-x, bar-yaw, recenter, settings,
// start-again, status)
// so that tests and screenshots can find them.

#include "plugin-api.hpp"
#include "pose-sampler.h"

#include <QIcon>
#include <QPointer>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>

class QLabel;
class QPushButton;

// A tracker and how its start went.
struct probe_start
{
    ITracker* tracker = nullptr; // not owned; outlives the window or the next start
    bool started = false;
    QString message; // the plugin's own words when the start failed
    QString advice;  // the probe's: what to check, and how to try again
};

struct probe_target
{
    QString name;
    QIcon icon;
    QString path;
    probe_start start;
    // Deletes the tracker and starts a new one from the plugin's factory,
    // as a host does; the "Start again" button is there when this is set.
    std::function<probe_start()> start_again;
    tracker_dialog_fn make_dialog = nullptr;
};

// A horizontal bar filled from its centre towards the value's sign.
class axis_bar : public QWidget
{
    Q_OBJECT

public:
    explicit axis_bar(double full_scale, QWidget* parent = nullptr);
    void set_value(double v);
    double value() const { return current; }
    // The filled part as a fraction of half the bar, from -1 to 1.
    double fraction() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    double full_scale;
    double current = 0.0;
};

class probe_window : public QWidget
{
    Q_OBJECT

public:
    explicit probe_window(probe_target target, QWidget* parent = nullptr);
    ~probe_window() override;

    static constexpr int refresh_hz = 30;
    static constexpr int default_width = 460;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    void begin_streaming();
    void start_again();
    void recenter();
    void open_settings();
    void close_settings();
    void update_status();

    probe_target target;
    pose_sampler sampler;
    std::array<axis_bar*, pose_size> bars{};
    std::array<QLabel*, pose_size> values{};
    QLabel* path = nullptr;
    QLabel* status = nullptr;
    QPushButton* recenter_button = nullptr;
    QPushButton* start_again_button = nullptr;
    QString last_action;
    std::unique_ptr<ITrackerDialog> settings;
};
