#include "controllers/manage_exhibits.h"

#include <string>

#include "auth/access.h"
#include "controllers/common.h"
#include "http/json_body.h"
#include "logging/log.h"
#include "media/cleanup.h"
#include "models/exhibit.h"
#include "models/exhibition.h"

namespace controllers {
namespace {

using base::Field;

struct UpdateExhibitRequest {
  int64_t ExhibitionId = 0, RoomIndex = 0, Number = 0;
  std::string Url;
  float Width = 0, Height = 0, OffsetX = 0, OffsetY = 0;
  int64_t StayTime = 0;
  std::string Title, Audio, Introduction, Details, AuthorIntroduction;
  static constexpr auto Fields() {
    return std::tuple{Field{"exhibition_id", &UpdateExhibitRequest::ExhibitionId},
                      Field{"room_index", &UpdateExhibitRequest::RoomIndex},
                      Field{"number", &UpdateExhibitRequest::Number},
                      Field{"url", &UpdateExhibitRequest::Url},
                      Field{"width", &UpdateExhibitRequest::Width},
                      Field{"height", &UpdateExhibitRequest::Height},
                      Field{"offset_x", &UpdateExhibitRequest::OffsetX},
                      Field{"offset_y", &UpdateExhibitRequest::OffsetY},
                      Field{"stay_time", &UpdateExhibitRequest::StayTime},
                      Field{"title", &UpdateExhibitRequest::Title},
                      Field{"audio", &UpdateExhibitRequest::Audio},
                      Field{"introduction", &UpdateExhibitRequest::Introduction},
                      Field{"details", &UpdateExhibitRequest::Details},
                      Field{"author_introduction", &UpdateExhibitRequest::AuthorIntroduction}};
  }
};

// The fourteen fields a request sets; counters are never set from a request.
void fill(models::Exhibit& e, const UpdateExhibitRequest& req) {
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

// Media are web addresses (also every "media" of the details list, when it is one);
// positions and stay times are not negative.
bool saneExhibit(const UpdateExhibitRequest& req) {
  if (!WebUrlOrEmpty(req.Url) || !WebUrlOrEmpty(req.Audio)) return false;
  if (req.RoomIndex < 0 || req.Number < 0 || req.StayTime < 0) return false;
  std::optional<std::vector<models::ExhibitDetail>> details;
  if (!req.Details.empty() && http::JsonParse(req.Details, details) && details) {
    for (const auto& d : *details)
      if (!WebUrlOrEmpty(d.Media)) return false;
  }
  return true;
}

}  // namespace

http::Result EditExhibit(http::Context& r) {
  if (!auth::Authenticate(r)) {
    LOG_ERROR("编辑展位鉴权失败");
    return Answered();
  }
  IdRequest req;
  if (auto parsed = http::JsonParse(r.Data, req); !parsed) {
    LOG_ERROR("解析数据失败: ", parsed.error());
    return Fail(403, "编辑展位失败!");
  }
  auto exhibit = models::GetExhibit(static_cast<uint64_t>(req.ID));
  if (!exhibit) {
    LOG_ERROR("数据库获取展位失败: ", exhibit.error());
    return Fail(403, "编辑展位失败!");
  }
  return Ok(*exhibit);
}

http::Result UpdateExhibit(http::Context& r) {
  auto claims = auth::Authenticate(r);
  if (!claims) {
    LOG_ERROR("编辑展位鉴权失败");
    return Answered();
  }
  UpdateExhibitRequest req;
  if (auto parsed = http::JsonParse(r.Data, req); !parsed) {
    LOG_ERROR("解析数据失败: ", parsed.error());
    return Fail(403, "编辑展位失败!");
  }
  if (!saneExhibit(req)) {
    LOG_ERROR("展位数据不合法");
    return Fail(403, "编辑展位失败!");
  }
  auto exhibition = models::GetExhibition(req.ExhibitionId);
  if (!exhibition) {
    LOG_ERROR("数据库获取展览失败: ", exhibition.error());
    return Fail(403, "更新展位失败!");
  }
  if (!OwnerOrAdministrator(*claims, *exhibition)) {
    LOG_ERRORF("此用户(%v)无权限更新展位\n", claims->Email);
    return Fail(400, "更新展位失败!");
  }
  uint64_t owner = exhibition->UserId;
  // A failed lookup of any kind counts as an empty position.
  if (auto occupant = models::GetExhibitByNumber(req.ExhibitionId, req.RoomIndex, req.Number)) {
    models::Exhibit& e = *occupant;
    std::string oldUrl = e.Url, oldAudio = e.Audio, oldDetails = e.Details;
    fill(e, req);
    using X = models::Exhibit;
    if (auto written = models::UpdateExhibit(e, &X::ExhibitionId, &X::RoomIndex, &X::Number, &X::Url, &X::Width,
                                             &X::Height, &X::OffsetX, &X::OffsetY, &X::StayTime, &X::Title,
                                             &X::Audio, &X::Introduction, &X::Details, &X::AuthorIntroduction);
        !written) {
      LOG_ERROR("数据库更新展品展位失败: ", written.error());
      return Fail(403, "更新展位失败!");
    }
    // Media are deleted only once the record no longer names them.
    media::DeleteReplaced(oldUrl, e.Url, owner);
    media::DeleteReplaced(oldAudio, e.Audio, owner);
    media::DeleteDroppedDetailMedia(oldDetails, e.Details, owner);
    return OkEmpty();
  }
  models::Exhibit e;
  fill(e, req);
  if (auto created = models::CreateExhibit(e); !created) {
    LOG_ERROR("数据库创建展品展位失败: ", created.error());
    return Fail(403, "更新展位失败!");
  }
  return OkEmpty();
}

http::Result DeleteExhibit(http::Context& r) {
  auto claims = auth::Authenticate(r);
  if (!claims) {
    LOG_ERROR("删除展品鉴权失败");
    return Answered();
  }
  IdRequest req;
  if (auto parsed = http::JsonParse(r.Data, req); !parsed) {
    LOG_ERROR("解析数据失败: ", parsed.error());
    return Fail(403, "删除展品失败!");
  }
  auto exhibit = models::GetExhibit(static_cast<uint64_t>(req.ID));
  if (!exhibit) {
    LOG_ERROR("数据库未查找到要删除展品失败: ", exhibit.error());
    return Fail(400, "删除展品失败!");
  }
  auto exhibition = models::GetExhibition(static_cast<int64_t>(exhibit->ExhibitionId));
  if (!exhibition || !OwnerOrAdministrator(*claims, *exhibition)) {
    LOG_ERRORF("此用户(%v)无权限删除展品\n", claims->Email);
    return Fail(400, "删除展品失败!");
  }
  if (auto deleted = models::DeleteExhibit(exhibit->ID); !deleted) {
    LOG_ERROR("数据库删除展品失败: ", deleted.error());
    return Fail(400, "删除展品失败!");
  }
  uint64_t owner = exhibition->UserId;
  media::DeleteExhibitMedia(exhibit->Url, exhibit->Audio, exhibit->Details, owner);
  return OkEmpty();
}

}  // namespace controllers
