#pragma once
// Small pieces every route handler uses.
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

#include "base/base.h"
#include "models/exhibition.h"
#include "utils/fields.h"
#include "utils/verification.h"
#include "utils/net.h"
#include "utils/tools.h"

namespace controllers {

// An error answer: the status and {"error": message} ({} for an empty message).
inline base::Result Fail(int status, std::string_view message) {
  return {status, utils::SerializeErrorData(message)};
}

// A 200 answer with the JSON document of `answer`; no body when it cannot be encoded.
template <class T>
base::Result Ok(const T& answer) {
  return {200, utils::Serialize(answer)};
}

inline base::Result OkEmpty() { return {200, std::string("{}")}; }

// The handler has written its answer itself (a page or a redirect).
inline base::Result Answered() { return {200, std::nullopt}; }

// A request that names one record by "id".
struct IdRequest {
  int64_t ID = 0;
  static constexpr auto Fields() { return std::tuple{utils::Field{"id", &IdRequest::ID}}; }
};

// An operation on an existing exhibition is allowed to its owner and to administrators.
inline bool OwnerOrAdministrator(const utils::JWTCustomClaims& claims, const models::Exhibition& e) {
  return claims.UserId == e.UserId || claims.Role == 2;
}

// The answer of every reaction: the counter's value after the increment.
struct CountResponse {
  int64_t Count = 0;
  static constexpr auto Fields() { return std::tuple{utils::Field{"count", &CountResponse::Count}}; }
};

}  // namespace controllers
