/*
 * Order storage operations, each a coroutine with a blocking twin that runs it through base::Wait.
 * The coroutines build a condition with ? marks plus a Params list and pass both to the generic
 * record operations, which add the live-row filter. Deletes are soft, and reads go to the primary
 * pool.
 */
#include "models/order.h"

#include "base/loop.h"

namespace models {

// Create fills in o's ID when it is zero, and its empty timestamps and column defaults, on o
// itself.
base::Expected<void> CreateOrder(Order& o) { return Create(o); }
boost::asio::awaitable<base::Expected<void>> CreateOrderAsync(Order& o) { return CreateAsync(o); }

base::Expected<void> DeleteOrders(uint64_t exhibitId) { return base::Wait(DeleteOrdersAsync(exhibitId)); }
boost::asio::awaitable<base::Expected<void>> DeleteOrdersAsync(uint64_t exhibitId) {
  Params params{exhibitId};
  // The count of marked rows is dropped, so an exhibit with no live orders still succeeds.
  if (auto r = co_await SoftDeleteAsync<Order>("exhibit_id = ?", params); !r) co_return std::unexpected(r.error());
  co_return base::Expected<void>{};
}

base::Expected<void> DeleteOrdersByExhibits(const std::vector<uint64_t>& exhibitIds) {
  return base::Wait(DeleteOrdersByExhibitsAsync(exhibitIds));
}
boost::asio::awaitable<base::Expected<void>> DeleteOrdersByExhibitsAsync(const std::vector<uint64_t>& exhibitIds) {
  // An empty list succeeds without a statement, since "IN ()" is not valid SQL.
  if (exhibitIds.empty()) co_return base::Expected<void>{};
  std::string marks;
  // One mark per id: three ids give "?, ?, ?", which the ids in params fill in order.
  for (size_t i = 0; i < exhibitIds.size(); ++i) marks += i ? ", ?" : "?";
  Params params(exhibitIds.begin(), exhibitIds.end());
  const std::string where = "exhibit_id IN (" + marks + ")";
  if (auto r = co_await SoftDeleteAsync<Order>(where, params); !r) co_return std::unexpected(r.error());
  co_return base::Expected<void>{};
}

// The values are named lists: GCC 12 cannot build a braced list inside an await.
base::Expected<std::vector<Order>> GetOrdersByExhibitionId(uint64_t exhibitionId) {
  return base::Wait(GetOrdersByExhibitionIdAsync(exhibitionId));
}
boost::asio::awaitable<base::Expected<std::vector<Order>>> GetOrdersByExhibitionIdAsync(uint64_t exhibitionId) {
  Params params{exhibitionId};
  co_return co_await FindAsync<Order>(database::DB(), "exhibition_id = ?", params);
}

base::Expected<std::vector<Order>> GetOrdersByExhibitId(uint64_t exhibitId) {
  return base::Wait(GetOrdersByExhibitIdAsync(exhibitId));
}
boost::asio::awaitable<base::Expected<std::vector<Order>>> GetOrdersByExhibitIdAsync(uint64_t exhibitId) {
  Params params{exhibitId};
  co_return co_await FindAsync<Order>(database::DB(), "exhibit_id = ?", params, {.orderBy = "price desc"});
}

}  // namespace models
