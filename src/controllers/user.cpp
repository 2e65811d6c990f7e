/*
 * Signs users in with a mailed code, and out again. GetVerificationCode counts the client's try,
 * finds the user (creating a configured administrator the first time), limits requests per
 * address, mails the code and only then stores its digest. Login with a body counts a try against
 * the same per-client limit, finds the user, checks the digest in one cache step and sets a
 * session cookie holding a JWT. Each path canonicalizes the address first, so lookups, digests and
 * mail agree on one spelling.
 */
#include "controllers/user.h"

#include "auth/access.h"
#include "auth/address.h"
#include "auth/client.h"
#include "auth/verification.h"
#include "base/coroutine_frames.h"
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

// The sign-in body; Code is only ever used digested together with the canonical address.
struct LoginRequest {
  std::string Email, Code;
  static constexpr auto Fields() {
    return std::tuple{Field{"email", &LoginRequest::Email}, Field{"code", &LoginRequest::Code}};
  }
};

std::string unknownUser(std::string_view email) { return logging::Sprintf("该用户(%s)不存在!", email); }

constexpr std::string_view kTooMany = "请求过于频繁，请稍后再试!";

// The client a limit counts against: the peer, or what a trusted front proxy reports.
std::string clientOf(const http::Request& request) { return auth::ClientAddress(request); }

// Each configured entry is canonicalized before comparing, since `email` already is; differently
// spelled entries still match.
bool configuredAdministrator(std::string_view email) {
  for (const std::string& a : Configured().administrators)
    if (auth::CanonicalAddress(a) == email) return true;
  return false;
}

BASE_COROUTINE_FRAMES_BEGIN
boost::asio::awaitable<http::Answer> loginInternal(const http::Request& request) {
  LoginRequest req;
  if (auto parsed = http::JsonParse(request.body, req); !parsed) {
    LOG_ERRORF("解析登陆数据失败: %s\n", parsed.error());
    co_return http::Answer::Error(403, "登陆失败!");
  }
  // Lookup and digest use the canonical address; logs and error texts keep the address as sent.
  const std::string email = auth::CanonicalAddress(req.Email);
  const std::string client = auth::ClientKey(clientOf(request));
  // The client's try is counted before any lookup, so probing unknown addresses also spends the
  // allowance.
  if (co_await cache::TakeClientTryAsync(client) == cache::Allowance::Limited) {
    LOG_WARNINGF("登陆尝试过于频繁，客户端ip(%s)", clientOf(request));
    co_return http::Answer::Error(429, kTooMany);
  }
  auto user = co_await models::GetUserAsync(email);
  if (!user) {
    LOG_ERRORF("登陆时未找到用户(%s), err: %v", req.Email, user.error());
    co_return http::Answer::Error(404, unknownUser(req.Email));
  }
  // The digest binds the code to the canonical address, as GetVerificationCode stored it, so a
  // code mailed to one address cannot sign in another.
  auto digest = auth::CodeDigest(email, req.Code);
  if (!digest) {
    LOG_ERRORF("登陆时生成令牌失败，用户(%s)", req.Email);
    co_return http::Answer::Error(401, "登陆失败!");
  }
  // Compare, count a wrong code and spend a right one in one Redis step, so concurrent
  // guesses can neither exceed the limit nor both use one code.
  switch (co_await cache::CheckVerificationCodeAsync(email, *digest)) {
    case cache::CodeCheck::Match: break;
    case cache::CodeCheck::Wrong:
      LOG_WARNINGF("验证码与缓存验证码不一致，用户(%s)", req.Email);
      co_return http::Answer::Error(403, "验证码错误!");
    case cache::CodeCheck::Capped:
      LOG_WARNINGF("登陆失败次数已达每日上限，用户(%s)", req.Email);
      co_return http::Answer::Error(429, kTooMany);
    // A missing or expired code and a cache failure answer like a wrong code, so the caller cannot
    // tell them apart.
    case cache::CodeCheck::Missing:
    case cache::CodeCheck::Failed:
      LOG_WARNINGF("未找到缓存验证码或验证码过期，用户(%s)", req.Email);
      co_return http::Answer::Error(403, "验证码错误!");
  }
  // The token carries the user's ID, canonical address and role.
  auto token = auth::GenerateJWT(user->ID, email, user->Role);
  if (!token) {
    LOG_ERRORF("登陆时生成令牌失败，用户(%s)", req.Email);
    co_return http::Answer::Error(401, "登陆失败!");
  }
  co_return http::Answer::Json(200, "{}").WithCookie(auth::SessionCookie(request, *token));
}

}  // namespace

boost::asio::awaitable<http::Answer> Login(const http::Request& request) {
  // A valid session redirects before the body is looked at.
  if (co_await auth::AuthenticateAsync(request)) co_return http::Answer::Redirect("/manage/dashboard");
  // Any non-empty body is a sign-in attempt; an empty one gets the page.
  if (!request.body.empty()) co_return co_await loginInternal(request);
  auto page = http::RenderPage("./view/html/login.html");
  if (!page) {
    LOG_ERROR("加载登陆页面失败: ", page.error());
    co_return http::Answer::Error(404, "");
  }
  LOG_INFOF("打开登陆界面，客户端ip(%s)\n", clientOf(request));
  co_return std::move(*page);
}

boost::asio::awaitable<http::Answer> Logout(const http::Request& request) {
  // The revocation's result is not checked: the cookie is cleared and 200 answered either way.
  co_await auth::RevokeTokenAsync(request);
  co_return http::Answer::Json(200, "{}").WithCookie(auth::ClearedSessionCookie(request));
}

boost::asio::awaitable<http::Answer> GetVerificationCode(const http::Request& request, const EmailInfo& req) {
  // One spelling for the user lookup, the code store and the mail.
  const std::string email = auth::CanonicalAddress(req.Email);
  // An implausible address answers the same 404 as an unknown user, before any limit is spent.
  if (!auth::PlausibleMailbox(email)) {
    LOG_ERRORF("获取验证码时未找到用户(%s)", req.Email);
    co_return http::Answer::Error(404, unknownUser(req.Email));
  }
  const std::string client = auth::ClientKey(clientOf(request));
  if (co_await cache::TakeClientTryAsync(client) == cache::Allowance::Limited) {
    LOG_WARNINGF("获取验证码过于频繁，客户端ip(%s)", clientOf(request));
    co_return http::Answer::Error(429, kTooMany);
  }
  std::optional<models::User> user;
  if (auto found = co_await models::GetUserAsync(email)) user = std::move(*found);
  // Only a configured address without a user row is created here; if creating fails, the 404 below
  // follows.
  if (!user && configuredAdministrator(email)) {
    LOG_INFOF("创建管理员(%s)\n", email);
    user = co_await models::AddAdministratorAsync(email, "");
  }
  if (!user) {
    LOG_ERRORF("获取验证码时未找到用户(%s)", req.Email);
    co_return http::Answer::Error(404, unknownUser(req.Email));
  }
  // The per-address limit comes after the per-client one; both must allow before a code is made.
  switch (co_await cache::TakeCodeRequestAsync(email)) {
    case cache::Allowance::Allowed: break;
    case cache::Allowance::Limited:
      LOG_WARNINGF("获取验证码过于频繁，用户(%s)", email);
      co_return http::Answer::Error(429, kTooMany);
    case cache::Allowance::Failed:
      LOG_ERRORF("缓存验证码失败，用户(%s)", req.Email);
      co_return http::Answer::Error(403, "获取验证码失败!");
  }
  auto code = auth::GenerateVerificationCode(6);
  if (!code) {
    LOG_ERRORF("生成验证码失败，用户(%s)", req.Email);
    co_return http::Answer::Error(500, "获取验证码失败!");
  }
  LOG_INFOF("为用户(%s)生成验证码", email);
  auto digest = auth::CodeDigest(email, *code);
  if (!digest) {
    LOG_ERRORF("缓存验证码失败，用户(%s)", req.Email);
    co_return http::Answer::Error(403, "获取验证码失败!");
  }
  // The code is stored only once its mail has left: a request that fails leaves the
  // earlier code and its wrong-try count as they were.
  if (!co_await mail::SendVerificationCodeAsync(email, *code)) {
    LOG_ERRORF("验证码邮件发送失败，用户(%s)", req.Email);
    co_return http::Answer::Error(403, "获取验证码失败!");
  }
  // If storing fails after the mail left, the mailed code cannot be used and the earlier stored
  // code still holds.
  if (!co_await cache::CreateVerificationCodeAsync(email, *digest)) {
    LOG_ERRORF("缓存验证码失败，用户(%s)", req.Email);
    co_return http::Answer::Error(403, "获取验证码失败!");
  }
  LOG_INFOF("验证码邮件已发送，用户(%s)", email);
  co_return http::Answer::Json(200, "{}");
}

BASE_COROUTINE_FRAMES_END

}  // namespace controllers
