/*
 * Builds a fixed notice with a button that closes it; no setting is read or stored.
 */
#include "tracker-Oxel.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

tracker_oxel_dialog::tracker_oxel_dialog()
{
    setWindowTitle(QStringLiteral("Oxel Headtracker"));
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(QStringLiteral("Oxel uses USB HID for tracking.\nNo COM port configuration is required."), this);
    layout->addWidget(label);
    auto* button = new QPushButton(QStringLiteral("Close"), this);
    layout->addWidget(button);
    connect(button, &QPushButton::clicked, this, &QWidget::close);
}

extern "C" OXEL_PLUGIN_EXPORT ITrackerDialog* GetDialog()
{
    // Each call makes a new dialog with no parent to delete it.
    return new tracker_oxel_dialog;
}
