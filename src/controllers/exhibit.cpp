/*
 * Serves visitors' routes on one exhibit: reading its details, raising its reaction counters, and
 * storing an offer for it. GetExhibitDetail reads the exhibit from the public read pool, parses
 * its stored Details JSON text into the answer, and passes the answer through Shared. The like,
 * flower and applause routes all go through exhibitReaction. It loads the exhibit and hands React
 * a RaiseCounters callback that raises the exhibit's and its exhibition's counters, both chosen by
 * member pointers. ExhibitOffer checks the bid and the text lengths before touching the database,
 * then loads the exhibit and creates an order tied to it and to its exhibition.
 */
#include "controllers/exhibit.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/coroutine_frames.h"
#include "controllers/common.h"
#include "controllers/reaction.h"
#include "database/database.h"
#include "http/json_body.h"
#include "logging/log.h"
#include "models/exhibit.h"
#include "models/exhibition.h"
#include "models/order.h"

namespace controllers {
namespace {

using base::Field;

constexpr int64_t kMaxBid = 10'000'000'000'000;

// The name and phone columns hold 255 characters (code points, not bytes).
constexpr size_t kOfferFieldChars = 255;

// Counts UTF-8 code points by counting every byte that is not a continuation byte (bit pattern
// 10xxxxxx). For example, "é" is 0xC3 0xA9: 0xC3 & 0xC0 is 0xC0 and counts, while 0xA9 & 0xC0 is
// 0x80 and does not, so the result is 1.
size_t characters(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The JSON body of GetExhibitDetail. Details stays nullopt when the exhibit's stored Details text
// is empty.
struct ExhibitDetailResponse {
  int64_t ID = 0;
  std::string Title, AuthorIntroduction, Audio, Introduction;
  std::optional<std::vector<models::ExhibitDetail>> Details;
  int64_t Likes = 0, Flowers = 0, Applauses = 0, RoomIndex = 0;
  static constexpr auto Fields() {
    return std::tuple{Field{"id", &ExhibitDetailResponse::ID},
                      Field{"title", &ExhibitDetailResponse::Title},
                      Field{"author_introduction", &ExhibitDetailResponse::AuthorIntroduction},
                      Field{"audio", &ExhibitDetailResponse::Audio},
                      Field{"introduction", &ExhibitDetailResponse::Introduction},
                      Field{"details", &ExhibitDetailResponse::Details},
                      Field{"likes", &ExhibitDetailResponse::Likes},
                      Field{"flowers", &ExhibitDetailResponse::Flowers},
                      Field{"applauses", &ExhibitDetailResponse::Applauses},
                      Field{"room_index", &ExhibitDetailResponse::RoomIndex}};
  }
};

// One reaction to an exhibit: the counter is raised on the exhibit and on its exhibition,
// together or not at all, and the exhibit's new value is answered.
BASE_COROUTINE_FRAMES_BEGIN
boost::asio::awaitable<http::Answer> exhibitReaction(const IdRequest& req, int64_t models::Exhibit::*exhibitCounter,
                                                     int64_t models::Exhibition::*exhibitionCounter,
                                                     std::string_view failure) {
  // Unlike GetExhibitDetail, this read names no pool.
  auto exhibit = co_await models::GetExhibitAsync(static_cast<uint64_t>(req.ID));
  if (!exhibit) {
    LOG_ERRORF("数据库获取展品失败: %v\n", exhibit.error());
    co_return http::Answer::Error(400, failure);
  }
  // The lambda captures the exhibit and both member pointers by reference. That holds only because
  // React is awaited below, inside this same coroutine frame.
  RaiseCounters raise = [&](const models::Exhibition& exhibition) {
    return models::IncrementExhibitAndExhibitionAsync(exhibit->ID, exhibitCounter, exhibition.ID, exhibitionCounter);
  };
  // React receives the exhibit's own exhibition id, not a client-supplied one. It calls raise with
  // that exhibition and uses the format and failure texts for its log line and error answer.
  co_return co_await React(static_cast<int64_t>(exhibit->ExhibitionId), raise, "数据库更新展品计数失败: %v\n", failure);
}
BASE_COROUTINE_FRAMES_END

}  // namespace

boost::asio::awaitable<http::Answer> GetExhibitDetail(const http::Request& request, const IdRequest& req) {
  auto exhibit = co_await models::GetExhibitAsync(static_cast<uint64_t>(req.ID), database::PublicReads());
  if (!exhibit) {
    LOG_ERRORF("数据库获取展品失败: %v\n", exhibit.error());
    co_return http::Answer::Error(400, "获取展品失败!");
  }
  const models::Exhibit& e = *exhibit;
  ExhibitDetailResponse answer{static_cast<int64_t>(e.ID),
                               e.Title,
                               e.AuthorIntroduction,
                               e.Audio,
                               e.Introduction,
                               std::nullopt,
                               e.Likes,
                               e.Flowers,
                               e.Applauses,
                               e.RoomIndex};
  // An empty stored text is not parsed, so "details" stays empty. A non-empty text that fails to
  // parse fails the whole request with 400.
  if (!e.Details.empty()) {
    if (auto parsed = http::JsonParse(e.Details, answer.Details); !parsed) {
      LOG_ERROR("解析models.Exhibit.Details数据失败: ", parsed.error());
      co_return http::Answer::Error(400, "获取展品失败!");
    }
  }
  co_return Shared(request, http::Answer::Of(answer));
}

// Each reaction route picks the same-named counter on both rows: Likes with Likes, Flowers with
// Flowers, Applauses with Applauses.
boost::asio::awaitable<http::Answer> ExhibitLike(const IdRequest& req) {
  return exhibitReaction(req, &models::Exhibit::Likes, &models::Exhibition::Likes, "点赞失败!");
}

boost::asio::awaitable<http::Answer> ExhibitSendFlower(const IdRequest& req) {
  return exhibitReaction(req, &models::Exhibit::Flowers, &models::Exhibition::Flowers, "送花失败!");
}

boost::asio::awaitable<http::Answer> ExhibitGiveApplause(const IdRequest& req) {
  return exhibitReaction(req, &models::Exhibit::Applauses, &models::Exhibition::Applauses, "鼓掌失败!");
}

boost::asio::awaitable<http::Answer> ExhibitOffer(const ExhibitOfferRequest& req) {
  // A bid is a price: not negative, and at most kMaxBid (ten trillion), far above any
  // real offer and far below the column's limit.
  if (req.Bid < 0 || req.Bid > kMaxBid) {
    LOG_ERRORF("出价超出范围: %v\n", req.Bid);
    co_return http::Answer::Error(400, "出价失败!");
  }
  // Refused here rather than by the database, which would log every such attempt as a failure.
  if (characters(req.UserName) > kOfferFieldChars || characters(req.Phone) > kOfferFieldChars) {
    LOG_ERROR("出价信息过长");
    co_return http::Answer::Error(400, "出价失败!");
  }
  // The exhibit must exist, so the order's exhibition id comes from the stored exhibit rather than
  // from the request.
  auto exhibit = co_await models::GetExhibitAsync(static_cast<uint64_t>(req.ID));
  if (!exhibit) {
    LOG_ERRORF("数据库获取展品失败: %v\n", exhibit.error());
    co_return http::Answer::Error(400, "出价失败!");
  }
  models::Order order;
  order.UserName = req.UserName;
  order.Phone = req.Phone;
  order.Price = req.Bid;
  order.ExhibitId = exhibit->ID;
  order.ExhibitionId = exhibit->ExhibitionId;
  if (auto created = co_await models::CreateOrderAsync(order); !created) {
    LOG_ERRORF("数据库创建展品订单失败: %v\n", created.error());
    co_return http::Answer::Error(400, "出价失败!");
  }
  // Success carries only an empty JSON object; the order's id is not returned.
  co_return http::Answer::Json(200, "{}");
}

}  // namespace controllers
