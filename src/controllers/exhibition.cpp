/*
 * Serves visitors' routes on exhibitions. Exhibitions answers the first page of three listings
 * (all, fine works, masters) for one type. MoreExhibitions pages a single listing chosen by filter
 * and state filter. GotoExhibition chooses a scene page from the exhibition's enabled scenes and
 * renders it with preview tags, which can describe a work named in the link. ExhibitionDetail
 * answers the exhibition with its placed exhibits grouped by room, and counts a visit when a room
 * past the first is loaded without ignore_visit. The reaction routes raise one exhibition counter
 * through React.
 */
#include "controllers/exhibition.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/coroutine_frames.h"
#include "base/strings.h"
#include "controllers/common.h"
#include "controllers/preview.h"
#include "controllers/reaction.h"
#include "controllers/setup.h"
#include "database/database.h"
#include "http/page.h"
#include "http/query.h"
#include "logging/log.h"
#include "models/exhibit.h"
#include "models/exhibition.h"
#include "models/visit_statistic.h"

namespace controllers {
namespace {

using base::Field;

struct ExhibitionsResponse {
  int64_t Type = 0;
  std::vector<models::ExhibitionDetail> All, FineWorks, Masters;
  static constexpr auto Fields() {
    return std::tuple{Field{"type", &ExhibitionsResponse::Type}, Field{"all", &ExhibitionsResponse::All},
                      Field{"fine_works", &ExhibitionsResponse::FineWorks},
                      Field{"masters", &ExhibitionsResponse::Masters}};
  }
};

// The largest page of /exhibitions/more; a larger page_size is refused.
constexpr int64_t kMaxPageSize = 100;

// Echoes the request's parameters; PageSize is the size actually used, after the configured
// default is applied.
struct MoreExhibitionsResponse {
  int64_t Type = 0, Filter = 0, StateFilter = 0, Page = 0, PageSize = 0;
  std::vector<models::ExhibitionDetail> Exhibitions;
  static constexpr auto Fields() {
    return std::tuple{Field{"type", &MoreExhibitionsResponse::Type},
                      Field{"filter", &MoreExhibitionsResponse::Filter},
                      Field{"state_filter", &MoreExhibitionsResponse::StateFilter},
                      Field{"page", &MoreExhibitionsResponse::Page},
                      Field{"page_size", &MoreExhibitionsResponse::PageSize},
                      Field{"exhibitions", &MoreExhibitionsResponse::Exhibitions}};
  }
};

// One placed exhibit as a scene lays it out: its number, size, offset, image link, title and stay
// time.
struct ExhibitInfo {
  int64_t ID = 0, Number = 0;
  float Width = 0, Height = 0, OffsetX = 0, OffsetY = 0;
  std::string Url, Title;
  int64_t StayTime = 0;
  static constexpr auto Fields() {
    return std::tuple{Field{"id", &ExhibitInfo::ID},
                      Field{"number", &ExhibitInfo::Number},
                      Field{"width", &ExhibitInfo::Width},
                      Field{"height", &ExhibitInfo::Height},
                      Field{"offset_x", &ExhibitInfo::OffsetX},
                      Field{"offset_y", &ExhibitInfo::OffsetY},
                      Field{"url", &ExhibitInfo::Url},
                      Field{"title", &ExhibitInfo::Title},
                      Field{"stay_time", &ExhibitInfo::StayTime}};
  }
};

struct ExhibitionRoomInfo {
  int64_t Number = 0;
  std::vector<ExhibitInfo> Exhibits;
  static constexpr auto Fields() {
    return std::tuple{Field{"number", &ExhibitionRoomInfo::Number}, Field{"exhibits", &ExhibitionRoomInfo::Exhibits}};
  }
};

struct ExhibitionDetailResponse {
  int64_t ID = 0, Style = 0;
  std::string Title, Subtitle, Cover;
  base::Timestamp StartTime, EndTime;
  int64_t Likes = 0, Flowers = 0, Applauses = 0;
  std::vector<ExhibitionRoomInfo> Rooms;
  static constexpr auto Fields() {
    return std::tuple{Field{"id", &ExhibitionDetailResponse::ID},
                      Field{"style", &ExhibitionDetailResponse::Style},
                      Field{"title", &ExhibitionDetailResponse::Title},
                      Field{"subtitle", &ExhibitionDetailResponse::Subtitle},
                      Field{"cover", &ExhibitionDetailResponse::Cover},
                      Field{"start_time", &ExhibitionDetailResponse::StartTime},
                      Field{"end_time", &ExhibitionDetailResponse::EndTime},
                      Field{"likes", &ExhibitionDetailResponse::Likes},
                      Field{"flowers", &ExhibitionDetailResponse::Flowers},
                      Field{"applauses", &ExhibitionDetailResponse::Applauses},
                      Field{"rooms", &ExhibitionDetailResponse::Rooms}};
  }
};

// The placement's texts are moved into the answer.
ExhibitInfo toExhibitInfo(models::ExhibitPlacement& e) {
  // Url and Title are moved out, so the placement must not be read for them afterwards.
  return ExhibitInfo{static_cast<int64_t>(e.ID), e.Number,           e.Width,   e.Height, e.OffsetX, e.OffsetY,
                     std::move(e.Url),           std::move(e.Title), e.StayTime};
}

// Exhibits of rooms whose scene is switched off are left out; rooms come in the order of
// their first exhibit.
std::vector<ExhibitionRoomInfo> allRooms(const models::ExhibitionDetail& e,
                                         std::vector<models::ExhibitPlacement>& exhibits) {
  // Each placement does a linear search over the rooms built so far. For example, with all scenes
  // on, placements in rooms 2, 3, 2 (a, b, c) give rooms [2: a, c] and [3: b].
  std::vector<ExhibitionRoomInfo> rooms;
  for (models::ExhibitPlacement& x : exhibits) {
    // Only room indexes 1, 2 and 3 are tied to a scene flag; placements with any other index are
    // always kept.
    if ((x.RoomIndex == 1 && !e.OpeningCeremonyUsed) || (x.RoomIndex == 2 && !e.ExhibitionHallUsed) ||
        (x.RoomIndex == 3 && !e.StudioUsed))
      continue;
    auto room = std::find_if(rooms.begin(), rooms.end(), [&](const auto& r) { return r.Number == x.RoomIndex; });
    if (room == rooms.end())
      rooms.push_back(ExhibitionRoomInfo{x.RoomIndex, {toExhibitInfo(x)}});
    else
      room->Exhibits.push_back(toExhibitInfo(x));
  }
  return rooms;
}

// With enter at 0 or below and the opening ceremony on, the answer is the ceremony page. Otherwise
// it is the hall, if used, then the studio by style. For example, with enter=1, hall off, studio
// on and Style 2, the answer is studio_ancient. A studio-only exhibition with a Style other than 1
// or 2 falls back to the hall page.
std::string scenePage(const models::Exhibition& e, int64_t enter) {
  if (enter <= 0 && e.OpeningCeremonyUsed) return "./resources/opening_ceremony/index.html";
  if (e.ExhibitionHallUsed) return "./resources/exhibition_hall/index.html";
  if (e.StudioUsed) {
    if (e.Style == 1) return "./resources/studio_modern/index.html";
    if (e.Style == 2) return "./resources/studio_ancient/index.html";
  }
  return "./resources/exhibition_hall/index.html";
}

// The exhibit named by the link's `work` parameter, when it is a positive number.
std::optional<uint64_t> namedWork(const http::Request& request) {
  // Only the first "work" value in the query is considered.
  auto value = http::QueryFirst(http::ParseQueryString(request.rawQuery), "work");
  if (!value) return std::nullopt;
  auto id = http::ParseInt64(*value);
  // A missing, unparsable, zero or negative value all read as no named work.
  if (!id || *id <= 0) return std::nullopt;
  return static_cast<uint64_t>(*id);
}

// One reaction to an exhibition: its counter raised in one statement.
boost::asio::awaitable<http::Answer> exhibitionReaction(const IdRequest& req, int64_t models::Exhibition::*counter,
                                                        std::string_view message) {
  // The counter pointer is captured by value. React resolves req.ID as the exhibition and calls
  // this with it.
  RaiseCounters raise = [counter](const models::Exhibition& exhibition) {
    return models::IncrementExhibitionCounterAsync(exhibition.ID, counter);
  };
  co_return co_await React(req.ID, raise, "数据库更新展览计数失败: %v\n", message);
}

}  // namespace

// The three listings are read one after another, each as page 1. The first one that fails ends the
// request with 400, and none of the lists are answered.
boost::asio::awaitable<http::Answer> Exhibitions(const http::Request& request, const ExhibitionsRequest& req) {
  using models::ListingKind, models::ListingState;
  int64_t size = Configured().exhibitions.PreviewPageSize;
  database::Pool& reads = database::PublicReads();
  auto all = co_await models::ListExhibitionsAsync(ListingKind::All, ListingState::Any, req.Type, 1, size, reads);
  if (!all) {
    LOG_ERRORF("根据展览分类(%v)查询数据失败: %v\n", req.Type, all.error());
    co_return http::Answer::Error(400, "获取展览列表失败!");
  }
  auto fineWorks =
      co_await models::ListExhibitionsAsync(ListingKind::FineWork, ListingState::Any, req.Type, 1, size, reads);
  if (!fineWorks) {
    LOG_ERRORF("根据展览分类(%v)查询精品展览数据失败: %v\n", req.Type, fineWorks.error());
    co_return http::Answer::Error(400, "获取展览列表失败!");
  }
  auto masters =
      co_await models::ListExhibitionsAsync(ListingKind::Master, ListingState::Any, req.Type, 1, size, reads);
  if (!masters) {
    LOG_ERRORF("根据展览分类(%v)查询名家展览数据失败: %v\n", req.Type, masters.error());
    co_return http::Answer::Error(400, "获取展览列表失败!");
  }
  co_return Shared(request, http::Answer::Of(ExhibitionsResponse{req.Type, std::move(*all), std::move(*fineWorks),
                                                                 std::move(*masters)}));
}

boost::asio::awaitable<http::Answer> MoreExhibitions(const http::Request& request, const MoreExhibitionsRequest& req) {
  // One request never asks for more than kMaxPageSize rows.
  if (req.PageSize > kMaxPageSize) {
    LOG_ERRORF("每页数量(%v)超过上限(%v)\n", req.PageSize, kMaxPageSize);
    co_return http::Answer::Error(400, "参数错误!");
  }
  // Zero or a negative page_size falls back to the configured size. For example, page_size=0 uses
  // the configured PageSize, 100 is used as given, and 101 was already refused above.
  int64_t pageSize = req.PageSize > 0 ? req.PageSize : Configured().exhibitions.PageSize;

  MoreExhibitionsResponse answer{req.Type, req.Filter, req.StateFilter, req.Page, pageSize, {}};
  // A filter or state filter outside its enum range is not an error. The answer is 200 with an
  // empty exhibitions list.
  if (req.Filter >= 0 && req.Filter < models::kListingKinds && req.StateFilter >= 0 &&
      req.StateFilter < models::kListingStates) {
    auto list = co_await models::ListExhibitionsAsync(static_cast<models::ListingKind>(req.Filter),
                                                      static_cast<models::ListingState>(req.StateFilter), req.Type,
                                                      req.Page, pageSize, database::PublicReads());
    if (!list) {
      LOG_ERRORF("根据展览分类(%v)查询更多展览数据失败: %v\n", req.Type, list.error());
      co_return http::Answer::Error(400, "查询更多展览失败!");
    }
    answer.Exhibitions = std::move(*list);
  }
  co_return Shared(request, http::Answer::Of(answer));
}

BASE_COROUTINE_FRAMES_BEGIN
boost::asio::awaitable<http::Answer> GotoExhibition(const http::Request& request, const GotoExhibitionRequest& req) {
  database::Pool& reads = database::PublicReads();
  auto exhibition = co_await models::GetExhibitionAsync(req.ID, reads);
  if (!exhibition) {
    LOG_ERRORF("数据库获取展览失败: %v\n", exhibition.error());
    co_return http::Answer::Error(400, "进入展览失败!");
  }
  // The work is read leniently: a link to a work that is gone, or of another exhibition,
  // still opens the exhibition.
  std::optional<models::Exhibit> work;
  if (auto id = namedWork(request)) {
    auto exhibit = co_await models::GetExhibitAsync(*id, reads);
    // A failed read is ignored, and a work belonging to another exhibition is dropped, so work
    // stays empty in both cases.
    if (exhibit && exhibit->ExhibitionId == exhibition->ID) work = std::move(*exhibit);
  }
  // An absent Accept-Language header is passed on as an empty string.
  Lang lang = LangOf(request.rawQuery);
  auto head =
      ExhibitionHead(*exhibition, work ? &*work : nullptr, lang, request.headers.Get("Accept-Language").value_or(""));
  // The page depends only on the exhibition and enter. A missing scene page answers 404.
  auto page = RenderWithPreview(scenePage(*exhibition, req.Enter), head);
  if (!page) {
    LOG_ERROR("加载场景页面失败: ", page.error());
    co_return http::Answer::Error(404, "进入展览失败!");
  }
  // A link that names no language gets its help line in the browser's.
  page->byLanguage = lang == Lang::Auto;
  co_return std::move(*page);
}

boost::asio::awaitable<http::Answer> ExhibitionDetail(const http::Request& request,
                                                      const ExhibitionDetailRequest& req) {
  database::Pool& reads = database::PublicReads();
  // A failed exhibition read answers 403, unlike the 400 of the other routes here.
  auto exhibition = co_await models::GetExhibitionDetailAsync(req.ID, reads);
  if (!exhibition) {
    LOG_ERROR("数据库获取展览失败: ", exhibition.error());
    co_return http::Answer::Error(403, "获取展览详情失败!");
  }
  // A failed read describes the exhibition without exhibits. One room is read alone.
  auto exhibits = co_await models::GetExhibitPlacementsAsync(static_cast<uint64_t>(exhibition->ID),
                                                             req.Number > 0 ? req.Number : 0, reads);
  std::vector<models::ExhibitPlacement> list =
      exhibits ? std::move(*exhibits) : std::vector<models::ExhibitPlacement>{};

  models::ExhibitionDetail& e = *exhibition;
  // Title, Subtitle and Cover are moved out of e. allRooms later reads only e's scene flags, which
  // are copied and not moved.
  ExhibitionDetailResponse answer{e.ID,
                                  e.Style,
                                  std::move(e.Title),
                                  std::move(e.Subtitle),
                                  std::move(e.Cover),
                                  e.StartTime,
                                  e.EndTime,
                                  e.Likes,
                                  e.Flowers,
                                  e.Applauses,
                                  {}};
  // A single requested room skips the scene-flag check that allRooms applies. It is always
  // answered as exactly one room, even when it has no exhibits.
  if (req.Number <= 0) {
    answer.Rooms = allRooms(e, list);
  } else {
    ExhibitionRoomInfo room{req.Number, {}};
    room.Exhibits.reserve(list.size());
    for (models::ExhibitPlacement& x : list)
      if (x.RoomIndex == req.Number) room.Exhibits.push_back(toExhibitInfo(x));
    answer.Rooms.push_back(std::move(room));
  }
  // A load that may count a visit must reach the venue every time; one that never does is
  // the same for every visitor. The count is a write: it goes to the primary.
  if (req.IgnoreVisit > 0) co_return Shared(request, http::Answer::Of(answer));
  // Loading one room other than the opening ceremony is a visit.
  if (req.Number > 1) (void)co_await models::CountVisitAsync(static_cast<uint64_t>(req.ID));
  // The count's result is discarded, so a failed count still answers the room. This answer is not
  // passed through Shared.
  co_return http::Answer::Of(answer);
}
BASE_COROUTINE_FRAMES_END

boost::asio::awaitable<http::Answer> ExhibitionLike(const IdRequest& req) {
  // Each exhibition reaction raises only the exhibition's counter, in one statement.
  return exhibitionReaction(req, &models::Exhibition::Likes, "展览点赞失败!");
}
boost::asio::awaitable<http::Answer> ExhibitionSendFlower(const IdRequest& req) {
  return exhibitionReaction(req, &models::Exhibition::Flowers, "展览送花失败!");
}
boost::asio::awaitable<http::Answer> ExhibitionGiveApplause(const IdRequest& req) {
  return exhibitionReaction(req, &models::Exhibition::Applauses, "展览鼓掌失败!");
}

}  // namespace controllers
