/*
 * Declares the order record and its storage operations. Order extends Model, so its field table
 * begins with the four common columns. The generic record operations and the migration read
 * Fields() and Indexes() to build their statements and the orders table. Each operation comes as a
 * blocking call and an awaitable one.
 */
#pragma once
#include <string>
#include <vector>

#include "base/error.h"
#include "models/model.h"
#include "models/record.h"

namespace models {

// A visitor's offer of a price for an exhibit.
struct Order : Model {
  std::string UserName;
  std::string Phone;
  int64_t Price = 0;
  uint64_t ExhibitId = 0;
  uint64_t ExhibitionId = 0;

  // The table name in every statement on Order, where it is wrapped in backticks.
  static constexpr std::string_view kTable = "orders";
  static constexpr auto Fields() {
    // Column order here is the order of the SELECT and INSERT column lists, and the member names
    // are the JSON keys.
    return std::tuple_cat(
        CommonFields<Order>(),
        std::tuple{Field{"UserName", &Order::UserName, "user_name", "varchar(255) NOT NULL"},
                   Field{"Phone", &Order::Phone, "phone", "varchar(255) NOT NULL"},
                   Field{"Price", &Order::Price, "price", "bigint NOT NULL"},
                   Field{"ExhibitId", &Order::ExhibitId, "exhibit_id", "bigint unsigned NOT NULL"},
                   Field{"ExhibitionId", &Order::ExhibitionId, "exhibition_id", "bigint unsigned NOT NULL"}});
  }
  static constexpr auto Indexes() {
    // All three indexes are plain, non-unique ones. The exhibit and exhibition indexes match the
    // conditions that the lookups and soft deletes of this model use.
    return std::tuple{Index{"idx_orders_deleted_at", "deleted_at"}, Index{"idx_orders_exhibit_id", "exhibit_id"},
                      Index{"idx_orders_exhibition_id", "exhibition_id"}};
  }
};

base::Expected<void> CreateOrder(Order& o);
boost::asio::awaitable<base::Expected<void>> CreateOrderAsync(Order& o);
// Deletes every live order of the exhibit.
base::Expected<void> DeleteOrders(uint64_t exhibitId);
boost::asio::awaitable<base::Expected<void>> DeleteOrdersAsync(uint64_t exhibitId);
base::Expected<void> DeleteOrdersByExhibits(const std::vector<uint64_t>& exhibitIds);
boost::asio::awaitable<base::Expected<void>> DeleteOrdersByExhibitsAsync(const std::vector<uint64_t>& exhibitIds);
base::Expected<std::vector<Order>> GetOrdersByExhibitionId(uint64_t exhibitionId);
boost::asio::awaitable<base::Expected<std::vector<Order>>> GetOrdersByExhibitionIdAsync(uint64_t exhibitionId);
// Highest offer first.
base::Expected<std::vector<Order>> GetOrdersByExhibitId(uint64_t exhibitId);
boost::asio::awaitable<base::Expected<std::vector<Order>>> GetOrdersByExhibitIdAsync(uint64_t exhibitId);

}  // namespace models
