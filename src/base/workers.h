#pragma once
// Threads that run posted work, first come first served.
//
// An idle thread is woken last-in first-out: under a light or moderate load the same few
// threads, still warm in the caches and in the scheduler, take every task, and the rest
// sleep untouched until the load needs them. (A pool that wakes its threads in turn spreads
// the same work over all of them, which on a small machine costs a wake-up and a cold start
// for nearly every task.) A thread that finishes a task takes the next queued one without
// sleeping.
//
//   base::Workers workers(64);
//   workers.Post([] { ... });
//   workers.Stop();   // queued tasks are dropped; running ones finish
//   workers.Join();
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace base {

class Workers {
 public:
  using Task = std::move_only_function<void()>;

  explicit Workers(size_t threads) {
    threads_.reserve(threads ? threads : 1);
    for (size_t i = 0; i < (threads ? threads : 1); ++i) threads_.emplace_back([this] { work(); });
  }
  ~Workers() {
    Stop();
    Join();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs `task` on one of the threads; after Stop it is dropped. A task must not throw.
  void Post(Task task) {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    queue_.push_back(std::move(task));
    if (!idle_.empty()) {
      Idle* last = idle_.back();
      idle_.pop_back();
      last->woken = true;
      last->signal.notify_one();
    }
  }

  // Running tasks finish; queued ones are dropped by Join.
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    for (Idle* i : idle_) i->signal.notify_one();
  }

  // Threads asleep for want of work.
  size_t Sleeping() {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

  void Join() {
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    std::deque<Task> dropped;
    {
      std::lock_guard lock(mu_);
      dropped.swap(queue_);
    }
  }

 private:
  // A sleeping thread; it lives on that thread's stack while it is in idle_.
  struct Idle {
    std::condition_variable signal;
    bool woken = false;
  };

  void work() {
    Idle me;
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopped_) return;
      if (!queue_.empty()) {
        Task task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // what the task holds is released before the lock is taken again
        lock.lock();
        continue;
      }
      me.woken = false;
      idle_.push_back(&me);
      me.signal.wait(lock, [&] { return me.woken || stopped_; });
      if (!me.woken) std::erase(idle_, &me);  // stopped while asleep
    }
  }

  std::mutex mu_;
  std::deque<Task> queue_;
  std::vector<Idle*> idle_;  // back: the thread that went to sleep last
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace base
