#pragma once
// Publishers' and administrators' operations on exhibitions: creation, editing, deletion,
// publication and venue switches, the venue editor's rooms, visits and offers.
#include <cstdint>
#include <optional>
#include <span>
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
};  // A cover is nothing or a web address.
bool SaneCover(const CreateExhibitionRequest& req);

// Without a body: the creation page. With one: a new exhibition of the caller.
boost::asio::awaitable<http::Answer> CreateExhibition(const auth::JWTCustomClaims& claims,
                                                      const std::optional<CreateExhibitionRequest>& req);
boost::asio::awaitable<http::Answer> EditExhibition(const IdRequest& req, const models::Exhibition& exhibition);
boost::asio::awaitable<http::Answer> UpdateExhibition(const UpdateExhibitionRequest& req,
                                                      models::Exhibition& exhibition);
// The exhibition, then its exhibits, their media and its visits.
boost::asio::awaitable<http::Answer> DeleteExhibition(const IdRequest& req, const models::Exhibition& exhibition);

// One publication or venue switch: its path and texts, and the flag it writes. Switching the
// hall or the studio on also switches the other off and sets the style.
struct Switch {
  const char* path;
  const char* accessLog;   // the access check failed
  const char* refusalLog;  // the owner rule refused; %v is the caller's address
  const char* message;     // every failure's answer
  const char* writeLog;    // the write failed
  bool models::Exhibition::*flag;
  bool on;
  bool models::Exhibition::*excluded = nullptr;
};
// The eight switches.
std::span<const Switch> Switches();
boost::asio::awaitable<http::Answer> RunSwitch(const Switch& s, const VenueUseRequest& req,
                                               models::Exhibition& exhibition);

boost::asio::awaitable<http::Answer> EditVenue(const EditVenueRequest& req, const models::Exhibition& exhibition);
// Visits and offers of an exhibition are its owner's and the administrators' to read.
boost::asio::awaitable<http::Answer> GetVisitStatistics(const IdRequest& req);
boost::asio::awaitable<http::Answer> GetExhibitsWithOrders(const IdRequest& req);
boost::asio::awaitable<http::Answer> GetOrders(const IdRequest& req, const models::Exhibit& exhibit,
                                               const models::Exhibition& exhibition);

}  // namespace controllers
