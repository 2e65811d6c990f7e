#include "controllers/settings.h"

#include "controllers/common.h"
#include "logging/log.h"
#include "models/user.h"

namespace controllers {

// GCC 12 takes a coroutine frame's release for a mismatch (see controllers/exhibition.cpp).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
boost::asio::awaitable<http::Answer> UpdateUser(const auth::JWTCustomClaims& claims, const SettingsInfo& req) {
  auto user = co_await models::GetUserAsync(claims.Email);
  if (!user) {
    LOG_ERRORF("Settings页用户(%s), err: %v", claims.Email, user.error());
    co_return http::Answer::Error(404, logging::Sprintf("该用户(%s)不存在!", claims.Email));
  }
  user->DisplayName = req.DisplayName;
  if (!co_await models::UpdateUserAsync(*user)) co_return http::Answer::Error(403, "更新用户信息失败!");
  co_return http::Answer::Json(200, "{}");
}

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic pop
#endif

}  // namespace controllers
