// Redis awaited on an event loop (cache::LoopRedis) against a redis-server of the test's own:
// the replies of each kind, commands of many coroutines on one connection, the deadline on a
// frozen server, a connection the server closed, and a coroutine given up on or destroyed
// while its command waits.
#include <signal.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "redis_server.h"
#include "test_support.h"

#include "base/loop.h"
#include "cache/redis.h"
#include "cache/redis_loop.h"

namespace {

using test_support::Admin;
using test_support::freePort;
using test_support::LogCapture;
using test_support::RedisServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string_view>;

// Points the client at the fixture's local server with 2s connect, read and write timeouts, so a
// timeout only happens in tests that shorten one of them.
cache::RedisConfig configFor(int port) {
  cache::RedisConfig c;
  c.Address = "127.0.0.1:" + std::to_string(port);
  c.DialConnectTimeout = 2000ms;
  c.DialReadTimeout = 2000ms;
  c.DialWriteTimeout = 2000ms;
  return c;
}

// One command run to its end on this thread's loop.
base::Expected<cache::Reply> run(cache::LoopRedis& redis, Args args) {
  // The lambda captures redis and args by reference, which holds because the command runs to its
  // end before run returns.
  return base::Wait(
      [&]() -> boost::asio::awaitable<base::Expected<cache::Reply>> { co_return co_await redis.Do(args); }());
}

// Each test gets its own redis-server on a free port and an Admin connection for checking state
// from outside LoopRedis; server is declared first, so it exists when admin's initializer calls
// Connect.
class LoopRedisTest : public ::testing::Test {
 protected:
  // A server that did not come up fails the test before its body runs.
  void SetUp() override { ASSERT_TRUE(server.Up()); }
  RedisServer server{freePort()};
  Admin admin = server.Connect();
};

TEST_F(LoopRedisTest, EachKindOfReplyAndBinaryArguments) {
  cache::LoopRedis redis(configFor(server.Port()));
  // Arguments travel as they are: spaces, line breaks and NUL bytes are no command text.
  const std::string odd("a b\r\n*1\r\n$4\r\nQUIT\0end", 22);
  using K = cache::Reply::Kind;
  // Fields a reply does not set are expected at their defaults: empty text and zero integer.
  struct Case {
    Args args;
    K kind;
    std::string text;
    int64_t integer = 0;
  };
  // Cases run in order and share keys: INCRBY on the missing n gives 41, then the script's INCR on
  // n gives 42; RPUSH with an empty middle element still counts 3.
  const std::vector<Case> cases = {
      {{"SET", "k", odd}, K::Status, "OK"},
      {{"GET", "k"}, K::String, odd},
      {{"GET", "missing"}, K::Nil, ""},
      {{"INCRBY", "n", "41"}, K::Integer, "", 41},
      {{"EVAL", "return redis.call('INCR', KEYS[1])", "1", "n"}, K::Integer, "", 42},
      {{"RPUSH", "list", "x", "", "z"}, K::Integer, "", 3},
  };
  // ASSERT stops at the first failed command, since later cases depend on keys earlier ones wrote.
  for (const Case& c : cases) {
    auto reply = run(redis, c.args);
    ASSERT_TRUE(reply) << c.args[0] << ": " << reply.error().message;
    EXPECT_EQ(reply->kind, c.kind) << c.args[0];
    EXPECT_EQ(reply->text, c.text) << c.args[0];
    EXPECT_EQ(reply->integer, c.integer) << c.args[0];
  }
  // LRANGE 0 -1 reads the whole list; the empty middle element must come back as an empty String,
  // not as Nil.
  auto list = run(redis, {"LRANGE", "list", "0", "-1"});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->kind, K::Array);
  ASSERT_EQ(list->elements.size(), 3u);
  EXPECT_EQ(list->elements[0].text, "x");
  EXPECT_EQ(list->elements[1].text, "");
  EXPECT_EQ(list->elements[1].kind, K::String);
  // The server's error reply is the command's error.
  auto wrong = run(redis, {"INCR", "k"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "ERR value is not an integer or out of range");
  // Read through the admin connection, the stored value must match byte for byte.
  EXPECT_EQ(admin.Text({"GET", "k"}), odd);
}

TEST_F(LoopRedisTest, PipelineIsOneTransactionAndTheFirstErrorWins) {
  cache::LoopRedis redis(configFor(server.Port()));
  // Copies each argument list into a LoopRedis::Command and sends them as one pipeline, which
  // yields a single Reply or an error.
  auto pipeline = [&](std::vector<Args> commands) {
    return base::Wait([&]() -> boost::asio::awaitable<base::Expected<cache::Reply>> {
      std::vector<cache::LoopRedis::Command> spans(commands.begin(), commands.end());
      co_return co_await redis.Pipeline(spans);
    }());
  };
  // The returned array holds the two queued results, so its second element is INCR's 2 after SET
  // stored 1.
  auto exec = pipeline({{"MULTI"}, {"SET", "a", "1"}, {"INCR", "a"}, {"EXEC"}});
  ASSERT_TRUE(exec) << exec.error().message;
  ASSERT_EQ(exec->kind, cache::Reply::Kind::Array);
  ASSERT_EQ(exec->elements.size(), 2u);
  EXPECT_EQ(exec->elements[1].integer, 2);
  // The unknown second command makes the pipeline fail with its error, yet the SET after it still
  // reaches the server.
  auto failed = pipeline({{"SET", "b", "x"}, {"NOSUCHCOMMAND"}, {"SET", "c", "y"}});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message.find("unknown command"), std::string::npos) << failed.error().message;
  EXPECT_EQ(admin.Text({"GET", "c"}), "y");  // the commands after it ran, as on the blocking client
}

TEST_F(LoopRedisTest, ManyCoroutinesShareTheLoopsOneConnectionInOrder) {
  cache::LoopRedis redis(configFor(server.Port()));
  // Accepts counted from here on are only the connections this test opens.
  const long long before = admin.Accepted();
  // A loop of its own with concurrency hint 1: all 200 coroutines interleave on this one thread.
  boost::asio::io_context loop(1);
  std::vector<int64_t> got(200, -1);
  for (size_t i = 0; i < got.size(); ++i) {
    boost::asio::co_spawn(
        loop,
        [&, i]() -> boost::asio::awaitable<void> {
          // Every coroutine has its own key and value, so a reply handed to the wrong coroutine
          // shows as a wrong number; coroutine 5 stores 35 and must read 36.
          const std::string key = "own:" + std::to_string(i);
          const std::string value = std::to_string(i * 7);
          Args set{"SET", key, value}, incr{"INCRBY", key, "1"};
          auto stored = co_await redis.Do(set);
          auto reply = co_await redis.Do(incr);
          // got[i] stays -1 if either command failed.
          if (stored && reply) got[i] = reply->integer;
        },
        boost::asio::detached);
  }
  // run returns once every spawned coroutine has finished.
  loop.run();
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<int64_t>(i * 7 + 1)) << i;
  // 400 commands from 200 coroutines, yet only one accepted connection.
  EXPECT_EQ(admin.Accepted() - before, 1) << "one connection for the loop";
}

TEST_F(LoopRedisTest, FrozenServerFailsWithinTheReadTimeoutAndTheLateReplyIsNeverRead) {
  cache::RedisConfig config = configFor(server.Port());
  // Only the read timeout is shortened, so the freeze is noticed within a known bound.
  config.DialReadTimeout = 300ms;
  cache::LoopRedis redis(config);
  // This command opens the connection before accepts are counted, so the count below sees only the
  // replacement.
  ASSERT_TRUE(run(redis, {"SET", "k", "v1"}));
  const long long before = admin.Accepted();
  server.Freeze();
  const auto start = Clock::now();
  auto frozen = run(redis, {"INCR", "n"});
  const auto took = Clock::now() - start;
  server.Thaw();
  ASSERT_FALSE(frozen);
  EXPECT_EQ(frozen.error().message, "i/o timeout");
  // At least the read timeout has passed, and far less than the 2s connect timeout plus slack.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1500ms);
  // The next command has a connection of its own and reads its own reply, not the INCR's.
  auto after = run(redis, {"GET", "k"});
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(after->text, "v1");
  // The timed-out connection is dropped: exactly one new accept.
  EXPECT_EQ(admin.Accepted() - before, 1) << "a new connection";
}

TEST_F(LoopRedisTest, FrozenServerWhileConnectingCountsTheConnectTimeoutToo) {
  cache::RedisConfig config = configFor(server.Port());
  config.DialReadTimeout = 200ms;
  // The lower bound of 500ms is 300 plus 200, so the failure must wait out both the connect and
  // the read timeout.
  config.DialConnectTimeout = 300ms;
  cache::LoopRedis redis(config);
  server.Freeze();  // the kernel accepts the connection; the server never answers
  const auto start = Clock::now();
  auto frozen = run(redis, {"PING"});
  const auto took = Clock::now() - start;
  server.Thaw();
  ASSERT_FALSE(frozen);
  EXPECT_EQ(frozen.error().message, "i/o timeout");
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 2000ms);
  // After Thaw the same client works again on a new connection.
  EXPECT_TRUE(run(redis, {"PING"}));
}

TEST_F(LoopRedisTest, ConnectionTheServerClosed) {
  cache::LoopRedis redis(configFor(server.Port()));
  ASSERT_TRUE(run(redis, {"SET", "k", "v"}));
  // Closed while idle: the next command goes on a new connection and costs nothing.
  ASSERT_GE(admin.Integer({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}), 1);
  auto idle = run(redis, {"GET", "k"});
  ASSERT_TRUE(idle) << idle.error().message;
  EXPECT_EQ(idle->text, "v");

  // Closed while a command waits: that command fails at once, the next one goes through.
  boost::asio::io_context loop(1);
  // Stays empty while BLPOP waits; Do's result is written into it only when the command ends.
  std::optional<base::Expected<cache::Reply>> blocked;
  boost::asio::co_spawn(
      loop,
      [&]() -> boost::asio::awaitable<void> {
        // No one pushes to this key, so the BLPOP would block for its 10s server-side unless its
        // connection is killed.
        Args blpop{"BLPOP", "never", "10"};
        blocked = co_await redis.Do(blpop);
      },
      boost::asio::detached);
  // 200ms lets the coroutine connect and send BLPOP, so it is waiting when the kill comes.
  loop.run_for(200ms);
  ASSERT_FALSE(blocked);
  const auto start = Clock::now();
  ASSERT_GE(admin.Integer({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}), 1);
  loop.run_for(2s);
  ASSERT_TRUE(blocked);
  // Ending well before BLPOP's 10s shows the failure came from the closed connection.
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_FALSE(*blocked);
  EXPECT_EQ(blocked->error().message, "server closed the connection");
  auto next = run(redis, {"GET", "k"});
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->text, "v");
}

TEST_F(LoopRedisTest, AWaitGivenUpOnLeavesTheConnectionInStep) {
  using namespace boost::asio::experimental::awaitable_operators;
  cache::LoopRedis redis(configFor(server.Port()));
  ASSERT_TRUE(run(redis, {"SET", "k", "v"}));
  const long long before = admin.Accepted();
  // The || operator finishes with whichever side completes first and cancels the other; the 50ms
  // timer beats the 1s BLPOP, so Do is cancelled while its command is on the wire.
  base::Wait([&]() -> boost::asio::awaitable<void> {
    Args blpop{"BLPOP", "never", "1"};
    boost::asio::steady_timer soon(co_await boost::asio::this_coro::executor, 50ms);
    auto first = co_await (redis.Do(blpop) || soon.async_wait(boost::asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u) << "the timer won";
  }());
  // BLPOP's nil reply comes later and is read for it, never for the next command.
  auto next = run(redis, {"GET", "k"});
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->kind, cache::Reply::Kind::String);
  EXPECT_EQ(next->text, "v");
  // Giving up on the command did not cost the connection: no new accept.
  EXPECT_EQ(admin.Accepted() - before, 0) << "the same connection";
}

TEST_F(LoopRedisTest, CoroutineDestroyedWhileItsCommandWaits) {
  cache::LoopRedis redis(configFor(server.Port()));
  // Set only if Do returns, which a 5s BLPOP cannot do within 100ms.
  bool finished = false;
  {
    boost::asio::io_context loop(1);
    boost::asio::co_spawn(
        loop,
        [&]() -> boost::asio::awaitable<void> {
          Args blpop{"BLPOP", "never", "5"};
          (void)co_await redis.Do(blpop);
          finished = true;
        },
        boost::asio::detached);
    // 100ms lets BLPOP be sent; leaving the block then destroys the loop with the coroutine still
    // suspended in Do.
    loop.run_for(100ms);
    // The loop goes with the coroutine and the connection still waiting (AddressSanitizer
    // checks that nothing is touched after it is gone).
  }
  EXPECT_FALSE(finished);
  // Polls up to 100 times 10ms for the server to count only the admin client, since the close
  // reaches the server asynchronously.
  for (int i = 0; i < 100 && admin.Info("clients", "connected_clients") != "1"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(admin.Info("clients", "connected_clients"), "1") << "the loop's connection closed with it";
  // The client outlives the destroyed loop and still serves a command on this thread's loop.
  EXPECT_TRUE(run(redis, {"PING"}));
}

TEST_F(LoopRedisTest, ConnectAuthSelectAndClose) {
  // A second server that requires a password, separate from the fixture's.
  RedisServer guarded(freePort(), "Pw-4711");
  ASSERT_TRUE(guarded.Up());
  Admin guardedAdmin = guarded.Connect();
  struct Case {
    std::string password;
    int64_t db;
    std::string error;  // empty: the command goes through
  };
  // error holds the prefix the failure message must start with; two cases log in correctly on
  // different databases.
  const std::vector<Case> cases = {
      {"Pw-4711", 0, ""},
      {"Pw-4711", 3, ""},
      {"wrong", 0, "WRONGPASS"},
      {"", 0, "NOAUTH"},
  };
  for (const Case& c : cases) {
    cache::RedisConfig config = configFor(guarded.Port());
    config.Password = c.password;
    config.DB = c.db;
    // A fresh client per case, so connecting, AUTH and SELECT all run anew.
    cache::LoopRedis redis(config);
    // The value written is the DB number, so reading it back after selecting that DB proves the
    // client wrote into it.
    auto set = run(redis, {"SET", "where", std::to_string(c.db)});
    if (c.error.empty()) {
      ASSERT_TRUE(set) << set.error().message;
      guardedAdmin.Cmd({"SELECT", std::to_string(c.db)});
      EXPECT_EQ(guardedAdmin.Text({"GET", "where"}), std::to_string(c.db));
    } else {
      ASSERT_FALSE(set);
      // rfind with position 0 returns 0 only when the message starts with the prefix.
      EXPECT_EQ(set.error().message.rfind(c.error, 0), 0u) << set.error().message;
      // A connection whose AUTH failed is not kept: the next command tries again and fails alike.
      auto again = run(redis, {"PING"});
      ASSERT_FALSE(again);
    }
  }
  // A free port has no listener, so dialing it is refused.
  cache::LoopRedis refused(configFor(freePort()));
  auto nobody = run(refused, {"PING"});
  ASSERT_FALSE(nobody);
  EXPECT_NE(nobody.error().message.find("dial tcp 127.0.0.1:"), std::string::npos) << nobody.error().message;
  EXPECT_NE(nobody.error().message.find("connection refused"), std::string::npos) << nobody.error().message;

  cache::LoopRedis closing(configFor(server.Port()));
  ASSERT_TRUE(run(closing, {"PING"}));
  // After Close, commands fail with the closed-pool error instead of reconnecting.
  closing.Close();
  auto closed = run(closing, {"PING"});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "redis: get on closed pool");
}

TEST_F(LoopRedisTest, ClientBeaconCountOnTheLoop) {
  cache::Settings settings;
  settings.Address = "127.0.0.1:" + std::to_string(server.Port());
  settings.DialReadTimeout = 2000;
  settings.ClientBeaconsPerMinute = 3;
  // The beacon functions use the client that Setup configures, with a limit of three per minute.
  cache::Setup(settings);
  auto take = [] {
    return base::Wait([]() -> boost::asio::awaitable<cache::Allowance> {
      co_return co_await cache::TakeClientBeaconAsync("203.0.113.9");
    }());
  };
  // Three takes are allowed and the fourth is limited, yet the counter still rises to 4.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(take(), cache::Allowance::Allowed) << i;
  EXPECT_EQ(take(), cache::Allowance::Limited);
  EXPECT_EQ(admin.Text({"GET", "client_beacons:203.0.113.9"}), "4");
  // The counter key expires within the minute the limit covers.
  long long ttl = admin.Integer({"TTL", "client_beacons:203.0.113.9"});
  EXPECT_GT(ttl, 50);
  EXPECT_LE(ttl, 60);
  // The blocking count and the awaited one are one count.
  EXPECT_EQ(cache::TakeClientBeacon("203.0.113.9"), cache::Allowance::Limited);

  // The capture starts before the server stops, so the one failed take must log exactly one
  // failure line.
  LogCapture log;
  server.Stop();
  EXPECT_EQ(take(), cache::Allowance::Failed);
  EXPECT_EQ(log.Lines("获取数据失败: ").size(), 1u) << log.Text();
  // Releases the client that Setup made.
  cache::Close();
}

}  // namespace
