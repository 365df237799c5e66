#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

// Aborts the process, naming what it was doing, unless dismissed within the
// deadline. A hung join would otherwise only show as CTest's timeout, with
// no word on which cycle or step stopped.
class hang_guard
{
public:
    hang_guard(std::string what, std::chrono::seconds deadline)
        : what_(std::move(what)), watcher_([this, deadline] {
              std::unique_lock<std::mutex> l(mutex_);
              if (!done_cv_.wait_for(l, deadline, [this] { return done_; }))
              {
                  std::fprintf(stderr, "hung for %lld s: %s\n", static_cast<long long>(deadline.count()), what_.c_str());
                  std::abort();
              }
          })
    {
    }
    ~hang_guard()
    {
        {
            std::lock_guard<std::mutex> l(mutex_);
            done_ = true;
        }
        done_cv_.notify_one();
        watcher_.join();
    }
    hang_guard(const hang_guard&) = delete;
    hang_guard& operator=(const hang_guard&) = delete;

private:
    std::string what_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread watcher_; // last: starts once the rest is built
};
