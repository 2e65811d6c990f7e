#pragma once
// Daily totals of what the visitor pages measured on each exhibit. A row is one exhibit on
// one day of the database server; nothing in it says who looked: no address, cookie,
// browser string or visitor id is ever stored.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "models/model.h"
#include "models/record.h"

namespace models {

struct ExhibitEngagement : Model {
  uint64_t ExhibitId = 0;
  uint64_t ExhibitionId = 0;
  base::Timestamp Day;  // the server's date when the totals were counted
  int64_t Views = 0;
  int64_t DwellSeconds = 0;
  int64_t PanelOpens = 0;
  int64_t AudioStarts = 0;
  int64_t AudioCompletions = 0;
  int64_t MediaOpens = 0;

  static constexpr std::string_view kTable = "exhibit_engagements";
  static constexpr auto Fields() {
    using E = ExhibitEngagement;
    return std::tuple_cat(
        CommonFields<E>(),
        std::tuple{Field{"ExhibitId", &E::ExhibitId, "exhibit_id", "bigint unsigned NOT NULL"},
                   Field{"ExhibitionId", &E::ExhibitionId, "exhibition_id", "bigint unsigned NOT NULL"},
                   Field{"Day", &E::Day, "day", "date NOT NULL"},
                   Field{"Views", &E::Views, "views", "bigint NOT NULL DEFAULT 0"},
                   Field{"DwellSeconds", &E::DwellSeconds, "dwell_seconds", "bigint NOT NULL DEFAULT 0"},
                   Field{"PanelOpens", &E::PanelOpens, "panel_opens", "bigint NOT NULL DEFAULT 0"},
                   Field{"AudioStarts", &E::AudioStarts, "audio_starts", "bigint NOT NULL DEFAULT 0"},
                   Field{"AudioCompletions", &E::AudioCompletions, "audio_completions", "bigint NOT NULL DEFAULT 0"},
                   Field{"MediaOpens", &E::MediaOpens, "media_opens", "bigint NOT NULL DEFAULT 0"}});
  }
  static constexpr auto Indexes() {
    return std::tuple{Index{"idx_exhibit_engagements_deleted_at", "deleted_at"},
                      Index{"idx_exhibit_engagements_exhibit_day", "exhibit_id,day", true},
                      Index{"idx_exhibit_engagements_exhibition_day", "exhibition_id,day"}};
  }
};

// What one report adds to one exhibit's totals of today.
struct EngagementDelta {
  uint64_t ExhibitId = 0;
  uint64_t ExhibitionId = 0;
  int64_t Views = 0, DwellSeconds = 0, PanelOpens = 0, AudioStarts = 0, AudioCompletions = 0, MediaOpens = 0;
};

// The live exhibits among `ids` (at most 64 distinct ids), each with its exhibition: one
// statement. Unknown and deleted ids are left out.
struct LiveExhibit {
  uint64_t ID = 0;
  uint64_t ExhibitionId = 0;
  static constexpr auto Fields() {
    return std::tuple{Field{"id", &LiveExhibit::ID}, Field{"exhibition_id", &LiveExhibit::ExhibitionId}};
  }
};
// Awaited on the caller's event loop; `ids` must outlive the await.
boost::asio::awaitable<base::Expected<std::vector<LiveExhibit>>> GetLiveExhibitsAmongAsync(
    const std::vector<uint64_t>& ids);

// Adds the deltas (one per exhibit, at most 64) to today's totals in ONE statement, creating
// the rows of the day that do not exist yet; concurrent reports all add up. A statement
// that lost a deadlock was rolled back whole and runs again. Awaited on the caller's event loop.
boost::asio::awaitable<base::Expected<void>> AddEngagementsAsync(std::vector<EngagementDelta> deltas);

// One exhibit's figures over a range of days, with its offers made in that range.
struct WorkEngagement {
  uint64_t ExhibitId = 0;
  int64_t RoomIndex = 0, Number = 0;
  std::string Title, Url;
  int64_t Views = 0, DwellSeconds = 0;
  double AverageDwell = 0;  // seconds per view, one decimal
  int64_t PanelOpens = 0, AudioStarts = 0, AudioCompletions = 0, MediaOpens = 0;
  int64_t Offers = 0, BestOffer = 0;
  static constexpr auto Fields() {
    using W = WorkEngagement;
    return std::tuple{Field{"exhibit_id", &W::ExhibitId},
                      Field{"room_index", &W::RoomIndex},
                      Field{"number", &W::Number},
                      Field{"title", &W::Title},
                      Field{"url", &W::Url},
                      Field{"views", &W::Views},
                      Field{"dwell_seconds", &W::DwellSeconds},
                      Field{"average_dwell", &W::AverageDwell},
                      Field{"panel_opens", &W::PanelOpens},
                      Field{"audio_starts", &W::AudioStarts},
                      Field{"audio_completions", &W::AudioCompletions},
                      Field{"media_opens", &W::MediaOpens},
                      Field{"offers", &W::Offers},
                      Field{"best_offer", &W::BestOffer}};
  }
};

// Every live exhibit of the exhibition, by room and position, with its totals of the days
// from `from` to `to` (both "YYYY-MM-DD", inclusive) and the live offers made on those days.
base::Expected<std::vector<WorkEngagement>> GetWorkEngagements(uint64_t exhibitionId, const std::string& from,
                                                               const std::string& to);
boost::asio::awaitable<base::Expected<std::vector<WorkEngagement>>> GetWorkEngagementsAsync(uint64_t exhibitionId,
                                                                                            std::string from,
                                                                                            std::string to);

// The server's date `days` days before today, as "YYYY-MM-DD".
base::Expected<std::string> DatabaseDate(int64_t daysBack);
boost::asio::awaitable<base::Expected<std::string>> DatabaseDateAsync(int64_t daysBack);

// Deletes the totals of the exhibits, as their offers are deleted with them.
base::Expected<void> DeleteEngagementsByExhibits(const std::vector<uint64_t>& exhibitIds);
boost::asio::awaitable<base::Expected<void>> DeleteEngagementsByExhibitsAsync(const std::vector<uint64_t>& exhibitIds);

}  // namespace models
