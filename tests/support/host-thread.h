#pragma once

// A host thread making a call into the tracker while the test watches it:
// whether the call has returned, or whether the thread sleeps in the kernel
// until another thread lets it go on (a lock, a condition). Seeing a thread
// blocked needs Linux's /proc; elsewhere it is never reported, and the tests
// that need it skip (see can_see_blocked_threads).

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#ifdef Q_OS_LINUX
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace oxel_test {

#ifdef Q_OS_LINUX
constexpr bool can_see_blocked_threads = true;
#else
constexpr bool can_see_blocked_threads = false;
#endif

class host_thread
{
public:
    enum class outcome { returned, blocked, undecided };

    explicit host_thread(std::function<void()> call)
        : call_(std::move(call)), thread_([this] {
#ifdef Q_OS_LINUX
              tid_.store(long(::syscall(SYS_gettid)));
#endif
              call_();
              returned_.store(true);
          })
    {
    }
    ~host_thread() { join(); }
    host_thread(const host_thread&) = delete;
    host_thread& operator=(const host_thread&) = delete;

    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    bool returned() const { return returned_.load(); }

    // Waits until the call has returned, or the thread has slept without one
    // wake-up for a whole stretch: then it waits for another thread to act,
    // rather than passing through a lock someone holds for an instant.
    outcome wait_returned_or_blocked(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const
    {
        using clock = std::chrono::steady_clock;
        constexpr auto stretch = std::chrono::milliseconds(100);
        const auto deadline = clock::now() + timeout;
        std::optional<sample> asleep;
        clock::time_point since;
        while (clock::now() < deadline)
        {
            if (returned_.load())
                return outcome::returned;
            const std::optional<sample> s = take_sample();
            const auto now = clock::now();
            if (s && s->state == 'S')
            {
                if (asleep && asleep->switches == s->switches)
                {
                    if (now - since >= stretch)
                        return returned_.load() ? outcome::returned : outcome::blocked;
                }
                else
                {
                    asleep = s;
                    since = now;
                }
            }
            else
                asleep.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return returned_.load() ? outcome::returned : outcome::undecided;
    }

private:
    struct sample
    {
        char state = '?';
        long long switches = 0; // voluntary and involuntary, since the thread began
    };

    std::optional<sample> take_sample() const
    {
#ifdef Q_OS_LINUX
        const long tid = tid_.load();
        if (tid == 0)
            return std::nullopt;
        const std::string dir = "/proc/self/task/" + std::to_string(tid) + "/";
        std::ifstream stat(dir + "stat");
        std::string line;
        if (!std::getline(stat, line))
            return std::nullopt;
        // "tid (name) S ...": the name may itself hold spaces and brackets.
        const auto close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size())
            return std::nullopt;
        sample s;
        s.state = line[close + 2];
        std::ifstream status(dir + "status");
        int found = 0;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            {
                std::istringstream value(line.substr(line.find(':') + 1));
                long long n = 0;
                value >> n;
                s.switches += n;
                ++found;
            }
        if (found != 2)
            return std::nullopt;
        return s;
#else
        return std::nullopt;
#endif
    }

    std::function<void()> call_;
    std::atomic<long> tid_{0};
    std::atomic<bool> returned_{false};
    std::thread thread_; // last: starts once the rest is built
};

} // namespace oxel_test
