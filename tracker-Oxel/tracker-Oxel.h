#pragma once

#include "plugin-api.hpp"
#include "oxel-report.h"

#include <QMutex>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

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
    // Written under io_lock: by start_tracker before the reader starts, and
    // by the destructor after it has ended.
    hid_device* device = nullptr;
    // The serial number of the entry device was opened from, empty when it
    // has none; written with device.
    std::wstring held_serial;
    std::atomic<bool> run_flag{false};
    double pose[pose_size] = {};

    // Reads and writes take turns on the held handle. hidapi keeps one error
    // text per handle that each read and write frees and replaces without a
    // lock, so a read and a write never overlap on it. While both want it, a
    // write waits at most for the read under way, and between two writes the
    // reader gets its read. The reader counts as wanting the handle from the
    // end of one read to the start of the next, except while it pauses after
    // a failed read and once it has stopped. io_lock also keeps recenter
    // from seeing device while start_tracker is still opening it. Standard
    // types, notified under the lock: ThreadSanitizer cannot see into
    // QThread::wait, so the reader's last pass through io_lock and the
    // destructor's are what show it that the whole thread came first.
    std::mutex io_lock;
    std::condition_variable io_turn;
    bool io_busy = false;
    bool last_io_was_write = false;
    bool reader_wants_io = false;
    int queued_writes = 0;

    int read_in_turn(unsigned char* buf, int length);
    int write_in_turn(const unsigned char* data, size_t length);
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
