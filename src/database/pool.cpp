#include <fmt/format.h>
#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "base/pool.h"
#include "database/connection.h"
#include "database/database.h"
#include "database/replicas.h"
#include "logging/log.h"

namespace database {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kMaxLifetime = std::chrono::hours(1);
constexpr auto kSlowStatement = std::chrono::milliseconds(200);

// The client library wants its global set-up once and its per-thread state in every
// thread that talks to a server.
void enterThread() {
  static std::once_flag library;
  std::call_once(library, [] { mysql_library_init(0, nullptr, nullptr); });
  struct ThreadState {
    ThreadState() { mysql_thread_init(); }
    ~ThreadState() { mysql_thread_end(); }
  };
  thread_local ThreadState state;
}

// Failed and slow statements go to standard output, apart from the service's log: the
// statement text with its placeholders (never the bound values), how long it took and the
// rows it read or matched.
void trace(std::string_view sql, Clock::time_point start, uint64_t rows, const base::Error* error) {
  auto elapsed = Clock::now() - start;
  if (!error && elapsed < kSlowStatement) return;
  base::LocalTime t = base::ToLocal(base::Now());
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} [mysql] {} [{:.3f}ms] [rows:{}] {}\n", t.year,
                                 t.month, t.day, t.hour, t.minute, t.second,
                                 error ? std::string_view(error->message) : std::string_view("SLOW SQL >= 200ms"),
                                 std::chrono::duration<double, std::milli>(elapsed).count(), rows, sql);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// 3 on MariaDB, MySQL 5.6, 5.7 and every later version; 0 on the other 5.x servers,
// which know no fractional seconds.
int datetimePrecision(std::string_view version) {
  if (version.find("MariaDB") != std::string_view::npos) return 3;
  if (version.starts_with("5.6.") || version.starts_with("5.7.")) return 3;
  if (version.starts_with("5.")) return 0;
  return 3;
}

std::shared_ptr<Pool> installed;
std::mutex installedMutex;

// The caller's row callback; on a replica's pool it also counts the rows handed over, since
// only a read that failed before its first row may run again on the primary.
class CountedRows {
 public:
  CountedRows(const RowFn& onRow, bool count) : onRow_(onRow) {
    if (count)
      counted_ = [this](const Row& row) {
        ++delivered_;
        return onRow_(row);
      };
  }
  CountedRows(const CountedRows&) = delete;
  CountedRows& operator=(const CountedRows&) = delete;
  const RowFn* Fn() const { return counted_ ? &counted_ : &onRow_; }
  uint64_t Delivered() const { return delivered_; }

 private:
  const RowFn& onRow_;
  RowFn counted_;
  uint64_t delivered_ = 0;
};

}  // namespace

struct Pool::Impl {
  using Connections = base::Pool<Connection>;
  using Lease = Connections::Lease;

  explicit Impl(Endpoint endpoint, Connections::Options options)
      : endpoint(std::move(endpoint)),
        connections(std::move(options), {.dial = [this] { return Connection::Connect(this->endpoint); },
                                         .alive = [](Connection& c) { return !expired(c) && c.StillOpen(); },
                                         .reusable = [](Connection& c) { return !c.Broken() && !expired(c); }}) {}

  Endpoint endpoint;
  Connections connections;
  std::string version;
  int precision = 3;
  // Set on a read replica's pool only: told of a read the replica failed, which then runs on
  // the primary instead.
  std::function<void(const base::Error&)> lost;

  // A replica's read that failed before handing over any row is safe to run again elsewhere;
  // a missing row or a row the caller refused is an answer, not a failure of the replica.
  bool fallsBack(const base::Error& e, uint64_t delivered) {
    if (!lost || delivered > 0 || !e.Is(base::ErrorCategory::Unavailable)) return false;
    lost(e);
    return true;
  }

  static bool expired(const Connection& c) { return Clock::now() - c.Born() >= kMaxLifetime; }

  template <class Fn>
  auto run(std::string_view sql, Fn&& fn) -> decltype(fn(std::declval<Lease&>())) {
    auto start = Clock::now();
    enterThread();
    auto lease = connections.Get();
    if (!lease) {
      trace(sql, start, 0, &lease.error());
      return std::unexpected(lease.error());
    }
    auto out = fn(*lease);
    if (out)
      trace(sql, start, out->rows, nullptr);
    else
      trace(sql, start, 0, &out.error());
    return out;
  }

  // run for a coroutine: borrows without holding the thread, connects and runs the statement
  // on the caller's loop. The deadline timer stops before the connection goes back, so that
  // no idle connection keeps its loop at work; its socket stays registered with the loop.
  // `first` asks for one row, kRecordNotFound when there is none. A read (`retry`) takes a
  // connection used within the last second without asking the kernel whether the server
  // closed it meanwhile; when it turns out closed (it fails at once, not by its deadline,
  // and before any row: the rows are handed out only once the result is read whole), the
  // read runs again on a checked or new connection. A write is never run twice: its
  // connection is always checked.
  boost::asio::awaitable<base::Expected<Outcome>> runAsync(std::string_view sql, const Params& params, RowReading read,
                                                           bool first, bool retry = false) {
    auto start = Clock::now();
    enterThread();
    auto loop = co_await boost::asio::this_coro::executor;
    if (first) read.maxRows = 1;
    base::Expected<Outcome> out = Outcome{};
    for (bool trust = retry;; trust = false) {
      auto lease = co_await connections.GetAsync([this] { return Connection::ConnectAsync(endpoint); }, trust);
      if (!lease) {
        trace(sql, start, 0, &lease.error());
        co_return std::unexpected(lease.error());
      }
      struct Settling {
        Connection& c;
        boost::asio::any_io_executor loop;
        ~Settling() { c.Settle(loop); }
      } settling{**lease, loop};
      out = co_await (*lease)->RunAsync(sql, params, read, true);
      if (out || !lease->Unchecked() || (*lease)->TimedOut()) break;
      // The server may have said why it closed (a killed session's error) before its end.
      if (!(*lease)->Broken() && (*lease)->StillOpen()) break;
    }
    if (out && first && out->rows == 0)
      out = base::Expected<Outcome>(base::Fail(base::ErrorCategory::NotFound, std::string(kRecordNotFound)));
    if (out)
      trace(sql, start, out->rows, nullptr);
    else
      trace(sql, start, 0, &out.error());
    co_return out;
  }
};

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Pool::~Pool() { impl_->connections.Close(); }

// Every write goes to the primary, even one sent to a replica's pool.
base::Expected<ExecResult> Pool::Exec(std::string_view sql, const Params& params) {
  if (impl_->lost) return DB().Exec(sql, params);
  auto out = impl_->run(sql, [&](Impl::Lease& c) { return c->Run(sql, params, {}, true); });
  if (!out) return std::unexpected(out.error());
  return out->exec;
}

base::Expected<ExecResult> Pool::ExecOnce(std::string_view sql, const Params& params) {
  if (impl_->lost) return DB().ExecOnce(sql, params);
  auto out = impl_->run(sql, [&](Impl::Lease& c) { return c->Run(sql, params, {}, false); });
  if (!out) return std::unexpected(out.error());
  return out->exec;
}

base::Expected<uint64_t> Pool::Query(std::string_view sql, const Params& params, const RowFn& onRow) {
  CountedRows read(onRow, impl_->lost != nullptr);
  auto out = impl_->run(sql, [&](Impl::Lease& c) { return c->Run(sql, params, {.onRow = read.Fn()}, true); });
  if (!out && impl_->fallsBack(out.error(), read.Delivered())) return DB().Query(sql, params, onRow);
  if (!out) return std::unexpected(out.error());
  return out->rows;
}

base::Expected<void> Pool::QueryFirst(std::string_view sql, const Params& params, const RowFn& onRow) {
  CountedRows read(onRow, impl_->lost != nullptr);
  auto out = impl_->run(sql, [&](Impl::Lease& c) -> base::Expected<Outcome> {
    auto r = c->Run(sql, params, {.onRow = read.Fn(), .maxRows = 1}, true);
    if (r && r->rows == 0) return base::Fail(base::ErrorCategory::NotFound, std::string(kRecordNotFound));
    return r;
  });
  if (!out && impl_->fallsBack(out.error(), read.Delivered())) return DB().QueryFirst(sql, params, onRow);
  if (!out) return std::unexpected(out.error());
  return {};
}

boost::asio::awaitable<base::Expected<ExecResult>> Pool::ExecAsync(std::string_view sql, const Params& params) {
  if (impl_->lost) co_return co_await DB().ExecAsync(sql, params);
  auto out = co_await impl_->runAsync(sql, params, {}, false);
  if (!out) co_return std::unexpected(out.error());
  co_return out->exec;
}

boost::asio::awaitable<base::Expected<uint64_t>> Pool::QueryAsync(std::string_view sql, const Params& params,
                                                                  const RowFn& onRow) {
  CountedRows read(onRow, impl_->lost != nullptr);
  auto out = co_await impl_->runAsync(sql, params, {.onRow = read.Fn()}, false, true);
  if (!out && impl_->fallsBack(out.error(), read.Delivered())) co_return co_await DB().QueryAsync(sql, params, onRow);
  if (!out) co_return std::unexpected(out.error());
  co_return out->rows;
}

boost::asio::awaitable<base::Expected<void>> Pool::QueryFirstAsync(std::string_view sql, const Params& params,
                                                                   const RowFn& onRow) {
  CountedRows read(onRow, impl_->lost != nullptr);
  auto out = co_await impl_->runAsync(sql, params, {.onRow = read.Fn()}, true, true);
  if (!out && impl_->fallsBack(out.error(), read.Delivered()))
    co_return co_await DB().QueryFirstAsync(sql, params, onRow);
  if (!out) co_return std::unexpected(out.error());
  co_return base::Expected<void>{};
}

int Pool::DatetimePrecision() const { return impl_->precision; }
const std::string& Pool::ServerVersion() const { return impl_->version; }

Pool::Stats Pool::GetStats() const {
  auto stats = impl_->connections.Statistics();
  return Stats{.open = stats.active, .idle = stats.idle};
}

namespace {

base::Expected<std::shared_ptr<Pool>> open(const Settings& conf, std::function<void(const base::Error&)> lost) {
  auto endpoint = ParseEndpoint(conf);
  if (!endpoint) return std::unexpected(endpoint.error());
  // Never more idle connections than may be open (the pool keeps to that); a borrower never
  // waits without end for a free connection.
  auto impl = std::make_unique<Pool::Impl>(
      std::move(*endpoint),
      Pool::Impl::Connections::Options{
          .name = "mysql",
          .maxIdle = conf.MaxIdle,
          .maxOpen = conf.MaxConn,
          .waitTimeout = std::chrono::milliseconds(conf.PoolWaitTimeout > 0 ? conf.PoolWaitTimeout : 5000),
          .trustIdle = std::chrono::seconds(1)});
  std::string version;
  RowFn readVersion = [&](const Row& row) -> base::Expected<void> {
    if (row.Size() != 1 || !Assign(version, row[0])) return base::Fail("unexpected answer to SELECT VERSION()");
    return {};
  };
  constexpr std::string_view kVersion = "SELECT VERSION()";
  auto asked =
      impl->run(kVersion, [&](Pool::Impl::Lease& c) { return c->Run(kVersion, {}, {.onRow = &readVersion}, true); });
  if (!asked) return std::unexpected(asked.error());
  impl->version = version;
  impl->precision = datetimePrecision(version);
  impl->lost = std::move(lost);
  return std::make_shared<Pool>(std::move(impl));
}

}  // namespace

base::Expected<std::shared_ptr<Pool>> Open(const Settings& conf) { return open(conf, nullptr); }

base::Expected<std::shared_ptr<Pool>> OpenReplica(const Settings& conf, std::function<void(const base::Error&)> lost) {
  return open(conf, std::move(lost));
}

base::Expected<Pool*> InitDB(const Settings& conf) {
  auto pool = Open(conf);
  if (!pool) {
    LOG_ERROR("open db failed: ", pool.error());
    return std::unexpected(pool.error());
  }
  Pool* raw = pool->get();
  Install(std::move(*pool));
  return raw;
}

void Setup(const Settings& settings) {
  auto db = InitDB(settings);
  if (!db) LOG_FATALF("连接Mysql数据库失败: %s\n", db.error());
  LOG_INFO("连接Mysql数据库完成.");
  SetupReplicas(settings);
}

void Pool::Close() { impl_->connections.Close(); }

void Close() {
  std::shared_ptr<Pool> pool;
  {
    std::lock_guard lock(installedMutex);
    pool = installed;
  }
  CloseReplicas();
  if (pool) pool->Close();
  LOG_INFO("Mysql连接已关闭.");
}

Pool& DB() {
  std::lock_guard lock(installedMutex);
  return *installed;
}

void Install(std::shared_ptr<Pool> pool) {
  std::lock_guard lock(installedMutex);
  installed = std::move(pool);
}

boost::asio::awaitable<base::Expected<void>> Pool::WithSessionAsync(const SessionFn& fn) {
  if (impl_->lost) co_return co_await DB().WithSessionAsync(fn);  // a transaction reads and writes the primary
  enterThread();
  auto loop = co_await boost::asio::this_coro::executor;
  auto lease = co_await impl_->connections.GetAsync([this] { return Connection::ConnectAsync(impl_->endpoint); });
  if (!lease) co_return std::unexpected(lease.error());
  // Runs on every way out, a coroutine destroyed in the middle of `fn` included.
  struct Held {
    Impl::Lease& lease;
    boost::asio::any_io_executor loop;
    bool succeeded = false;
    ~Held() {
      lease->Settle(loop);
      if (!succeeded) lease.Discard();
    }
  } held{*lease, loop};
  Session session(**lease);
  auto out = co_await fn(session);
  held.succeeded = out.has_value();
  co_return out;
}

boost::asio::awaitable<base::Expected<ExecResult>> Session::ExecAsync(std::string_view sql, const Params& params) {
  auto start = Clock::now();
  auto out = co_await connection_.RunAsync(sql, params, {}, true);
  trace(sql, start, out ? out->rows : 0, out ? nullptr : &out.error());
  if (!out) co_return std::unexpected(out.error());
  co_return out->exec;
}

}  // namespace database
