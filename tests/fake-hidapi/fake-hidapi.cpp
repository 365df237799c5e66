/*
 * Implements hidapi's C functions against scripted state in memory, so that tests can run without
 * a device. A test uses the functions in fake_hidapi to queue reads and write results, fail opens
 * or pause calls; the code under test then calls the hid_ functions, which look up the script for
 * the handle's key and log what was asked. Both sides share one state_t behind one mutex, with
 * condition variables to wake paused or waiting calls. Guard objects check hidapi's threading and
 * lifetime rules on the way in, and breaches that no test takes make the process exit with status
 * 1.
 */
#include "fake-hidapi.h"

#include <hidapi.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

struct hid_device_
{
    // Numbers start at 1 after reset() and follow the order of opening; the logs identify a handle
    // by this.
    int id = 0;
    // Selects the script in state_t::scripts: the path for hid_open_path, by_identifiers for
    // hid_open. Two handles with the same key draw on the same script.
    std::string key;
    // Reads and writes under way on this handle: hidapi lets no other call
    // on a handle run beside one of them.
    std::atomic<int> io_in_flight{0};
    std::atomic<bool> closed{false};
};

namespace fake_hidapi {
namespace {

using steady = std::chrono::steady_clock;
// Stands in for a log index when the call log is full, so that end_call knows there is no record
// to complete.
constexpr std::size_t unrecorded = std::numeric_limits<std::size_t>::max();

// What one key's reads and writes will do. Entries are made on first use of the key, so a test can
// fill a script before the device is opened.
struct device_script
{
    std::deque<read_step> reads;
    std::deque<int> write_results;
    // When set, it answers reads in place of the reads queue, which is then left untouched.
    read_source source;
    // Beats everything else in the script: reads and writes return -1 while it is set, and the
    // queued steps stay where they are.
    bool gone = false;
    bool held = false;
    // A read has found the steps used up since the last push: the reader is
    // done with all of them. Set until the next push, so that a test polling
    // it does not see it flicker between one read and the next.
    bool drained = false;
};

struct state_t
{
    std::mutex lock;
    std::condition_variable reads_pushed;
    std::condition_variable holds_changed;
    int init_result = 0;
    bool open_by_identifiers = true;
    std::vector<interface_entry> interfaces;
    std::set<std::string> failing_paths;
    std::map<std::string, device_script> scripts;
    counts n;
    std::vector<write_record> writes;
    std::vector<call_record> calls;
    std::vector<std::string> opened;
    std::vector<int> nonblocking;
    int next_handle = 1;
    // Reads now stopped by a hold, and releases not yet used up by one. Both are totals over all
    // keys, so a credit goes to whichever held read wakes first.
    int held_reads = 0;
    int read_credits = 0;
    std::string global_hold; // the function whose next call stops
    int global_hold_skip = 0;  // calls of it to let pass first
    bool global_held = false;
    // Outside the lock: a call counts as under way before it waits for it.
    std::atomic<int> global_in_flight{0};
    std::multiset<std::string> global_names; // of the calls under way
    // Not cleared by reset(): a breach stays on record until a test has
    // taken it, or the process ends and fails on it.
    std::vector<std::string> breaches;
    // Closed handles stay allocated, so that a call on one is recorded
    // rather than a use after free.
    std::vector<std::unique_ptr<hid_device>> closed_handles;
};

void report_unchecked_breaches();

state_t& state()
{
    // Never destroyed: a reader thread may still be inside the fake while
    // the process ends.
    static state_t* s = [] {
        auto* made = new state_t;
        // Registered on first use, so a process that never touches the fake gets no exit check.
        std::atexit(report_unchecked_breaches);
        return made;
    }();
    return *s;
}

// With the lock held.
void breach(state_t& s, std::string what)
{
    s.breaches.push_back(std::move(what));
}

void report_unchecked_breaches()
{
    auto& s = state();
    // The mutex isn't recursive and is still held at _Exit below, which is harmless because the
    // process ends there.
    std::lock_guard<std::mutex> l(s.lock);
    if (s.breaches.empty())
        return;
    std::fprintf(stderr, "fake hidapi: %zu breach(es) of hidapi's contract that no test checked:\n", s.breaches.size());
    for (const std::string& b : s.breaches)
        std::fprintf(stderr, "  %s\n", b.c_str());
    std::fflush(stderr);
    // This runs as an exit handler, where calling std::exit again is undefined. _Exit ends the
    // process at once with a failing status, skipping the remaining handlers.
    std::_Exit(1);
}

std::string handle_name(const hid_device* dev)
{
    return "handle " + std::to_string(dev->id) + " (" + dev->key + ")";
}

// Any call on a handle: none may run beside a read or write on it, and none
// may come after its hid_close.
void check_handle_call(const char* function, const hid_device* dev, int io_in_flight_before)
{
    auto& s = state();
    std::lock_guard<std::mutex> l(s.lock);
    if (dev->closed.load())
        breach(s, std::string(function) + " on " + handle_name(dev) + " after hid_close");
    if (io_in_flight_before != 0)
    {
        ++s.n.overlaps;
        breach(s, std::string(function) + " on " + handle_name(dev) + " while a read or write on it is in flight");
    }
}

// A read or write: counted as under way on its handle for as long as it lives.
struct in_io_call
{
    in_io_call(const char* function, hid_device* d) : dev(d)
    {
        check_handle_call(function, dev, dev->io_in_flight.fetch_add(1));
    }
    ~in_io_call() { dev->io_in_flight.fetch_sub(1); }
    in_io_call(const in_io_call&) = delete;
    in_io_call& operator=(const in_io_call&) = delete;
    hid_device* dev;
};

// The calls that touch hidapi's process-wide state: never two at once, from
// whatever threads. They also stop here while the test holds them.
struct in_global_call
{
    // Must be declared before the caller's own lock on the state. Constructor and destructor both
    // take that lock, and locals are destroyed in reverse order, so the caller's lock is gone by
    // the time the destructor needs it.
    explicit in_global_call(const char* function) : name(function)
    {
        auto& s = state();
        // Counted before locking, so that a call still queued for the mutex is seen as overlapping
        // too.
        const bool overlap = s.global_in_flight.fetch_add(1) != 0;
        std::unique_lock<std::mutex> l(s.lock);
        if (overlap)
        {
            ++s.n.global_overlaps;
            std::string others;
            for (const std::string& other : s.global_names)
                others += (others.empty() ? "" : ", ") + other;
            // The other call may have raised the counter but not yet entered its name, in which
            // case there is no name to list.
            breach(s, name + " began while another process-wide call was under way" +
                          (others.empty() ? std::string() : " (" + others + ")"));
        }
        s.global_names.insert(name);
        // The skip count drops only on calls of the named function. With a skip of 2, two calls
        // see 2 and 1 and pass, and the third sees 0 and stops.
        if (s.global_hold == function && s.global_hold_skip-- == 0)
        {
            // Cleared so that the hold catches one call only; later calls of the same function run
            // through.
            s.global_hold.clear();
            s.global_held = true;
            s.holds_changed.notify_all();
            // Waiting gives up the lock, so the test can still use the fake, and another
            // process-wide call can begin and be recorded as an overlap.
            s.holds_changed.wait(l, [&] { return !s.global_held; });
        }
    }
    ~in_global_call()
    {
        auto& s = state();
        {
            std::lock_guard<std::mutex> l(s.lock);
            // Erasing by iterator removes one entry. Erasing by value would also drop the name of
            // a second call of the same function that is still under way.
            s.global_names.erase(s.global_names.find(name));
        }
        s.global_in_flight.fetch_sub(1);
    }
    in_global_call(const in_global_call&) = delete;
    in_global_call& operator=(const in_global_call&) = delete;
    std::string name;
};

// With the lock held.
std::size_t begin_call(state_t& s, call_record::kind_t kind, const hid_device* dev, std::size_t length, int timeout_ms)
{
    if (s.calls.size() >= call_log_limit)
    {
        ++s.n.unrecorded_calls;
        return unrecorded;
    }
    call_record c;
    c.kind = kind;
    c.handle = dev->id;
    c.length = length;
    c.timeout_ms = timeout_ms;
    c.begun = steady::now();
    s.calls.push_back(c);
    return s.calls.size() - 1;
}

// With the lock held. A record whose call is still waiting keeps the state begin_call gave it
// until this runs.
void end_call(state_t& s, std::size_t index, int result)
{
    if (index == unrecorded)
        return;
    call_record& c = s.calls[index];
    c.returned = true;
    c.result = result;
    c.ended = steady::now();
}

// With the lock held. The caller gets a raw pointer; hid_close later hands it to closed_handles,
// which owns it from then on.
hid_device* new_handle(const std::string& key)
{
    auto& s = state();
    auto* dev = new hid_device;
    dev->id = s.next_handle++;
    dev->key = key;
    s.opened.push_back(key);
    ++s.n.open_handles;
    return dev;
}

// What a read returns once it is no longer held; called and returning with
// l locked.
int serve_read(std::unique_lock<std::mutex>& l, device_script& script, unsigned char* data, std::size_t length, int milliseconds)
{
    auto& s = state();
    if (script.gone)
        return -1;
    if (script.source)
    {
        // Copied because the source runs unlocked, when set_read_source may replace the stored
        // one. Running it unlocked also lets it call the fake's own functions without deadlock.
        read_source source = script.source;
        l.unlock();
        const int result = source(data, length, milliseconds);
        l.lock();
        return result;
    }

    auto has_step = [&] { return script.gone || !script.reads.empty(); };
    // Reached only when the read is neither gone nor answered by a source, so reader_waiting()
    // reports true only for readers of the queue.
    if (script.reads.empty())
        script.drained = true;
    bool got_step = true;
    // A negative timeout waits until a step arrives or the device goes; 0 checks the queue once
    // and returns.
    if (milliseconds < 0)
        s.reads_pushed.wait(l, has_step);
    else
        got_step = s.reads_pushed.wait_for(l, std::chrono::milliseconds(milliseconds), has_step);
    if (!got_step)
        return 0;
    // Checked again, since the wait also ends when set_gone() is called, and then the queue may be
    // empty.
    if (script.gone)
        return -1;

    read_step step = std::move(script.reads.front());
    script.reads.pop_front();
    switch (step.kind)
    {
    // A timeout step returns 0 at once, without letting the requested time pass.
    case read_step::timeout:
        return 0;
    case read_step::error:
        return -1;
    case read_step::data:
        break;
    }
    // As hidraw does: a report longer than the buffer is cut to fit.
    const std::size_t n = std::min(length, step.bytes.size());
    if (n > 0) // an empty step's data() may be null
        std::memcpy(data, step.bytes.data(), n);
    return static_cast<int>(n);
}

} // namespace

// Call it only when no hidapi call is under way and no old handle will be used again: a waiting
// read keeps a reference into scripts and an index into calls, and closed handles are freed here.
void reset()
{
    auto& s = state();
    std::lock_guard<std::mutex> l(s.lock);
    s.init_result = 0;
    s.open_by_identifiers = true;
    s.interfaces.clear();
    s.failing_paths.clear();
    s.scripts.clear();
    s.n = counts{};
    s.writes.clear();
    s.calls.clear();
    s.opened.clear();
    s.nonblocking.clear();
    s.next_handle = 1;
    s.held_reads = 0;
    s.read_credits = 0;
    s.global_hold.clear();
    s.global_hold_skip = 0;
    s.global_held = false;
    s.closed_handles.clear();
}

// Only looks: breaches read this way still fail the process at exit. take_breaches() removes them.
std::vector<std::string> breaches()
{
    std::lock_guard<std::mutex> l(state().lock);
    return state().breaches;
}

std::vector<std::string> take_breaches()
{
    std::lock_guard<std::mutex> l(state().lock);
    return std::exchange(state().breaches, {});
}

void set_init_result(int result)
{
    std::lock_guard<std::mutex> l(state().lock);
    state().init_result = result;
}

void set_interfaces(std::vector<interface_entry> list)
{
    std::lock_guard<std::mutex> l(state().lock);
    state().interfaces = std::move(list);
}

// The path fails on each open until reset(), even if it is listed among the interfaces.
void fail_open(const std::string& path)
{
    std::lock_guard<std::mutex> l(state().lock);
    state().failing_paths.insert(path);
}

void set_open_by_identifiers(bool succeeds)
{
    std::lock_guard<std::mutex> l(state().lock);
    state().open_by_identifiers = succeeds;
}

// Steps are added behind those still queued. An empty list changes nothing in the queue and leaves
// drained as it was.
void push_reads(const std::string& key, std::vector<read_step> steps)
{
    auto& s = state();
    {
        std::lock_guard<std::mutex> l(s.lock);
        auto& script = s.scripts[key];
        script.reads.insert(script.reads.end(), steps.begin(), steps.end());
        if (!steps.empty())
            script.drained = false;
    }
    // All keys share this condition variable, so every waiting reader is woken and those without a
    // step go back to waiting.
    s.reads_pushed.notify_all();
}

void set_read_source(const std::string& key, read_source source)
{
    std::lock_guard<std::mutex> l(state().lock);
    state().scripts[key].source = std::move(source);
}

// Also wakes reads waiting for a step, which then return -1. A read stopped by hold_reads() is not
// woken and sees the change only once released.
void set_gone(const std::string& key, bool gone)
{
    auto& s = state();
    {
        std::lock_guard<std::mutex> l(s.lock);
        s.scripts[key].gone = gone;
    }
    s.reads_pushed.notify_all();
}

// One result is used up per write; with the queue empty, a write reports its full length.
void push_write_results(const std::string& key, std::vector<int> results)
{
    std::lock_guard<std::mutex> l(state().lock);
    auto& q = state().scripts[key].write_results;
    q.insert(q.end(), results.begin(), results.end());
}

// True from the moment a read finds the queue empty until the next push, even if that read has
// since timed out.
bool reader_waiting(const std::string& key)
{
    std::lock_guard<std::mutex> l(state().lock);
    const auto it = state().scripts.find(key);
    return it != state().scripts.end() && it->second.reads.empty() && it->second.drained;
}

void hold_reads(const std::string& key, bool hold)
{
    auto& s = state();
    {
        std::lock_guard<std::mutex> l(s.lock);
        s.scripts[key].held = hold;
        // Unused credits must not carry over, or the next hold would let reads slip through. This
        // drops the credits for all keys.
        if (!hold)
            s.read_credits = 0;
    }
    s.holds_changed.notify_all();
}

// Lets one held read go. A credit given before any read is held is kept, and the next held read
// passes on it.
void release_read()
{
    auto& s = state();
    {
        std::lock_guard<std::mutex> l(s.lock);
        ++s.read_credits;
    }
    s.holds_changed.notify_all();
}

bool wait_read_held(std::chrono::milliseconds timeout)
{
    auto& s = state();
    std::unique_lock<std::mutex> l(s.lock);
    // A released read still counts as held until its thread wakes. With one held read and one
    // credit, 1 > 1 is false, so this waits for the following read and doesn't report the one
    // already let go.
    return s.holds_changed.wait_for(l, timeout, [&] { return s.held_reads > s.read_credits; });
}

// The name must match the one the hidapi function gives its guard, such as "hid_open". A new hold
// replaces one not yet reached.
void hold_global_call(const std::string& function, int skip)
{
    std::lock_guard<std::mutex> l(state().lock);
    state().global_hold = function;
    state().global_hold_skip = skip;
}

bool wait_global_call_held(std::chrono::milliseconds timeout)
{
    auto& s = state();
    std::unique_lock<std::mutex> l(s.lock);
    return s.holds_changed.wait_for(l, timeout, [&] { return s.global_held; });
}

// Also cancels a hold that no call has reached yet.
void release_global_call()
{
    auto& s = state();
    {
        std::lock_guard<std::mutex> l(s.lock);
        s.global_hold.clear();
        s.global_hold_skip = 0;
        s.global_held = false;
    }
    s.holds_changed.notify_all();
}

// Frees whatever a hold has stopped. A read waiting for a step isn't held and still needs a push,
// set_gone() or its timeout.
void lift_holds()
{
    auto& s = state();
    {
        std::lock_guard<std::mutex> l(s.lock);
        for (auto& script : s.scripts)
            script.second.held = false;
        s.read_credits = 0;
        s.global_hold.clear();
        s.global_hold_skip = 0;
        s.global_held = false;
    }
    s.holds_changed.notify_all();
}

counts get_counts()
{
    std::lock_guard<std::mutex> l(state().lock);
    return state().n;
}

std::vector<write_record> writes()
{
    std::lock_guard<std::mutex> l(state().lock);
    return state().writes;
}

std::vector<call_record> calls()
{
    std::lock_guard<std::mutex> l(state().lock);
    return state().calls;
}

// Includes calls still under way, whose returned flag end_call has not yet set.
std::vector<call_record> calls_on(int handle)
{
    std::lock_guard<std::mutex> l(state().lock);
    std::vector<call_record> out;
    for (const call_record& c : state().calls)
        if (c.handle == handle)
            out.push_back(c);
    return out;
}

std::vector<std::string> opened()
{
    std::lock_guard<std::mutex> l(state().lock);
    return state().opened;
}

std::vector<int> nonblocking_calls()
{
    std::lock_guard<std::mutex> l(state().lock);
    return state().nonblocking;
}

} // namespace fake_hidapi

using namespace fake_hidapi;

extern "C" {

int HID_API_EXPORT HID_API_CALL hid_init(void)
{
    in_global_call global("hid_init");
    std::lock_guard<std::mutex> l(state().lock);
    ++state().n.init;
    return state().init_result;
}

int HID_API_EXPORT HID_API_CALL hid_exit(void)
{
    in_global_call global("hid_exit");
    auto& s = state();
    std::lock_guard<std::mutex> l(s.lock);
    ++s.n.exit;
    // Open handles are reported but not closed; they stay usable and counted as open.
    if (s.n.open_handles > 0)
        breach(s, "hid_exit while " + std::to_string(s.n.open_handles) + " handle(s) are open");
    return 0;
}

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_enumerate(unsigned short vendor_id, unsigned short product_id)
{
    in_global_call global("hid_enumerate");
    auto& s = state();
    std::lock_guard<std::mutex> l(s.lock);
    ++s.n.enumerate;
    hid_device_info* head = nullptr;
    // Points at the link to fill next, so the list keeps the order of the interfaces and the first
    // entry needs no special case.
    hid_device_info** tail = &head;
    for (const auto& e : s.interfaces)
    {
        // An id of 0 matches anything: with a vendor id given and product id 0, all products of
        // that vendor are listed.
        if ((vendor_id && e.vendor_id != vendor_id) || (product_id && e.product_id != product_id))
            continue;
        // Zeroed memory ends the list after the last entry and leaves the strings not filled in
        // here null.
        auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
        info->path = e.path ? strdup(e.path->c_str()) : nullptr;
        info->vendor_id = e.vendor_id;
        info->product_id = e.product_id;
        info->usage_page = e.usage_page;
        info->usage = e.usage;
        info->interface_number = e.interface_number;
        if (e.serial_number)
        {
            const std::wstring& serial = *e.serial_number;
            // The extra zeroed element is the terminator, which std::copy doesn't write.
            info->serial_number = static_cast<wchar_t*>(std::calloc(serial.size() + 1, sizeof(wchar_t)));
            std::copy(serial.begin(), serial.end(), info->serial_number);
        }
        *tail = info;
        tail = &info->next;
    }
    // An empty result is a null pointer with nothing to free, so it isn't counted;
    // hid_free_enumeration skips null in the same way, which keeps the balance at 0.
    if (head)
        ++s.n.unfreed_enumerations;
    return head;
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info* devs)
{
    in_global_call global("hid_free_enumeration");
    auto& s = state();
    std::lock_guard<std::mutex> l(s.lock);
    ++s.n.free_enumeration;
    if (devs)
        --s.n.unfreed_enumerations;
    while (devs)
    {
        hid_device_info* next = devs->next;
        // Path and serial number are the strings hid_enumerate allocates. Another string filled in
        // there must be freed here as well.
        std::free(devs->path);
        std::free(devs->serial_number);
        std::free(devs);
        devs = next;
    }
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open(unsigned short vendor_id, unsigned short product_id, const wchar_t* serial_number)
{
    in_global_call global("hid_open");
    auto& s = state();
    std::lock_guard<std::mutex> l(s.lock);
    ++s.n.open;
    // Any serial number makes the open fail, as matching by serial isn't modelled.
    if (!s.open_by_identifiers || serial_number)
        return nullptr;
    for (const auto& e : s.interfaces)
        if (e.vendor_id == vendor_id && e.product_id == product_id)
            return new_handle(by_identifiers);
    return nullptr;
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open_path(const char* path)
{
    in_global_call global("hid_open_path");
    auto& s = state();
    std::lock_guard<std::mutex> l(s.lock);
    ++s.n.open_path;
    if (!path || s.failing_paths.count(path))
        return nullptr;
    // A path opens only if an interface lists it, so a path unknown to set_interfaces() fails too.
    for (const auto& e : s.interfaces)
        if (e.path && *e.path == path)
            return new_handle(path);
    return nullptr;
}

// The mode is logged but has no effect on reads, which go by their timeout alone. A null handle is
// counted and logged as well, then gets -1.
int HID_API_EXPORT HID_API_CALL hid_set_nonblocking(hid_device* dev, int nonblock)
{
    if (dev)
        check_handle_call("hid_set_nonblocking", dev, dev->io_in_flight.load());
    std::lock_guard<std::mutex> l(state().lock);
    ++state().n.set_nonblocking;
    state().nonblocking.push_back(nonblock);
    return dev ? 0 : -1;
}

int HID_API_EXPORT HID_API_CALL hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds)
{
    in_io_call guard("hid_read_timeout", dev);
    auto& s = state();
    std::unique_lock<std::mutex> l(s.lock);
    ++s.n.reads;
    const std::size_t record = begin_call(s, call_record::read, dev, length, milliseconds);
    // Map references survive insertions, so this one stays valid while the lock is released and
    // other keys are added.
    device_script& script = s.scripts[dev->key];
    if (script.held)
    {
        ++s.held_reads;
        s.holds_changed.notify_all();
        // The hold comes before serve_read, so the read's own timeout starts only after release.
        s.holds_changed.wait(l, [&] { return s.read_credits > 0 || !script.held; });
        // If the hold was lifted, the credits were zeroed with it, and taking one here would make
        // the count negative.
        if (script.held)
            --s.read_credits;
        --s.held_reads;
    }
    const int result = serve_read(l, script, data, length, milliseconds);
    end_call(s, record, result);
    return result;
}

int HID_API_EXPORT HID_API_CALL hid_read(hid_device* dev, unsigned char* data, size_t length)
{
    // Breaches and the call log therefore show this as a hid_read_timeout with -1.
    return hid_read_timeout(dev, data, length, -1);
}

int HID_API_EXPORT HID_API_CALL hid_write(hid_device* dev, const unsigned char* data, size_t length)
{
    in_io_call guard("hid_write", dev);
    auto& s = state();
    std::lock_guard<std::mutex> l(s.lock);
    ++s.n.writes;
    const std::size_t record = begin_call(s, call_record::write, dev, length, 0);
    auto& script = s.scripts[dev->key];
    int result = static_cast<int>(length);
    // Checked first, so a write to a gone device uses up no scripted result.
    if (script.gone)
        result = -1;
    else if (!script.write_results.empty())
    {
        result = script.write_results.front();
        script.write_results.pop_front();
    }
    // Failed writes are logged too, with all bytes offered, even if the result reports fewer.
    s.writes.push_back({dev->id, dev->key, std::vector<unsigned char>(data, data + length), result});
    end_call(s, record, result);
    return result;
}

void HID_API_EXPORT HID_API_CALL hid_close(hid_device* dev)
{
    if (!dev)
        return;
    in_global_call global("hid_close");
    // Before the lock, which this function takes itself. Closing beside a read is recorded, and
    // the read can still finish, as the handle stays allocated.
    check_handle_call("hid_close", dev, dev->io_in_flight.load());
    auto& s = state();
    std::lock_guard<std::mutex> l(s.lock);
    // A second close has been recorded as a breach just above. Returning here keeps the counts
    // right and stops the handle from being owned, and later freed, twice.
    if (dev->closed.exchange(true))
        return;
    ++s.n.close;
    --s.n.open_handles;
    s.closed_handles.emplace_back(dev);
}

HID_API_EXPORT const wchar_t* HID_API_CALL hid_error(hid_device* dev)
{
    if (dev)
        check_handle_call("hid_error", dev, dev->io_in_flight.load());
    // A string literal, so the caller has nothing to free and the pointer outlives the handle.
    return L"fake hidapi";
}

} // extern "C"
