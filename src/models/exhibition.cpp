#include "models/exhibition.h"

#include <atomic>
#include <string>

namespace models {
namespace {

// Running first (latest start first), then ended (latest end first), then upcoming
// (soonest start first), judged by the database's clock.
constexpr std::string_view kThreeClassOrder =
    "(case when start_time <= now() and now() < end_time then start_time end) desc,"
    "(case when now() > end_time then end_time end) desc,"
    "(case when now() < start_time then start_time end) asc";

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
  Listing l{"published = ?", {true}, kThreeClassOrder};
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

base::Expected<std::vector<Exhibition>> page(ListingKind kind, ListingState state, int64_t classification, int64_t page,
                                             int64_t pageSize) {
  Listing l = buildListing(kind, state, classification);
  auto count = Count<Exhibition>(l.where, l.params);
  if (!count) return std::unexpected(count.error());
  if (*count <= 0) return std::vector<Exhibition>{};
  int64_t size = pageSize >= 1 ? pageSize : kDefaultPageSize;
  int64_t p = page >= 1 ? page : 1;
  // The page starts beyond the last row: (p - 1) * size > count - 1, without overflowing.
  if (p - 1 > (*count - 1) / size) return std::vector<Exhibition>{};
  return Find<Exhibition>(l.where, l.params, {.orderBy = l.order, .limit = size, .offset = (p - 1) * size});
}

}  // namespace

void SetListingClock(ListingClock clock) { listingClock.store(clock, std::memory_order_release); }

ExhibitionDetail ToExhibitionDetail(const Exhibition& e) {
  return ExhibitionDetail{static_cast<int64_t>(e.ID), e.Style, e.Title, e.Subtitle, e.Cover, e.StartTime,
                          e.EndTime, e.OpeningCeremonyUsed, e.ExhibitionHallUsed, e.StudioUsed, e.Likes,
                          e.Flowers, e.Applauses};
}

std::vector<ExhibitionDetail> ToExhibitionDetails(const std::vector<Exhibition>& list) {
  std::vector<ExhibitionDetail> out;
  out.reserve(list.size());
  for (const Exhibition& e : list) out.push_back(ToExhibitionDetail(e));
  return out;
}

base::Expected<Exhibition> GetExhibition(int64_t id) { return First<Exhibition>("id = ?", {id}); }

base::Expected<std::vector<Exhibition>> GetAllExhibitionsByUserId(uint64_t userId) {
  return Find<Exhibition>("user_id = ?", {userId}, {.orderBy = "id desc"});
}

base::Expected<std::vector<Exhibition>> ListExhibitions(ListingKind kind, ListingState state, int64_t classification,
                                                        int64_t p, int64_t pageSize) {
  return page(kind, state, classification, p, pageSize);
}

base::Expected<void> CreateExhibition(Exhibition& e) { return Create(e); }

base::Expected<void> DeleteExhibition(uint64_t id) {
  auto r = SoftDelete<Exhibition>("id = ?", {id});
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Expected<int64_t> IncrementExhibitionCounter(uint64_t id, int64_t Exhibition::*counter) {
  return Increment(id, counter);
}

}  // namespace models
