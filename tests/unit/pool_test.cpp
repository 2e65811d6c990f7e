// The shared connection pool with plain objects for connections: the deadline of a waiting
// borrower, a returned connection waking a waiter, and connections that are broken on return
// or dead while idle never lent again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/pool.h"

namespace {

using namespace std::chrono_literals;

struct FakeConn {
  int id = 0;
  bool broken = false;  // found by the pool when the connection comes back
  bool dead = false;    // found by the pool before an idle connection is lent again
};

struct Fixture {
  std::atomic<int> dialled{0};
  base::Pool<FakeConn> pool;

  explicit Fixture(base::Pool<FakeConn>::Options options)
      : pool(std::move(options), {.dial = [this]() -> base::Expected<std::unique_ptr<FakeConn>> {
                                    return std::make_unique<FakeConn>(FakeConn{.id = ++dialled});
                                  },
                                  .alive = [](FakeConn& c) { return !c.dead; },
                                  .reusable = [](FakeConn& c) { return !c.broken; }}) {}

  void waitForWaiter(int64_t n = 1) {
    while (pool.Statistics().waiting != n) std::this_thread::yield();
  }

  // The id of the connection that a borrower waiting behind a held one gets once the held
  // one is given back (after `mark` has looked at it).
  int lentToWaiter(void (*mark)(FakeConn&)) {
    std::optional<base::Pool<FakeConn>::Lease> held;
    held.emplace(std::move(*pool.Get()));
    int got = 0;
    std::thread waiter([&] {
      auto lease = pool.Get();
      got = lease ? (*lease)->id : -1;
    });
    waitForWaiter();
    mark(**held);
    held.reset();
    waiter.join();
    return got;
  }
};

TEST(Pool, BorrowerPastTheDeadlineIsToldUnavailable) {
  Fixture f({.name = "db", .maxIdle = 1, .maxOpen = 1, .waitTimeout = 20ms});
  auto held = f.pool.Get();
  ASSERT_TRUE(held);
  auto late = f.pool.Get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message.rfind("db: unavailable", 0), 0u) << late.error().message;
  EXPECT_EQ(f.pool.Statistics().waiting, 0);
  EXPECT_EQ(f.pool.Statistics().active, 1);
}

TEST(Pool, ReturnedConnectionWakesAWaiter) {
  Fixture f({.maxIdle = 0, .maxOpen = 1, .waitTimeout = 600s});
  // Kept for the waiter although no idle one may be kept.
  EXPECT_EQ(f.lentToWaiter([](FakeConn&) {}), 1);
  EXPECT_EQ(f.dialled, 1);
  EXPECT_EQ(f.pool.Statistics().active, 0);
}

// Borrowers are served in the order they came, and as many at once as connections come
// free: two connections given back together go to the first two in line.
TEST(Pool, WaitersAreServedInTheirOrderAsManyAtOnceAsComeFree) {
  Fixture f({.maxIdle = 2, .maxOpen = 2, .waitTimeout = 600s});
  std::optional<base::Pool<FakeConn>::Lease> a, b;
  a.emplace(std::move(*f.pool.Get()));
  b.emplace(std::move(*f.pool.Get()));

  std::mutex mu;
  std::condition_variable changed;
  std::vector<int> served;  // borrowers in the order they got a connection
  int releases = 0;         // how many of the served may give theirs back
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      auto lease = f.pool.Get();
      std::unique_lock lock(mu);
      served.push_back(lease ? i : -1);
      changed.notify_all();
      int mine = static_cast<int>(served.size());
      changed.wait(lock, [&] { return releases >= mine; });
    });
    f.waitForWaiter(i + 1);  // in line before the next one comes
  }
  auto servedCount = [&](size_t n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 10s, [&] { return served.size() >= n; });
  };

  a.reset();
  b.reset();
  ASSERT_TRUE(servedCount(2));
  f.waitForWaiter(3);
  for (int next = 1; next <= 3; ++next) {  // one at a time: each frees the next in line
    {
      std::lock_guard lock(mu);
      releases = next;
      changed.notify_all();
    }
    ASSERT_TRUE(servedCount(2 + static_cast<size_t>(next)));
  }
  {
    std::lock_guard lock(mu);
    releases = 5;
    changed.notify_all();
  }
  for (auto& t : waiters) t.join();
  std::vector<int> firstTwo(served.begin(), served.begin() + 2);
  std::sort(firstTwo.begin(), firstTwo.end());
  EXPECT_EQ(firstTwo, (std::vector<int>{0, 1}));
  EXPECT_EQ(std::vector<int>(served.begin() + 2, served.end()), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(f.dialled, 2);
}

TEST(Pool, CloseWakesAWaiterWithAnError) {
  Fixture f({.name = "redis", .maxIdle = 1, .maxOpen = 1});  // no deadline
  auto held = f.pool.Get();
  std::string error;
  std::thread waiter([&] {
    auto lease = f.pool.Get();
    error = lease ? "lent" : lease.error().message;
  });
  f.waitForWaiter();
  f.pool.Close();
  waiter.join();
  EXPECT_EQ(error, "redis: get on closed pool");
}

TEST(Pool, BrokenOrDeadConnectionsAreNeverLentAgain) {
  struct Case {
    const char* name;
    bool broken, dead;
    int secondId;
  };
  for (const Case& c : {Case{"healthy", false, false, 1}, Case{"broken on return", true, false, 2},
                        Case{"dead while idle", false, true, 2}}) {
    Fixture f({.maxIdle = 2, .maxOpen = 2, .waitTimeout = 600s});
    {
      auto first = f.pool.Get();
      ASSERT_TRUE(first);
      (*first)->broken = c.broken;
      (*first)->dead = c.dead;
    }
    EXPECT_EQ(f.pool.Statistics().idle, c.broken ? 0 : 1) << c.name;
    auto second = f.pool.Get();
    ASSERT_TRUE(second) << c.name;
    EXPECT_EQ((*second)->id, c.secondId) << c.name;
    EXPECT_EQ(f.pool.Statistics().active, 1) << c.name;
  }
}

TEST(Pool, BrokenConnectionFreesItsPlaceForAWaiter) {
  Fixture f({.maxIdle = 1, .maxOpen = 1, .waitTimeout = 600s});
  // A new one, dialled in the freed place.
  EXPECT_EQ(f.lentToWaiter([](FakeConn& c) { c.broken = true; }), 2);
}

// A borrower on an event loop: it waits on its loop (the thread keeps serving other work),
// gets a connection given back by a thread borrower, and past its deadline is told
// unavailable; it dials with its own coroutine.
namespace async {

boost::asio::awaitable<base::Expected<std::unique_ptr<FakeConn>>> dialOnLoop(int id) {
  co_return std::make_unique<FakeConn>(FakeConn{.id = id});
}

TEST(Pool, BorrowerOnALoopWaitsThereAndDialsWithItsOwnDial) {
  Fixture f({.name = "db", .maxIdle = 1, .maxOpen = 1, .waitTimeout = 600s});
  boost::asio::io_context loop;
  std::optional<base::Pool<FakeConn>::Lease> held;
  held.emplace(std::move(*f.pool.Get()));  // dialled by the thread borrower: id 1
  std::vector<std::string> events;
  // Named, so that the coroutine's captures outlive it.
  auto borrow = [&]() -> boost::asio::awaitable<void> {
    auto lease = co_await f.pool.GetAsync([] { return dialOnLoop(7); });
    events.push_back(lease ? "got " + std::to_string((*lease)->id) : lease.error().message);
    if (lease) (*lease)->broken = true;  // closed on return: the next borrower dials
  };
  boost::asio::co_spawn(loop, borrow(), boost::asio::detached);
  boost::asio::post(loop, [&] {
    // The borrower waits on the loop, which still runs this.
    events.push_back("waiting " + std::to_string(f.pool.Statistics().waiting));
    std::thread([&] { held.reset(); }).join();
  });
  loop.run();
  EXPECT_EQ(events, (std::vector<std::string>{"waiting 1", "got 1"}));
  EXPECT_EQ(f.pool.Statistics().active, 0);
  loop.restart();
  boost::asio::co_spawn(loop, borrow(), boost::asio::detached);
  loop.run();
  EXPECT_EQ(events.back(), "got 7");
  EXPECT_EQ(f.dialled, 1);
}

TEST(Pool, BorrowerOnALoopPastTheDeadlineIsToldUnavailable) {
  Fixture f({.name = "db", .maxIdle = 1, .maxOpen = 1, .waitTimeout = 20ms});
  auto held = f.pool.Get();
  ASSERT_TRUE(held);
  boost::asio::io_context loop;
  std::string error;
  auto borrow = [&]() -> boost::asio::awaitable<void> {
    auto lease = co_await f.pool.GetAsync([] { return dialOnLoop(7); });
    error = lease ? "lent" : lease.error().message;
  };
  boost::asio::co_spawn(loop, borrow(), boost::asio::detached);
  loop.run();
  EXPECT_EQ(error.rfind("db: unavailable", 0), 0u) << error;
  EXPECT_EQ(f.pool.Statistics().waiting, 0);
  EXPECT_EQ(f.pool.Statistics().active, 1);
}

// A connection given back within trustIdle goes to a borrower that trusts it without the
// `alive` check (so a dead one reaches it, marked unchecked); any other borrow checks.
TEST(Pool, ARecentlyReturnedConnectionIsLentUncheckedOnlyToATrustingBorrower) {
  struct Case {
    std::chrono::milliseconds trustIdle;
    bool trustRecent;
    int lent;  // 1: the dead idle one; 7: a new one dialled after it was found dead
    bool unchecked;
  } cases[] = {{600s, true, 1, true}, {600s, false, 7, false}, {0ms, true, 7, false}};
  for (const auto& c : cases) {
    Fixture f({.maxIdle = 1, .maxOpen = 1, .waitTimeout = 600s, .trustIdle = c.trustIdle});
    f.pool.Get().value()->dead = true;  // given back at once, then found dead by a check
    boost::asio::io_context loop;
    int lent = 0;
    bool unchecked = false;
    auto borrow = [&]() -> boost::asio::awaitable<void> {
      auto lease = co_await f.pool.GetAsync([] { return dialOnLoop(7); }, c.trustRecent);
      lent = lease ? (*lease)->id : -1;
      unchecked = lease && lease->Unchecked();
    };
    boost::asio::co_spawn(loop, borrow(), boost::asio::detached);
    loop.run();
    EXPECT_EQ(lent, c.lent) << c.trustIdle.count() << " " << c.trustRecent;
    EXPECT_EQ(unchecked, c.unchecked) << c.trustIdle.count() << " " << c.trustRecent;
  }
}

}  // namespace async

}  // namespace
