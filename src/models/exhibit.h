#pragma once
#include <string>
#include <vector>

#include "base/error.h"
#include "models/model.h"
#include "models/record.h"

namespace models {

struct Exhibition;

// One exhibit hung at a numbered position of a room of an exhibition.
struct Exhibit : Model {
  int64_t Number = 0;
  float Width = 0;
  float Height = 0;
  float OffsetX = 0;
  float OffsetY = 0;
  std::string Url;
  std::string Title;
  std::string Audio;
  std::string Introduction;
  std::string Details;  // JSON text: a list of {"media", "detail"}
  std::string AuthorIntroduction;
  int64_t StayTime = 0;
  int64_t Likes = 0;
  int64_t Flowers = 0;
  int64_t Applauses = 0;
  int64_t RoomIndex = 0;
  uint64_t ExhibitionId = 0;

  static constexpr std::string_view kTable = "exhibits";
  static constexpr auto Fields() {
    return std::tuple_cat(
        CommonFields<Exhibit>(),
        std::tuple{Field{"Number", &Exhibit::Number, "number", "bigint NOT NULL"},
                   Field{"Width", &Exhibit::Width, "width", "float DEFAULT 1"},
                   Field{"Height", &Exhibit::Height, "height", "float DEFAULT 1"},
                   Field{"OffsetX", &Exhibit::OffsetX, "offset_x", "float"},
                   Field{"OffsetY", &Exhibit::OffsetY, "offset_y", "float"},
                   Field{"Url", &Exhibit::Url, "url", "longtext"},
                   Field{"Title", &Exhibit::Title, "title", "varchar(256)"},
                   Field{"Audio", &Exhibit::Audio, "audio", "longtext"},
                   Field{"Introduction", &Exhibit::Introduction, "introduction", "longtext"},
                   Field{"Details", &Exhibit::Details, "details", "longtext"},
                   Field{"AuthorIntroduction", &Exhibit::AuthorIntroduction, "author_introduction", "longtext"},
                   Field{"StayTime", &Exhibit::StayTime, "stay_time", "bigint DEFAULT 3"},
                   Field{"Likes", &Exhibit::Likes, "likes", "bigint"},
                   Field{"Flowers", &Exhibit::Flowers, "flowers", "bigint"},
                   Field{"Applauses", &Exhibit::Applauses, "applauses", "bigint"},
                   Field{"RoomIndex", &Exhibit::RoomIndex, "room_index", "bigint NOT NULL"},
                   Field{"ExhibitionId", &Exhibit::ExhibitionId, "exhibition_id", "bigint unsigned NOT NULL"}});
  }
  // Rooms are read by exhibition on every visit.
  static constexpr auto Indexes() {
    return std::tuple{Index{"idx_exhibits_deleted_at", "deleted_at"},
                      Index{"idx_exhibits_exhibition_id", "exhibition_id"}};
  }
};

// Where an exhibit hangs and what a scene draws of it: the columns of the exhibits table a
// room is built from, read straight into this (a room's rows carry no texts, counters or times).
struct ExhibitPlacement {
  uint64_t ID = 0;
  int64_t Number = 0;
  float Width = 0;
  float Height = 0;
  float OffsetX = 0;
  float OffsetY = 0;
  std::string Url;
  std::string Title;
  int64_t StayTime = 0;
  int64_t RoomIndex = 0;

  static constexpr std::string_view kTable = Exhibit::kTable;
  static constexpr auto Fields() {
    return std::tuple{Field{"id", &ExhibitPlacement::ID},
                      Field{"number", &ExhibitPlacement::Number},
                      Field{"width", &ExhibitPlacement::Width},
                      Field{"height", &ExhibitPlacement::Height},
                      Field{"offset_x", &ExhibitPlacement::OffsetX},
                      Field{"offset_y", &ExhibitPlacement::OffsetY},
                      Field{"url", &ExhibitPlacement::Url},
                      Field{"title", &ExhibitPlacement::Title},
                      Field{"stay_time", &ExhibitPlacement::StayTime},
                      Field{"room_index", &ExhibitPlacement::RoomIndex}};
  }
};

// One entry of an exhibit's media list, kept as JSON in its Details.
struct ExhibitDetail {
  std::string Media;
  std::string Detail;
  static constexpr auto Fields() {
    return std::tuple{Field{"media", &ExhibitDetail::Media}, Field{"detail", &ExhibitDetail::Detail}};
  }
};

base::Expected<Exhibit> GetExhibit(uint64_t id, database::Pool& from = database::DB());
boost::asio::awaitable<base::Expected<Exhibit>> GetExhibitAsync(uint64_t id, database::Pool& from = database::DB());
// The occupant of a position: the first live exhibit there.
base::Expected<Exhibit> GetExhibitByNumber(int64_t exhibitionId, int64_t roomIndex, int64_t number);
boost::asio::awaitable<base::Expected<Exhibit>> GetExhibitByNumberAsync(int64_t exhibitionId, int64_t roomIndex,
                                                                        int64_t number);
// Lists are ordered by position number.
base::Expected<std::vector<Exhibit>> GetExhibitsByExhibitionId(uint64_t exhibitionId);
boost::asio::awaitable<base::Expected<std::vector<Exhibit>>> GetExhibitsByExhibitionIdAsync(uint64_t exhibitionId);
base::Expected<std::vector<Exhibit>> GetExhibitsByIds(const std::vector<uint64_t>& ids);
boost::asio::awaitable<base::Expected<std::vector<Exhibit>>> GetExhibitsByIdsAsync(const std::vector<uint64_t>& ids);
base::Expected<std::vector<Exhibit>> GetExhibitsByExhibitionIdAndRoomIndex(uint64_t exhibitionId, int64_t roomIndex);
boost::asio::awaitable<base::Expected<std::vector<Exhibit>>> GetExhibitsByExhibitionIdAndRoomIndexAsync(
    uint64_t exhibitionId, int64_t roomIndex);
// What a scene needs to hang the exhibits, in number order; roomIndex 0: every room.
base::Expected<std::vector<ExhibitPlacement>> GetExhibitPlacements(uint64_t exhibitionId, int64_t roomIndex,
                                                                   database::Pool& from = database::DB());
boost::asio::awaitable<base::Expected<std::vector<ExhibitPlacement>>> GetExhibitPlacementsAsync(
    uint64_t exhibitionId, int64_t roomIndex, database::Pool& from = database::DB());

base::Expected<void> CreateExhibit(Exhibit& e);
boost::asio::awaitable<base::Expected<void>> CreateExhibitAsync(Exhibit& e);
template <class... M>
base::Expected<void> UpdateExhibit(const Exhibit& e, M... members) {
  auto r = Update(e, members...);
  if (!r) return std::unexpected(r.error());
  return {};
}
template <class... M>
boost::asio::awaitable<base::Expected<void>> UpdateExhibitAsync(const Exhibit& e, M... members) {
  auto r = co_await UpdateAsync(e, members...);
  if (!r) co_return std::unexpected(r.error());
  co_return base::Expected<void>{};
}
// Deletes the exhibit, then the orders placed on it and its engagement totals (whose
// failures are ignored).
base::Expected<void> DeleteExhibit(uint64_t id);
boost::asio::awaitable<base::Expected<void>> DeleteExhibitAsync(uint64_t id);
// Deletes the exhibits in one statement, then the orders placed on them and their
// engagement totals.
base::Expected<void> DeleteExhibits(const std::vector<Exhibit>& exhibits);
boost::asio::awaitable<base::Expected<void>> DeleteExhibitsAsync(const std::vector<Exhibit>& exhibits);
// Adds one to a counter of the live exhibit in one statement; the new value.
base::Expected<int64_t> IncrementExhibitCounter(uint64_t id, int64_t Exhibit::*counter);
// Adds one to a counter of the live exhibit and one to a counter of its exhibition in one
// transaction: both rise or neither does. The exhibit's new value.
boost::asio::awaitable<base::Expected<int64_t>> IncrementExhibitAndExhibitionAsync(
    uint64_t exhibitId, int64_t Exhibit::*exhibitCounter, uint64_t exhibitionId,
    int64_t Exhibition::*exhibitionCounter);

}  // namespace models
