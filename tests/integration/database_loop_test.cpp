// The pool's statements awaited by coroutines on an event loop, against a real MariaDB: the
// same values as the statements of a thread, a waiting statement that leaves its loop free,
// the read timeout as a timer of the loop, and a session's connection on every way out.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/loop.h"
#include "database/database.h"
#include "scratch_db.h"

namespace {

using database::Pool;
using database::Value;
using testing_db::Scratch;

class DatabaseLoopTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { scratch_ = Scratch::Create("loop").release(); }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }
  void SetUp() override {
    if (!scratch_) MISSING_SERVICE(testing_db::kMissing);
  }
  static std::shared_ptr<Pool> open(database::Settings conf) {
    auto p = database::Open(conf);
    EXPECT_TRUE(p) << p.error().message;
    return p ? *p : nullptr;
  }
  // Waits on `loop` for a statement of this suite's database that sleeps (SELECT SLEEP) to
  // show on the server, then ends it with `kill` ("KILL QUERY ?" or "KILL CONNECTION ?", its
  // thread id bound); false when none showed within about ten seconds.
  static boost::asio::awaitable<bool> killSleeper(boost::asio::io_context& loop, const char* kill) {
    for (int i = 0; i < 5000; ++i) {
      auto id = database::QueryScalar<uint64_t>(
          scratch_->Admin(),
          "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = ? AND INFO LIKE 'SELECT SLEEP%' LIMIT 1",
          {scratch_->Name()});
      if (id) {
        EXPECT_TRUE(scratch_->Admin().Exec(kill, {*id}));
        co_return true;
      }
      boost::asio::steady_timer pause(loop, std::chrono::milliseconds(2));
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    co_return false;
  }
  static Scratch* scratch_;
};
Scratch* DatabaseLoopTest::scratch_ = nullptr;

// Every row of a statement as its values, read by a thread or on a loop.
using Rows = std::vector<std::vector<Value::Storage>>;
database::RowFn collect(Rows& rows) {
  return [&rows](const database::Row& row) -> base::Expected<void> {
    std::vector<Value::Storage> values;
    for (size_t i = 0; i < row.Size(); ++i) values.push_back(row[i].Get());
    rows.push_back(std::move(values));
    return {};
  };
}

TEST_F(DatabaseLoopTest, ALoopReadsWhatAThreadReads) {
  auto pool = open(scratch_->Config());
  ASSERT_TRUE(pool);
  ASSERT_TRUE(
      pool->Exec("CREATE TABLE typed (n int, i bigint, u bigint unsigned, f float, d double, b boolean, "
                 "t longtext, ts datetime(3))"));
  std::string big;
  while (big.size() < 300000) big += "长文本 with 😀; ";
  const std::vector<database::Params> rows = {
      {1, std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max(), 0.1f, 0.1, true, "展览😀",
       base::Timestamp{1652162587123}},
      {2, int64_t{-1}, uint64_t{0}, -2.5f, 1e300, false, big, base::Timestamp{0}},
      {3, nullptr, nullptr, nullptr, nullptr, nullptr, "", std::optional<base::Timestamp>()},
      {4, 7, 8, 1.5f, 2.5, true, big + "!", base::Timestamp{1652162587000}},
  };
  // Written on a loop, read back both ways.
  for (const auto& r : rows) {
    auto written = base::Wait(pool->ExecAsync("INSERT INTO typed VALUES (?, ?, ?, ?, ?, ?, ?, ?)", r));
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(written->affectedRows, 1u);
  }
  constexpr std::string_view kAll = "SELECT i, u, f, d, b, t, ts FROM typed ORDER BY n";
  Rows byThread, byLoop;
  auto n = pool->Query(kAll, {}, collect(byThread));
  ASSERT_TRUE(n) << n.error().message;
  for (int round = 0; round < 2; ++round) {  // the kept statement again, its buffers reused
    byLoop.clear();
    auto m = base::Wait(pool->QueryAsync(kAll, {}, collect(byLoop)));
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_EQ(*m, rows.size());
    EXPECT_TRUE(byLoop == byThread);  // values too long to print
  }
  auto text = base::Wait(pool->QueryFirstAsync("SELECT t FROM typed WHERE n = ?", {2}, collect(byLoop)));
  ASSERT_TRUE(text) << text.error().message;
  ASSERT_EQ(byLoop.back().size(), 1u);
  EXPECT_TRUE(byLoop.back()[0] == byThread[1][5]);
  auto none = base::Wait(pool->QueryFirstAsync("SELECT t FROM typed WHERE n = ?", {9}, collect(byLoop)));
  ASSERT_FALSE(none);
  EXPECT_TRUE(database::IsNotFound(none.error()));
  auto wrong = base::Wait(pool->ExecAsync("INSERT INTO missing VALUES (?)", {1}));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message.find("Error 1146"), std::string::npos) << wrong.error().message;
}

// While one coroutine's statement runs long, another on the same loop (one thread) runs its
// statements, and then ends the long one (KILL QUERY).
TEST_F(DatabaseLoopTest, AWaitingStatementLeavesItsLoopFree) {
  auto pool = open(scratch_->Config(2, 2));
  ASSERT_TRUE(pool);
  boost::asio::io_context loop(1);
  std::vector<std::string> steps;
  auto sleeper = [&]() -> boost::asio::awaitable<void> {
    database::Params long_{600};  // named: GCC 12 cannot build a braced list inside an await
    auto r = co_await pool->ExecAsync("SELECT SLEEP(?)", long_);
    bool interrupted = !r && r.error().message.find("interrupted") != std::string::npos;
    steps.push_back(interrupted ? "interrupted" : r ? "slept" : r.error().message);
  };
  auto other = [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      Rows got;
      database::Params value{i};
      auto r = co_await pool->QueryAsync("SELECT ?", value, collect(got));
      steps.push_back(r ? "other " + std::to_string(i) : r.error().message);
    }
    // The sleeper's statement is found on the server and its query ended.
    if (!co_await killSleeper(loop, "KILL QUERY ?")) steps.push_back("the sleeper never ran");
  };
  boost::asio::co_spawn(loop, sleeper(), boost::asio::detached);
  boost::asio::co_spawn(loop, other(), boost::asio::detached);
  loop.run();
  EXPECT_EQ(steps, (std::vector<std::string>{"other 0", "other 1", "other 2", "interrupted"}));
}

// One connection serves a coroutine on one loop, then on another, then a thread, then the
// first loop again; its socket stays registered with the loop that served it last, also
// once that loop is gone (a loop destroyed before its pool lets go of the connection).
TEST_F(DatabaseLoopTest, AConnectionMovesBetweenLoopsAndOutlivesThem) {
  auto pool = open(scratch_->Config(1, 1));
  ASSERT_TRUE(pool);
  std::vector<std::string> steps;
  auto ask = [&](int i) -> boost::asio::awaitable<void> {
    Rows got;
    database::Params value{i};
    auto r = co_await pool->QueryAsync("SELECT ?", value, collect(got));
    steps.push_back(r && got.size() == 1 ? std::to_string(i) : "failed");
  };
  {
    boost::asio::io_context first(1), second(1);
    for (int i = 0; i < 2; ++i) {
      boost::asio::co_spawn(first, ask(2 * i), boost::asio::detached);
      first.restart();
      first.run();  // returns: no timer of a finished statement stays behind
      boost::asio::co_spawn(second, ask(2 * i + 1), boost::asio::detached);
      second.restart();
      second.run();
    }
    auto n = database::QueryScalar<int64_t>(*pool, "SELECT 4");
    EXPECT_TRUE(n && *n == 4);
    boost::asio::co_spawn(first, ask(5), boost::asio::detached);
    first.restart();
    first.run();
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"0", "1", "2", "3", "5"}));
  EXPECT_EQ(pool->GetStats().open, 1);  // one connection served them all
  auto after = base::Wait(pool->ExecAsync("SELECT 6"));
  EXPECT_TRUE(after) << after.error().message;
  auto n = database::QueryScalar<int64_t>(*pool, "SELECT 7");
  EXPECT_TRUE(n && *n == 7);
}

TEST_F(DatabaseLoopTest, AStatementPastTheReadTimeoutFailsAndItsConnectionIsClosed) {
  auto conf = scratch_->Config(1, 1);
  conf.ReadTimeout = 1000;
  auto pool = open(conf);
  ASSERT_TRUE(pool);
  auto slow = base::Wait(pool->ExecAsync("SELECT SLEEP(?)", {5}));
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().message.find("Error 20"), std::string::npos) << slow.error().message;
  EXPECT_EQ(pool->GetStats().open, 0);  // not put back
  auto next = base::Wait(pool->ExecAsync("SELECT 1"));
  EXPECT_TRUE(next) << next.error().message;
}

// A coroutine's read sent to a replica's pool runs on the primary when the replica fails it
// before its first row, and the replica is told so; a write always goes to the primary; a
// missing row is an answer, not a failure of the replica.
// A read on a loop takes a connection used a moment ago without checking it; one the server
// closed meanwhile fails at once, and the read runs again on a new connection. A write checks
// its connection first, so it never runs twice.
TEST_F(DatabaseLoopTest, AReadOnAConnectionClosedWhileIdleRunsAgainOnANewOne) {
  auto conf = scratch_->Config();
  conf.MaxIdle = 1;
  conf.MaxConn = 1;
  auto pool = open(conf);
  ASSERT_TRUE(pool);
  auto idOnLoop = [&] {
    uint64_t id = 0;
    database::RowFn read = [&](const database::Row& row) -> base::Expected<void> {
      if (!database::Assign(id, row[0])) return base::Fail("not an id");
      return {};
    };
    auto r = base::Wait(pool->QueryFirstAsync("SELECT CONNECTION_ID()", {}, read));
    EXPECT_TRUE(r) << r.error().message;
    return id;
  };
  for (const char* step : {"read", "write"}) {
    uint64_t victim = idOnLoop();
    ASSERT_NE(victim, 0u);
    ASSERT_TRUE(scratch_->Admin().Exec("KILL CONNECTION ?", {victim}));
    if (std::string(step) == "write") {
      auto w = base::Wait(pool->ExecAsync("DO ?", {1}));
      EXPECT_TRUE(w) << w.error().message;
    }
    uint64_t next = idOnLoop();
    EXPECT_NE(next, 0u) << step;
    EXPECT_NE(next, victim) << step;
    EXPECT_EQ(pool->GetStats().open, 1) << step;
  }
}

TEST_F(DatabaseLoopTest, AReplicaReadFailedOnTheLoopRunsOnThePrimary) {
  auto primary = open(scratch_->Config(2, 2));
  ASSERT_TRUE(primary);
  database::Install(primary);
  struct Uninstall {
    ~Uninstall() { database::Install(nullptr); }
  } uninstall;
  ASSERT_TRUE(primary->Exec("CREATE TABLE shelf (n int)"));
  ASSERT_TRUE(primary->Exec("INSERT INTO shelf VALUES (1), (2)"));
  int lost = 0;
  auto tell = [&lost](const base::Error&) { ++lost; };
  auto healthy = database::OpenReplica(scratch_->Config(2, 2), tell);
  auto stopped = database::OpenReplica(scratch_->Config(2, 2), tell);
  ASSERT_TRUE(healthy && stopped);
  (*stopped)->Close();  // every statement on it now fails before its first row

  Rows rows;
  auto all = base::Wait((*stopped)->QueryAsync("SELECT n FROM shelf ORDER BY n", {}, collect(rows)));
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(*all, 2u);
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_EQ(lost, 1);
  auto one = base::Wait((*stopped)->QueryFirstAsync("SELECT n FROM shelf WHERE n = ?", {2}, collect(rows)));
  EXPECT_TRUE(one) << one.error().message;
  EXPECT_EQ(lost, 2);
  auto written = base::Wait((*stopped)->ExecAsync("INSERT INTO shelf VALUES (?)", {3}));
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(written->affectedRows, 1u);
  EXPECT_EQ(lost, 2);  // never tried on the replica
  auto none = base::Wait((*healthy)->QueryFirstAsync("SELECT n FROM shelf WHERE n = ?", {9}, collect(rows)));
  ASSERT_FALSE(none);
  EXPECT_TRUE(database::IsNotFound(none.error()));
  EXPECT_EQ(lost, 2);
  EXPECT_EQ(primary->Query("SELECT n FROM shelf", {}, collect(rows)).value_or(0), 3u);
}

// A session holds one connection from its borrow to its function's end. Whatever ends the
// function other than success (its failure, a throw, the read timeout, the connection killed
// under it, the coroutine destroyed while it waits) closes the connection instead of pooling
// it, so the server rolls back what the function began; after a success it goes back.
TEST_F(DatabaseLoopTest, ASessionClosesItsConnectionOnEveryWayOutButSuccess) {
  auto conf = scratch_->Config(1, 1);  // a connection never given back fails the next borrower
  conf.ReadTimeout = 1000;
  conf.PoolWaitTimeout = 2000;
  auto pool = open(conf);
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->Exec("CREATE TABLE tally (id int PRIMARY KEY, n int) ENGINE=InnoDB"));
  enum class Way { fails, throws, timesOut, killed, abandoned };
  const Way ways[] = {Way::fails, Way::throws, Way::timesOut, Way::killed, Way::abandoned};
  for (Way way : ways) {
    const int row = static_cast<int>(way);
    SCOPED_TRACE(row);
    ASSERT_TRUE(pool->Exec("INSERT INTO tally VALUES (?, 0)", {row}));
    ASSERT_EQ(pool->GetStats().open, 1);
    bool begun = false;
    database::Pool::SessionFn fn = [&](database::Session& s) -> boost::asio::awaitable<base::Expected<void>> {
      database::Params id{row};
      if (auto r = co_await s.ExecAsync("START TRANSACTION"); !r) co_return std::unexpected(r.error());
      if (auto r = co_await s.ExecAsync("UPDATE tally SET n = n + 1 WHERE id = ?", id); !r)
        co_return std::unexpected(r.error());
      begun = true;
      if (way == Way::fails) co_return base::Fail("changed my mind");
      if (way == Way::throws) throw std::runtime_error("thrown");
      database::Params seconds{way == Way::killed ? 30 : 3};  // the server sleeps on, its transaction open
      auto slept = co_await s.ExecAsync("SELECT SLEEP(?)", seconds);
      if (!slept) co_return std::unexpected(slept.error());
      co_return base::Fail("slept through");
    };
    if (way == Way::abandoned) {
      // The loop is destroyed while the session's statement waits on it.
      auto loop = std::make_unique<boost::asio::io_context>(1);
      boost::asio::co_spawn(*loop, pool->WithSessionAsync(fn), boost::asio::detached);
      while (!begun) loop->run_one();
      loop->poll();  // the sleep is sent
      loop.reset();
    } else if (way == Way::killed) {
      boost::asio::io_context loop(1);
      base::Expected<void> out;
      boost::asio::co_spawn(
          loop, [&]() -> boost::asio::awaitable<void> { out = co_await pool->WithSessionAsync(fn); },
          boost::asio::detached);
      // The session's connection is killed from outside while it sleeps.
      boost::asio::co_spawn(
          loop, [&]() -> boost::asio::awaitable<void> { EXPECT_TRUE(co_await killSleeper(loop, "KILL CONNECTION ?")); },
          boost::asio::detached);
      loop.run();
      ASSERT_FALSE(out);
    } else if (way == Way::throws) {
      EXPECT_THROW(base::Wait(pool->WithSessionAsync(fn)), std::runtime_error);
    } else {
      auto out = base::Wait(pool->WithSessionAsync(fn));
      ASSERT_FALSE(out);
      if (way == Way::timesOut) {
        EXPECT_NE(out.error().message.find("Error 20"), std::string::npos) << out.error().message;
      }
    }
    EXPECT_TRUE(begun);
    EXPECT_EQ(pool->GetStats().open, 0);  // closed, not pooled
    // Nothing of the transaction is seen (a read that takes no lock: the server may still be
    // sleeping, the transaction open until it notices), and the next session keeps its work.
    database::Params fresh{row + 100};
    database::Pool::SessionFn commit = [&](database::Session& s) -> boost::asio::awaitable<base::Expected<void>> {
      database::Params none;
      for (std::string_view sql : {"START TRANSACTION", "INSERT INTO tally VALUES (?, 10)", "COMMIT"}) {
        auto r = co_await s.ExecAsync(sql, sql.starts_with("INSERT") ? fresh : none);
        if (!r) co_return std::unexpected(r.error());
      }
      co_return base::Expected<void>{};
    };
    auto committed = base::Wait(pool->WithSessionAsync(commit));
    ASSERT_TRUE(committed) << committed.error().message;
    EXPECT_EQ(pool->GetStats().open, 1);  // given back
    constexpr std::string_view kTally = "SELECT n FROM tally WHERE id = ?";
    EXPECT_EQ(database::QueryScalar<int64_t>(*pool, kTally, {row}).value_or(-1), 0);
    EXPECT_EQ(database::QueryScalar<int64_t>(*pool, kTally, {row + 100}).value_or(-1), 10);
  }
}

}  // namespace
