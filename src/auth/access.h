#pragma once
// The session cookie and the access check of every console route.
#include <optional>
#include <string>
#include <string_view>

#include "auth/verification.h"
#include "http/context.h"

namespace auth {

inline constexpr std::string_view kTokenCookie = "token";

// The access check: the first "token" cookie must hold a valid token of a user that still
// exists. On failure the answer is already under way (the clearing cookie and a redirect to
// the sign-in page): the caller logs its own line and returns no body.
std::optional<JWTCustomClaims> Authenticate(http::Context& r);
// The same test without any effect on the answer; the address in the token.
std::optional<std::string> LoginAuthenticate(http::Context& r);

void SaveToken(std::string_view token, http::Context& r);
// A cookie that overwrites the session with an empty token.
void DeleteToken(http::Context& r);
// Ends the request's token for good: its id is kept in Redis until the token expires, and
// the access check refuses it from then on. Nothing happens for a missing or invalid token.
void RevokeToken(http::Context& r);
// DeleteToken, then a redirect to the sign-in page.
void Relogin(http::Context& r);
// A 302 redirect to `path`.
void Redirect(http::Context& r, std::string_view path);

}  // namespace auth
