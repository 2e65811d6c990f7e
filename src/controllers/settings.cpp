#include "controllers/settings.h"

#include "controllers/common.h"
#include "logging/log.h"
#include "models/user.h"

namespace controllers {

http::Answer UpdateUser(const auth::JWTCustomClaims& claims, const SettingsInfo& req) {
  auto user = models::GetUser(claims.Email);
  if (!user) {
    LOG_ERRORF("Settings页用户(%s), err: %v", claims.Email, user.error());
    return http::Answer::Error(404, logging::Sprintf("该用户(%s)不存在!", claims.Email));
  }
  user->DisplayName = req.DisplayName;
  if (!models::UpdateUser(*user)) return http::Answer::Error(403, "更新用户信息失败!");
  return http::Answer::Json(200, "{}");
}

}  // namespace controllers
