#pragma once
#include <string>

#include "models/model.h"

namespace models {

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
  static constexpr auto Indexes() { return std::tuple{Index{"idx_exhibits_deleted_at", "deleted_at"}}; }
};

}  // namespace models
