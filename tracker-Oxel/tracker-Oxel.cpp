#include "tracker-Oxel.h"

#include <QDebug>
#include <QMutexLocker>
#include <QString>

#include <algorithm>

using namespace oxel_report;

void dump_oxel_hid_candidates(unsigned short vendor_id, unsigned short product_id)
{
    hid_device_info* list = hid_enumerate(vendor_id, product_id);
    int index = 0;
    for (const hid_device_info* e = list; e; e = e->next, ++index)
    {
        // One pass over all five: a path may itself contain "%2".
        const QString line = QStringLiteral("  [%1] path=%2  iface=%3  usage_page=0x%4  usage=0x%5")
                                 .arg(QString::number(index),
                                      e->path ? QString::fromUtf8(e->path) : QStringLiteral("<null>"),
                                      QString::number(e->interface_number),
                                      QString::number(e->usage_page, 16),
                                      QString::number(e->usage, 16));
        qDebug().noquote() << line;
    }
    hid_free_enumeration(list);
}

static void dump_report(int res, const unsigned char* buf)
{
    const raw_pose r = read_raw_pose(buf);
    qDebug().noquote() << "[Oxel HID]"
                       << "res=" << res
                       << "sizeof=" << pose_report_size
                       << "report_id=" << int(buf[offset_report_id])
                       << "yaw=" << r.yaw << "pitch=" << r.pitch << "roll=" << r.roll
                       << "x=" << r.x << "y=" << r.y << "z=" << r.z
                       << "seq=" << r.seq << "status=" << r.status;
}

tracker_oxel::tracker_oxel() = default;

tracker_oxel::~tracker_oxel()
{
    run_flag.store(false);
    wait();
    if (device)
    {
        hid_close(device);
        device = nullptr;
    }
    // hidapi's state is process-wide; the host keeps one tracker at a time.
    hid_exit();
}

module_status tracker_oxel::start_tracker()
{
    if (hid_init() != 0)
        return ITracker::error(QStringLiteral("Failed to initialize HIDAPI."));

    dump_oxel_hid_candidates(OXEL_VENDOR_ID, OXEL_PRODUCT_ID);

    hid_device_info* list = hid_enumerate(OXEL_VENDOR_ID, OXEL_PRODUCT_ID);
    if (!list)
        return ITracker::error(QStringLiteral("Oxel HID device not found."));

    if (list->path)
        device = hid_open_path(list->path);
    else
        device = hid_open(OXEL_VENDOR_ID, OXEL_PRODUCT_ID, nullptr);
    hid_free_enumeration(list);

    if (!device)
        return ITracker::error(QStringLiteral("Oxel HID interface could not be opened."));

    hid_set_nonblocking(device, 0);
    run_flag.store(true);
    start(QThread::HighPriority);
    return ITracker::status_ok();
}

void tracker_oxel::run()
{
    unsigned char buf[pose_report_size] = {};
    int nonempty_reads = 0;

    while (run_flag.load())
    {
        const int res = read_held(buf, sizeof(buf));

        if (res < 0)
        {
            // An unplugged device fails every read at once; without a pause
            // this loop would take a whole core inside the user's host.
            QThread::msleep(read_timeout_ms);
            continue;
        }
        if (res == 0)
            continue;

        if (++nonempty_reads >= dump_every_reads)
        {
            dump_report(res, buf);
            nonempty_reads = 0;
        }

        if (!is_pose_report(buf, res))
            continue;

        double next[pose_size];
        decode_pose(read_raw_pose(buf), next);

        QMutexLocker lock(&mutex);
        std::copy(std::begin(next), std::end(next), std::begin(pose));
    }
}

int tracker_oxel::read_held(unsigned char* buf, int length)
{
    if (waiting_writes.load() > 0)
    {
        std::unique_lock<std::mutex> turn(turn_mutex);
        writes_done.wait(turn, [this] { return waiting_writes.load() == 0; });
    }
    QMutexLocker io(&io_mutex);
    return hid_read_timeout(device, buf, size_t(length), read_timeout_ms);
}

int tracker_oxel::write_held(const unsigned char* data, int length)
{
    ++waiting_writes;
    int res;
    {
        QMutexLocker io(&io_mutex);
        res = hid_write(device, data, size_t(length));
    }
    // Under turn_mutex, so a reader between its test and its wait cannot miss
    // the wake-up.
    std::lock_guard<std::mutex> turn(turn_mutex);
    if (--waiting_writes == 0)
        writes_done.notify_all();
    return res;
}

void tracker_oxel::read_pose(double* data)
{
    QMutexLocker lock(&mutex);
    std::copy(std::begin(pose), std::end(pose), data);
}

bool tracker_oxel::recenter()
{
    if (!device)
        return false;

    if (write_held(recenter_report.data(), int(recenter_report.size())) > 0)
        return true;

    // The held interface refused: try every matching interface in turn. These
    // are handles of our own, so they need no lock against the reader.
    hid_device_info* list = hid_enumerate(OXEL_VENDOR_ID, OXEL_PRODUCT_ID);
    if (!list)
        return false;

    bool accepted = false;
    for (const hid_device_info* e = list; e && !accepted; e = e->next)
    {
        if (!e->path)
            continue;
        hid_device* handle = hid_open_path(e->path);
        if (!handle)
            continue;
        accepted = hid_write(handle, recenter_report.data(), recenter_report.size()) > 0;
        hid_close(handle);
    }
    hid_free_enumeration(list);
    return accepted;
}

extern "C" OXEL_PLUGIN_EXPORT ITracker* GetConstructor()
{
    return new tracker_oxel;
}
