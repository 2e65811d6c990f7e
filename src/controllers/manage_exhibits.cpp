/*
 * Handles the venue editor's exhibit writes. SaneExhibit checks a request's addresses, numbers and
 * details text. UpdateExhibit looks for an exhibit at the request's exhibition, room and number:
 * it overwrites one it finds, or creates one there. DeleteExhibit removes a row and then its
 * media. Requests are copied into records by fill, and media cleanup happens only after a
 * successful write, with the exhibition owner's ID as the owner of the files.
 */
#include "controllers/manage_exhibits.h"

#include <string>

#include "base/coroutine_frames.h"
#include "controllers/common.h"
#include "http/json_body.h"
#include "logging/log.h"
#include "media/cleanup.h"
#include "models/exhibit.h"
#include "models/exhibition.h"

namespace controllers {
namespace {

using base::Field;

// The fourteen fields a request sets; counters are never set from a request.
void fill(models::Exhibit& e, const UpdateExhibitRequest& req) {
  // fill never touches the record's own ID, so a replaced exhibit keeps its row.
  e.ExhibitionId = static_cast<uint64_t>(req.ExhibitionId);
  e.RoomIndex = req.RoomIndex;
  e.Number = req.Number;
  e.Url = req.Url;
  e.Width = req.Width;
  e.Height = req.Height;
  e.OffsetX = req.OffsetX;
  e.OffsetY = req.OffsetY;
  e.StayTime = req.StayTime;
  e.Title = req.Title;
  e.Audio = req.Audio;
  e.Introduction = req.Introduction;
  e.Details = req.Details;
  e.AuthorIntroduction = req.AuthorIntroduction;
}

}  // namespace

bool SaneExhibit(const UpdateExhibitRequest& req) {
  // The checks run in order: addresses first, then the non-negative numbers, then the details
  // text. For example, a RoomIndex of -1 is refused even when both addresses are valid.
  if (!WebUrlOrEmpty(req.Url) || !WebUrlOrEmpty(req.Audio)) return false;
  if (req.RoomIndex < 0 || req.Number < 0 || req.StayTime < 0) return false;
  // Read as /exhibit/detail reads it: a text that reader refuses would make the exhibit
  // unreadable to every visitor, so it is never stored.
  std::optional<std::vector<models::ExhibitDetail>> details;
  // An empty details text is accepted without parsing.
  if (req.Details.empty()) return true;
  if (!http::JsonParse(req.Details, details)) return false;
  // A text that parses but yields no list passes; a list passes only when each Media is empty or a
  // web address.
  if (details) {
    for (const auto& d : *details)
      if (!WebUrlOrEmpty(d.Media)) return false;
  }
  return true;
}

BASE_COROUTINE_FRAMES_BEGIN
boost::asio::awaitable<http::Answer> EditExhibit(const IdRequest& req) {
  auto exhibit = co_await models::GetExhibitAsync(static_cast<uint64_t>(req.ID));
  // Any failed lookup answers 403 with the editor's message.
  if (!exhibit) {
    LOG_ERROR("数据库获取展位失败: ", exhibit.error());
    co_return http::Answer::Error(403, "编辑展位失败!");
  }
  co_return http::Answer::Of(*exhibit);
}
BASE_COROUTINE_FRAMES_END

BASE_COROUTINE_FRAMES_BEGIN
boost::asio::awaitable<http::Answer> UpdateExhibit(const UpdateExhibitRequest& req,
                                                   const models::Exhibition& exhibition) {
  // Media belong to the exhibition's owner, not to the caller who edits.
  uint64_t owner = exhibition.UserId;
  // A failed lookup of any kind counts as an empty position.
  if (auto occupant = co_await models::GetExhibitByNumberAsync(req.ExhibitionId, req.RoomIndex, req.Number)) {
    // The found record is overwritten in place, so it keeps its ID and its counters.
    models::Exhibit& e = *occupant;
    // The old addresses are kept before fill overwrites them, so the cleanup below can compare old
    // and new.
    std::string oldUrl = e.Url, oldAudio = e.Audio, oldDetails = e.Details;
    fill(e, req);
    using X = models::Exhibit;
    if (auto written = co_await models::UpdateExhibitAsync(
            e, &X::ExhibitionId, &X::RoomIndex, &X::Number, &X::Url, &X::Width, &X::Height, &X::OffsetX, &X::OffsetY,
            &X::StayTime, &X::Title, &X::Audio, &X::Introduction, &X::Details, &X::AuthorIntroduction);
        !written) {
      LOG_ERROR("数据库更新展品展位失败: ", written.error());
      co_return http::Answer::Error(403, "更新展位失败!");
    }
    // Media are deleted only once the record no longer names them.
    co_await media::DeleteReplacedAsync(std::move(oldUrl), e.Url, owner);
    co_await media::DeleteReplacedAsync(std::move(oldAudio), e.Audio, owner);
    co_await media::DeleteDroppedDetailMediaAsync(std::move(oldDetails), e.Details, owner);
    co_return http::Answer::Json(200, "{}");
  }
  // A new exhibit gets only the request's fields; everything else keeps the model's defaults.
  models::Exhibit e;
  fill(e, req);
  if (auto created = co_await models::CreateExhibitAsync(e); !created) {
    LOG_ERROR("数据库创建展品展位失败: ", created.error());
    co_return http::Answer::Error(403, "更新展位失败!");
  }
  co_return http::Answer::Json(200, "{}");
}

boost::asio::awaitable<http::Answer> DeleteExhibit(const IdRequest&, const models::Exhibit& exhibit,
                                                   const models::Exhibition& exhibition) {
  // The row goes first; its media are deleted only after that succeeds.
  if (auto deleted = co_await models::DeleteExhibitAsync(exhibit.ID); !deleted) {
    LOG_ERROR("数据库删除展品失败: ", deleted.error());
    co_return http::Answer::Error(400, "删除展品失败!");
  }
  uint64_t owner = exhibition.UserId;
  co_await media::DeleteExhibitMediaAsync(exhibit.Url, exhibit.Audio, exhibit.Details, owner);
  co_return http::Answer::Json(200, "{}");
}
BASE_COROUTINE_FRAMES_END

}  // namespace controllers
