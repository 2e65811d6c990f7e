/*
 * Handles exhibition requests from publishers and administrators: creating and editing
 * exhibitions, deleting one along with its exhibits, their media and its visit records, flipping
 * publication and venue flags, and reading a room's exhibits, visit totals and offers. Handlers
 * that take a models::Exhibition get the record from their caller, change it in memory and write
 * back only the members they name. Media cleanup runs only after the database write has succeeded,
 * so a failed write never leaves a record naming files that are gone. Each response struct's
 * Fields() maps its members to the names they are answered under.
 */
#include "controllers/manage_exhibitions.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "base/coroutine_frames.h"
#include "base/template.h"
#include "controllers/common.h"
#include "controllers/setup.h"
#include "http/page.h"
#include "logging/log.h"
#include "media/cleanup.h"
#include "models/exhibit.h"
#include "models/exhibition.h"
#include "models/order.h"
#include "models/visit_statistic.h"

namespace controllers {
namespace {

using base::Field;

// The venue editor's view of one room: how many positions the exhibition's style allows there, and
// the exhibits already placed in it.
struct EditVenueResponse {
  int64_t NumberOfPosition = 0;
  std::vector<models::Exhibit> Exhibits;
  static constexpr auto Fields() {
    return std::tuple{Field{"number_of_position", &EditVenueResponse::NumberOfPosition},
                      Field{"exhibits", &EditVenueResponse::Exhibits}};
  }
};

// ID echoes the request; Count is the sum of the rows' counts, filled in after the rows are
// loaded.
struct GetVisitStatisticsResponse {
  int64_t ID = 0, Count = 0;
  std::vector<models::VisitStatistic> VisitStatistics;
  static constexpr auto Fields() {
    return std::tuple{Field{"id", &GetVisitStatisticsResponse::ID}, Field{"count", &GetVisitStatisticsResponse::Count},
                      Field{"visit_statistics", &GetVisitStatisticsResponse::VisitStatistics}};
  }
};

// ID echoes the request; Exhibits holds each exhibit that at least one order names, once.
struct GetExhibitsWithOrdersResponse {
  int64_t ID = 0;
  std::optional<std::vector<models::Exhibit>> Exhibits;  // null when no exhibit has an offer
  static constexpr auto Fields() {
    return std::tuple{Field{"id", &GetExhibitsWithOrdersResponse::ID},
                      Field{"exhibits", &GetExhibitsWithOrdersResponse::Exhibits}};
  }
};

// ID echoes the request's ID; Orders are those of the one exhibit that was asked for.
struct GetExhibitOrdersResponse {
  int64_t ID = 0;
  std::vector<models::Order> Orders;
  static constexpr auto Fields() {
    return std::tuple{Field{"id", &GetExhibitOrdersResponse::ID}, Field{"orders", &GetExhibitOrdersResponse::Orders}};
  }
};

// A time text "2006-01-02 15:04:05" in local time; anything else is the zero time.
base::Timestamp timeOf(const std::string& text) { return base::ParseLocalDateTime(text).value_or(base::kZeroTime); }

BASE_COROUTINE_FRAMES_BEGIN
boost::asio::awaitable<http::Answer> createExhibition(const auth::JWTCustomClaims& claims,
                                                      const CreateExhibitionRequest& req) {
  models::Exhibition e;
  e.Title = req.Title;
  e.Subtitle = req.Subtitle;
  // A start or end text in any other format, or an empty one, still creates the exhibition, with
  // the zero time instead of a refusal.
  e.StartTime = timeOf(req.StartTime);
  e.EndTime = timeOf(req.EndTime);
  LOG_INFOF("创建展览：Title = %v, Subtitle = %v, StartTime = %v, EndTime = %v", e.Title, e.Subtitle, e.StartTime,
            e.EndTime);
  e.Cover = req.Cover;
  e.FineWork = req.FineWork;
  e.Master = req.Master;
  e.Classification = req.Classification;
  // The owner is always the caller taken from the token, never a field of the request.
  e.UserId = claims.UserId;
  // The database error goes only to the log; the caller gets 403 with a fixed message.
  if (auto created = co_await models::CreateExhibitionAsync(e); !created) {
    LOG_ERRORF("数据库创建展览失败: %s\n", created.error());
    co_return http::Answer::Error(403, "创建展览失败!");
  }
  co_return http::Answer::Json(200, "{}");
}

}  // namespace

// Only the cover is checked here; the other fields are taken as sent.
bool SaneCover(const CreateExhibitionRequest& req) { return WebUrlOrEmpty(req.Cover); }

boost::asio::awaitable<http::Answer> CreateExhibition(const auth::JWTCustomClaims& claims,
                                                      const std::optional<CreateExhibitionRequest>& req) {
  // With a body the handler creates; without one it serves the creation template, and a template
  // that fails to load answers 404 with an empty message.
  if (req) co_return co_await createExhibition(claims, *req);
  auto page = base::LoadTemplate("./view/html/create_exhibition.html");
  if (!page) {
    LOG_ERROR("加载创建展览页面失败: ", page.error());
    co_return http::Answer::Error(404, "");
  }
  co_return http::Page(*page);
}

// The exhibition arrives already loaded, so the answer is the record as it stands.
boost::asio::awaitable<http::Answer> EditExhibition(const IdRequest&, const models::Exhibition& exhibition) {
  co_return http::Answer::Of(exhibition);
}

BASE_COROUTINE_FRAMES_BEGIN
boost::asio::awaitable<http::Answer> UpdateExhibition(const UpdateExhibitionRequest& req, models::Exhibition& e) {
  // The cover is checked before any member of e changes, so a refusal leaves the caller's record
  // as it was.
  if (!WebUrlOrEmpty(req.Cover)) {
    LOG_ERROR("封面地址不合法");
    co_return http::Answer::Error(403, "更新展览失败!");
  }
  // The old address is kept before it is overwritten, so that after the write it can be handed to
  // DeleteReplacedAsync together with the new one.
  std::string oldCover = e.Cover;
  e.Title = req.Title;
  e.Subtitle = req.Subtitle;
  e.StartTime = timeOf(req.StartTime);
  e.EndTime = timeOf(req.EndTime);
  e.Cover = req.Cover;
  e.FineWork = req.FineWork;
  e.Master = req.Master;
  e.Classification = req.Classification;
  using X = models::Exhibition;
  // Only the listed members are written; Published, the venue flags and Style keep their stored
  // values.
  if (auto written = co_await models::UpdateExhibitionAsync(e, &X::Title, &X::Subtitle, &X::StartTime, &X::EndTime,
                                                            &X::Cover, &X::FineWork, &X::Master, &X::Classification);
      !written) {
    LOG_ERROR("数据库更新展览失败: ", written.error());
    co_return http::Answer::Error(403, "更新展览失败!");
  }
  // Cleanup runs only after a successful write, and nothing it returns changes the 200 answer.
  co_await media::DeleteReplacedAsync(std::move(oldCover), e.Cover, e.UserId);
  co_return http::Answer::Json(200, "{}");
}

boost::asio::awaitable<http::Answer> DeleteExhibition(const IdRequest&, const models::Exhibition& e) {
  // The exhibition row goes first; if that delete fails, nothing else is touched and the answer is
  // 400.
  if (auto deleted = co_await models::DeleteExhibitionAsync(e.ID); !deleted) {
    LOG_ERROR("数据库删除展览失败: ", deleted.error());
    co_return http::Answer::Error(400, "删除展览失败!");
  }
  // Once the exhibition is gone the answer is 200; what follows is logged, never answered.
  auto exhibits = co_await models::GetExhibitsByExhibitionIdAsync(e.ID);
  // A failed lookup counts as no exhibits, so their rows and media stay in place while the answer
  // is still 200.
  std::vector<models::Exhibit> list = exhibits ? std::move(*exhibits) : std::vector<models::Exhibit>{};
  if (auto deleted = co_await models::DeleteExhibitsAsync(list); !deleted)
    LOG_ERROR("数据库删除展览内所有展品失败: ", deleted.error());
  // Each exhibit's media are deleted under the exhibition owner's ID, even when deleting the rows
  // failed.
  for (const models::Exhibit& x : list) {
    co_await media::DeleteExhibitMediaAsync(x.Url, x.Audio, x.Details, e.UserId);
  }
  if (auto deleted = co_await models::DeleteVisitStatisticsAsync(e.ID); !deleted)
    LOG_ERROR("数据库删除展览访问记录失败: ", deleted.error());
  co_return http::Answer::Json(200, "{}");
}
BASE_COROUTINE_FRAMES_END

namespace {

using X = models::Exhibition;

// The publication and venue switches, each with its texts and the flag it writes. Switching
// the hall or the studio on also switches the other off and sets the style.
const Switch kSwitches[] = {
    {"/manage_exhibitions/publish", "发布展览鉴权失败", "此用户(%v)无权限发布展览\n", "发布展览失败!",
     "数据库发布展览失败: ", &X::Published, true},
    {"/manage_exhibitions/cancel_publish", "取消发布展览鉴权失败", "此用户(%v)无权限取消发布展览\n",
     "取消发布展览失败!", "数据库取消发布展览失败: ", &X::Published, false},
    {"/manage_exhibitions/use_opening_ceremony", "使用展览开幕式鉴权失败", "此用户(%v)无权限操作‘使用展览开幕式’\n",
     "使用展览开幕式失败!", "数据库使用展览开幕式失败: ", &X::OpeningCeremonyUsed, true},
    {"/manage_exhibitions/cancel_use_opening_ceremony", "取消使用展览开幕式鉴权失败",
     "此用户(%v)无权限操作‘取消使用展览开幕式’\n", "取消使用展览开幕式失败!",
     "数据库取消使用展览开幕式失败: ", &X::OpeningCeremonyUsed, false},
    {"/manage_exhibitions/use_exhibition_hall", "使用展览展厅鉴权失败", "此用户(%v)无权限操作‘使用展览展厅’\n",
     "使用展览展厅失败!", "数据库使用展览展厅失败: ", &X::ExhibitionHallUsed, true, &X::StudioUsed},
    {"/manage_exhibitions/cancel_use_exhibition_hall", "取消使用展览展厅鉴权失败",
     "此用户(%v)无权限操作‘取消使用展览展厅’\n", "取消使用展览展厅失败!",
     "数据库取消使用展览展厅失败: ", &X::ExhibitionHallUsed, false},
    {"/manage_exhibitions/use_studio", "使用展览演播厅鉴权失败", "此用户(%v)无权限操作‘使用展览演播厅’\n",
     "使用展览演播厅失败!", "数据库使用展览演播厅失败: ", &X::StudioUsed, true, &X::ExhibitionHallUsed},
    {"/manage_exhibitions/cancel_use_studio", "取消使用展览演播厅鉴权失败",
     "此用户(%v)无权限操作‘取消使用展览演播厅’\n", "取消使用展览演播厅失败!",
     "数据库取消使用展览演播厅失败: ", &X::StudioUsed, false},
};

}  // namespace

// The span views a static array of eight entries, so it stays valid for the life of the program.
std::span<const Switch> Switches() { return kSwitches; }

// Sets the switch's flag to its on value. Only the two switches that turn a venue on have excluded
// set; for them the other venue is cleared, Style is taken from the request, and all three are
// written in one update. For example, use_studio on an exhibition whose hall is used gives
// StudioUsed true, ExhibitionHallUsed false and Style set to req.Style. Every other switch writes
// its flag alone.
boost::asio::awaitable<http::Answer> RunSwitch(const Switch& s, const VenueUseRequest& req, models::Exhibition& e) {
  e.*s.flag = s.on;
  base::Expected<void> written;
  if (s.excluded) {
    e.*s.excluded = false;
    e.Style = req.Style;
    written = co_await models::UpdateExhibitionAsync(e, s.flag, s.excluded, &X::Style);
  } else {
    written = co_await models::UpdateExhibitionAsync(e, s.flag);
  }
  // Any write failure logs the switch's writeLog with the error and answers 403 with its message.
  if (!written) {
    LOG_ERROR(s.writeLog, written.error());
    co_return http::Answer::Error(403, s.message);
  }
  co_return http::Answer::Json(200, "{}");
}

boost::asio::awaitable<http::Answer> EditVenue(const EditVenueRequest& req, const models::Exhibition& exhibition) {
  EditVenueResponse answer;
  // The position count comes from configuration, looked up by the exhibition's stored style and
  // the requested room, not from the number of exhibits found.
  answer.NumberOfPosition = config::NumberOfPosition(Configured().exhibitions, exhibition.Style, req.RoomIndex);
  auto exhibits = co_await models::GetExhibitsByExhibitionIdAndRoomIndexAsync(exhibition.ID, req.RoomIndex);
  if (!exhibits) {
    LOG_ERROR("数据库获取展厅展品失败: ", exhibits.error());
    co_return http::Answer::Error(403, "编辑展厅失败!");
  }
  answer.Exhibits = std::move(*exhibits);
  co_return http::Answer::Of(answer);
}

boost::asio::awaitable<http::Answer> GetVisitStatistics(const IdRequest& req) {
  auto rows = co_await models::GetVisitStatisticsByExhibitionIdAsync(static_cast<uint64_t>(req.ID));
  if (!rows) {
    LOG_ERROR("数据库获取展览访问信息失败: ", rows.error());
    co_return http::Answer::Error(400, "获取展览访问信息失败!");
  }
  GetVisitStatisticsResponse answer{req.ID, 0, std::move(*rows)};
  // For example, rows counting 3 and 5 give a Count of 8; no rows give 0.
  for (const models::VisitStatistic& v : answer.VisitStatistics) answer.Count += v.Count;
  co_return http::Answer::Of(answer);
}

boost::asio::awaitable<http::Answer> GetExhibitsWithOrders(const IdRequest& req) {
  auto orders = co_await models::GetOrdersByExhibitionIdAsync(static_cast<uint64_t>(req.ID));
  if (!orders) {
    LOG_ERROR("数据库获取展览所有订单信息失败: ", orders.error());
    co_return http::Answer::Error(400, "获取具有订单的展品信息失败!");
  }
  LOG_INFO("orders: ", orders->size());
  std::vector<uint64_t> ids;
  // Duplicates are skipped and first-seen order is kept: orders for exhibits 7, 3 and 7 give ids
  // [7, 3].
  for (const models::Order& o : *orders)
    if (!base::IntArrayContains(ids, o.ExhibitId)) ids.push_back(o.ExhibitId);
  LOG_INFOF("ids: %v\n", ids);
  GetExhibitsWithOrdersResponse answer{req.ID, std::nullopt};
  // With no orders no exhibit lookup is made, and Exhibits stays null rather than an empty list.
  if (!ids.empty()) {
    auto exhibits = co_await models::GetExhibitsByIdsAsync(ids);
    if (!exhibits) {
      LOG_ERROR("数据库获取具有订单的展品信息失败: ", exhibits.error());
      co_return http::Answer::Error(400, "获取具有订单的展品信息失败!");
    }
    answer.Exhibits = std::move(*exhibits);
  }
  co_return http::Answer::Of(answer);
}

boost::asio::awaitable<http::Answer> GetOrders(const IdRequest& req, const models::Exhibit& exhibit,
                                               const models::Exhibition&) {
  auto orders = co_await models::GetOrdersByExhibitIdAsync(exhibit.ID);
  if (!orders) {
    LOG_ERROR("数据库获取展品订单失败: ", orders.error());
    co_return http::Answer::Error(400, "获取展品订单失败!");
  }
  // The answer echoes req.ID and lists the orders looked up by the exhibit's own ID.
  co_return http::Answer::Of(GetExhibitOrdersResponse{req.ID, std::move(*orders)});
}

BASE_COROUTINE_FRAMES_END

}  // namespace controllers
