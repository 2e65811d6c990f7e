#pragma once
// A suite of model tests on its own scratch database with the five tables, installed as
// the process-wide DB; and a capture of the log lines that the models write.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>
#include "test_support.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/schema.h"
#include "logging/log_internal.h"
#include "models/exhibit.h"
#include "models/exhibition.h"
#include "models/order.h"
#include "models/user.h"
#include "models/visit_statistic.h"
#include "scratch_db.h"

namespace models_test {

using test_support::LogCapture;

constexpr int64_t kSecond = 1000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

inline base::Timestamp operator+(base::Timestamp t, int64_t ms) { return {t.ms + ms}; }
inline base::Timestamp operator-(base::Timestamp t, int64_t ms) { return {t.ms - ms}; }

class ModelsDb : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch_ = testing_db::Scratch::Create("models");
    if (!scratch_) return;
    auto pool = database::Open(scratch_->Config());
    if (!pool) {
      ready_ = std::unexpected(pool.error());
      return;
    }
    pool_ = *pool;
    database::Install(pool_);
    ready_ = migrate();
  }
  static void TearDownTestSuite() {
    database::Install(nullptr);
    pool_.reset();
    scratch_.reset();
    ready_ = base::Fail("not migrated");
  }
  void SetUp() override {
    if (!scratch_) MISSING_SERVICE(testing_db::kMissing);
    ASSERT_TRUE(ready_) << ready_.error().message;
  }

  // Removes every row of a table, deleted or not, so that a test sees only its own.
  // `table` is one of the five names, never outside input.
  static void Empty(const std::string& table) {
    auto r = database::Exec("DELETE FROM `" + table + "`");
    ASSERT_TRUE(r) << r.error().message;
  }
  // A column of a row, deleted or not.
  template <class V>
  static V Raw(const std::string& table, const std::string& column, uint64_t id) {
    auto v = database::QueryScalar<V>("SELECT `" + column + "` FROM `" + table + "` WHERE id = ?", {id});
    EXPECT_TRUE(v) << v.error().message;
    return v.value_or(V{});
  }
  static bool Deleted(const std::string& table, uint64_t id) {
    return Raw<std::optional<base::Timestamp>>(table, "deleted_at", id).has_value();
  }

  // Runs `body` with a database that has no tables installed as DB: any statement the
  // body makes fails, so a success shows that none was made (or that none succeeded).
  template <class F>
  static void WithoutTables(F&& body) {
    auto bare = testing_db::Scratch::Create("models_bare");
    ASSERT_TRUE(bare);
    auto pool = database::Open(bare->Config());
    ASSERT_TRUE(pool) << pool.error().message;
    database::Install(*pool);
    body();
    database::Install(pool_);
  }

  // Runs `body` with a pool of one connection to the suite's database installed as DB, so
  // that a session setting made in the body (such as a fixed clock) holds for every
  // statement it makes.
  template <class F>
  static void WithOneConnection(F&& body) {
    database::Settings one = scratch_->Config();
    one.MaxConn = 1;
    one.MaxIdle = 1;
    auto pool = database::Open(one);
    ASSERT_TRUE(pool) << pool.error().message;
    database::Install(*pool);
    body();
    database::Install(pool_);
  }

  static models::Exhibit NewExhibit(uint64_t exhibitionId, int64_t roomIndex, int64_t number) {
    models::Exhibit e;
    e.ExhibitionId = exhibitionId;
    e.RoomIndex = roomIndex;
    e.Number = number;
    e.Title = "展品" + std::to_string(number);
    return e;
  }
  static models::Order NewOrder(const models::Exhibit& on, int64_t price) {
    models::Order o;
    o.UserName = "访客";
    o.Phone = "13800000000";
    o.Price = price;
    o.ExhibitId = on.ID;
    o.ExhibitionId = on.ExhibitionId;
    return o;
  }

 private:
  static base::Expected<void> migrate() {
    for (auto r : {database::AutoMigrate<models::Exhibit>(), database::AutoMigrate<models::Exhibition>(),
                   database::AutoMigrate<models::Order>(), database::AutoMigrate<models::User>(),
                   database::AutoMigrate<models::VisitStatistic>()})
      if (!r) return std::unexpected(r.error());
    return {};
  }

  static inline std::unique_ptr<testing_db::Scratch> scratch_;
  static inline std::shared_ptr<database::Pool> pool_;
  static inline base::Expected<void> ready_ = base::Fail("not migrated");
};

}  // namespace models_test
