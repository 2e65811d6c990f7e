/*
 * Reads and changes exhibit rows through the generic record helpers; most blocking functions run
 * their coroutine twin through base::Wait, so both share one query. WHERE clauses are fixed text
 * with positional placeholders, and the values are always bound separately. Deleting soft-deletes
 * the exhibit rows first and then, only if that succeeds, their orders and engagement totals,
 * whose results are discarded. The paired counter increment runs both updates in one transaction.
 */
#include "models/exhibit.h"

#include "base/loop.h"

#include "models/exhibit_engagement.h"
#include "models/exhibition.h"
#include "models/order.h"

namespace models {
namespace {

// "?, ?, ?" for n values: only the number of placeholders depends on the input.
std::string placeholders(size_t n) {
  std::string s;
  // For n = 3 this yields "?, ?, ?"; n = 0 gives an empty string, which callers avoid by returning
  // early on empty input.
  for (size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

// A room's rows in number order (ties by id).
std::string placementsSql(std::string_view where) {
  Params none, unused;
  // Neither parameter list is kept; only the statement text is returned, and the exhibition and
  // room values are bound each time it runs.
  return record_detail::findSql<ExhibitPlacement>(where, none, {.orderBy = "number, id"}, unused);
}

}  // namespace

base::Expected<Exhibit> GetExhibit(uint64_t id, database::Pool& from) { return First<Exhibit>(from, "id = ?", {id}); }
boost::asio::awaitable<base::Expected<Exhibit>> GetExhibitAsync(uint64_t id, database::Pool& from) {
  Params params{id};  // named: GCC 12 cannot build a braced list inside an await
  co_return co_await FirstAsync<Exhibit>(from, "id = ?", params);
}

base::Expected<Exhibit> GetExhibitByNumber(int64_t exhibitionId, int64_t roomIndex, int64_t number) {
  // Runs the coroutine below through base::Wait and returns its result unchanged; the other Wait
  // wrappers here do the same.
  return base::Wait(GetExhibitByNumberAsync(exhibitionId, roomIndex, number));
}
boost::asio::awaitable<base::Expected<Exhibit>> GetExhibitByNumberAsync(int64_t exhibitionId, int64_t roomIndex,
                                                                        int64_t number) {
  Params params{exhibitionId, roomIndex, number};
  // No order is given, so when several rows share a position, the database decides which comes
  // first.
  co_return co_await FirstAsync<Exhibit>(database::DB(), "exhibition_id = ? AND room_index = ? AND number = ?", params);
}

base::Expected<std::vector<Exhibit>> GetExhibitsByExhibitionId(uint64_t exhibitionId) {
  return base::Wait(GetExhibitsByExhibitionIdAsync(exhibitionId));
}
boost::asio::awaitable<base::Expected<std::vector<Exhibit>>> GetExhibitsByExhibitionIdAsync(uint64_t exhibitionId) {
  Params params{exhibitionId};  // named: GCC 12 cannot build a braced list inside an await
  // Ordered by number alone, so exhibits of different rooms that share a number may come in any
  // order among themselves.
  co_return co_await FindAsync<Exhibit>(database::DB(), "exhibition_id = ?", params, {.orderBy = "number"});
}

base::Expected<std::vector<ExhibitPlacement>> GetExhibitPlacements(uint64_t exhibitionId, int64_t roomIndex,
                                                                   database::Pool& from) {
  return base::Wait(GetExhibitPlacementsAsync(exhibitionId, roomIndex, from));
}

boost::asio::awaitable<base::Expected<std::vector<ExhibitPlacement>>> GetExhibitPlacementsAsync(uint64_t exhibitionId,
                                                                                                int64_t roomIndex,
                                                                                                database::Pool& from) {
  // The two statements' texts are the same for every request: built once.
  static const std::string everyRoom = placementsSql("exhibition_id = ?");
  // Function-local statics are initialized once, even when several threads reach them together.
  static const std::string oneRoom = placementsSql("exhibition_id = ? AND room_index = ?");
  // The values are a named list: GCC 12 cannot build a braced list inside an await.
  if (roomIndex == 0) {
    Params params{exhibitionId};
    co_return co_await database::SelectAsync<ExhibitPlacement>(from, everyRoom, params);
  }
  Params params{exhibitionId, roomIndex};
  co_return co_await database::SelectAsync<ExhibitPlacement>(from, oneRoom, params);
}

base::Expected<std::vector<Exhibit>> GetExhibitsByIds(const std::vector<uint64_t>& ids) {
  return base::Wait(GetExhibitsByIdsAsync(ids));
}
boost::asio::awaitable<base::Expected<std::vector<Exhibit>>> GetExhibitsByIdsAsync(const std::vector<uint64_t>& ids) {
  // Empty input returns an empty list without a query, since "id IN ()" is not valid SQL.
  if (ids.empty()) co_return std::vector<Exhibit>{};
  // Each placeholder gets one bound value: ids {4, 9} give "id IN (?, ?)" bound to 4 and 9, and a
  // repeated id still yields its row once.
  Params params(ids.begin(), ids.end());
  std::string where = "id IN (" + placeholders(ids.size()) + ")";
  co_return co_await FindAsync<Exhibit>(database::DB(), where, params, {.orderBy = "number"});
}

base::Expected<std::vector<Exhibit>> GetExhibitsByExhibitionIdAndRoomIndex(uint64_t exhibitionId, int64_t roomIndex) {
  return base::Wait(GetExhibitsByExhibitionIdAndRoomIndexAsync(exhibitionId, roomIndex));
}
boost::asio::awaitable<base::Expected<std::vector<Exhibit>>> GetExhibitsByExhibitionIdAndRoomIndexAsync(
    uint64_t exhibitionId, int64_t roomIndex) {
  Params params{exhibitionId, roomIndex};  // named: GCC 12 cannot build a braced list inside an await
  co_return co_await FindAsync<Exhibit>(database::DB(), "exhibition_id = ? AND room_index = ?", params,
                                        {.orderBy = "number"});
}

base::Expected<void> CreateExhibit(Exhibit& e) { return Create(e); }
// This is not a coroutine itself: it returns CreateAsync's awaitable without awaiting it.
boost::asio::awaitable<base::Expected<void>> CreateExhibitAsync(Exhibit& e) { return CreateAsync(e); }

base::Expected<void> DeleteExhibit(uint64_t id) { return base::Wait(DeleteExhibitAsync(id)); }
boost::asio::awaitable<base::Expected<void>> DeleteExhibitAsync(uint64_t id) {
  Params params{id};
  // A failed soft delete returns at once and leaves orders and engagements alone. After success,
  // the two cleanups' results are discarded, so the call reports success even if they fail.
  if (auto r = co_await SoftDeleteAsync<Exhibit>("id = ?", params); !r) co_return std::unexpected(r.error());
  (void)co_await DeleteOrdersAsync(id);
  const std::vector<uint64_t> ids{id};
  (void)co_await DeleteEngagementsByExhibitsAsync(ids);
  co_return base::Expected<void>{};
}

base::Expected<void> DeleteExhibits(const std::vector<Exhibit>& exhibits) {
  return base::Wait(DeleteExhibitsAsync(exhibits));
}
boost::asio::awaitable<base::Expected<void>> DeleteExhibitsAsync(const std::vector<Exhibit>& exhibits) {
  if (exhibits.empty()) co_return base::Expected<void>{};
  std::vector<uint64_t> ids;
  ids.reserve(exhibits.size());
  for (const Exhibit& e : exhibits) ids.push_back(e.ID);
  Params params(ids.begin(), ids.end());
  const std::string where = "id IN (" + placeholders(ids.size()) + ")";
  // One statement soft-deletes every given exhibit; orders and engagements follow only if it
  // succeeded.
  if (auto r = co_await SoftDeleteAsync<Exhibit>(where, params); !r) co_return std::unexpected(r.error());
  (void)co_await DeleteOrdersByExhibitsAsync(ids);
  (void)co_await DeleteEngagementsByExhibitsAsync(ids);
  co_return base::Expected<void>{};
}

base::Expected<int64_t> IncrementExhibitCounter(uint64_t id, int64_t Exhibit::*counter) {
  return Increment(id, counter);
}

boost::asio::awaitable<base::Expected<int64_t>> IncrementExhibitAndExhibitionAsync(
    uint64_t exhibitId, int64_t Exhibit::*exhibitCounter, uint64_t exhibitionId,
    int64_t Exhibition::*exhibitionCounter) {
  int64_t raised = 0;
  // raised is captured by reference; the lambda runs to completion inside TransactionAsync before
  // raised is read below.
  database::Pool::SessionFn both = [&](database::Session& s) -> boost::asio::awaitable<base::Expected<void>> {
    auto exhibit = co_await IncrementAsync(&s, exhibitId, exhibitCounter);
    if (!exhibit) co_return std::unexpected(exhibit.error());
    raised = *exhibit;
    if (auto exhibition = co_await IncrementAsync(&s, exhibitionId, exhibitionCounter); !exhibition)
      co_return std::unexpected(exhibition.error());
    co_return base::Expected<void>{};
  };
  // An error from either increment or from the transaction itself is passed on, and raised is then
  // not returned. On success raised holds the exhibit's new value, 11 when the counter held 10.
  if (auto done = co_await TransactionAsync(both); !done) co_return std::unexpected(done.error());
  co_return raised;
}

}  // namespace models
