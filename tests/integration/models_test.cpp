// Exhibit, order, user and visit records against a real MariaDB.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "models_fixture.h"

namespace {

using namespace models;
using namespace models_test;

// Collects the ID of each record in list order, so a comparison checks order as well as
// membership; an empty list gives an empty vector.
template <class T>
std::vector<uint64_t> ids(const std::vector<T>& list) {
  std::vector<uint64_t> out;
  for (const T& r : list) out.push_back(r.ID);
  return out;
}

// ---------------------------------------------------------------- exhibits and orders

class ExhibitRecords : public ModelsDb {};

// The deleted exhibit is made first, and the live ones are created with numbers 3, 1, 2, so
// creation order differs from number order and the "two, by number" case can tell the two apart.
TEST_F(ExhibitRecords, ByIdsOnceEachInNumberOrder) {
  Exhibit gone = NewExhibit(10, 1, 0);
  ASSERT_TRUE(CreateExhibit(gone));
  ASSERT_TRUE(DeleteExhibit(gone.ID));
  std::map<int64_t, uint64_t> byNumber;
  for (int64_t number : {3, 1, 2}) {
    Exhibit e = NewExhibit(10, 1, number);
    ASSERT_TRUE(CreateExhibit(e));
    byNumber[number] = e.ID;
  }
  // An id 1000 past the first exhibit created in the loop, beyond every id this test makes.
  const uint64_t unknown = byNumber[3] + 1000;
  struct Case {
    const char* name;
    std::vector<uint64_t> ids;
    std::vector<uint64_t> want;
  } cases[] = {
      {"none", {}, {}},
      {"two, by number", {byNumber[3], byNumber[1]}, {byNumber[1], byNumber[3]}},
      {"one given thrice", {byNumber[2], byNumber[2], byNumber[2]}, {byNumber[2]}},
      {"unknown and deleted skipped", {unknown, byNumber[1], gone.ID}, {byNumber[1]}},
      {"only unknown", {unknown}, {}},
  };
  // Each case expects duplicates collapsed, unknown and deleted ids dropped, and the rest ordered
  // by number; for example, ids for numbers {3, 1} come back as {1, 3}.
  for (const Case& c : cases) {
    auto got = GetExhibitsByIds(c.ids);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(ids(*got), c.want) << c.name;
  }
}

// WithoutTables runs the lambda while the database is out of reach, so the empty-list calls can
// only succeed by returning before any query; the final one-id call fails, which proves the
// setting held.
TEST_F(ExhibitRecords, EmptyListsNeverReachTheDatabase) {
  WithoutTables([] {
    auto none = GetExhibitsByIds({});
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(DeleteExhibits({}));
    EXPECT_TRUE(DeleteOrdersByExhibits({}));
    EXPECT_FALSE(GetExhibitsByIds({1}));  // the database is really out of reach
  });
}

// Four exhibits share number 5. The one created first is deleted, so the expected hit is the next
// one created, not the later one in the same room.
TEST_F(ExhibitRecords, ByNumberTakesTheFirstLiveOccupant) {
  Exhibit gone = NewExhibit(20, 2, 5), first = NewExhibit(20, 2, 5), second = NewExhibit(20, 2, 5),
          otherRoom = NewExhibit(20, 3, 5);
  for (Exhibit* e : {&gone, &first, &second, &otherRoom}) ASSERT_TRUE(CreateExhibit(*e));
  ASSERT_TRUE(DeleteExhibit(gone.ID));
  struct Case {
    int64_t exhibition, room, number;
    uint64_t want;  // 0: not found
  } cases[] = {
      {20, 2, 5, first.ID}, {20, 3, 5, otherRoom.ID}, {20, 2, 6, 0}, {21, 2, 5, 0}, {20, 5, 2, 0},
  };
  // The last case swaps room and number (20/5/2), so a lookup that mixed up its arguments would
  // find a row instead of failing.
  for (const Case& c : cases) {
    auto got = GetExhibitByNumber(c.exhibition, c.room, c.number);
    // Labels any failure with the triple, for example "20/2/6".
    SCOPED_TRACE(std::to_string(c.exhibition) + "/" + std::to_string(c.room) + "/" + std::to_string(c.number));
    // A wanted id of 0 marks a lookup that must fail with exactly "record not found".
    if (c.want == 0) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, "record not found");
    } else {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->ID, c.want);
    }
  }
}

// Three orders sit on the exhibit that is deleted and one sits on its neighbour; only the first
// exhibit and its three orders may be marked deleted.
TEST_F(ExhibitRecords, DeletingAnExhibitDeletesItsOrders) {
  Exhibit sold = NewExhibit(30, 1, 1), kept = NewExhibit(30, 1, 2);
  ASSERT_TRUE(CreateExhibit(sold));
  ASSERT_TRUE(CreateExhibit(kept));
  std::vector<uint64_t> offers;
  for (int64_t price : {100, 200, 300}) {
    Order o = NewOrder(sold, price);
    ASSERT_TRUE(CreateOrder(o));
    offers.push_back(o.ID);
  }
  Order other = NewOrder(kept, 50);
  ASSERT_TRUE(CreateOrder(other));
  // value_or makes a failed lookup count as zero orders, so the precondition fails as an assertion
  // rather than by dereferencing an error.
  ASSERT_EQ(GetOrdersByExhibitId(sold.ID).value_or(std::vector<Order>{}).size(), 3u);

  ASSERT_TRUE(DeleteExhibit(sold.ID));
  EXPECT_TRUE(Deleted("exhibits", sold.ID));
  for (uint64_t id : offers) EXPECT_TRUE(Deleted("orders", id)) << id;
  auto left = GetOrdersByExhibitId(sold.ID);
  ASSERT_TRUE(left) << left.error().message;
  EXPECT_TRUE(left->empty());
  EXPECT_FALSE(Deleted("exhibits", kept.ID));
  EXPECT_FALSE(Deleted("orders", other.ID));

  // An offer that arrived after its exhibit went is still swept by a second delete.
  Order late = NewOrder(sold, 400);
  ASSERT_TRUE(CreateOrder(late));
  // Deleting an exhibit that is already deleted still reports success, which is why the late order
  // is reached.
  ASSERT_TRUE(DeleteExhibit(sold.ID));
  EXPECT_TRUE(Deleted("orders", late.ID));
  EXPECT_FALSE(Deleted("orders", other.ID));
}

// Exhibit d is in exhibition 41, so a delete that widened from the given exhibits to their
// exhibitions would catch d's order; orders are sorted into ofAB or others by the exhibit they
// were placed on.
TEST_F(ExhibitRecords, DeletingExhibitsDeletesExactlyTheirOrders) {
  Exhibit a = NewExhibit(40, 1, 1), b = NewExhibit(40, 1, 2), c = NewExhibit(40, 1, 3), d = NewExhibit(41, 1, 1);
  for (Exhibit* e : {&a, &b, &c, &d}) ASSERT_TRUE(CreateExhibit(*e));
  std::set<uint64_t> ofAB, others;
  const std::pair<Exhibit*, int64_t> offers[] = {{&a, 1}, {&a, 2}, {&b, 3}, {&c, 4}, {&d, 5}};
  for (auto [on, price] : offers) {
    Order o = NewOrder(*on, price);
    ASSERT_TRUE(CreateOrder(o));
    (on == &a || on == &b ? ofAB : others).insert(o.ID);
  }
  ASSERT_TRUE(DeleteExhibits({a, b}));

  EXPECT_TRUE(Deleted("exhibits", a.ID));
  EXPECT_TRUE(Deleted("exhibits", b.ID));
  EXPECT_FALSE(Deleted("exhibits", c.ID));
  EXPECT_FALSE(Deleted("exhibits", d.ID));
  for (uint64_t id : ofAB) EXPECT_TRUE(Deleted("orders", id)) << id;
  for (uint64_t id : others) EXPECT_FALSE(Deleted("orders", id)) << id;
  // After the delete, exhibition 40 lists only c; d is excluded because it belongs to exhibition
  // 41.
  auto rest = GetExhibitsByExhibitionId(40);
  ASSERT_TRUE(rest);
  EXPECT_EQ(ids(*rest), std::vector<uint64_t>{c.ID});
}

// Prices are inserted unsorted and the top offer, 9999, is soft-deleted, so the per-exhibit list
// must be 300, 120, 50. The 100000 offer on the other exhibit is left out of that list but belongs
// in the per-exhibition one.
TEST_F(ExhibitRecords, OrdersHighestOfferFirst) {
  Exhibit e = NewExhibit(50, 1, 1), other = NewExhibit(50, 1, 2);
  ASSERT_TRUE(CreateExhibit(e));
  ASSERT_TRUE(CreateExhibit(other));
  std::map<int64_t, uint64_t> byPrice;
  for (int64_t price : {120, 50, 9999, 300}) {
    Order o = NewOrder(e, price);
    ASSERT_TRUE(CreateOrder(o));
    byPrice[price] = o.ID;
  }
  Order elsewhere = NewOrder(other, 100000);
  ASSERT_TRUE(CreateOrder(elsewhere));
  ASSERT_TRUE(SoftDelete<Order>("id = ?", {byPrice[9999]}));

  auto got = GetOrdersByExhibitId(e.ID);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(ids(*got), (std::vector<uint64_t>{byPrice[300], byPrice[120], byPrice[50]}));

  auto all = GetOrdersByExhibitionId(50);
  ASSERT_TRUE(all) << all.error().message;
  std::vector<uint64_t> have = ids(*all);
  // The per-exhibition order is not checked, so the ids are sorted first; the expected list
  // follows creation order, which the sort reproduces only because ids rise as rows are created.
  std::sort(have.begin(), have.end());
  EXPECT_EQ(have, (std::vector<uint64_t>{byPrice[120], byPrice[50], byPrice[300], elsewhere.ID}));
}

TEST_F(ExhibitRecords, ChineseAndEmojiSurviveTheRoundTrip) {
  const std::string title = "春日展览 🌸 第二季";
  const std::string details = R"([{"media":"https://例子.com/图片.png","detail":"细节说明 😀🎨"}])";
  Exhibition x;
  x.Title = title;
  x.Subtitle = "副标题";
  x.Cover = "封面";
  x.StartTime = CurrentTime();
  x.EndTime = CurrentTime() + kDay;
  ASSERT_TRUE(CreateExhibition(x));
  Exhibit e = NewExhibit(x.ID, 1, 1);
  e.Details = details;
  ASSERT_TRUE(CreateExhibit(e));

  auto storedX = GetExhibition(static_cast<int64_t>(x.ID));
  ASSERT_TRUE(storedX) << storedX.error().message;
  EXPECT_EQ(storedX->Title, title);
  auto storedE = GetExhibit(e.ID);
  ASSERT_TRUE(storedE) << storedE.error().message;
  EXPECT_EQ(storedE->Details, details);
  // Stored as the characters themselves, not as bytes read under another character set.
  auto chars = database::QueryScalar<int64_t>("SELECT CHAR_LENGTH(title) FROM exhibitions WHERE id = ?", {x.ID});
  ASSERT_TRUE(chars);
  EXPECT_EQ(*chars, 10);
}

// ---------------------------------------------------------------- users

class UserRecords : public ModelsDb {
 protected:
  // Emptying users gives each test free addresses; the early return avoids touching the database
  // when the base setup skipped or failed.
  void SetUp() override {
    ModelsDb::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Empty("users");
  }
  // -1 stands for a failed query, which no real count can equal.
  static int64_t rowsWithAddress(const std::string& email) {
    return database::QueryScalar<int64_t>("SELECT COUNT(*) FROM users WHERE email = ?", {email}).value_or(-1);
  }
  LogCapture log_;
};

// AddUser returns 0 on success and fills in the ID, and an empty display name becomes 用户 both in
// memory and in the row. A second add of a live address returns -1, logs the message exactly once,
// adds no row, and AddPublisher refuses it as well.
TEST_F(UserRecords, AnAddressTakenByALiveUserIsRefused) {
  User first;
  first.Email = "ann@example.com";
  ASSERT_EQ(AddUser(first), 0);
  EXPECT_NE(first.ID, 0u);
  EXPECT_EQ(first.DisplayName, "用户");
  EXPECT_EQ(Raw<std::string>("users", "display_name", first.ID), "用户");

  User again;
  again.Email = "ann@example.com";
  again.DisplayName = "另一个";
  EXPECT_EQ(AddUser(again), -1);
  EXPECT_EQ(log_.Errors("该用户(ann@example.com)已存在，不可重复创建.").size(), 1u);
  EXPECT_EQ(rowsWithAddress("ann@example.com"), 1);
  EXPECT_FALSE(AddPublisher("ann@example.com", "x"));
}

// A soft-deleted user is hidden from GetUser, but its row still holds the unique address, so a
// plain AddUser reaches the insert and returns -2, logging the duplicate-key error 1062.
TEST_F(UserRecords, ADeletedUserKeepsItsAddress) {
  ASSERT_TRUE(AddPublisher("gone@example.com", "走了"));
  ASSERT_TRUE(DeleteUser("gone@example.com"));
  auto lookup = GetUser("gone@example.com");
  ASSERT_FALSE(lookup);
  EXPECT_EQ(lookup.error().message, "record not found");

  User again;
  again.Email = "gone@example.com";
  EXPECT_EQ(AddUser(again), -2);
  auto lines = log_.Errors("Create user failed: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Error 1062"), std::string::npos) << lines[0];
  // Adding the address again through AddAdministrator/AddPublisher brings the deleted user
  // back with the role and name now given (this once pinned the fault: it failed for good).
  auto back = AddAdministrator("gone@example.com", "回来");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Role, kAdministrator);
  EXPECT_EQ(back->DisplayName, "回来");
  // The revived user's DeletedAt is empty again.
  EXPECT_FALSE(back->DeletedAt);
  EXPECT_TRUE(GetUser("gone@example.com"));
  // The revival reuses the old row rather than inserting a second one.
  EXPECT_EQ(rowsWithAddress("gone@example.com"), 1);
}

// Each case goes through a pointer to AddPublisher or AddAdministrator. An empty name must be
// generated as 用户 followed by 13 digits, and those digits must lie between the base::Now()
// readings taken around the call.
TEST_F(UserRecords, PublishersAndAdministratorsGetTheirRoleAndAName) {
  using Add = std::optional<User> (*)(std::string_view, std::string_view);
  struct Case {
    Add add;
    const char* email;
    const char* displayName;
    RoleLevel role;
  } cases[] = {
      {AddPublisher, "pub@example.com", "", kPublisher},
      {AddAdministrator, "admin@example.com", "", kAdministrator},
      {AddPublisher, "named-pub@example.com", "画廊甲", kPublisher},
      {AddAdministrator, "named-admin@example.com", "Ann", kAdministrator},
  };
  const std::regex generated("用户([0-9]{13})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.email);
    int64_t before = base::Now().ms;
    auto user = c.add(c.email, c.displayName);
    int64_t after = base::Now().ms;
    ASSERT_TRUE(user);
    auto stored = GetUser(c.email);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(stored->ID, user->ID);
    EXPECT_EQ(stored->Role, c.role);
    EXPECT_EQ(stored->DisplayName, user->DisplayName);
    // A given name is stored unchanged, so the generated-name check applies only when the name is
    // empty.
    if (*c.displayName) {
      EXPECT_EQ(stored->DisplayName, c.displayName);
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(stored->DisplayName, m, generated)) << stored->DisplayName;
    int64_t ms = std::stoll(m[1]);
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
  }
}

// Any letter case of the address finds the same user, and the stored spelling comes back
// unchanged. An address one letter short finds nothing, and a recased address counts as taken
// (-1).
TEST_F(UserRecords, AddressesCompareUnderTheColumnCollation) {
  auto user = AddPublisher("Mixed.Case@Example.com", "甲");
  ASSERT_TRUE(user);
  for (const char* spelling : {"Mixed.Case@Example.com", "mixed.case@example.com", "MIXED.CASE@EXAMPLE.COM"}) {
    auto found = GetUser(spelling);
    ASSERT_TRUE(found) << spelling << ": " << found.error().message;
    EXPECT_EQ(found->ID, user->ID);
    EXPECT_EQ(found->Email, "Mixed.Case@Example.com");
  }
  EXPECT_FALSE(GetUser("mixed.case@example.co"));
  User other;
  other.Email = "mixed.case@EXAMPLE.com";
  EXPECT_EQ(AddUser(other), -1);
}

// b is deleted, so the newest-first list is c, then a.
TEST_F(UserRecords, AllUsersNewestFirst) {
  auto a = AddPublisher("a@example.com", "");
  auto b = AddAdministrator("b@example.com", "");
  auto c = AddPublisher("c@example.com", "");
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(DeleteUser("b@example.com"));
  auto all = GetAllUsers();
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(ids(*all), (std::vector<uint64_t>{c->ID, a->ID}));
}

// Email and role are changed in memory too, but the lookup by the old email still finds the user
// as a publisher, so only the display name was written. CreatedAt stays the same and UpdatedAt
// does not go back.
TEST_F(UserRecords, UpdateWritesOnlyTheDisplayName) {
  auto user = AddPublisher("edit@example.com", "旧名");
  ASSERT_TRUE(user);
  User changed = *user;
  changed.DisplayName = "新名";
  changed.Email = "elsewhere@example.com";
  changed.Role = kAdministrator;
  EXPECT_TRUE(UpdateUser(changed));
  auto stored = GetUser("edit@example.com");
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_EQ(stored->DisplayName, "新名");
  EXPECT_EQ(stored->Role, kPublisher);
  EXPECT_GE(stored->UpdatedAt, user->UpdatedAt);
  EXPECT_EQ(stored->CreatedAt, user->CreatedAt);
  EXPECT_TRUE(log_.Errors("更新用户信息失败").empty());

  // This user was never created, so it has no ID; UpdateUser fails and logs exactly one error.
  User unsaved;
  unsaved.DisplayName = "无";
  EXPECT_FALSE(UpdateUser(unsaved));
  EXPECT_EQ(log_.Errors("更新用户信息失败: ").size(), 1u);
}

// The latch releases all eight threads into AddUser together. Exactly one may win; each loser
// returns -1 if it saw the winner's row, or -2 if its insert hit the unique key. Either way only
// one row may exist.
TEST_F(UserRecords, OneOfManySimultaneousAddsWins) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  // Each thread writes only its own slot, and the joins come before any read.
  std::vector<int> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      User u;
      u.Email = "race@example.com";
      u.Role = kPublisher;
      start.arrive_and_wait();
      results[i] = AddUser(u);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(results.begin(), results.end(), 0), 1);
  for (int r : results) EXPECT_TRUE(r == 0 || r == -1 || r == -2) << r;
  EXPECT_EQ(rowsWithAddress("race@example.com"), 1);
}

// ---------------------------------------------------------------- visit statistics

class VisitRecords : public ModelsDb {
 protected:
  // The database server's midnight of today, as the service reads a datetime.
  static base::Timestamp serverMidnight() {
    // Midnight comes from the server's CURDATE, so "today" follows the server clock and time zone,
    // not the client's; a failed query records a failure and returns a default Timestamp.
    auto t = database::QueryScalar<base::Timestamp>("SELECT CAST(CURDATE() AS DATETIME(3))");
    EXPECT_TRUE(t) << t.error().message;
    return t.value_or(base::Timestamp{});
  }
  // Lets a test place a row on a chosen side of the server's midnight by setting created_at
  // itself.
  static VisitStatistic addOn(uint64_t exhibitionId, base::Timestamp createdAt, int64_t count) {
    VisitStatistic v;
    v.ExhibitionId = exhibitionId;
    v.Count = count;
    v.CreatedAt = createdAt;
    EXPECT_TRUE(CreateVisitStatistic(v));
    return v;
  }
  // The sum of the live counts of the server's today for the exhibition.
  static int64_t countedToday(uint64_t exhibitionId) {
    // COALESCE turns "no rows" into 0, and the cast makes the sum a signed integer for
    // QueryScalar<int64_t>; -1 means the query failed.
    return database::QueryScalar<int64_t>(
               "SELECT CAST(COALESCE(SUM(`count`), 0) AS SIGNED) FROM visit_statistics WHERE exhibition_id = ? AND "
               "DATE(created_at) = CURDATE() AND deleted_at IS NULL",
               {exhibitionId})
        .value_or(-1);
  }
};

// Exhibition 1 has only yesterday's row, exhibition 3 only a deleted row from today, and
// exhibition 2 has rows one step before and exactly at midnight, so the at-midnight row must be
// the one found.
TEST_F(VisitRecords, TodayIsTheServerDate) {
  base::Timestamp midnight = serverMidnight();
  addOn(1, midnight - kMinute, 5);
  addOn(2, midnight - 1, 6);
  VisitStatistic today2 = addOn(2, midnight, 7);
  VisitStatistic gone = addOn(3, midnight + kMinute, 8);
  ASSERT_TRUE(SoftDelete<VisitStatistic>("id = ?", {gone.ID}));
  // If midnight moved while the rows were being made, the before/after split no longer holds, so
  // the test is skipped instead of failing.
  if (serverMidnight() != midnight) GTEST_SKIP() << "the server's date changed during the test";

  for (uint64_t exhibition : {1, 3}) {
    auto none = GetTodayVisitStatistic(exhibition);
    ASSERT_FALSE(none) << exhibition;
    EXPECT_EQ(none.error().message, "record not found");
  }
  auto found = GetTodayVisitStatistic(2);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->ID, today2.ID);
  EXPECT_EQ(found->Count, 7);
}

// Yesterday's row with 40 must stay untouched. The first CountVisit creates today's row at 1 and
// the next two raise it to 3; the listing puts today's row first.
TEST_F(VisitRecords, CountingStartsTodaysRowThenRaisesIt) {
  base::Timestamp midnight = serverMidnight();
  VisitStatistic yesterday = addOn(10, midnight - kMinute, 40);
  ASSERT_TRUE(CountVisit(10));
  auto first = GetTodayVisitStatistic(10);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->Count, 1);
  ASSERT_TRUE(CountVisit(10));
  ASSERT_TRUE(CountVisit(10));
  auto rows = GetVisitStatisticsByExhibitionId(10);
  ASSERT_TRUE(rows) << rows.error().message;
  // The date check comes after every call and before the assertions that depend on the day.
  if (serverMidnight() != midnight) GTEST_SKIP() << "the server's date changed during the test";
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].ID, first->ID);
  EXPECT_EQ((*rows)[0].Count, 3);
  EXPECT_EQ((*rows)[1].ID, yesterday.ID);
  EXPECT_EQ((*rows)[1].Count, 40);
}

// Sixteen threads each count five visits at once, so 80 visits must land, all in one row for the
// day.
TEST_F(VisitRecords, SimultaneousLoadsAreAllCounted) {
  constexpr int kThreads = 16, kEach = 5;
  base::Timestamp midnight = serverMidnight();
  std::latch start(kThreads);
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int k = 0; k < kEach; ++k)
        if (!CountVisit(20)) ++failures;
    });
  for (auto& t : threads) t.join();
  if (serverMidnight() != midnight) GTEST_SKIP() << "the server's date changed during the test";
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(countedToday(20), kThreads * kEach);
  EXPECT_EQ(database::QueryScalar<int64_t>("SELECT COUNT(*) FROM visit_statistics WHERE exhibition_id = ? AND "
                                           "DATE(created_at) = CURDATE() AND deleted_at IS NULL",
                                           {uint64_t{20}})
                .value_or(-1),
            1);  // one row for the day, however the loads met
}

// Rows are created out of day order and one is soft-deleted, so the listing must sort by day,
// newest first, and skip the deleted row. The delete afterwards must mark all three remaining rows
// of exhibition 30 and leave exhibition 31 alone.
TEST_F(VisitRecords, ListedLatestDayFirstAndDeletedTogether) {
  base::Timestamp midnight = serverMidnight();
  VisitStatistic threeDaysAgo = addOn(30, midnight - 3 * kDay + kHour, 3);
  VisitStatistic today = addOn(30, midnight + kMinute, 1);
  VisitStatistic yesterday = addOn(30, midnight - kDay + kHour, 2);
  VisitStatistic gone = addOn(30, midnight - 2 * kDay, 9);
  VisitStatistic other = addOn(31, midnight - kDay, 4);
  ASSERT_TRUE(SoftDelete<VisitStatistic>("id = ?", {gone.ID}));

  auto rows = GetVisitStatisticsByExhibitionId(30);
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(ids(*rows), (std::vector<uint64_t>{today.ID, yesterday.ID, threeDaysAgo.ID}));

  ASSERT_TRUE(DeleteVisitStatistics(30));
  auto after = GetVisitStatisticsByExhibitionId(30);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_TRUE(after->empty());
  for (uint64_t id : {threeDaysAgo.ID, today.ID, yesterday.ID}) EXPECT_TRUE(Deleted("visit_statistics", id));
  auto kept = GetVisitStatisticsByExhibitionId(31);
  ASSERT_TRUE(kept);
  EXPECT_EQ(ids(*kept), std::vector<uint64_t>{other.ID});
}

}  // namespace
