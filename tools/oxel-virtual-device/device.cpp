// virtual_device: the device on the bus, whichever transport takes it there,
// and how its hidraw nodes are found.

#include "virtual-device.h"
#include "transport.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <tuple>

namespace oxel_virtual {

using namespace std::chrono;
using oxel_report::raw_pose;

// Names match exactly, case included. An unknown one leaves out as it was, so a default set
// beforehand survives.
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

// If a reader still has the device open, destroy() calls on_open_changed from here, so whatever
// that callback refers to must outlive this object.
virtual_device::~virtual_device()
{
    destroy();
}

static bool has_control_character(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), [](char ch) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be -61 and pass for a control
        // character; unsigned it is 195 and is let through.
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
    // An empty tag could not tell this device from others: hidraw_nodes_of() finds nodes by
    // comparing the tag with a whole HID_UNIQ line.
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
        // Cleared before the backend is made, so that an open or an output report it delivers
        // during its own create() is not wiped afterwards.
        std::lock_guard<std::mutex> l(mutex);
        open = false;
        received.clear();
    }
    backend = ident.kind == transport::usb ? make_usb_transport() : make_uhid_transport();
    transport_events events;
    events.open_changed = [this](bool now_open) { set_open(now_open); };
    events.output = [this](const bytes& report) { add_output(report); };
    // The backend stays in place: try_send() now answers gone, unplug() has nothing left to do,
    // and replug() may still bring the device back.
    events.lost = [this] {
        attached = false;
        std::lock_guard<std::mutex> l(mutex);
        changed.notify_all();
    };
    if (std::string error = backend->create(ident, report_descriptor(ident.declare_stray_report), events); !error.empty())
    {
        // Without this reset, a later create() would be refused as if the device existed.
        backend.reset();
        return error;
    }
    attached = true;
    return {};
}

// Does nothing without a backend, so calling it before the destructor does is fine. The output
// reports received so far stay readable until the next create().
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
    // Cleared even when the backend reports an error, so sending stops either way and replug() can
    // be tried.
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
    // A failed replug leaves the device unplugged, so the call can be repeated. Unlike create(), a
    // replug keeps the output reports already received.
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
        // A repeated state wakes nobody and is not reported, so on_open_changed sees only real
        // changes.
        if (open == now_open)
            return;
        open = now_open;
        changed.notify_all();
    }
    // Called with the mutex released: a callback that asks is_open() or outputs() would otherwise
    // lock the same non-recursive mutex again.
    if (on_open_changed)
        on_open_changed(now_open);
}

void virtual_device::add_output(const bytes& report)
{
    {
        std::lock_guard<std::mutex> l(mutex);
        // Stored before on_output runs, so the callback already finds this report in outputs().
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
    // The present state is tested first, so an already open device returns at once. An open and
    // close that both happen before the waiter wakes can go unnoticed.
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
    // count is the total since create(), not the number of new reports: with 2 already received,
    // waiting for one more takes a count of 3.
    return changed.wait_for(l, timeout, [&] { return received.size() >= count; });
}

// The interface a hidraw node's HID device sits on: 0 for uhid's, which
// has none, else N of the USB path's "/inputN".
static int interface_of(const std::string& phys)
{
    const auto at = phys.rfind("/input");
    if (at == std::string::npos)
        return 0;
    // The 6 skips "/input" itself: a path ending in "/input1" leaves "1", which gives interface 1.
    return std::atoi(phys.c_str() + at + 6);
}

std::vector<hidraw_node> hidraw_nodes_of(const std::string& tag)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    const std::string wanted = "HID_UNIQ=" + tag;
    std::vector<hidraw_node> found;
    // With the error code passed, a directory that cannot be opened gives an empty loop and so an
    // empty result, not an exception.
    for (const auto& entry : fs::directory_iterator("/sys/class/hidraw", ec))
    {
        std::ifstream uevent(entry.path() / "device" / "uevent");
        std::string line, phys;
        bool ours = false;
        while (std::getline(uevent, line))
        {
            // The whole line must be equal, so the tag "oxel" does not pick up a device tagged
            // "oxel-2". Reading goes on after a match because HID_PHYS may come later.
            ours = ours || line == wanted;
            if (line.rfind("HID_PHYS=", 0) == 0)
                phys = line.substr(9);
        }
        const std::string node = "/dev/" + entry.path().filename().string();
        // The sysfs entry can be there before its /dev node; such a node is left out now and found
        // by a later look.
        if (!ours || !fs::exists(node, ec))
            continue;
        // Resolves the class entry's symbolic link to the device's real place in sysfs. If that
        // fails, the node is still listed, with an empty path.
        const fs::path where = fs::canonical(entry.path(), ec);
        found.push_back({interface_of(phys), node, ec ? std::string() : where.string()});
    }
    // Interfaces sort as numbers, but nodes within one sort as text: "/dev/hidraw10" comes before
    // "/dev/hidraw9".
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
        // Tested after the look, so a zero timeout still looks once. A composite device showing
        // only one of its two nodes by then gives an empty list, not a partial one.
        if (steady_clock::now() >= deadline)
            return {};
        std::this_thread::sleep_for(milliseconds(5));
    }
}

std::string virtual_device::wait_node(milliseconds timeout) const
{
    // Waits for every node the device should have, even though only the first is returned; empty
    // on timeout.
    const auto nodes = wait_nodes(timeout);
    return nodes.empty() ? std::string() : nodes.front();
}

} // namespace oxel_virtual
