#pragma once
// What visitors did with each work: the pages' engagement reports, and the figures and their
// CSV download in the console.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/fields.h"
#include "controllers/common.h"
#include "http/answer.h"
#include "http/http.h"
#include "models/exhibition.h"

namespace controllers {

using base::Field;

// What one report may carry.
inline constexpr size_t kMaxReportBytes = 8 * 1024;
inline constexpr size_t kMaxReportEntries = 64;
inline constexpr int64_t kMaxDwellSeconds = 900;  // per entry: a page reports at least every 15 s

// One thing that happened at one exhibit: "view", "dwell" (with seconds), "open" (its panel),
// "audio_start", "audio_end" (the guide played to its end) or "media" (a media item opened).
struct EngagementEntry {
  int64_t ID = 0;
  std::string Kind;
  int64_t Seconds = 0;
  static constexpr auto Fields() {
    return std::tuple{Field{"id", &EngagementEntry::ID}, Field{"kind", &EngagementEntry::Kind},
                      Field{"seconds", &EngagementEntry::Seconds}};
  }
};

struct EngagementReport {
  std::optional<std::vector<EngagementEntry>> Entries;
  static constexpr auto Fields() { return std::tuple{Field{"entries", &EngagementReport::Entries}}; }
};

// An exhibition and a range of days, "YYYY-MM-DD" each, both included; an empty end means
// today and an empty start six days before the end (a week).
struct EngagementRangeRequest {
  int64_t ID = 0;
  std::string From, To;
  static constexpr auto Fields() {
    return std::tuple{Field{"id", &EngagementRangeRequest::ID}, Field{"from", &EngagementRangeRequest::From},
                      Field{"to", &EngagementRangeRequest::To}};
  }
};
// Each given day is a real date in "YYYY-MM-DD", and the start is not after the end.
bool SaneRange(const EngagementRangeRequest& req);

// A visitor page's report: the size, the rate per client and every entry are checked before
// anything is stored; entries on unknown or deleted exhibits are dropped; the rest is added to
// today's totals in one statement. 204 without a body. Runs on the connection's event loop.
boost::asio::awaitable<http::Answer> RecordEngagement(const http::Request& request);
// One row per live exhibit of the exhibition: its figures over the range and its offers.
boost::asio::awaitable<http::Answer> GetExhibitEngagement(const EngagementRangeRequest& req,
                                                          const models::Exhibition& exhibition);
// The same rows as a CSV file (UTF-8 with a byte-order mark), as a download.
boost::asio::awaitable<http::Answer> ExportExhibitEngagement(const EngagementRangeRequest& req,
                                                             const models::Exhibition& exhibition);

// A CSV cell: quoted when it holds a separator, a quote or a line break; a text a spreadsheet
// would take for a formula (= + - @, or a tab or carriage return first) gets a leading quote.
std::string CsvCell(std::string_view text);

}  // namespace controllers
