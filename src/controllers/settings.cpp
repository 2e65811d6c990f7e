/*
 * Changes the signed-in user's display name. The user is found by the address in the session
 * claims, so a caller can only rename himself, and the whole record is written back.
 */
#include "controllers/settings.h"

#include "base/coroutine_frames.h"
#include "controllers/common.h"
#include "logging/log.h"
#include "models/user.h"

namespace controllers {

BASE_COROUTINE_FRAMES_BEGIN
boost::asio::awaitable<http::Answer> UpdateUser(const auth::JWTCustomClaims& claims, const SettingsInfo& req) {
  auto user = co_await models::GetUserAsync(claims.Email);
  if (!user) {
    LOG_ERRORF("Settings页用户(%s), err: %v", claims.Email, user.error());
    co_return http::Answer::Error(404, logging::Sprintf("该用户(%s)不存在!", claims.Email));
  }
  user->DisplayName = req.DisplayName;
  // A failed write answers 403, not 500.
  if (!co_await models::UpdateUserAsync(*user)) co_return http::Answer::Error(403, "更新用户信息失败!");
  co_return http::Answer::Json(200, "{}");
}

BASE_COROUTINE_FRAMES_END

}  // namespace controllers
