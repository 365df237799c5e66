#include "plugin-call.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace {

// The names seen so far, each once; a slot is written before any word
// names it, and never again.
constexpr std::size_t max_names = 63;
std::atomic<const char*> names[max_names] = {};
std::atomic<std::size_t> names_used{0};

// The call in progress as one word: its start in milliseconds of the
// steady clock above the low 6 bits, its name's slot + 1 in them (0: no
// call). 58 bits of milliseconds last millions of years of uptime.
constexpr int name_bits = 6;
std::atomic<std::uint64_t> current_call{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<const char*>::is_always_lock_free,
              "read from signal handlers");

std::int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::uint64_t slot_of(const char* name)
{
    const std::size_t used = names_used.load();
    for (std::size_t i = 0; i < used; ++i)
        if (names[i].load() == name)
            return i + 1;
    if (used == max_names)
        return max_names; // shown under the last name rather than not at all
    names[used].store(name);
    names_used.store(used + 1);
    return used + 1;
}

} // namespace

plugin_call::plugin_call(const char* name) : previous(current_call.load())
{
    std::uint64_t word = (std::uint64_t(now_ms()) << name_bits) | slot_of(name);
    // Two calls of one name begun in the same millisecond are still two.
    if (word == previous)
        word += std::uint64_t(1) << name_bits;
    current_call.store(word);
}

plugin_call::~plugin_call()
{
    current_call.store(previous);
}

plugin_call::snapshot plugin_call::now()
{
    const std::uint64_t word = current_call.load();
    snapshot s;
    const std::uint64_t slot = word & ((std::uint64_t(1) << name_bits) - 1);
    if (slot == 0)
        return s;
    s.name = names[slot - 1].load();
    s.running_ms = std::max<std::int64_t>(0, now_ms() - std::int64_t(word >> name_bits));
    s.id = word;
    return s;
}

const char* plugin_call::current()
{
    return now().name;
}

std::int64_t plugin_call::running_ms()
{
    return now().running_ms;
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
        const plugin_call::snapshot call = plugin_call::now();
        if (!call.name || call.running_ms < stuck_call_ms || call.id == reported)
            continue;
        reported = call.id;
        lock.unlock();
        report(call.name, call.running_ms);
        lock.lock();
    }
}
