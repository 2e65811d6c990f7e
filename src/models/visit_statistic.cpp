#include "models/visit_statistic.h"

#include "database/database.h"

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
  // Raise today's row in one statement; when there is none, create it only if it still does
  // not exist. The existence test takes shared locks on the exhibition's rows, so two first
  // loads of a day cannot both create one: the loser deadlocks out, and its next round
  // raises the winner's row. Every load is counted, in a single row per day.
  base::Expected<void> last;
  for (int round = 0; round < 5; ++round) {
    auto raised = database::Exec(
        "UPDATE `visit_statistics` SET `count` = COALESCE(`count`, 0) + 1, `updated_at` = ? "
        "WHERE `exhibition_id` = ? AND DATE(`created_at`) = CURDATE() AND `deleted_at` IS NULL ORDER BY `id` LIMIT 1",
        {CurrentTime(), exhibitionId});
    if (raised && raised->affectedRows > 0) return {};
    base::Timestamp now = CurrentTime();
    auto created = database::Exec(
        "INSERT INTO `visit_statistics` (`created_at`, `updated_at`, `count`, `exhibition_id`) "
        "SELECT ?, ?, 1, ? FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM `visit_statistics` WHERE `exhibition_id` = ? "
        "AND DATE(`created_at`) = CURDATE() AND `deleted_at` IS NULL)",
        {now, now, exhibitionId, exhibitionId});
    if (created && created->affectedRows > 0) return {};
    if (!created) last = std::unexpected(created.error());
  }
  if (!last) return last;
  return base::Fail("visit not counted: today's row kept changing");
}

}  // namespace models
