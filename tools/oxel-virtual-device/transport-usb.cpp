// The virtual device as a USB HID gadget: written down in configfs
// (Documentation/usb/gadget_configfs.rst and gadget_hid.rst), bound to a USB
// device controller, enumerated by the USB core and driven by usbhid like
// a real tracker. Input reports are written to /dev/hidgN, output reports
// are read from it, whether the host sent them on the interrupt OUT
// endpoint or, with no_out_endpoint, as SET_REPORT requests.
//
// The layout this file writes, for one interface (a composite tracker has
// a second function, hid.usb1, linked after the first):
//   usb_gadget/oxel-virtual-PID-N/
//     idVendor 0x303a  idProduct 0x822b  bcdDevice 0x0100  bcdUSB 0x0200
//     strings/0x409/{manufacturer "Oxel", product NAME, serialnumber TAG}
//     functions/hid.usb0/{protocol 0, subclass 0, report_length 33,
//                         no_out_endpoint, report_desc}   set before linking
//     configs/c.1/{MaxPower 100, strings/0x409/configuration}
//     configs/c.1/hid.usb0 -> functions/hid.usb0
//     UDC  the controller's name; empty to unbind
// The gadget's name holds its process's PID and start time, so that a later
// run knows a gadget whose process is gone, and removes it.
//
// Where the host is this kernel (dummy_hcd), whether a reader holds the
// hidraw node is learnt from inotify: the node's opens and closes, /dev's
// nodes coming and going, writes to the gadget's UDC. The event thread
// sleeps until one of those, an output report or a stop comes.

#include "transport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace oxel_virtual {

namespace {

using namespace std::chrono;

const std::string config_root = "/sys/kernel/config";
const std::string gadget_root = config_root + "/usb_gadget";
const std::string udc_root = "/sys/class/udc";
const std::string gadget_prefix = "oxel-virtual-";

constexpr int report_length = oxel_report::pose_report_size;
// How long a report may wait for the host to take the one before it.
constexpr milliseconds host_take_wait(2000);

std::string errno_text(int err)
{
    return std::strerror(err);
}

std::string write_file(const std::string& path, const void* data, std::size_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return path + ": " + errno_text(errno);
    ssize_t n;
    do
        n = ::write(fd, data, size);
    while (n < 0 && errno == EINTR);
    const int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(size))
        return path + ": " + (n < 0 ? errno_text(err) : std::string("short write"));
    return {};
}

std::string write_text(const std::string& path, const std::string& text)
{
    return write_file(path, text.data(), text.size());
}

std::string read_line(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string make_dir(const std::string& path)
{
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        return path + ": " + errno_text(errno);
    return {};
}

std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> out;
    if (DIR* d = ::opendir(dir.c_str()))
    {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                out.emplace_back(e->d_name);
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> controllers()
{
    return entries(udc_root);
}

bool is_configfs(const std::string& path)
{
    struct statfs fs{};
    constexpr long configfs_magic = 0x62656570;
    return ::statfs(path.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == configfs_magic;
}

// Takes the gadget at dir apart, leaves before branches, whatever is there
// of it: also a half-made one, and one a killed run left behind.
void remove_gadget(const std::string& dir)
{
    write_text(dir + "/UDC", "\n");
    for (const std::string& config : entries(dir + "/configs"))
    {
        const std::string c = dir + "/configs/" + config;
        for (const std::string& link : entries(c))
        {
            struct stat st{};
            if (::lstat((c + "/" + link).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                ::unlink((c + "/" + link).c_str());
        }
        for (const std::string& lang : entries(c + "/strings"))
            ::rmdir((c + "/strings/" + lang).c_str());
        ::rmdir(c.c_str());
    }
    for (const std::string& function : entries(dir + "/functions"))
        ::rmdir((dir + "/functions/" + function).c_str());
    for (const std::string& lang : entries(dir + "/strings"))
        ::rmdir((dir + "/strings/" + lang).c_str());
    ::rmdir(dir.c_str());
}

// A process's start time, in clock ticks after boot (field 22 of
// /proc/PID/stat); empty if there is no such process. With the PID it names
// one process for good, where a PID alone is handed out again.
std::string start_time_of(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The command name may hold spaces and parentheses; the fields after
    // the last ')' begin with field 3.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return {};
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int n = 3; n <= 22; ++n)
        if (!(fields >> field))
            return {};
    return field;
}

bool all_digits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// Gadgets of ours whose process is gone (SIGKILL leaves no way to clean
// up): they would hold a controller for ever. Named PID-START-N (PID-N by
// older runs, judged by the PID alone): a live process under that PID that
// started at another time is not the gadget's owner.
void remove_orphans()
{
    for (const std::string& name : entries(gadget_root))
    {
        if (name.rfind(gadget_prefix, 0) != 0)
            continue;
        std::vector<std::string> parts;
        std::istringstream in(name.substr(gadget_prefix.size()));
        for (std::string part; std::getline(in, part, '-');)
            parts.push_back(part);
        if ((parts.size() != 2 && parts.size() != 3) || !std::all_of(parts.begin(), parts.end(), all_digits))
            continue;
        const long pid = std::strtol(parts[0].c_str(), nullptr, 10);
        const bool gone = pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
        const bool other = parts.size() == 3 && !gone && start_time_of(pid) != parts[1];
        if (gone || other)
            remove_gadget(gadget_root + "/" + name);
    }
}

// Where a device controller's bus shows in sysfs when the host is this
// kernel: dummy_hcd joins dummy_udc.N to the host controller dummy_hcd.N.
// "/" (any path) for other controllers, whose host is not known here.
std::string host_side_of(const std::string& udc)
{
    const std::string dummy = "dummy_udc.";
    if (udc.rfind(dummy, 0) == 0)
        return "/dummy_hcd." + udc.substr(dummy.size()) + "/";
    return "/";
}

// Whether any process holds the node open: the host's side of the bus is
// in this kernel, and usbhid polls the device only while someone does. A
// scan of every process's descriptors, so it runs only where an event says
// the answer can have changed.
bool held_open(const std::string& node)
{
    char target[256];
    for (const std::string& pid : entries("/proc"))
    {
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string fd_dir = "/proc/" + pid + "/fd";
        for (const std::string& fd : entries(fd_dir))
        {
            const ssize_t n = ::readlink((fd_dir + "/" + fd).c_str(), target, sizeof(target) - 1);
            if (n > 0 && std::string(target, std::size_t(n)) == node)
                return true;
        }
    }
    return false;
}

class usb_transport final : public transport_backend
{
public:
    ~usb_transport() override { destroy(); }

    std::string create(const identity& id, const bytes& descriptor, const transport_events& ev) override
    {
        ident = id;
        events = ev;
        if (std::string why = usb_unavailable(ident.controller); !why.empty())
            return why;
        remove_orphans();
        static std::atomic<unsigned> made{0};
        const long self = ::getpid();
        dir = gadget_root + "/" + gadget_prefix + std::to_string(self) + "-" + start_time_of(self) + "-" +
              std::to_string(made++);
        std::string error = write_down(descriptor);
        if (error.empty())
            error = bind();
        if (!error.empty())
        {
            destroy();
            return error;
        }
        return {};
    }

    void destroy() override
    {
        if (dir.empty())
            return;
        detach();
        remove_gadget(dir);
        dir.clear();
    }

    std::string unplug() override
    {
        if (dir.empty())
            return "the virtual device does not exist";
        detach();
        return {};
    }

    std::string replug() override
    {
        if (dir.empty())
            return "the virtual device does not exist";
        // Whatever is left of the last binding goes first, also one the bus
        // took away (its event thread has ended, its descriptors are dead).
        detach();
        return bind();
    }

    send_result send(const unsigned char* data, std::size_t size) override
    {
        if (!bound || hidg.empty() || size == 0 || size > std::size_t(report_length))
            return send_result::gone;
        // A write to /dev/hidgN waits for the host to take the report before
        // it, and usbhid asks for reports only while the node is open: the
        // node is non-blocking, and only a write the HID function refuses
        // for now (EAGAIN) waits, a while, for room. Mostly the host has
        // taken the last report long before the next is due, and the write
        // alone goes.
        ssize_t n;
        do
            n = ::write(hidg.front(), data, size);
        while (n < 0 && errno == EINTR);
        if (n < 0 && errno == EAGAIN)
        {
            pollfd p{hidg.front(), POLLOUT, 0};
            int r;
            do
                r = ::poll(&p, 1, int(host_take_wait.count()));
            while (r < 0 && errno == EINTR);
            if (r == 0)
                return off_the_bus() ? send_result::gone : send_result::busy;
            if (r < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
                return send_result::gone;
            do
                n = ::write(hidg.front(), data, size);
            while (n < 0 && errno == EINTR);
        }
        if (n == static_cast<ssize_t>(size))
            return send_result::sent;
        const int err = n < 0 ? errno : 0;
        if (err == EAGAIN)
            return send_result::busy;
        // ESHUTDOWN: the function was taken down, which an unbind does
        // before the UDC attribute reads empty.
        if (err == ESHUTDOWN)
            lose();
        else
            off_the_bus();
        return send_result::gone;
    }

    std::vector<std::string> nodes() const override
    {
        std::string host;
        {
            std::lock_guard<std::mutex> l(host_mutex);
            host = host_side;
        }
        std::vector<std::string> out;
        if (host.empty())
            return out;
        for (const hidraw_node& n : hidraw_nodes_of(ident.tag))
            if (n.device.find(host) != std::string::npos)
                out.push_back(n.node);
        return out;
    }

private:
    std::vector<std::string> functions() const
    {
        return ident.composite ? std::vector<std::string>{"hid.usb0", "hid.usb1"} : std::vector<std::string>{"hid.usb0"};
    }

    std::string write_down(const bytes& descriptor)
    {
        if (std::string e = make_dir(dir); !e.empty())
            return "cannot make the gadget: " + e;
        const std::string strings = dir + "/strings/0x409", config = dir + "/configs/c.1";
        const std::pair<std::string, std::string> device_attrs[] = {
            {"idVendor", "0x303a"}, {"idProduct", "0x822b"}, {"bcdDevice", "0x0100"}, {"bcdUSB", "0x0200"}};
        for (const auto& [name, value] : device_attrs)
            if (std::string e = write_text(dir + "/" + name, value); !e.empty())
                return e;
        if (std::string e = make_dir(strings); !e.empty())
            return e;
        const std::pair<std::string, std::string> string_attrs[] = {
            {"manufacturer", "Oxel"}, {"product", ident.name}, {"serialnumber", ident.tag}};
        for (const auto& [name, value] : string_attrs)
            if (std::string e = write_text(strings + "/" + name, value); !e.empty())
                return e;
        for (const std::string& path : {config, config + "/strings", config + "/strings/0x409"})
            if (std::string e = make_dir(path); !e.empty())
                return e;
        if (std::string e = write_text(config + "/strings/0x409/configuration", "tracker"); !e.empty())
            return e;
        if (std::string e = write_text(config + "/MaxPower", "100"); !e.empty())
            return e;

        const std::vector<std::string> names = functions();
        for (std::size_t i = 0; i < names.size(); ++i)
        {
            const std::string f = dir + "/functions/" + names[i];
            if (::mkdir(f.c_str(), 0755) != 0)
            {
                const int err = errno;
                if (err == ENOENT || err == EINVAL)
                    return "the kernel has no HID gadget function: load usb_f_hid (modprobe usb_f_hid)";
                return "cannot make the HID function: " + f + ": " + errno_text(err);
            }
            // The kernel locks a function's attributes (EBUSY) once it is
            // linked into a configuration: all of them first.
            const bytes rd = ident.composite && i == 0 ? input_only_report_descriptor(ident.declare_stray_report) : descriptor;
            for (const auto& [name, value] :
                 {std::pair<std::string, std::string>{"protocol", "0"}, {"subclass", "0"},
                  {"report_length", std::to_string(report_length)}})
                if (std::string e = write_text(f + "/" + name, value); !e.empty())
                    return e;
            if (ident.no_out_endpoint)
            {
                if (::access((f + "/no_out_endpoint").c_str(), F_OK) != 0)
                    return "this kernel's HID gadget function cannot leave out the OUT endpoint (no no_out_endpoint)";
                if (std::string e = write_text(f + "/no_out_endpoint", "1"); !e.empty())
                    return e;
            }
            if (std::string e = write_file(f + "/report_desc", rd.data(), rd.size()); !e.empty())
                return e;
        }
        for (const std::string& name : names)
            if (::symlink((dir + "/functions/" + name).c_str(), (config + "/" + name).c_str()) != 0)
                return "cannot link " + name + " into the configuration: " + errno_text(errno);
        return {};
    }

    std::string bind()
    {
        std::vector<std::string> candidates;
        if (!ident.controller.empty())
            candidates.push_back(ident.controller);
        else
            candidates = controllers();
        std::string last_error = "no USB device controller in " + udc_root;
        for (const std::string& udc : candidates)
        {
            const std::string e = write_text(dir + "/UDC", udc);
            if (e.empty())
            {
                controller = udc;
                bound = true;
                {
                    std::lock_guard<std::mutex> l(host_mutex);
                    host_side = host_side_of(udc);
                }
                std::string error = open_functions();
                if (!error.empty())
                    detach(); // bound without its functions is not plugged in
                return error;
            }
            last_error = e.find(errno_text(EBUSY)) != std::string::npos
                             ? "the USB device controller " + udc + " is in use by another gadget"
                             : "cannot bind the gadget to " + udc + ": " + e;
        }
        if (ident.controller.empty() && candidates.size() > 1)
            return "every USB device controller is in use by another gadget";
        return last_error;
    }

    // The character devices of the functions, which appear once bound.
    std::string open_functions()
    {
        const auto deadline = steady_clock::now() + seconds(10);
        for (const std::string& name : functions())
        {
            const std::string dev = read_line(dir + "/functions/" + name + "/dev");
            char link[256];
            const ssize_t n = ::readlink(("/sys/dev/char/" + dev).c_str(), link, sizeof(link) - 1);
            if (dev.empty() || n <= 0)
                return "the HID function " + name + " has no character device";
            std::string node(link, std::size_t(n));
            node = "/dev/" + node.substr(node.rfind('/') + 1);
            int fd;
            while ((fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENOENT &&
                   steady_clock::now() < deadline)
                std::this_thread::sleep_for(milliseconds(5));
            if (fd < 0)
                return "cannot open " + node + ": " + errno_text(errno);
            hidg.push_back(fd);
        }
        stop_fd = ::eventfd(0, EFD_CLOEXEC);
        if (stop_fd < 0)
            return "cannot make an eventfd: " + errno_text(errno);
        watch_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch_fd < 0)
            return "cannot watch the hidraw node (inotify): " + errno_text(errno);
        output_ready = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (output_ready < 0)
            return "cannot make an eventfd: " + errno_text(errno);
        // detach() has joined the last binding's threads; never assign over
        // a running one.
        if (thread.joinable() || reader.joinable())
            return "the threads of the last binding are still running";
        reader = std::thread(&usb_transport::read_outputs, this);
        thread = std::thread(&usb_transport::event_loop, this);
        return {};
    }

    // Whether the gadget has been unbound from outside; says so to the
    // device if it has.
    bool off_the_bus()
    {
        if (!read_line(dir + "/UDC").empty())
            return false;
        lose();
        return true;
    }

    void lose()
    {
        if (events.lost)
            events.lost();
    }

    void tell_open(bool now_open)
    {
        if (now_open == is_open)
            return;
        is_open = now_open;
        if (events.open_changed)
            events.open_changed(now_open);
    }

    void detach()
    {
        if (stop_fd >= 0)
            eventfd_write(stop_fd, 1); // stays readable: it ends both threads
        for (std::thread* t : {&reader, &thread})
            if (t->joinable())
                t->join();
        {
            std::lock_guard<std::mutex> l(output_mutex);
            arrived.clear();
        }
        for (int* fd : {&stop_fd, &watch_fd, &output_ready})
        {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
        for (int fd : hidg)
            ::close(fd);
        hidg.clear();
        if (bound)
            write_text(dir + "/UDC", "\n");
        bound = false;
        {
            std::lock_guard<std::mutex> l(host_mutex);
            host_side.clear();
        }
        if (is_open)
        {
            is_open = false;
            if (events.open_changed)
                events.open_changed(false);
        }
    }

    // The first interface's node, watched for opens and closes, and whether
    // it was held before the watch began.
    struct watched_node
    {
        std::string path;
        int wd = -1;
        int opens = 0;      // opens the watch saw, less their closes
        bool held = false;  // by a reader that came before the watch, as last scanned
    };

    void watch_first_node(watched_node& n)
    {
        const std::vector<std::string> ours = nodes();
        if (ours.empty())
            return;
        n.path = ours.front();
        n.wd = ::inotify_add_watch(watch_fd, n.path.c_str(), IN_OPEN | IN_CLOSE);
        n.opens = 0;
        n.held = held_open(n.path);
    }

    // The HID function keeps one SET_REPORT until it is read, and the next
    // one overwrites it; so the output reports are read on a thread that
    // does nothing else, and handed to the event thread to tell.
    void read_outputs()
    {
        pthread_setname_np(pthread_self(), "oxel-vd-outputs");
        std::vector<pollfd> fds;
        fds.push_back({stop_fd, POLLIN, 0});
        for (int fd : hidg)
            fds.push_back({fd, POLLIN, 0});
        for (;;)
        {
            const int r = ::poll(fds.data(), fds.size(), -1);
            if (r < 0 && errno != EINTR)
                return;
            if (r <= 0)
                continue;
            if (fds[0].revents)
                return;
            bool any = false;
            for (std::size_t i = 1; i < fds.size(); ++i)
            {
                if (!(fds[i].revents & POLLIN))
                    continue;
                unsigned char buf[256];
                const ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
                if (n <= 0)
                    continue;
                std::lock_guard<std::mutex> l(output_mutex);
                arrived.emplace_back(buf, buf + n);
                any = true;
            }
            if (any)
                eventfd_write(output_ready, 1);
        }
    }

    void tell_outputs()
    {
        eventfd_t count;
        eventfd_read(output_ready, &count);
        std::vector<bytes> batch;
        {
            std::lock_guard<std::mutex> l(output_mutex);
            batch.swap(arrived);
        }
        for (const bytes& report : batch)
            if (events.output)
                events.output(report);
    }

    void event_loop()
    {
        // Named, so that top -H and the benchmark can tell it apart.
        pthread_setname_np(pthread_self(), "oxel-vd-events");
        // On dummy_hcd the host is this kernel, and who holds the hidraw node
        // tells whether it reads; across a cable to another machine nothing
        // does, and the device counts as open while bound.
        const bool local_host = controller.rfind("dummy_udc", 0) == 0;
        // configfs makes a new inode for an attribute each time it is looked
        // up afresh; held open, UDC keeps one, and a write from outside
        // (an unbind) is seen on it.
        const std::string udc = dir + "/UDC";
        const int udc_fd = ::open(udc.c_str(), O_RDONLY | O_CLOEXEC);
        const int udc_wd = ::inotify_add_watch(watch_fd, udc.c_str(), IN_MODIFY);
        const int dev_wd = local_host ? ::inotify_add_watch(watch_fd, "/dev", IN_CREATE | IN_DELETE | IN_ONLYDIR) : -1;
        watched_node node;
        if (local_host)
            watch_first_node(node);
        tell_open(!local_host || node.held);

        bool ended = false;
        while (!ended)
        {
            pollfd fds[3] = {{stop_fd, POLLIN, 0}, {output_ready, POLLIN, 0}, {watch_fd, POLLIN, 0}};
            const int r = ::poll(fds, 3, -1);
            if (r < 0 && errno != EINTR)
                break;
            if (r <= 0)
                continue;
            if (fds[0].revents)
                break;
            if (fds[1].revents & POLLIN)
                tell_outputs();
            if (!(fds[2].revents & POLLIN))
                continue;

            bool check_bus = false, look_for_node = false, rescan = false;
            alignas(inotify_event) char buf[4096];
            ssize_t got;
            while ((got = ::read(watch_fd, buf, sizeof(buf))) > 0)
            {
                for (char* at = buf; at < buf + got;)
                {
                    const auto* e = reinterpret_cast<const inotify_event*>(at);
                    at += sizeof(inotify_event) + e->len;
                    if (e->wd == udc_wd)
                        check_bus = true;
                    else if (e->wd == dev_wd && e->len > 0)
                    {
                        const std::string name = e->name;
                        if ((e->mask & IN_CREATE) && node.path.empty() && name.rfind("hidraw", 0) == 0)
                            look_for_node = true;
                        if ((e->mask & IN_DELETE) && !node.path.empty() && "/dev/" + name == node.path)
                        {
                            // Gone from the host: unbound, or the host let go
                            // of the device; a new node may follow.
                            ::inotify_rm_watch(watch_fd, node.wd);
                            node = watched_node{};
                            check_bus = look_for_node = true;
                        }
                    }
                    else if (node.wd >= 0 && e->wd == node.wd)
                    {
                        if (e->mask & IN_OPEN)
                            ++node.opens;
                        if (e->mask & IN_CLOSE)
                        {
                            if (node.opens > 0)
                                --node.opens;
                            // The last close the watch knows of: only a scan
                            // tells about readers from before it.
                            rescan = node.opens == 0;
                        }
                    }
                }
            }
            // Unbound behind our back: the reports have nowhere to go.
            if (check_bus && off_the_bus())
                ended = true;
            else
            {
                if (look_for_node && node.path.empty())
                    watch_first_node(node);
                else if (rescan && !node.path.empty())
                    node.held = held_open(node.path);
                if (local_host)
                    tell_open(node.opens > 0 || node.held);
            }
        }
        if (udc_fd >= 0)
            ::close(udc_fd);
    }

    identity ident;
    transport_events events;
    std::string dir;        // the gadget in configfs; empty when there is none
    std::string controller; // the one bound to
    bool bound = false;
    std::vector<int> hidg; // one for each function, in interface order
    int stop_fd = -1;
    int watch_fd = -1; // inotify, read by the event thread
    mutable std::mutex host_mutex; // guards host_side, which nodes() reads on any thread
    std::string host_side;         // what the path of a node of ours holds (see host_side_of); empty while unbound
    int output_ready = -1; // eventfd: the reader thread has output reports for the event thread
    std::mutex output_mutex; // guards arrived
    std::vector<bytes> arrived;
    std::thread reader; // reads the output reports
    std::thread thread; // the events: outputs told, opens, closes, the bus
    bool is_open = false; // as last told; the event thread's, or detach()'s once it has ended
};

} // namespace

std::unique_ptr<transport_backend> make_usb_transport()
{
    return std::make_unique<usb_transport>();
}

std::string usb_unavailable(const std::string& controller)
{
    if (!is_configfs(config_root))
        return "configfs is not mounted at " + config_root + " (mount -t configfs none " + config_root + ")";
    if (::access(gadget_root.c_str(), F_OK) != 0)
        return "no " + gadget_root + ": load libcomposite (modprobe libcomposite)";
    if (::access(gadget_root.c_str(), W_OK) != 0)
        return "no permission to write " + gadget_root + ": run as root";
    const std::vector<std::string> all = controllers();
    if (all.empty())
        return "no USB device controller in " + udc_root + ": load dummy_hcd (modprobe dummy_hcd) or use a machine with one";
    if (!controller.empty() && std::find(all.begin(), all.end(), controller) == all.end())
    {
        std::string list;
        for (const std::string& c : all)
            list += (list.empty() ? "" : ", ") + c;
        return "no USB device controller named " + controller + " (there is " + list + ")";
    }
    return {};
}

} // namespace oxel_virtual
