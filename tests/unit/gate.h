#pragma once
// A flag that one thread raises and another waits for (at most 10 s), shared by the tests of
// the worker pools.
#include <chrono>
#include <condition_variable>
#include <mutex>

struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
  }
};
