#include "virtual-device.h"
#include "transport.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <tuple>

namespace oxel_virtual {

using namespace std::chrono;
using oxel_report::raw_pose;

namespace {

// What every interface of the tracker declares: the vendor collection's
// opening and the pose's input report, up to (not including) End Collection.
bytes pose_input_items()
{
    using oxel_report::pose_report_id;
    using oxel_report::pose_report_size;
    static_assert(pose_report_size - 1 <= 0xff, "report counts are one byte");
    return {
        0x06, 0x00, 0xff, // Usage Page (vendor defined 0xFF00): hidapi lists usage_page 0xff00
        0x09, 0x01,       // Usage (1): hidapi lists usage 0x1
        0xa1, 0x01,       // Collection (Application)
        0x15, 0x00,       //   Logical Minimum (0)
        0x26, 0xff, 0x00, //   Logical Maximum (255)
        0x75, 0x08,       //   Report Size (8 bits)
        0x85, pose_report_id, //   Report ID (1): the pose
        0x09, 0x02,       //   Usage (2)
        0x95, static_cast<unsigned char>(pose_report_size - 1), //   Report Count (32 bytes after the ID)
        0x81, 0x02,       //   Input (Data, Variable, Absolute)
    };
}

// The fault injector's input reports, declared only when asked for.
bytes stray_input_items()
{
    using oxel_report::pose_report_size;
    return {
        0x85, stray_full_report_id, //   Report ID (3): fault injection, as long as a pose
        0x09, 0x04,                 //   Usage (4)
        0x95, static_cast<unsigned char>(pose_report_size - 1), //   Report Count (32 bytes)
        0x81, 0x02,                 //   Input (Data, Variable, Absolute)
        0x85, stray_short_report_id, //   Report ID (4): fault injection, shorter
        0x09, 0x05,                 //   Usage (5)
        0x95, static_cast<unsigned char>(stray_short_report_size - 1), //   Report Count (8 bytes)
        0x81, 0x02,                 //   Input (Data, Variable, Absolute)
    };
}

} // namespace

bytes report_descriptor(bool declare_stray_report)
{
    using oxel_report::recenter_report;
    using oxel_report::recenter_report_id;
    static_assert(recenter_report.size() - 1 <= 0xff, "report counts are one byte");

    bytes d = pose_input_items();
    const bytes output = {
        0x85, recenter_report_id, //   Report ID (2): commands to the device
        0x09, 0x03,       //   Usage (3)
        0x95, static_cast<unsigned char>(recenter_report.size() - 1), //   Report Count (1 byte after the ID)
        0x91, 0x02,       //   Output (Data, Variable, Absolute)
    };
    d.insert(d.end(), output.begin(), output.end());
    if (declare_stray_report)
    {
        const bytes stray = stray_input_items();
        d.insert(d.end(), stray.begin(), stray.end());
    }
    d.push_back(0xc0); // End Collection
    return d;
}

bytes input_only_report_descriptor(bool declare_stray_report)
{
    bytes d = pose_input_items();
    if (declare_stray_report)
    {
        const bytes stray = stray_input_items();
        d.insert(d.end(), stray.begin(), stray.end());
    }
    d.push_back(0xc0); // End Collection
    return d;
}

bytes stray_report(unsigned n)
{
    bytes stray;
    if (n % 2 == 0)
    {
        // Laid out as a pose, so a tracker that skips the ID test would jump
        // to these values.
        raw_pose junk;
        junk.yaw = junk.pitch = junk.roll = junk.x = junk.y = junk.z = 0x11111111;
        const auto full = oxel_report::encode_pose_report(junk);
        stray.assign(full.begin(), full.end());
        stray[0] = stray_full_report_id;
    }
    else
    {
        stray.assign(stray_short_report_size, 0x5a);
        stray[0] = stray_short_report_id;
    }
    return stray;
}

std::string hex(const bytes& data)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < data.size(); ++i)
    {
        if (i)
            out += ' ';
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xf];
    }
    return out;
}

bytes pose_report(const raw_pose& pose)
{
    const auto report = oxel_report::encode_pose_report(pose);
    return bytes(report.begin(), report.end());
}

bool is_recenter_command(const bytes& report)
{
    return report == bytes(oxel_report::recenter_report.begin(), oxel_report::recenter_report.end());
}

// ---------------------------------------------------------------- device

bool parse_transport(const std::string& name, transport& out)
{
    if (name == "uhid")
        out = transport::uhid;
    else if (name == "usb")
        out = transport::usb;
    else
        return false;
    return true;
}

const char* transport_name(transport kind)
{
    return kind == transport::usb ? "usb" : "uhid";
}

std::string transport_unavailable(transport kind, const std::string& controller)
{
    return kind == transport::usb ? usb_unavailable(controller) : uhid_unavailable();
}

virtual_device::virtual_device(identity id) : ident(std::move(id)) {}

virtual_device::~virtual_device()
{
    destroy();
}

static bool has_control_character(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), [](char ch) {
        const auto u = static_cast<unsigned char>(ch);
        return u < 0x20 || u == 0x7f;
    });
}

std::string identity_error(const identity& id)
{
    // Room for the terminating zero the kernel expects (uhid's name, uniq
    // and phys fields); a USB string descriptor holds more.
    constexpr std::size_t name_room = 128;
    constexpr std::size_t tag_room = 64;
    if (id.name.size() >= name_room)
        return "the device name is longer than " + std::to_string(name_room - 1) + " bytes";
    if (id.tag.empty() || id.tag.size() >= tag_room)
        return "the tag must be 1 to " + std::to_string(tag_room - 1) + " bytes long";
    if (has_control_character(id.name))
        return "the device name holds a control character";
    if (has_control_character(id.tag))
        return "the tag holds a control character";
    if (id.kind != transport::usb && (id.composite || id.no_out_endpoint || !id.controller.empty()))
        return "a composite tracker, no OUT endpoint and a controller are for the usb transport only";
    return {};
}

std::string virtual_device::create()
{
    if (backend)
        return "the virtual device exists already";
    if (std::string error = identity_error(ident); !error.empty())
        return error;
    {
        std::lock_guard<std::mutex> l(mutex);
        open = false;
        received.clear();
    }
    backend = ident.kind == transport::usb ? make_usb_transport() : make_uhid_transport();
    transport_events events;
    events.open_changed = [this](bool now_open) { set_open(now_open); };
    events.output = [this](const bytes& report) { add_output(report); };
    events.lost = [this] {
        attached = false;
        std::lock_guard<std::mutex> l(mutex);
        changed.notify_all();
    };
    if (std::string error = backend->create(ident, report_descriptor(ident.declare_stray_report), events); !error.empty())
    {
        backend.reset();
        return error;
    }
    attached = true;
    return {};
}

void virtual_device::destroy()
{
    if (!backend)
        return;
    backend->destroy();
    backend.reset();
    attached = false;
    set_open(false);
}

std::string virtual_device::unplug()
{
    if (!backend)
        return "the virtual device does not exist";
    if (!attached)
        return {};
    std::string error = backend->unplug();
    attached = false;
    set_open(false);
    return error;
}

std::string virtual_device::replug()
{
    if (!backend)
        return "the virtual device does not exist";
    if (attached)
        return {};
    std::string error = backend->replug();
    attached = error.empty();
    return error;
}

bool virtual_device::plugged() const
{
    return attached;
}

void virtual_device::set_open(bool now_open)
{
    {
        std::lock_guard<std::mutex> l(mutex);
        if (open == now_open)
            return;
        open = now_open;
        changed.notify_all();
    }
    if (on_open_changed)
        on_open_changed(now_open);
}

void virtual_device::add_output(const bytes& report)
{
    {
        std::lock_guard<std::mutex> l(mutex);
        received.push_back(report);
        changed.notify_all();
    }
    if (on_output)
        on_output(report);
}

send_result virtual_device::try_send(const unsigned char* data, std::size_t size)
{
    if (!backend || !attached)
        return send_result::gone;
    return backend->send(data, size);
}

bool virtual_device::send(const unsigned char* data, std::size_t size)
{
    return try_send(data, size) == send_result::sent;
}

bool virtual_device::send_pose(const raw_pose& pose)
{
    return send(pose_report(pose));
}

bool virtual_device::is_open() const
{
    std::lock_guard<std::mutex> l(mutex);
    return open;
}

bool virtual_device::wait_open(milliseconds timeout) const
{
    std::unique_lock<std::mutex> l(mutex);
    return changed.wait_for(l, timeout, [this] { return open; });
}

bool virtual_device::wait_closed(milliseconds timeout) const
{
    std::unique_lock<std::mutex> l(mutex);
    return changed.wait_for(l, timeout, [this] { return !open; });
}

std::vector<bytes> virtual_device::outputs() const
{
    std::lock_guard<std::mutex> l(mutex);
    return received;
}

bool virtual_device::wait_outputs(std::size_t count, milliseconds timeout) const
{
    std::unique_lock<std::mutex> l(mutex);
    return changed.wait_for(l, timeout, [&] { return received.size() >= count; });
}

// The interface a hidraw node's HID device sits on: 0 for uhid's, which
// has none, else N of the USB path's "/inputN".
static int interface_of(const std::string& phys)
{
    const auto at = phys.rfind("/input");
    if (at == std::string::npos)
        return 0;
    return std::atoi(phys.c_str() + at + 6);
}

std::vector<hidraw_node> hidraw_nodes_of(const std::string& tag)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string wanted = "HID_UNIQ=" + tag;
    std::vector<hidraw_node> found;
    for (const auto& entry : fs::directory_iterator("/sys/class/hidraw", ec))
    {
        std::ifstream uevent(entry.path() / "device" / "uevent");
        std::string line, phys;
        bool ours = false;
        while (std::getline(uevent, line))
        {
            ours = ours || line == wanted;
            if (line.rfind("HID_PHYS=", 0) == 0)
                phys = line.substr(9);
        }
        const std::string node = "/dev/" + entry.path().filename().string();
        if (!ours || !fs::exists(node, ec))
            continue;
        const fs::path where = fs::canonical(entry.path(), ec);
        found.push_back({interface_of(phys), node, ec ? std::string() : where.string()});
    }
    std::sort(found.begin(), found.end(), [](const hidraw_node& a, const hidraw_node& b) {
        return std::tie(a.interface, a.node) < std::tie(b.interface, b.node);
    });
    return found;
}

std::vector<std::string> virtual_device::wait_nodes(milliseconds timeout) const
{
    // The kernel binds the HID driver and makes the node asynchronously
    // after the device appears, and without udev there is no event to wait on.
    const std::size_t wanted = ident.composite ? 2 : 1;
    const auto deadline = steady_clock::now() + timeout;
    for (;;)
    {
        std::vector<std::string> found;
        if (backend)
            found = backend->nodes();
        if (found.size() >= wanted)
            return found;
        if (steady_clock::now() >= deadline)
            return {};
        std::this_thread::sleep_for(milliseconds(5));
    }
}

std::string virtual_device::wait_node(milliseconds timeout) const
{
    const auto nodes = wait_nodes(timeout);
    return nodes.empty() ? std::string() : nodes.front();
}

// ---------------------------------------------------------------- motions

bool parse_motion(const std::string& name, motion& out)
{
    static const std::pair<const char*, motion> names[] = {
        {"still", motion::still}, {"head", motion::head}, {"sweep", motion::sweep}, {"file", motion::file}};
    for (const auto& n : names)
        if (name == n.first)
        {
            out = n.second;
            return true;
        }
    return false;
}

static qint32 to_raw(double value, double full_scale)
{
    const double raw = std::round(value / full_scale * oxel_report::raw_full_scale);
    return static_cast<qint32>(std::clamp(raw, -2147483648.0, 2147483647.0));
}

static raw_pose head_pose(double t)
{
    // Incommensurate frequencies so the movement never visibly repeats.
    constexpr double two_pi = 6.283185307179586;
    const auto wave = [t](double amplitude, double hz, double phase) {
        return amplitude * std::sin(two_pi * hz * t + phase);
    };
    raw_pose p;
    p.yaw = to_raw(wave(35.0, 0.11, 0.0) + wave(10.0, 0.37, 0.5), oxel_report::angle_scale);
    p.pitch = to_raw(wave(15.0, 0.17, 1.0), oxel_report::angle_scale);
    p.roll = to_raw(wave(8.0, 0.23, 2.0), oxel_report::angle_scale);
    p.x = to_raw(wave(20.0, 0.09, 0.3), oxel_report::position_scale);
    p.y = to_raw(wave(10.0, 0.13, 1.3), oxel_report::position_scale);
    p.z = to_raw(wave(15.0, 0.07, 2.3), oxel_report::position_scale);
    return p;
}

static raw_pose sweep_pose(std::uint64_t n)
{
    // Each axis in turn ramps 0 -> max -> 0 -> min -> 0, hitting both
    // extremes exactly, while the others rest at 0.
    constexpr std::int64_t ramp = 50;
    constexpr std::int64_t per_axis = 4 * ramp;
    const std::int64_t k = static_cast<std::int64_t>(n % (6 * per_axis));
    const int axis = static_cast<int>(k / per_axis);
    const std::int64_t step = k % per_axis;
    const std::int64_t phase = step / ramp, j = step % ramp;
    constexpr std::int64_t max = std::numeric_limits<qint32>::max();
    constexpr std::int64_t min = std::numeric_limits<qint32>::min();
    std::int64_t v = 0;
    switch (phase)
    {
    case 0: v = max * j / ramp; break;
    case 1: v = max * (ramp - j) / ramp; break;
    case 2: v = min * j / ramp; break;
    default: v = min * (ramp - j) / ramp; break;
    }
    // The extremes themselves, at the turning points.
    if (phase == 1 && j == 0)
        v = max;
    if (phase == 3 && j == 0)
        v = min;

    raw_pose p;
    qint32* axes[] = {&p.yaw, &p.pitch, &p.roll, &p.x, &p.y, &p.z};
    *axes[axis] = static_cast<qint32>(v);
    return p;
}

raw_pose motion_pose(motion kind, std::uint64_t n, double t, const std::vector<raw_pose>& values)
{
    switch (kind)
    {
    case motion::still: return raw_pose{};
    case motion::head: return head_pose(t);
    case motion::sweep: return sweep_pose(n);
    case motion::file: return values.empty() ? raw_pose{} : values[n % values.size()];
    }
    return raw_pose{};
}

std::vector<raw_pose> read_values_file(const std::string& path, std::string& error, std::size_t max_bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return {};
    }
    std::vector<raw_pose> out;
    int number = 0;
    const auto take_line = [&](const std::string& line) {
        ++number;
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#')
            return true;
        std::istringstream fields(line);
        long long v[6];
        std::string rest;
        bool ok = true;
        for (long long& x : v)
            ok = ok && (fields >> x) && x >= std::numeric_limits<qint32>::min() && x <= std::numeric_limits<qint32>::max();
        if (!ok || (fields >> rest))
        {
            error = path + ":" + std::to_string(number) +
                    ": expected six signed 32-bit integers: yaw pitch roll x y z";
            return false;
        }
        raw_pose p;
        p.yaw = qint32(v[0]), p.pitch = qint32(v[1]), p.roll = qint32(v[2]);
        p.x = qint32(v[3]), p.y = qint32(v[4]), p.z = qint32(v[5]);
        out.push_back(p);
        return true;
    };

    // Block by block, never more than max_bytes in all: a file without an
    // end or without line breaks must not take the memory with it.
    std::vector<char> block(64 * 1024);
    std::string line;
    std::size_t total = 0;
    for (;;)
    {
        in.read(block.data(), std::streamsize(block.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0)
            break;
        total += got;
        if (total > max_bytes)
        {
            error = path + ": larger than " + std::to_string(max_bytes) + " bytes, the most a values file may hold";
            return {};
        }
        for (std::size_t i = 0; i < got; ++i)
        {
            if (block[i] != '\n')
            {
                line += block[i];
                continue;
            }
            if (!take_line(line))
                return {};
            line.clear();
        }
    }
    if (in.bad())
    {
        error = "cannot read " + path;
        return {};
    }
    if (!line.empty() && !take_line(line))
        return {};
    if (out.empty())
        error = path + ": no values";
    return out;
}

// ---------------------------------------------------------------- tracker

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
