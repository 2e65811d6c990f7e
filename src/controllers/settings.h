#pragma once
// Every signed-in user may change his own display name.
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "auth/verification.h"
#include "base/fields.h"
#include "http/answer.h"

namespace controllers {

struct SettingsInfo {
  std::string DisplayName;
  static constexpr auto Fields() { return std::tuple{base::Field{"display_name", &SettingsInfo::DisplayName}}; }
};

boost::asio::awaitable<http::Answer> UpdateUser(const auth::JWTCustomClaims& claims, const SettingsInfo& req);

}  // namespace controllers
