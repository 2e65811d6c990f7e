#include "models/exhibition.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <iterator>
#include <mutex>
#include <string>

#include "base/loop.h"

namespace models {
namespace {

// The lists without a state run in three classes judged by the database's clock: running
// (latest start first), then ended (latest end first), then upcoming (soonest start first).
// A row whose end is that very instant falls in no class; the one ordered statement that
// defined this order put such rows after the ended ones and before the upcoming ones.
// Sorting every published row on each request grew with the table, so each class is read
// as its own segment, an index range in index order, and a page is cut across them.
// The database's instant is read once (with the counts) and bound to the page statements,
// so that every segment is judged at the same instant.
//
// Each filter has two indexes (exhibition.h): "start" on (filter, deleted_at, start_time,
// end_time) and "end" on (filter, deleted_at, end_time, start_time desc). Both times are in
// each, so a segment is counted from its index alone. The indexes are named in the
// statements: with every row published (the common case) the optimizer otherwise prefers the
// equality on the filter columns alone to the range on the time, and reads the whole filter.
// Each segment's order is its index's order, ties included: running by start desc, end desc;
// ended by end desc, start asc (as the single statement, whose third key put a row that ends
// before it starts after the others of its end); in no class by start; upcoming by start
// asc, end asc; then the primary key (desc, upcoming asc).
struct Segment {
  std::string_view where;  // against the instant, bound to every "?"
  int instants;            // how many times the instant is bound
  std::string_view countIndex, pageIndex;
  std::string_view order;
};
constexpr Segment kSegments[] = {
    // Counted in the end index: beyond the running rows it passes only the upcoming ones, not
    // the ended ones, which grow with the years. Read in start order from the start index.
    {"end_time > ? AND start_time <= ?", 2, "end", "start", "start_time desc, end_time desc, id desc"},
    {"end_time < ?", 1, "end", "end", "end_time desc, start_time asc, id desc"},
    {"end_time = ? AND start_time <= ?", 2, "end", "end", "start_time asc, id desc"},
    {"start_time > ? AND end_time >= ?", 2, "start", "start", "start_time asc, end_time asc, id asc"},
};
constexpr size_t kSegmentCount = std::size(kSegments);

constexpr int64_t kDefaultPageSize = 12;

std::atomic<ListingClock> listingClock{nullptr};

base::Timestamp listingNow() {
  ListingClock clock = listingClock.load(std::memory_order_acquire);
  return clock ? clock() : CurrentTime();
}

// The filter, its values and the order of one listing.
struct Listing {
  std::string where;
  Params params;
  std::string_view order;
};

Listing buildListing(ListingKind kind, ListingState state, int64_t classification) {
  Listing l{"published = ?", {true}, {}};  // without a state: ordered by segments, threeClassPage
  if (kind == ListingKind::FineWork) {
    l.where += " AND fine_work = ?";
    l.params.emplace_back(true);
  } else if (kind == ListingKind::Master) {
    l.where += " AND master = ?";
    l.params.emplace_back(true);
  }
  if (classification != 0) {
    l.where += " AND classification = ?";
    l.params.emplace_back(classification);
  }
  base::Timestamp t = listingNow();
  switch (state) {
    case ListingState::Any: break;
    case ListingState::Now:
      l.where += " AND start_time <= ? AND end_time > ?";
      l.params.emplace_back(t);
      l.params.emplace_back(t);
      l.order = "start_time desc";
      break;
    case ListingState::Past:
      l.where += " AND end_time < ?";
      l.params.emplace_back(t);
      l.order = "end_time desc";
      break;
    case ListingState::Future:
      l.where += " AND start_time > ?";
      l.params.emplace_back(t);
      l.order = "start_time asc";
      break;
  }
  return l;
}

// The effective page size and the first row of the page; false when the page would start
// beyond any table (its rows cannot be counted in an int64).
bool pageWindow(int64_t page, int64_t pageSize, int64_t& size, int64_t& offset) {
  size = pageSize >= 1 ? pageSize : kDefaultPageSize;
  int64_t p = page >= 1 ? page : 1;
  int64_t end = 0;
  return !__builtin_mul_overflow(p - 1, size, &offset) && !__builtin_add_overflow(offset, size, &end);
}

// The columns a listing shows, read straight into ExhibitionDetail (its keys are the
// column names).
const std::string& cardColumns() { return record_detail::columnList<ExhibitionDetail>(); }

// A statement's text depends only on the shape of its filter (the kind, the state, whether
// a classification is given, the segment), never on values: each is built once.
template <size_t N>
class Texts {
 public:
  template <class Build>
  const std::string& Get(size_t i, Build build) {
    std::call_once(once_[i], [&] { text_[i] = build(); });
    return text_[i];
  }

 private:
  std::array<std::once_flag, N> once_;
  std::array<std::string, N> text_;
};

size_t shape(ListingKind kind, int64_t classification) {
  return static_cast<size_t>(kind) * 2 + (classification != 0 ? 1 : 0);
}
constexpr size_t kShapes = kListingKinds * 2;

// A page of one filtered list: its rows from the index range in the list's order, no count
// (a page past the end is simply empty).
boost::asio::awaitable<ListingPage> page(database::Pool& db, ListingKind kind, ListingState state,
                                         int64_t classification, int64_t page, int64_t pageSize) {
  Listing l = buildListing(kind, state, classification);
  int64_t size = 0, offset = 0;
  if (!pageWindow(page, pageSize, size, offset)) co_return std::vector<ExhibitionDetail>{};
  static Texts<kShapes * kListingStates> texts;
  const std::string& sql = texts.Get(shape(kind, classification) * kListingStates + static_cast<size_t>(state), [&] {
    return "SELECT " + cardColumns() + " FROM `exhibitions` WHERE (" + l.where +
           ") AND `exhibitions`.`deleted_at` IS NULL ORDER BY " + std::string(l.order) + " LIMIT ? OFFSET ?";
  });
  l.params.emplace_back(static_cast<uint64_t>(size));
  l.params.emplace_back(static_cast<uint64_t>(offset));
  co_return co_await database::SelectAsync<ExhibitionDetail>(db, sql, l.params);
}

// The name of the listing index of a filter, "start" or "end" (declared in exhibition.h).
std::string listingIndex(ListingKind kind, int64_t classification, std::string_view which) {
  std::string name = "`idx_exhibitions_list";
  if (kind == ListingKind::FineWork) name += "_fine";
  if (kind == ListingKind::Master) name += "_master";
  if (classification != 0) name += "_class";
  return name + "_" + std::string(which) + "`";
}

// The statement that counts the segments of a filter, bounded: each segment is counted only
// up to the rows that the page needs (its first row plus its size), so that the cost grows
// with the depth of the page, never with the table. Counts below the bound are exact; a
// segment that reaches it ends the page within it, so the segments after it do not matter.
// The text depends only on the filter, so each filter prepares one statement.
std::string boundedCountSql(const Listing& l, ListingKind kind, int64_t classification) {
  std::string sql = "SELECT CAST(now() AS CHAR)";
  for (const Segment& s : kSegments) {
    std::string atNow;
    for (char c : s.where) atNow += c == '?' ? std::string("now()") : std::string(1, c);
    sql += ", (SELECT COUNT(*) FROM (SELECT 1 FROM `exhibitions` FORCE INDEX (" +
           listingIndex(kind, classification, s.countIndex) + ") WHERE " + l.where + " AND " + atNow +
           " AND `deleted_at` IS NULL LIMIT ?) AS `bounded`)";
  }
  return sql;
}

// One segment's part of a page. The rows skipped before it are read from the index alone
// (it holds every column of the filter, the order and the key); only the rows of the page
// are then read from the table.
std::string segmentPageSql(const Listing& l, ListingKind kind, int64_t classification, const Segment& s) {
  return "SELECT " + cardColumns() +
         " FROM `exhibitions` JOIN (SELECT `id` AS `page_id` FROM `exhibitions` FORCE INDEX (" +
         listingIndex(kind, classification, s.pageIndex) + ") WHERE " + l.where + " AND " + std::string(s.where) +
         " AND `deleted_at` IS NULL ORDER BY " + std::string(s.order) +
         " LIMIT ? OFFSET ?) AS `page` ON `exhibitions`.`id` = `page`.`page_id` ORDER BY " + std::string(s.order);
}

boost::asio::awaitable<ListingPage> threeClassPage(database::Pool& db, ListingKind kind, int64_t classification,
                                                   int64_t page, int64_t pageSize) {
  Listing l = buildListing(kind, ListingState::Any, classification);
  int64_t size = 0, offset = 0;
  if (!pageWindow(page, pageSize, size, offset)) co_return std::vector<ExhibitionDetail>{};
  static Texts<kShapes> countTexts;
  static Texts<kShapes * kSegmentCount> pageTexts;
  const uint64_t bound = static_cast<uint64_t>(offset + size);

  // One statement: the database's instant and the bounded count of each segment at that
  // instant (now() is one value throughout a statement).
  Params params;
  for (size_t i = 0; i < kSegmentCount; ++i) {
    params.insert(params.end(), l.params.begin(), l.params.end());
    params.emplace_back(bound);
  }
  std::string instant;
  int64_t counts[kSegmentCount] = {};
  database::RowFn readCounts = [&](const database::Row& row) -> base::Expected<void> {
    database::Assign(instant, row[0]);
    for (size_t i = 0; i < kSegmentCount; ++i) database::Assign(counts[i], row[i + 1]);
    return {};
  };
  const std::string& countSql =
      countTexts.Get(shape(kind, classification), [&] { return boundedCountSql(l, kind, classification); });
  auto read = co_await db.QueryFirstAsync(countSql, params, readCounts);
  if (!read) co_return std::unexpected(read.error());

  std::vector<ExhibitionDetail> rows;
  int64_t segmentStart = 0;
  for (size_t i = 0; i < kSegmentCount && size > 0; ++i) {
    int64_t segmentEnd = segmentStart + counts[i];
    if (offset < segmentEnd) {
      int64_t skip = offset - segmentStart;
      int64_t take = std::min(size, segmentEnd - offset);
      const Segment& s = kSegments[i];
      Params p = l.params;
      for (int k = 0; k < s.instants; ++k) p.emplace_back(instant);
      p.emplace_back(static_cast<uint64_t>(take));
      p.emplace_back(static_cast<uint64_t>(skip));
      const std::string& sql = pageTexts.Get(shape(kind, classification) * kSegmentCount + i,
                                             [&] { return segmentPageSql(l, kind, classification, s); });
      auto part = co_await database::SelectAsync<ExhibitionDetail>(db, sql, p);
      if (!part) co_return std::unexpected(part.error());
      if (rows.empty())
        rows = std::move(*part);
      else
        std::move(part->begin(), part->end(), std::back_inserter(rows));
      offset += take;
      size -= take;
    }
    segmentStart = segmentEnd;
  }
  co_return rows;
}

}  // namespace

void SetListingClock(ListingClock clock) { listingClock.store(clock, std::memory_order_release); }

base::Expected<Exhibition> GetExhibition(int64_t id, database::Pool& from) {
  return First<Exhibition>(from, "id = ?", {id});
}
boost::asio::awaitable<base::Expected<Exhibition>> GetExhibitionAsync(int64_t id, database::Pool& from) {
  Params params{id};  // named: GCC 12 cannot build a braced list inside an await
  co_return co_await FirstAsync<Exhibition>(from, "id = ?", params);
}

boost::asio::awaitable<base::Expected<ExhibitionDetail>> GetExhibitionDetailAsync(int64_t id, database::Pool& from) {
  // The statement's text is the same for every request: built once.
  static const std::string sql =
      record_detail::firstSql<Exhibition>("id = ?", record_detail::columnList<ExhibitionDetail>());
  Params params{id};  // named: GCC 12 cannot build a braced list inside an await
  co_return co_await database::SelectFirstAsync<ExhibitionDetail>(from, sql, params);
}

base::Expected<std::vector<Exhibition>> GetAllExhibitionsByUserId(uint64_t userId) {
  return base::Wait(GetAllExhibitionsByUserIdAsync(userId));
}
boost::asio::awaitable<base::Expected<std::vector<Exhibition>>> GetAllExhibitionsByUserIdAsync(uint64_t userId) {
  Params params{userId};
  co_return co_await FindAsync<Exhibition>(database::DB(), "user_id = ?", params, {.orderBy = "id desc"});
}

ListingPage ListExhibitions(ListingKind kind, ListingState state, int64_t classification, int64_t p, int64_t pageSize,
                            database::Pool& from) {
  return base::Wait(ListExhibitionsAsync(kind, state, classification, p, pageSize, from));
}

boost::asio::awaitable<ListingPage> ListExhibitionsAsync(ListingKind kind, ListingState state, int64_t classification,
                                                         int64_t p, int64_t pageSize, database::Pool& from) {
  if (state == ListingState::Any) co_return co_await threeClassPage(from, kind, classification, p, pageSize);
  co_return co_await page(from, kind, state, classification, p, pageSize);
}

base::Expected<void> CreateExhibition(Exhibition& e) { return Create(e); }
boost::asio::awaitable<base::Expected<void>> CreateExhibitionAsync(Exhibition& e) { return CreateAsync(e); }

base::Expected<void> DeleteExhibition(uint64_t id) { return base::Wait(DeleteExhibitionAsync(id)); }
boost::asio::awaitable<base::Expected<void>> DeleteExhibitionAsync(uint64_t id) {
  Params params{id};
  if (auto r = co_await SoftDeleteAsync<Exhibition>("id = ?", params); !r) co_return std::unexpected(r.error());
  co_return base::Expected<void>{};
}

base::Expected<int64_t> IncrementExhibitionCounter(uint64_t id, int64_t Exhibition::*counter) {
  return Increment(id, counter);
}
boost::asio::awaitable<base::Expected<int64_t>> IncrementExhibitionCounterAsync(uint64_t id,
                                                                                int64_t Exhibition::*counter) {
  return IncrementAsync(id, counter);
}

}  // namespace models
