// The virtual device through /dev/uhid: the kernel's user-space HID driver
// makes a HID device of it directly, with no USB device beneath.

#include "transport.h"

#include <linux/uhid.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>

namespace oxel_virtual {

namespace {

// Takes the error as an argument, so a caller can save errno before cleaning up.
std::string uhid_open_error(int err)
{
    if (err == ENOENT || err == ENODEV || err == ENXIO)
        return "/dev/uhid does not exist: load the uhid kernel module (modprobe uhid)";
    if (err == EACCES || err == EPERM)
        return "no permission to open /dev/uhid: run as root or grant access to /dev/uhid";
    return std::string("cannot open /dev/uhid: ") + std::strerror(err);
}

// The device exists exactly while fd is 0 or more, outside attach() and detach() themselves. The
// event thread runs callbacks on its own, while send() writes on the caller's thread. A callback
// must not call destroy() or unplug(), since detach() joins the thread it would be running on.
class uhid_transport final : public transport_backend
{
public:
    ~uhid_transport() override { destroy(); }

    std::string create(const identity& id, const bytes& descriptor, const transport_events& ev) override
    {
        // Kept for replug(), which builds the same device again from these copies.
        ident = id;
        rd = descriptor;
        events = ev;
        return attach();
    }
    void destroy() override { detach(); }
    std::string unplug() override
    {
        detach();
        return {};
    }
    std::string replug() override { return attach(); }

    send_result send(const unsigned char* data, std::size_t size) override
    {
        if (fd < 0)
            return send_result::gone;
        // The upper bound keeps the memcpy below inside the event's data array.
        if (size == 0 || size > UHID_DATA_MAX)
            return send_result::gone;
        uhid_event ev{};
        ev.type = UHID_INPUT2;
        ev.u.input2.size = static_cast<__u16>(size);
        std::memcpy(ev.u.input2.data, data, size);
        return write_event(&ev, sizeof(ev)) ? send_result::sent : send_result::gone;
    }

    std::vector<std::string> nodes() const override
    {
        std::vector<std::string> out;
        for (const hidraw_node& n : hidraw_nodes_of(ident.tag))
            out.push_back(n.node);
        return out;
    }

private:
    std::string attach()
    {
        // identity_error() keeps the name and tag within these, with room
        // for the terminating zero.
        static_assert(sizeof(uhid_create2_req::name) == 128 && sizeof(uhid_create2_req::uniq) == 64 &&
                          sizeof(uhid_create2_req::phys) == 64,
                      "the limits identity_error() checks");
        // A second attach would lose both open descriptors and assign over a running std::thread,
        // which terminates the process.
        if (fd >= 0)
            return "the virtual device exists already";
        // Zeroed first, because the copies below bring no terminating zero of their own.
        uhid_event ev{};
        ev.type = UHID_CREATE2;
        auto& c = ev.u.create2;
        std::memcpy(c.name, ident.name.data(), ident.name.size());
        std::memcpy(c.uniq, ident.tag.data(), ident.tag.size());
        std::memcpy(c.phys, ident.tag.data(), ident.tag.size());
        c.rd_size = static_cast<__u16>(rd.size());
        std::memcpy(c.rd_data, rd.data(), rd.size());
        c.bus = BUS_USB;
        c.vendor = OXEL_VENDOR_ID;
        c.product = OXEL_PRODUCT_ID;
        c.version = 0x0100;

        // Made before /dev/uhid is opened, so a failure here leaves nothing to undo and fd is
        // still -1.
        stop_fd = ::eventfd(0, EFD_CLOEXEC);
        if (stop_fd < 0)
            return std::string("cannot make an eventfd: ") + std::strerror(errno);
        fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
        if (fd < 0)
        {
            // Saved first, as close() may overwrite errno.
            const int err = errno;
            ::close(stop_fd);
            stop_fd = -1;
            return uhid_open_error(err);
        }
        if (!write_event(&ev, sizeof(ev)))
        {
            const int err = errno;
            ::close(fd);
            ::close(stop_fd);
            // Back to -1, so that send() and detach() see no device and a later attach() can try
            // again.
            fd = stop_fd = -1;
            return std::string("the kernel refused the virtual device: ") + std::strerror(err);
        }
        // Started last: both descriptors are set and the kernel has accepted the device, so the
        // thread can read these members without a lock.
        thread = std::thread(&uhid_transport::event_loop, this);
        return {};
    }

    void detach()
    {
        // Makes a repeated call harmless, such as the destructor's after destroy(), or one after a
        // failed attach().
        if (fd < 0)
            return;
        uhid_event ev{};
        ev.type = UHID_DESTROY;
        // The result can be ignored, because closing the descriptor below removes the device as
        // well.
        write_event(&ev, sizeof(ev));

        // Wake, join, then close. Closed any earlier, a descriptor's number could be reused while
        // the thread still polls it.
        eventfd_write(stop_fd, 1);
        thread.join();
        ::close(stop_fd);
        ::close(fd);
        stop_fd = fd = -1;
        // The loop ends without waiting for a UHID_CLOSE, so the close is told here, after the
        // join, when no other callback can be running. The receiver may hear closed twice in a
        // row, as nothing here records what was last told.
        if (events.open_changed)
            events.open_changed(false);
    }

    bool write_event(const void* event, std::size_t size)
    {
        for (;;)
        {
            // uhid takes one whole event per write, so a partial count is a failure and the rest
            // is not sent after it. On a failed write errno is left for attach() to report.
            const ssize_t n = ::write(fd, event, size);
            if (n == static_cast<ssize_t>(size))
                return true;
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
    }

    // A tracker has no feature reports; refusing at once spares the asking
    // process the kernel's five-second wait.
    void refuse_request(__u32 reply_type, __u32 request_id)
    {
        uhid_event reply{};
        reply.type = reply_type;
        // get_report_reply and set_report_reply begin alike: id, then err.
        static_assert(offsetof(uhid_get_report_reply_req, id) == offsetof(uhid_set_report_reply_req, id) &&
                          offsetof(uhid_get_report_reply_req, err) == offsetof(uhid_set_report_reply_req, err),
                      "the two replies share their first fields");
        // The id must be the request's own, since the kernel matches the reply to the waiting
        // process by it.
        reply.u.get_report_reply.id = request_id;
        reply.u.get_report_reply.err = EIO;
        write_event(&reply, sizeof(reply));
    }

    void event_loop()
    {
        // Named, so that top -H and the benchmark can tell it apart.
        pthread_setname_np(pthread_self(), "oxel-vd-events");
        for (;;)
        {
            pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0)
            {
                if (errno == EINTR)
                    continue;
                return;
            }
            // Stop is looked at first, so events still queued are dropped once detach() has asked.
            // An error or hang-up without POLLIN also ends the loop, which would otherwise spin on
            // a poll that returns at once.
            if (fds[1].revents || !(fds[0].revents & POLLIN))
                return;

            uhid_event ev{};
            // Each read yields one event; any others waiting make the next poll return
            // immediately.
            const ssize_t n = ::read(fd, &ev, sizeof(ev));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;

            switch (ev.type)
            {
            case UHID_OPEN:
            case UHID_CLOSE:
                if (events.open_changed)
                    events.open_changed(ev.type == UHID_OPEN);
                break;
            case UHID_OUTPUT:
            {
                // The size comes from the event, so it is capped at the array before the copy. The
                // bytes handed on start with the report ID, which is_recenter_command() compares
                // along with the rest.
                const auto size = std::min<std::size_t>(ev.u.output.size, sizeof(ev.u.output.data));
                if (events.output)
                    events.output(bytes(ev.u.output.data, ev.u.output.data + size));
                break;
            }
            case UHID_GET_REPORT:
                refuse_request(UHID_GET_REPORT_REPLY, ev.u.get_report.id);
                break;
            case UHID_SET_REPORT:
                refuse_request(UHID_SET_REPORT_REPLY, ev.u.set_report.id);
                break;
            // Other events, such as UHID_START and UHID_STOP, need no answer.
            default:
                break;
            }
        }
    }

    identity ident;
    bytes rd;
    transport_events events;
    int fd = -1;
    int stop_fd = -1; // eventfd that wakes the event thread to end it
    // Joinable from a successful attach() until detach() joins it.
    std::thread thread;
};

} // namespace

std::unique_ptr<transport_backend> make_uhid_transport()
{
    return std::make_unique<uhid_transport>();
}

std::string uhid_unavailable()
{
    // Opens with the same flags as attach(), so it meets the same permission checks. No device
    // appears, because no UHID_CREATE2 is written.
    const int fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return uhid_open_error(errno);
    ::close(fd);
    return {};
}

} // namespace oxel_virtual
