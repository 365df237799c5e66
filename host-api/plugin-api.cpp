/*
 * Gives the plugin interfaces their default behaviour: mostly no-ops that a plugin overrides, plus
 * the status type and the dialog's closing path, which ends in save or reload.
 */
#include "plugin-api.hpp"

#include <QCloseEvent>

module_status::module_status(const QString& error) : error_(error) {}

bool module_status::is_ok() const
{
    // Null means success; an empty but non-null string is still an error, so isEmpty would not do
    // here.
    return error_.isNull();
}

QString module_status::message() const
{
    return error_;
}

ITracker::ITracker() = default;
ITracker::~ITracker() = default;

bool ITracker::recenter()
{
    return false;
}

module_status ITracker::status_ok()
{
    return module_status(QString());
}

module_status ITracker::error(const QString& message)
{
    // An empty message must still read as a failure.
    return module_status(message.isNull() ? QStringLiteral("") : message);
}

namespace plugin_api::detail {

BaseDialog::BaseDialog() = default;
BaseDialog::~BaseDialog() = default;

bool BaseDialog::embeddable() noexcept
{
    return false;
}

void BaseDialog::set_buttons_visible(bool) {}
void BaseDialog::save() {}
void BaseDialog::reload() {}

void BaseDialog::closeEvent(QCloseEvent* event)
{
    // Emitted before the base class handles the event, which for a visible dialog rejects it and
    // so reaches done() and reload().
    Q_EMIT closing();
    QDialog::closeEvent(event);
}

void BaseDialog::done(int result)
{
    // Must be tested before QDialog::done hides the dialog; a hidden one neither saves nor
    // reloads.
    if (isVisible())
    {
        if (result == QDialog::Accepted)
            save();
        else
            reload();
    }
    QDialog::done(result);
}

} // namespace plugin_api::detail

ITrackerDialog::ITrackerDialog() = default;
ITrackerDialog::~ITrackerDialog() = default;

void ITrackerDialog::register_tracker(ITracker*) {}
void ITrackerDialog::unregister_tracker() {}

Metadata_::~Metadata_() = default;

TR::TR() = default;
TR::~TR() = default;

Metadata::Metadata() = default;
Metadata::~Metadata() = default;
