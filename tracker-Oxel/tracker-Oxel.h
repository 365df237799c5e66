#pragma once

#include "plugin-api.hpp"
#include "oxel-report.h"

#include <QMutex>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <hidapi.h>

#define OXEL_PLUGIN_EXPORT Q_DECL_EXPORT

// Writes one debug line for every HID interface with these identifiers.
void dump_oxel_hid_candidates(unsigned short vendor_id, unsigned short product_id);

class tracker_oxel : public QThread, public ITracker
{
    Q_OBJECT

public:
    tracker_oxel();
    ~tracker_oxel() override;

    module_status start_tracker() override;
    void read_pose(double* data) override;
    bool recenter() override;

    static constexpr int read_timeout_ms = 5;
    static constexpr int dump_every_reads = 100;

protected:
    void run() override;

private:
    QMutex mutex; // guards pose, and nothing else
    // Set before the reader starts and cleared only after it has ended.
    hid_device* device = nullptr;
    std::atomic<bool> run_flag{false};
    double pose[oxel_report::pose_size] = {};

    // hidapi before 0.15 frees and replaces a handle's error text inside
    // every call without a lock, so a read and a write on the held handle
    // must never overlap: io_mutex is held for the duration of each call.
    // A plain mutex would let the reader take it straight back after every
    // read and starve recenter, so the reader also waits while writes are
    // queued, sleeping on writes_done: a write gets the handle once the read
    // in progress ends. The count is atomic so that the reader tests it on
    // every read without a lock; turn_mutex only pairs with writes_done
    // (standard types here: a QWaitCondition's wait unlocks inside Qt, out
    // of ThreadSanitizer's sight).
    QMutex io_mutex;
    std::mutex turn_mutex;
    std::condition_variable writes_done;
    std::atomic<int> waiting_writes{0};

    int read_held(unsigned char* buf, int length);
    int write_held(const unsigned char* data, int length);
};

class tracker_oxel_dialog : public ITrackerDialog
{
    Q_OBJECT

public:
    tracker_oxel_dialog();
};

class metadata_oxel : public Metadata
{
public:
    QString display_name() override;
    QIcon icon() override;
};
