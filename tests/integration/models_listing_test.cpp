// The visitors' exhibition lists and the per-user list against a real MariaDB.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "models/exhibition.h"
#include "models_fixture.h"

namespace {

using namespace models_test;
using models::Exhibition;

// Which flag a listing filters on besides publication; the expected lists below apply the same
// filter to the rows they place.
enum class Kind { All, FineWork, Master };
// Neither marks a row that ends exactly at the listing instant: it belongs to none of the Now,
// Past or Future lists, yet still shows in the unfiltered ones.
enum class State { Any, Now, Past, Future, Neither };

// A listing function with the kind and state that the tests use to work out which rows it must
// return.
struct Query {
  const char* name;
  models::ListingQuery run;
  Kind kind;
  State state;
};

// Every kind paired with every state except Neither, twelve entries in all, so each test below
// runs against each listing function.
const Query kQueries[] = {
    {"GetExhibitionsByClassification", models::GetExhibitionsByClassification, Kind::All, State::Any},
    {"GetNowExhibitionsByClassification", models::GetNowExhibitionsByClassification, Kind::All, State::Now},
    {"GetPastExhibitionsByClassification", models::GetPastExhibitionsByClassification, Kind::All, State::Past},
    {"GetFutureExhibitionsByClassification", models::GetFutureExhibitionsByClassification, Kind::All, State::Future},
    {"GetExhibitionsByClassificationAndFineWork", models::GetExhibitionsByClassificationAndFineWork, Kind::FineWork,
     State::Any},
    {"GetNowExhibitionsByClassificationAndFineWork", models::GetNowExhibitionsByClassificationAndFineWork,
     Kind::FineWork, State::Now},
    {"GetPastExhibitionsByClassificationAndFineWork", models::GetPastExhibitionsByClassificationAndFineWork,
     Kind::FineWork, State::Past},
    {"GetFutureExhibitionsByClassificationAndFineWork", models::GetFutureExhibitionsByClassificationAndFineWork,
     Kind::FineWork, State::Future},
    {"GetExhibitionsByClassificationAndMaster", models::GetExhibitionsByClassificationAndMaster, Kind::Master,
     State::Any},
    {"GetNowExhibitionsByClassificationAndMaster", models::GetNowExhibitionsByClassificationAndMaster, Kind::Master,
     State::Now},
    {"GetPastExhibitionsByClassificationAndMaster", models::GetPastExhibitionsByClassificationAndMaster, Kind::Master,
     State::Past},
    {"GetFutureExhibitionsByClassificationAndMaster", models::GetFutureExhibitionsByClassificationAndMaster,
     Kind::Master, State::Future},
};

// The defaults make a row visible in every unfiltered and flagged list of classification 7 or 0,
// so a test names only what it varies.
struct Row {
  std::string title;
  base::Timestamp start, end;
  bool published = true, fineWork = true, master = true;
  int64_t classification = 7;
  uint64_t userId = 1;
};

// The template parameter hides the struct Row above; it is meant for exhibitions, which carry
// Title.
template <class Row>  // an exhibition as stored or as listed
std::vector<std::string> titles(const std::vector<Row>& list) {
  std::vector<std::string> out;
  for (const Row& e : list) out.push_back(e.Title);
  return out;
}

// The instant the Now, Past and Future lists are judged by. An hour before the real time,
// so that the database's own now(), which orders the lists without a state, lies after
// every row placed at or near it.
base::Timestamp listingInstant;

class ListingTest : public ModelsDb {
 protected:
  // After a skip or fatal failure it returns before the table is emptied or the test clock
  // installed.
  void SetUp() override {
    ModelsDb::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Empty("exhibitions");
    // A whole second and a quarter, so that the milliseconds of the bounds count.
    listingInstant = base::Timestamp{(models::CurrentTime().ms / kSecond) * kSecond - kHour + 250};
    t_ = listingInstant;
    // The lambda captures nothing and reads the global, so the clock keeps no reference to this
    // fixture.
    models::SetListingClock([] { return listingInstant; });
  }
  // Removes the test clock so that it does not outlast the test.
  void TearDown() override { models::SetListingClock(nullptr); }

  // Returns the id that CreateExhibition wrote into the local exhibition.
  static uint64_t add(const Row& row) {
    Exhibition e;
    e.Title = row.title;
    e.Subtitle = "副标题";
    e.Cover = "https://example.com/cover.png";
    e.StartTime = row.start;
    e.EndTime = row.end;
    e.Published = row.published;
    e.FineWork = row.fineWork;
    e.Master = row.master;
    e.Classification = row.classification;
    e.UserId = row.userId;
    auto r = models::CreateExhibition(e);
    EXPECT_TRUE(r) << r.error().message;
    return e.ID;
  }

  base::Timestamp t_;
};

// Every combination of the flags, two classifications and the places in time around t
// (the bounds among them), plus deleted rows; each list must hold exactly its share.
TEST_F(ListingTest, EachListHoldsExactlyItsRows) {
  struct Shape {
    const char* name;
    int64_t start, end;  // relative to t
    State at;
  } shapes[] = {
      {"running", -2 * kDay, 2 * kDay, State::Now},   {"starts at t", 0, kDay, State::Now},
      {"ended", -3 * kDay, -kDay, State::Past},       {"ends 1ms before t", -kDay, -1, State::Past},
      {"ends at t", -kDay, 0, State::Neither},        {"upcoming", kDay, 3 * kDay, State::Future},
      {"starts 1ms after t", 1, kDay, State::Future},
  };
  struct Placed {
    Row row;
    State at;
  };
  // Only the rows that are neither deleted nor filtered out by any rule of their own; each carries
  // the state list it belongs to.
  std::vector<Placed> live;
  // Seven shapes, eight flag sets and two classifications give 112 live rows.
  for (const Shape& s : shapes)
    for (int flags = 0; flags < 8; ++flags)
      for (int64_t classification : {7, 8}) {
        Row row{.start = t_ + s.start, .end = t_ + s.end};
        // Bit 0 sets published, bit 1 fine work and bit 2 master; flags 5, for instance, is
        // published and master but not fine work.
        row.published = flags & 1;
        row.fineWork = flags & 2;
        row.master = flags & 4;
        row.classification = classification;
        row.title = std::string(s.name) + (row.published ? " published" : "") + (row.fineWork ? " fine" : "") +
                    (row.master ? " master" : "") + " class " + std::to_string(classification);
        add(row);
        live.push_back({row, s.at});
      }
  // The deleted rows keep every flag and classification 7, so they would show in every list for 0
  // or 7 if deletion were not honoured.
  for (const Shape& s : shapes) {
    Row gone{.title = std::string(s.name) + " deleted", .start = t_ + s.start, .end = t_ + s.end};
    ASSERT_TRUE(models::DeleteExhibition(add(gone)));
  }

  for (const Query& q : kQueries)
    for (int64_t classification : {0, 7, 999}) {
      SCOPED_TRACE(std::string(q.name) + " classification " + std::to_string(classification));
      std::vector<std::string> want;
      for (const Placed& p : live) {
        const Row& r = p.row;
        if (!r.published) continue;
        if (q.kind == Kind::FineWork && !r.fineWork) continue;
        if (q.kind == Kind::Master && !r.master) continue;
        if (classification != 0 && r.classification != classification) continue;
        // Rows ending exactly at t have state Neither, so they pass only for the unfiltered lists.
        if (q.state != State::Any && q.state != p.at) continue;
        want.push_back(r.title);
      }
      // One page of 1000 holds all 112 rows, so the page split plays no part here.
      auto got = q.run(classification, 1, 1000);
      ASSERT_TRUE(got) << got.error().message;
      std::vector<std::string> have = titles(*got);
      // Both sides are sorted because only membership is checked; order is tested separately.
      std::sort(want.begin(), want.end());
      std::sort(have.begin(), have.end());
      EXPECT_EQ(have, want);
    }
}

// Inserted shuffled; dates chosen so that no single column orders the unfiltered lists.
TEST_F(ListingTest, EachListKeepsItsOrder) {
  // The rows lie days from t, so the database's now(), an hour later, sorts them into the same
  // classes as the test clock.
  const Row rows[] = {
      {"upcoming, ends last", t_ + 5 * kDay, t_ + 40 * kDay},
      {"ended long ago", t_ - 30 * kDay, t_ - 20 * kDay},
      {"running since long", t_ - 10 * kDay, t_ + 10 * kDay},
      {"upcoming soon", t_ + kDay, t_ + 2 * kDay},
      {"ended recently, started after a running one", t_ - 2 * kDay, t_ - kDay},
      {"running, started recently", t_ - kDay, t_ + kDay},
  };
  for (const Row& r : rows) add(r);
  // Running rows come latest start first, ended ones latest end first, upcoming ones earliest
  // start first; the recently ended row started after the long-running one, so no single start or
  // end ordering gives this.
  const std::vector<std::string> now = {"running, started recently", "running since long"};
  const std::vector<std::string> past = {"ended recently, started after a running one", "ended long ago"};
  const std::vector<std::string> future = {"upcoming soon", "upcoming, ends last"};
  std::vector<std::string> all = now;
  all.insert(all.end(), past.begin(), past.end());
  all.insert(all.end(), future.begin(), future.end());
  const std::map<State, std::vector<std::string>> want = {
      {State::Any, all}, {State::Now, now}, {State::Past, past}, {State::Future, future}};

  // The unfiltered lists must give the three segments in turn: running, ended, upcoming.
  for (const Query& q : kQueries) {
    auto got = q.run(0, 1, 100);
    ASSERT_TRUE(got) << q.name << ": " << got.error().message;
    EXPECT_EQ(titles(*got), want.at(q.state)) << q.name;
  }
}

TEST_F(ListingTest, PagesCountFromOneAndEndQuietly) {
  constexpr int kRows = 30;
  std::vector<std::string> byStart;  // latest start first: the order of both lists below
  for (int i = 0; i < kRows; ++i) byStart.push_back("row " + std::to_string(i));
  // Inserting from row 29 down means row 0, which starts latest, also gets the highest id.
  for (int i = kRows - 1; i >= 0; --i) add(Row{byStart[i], t_ - (i + 1) * kHour, t_ + 10 * kDay});
  // Page numbers below 1 read as 1 and sizes below 1 read as 12; a page past the end gives an
  // empty list, not an error.
  struct Case {
    int64_t page, size;
    int first, count;  // the slice of byStart expected
  } cases[] = {
      {1, 12, 0, 12},
      {2, 12, 12, 12},
      {3, 12, 24, 6},
      {4, 12, 0, 0},  // past the end
      {0, 12, 0, 12},
      {-1, 12, 0, 12},
      {INT64_MIN, 12, 0, 12},
      {2, 0, 12, 12},
      {2, -1, 12, 12},
      {1, INT64_MIN, 0, 12},
      {30, 1, 29, 1},
      {31, 1, 0, 0},
      {2, 29, 29, 1},
      {1, INT64_MAX, 0, 30},
      {2, INT64_MAX, 0, 0},
      {INT64_MAX, 12, 0, 0},
      {INT64_MAX, INT64_MAX, 0, 0},
  };
  // Every row is running, so the unfiltered list and the Now list must agree page for page.
  for (models::ListingQuery run : {models::GetExhibitionsByClassification, models::GetNowExhibitionsByClassification})
    for (const Case& c : cases) {
      SCOPED_TRACE("page " + std::to_string(c.page) + " size " + std::to_string(c.size));
      auto got = run(7, c.page, c.size);
      ASSERT_TRUE(got) << got.error().message;
      std::vector<std::string> want(byStart.begin() + c.first, byStart.begin() + c.first + c.count);
      EXPECT_EQ(titles(*got), want);
    }
}

TEST_F(ListingTest, AFailingCountIsAnError) {
  add(Row{"running", t_ - kDay, t_ + kDay});
  // The row written above lives in the suite's database, so a list could come back non-empty only
  // if it read that one; here every statement fails, and each query must report an error naming
  // the exhibitions table.
  WithoutTables([] {
    for (const Query& q : kQueries) {
      auto got = q.run(0, 1, 12);
      ASSERT_FALSE(got) << q.name;
      EXPECT_NE(got.error().message.find("exhibitions"), std::string::npos) << got.error().message;
    }
  });
}

TEST_F(ListingTest, AllOfAUserNewestFirstPublishedOrNot) {
  // User 5 owns an unpublished row, a deleted row and an ended row.
  uint64_t first = add(Row{.title = "first", .start = t_ - kDay, .end = t_ + kDay, .published = false, .userId = 5});
  add(Row{.title = "someone else's", .start = t_ - kDay, .end = t_ + kDay, .userId = 6});
  uint64_t gone = add(Row{.title = "deleted", .start = t_ - kDay, .end = t_ + kDay, .userId = 5});
  add(Row{.title = "third, ended", .start = t_ - 3 * kDay, .end = t_ - 2 * kDay, .userId = 5});
  ASSERT_TRUE(models::DeleteExhibition(gone));

  auto mine = models::GetAllExhibitionsByUserId(5);
  ASSERT_TRUE(mine) << mine.error().message;
  // The ended row started earlier but was created later, so newest first means by creation here;
  // the deleted row is left out while the unpublished one stays.
  EXPECT_EQ(titles(*mine), (std::vector<std::string>{"third, ended", "first"}));
  EXPECT_FALSE(mine->back().Published);

  // An unknown user gives an empty list, not an error.
  auto none = models::GetAllExhibitionsByUserId(404);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());

  // A single fetch finds an unpublished exhibition but treats a soft-deleted one as absent.
  EXPECT_TRUE(models::GetExhibition(static_cast<int64_t>(first)));
  auto deleted = models::GetExhibition(static_cast<int64_t>(gone));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message, "record not found");
}

}  // namespace
