#include "plugin-call.h"

#include <atomic>
#include <chrono>

namespace {

std::atomic<const char*> call_name{nullptr};
std::atomic<std::int64_t> call_start{0};
// Counts calls, so that the watch tells a new call of the same name from
// the one it reported.
std::atomic<std::uint64_t> call_count{0};
static_assert(std::atomic<const char*>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free,
              "read from signal handlers");

std::int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

plugin_call::plugin_call(const char* name) : previous(call_name.load()), previous_start(call_start.load())
{
    call_start = now_ms();
    ++call_count;
    call_name = name;
}

plugin_call::~plugin_call()
{
    call_name = previous;
    call_start = previous_start;
}

const char* plugin_call::current()
{
    return call_name.load();
}

std::int64_t plugin_call::running_ms()
{
    return call_name.load() ? now_ms() - call_start.load() : 0;
}

stuck_call_watch::stuck_call_watch(std::function<void(const char*, std::int64_t)> report_)
    : report(std::move(report_)), thread([this] { run(); })
{
}

stuck_call_watch::~stuck_call_watch()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    thread.join();
}

void stuck_call_watch::run()
{
    std::uint64_t reported = 0;
    std::unique_lock<std::mutex> lock(mutex);
    while (!wake.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping; }))
    {
        const std::uint64_t count = call_count.load();
        const char* name = plugin_call::current();
        const std::int64_t ms = plugin_call::running_ms();
        if (!name || ms < stuck_call_ms || count == reported)
            continue;
        reported = count;
        lock.unlock();
        report(name, ms);
        lock.lock();
    }
}
