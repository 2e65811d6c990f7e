#include <fmt/format.h>
#include <mysql.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "database/connection.h"
#include "database/database.h"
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

}  // namespace

struct Pool::Impl {
  Endpoint endpoint;
  Limits limits;
  std::string version;
  int precision = 3;

  mutable std::mutex mutex;
  std::condition_variable freed;
  std::vector<std::unique_ptr<Connection>> idle;  // the most recently returned last
  int64_t open = 0;
  int64_t waiting = 0;

  // A borrowed connection; goes back to the pool (or is closed) when it leaves scope.
  class Lease {
   public:
    Lease(Impl* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&& o) noexcept : pool_(o.pool_), conn_(std::move(o.conn_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (conn_) pool_->giveBack(std::move(conn_));
    }
    Connection* operator->() { return conn_.get(); }
    Connection& operator*() { return *conn_; }
    // Closes the connection instead of giving it back.
    void discard() {
      if (!conn_) return;
      conn_.reset();
      pool_->closed();
    }

   private:
    Impl* pool_;
    std::unique_ptr<Connection> conn_;
  };

  bool expired(const Connection& c) const { return Clock::now() - c.Born() >= kMaxLifetime; }

  void closed() {
    std::lock_guard lock(mutex);
    --open;
    freed.notify_one();
  }

  base::Expected<Lease> borrow() {
    enterThread();
    std::unique_lock lock(mutex);
    while (true) {
      while (!idle.empty()) {
        std::unique_ptr<Connection> c = std::move(idle.back());
        idle.pop_back();
        lock.unlock();
        if (!expired(*c) && c->StillOpen()) return Lease(this, std::move(c));
        c.reset();  // closes it, away from the lock
        lock.lock();
        --open;
      }
      if (limits.maxOpen <= 0 || open < limits.maxOpen) {
        ++open;
        lock.unlock();
        auto c = Connection::Connect(endpoint);
        if (!c) {
          closed();
          return std::unexpected(c.error());
        }
        return Lease(this, std::move(*c));
      }
      ++waiting;
      freed.wait(lock);
      --waiting;
    }
  }

  void giveBack(std::unique_ptr<Connection> c) {
    if (!c->Broken() && !expired(*c)) {
      std::lock_guard lock(mutex);
      // A waiting borrower gets the connection even when no idle one may be kept.
      if (waiting > 0 || static_cast<int64_t>(idle.size()) < limits.maxIdle) {
        idle.push_back(std::move(c));
        freed.notify_one();
        return;
      }
    }
    c.reset();
    closed();
  }

  template <class Fn>
  auto run(std::string_view sql, Fn&& fn) -> decltype(fn(std::declval<Lease&>())) {
    auto start = Clock::now();
    auto lease = borrow();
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
};

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Pool::~Pool() {
  std::lock_guard lock(impl_->mutex);
  impl_->idle.clear();
}

base::Expected<ExecResult> Pool::Exec(std::string_view sql, const Params& params) {
  auto out = impl_->run(sql, [&](Impl::Lease& c) { return c->Run(sql, params, {}, true); });
  if (!out) return std::unexpected(out.error());
  return out->exec;
}

base::Expected<ExecResult> Pool::ExecOnce(std::string_view sql, const Params& params) {
  auto out = impl_->run(sql, [&](Impl::Lease& c) { return c->Run(sql, params, {}, false); });
  if (!out) return std::unexpected(out.error());
  return out->exec;
}

base::Expected<uint64_t> Pool::Query(std::string_view sql, const Params& params, const RowFn& onRow) {
  auto out = impl_->run(sql, [&](Impl::Lease& c) { return c->Run(sql, params, {.onRow = &onRow}, true); });
  if (!out) return std::unexpected(out.error());
  return out->rows;
}

base::Expected<void> Pool::QueryFirst(std::string_view sql, const Params& params, const RowFn& onRow) {
  auto out = impl_->run(sql, [&](Impl::Lease& c) -> base::Expected<Outcome> {
    auto r = c->Run(sql, params, {.onRow = &onRow, .maxRows = 1}, true);
    if (r && r->rows == 0) return base::Fail(std::string(kRecordNotFound));
    return r;
  });
  if (!out) return std::unexpected(out.error());
  return {};
}

base::Expected<void> Pool::WithSession(const std::function<base::Expected<void>(Session&)>& fn) {
  auto lease = impl_->borrow();
  if (!lease) return std::unexpected(lease.error());
  Session session(**lease);
  auto out = fn(session);
  if (!out) lease->discard();
  return out;
}

base::Expected<ExecResult> Session::Exec(std::string_view sql, const Params& params) {
  auto start = Clock::now();
  auto out = connection_.Run(sql, params, {}, true);
  trace(sql, start, out ? out->rows : 0, out ? nullptr : &out.error());
  if (!out) return std::unexpected(out.error());
  return out->exec;
}

base::Expected<uint64_t> Session::Query(std::string_view sql, const Params& params, const RowFn& onRow) {
  auto start = Clock::now();
  auto out = connection_.Run(sql, params, {.onRow = &onRow}, true);
  trace(sql, start, out ? out->rows : 0, out ? nullptr : &out.error());
  if (!out) return std::unexpected(out.error());
  return out->rows;
}

int Pool::DatetimePrecision() const { return impl_->precision; }
const std::string& Pool::ServerVersion() const { return impl_->version; }

Pool::Stats Pool::GetStats() const {
  std::lock_guard lock(impl_->mutex);
  return Stats{.open = impl_->open, .idle = static_cast<int64_t>(impl_->idle.size())};
}

base::Expected<std::shared_ptr<Pool>> Open(const Settings& conf) {
  auto endpoint = ParseEndpoint(conf);
  if (!endpoint) return std::unexpected(endpoint.error());
  auto impl = std::make_unique<Pool::Impl>();
  impl->endpoint = std::move(*endpoint);
  impl->limits = {.maxIdle = conf.MaxIdle, .maxOpen = conf.MaxConn};
  // Never more idle connections than may be open.
  if (impl->limits.maxOpen > 0 && impl->limits.maxIdle > impl->limits.maxOpen)
    impl->limits.maxIdle = impl->limits.maxOpen;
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
  return std::make_shared<Pool>(std::move(impl));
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
}

Pool& DB() {
  std::lock_guard lock(installedMutex);
  return *installed;
}

void Install(std::shared_ptr<Pool> pool) {
  std::lock_guard lock(installedMutex);
  installed = std::move(pool);
}

}  // namespace database
