#include "tracker-Oxel.h"

#include <QDebug>
#include <QMutexLocker>
#include <QString>

#include <algorithm>

using namespace oxel_report;

namespace {

// hidapi before 0.15 keeps one process-wide error text that hid_init,
// hid_exit, hid_enumerate and the opening calls free and replace without a
// lock of their own, so two host threads inside them at once could free it
// twice. Every call of the plugin that is not a read or write on an open
// handle goes through this one lock.
std::mutex hidapi_global_lock;

template <typename Call>
auto hidapi_global(Call call)
{
    std::lock_guard<std::mutex> lock(hidapi_global_lock);
    return call();
}

void dump_report(int res, const unsigned char* buf)
{
    const raw_pose r = read_raw_pose(buf);
    // One pass over one format: a third of the cost of streaming each item
    // into the debug stream, and QString::asprintf is no cheaper than that.
    const QString line =
        QStringLiteral("[Oxel HID] res= %1 sizeof= %2 report_id= %3 yaw= %4 pitch= %5 roll= %6 x= %7 y= %8 z= %9"
                       " seq= %10 status= %11")
            .arg(QString::number(res), QString::number(pose_report_size), QString::number(buf[offset_report_id]),
                 QString::number(r.yaw), QString::number(r.pitch), QString::number(r.roll), QString::number(r.x),
                 QString::number(r.y), QString::number(r.z), QString::number(r.seq), QString::number(r.status));
    qDebug().noquote() << line;
}

} // namespace

void dump_oxel_hid_candidates(unsigned short vendor_id, unsigned short product_id)
{
    hid_device_info* list = hidapi_global([&] { return hid_enumerate(vendor_id, product_id); });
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
    hidapi_global([&] { hid_free_enumeration(list); });
}

tracker_oxel::tracker_oxel() = default;

tracker_oxel::~tracker_oxel()
{
    run_flag.store(false);
    wait();
    std::lock_guard<std::mutex> io(io_lock);
    if (device)
    {
        hidapi_global([this] { hid_close(device); });
        device = nullptr;
    }
    // hidapi's state is process-wide; the host keeps one tracker at a time.
    hidapi_global([] { return hid_exit(); });
}

module_status tracker_oxel::start_tracker()
{
    {
        // Held until device is ready, so that a second start, or a recenter
        // from another host thread, waits and then finds it.
        std::lock_guard<std::mutex> io(io_lock);
        if (device)
            return ITracker::error(QStringLiteral("Oxel tracker is already started."));

        if (hidapi_global([] { return hid_init(); }) != 0)
            return ITracker::error(QStringLiteral("Failed to initialize HIDAPI."));

        dump_oxel_hid_candidates(OXEL_VENDOR_ID, OXEL_PRODUCT_ID);

        hid_device_info* list = hidapi_global([] { return hid_enumerate(OXEL_VENDOR_ID, OXEL_PRODUCT_ID); });
        if (!list)
            return ITracker::error(QStringLiteral("Oxel HID device not found."));

        hid_device* opened = hidapi_global([list] {
            return list->path ? hid_open_path(list->path) : hid_open(OXEL_VENDOR_ID, OXEL_PRODUCT_ID, nullptr);
        });
        const std::wstring serial = list->serial_number ? list->serial_number : L"";
        hidapi_global([list] { hid_free_enumeration(list); });

        if (!opened)
            return ITracker::error(QStringLiteral("Oxel HID interface could not be opened."));

        hid_set_nonblocking(opened, 0);
        device = opened;
        held_serial = serial;
    }
    // Not under io_lock: the reader takes it for every read.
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
        const int res = read_in_turn(buf, sizeof(buf));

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

    std::lock_guard<std::mutex> io(io_lock);
    reader_wants_io = false;
    io_turn.notify_all();
}

int tracker_oxel::read_in_turn(unsigned char* buf, int length)
{
    std::unique_lock<std::mutex> io(io_lock);
    reader_wants_io = true;
    io_turn.wait(io, [this] { return !io_busy && (queued_writes == 0 || last_io_was_write); });
    io_busy = true;
    io.unlock();

    const int res = hid_read_timeout(device, buf, size_t(length), read_timeout_ms);

    io.lock();
    io_busy = false;
    last_io_was_write = false;
    // Back for the next read at once, unless this one failed and the reader
    // pauses: writes need not wait for it meanwhile.
    reader_wants_io = res >= 0;
    io_turn.notify_all();
    return res;
}

void tracker_oxel::read_pose(double* data)
{
    QMutexLocker lock(&mutex);
    std::copy(std::begin(pose), std::end(pose), data);
}

int tracker_oxel::write_in_turn(const unsigned char* data, size_t length)
{
    std::unique_lock<std::mutex> io(io_lock);
    ++queued_writes;
    io_turn.wait(io, [this] { return !io_busy && !(reader_wants_io && last_io_was_write); });
    --queued_writes;
    io_busy = true;
    io.unlock();

    const int res = hid_write(device, data, length);

    io.lock();
    io_busy = false;
    last_io_was_write = true;
    io_turn.notify_all();
    return res;
}

bool tracker_oxel::recenter()
{
    std::wstring serial;
    {
        std::lock_guard<std::mutex> io(io_lock);
        if (!device)
            return false;
        serial = held_serial;
    }
    if (write_in_turn(recenter_report.data(), recenter_report.size()) > 0)
        return true;

    // The held interface refused: try the matching interfaces in turn, on
    // handles of our own that need no turn beside the reader. With a serial
    // number only those of the held device: with two trackers attached and
    // the held one unplugged, the other must not be re-zeroed in its place.
    // Without one, devices cannot be told apart and every interface is tried.
    hid_device_info* list = hidapi_global([] { return hid_enumerate(OXEL_VENDOR_ID, OXEL_PRODUCT_ID); });
    if (!list)
        return false;

    bool accepted = false;
    for (const hid_device_info* e = list; e && !accepted; e = e->next)
    {
        if (!e->path)
            continue;
        if (!serial.empty() && (!e->serial_number || serial != e->serial_number))
            continue;
        hid_device* handle = hidapi_global([e] { return hid_open_path(e->path); });
        if (!handle)
            continue;
        accepted = hid_write(handle, recenter_report.data(), recenter_report.size()) > 0;
        hidapi_global([handle] { hid_close(handle); });
    }
    hidapi_global([list] { hid_free_enumeration(list); });
    return accepted;
}

extern "C" OXEL_PLUGIN_EXPORT ITracker* GetConstructor()
{
    return new tracker_oxel;
}
