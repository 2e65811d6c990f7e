#pragma once
#include <string>

#include "models/model.h"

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
  static constexpr auto Indexes() { return std::tuple{Index{"idx_exhibitions_deleted_at", "deleted_at"}}; }
};

}  // namespace models
