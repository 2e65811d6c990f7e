#pragma once
// Small pieces every route handler uses.
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

#include "auth/verification.h"
#include "base/fields.h"
#include "base/strings.h"
#include "http/answer.h"
#include "models/exhibition.h"
#include "models/user.h"

namespace controllers {

// An answer that every visitor sees alike (it depends on no cookie and counts nothing), as
// one that browsers and the edge may keep for the configured seconds.
http::Answer Shared(const http::Request& request, http::Answer answer);

// A request that names one record by "id".
struct IdRequest {
  int64_t ID = 0;
  static constexpr auto Fields() { return std::tuple{base::Field{"id", &IdRequest::ID}}; }
};

// A media field holds nothing or a web address (http:// or https://, no blanks or control
// characters): anything else (javascript:, data:, relative paths) would be loaded or
// followed by the pages as it is.
inline bool WebUrlOrEmpty(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return false;
  auto starts = [&](std::string_view scheme) {
    return s.size() > scheme.size() && base::EqualFold(s.substr(0, scheme.size()), scheme);
  };
  return starts("http://") || starts("https://");
}

// An operation on an existing exhibition is allowed to its owner and to administrators.
inline bool OwnerOrAdministrator(const auth::JWTCustomClaims& claims, const models::Exhibition& e) {
  return claims.UserId == e.UserId || claims.Role == models::kAdministrator;
}

// The answer of every reaction: the counter's value after the increment.
struct CountResponse {
  int64_t Count = 0;
  static constexpr auto Fields() { return std::tuple{base::Field{"count", &CountResponse::Count}}; }
};

}  // namespace controllers
