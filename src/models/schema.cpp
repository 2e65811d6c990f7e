/*
 * Creates or updates each model's table at start-up, one table after another, and logs a line for
 * each.
 */
#include "models/schema.h"

#include "database/schema.h"
#include "logging/log.h"
#include "models/exhibit.h"
#include "models/exhibit_engagement.h"
#include "models/exhibition.h"
#include "models/order.h"
#include "models/user.h"
#include "models/visit_statistic.h"

namespace models {
namespace {

template <class T>
void migrate(std::string_view failed, std::string_view done) {
  // failed is a printf-style format whose %s takes the migration error, and the fatal log ends the
  // process.
  if (auto r = database::AutoMigrate<T>(); !r) LOG_FATALF(logging::RuntimeFormat{failed}, r.error());
  LOG_INFO(done);
}

}  // namespace

// A failure stops the process here, so the tables after it are not migrated.
void MigrateTables() {
  migrate<Exhibit>("Mysql初始化Exhibit表失败: %s\n", "Mysql初始化Exhibit表完成.");
  migrate<Exhibition>("Mysql初始化Exhibition表失败: %s\n", "Mysql初始化Exhibition表完成.");
  migrate<Order>("Mysql初始化Order表失败: %s\n", "Mysql初始化Order表完成.");
  migrate<User>("Mysql初始化User表失败: %s\n", "Mysql初始化User表完成.");
  migrate<VisitStatistic>("Mysql初始化VisitStatistic表失败: %s\n", "Mysql初始化VisitStatistic表完成.");
  migrate<ExhibitEngagement>("Mysql初始化ExhibitEngagement表失败: %s\n", "Mysql初始化ExhibitEngagement表完成.");
}

}  // namespace models
