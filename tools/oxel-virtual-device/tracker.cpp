// virtual_tracker: poses streamed at a rate through a virtual_device, the
// centring command answered, faults injected.

#include "virtual-device.h"

#include <algorithm>
#include <limits>

namespace oxel_virtual {

using namespace std::chrono;
using oxel_report::raw_pose;

virtual_tracker::virtual_tracker(identity id, stream_options options)
    : ident(std::move(id)), opts(std::move(options)), device(ident)
{
    device.on_open_changed = [this](bool now_open) { say(now_open ? "opened" : "closed"); };
    device.on_output = [this](const bytes& report) { handle_output(report); };
}

void virtual_tracker::say(const std::string& line)
{
    if (opts.log)
        opts.log(line);
}

static qint32 saturate(std::int64_t v)
{
    return static_cast<qint32>(std::clamp<std::int64_t>(v, std::numeric_limits<qint32>::min(),
                                                        std::numeric_limits<qint32>::max()));
}

raw_pose orientation_offsets::apply(raw_pose p)
{
    std::lock_guard<std::mutex> l(mutex);
    p.yaw = saturate(std::int64_t(p.yaw) - yaw);
    p.pitch = saturate(std::int64_t(p.pitch) - pitch);
    p.roll = saturate(std::int64_t(p.roll) - roll);
    last = p;
    return p;
}

void orientation_offsets::recentre()
{
    // Where the head is now becomes straight ahead: what is sent from now
    // on is less the pose last sent, on top of what earlier centring took.
    std::lock_guard<std::mutex> l(mutex);
    yaw += last.yaw;
    pitch += last.pitch;
    roll += last.roll;
}

report_schedule::report_schedule(double rate_hz)
    : period(std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / rate_hz)))
{
}

void virtual_tracker::handle_output(const bytes& report)
{
    say("output " + hex(report));
    if (!is_recenter_command(report))
        return;
    offsets.recentre();
    say("recentred");
}

static bool sleep_until_or_stop(steady_clock::time_point when, const std::atomic<bool>& stop)
{
    // In slices, so that a stop request is seen within a few tens of ms.
    while (!stop.load())
    {
        const auto now = steady_clock::now();
        if (now >= when)
            return true;
        std::this_thread::sleep_for(std::min<steady_clock::duration>(when - now, milliseconds(20)));
    }
    return false;
}

virtual_tracker::outcome virtual_tracker::stream(const std::atomic<bool>& stop)
{
    report_schedule schedule(opts.rate_hz);
    std::uint64_t sent_here = 0;
    bool streaming = false;
    steady_clock::time_point started;

    while (!stop.load())
    {
        if (!device.plugged())
        {
            say("error: the device was taken off the bus from outside; stopping");
            return outcome::failed;
        }
        if (!device.is_open())
        {
            // Nothing streams until a reader has the node open.
            if (!device.wait_open(milliseconds(20)))
                continue;
            schedule.start(steady_clock::now());
        }
        if (!streaming)
        {
            streaming = true;
            started = steady_clock::now();
            schedule.start(started);
        }
        if (!sleep_until_or_stop(schedule.next(), stop))
            break;
        schedule.advance();

        const double t = duration<double>(steady_clock::now() - started).count();
        raw_pose p = offsets.apply(motion_pose(opts.kind, total_sent, t, opts.values));
        p.seq = ++seq;
        p.status = opts.status;
        const bytes report = pose_report(p);
        const send_result sent = device.try_send(report.data(), report.size());
        if (sent == send_result::gone)
        {
            // The transport has said by now whether the device left the bus,
            // so that the same cause always gets the same words.
            say(device.plugged() ? "error: the kernel refused an input report; stopping"
                                 : "error: the device was taken off the bus from outside; stopping");
            return outcome::failed;
        }
        if (sent == send_result::busy)
        {
            // The host stopped taking reports without closing the node (or
            // the close is not seen yet): this one is lost, as on hardware,
            // and the reports after it go at the rate from now on.
            --seq;
            schedule.stalled(steady_clock::now());
            continue;
        }
        timespec written{};
        clock_gettime(CLOCK_MONOTONIC, &written);
        if (opts.on_written)
            opts.on_written(p.seq, written);
        ++total_sent;
        ++sent_here;

        if (opts.stray_every > 0 && sent_here % std::uint64_t(opts.stray_every) == 0)
            device.send(stray_report(stray_turn++));

        const bool by_count = opts.unplug_after_reports > 0 && sent_here >= opts.unplug_after_reports;
        const bool by_time = opts.unplug_after_ms > 0 && steady_clock::now() - started >= milliseconds(opts.unplug_after_ms);
        if (by_count || by_time)
            return outcome::unplugged;
    }
    return outcome::stopped;
}

int virtual_tracker::run(const std::atomic<bool>& stop)
{
    const std::string error = device.create();
    if (!error.empty())
    {
        say("error: " + error);
        return 1;
    }
    for (;;)
    {
        say("created name=" + ident.name + " uniq=" + ident.tag);
        const std::string node = device.wait_node(seconds(5));
        const char* no_node = ident.kind == transport::usb
                                  ? "no hidraw node appeared (are the usbhid and hid-generic drivers loaded?)"
                                  : "no hidraw node appeared (is the hid-generic driver loaded?)";
        say(node.empty() ? no_node : "node " + node);

        const outcome o = stream(stop);
        if (o == outcome::failed)
        {
            device.destroy();
            return 1;
        }
        if (o == outcome::stopped)
        {
            device.destroy();
            say("stopped after " + std::to_string(total_sent) + " reports");
            return 0;
        }
        if (std::string e = device.unplug(); !e.empty())
        {
            say("error: cannot unplug: " + e);
            return 1;
        }
        say("unplugged after " + std::to_string(total_sent) + " reports");
        if (opts.replug_after_ms < 0)
        {
            device.destroy();
            return 0;
        }
        if (!sleep_until_or_stop(steady_clock::now() + milliseconds(opts.replug_after_ms), stop))
        {
            device.destroy();
            say("stopped after " + std::to_string(total_sent) + " reports");
            return 0;
        }
        if (std::string e = device.replug(); !e.empty())
        {
            say("error: cannot plug back in: " + e);
            return 1;
        }
    }
}

} // namespace oxel_virtual
