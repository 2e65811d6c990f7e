// A blocking job awaited by a coroutine on an event loop (base::Workers::CallAsync): the result
// on the coroutine's own loop while that loop serves others, the refusals (a full queue, a
// stop, a passed deadline) with the blocking form's texts, a job's exception thrown in the
// coroutine, and a coroutine whose loop is destroyed while its job still runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../unit/gate.h"
#include "base/loop.h"
#include "base/workers.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Holds the one thread of `workers` until released; returns once the job is running.
void occupy(base::Workers& workers, Gate& release) {
  Gate started;
  ASSERT_TRUE(workers.Post([&] {
    started.Open();
    release.Wait();
  }));
  ASSERT_TRUE(started.Wait());
}

base::Expected<int> await(base::Workers& workers, std::function<int()> fn, std::chrono::milliseconds deadline) {
  return base::Wait(workers.CallAsync<int>(std::move(fn), deadline));
}

TEST(WorkersCallAsync, ResumesOnItsOwnLoopWhichServesOthersMeanwhile) {
  base::Workers workers({.name = "slow", .threads = 2, .maxQueued = 4});
  boost::asio::io_context loop;
  auto guard = boost::asio::make_work_guard(loop);
  std::thread loopThread([&] { loop.run(); });

  // Two calls from one loop whose jobs cannot end until a timer of the same loop has ticked
  // ten times: the loop is free while they are out, and each coroutine comes back to it with
  // its own result. (Were the loop held by the calls, the gate would never open.)
  std::atomic<int> ticks{0};
  Gate ticked;
  std::promise<std::vector<std::string>> outcome;
  boost::asio::co_spawn(
      loop,
      [&]() -> boost::asio::awaitable<void> {
        std::vector<std::string> seen;
        auto one = [&](int n) -> boost::asio::awaitable<void> {
          // Named, as every job awaited: GCC 12 destroys a temporary of an await's expression twice.
          std::move_only_function<int()> job = [n, &ticked] { return ticked.Wait() ? n * 10 : -1; };
          auto r = co_await workers.CallAsync<int>(std::move(job), 15s);
          bool home = loop.get_executor().running_in_this_thread();
          seen.push_back((r ? std::to_string(*r) : r.error().message) + (home ? " on its loop" : " elsewhere"));
        };
        boost::asio::co_spawn(loop, one(1), boost::asio::detached);
        co_await one(2);
        while (seen.size() < 2) {
          boost::asio::steady_timer t(loop, 5ms);
          co_await t.async_wait(boost::asio::use_awaitable);
        }
        outcome.set_value(seen);
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      loop,
      [&]() -> boost::asio::awaitable<void> {
        while (ticks < 10) {
          boost::asio::steady_timer t(loop, 10ms);
          co_await t.async_wait(boost::asio::use_awaitable);
          ++ticks;
        }
        ticked.Open();
      },
      boost::asio::detached);
  auto future = outcome.get_future();
  ASSERT_EQ(future.wait_for(15s), std::future_status::ready);
  std::vector<std::string> seen = future.get();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"10 on its loop", "20 on its loop"}));
  guard.reset();
  loopThread.join();
}

TEST(WorkersCallAsync, RefusesAsTheBlockingCallDoes) {
  // Each case: the state of a one-thread set with a queue of one, then a call awaited with
  // the deadline; the refusal's text, and a bound on the wait below the 5 s deadline (so
  // "at once" is told from waiting it out, however loaded the machine).
  struct Case {
    const char* name;
    bool fillQueue;  // the thread held and the queue's one place taken
    bool stop;
    std::chrono::milliseconds deadline;
    std::string error;
    std::chrono::milliseconds atMost;
  };
  const Case cases[] = {
      {"a full queue refuses at once", true, false, 5s, "cloud: busy, too many calls waiting", 4s},
      {"stopped threads refuse at once", false, true, 5s, "cloud: stopped", 4s},
      {"a queued call past its deadline", false, false, 100ms, "cloud: no answer within 100 ms", 4s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Workers workers({.name = "cloud", .threads = 1, .maxQueued = 1});
    Gate release;
    if (c.stop) {
      workers.Stop();
    } else {
      occupy(workers, release);
      if (c.fillQueue) {
        ASSERT_TRUE(workers.Post([] {}));
      }
    }
    std::atomic<bool> ran{false};
    auto start = Clock::now();
    auto r = await(
        workers,
        [&] {
          ran = true;
          return 1;
        },
        c.deadline);
    auto took = Clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_LT(took, c.atMost);
    EXPECT_GE(took, c.fillQueue || c.stop ? 0ms : c.deadline);
    release.Open();
    workers.Stop();
    workers.Join();
    EXPECT_FALSE(ran) << "a call given up on before it started never runs";
  }
}

TEST(WorkersCallAsync, ARunningCallPastItsDeadlineFinishesUnheard) {
  base::Workers workers({.name = "mail", .threads = 1, .maxQueued = 1});
  Gate release, finished;
  auto r = base::Wait(workers.CallAsync<std::shared_ptr<int>>(
      [&] {
        release.Wait();
        finished.Open();
        return std::make_shared<int>(7);
      },
      50ms));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "mail: no answer within 50 ms");
  release.Open();
  ASSERT_TRUE(finished.Wait());
  // The threads go on serving: the next call is answered.
  auto next = await(
      workers, [] { return 5; }, 5s);
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_EQ(*next, 5);
}

TEST(WorkersCallAsync, AJobsExceptionIsThrownInTheCoroutine) {
  base::Workers workers({.name = "cloud", .threads = 1, .maxQueued = 1});
  std::string caught;
  base::Wait([&]() -> boost::asio::awaitable<void> {
    try {
      std::move_only_function<int()> job = []() -> int { throw std::runtime_error("the store said no"); };
      (void)co_await workers.CallAsync<int>(std::move(job), 5s);
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  }());
  EXPECT_EQ(caught, "the store said no");
  auto next = await(
      workers, [] { return 3; }, 5s);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, 3);
}

TEST(WorkersCallAsync, ACoroutineDestroyedWhileItsJobRunsIsLeftBehind) {
  base::Workers workers({.name = "mail", .threads = 1, .maxQueued = 1});
  Gate started, release;
  std::weak_ptr<int> result;
  std::atomic<bool> resumed{false};
  {
    auto loop = std::make_unique<boost::asio::io_context>();
    boost::asio::co_spawn(
        *loop,
        [&]() -> boost::asio::awaitable<void> {
          std::move_only_function<std::shared_ptr<int>()> job = [&] {
            started.Open();
            release.Wait();
            auto kept = std::make_shared<int>(42);
            result = kept;
            return kept;
          };
          (void)co_await workers.CallAsync<std::shared_ptr<int>>(std::move(job), 30s);
          resumed = true;
        },
        boost::asio::detached);
    loop->run_for(20ms);  // the coroutine is now waiting on its timer
    ASSERT_TRUE(started.Wait());
    // The connection's loop goes first, and the coroutine's frame with it.
  }
  release.Open();
  // The job finishes without a loop to go back to; its result is freed with it.
  workers.Stop();
  workers.Join();
  EXPECT_FALSE(resumed);
  EXPECT_TRUE(result.expired());
}

}  // namespace
