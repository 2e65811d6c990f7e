// The worker threads: work in the order it came, the same warm thread for work that comes
// one task at a time, queued work dropped at a stop; and for the threads of an outside
// service, a call's result, or its refusal past the queue bound, the deadline or a stop.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/workers.h"
#include "gate.h"

namespace {

using namespace std::chrono_literals;

void waitUntilSleeping(base::Workers& w, size_t n) {
  while (w.Sleeping() != n) std::this_thread::yield();
}

TEST(Workers, OneTaskAtATimeRunsOnTheSameThread) {
  base::Workers workers(4);
  waitUntilSleeping(workers, 4);
  std::set<std::thread::id> ran;
  for (int i = 0; i < 20; ++i) {
    Gate done;
    workers.Post([&] {
      ran.insert(std::this_thread::get_id());
      done.Open();
    });
    ASSERT_TRUE(done.Wait());
    waitUntilSleeping(workers, 4);
  }
  EXPECT_EQ(ran.size(), 1u);
}

TEST(Workers, QueuedTasksRunInTheirOrderAndAreDroppedAtAStop) {
  base::Workers workers(1);
  Gate release, started;
  std::vector<int> order;
  workers.Post([&] {
    started.Open();
    release.Wait();
  });
  ASSERT_TRUE(started.Wait());
  for (int i = 1; i <= 3; ++i) workers.Post([&order, i] { order.push_back(i); });
  Gate third;
  workers.Post([&] { third.Open(); });
  release.Open();
  ASSERT_TRUE(third.Wait());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  // A stop lets the running task finish and drops what waits behind it.
  Gate release2, started2;
  bool ranLate = false;
  workers.Post([&] {
    started2.Open();
    release2.Wait();
  });
  ASSERT_TRUE(started2.Wait());
  workers.Post([&] { ranLate = true; });
  workers.Stop();
  workers.Post([&] { ranLate = true; });  // after the stop: dropped at once
  release2.Open();
  workers.Join();
  EXPECT_FALSE(ranLate);
}

TEST(Workers, ACallReturnsTheResultOrWhyItFailed) {
  base::Workers service({.name = "service", .threads = 2, .maxQueued = 1});
  auto answer = service.Call<int>([] { return 42; }, 10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, 42);
  auto thrown = service.Call<int>([]() -> int { throw std::runtime_error("down"); }, 10s);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message, "service: the call failed with an exception");
}

TEST(Workers, ACallIsRefusedPastTheQueueBoundItsDeadlineOrAStop) {
  base::Workers service({.name = "service", .threads = 1, .maxQueued = 1});
  Gate release, started;
  ASSERT_TRUE(service.Post([&] {
    started.Open();
    release.Wait();
  }));
  ASSERT_TRUE(started.Wait());

  // The one thread is taken: one call may wait for it, and gives up at its deadline; a call
  // that was given up on never runs.
  bool ranLate = false;
  auto late = service.Call<int>(
      [&] {
        ranLate = true;
        return 1;
      },
      1ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "service: no answer within 1 ms");
  auto busy = service.Call<int>([] { return 2; }, 10s);  // the given-up call still holds the queue
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message, "service: busy, too many calls waiting");
  EXPECT_FALSE(service.Post([] {}));

  release.Open();
  waitUntilSleeping(service, 1);  // the queue is drained
  auto next = service.Call<int>([] { return 3; }, 10s);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 3);
  EXPECT_FALSE(ranLate);

  service.Stop();
  auto stopped = service.Call<int>([] { return 4; }, 10s);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "service: stopped");
}

}  // namespace
