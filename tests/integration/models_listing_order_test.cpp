// The unfiltered visitors' lists (running, then ended, then upcoming) are read as segments
// of index ranges; every page they give must be the page of the one statement that orders
// all rows by the three class keys, at the same database instant, for every page size, though
// each segment is counted only as far as the page needs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "models/exhibition.h"
#include "models_fixture.h"

namespace {

using namespace models_test;
using models::Exhibition;

// The order of the single statement, with the tie-breaks that make it total: ended rows of
// equal end by start, running ones of equal start by end (latest first), upcoming ones of
// equal start by end, rows in no class by start; then upcoming ones by ascending id and
// every other row by descending id.
constexpr const char* kSingleStatementOrder =
    "(case when start_time <= now() and now() < end_time then start_time end) desc,"
    "(case when now() > end_time then end_time end) desc,"
    "(case when now() < start_time then start_time end) asc,"
    "(case when now() > end_time then start_time end) asc,"
    "(case when start_time <= now() and now() < end_time then end_time end) desc,"
    "(case when now() < start_time and now() <= end_time then end_time end) asc,"
    "(case when now() = end_time and start_time <= now() then start_time end) asc,"
    "(case when now() < start_time and now() <= end_time then id end) asc, id desc";

struct Listing {
  const char* name;
  models::ListingQuery run;
  const char* filter;  // the filter of the single statement, before any classification
  bool byKind;         // true when the filter has a second flag bound to true
};

const Listing kListings[] = {
    {"all", models::GetExhibitionsByClassification, "published = ?", false},
    {"fine works", models::GetExhibitionsByClassificationAndFineWork, "published = ? AND fine_work = ?", true},
    {"masters", models::GetExhibitionsByClassificationAndMaster, "published = ? AND master = ?", true},
};

template <class Row>  // an exhibition as stored or as listed
std::vector<uint64_t> ids(const std::vector<Row>& list) {
  std::vector<uint64_t> out;
  for (const Row& e : list) out.push_back(static_cast<uint64_t>(e.ID));
  return out;
}

// The page as the single ordered statement gave it: count, then the page when it exists.
std::vector<uint64_t> singleStatementPage(const Listing& l, int64_t classification, int64_t page, int64_t size) {
  std::string where = l.filter;
  database::Params params{true};
  if (l.byKind) params.emplace_back(true);
  if (classification != 0) {
    where += " AND classification = ?";
    params.emplace_back(classification);
  }
  auto count = models::Count<Exhibition>(where, params);
  EXPECT_TRUE(count) << count.error().message;
  if (!count || *count <= 0 || page - 1 > (*count - 1) / size) return {};
  auto rows = models::Find<Exhibition>(where, params,
                                       {.orderBy = kSingleStatementOrder, .limit = size, .offset = (page - 1) * size});
  EXPECT_TRUE(rows) << rows.error().message;
  return rows ? ids(*rows) : std::vector<uint64_t>{};
}

class ListingOrderTest : public ModelsDb {
 protected:
  void SetUp() override {
    ModelsDb::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Empty("exhibitions");
  }
};

TEST_F(ListingOrderTest, SegmentedPagesEqualTheSingleOrderedStatement) {
  WithOneConnection([&] {
    // The database's clock held at one whole second, for every statement of this session.
    const int64_t fixed = models::CurrentTime().ms / kSecond - 3600;
    ASSERT_TRUE(database::Exec("SET timestamp = ?", {fixed}));
    auto read = database::QueryScalar<base::Timestamp>("SELECT now()");
    ASSERT_TRUE(read) << read.error().message;
    const base::Timestamp n = *read;

    // Starts and ends at the instant, a millisecond either side, equal times (ties) in every
    // class, an end before its start, and rows in no class (ending at the instant).
    struct Shape {
      int64_t start, end;
    } shapes[] = {
        {0, 1},
        {0, kDay},
        {-1, 1},
        {-kDay, kDay},
        {-kDay, kDay},
        {-kDay, 2 * kDay},
        {-2 * kDay, kDay},
        {-kDay, 0},
        {-kDay, 0},
        {-2 * kDay, 0},
        {0, 0},
        {-kDay, -1},
        {-kDay, -1},
        {-2 * kDay, -1},
        {-kDay, -kHour},
        {-3 * kDay, -kHour},
        {-3 * kDay, -2 * kDay},
        {-2 * kDay, -kDay},
        {2 * kDay, -kDay},
        {kHour, -kDay},
        {kHour, -3 * kDay},
        {1, kDay},
        {1, 1},
        {1, 0},
        {kDay, 2 * kDay},
        {kDay, 2 * kDay},
        {kDay, 3 * kDay},
        {kDay, kDay},
    };
    int counter = 0;
    auto add = [&](const Shape& s, bool published, bool fine, bool master, int64_t classification, bool deleted) {
      Exhibition e;
      e.Title = "row " + std::to_string(counter++);
      e.Cover = "c";
      e.StartTime = n + s.start;
      e.EndTime = n + s.end;
      e.Published = published;
      e.FineWork = fine;
      e.Master = master;
      e.Classification = classification;
      e.UserId = 1;
      ASSERT_TRUE(models::CreateExhibition(e));
      if (deleted) {
        ASSERT_TRUE(models::DeleteExhibition(e.ID));
      }
    };
    for (const Shape& s : shapes)
      for (int flags = 0; flags < 4; ++flags)
        for (int64_t classification : {7, 8}) add(s, true, flags & 1, flags & 2, classification, false);
    // Lists with empty segments between or before the others: classification 9 has no ended
    // rows and none in no class, so its pages pass from running straight to upcoming ones;
    // classification 10 has no running rows, so its first page starts in the second segment.
    for (const Shape& s : shapes) {
      bool running = s.start <= 0 && s.end > 0;
      if (s.end > 0)
        for (bool flags : {false, true}) add(s, true, flags, flags, 9, false);
      if (!running)
        for (bool flags : {false, true}) add(s, true, flags, flags, 10, false);
    }
    for (const Shape& s : shapes) {
      add(s, false, true, true, 7, false);  // unpublished
      add(s, true, true, true, 7, true);    // soft-deleted
    }

    for (const Listing& l : kListings)
      for (int64_t classification : {0, 7, 8, 9, 10, 999}) {
        SCOPED_TRACE(std::string(l.name) + ", classification " + std::to_string(classification));
        std::vector<uint64_t> all = singleStatementPage(l, classification, 1, 100000);
        const int64_t rows = static_cast<int64_t>(all.size());
        for (int64_t size = 1; size <= rows + 1; ++size)
          for (int64_t page = 0; page <= rows / size + 2; ++page) {
            auto got = l.run(classification, page, size);
            ASSERT_TRUE(got) << got.error().message;
            ASSERT_EQ(ids(*got), singleStatementPage(l, classification, page < 1 ? 1 : page, size))
                << "page " << page << " of size " << size;
          }
        auto fallback = l.run(classification, 1, 0);  // size below 1: 12
        ASSERT_TRUE(fallback);
        EXPECT_EQ(ids(*fallback), singleStatementPage(l, classification, 1, 12));
      }
    ASSERT_TRUE(database::Exec("SET timestamp = DEFAULT"));
  });
}

}  // namespace
