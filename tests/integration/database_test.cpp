// The pool and its statements against a real MariaDB.
#include "database/database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <set>
#include <thread>

#include "scratch_db.h"

namespace {

using database::Pool;
using database::Value;
using testing_db::Scratch;

class DatabaseTest : public testing::Test {
 protected:
  // The released pointer is owned by this static until TearDownTestSuite deletes it. If Create
  // returns null, scratch_ stays null and SetUp stops every test before it touches the database.
  static void SetUpTestSuite() { scratch_ = Scratch::Create("pool").release(); }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }
  void SetUp() override {
    // Every test uses scratch_. Without it, the test goes to MISSING_SERVICE with kMissing instead
    // of dereferencing a null pointer.
    if (!scratch_) MISSING_SERVICE(testing_db::kMissing);
  }
  // Opens a new pool on the scratch database with the given idle and open limits. A failed open is
  // recorded as a test failure with the error message and yields nullptr, so callers still
  // ASSERT_TRUE on the result.
  static std::shared_ptr<Pool> open(int64_t maxIdle = 4, int64_t maxConn = 16) {
    auto p = database::Open(scratch_->Config(maxIdle, maxConn));
    EXPECT_TRUE(p) << p.error().message;
    return p ? *p : nullptr;
  }
  // Asks the server which session ran the query, so two calls with equal ids show the pool handed
  // out the same connection. A failed query is recorded and returns 0.
  static uint64_t connectionId(Pool& pool) {
    auto id = database::QueryScalar<uint64_t>(pool, "SELECT CONNECTION_ID()");
    EXPECT_TRUE(id) << id.error().message;
    return id.value_or(0);
  }
  static Scratch* scratch_;
};
Scratch* DatabaseTest::scratch_ = nullptr;

// Fields pairs each selected column name with a member, so database::Select fills a row by name.
// Every member is optional, so a SQL NULL comes back as an empty value rather than a default.
struct TypedRow {
  std::optional<int64_t> i;
  std::optional<uint64_t> u;
  std::optional<float> f;
  std::optional<double> d;
  std::optional<bool> b;
  std::optional<std::string> t;
  std::optional<std::string> bin;
  std::optional<base::Timestamp> ts;
  static constexpr auto Fields() {
    using base::Field;
    return std::tuple{Field{"i", &TypedRow::i},     Field{"u", &TypedRow::u},  Field{"f", &TypedRow::f},
                      Field{"d", &TypedRow::d},     Field{"b", &TypedRow::b},  Field{"t", &TypedRow::t},
                      Field{"bin", &TypedRow::bin}, Field{"ts", &TypedRow::ts}};
  }
};

TEST_F(DatabaseTest, EveryValueKindRoundTrips) {
  auto pool = open();
  ASSERT_TRUE(pool);
  ASSERT_TRUE(
      pool->Exec("CREATE TABLE typed (n int, i bigint, u bigint unsigned, f float, d double, b boolean, "
                 "t longtext, bin longblob, ts datetime(3))"));
  // The explicit length keeps the embedded NUL and the bytes after it. Built from the literal
  // alone, the string would end at the NUL.
  const std::string binary("a\0b\xff\xfe", 5);
  // Row 1 holds the extremes of each type, row 2 small, negative, empty and zero values, and row 3
  // only NULLs. n is bound as the first column and gives the ORDER BY its order.
  struct Case {
    int n;
    Value i, u, f, d, b, t, bin, ts;
  } cases[] = {
      {1, std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max(), 0.1f, 0.1, true, "展览😀", binary,
       base::Timestamp{1652162587123}},
      {2, int64_t{-1}, uint64_t{0}, -2.5f, 1e300, false, "", std::string(), base::Timestamp{0}},
      {3, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, std::optional<base::Timestamp>()},
  };
  for (const auto& c : cases)
    ASSERT_TRUE(pool->Exec("INSERT INTO typed VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           {c.n, c.i, c.u, c.f, c.d, c.b, c.t, c.bin, c.ts}))
        << c.n;

  // n is not selected, so rows come back in insertion order (1, 2, 3) while the struct never sees
  // n.
  auto rows = database::Select<TypedRow>(*pool, "SELECT i, u, f, d, b, t, bin, ts FROM typed ORDER BY n");
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 3u);
  const TypedRow& a = (*rows)[0];
  EXPECT_EQ(a.i, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(a.u, std::numeric_limits<uint64_t>::max());
  // Floating values are compared exactly, so any conversion on the way in or out that changes a
  // bit fails here.
  EXPECT_EQ(a.f, 0.1f);
  EXPECT_EQ(a.d, 0.1);
  EXPECT_EQ(a.b, true);
  EXPECT_EQ(a.t, "展览😀");
  EXPECT_EQ(a.bin, binary);
  EXPECT_EQ(a.ts, base::Timestamp{1652162587123});
  const TypedRow& b = (*rows)[1];
  EXPECT_EQ(b.i, -1);
  EXPECT_EQ(b.u, 0u);
  EXPECT_EQ(b.f, -2.5f);
  EXPECT_EQ(b.d, 1e300);
  EXPECT_EQ(b.b, false);
  EXPECT_EQ(b.t, "");  // empty, not NULL
  EXPECT_EQ(b.bin, "");
  EXPECT_EQ(b.ts, base::Timestamp{0});
  const TypedRow& n = (*rows)[2];
  // Every column of row 3 was bound as NULL, so every optional must be empty. A zero, false or ""
  // would make this fail.
  EXPECT_FALSE(n.i || n.u || n.f || n.d || n.b || n.t || n.bin || n.ts);
}

TEST_F(DatabaseTest, LongTextsAreReadWhole) {
  auto pool = open();
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->Exec("CREATE TABLE texts (n int, body longtext)"));
  // Grows to at least 300000 bytes of mixed ASCII, multibyte and four-byte UTF-8 text, so it must
  // be read in more than one piece or into a grown buffer.
  std::string big;
  while (big.size() < 300000) big += "长文本 with 😀 and more; ";
  // A long value between short ones: the buffers grow for it and still read the next rows right.
  const std::vector<std::string> bodies = {"short", big, "x", big + "!", ""};
  for (size_t i = 0; i < bodies.size(); ++i) ASSERT_TRUE(pool->Exec("INSERT INTO texts VALUES (?, ?)", {i, bodies[i]}));
  // The same kept statement again, all rows and then one by one: its buffers, reused and
  // shrunk after a long value, read every value whole each time.
  for (int round = 0; round < 2; ++round) {
    // The rows the callback receives, in order, compared with bodies after each round.
    std::vector<std::string> read;
    auto n =
        pool->Query("SELECT body FROM texts ORDER BY n", {}, [&](const database::Row& row) -> base::Expected<void> {
          std::string s;
          // Assign must succeed for each row, including the empty body of row 4.
          EXPECT_TRUE(database::Assign(s, row[0]));
          read.push_back(std::move(s));
          return {};
        });
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, bodies.size());
    EXPECT_EQ(read, bodies);
  }
  // The order 1, 2, 3, 0, 1 alternates long and short values, so a buffer grown for n=1 is reused
  // for "x", then the long one again, then two shorter ones.
  for (size_t i : {1, 2, 3, 0, 1}) {
    auto one = database::QueryScalar<std::string>(*pool, "SELECT body FROM texts WHERE n = ?", {i});
    ASSERT_TRUE(one) << one.error().message;
    EXPECT_EQ(*one, bodies[i]) << i;
  }
}

TEST_F(DatabaseTest, ExecReportsMatchedRowsAndInsertIds) {
  auto pool = open();
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->Exec("CREATE TABLE counted (id bigint unsigned AUTO_INCREMENT PRIMARY KEY, v int)"));
  auto first = pool->Exec("INSERT INTO counted (v) VALUES (?)", {7});
  auto second = pool->Exec("INSERT INTO counted (v) VALUES (?)", {7});
  ASSERT_TRUE(first && second);
  // Two single-row inserts into a new AUTO_INCREMENT table get consecutive ids.
  EXPECT_EQ(second->insertId, first->insertId + 1);
  // Rows whose value does not change still count as matched.
  auto same = pool->Exec("UPDATE counted SET v = ? WHERE v = ?", {7, 7});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->affectedRows, 2u);
  // No row has id 999, so nothing matches and the count is 0.
  auto none = pool->Exec("UPDATE counted SET v = ? WHERE id = ?", {1, 999});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->affectedRows, 0u);
}

TEST_F(DatabaseTest, ServerErrorsKeepTheConnectionUsable) {
  // Limits of one idle and one open connection force every statement here through the same
  // session.
  auto pool = open(1, 1);
  ASSERT_TRUE(pool);
  uint64_t before = connectionId(*pool);
  // A server syntax error, a client-side argument-count check, and a server error from a missing
  // table after the statement is prepared.
  struct Case {
    const char* sql;
    database::Params params;
    const char* error;
  } cases[] = {
      {"SELEC 1", {}, "Error 1064"},
      {"SELECT ? + ?", {1}, "statement takes 2 arguments, 1 given"},
      {"SELECT * FROM no_such_table WHERE id = ?", {1}, "Error 1146"},
  };
  for (const auto& c : cases) {
    auto r = pool->Exec(c.sql, c.params);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
  }
  // An unchanged CONNECTION_ID and a single open connection show that none of the three errors
  // made the pool drop or replace the session.
  EXPECT_EQ(connectionId(*pool), before);
  EXPECT_EQ(pool->GetStats().open, 1);
}

TEST_F(DatabaseTest, FailedAndSlowStatementsAreTracedWithoutValues) {
  auto pool = open();
  ASSERT_TRUE(pool);
  ASSERT_TRUE(pool->Exec("CREATE TABLE traced (code varchar(8) NOT NULL)"));
  const std::string secret = "S3cr3t-123456";  // longer than the column: the insert fails
  // Everything the pool prints between here and GetCapturedStdout is checked below. That includes
  // the traces of the two failures and the slow statement.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(pool->Exec("INSERT INTO traced (code) VALUES (?)", {secret}));
  // The failed insert left no row, so nothing matches and QueryScalar fails. Its trace must read
  // "record not found".
  EXPECT_FALSE(database::QueryScalar<std::string>(*pool, "SELECT code FROM traced WHERE code = ?", {secret}));
  // Sleeps 0.25 s, past the 200 ms threshold named in the expected slow trace.
  EXPECT_TRUE(pool->Exec("SELECT SLEEP(?)", {0.25}));
  EXPECT_TRUE(pool->Exec("SELECT ?", {secret}));  // quick and fine: no trace
  std::string out = testing::internal::GetCapturedStdout();

  // Traces carry the SQL with its placeholders; the bound value must not appear anywhere.
  EXPECT_EQ(out.find(secret), std::string::npos) << out;
  EXPECT_NE(out.find("Data too long for column 'code'"), std::string::npos) << out;
  EXPECT_NE(out.find("[rows:0] INSERT INTO traced (code) VALUES (?)"), std::string::npos) << out;
  EXPECT_NE(out.find("record not found"), std::string::npos) << out;
  EXPECT_NE(out.find("[rows:0] SELECT code FROM traced WHERE code = ?"), std::string::npos) << out;
  EXPECT_NE(out.find("SLOW SQL >= 200ms"), std::string::npos) << out;
  EXPECT_NE(out.find("[rows:1] SELECT SLEEP(?)"), std::string::npos) << out;
  EXPECT_EQ(out.find("SELECT ?\n"), std::string::npos) << out;
}

TEST_F(DatabaseTest, MoreBorrowersThanConnectionsAllFinish) {
  // 8 threads × 20 queries = 160 borrows against at most two connections. With no failures,
  // borrowers waited for a free connection instead of failing.
  auto pool = open(2, 2);
  ASSERT_TRUE(pool);
  std::mutex mutex;
  std::set<uint64_t> seen;
  // Atomic because all threads increment it without the mutex. The mutex guards only the set.
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto id = database::QueryScalar<uint64_t>(*pool, "SELECT CONNECTION_ID()");
        if (!id) {
          ++failures;
          continue;
        }
        std::lock_guard lock(mutex);
        seen.insert(*id);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // The server saw at most two sessions of this pool, and both were kept for reuse.
  EXPECT_LE(seen.size(), 2u);
  EXPECT_LE(pool->GetStats().open, 2);
  EXPECT_LE(pool->GetStats().idle, 2);
}

// With maxIdle 0 or -1, no connection is kept, so the second query gets a new session and none
// stays open. With 1 or 3, the one session used is kept, so idle and open are both 1 even for 3.
// maxConn is 0 in every case.
TEST_F(DatabaseTest, IdleLimitDecidesReuse) {
  struct Case {
    int64_t maxIdle;
    bool reused;
    int64_t idleAfter;
  } cases[] = {{0, false, 0}, {-1, false, 0}, {1, true, 1}, {3, true, 1}};
  for (const auto& c : cases) {
    auto pool = open(c.maxIdle, 0);
    ASSERT_TRUE(pool);
    uint64_t first = connectionId(*pool);
    uint64_t second = connectionId(*pool);
    EXPECT_EQ(first == second, c.reused) << c.maxIdle;
    EXPECT_EQ(pool->GetStats().idle, c.idleAfter) << c.maxIdle;
    // After each query returns its connection, nothing is borrowed, so open must equal idle.
    EXPECT_EQ(pool->GetStats().open, c.idleAfter) << c.maxIdle;
  }
}

TEST_F(DatabaseTest, KilledIdleConnectionIsReplaced) {
  auto pool = open(1, 1);
  ASSERT_TRUE(pool);
  uint64_t victim = connectionId(*pool);
  // The admin connection ends the pooled session while it sits idle. The next query must still
  // succeed on a session with a new id.
  ASSERT_TRUE(scratch_->Admin().Exec("KILL CONNECTION ?", {victim}));
  auto next = database::QueryScalar<uint64_t>(*pool, "SELECT CONNECTION_ID()");
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_NE(*next, victim);
}

TEST_F(DatabaseTest, ConnectionLostDuringAStatementIsDiscarded) {
  auto pool = open(1, 1);
  ASSERT_TRUE(pool);
  uint64_t victim = connectionId(*pool);
  // Starts as a success value, so the ASSERT_FALSE below passes only if the thread's Exec stored a
  // failure.
  base::Expected<database::ExecResult> sleeping = database::ExecResult{};
  // SLEEP(600) keeps the statement running on the server long enough to be killed in the middle of
  // it.
  std::thread t([&] { sleeping = pool->Exec("SELECT SLEEP(?)", {600}); });
  // Wait until the server runs the statement, then end its session.
  bool running = false;
  // Polls the process list up to 5000 times with 2 ms sleeps in between, about 10 s in all, until
  // the victim session is seen running the SLEEP.
  for (int i = 0; i < 5000 && !running; ++i) {
    auto n = database::QueryScalar<int64_t>(
        scratch_->Admin(),
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ? AND INFO LIKE 'SELECT SLEEP%'", {victim});
    running = n && *n == 1;
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(running);
  ASSERT_TRUE(scratch_->Admin().Exec("KILL CONNECTION ?", {victim}));
  t.join();
  ASSERT_FALSE(sleeping);
  EXPECT_NE(sleeping.error().message.find("Error 20"), std::string::npos) << sleeping.error().message;
  EXPECT_EQ(pool->GetStats().open, 0);  // not put back
  // With the broken session discarded, the next borrow must open a new one with a nonzero id.
  uint64_t next = connectionId(*pool);
  EXPECT_NE(next, 0u);
  EXPECT_NE(next, victim);
}

TEST_F(DatabaseTest, OpenFailuresNameTheCauseButNeverThePassword) {
  auto good = scratch_->Config();
  auto refused = good;
  // Port 1 on loopback, where the open is expected to be refused.
  refused.Host = "127.0.0.1:1";
  auto badPort = good;
  // A port that is not a number must be rejected with "invalid port".
  badPort.Host = "127.0.0.1:port";
  auto wrongPassword = good;
  // The real password is a substring of this one, and each case searches for its own conf.Password
  // in both the log and the error.
  wrongPassword.Password = "not-the-password-" + good.Password;
  struct Case {
    database::Settings conf;
    const char* error;
  } cases[] = {{refused, "Error 2002"}, {badPort, "invalid port"}, {wrongPassword, "Access denied"}};
  for (const auto& c : cases) {
    // InitDB reports a failed open on stderr, checked below for the "open db failed:" line.
    testing::internal::CaptureStderr();
    auto db = database::InitDB(c.conf);
    std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(db) << c.error;
    EXPECT_NE(db.error().message.find(c.error), std::string::npos) << db.error().message;
    EXPECT_NE(logged.find("open db failed:"), std::string::npos) << logged;
    EXPECT_EQ(logged.find(c.conf.Password), std::string::npos);
    EXPECT_EQ(db.error().message.find(c.conf.Password), std::string::npos);
  }
  auto pool = database::Open(good);
  ASSERT_TRUE(pool);
  // After the failures, the unchanged settings still open, and the pool reports the server version
  // and a datetime precision of 3.
  EXPECT_NE((*pool)->ServerVersion().find("MariaDB"), std::string::npos);
  EXPECT_EQ((*pool)->DatetimePrecision(), 3);
}

TEST_F(DatabaseTest, SessionsAreStrictAndUtf8mb4) {
  auto pool = open();
  ASSERT_TRUE(pool);
  auto mode = database::QueryScalar<std::string>(*pool, "SELECT @@SESSION.sql_mode");
  ASSERT_TRUE(mode);
  // STRICT_ALL_TABLES makes an over-long value an error instead of a silent truncation. The trace
  // test above relies on that for its failing insert.
  EXPECT_NE(mode->find("STRICT_ALL_TABLES"), std::string::npos) << *mode;
  auto charset = database::QueryScalar<std::string>(*pool, "SELECT @@SESSION.character_set_client");
  ASSERT_TRUE(charset);
  EXPECT_EQ(*charset, "utf8mb4");
}

}  // namespace
