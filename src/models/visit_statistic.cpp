#include "models/visit_statistic.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <random>

#include "base/loop.h"

#include "database/database.h"

namespace models {

base::Expected<VisitStatistic> GetTodayVisitStatistic(uint64_t exhibitionId) {
  return First<VisitStatistic>("exhibition_id = ? AND DATE(`created_at`) = CURDATE()", {exhibitionId});
}

base::Expected<std::vector<VisitStatistic>> GetVisitStatisticsByExhibitionId(uint64_t exhibitionId) {
  return base::Wait(GetVisitStatisticsByExhibitionIdAsync(exhibitionId));
}
boost::asio::awaitable<base::Expected<std::vector<VisitStatistic>>> GetVisitStatisticsByExhibitionIdAsync(
    uint64_t exhibitionId) {
  Params params{exhibitionId};  // named: GCC 12 cannot build a braced list inside an await
  co_return co_await FindAsync<VisitStatistic>(database::DB(), "exhibition_id = ?", params,
                                               {.orderBy = "created_at desc"});
}

base::Expected<void> CreateVisitStatistic(VisitStatistic& v) { return Create(v); }

base::Expected<void> UpdateVisitStatistic(const VisitStatistic& v) {
  auto r = Update(v, &VisitStatistic::Count);
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Expected<void> DeleteVisitStatistics(uint64_t exhibitionId) {
  return base::Wait(DeleteVisitStatisticsAsync(exhibitionId));
}
boost::asio::awaitable<base::Expected<void>> DeleteVisitStatisticsAsync(uint64_t exhibitionId) {
  Params params{exhibitionId};
  if (auto r = co_await SoftDeleteAsync<VisitStatistic>("exhibition_id = ?", params); !r)
    co_return std::unexpected(r.error());
  co_return base::Expected<void>{};
}

base::Expected<void> CountVisit(uint64_t exhibitionId) { return base::Wait(CountVisitAsync(exhibitionId)); }

boost::asio::awaitable<base::Expected<void>> CountVisitAsync(uint64_t exhibitionId) {
  // Raise today's row in one statement; when there is none, create it only if it still does
  // not exist. The existence test takes shared locks on the exhibition's rows, so two first
  // loads of a day cannot both create one: the loser deadlocks out, and its next round
  // raises the winner's row. Every load is counted, in a single row per day. Many first loads
  // at once can keep deadlocking each other, so a round that lost waits a random pause,
  // doubling each time, before the next: the loads spread out and the winner's row appears.
  // The statements and their values are named: GCC 12 cannot build a braced list inside an
  // await.
  constexpr std::string_view kRaise =
      "UPDATE `visit_statistics` SET `count` = COALESCE(`count`, 0) + 1, `updated_at` = ? "
      "WHERE `exhibition_id` = ? AND DATE(`created_at`) = CURDATE() AND `deleted_at` IS NULL ORDER BY `id` LIMIT 1";
  constexpr std::string_view kCreate =
      "INSERT INTO `visit_statistics` (`created_at`, `updated_at`, `count`, `exhibition_id`) "
      "SELECT ?, ?, 1, ? FROM DUAL WHERE NOT EXISTS (SELECT 1 FROM `visit_statistics` WHERE `exhibition_id` = ? "
      "AND DATE(`created_at`) = CURDATE() AND `deleted_at` IS NULL)";
  constexpr int kRounds = 8;
  thread_local std::minstd_rand jitter{std::random_device{}()};
  base::Expected<void> last;
  for (int round = 0; round < kRounds; ++round) {
    if (round > 0) {
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
      pause.expires_after(std::chrono::microseconds(250 + jitter() % (500u << round)));
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    database::Params raise{CurrentTime(), exhibitionId};
    auto raised = co_await database::ExecAsync(kRaise, raise);
    if (raised && raised->affectedRows > 0) co_return base::Expected<void>{};
    base::Timestamp now = CurrentTime();
    database::Params create{now, now, exhibitionId, exhibitionId};
    auto created = co_await database::ExecAsync(kCreate, create);
    if (created && created->affectedRows > 0) co_return base::Expected<void>{};
    if (!created) last = std::unexpected(created.error());
  }
  if (!last) co_return last;
  co_return base::Fail("visit not counted: today's row kept changing");
}

}  // namespace models
