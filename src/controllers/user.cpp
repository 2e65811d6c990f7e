#include "controllers/user.h"

#include "auth/access.h"
#include "auth/verification.h"
#include "base/template.h"
#include "cache/redis.h"
#include "controllers/common.h"
#include "controllers/setup.h"
#include "http/json_body.h"
#include "http/page.h"
#include "logging/log.h"
#include "mail/sender.h"
#include "models/user.h"

namespace controllers {
namespace {

using base::Field;

struct EmailInfo {
  std::string Email;
  static constexpr auto Fields() { return std::tuple{Field{"email", &EmailInfo::Email}}; }
};

struct LoginRequest {
  std::string Email, Code;
  static constexpr auto Fields() {
    return std::tuple{Field{"email", &LoginRequest::Email}, Field{"code", &LoginRequest::Code}};
  }
};

std::string unknownUser(std::string_view email) { return logging::Sprintf("该用户(%s)不存在!", email); }

http::Result loginInternal(http::Context& r) {
  LoginRequest req;
  if (auto parsed = http::JsonParse(r.Data, req); !parsed) {
    LOG_ERRORF("解析登陆数据失败: %s\n", parsed.error());
    return Fail(403, "登陆失败!");
  }
  auto user = models::GetUser(req.Email);
  if (!user) {
    LOG_ERRORF("登陆时未找到用户(%s), err: %v", req.Email, user.error());
    return Fail(404, unknownUser(req.Email));
  }
  std::string stored = cache::GetVerificationCode(req.Email);
  if (stored.empty() || stored != req.Code) {
    if (stored.empty()) {
      LOG_WARNINGF("未找到缓存验证码或验证码过期，用户(%s)", req.Email);
    } else {
      LOG_WARNINGF("验证码与缓存验证码不一致，用户(%s)", req.Email);
      // A code may only be guessed a few times before it is gone.
      cache::RecordFailedVerification(req.Email);
    }
    return Fail(403, "验证码错误!");
  }
  cache::DeleteVerificationCode(req.Email);
  auto token = auth::GenerateJWT(user->ID, req.Email, user->Role);
  if (!token) {
    LOG_ERRORF("登陆时生成令牌失败，用户(%s)", req.Email);
    return Fail(401, "登陆失败!");
  }
  auth::SaveToken(*token, r);
  return OkEmpty();
}

}  // namespace

http::Result Login(http::Context& r) {
  if (auth::LoginAuthenticate(r)) {
    auth::Redirect(r, "/manage/dashboard");
    return Answered();
  }
  if (!r.Data.empty()) return loginInternal(r);
  if (auto page = http::RenderPage(r.Writer, "./view/html/login.html"); !page) {
    LOG_ERROR("加载登陆页面失败: ", page.error());
    return Fail(404, "");
  }
  LOG_INFOF("打开登陆界面，客户端ip(%s)\n", http::RemoteIp(*r.Req));
  return Answered();
}

http::Result Logout(http::Context& r) {
  auth::DeleteToken(r);
  return OkEmpty();
}

http::Result GetVerificationCode(http::Context& r) {
  EmailInfo req;
  if (auto parsed = http::JsonParse(r.Data, req); !parsed) {
    LOG_ERROR("解析数据失败: ", parsed.error());
    return Fail(403, "获取验证码失败!");
  }
  std::optional<models::User> user;
  if (auto found = models::GetUser(req.Email)) user = std::move(*found);
  if (!user && base::StringArrayContains(Configured().administrators, req.Email)) {
    LOG_INFOF("创建管理员(%s)\n", req.Email);
    user = models::AddAdministrator(req.Email, "");
  }
  if (!user) {
    LOG_ERRORF("获取验证码时未找到用户(%s)", req.Email);
    return Fail(404, unknownUser(req.Email));
  }
  auto code = auth::GenerateVerificationCode(6);
  if (!code) {
    LOG_ERRORF("生成验证码失败，用户(%s)", req.Email);
    return Fail(500, "获取验证码失败!");
  }
  LOG_INFOF("为用户(%s)生成验证码", user->Email);
  if (!cache::CreateVerificationCode(user->Email, *code)) {
    LOG_ERRORF("缓存验证码失败，用户(%s)", req.Email);
    return Fail(403, "获取验证码失败!");
  }
  if (!mail::SendVerificationCode(req.Email, *code)) {
    LOG_ERRORF("验证码邮件发送失败，用户(%s)", req.Email);
    return Fail(403, "获取验证码失败!");
  }
  LOG_INFOF("验证码邮件已发送，用户(%s)", req.Email);
  return OkEmpty();
}

}  // namespace controllers
