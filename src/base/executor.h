#pragma once
// A small set of threads of its own for slow calls to outside services (mail, object storage),
// so that a frozen service holds at most these threads and the few callers queued for them,
// never every thread that serves requests.
//
// Call runs a function on one of the threads and waits for its result up to a deadline. A
// call finds the queue full, or passes its deadline, and fails at once with a reason; a call
// whose caller gave up before it started is never run (so a mail is not sent for a request
// that was already answered as failed).
//
//   static base::Executor mailer("mail", 4, 32);
//   auto sent = mailer.Call<base::Expected<void>>([=] { return Send(...); }, 60s);
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

class Executor {
 public:
  Executor(std::string name, size_t threads, size_t maxQueued) : name_(std::move(name)), maxQueued_(maxQueued) {
    for (size_t i = 0; i < std::max<size_t>(1, threads); ++i) threads_.emplace_back([this] { work(); });
  }
  // Queued calls are dropped (their callers fail); running ones are waited for.
  ~Executor() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      queue_.clear();
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
  }
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  template <class T>
  Expected<T> Call(std::function<T()> fn, std::chrono::milliseconds deadline) {
    struct Slot {
      std::mutex mu;
      std::condition_variable done;
      std::optional<T> result;
      bool finished = false, abandoned = false;
    };
    auto slot = std::make_shared<Slot>();
    auto task = [slot, fn = std::move(fn)] {
      {
        std::lock_guard lock(slot->mu);
        if (slot->abandoned) return;
      }
      std::optional<T> result;
      try {
        result = fn();
      } catch (...) {
        // Left empty: the caller reports the failure.
      }
      {
        std::lock_guard lock(slot->mu);
        slot->result = std::move(result);
        slot->finished = true;
      }
      slot->done.notify_all();
    };
    {
      std::lock_guard lock(mu_);
      if (stopped_) return Fail(name_ + ": stopped");
      if (queue_.size() >= maxQueued_ + idle_) return Fail(name_ + ": busy, too many calls waiting");
      queue_.push_back(std::move(task));
    }
    ready_.notify_one();
    std::unique_lock lock(slot->mu);
    if (!slot->done.wait_for(lock, deadline, [&] { return slot->finished; })) {
      slot->abandoned = true;
      return Fail(name_ + ": no answer within " + std::to_string(deadline.count()) + " ms");
    }
    if (!slot->result) return Fail(name_ + ": the call failed with an exception");
    return std::move(*slot->result);
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      --idle_;
      if (stopped_) return;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  const std::string name_;
  const size_t maxQueued_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;  // threads waiting for a call; a call for one of them is not queued
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace base
