#pragma once
// The session cookie and the access check of every console route.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/verification.h"
#include "http/answer.h"
#include "http/http.h"

namespace auth {

inline constexpr std::string_view kTokenCookie = "token";

// The access check: the first "token" cookie holds a valid token, not signed out, of a user
// that still exists with at least the token's role; nullopt otherwise.
std::optional<JWTCustomClaims> Authenticate(const http::Request& request);
// The same check awaited on the caller's loop; the request must outlive the await.
boost::asio::awaitable<std::optional<JWTCustomClaims>> AuthenticateAsync(const http::Request& request);

// Start-up: the session cookie is Secure on every answer, not only those to HTTPS requests
// (for a front proxy that is not listed in app.trusted_proxies but always speaks HTTPS).
void SetSecureCookies(bool always);

// The Set-Cookie value that stores `token` as the session; Secure when the request came over
// HTTPS (the connection, or a trusted proxy's X-Forwarded-Proto) or when set to be always.
std::string SessionCookie(const http::Request& request, std::string_view token);
// The Set-Cookie value that overwrites the session with an empty token.
std::string ClearedSessionCookie(const http::Request& request);
// Ends the request's token for good: its id is kept in Redis until the token expires, and
// the access check refuses it from then on. Nothing happens for a missing or invalid token.
// Awaited on the caller's loop; the request must outlive the await.
boost::asio::awaitable<void> RevokeTokenAsync(const http::Request& request);
// The answer to a failed access check: the cleared session and a redirect to the sign-in page.
http::Answer Relogin(const http::Request& request);

}  // namespace auth
