// The sign-in code store and its connection pool against a redis-server of the test's own,
// started on a free loopback port and stopped at the end. The checks look at the server
// through a separate plain hiredis connection (connection counts, command statistics,
// TTLs), so they do not rely on the code under test.
#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "redis_server.h"
#include "test_support.h"

#include "cache/redis.h"
#include "cache/redis_client.h"
#include "cache/settings.h"
#include "logging/log.h"
#include "logging/log_internal.h"

namespace {

using test_support::Admin;
using test_support::freePort;
using test_support::LogCapture;
using test_support::RedisServer;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ------------------------------------------------------------------ set-up

cache::Settings settings(int port) {
  // Each test copies these settings and overrides only the fields it checks. Address is the one
  // field that changes with the port; MaxActive is left at 0 here, and
  // MaxActiveBoundsOpenConnections raises it to 2 to check a bound.
  cache::Settings r;
  r.Address = "127.0.0.1:" + std::to_string(port);
  r.MaxIdle = 4;
  r.MaxActive = 0;
  r.DialConnectTimeout = 2000;
  return r;
}

// Tests call this again after cache::Close with new settings (see the table-driven loops), so each
// case starts from a store set up for it alone.
void useStore(const cache::Settings& r) { cache::Setup(r); }

// The key layouts are written out here, not taken from the code under test, so a change of prefix
// in cache shows up as a failing admin GET or EXISTS.
std::string codeKey(const std::string& email) { return "verification_code:" + email; }
std::string attemptsKey(const std::string& email) { return "verification_code_attempts:" + email; }

// Members are built in declaration order: server starts and probes its port before Connect opens
// the admin connection. In reverse order, admin is freed before the server is killed.
class RedisStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Up());
    useStore(settings(server.Port()));
  }
  // Runs before the members are destroyed, so the store's pooled connections end while the server
  // is still running.
  void TearDown() override { cache::Close(); }

  RedisServer server{freePort()};
  Admin admin = server.Connect();
};

// ------------------------------------------------------------------ the codes

TEST_F(RedisStore, StoreReadReplaceDelete) {
  // The capture starts before the first operation, so the check at the end covers every step of
  // the sequence.
  LogCapture log;
  const std::string email = "publisher@example.com";
  // A key that was never written reads as the empty string, the same value the expiry test expects
  // for an expired code.
  EXPECT_EQ(cache::GetVerificationCode(email), "");
  ASSERT_TRUE(cache::CreateVerificationCode(email, "123456"));
  EXPECT_EQ(cache::GetVerificationCode(email), "123456");
  EXPECT_EQ(admin.Text({"GET", codeKey(email)}), "123456");

  // A second create for the same address overwrites the stored code rather than failing.
  ASSERT_TRUE(cache::CreateVerificationCode(email, "654321"));
  EXPECT_EQ(cache::GetVerificationCode(email), "654321");

  EXPECT_TRUE(cache::DeleteVerificationCode(email));
  EXPECT_EQ(cache::GetVerificationCode(email), "");
  EXPECT_EQ(admin.Integer({"EXISTS", codeKey(email)}), 0);
  EXPECT_TRUE(cache::DeleteVerificationCode(email)) << "deleting a missing code succeeds";
  EXPECT_TRUE(log.Errors().empty()) << log.Text();
}

TEST_F(RedisStore, LifeIs300SecondsAndANewCodeRestartsIt) {
  const std::string email = "life@example.com";
  ASSERT_TRUE(cache::CreateVerificationCode(email, "111111"));
  EXPECT_EQ(admin.Integer({"TTL", codeKey(email)}), 300);
  // The admin connection cuts the life to 7 seconds, so the following 300 shows that the second
  // create sets a fresh life instead of keeping the old one.
  ASSERT_EQ(admin.Integer({"EXPIRE", codeKey(email), "7"}), 1);
  ASSERT_TRUE(cache::CreateVerificationCode(email, "222222"));
  EXPECT_EQ(admin.Integer({"TTL", codeKey(email)}), 300);
  EXPECT_EQ(cache::GetVerificationCode(email), "222222");
}

TEST_F(RedisStore, ExpiredCodeReadsEmptyWithoutLogLine) {
  const std::string email = "expired@example.com";
  ASSERT_TRUE(cache::CreateVerificationCode(email, "333333"));
  // After a 30 ms expiry the loop waits until PTTL answers -2, Redis's reply for a missing key.
  // The key is then gone on the server before the store reads it.
  ASSERT_EQ(admin.Integer({"PEXPIRE", codeKey(email), "30"}), 1);
  while (admin.Integer({"PTTL", codeKey(email)}) != -2) std::this_thread::sleep_for(10ms);
  // The capture starts only after the wait, so the empty-log check covers the read alone.
  LogCapture log;
  EXPECT_EQ(cache::GetVerificationCode(email), "");
  EXPECT_EQ(log.Text(), "");
}

TEST_F(RedisStore, AddressesAreKeysExactlyAsGiven) {
  struct Case {
    std::string email, code;
  } cases[] = {
      {"User@Example.com", "100001"}, {"user@example.com", "100002"}, {" user@example.com ", "100003"},
      {"用户@例子.中国", "100004"},   {"a\r\nSET x y", "100005"},  // written as one argument, never as command text
  };
  for (const Case& c : cases) ASSERT_TRUE(cache::CreateVerificationCode(c.email, c.code)) << c.email;
  for (const Case& c : cases) {
    EXPECT_EQ(cache::GetVerificationCode(c.email), c.code) << c.email;
    EXPECT_EQ(admin.Text({"GET", codeKey(c.email)}), c.code) << c.email;
  }
  // Had the address been spliced into command text, the CRLF would have run SET x y and created
  // key x.
  EXPECT_EQ(admin.Integer({"EXISTS", "x"}), 0);
  EXPECT_TRUE(cache::DeleteVerificationCode("USER@EXAMPLE.COM"));
  EXPECT_EQ(cache::GetVerificationCode("User@Example.com"), "100001");
}

TEST_F(RedisStore, FifthWrongCodeDeletesTheCode) {
  const std::string email = "guess@example.com";
  ASSERT_TRUE(cache::CreateVerificationCode(email, "424242"));
  // The loop records one failure fewer than the limit. With a limit of 5 that is i = 1..4, so the
  // count reads "4" and the code must still be readable after each failure.
  for (int i = 1; i < cache::kMaxVerificationAttempts; ++i) {
    ASSERT_TRUE(cache::RecordFailedVerification(email));
    EXPECT_EQ(cache::GetVerificationCode(email), "424242") << "after " << i << " wrong codes";
  }
  EXPECT_EQ(admin.Text({"GET", attemptsKey(email)}), "4");
  // The attempts key has a life of its own, positive and no longer than the code's 300 seconds.
  long long life = admin.Integer({"TTL", attemptsKey(email)});
  EXPECT_GT(life, 0);
  EXPECT_LE(life, 300);

  // This failure brings the count to the limit and removes the code.
  ASSERT_TRUE(cache::RecordFailedVerification(email));
  EXPECT_EQ(cache::GetVerificationCode(email), "") << "the fifth wrong code ends the code";

  // A new code starts a new count.
  ASSERT_TRUE(cache::CreateVerificationCode(email, "515151"));
  // Creating a code removes the old count, so the five earlier failures do not carry over to the
  // new code.
  EXPECT_EQ(admin.Integer({"EXISTS", attemptsKey(email)}), 0);
  for (int i = 1; i < cache::kMaxVerificationAttempts; ++i) ASSERT_TRUE(cache::RecordFailedVerification(email));
  EXPECT_EQ(cache::GetVerificationCode(email), "515151");

  // Using the code clears the count with it.
  EXPECT_TRUE(cache::DeleteVerificationCode(email));
  EXPECT_EQ(admin.Integer({"EXISTS", attemptsKey(email)}), 0);
}

TEST_F(RedisStore, ConcurrentWrongCodesAreAllCounted) {
  const std::string email = "burst@example.com";
  ASSERT_TRUE(cache::CreateVerificationCode(email, "777777"));
  std::vector<std::thread> threads;
  std::atomic<int> counted = 0;
  // Each thread adds 1 only when its call reports success. Reaching 12 means the calls still
  // succeed after the code was removed at the fifth, and the stored "12" means no increment was
  // lost between threads.
  for (int i = 0; i < 12; ++i) threads.emplace_back([&] { counted += cache::RecordFailedVerification(email) ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counted, 12);
  EXPECT_EQ(admin.Text({"GET", attemptsKey(email)}), "12");
  EXPECT_EQ(admin.Integer({"EXISTS", codeKey(email)}), 0);
}

TEST_F(RedisStore, AfterCloseEveryOperationFails) {
  ASSERT_TRUE(cache::CreateVerificationCode("closed@example.com", "123123"));
  LogCapture log;
  // The capture was started before Close, so Close's own line can be counted exactly once.
  cache::Close();
  EXPECT_EQ(log.Lines("Redis关闭.").size(), 1u);
  EXPECT_FALSE(cache::CreateVerificationCode("closed@example.com", "321321"));
  EXPECT_EQ(cache::GetVerificationCode("closed@example.com"), "");
  EXPECT_FALSE(cache::DeleteVerificationCode("closed@example.com"));
  EXPECT_FALSE(cache::RecordFailedVerification("closed@example.com"));
  // Four calls fail after Close, one ERROR line each. Get signals failure only through its empty
  // result and its log line.
  EXPECT_EQ(log.Errors().size(), 4u) << log.Text();
  EXPECT_EQ(log.Lines("创建数据失败: redis: get on closed pool").size(), 1u) << log.Text();
  // Close leaves the stored data alone: the server still holds the first code.
  EXPECT_EQ(admin.Text({"GET", codeKey("closed@example.com")}), "123123");
}

// ------------------------------------------------------------------ Redis unreachable

TEST(RedisDown, OperationsFailWithTheirLinesAndRecoverWhenRedisComesUp) {
  // Nothing listens on this port yet, so every dial is refused; the error lines below quote that
  // refusal.
  const int port = freePort();
  LogCapture log;
  useStore(settings(port));
  EXPECT_EQ(log.Lines("初始化Redis完毕.").size(), 1u) << "start-up does not need Redis";

  EXPECT_FALSE(cache::CreateVerificationCode("down@example.com", "246810"));
  EXPECT_EQ(cache::GetVerificationCode("down@example.com"), "");
  EXPECT_FALSE(cache::DeleteVerificationCode("down@example.com"));
  // Each operation logs its own prefix followed by this dial error, naming the address and port
  // that was tried.
  const std::string refused = ": dial tcp 127.0.0.1:" + std::to_string(port) + ": connection refused";
  for (const char* line : {"创建数据失败", "获取数据失败", "删除数据失败"}) {
    auto lines = log.Lines(line + refused);
    ASSERT_EQ(lines.size(), 1u) << line << "\n" << log.Text();
    EXPECT_NE(lines[0].find(" ERRO "), std::string::npos) << lines[0];
  }

  // The store was set up while the port was closed and is not set up again, yet the operations
  // below succeed once the server listens.
  RedisServer server(port);
  ASSERT_TRUE(server.Up());
  EXPECT_TRUE(cache::CreateVerificationCode("down@example.com", "246810"));
  EXPECT_EQ(cache::GetVerificationCode("down@example.com"), "246810");
  cache::Close();
}

// ------------------------------------------------------------------ AUTH and SELECT

TEST(RedisConnect, AuthAndSelectOnlyWhenConfigured) {
  const std::string password = "pw-Zq8vT1xR";
  struct Case {
    const char* name;
    bool serverPassword;
    std::string password;
    int64_t database;
    bool works;
  } cases[] = {
      {"no password, database 0", false, "", 0, true},        {"database 3", false, "", 3, true},
      {"database out of range", false, "", 99, false},        {"password", true, password, 0, true},
      {"password and database 3", true, password, 3, true},   {"password missing", true, "", 0, false},
      {"password wrong", true, "not-the-password", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisServer server(freePort(), c.serverPassword ? password : "");
    ASSERT_TRUE(server.Up());
    Admin admin = server.Connect();
    // RESETSTAT clears the command statistics, including the admin connection's own AUTH from
    // Connect. The cmdstat entries read below then count only the store's commands.
    ASSERT_EQ(admin.Text({"CONFIG", "RESETSTAT"}), "OK");
    LogCapture log;
    cache::Settings r = settings(server.Port());
    r.Password = c.password;
    r.Database = c.database;
    useStore(r);

    EXPECT_EQ(cache::CreateVerificationCode("auth@example.com", "135790"), c.works);
    EXPECT_EQ(cache::GetVerificationCode("auth@example.com"), c.works ? "135790" : "");
    // A failing case logs two ERROR lines, one for the create and one for the read.
    EXPECT_EQ(log.Errors().size(), c.works ? 0u : 2u) << log.Text();
    // The server's real password must never appear in the log, whether the case succeeds or fails.
    EXPECT_EQ(log.Text().find(password), std::string::npos);

    std::string auth = admin.Info("commandstats", "cmdstat_auth");
    std::string select = admin.Info("commandstats", "cmdstat_select");
    // AUTH is expected only when a password is configured and SELECT only for a non-zero database.
    // Database 99 therefore also expects a cmdstat_select entry, although it does not work.
    EXPECT_EQ(auth.empty(), c.password.empty()) << auth;
    EXPECT_EQ(select.empty(), c.database == 0) << select;
    if (c.works && c.database != 0) {
      // INFO keyspace lists only databases that hold keys: keys=1 in the chosen database and no
      // db0 line show the code was written to the selected database.
      EXPECT_NE(admin.Info("keyspace", "db" + std::to_string(c.database)).find("keys=1"), std::string::npos);
      EXPECT_EQ(admin.Info("keyspace", "db0"), "");
    }
    cache::Close();
  }
}

// ------------------------------------------------------------------ the pool

cache::RedisConfig poolSettings(int port) {
  // Settings for a cache::Pool built directly, without the store around it. Tests set MaxActive
  // and the other fields themselves.
  cache::RedisConfig r;
  r.Address = "127.0.0.1:" + std::to_string(port);
  r.MaxIdle = 4;
  return r;
}

TEST(RedisPool, MaxActiveBoundsOpenConnections) {
  RedisServer server(freePort());
  ASSERT_TRUE(server.Up());
  Admin admin = server.Connect();
  // Accepted counts every connection since the server started, the admin's included; subtracting
  // this baseline leaves only the store's connections.
  const long long before = admin.Accepted();
  cache::Settings r = settings(server.Port());
  r.MaxActive = 2;
  r.MaxIdle = 10;
  useStore(r);

  std::atomic<int> failures = 0;
  std::vector<std::thread> callers;
  for (int t = 0; t < 10; ++t) {
    callers.emplace_back([t, &failures] {
      for (int i = 0; i < 20; ++i) {
        std::string email = "caller" + std::to_string(t) + "@example.com";
        // The codes differ for each thread and call, for example t = 3 and i = 7 give 100307. A
        // read that returned another caller's code would therefore count as a failure.
        std::string code = std::to_string(100000 + t * 100 + i);
        if (!cache::CreateVerificationCode(email, code) || cache::GetVerificationCode(email) != code) ++failures;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(failures, 0);
  // 10 threads run 20 create-and-read pairs each, 400 operations in all, over at most 2
  // connections.
  EXPECT_LE(admin.Accepted() - before, 2);
  cache::Close();
}

TEST(RedisPool, IdleLimitAndIdleLife) {
  RedisServer server(freePort());
  ASSERT_TRUE(server.Up());
  Admin admin = server.Connect();
  struct Case {
    const char* name;
    int64_t maxIdle, idleTimeoutMs;
    bool pause;  // wait past the idle life between operations
    long long opened;
  } cases[] = {
      {"max_idle 0 opens one per operation", 0, 0, false, 5},
      {"max_idle 1 reuses one", 1, 0, false, 1},
      {"idle_timeout 0 keeps idle connections", 1, 0, true, 1},
      {"idle_timeout closes older ones", 1, 20, true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cache::Settings r = settings(server.Port());
    r.MaxIdle = c.maxIdle;
    r.IdleTimeout = c.idleTimeoutMs;
    useStore(r);
    // The baseline is taken per case after useStore, so each case counts only the connections its
    // own five creates opened.
    const long long before = admin.Accepted();
    for (int i = 0; i < 5; ++i) {
      // The 60 ms pause is longer than the 20 ms idle life of the last case. Traced: max_idle 0
      // gives 5 connections, max_idle 1 gives 1, a 0 timeout keeps the 1 across pauses, and 20 ms
      // reopens each time, 5.
      if (c.pause && i > 0) std::this_thread::sleep_for(60ms);
      ASSERT_TRUE(cache::CreateVerificationCode("idle@example.com", "000000"));
    }
    EXPECT_EQ(admin.Accepted() - before, c.opened);
    cache::Close();
  }
  // The closed connections are really gone from the server.
  for (int i = 0; i < 200 && admin.Info("clients", "connected_clients") != "1"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(admin.Info("clients", "connected_clients"), "1");
}

TEST(RedisPool, BorrowerWaitsWhileMaxActiveAreLent) {
  RedisServer server(freePort());
  ASSERT_TRUE(server.Up());
  Admin admin = server.Connect();
  const long long before = admin.Accepted();
  cache::RedisConfig r = poolSettings(server.Port());
  r.MaxActive = 1;
  cache::Pool pool(r);

  auto first = pool.Get();
  ASSERT_TRUE(first);
  // Moving the only lease into an optional lets the test return it at a moment of its choosing
  // with reset().
  std::optional<cache::Pool::Lease> held(std::move(*first));
  std::atomic<bool> done = false;
  base::Expected<cache::Reply> result = base::Fail("not run");
  std::thread borrower([&] {
    auto conn = pool.Get();
    result = conn ? (*conn)->Do({"PING"}) : base::Expected<cache::Reply>(std::unexpected(conn.error()));
    done = true;
  });
  while (pool.Statistics().waiting != 1 && !done) std::this_thread::yield();
  EXPECT_FALSE(done) << "borrowed beyond max_active";
  // Returning the lease wakes the waiter, which is lent the same connection: Accepted rises by
  // exactly 1.
  held.reset();
  borrower.join();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->text, "PONG");
  EXPECT_EQ(admin.Accepted() - before, 1);
}

TEST(RedisPool, CloseWakesWaitingBorrowersWithAnError) {
  RedisServer server(freePort());
  ASSERT_TRUE(server.Up());
  cache::RedisConfig r = poolSettings(server.Port());
  r.MaxActive = 1;
  cache::Pool pool(r);
  auto first = pool.Get();
  ASSERT_TRUE(first);
  std::optional<cache::Pool::Lease> held(std::move(*first));
  std::optional<std::string> error;
  std::atomic<bool> done = false;
  std::thread borrower([&] {
    auto conn = pool.Get();
    error = conn ? "" : conn.error().message;
    done = true;
  });
  while (pool.Statistics().waiting != 1 && !done) std::this_thread::yield();
  // Close is called while one lease is out and one borrower waits. The borrower must wake with the
  // closed-pool error instead of blocking.
  ASSERT_TRUE(pool.Close());
  borrower.join();
  EXPECT_EQ(error, "redis: get on closed pool");
  // The lease outlives Close. After it is returned, both counts are expected to be zero, so a
  // connection returned to a closed pool is not kept idle.
  held.reset();
  EXPECT_EQ(pool.Statistics().active, 0);
  EXPECT_EQ(pool.Statistics().idle, 0);
}

TEST(RedisPool, ConnectionClosedWhileIdleIsReplacedBeforeUse) {
  RedisServer server(freePort());
  ASSERT_TRUE(server.Up());
  Admin admin = server.Connect();
  useStore(settings(server.Port()));
  ASSERT_TRUE(cache::CreateVerificationCode("killed@example.com", "101010"));
  // The server drops the pooled connection (as a restart does); the pool finds that out
  // before lending it again, so no operation fails for it.
  ASSERT_GE(admin.Integer({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}), 1);
  // Waits until only the admin connection remains, so the kill has reached the server before the
  // next create.
  for (int i = 0; i < 200 && admin.Info("clients", "connected_clients") != "1"; ++i) std::this_thread::sleep_for(10ms);
  LogCapture log;
  EXPECT_TRUE(cache::CreateVerificationCode("killed@example.com", "303030"));
  // No failure line at all: the dropped connection must not cost the operation a logged error.
  EXPECT_EQ(log.Lines("创建数据失败: ").size(), 0u) << log.Text();
  EXPECT_EQ(cache::GetVerificationCode("killed@example.com"), "303030");
  cache::Close();
}

TEST(RedisPool, ReadLimitEndsTheOperationAndTheLateReplyIsNeverRead) {
  RedisServer server(freePort());
  ASSERT_TRUE(server.Up());
  Admin admin = server.Connect();
  cache::Settings r = settings(server.Port());
  r.DialReadTimeout = 100;
  r.DialWriteTimeout = 100;
  useStore(r);
  ASSERT_TRUE(cache::CreateVerificationCode("slow@example.com", "111000"));
  const long long before = admin.Accepted();

  // CLIENT PAUSE stops the server answering for 1500 ms, far past the 100 ms read limit set above.
  ASSERT_EQ(admin.Text({"CLIENT", "PAUSE", "1500", "ALL"}), "OK");
  LogCapture log;
  EXPECT_FALSE(cache::CreateVerificationCode("slow@example.com", "222000"));
  EXPECT_EQ(log.Lines("创建数据失败: i/o timeout").size(), 1u) << log.Text();
  admin.Cmd({"PING"});  // answered once the pause is over

  // A reused connection would now read the reply meant for the timed-out transaction.
  EXPECT_TRUE(cache::CreateVerificationCode("slow@example.com", "333000"));
  EXPECT_EQ(cache::GetVerificationCode("slow@example.com"), "333000");
  // The baseline was taken after the first create, so the 1 counted is the replacement for the
  // timed-out connection. The timed-out connection was not lent again.
  EXPECT_EQ(admin.Accepted() - before, 1);
  cache::Close();
}

TEST(RedisPool, PeerGoneDuringAWriteFailsTheOperationOnly) {
  RedisServer server(freePort());
  ASSERT_TRUE(server.Up());
  Admin admin = server.Connect();
  cache::Pool pool(poolSettings(server.Port()));
  // Long enough that the write is still going when the reset comes back: the write then
  // fails with a broken pipe, which must not raise SIGPIPE and end the process.
  const std::string large(64 << 20, 'x');
  {
    auto conn = pool.Get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->Do({"PING"}));
    // The lease is still held, so the kill hits the very connection the SET below writes on.
    ASSERT_GE(admin.Integer({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"}), 1);
    EXPECT_FALSE((*conn)->Do({"SET", "large", large}));
  }
  // Once the failed connection is back, a new Get yields one that works.
  auto conn = pool.Get();
  ASSERT_TRUE(conn);
  EXPECT_TRUE((*conn)->Do({"SET", "small", "x"}));
}

// ------------------------------------------------------------------ secrets

TEST(RedisSecrets, NoCodeOrPasswordReachesTheLog) {
  const std::string password = "Secret-Pw-4711";
  const std::vector<std::string> codes = {"918273", "564738", "102938"};
  RedisServer server(freePort(), password);
  ASSERT_TRUE(server.Up());
  LogCapture log;
  // Three passes: the right password, a wrong one and none. Each pass runs three rounds of create,
  // read and failure record, plus one delete, so every code passes through success and failure
  // paths.
  for (const std::string& pw : {password, std::string("wrong-pw"), std::string()}) {
    cache::Settings r = settings(server.Port());
    r.Password = pw;
    useStore(r);
    for (const std::string& code : codes) {
      cache::CreateVerificationCode("secret@example.com", code);
      cache::GetVerificationCode("secret@example.com");
      cache::RecordFailedVerification("secret@example.com");
    }
    cache::DeleteVerificationCode("secret@example.com");
    cache::Close();
  }
  // With the server stopped, the final create fails at the dial while a password is configured,
  // adding a refused-connection line to the log.
  server.Stop();
  cache::Settings r = settings(server.Port());
  r.Password = password;
  useStore(r);
  cache::CreateVerificationCode("secret@example.com", codes[0]);
  cache::Close();

  const std::string text = log.Text();
  // The two failing passes run ten operations each, and the stopped-server create adds one more,
  // so at least ten ERROR lines are expected.
  EXPECT_GE(log.Errors().size(), 10u) << "the failing cases were logged";
  EXPECT_EQ(text.find(password), std::string::npos) << text;
  for (const std::string& code : codes) EXPECT_EQ(text.find(code), std::string::npos) << code;
}

}  // namespace
