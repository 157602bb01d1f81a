// A one-way latch for ordering native threads in tests without sleeping.
#pragma once

#include <condition_variable>
#include <mutex>

class Latch {
  public:
    void open() {
        std::lock_guard<std::mutex> hold(mutex);
        is_open = true;
        changed.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait(hold, [this] { return is_open; });
    }

  private:
    std::mutex mutex;
    std::condition_variable changed;
    bool is_open = false;
};
