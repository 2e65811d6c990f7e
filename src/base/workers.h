#pragma once
// Threads that run posted work, first come first served: the handler threads, and the small
// sets of threads for slow calls to outside services (mail, object storage).
//
// An idle thread is woken last-in first-out: under a light or moderate load the same few
// threads, still warm in the caches and in the scheduler, take every task, and the rest
// sleep untouched until the load needs them. (A pool that wakes its threads in turn spreads
// the same work over all of them, which on a small machine costs a wake-up and a cold start
// for nearly every task.) A thread that finishes a task takes the next queued one without
// sleeping.
//
// The handler threads never refuse: the listener bounds what it posts. A set of threads for
// an outside service has a queue bound (`maxQueued`), and its callers use Call, which waits
// for the result up to a deadline: a call that finds the queue full, or passes its deadline,
// fails at once with a reason, so a frozen service holds at most these threads and the few
// callers queued for them. A call whose caller gave up before it started is never run (so a
// mail is not sent for a request that was already answered as failed).
//
//   base::Workers workers(64);
//   workers.Post([] { ... });
//   workers.Stop();   // queued tasks are dropped; running ones finish
//   workers.Join();
//
//   static base::Workers mailer({.name = "mail", .threads = 4, .maxQueued = 16});
//   auto sent = mailer.Call<base::Expected<void>>([=] { return Send(...); }, 60s);
//
// A coroutine on an event loop awaits the same call instead, without holding its thread: it
// waits on a timer of its own loop and is resumed there when the call has finished.
//
//   std::move_only_function<base::Expected<void>()> job = [=] { return Send(...); };
//   auto sent = co_await mailer.CallAsync<base::Expected<void>>(std::move(job), 60s);
//
// (The job is named before the await: GCC 12 destroys a temporary of an await's expression
// twice, and a job is rarely trivial to destroy.)
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"

namespace base {

class Workers {
 public:
  using Task = std::move_only_function<void()>;

  struct Options {
    std::string name = "workers";  // starts every error text of Call: "<name>: ..."
    size_t threads = 1;
    // Tasks that may wait beyond one for each idle thread; past them a task is refused.
    // None: every task is taken.
    std::optional<size_t> maxQueued;
  };

  explicit Workers(Options options)
      : name_(std::move(options.name)),
        threadCount_(std::max<size_t>(1, options.threads)),
        maxQueued_(options.maxQueued) {
    threads_.reserve(threadCount_);
    for (size_t i = 0; i < threadCount_; ++i) threads_.emplace_back([this] { work(); });
  }
  explicit Workers(size_t threads) : Workers(Options{.threads = threads}) {}
  // Queued tasks are dropped (a caller of Call fails at its deadline); running ones finish.
  ~Workers() {
    Stop();
    Join();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs `task` on one of the threads; false, and the task dropped, after Stop or past the
  // queue bound. A task must not throw.
  bool Post(Task task) { return post(std::move(task)) == Taken::yes; }

  // Runs `fn` on one of the threads and waits for its result up to `deadline`.
  template <class T>
  Expected<T> Call(std::function<T()> fn, std::chrono::milliseconds deadline) {
    struct Slot {
      std::mutex mu;
      std::condition_variable done;
      std::optional<T> result;
      bool finished = false, abandoned = false;
    };
    auto slot = std::make_shared<Slot>();
    Taken taken = post([slot, fn = std::move(fn)] {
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
    });
    if (taken == Taken::stopped) return Fail(name_ + ": stopped");
    if (taken == Taken::full) return Fail(name_ + ": busy, too many calls waiting");
    std::unique_lock lock(slot->mu);
    if (!slot->done.wait_for(lock, deadline, [&] { return slot->finished; })) {
      slot->abandoned = true;
      return Fail(name_ + ": no answer within " + std::to_string(deadline.count()) + " ms");
    }
    if (!slot->result) return Fail(name_ + ": the call failed with an exception");
    return std::move(*slot->result);
  }

  // Call for a coroutine on an event loop: `fn` runs on one of the threads and the coroutine,
  // meanwhile suspended on a timer of its own loop, is resumed there with the result. The
  // same refusals as Call: at once when the threads are stopped or the queue is full, and
  // "no answer within" once `deadline` has passed (a call not yet started then never runs;
  // one running finishes and its result is dropped). An exception that `fn` throws is thrown
  // again in the coroutine. A coroutine that goes before the call ends (its wait cancelled,
  // or its frame destroyed with its loop) leaves the call behind: nothing is posted to its
  // loop afterwards, and what the call holds is freed on the thread that finishes it.
  template <class T>
  boost::asio::awaitable<Expected<T>> CallAsync(std::move_only_function<T()> fn, std::chrono::milliseconds deadline) {
    struct Slot {
      std::mutex mu;
      std::optional<T> result;
      std::exception_ptr thrown;
      bool finished = false, abandoned = false;
      std::function<void()> wake;  // wakes the waiting coroutine on its loop; empty once it left
    };
    auto executor = co_await boost::asio::this_coro::executor;
    // Shared with the waker, which may be run by the loop after the coroutine is gone.
    auto timer = std::make_shared<boost::asio::steady_timer>(executor);
    auto slot = std::make_shared<Slot>();
    slot->wake = [executor, weak = std::weak_ptr(timer)] {
      boost::asio::post(executor, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    };
    // The coroutine leaves on every way out, a frame destroyed while it waits included; a
    // call that finishes later finds no one to wake.
    struct Leave {
      Slot& slot;
      ~Leave() {
        std::lock_guard lock(slot.mu);
        slot.abandoned = true;
        slot.wake = nullptr;
      }
    };
    Taken taken = post([slot, fn = std::move(fn)]() mutable {
      {
        std::lock_guard lock(slot->mu);
        if (slot->abandoned) return;
      }
      std::optional<T> result;
      std::exception_ptr thrown;
      try {
        result.emplace(fn());
      } catch (...) {
        thrown = std::current_exception();
      }
      std::lock_guard lock(slot->mu);
      slot->result = std::move(result);
      slot->thrown = std::move(thrown);
      slot->finished = true;
      // Under the lock: the coroutine cannot leave, nor its loop go, in between.
      if (slot->wake) slot->wake();
    });
    if (taken == Taken::stopped) co_return Fail(name_ + ": stopped");
    if (taken == Taken::full) co_return Fail(name_ + ": busy, too many calls waiting");
    Leave leave{*slot};
    const auto until = std::chrono::steady_clock::now() + deadline;
    timer->expires_at(until);
    for (;;) {
      boost::system::error_code ec;
      co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      bool finished;
      {
        std::lock_guard lock(slot->mu);
        finished = slot->finished;
      }
      if (finished) break;  // what the thread wrote before it said so is read safely from here on
      boost::asio::cancellation_state cancellation = co_await boost::asio::this_coro::cancellation_state;
      if (cancellation.cancelled() != boost::asio::cancellation_type::none)
        co_return Fail(name_ + ": the wait was cancelled");
      if (std::chrono::steady_clock::now() >= until)
        co_return Fail(name_ + ": no answer within " + std::to_string(deadline.count()) + " ms");
    }
    if (slot->thrown) std::rethrow_exception(slot->thrown);
    co_return std::move(*slot->result);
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
  enum class Taken { yes, stopped, full };

  // A sleeping thread; it lives on that thread's stack while it is in idle_.
  struct Idle {
    std::condition_variable signal;
    bool woken = false;
  };

  Taken post(Task task) {
    std::lock_guard lock(mu_);
    if (stopped_) return Taken::stopped;
    // A task for a thread that is not running one does not count against the bound.
    if (maxQueued_ && queue_.size() >= *maxQueued_ + (threadCount_ - running_)) return Taken::full;
    queue_.push_back(std::move(task));
    if (!idle_.empty()) {
      Idle* last = idle_.back();
      idle_.pop_back();
      last->woken = true;
      last->signal.notify_one();
    }
    return Taken::yes;
  }

  void work() {
    Idle me;
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopped_) return;
      if (!queue_.empty()) {
        Task task = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
        lock.unlock();
        task();
        task = nullptr;  // what the task holds is released before the lock is taken again
        lock.lock();
        --running_;
        continue;
      }
      me.woken = false;
      idle_.push_back(&me);
      me.signal.wait(lock, [&] { return me.woken || stopped_; });
      if (!me.woken) std::erase(idle_, &me);  // stopped while asleep
    }
  }

  const std::string name_;
  const size_t threadCount_;
  const std::optional<size_t> maxQueued_;
  std::mutex mu_;
  std::deque<Task> queue_;
  std::vector<Idle*> idle_;  // back: the thread that went to sleep last
  size_t running_ = 0;       // threads inside a task
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace base
