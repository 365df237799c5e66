/*
 * Draws the probe's window: a centre-zero bar and a number for each pose axis, a status line, and
 * buttons that act on the tracker and the plugin's dialog. The tracker arrives already made,
 * started or failed, in target.start; the window only borrows the pointer. Once it has started, a
 * timer reads the sampler's latest pose into the bars and labels, while the sampler's rate signal
 * updates the status. After a failed start nothing streams until start_again() succeeds. Calls
 * into the plugin are wrapped in plugin_call, which names the one in progress.
 */
#include "probe-window.h"

#include "plugin-call.h"
#include "pose-format.h"

#include <QDir>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

axis_bar::axis_bar(double full_scale_, QWidget* parent) : QWidget(parent), full_scale(full_scale_)
{
    // With a fixed vertical policy the height comes from sizeHint(), one text line, so bars grow
    // only sideways.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void axis_bar::set_value(double v)
{
    // An unchanged value costs no repaint. NaN never equals itself, so it repaints every time,
    // which is harmless: fraction() draws it as zero.
    if (v == current)
        return;
    current = v;
    update();
}

// Signed share of the half track to fill, from -1 to 1. At full scale 200, -50 gives -0.25 and 350
// is held at 1. Infinities and NaN give 0, an empty bar, rather than a full one.
double axis_bar::fraction() const
{
    if (!std::isfinite(current))
        return 0.0;
    return std::clamp(current / full_scale, -1.0, 1.0);
}

QSize axis_bar::sizeHint() const
{
    return {220, fontMetrics().height()};
}

QSize axis_bar::minimumSizeHint() const
{
    return {60, fontMetrics().height()};
}

void axis_bar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the one-pixel outline on pixel centres, so it stays sharp under
    // antialiasing.
    const QRectF track = QRectF(rect()).adjusted(0.5, 2.5, -0.5, -2.5);
    p.setPen(palette().color(QPalette::Mid));
    p.setBrush(palette().color(QPalette::Base));
    p.drawRoundedRect(track, 3, 3);

    const double mid = track.center().x();
    // One pixel less than half the track, so that a full bar stops short of the outline.
    const double half = track.width() / 2.0 - 1.0;
    const double f = fraction();
    if (f != 0.0)
    {
        // A negative fraction gives a negative width: on a track 219 wide, half is 108.5 and -0.25
        // makes the width about -27. normalized() below turns that into a proper rectangle ending
        // at the centre.
        QRectF fill(mid, track.top() + 2, f * half, track.height() - 4);
        p.setPen(Qt::NoPen);
        p.setBrush(palette().color(QPalette::Highlight));
        p.drawRect(fill.normalized());
    }
    // Drawn last, so the zero mark stays visible over the fill.
    p.setPen(QPen(palette().color(QPalette::Text), 1));
    p.drawLine(QPointF(mid, track.top()), QPointF(mid, track.bottom()));
}

probe_window::probe_window(probe_target target_, QWidget* parent)
    : QWidget(parent), target(std::move(target_)), sampler(target.start.tracker)
{
    setWindowTitle(QStringLiteral("%1 - tracker-probe").arg(target.name));
    setWindowIcon(target.icon);

    auto* icon = new QLabel;
    icon->setObjectName(QStringLiteral("icon"));
    icon->setPixmap(target.icon.pixmap(64, 64));
    icon->setFixedSize(64, 64);
    auto* name = new QLabel(target.name);
    name->setObjectName(QStringLiteral("name"));
    QFont big = name->font();
    big.setPointSizeF(big.pointSizeF() * 1.5);
    big.setBold(true);
    name->setFont(big);
    path = new QLabel(QDir::toNativeSeparators(target.path));
    path->setObjectName(QStringLiteral("path"));
    path->setToolTip(QDir::toNativeSeparators(target.path));
    path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A long path must not make the window wide; it is cut at the edge.
    path->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    path->setForegroundRole(QPalette::PlaceholderText);

    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(name);
    titles->addWidget(path);
    auto* header = new QHBoxLayout;
    header->addWidget(icon);
    header->addSpacing(8);
    header->addLayout(titles, 1);
    header->setAlignment(titles, Qt::AlignVCenter);

    const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Room for a wide sample value in the fixed font, so the column keeps its width as digits and
    // signs come and go.
    const int value_width = QFontMetrics(mono).horizontalAdvance(QStringLiteral("-200.00°")) + 4;
    // The same name width in both groups keeps their bars in line.
    const int name_width = fontMetrics().horizontalAdvance(QStringLiteral("pitch")) + 4;
    // Builds three rows, from axis index first onwards. The same index i serves axes, bars, values
    // and the pose in refresh(), so their order must agree; only the grid row is counted from
    // zero, as i - first.
    auto make_group = [&](const QString& title, int first) {
        auto* box = new QGroupBox(title);
        auto* grid = new QGridLayout(box);
        grid->setColumnStretch(1, 1);
        grid->setHorizontalSpacing(10);
        for (int i = first; i < first + 3; ++i)
        {
            const QString axis = QLatin1String(axes[i].name);
            auto* label = new QLabel(axis);
            label->setMinimumWidth(name_width);
            bars[i] = new axis_bar(axes[i].full_scale);
            bars[i]->setObjectName(QStringLiteral("bar-") + axis);
            values[i] = new QLabel(target.start.started ? format_axis_value(i, 0.0) : QStringLiteral("--"));
            values[i]->setObjectName(QStringLiteral("value-") + axis);
            values[i]->setFont(mono);
            values[i]->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            values[i]->setMinimumWidth(value_width);
            grid->addWidget(label, i - first, 0);
            grid->addWidget(bars[i], i - first, 1);
            grid->addWidget(values[i], i - first, 2);
        }
        return box;
    };
    auto* position = make_group(QStringLiteral("Position (host units, full scale ±200)"), TX);
    auto* orientation = make_group(QStringLiteral("Orientation (degrees, full scale ±180)"), Yaw);

    start_again_button = new QPushButton(QStringLiteral("Start again"));
    start_again_button->setObjectName(QStringLiteral("start-again"));
    start_again_button->setToolTip(QStringLiteral("Delete the tracker and start a new one, as the host does"));
    start_again_button->setVisible(!target.start.started && target.start_again);
    connect(start_again_button, &QPushButton::clicked, this, &probe_window::start_again);
    recenter_button = new QPushButton(QStringLiteral("Recenter"));
    // window_session() looks the button up by this name for recenter_after, and clicks it only if
    // it was enabled when the window was built. Renaming it would silently turn that option off.
    recenter_button->setObjectName(QStringLiteral("recenter"));
    recenter_button->setEnabled(target.start.started);
    recenter_button->setToolTip(QStringLiteral("Ask the plugin to re-centre the tracker"));
    connect(recenter_button, &QPushButton::clicked, this, &probe_window::recenter);
    auto* settings_button = new QPushButton(QStringLiteral("Settings"));
    settings_button->setObjectName(QStringLiteral("settings"));
    settings_button->setToolTip(QStringLiteral("Open the plugin's own dialog"));
    connect(settings_button, &QPushButton::clicked, this, &probe_window::open_settings);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(start_again_button);
    buttons->addWidget(recenter_button);
    buttons->addWidget(settings_button);
    buttons->addStretch();

    status = new QLabel;
    status->setObjectName(QStringLiteral("status"));
    status->setWordWrap(true);
    status->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* rule = new QFrame;
    rule->setFrameShape(QFrame::HLine);
    rule->setFrameShadow(QFrame::Sunken);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(header);
    layout->addWidget(position);
    layout->addWidget(orientation);
    layout->addLayout(buttons);
    layout->addStretch();
    layout->addWidget(rule);
    layout->addWidget(status);
    // Filled in before the resize below, so that the height hint takes account of the status text.
    update_status();
    resize(std::max(sizeHint().width(), default_width), sizeHint().height());
    connect(&sampler, &pose_sampler::rate_measured, this, &probe_window::update_status);
    if (target.start.started)
        begin_streaming();
}

// Runs once per window: from the constructor when the tracker had started, otherwise from the
// first start_again() that succeeds. Each call makes another timer, so callers must keep to that.
void probe_window::begin_streaming()
{
    sampler.start();
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &probe_window::refresh);
    timer->start(1000 / refresh_hz);
}

void probe_window::start_again()
{
    if (target.start.started || !target.start_again)
        return;
    // The old tracker is deleted inside; nothing here may touch it after.
    target.start = target.start_again();
    // Replaces the pointer to the deleted tracker before anything can sample it. After another
    // failure it may be null; the button then stays visible for a further try.
    sampler.set_tracker(target.start.tracker);
    last_action.clear();
    if (target.start.started)
    {
        start_again_button->hide();
        recenter_button->setEnabled(true);
        for (int i = 0; i < pose_size; ++i)
            values[i]->setText(format_axis_value(i, 0.0));
        // A dialog opened while no tracker was running was never given one, so it gets the new
        // tracker now.
        if (settings)
        {
            plugin_call call("register_tracker");
            settings->register_tracker(target.start.tracker);
        }
        begin_streaming();
    }
    update_status();
}

probe_window::~probe_window()
{
    // Done while the members are still whole, and while the tracker, which the caller deletes
    // after the window, is still there to unregister.
    close_settings();
}

void probe_window::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The file name is the end of the path that matters; cut the middle.
    path->setText(path->fontMetrics().elidedText(QDir::toNativeSeparators(target.path), Qt::ElideMiddle, path->width()));
}

// Shows the most recent pose at each tick; poses that arrive between two ticks are not drawn.
void probe_window::refresh()
{
    const pose_values pose = sampler.latest();
    for (int i = 0; i < pose_size; ++i)
    {
        bars[i]->set_value(pose[i]);
        values[i]->setText(format_axis_value(i, pose[i]));
    }
}

void probe_window::recenter()
{
    bool accepted = false;
    {
        plugin_call call("recenter");
        // The button is enabled only after a successful start, so the tracker is not null here.
        accepted = target.start.tracker->recenter();
    }
    last_action = accepted ? QStringLiteral("recenter accepted")
                          : QStringLiteral("recenter not accepted (the plugin's recenter() returned false)");
    update_status();
}

void probe_window::open_settings()
{
    // One dialog at a time: a second click brings the open one forward.
    if (settings)
    {
        settings->raise();
        settings->activateWindow();
        return;
    }
    {
        plugin_call call("GetDialog");
        settings.reset(target.make_dialog());
    }
    if (!settings)
    {
        last_action = QStringLiteral("the plugin's GetDialog returned no dialog");
        update_status();
        return;
    }
    if (target.start.started)
    {
        plugin_call call("register_tracker");
        settings->register_tracker(target.start.tracker);
    }
    // The dialog is the host's to delete, but not from inside its own signal.
    connect(settings.get(), &QDialog::finished, this, [this] {
        // The zero timer runs from the event loop, once finished() has returned. With the window
        // as its context, it is dropped if the window goes first.
        QTimer::singleShot(0, this, &probe_window::close_settings);
    });
    settings->show();
}

void probe_window::close_settings()
{
    if (!settings)
        return;
    plugin_call call("dialog destructor");
    // Mirrors register_tracker(): a dialog has a tracker exactly when one has started, whether it
    // was opened before or after the start.
    if (target.start.started)
        settings->unregister_tracker();
    settings.reset();
}

void probe_window::update_status()
{
    QStringList parts;
    if (!target.start.started)
    {
        status->setStyleSheet(QStringLiteral("color: #b00020;"));
        status->setText(QStringLiteral("Not started: %1 %2").arg(target.start.message, target.start.advice));
        return;
    }
    // Clears the red left by an earlier failed start.
    status->setStyleSheet(QString());
    parts << QStringLiteral("Started");
    const int rate = sampler.updates_per_second();
    // A negative rate means none has been measured yet. Later the line reads, for example,
    // "Started  ·  250 updates/s  ·  recenter accepted".
    parts << (rate < 0 ? QStringLiteral("measuring updates/s") : QStringLiteral("%1 updates/s").arg(rate));
    if (!last_action.isEmpty())
        parts << last_action;
    status->setText(parts.join(QStringLiteral("  ·  ")));
}
