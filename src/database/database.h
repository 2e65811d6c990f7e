#pragma once
// The MySQL/MariaDB pool and its statements, without mysql.h.
//
// Every statement is prepared and its values bound (binary protocol); the SQL text is
// always our own constant, never built from outside input. Prepared statements are kept
// per connection by their text. A statement that fails, or runs longer than 200 ms, is
// traced on standard output with its text (placeholders, never values), its duration and
// its row count.
//
//   auto r = database::Exec("UPDATE exhibits SET title = ? WHERE id = ?", {title, id});
//   auto n = database::QueryScalar<int64_t>("SELECT COUNT(*) FROM users WHERE role = ?", {2});
//   auto list = database::Select<models::User>("SELECT id, email FROM users WHERE id > ?", {7});
//
// On an event loop, a coroutine awaits the same operations (ExecAsync, QueryAsync,
// SelectAsync, ...): its statements then wait on the loop, never holding its thread.
//
//   database::Params params{7};  // named: GCC 12 cannot build a braced list inside an await
//   auto list = co_await database::SelectAsync<models::User>("SELECT ... WHERE id > ?", params);
#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/fields.h"
#include "base/time.h"
#include "database/settings.h"

namespace database {

// The text of the error for an operation that asked for one row and found none.
inline constexpr std::string_view kRecordNotFound = "record not found";
inline bool IsNotFound(const base::Error& e) { return e.Is(base::ErrorCategory::NotFound); }

// One bound parameter or one result column. A default Value is SQL NULL; a Timestamp is
// written and read as a datetime in the process's local time, with milliseconds.
class Value {
 public:
  using Storage = std::variant<std::monostate, int64_t, uint64_t, float, double, bool, std::string, base::Timestamp>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  template <std::integral I>  // bool takes the exact overload above
  Value(I v) {
    if constexpr (std::is_signed_v<I>)
      v_ = static_cast<int64_t>(v);
    else
      v_ = static_cast<uint64_t>(v);
  }
  Value(float v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(base::Timestamp v) : v_(v) {}
  template <class T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  bool IsNull() const { return std::holds_alternative<std::monostate>(v_); }
  const Storage& Get() const { return v_; }

 private:
  Storage v_;
};

using Params = std::vector<Value>;

// One result row: column names (as the statement labels them) and values.
class Row {
 public:
  Row(std::span<const std::string> names, std::span<const Value> values) : names_(names), values_(values) {}
  size_t Size() const { return values_.size(); }
  std::string_view Name(size_t i) const { return names_[i]; }
  const Value& operator[](size_t i) const { return values_[i]; }
  std::span<const std::string> Names() const { return names_; }

 private:
  std::span<const std::string> names_;
  std::span<const Value> values_;
};

struct ExecResult {
  uint64_t affectedRows = 0;  // rows matched, changed or not
  uint64_t insertId = 0;      // the AUTO_INCREMENT value given, or the value of LAST_INSERT_ID(expr)
};

// Called for each row; an error stops the statement and is returned by it. The callback
// holds a pooled connection: it must not run statements of its own.
using RowFn = std::function<base::Expected<void>(const Row&)>;

class Connection;

// Statements that all go to one connection of the pool (what a transaction needs); see
// Pool::WithSessionAsync. Not safe for concurrent use.
class Session {
 public:
  // Awaited on the session's loop, as the pool's statements are; the arguments must outlive
  // the await.
  boost::asio::awaitable<base::Expected<ExecResult>> ExecAsync(std::string_view sql, const Params& params = {});

 private:
  friend class Pool;
  explicit Session(Connection& connection) : connection_(connection) {}
  Connection& connection_;
};

// A pool of connections to one database. Safe for concurrent use.
class Pool {
 public:
  struct Stats {
    int64_t open = 0;
    int64_t idle = 0;
  };

  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  base::Expected<ExecResult> Exec(std::string_view sql, const Params& params = {});
  // Runs a statement that yields rows; returns how many were read.
  base::Expected<uint64_t> Query(std::string_view sql, const Params& params, const RowFn& onRow);
  // Reads the first row only; fails with kRecordNotFound when there is none.
  base::Expected<void> QueryFirst(std::string_view sql, const Params& params, const RowFn& onRow);
  // Like Exec, but the statement is not kept prepared afterwards (schema changes, one-offs).
  base::Expected<ExecResult> ExecOnce(std::string_view sql, const Params& params = {});
  // The same three for a coroutine on an event loop. The arguments must outlive the await
  // (await at once); a lent connection comes back to the pool on every way out. On a
  // replica's pool they send writes and failed reads to the primary as the others do.
  template <class T>
  using Task = boost::asio::awaitable<T>;
  Task<base::Expected<ExecResult>> ExecAsync(std::string_view sql, const Params& params = {});
  Task<base::Expected<uint64_t>> QueryAsync(std::string_view sql, const Params& params, const RowFn& onRow);
  Task<base::Expected<void>> QueryFirstAsync(std::string_view sql, const Params& params, const RowFn& onRow);
  // Runs `fn` on the caller's loop with one borrowed connection for all its statements, held
  // from the borrow to `fn`'s end. The connection goes back to the pool only when `fn`
  // succeeds; on every other way out (a failure, a throw, the coroutine destroyed while it
  // waits) it is closed, so that nothing `fn` left open (a transaction, which the server then
  // rolls back) reaches the next borrower. `fn`'s error is returned; `fn` must outlive the
  // await. On a replica's pool the session is the primary's.
  using SessionFn = std::function<Task<base::Expected<void>>(Session&)>;
  Task<base::Expected<void>> WithSessionAsync(const SessionFn& fn);

  // 3 (milliseconds) on MariaDB, MySQL 5.6, 5.7 and later; 0 on older 5.x servers.
  int DatetimePrecision() const;
  const std::string& ServerVersion() const;
  Stats GetStats() const;
  // Closes the idle connections and refuses every later statement; lent ones close on return.
  void Close();

  struct Impl;
  explicit Pool(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Connects once (which also asks the server version) and returns the pool; nothing logged.
base::Expected<std::shared_ptr<Pool>> Open(const Settings& conf);
// The same for a read replica. Its reads that fail before their first row are told to `lost`
// and run on the primary (DB()) instead; its writes and sessions always go to the primary.
base::Expected<std::shared_ptr<Pool>> OpenReplica(const Settings& conf, std::function<void(const base::Error&)> lost);

// Opens the pool from the configuration, logs a failure at ERROR and installs the pool as
// the process-wide DB.
base::Expected<Pool*> InitDB(const Settings& conf);

// Start-up step 4: InitDB with the given settings; ends the process when it fails.
void Setup(const Settings& settings);

// Shut-down: closes the process-wide pool's connections; every later operation fails.
void Close();

// The process-wide pool, through which every record operation runs.
Pool& DB();
// The pool for the reads that every visitor sees alike (listings, scene entries, rooms,
// exhibit details): a healthy read replica's when replicas are configured (replicas.h), else
// DB(). Writes, transactions, and the console's and sign-in's reads use DB().
Pool& PublicReads();
// Replaces the process-wide pool (start-up and tests).
void Install(std::shared_ptr<Pool> pool);

// ---------------------------------------------------------------- mapping rows onto values

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

// Stores a column value into a member. NULL gives the member's zero value (an optional
// member: nullopt). Numbers convert between their kinds; flags take any number (0 false);
// texts and times take only their own kind. False when the value does not fit the member.
template <class M>
bool Assign(M& out, const Value& v) {
  const auto& s = v.Get();
  if constexpr (kIsOptional<M>) {
    if (v.IsNull()) {
      out.reset();
      return true;
    }
    typename M::value_type inner{};
    if (!Assign(inner, v)) return false;
    out = std::move(inner);
    return true;
  } else {
    if (v.IsNull()) {
      out = M{};
      return true;
    }
    if constexpr (std::is_same_v<M, std::string>) {
      if (auto* p = std::get_if<std::string>(&s)) return out = *p, true;
      return false;
    } else if constexpr (std::is_same_v<M, base::Timestamp>) {
      if (auto* p = std::get_if<base::Timestamp>(&s)) return out = *p, true;
      return false;
    } else if constexpr (std::is_arithmetic_v<M>) {
      return std::visit(
          [&](const auto& x) {
            using X = std::decay_t<decltype(x)>;
            if constexpr (std::is_arithmetic_v<X>) {
              if constexpr (std::is_same_v<M, bool>)
                out = x != 0;
              else
                out = static_cast<M>(x);
              return true;
            } else {
              return false;
            }
          },
          s);
    } else {
      static_assert(sizeof(M) == 0, "no column mapping for this member type");
    }
  }
}

// Maps the columns of a row onto T's field table by column name; columns that name no
// field are ignored, fields that no column names keep their value.
template <base::Described T>
class RowMapper {
 public:
  static constexpr size_t kFields = std::tuple_size_v<decltype(T::Fields())>;

  base::Expected<void> operator()(const Row& row, T& out) {
    if (!bound_) bind(row.Names());
    base::Expected<void> result;
    size_t k = 0;
    base::ForEachField<T>([&](const auto& f) {
      int col = columnOf_[k++];
      if (col < 0 || !result) return;
      if (!Assign(out.*(f.member), row[col]))
        result = base::Fail("cannot store column " + std::string(row.Name(col)) + " into " + std::string(f.key));
    });
    return result;
  }

 private:
  void bind(std::span<const std::string> names) {
    size_t k = 0;
    base::ForEachField<T>([&](const auto& f) {
      std::string_view column = f.column.empty() ? f.key : f.column;
      columnOf_[k] = -1;
      for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == column) columnOf_[k] = static_cast<int>(i);
      ++k;
    });
    bound_ = true;
  }
  std::array<int, kFields> columnOf_{};
  bool bound_ = false;
};

// Every row as a T; an empty list when none.
template <base::Described T>
base::Expected<std::vector<T>> Select(Pool& pool, std::string_view sql, const Params& params = {}) {
  std::vector<T> list;
  RowMapper<T> mapper;
  auto r = pool.Query(sql, params, [&](const Row& row) -> base::Expected<void> {
    T item{};
    if (auto m = mapper(row, item); !m) return m;
    list.push_back(std::move(item));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return list;
}
template <base::Described T>
base::Expected<std::vector<T>> Select(std::string_view sql, const Params& params = {}) {
  return Select<T>(DB(), sql, params);
}

template <base::Described T>
boost::asio::awaitable<base::Expected<std::vector<T>>> SelectAsync(Pool& pool, std::string_view sql,
                                                                   const Params& params = {}) {
  std::vector<T> list;
  RowMapper<T> mapper;
  RowFn onRow = [&](const Row& row) -> base::Expected<void> {
    // Mapped in place: a row is never copied or moved into the list.
    T& item = list.emplace_back();
    if (auto m = mapper(row, item); !m) {
      list.pop_back();
      return m;
    }
    return {};
  };
  auto r = co_await pool.QueryAsync(sql, params, onRow);
  if (!r) co_return std::unexpected(r.error());
  co_return list;
}
template <base::Described T>
boost::asio::awaitable<base::Expected<std::vector<T>>> SelectAsync(std::string_view sql, const Params& params = {}) {
  return SelectAsync<T>(DB(), sql, params);
}

// The first row as a T; kRecordNotFound when there is none.
template <base::Described T>
base::Expected<T> SelectFirst(Pool& pool, std::string_view sql, const Params& params = {}) {
  T item{};
  RowMapper<T> mapper;
  auto r = pool.QueryFirst(sql, params, [&](const Row& row) { return mapper(row, item); });
  if (!r) return std::unexpected(r.error());
  return item;
}
template <base::Described T>
base::Expected<T> SelectFirst(std::string_view sql, const Params& params = {}) {
  return SelectFirst<T>(DB(), sql, params);
}

template <base::Described T>
boost::asio::awaitable<base::Expected<T>> SelectFirstAsync(Pool& pool, std::string_view sql,
                                                           const Params& params = {}) {
  T item{};
  RowMapper<T> mapper;
  RowFn onRow = [&](const Row& row) { return mapper(row, item); };
  auto r = co_await pool.QueryFirstAsync(sql, params, onRow);
  if (!r) co_return std::unexpected(r.error());
  co_return item;
}
template <base::Described T>
boost::asio::awaitable<base::Expected<T>> SelectFirstAsync(std::string_view sql, const Params& params = {}) {
  return SelectFirstAsync<T>(DB(), sql, params);
}

// The first column of the first row (a count, an id); kRecordNotFound when there is no row.
template <class T>
base::Expected<T> QueryScalar(Pool& pool, std::string_view sql, const Params& params = {}) {
  T value{};
  auto r = pool.QueryFirst(sql, params, [&](const Row& row) -> base::Expected<void> {
    if (row.Size() == 0 || !Assign(value, row[0])) return base::Fail("cannot read the value of " + std::string(sql));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return value;
}
template <class T>
base::Expected<T> QueryScalar(std::string_view sql, const Params& params = {}) {
  return QueryScalar<T>(DB(), sql, params);
}
template <class T>
boost::asio::awaitable<base::Expected<T>> QueryScalarAsync(Pool& pool, std::string_view sql,
                                                           const Params& params = {}) {
  T value{};
  RowFn onRow = [&](const Row& row) -> base::Expected<void> {
    if (row.Size() == 0 || !Assign(value, row[0])) return base::Fail("cannot read the value of " + std::string(sql));
    return {};
  };
  auto r = co_await pool.QueryFirstAsync(sql, params, onRow);
  if (!r) co_return std::unexpected(r.error());
  co_return value;
}

inline base::Expected<ExecResult> Exec(std::string_view sql, const Params& params = {}) {
  return DB().Exec(sql, params);
}
inline base::Expected<uint64_t> Query(std::string_view sql, const Params& params, const RowFn& onRow) {
  return DB().Query(sql, params, onRow);
}
inline boost::asio::awaitable<base::Expected<ExecResult>> ExecAsync(std::string_view sql, const Params& params = {}) {
  return DB().ExecAsync(sql, params);
}

}  // namespace database
