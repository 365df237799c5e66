#pragma once

// The probe's window: the plugin's icon and name, a bar and a value for each
// of the six axes, Recenter and Settings buttons, and a status line. Child
// widgets carry object names (value-x, bar-yaw, recenter, settings, status)
// so that tests and screenshots can find them.

#include "plugin-api.hpp"
#include "pose-sampler.h"

#include <QIcon>
#include <QPointer>
#include <QWidget>

#include <array>
#include <memory>

class QLabel;
class QPushButton;

struct probe_target
{
    QString name;
    QIcon icon;
    QString path;
    ITracker* tracker = nullptr; // not owned; outlives the window
    bool started = false;
    QString start_message; // the plugin's own words when the start failed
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
    void recenter();
    void open_settings();
    void close_settings();
    void update_status();

    probe_target target;
    pose_sampler sampler;
    std::array<axis_bar*, oxel_report::pose_size> bars{};
    std::array<QLabel*, oxel_report::pose_size> values{};
    QLabel* path = nullptr;
    QLabel* status = nullptr;
    QString last_action;
    std::unique_ptr<ITrackerDialog> settings;
};
