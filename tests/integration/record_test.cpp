// Record operations and the schema of the five tables against a real MariaDB.
#include "models/record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <thread>

#include "base/loop.h"
#include "database/schema.h"
#include "models/exhibit.h"
#include "models/exhibition.h"
#include "models/order.h"
#include "models/user.h"
#include "models/visit_statistic.h"
#include "scratch_db.h"

namespace {

using namespace models;
using testing_db::Scratch;

// All five AutoMigrate calls are evaluated while the initializer list is built, so every migration
// runs before any result is checked. The loop then returns the first failure, or else the
// statements of all five joined in record order; an empty list means nothing changed.
base::Expected<std::vector<std::string>> migrateAll(database::Pool& pool) {
  std::vector<std::string> ran;
  for (auto r : {database::AutoMigrate<Exhibit>(pool), database::AutoMigrate<Exhibition>(pool),
                 database::AutoMigrate<Order>(pool), database::AutoMigrate<User>(pool),
                 database::AutoMigrate<VisitStatistic>(pool)}) {
    if (!r) return r;
    ran.insert(ran.end(), r->begin(), r->end());
  }
  return ran;
}

// In the same order as the records in migrateAll.
const char* const kTables[] = {"exhibits", "exhibitions", "orders", "users", "visit_statistics"};

// SHOW CREATE TABLE without the counter that rows move on.
std::string createText(database::Pool& pool, const std::string& table) {
  std::string text;
  auto r = pool.Query("SHOW CREATE TABLE `" + table + "`", {}, [&](const database::Row& row) -> base::Expected<void> {
    database::Assign(text, row[1]);
    return {};
  });
  EXPECT_TRUE(r) << r.error().message;
  // For example, ") ENGINE=InnoDB AUTO_INCREMENT=6 DEFAULT CHARSET" becomes ") ENGINE=InnoDB
  // DEFAULT CHARSET", so tables that hold different numbers of rows still compare equal.
  return std::regex_replace(text, std::regex(" AUTO_INCREMENT=[0-9]+"), "");
}

class RecordTest : public testing::Test {
 protected:
  // The scratch database, pool and migration are made once for the whole suite. release() hands
  // ownership to scratch_, which TearDownTestSuite deletes. If the pool fails to open, scratch_ is
  // set but migrated_ keeps its "not migrated" failure, so every test fails in SetUp with that
  // message.
  static void SetUpTestSuite() {
    scratch_ = Scratch::Create("records").release();
    if (!scratch_) return;
    auto pool = database::Open(scratch_->Config());
    if (!pool) return;
    database::Install(*pool);
    migrated_ = migrateAll(database::DB());
  }
  // The global pool is uninstalled before the scratch database it points at is deleted.
  static void TearDownTestSuite() {
    database::Install(nullptr);
    delete scratch_;
    scratch_ = nullptr;
  }
  void SetUp() override {
    if (!scratch_) MISSING_SERVICE(testing_db::kMissing);
    ASSERT_TRUE(migrated_) << migrated_.error().message;
  }
  // A column of a row, deleted or not.
  template <class V>
  static V raw(const std::string& table, const std::string& column, uint64_t id) {
    auto v = database::QueryScalar<V>("SELECT `" + column + "` FROM `" + table + "` WHERE id = ?", {id});
    EXPECT_TRUE(v) << v.error().message;
    return v.value_or(V{});
  }
  static Exhibit exhibit(uint64_t exhibitionId, int64_t number) {
    Exhibit e;
    e.ExhibitionId = exhibitionId;
    e.RoomIndex = 2;
    e.Number = number;
    e.Title = "作品 " + std::to_string(number);
    return e;
  }
  static Scratch* scratch_;
  static base::Expected<std::vector<std::string>> migrated_;
};
Scratch* RecordTest::scratch_ = nullptr;
// The starting failure is what a test reports if SetUpTestSuite stopped before migrating.
base::Expected<std::vector<std::string>> RecordTest::migrated_ = base::Fail("not migrated");

// ---------------------------------------------------------------- schema

TEST_F(RecordTest, FreshDatabaseGetsTheFiveTables) {
  // A fresh database needs exactly one statement per table.
  EXPECT_EQ(migrated_->size(), 5u);  // one CREATE TABLE each, nothing else
  // Columns in their ordinal order are compared with the record's fields in declaration order, so
  // a table's column order must follow its field order.
  auto columnsOf = [](const std::string& table) {
    std::vector<std::string> names;
    database::Query(
        "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
        "TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
        {table}, [&](const database::Row& row) -> base::Expected<void> {
          names.emplace_back();
          database::Assign(names.back(), row[0]);
          return {};
        });
    return names;
  };
  // The tag is only there to carry the record type into ForEachField.
  auto fieldColumns = [](auto tag) {
    std::vector<std::string> names;
    base::ForEachField<decltype(tag)>([&](const auto& f) { names.emplace_back(f.column); });
    return names;
  };
  EXPECT_EQ(columnsOf("exhibits"), fieldColumns(Exhibit{}));
  EXPECT_EQ(columnsOf("exhibitions"), fieldColumns(Exhibition{}));
  EXPECT_EQ(columnsOf("orders"), fieldColumns(Order{}));
  EXPECT_EQ(columnsOf("users"), fieldColumns(User{}));
  EXPECT_EQ(columnsOf("visit_statistics"), fieldColumns(VisitStatistic{}));

  // A default of std::nullopt means the column has no default, while the string "NULL" is
  // MariaDB's text for an explicit NULL default on a nullable column; string defaults come back
  // quoted, as in '用户'.
  struct Column {
    const char *table, *column, *type, *nullable, *key;
    std::optional<std::string> defaultValue;
  } columns[] = {
      {"exhibits", "id", "bigint(20) unsigned", "NO", "PRI", std::nullopt},
      {"exhibits", "deleted_at", "datetime(3)", "YES", "MUL", "NULL"},
      {"exhibits", "width", "float", "YES", "", "1"},
      {"exhibits", "stay_time", "bigint(20)", "YES", "", "3"},
      {"exhibits", "title", "varchar(256)", "YES", "", "NULL"},
      {"exhibits", "details", "longtext", "YES", "", "NULL"},
      {"exhibits", "exhibition_id", "bigint(20) unsigned", "NO", "MUL", std::nullopt},
      {"exhibitions", "start_time", "datetime(3)", "NO", "", std::nullopt},
      {"exhibitions", "published", "tinyint(1)", "YES", "MUL", "NULL"},  // first column of the listing indexes
      {"exhibitions", "cover", "longtext", "NO", "", std::nullopt},
      {"users", "email", "varchar(255)", "NO", "UNI", std::nullopt},
      {"users", "display_name", "varchar(128)", "YES", "", "'用户'"},
      {"visit_statistics", "count", "bigint(20)", "YES", "", "0"},
  };
  for (const auto& c : columns) {
    // Its Fields list maps the query aliases t, n, k and d onto members, so SelectFirst can fill
    // it.
    struct Info {
      std::string type, nullable, key;
      std::optional<std::string> defaultValue;
      static constexpr auto Fields() {
        return std::tuple{base::Field{"t", &Info::type}, base::Field{"n", &Info::nullable},
                          base::Field{"k", &Info::key}, base::Field{"d", &Info::defaultValue}};
      }
    };
    auto info = database::SelectFirst<Info>(
        "SELECT COLUMN_TYPE AS t, IS_NULLABLE AS n, COLUMN_KEY AS k, COLUMN_DEFAULT AS d FROM "
        "information_schema.COLUMNS "
        "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? AND COLUMN_NAME = ?",
        {c.table, c.column});
    ASSERT_TRUE(info) << c.table << "." << c.column;
    EXPECT_EQ(info->type, c.type) << c.column;
    EXPECT_EQ(info->nullable, c.nullable) << c.column;
    EXPECT_EQ(info->key, c.key) << c.column;
    EXPECT_EQ(info->defaultValue, c.defaultValue) << c.column;
  }

  // STATISTICS has one row per indexed column, so a multi-column index repeats; the set keeps one
  // "table index non_unique" entry per index, where 0 marks a unique one such as idx_users_email.
  std::set<std::string> indexes;
  database::Query(
      "SELECT CONCAT(TABLE_NAME, ' ', INDEX_NAME, ' ', NON_UNIQUE) FROM information_schema.STATISTICS "
      "WHERE TABLE_SCHEMA = DATABASE()",
      {}, [&](const database::Row& row) -> base::Expected<void> {
        std::string s;
        database::Assign(s, row[0]);
        indexes.insert(s);
        return {};
      });
  EXPECT_EQ(indexes, (std::set<std::string>{"exhibits PRIMARY 0",
                                            "exhibits idx_exhibits_deleted_at 1",
                                            "exhibits idx_exhibits_exhibition_id 1",
                                            "exhibitions PRIMARY 0",
                                            "exhibitions idx_exhibitions_deleted_at 1",
                                            "exhibitions idx_exhibitions_list_start 1",
                                            "exhibitions idx_exhibitions_list_end 1",
                                            "exhibitions idx_exhibitions_list_class_start 1",
                                            "exhibitions idx_exhibitions_list_class_end 1",
                                            "exhibitions idx_exhibitions_list_fine_start 1",
                                            "exhibitions idx_exhibitions_list_fine_end 1",
                                            "exhibitions idx_exhibitions_list_fine_class_start 1",
                                            "exhibitions idx_exhibitions_list_fine_class_end 1",
                                            "exhibitions idx_exhibitions_list_master_start 1",
                                            "exhibitions idx_exhibitions_list_master_end 1",
                                            "exhibitions idx_exhibitions_list_master_class_start 1",
                                            "exhibitions idx_exhibitions_list_master_class_end 1",
                                            "orders PRIMARY 0",
                                            "orders idx_orders_deleted_at 1",
                                            "orders idx_orders_exhibit_id 1",
                                            "orders idx_orders_exhibition_id 1",
                                            "users PRIMARY 0",
                                            "users idx_users_deleted_at 1",
                                            "users idx_users_email 0",
                                            "visit_statistics PRIMARY 0",
                                            "visit_statistics idx_visit_statistics_deleted_at 1",
                                            "visit_statistics idx_visit_statistics_exhibition_id 1"}));
  // Every one of the five tables must be declared utf8mb4.
  for (const char* t : kTables) EXPECT_NE(createText(database::DB(), t).find("CHARSET=utf8mb4"), std::string::npos);
}

TEST_F(RecordTest, SecondMigrationChangesNothing) {
  std::vector<std::string> before;
  for (const char* t : kTables) before.push_back(createText(database::DB(), t));
  auto again = migrateAll(database::DB());
  ASSERT_TRUE(again) << again.error().message;
  // On failure the message shows the first statement the repeat migration ran.
  EXPECT_TRUE(again->empty()) << again->front();
  std::vector<std::string> after;
  for (const char* t : kTables) after.push_back(createText(database::DB(), t));
  EXPECT_EQ(before, after);
}

// A separate scratch database is used, so dropping tables there leaves the suite's tables intact.
// Each case builds an outdated table holding row 5, migrates it, and requires the fresh
// definition, the row's values, and a second migration that runs nothing.
TEST_F(RecordTest, OutdatedTablesAreRepairedWithoutLosingData) {
  auto repair = Scratch::Create("repair");
  ASSERT_TRUE(repair);
  auto pool = database::Open(repair->Config());
  ASSERT_TRUE(pool);
  struct Case {
    const char* name;
    const char* table;
    const char* create;  // the outdated table, with one row (id 5, exhibition_id or email set)
    const char* insert;
    const char* legacy;  // a column the record does not know, which must survive; or empty
  } cases[] = {
      {"missing columns and index", "exhibits",
       "CREATE TABLE exhibits (id bigint unsigned NOT NULL AUTO_INCREMENT, created_at datetime(3) NULL, "
       "updated_at datetime(3) NULL, deleted_at datetime(3) NULL, number bigint NOT NULL, width float DEFAULT 1, "
       "url longtext, room_index bigint NOT NULL, PRIMARY KEY (id))",
       "INSERT INTO exhibits (id, number, width, url, room_index) VALUES (5, 4, 2.5, 'u', 3)", ""},
      {"differing definitions", "exhibits",
       "CREATE TABLE exhibits (id bigint unsigned NOT NULL AUTO_INCREMENT, created_at datetime NULL, "
       "updated_at datetime(3) NULL, deleted_at datetime(3) NULL, number bigint NOT NULL, width float NOT NULL, "
       "height float DEFAULT 2, offset_x double, offset_y float, url varchar(64), title varchar(100), audio longtext, "
       "introduction longtext, details longtext, author_introduction longtext, stay_time bigint DEFAULT 5, "
       "likes bigint COMMENT 'old', flowers int, applauses bigint unsigned, room_index bigint NULL, "
       "exhibition_id bigint unsigned NOT NULL, legacy_note varchar(10) DEFAULT 'keep', PRIMARY KEY (id), "
       "INDEX idx_exhibits_deleted_at (deleted_at))",
       "INSERT INTO exhibits (id, number, width, url, title, room_index, exhibition_id, likes) "
       "VALUES (5, 4, 2.5, 'u', '标题', 3, 9, 11)",
       "legacy_note"},
      {"user without unique email", "users",
       "CREATE TABLE users (id bigint unsigned NOT NULL AUTO_INCREMENT, created_at datetime(3) NULL, "
       "updated_at datetime(3) NULL, deleted_at datetime(3) NULL, email varchar(255) NOT NULL, role bigint, "
       "display_name varchar(64) DEFAULT 'x', PRIMARY KEY (id), INDEX idx_users_deleted_at (deleted_at))",
       "INSERT INTO users (id, email, role, display_name) VALUES (5, 'a@example.com', 2, '甲')", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = c.table;
    ASSERT_TRUE((*pool)->ExecOnce("DROP TABLE IF EXISTS `" + table + "`"));
    ASSERT_TRUE((*pool)->ExecOnce(std::string(c.create) + " DEFAULT CHARSET=utf8mb4"));
    ASSERT_TRUE((*pool)->Exec(c.insert));
    // The users case migrates User; every other case migrates Exhibit.
    auto ran = table == "users" ? database::AutoMigrate<User>(**pool) : database::AutoMigrate<Exhibit>(**pool);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_FALSE(ran->empty());

    // The same table as a fresh migration makes, apart from the legacy column.
    std::string repaired = createText(**pool, table);
    if (*c.legacy) {
      EXPECT_NE(repaired.find(c.legacy), std::string::npos);
      // Removes the legacy column's whole line, for example "\n  `legacy_note` varchar(10) DEFAULT
      // 'keep',", so what is left can be compared with the fresh table.
      repaired = std::regex_replace(repaired, std::regex("\n  `" + std::string(c.legacy) + "`[^\n]*"), "");
    }
    // The suite's database holds the same table as built by a fresh migration.
    EXPECT_EQ(repaired, createText(database::DB(), table));

    auto count = database::QueryScalar<int64_t>(**pool, "SELECT COUNT(*) FROM `" + table + "` WHERE id = 5");
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 1);
    // The old values must survive the column changes: number 4, width 2.5, url u and room_index 3,
    // joined by slashes.
    if (table == "exhibits") {
      auto kept = database::QueryScalar<std::string>(**pool,
                                                     "SELECT CONCAT_WS('/', number, width, url, room_index) "
                                                     "FROM exhibits WHERE id = 5");
      ASSERT_TRUE(kept);
      EXPECT_EQ(*kept, "4/2.5/u/3");
    } else {
      auto kept = database::QueryScalar<std::string>(**pool,
                                                     "SELECT CONCAT_WS('/', email, role, display_name) "
                                                     "FROM users WHERE id = 5");
      ASSERT_TRUE(kept);
      EXPECT_EQ(*kept, "a@example.com/2/甲");
    }
    auto again = table == "users" ? database::AutoMigrate<User>(**pool) : database::AutoMigrate<Exhibit>(**pool);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty()) << again->front();
  }
}

// Covers alias expansion (boolean becomes tinyint with argument 1), a doubled quote inside a
// default ('it''s' gives it's), DEFAULT NULL meaning no default, and two type arguments for
// decimal.
TEST(ColumnDefinition, ParsesWhatTheRecordsWrite) {
  struct Case {
    const char* text;
    std::string type;
    std::vector<int64_t> args;
    bool isUnsigned, notNull, autoIncrement;
    std::optional<std::string> defaultValue;
  } cases[] = {
      {"bigint unsigned NOT NULL AUTO_INCREMENT", "bigint", {}, true, true, true, std::nullopt},
      {"datetime(3) NULL", "datetime", {3}, false, false, false, std::nullopt},
      {"float DEFAULT 1", "float", {}, false, false, false, "1"},
      {"varchar(128) DEFAULT '用户'", "varchar", {128}, false, false, false, "用户"},
      {"boolean", "tinyint", {1}, false, false, false, std::nullopt},
      {"varchar(20) DEFAULT 'it''s a b' NOT NULL", "varchar", {20}, false, true, false, "it's a b"},
      {"decimal(10,2) DEFAULT NULL", "decimal", {10, 2}, false, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto d = database::ParseColumnDefinition(c.text);
    EXPECT_EQ(d.type, c.type) << c.text;
    EXPECT_EQ(d.args, c.args) << c.text;
    EXPECT_EQ(d.isUnsigned, c.isUnsigned) << c.text;
    EXPECT_EQ(d.notNull, c.notNull) << c.text;
    EXPECT_EQ(d.autoIncrement, c.autoIncrement) << c.text;
    EXPECT_EQ(d.defaultValue, c.defaultValue) << c.text;
  }
}

// ---------------------------------------------------------------- records

TEST_F(RecordTest, CreateFillsIdTimesAndColumnDefaults) {
  // Zero width, height or stay time takes the column default (1, 1 and 3) in memory and in the
  // row, while non-zero values are kept. The third case shows each field is decided on its own.
  // Every case runs once directly and once through CreateAsync awaited by base::Wait.
  struct Case {
    float width, height;
    int64_t stayTime;
    float wantWidth, wantHeight;
    int64_t wantStay;
  } cases[] = {{0, 0, 0, 1, 1, 3}, {2.5f, 0.1f, 7, 2.5f, 0.1f, 7}, {0, 4, 0, 1, 4, 3}};
  uint64_t lastId = 0;
  for (bool onLoop : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(onLoop ? "awaited on a loop" : "on the thread");
      Exhibit e = exhibit(100, 1);
      e.Width = c.width;
      e.Height = c.height;
      e.StayTime = c.stayTime;
      base::Timestamp before = CurrentTime();
      ASSERT_TRUE(onLoop ? base::Wait(CreateAsync(e)) : Create(e));
      // Ids must rise strictly across all six creates, whichever way each was run.
      EXPECT_GT(e.ID, lastId);
      lastId = e.ID;
      EXPECT_GE(e.CreatedAt, before);
      // On creation, both times are set to the same instant.
      EXPECT_EQ(e.CreatedAt, e.UpdatedAt);
      EXPECT_EQ(e.Width, c.wantWidth);  // in memory
      EXPECT_EQ(e.Height, c.wantHeight);
      EXPECT_EQ(e.StayTime, c.wantStay);
      auto stored = First<Exhibit>("`id` = ?", {e.ID});
      ASSERT_TRUE(stored) << stored.error().message;
      EXPECT_EQ(stored->Width, c.wantWidth);  // in the row
      EXPECT_EQ(stored->Height, c.wantHeight);
      EXPECT_EQ(stored->StayTime, c.wantStay);
      EXPECT_EQ(stored->CreatedAt, e.CreatedAt);
      EXPECT_FALSE(stored->DeletedAt);
    }

  // The email is built from the wanted name, so the two users never share an address.
  struct UserCase {
    std::string displayName, want;
  } users[] = {{"", "用户"}, {"Ann", "Ann"}};
  for (const auto& c : users) {
    User u;
    u.Email = "create-" + c.want + "@example.com";
    u.DisplayName = c.displayName;
    ASSERT_TRUE(Create(u));
    EXPECT_EQ(u.DisplayName, c.want);
    EXPECT_EQ(raw<std::string>("users", "display_name", u.ID), c.want);
  }
  VisitStatistic v;
  v.ExhibitionId = 100;
  ASSERT_TRUE(Create(v));
  // An unset count is stored as the column default, 0.
  EXPECT_EQ(raw<int64_t>("visit_statistics", "count", v.ID), 0);
}

// Update writes only the named member: a width of 0 is written as given, unlike Create, which
// would swap in the default, and the changed title is not written. It returns 1 affected row.
TEST_F(RecordTest, UpdateWritesExactlyTheNamedColumns) {
  Exhibit e = exhibit(200, 1);
  e.Width = 2;
  e.Title = "原题";
  ASSERT_TRUE(Create(e));
  Exhibit changed = e;
  changed.Width = 0;  // a zero value is written, no default
  changed.Title = "未写入";
  auto n = Update(changed, &Exhibit::Width);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 1u);
  auto stored = First<Exhibit>("`id` = ?", {e.ID});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Width, 0);
  EXPECT_EQ(stored->Title, "原题");
  EXPECT_GE(stored->UpdatedAt, e.UpdatedAt);
  EXPECT_EQ(stored->CreatedAt, e.CreatedAt);

  Exhibit noId;
  // A record without an ID cannot be updated and fails.
  EXPECT_FALSE(Update(noId, &Exhibit::Width));
}

// Each thread works from an unchanged copy and writes its own column 100 times, so the row can
// only end with both last values if each Update writes just its named column.
TEST_F(RecordTest, OverlappingUpdatesOfDifferentColumnsBothSurvive) {
  Exhibit e = exhibit(300, 1);
  ASSERT_TRUE(Create(e));
  constexpr int kRounds = 100;
  std::atomic<int> failures = 0;
  // Each thread works from its own stale copy of the record.
  std::thread likes([&, copy = e]() mutable {
    for (int i = 1; i <= kRounds; ++i) {
      copy.Likes = i;
      if (!Update(copy, &Exhibit::Likes)) ++failures;
    }
  });
  std::thread titles([&, copy = e]() mutable {
    for (int i = 1; i <= kRounds; ++i) {
      copy.Title = "题目" + std::to_string(i);
      if (!Update(copy, &Exhibit::Title)) ++failures;
    }
  });
  likes.join();
  titles.join();
  EXPECT_EQ(failures, 0);
  auto stored = First<Exhibit>("`id` = ?", {e.ID});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Likes, kRounds);
  EXPECT_EQ(stored->Title, "题目" + std::to_string(kRounds));
}

// Four orders go to exhibition 400, three of them on exhibit 41. After the soft delete, First,
// Find and Count all ignore the marked rows. An update or increment of a marked row changes
// nothing, and repeating the delete affects 0 rows.
TEST_F(RecordTest, SoftDeletedRowsAreInvisible) {
  std::vector<uint64_t> ids;
  for (uint64_t exhibitId : {41u, 41u, 41u, 42u}) {
    Order o;
    o.UserName = "访客";
    o.Phone = "123";
    o.Price = 10;
    o.ExhibitId = exhibitId;
    o.ExhibitionId = 400;
    ASSERT_TRUE(Create(o));
    ids.push_back(o.ID);
  }
  auto deleted = SoftDelete<Order>("`exhibit_id` = ?", {41});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 3u);

  auto first = First<Order>("`exhibit_id` = ?", {41});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "record not found");
  EXPECT_TRUE(database::IsNotFound(first.error()));
  auto list = Find<Order>("`exhibit_id` = ?", {41});
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(Count<Order>("`exhibition_id` = ?", {400}).value_or(-1), 1);

  Order stale;
  // Only ID and Price are set, which is all an update of Price needs.
  stale.ID = ids[0];
  stale.Price = 99;
  auto updated = Update(stale, &Order::Price);
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, 0u);
  EXPECT_EQ(raw<int64_t>("orders", "price", ids[0]), 10);
  EXPECT_EQ(Increment<Order>(ids[0], &Order::Price).error().message, "record not found");
  EXPECT_EQ(SoftDelete<Order>("`exhibit_id` = ?", {41}).value_or(99), 0u);  // already gone
  // The rows are still there, marked.
  EXPECT_TRUE(raw<std::optional<base::Timestamp>>("orders", "deleted_at", ids[0]));
  EXPECT_FALSE(raw<std::optional<base::Timestamp>>("orders", "deleted_at", ids[3]));
  EXPECT_FALSE(SoftDelete<Order>("", {}));  // never the whole table
}

// The soft-deleted row keeps its unique email, so creating the same address fails with
// duplicate-key error 1062.
TEST_F(RecordTest, DeletedUserStillHoldsTheAddress) {
  User u;
  u.Email = "twice@example.com";
  ASSERT_TRUE(Create(u));
  ASSERT_EQ(SoftDelete<User>("`email` = ?", {u.Email}).value_or(0), 1u);
  User again;
  again.Email = u.Email;
  auto r = Create(again);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("Error 1062"), std::string::npos) << r.error().message;
}

// Numbers are created in the order 3, 1, 2, 5, 4, so the lowest id has number 3: First picks by
// id, not by number. A limit of 0 returns nothing, and an offset works without a limit.
TEST_F(RecordTest, FindOrdersPagesAndFirstTakesTheLowestId) {
  for (int64_t number : {3, 1, 2, 5, 4}) {
    Exhibit e = exhibit(500, number);
    ASSERT_TRUE(Create(e));
  }
  auto numbers = [](const base::Expected<std::vector<Exhibit>>& list) {
    std::vector<int64_t> out;
    EXPECT_TRUE(list) << list.error().message;
    if (list)
      for (const auto& e : *list) out.push_back(e.Number);
    return out;
  };
  struct Case {
    FindOptions options;
    std::vector<int64_t> want;
  } cases[] = {
      {{.orderBy = "`number`"}, {1, 2, 3, 4, 5}},
      {{.orderBy = "`number` DESC", .limit = 2}, {5, 4}},
      {{.orderBy = "`number`", .limit = 2, .offset = 1}, {2, 3}},
      {{.orderBy = "`number`", .offset = 3}, {4, 5}},
      {{.orderBy = "`number`", .limit = 0}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(numbers(Find<Exhibit>("`exhibition_id` = ?", {500}, c.options)), c.want) << c.options.orderBy;
  auto first = First<Exhibit>("`exhibition_id` = ?", {500});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Number, 3);
  // Numbers above 2 are 3, 5 and 4, so the count is 3.
  EXPECT_EQ(Count<Exhibit>("`exhibition_id` = ? AND `number` > ?", {500, 2}).value_or(-1), 3);
}

TEST_F(RecordTest, TextsKeepEveryCharacterAndOverlongTitlesAreRefused) {
  std::string intro;
  while (intro.size() < 100000) intro += "介绍😀🎨 ";
  struct Case {
    std::string title;
    bool stored;
  } cases[] = {
      {"展览😀", true},
      {std::string(256 * 4, 'a').substr(0, 256), true},
      [] {
        std::string s;
        for (int i = 0; i < 256; ++i) s += "😀";  // 256 characters of four bytes each
        return Case{s, true};
      }(),
      {std::string(257, 'a'), false},
      {std::string(255, 'a') + "展览", false},
  };
  // Title length is counted in characters: 256 four-byte emoji fit, but 257 'a' or 255 'a' plus
  // two CJK characters (257 characters) are refused outright.
  for (const auto& c : cases) {
    Exhibit e = exhibit(600, 1);
    e.Title = c.title;
    e.Introduction = intro;
    auto r = Create(e);
    ASSERT_EQ(r.has_value(), c.stored) << c.title.size();
    if (!c.stored) {
      EXPECT_NE(r.error().message.find("Data too long for column 'title'"), std::string::npos) << r.error().message;
      continue;
    }
    auto stored = First<Exhibit>("`id` = ?", {e.ID});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Title, c.title);
    EXPECT_EQ(stored->Introduction, intro);
  }
  EXPECT_EQ(Count<Exhibit>("`exhibition_id` = ?", {600}).value_or(-1), 3);  // nothing cut and stored
}

// TZ is set to CST-8 (eight hours east of UTC) only around the create and the reads. It is
// restored before any ASSERT can return early, so a failure never leaves the zone changed for
// later tests.
TEST_F(RecordTest, TimesRoundTripInLocalTimeWithMilliseconds) {
  const char* saved = std::getenv("TZ");
  std::string previous = saved ? saved : "";
  setenv("TZ", "CST-8", 1);
  tzset();
  Exhibition x;
  x.Title = "时间";
  x.Subtitle = "";
  x.Cover = "c";
  x.StartTime = base::FromLocal(2022, 5, 10, 14, 3, 7, 123);
  x.EndTime = base::FromLocal(2022, 12, 31, 23, 59, 59, 999);
  x.CreatedAt = base::FromLocal(2022, 1, 1, 0, 0, 0, 1);
  bool created = Create(x).has_value();
  auto stored = First<Exhibition>("`id` = ?", {x.ID});
  auto text = database::QueryScalar<std::string>(
      "SELECT CONCAT_WS(' | ', DATE_FORMAT(start_time, '%Y-%m-%d %H:%i:%s.%f'), "
      "DATE_FORMAT(end_time, '%Y-%m-%d %H:%i:%s.%f'), DATE_FORMAT(created_at, '%Y-%m-%d %H:%i:%s.%f')) "
      "FROM exhibitions WHERE id = ?",
      {x.ID});
  if (saved)
    setenv("TZ", previous.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();

  ASSERT_TRUE(created);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->StartTime, x.StartTime);
  EXPECT_EQ(stored->EndTime, x.EndTime);
  EXPECT_EQ(stored->CreatedAt, x.CreatedAt);  // given, so kept
  EXPECT_NE(stored->UpdatedAt, x.CreatedAt);  // empty, so now
  ASSERT_TRUE(text);
  // %f prints microseconds, so the milliseconds appear padded with three zeros, and the times are
  // the local wall times that were given.
  EXPECT_EQ(*text, "2022-05-10 14:03:07.123000 | 2022-12-31 23:59:59.999000 | 2022-01-01 00:00:00.001000");
}

// Increment answers the new value. With 100 increments spread over four threads, the set of
// answers must be exactly 1 to 100; a repeated or lost value would leave the set short. Increments
// of 5 and then -2 show that steps other than one, including negative ones, are applied.
TEST_F(RecordTest, ConcurrentIncrementsEachSeeTheirOwnValue) {
  Exhibition x;
  x.Title = "点赞";
  x.Cover = "c";
  ASSERT_TRUE(Create(x));
  constexpr int kThreads = 4, kEach = 25;
  std::mutex mutex;
  std::set<int64_t> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto v = Increment<Exhibition>(x.ID, &Exhibition::Likes);
        std::lock_guard lock(mutex);
        seen.insert(v.value_or(-1));
      }
    });
  for (auto& t : threads) t.join();
  std::set<int64_t> want;
  for (int i = 1; i <= kThreads * kEach; ++i) want.insert(i);
  EXPECT_EQ(seen, want);
  EXPECT_EQ(raw<int64_t>("exhibitions", "likes", x.ID), kThreads * kEach);
  EXPECT_EQ(Increment<Exhibition>(x.ID, &Exhibition::Flowers, 5).value_or(-1), 5);
  EXPECT_EQ(Increment<Exhibition>(x.ID, &Exhibition::Flowers, -2).value_or(-1), 3);
}

TEST_F(RecordTest, TransactionsKeepAllOrNothing) {
  Exhibition x;
  x.Title = "同进退";
  x.Cover = "c";
  ASSERT_TRUE(Create(x));
  Exhibit e = exhibit(x.ID, 1);
  ASSERT_TRUE(Create(e));
  // Reads the pool's count of open connections, so the test can check that failed transactions do
  // not leave extra connections open.
  auto open = [] { return database::DB().GetStats().open; };
  const int64_t before = open();
  auto both = [&](uint64_t exhibitionId) {
    return base::Wait(IncrementExhibitAndExhibitionAsync(e.ID, &Exhibit::Likes, exhibitionId, &Exhibition::Likes));
  };
  // Both rise together; the exhibit's new value is answered.
  EXPECT_EQ(both(x.ID).value_or(-1), 1);
  // The second write finds no exhibition: the first is rolled back with it.
  EXPECT_FALSE(both(x.ID + 1000000));
  // A failure inside the function rolls back every statement before it.
  database::Pool::SessionFn changeMind = [&](database::Session& s) -> boost::asio::awaitable<base::Expected<void>> {
    // An increment error is passed on as is; otherwise the function fails on purpose, so the +5 on
    // flowers must be undone.
    if (auto r = co_await IncrementAsync(&s, x.ID, &Exhibition::Flowers, 5); !r) co_return std::unexpected(r.error());
    co_return base::Fail("changed my mind");
  };
  auto failed = base::Wait(TransactionAsync(changeMind));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "changed my mind");
  // Only the first transaction took effect: both likes are at 1 and flowers is still 0.
  EXPECT_EQ(raw<int64_t>("exhibits", "likes", e.ID), 1);
  EXPECT_EQ(raw<int64_t>("exhibitions", "likes", x.ID), 1);
  EXPECT_EQ(raw<int64_t>("exhibitions", "flowers", x.ID), 0);
  // A connection that held a failed transaction was closed, not pooled.
  EXPECT_LE(open(), before);
  // A later transaction still works after the failures and raises both likes to 2.
  EXPECT_EQ(both(x.ID).value_or(-1), 2);
  EXPECT_EQ(raw<int64_t>("exhibitions", "likes", x.ID), 2);
}

}  // namespace
