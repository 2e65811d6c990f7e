#include "controllers/settings.h"

#include "auth/access.h"
#include "controllers/common.h"
#include "http/json_body.h"
#include "logging/log.h"
#include "models/user.h"

namespace controllers {
namespace {

struct SettingsInfo {
  std::string DisplayName;
  static constexpr auto Fields() { return std::tuple{base::Field{"display_name", &SettingsInfo::DisplayName}}; }
};

}  // namespace

http::Result UpdateUser(http::Context& r) {
  auto claims = auth::Authenticate(r);
  if (!claims) {
    LOG_ERROR("更新用户信息鉴权失败");
    return Answered();
  }
  auto user = models::GetUser(claims->Email);
  if (!user) {
    LOG_ERRORF("Settings页用户(%s), err: %v", claims->Email, user.error());
    return Fail(404, logging::Sprintf("该用户(%s)不存在!", claims->Email));
  }
  SettingsInfo req;
  if (auto parsed = http::JsonParse(r.Data, req); !parsed) {
    LOG_ERRORF("解析设置用户信息失败: %s\n", parsed.error());
    return Fail(403, "更新用户信息失败!");
  }
  user->DisplayName = req.DisplayName;
  if (!models::UpdateUser(*user)) return Fail(403, "更新用户信息失败!");
  return OkEmpty();
}

}  // namespace controllers
