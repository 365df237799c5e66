#pragma once

// Which call into the plugin the probe's main thread is in, and since when.
// A plugin call that never returns leaves the event loop stuck, and with it
// every stop the loop would carry out; the stop signals' handlers and the
// watch below read this to end the probe all the same and to say which call
// it was. Both read it at any moment from any thread, a signal handler
// among them, so the call and its start are one lock-free atomic word: a
// reader never pairs one call's name with another's start.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

// How long a call may take before the probe says it is stuck, and before a
// SIGTERM ends the probe without waiting for it.
constexpr int stuck_call_ms = 2000;

class plugin_call
{
public:
    // name: a string literal, such as "read_pose"; it is read after the call.
    // At most a few dozen different names in a process.
    explicit plugin_call(const char* name);
    ~plugin_call();
    plugin_call(const plugin_call&) = delete;
    plugin_call& operator=(const plugin_call&) = delete;

    // One reading of the call in progress: its name (null: none) and how
    // long it has been going, in milliseconds (0 when none is); id tells
    // one call from the next, even of the same name. Safe in a signal handler.
    struct snapshot
    {
        const char* name = nullptr;
        std::int64_t running_ms = 0;
        std::uint64_t id = 0;
    };
    static snapshot now();

    // The call in progress, or null. Safe in a signal handler.
    static const char* current();
    // How long it has been going, in milliseconds; 0 when none is.
    static std::int64_t running_ms();

private:
    std::uint64_t previous;
};

// A thread that says once per call when a plugin call has not returned after
// stuck_call_ms, through report(call name, milliseconds).
class stuck_call_watch
{
public:
    explicit stuck_call_watch(std::function<void(const char*, std::int64_t)> report);
    ~stuck_call_watch();

private:
    void run();

    std::function<void(const char*, std::int64_t)> report;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
};
