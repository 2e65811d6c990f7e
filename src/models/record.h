#pragma once
// Operations shared by every stored record, driven by its field table.
//
// Soft-deleted rows are invisible: every read, count, update and delete adds
// "deleted_at IS NULL". `where` and `orderBy` are always constant texts of the calling
// operation; values travel only as bound parameters.
//
//   Exhibit e{...};
//   if (auto r = models::Create(e); !r) ...              // e.ID, e.CreatedAt, defaults filled in
//   models::Update(e, &Exhibit::Width, &Exhibit::Height);  // exactly these columns, and updated_at
//   auto one = models::First<Exhibit>("exhibition_id = ? AND number = ?", {eid, n});
//   auto list = models::Find<Exhibit>("exhibition_id = ?", {eid}, {.orderBy = "number"});
//   models::SoftDelete<Order>("exhibit_id = ?", {id});
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "base/time.h"
#include "database/database.h"
#include "database/schema.h"
#include "models/model.h"

namespace models {

using database::Params;

// The current local time as stored: rounded to the millisecond.
inline base::Timestamp CurrentTime() {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  return base::Timestamp{(us + 500) / 1000};
}

// Neither a real time nor a field left unset.
inline bool IsEmptyTime(base::Timestamp t) { return t.ms == 0 || t == base::kZeroTime; }

struct FindOptions {
  // The columns read, e.g. "`id`, `title`" (a constant text); empty: all of them. Members
  // whose column is not read keep their zero value.
  std::string_view columns;
  std::string_view orderBy;  // e.g. "number", "price DESC"; empty: the database's order
  int64_t limit = -1;        // < 0: no limit
  int64_t offset = -1;       // < 0: from the first row
};

namespace record_detail {

template <class M>
bool isZero(const M& v) {
  if constexpr (std::is_arithmetic_v<M>)
    return v == M{};
  else if constexpr (std::is_same_v<M, std::string>)
    return v.empty();
  else
    return false;
}

// A column's DEFAULT as a value of the member's type, when the column has one.
template <class M>
std::optional<M> columnDefault(std::string_view sqlType) {
  auto def = database::ParseColumnDefinition(sqlType);
  if (!def.defaultValue) return std::nullopt;
  const std::string& text = *def.defaultValue;
  if constexpr (std::is_same_v<M, std::string>) {
    return text;
  } else if constexpr (std::is_same_v<M, bool>) {
    return text != "0";
  } else if constexpr (std::is_arithmetic_v<M>) {
    M v{};
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    return v;
  } else {
    return std::nullopt;
  }
}

// "`id`, `created_at`, ..." in table order: reads name their columns, never "*", so that
// a prepared statement keeps its shape when columns are added to the table. A field
// without a column stands for the column of its key (as rows are mapped).
template <class T>
const std::string& columnList() {
  static const std::string list = [] {
    std::string s;
    base::ForEachField<T>([&](const auto& f) {
      if (!s.empty()) s += ", ";
      s += "`" + std::string(f.column.empty() ? f.key : f.column) + "`";
    });
    return s;
  }();
  return list;
}

// The column of a member given as a member pointer; empty when the table has none.
template <class T, class P>
std::string_view columnOf(P member);
}  // namespace record_detail

// "`a`, `b`" for the columns of the given members, e.g. for FindOptions::columns.
template <class T, class... P>
std::string ColumnsOf(P... members) {
  std::string s;
  ((s += (s.empty() ? "`" : ", `") + std::string(record_detail::columnOf<T>(members)) + "`"), ...);
  return s;
}

namespace record_detail {
// The column of a member given as a member pointer; empty when the table has none.
template <class T, class P>
std::string_view columnOf(P member) {
  std::string_view column;
  base::ForEachField<T>([&](const auto& f) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f.member)>, P>)
      if (column.empty() && f.member == member) column = f.column;
  });
  return column;
}

template <class T>
std::string table() {
  return "`" + std::string(T::kTable) + "`";
}

template <class T>
std::string liveWhere(std::string_view where) {
  std::string live = table<T>() + ".`deleted_at` IS NULL";
  if (where.empty()) return " WHERE " + live;
  return " WHERE (" + std::string(where) + ") AND " + live;
}

}  // namespace record_detail

namespace record_detail {

// The INSERT of Create, its values in `params`; fills in rec's times and defaults as Create says.
template <base::Described T>
std::string insertSql(T& rec, Params& params) {
  base::Timestamp now = CurrentTime();
  if (IsEmptyTime(rec.CreatedAt)) rec.CreatedAt = now;
  if (IsEmptyTime(rec.UpdatedAt)) rec.UpdatedAt = now;
  std::string columns, marks;
  base::ForEachField<T>([&](const auto& f) {
    auto& member = rec.*(f.member);
    if (f.column == "id" && isZero(member)) return;  // the database numbers it
    using M = std::remove_cvref_t<decltype(member)>;
    if (isZero(member))
      if (auto d = columnDefault<M>(f.sqlType)) member = *d;
    if (!columns.empty()) {
      columns += ", ";
      marks += ", ";
    }
    columns += "`" + std::string(f.column) + "`";
    marks += "?";
    params.emplace_back(member);
  });
  return "INSERT INTO " + table<T>() + " (" + columns + ") VALUES (" + marks + ")";
}

template <base::Described T>
base::Expected<void> inserted(T& rec, const base::Expected<database::ExecResult>& r) {
  if (!r) return std::unexpected(r.error());
  if (rec.ID == 0) rec.ID = r->insertId;
  return {};
}

}  // namespace record_detail

// Inserts the record. created_at and updated_at become the current time when empty; a
// member whose column has a DEFAULT and that holds its zero value (0, empty text) takes
// that default, in the row and in memory. The record's ID is then the one given.
template <base::Described T>
base::Expected<void> Create(T& rec) {
  Params params;
  std::string sql = record_detail::insertSql(rec, params);
  return record_detail::inserted(rec, database::Exec(sql, params));
}
// Create awaited on the caller's loop; `rec` must outlive the await.
template <base::Described T>
boost::asio::awaitable<base::Expected<void>> CreateAsync(T& rec) {
  Params params;
  std::string sql = record_detail::insertSql(rec, params);
  co_return record_detail::inserted(rec, co_await database::ExecAsync(sql, params));
}

namespace record_detail {

// The UPDATE of Update, its values in `params`; empty (with `failure` set) when rec has no
// ID or a member has no column.
template <base::Described T, class... M>
std::string updateSql(const T& rec, Params& params, std::string& failure, M... members) {
  static_assert(sizeof...(M) > 0, "name the members to write");
  if (rec.ID == 0) {
    failure = "update of a record without ID";
    return {};
  }
  std::string set;
  bool known = true;
  auto add = [&](auto member) {
    std::string_view column = columnOf<T>(member);
    known = known && !column.empty();
    if (column.empty() || column == "id" || column == "updated_at") return;
    set += "`" + std::string(column) + "` = ?, ";
    params.emplace_back(rec.*member);
  };
  (add(members), ...);
  if (!known) {
    failure = "update of a member that has no column in " + std::string(T::kTable);
    return {};
  }
  set += "`updated_at` = ?";
  params.emplace_back(CurrentTime());
  params.emplace_back(rec.ID);
  return "UPDATE " + table<T>() + " SET " + set + liveWhere<T>("`id` = ?");
}

inline base::Expected<uint64_t> affected(const base::Expected<database::ExecResult>& r) {
  if (!r) return std::unexpected(r.error());
  return r->affectedRows;
}

}  // namespace record_detail

// Writes exactly the named members, zero values included (no defaults), and updated_at,
// to the live row whose id is rec.ID; other columns keep what is stored, so two updates of
// different members of one row never undo each other. Returns the rows matched: 0 when
// the row is deleted or missing.
template <base::Described T, class... M>
base::Expected<uint64_t> Update(const T& rec, M... members) {
  Params params;
  std::string failure;
  std::string sql = record_detail::updateSql(rec, params, failure, members...);
  if (sql.empty()) return base::Fail(failure);
  return record_detail::affected(database::Exec(sql, params));
}
// Update awaited on the caller's loop; `rec` must outlive the await.
template <base::Described T, class... M>
boost::asio::awaitable<base::Expected<uint64_t>> UpdateAsync(const T& rec, M... members) {
  Params params;
  std::string failure;
  std::string sql = record_detail::updateSql(rec, params, failure, members...);
  if (sql.empty()) co_return base::Fail(failure);
  co_return record_detail::affected(co_await database::ExecAsync(sql, params));
}

namespace record_detail {

// The statement of First; `columns` as FindOptions::columns (empty: all of T's).
template <class T>
std::string firstSql(std::string_view where, std::string_view columns = {}) {
  return "SELECT " + std::string(columns.empty() ? std::string_view(columnList<T>()) : columns) + " FROM " +
         table<T>() + liveWhere<T>(where) + " ORDER BY " + table<T>() + ".`id` LIMIT 1";
}

// The statement of Find, and its values in `all`.
template <class T>
std::string findSql(std::string_view where, const Params& params, const FindOptions& options, Params& all) {
  std::string sql = "SELECT ";
  sql += options.columns.empty() ? std::string_view(columnList<T>()) : options.columns;
  sql += " FROM " + table<T>() + liveWhere<T>(where);
  if (!options.orderBy.empty()) sql += " ORDER BY " + std::string(options.orderBy);
  all = params;
  if (options.limit >= 0 || options.offset >= 0) {
    // MySQL knows no OFFSET without LIMIT; the largest count stands for "all".
    sql += " LIMIT ?";
    all.emplace_back(options.limit >= 0 ? static_cast<uint64_t>(options.limit) : UINT64_MAX);
    if (options.offset >= 0) {
      sql += " OFFSET ?";
      all.emplace_back(static_cast<uint64_t>(options.offset));
    }
  }
  return sql;
}

}  // namespace record_detail

// The first live row by ascending id; database::kRecordNotFound when none matches. Read from
// `pool` when given (database::PublicReads() for what visitors see), else the primary.
template <base::Described T>
base::Expected<T> First(database::Pool& pool, std::string_view where, const Params& params) {
  return database::SelectFirst<T>(pool, record_detail::firstSql<T>(where), params);
}
template <base::Described T>
base::Expected<T> First(std::string_view where = {}, const Params& params = {}) {
  return First<T>(database::DB(), where, params);
}
template <base::Described T>
boost::asio::awaitable<base::Expected<T>> FirstAsync(database::Pool& pool, std::string_view where,
                                                     const Params& params) {
  std::string sql = record_detail::firstSql<T>(where);
  co_return co_await database::SelectFirstAsync<T>(pool, sql, params);
}

// All matching live rows, in the given order; an empty list when none match. Read from
// `pool` when given, else the primary.
template <base::Described T>
base::Expected<std::vector<T>> Find(database::Pool& pool, std::string_view where, const Params& params,
                                    const FindOptions& options = {}) {
  Params all;
  std::string sql = record_detail::findSql<T>(where, params, options, all);
  return database::Select<T>(pool, sql, all);
}
template <base::Described T>
base::Expected<std::vector<T>> Find(std::string_view where = {}, const Params& params = {},
                                    const FindOptions& options = {}) {
  return Find<T>(database::DB(), where, params, options);
}
template <base::Described T>
boost::asio::awaitable<base::Expected<std::vector<T>>> FindAsync(database::Pool& pool, std::string_view where,
                                                                 const Params& params,
                                                                 const FindOptions& options = {}) {
  Params all;
  std::string sql = record_detail::findSql<T>(where, params, options, all);
  co_return co_await database::SelectAsync<T>(pool, sql, all);
}

namespace record_detail {
template <class T>
std::string countSql(std::string_view where) {
  return "SELECT COUNT(*) FROM " + table<T>() + liveWhere<T>(where);
}
template <class T>
std::string softDeleteSql(std::string_view where) {
  return "UPDATE " + table<T>() + " SET `deleted_at` = ?" + liveWhere<T>(where);
}
inline Params softDeleteParams(const Params& params) {
  Params all{CurrentTime()};
  all.insert(all.end(), params.begin(), params.end());
  return all;
}
}  // namespace record_detail

template <base::Described T>
base::Expected<int64_t> Count(std::string_view where = {}, const Params& params = {}) {
  return database::QueryScalar<int64_t>(record_detail::countSql<T>(where), params);
}
template <base::Described T>
boost::asio::awaitable<base::Expected<int64_t>> CountAsync(std::string_view where, const Params& params) {
  std::string sql = record_detail::countSql<T>(where);
  co_return co_await database::QueryScalarAsync<int64_t>(database::DB(), sql, params);
}

// Marks the matching live rows as deleted (deleted_at = now); returns how many. A
// condition is required: an empty one would delete the whole table.
template <base::Described T>
base::Expected<uint64_t> SoftDelete(std::string_view where, const Params& params) {
  if (where.empty()) return base::Fail("delete without a condition");
  return record_detail::affected(
      database::Exec(record_detail::softDeleteSql<T>(where), record_detail::softDeleteParams(params)));
}
template <base::Described T>
boost::asio::awaitable<base::Expected<uint64_t>> SoftDeleteAsync(std::string_view where, const Params& params) {
  if (where.empty()) co_return base::Fail("delete without a condition");
  std::string sql = record_detail::softDeleteSql<T>(where);
  Params all = record_detail::softDeleteParams(params);
  co_return record_detail::affected(co_await database::ExecAsync(sql, all));
}

// Adds `delta` to a counter of the live row `id` in one statement (concurrent increments
// all count) and returns the counter's new value; kRecordNotFound when no live row has
// that id. updated_at is set as by Update. Awaited with a session, the statement runs there
// (inside its transaction).
namespace record_detail {

// The statement of Increment; empty when the member has no column.
template <base::Described T, class C>
std::string incrementSql(C T::*counter) {
  static_assert(std::is_integral_v<C>, "a counter is an integer member");
  std::string column(columnOf<T>(counter));
  if (column.empty()) return {};
  column = "`" + column + "`";
  // LAST_INSERT_ID(expr) hands the new value back with the statement's own answer, so no
  // second statement can see another request's increment in between.
  return "UPDATE " + table<T>() + " SET " + column + " = LAST_INSERT_ID(COALESCE(" + column +
         ", 0) + ?), `updated_at` = ?" + liveWhere<T>("`id` = ?");
}

template <base::Described T>
base::Error noCounterColumn() {
  return base::Error{"increment of a member that has no column in " + std::string(T::kTable)};
}

// The counter's new value, or kRecordNotFound when no live row has that id.
inline base::Expected<int64_t> incremented(const base::Expected<database::ExecResult>& r) {
  if (!r) return std::unexpected(r.error());
  if (r->affectedRows == 0) return base::Fail(base::ErrorCategory::NotFound, std::string(database::kRecordNotFound));
  return static_cast<int64_t>(r->insertId);
}

}  // namespace record_detail

template <base::Described T, class C>
base::Expected<int64_t> Increment(uint64_t id, C T::*counter, int64_t delta = 1) {
  std::string sql = record_detail::incrementSql<T>(counter);
  if (sql.empty()) return std::unexpected(record_detail::noCounterColumn<T>());
  return record_detail::incremented(database::Exec(sql, Params{delta, CurrentTime(), id}));
}
template <base::Described T, class C>
boost::asio::awaitable<base::Expected<int64_t>> IncrementAsync(database::Session* session, uint64_t id, C T::*counter,
                                                               int64_t delta = 1) {
  std::string sql = record_detail::incrementSql<T>(counter);
  if (sql.empty()) co_return std::unexpected(record_detail::noCounterColumn<T>());
  Params params{delta, CurrentTime(), id};
  if (session) co_return record_detail::incremented(co_await session->ExecAsync(sql, params));
  co_return record_detail::incremented(co_await database::ExecAsync(sql, params));
}
template <base::Described T, class C>
boost::asio::awaitable<base::Expected<int64_t>> IncrementAsync(uint64_t id, C T::*counter, int64_t delta = 1) {
  return IncrementAsync(nullptr, id, counter, delta);
}

// Runs `fn`'s statements (each through the session it is given) as one transaction on the
// caller's loop: committed when `fn` succeeds, rolled back when it or the commit fails; `fn`'s
// error is returned. Nothing of a failed transaction stays in the database: after any
// failure, a throw included, the connection is closed, and the server rolls back what a
// ROLLBACK could not reach. `fn` must outlive the await.
inline boost::asio::awaitable<base::Expected<void>> TransactionAsync(const database::Pool::SessionFn& fn) {
  database::Pool::SessionFn transaction = [&fn](database::Session& s) -> boost::asio::awaitable<base::Expected<void>> {
    if (auto begun = co_await s.ExecAsync("START TRANSACTION"); !begun) co_return std::unexpected(begun.error());
    if (auto done = co_await fn(s); !done) {
      (void)co_await s.ExecAsync("ROLLBACK");
      co_return done;
    }
    if (auto committed = co_await s.ExecAsync("COMMIT"); !committed) co_return std::unexpected(committed.error());
    co_return base::Expected<void>{};
  };
  co_return co_await database::DB().WithSessionAsync(transaction);
}

}  // namespace models
