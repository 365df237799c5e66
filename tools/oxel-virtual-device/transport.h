#pragma once

// What a way of attaching the virtual device to the kernel does, behind
// virtual_device: one file for each (transport-uhid.cpp, transport-usb.cpp).
// Nothing here is seen by the users of virtual-device.h.

#include "virtual-device.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace oxel_virtual {

// Where a transport tells virtual_device what happened; called on the
// transport's own event thread.
struct transport_events
{
    std::function<void(bool open)> open_changed;
    std::function<void(const bytes& report)> output;
    // Taken off the bus by someone else (usb: the gadget unbound outside).
    std::function<void()> lost;
};

class transport_backend
{
public:
    virtual ~transport_backend() = default;

    // Makes the device and attaches it; empty on success, else a message
    // for the user. The descriptor is the one every interface that takes
    // output reports carries.
    virtual std::string create(const identity& id, const bytes& descriptor, const transport_events& events) = 0;
    // Detaches and removes everything create() made; safe to call twice.
    virtual void destroy() = 0;
    // The device leaves the bus and comes back, the same device.
    virtual std::string unplug() = 0;
    virtual std::string replug() = 0;
    virtual send_result send(const unsigned char* data, std::size_t size) = 0;
    // The device's hidraw nodes on this machine, in interface order; empty
    // while there are none (yet).
    virtual std::vector<std::string> nodes() const = 0;
};

struct hidraw_node
{
    int interface = 0;  // N of the USB path's "/inputN"; 0 on uhid
    std::string node;   // "/dev/hidraw0"
    std::string device; // the hidraw device's real path in sysfs, which names the bus it is on
};

// Every hidraw node whose HID device has this uniq, by interface.
std::vector<hidraw_node> hidraw_nodes_of(const std::string& tag);

std::unique_ptr<transport_backend> make_uhid_transport();
std::unique_ptr<transport_backend> make_usb_transport();

// Empty when the transport can run on this machine, else why not.
std::string uhid_unavailable();
std::string usb_unavailable(const std::string& controller);

} // namespace oxel_virtual
