#pragma once

// The host's plugin interface, as a tracker plugin compiles against it.
// Virtual slot order is part of the ABI: do not reorder declarations.

#include "export.hpp"
#include "pose-array.hpp"

#include <QDialog>
#include <QIcon>
#include <QObject>
#include <QString>

class QCloseEvent;

struct ITracker;

// Outcome of ITracker::start_tracker. Only ITracker's two factories make one.
struct PELMORA_API module_status final
{
    bool is_ok() const;
    QString message() const;

private:
    friend struct ITracker;
    explicit module_status(const QString& error);
    QString error_;
};

struct PELMORA_API ITracker
{
    ITracker();
    ITracker(const ITracker&) = delete;
    ITracker& operator=(const ITracker&) = delete;

    virtual ~ITracker();
    virtual module_status start_tracker() = 0;
    // Fills the host's pose array: pose_size doubles in pose_index order
    // (x, y, z, yaw, pitch, roll; pose-array.hpp).
    virtual void read_pose(double* data) = 0;
    virtual bool recenter();

    static module_status status_ok();
    static module_status error(const QString& message);
};

namespace plugin_api::detail {

class PELMORA_API BaseDialog : public QDialog
{
    Q_OBJECT

public:
    BaseDialog();
    ~BaseDialog() override;

    virtual bool embeddable() noexcept;
    virtual void set_buttons_visible(bool value);
    virtual void save();
    virtual void reload();

    void closeEvent(QCloseEvent* event) override;

Q_SIGNALS:
    // Emitted from closeEvent: the window is closing, by the user or close().
    void closing();

private:
    // Every way a dialog ends (accept, reject, close, Escape) passes here, so
    // this is where a settings dialog keeps or throws away its edits.
    void done(int result) override;
};

} // namespace plugin_api::detail

struct PELMORA_API ITrackerDialog : public plugin_api::detail::BaseDialog
{
    ITrackerDialog();
    ~ITrackerDialog() override;

    virtual void register_tracker(ITracker* tracker);
    virtual void unregister_tracker();
};

struct PELMORA_API Metadata_
{
    virtual QString display_name() = 0;
    virtual QIcon icon() = 0;
    virtual ~Metadata_();
};

struct PELMORA_API TR : QObject
{
    Q_OBJECT

public:
    TR();
    ~TR() override;
};

class PELMORA_API Metadata : public TR, public Metadata_
{
    Q_OBJECT

public:
    Metadata();
    ~Metadata() override;
};

// The names a host resolves in a tracker plugin, and their signatures.
extern "C" {
using tracker_constructor_fn = ITracker* (*)();
using tracker_dialog_fn = ITrackerDialog* (*)();
using tracker_metadata_fn = Metadata_* (*)();
}
