#pragma once
// The venue editor's operations on exhibits: load one, place or replace one at a
// position, remove one.
#include <cstdint>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "auth/verification.h"
#include "base/fields.h"
#include "controllers/common.h"
#include "http/answer.h"
#include "models/exhibit.h"
#include "models/exhibition.h"

namespace controllers {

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
// Media are web addresses (also every "media" of the details list, when it is one);
// positions and stay times are not negative.
bool SaneExhibit(const UpdateExhibitRequest& req);

boost::asio::awaitable<http::Answer> EditExhibit(const IdRequest& req);
// Places the exhibit at its position of the exhibition, or replaces the one there.
boost::asio::awaitable<http::Answer> UpdateExhibit(const UpdateExhibitRequest& req,
                                                   const models::Exhibition& exhibition);
boost::asio::awaitable<http::Answer> DeleteExhibit(const IdRequest& req, const models::Exhibit& exhibit,
                                                   const models::Exhibition& exhibition);

}  // namespace controllers
