#pragma once

// A virtual Oxel tracker, for trying the plugin without hardware and for
// tests and benchmarks that need a real kernel HID device. CMake target:
// oxel-virtual-device-core (static library).
//
// virtual_device is the device itself. It reaches the kernel by one of two
// transports, chosen in its identity and never named by the code above it:
//   uhid  the kernel's user-space HID driver hands the reports to the HID
//         core directly (bus USB, no USB device, interface number -1);
//   usb   a USB HID gadget written down in configfs and bound to a USB
//         device controller (dummy_hcd's, or any the machine has): the
//         reports travel the USB core and usbhid, as a real tracker's do.
// create() makes it (0x303A / 0x822B, the given name, and the tag as uniq,
// which is the USB serial number, so that a test finds its own device among
// several), send() and send_pose() hand input reports to the kernel,
// unplug() and replug() take it off the bus and back, and an event thread
// of its own records when a reader opens or closes the node and every
// output report it receives. Callbacks run on that event thread.
//
// virtual_tracker streams poses from a chosen motion at a chosen rate through
// a virtual_device, answers the centring command by re-zeroing its
// orientation, and can inject faults (reports of other sizes and IDs,
// unplugging, plugging back in). It is the core of the oxel-virtual-device
// program; run() blocks until the stop flag is set or the device is
// unplugged for good.
//
// Every pose report goes through oxel-report.h, the one description of the
// wire format.

#include "oxel-report.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace oxel_virtual {

using bytes = std::vector<unsigned char>;

// Input reports the fault injector mixes in, which the tracker must drop: a
// full-size report with the wrong ID, and a short one. The kernel passes on
// only input reports its descriptor declares, and drops those shorter than
// declared, so both are declared, and only when asked for (see identity).
constexpr unsigned char stray_full_report_id = 3;
constexpr unsigned char stray_short_report_id = 4;
constexpr int stray_short_report_size = 9;

enum class transport { uhid, usb };

// "uhid" or "usb".
bool parse_transport(const std::string& name, transport& out);
const char* transport_name(transport kind);

// Empty when the transport can make a device on this machine, else why not
// (no /dev/uhid, no configfs, no USB device controller, no permission):
// tests turn this into a skip. For usb, controller names the one to use;
// empty for any.
std::string transport_unavailable(transport kind, const std::string& controller = {});

struct identity
{
    std::string name = "Oxel virtual tracker";
    std::string tag = "oxel-virtual"; // uniq (and phys on uhid), at most 63 bytes
    bool declare_stray_report = false;

    transport kind = transport::uhid;
    // usb: the device controller to bind to ("dummy_udc.1"); empty for the
    // first one that is free.
    std::string controller;
    // usb: two HID interfaces, the first input only, the second the
    // tracker's own (input and output report 2). Poses go to the first,
    // the one a tracker opens.
    bool composite = false;
    // usb: no interrupt OUT endpoint, so that output reports arrive as
    // SET_REPORT requests on the control endpoint.
    bool no_out_endpoint = false;
};

enum class send_result {
    sent,
    busy, // usb: the host took no report for a while (it is not reading)
    gone, // the device is not attached
};

// Empty when the name and tag fit a uhid device, else a message for the
// user: the name takes at most 127 bytes, the tag 1 to 63, and neither a
// control character (they would break the one-line events and the uevent
// lines the node is found by).
std::string identity_error(const identity& id);

// The n-th stray report the fault injector sends: full-size report 3 (laid
// out as a pose of 0x11111111 values) for even n, short report 4 for odd n.
bytes stray_report(unsigned n);

// The report descriptor for this identity, each item commented in the source.
bytes report_descriptor(bool declare_stray_report);
// The first interface of a composite tracker: the pose as input, no output;
// the stray reports too when asked for, since that is the interface a
// tracker reads and the kernel passes on only the reports it declares.
bytes input_only_report_descriptor(bool declare_stray_report);

// Hex bytes separated by single spaces, lower case: "02 99".
std::string hex(const bytes& data);

// The pose report the device sends for these values: report ID 1, then
// every field little-endian.
bytes pose_report(const oxel_report::raw_pose& pose);
// Whether an output report is the centring command, which the tracker
// answers by re-zeroing its orientation.
bool is_recenter_command(const bytes& report);

class virtual_device
{
public:
    explicit virtual_device(identity id);
    ~virtual_device(); // destroys the device if it exists
    virtual_device(const virtual_device&) = delete;
    virtual_device& operator=(const virtual_device&) = delete;

    // Empty on success, else a message for the user (missing uhid module,
    // no device controller, no permission, ...).
    std::string create();
    // The kernel removes the device and its hidraw node; on usb the gadget
    // is unbound and removed from configfs.
    void destroy();
    // Off the bus, and back as the same device (on usb the gadget stays in
    // configfs, unbound from its controller meanwhile). Empty on success.
    std::string unplug();
    std::string replug();
    bool plugged() const;

    // Input reports, byte 0 the report ID. False once the device is gone,
    // and on usb when the host has taken no report for seconds.
    bool send(const unsigned char* data, std::size_t size);
    bool send(const bytes& data) { return send(data.data(), data.size()); }
    bool send_pose(const oxel_report::raw_pose& pose);
    send_result try_send(const unsigned char* data, std::size_t size);

    bool is_open() const;
    bool wait_open(std::chrono::milliseconds timeout) const;
    bool wait_closed(std::chrono::milliseconds timeout) const;
    // The hidraw node of this device ("/dev/hidraw0"), found through sysfs by
    // its tag, polled until it exists; empty after the timeout. For a
    // composite tracker, the first interface's.
    std::string wait_node(std::chrono::milliseconds timeout) const;
    // Every hidraw node of this device, in interface order, once there are
    // as many as it has interfaces; empty after the timeout.
    std::vector<std::string> wait_nodes(std::chrono::milliseconds timeout) const;

    // Every output report received since create(), in order.
    std::vector<bytes> outputs() const;
    bool wait_outputs(std::size_t count, std::chrono::milliseconds timeout) const;

    const identity& id() const { return ident; }

    // Set before create(); called on the event thread.
    std::function<void(bool open)> on_open_changed;
    std::function<void(const bytes& report)> on_output;

private:
    void set_open(bool now_open);
    void add_output(const bytes& report);

    identity ident;
    std::unique_ptr<class transport_backend> backend;
    std::atomic<bool> attached{false}; // also cleared by the event thread when the device is lost

    mutable std::mutex mutex; // guards open and received
    mutable std::condition_variable changed;
    bool open = false;
    std::vector<bytes> received;
};

// The motions a virtual tracker can stream. "head" is a smooth synthetic
// head movement; "sweep" walks every axis through its extremes in turn;
// "file" replays raw values read from a file, over and over.
enum class motion { still, head, sweep, file };

bool parse_motion(const std::string& name, motion& out);

// Raw values for the n-th report (from 0) at time t seconds after streaming
// started. seq and status are left for the caller.
oxel_report::raw_pose motion_pose(motion kind, std::uint64_t n, double t,
                                  const std::vector<oxel_report::raw_pose>& values);

// The most a values file may hold. It is read as a stream, so that an
// endless source (/dev/zero, a pipe) is refused here instead of filling the
// memory.
constexpr std::size_t values_file_max_bytes = std::size_t(16) << 20;

// Reads "yaw pitch roll x y z" lines of signed 32-bit integers; blank lines
// and lines starting with '#' are skipped. Empty result and a message on
// error, also when the file holds more than max_bytes.
std::vector<oxel_report::raw_pose> read_values_file(const std::string& path, std::string& error,
                                                    std::size_t max_bytes = values_file_max_bytes);

struct stream_options
{
    motion kind = motion::head;
    std::vector<oxel_report::raw_pose> values; // for motion::file
    double rate_hz = 250.0;
    std::uint32_t status = 0;
    // After every n pose reports, one stray report, full-size report 3 and
    // short report 4 in turn; 0 for none.
    int stray_every = 0;
    // Unplug after this many pose reports or milliseconds of streaming since
    // the device was last plugged in; 0 for never.
    std::uint64_t unplug_after_reports = 0;
    std::int64_t unplug_after_ms = 0;
    // Plug back in this long after an unplug; negative for never.
    std::int64_t replug_after_ms = -1;
    // Called right after each pose report is written, with its seq and the
    // CLOCK_MONOTONIC time of the write.
    std::function<void(std::uint32_t seq, const timespec& written)> on_written;
    // One line for each thing that happens; may be called from two threads.
    std::function<void(const std::string& line)> log;
};

// The orientation a tracker reports: the motion's, less what the centring
// commands took off. Each centring command makes the pose last sent straight
// ahead, so a second one adds to the first. Position is never re-zeroed.
// Safe to use from two threads (the stream applies, the event thread
// recentres).
class orientation_offsets
{
public:
    // The pose to send for this pose of the motion: yaw, pitch and roll less
    // the offsets, held to 32 bits; remembered as the last one sent.
    oxel_report::raw_pose apply(oxel_report::raw_pose motion);
    void recentre();

private:
    std::mutex mutex;
    oxel_report::raw_pose last{};
    std::int64_t yaw = 0, pitch = 0, roll = 0;
};

// When each pose report is due: a period apart, counted from the start, so
// that one late report does not push back the ones after it; but after a
// stall (the host took no report for seconds) the count starts afresh
// instead of catching up in a burst.
class report_schedule
{
public:
    using clock = std::chrono::steady_clock;
    explicit report_schedule(double rate_hz);

    void start(clock::time_point now) { due = now; }
    clock::time_point next() const { return due; }
    // The report due at next() is on its way.
    void advance() { due += period; }
    // A report could not be sent until now.
    void stalled(clock::time_point now) { due = now; }

private:
    clock::duration period;
    clock::time_point due{};
};

class virtual_tracker
{
public:
    virtual_tracker(identity id, stream_options options);

    // 0 when stopped or unplugged for good, 1 when the device could not be
    // made (the reason is logged).
    int run(const std::atomic<bool>& stop);

private:
    enum class outcome { stopped, unplugged, failed };
    outcome stream(const std::atomic<bool>& stop);
    void handle_output(const bytes& report);
    void say(const std::string& line);

    identity ident;
    stream_options opts;
    virtual_device device;
    orientation_offsets offsets;

    std::uint32_t seq = 0;
    std::uint64_t total_sent = 0;
    unsigned stray_turn = 0;
};

} // namespace oxel_virtual
