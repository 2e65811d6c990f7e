#pragma once
#include <vector>

#include "base/error.h"
#include "models/model.h"
#include "models/record.h"

namespace models {

// One exhibition's visits on one day, the date of its created_at.
struct VisitStatistic : Model {
  int64_t Count = 0;
  uint64_t ExhibitionId = 0;

  static constexpr std::string_view kTable = "visit_statistics";
  static constexpr auto Fields() {
    return std::tuple_cat(
        CommonFields<VisitStatistic>(),
        std::tuple{Field{"Count", &VisitStatistic::Count, "count", "bigint DEFAULT 0"},
                   Field{"ExhibitionId", &VisitStatistic::ExhibitionId, "exhibition_id", "bigint unsigned NOT NULL"}});
  }
  static constexpr auto Indexes() {
    return std::tuple{Index{"idx_visit_statistics_deleted_at", "deleted_at"},
                      Index{"idx_visit_statistics_exhibition_id", "exhibition_id"}};
  }
};

// The exhibition's row for the database server's current date.
base::Expected<VisitStatistic> GetTodayVisitStatistic(uint64_t exhibitionId);
// Latest day first.
base::Expected<std::vector<VisitStatistic>> GetVisitStatisticsByExhibitionId(uint64_t exhibitionId);
boost::asio::awaitable<base::Expected<std::vector<VisitStatistic>>> GetVisitStatisticsByExhibitionIdAsync(
    uint64_t exhibitionId);
base::Expected<void> CreateVisitStatistic(VisitStatistic& v);
base::Expected<void> UpdateVisitStatistic(const VisitStatistic& v);
base::Expected<void> DeleteVisitStatistics(uint64_t exhibitionId);
boost::asio::awaitable<base::Expected<void>> DeleteVisitStatisticsAsync(uint64_t exhibitionId);
// Counts one visit of today: raises today's row in one statement, or creates it with 1.
// However many loads run at once, the day's stored counts add up to the loads counted.
base::Expected<void> CountVisit(uint64_t exhibitionId);
boost::asio::awaitable<base::Expected<void>> CountVisitAsync(uint64_t exhibitionId);

}  // namespace models
