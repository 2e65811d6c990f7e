#include "database/connection.h"

#include <errmsg.h>
#include <mysql.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

namespace database {
namespace {

// Milliseconds as the library's whole seconds, rounded up; 0 keeps the default.
unsigned seconds(int64_t ms, unsigned otherwise) {
  if (ms <= 0) return otherwise;
  return static_cast<unsigned>(std::min<int64_t>((ms + 999) / 1000, 24 * 3600));
}
// Old statements are dropped beyond this many per connection; the service's own texts are
// far fewer, only lists of varying length ("IN (?, ?, ...)") make new ones.
constexpr size_t kMaxCachedStatements = 256;
// A first fetch buffer for texts; longer values are fetched again at their full length.
constexpr unsigned long kTextBuffer = 1024;

// Strict mode refuses a text longer than its column instead of cutting it silently.
constexpr std::string_view kSetSqlMode = "SET SESSION sql_mode = ?";
constexpr std::string_view kSqlMode = "STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION";

// Errors raised by the client library itself: the link or the protocol state is lost.
bool clientSide(unsigned code) {
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || (code >= CER_MIN_ERROR && code <= CER_MAX_ERROR);
}

std::string errorText(unsigned code, std::string_view sqlState, std::string_view message) {
  std::string s = "Error " + std::to_string(code);
  if (!sqlState.empty() && sqlState != "00000") s += " (" + std::string(sqlState) + ")";
  s += ": ";
  s += message;
  return s;
}

MYSQL_TIME toMysqlTime(base::Timestamp t) {
  base::LocalTime l = base::ToLocal(t);
  MYSQL_TIME m{};
  m.year = static_cast<unsigned>(l.year);
  m.month = static_cast<unsigned>(l.month);
  m.day = static_cast<unsigned>(l.day);
  m.hour = static_cast<unsigned>(l.hour);
  m.minute = static_cast<unsigned>(l.minute);
  m.second = static_cast<unsigned>(l.second);
  m.second_part = static_cast<unsigned long>(l.millisecond) * 1000;
  m.time_type = MYSQL_TIMESTAMP_DATETIME;
  return m;
}

base::Timestamp fromMysqlTime(const MYSQL_TIME& m) {
  if (m.year == 0 && m.month == 0 && m.day == 0) return base::kZeroTime;
  return base::FromLocal(static_cast<int>(m.year), static_cast<int>(m.month), static_cast<int>(m.day),
                         static_cast<int>(m.hour), static_cast<int>(m.minute), static_cast<int>(m.second),
                         static_cast<int>(m.second_part / 1000));
}

// Buffers of the bound parameters; they must outlive the execution.
struct ParamBinds {
  std::vector<MYSQL_BIND> binds;
  std::vector<unsigned long> lengths;
  std::vector<MYSQL_TIME> times;
  std::vector<signed char> flags;

  explicit ParamBinds(const Params& params)
      : binds(params.size()), lengths(params.size()), times(params.size()), flags(params.size()) {
    for (size_t i = 0; i < params.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            // The library only reads parameter buffers.
            void* p = const_cast<V*>(&v);
            if constexpr (std::is_same_v<V, std::monostate>) {
              b.buffer_type = MYSQL_TYPE_NULL;
            } else if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, uint64_t>) {
              b.buffer_type = MYSQL_TYPE_LONGLONG;
              b.buffer = p;
              b.is_unsigned = std::is_same_v<V, uint64_t>;
            } else if constexpr (std::is_same_v<V, float>) {
              b.buffer_type = MYSQL_TYPE_FLOAT;
              b.buffer = p;
            } else if constexpr (std::is_same_v<V, double>) {
              b.buffer_type = MYSQL_TYPE_DOUBLE;
              b.buffer = p;
            } else if constexpr (std::is_same_v<V, bool>) {
              flags[i] = v ? 1 : 0;
              b.buffer_type = MYSQL_TYPE_TINY;
              b.buffer = &flags[i];
            } else if constexpr (std::is_same_v<V, std::string>) {
              lengths[i] = static_cast<unsigned long>(v.size());
              b.buffer_type = MYSQL_TYPE_STRING;
              b.buffer = const_cast<char*>(v.data());
              b.buffer_length = lengths[i];
              b.length = &lengths[i];
            } else if constexpr (std::is_same_v<V, base::Timestamp>) {
              times[i] = toMysqlTime(v);
              b.buffer_type = MYSQL_TYPE_DATETIME;
              b.buffer = &times[i];
              b.buffer_length = sizeof(MYSQL_TIME);
            }
          },
          params[i].Get());
    }
  }
};

// One result column: how it is fetched and where it lands.
struct ColumnBuffer {
  enum class Kind { Int, Float, Double, Time, Text } kind = Kind::Text;
  bool isUnsigned = false;
  int64_t integer = 0;
  float single = 0;
  double real = 0;
  MYSQL_TIME time{};
  std::vector<char> text;
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool error = 0;

  void setUp(const MYSQL_FIELD& f) {
    switch (f.type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
        kind = Kind::Int;
        isUnsigned = (f.flags & UNSIGNED_FLAG) != 0;
        break;
      case MYSQL_TYPE_FLOAT: kind = Kind::Float; break;
      case MYSQL_TYPE_DOUBLE: kind = Kind::Double; break;
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP: kind = Kind::Time; break;
      default:  // texts, blobs, decimals, bits, TIME: their text
        kind = Kind::Text;
        text.resize(std::clamp<unsigned long>(f.length, 16, kTextBuffer));
        break;
    }
  }

  void bind(MYSQL_BIND& b) {
    std::memset(&b, 0, sizeof b);
    b.is_null = &isNull;
    b.error = &error;
    b.length = &length;
    switch (kind) {
      case Kind::Int:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &integer;
        b.is_unsigned = isUnsigned;
        break;
      case Kind::Float:
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &single;
        break;
      case Kind::Double:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &real;
        break;
      case Kind::Time:
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &time;
        b.buffer_length = sizeof time;
        break;
      case Kind::Text:
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = text.data();
        b.buffer_length = static_cast<unsigned long>(text.size());
        break;
    }
  }

  Value value() const {
    if (isNull) return Value();
    switch (kind) {
      case Kind::Int: return isUnsigned ? Value(static_cast<uint64_t>(integer)) : Value(integer);
      case Kind::Float: return Value(single);
      case Kind::Double: return Value(real);
      case Kind::Time: return Value(fromMysqlTime(time));
      case Kind::Text: break;
    }
    return Value(std::string(text.data(), std::min<size_t>(length, text.size())));
  }
};

}  // namespace

base::Expected<Endpoint> ParseEndpoint(const Settings& conf) {
  Endpoint e{.host = "127.0.0.1",
             .port = 3306,
             .user = conf.UserName,
             .password = conf.Password,
             .database = conf.Database,
             .connectTimeout = seconds(conf.ConnectTimeout, 10),
             .readTimeout = seconds(conf.ReadTimeout, 30),
             .writeTimeout = seconds(conf.WriteTimeout, 30)};
  std::string_view h = conf.Host;
  std::string_view port;
  if (h.starts_with('[')) {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return base::Fail("invalid dbhost \"" + conf.Host + "\"");
    e.host = std::string(h.substr(1, close - 1));
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return base::Fail("invalid dbhost \"" + conf.Host + "\"");
      port = rest.substr(1);
    }
  } else if (std::count(h.begin(), h.end(), ':') == 1) {
    size_t colon = h.find(':');
    if (colon > 0) e.host = std::string(h.substr(0, colon));
    port = h.substr(colon + 1);
  } else if (!h.empty()) {
    e.host = std::string(h);
  }
  if (!port.empty()) {
    unsigned p = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535)
      return base::Fail("invalid port in dbhost \"" + conf.Host + "\"");
    e.port = p;
  }
  return e;
}

namespace {

using Clock = std::chrono::steady_clock;

// The wait in progress on a watched socket and its deadline, which the timer's handler
// reads. Only the loop that watches the socket touches it; a handler queued before the lend
// ended finds another epoch and leaves the rest alone.
struct Deadline {
  Clock::time_point at;
  unsigned epoch = 0;
  bool waiting = false, armed = false, passed = false;
};

// The sockets that connections keep registered with one loop. When the loop is destroyed
// before them (the listener's loops end before the pools close), they are let go of here,
// while the loop's reactor is still there to take them off its list.
struct LoopWatches {
  std::mutex mu;
  bool down = false;
  std::unordered_set<Connection::Watch*> watches;
};

class LoopWatchService : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  explicit LoopWatchService(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context), watches(std::make_shared<LoopWatches>()) {}
  std::shared_ptr<LoopWatches> watches;

 private:
  void shutdown() override;
};
boost::asio::execution_context::id LoopWatchService::id;

}  // namespace

// A connection's socket as one loop sees it, registered for as long as that loop serves the
// connection (a statement then costs the loop no registration), and the timer of the
// library's read and write timeouts, armed at most once per lend: each wait only moves the
// deadline, and the timer, when it fires early, follows it.
struct Connection::Watch {
  boost::asio::any_io_executor executor;
  int fd;
  std::shared_ptr<LoopWatches> loop;
  std::optional<boost::asio::posix::stream_descriptor> socket;
  std::optional<boost::asio::steady_timer> timer;
  std::shared_ptr<Deadline> deadline = std::make_shared<Deadline>();

  // On the loop's thread. The socket is registered before the registry is first used, so
  // that the loop shuts the registry down before its reactor.
  Watch(const boost::asio::any_io_executor& e, int descriptor) : executor(e), fd(descriptor) {
    socket.emplace(e, descriptor);
    timer.emplace(e);
    auto& context = boost::asio::query(e, boost::asio::execution::context);
    loop = boost::asio::use_service<LoopWatchService>(context).watches;
    std::lock_guard lock(loop->mu);
    loop->watches.insert(this);
  }
  // Under loop->mu. The library owns the socket: the loop lets go of it without closing it.
  void letGo() {
    if (socket) (void)socket->release();
    socket.reset();
    timer.reset();
  }
  // Called by whichever thread holds the connection (or destroys it).
  ~Watch() {
    std::lock_guard lock(loop->mu);
    if (loop->down) return;  // let go of by the loop already
    loop->watches.erase(this);
    letGo();
  }

  void arm() {
    Deadline& d = *deadline;
    d.armed = true;
    timer->expires_at(d.at);
    timer->async_wait([this, keep = deadline, epoch = d.epoch](boost::system::error_code e) {
      Deadline& d = *keep;
      // The watch is touched only while a wait of this lend is in progress: it is alive then.
      if (e || d.epoch != epoch) return;
      d.armed = false;
      if (!d.waiting) return;  // armed again by the next wait
      if (Clock::now() >= d.at) {
        d.passed = true;
        socket->cancel();
      } else {
        arm();
      }
    });
  }
  // The end of a lend: no timer stays pending on the loop (a loop with nothing left to do
  // returns from run()).
  void settle() {
    Deadline& d = *deadline;
    ++d.epoch;
    if (d.armed && timer) timer->cancel();
    d.armed = false;
  }
};

namespace {

void LoopWatchService::shutdown() {
  std::lock_guard lock(watches->mu);
  watches->down = true;
  for (Connection::Watch* w : watches->watches) w->letGo();
  watches->watches.clear();
}

}  // namespace

Connection::Connection(MYSQL* mysql) : mysql_(mysql), born_(std::chrono::steady_clock::now()) {}

Connection::~Connection() {
  Unwatch();
  statements_.clear();  // the statements close before their connection
  mysql_close(mysql_);
}

void Connection::Unwatch() { watch_.reset(); }

void Connection::Settle(const boost::asio::any_io_executor& loop) {
  // A lend that never waited leaves another loop's watch as it is.
  if (watch_ && watch_->executor == loop) watch_->settle();
}

namespace {

// A handle with utf8mb4, the endpoint's timeouts, no automatic reconnection, and the
// library's non-blocking calls available beside its blocking ones (a connection opened by
// either kind of borrower may serve the other).
MYSQL* newHandle(const Endpoint& endpoint) {
  MYSQL* m = mysql_init(nullptr);
  if (!m) return nullptr;
  unsigned connectTimeout = endpoint.connectTimeout, readTimeout = endpoint.readTimeout,
           writeTimeout = endpoint.writeTimeout;
  my_bool off = 0;
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  unsigned localInfile = 0;
  mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout);
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &off);
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &localInfile);
  // utf8mb4, not MySQL's three-byte utf8: characters beyond the BMP (emoji) must survive.
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  return m;
}

// CLIENT_FOUND_ROWS: an update reports the rows it matched, changed or not.
constexpr unsigned long kClientFlags = CLIENT_FOUND_ROWS;

}  // namespace

base::Expected<std::unique_ptr<Connection>> Connection::Connect(const Endpoint& endpoint) {
  MYSQL* m = newHandle(endpoint);
  if (!m) return base::Fail("mysql_init: out of memory");
  if (!mysql_real_connect(m, endpoint.host.c_str(), endpoint.user.c_str(), endpoint.password.c_str(),
                          endpoint.database.empty() ? nullptr : endpoint.database.c_str(), endpoint.port, nullptr,
                          kClientFlags)) {
    std::string err = errorText(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
    mysql_close(m);
    return base::Fail(std::move(err));
  }
  std::unique_ptr<Connection> c(new Connection(m));
  if (auto r = c->Run(kSetSqlMode, {kSqlMode}, {}, false); !r) return std::unexpected(r.error());
  return c;
}

boost::asio::awaitable<base::Expected<std::unique_ptr<Connection>>> Connection::ConnectAsync(const Endpoint& endpoint) {
  MYSQL* m = newHandle(endpoint);
  if (!m) co_return base::Fail("mysql_init: out of memory");
  std::unique_ptr<Connection> c(new Connection(m));  // closes the handle on every way out
  MYSQL* connected = nullptr;
  co_await c->drive(
      [&] {
        return mysql_real_connect_start(
            &connected, m, endpoint.host.c_str(), endpoint.user.c_str(), endpoint.password.c_str(),
            endpoint.database.empty() ? nullptr : endpoint.database.c_str(), endpoint.port, nullptr, kClientFlags);
      },
      [&](int events) { return mysql_real_connect_cont(&connected, m, events); });
  if (!connected) co_return base::Fail(errorText(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)));
  Params mode{kSqlMode};  // named: GCC 12 cannot build a braced list inside an await
  auto set = co_await c->RunAsync(kSetSqlMode, mode, {}, false);
  if (!set) co_return std::unexpected(set.error());
  co_return c;
}

boost::asio::awaitable<int> Connection::wait(int status) {
  auto executor = co_await boost::asio::this_coro::executor;
  int fd = static_cast<int>(mysql_get_socket(mysql_));
  if (fd < 0) co_return MYSQL_WAIT_TIMEOUT;  // nothing to wait on: the call fails
  if (!watch_ || watch_->fd != fd || watch_->executor != executor) {
    Unwatch();
    watch_ = std::make_unique<Watch>(executor, fd);
  }
  Watch& w = *watch_;
  boost::system::error_code ec;
  int events = status & (MYSQL_WAIT_READ | MYSQL_WAIT_WRITE | MYSQL_WAIT_EXCEPT);
  auto timeout = std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql_));
  if (events == 0) {  // the library only waits out a time
    boost::asio::steady_timer pause(executor, timeout);
    co_await pause.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return MYSQL_WAIT_TIMEOUT;
  }
  Deadline& d = *w.deadline;
  d.passed = false;
  d.waiting = (status & MYSQL_WAIT_TIMEOUT) != 0;
  if (d.waiting) {
    d.at = Clock::now() + timeout;
    if (!d.armed) w.arm();
  }
  using Wait = boost::asio::posix::descriptor_base::wait_type;
  // A write the library waits for goes first: the socket is nearly always writable, and the
  // library asks again for what it still lacks.
  int awaited = (events & MYSQL_WAIT_WRITE)  ? MYSQL_WAIT_WRITE
                : (events & MYSQL_WAIT_READ) ? MYSQL_WAIT_READ
                                             : MYSQL_WAIT_EXCEPT;
  Wait type = awaited == MYSQL_WAIT_WRITE  ? Wait::wait_write
              : awaited == MYSQL_WAIT_READ ? Wait::wait_read
                                           : Wait::wait_error;
  co_await w.socket->async_wait(type, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  d.waiting = false;
  if (d.passed) {
    timedOut_ = true;
    co_return MYSQL_WAIT_TIMEOUT;
  }
  co_return awaited;
}

template <class Start, class Resume>
boost::asio::awaitable<void> Connection::drive(Start start, Resume resume) {
  // Broken until the call ends: a call left halfway (a throw, or its coroutine destroyed with
  // its loop) leaves the library in the middle of it, and the connection must not serve again.
  bool wasBroken = broken_;
  broken_ = true;
  int status = start();
  while (status != 0) status = resume(co_await wait(status));
  broken_ = wasBroken;
}

bool Connection::StillOpen() const {
  // An idle connection has nothing to read; anything readable is the server's close
  // (a KILL, its wait_timeout, a restart) or a stray packet, and either makes it unusable.
  pollfd p{};
  p.fd = static_cast<int>(mysql_get_socket(mysql_));
  if (p.fd < 0) return false;
  p.events = POLLIN;
  int r = poll(&p, 1, 0);
  return r == 0 || (r < 0 && errno == EINTR);
}

base::Error Connection::fail(unsigned code, std::string_view sqlState, std::string_view message) {
  if (clientSide(code)) broken_ = true;
  // A deadlock or a lock wait that timed out rolled the statement back whole: running it
  // again is safe, and callers that may retry look for this category.
  constexpr unsigned kDeadlock = 1213, kLockWaitTimeout = 1205;
  auto category =
      code == kDeadlock || code == kLockWaitTimeout ? base::ErrorCategory::Conflict : base::ErrorCategory::Unavailable;
  return base::Error{errorText(code, sqlState, message), category};
}

// A prepared statement with its result buffers, which are set up at its first run and
// reused by every later one: a statement run again allocates nothing for its columns.
struct Connection::Statement {
  MYSQL_STMT* stmt = nullptr;
  bool described = false;
  std::vector<std::string> names;
  std::vector<ColumnBuffer> columns;
  std::vector<MYSQL_BIND> binds;
  std::vector<Value> values;

  explicit Statement(MYSQL_STMT* s) : stmt(s) {}
  ~Statement() { mysql_stmt_close(stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
};

size_t Connection::TextHash::operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }

Connection::Statement* Connection::kept(std::string_view sql) {
  auto it = statements_.find(sql);
  return it == statements_.end() ? nullptr : it->second.get();
}

Connection::Statement* Connection::keepStatement(std::string_view sql, std::unique_ptr<Statement> stmt) {
  if (statements_.size() >= kMaxCachedStatements) statements_.clear();
  return statements_.emplace(std::string(sql), std::move(stmt)).first->second.get();
}

base::Expected<Connection::Statement*> Connection::prepare(std::string_view sql, bool keep,
                                                           std::unique_ptr<Statement>& once) {
  if (keep)
    if (Statement* st = kept(sql)) return st;
  MYSQL_STMT* raw = mysql_stmt_init(mysql_);
  if (!raw) return std::unexpected(fail(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_)));
  auto stmt = std::make_unique<Statement>(raw);
  if (mysql_stmt_prepare(raw, sql.data(), static_cast<unsigned long>(sql.size())))
    return std::unexpected(fail(mysql_stmt_errno(raw), mysql_stmt_sqlstate(raw), mysql_stmt_error(raw)));
  if (!keep) {
    once = std::move(stmt);
    return once.get();
  }
  return keepStatement(sql, std::move(stmt));
}

void Connection::forget(std::string_view sql) {
  if (auto it = statements_.find(sql); it != statements_.end()) statements_.erase(it);
}

base::Error Connection::stmtFail(Statement& st) {
  return fail(mysql_stmt_errno(st.stmt), mysql_stmt_sqlstate(st.stmt), mysql_stmt_error(st.stmt));
}

base::Expected<void> Connection::checkArguments(Statement& st, const Params& params) {
  unsigned long expected = mysql_stmt_param_count(st.stmt);
  if (expected != params.size())
    return base::Fail("statement takes " + std::to_string(expected) + " arguments, " + std::to_string(params.size()) +
                      " given");
  return {};
}

base::Expected<unsigned> Connection::describe(Statement& st, Outcome& out) {
  MYSQL_STMT* stmt = st.stmt;
  unsigned n = mysql_stmt_field_count(stmt);
  if (n == 0) {
    if (mysql_stmt_errno(stmt)) return std::unexpected(stmtFail(st));
    out.exec.affectedRows = mysql_stmt_affected_rows(stmt);
    out.exec.insertId = mysql_stmt_insert_id(stmt);
    out.rows = out.exec.affectedRows;
    return 0u;
  }
  if (!st.described || st.columns.size() != n) {
    MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
    if (!meta) return std::unexpected(stmtFail(st));
    std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> metaGuard(meta, &mysql_free_result);
    n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    st.names.assign(n, std::string());
    st.columns.assign(n, ColumnBuffer());
    st.binds.assign(n, MYSQL_BIND{});
    st.values.assign(n, Value());
    for (unsigned i = 0; i < n; ++i) {
      st.names[i].assign(fields[i].name, fields[i].name_length);
      st.columns[i].setUp(fields[i]);
    }
    st.described = true;
  }
  for (unsigned i = 0; i < n; ++i) st.columns[i].bind(st.binds[i]);
  if (mysql_stmt_bind_result(stmt, st.binds.data())) return std::unexpected(stmtFail(st));
  return n;
}

base::Expected<void> Connection::fetchRows(Statement& st, unsigned n, const RowReading& read, Outcome& out,
                                           std::optional<base::Error>& stopped) {
  MYSQL_STMT* stmt = st.stmt;
  std::vector<ColumnBuffer>& columns = st.columns;
  std::vector<MYSQL_BIND>& resultBinds = st.binds;
  std::vector<Value>& values = st.values;
  bool grown = false;
  while (true) {
    int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return std::unexpected(stmtFail(st));
    ++out.rows;
    bool wanted = read.onRow && !stopped && out.rows <= read.maxRows;
    if (rc == MYSQL_DATA_TRUNCATED && wanted) {
      bool rebind = false;
      for (unsigned i = 0; i < n && !stopped; ++i) {
        ColumnBuffer& c = columns[i];
        if (!c.error) continue;
        if (c.kind != ColumnBuffer::Kind::Text) {
          stopped = base::Error{"value of column " + st.names[i] + " does not fit"};
          break;
        }
        c.text.resize(c.length);
        c.bind(resultBinds[i]);
        if (mysql_stmt_fetch_column(stmt, &resultBinds[i], i, 0)) return std::unexpected(stmtFail(st));
        rebind = grown = true;
      }
      // Later rows land in the grown buffers.
      if (rebind && mysql_stmt_bind_result(stmt, resultBinds.data())) return std::unexpected(stmtFail(st));
    }
    if (!wanted || stopped) continue;  // the rest of the result is read and dropped
    for (unsigned i = 0; i < n; ++i) values[i] = columns[i].value();
    if (auto r = (*read.onRow)(Row(st.names, values)); !r) stopped = r.error();
  }
  // A kept statement keeps small buffers: one long value does not hold its size for good.
  if (grown)
    for (ColumnBuffer& c : columns)
      if (c.kind == ColumnBuffer::Kind::Text && c.text.size() > kTextBuffer) c.text.resize(kTextBuffer);
  for (Value& v : values) v = Value();
  return {};
}

namespace {

// A statement that failed is closed rather than kept: its server-side state is unknown.
template <class Forget>
struct ForgetFailed {
  Forget forget;
  bool kept;
  bool failed = false;
  ~ForgetFailed() {
    if (failed && kept) forget();
  }
};
// Clang 16 deduces no aggregate's template arguments by itself.
template <class Forget>
ForgetFailed(Forget, bool) -> ForgetFailed<Forget>;

}  // namespace

base::Expected<Outcome> Connection::Run(std::string_view sql, const Params& params, const RowReading& read, bool keep) {
  Unwatch();                        // the loop that watched the socket would wake for every answer read here
  std::unique_ptr<Statement> once;  // a statement not kept is closed when the run ends
  auto prepared = prepare(sql, keep, once);
  if (!prepared) return std::unexpected(prepared.error());
  Statement& st = **prepared;
  ForgetFailed release{[&] { forget(sql); }, once == nullptr};
  auto failure = [&](base::Error e) {
    release.failed = true;
    return std::unexpected(std::move(e));
  };

  if (auto ok = checkArguments(st, params); !ok) return failure(ok.error());
  ParamBinds binds(params);
  if (!params.empty() && mysql_stmt_bind_param(st.stmt, binds.binds.data())) return failure(stmtFail(st));
  if (mysql_stmt_execute(st.stmt)) return failure(stmtFail(st));
  Outcome out;
  auto n = describe(st, out);
  if (!n) return failure(n.error());
  if (*n == 0) return out;
  std::optional<base::Error> stopped;
  if (auto fetched = fetchRows(st, *n, read, out, stopped); !fetched) return failure(fetched.error());
  mysql_stmt_free_result(st.stmt);
  if (stopped) return std::unexpected(*stopped);
  return out;
}

boost::asio::awaitable<base::Expected<Outcome>> Connection::RunAsync(std::string_view sql, const Params& params,
                                                                     const RowReading& read, bool keep) {
  std::unique_ptr<Statement> once;  // a statement not kept is closed when the run ends
  Statement* found = keep ? kept(sql) : nullptr;
  if (!found) {
    MYSQL_STMT* raw = mysql_stmt_init(mysql_);
    if (!raw) co_return std::unexpected(fail(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_)));
    auto stmt = std::make_unique<Statement>(raw);
    int rc = 0;
    auto length = static_cast<unsigned long>(sql.size());
    co_await drive([&] { return mysql_stmt_prepare_start(&rc, raw, sql.data(), length); },
                   [&](int events) { return mysql_stmt_prepare_cont(&rc, raw, events); });
    if (rc) co_return std::unexpected(stmtFail(*stmt));
    if (keep) {
      found = keepStatement(sql, std::move(stmt));
    } else {
      once = std::move(stmt);
      found = once.get();
    }
  }
  Statement& st = *found;
  ForgetFailed release{[this, sql] { forget(sql); }, once == nullptr};

  if (auto ok = checkArguments(st, params); !ok) {
    release.failed = true;
    co_return std::unexpected(ok.error());
  }
  ParamBinds binds(params);
  if (!params.empty() && mysql_stmt_bind_param(st.stmt, binds.binds.data())) {
    release.failed = true;
    co_return std::unexpected(stmtFail(st));
  }
  int rc = 0;
  co_await drive([&] { return mysql_stmt_execute_start(&rc, st.stmt); },
                 [&](int events) { return mysql_stmt_execute_cont(&rc, st.stmt, events); });
  if (rc) {
    release.failed = true;
    co_return std::unexpected(stmtFail(st));
  }
  Outcome out;
  auto n = describe(st, out);
  if (!n) {
    release.failed = true;
    co_return std::unexpected(n.error());
  }
  if (*n == 0) co_return out;
  // The whole result is read from the socket here; the rows are then fetched from memory.
  co_await drive([&] { return mysql_stmt_store_result_start(&rc, st.stmt); },
                 [&](int events) { return mysql_stmt_store_result_cont(&rc, st.stmt, events); });
  if (rc) {
    release.failed = true;
    co_return std::unexpected(stmtFail(st));
  }
  std::optional<base::Error> stopped;
  if (auto fetched = fetchRows(st, *n, read, out, stopped); !fetched) {
    release.failed = true;
    co_return std::unexpected(fetched.error());
  }
  my_bool freed = 0;
  co_await drive([&] { return mysql_stmt_free_result_start(&freed, st.stmt); },
                 [&](int events) { return mysql_stmt_free_result_cont(&freed, st.stmt, events); });
  if (stopped) co_return std::unexpected(*stopped);
  co_return out;
}

}  // namespace database
