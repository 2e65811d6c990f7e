/*
 * Records per-day visitor engagement with exhibits and reports it per exhibition. A report holds
 * at most 64 exhibits, and the statement text for each row count is built once and cached, so
 * requests differ only in bound values. Live exhibits are filtered out of the reported ids first.
 * Each report inserts one row per exhibit for the database's current day, adding onto a row whose
 * key already matches. The work report joins summed totals and order counts onto every live
 * exhibit of an exhibition for a date range.
 */
#include "models/exhibit_engagement.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/loop.h"
#include "database/database.h"

namespace models {
namespace {

// Inputs above this many rows are refused as Invalid rather than split across statements.
constexpr size_t kMaxRows = 64;

// "?, ?, ?" for n values: only the number of placeholders depends on the input.
std::string placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

// The statement texts per number of rows, built once: a request's statement is always one
// of these, so each connection keeps at most 64 of them prepared.
template <class Build>
const std::string& textFor(size_t n, Build build) {
  // texts is static per instantiation of textFor, and each caller passes a lambda of its own type.
  // So liveAmongText and addText each fill their own cache, on their first call only.
  static const std::array<std::string, kMaxRows + 1> texts = [&] {
    std::array<std::string, kMaxRows + 1> t;
    for (size_t i = 1; i <= kMaxRows; ++i) t[i] = build(i);
    return t;
  }();
  // n must lie between 1 and kMaxRows, which both callers check first; entry 0 is left empty.
  return texts[n];
}

const std::string& liveAmongText(size_t n) {
  return textFor(n, [](size_t i) {
    // Soft-deleted exhibits are left out, so an id of one gets no row back.
    return "SELECT `id`, `exhibition_id` FROM `exhibits` WHERE `id` IN (" + placeholders(i) +
           ") AND `deleted_at` IS NULL";
  });
}

const std::string& addText(size_t n) {
  return textFor(n, [](size_t i) {
    // Each row binds ten values: two timestamps, the two ids and six counters; the day comes from
    // CURDATE() on the server.
    std::string s =
        "INSERT INTO `exhibit_engagements` (`created_at`, `updated_at`, `exhibit_id`, `exhibition_id`, `day`, "
        "`views`, `dwell_seconds`, `panel_opens`, `audio_starts`, `audio_completions`, `media_opens`) VALUES ";
    for (size_t r = 0; r < i; ++r)
      s += r ? ", (?, ?, ?, ?, CURDATE(), ?, ?, ?, ?, ?, ?)" : "(?, ?, ?, ?, CURDATE(), ?, ?, ?, ?, ?, ?)";
    // On a duplicate key each counter adds the new value onto the stored one, so 5 stored views
    // plus 3 reported give 8. updated_at takes the new time, while created_at keeps its first
    // value.
    s += " ON DUPLICATE KEY UPDATE `views` = `views` + VALUES(`views`), "
         "`dwell_seconds` = `dwell_seconds` + VALUES(`dwell_seconds`), "
         "`panel_opens` = `panel_opens` + VALUES(`panel_opens`), "
         "`audio_starts` = `audio_starts` + VALUES(`audio_starts`), "
         "`audio_completions` = `audio_completions` + VALUES(`audio_completions`), "
         "`media_opens` = `media_opens` + VALUES(`media_opens`), `updated_at` = VALUES(`updated_at`)";
    return s;
  });
}

}  // namespace

boost::asio::awaitable<base::Expected<std::vector<LiveExhibit>>> GetLiveExhibitsAmongAsync(
    const std::vector<uint64_t>& ids) {
  if (ids.empty()) co_return std::vector<LiveExhibit>{};
  if (ids.size() > kMaxRows) co_return base::Fail(base::ErrorCategory::Invalid, "too many exhibits in one report");
  Params params(ids.begin(), ids.end());
  co_return co_await database::SelectAsync<LiveExhibit>(liveAmongText(ids.size()), params);
}

boost::asio::awaitable<base::Expected<void>> AddEngagementsAsync(std::vector<EngagementDelta> deltas) {
  if (deltas.empty()) co_return base::Expected<void>{};
  if (deltas.size() > kMaxRows) co_return base::Fail(base::ErrorCategory::Invalid, "too many exhibits in one report");
  // Rows in one order everywhere, so that two reports lock the same rows in the same order.
  std::sort(deltas.begin(), deltas.end(), [](const auto& a, const auto& b) { return a.ExhibitId < b.ExhibitId; });
  // One timestamp serves every row of the report.
  base::Timestamp now = CurrentTime();
  Params params;
  params.reserve(deltas.size() * 10);
  for (const EngagementDelta& d : deltas) {
    params.insert(params.end(), {now, now, d.ExhibitId, d.ExhibitionId, d.Views, d.DwellSeconds, d.PanelOpens,
                                 d.AudioStarts, d.AudioCompletions, d.MediaOpens});
  }
  const std::string& sql = addText(deltas.size());
  base::Expected<database::ExecResult> r;
  // Up to five attempts: a Conflict error reruns the same statement with the same values at once.
  // Success or any other error ends the loop, and after five conflicts the last error is returned.
  for (int round = 0; round < 5; ++round) {
    r = co_await database::ExecAsync(sql, params);
    if (r || !r.error().Is(base::ErrorCategory::Conflict)) break;
  }
  if (!r) co_return std::unexpected(r.error());
  co_return base::Expected<void>{};
}

base::Expected<std::vector<WorkEngagement>> GetWorkEngagements(uint64_t exhibitionId, const std::string& from,
                                                               const std::string& to) {
  return base::Wait(GetWorkEngagementsAsync(exhibitionId, from, to));
}
boost::asio::awaitable<base::Expected<std::vector<WorkEngagement>>> GetWorkEngagementsAsync(uint64_t exhibitionId,
                                                                                            std::string from,
                                                                                            std::string to) {
  // Totals and offers are summed in derived tables of their own, so neither multiplies the other;
  // sums are DECIMAL in MariaDB and are read back as integers.
  static const std::string sql =
      "SELECT x.`id` AS exhibit_id, x.`room_index` AS room_index, x.`number` AS number, x.`title` AS title, "
      "x.`url` AS url, CAST(COALESCE(g.views, 0) AS SIGNED) AS views, "
      "CAST(COALESCE(g.dwell, 0) AS SIGNED) AS dwell_seconds, CAST(COALESCE(g.opens, 0) AS SIGNED) AS panel_opens, "
      "CAST(COALESCE(g.starts, 0) AS SIGNED) AS audio_starts, CAST(COALESCE(g.ends, 0) AS SIGNED) AS audio_completions, "
      "CAST(COALESCE(g.media, 0) AS SIGNED) AS media_opens, COALESCE(o.offers, 0) AS offers, "
      "COALESCE(o.best, 0) AS best_offer "
      "FROM `exhibits` x "
      "LEFT JOIN (SELECT `exhibit_id`, SUM(`views`) AS views, SUM(`dwell_seconds`) AS dwell, "
      "SUM(`panel_opens`) AS opens, SUM(`audio_starts`) AS starts, SUM(`audio_completions`) AS ends, "
      "SUM(`media_opens`) AS media FROM `exhibit_engagements` WHERE `exhibition_id` = ? AND `day` BETWEEN ? AND ? "
      "AND `deleted_at` IS NULL GROUP BY `exhibit_id`) g ON g.`exhibit_id` = x.`id` "
      "LEFT JOIN (SELECT `exhibit_id`, COUNT(*) AS offers, MAX(`price`) AS best FROM `orders` "
      "WHERE `exhibition_id` = ? AND `created_at` >= ? AND `created_at` < DATE_ADD(?, INTERVAL 1 DAY) "
      "AND `deleted_at` IS NULL GROUP BY `exhibit_id`) o ON o.`exhibit_id` = x.`id` "
      "WHERE x.`exhibition_id` = ? AND x.`deleted_at` IS NULL ORDER BY x.`room_index`, x.`number`, x.`id`";
  // Seven values fill seven placeholders: the exhibition, from and to for the engagement sums, the
  // same three for the orders, and the exhibition again for the outer WHERE. The order window runs
  // through the whole day of to.
  Params params{exhibitionId, from, to, exhibitionId, from, to, exhibitionId};
  auto rows = co_await database::SelectAsync<WorkEngagement>(sql, params);
  if (!rows) co_return rows;
  // Seconds per view to one decimal: 125 seconds over 3 views is 416.67 tenths, rounded to 417,
  // giving 41.7. No views gives 0 instead of a division by zero.
  for (WorkEngagement& w : *rows)
    w.AverageDwell =
        w.Views > 0 ? std::round(10.0 * static_cast<double>(w.DwellSeconds) / static_cast<double>(w.Views)) / 10.0 : 0;
  co_return rows;
}

base::Expected<std::string> DatabaseDate(int64_t daysBack) { return base::Wait(DatabaseDateAsync(daysBack)); }
boost::asio::awaitable<base::Expected<std::string>> DatabaseDateAsync(int64_t daysBack) {
  // daysBack 0 is the database's current day and 7 the day a week before, as year-month-day text.
  Params params{daysBack};
  co_return co_await database::QueryScalarAsync<std::string>(
      database::DB(), "SELECT DATE_FORMAT(DATE_SUB(CURDATE(), INTERVAL ? DAY), '%Y-%m-%d')", params);
}

base::Expected<void> DeleteEngagementsByExhibits(const std::vector<uint64_t>& exhibitIds) {
  return base::Wait(DeleteEngagementsByExhibitsAsync(exhibitIds));
}
boost::asio::awaitable<base::Expected<void>> DeleteEngagementsByExhibitsAsync(const std::vector<uint64_t>& exhibitIds) {
  if (exhibitIds.empty()) co_return base::Expected<void>{};
  Params params(exhibitIds.begin(), exhibitIds.end());
  const std::string where = "exhibit_id IN (" + placeholders(exhibitIds.size()) + ")";
  // Engagement rows of those exhibits are soft-deleted for every day, and a failure is returned to
  // the caller.
  if (auto r = co_await SoftDeleteAsync<ExhibitEngagement>(where, params); !r) co_return std::unexpected(r.error());
  co_return base::Expected<void>{};
}

}  // namespace models
