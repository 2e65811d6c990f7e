#pragma once
// The session cookie and the access check of every console route.
#include <optional>
#include <string>
#include <string_view>

#include "base/base.h"
#include "utils/verification.h"

namespace controllers {

inline constexpr std::string_view kTokenCookie = "token";

// The access check: the first "token" cookie must hold a valid token of a user that still
// exists. On failure the answer is already under way (the clearing cookie and a redirect to
// the sign-in page): the caller logs its own line and returns no body.
std::optional<utils::JWTCustomClaims> Authenticate(base::Router& r);
// The same test without any effect on the answer; the address in the token.
std::optional<std::string> LoginAuthenticate(base::Router& r);

void SaveToken(std::string_view token, base::Router& r);
// A cookie that overwrites the session with an empty token.
void DeleteToken(base::Router& r);
// DeleteToken, then a redirect to the sign-in page.
void Relogin(base::Router& r);
// A 302 redirect to `path`.
void Redirect(base::Router& r, std::string_view path);

// Short-lived credentials with which the browser uploads media under the caller's folder.
base::Result AliyunSts(base::Router& r);

}  // namespace controllers
