#include "models/visit_statistic.h"

namespace models {

base::Expected<VisitStatistic> GetTodayVisitStatistic(uint64_t exhibitionId) {
  return First<VisitStatistic>("exhibition_id = ? AND DATE(`created_at`) = CURDATE()", {exhibitionId});
}

base::Expected<std::vector<VisitStatistic>> GetVisitStatisticsByExhibitionId(uint64_t exhibitionId) {
  return Find<VisitStatistic>("exhibition_id = ?", {exhibitionId}, {.orderBy = "created_at desc"});
}

base::Expected<void> CreateVisitStatistic(VisitStatistic& v) { return Create(v); }

base::Expected<void> UpdateVisitStatistic(const VisitStatistic& v) {
  auto r = Update(v, &VisitStatistic::Count);
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Expected<void> DeleteVisitStatistics(uint64_t exhibitionId) {
  if (auto r = SoftDelete<VisitStatistic>("exhibition_id = ?", {exhibitionId}); !r) return std::unexpected(r.error());
  return {};
}

base::Expected<void> CountVisit(uint64_t exhibitionId) {
  auto today = GetTodayVisitStatistic(exhibitionId);
  if (today) {
    if (auto raised = Increment(today->ID, &VisitStatistic::Count); raised) return {};
  }
  VisitStatistic first;
  first.Count = 1;
  first.ExhibitionId = exhibitionId;
  return CreateVisitStatistic(first);
}

}  // namespace models
