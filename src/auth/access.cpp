#include "auth/access.h"

#include "base/time.h"
#include "models/user.h"

namespace auth {
namespace {

constexpr int64_t kCookieLifeSeconds = 30 * 24 * 3600;

std::optional<JWTCustomClaims> validClaims(http::Context& r) {
  auto token = r.Req->Cookie(kTokenCookie);
  if (!token || token->empty()) return std::nullopt;
  return ParseJWT(*token);
}

// SameSite keeps other sites from riding on the session; Secure keeps the cookie off
// plain connections when the venue itself is served over TLS.
void setCookie(http::Context& r, std::string_view value) {
  base::Timestamp expires{base::Now().ms + kCookieLifeSeconds * 1000};
  std::string cookie = std::string(kTokenCookie) + "=" + std::string(value) + "; Path=/; Expires=" +
                       base::HttpDate(expires) + "; Max-Age=" + std::to_string(kCookieLifeSeconds) + "; HttpOnly";
  if (r.Req->tls) cookie += "; Secure";
  cookie += "; SameSite=Lax";
  r.Writer->Header().Add("Set-Cookie", std::move(cookie));
}

}  // namespace

std::optional<JWTCustomClaims> Authenticate(http::Context& r) {
  auto claims = validClaims(r);
  // Deleting a user ends his access at his next request, not when his token expires.
  if (claims && models::GetUserById(claims->UserId)) return claims;
  Relogin(r);
  return std::nullopt;
}

std::optional<std::string> LoginAuthenticate(http::Context& r) {
  auto claims = validClaims(r);
  if (!claims || !models::GetUserById(claims->UserId)) return std::nullopt;
  return claims->Email;
}

void SaveToken(std::string_view token, http::Context& r) { setCookie(r, token); }

void DeleteToken(http::Context& r) { setCookie(r, ""); }

void Relogin(http::Context& r) {
  DeleteToken(r);
  Redirect(r, "/user/login");
}

void Redirect(http::Context& r, std::string_view path) {
  r.Writer->Header().Set("Location", std::string(path));
  r.Writer->WriteHeader(302);
}

}  // namespace auth
