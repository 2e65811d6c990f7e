#include "controllers/auth.h"

#include "base/time.h"
#include "controllers/common.h"
#include "logging/log.h"
#include "models/user.h"
#include "utils/aliyun.h"

namespace controllers {
namespace {

constexpr int64_t kCookieLifeSeconds = 30 * 24 * 3600;

std::optional<utils::JWTCustomClaims> validClaims(base::Router& r) {
  auto token = r.Req->Cookie(kTokenCookie);
  if (!token || token->empty()) return std::nullopt;
  return utils::ParseJWT(*token);
}

// SameSite keeps other sites from riding on the session; Secure keeps the cookie off
// plain connections when the venue itself is served over TLS.
void setCookie(base::Router& r, std::string_view value) {
  base::Timestamp expires{base::Now().ms + kCookieLifeSeconds * 1000};
  std::string cookie = std::string(kTokenCookie) + "=" + std::string(value) + "; Path=/; Expires=" +
                       base::HttpDate(expires) + "; Max-Age=" + std::to_string(kCookieLifeSeconds) + "; HttpOnly";
  if (r.Req->tls) cookie += "; Secure";
  cookie += "; SameSite=Lax";
  r.Writer->Header().Add("Set-Cookie", std::move(cookie));
}

}  // namespace

std::optional<utils::JWTCustomClaims> Authenticate(base::Router& r) {
  auto claims = validClaims(r);
  // Deleting a user ends his access at his next request, not when his token expires.
  if (claims && models::GetUserById(claims->UserId)) return claims;
  Relogin(r);
  return std::nullopt;
}

std::optional<std::string> LoginAuthenticate(base::Router& r) {
  auto claims = validClaims(r);
  if (!claims || !models::GetUserById(claims->UserId)) return std::nullopt;
  return claims->Email;
}

void SaveToken(std::string_view token, base::Router& r) { setCookie(r, token); }

void DeleteToken(base::Router& r) { setCookie(r, ""); }

void Relogin(base::Router& r) {
  DeleteToken(r);
  Redirect(r, "/user/login");
}

void Redirect(base::Router& r, std::string_view path) {
  r.Writer->Header().Set("Location", std::string(path));
  r.Writer->WriteHeader(302);
}

base::Result AliyunSts(base::Router& r) {
  auto claims = Authenticate(r);
  if (!claims) {
    LOG_ERROR("获取sts令牌失败");
    return Answered();
  }
  auto credentials = utils::GenerateStsToken(claims->Email, claims->UserId);
  if (!credentials) return Fail(403, "获取上传权限失败");
  return Ok(*credentials);
}

}  // namespace controllers
