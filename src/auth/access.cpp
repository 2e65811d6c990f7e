#include "auth/access.h"

#include <openssl/sha.h>

#include "auth/client.h"
#include "base/encoding.h"
#include "base/loop.h"
#include "base/time.h"
#include "cache/redis.h"
#include "logging/log.h"
#include "models/user.h"

namespace auth {
namespace {

constexpr int64_t kCookieLifeSeconds = 30 * 24 * 3600;

// A token's key in the deny list: its own id (jti), which every token issued now carries;
// for an older token without one, the SHA-256 of its text (the token itself never leaves).
// The two never meet: an id is 32 hex digits, a digest 64.
std::string denyKey(std::string_view token, const JWTCustomClaims& claims) {
  if (!claims.Id.empty()) return claims.Id;
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), md);
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

// A valid token that has not been signed out. When Redis cannot tell, the token is refused:
// a signed-out token must never work again, and nobody can sign in without Redis anyway.
std::optional<JWTCustomClaims> validClaims(const http::Request& request) {
  auto token = request.Cookie(kTokenCookie);
  if (!token || token->empty()) return std::nullopt;
  auto claims = ParseJWT(*token);
  if (!claims) return std::nullopt;
  auto revoked = cache::TokenRevoked(denyKey(*token, *claims));
  if (!revoked || *revoked) return std::nullopt;
  return claims;
}

// SameSite keeps other sites from riding on the session; Secure keeps the cookie off
// plain connections when the venue itself is served over TLS.
// Written once at start-up, before any request.
bool gSecureAlways = false;

std::string cookie(const http::Request& request, std::string_view value) {
  base::Timestamp expires{base::Now().ms + kCookieLifeSeconds * 1000};
  std::string cookie = std::string(kTokenCookie) + "=" + std::string(value) +
                       "; Path=/; Expires=" + base::HttpDate(expires) +
                       "; Max-Age=" + std::to_string(kCookieLifeSeconds) + "; HttpOnly";
  if (gSecureAlways || SecureRequest(request)) cookie += "; Secure";
  cookie += "; SameSite=Lax";
  return cookie;
}

}  // namespace

std::optional<JWTCustomClaims> Authenticate(const http::Request& request) {
  return base::Wait(AuthenticateAsync(request));
}

boost::asio::awaitable<std::optional<JWTCustomClaims>> AuthenticateAsync(const http::Request& request) {
  // The deny list is still asked with hiredis's blocking call: on a loop, one round trip to
  // Redis (bounded by its read timeout) holds the loop's thread.
  auto claims = validClaims(request);
  if (!claims) co_return std::nullopt;
  // The token's user still exists and holds at least the token's role: a user deleted and
  // added again with a lower role must not regain the higher one through an old token, and
  // deleting a user ends his access at his next request, not when his token expires.
  auto user = co_await models::GetUserByIdAsync(claims->UserId);
  if (user && claims->Role <= user->Role) co_return claims;
  co_return std::nullopt;
}

void SetSecureCookies(bool always) { gSecureAlways = always; }

std::string SessionCookie(const http::Request& request, std::string_view token) { return cookie(request, token); }

std::string ClearedSessionCookie(const http::Request& request) { return cookie(request, ""); }

void RevokeToken(const http::Request& request) {
  auto token = request.Cookie(kTokenCookie);
  if (!token || token->empty()) return;
  auto claims = ParseJWT(*token);
  if (!claims) return;
  cache::RevokeToken(denyKey(*token, *claims), claims->ExpiresAt);
}

http::Answer Relogin(const http::Request& request) {
  return http::Answer::Redirect("/user/login").WithCookie(ClearedSessionCookie(request));
}

}  // namespace auth
