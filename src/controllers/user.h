#pragma once
// Signing in with a mailed code, and signing out.
#include <string>
#include <tuple>

#include "base/fields.h"
#include "http/answer.h"
#include "http/http.h"

namespace controllers {

struct EmailInfo {
  std::string Email;
  static constexpr auto Fields() { return std::tuple{base::Field{"email", &EmailInfo::Email}}; }
};

// Without a body: the sign-in page. With one: signs in with an address and its code. A
// caller already signed in goes to the console before any body is read.
http::Answer Login(const http::Request& request);
http::Answer Logout(const http::Request& request);
// Mails a fresh six-digit code to a known address (or a configured administrator's).
http::Answer GetVerificationCode(const http::Request& request, const EmailInfo& req);

}  // namespace controllers
