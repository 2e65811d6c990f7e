#include "controllers/manage_exhibitions.h"

#include <algorithm>
#include <string>
#include <vector>

#include "auth/access.h"
#include "base/template.h"
#include "controllers/common.h"
#include "controllers/setup.h"
#include "http/json_body.h"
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

struct CreateExhibitionRequest {
  int64_t Style = 0;
  std::string Title, Subtitle, StartTime, EndTime, Cover;
  bool FineWork = false, Master = false;
  int64_t Classification = 0;
  static constexpr auto Fields() {
    return std::tuple{Field{"style", &CreateExhibitionRequest::Style},
                      Field{"title", &CreateExhibitionRequest::Title},
                      Field{"subtitle", &CreateExhibitionRequest::Subtitle},
                      Field{"start_time", &CreateExhibitionRequest::StartTime},
                      Field{"end_time", &CreateExhibitionRequest::EndTime},
                      Field{"cover", &CreateExhibitionRequest::Cover},
                      Field{"fine_work", &CreateExhibitionRequest::FineWork},
                      Field{"master", &CreateExhibitionRequest::Master},
                      Field{"classification", &CreateExhibitionRequest::Classification}};
  }
};

struct UpdateExhibitionRequest : CreateExhibitionRequest {
  int64_t ID = 0;
  static constexpr auto Fields() {
    return std::tuple_cat(std::tuple{Field{"id", &UpdateExhibitionRequest::ID}}, CreateExhibitionRequest::Fields());
  }
};

struct VenueUseRequest {
  int64_t ID = 0, Style = 0;
  static constexpr auto Fields() {
    return std::tuple{Field{"id", &VenueUseRequest::ID}, Field{"style", &VenueUseRequest::Style}};
  }
};

struct EditVenueRequest {
  int64_t ID = 0, RoomIndex = 0;
  static constexpr auto Fields() {
    return std::tuple{Field{"id", &EditVenueRequest::ID}, Field{"room_index", &EditVenueRequest::RoomIndex}};
  }
};

struct EditVenueResponse {
  int64_t NumberOfPosition = 0;
  std::vector<models::Exhibit> Exhibits;
  static constexpr auto Fields() {
    return std::tuple{Field{"number_of_position", &EditVenueResponse::NumberOfPosition},
                      Field{"exhibits", &EditVenueResponse::Exhibits}};
  }
};

struct GetVisitStatisticsResponse {
  int64_t ID = 0, Count = 0;
  std::vector<models::VisitStatistic> VisitStatistics;
  static constexpr auto Fields() {
    return std::tuple{Field{"id", &GetVisitStatisticsResponse::ID}, Field{"count", &GetVisitStatisticsResponse::Count},
                      Field{"visit_statistics", &GetVisitStatisticsResponse::VisitStatistics}};
  }
};

struct GetExhibitsWithOrdersResponse {
  int64_t ID = 0;
  std::optional<std::vector<models::Exhibit>> Exhibits;  // null when no exhibit has an offer
  static constexpr auto Fields() {
    return std::tuple{Field{"id", &GetExhibitsWithOrdersResponse::ID},
                      Field{"exhibits", &GetExhibitsWithOrdersResponse::Exhibits}};
  }
};

struct GetExhibitOrdersResponse {
  int64_t ID = 0;
  std::vector<models::Order> Orders;
  static constexpr auto Fields() {
    return std::tuple{Field{"id", &GetExhibitOrdersResponse::ID}, Field{"orders", &GetExhibitOrdersResponse::Orders}};
  }
};

// A time text "2006-01-02 15:04:05" in local time; anything else is the zero time.
base::Timestamp timeOf(const std::string& text) {
  return base::ParseLocalDateTime(text).value_or(base::kZeroTime);
}

// What every operation on one existing exhibition does first: the access check, the
// body, the exhibition and the owner-or-administrator rule. On failure the answer is set.
template <class Request>
struct Checked {
  std::optional<auth::JWTCustomClaims> claims;
  Request req;
  models::Exhibition exhibition;
  std::optional<http::Result> answer;
};

struct Messages {
  const char* accessLog;   // the access check failed
  const char* refusalLog;  // the rule refused; %v is the caller's address
  const char* message;     // the failure answers of the operation
  const char* readMessage = nullptr;  // for a bad body or a failed lookup, when it differs
};

template <class Request>
Checked<Request> checkExhibition(http::Context& r, const Messages& m) {
  Checked<Request> c;
  c.claims = auth::Authenticate(r);
  if (!c.claims) {
    LOG_ERROR(m.accessLog);
    c.answer = Answered();
    return c;
  }
  if (auto parsed = http::JsonParse(r.Data, c.req); !parsed) {
    LOG_ERROR("解析数据失败: ", parsed.error());
    c.answer = Fail(403, m.readMessage ? m.readMessage : m.message);
    return c;
  }
  auto exhibition = models::GetExhibition(c.req.ID);
  if (!exhibition) {
    LOG_ERROR("数据库获取展览失败: ", exhibition.error());
    c.answer = Fail(403, m.readMessage ? m.readMessage : m.message);
    return c;
  }
  c.exhibition = std::move(*exhibition);
  if (!OwnerOrAdministrator(*c.claims, c.exhibition)) {
    LOG_ERRORF(m.refusalLog, c.claims->Email);
    c.answer = Fail(400, m.message);
  }
  return c;
}

http::Result createExhibitionInternal(http::Context& r, const auth::JWTCustomClaims& claims) {
  CreateExhibitionRequest req;
  if (auto parsed = http::JsonParse(r.Data, req); !parsed) {
    LOG_ERRORF("解析创建展览数据失败: %s\n", parsed.error());
    return Fail(403, "创建展览失败!");
  }
  if (!WebUrlOrEmpty(req.Cover)) {
    LOG_ERROR("封面地址不合法");
    return Fail(403, "创建展览失败!");
  }
  models::Exhibition e;
  e.Title = req.Title;
  e.Subtitle = req.Subtitle;
  e.StartTime = timeOf(req.StartTime);
  e.EndTime = timeOf(req.EndTime);
  LOG_INFOF("创建展览：Title = %v, Subtitle = %v, StartTime = %v, EndTime = %v", e.Title, e.Subtitle, e.StartTime,
            e.EndTime);
  e.Cover = req.Cover;
  e.FineWork = req.FineWork;
  e.Master = req.Master;
  e.Classification = req.Classification;
  e.UserId = claims.UserId;
  if (auto created = models::CreateExhibition(e); !created) {
    LOG_ERRORF("数据库创建展览失败: %s\n", created.error());
    return Fail(403, "创建展览失败!");
  }
  return OkEmpty();
}

// The eight switches differ only in the flag they write and their texts. Switching the hall
// or the studio on also switches the other off and sets the style.
struct Switch {
  Messages texts;
  const char* writeLog;
  bool models::Exhibition::*flag;
  bool on;
  bool models::Exhibition::*excluded = nullptr;
};

http::Result runSwitch(http::Context& r, const Switch& s) {
  using X = models::Exhibition;
  auto c = checkExhibition<VenueUseRequest>(r, s.texts);
  if (c.answer) return *c.answer;
  X& e = c.exhibition;
  e.*s.flag = s.on;
  base::Expected<void> written;
  if (s.excluded) {
    e.*s.excluded = false;
    e.Style = c.req.Style;
    written = models::UpdateExhibition(e, s.flag, s.excluded, &X::Style);
  } else {
    written = models::UpdateExhibition(e, s.flag);
  }
  if (!written) {
    LOG_ERROR(s.writeLog, written.error());
    return Fail(403, s.texts.message);
  }
  return OkEmpty();
}

}  // namespace

http::Result CreateExhibition(http::Context& r) {
  auto claims = auth::Authenticate(r);
  if (!claims) {
    LOG_ERROR("创建展览鉴权失败");
    return Answered();
  }
  if (!r.Data.empty()) return createExhibitionInternal(r, *claims);
  auto page = base::LoadTemplate("./view/html/create_exhibition.html");
  if (!page) {
    LOG_ERROR("加载创建展览页面失败: ", page.error());
    return Fail(404, "");
  }
  http::WritePage(r.Writer, *page);
  return Answered();
}

http::Result EditExhibition(http::Context& r) {
  auto c = checkExhibition<IdRequest>(
      r, {"创建展览鉴权失败", "此用户(%v)无权限编辑展览\n", "编辑展览失败!", "获取展览详情失败!"});
  if (c.answer) return *c.answer;
  return Ok(c.exhibition);
}

http::Result UpdateExhibition(http::Context& r) {
  auto c = checkExhibition<UpdateExhibitionRequest>(r, {"更新展览鉴权失败", "此用户(%v)无权限更新展览\n", "更新展览失败!"});
  if (c.answer) return *c.answer;
  if (!WebUrlOrEmpty(c.req.Cover)) {
    LOG_ERROR("封面地址不合法");
    return Fail(403, "更新展览失败!");
  }
  models::Exhibition& e = c.exhibition;
  std::string oldCover = e.Cover;
  e.Title = c.req.Title;
  e.Subtitle = c.req.Subtitle;
  e.StartTime = timeOf(c.req.StartTime);
  e.EndTime = timeOf(c.req.EndTime);
  e.Cover = c.req.Cover;
  e.FineWork = c.req.FineWork;
  e.Master = c.req.Master;
  e.Classification = c.req.Classification;
  using X = models::Exhibition;
  if (auto written = models::UpdateExhibition(e, &X::Title, &X::Subtitle, &X::StartTime, &X::EndTime, &X::Cover,
                                              &X::FineWork, &X::Master, &X::Classification);
      !written) {
    LOG_ERROR("数据库更新展览失败: ", written.error());
    return Fail(403, "更新展览失败!");
  }
  media::DeleteReplaced(oldCover, e.Cover, e.UserId);
  return OkEmpty();
}

http::Result DeleteExhibition(http::Context& r) {
  auto c = checkExhibition<IdRequest>(r, {"更新展览鉴权失败", "此用户(%v)无权限删除展览\n", "删除展览失败!"});
  if (c.answer) return *c.answer;
  const models::Exhibition& e = c.exhibition;
  if (auto deleted = models::DeleteExhibition(e.ID); !deleted) {
    LOG_ERROR("数据库删除展览失败: ", deleted.error());
    return Fail(400, "删除展览失败!");
  }
  // Once the exhibition is gone the answer is 200; what follows is logged, never answered.
  auto exhibits = models::GetExhibitsByExhibitionId(e.ID);
  std::vector<models::Exhibit> list = exhibits ? std::move(*exhibits) : std::vector<models::Exhibit>{};
  if (auto deleted = models::DeleteExhibits(list); !deleted)
    LOG_ERROR("数据库删除展览内所有展品失败: ", deleted.error());
  for (const models::Exhibit& x : list) {
    media::DeleteExhibitMedia(x.Url, x.Audio, x.Details, e.UserId);
  }
  if (auto deleted = models::DeleteVisitStatistics(e.ID); !deleted)
    LOG_ERROR("数据库删除展览访问记录失败: ", deleted.error());
  return OkEmpty();
}

namespace {

using X = models::Exhibition;

struct SwitchRoute {
  const char* path;
  Switch s;
};

// The publication and venue switches, each with its texts and the flag it writes.
const SwitchRoute kSwitches[] = {
    {"/manage_exhibitions/publish",
     {{"发布展览鉴权失败", "此用户(%v)无权限发布展览\n", "发布展览失败!"}, "数据库发布展览失败: ", &X::Published, true}},
    {"/manage_exhibitions/cancel_publish",
     {{"取消发布展览鉴权失败", "此用户(%v)无权限取消发布展览\n", "取消发布展览失败!"},
      "数据库取消发布展览失败: ",
      &X::Published,
      false}},
    {"/manage_exhibitions/use_opening_ceremony",
     {{"使用展览开幕式鉴权失败", "此用户(%v)无权限操作‘使用展览开幕式’\n", "使用展览开幕式失败!"},
      "数据库使用展览开幕式失败: ",
      &X::OpeningCeremonyUsed,
      true}},
    {"/manage_exhibitions/cancel_use_opening_ceremony",
     {{"取消使用展览开幕式鉴权失败", "此用户(%v)无权限操作‘取消使用展览开幕式’\n", "取消使用展览开幕式失败!"},
      "数据库取消使用展览开幕式失败: ",
      &X::OpeningCeremonyUsed,
      false}},
    {"/manage_exhibitions/use_exhibition_hall",
     {{"使用展览展厅鉴权失败", "此用户(%v)无权限操作‘使用展览展厅’\n", "使用展览展厅失败!"},
      "数据库使用展览展厅失败: ",
      &X::ExhibitionHallUsed,
      true,
      &X::StudioUsed}},
    {"/manage_exhibitions/cancel_use_exhibition_hall",
     {{"取消使用展览展厅鉴权失败", "此用户(%v)无权限操作‘取消使用展览展厅’\n", "取消使用展览展厅失败!"},
      "数据库取消使用展览展厅失败: ",
      &X::ExhibitionHallUsed,
      false}},
    {"/manage_exhibitions/use_studio",
     {{"使用展览演播厅鉴权失败", "此用户(%v)无权限操作‘使用展览演播厅’\n", "使用展览演播厅失败!"},
      "数据库使用展览演播厅失败: ",
      &X::StudioUsed,
      true,
      &X::ExhibitionHallUsed}},
    {"/manage_exhibitions/cancel_use_studio",
     {{"取消使用展览演播厅鉴权失败", "此用户(%v)无权限操作‘取消使用展览演播厅’\n", "取消使用展览演播厅失败!"},
      "数据库取消使用展览演播厅失败: ",
      &X::StudioUsed,
      false}},
};

}  // namespace

std::vector<std::pair<std::string, http::RouteHandler>> SwitchRoutes() {
  std::vector<std::pair<std::string, http::RouteHandler>> routes;
  for (const SwitchRoute& route : kSwitches)
    routes.emplace_back(route.path, [&route](http::Context& r) { return runSwitch(r, route.s); });
  return routes;
}

http::Result EditVenue(http::Context& r) {
  auto c = checkExhibition<EditVenueRequest>(r, {"编辑展厅鉴权失败", "此用户(%v)无权限编辑展厅’\n", "编辑展厅失败!"});
  if (c.answer) return *c.answer;
  EditVenueResponse answer;
  answer.NumberOfPosition = config::NumberOfPosition(Configured().exhibitions, c.exhibition.Style, c.req.RoomIndex);
  auto exhibits = models::GetExhibitsByExhibitionIdAndRoomIndex(c.exhibition.ID, c.req.RoomIndex);
  if (!exhibits) {
    LOG_ERROR("数据库获取展厅展品失败: ", exhibits.error());
    return Fail(403, "编辑展厅失败!");
  }
  answer.Exhibits = std::move(*exhibits);
  return Ok(answer);
}

namespace {

// Visits and offers of an exhibition are its owner's and the administrators' to read. An
// id that names no exhibition has nothing to show and is answered as empty.
std::optional<http::Result> refuseForeignReader(const auth::JWTCustomClaims& claims, int64_t id,
                                                std::string_view message) {
  auto exhibition = models::GetExhibition(id);
  if (exhibition && !OwnerOrAdministrator(claims, *exhibition)) {
    LOG_ERRORF("此用户(%v)无权限查看展览的访问和出价\n", claims.Email);
    return Fail(400, message);
  }
  return std::nullopt;
}

}  // namespace

http::Result GetVisitStatistics(http::Context& r) {
  auto claims = auth::Authenticate(r);
  if (!claims) {
    LOG_ERROR("获取访问信息鉴权失败");
    return Answered();
  }
  IdRequest req;
  if (auto parsed = http::JsonParse(r.Data, req); !parsed) {
    LOG_ERROR("解析数据失败: ", parsed.error());
    return Fail(403, "获取展览访问信息失败!");
  }
  if (auto refused = refuseForeignReader(*claims, req.ID, "获取展览访问信息失败!")) return *refused;
  auto rows = models::GetVisitStatisticsByExhibitionId(static_cast<uint64_t>(req.ID));
  if (!rows) {
    LOG_ERROR("数据库获取展览访问信息失败: ", rows.error());
    return Fail(400, "获取展览访问信息失败!");
  }
  GetVisitStatisticsResponse answer{req.ID, 0, std::move(*rows)};
  for (const models::VisitStatistic& v : answer.VisitStatistics) answer.Count += v.Count;
  return Ok(answer);
}

http::Result GetExhibitsWithOrders(http::Context& r) {
  auto claims = auth::Authenticate(r);
  if (!claims) {
    LOG_ERROR("获取访问信息鉴权失败");
    return Answered();
  }
  IdRequest req;
  if (auto parsed = http::JsonParse(r.Data, req); !parsed) {
    LOG_ERROR("解析数据失败: ", parsed.error());
    return Fail(403, "获取具有订单的展品信息失败!");
  }
  if (auto refused = refuseForeignReader(*claims, req.ID, "获取具有订单的展品信息失败!")) return *refused;
  auto orders = models::GetOrdersByExhibitionId(static_cast<uint64_t>(req.ID));
  if (!orders) {
    LOG_ERROR("数据库获取展览所有订单信息失败: ", orders.error());
    return Fail(400, "获取具有订单的展品信息失败!");
  }
  LOG_INFO("orders: ", orders->size());
  std::vector<uint64_t> ids;
  for (const models::Order& o : *orders)
    if (!base::IntArrayContains(ids, o.ExhibitId)) ids.push_back(o.ExhibitId);
  LOG_INFOF("ids: %v\n", ids);
  GetExhibitsWithOrdersResponse answer{req.ID, std::nullopt};
  if (!ids.empty()) {
    auto exhibits = models::GetExhibitsByIds(ids);
    if (!exhibits) {
      LOG_ERROR("数据库获取具有订单的展品信息失败: ", exhibits.error());
      return Fail(400, "获取具有订单的展品信息失败!");
    }
    answer.Exhibits = std::move(*exhibits);
  }
  return Ok(answer);
}

http::Result GetOrders(http::Context& r) {
  auto claims = auth::Authenticate(r);
  if (!claims) {
    LOG_ERROR("获取访问信息鉴权失败");
    return Answered();
  }
  IdRequest req;
  if (auto parsed = http::JsonParse(r.Data, req); !parsed) {
    LOG_ERROR("解析数据失败: ", parsed.error());
    return Fail(403, "获取展品订单失败!");
  }
  LOG_INFO("exhibitId: ", req.ID);
  auto exhibit = models::GetExhibit(static_cast<uint64_t>(req.ID));
  auto exhibition = exhibit ? models::GetExhibition(static_cast<int64_t>(exhibit->ExhibitionId))
                            : base::Expected<models::Exhibition>(std::unexpected(exhibit.error()));
  if (!exhibition || !OwnerOrAdministrator(*claims, *exhibition)) {
    LOG_ERRORF("此用户(%v)无权限获取展品订单\n", claims->Email);
    return Fail(400, "获取展品订单失败!");
  }
  auto orders = models::GetOrdersByExhibitId(exhibit->ID);
  if (!orders) {
    LOG_ERROR("数据库获取展品订单失败: ", orders.error());
    return Fail(400, "获取展品订单失败!");
  }
  return Ok(GetExhibitOrdersResponse{req.ID, std::move(*orders)});
}

}  // namespace controllers
