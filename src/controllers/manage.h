#pragma once
// The console: its pages, and the lists of exhibitions and users they show.
#include <cstdint>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "auth/verification.h"
#include "base/fields.h"
#include "http/answer.h"
#include "http/http.h"

namespace controllers {

struct GetPublisherExhibitionsRequest {
  uint64_t UserId = 0;
  static constexpr auto Fields() { return std::tuple{base::Field{"user_id", &GetPublisherExhibitionsRequest::UserId}}; }
};

boost::asio::awaitable<http::Answer> Dashboard(const auth::JWTCustomClaims& claims);
boost::asio::awaitable<http::Answer> DashboardExhibitions(const auth::JWTCustomClaims& claims);
boost::asio::awaitable<http::Answer> DashboardUsers(const auth::JWTCustomClaims& claims);
boost::asio::awaitable<http::Answer> DashboardSettings(const auth::JWTCustomClaims& claims);
// The management pages are served inside the dashboard frame only; elsewhere they redirect to it.
boost::asio::awaitable<http::Answer> ManageExhibitions(const http::Request& request);
boost::asio::awaitable<http::Answer> ManageUsers(const http::Request& request);
boost::asio::awaitable<http::Answer> Settings(const http::Request& request, const auth::JWTCustomClaims& claims);
boost::asio::awaitable<http::Answer> GetExhibitions(const auth::JWTCustomClaims& claims);
boost::asio::awaitable<http::Answer> GetPublisherExhibitions(const auth::JWTCustomClaims& claims,
                                                             const GetPublisherExhibitionsRequest& req);
boost::asio::awaitable<http::Answer> GetUsers();
// The caller's own record (ID, Email, Role, DisplayName), so the console never needs the
// list of every user to know who it is.
boost::asio::awaitable<http::Answer> GetMe(const auth::JWTCustomClaims& claims);

}  // namespace controllers
