/*
 * Records the engagement reports that visitor pages send, and answers per-work engagement for one
 * exhibition either as JSON or as a CSV download. RecordEngagement checks the body size, a
 * per-client rate and each entry's shape, folds the entries into one delta per exhibit, keeps only
 * exhibits the database returns as live, and adds the deltas in one call. GetExhibitEngagement and
 * ExportExhibitEngagement share works, which resolves the date range through rangeOf (filling
 * empty ends from the database's date) and reads the rows for it. SaneRange is the format check on
 * a requested range.
 */
#include "controllers/engagement.h"

#include <charconv>
#include <map>

#include "auth/client.h"
#include "base/coroutine_frames.h"
#include "base/time.h"
#include "cache/redis.h"
#include "http/json_body.h"
#include "logging/log.h"
#include "models/exhibit_engagement.h"

namespace controllers {
namespace {

// Echoes the resolved range, so the caller sees which dates the defaults filled in.
struct WorksResponse {
  int64_t ID = 0;
  std::string From, To;
  std::vector<models::WorkEngagement> Works;
  static constexpr auto Fields() {
    return std::tuple{Field{"id", &WorksResponse::ID}, Field{"from", &WorksResponse::From},
                      Field{"to", &WorksResponse::To}, Field{"works", &WorksResponse::Works}};
  }
};

// Accepts only "YYYY-MM-DD" naming a real calendar day: "2024-02-29" passes through the leap rule
// (29 <= 28 + 1), while "2023-02-29" fails.
bool isDay(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  int y = 0, m = 0, d = 0;
  auto num = [&](size_t at, size_t n, int& out) {
    auto r = std::from_chars(s.data() + at, s.data() + at + n, out);
    // Each field must be consumed exactly, so "2024-1a-01" is refused.
    return r.ec == std::errc() && r.ptr == s.data() + at + n;
  };
  if (!num(0, 4, y) || !num(5, 2, m) || !num(8, 2, d)) return false;
  // The month range check keeps the kDays index within 0 to 11.
  if (y < 1000 || m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// Adds one entry to its exhibit's delta; false when the entry is not one the pages send.
bool add(models::EngagementDelta& d, const EngagementEntry& e) {
  // The comma operator applies the change and yields true; only "dwell" may carry seconds, so a
  // count entry with nonzero Seconds is refused.
  if (e.Kind == "dwell") return d.DwellSeconds += e.Seconds, true;
  if (e.Seconds != 0) return false;
  if (e.Kind == "view") return ++d.Views, true;
  if (e.Kind == "open") return ++d.PanelOpens, true;
  if (e.Kind == "audio_start") return ++d.AudioStarts, true;
  if (e.Kind == "audio_end") return ++d.AudioCompletions, true;
  if (e.Kind == "media") return ++d.MediaOpens, true;
  // An unknown kind makes RecordEngagement refuse the whole report.
  return false;
}

// The range asked for, with the defaults filled in from the database's date.
BASE_COROUTINE_FRAMES_BEGIN
boost::asio::awaitable<std::optional<std::pair<std::string, std::string>>> rangeOf(const EngagementRangeRequest& req) {
  std::string to = req.To, from = req.From;
  // An empty To becomes the database's date from DatabaseDateAsync(0).
  if (to.empty()) {
    auto today = co_await models::DatabaseDateAsync(0);
    if (!today) {
      LOG_ERROR("数据库获取日期失败: ", today.error());
      co_return std::nullopt;
    }
    to = *today;
  }
  // An empty From equals To when the request gave To; when both were empty it takes
  // DatabaseDateAsync(6) instead.
  if (from.empty()) {
    if (req.To.empty()) {
      auto weekAgo = co_await models::DatabaseDateAsync(6);
      if (!weekAgo) {
        LOG_ERROR("数据库获取日期失败: ", weekAgo.error());
        co_return std::nullopt;
      }
      from = *weekAgo;
    } else {
      from = to;
    }
  }
  // Dates in this fixed-width form compare correctly as text; an inverted range gives nullopt,
  // which callers answer with 400.
  if (from > to) co_return std::nullopt;
  co_return std::pair{from, to};
}
BASE_COROUTINE_FRAMES_END

const char* roomName(int64_t room) {
  // An unknown room index gives an empty cell in the export.
  switch (room) {
    case 1: return "开幕式";
    case 2: return "展厅";
    case 3: return "演播厅";
    default: return "";
  }
}

// Fixed notation with one decimal, e.g. 12.345 gives "12.3".
std::string oneDecimal(double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
  return std::string(buf, r.ptr);
}

}  // namespace

bool SaneRange(const EngagementRangeRequest& req) {
  // Empty ends are allowed here because rangeOf fills them later.
  if (!req.From.empty() && !isDay(req.From)) return false;
  if (!req.To.empty() && !isDay(req.To)) return false;
  return req.From.empty() || req.To.empty() || req.From <= req.To;
}

boost::asio::awaitable<http::Answer> RecordEngagement(const http::Request& request) {
  // The size is checked before anything is decoded, and the rate before the database is asked.
  if (request.body.size() > kMaxReportBytes) co_return http::Answer::Error(413, "上报数据过大!");
  const std::string client = auth::ClientAddress(request);
  if (co_await cache::TakeClientBeaconAsync(client) == cache::Allowance::Limited) {
    LOG_WARNINGF("上报参与数据过于频繁，客户端ip(%s)", client);
    co_return http::Answer::Error(429, "请求过于频繁，请稍后再试!");
  }
  EngagementReport report;
  // An absent entries list is a format error, but an empty list passes and ends with 204 without
  // touching the database.
  if (auto parsed = http::JsonParse(request.body, report); !parsed || !report.Entries)
    co_return http::Answer::Error(400, "上报数据格式错误!");
  if (report.Entries->size() > kMaxReportEntries) co_return http::Answer::Error(400, "上报条目过多!");
  std::map<uint64_t, models::EngagementDelta> byExhibit;
  for (const EngagementEntry& e : *report.Entries) {
    // One bad entry refuses the whole report, so nothing from it is stored.
    if (e.Seconds < 0 || e.Seconds > kMaxDwellSeconds) co_return http::Answer::Error(400, "停留时间不合法!");
    if (e.ID <= 0) co_return http::Answer::Error(400, "上报数据格式错误!");
    // The map merges repeated IDs: two "view" entries for exhibit 7 give one delta with Views 2.
    models::EngagementDelta& d = byExhibit[static_cast<uint64_t>(e.ID)];
    d.ExhibitId = static_cast<uint64_t>(e.ID);
    if (!add(d, e)) co_return http::Answer::Error(400, "上报数据格式错误!");
  }
  if (byExhibit.empty()) co_return http::Answer{.status = 204};
  std::vector<uint64_t> ids;
  for (const auto& [id, d] : byExhibit) ids.push_back(id);
  // Entries for exhibits that are not returned here are dropped without error, and the request
  // still gets 204.
  auto live = co_await models::GetLiveExhibitsAmongAsync(ids);
  if (!live) {
    LOG_ERROR("数据库获取展品失败: ", live.error());
    co_return http::Answer::Error(503, "记录参与数据失败!");
  }
  std::vector<models::EngagementDelta> deltas;
  for (const models::LiveExhibit& x : *live) {
    models::EngagementDelta d = byExhibit[x.ID];
    // The exhibition comes from the database row, not from the report.
    d.ExhibitionId = x.ExhibitionId;
    deltas.push_back(d);
  }
  if (auto added = co_await models::AddEngagementsAsync(std::move(deltas)); !added) {
    LOG_ERROR("数据库记录参与数据失败: ", added.error());
    co_return http::Answer::Error(503, "记录参与数据失败!");
  }
  co_return http::Answer{.status = 204};
}

namespace {

BASE_COROUTINE_FRAMES_BEGIN
boost::asio::awaitable<std::optional<WorksResponse>> works(const EngagementRangeRequest& req,
                                                           const models::Exhibition& e) {
  auto range = co_await rangeOf(req);
  // Both a bad range and a database error give nullopt, which both callers answer with 400.
  if (!range) co_return std::nullopt;
  auto rows = co_await models::GetWorkEngagementsAsync(e.ID, range->first, range->second);
  if (!rows) {
    LOG_ERROR("数据库获取作品关注度失败: ", rows.error());
    co_return std::nullopt;
  }
  co_return WorksResponse{static_cast<int64_t>(e.ID), range->first, range->second, std::move(*rows)};
}

}  // namespace

boost::asio::awaitable<http::Answer> GetExhibitEngagement(const EngagementRangeRequest& req,
                                                          const models::Exhibition& e) {
  auto answer = co_await works(req, e);
  if (!answer) co_return http::Answer::Error(400, "获取作品关注度失败!");
  co_return http::Answer::Of(*answer);
}
BASE_COROUTINE_FRAMES_END

std::string CsvCell(std::string_view text) {
  // A cell starting with =, +, -, @, tab or CR gets a leading apostrophe, so spreadsheet programs
  // show it as text instead of evaluating it as a formula.
  std::string cell(text);
  if (!cell.empty() &&
      (cell[0] == '=' || cell[0] == '+' || cell[0] == '-' || cell[0] == '@' || cell[0] == '\t' || cell[0] == '\r'))
    cell.insert(cell.begin(), '\'');
  // The check comes after the apostrophe is added, and inner quotes are doubled: a"b,c becomes
  // "a""b,c".
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (char c : cell) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

BASE_COROUTINE_FRAMES_BEGIN
boost::asio::awaitable<http::Answer> ExportExhibitEngagement(const EngagementRangeRequest& req,
                                                             const models::Exhibition& e) {
  auto answer = co_await works(req, e);
  if (!answer) co_return http::Answer::Error(400, "导出作品关注度失败!");
  std::string csv = "\xEF\xBB\xBF";  // the byte-order mark by which spreadsheet programs know UTF-8
  csv += "展厅,展位,作品,图片,浏览,停留秒数,平均停留秒数,打开详情,开始收听,完整收听,打开媒体,出价次数,最高出价\r\n";
  // Each row has the room name plus twelve cells, matching the thirteen headers; only text fields
  // go through CsvCell, while numbers are written as they are.
  for (const models::WorkEngagement& w : answer->Works) {
    csv += CsvCell(roomName(w.RoomIndex));
    for (const std::string& cell :
         {std::to_string(w.Number), CsvCell(w.Title), CsvCell(w.Url), std::to_string(w.Views),
          std::to_string(w.DwellSeconds), oneDecimal(w.AverageDwell), std::to_string(w.PanelOpens),
          std::to_string(w.AudioStarts), std::to_string(w.AudioCompletions), std::to_string(w.MediaOpens),
          std::to_string(w.Offers), std::to_string(w.BestOffer)})
      csv += "," + cell;
    csv += "\r\n";
  }
  http::Answer a{.status = 200};
  a.contentType = "text/csv; charset=utf-8";
  // The name is built from the exhibition id and the resolved range, e.g.
  // exhibition-12-works-<from>-to-<to>.csv.
  a.disposition = "attachment; filename=\"exhibition-" + std::to_string(e.ID) + "-works-" + answer->From + "-to-" +
                  answer->To + ".csv\"";
  a.body = std::move(csv);
  co_return a;
}
BASE_COROUTINE_FRAMES_END

}  // namespace controllers
