#include "controllers/user.h"

#include "cache/redis.h"
#include "config/config.h"
#include "controllers/auth.h"
#include "controllers/common.h"
#include "logging/log.h"
#include "models/user.h"
#include "utils/email_sender.h"
#include "utils/json_parser.h"
#include "utils/page.h"
#include "utils/verification.h"

namespace controllers {
namespace {

using utils::Field;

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

base::Result loginInternal(base::Router& r) {
  LoginRequest req;
  if (auto parsed = utils::JsonParse(r.Data, req); !parsed) {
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
  auto token = utils::GenerateJWT(user->ID, req.Email, user->Role);
  if (!token) {
    LOG_ERRORF("登陆时生成令牌失败，用户(%s)", req.Email);
    return Fail(401, "登陆失败!");
  }
  SaveToken(*token, r);
  return OkEmpty();
}

}  // namespace

base::Result Login(base::Router& r) {
  if (LoginAuthenticate(r)) {
    Redirect(r, "/manage/dashboard");
    return Answered();
  }
  if (!r.Data.empty()) return loginInternal(r);
  if (auto page = utils::RenderPage(r.Writer, "./view/html/login.html"); !page) {
    LOG_ERROR("加载登陆页面失败: ", page.error());
    return Fail(404, "");
  }
  LOG_INFOF("打开登陆界面，客户端ip(%s)\n", utils::RemoteIp(*r.Req));
  return Answered();
}

base::Result Logout(base::Router& r) {
  DeleteToken(r);
  return OkEmpty();
}

base::Result GetVerificationCode(base::Router& r) {
  EmailInfo req;
  if (auto parsed = utils::JsonParse(r.Data, req); !parsed) {
    LOG_ERROR("解析数据失败: ", parsed.error());
    return Fail(403, "获取验证码失败!");
  }
  std::optional<models::User> user;
  if (auto found = models::GetUser(req.Email)) user = std::move(*found);
  if (!user && utils::StringArrayContains(config::Conf().Role.Administrators, req.Email)) {
    LOG_INFOF("创建管理员(%s)\n", req.Email);
    user = models::AddAdministrator(req.Email, "");
  }
  if (!user) {
    LOG_ERRORF("获取验证码时未找到用户(%s)", req.Email);
    return Fail(404, unknownUser(req.Email));
  }
  auto code = utils::GenerateVerificationCode(6);
  if (!code) {
    LOG_ERRORF("生成验证码失败，用户(%s)", req.Email);
    return Fail(500, "获取验证码失败!");
  }
  LOG_INFOF("为用户(%s)生成验证码", user->Email);
  if (!cache::CreateVerificationCode(user->Email, *code)) {
    LOG_ERRORF("缓存验证码失败，用户(%s)", req.Email);
    return Fail(403, "获取验证码失败!");
  }
  if (!utils::SendVerificationCode(req.Email, *code)) {
    LOG_ERRORF("验证码邮件发送失败，用户(%s)", req.Email);
    return Fail(403, "获取验证码失败!");
  }
  LOG_INFOF("验证码邮件已发送，用户(%s)", req.Email);
  return OkEmpty();
}

}  // namespace controllers
