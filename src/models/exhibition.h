#pragma once
#include <string>
#include <vector>

#include "base/error.h"
#include "models/model.h"
#include "models/record.h"

namespace models {

struct Exhibition : Model {
  int64_t Style = 0;
  std::string Title;
  std::string Subtitle;
  base::Timestamp StartTime;
  base::Timestamp EndTime;
  std::string Cover;
  bool FineWork = false;
  bool Master = false;
  int64_t Classification = 0;
  bool Published = false;
  bool OpeningCeremonyUsed = false;
  bool ExhibitionHallUsed = false;
  bool StudioUsed = false;
  int64_t Likes = 0;
  int64_t Flowers = 0;
  int64_t Applauses = 0;
  uint64_t UserId = 0;

  static constexpr std::string_view kTable = "exhibitions";
  static constexpr auto Fields() {
    return std::tuple_cat(
        CommonFields<Exhibition>(),
        std::tuple{Field{"Style", &Exhibition::Style, "style", "bigint"},
                   Field{"Title", &Exhibition::Title, "title", "varchar(256) NOT NULL"},
                   Field{"Subtitle", &Exhibition::Subtitle, "subtitle", "varchar(256) NOT NULL"},
                   Field{"StartTime", &Exhibition::StartTime, "start_time", "datetime(3) NOT NULL"},
                   Field{"EndTime", &Exhibition::EndTime, "end_time", "datetime(3) NOT NULL"},
                   Field{"Cover", &Exhibition::Cover, "cover", "longtext NOT NULL"},
                   Field{"FineWork", &Exhibition::FineWork, "fine_work", "boolean"},
                   Field{"Master", &Exhibition::Master, "master", "boolean"},
                   Field{"Classification", &Exhibition::Classification, "classification", "bigint NOT NULL"},
                   Field{"Published", &Exhibition::Published, "published", "boolean"},
                   Field{"OpeningCeremonyUsed", &Exhibition::OpeningCeremonyUsed, "opening_ceremony_used", "boolean"},
                   Field{"ExhibitionHallUsed", &Exhibition::ExhibitionHallUsed, "exhibition_hall_used", "boolean"},
                   Field{"StudioUsed", &Exhibition::StudioUsed, "studio_used", "boolean"},
                   Field{"Likes", &Exhibition::Likes, "likes", "bigint"},
                   Field{"Flowers", &Exhibition::Flowers, "flowers", "bigint"},
                   Field{"Applauses", &Exhibition::Applauses, "applauses", "bigint"},
                   Field{"UserId", &Exhibition::UserId, "user_id", "bigint unsigned NOT NULL"}});
  }
  // The visitors' lists filter on published, then fine_work or master, then classification,
  // always on live rows, and read ranges of start_time or end_time in their order: two
  // indexes per filter answer each list (and each class of the unfiltered ones) and its
  // count as a range, without sorting the table. Both times are in each, so that the counts
  // of the classes (which test both) read the index alone; the second time's direction in
  // the end index gives ended rows of equal end the order of the class order's third key.
  static constexpr auto Indexes() {
    return std::tuple{
        Index{"idx_exhibitions_deleted_at", "deleted_at"},
        Index{"idx_exhibitions_list_start", "published,deleted_at,start_time,end_time"},
        Index{"idx_exhibitions_list_end", "published,deleted_at,end_time,start_time desc"},
        Index{"idx_exhibitions_list_class_start", "published,classification,deleted_at,start_time,end_time"},
        Index{"idx_exhibitions_list_class_end", "published,classification,deleted_at,end_time,start_time desc"},
        Index{"idx_exhibitions_list_fine_start", "published,fine_work,deleted_at,start_time,end_time"},
        Index{"idx_exhibitions_list_fine_end", "published,fine_work,deleted_at,end_time,start_time desc"},
        Index{"idx_exhibitions_list_fine_class_start",
              "published,fine_work,classification,deleted_at,start_time,end_time"},
        Index{"idx_exhibitions_list_fine_class_end",
              "published,fine_work,classification,deleted_at,end_time,start_time desc"},
        Index{"idx_exhibitions_list_master_start", "published,master,deleted_at,start_time,end_time"},
        Index{"idx_exhibitions_list_master_end", "published,master,deleted_at,end_time,start_time desc"},
        Index{"idx_exhibitions_list_master_class_start",
              "published,master,classification,deleted_at,start_time,end_time"},
        Index{"idx_exhibitions_list_master_class_end",
              "published,master,classification,deleted_at,end_time,start_time desc"}};
  }
};

// An exhibition as listed to visitors. Its keys are columns of the exhibitions table, so the
// listings read their rows straight into it.
struct ExhibitionDetail {
  int64_t ID = 0;
  int64_t Style = 0;
  std::string Title;
  std::string Subtitle;
  std::string Cover;
  base::Timestamp StartTime;
  base::Timestamp EndTime;
  bool OpeningCeremonyUsed = false;
  bool ExhibitionHallUsed = false;
  bool StudioUsed = false;
  int64_t Likes = 0;
  int64_t Flowers = 0;
  int64_t Applauses = 0;
  static constexpr auto Fields() {
    return std::tuple{Field{"id", &ExhibitionDetail::ID},
                      Field{"style", &ExhibitionDetail::Style},
                      Field{"title", &ExhibitionDetail::Title},
                      Field{"subtitle", &ExhibitionDetail::Subtitle},
                      Field{"cover", &ExhibitionDetail::Cover},
                      Field{"start_time", &ExhibitionDetail::StartTime},
                      Field{"end_time", &ExhibitionDetail::EndTime},
                      Field{"opening_ceremony_used", &ExhibitionDetail::OpeningCeremonyUsed},
                      Field{"exhibition_hall_used", &ExhibitionDetail::ExhibitionHallUsed},
                      Field{"studio_used", &ExhibitionDetail::StudioUsed},
                      Field{"likes", &ExhibitionDetail::Likes},
                      Field{"flowers", &ExhibitionDetail::Flowers},
                      Field{"applauses", &ExhibitionDetail::Applauses}};
  }
};

// The live exhibition with that id, published or not; read from `from` (the primary unless
// given, database::PublicReads() for what visitors see).
base::Expected<Exhibition> GetExhibition(int64_t id, database::Pool& from = database::DB());
boost::asio::awaitable<base::Expected<Exhibition>> GetExhibitionAsync(int64_t id,
                                                                      database::Pool& from = database::DB());
// The same exhibition as a visitor's scene describes it (the columns of ExhibitionDetail only).
boost::asio::awaitable<base::Expected<ExhibitionDetail>> GetExhibitionDetailAsync(
    int64_t id, database::Pool& from = database::DB());
// Every live exhibition of the user, published or not, newest first.
base::Expected<std::vector<Exhibition>> GetAllExhibitionsByUserId(uint64_t userId);
boost::asio::awaitable<base::Expected<std::vector<Exhibition>>> GetAllExhibitionsByUserIdAsync(uint64_t userId);

// The visitors' paged lists of published exhibitions. Classification 0 lists every
// classification; a page below 1 is the first; a page size below 1 is 12. "Now" lists the
// exhibitions running at the service's current time, "Past" those ended, "Future" those
// upcoming; the lists without a state run in the order running, ended, upcoming.
// One operation serves them all: every published exhibition, the fine works or the
// masters' works (the order of the visitors' "filter"), in any state or only running,
// ended or upcoming (the order of their "state_filter").
enum class ListingKind { All, FineWork, Master };
enum class ListingState { Any, Now, Past, Future };
inline constexpr int kListingKinds = 3, kListingStates = 4;

// Rows are read straight into what the visitors are shown, and nothing more.
base::Expected<std::vector<ExhibitionDetail>> ListExhibitions(ListingKind kind, ListingState state,
                                                              int64_t classification, int64_t page, int64_t pageSize,
                                                              database::Pool& from = database::DB());
boost::asio::awaitable<base::Expected<std::vector<ExhibitionDetail>>> ListExhibitionsAsync(
    ListingKind kind, ListingState state, int64_t classification, int64_t page, int64_t pageSize,
    database::Pool& from = database::DB());

// The listings by their own names.
using ListingPage = base::Expected<std::vector<ExhibitionDetail>>;
using ListingQuery = ListingPage (*)(int64_t classification, int64_t page, int64_t pageSize);
inline ListingPage GetExhibitionsByClassification(int64_t c, int64_t p, int64_t size) {
  return ListExhibitions(ListingKind::All, ListingState::Any, c, p, size);
}
inline ListingPage GetNowExhibitionsByClassification(int64_t c, int64_t p, int64_t size) {
  return ListExhibitions(ListingKind::All, ListingState::Now, c, p, size);
}
inline ListingPage GetPastExhibitionsByClassification(int64_t c, int64_t p, int64_t size) {
  return ListExhibitions(ListingKind::All, ListingState::Past, c, p, size);
}
inline ListingPage GetFutureExhibitionsByClassification(int64_t c, int64_t p, int64_t size) {
  return ListExhibitions(ListingKind::All, ListingState::Future, c, p, size);
}
inline ListingPage GetExhibitionsByClassificationAndFineWork(int64_t c, int64_t p, int64_t size) {
  return ListExhibitions(ListingKind::FineWork, ListingState::Any, c, p, size);
}
inline ListingPage GetNowExhibitionsByClassificationAndFineWork(int64_t c, int64_t p, int64_t size) {
  return ListExhibitions(ListingKind::FineWork, ListingState::Now, c, p, size);
}
inline ListingPage GetPastExhibitionsByClassificationAndFineWork(int64_t c, int64_t p, int64_t size) {
  return ListExhibitions(ListingKind::FineWork, ListingState::Past, c, p, size);
}
inline ListingPage GetFutureExhibitionsByClassificationAndFineWork(int64_t c, int64_t p, int64_t size) {
  return ListExhibitions(ListingKind::FineWork, ListingState::Future, c, p, size);
}
inline ListingPage GetExhibitionsByClassificationAndMaster(int64_t c, int64_t p, int64_t size) {
  return ListExhibitions(ListingKind::Master, ListingState::Any, c, p, size);
}
inline ListingPage GetNowExhibitionsByClassificationAndMaster(int64_t c, int64_t p, int64_t size) {
  return ListExhibitions(ListingKind::Master, ListingState::Now, c, p, size);
}
inline ListingPage GetPastExhibitionsByClassificationAndMaster(int64_t c, int64_t p, int64_t size) {
  return ListExhibitions(ListingKind::Master, ListingState::Past, c, p, size);
}
inline ListingPage GetFutureExhibitionsByClassificationAndMaster(int64_t c, int64_t p, int64_t size) {
  return ListExhibitions(ListingKind::Master, ListingState::Future, c, p, size);
}
// The clock that the Now, Past and Future lists read: CurrentTime unless replaced, which
// tests do to place rows exactly at the instant a list is judged by. nullptr restores it.
using ListingClock = base::Timestamp (*)();
void SetListingClock(ListingClock clock);

base::Expected<void> CreateExhibition(Exhibition& e);
boost::asio::awaitable<base::Expected<void>> CreateExhibitionAsync(Exhibition& e);
// Writes the named members of e (and the update time) to its live row.
template <class... M>
base::Expected<void> UpdateExhibition(const Exhibition& e, M... members) {
  auto r = Update(e, members...);
  if (!r) return std::unexpected(r.error());
  return {};
}
template <class... M>
boost::asio::awaitable<base::Expected<void>> UpdateExhibitionAsync(const Exhibition& e, M... members) {
  auto r = co_await UpdateAsync(e, members...);
  if (!r) co_return std::unexpected(r.error());
  co_return base::Expected<void>{};
}
base::Expected<void> DeleteExhibition(uint64_t id);
boost::asio::awaitable<base::Expected<void>> DeleteExhibitionAsync(uint64_t id);
// Adds one to a counter of the live exhibition in one statement; the new value.
base::Expected<int64_t> IncrementExhibitionCounter(uint64_t id, int64_t Exhibition::*counter);
boost::asio::awaitable<base::Expected<int64_t>> IncrementExhibitionCounterAsync(uint64_t id,
                                                                                int64_t Exhibition::*counter);

}  // namespace models
