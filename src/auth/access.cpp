#include "auth/access.h"

#include <openssl/sha.h>

#include "auth/client.h"
#include "base/encoding.h"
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

// A token that parses, with its key in the deny list.
struct Presented {
  JWTCustomClaims claims;
  std::string denyKey;
};
std::optional<Presented> presented(const http::Request& request) {
  auto token = request.Cookie(kTokenCookie);
  if (!token || token->empty()) return std::nullopt;
  auto claims = ParseJWT(*token);
  if (!claims) return std::nullopt;
  std::string key = denyKey(*token, *claims);
  return Presented{std::move(*claims), std::move(key)};
}

// A valid token that has not been signed out. When Redis cannot tell, the token is refused:
// a signed-out token must never work again, and nobody can sign in without Redis anyway.
bool notRevoked(const std::optional<bool>& revoked) { return revoked && !*revoked; }

// The token's user still exists and holds at least the token's role: a user deleted and
// added again with a lower role must not regain the higher one through an old token, and
// deleting a user ends his access at his next request, not when his token expires.
std::optional<JWTCustomClaims> stillHeld(JWTCustomClaims claims, const base::Expected<models::User>& user) {
  if (user && claims.Role <= user->Role) return claims;
  return std::nullopt;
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
  auto p = presented(request);
  if (!p || !notRevoked(cache::TokenRevoked(p->denyKey))) return std::nullopt;
  auto user = models::GetUserById(p->claims.UserId);
  return stillHeld(std::move(p->claims), user);
}

boost::asio::awaitable<std::optional<JWTCustomClaims>> AuthenticateAsync(const http::Request& request) {
  auto p = presented(request);
  if (!p || !notRevoked(co_await cache::TokenRevokedAsync(p->denyKey))) co_return std::nullopt;
  auto user = co_await models::GetUserByIdAsync(p->claims.UserId);
  co_return stillHeld(std::move(p->claims), user);
}

void SetSecureCookies(bool always) { gSecureAlways = always; }

std::string SessionCookie(const http::Request& request, std::string_view token) { return cookie(request, token); }

std::string ClearedSessionCookie(const http::Request& request) { return cookie(request, ""); }

boost::asio::awaitable<void> RevokeTokenAsync(const http::Request& request) {
  auto token = request.Cookie(kTokenCookie);
  if (!token || token->empty()) co_return;
  auto claims = ParseJWT(*token);
  if (!claims) co_return;
  const std::string key = denyKey(*token, *claims);
  (void)co_await cache::RevokeTokenAsync(key, claims->ExpiresAt);
}

http::Answer Relogin(const http::Request& request) {
  return http::Answer::Redirect("/user/login").WithCookie(ClearedSessionCookie(request));
}

}  // namespace auth
