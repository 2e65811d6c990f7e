#include "models/order.h"

namespace models {

base::Expected<void> CreateOrder(Order& o) { return Create(o); }
boost::asio::awaitable<base::Expected<void>> CreateOrderAsync(Order& o) { return CreateAsync(o); }

base::Expected<void> DeleteOrders(uint64_t exhibitId) {
  if (auto r = SoftDelete<Order>("exhibit_id = ?", {exhibitId}); !r) return std::unexpected(r.error());
  return {};
}

base::Expected<void> DeleteOrdersByExhibits(const std::vector<uint64_t>& exhibitIds) {
  if (exhibitIds.empty()) return {};
  std::string marks;
  for (size_t i = 0; i < exhibitIds.size(); ++i) marks += i ? ", ?" : "?";
  Params params(exhibitIds.begin(), exhibitIds.end());
  if (auto r = SoftDelete<Order>("exhibit_id IN (" + marks + ")", params); !r) return std::unexpected(r.error());
  return {};
}

base::Expected<std::vector<Order>> GetOrdersByExhibitionId(uint64_t exhibitionId) {
  return Find<Order>("exhibition_id = ?", {exhibitionId});
}

base::Expected<std::vector<Order>> GetOrdersByExhibitId(uint64_t exhibitId) {
  return Find<Order>("exhibit_id = ?", {exhibitId}, {.orderBy = "price desc"});
}

}  // namespace models
