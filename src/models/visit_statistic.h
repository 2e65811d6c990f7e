#pragma once
#include "models/model.h"

namespace models {

// One exhibition's visits on one day, the date of its created_at.
struct VisitStatistic : Model {
  int64_t Count = 0;
  uint64_t ExhibitionId = 0;

  static constexpr std::string_view kTable = "visit_statistics";
  static constexpr auto Fields() {
    return std::tuple_cat(CommonFields<VisitStatistic>(),
                          std::tuple{Field{"Count", &VisitStatistic::Count, "count", "bigint DEFAULT 0"},
                                     Field{"ExhibitionId", &VisitStatistic::ExhibitionId, "exhibition_id",
                                           "bigint unsigned NOT NULL"}});
  }
  static constexpr auto Indexes() { return std::tuple{Index{"idx_visit_statistics_deleted_at", "deleted_at"}}; }
};

}  // namespace models
